// The system's own SMTP client (RFC 5321): one message over one connected
// stream, no authentication. A session runs in three stages: the greeting,
// the hello (EHLO, HELO when the server does not know EHLO) that tells what
// the server offers, and the mail transaction. Protection of the stream
// (STARTTLS, relay/starttls.h) comes between the hello and the transaction:
// it is asked for when the hello offers it, and the hello is then said
// again over the protected stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/starttls.h"
#include "sys/line_reader.h"
#include "sys/net.h"

namespace relay {

struct SmtpOptions {
  std::chrono::milliseconds connect_limit{15000};
  std::chrono::milliseconds reply_limit{60000};         // each reply ("smtptimeout")
  std::chrono::milliseconds final_reply_limit{120000};  // the reply to the final "."
  // The name given in EHLO/HELO (ChooseHeloName); empty: the address
  // literal of the connection's own address (AddressLiteral).
  std::string helo_name;
  // No step waits past this, whatever its own limit: the end of the whole
  // delivery.
  sys::Deadline end = sys::Deadline::max();
  // STARTTLS: asked for when the hello offers it and `tls` is not kOff and
  // there is a starter; kEncrypt and kVerify fail the session (for now:
  // kStartTls, kTransient or kLost) when it is not offered or does not
  // succeed, kMay goes on in plain text when the server refuses it.
  TlsMode tls = TlsMode::kOff;
  std::string server_name;  // the exchanger's host name (TlsRequest)
  TlsStarter start_tls;
};

// How the session's stream was protected: "TLSv1.3" and its cipher, or
// "plain".
struct SmtpHop {
  std::string protocol = "plain";
  std::string cipher;  // empty when plain
};

// The name to give in EHLO/HELO: `configured` (the "ehloname" setting) when
// it is set; else `host_name` when it is a domain name (holds a dot); else
// empty, which asks SendMail for the address literal of each connection
// (RFC 5321 4.1.4: a name that does not resolve must not be given). A
// value that could not stand in a command (a blank, a control byte) counts
// as not set.
std::string ChooseHeloName(std::string_view configured, std::string_view host_name);

// The address literal of an address (RFC 5321 4.1.3): "[192.0.2.1]",
// "[IPv6:2001:db8::1]"; an IPv4 address mapped into IPv6 is written as
// IPv4.
std::string AddressLiteral(const sys::Endpoint& endpoint);

// The longest reply line and the most lines of one reply that are read; a
// peer that sends more is broken or hostile.
inline constexpr std::size_t kMaxReplyLine = 4096;
inline constexpr int kMaxReplyLines = 100;
// The most of a peer's reply text that goes into a reason or an answer.
inline constexpr std::size_t kMaxPeerText = 200;

struct SmtpReply {
  int code = 0;
  // The enhanced status code (RFC 3463, "5.1.1") at the start of the first
  // line, when its class agrees with the code; empty otherwise.
  std::string enhanced;
  // The lines' texts after the code (and after the enhanced code where a
  // line starts with it), joined with blanks.
  std::string text;
  // Each line's text after the code and its separator, as received.
  std::vector<std::string> lines;

  // "550 5.1.1 no such user": code, enhanced code and text on one line,
  // control bytes blanked, at most kMaxPeerText bytes.
  std::string Summary() const;
};

// Reads the replies of one peer: each Read takes one reply (continuation
// lines "250-..." up to the last "250 ..."). After a failure the reader
// should not be used again.
class ReplyReader {
 public:
  explicit ReplyReader(sys::Stream& stream) : stream_(stream) {}
  [[nodiscard]] std::expected<SmtpReply, std::string> Read(sys::Deadline deadline);
  // Whether bytes past the last reply were received and not yet read.
  bool HasBuffered() const { return lines_.HasBuffered(); }

 private:
  [[nodiscard]] std::expected<std::string, std::string> Line(sys::Deadline deadline);
  sys::Stream& stream_;
  sys::LineReader lines_{kMaxReplyLine};
};

// What a server's EHLO reply offers, of what this client uses.
struct ServerOffers {
  bool size = false;            // SIZE (RFC 1870)
  uint64_t size_limit = 0;      // the largest message it takes; 0: not declared
  bool eight_bit_mime = false;  // 8BITMIME (RFC 6152)
  bool starttls = false;        // STARTTLS (RFC 3207)
};
// The keywords of the lines after the first of an EHLO reply (case-blind).
ServerOffers ParseOffers(const SmtpReply& ehlo);

// `text` with every line that starts with "." given a second one; lines end
// in CR LF already.
std::string DotStuff(std::string_view text);

// REQUIRES: the addresses were checked (no CR, LF, NUL, blank, "<" or ">").
struct Envelope {
  std::string sender;                   // may be empty: "MAIL FROM:<>"
  std::vector<std::string> recipients;  // at least one
};

// Where in a session a failure came.
enum class SmtpStep {
  kGreeting,
  kHello,      // EHLO or HELO
  kStartTls,   // STARTTLS and the TLS handshake
  kReset,      // RSET
  kMail,       // MAIL FROM, and the size check before it
  kRecipient,  // RCPT TO
  kData,       // DATA
  kMessage,    // sending the message, up to its final "."
  kEndOfData,  // the final "." and its reply
};

enum class SmtpFailureKind {
  kTransient,  // a 4xx reply
  kPermanent,  // a 5xx reply
  kLost,       // no usable reply: time-out, closed or broken connection,
               // a malformed reply or a code out of place
  kTooLarge,   // the message is larger than the size the server declared
};

struct SmtpFailure {
  SmtpStep step = SmtpStep::kGreeting;
  SmtpFailureKind kind = SmtpFailureKind::kLost;
  // The server's reply that ended the session, if any; for kTooLarge the
  // refusal the server would give (552 5.3.4), made by this client.
  std::optional<SmtpReply> reply;
  // The step and what went wrong, for the reason phrase: "RCPT TO refused:
  // 550 5.1.1 no such user", "greeting: time-out waiting for reply".
  std::string text;
};

// Whether another mail exchanger of the domain may take the message after
// `failure` (RFC 5321 5.1, as mail servers practise it): yes after a 4xx
// reply at any step, a session lost before the message's final "." went
// out, and a 5xx greeting (this server will not talk to us; others may).
// No after a 5xx to a command, a message over the server's size, and once
// the final "." has gone out (the server may have taken the message; a
// second exchanger could deliver it twice).
[[nodiscard]] bool NextExchangerMayHelp(const SmtpFailure& failure);
// Whether no later try can deliver: a 5xx reply past the greeting, or a
// message over the server's size. Everything else may succeed later.
[[nodiscard]] bool IsPermanent(const SmtpFailure& failure);

// The dialogue on a freshly connected stream: greeting 220; EHLO 250 (HELO
// 250 when EHLO gets a 5xx); RSET; MAIL FROM 250, with SIZE=<octets> when
// the server offers SIZE and BODY=8BITMIME when it offers 8BITMIME and the
// message holds 8-bit bytes; RCPT TO 250/251 each; DATA 354; the message
// dot-stuffed and "." 250; QUIT, also after a failure while the stream still
// works. A message larger than the server's declared SIZE is refused before
// MAIL FROM. `message` is the header block and the body, in pieces sent one
// after another; its lines end in CR LF. Answers the reply to the final ".".
// STARTTLS comes after the hello (SmtpOptions::tls); once the stream is
// protected the hello is said again and its offers hold. `hop`, when
// given, learns how the stream was protected.
[[nodiscard]] std::expected<SmtpReply, SmtpFailure> SendMail(
    sys::Stream& stream, const Envelope& envelope, const std::vector<std::string_view>& message,
    const SmtpOptions& options, SmtpHop* hop = nullptr);

}  // namespace relay
