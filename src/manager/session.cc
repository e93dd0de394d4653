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
// The diagnostic block of a refused logon shows this instead of the password:
// the block reaches pages and must not hand the password to whoever sees them.
constexpr std::string_view kPasswordMask = "********";
constexpr std::size_t kDrainChunk = 65536;

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A challenge line: "+ " on the client port, a 3xx code on the receive port.
// Returns false for "-ERR" and anything else.
bool IsChallengeLine(std::string_view line) {
  if (text::UpperCase(line.substr(0, 2)) == "+ ") return true;
  if (text::UpperCase(line.substr(0, 4)) == "-ERR") return false;
  return text::ParseInteger(line.substr(0, 3), 300, 399).has_value();
}

std::string StatusByte(char status) { return std::string(1, status); }

// The words of a failed read, as the pages show them.
std::string ReadFailureText(const sys::Error& error) {
  if (error.code == sys::ErrorCode::kTimedOut) return "Read timed out.";
  return error.message;
}

}  // namespace

bool CarriesLineBreak(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool OpeningRefused(std::string_view transcript) {
  return Contains(transcript, "-ERR") || Contains(transcript, "ERROR:");
}

bool OpeningFailed(std::string_view transcript) {
  return transcript.empty() || OpeningRefused(transcript);
}

ManagerSession::ManagerSession(sys::Connector& connector, LinkLimits limits)
    : connector_(connector), limits_(limits) {}

ManagerSession::~ManagerSession() { Disconnect(); }

void ManagerSession::Disconnect() {
  if (connection_) connection_->Close();
  connection_.reset();
  reader_.Clear();
}

bool ManagerSession::Connected() {
  if (!connection_) return false;
  if (reader_.HasBuffered() || !connection_->PeerClosed()) return true;
  Disconnect();
  return false;
}

void ManagerSession::SendLine(std::string_view line) {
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
  if (read.status == sys::LineStatus::kLine) return std::move(read.line);
  if (read.status == sys::LineStatus::kTimedOut) return std::string();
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
  Disconnect();
  return read;
}

std::expected<std::vector<std::string>, std::string> ManagerSession::ReadDataLines() {
  std::vector<std::string> lines;
  for (;;) {
    sys::LineRead read = NextLine();
    if (read.status == sys::LineStatus::kTimedOut) return std::unexpected("Read timed out.");
    if (read.status != sys::LineStatus::kLine) return std::unexpected(read.error.message);
    if (read.line == ".") return lines;
    lines.push_back(std::move(read.line));
  }
}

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
  char discarded[kDrainChunk];
  while (sys::SteadyClock::now() < deadline &&
         connection_->Read(discarded, sizeof discarded, deadline)) {
  }
  Disconnect();
}

std::string ManagerSession::OpenManagerSession(std::string_view request_line,
                                               std::string_view password) {
  CloseManagerSession();
  if (CarriesLineBreak(request_line)) {
    return "ERROR: The user id holds a line break or a NUL character.";
  }
  auto connected = connector_.ConnectHost(host_, port_, limits_.connect);
  if (!connected) return "ERROR: " + connected.error().message;
  connection_ = std::move(*connected);
  try {
    auto greeting = ReadLine();
    if (!greeting) return "ERROR: " + greeting.error();
    std::string transcript = *greeting + std::string(kCrLf);
    if (Connected()) {
      if (request_line.empty()) {
        transcript = "OK";
      } else if (text::LowerCase(request_line.substr(0, 4)) == "auth") {
        bool stopped_early = false;
        auto authenticated = Authenticate(text::TextBefore(request_line, ":"),
                                          text::TrimBlanks(text::TextAfter(request_line, ":")),
                                          password, std::move(transcript), &stopped_early);
        if (!authenticated) return "ERROR: " + authenticated.error();
        if (stopped_early) return *authenticated;
        transcript = std::move(*authenticated);
      }
    }
    if (!Connected()) transcript.clear();
    return transcript;
  } catch (const LinkError& failure) {
    return "ERROR: " + std::string(failure.what());
  }
}

std::expected<std::string, std::string> ManagerSession::Authenticate(std::string_view mechanism,
                                                                     std::string_view user_id,
                                                                     std::string_view password,
                                                                     std::string transcript,
                                                                     bool* stopped_early) {
  *stopped_early = true;
  SendLine(mechanism);
  auto challenge_line = ReadLine();
  if (!challenge_line) return std::unexpected(challenge_line.error());
  transcript += *challenge_line + std::string(kCrLf);
  if (!IsChallengeLine(*challenge_line)) return std::string(kNoCramToken) + transcript;

  auto decoded = DecodeChallenge(text::TrimBlanks(text::TextAfter(*challenge_line, " ")));
  if (!decoded) {
    // The fixed text alone holds neither "-ERR" nor "ERROR:", so callers that
    // test for those would take a garbled challenge for a logon; the message
    // carries the marker.
    return "Error: problem decoding Challenge stream ERROR: " + decoded.error() +
           std::string(kCrLf);
  }
  *stopped_early = false;
  const std::string challenge = text::RemoveChars(*decoded, "\r\n");
  const std::string answer = CramMd5Reply(user_id, password, challenge);
  SendLine(answer);
  auto verdict = ReadLine();
  if (!verdict) return std::unexpected(verdict.error());
  transcript += *verdict + std::string(kCrLf);

  if (Contains(transcript, "-ERR")) {
    transcript += "Challenge = \"" + challenge + "\"\r\n";
    transcript += "Authdata = \"" + answer + "\"\r\n";
    transcript += "Username=" + std::string(user_id) + "\r\n";
    transcript += "Password=" + std::string(kPasswordMask) + "\r\n";
    transcript += "authdata calc = " + text::LowerCase(user_id) + " " +
                  HmacMd5Hex(password, challenge) + "\r\n";
  }
  return transcript;
}

std::string ManagerSession::OpenAsFetcher(std::string_view fallback_user, std::string_view* user,
                                          std::string_view password) {
  if (password.empty()) return OpenManagerSession("", "");
  if (user->empty()) *user = fallback_user;
  return OpenManagerSession("auth cram-md5:" + std::string(*user), password);
}

std::string ManagerSession::FetchAccountFile(std::string_view kind, std::string_view account,
                                             std::string_view user, std::string_view password) {
  if (CarriesLineBreak(account) || CarriesLineBreak(kind)) {
    last_error_ = "ERROR: The account name holds a line break or a NUL character.";
    return StatusByte(kFetchRequestRefused);
  }
  const std::string transcript = OpenAsFetcher(account, &user, password);
  if (Contains(transcript, "\n535 ")) return StatusByte(kFetchAuthRefused);

  std::string result;
  if (!Connected()) {
    result = StatusByte(kFetchNoConnection);
  } else {
    // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on
    // literal + std::string here.
    std::string request("ACI ");
    request.append(account);
    if (!text::SameText(kind, "aci")) request.append(" ").append(kind);
    SendLine(request);
    result = ReadAccountFile();
  }
  CloseManagerSession();
  return result;
}

std::string ManagerSession::ReadAccountFile() {
  auto reply = ReadLine();
  if (!reply) {
    last_error_ = "ERROR: " + reply.error();
    return StatusByte(kFetchRequestRefused);
  }
  if (reply->starts_with("55") || Contains(*reply, "-ERR")) {
    last_error_ = *reply;
    return StatusByte(kFetchRequestRefused);
  }
  const auto count = text::ParseInteger(text::TextBetween(*reply, "[", "]"),
                                        std::numeric_limits<int64_t>::min(), kMaxAccountFileBytes);
  if (!count) {
    last_error_ = *reply;
    return StatusByte(kFetchRequestRefused);
  }
  if (*count <= 0) return std::string();
  auto bytes = ReadBytes(*count);
  if (!bytes) {
    last_error_ = "ERROR: " + bytes.error();
    return StatusByte(kFetchRequestRefused);
  }
  return std::move(*bytes);
}

std::string ManagerSession::FetchFailureText(std::string_view result) const {
  if (result.size() != 1) return std::string();
  switch (result[0]) {
    case kFetchAuthRefused:
      return "Server authentication failed";
    case kFetchNoConnection:
      return "Server Connection failure";
    case kFetchRequestRefused:
      return last_error_;
    default:
      return std::string();
  }
}

std::string ManagerSession::MailboxCount(std::string_view mailbox, std::string_view user,
                                         std::string_view password) {
  if (CarriesLineBreak(mailbox)) return "-ERR Mailbox name holds a line break.";
  const std::string transcript = OpenAsFetcher(mailbox, &user, password);
  if (Contains(transcript, "-ERR ")) return "-ERR Server authentication failed";

  std::string reply;
  if (!Connected()) {
    reply = "-ERR Server Connection failure";
  } else {
    const bool manager = text::LowerCase(user.substr(0, 7)) == "manager";
    SendLine(manager ? "STAT " + std::string(mailbox) : std::string("STAT"));
    auto line = ReadLine();
    reply = line ? *line : std::string("-ERR Server Read Error");
  }
  CloseManagerSession();
  return reply;
}

}  // namespace manager
