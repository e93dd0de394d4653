// The system's own SMTP client (RFC 5321): one message over one connected
// stream, no authentication, no TLS.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sys/line_reader.h"
#include "sys/net.h"

namespace relay {

struct SmtpOptions {
  std::chrono::milliseconds connect_limit{15000};
  std::chrono::milliseconds reply_limit{60000};         // each reply ("smtptimeout")
  std::chrono::milliseconds final_reply_limit{120000};  // the reply to the final "."
  std::string helo_name = "localhost";
  // No step waits past this, whatever its own limit: the end of the whole
  // delivery.
  sys::Deadline end = sys::Deadline::max();
};

// The longest reply line and the most lines of one reply that are read; a
// peer that sends more is broken or hostile.
inline constexpr std::size_t kMaxReplyLine = 4096;
inline constexpr int kMaxReplyLines = 100;

struct SmtpReply {
  int code = 0;
  std::string text;  // the lines after the code, joined with blanks
};

// Reads the replies of one peer: each Read takes one reply (continuation
// lines "250-..." up to the last "250 ..."). After a failure the reader
// should not be used again.
class ReplyReader {
 public:
  explicit ReplyReader(sys::Stream& stream) : stream_(stream) {}
  [[nodiscard]] std::expected<SmtpReply, std::string> Read(sys::Deadline deadline);

 private:
  [[nodiscard]] std::expected<std::string, std::string> Line(sys::Deadline deadline);
  sys::Stream& stream_;
  sys::LineReader lines_{kMaxReplyLine};
};

// `text` with every line that starts with "." given a second one; lines end
// in CR LF already.
std::string DotStuff(std::string_view text);

// REQUIRES: the addresses were checked (no CR, LF, NUL, blank, "<" or ">").
struct Envelope {
  std::string sender;                   // may be empty: "MAIL FROM:<>"
  std::vector<std::string> recipients;  // at least one
};

// The dialogue on a freshly connected stream: greeting 220; EHLO (HELO when
// that is refused) 250; RSET; MAIL FROM 250; RCPT TO 250/251 each; DATA 354;
// the message dot-stuffed and "." 250; QUIT, also after a failure while the
// stream still works. `message` is the header block and the body, in pieces
// sent one after another; its lines end in CR LF. The error names the step
// and the peer's reply.
[[nodiscard]] std::expected<void, std::string> SendMail(
    sys::Stream& stream, const Envelope& envelope, const std::vector<std::string_view>& message,
    const SmtpOptions& options);

}  // namespace relay
