#include "relay/smtp.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "relay/net.h"
#include "relay/write_buffer.h"
#include "text/text.h"

namespace relay {
namespace {

constexpr std::size_t kSendChunk = 1 << 20;   // each write has its own time limit
constexpr std::size_t kDataBuffer = 1 << 16;  // pieces of the message collected up to this
constexpr std::chrono::milliseconds kQuitLimit{5000};
// The TLS helper outwaits the longest wait for a reply by this much, so
// that the dialogue's own limits decide, never the helper's.
constexpr std::chrono::milliseconds kHelperIdleSlack{5000};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the enhanced status code (RFC 3463: class "." 1*3digit "."
// 1*3digit) at the start of `line` whose class is `klass`, when a blank or
// the end follows it; 0 when there is none.
std::size_t EnhancedCodeLength(std::string_view line, char klass) {
  if (line.size() < 5 || line[0] != klass || line[1] != '.') return 0;
  std::size_t pos = 2;
  for (int part = 0; part < 2; ++part) {
    const std::size_t start = pos;
    while (pos < line.size() && IsDigit(line[pos]) && pos - start < 3) ++pos;
    if (pos == start) return 0;
    if (part == 0) {
      if (pos == line.size() || line[pos] != '.') return 0;
      ++pos;
    }
  }
  return pos == line.size() || line[pos] == ' ' ? pos : 0;
}

// `line` without the enhanced code `enhanced` (and the blank after it) at
// its start: multi-line replies repeat the code on every line.
std::string_view WithoutEnhancedCode(std::string_view line, std::string_view enhanced) {
  if (enhanced.empty() || !line.starts_with(enhanced)) return line;
  if (line.size() == enhanced.size()) return {};
  return line[enhanced.size()] == ' ' ? line.substr(enhanced.size() + 1) : line;
}

// A name that can stand in EHLO/HELO: the characters of a domain name or an
// address literal, nothing that could end or split the command line.
bool IsHeloName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) ||
           std::string_view(".-_:[]").find(c) != std::string_view::npos;
  });
}

// "MAIL FROM", "RCPT TO", "EHLO", ...: the command without its argument.
std::string StepName(std::string_view command) {
  return command.find(':') != std::string_view::npos ? text::TextBefore(command, ":")
                                                     : text::TextBefore(command, " ");
}

SmtpFailureKind KindOf(int code) {
  switch (code / 100) {
    case 4:
      return SmtpFailureKind::kTransient;
    case 5:
      return SmtpFailureKind::kPermanent;
    default:
      return SmtpFailureKind::kLost;  // a success or "go ahead" out of place
  }
}

// The octets of the message as SIZE counts them (RFC 1870: line ends
// included, dot-stuffing not) and whether any is 8-bit.
struct MessageFacts {
  uint64_t size = 0;
  bool eight_bit = false;
};

MessageFacts FactsOf(const std::vector<std::string_view>& message) {
  MessageFacts facts;
  bool ends_line = true;
  for (std::string_view piece : message) {
    if (piece.empty()) continue;
    facts.size += piece.size();
    ends_line = piece.back() == '\n';
    if (!facts.eight_bit) {
      facts.eight_bit = std::any_of(piece.begin(), piece.end(),
                                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    }
  }
  if (!ends_line) facts.size += 2;  // SendMail ends the last line
  return facts;
}

class Dialogue {
 public:
  Dialogue(sys::Stream& stream, const SmtpOptions& options)
      : stream_(&stream), reader_(std::in_place, stream), options_(options) {}

  // False once a read or write failed: the peer is gone or out of step.
  bool usable() const { return usable_; }
  void set_usable(bool usable) { usable_ = usable; }
  sys::Stream& stream() { return *stream_; }
  // `limit` from now, but not past the end of the delivery.
  sys::Deadline Until(std::chrono::milliseconds limit) const {
    return std::min(sys::DeadlineAfter(limit), options_.end);
  }
  // Whether the server sent more than the replies read so far.
  bool HasUnread() const { return reader_->HasBuffered(); }
  // Goes on over `protected_stream` (STARTTLS), which the dialogue keeps.
  void SwitchTo(std::unique_ptr<sys::Stream> protected_stream) {
    owned_ = std::move(protected_stream);
    stream_ = owned_.get();
    reader_.emplace(*stream_);
  }

  std::expected<SmtpReply, std::string> Reply(std::chrono::milliseconds limit) {
    auto reply = reader_->Read(Until(limit));
    if (!reply) usable_ = false;
    return reply;
  }
  std::expected<void, std::string> Send(std::string_view bytes) {
    auto sent = stream_->Write(bytes, Until(options_.reply_limit));
    if (sent) return {};
    usable_ = false;
    return std::unexpected(WriteFailure(sent.error()));
  }
  // Sends `bytes` as part of `step`; a failure loses the session.
  std::expected<void, SmtpFailure> SendPart(SmtpStep step, std::string_view bytes,
                                            std::string_view step_name) {
    auto sent = Send(bytes);
    if (sent) return {};
    return std::unexpected(Lost(step, std::string(step_name) + ": " + sent.error()));
  }
  // Sends `command` and takes whatever reply comes.
  std::expected<SmtpReply, SmtpFailure> Exchange(SmtpStep step, const std::string& command) {
    const std::string name = StepName(command);
    if (auto sent = SendPart(step, command + "\r\n", name); !sent) {
      return std::unexpected(sent.error());
    }
    return Await(step, name, options_.reply_limit);
  }
  // Sends `command` and checks the reply code against `a` or `b`.
  std::expected<SmtpReply, SmtpFailure> Command(SmtpStep step, const std::string& command, int a,
                                                int b = 0) {
    auto reply = Exchange(step, command);
    if (!reply) return reply;
    return Check(step, StepName(command), std::move(*reply), a, b);
  }
  // Awaits a reply within `limit` and checks its code against `a`.
  std::expected<SmtpReply, SmtpFailure> Expect(SmtpStep step, std::string_view name,
                                               std::chrono::milliseconds limit, int a) {
    auto reply = Await(step, name, limit);
    if (!reply) return reply;
    return Check(step, name, std::move(*reply), a, 0);
  }

 private:
  std::expected<SmtpReply, SmtpFailure> Await(SmtpStep step, std::string_view name,
                                              std::chrono::milliseconds limit) {
    auto reply = Reply(limit);
    if (!reply) return std::unexpected(Lost(step, std::string(name) + ": " + reply.error()));
    return std::move(*reply);
  }
  static std::expected<SmtpReply, SmtpFailure> Check(SmtpStep step, std::string_view name,
                                                     SmtpReply reply, int a, int b) {
    if (reply.code == a || (b != 0 && reply.code == b)) return reply;
    SmtpFailure failure{step, KindOf(reply.code), std::nullopt,
                        std::string(name) + " refused: " + reply.Summary()};
    failure.reply = std::move(reply);
    return std::unexpected(std::move(failure));
  }
  static SmtpFailure Lost(SmtpStep step, std::string text) {
    return {step, SmtpFailureKind::kLost, std::nullopt, std::move(text)};
  }
  sys::Stream* stream_;
  std::unique_ptr<sys::Stream> owned_;  // the protected stream, after STARTTLS
  std::optional<ReplyReader> reader_;
  const SmtpOptions& options_;
  bool usable_ = true;
};

std::string HeloName(const SmtpOptions& options, sys::Stream& stream) {
  if (!options.helo_name.empty()) return options.helo_name;
  auto local = stream.LocalEndpoint();
  // Only a scripted stream cannot tell its address.
  return local ? AddressLiteral(*local) : "localhost";
}

// A failure of STARTTLS: temporary whatever the server said, since another
// exchanger, or this one later, may offer what the setting asks for.
SmtpFailure TlsFailure(std::string text, std::optional<SmtpReply> reply = std::nullopt) {
  return {SmtpStep::kStartTls, reply ? SmtpFailureKind::kTransient : SmtpFailureKind::kLost,
          std::move(reply), std::move(text)};
}

// STARTTLS when the options ask for it and the server offers it: true when
// the stream is now protected (the hello is then said again), false when
// the session goes on in plain text.
std::expected<bool, SmtpFailure> StartTls(Dialogue& d, const SmtpOptions& options,
                                          const ServerOffers& offers, SmtpHop& hop) {
  if (options.tls == TlsMode::kOff || !options.start_tls) return false;
  const bool required = options.tls != TlsMode::kMay;
  if (!offers.starttls) {
    if (!required) return false;
    return std::unexpected(TlsFailure("STARTTLS not offered, and smtptls is " +
                                      std::string(TlsModeName(options.tls))));
  }
  auto reply = d.Exchange(SmtpStep::kStartTls, "STARTTLS");
  if (!reply) return std::unexpected(reply.error());
  if (reply->code != 220) {
    // The hello's state is unchanged after a refusal (RFC 3207 4).
    if (!required) return false;
    return std::unexpected(TlsFailure("STARTTLS refused: " + reply->Summary(), *reply));
  }
  // Whatever came after the 220 came in plain text and could have been put
  // there by anyone on the way (RFC 3207 6): the session is not to be
  // trusted.
  if (d.HasUnread()) {
    d.set_usable(false);
    return std::unexpected(TlsFailure("STARTTLS: the server sent more after its 220"));
  }
  const TlsRequest request{
      .server_name = options.server_name,
      .mode = options.tls,
      .handshake_end = d.Until(options.reply_limit),
      .idle_limit = std::max(options.reply_limit, options.final_reply_limit) + kHelperIdleSlack,
      .end = options.end};
  auto session = options.start_tls(d.stream(), request);
  if (!session) {
    d.set_usable(false);  // the connection is in an unknown state: no QUIT
    return std::unexpected(TlsFailure("TLS: " + session.error()));
  }
  hop = {std::move(session->protocol), std::move(session->cipher)};
  d.SwitchTo(std::move(session->stream));
  return true;
}

// EHLO, or HELO when the server does not know EHLO (a 5xx); what it offers.
std::expected<ServerOffers, SmtpFailure> Hello(Dialogue& d, const std::string& name) {
  auto ehlo = d.Command(SmtpStep::kHello, "EHLO " + name, 250);
  if (ehlo) return ParseOffers(*ehlo);
  // A peer that closed, went quiet or asked us to come back later is not
  // asked again.
  if (!d.usable() || ehlo.error().kind != SmtpFailureKind::kPermanent) {
    return std::unexpected(ehlo.error());
  }
  if (auto helo = d.Command(SmtpStep::kHello, "HELO " + name, 250); !helo) {
    return std::unexpected(helo.error());
  }
  return ServerOffers{};
}

// The refusal of a message over the server's declared size, made here with
// the reply the server would give it (RFC 1870 6.1: 552; RFC 3463: 5.3.4,
// message too big for the system), so that the client reads it as it reads
// any other refusal.
SmtpFailure TooLarge(uint64_t size, uint64_t limit) {
  SmtpReply reply{.code = 552, .enhanced = "5.3.4", .text = {}, .lines = {}};
  reply.text = "message of " + std::to_string(size) + " bytes is larger than the server takes (" +
               std::to_string(limit) + " bytes)";
  reply.lines = {reply.enhanced + " " + reply.text};
  SmtpFailure failure{SmtpStep::kMail, SmtpFailureKind::kTooLarge, std::nullopt, reply.text};
  failure.reply = std::move(reply);
  return failure;
}

// "MAIL FROM:<sender>" with the parameters the server offers and the
// message calls for; a message over the declared size is refused here.
std::expected<std::string, SmtpFailure> MailCommand(const Envelope& envelope,
                                                    const std::vector<std::string_view>& message,
                                                    const ServerOffers& offers) {
  std::string command = "MAIL FROM:<" + envelope.sender + ">";
  if (!offers.size && !offers.eight_bit_mime) return command;
  const MessageFacts facts = FactsOf(message);
  if (offers.size && offers.size_limit != 0 && facts.size > offers.size_limit) {
    return std::unexpected(TooLarge(facts.size, offers.size_limit));
  }
  if (offers.size) command += " SIZE=" + std::to_string(facts.size);
  if (offers.eight_bit_mime && facts.eight_bit) command += " BODY=8BITMIME";
  return command;
}

// The message, dot-stuffed: the text goes out in runs between the lines
// that start with ".", each of which gets one more in front; then ".".
std::expected<void, SmtpFailure> SendMessage(Dialogue& d,
                                             const std::vector<std::string_view>& message) {
  // The runs and dots are collected into larger writes: a message of many
  // short dotted lines costs a write per chunk, not two per line.
  WriteBuffer out(kDataBuffer, [&d](std::string_view bytes) {
    return d.SendPart(SmtpStep::kMessage, bytes, "DATA");
  });
  const auto send = [&out](std::string_view bytes) { return out.Add(bytes); };
  bool line_start = true;
  for (std::string_view piece : message) {
    if (piece.empty()) continue;
    if (line_start && piece.front() == '.') {
      if (auto sent = send("."); !sent) return sent;
    }
    std::size_t pos = 0;
    while (pos < piece.size()) {
      std::size_t hit = piece.find("\n.", pos);
      std::size_t end = hit == std::string_view::npos ? piece.size() : hit + 1;
      for (std::size_t at = pos; at < end; at += kSendChunk) {
        if (auto sent = send(piece.substr(at, std::min(kSendChunk, end - at))); !sent) return sent;
      }
      if (hit != std::string_view::npos) {
        if (auto sent = send("."); !sent) return sent;
      }
      pos = end;
    }
    line_start = piece.back() == '\n';
  }
  if (!line_start) {
    if (auto sent = send("\r\n"); !sent) return sent;
  }
  if (auto sent = out.Flush(); !sent) return sent;
  // From here the server may have the whole message.
  return d.SendPart(SmtpStep::kEndOfData, ".\r\n", "DATA");
}

std::expected<SmtpReply, SmtpFailure> Transaction(Dialogue& d, const Envelope& envelope,
                                                  const std::vector<std::string_view>& message,
                                                  const SmtpOptions& options,
                                                  const ServerOffers& offers) {
  // Any reply to RSET will do, but one must come.
  if (auto r = d.Exchange(SmtpStep::kReset, "RSET"); !r) return std::unexpected(r.error());
  auto mail = MailCommand(envelope, message, offers);
  if (!mail) return std::unexpected(mail.error());
  if (auto r = d.Command(SmtpStep::kMail, *mail, 250); !r) return r;
  for (const std::string& recipient : envelope.recipients) {
    if (auto r = d.Command(SmtpStep::kRecipient, "RCPT TO:<" + recipient + ">", 250, 251); !r) {
      return r;
    }
  }
  if (auto r = d.Command(SmtpStep::kData, "DATA", 354); !r) return r;
  d.set_usable(false);  // from here a failure leaves the peer inside the message
  if (auto sent = SendMessage(d, message); !sent) return std::unexpected(sent.error());
  d.set_usable(true);  // the reply to "." ends the message either way
  return d.Expect(SmtpStep::kEndOfData, "end of data", options.final_reply_limit, 250);
}

std::expected<SmtpReply, SmtpFailure> Converse(Dialogue& d, const Envelope& envelope,
                                               const std::vector<std::string_view>& message,
                                               const SmtpOptions& options, SmtpHop& hop) {
  if (auto r = d.Expect(SmtpStep::kGreeting, "greeting", options.reply_limit, 220); !r) return r;
  const std::string name = HeloName(options, d.stream());
  auto offers = Hello(d, name);
  if (!offers) return std::unexpected(offers.error());
  auto secured = StartTls(d, options, *offers, hop);
  if (!secured) return std::unexpected(secured.error());
  // Over the protected stream the server starts afresh (RFC 3207 4.2): what
  // it offered before counts for nothing.
  if (*secured) offers = Hello(d, name);
  if (!offers) return std::unexpected(offers.error());
  return Transaction(d, envelope, message, options, *offers);
}

}  // namespace

std::string ChooseHeloName(std::string_view configured, std::string_view host_name) {
  const std::string name = text::Trim(configured);
  if (IsHeloName(name)) return name;
  if (IsHeloName(host_name) && host_name.find('.') != std::string_view::npos &&
      !host_name.starts_with('.') && !host_name.ends_with('.')) {
    return std::string(host_name);
  }
  return std::string();
}

std::string AddressLiteral(const sys::Endpoint& endpoint) {
  // Built piece by piece: g++ 12 warns falsely (-Wrestrict) on literal +
  // std::string here.
  std::string literal(1, '[');
  if (endpoint.address.ss_family == AF_INET6) {
    const in6_addr& ip = reinterpret_cast<const sockaddr_in6&>(endpoint.address).sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&ip)) return literal.append("IPv6:").append(endpoint.text) + "]";
    for (int i = 12; i < 16; ++i) {
      if (i > 12) literal += '.';
      literal += std::to_string(ip.s6_addr[i]);
    }
    return literal + "]";
  }
  return literal.append(endpoint.text) + "]";
}

std::string SmtpReply::Summary() const {
  std::string summary = std::to_string(code);
  if (!enhanced.empty()) summary += " " + enhanced;
  if (!text.empty()) summary += " " + text;
  return text::Printable(summary, kMaxPeerText);
}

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
    const std::string_view rest =
        std::string_view(*line).substr(std::min<std::size_t>(4, line->size()));
    if (reply.code == 0) {
      reply.code = static_cast<int>(*code);
      const char klass = static_cast<char>('0' + reply.code / 100);
      reply.enhanced = std::string(rest.substr(0, EnhancedCodeLength(rest, klass)));
    }
    const std::string_view words = WithoutEnhancedCode(rest, reply.enhanced);
    if (!reply.text.empty() && !words.empty()) reply.text += ' ';
    reply.text += words;
    reply.lines.emplace_back(rest);
    if (line->size() == 3 || (*line)[3] == ' ') return reply;
  }
  return std::unexpected("reply has too many lines");
}

ServerOffers ParseOffers(const SmtpReply& ehlo) {
  ServerOffers offers;
  for (std::size_t i = 1; i < ehlo.lines.size(); ++i) {
    const std::string_view line = ehlo.lines[i];
    const std::string keyword = text::TextBefore(line, " ");
    if (text::SameText(keyword, "SIZE")) {
      offers.size = true;
      const std::string limit = text::Trim(text::TextAfter(line, " "));
      offers.size_limit =
          static_cast<uint64_t>(text::ParseInteger(limit, 0, INT64_MAX).value_or(0));
    } else if (text::SameText(keyword, "8BITMIME")) {
      offers.eight_bit_mime = true;
    } else if (text::SameText(keyword, "STARTTLS")) {
      offers.starttls = true;
    }
  }
  return offers;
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

bool NextExchangerMayHelp(const SmtpFailure& failure) {
  switch (failure.kind) {
    case SmtpFailureKind::kTransient:
      return true;
    case SmtpFailureKind::kPermanent:
      return failure.step == SmtpStep::kGreeting;
    case SmtpFailureKind::kLost:
      return failure.step != SmtpStep::kEndOfData;
    case SmtpFailureKind::kTooLarge:
      return false;
  }
  return false;
}

bool IsPermanent(const SmtpFailure& failure) {
  switch (failure.kind) {
    case SmtpFailureKind::kPermanent:
      return failure.step != SmtpStep::kGreeting;
    case SmtpFailureKind::kTooLarge:
      return true;
    case SmtpFailureKind::kTransient:
    case SmtpFailureKind::kLost:
      return false;
  }
  return false;
}

std::expected<SmtpReply, SmtpFailure> SendMail(sys::Stream& stream, const Envelope& envelope,
                                               const std::vector<std::string_view>& message,
                                               const SmtpOptions& options, SmtpHop* hop) {
  Dialogue dialogue(stream, options);
  SmtpHop this_hop;
  auto result = Converse(dialogue, envelope, message, options, this_hop);
  if (hop != nullptr) *hop = std::move(this_hop);
  if (dialogue.usable()) {
    // The goodbye is a courtesy: its reply does not change the outcome.
    if (dialogue.Send("QUIT\r\n")) (void)dialogue.Reply(kQuitLimit);
  }
  return result;
}

}  // namespace relay
