#include "monitor/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "manager/session.h"
#include "text/text.h"

namespace monitor {
namespace {

bool Holds(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

std::string Clean(std::string_view field) {
  std::string out(field);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> ConfigCommand(const std::vector<std::string>& fields) {
  std::string line = "svrc ";
  for (const std::string& field : fields) {
    const std::string name = text::TextBefore(field, "=");
    const std::string value = text::TextAfter(field, "=");
    if (manager::CarriesLineBreak(field) || Holds(name, " \"") || Holds(value, "\"")) {
      return std::unexpected(name);
    }
    // Every "=" of the value, too, is followed by a double quote.
    line += name + "=\"" + text::ReplaceText(value, "=", "=\"") + "\" ";
  }
  return line;
}

std::string ChangedKeys(const std::vector<std::string>& fields, const frame::ValueList& settings) {
  std::string keys;
  for (const std::string& field : fields) {
    const std::string name = text::TextBefore(field, "=");
    if (text::SameText(name, "security")) continue;
    if (settings.Value(name) == text::TextAfter(field, "=")) continue;
    if (!keys.empty()) keys += ' ';
    keys += name;
  }
  return keys;
}

std::string AuditLine(std::string_view time, std::string_view user, std::string_view remote,
                      std::string_view action, std::string_view keys, std::string_view verdict) {
  return Clean(time) + "\t" + Clean(user) + "\t" + Clean(remote) + "\t" + Clean(action) + "\t" +
         Clean(keys) + "\t" + Clean(verdict) + "\n";
}

std::expected<void, std::string> AppendLine(const std::string& path, std::string_view line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(path + ": " + std::strerror(errno));
  const ssize_t written = ::write(fd, line.data(), line.size());
  const int error = errno;
  ::close(fd);
  if (written != static_cast<ssize_t>(line.size())) {
    return std::unexpected(path + ": " + (written < 0 ? std::strerror(error) : "short write"));
  }
  return {};
}

}  // namespace monitor
