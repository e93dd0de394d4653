// ManagerSession: the one TCP client of a request to the manager server.
// A conversation goes: open (greeting read, CRAM-MD5 logon) -> one command
// -> reply -> "quit" -> closed. Opening always closes the previous
// conversation first.
//
// Reply lines end in LF (a CR before it is dropped); lines sent end in CR LF.
// Every read waits at most `LinkLimits::read`; a line that does not come in
// that time reads as an empty line. Nothing read from the server is trusted:
// a line longer than kMaxLineLength is the failure "Max line length
// exceeded." and ends the connection.
//
// Failures to *send* are raised as LinkError (the caller lets them escape
// to the error page); read failures are returned as values.
#pragma once

#include <expected>
#include <memory>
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

inline constexpr int kDefaultReceivePort = 21025;
inline constexpr int kDefaultClientPort = 21110;

// Status bytes of a refused FetchAccountFile (a result of exactly one byte).
inline constexpr char kFetchAuthRefused = 1;     // "Server authentication failed"
inline constexpr char kFetchNoConnection = 2;    // "Server Connection failure"
inline constexpr char kFetchRequestRefused = 3;  // LastManagerError()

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

// Whether an opening transcript reports a refusal: it holds "-ERR" or
// "ERROR:". An empty transcript is not a refusal; callers tell it apart
// by Connected().
bool OpeningRefused(std::string_view transcript);
// OpeningRefused, or an empty transcript (the server closed the connection
// during the opening).
bool OpeningFailed(std::string_view transcript);

// The process's real connector (sys::SocketConnector()).
inline sys::Connector& TcpConnector() { return sys::SocketConnector(); }

class ManagerSession {
 public:
  // "connector" must outlive the session.
  explicit ManagerSession(sys::Connector& connector = TcpConnector(), LinkLimits limits = {});
  ~ManagerSession();  // drops the connection without "quit"
  ManagerSession(const ManagerSession&) = delete;
  ManagerSession& operator=(const ManagerSession&) = delete;

  // Target of the next opening: the manager host ("myip") and the client or
  // receive port.
  void SetHost(std::string host) { host_ = std::move(host); }
  void SetPort(int port) { port_ = port; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }

  // Whether a connection is open: false once the server has been seen to
  // close it and nothing it sent is left unread.
  bool Connected();

  // Opens a fresh conversation and returns the opening transcript: every
  // line received, each followed by CR LF; "OK" for an empty request line
  // (no logon); the CRAM-MD5 texts on a refused logon (with the password
  // masked in the diagnostic block); "ERROR: " + message on any failure;
  // empty when the server closed the connection during the opening.
  // `request_line` is "auth cram-md5:" + user id, or empty. A user id that
  // carries CR, LF or NUL is refused before connecting ("ERROR: ...").
  // Callers treat a transcript holding "-ERR" or "ERROR:" as a failed
  // opening. Raises LinkError only when closing the previous conversation
  // fails to send "quit".
  std::string OpenManagerSession(std::string_view request_line, std::string_view password);

  // Sends "quit", drains what the server sends (each wait at most the read
  // limit) and closes. Does nothing when no connection is open. Raises
  // LinkError when "quit" cannot be sent; other failures are ignored.
  void CloseManagerSession();

  // Sends `line` + CR LF. Raises LinkError when the line holds CR, LF or NUL
  // (nothing is sent) or the peer has gone.
  void SendLine(std::string_view line);

  // Reads one line without its line end. A line that does not come within
  // the read limit reads as "" (not a failure). Errors: the connection was
  // closed or failed ("ERROR: " is not included), or the line was too long.
  std::expected<std::string, std::string> ReadLine();

  // Reads data lines up to the line that is exactly "." (not returned).
  // Here a line that does not come in time is a failure ("Read timed out."),
  // so a stalled server cannot keep the request waiting line after line.
  std::expected<std::vector<std::string>, std::string> ReadDataLines();

  // Fetches an account file ("ACI " + account, or "ACI " + account + " " +
  // kind unless kind is "aci" in any case) on the receive port; the caller
  // sets host and port. With an empty password no logon is made; otherwise
  // the logon user is `user`, or `account` when `user` is empty. Returns the
  // file's bytes, or exactly one status byte (kFetchAuthRefused,
  // kFetchNoConnection, kFetchRequestRefused; the text of the last is in
  // LastManagerError()). Account or kind carrying CR, LF or NUL: status 3
  // with nothing sent.
  std::string FetchAccountFile(std::string_view kind, std::string_view account,
                               std::string_view user, std::string_view password);

  // The text to show for a one-byte FetchAccountFile result.
  std::string FetchFailureText(std::string_view result) const;

  // The manager's reply to "STAT" (sent as "STAT " + mailbox when the first
  // seven characters of the logon user, lower-cased, are "manager"; else
  // "STAT") on the client port; the caller sets host and port. Failures:
  // "-ERR Server authentication failed", "-ERR Server Connection failure",
  // "-ERR Server Read Error"; an empty text when no line came in time.
  std::string MailboxCount(std::string_view mailbox, std::string_view user,
                           std::string_view password);

  // Why the server refused the last fetch (or the read failure), for the
  // page and the diagnostics; empty until a fetch fails.
  const std::string& LastManagerError() const { return last_error_; }

 private:
  void Disconnect();
  // The next line as the reader gives it; on kClosed, kFailed and kTooLong
  // the connection is dropped and `error.message` is the text to show.
  sys::LineRead NextLine();
  std::expected<std::string, std::string> ReadBytes(long long count);
  // CRAM-MD5 on the open connection; returns the updated transcript, or the
  // failure of a read. *stopped_early: no challenge, or an undecodable one.
  std::expected<std::string, std::string> Authenticate(std::string_view mechanism,
                                                       std::string_view user_id,
                                                       std::string_view password,
                                                       std::string transcript, bool* stopped_early);
  // The opening of the shared exchanges: no logon for an empty password,
  // else a logon as *user (set to `fallback_user` when empty).
  std::string OpenAsFetcher(std::string_view fallback_user, std::string_view* user,
                            std::string_view password);
  std::string ReadAccountFile();

  sys::Connector& connector_;
  LinkLimits limits_;
  std::string host_;
  int port_ = 0;
  std::unique_ptr<sys::Stream> connection_;
  sys::LineReader reader_{kMaxLineLength};
  std::string last_error_;
};

}  // namespace manager
