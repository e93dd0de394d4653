#include "relay/smtp.h"

#include "relay/net.h"
#include "relay/write_buffer.h"
#include "text/text.h"

namespace relay {
namespace {

constexpr std::size_t kSendChunk = 1 << 20;   // each write has its own time limit
constexpr std::size_t kDataBuffer = 1 << 16;  // pieces of the message collected up to this
constexpr std::chrono::milliseconds kQuitLimit{5000};

// The most of a peer's reply text that goes into a reason.
constexpr std::size_t kMaxPeerText = 200;

class Dialogue {
 public:
  Dialogue(sys::Stream& stream, const SmtpOptions& options)
      : stream_(stream), reader_(stream), options_(options) {}

  // False once a read or write failed: the peer is gone or out of step.
  bool usable() const { return usable_; }
  void set_usable(bool usable) { usable_ = usable; }

  std::expected<SmtpReply, std::string> Reply(std::chrono::milliseconds limit) {
    auto reply = reader_.Read(Until(limit));
    if (!reply) usable_ = false;
    return reply;
  }
  std::expected<void, std::string> Send(std::string_view bytes) {
    auto sent = stream_.Write(bytes, Until(options_.reply_limit));
    if (sent) return {};
    usable_ = false;
    return std::unexpected(WriteFailure(sent.error()));
  }
  // Sends `command` and checks the reply code against `a` or `b`.
  std::expected<SmtpReply, std::string> Command(const std::string& command, int a, int b = 0) {
    if (auto sent = Send(command + "\r\n"); !sent) {
      return std::unexpected(Step(command) + ": " + sent.error());
    }
    return Expect(Step(command), options_.reply_limit, a, b);
  }
  std::expected<SmtpReply, std::string> Expect(const std::string& step,
                                               std::chrono::milliseconds limit, int a, int b = 0) {
    auto reply = Reply(limit);
    if (!reply) return std::unexpected(step + ": " + reply.error());
    if (reply->code != a && (b == 0 || reply->code != b)) {
      return std::unexpected(step + " refused: " + std::to_string(reply->code) + " " +
                             text::Printable(reply->text, kMaxPeerText));
    }
    return reply;
  }

 private:
  // "MAIL FROM", "RCPT TO", "EHLO", ...: the command without its argument.
  sys::Deadline Until(std::chrono::milliseconds limit) const {
    return std::min(sys::DeadlineAfter(limit), options_.end);
  }
  static std::string Step(const std::string& command) {
    return command.find(':') != std::string::npos ? text::TextBefore(command, ":")
                                                  : text::TextBefore(command, " ");
  }
  sys::Stream& stream_;
  ReplyReader reader_;
  const SmtpOptions& options_;
  bool usable_ = true;
};

std::expected<void, std::string> Converse(Dialogue& d, const Envelope& envelope,
                                          const std::vector<std::string_view>& message,
                                          const SmtpOptions& options) {
  if (auto r = d.Expect("greeting", options.reply_limit, 220); !r)
    return std::unexpected(r.error());
  if (auto ehlo = d.Command("EHLO " + options.helo_name, 250); !ehlo) {
    // HELO only after a refusal: a peer that closed or went quiet is not
    // asked again (nor waited for twice).
    if (!d.usable()) return std::unexpected(ehlo.error());
    if (auto r = d.Command("HELO " + options.helo_name, 250); !r) {
      return std::unexpected(r.error());
    }
  }
  if (auto r = d.Command("RSET", 250); !r && r.error().find("refused") == std::string::npos) {
    return std::unexpected(r.error());  // any reply will do, but one must come
  }
  if (auto r = d.Command("MAIL FROM:<" + envelope.sender + ">", 250); !r) {
    return std::unexpected(r.error());
  }
  for (const std::string& recipient : envelope.recipients) {
    if (auto r = d.Command("RCPT TO:<" + recipient + ">", 250, 251); !r) {
      return std::unexpected(r.error());
    }
  }
  if (auto r = d.Command("DATA", 354); !r) return std::unexpected(r.error());
  d.set_usable(false);  // from here a failure leaves the peer inside the message
  // Dot-stuffing: the text goes out in runs between the lines that start
  // with ".", each of which gets one more in front. The runs and dots are
  // collected into larger writes: a message of many short dotted lines
  // costs a write per chunk, not two per line.
  WriteBuffer out(kDataBuffer, [&d](std::string_view bytes) { return d.Send(bytes); });
  bool line_start = true;
  for (std::string_view piece : message) {
    if (piece.empty()) continue;
    if (line_start && piece.front() == '.') {
      if (auto sent = out.Add("."); !sent) return std::unexpected("DATA: " + sent.error());
    }
    std::size_t pos = 0;
    while (pos < piece.size()) {
      std::size_t hit = piece.find("\n.", pos);
      std::size_t end = hit == std::string_view::npos ? piece.size() : hit + 1;
      for (std::size_t at = pos; at < end; at += kSendChunk) {
        std::string_view run = piece.substr(at, std::min(kSendChunk, end - at));
        if (auto sent = out.Add(run); !sent) return std::unexpected("DATA: " + sent.error());
      }
      if (hit != std::string_view::npos) {
        if (auto sent = out.Add("."); !sent) return std::unexpected("DATA: " + sent.error());
      }
      pos = end;
    }
    line_start = piece.back() == '\n';
  }
  if (!line_start) {
    if (auto sent = out.Add("\r\n"); !sent) return std::unexpected("DATA: " + sent.error());
  }
  if (auto sent = out.Add(".\r\n"); !sent) return std::unexpected("DATA: " + sent.error());
  if (auto sent = out.Flush(); !sent) return std::unexpected("DATA: " + sent.error());
  d.set_usable(true);  // the reply to "." ends the message either way
  if (auto r = d.Expect("end of data", options.final_reply_limit, 250); !r) {
    return std::unexpected(r.error());
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> ReplyReader::Line(sys::Deadline deadline) {
  sys::LineRead read = lines_.ReadLine(stream_, deadline);
  switch (read.status) {
    case sys::LineStatus::kLine:
      return std::move(read.line);
    case sys::LineStatus::kTooLong:
      return std::unexpected("reply line too long");
    case sys::LineStatus::kTimedOut:
    case sys::LineStatus::kClosed:
    case sys::LineStatus::kFailed:
      break;
  }
  return std::unexpected(ReadFailure(read.error));
}

std::expected<SmtpReply, std::string> ReplyReader::Read(sys::Deadline deadline) {
  SmtpReply reply;
  for (int lines = 0; lines < kMaxReplyLines; ++lines) {
    auto line = Line(deadline);
    if (!line) return std::unexpected(line.error());
    auto code = line->size() >= 3 ? text::ParseInteger(line->substr(0, 3), 200, 599) : std::nullopt;
    bool separator_ok = line->size() == 3 || (*line)[3] == ' ' || (*line)[3] == '-';
    if (!code || !separator_ok || (reply.code != 0 && *code != reply.code)) {
      return std::unexpected("malformed reply: " + text::Printable(*line, kMaxPeerText));
    }
    reply.code = static_cast<int>(*code);
    if (!reply.text.empty()) reply.text += ' ';
    if (line->size() > 4) reply.text += line->substr(4);
    if (line->size() == 3 || (*line)[3] == ' ') return reply;
  }
  return std::unexpected("reply has too many lines");
}

std::string DotStuff(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool line_start = true;
  for (char c : text) {
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = c == '\n';
  }
  return out;
}

std::expected<void, std::string> SendMail(sys::Stream& stream, const Envelope& envelope,
                                          const std::vector<std::string_view>& message,
                                          const SmtpOptions& options) {
  Dialogue dialogue(stream, options);
  auto result = Converse(dialogue, envelope, message, options);
  if (dialogue.usable()) {
    // The goodbye is a courtesy: its reply does not change the outcome.
    if (dialogue.Send("QUIT\r\n")) (void)dialogue.Reply(kQuitLimit);
  }
  return result;
}

}  // namespace relay
