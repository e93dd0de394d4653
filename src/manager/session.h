// ManagerSession: the one TCP client of a request to the manager server.
// A conversation goes: open (greeting read, CRAM-MD5 logon) -> one command
// -> reply -> "quit" -> closed. Opening always closes the previous
// conversation first.
//
// Reply lines end in LF (a CR before it is dropped); lines sent end in CR LF.
// Every read waits at most `LinkLimits::read`; a line that does not come in
// that time is a failure. Nothing read from the server is trusted:
// a line longer than kMaxLineLength is the failure "Max line length
// exceeded." and ends the connection.
//
// Failures to *send* are raised as LinkError (the caller lets them escape
// to the error page); read failures are returned as values.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sys/line_reader.h"
#include "sys/net.h"

namespace manager {

inline constexpr std::size_t kMaxLineLength = 16384;
// Largest account file a fetch accepts (a bigger bracketed count is refused).
inline constexpr long long kMaxAccountFileBytes = 16LL << 20;

using Millis = sys::Millis;

struct LinkLimits {
  Millis connect{8000};
  Millis read{10000};
};

// A failure to send a line (the peer has gone), or a line that would carry
// CR, LF or NUL. Callers do not catch it: it becomes the error page.
class LinkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when `value` holds CR, LF or NUL and so must never be put into a
// command line. Actions test request values with it and answer their own
// refusal page (code 550) before anything is sent.
bool CarriesLineBreak(std::string_view value);

// How a manager reply line reads. A line that begins with "-ERR" is a
// refusal even when it quotes "+OK" further on.
enum class ReplyKind {
  kOk,       // "+OK" in it, or a 2xx code (receive port)
  kRefused,  // "-ERR" in it, or a 4xx or 5xx code (receive port)
  kOther,    // neither: a data line, or something unexpected
};
[[nodiscard]] ReplyKind ClassifyReply(std::string_view line);
[[nodiscard]] inline bool IsOkReply(std::string_view line) {
  return ClassifyReply(line) == ReplyKind::kOk;
}

// Why an opening did not leave a logged-on (or, without a logon, greeted)
// conversation. Every kind comes with the transcript that the pages show.
enum class OpeningFailureKind {
  kRefused,       // the server refused the logon (or the user id cannot be sent)
  kGone,          // the connection broke, or a line did not come in time
  kUnreachable,   // no connection could be made
  kInvalidReply,  // the server answered something that is neither yes nor no
};
struct OpeningFailure {
  OpeningFailureKind kind;
  // "ERROR: " + message for a broken or unreachable link; the CRAM-MD5
  // texts for a refusal or an invalid reply; empty when the server closed
  // the connection during the opening without a word.
  std::string transcript;
};

// Who logs on. An opening without a Logon makes no logon (greeting only).
struct Logon {
  std::string_view user;
  std::string_view password;
};

// Why an account-file fetch gave no file.
enum class FetchError {
  kAuthRefused,     // "Server authentication failed"
  kNoConnection,    // "Server Connection failure"
  kRequestRefused,  // the server's refusal, or why the reply could not be read
};
struct FetchFailure {
  FetchError code;
  std::string text;  // what the page shows
};

// The process's real connector (sys::SocketConnector()).
inline sys::Connector& TcpConnector() { return sys::SocketConnector(); }

// Whose waiting messages "STAT" counts.
enum class CountScope {
  kOwnMailbox,    // the logon user's own: "STAT"
  kNamedMailbox,  // the mailbox named: "STAT " + mailbox (the manager's)
};

class ManagerSession {
 public:
  // "connector" must outlive the session.
  explicit ManagerSession(sys::Connector& connector = TcpConnector(), LinkLimits limits = {});
  ~ManagerSession();  // drops the connection without "quit"
  ManagerSession(ManagerSession&&) = default;
  ManagerSession& operator=(ManagerSession&&) = default;

  // Target of the next opening: the manager host ("myip") and the client or
  // receive port.
  void SetHost(std::string host) { host_ = std::move(host); }
  void SetPort(int port) { port_ = port; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }

  // Whether a connection is open: false once the server has been seen to
  // close it and nothing it sent is left unread.
  bool Connected();

  // Opens a fresh conversation on host and port: reads the greeting and,
  // with a Logon, authenticates by CRAM-MD5. Success only on a positive
  // verdict ("+OK" or a 2xx code) with the connection still open; a line
  // that does not come within the read limit is a failure (kGone), never a
  // silent yes. A refused logon's transcript ends with the diagnostic block
  // (password masked). On failure the connection is dropped. Raises
  // LinkError only when closing the previous conversation fails to send
  // "quit".
  [[nodiscard]] std::expected<void, OpeningFailure> OpenManagerSession(
      const std::optional<Logon>& logon);

  // Sends "quit", drains what the server sends (each wait at most the read
  // limit) and closes. Does nothing when no connection is open. Raises
  // LinkError when "quit" cannot be sent; other failures are ignored.
  void CloseManagerSession();

  // Sends `line` + CR LF. Raises LinkError when the line holds CR, LF or NUL
  // (nothing is sent) or the peer has gone.
  void SendLine(std::string_view line);

  // Reads one line without its line end. Errors: no line within the read
  // limit ("Read timed out."), the connection was closed or failed ("ERROR: "
  // is not included), or the line was too long.
  [[nodiscard]] std::expected<std::string, std::string> ReadLine();

  // Reads data lines up to the line that is exactly "." (not returned).
  // A line that does not come in time is a failure ("Read timed out."), so a
  // stalled server cannot keep the request waiting line after line.
  [[nodiscard]] std::expected<std::vector<std::string>, std::string> ReadDataLines();

  // Fetches an account file ("ACI " + account, or "ACI " + account + " " +
  // kind unless kind is "aci" in any case) on the receive port; the caller
  // sets host and port. With an empty password no logon is made; otherwise
  // the logon user is `user`, or `account` when `user` is empty. An account
  // or kind carrying CR, LF or NUL is refused with nothing sent.
  [[nodiscard]] std::expected<std::string, FetchFailure> FetchAccountFile(
      std::string_view kind, std::string_view account, std::string_view user,
      std::string_view password);

  // The manager's reply to "STAT" on the client port, logged on as for
  // FetchAccountFile; the caller sets host and port. The command is
  // "STAT " + mailbox for kNamedMailbox (the manager's count of any mailbox,
  // decided by the caller with IsManagerUser), else "STAT" (the logon user's
  // own). Failures: "-ERR Server authentication failed", "-ERR Server
  // Connection failure", "-ERR Server Read Error".
  [[nodiscard]] std::string MailboxCount(std::string_view mailbox, std::string_view user,
                                         std::string_view password, CountScope scope);

 private:
  void Disconnect();
  // The next line as the reader gives it; on kClosed, kFailed and kTooLong
  // the connection is dropped and `error.message` is the text to show.
  sys::LineRead NextLine();
  [[nodiscard]] std::expected<std::string, std::string> ReadBytes(long long count);
  // The opening once connected: greeting, then the logon if any.
  [[nodiscard]] std::expected<void, OpeningFailure> Greet(const std::optional<Logon>& logon);
  // CRAM-MD5 on the open connection, after the greeting in `transcript`.
  [[nodiscard]] std::expected<void, OpeningFailure> Authenticate(const Logon& logon,
                                                                 std::string transcript);
  // The opening of the shared exchanges: no logon for an empty password,
  // else a logon as *user (set to `fallback_user` when empty).
  [[nodiscard]] std::expected<void, OpeningFailure> OpenAsFetcher(std::string_view fallback_user,
                                                                  std::string_view* user,
                                                                  std::string_view password);
  [[nodiscard]] std::expected<std::string, FetchFailure> ReadAccountFile();

  sys::Connector* connector_;
  LinkLimits limits_;
  std::string host_;
  int port_ = 0;
  std::unique_ptr<sys::Stream> connection_;
  sys::LineReader reader_{kMaxLineLength};
};

}  // namespace manager
