/*
 * Carries one conversation with the manager server over a sys::Stream. OpenManagerSession closes
 * any earlier conversation and connects; Greet then reads the greeting, and Authenticate runs
 * CRAM-MD5 while collecting the transcript the pages show. Lines go out through SendLine, which
 * throws LinkError, and come back as values through NextLine and the shared LineReader. A broken
 * read drops connection_, so later reads answer "Not connected." FetchAccountFile and MailboxCount
 * each open, send one command, read its reply and close.
 */
#include "manager/session.h"

#include <limits>

#include "manager/cram_md5.h"
#include "manager/md5.h"
#include "text/text.h"

namespace manager {
namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kMaxLineMessage = "Max line length exceeded.";
constexpr std::string_view kNoCramToken = "ERROR: NO CRAM TOKEN\r\n";
constexpr std::string_view kMechanism = "auth cram-md5";
constexpr std::string_view kTimedOut = "Read timed out.";
// The diagnostic block of a refused logon shows this instead of the password
// and of the digest (in the answer sent and as computed): the block reaches
// pages, and a digest beside its challenge lets anyone who sees it test
// guesses of the password offline.
constexpr std::string_view kSecretMask = "********";
constexpr std::size_t kDrainChunk = 512;

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Only the first four characters are upper-cased and compared, so "-err" counts too; a shorter
// line cannot match.
bool StartsRefusal(std::string_view line) { return text::UpperCase(line.substr(0, 4)) == "-ERR"; }

// A challenge line: "+ " on the client port, a 3xx code on the receive port.
// Returns false for "-ERR" and anything else.
bool IsChallengeLine(std::string_view line) {
  // The blank after "+" is required. Otherwise the first three characters must parse within
  // 300..399, as in "334 ...".
  if (text::UpperCase(line.substr(0, 2)) == "+ ") return true;
  if (StartsRefusal(line)) return false;
  return text::ParseInteger(line.substr(0, 3), 300, 399).has_value();
}

// The three-digit code that starts a receive-port line ("250 ...", "535-...").
std::optional<int64_t> LeadingCode(std::string_view line) {
  // A fourth character other than a blank or a hyphen means the digits are not a code: "2500
  // bytes" gives none, while a bare "250" parses.
  if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return std::nullopt;
  return text::ParseInteger(line.substr(0, 3), 100, 599);
}

std::unexpected<OpeningFailure> Failed(OpeningFailureKind kind, std::string transcript) {
  return std::unexpected(OpeningFailure{kind, std::move(transcript)});
}

// The link broke (or stalled) during the opening.
std::unexpected<OpeningFailure> Broken(std::string_view message) {
  return Failed(OpeningFailureKind::kGone, "ERROR: " + std::string(message));
}

std::unexpected<FetchFailure> FetchFailed(FetchError code, std::string text) {
  return std::unexpected(FetchFailure{code, std::move(text)});
}

// Whether a failed opening was the logon's failure rather than the link's:
// the shared exchanges answer the two with different texts.
bool LogonNotAccepted(const OpeningFailure& failure) {
  return failure.kind == OpeningFailureKind::kRefused ||
         failure.kind == OpeningFailureKind::kInvalidReply;
}

// The words of a failed read, as the pages show them.
std::string ReadFailureText(const sys::Error& error) {
  if (error.code == sys::ErrorCode::kTimedOut) return std::string(kTimedOut);
  return error.message;
}

}  // namespace

bool CarriesLineBreak(std::string_view value) {
  // The explicit length of 3 keeps the NUL in the set; the plain literal would end at it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

ReplyKind ClassifyReply(std::string_view line) {
  // Order decides: a leading "-ERR" beats a later "+OK", then "+OK" anywhere beats "-ERR"
  // elsewhere, and a code counts only when neither appears. So "+OK -ERR" is kOk, "250 done" is
  // kOk, and "354 go" and "150 x" are kOther.
  if (StartsRefusal(line)) return ReplyKind::kRefused;
  if (Contains(line, "+OK")) return ReplyKind::kOk;
  if (Contains(line, "-ERR")) return ReplyKind::kRefused;
  if (const auto code = LeadingCode(line)) {
    if (*code >= 200 && *code < 300) return ReplyKind::kOk;
    if (*code >= 400) return ReplyKind::kRefused;
  }
  return ReplyKind::kOther;
}

ManagerSession::ManagerSession(sys::Connector& connector, LinkLimits limits)
    : connector_(&connector), limits_(limits) {}

ManagerSession::~ManagerSession() { Disconnect(); }

void ManagerSession::Disconnect() {
  // Clearing the reader keeps bytes buffered from the old connection out of the next one.
  if (connection_) connection_->Close();
  connection_.reset();
  reader_.Clear();
}

bool ManagerSession::Connected() {
  if (!connection_) return false;
  // Lines already buffered count as a live connection even after the peer closed, so the last
  // reply can still be read.
  if (reader_.HasBuffered() || !connection_->PeerClosed()) return true;
  Disconnect();
  return false;
}

void ManagerSession::SendLine(std::string_view line) {
  // Checked before the connection, so nothing is written and the same error comes whether or not a
  // link is open.
  if (CarriesLineBreak(line)) {
    throw LinkError("Refused to send a command line holding CR, LF or NUL.");
  }
  if (!connection_) throw LinkError("Not connected.");
  std::string wire(line);
  wire.append(kCrLf);
  const auto sent = connection_->Write(wire, sys::DeadlineAfter(limits_.read));
  if (!sent) {
    // The stream is broken: drop it so that the closing that follows the
    // caller's failure has nothing left to do.
    Disconnect();
    throw LinkError(sent.error().code == sys::ErrorCode::kTimedOut ? "Write timed out."
                                                                   : sent.error().message);
  }
}

std::expected<std::string, std::string> ManagerSession::ReadLine() {
  sys::LineRead read = NextLine();
  // A timeout keeps the connection open; NextLine has already dropped it for the other failures.
  if (read.status == sys::LineStatus::kLine) return std::move(read.line);
  if (read.status == sys::LineStatus::kTimedOut) return std::unexpected(std::string(kTimedOut));
  return std::unexpected(std::move(read.error.message));
}

sys::LineRead ManagerSession::NextLine() {
  if (!connection_) return {sys::LineStatus::kClosed, "", {.message = "Not connected."}};
  sys::LineRead read = reader_.ReadLine(*connection_, sys::DeadlineAfter(limits_.read));
  switch (read.status) {
    case sys::LineStatus::kLine:
    case sys::LineStatus::kTimedOut:
      return read;
    case sys::LineStatus::kTooLong:
      read.error.message = kMaxLineMessage;
      break;
    case sys::LineStatus::kClosed:
    case sys::LineStatus::kFailed:
      read.error.message = ReadFailureText(read.error);
      break;
  }
  // Reached only for kTooLong, kClosed and kFailed; later reads then find no connection.
  Disconnect();
  return read;
}

std::expected<std::vector<std::string>, std::string> ManagerSession::ReadDataLines() {
  std::vector<std::string> lines;
  for (;;) {
    auto line = ReadLine();
    if (!line) return std::unexpected(line.error());
    // Only a line that is exactly "." ends the data; a line that merely starts with "." is kept as
    // read. On a failure, the lines gathered so far are dropped.
    if (*line == ".") return lines;
    lines.push_back(std::move(*line));
  }
}

// Its only caller is ReadAccountFile, which passes a count above zero and at most
// kMaxAccountFileBytes.
std::expected<std::string, std::string> ManagerSession::ReadBytes(long long count) {
  if (!connection_) return std::unexpected("Not connected.");
  auto bytes = reader_.ReadBytes(*connection_, static_cast<std::size_t>(count), limits_.read);
  if (bytes) return std::move(*bytes);
  const std::string failure = ReadFailureText(bytes.error());
  if (bytes.error().code != sys::ErrorCode::kTimedOut) Disconnect();
  return std::unexpected(failure);
}

void ManagerSession::CloseManagerSession() {
  if (!connection_) return;
  if (connection_->PeerClosed()) {
    Disconnect();
    return;
  }
  SendLine("quit");
  // Drain until the server closes, within one read limit in all.
  const sys::Deadline deadline = sys::DeadlineAfter(limits_.read);
  char discarded[kDrainChunk];  // small: only the goodbye line comes
  // The loop stops at the one shared deadline or when Read reports nothing more; whatever it reads
  // is discarded.
  while (sys::SteadyClock::now() < deadline &&
         connection_->Read(discarded, sizeof discarded, deadline)) {
  }
  Disconnect();
}

std::expected<void, OpeningFailure> ManagerSession::OpenManagerSession(
    const std::optional<Logon>& logon) {
  // This may throw LinkError if the earlier conversation's "quit" cannot be sent; nothing new is
  // connected then.
  CloseManagerSession();
  // Only the user id is checked: the password reaches the wire only inside the CRAM-MD5 answer.
  if (logon && CarriesLineBreak(logon->user)) {
    return Failed(OpeningFailureKind::kRefused,
                  "ERROR: The user id holds a line break or a NUL character.");
  }
  auto connected = connector_->ConnectHost(host_, port_, limits_.connect);
  if (!connected) {
    return Failed(OpeningFailureKind::kUnreachable, "ERROR: " + connected.error().message);
  }
  connection_ = std::move(*connected);
  std::expected<void, OpeningFailure> opened;
  try {
    // A LinkError from SendLine inside Greet or Authenticate becomes a kGone failure carrying its
    // message.
    opened = Greet(logon);
  } catch (const LinkError& failure) {
    opened = Broken(failure.what());
  }
  if (!opened) {
    // A server that answered is told goodbye; a broken or stalled link is
    // only dropped (saying "quit" would wait for it once more).
    if (opened.error().kind == OpeningFailureKind::kGone) Disconnect();
    try {
      CloseManagerSession();
    } catch (const LinkError&) {
      // The goodbye is a courtesy; the failure to report is the opening's.
    }
  }
  return opened;
}

std::expected<void, OpeningFailure> ManagerSession::Greet(const std::optional<Logon>& logon) {
  auto greeting = ReadLine();
  if (!greeting) return Broken(greeting.error());
  // A server that sent its greeting and then closed, with nothing left buffered, fails with an
  // empty transcript.
  if (!Connected()) return Failed(OpeningFailureKind::kGone, "");
  if (!logon) return {};
  return Authenticate(*logon, *greeting + std::string(kCrLf));
}

std::expected<void, OpeningFailure> ManagerSession::Authenticate(const Logon& logon,
                                                                 std::string transcript) {
  // The trimmed id is what is hashed and what the diagnostic block shows.
  const std::string user_id = text::TrimBlanks(logon.user);
  SendLine(kMechanism);
  auto challenge_line = ReadLine();
  if (!challenge_line) return Broken(challenge_line.error());
  transcript += *challenge_line + std::string(kCrLf);
  if (!IsChallengeLine(*challenge_line)) {
    // A leading "-ERR" is a refusal and anything else an invalid reply; both put kNoCramToken
    // before the transcript.
    return Failed(StartsRefusal(*challenge_line) ? OpeningFailureKind::kRefused
                                                 : OpeningFailureKind::kInvalidReply,
                  std::string(kNoCramToken) + transcript);
  }
  // On both challenge forms, the Base64 text follows the first blank.
  auto decoded = DecodeChallenge(text::TrimBlanks(text::TextAfter(*challenge_line, " ")));
  if (!decoded) {
    return Failed(
        OpeningFailureKind::kInvalidReply,
        "Error: problem decoding Challenge stream ERROR: " + decoded.error() + std::string(kCrLf));
  }
  // CR and LF inside the decoded challenge are removed before it is hashed and before it appears
  // in the diagnostic block.
  const std::string challenge = text::RemoveChars(*decoded, "\r\n");
  const std::string answer = CramMd5Reply(user_id, logon.password, challenge);
  SendLine(answer);
  auto verdict = ReadLine();
  if (!verdict) return Broken(verdict.error());
  transcript += *verdict + std::string(kCrLf);

  // This searches the whole transcript, so "-ERR" in the greeting or the challenge line also marks
  // the logon refused, not only "-ERR" in the verdict.
  if (Contains(transcript, "-ERR")) {
    transcript += "Challenge = \"" + challenge + "\"\r\n";
    transcript += "Authdata = \"" + std::string(kSecretMask) + "\"\r\n";
    transcript += "Username=" + user_id + "\r\n";
    transcript += "Password=" + std::string(kSecretMask) + "\r\n";
    transcript +=
        "authdata calc = " + text::LowerCase(user_id) + " " + std::string(kSecretMask) + "\r\n";
    return Failed(OpeningFailureKind::kRefused, std::move(transcript));
  }
  // kRefused is reachable here only for a 4xx or 5xx code, since any "-ERR" was caught above.
  switch (ClassifyReply(*verdict)) {
    case ReplyKind::kOk:
      break;
    case ReplyKind::kRefused:  // a receive port's code, "535 ..."
      return Failed(OpeningFailureKind::kRefused, std::move(transcript));
    case ReplyKind::kOther:
      return Failed(OpeningFailureKind::kInvalidReply,
                    "ERROR: The answer to the logon is neither a yes nor a no.\r\n" + transcript);
  }
  // A verdict followed by a close, with nothing left to read, does not count as an opened session.
  if (!Connected()) return Failed(OpeningFailureKind::kGone, "");
  return {};
}

std::expected<void, OpeningFailure> ManagerSession::OpenAsFetcher(std::string_view fallback_user,
                                                                  std::string_view* user,
                                                                  std::string_view password) {
  // An empty password means no logon, even when a user is given.
  if (password.empty()) return OpenManagerSession(std::nullopt);
  if (user->empty()) *user = fallback_user;
  return OpenManagerSession(Logon{*user, password});
}

std::expected<std::string, FetchFailure> ManagerSession::FetchAccountFile(
    std::string_view kind, std::string_view account, std::string_view user,
    std::string_view password) {
  // Both values go into the command line, so both are tested before any connection is opened.
  if (CarriesLineBreak(account) || CarriesLineBreak(kind)) {
    return FetchFailed(FetchError::kRequestRefused,
                       "ERROR: The account name holds a line break or a NUL character.");
  }
  if (const auto opened = OpenAsFetcher(account, &user, password); !opened) {
    // Refusals and invalid replies map to kAuthRefused, and broken or unreachable links to
    // kNoConnection; the transcript itself is not passed on.
    if (LogonNotAccepted(opened.error())) {
      return FetchFailed(FetchError::kAuthRefused, "Server authentication failed");
    }
    return FetchFailed(FetchError::kNoConnection, "Server Connection failure");
  }
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on
  // literal + std::string here.
  std::string request("ACI ");
  request.append(account);
  // For account "acct", kind "ACI" sends "ACI acct" and kind "forward" sends "ACI acct forward".
  if (!text::SameText(kind, "aci")) request.append(" ").append(kind);
  SendLine(request);
  auto result = ReadAccountFile();
  CloseManagerSession();
  return result;
}

std::expected<std::string, FetchFailure> ManagerSession::ReadAccountFile() {
  auto reply = ReadLine();
  if (!reply) return FetchFailed(FetchError::kRequestRefused, "ERROR: " + reply.error());
  // A reply starting with "55", or one ClassifyReply reads as a refusal, is passed on as the
  // failure text.
  if (reply->starts_with("55") || ClassifyReply(*reply) == ReplyKind::kRefused) {
    return FetchFailed(FetchError::kRequestRefused, *reply);
  }
  // The byte count sits between brackets, as in "+OK [120]" for 120 bytes. A count above
  // kMaxAccountFileBytes, or text that does not parse, refuses the reply.
  const auto count = text::ParseInteger(text::TextBetween(*reply, "[", "]"),
                                        std::numeric_limits<int64_t>::min(), kMaxAccountFileBytes);
  if (!count) return FetchFailed(FetchError::kRequestRefused, *reply);
  // A count of zero or less means an empty file, and nothing more is read.
  if (*count <= 0) return std::string();
  auto bytes = ReadBytes(*count);
  if (!bytes) return FetchFailed(FetchError::kRequestRefused, "ERROR: " + bytes.error());
  return std::move(*bytes);
}

std::string ManagerSession::MailboxCount(std::string_view mailbox, std::string_view user,
                                         std::string_view password, CountScope scope) {
  // OpenManagerSession checks the logon user id; the mailbox is checked here because it may go
  // into the STAT line.
  if (CarriesLineBreak(mailbox)) return "-ERR Mailbox name holds a line break.";
  if (const auto opened = OpenAsFetcher(mailbox, &user, password); !opened) {
    return LogonNotAccepted(opened.error()) ? "-ERR Server authentication failed"
                                            : "-ERR Server Connection failure";
  }
  SendLine(scope == CountScope::kNamedMailbox ? "STAT " + std::string(mailbox)
                                              : std::string("STAT"));
  auto line = ReadLine();
  // The line is returned as read, "+OK" or "-ERR", after the goodbye; only a failed read is
  // replaced.
  std::string reply = line ? std::move(*line) : std::string("-ERR Server Read Error");
  CloseManagerSession();
  return reply;
}

}  // namespace manager
