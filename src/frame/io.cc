#include "frame/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sys/files.h"
#include "text/text.h"

namespace frame {

bool FdSink::Write(std::string_view bytes) { return sys::WriteAll(fd_, bytes).has_value(); }

bool FdSink::WriteHeadAndBody(std::string_view head, std::string_view body) {
  return sys::WriteAll(fd_, head, body).has_value();
}

size_t FdSource::Read(char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? 0 : static_cast<size_t>(n);
  }
}

size_t StringSource::Read(char* buffer, size_t size) {
  const size_t n = std::min(size, text_.size() - at_);
  std::memcpy(buffer, text_.data() + at_, n);
  at_ += n;
  return n;
}

// Longer lines are cut: a log line is a message, not a transcript.
constexpr std::size_t kMaxErrorLogLine = 4096;

void WriteErrorLog(std::string_view line) {
  // Request values (the path, a peer's words) end up here: cleaned, so that
  // none can start a line of its own in the web server's log.
  std::string whole = text::Printable(line, kMaxErrorLogLine);
  whole += '\n';
  FdSink(STDERR_FILENO).Write(whole);
}

}  // namespace frame
