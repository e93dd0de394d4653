#include "frame/audit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frame/io.h"
#include "sys/files.h"
#include "text/text.h"

namespace frame {
namespace {

std::string CleanField(std::string_view value) { return text::Printable(value, kMaxAuditField); }

}  // namespace

std::string AuditLine(DateTime now, const AuditEntry& entry) {
  std::string line = FormatTimestamp(now);
  for (const std::string* field :
       {&entry.user, &entry.remote, &entry.action, &entry.mailbox, &entry.verdict, &entry.detail}) {
    line += '\t';
    line += CleanField(*field);
  }
  line += '\n';
  return line;
}

bool AppendAudit(const std::string& private_folder, DateTime now, const AuditEntry& entry) {
  const std::string line = AuditLine(now, entry);
  const std::string path = private_folder + "audit.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  int error = fd < 0 ? errno : 0;
  if (fd >= 0) {
    if (auto written = sys::WriteAll(fd, line); !written) error = written.error().number;
    if (::close(fd) != 0 && error == 0) error = errno;
  }
  const bool ok = error == 0;
  if (!ok) {
    // The entry goes to the web server's error log instead of being lost.
    WriteErrorLog("audit: cannot append to " + path + " (" + std::strerror(error) +
                  "): " + line.substr(0, line.size() - 1));
  }
  return ok;
}

}  // namespace frame
