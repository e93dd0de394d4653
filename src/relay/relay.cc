#include "relay/relay.h"

#include <time.h>

#include <exception>

#include "text/text.h"

namespace relay {
namespace {

constexpr int kStatusSegmentFailed = 503;
constexpr int kStatusNotSecure = 501;
constexpr int kStatusTooLarge = 413;
constexpr int kStatusUnexpected = 500;

RelayOutcome Intake(std::string& text, std::string_view remote_host, const RelayFiles& files,
                    const RelaySettings& settings, RelayRecord& record) {
  if (text.size() > settings.max_request_bytes) {
    return {kStatusTooLarge, "ERROR: Request body is larger than the relay accepts."};
  }
  if (!WriteFileAtomically(files.raw_copy(), text, /*normalise=*/true)) {
    throw std::runtime_error("ERROR: Raw copy of the message could not be written.");
  }
  if (text.find(kSegmentMarker) != std::string::npos) {
    if (text.starts_with(kSegmentMarker)) record.file_id = ParseSegment(text).file_id;
    if (!StoreSegment(text, files.segments(), settings.max_request_bytes)) {
      return {kStatusSegmentFailed, text};
    }
    if (text.empty()) return {200, "OK Data serialised."};
  }
  // A compressed body is replaced whole by its inflation, which skips line
  // breaks; copying a large body only to mend them would be waste.
  if (!text.starts_with(kZlibMarker) && !IsNormalised(text)) {
    text = NormaliseLineBreaks(std::move(text));
  }
  if (text.find(kZlibMarker) != std::string::npos) {
    if (InflateMessage(text, files.decompressed(), settings.max_request_bytes) ==
        InflateResult::kCorrupt) {
      return {kStatusSegmentFailed, "ERROR: Compressed data could not be read."};
    }
  } else {
    text = NormaliseLineBreaks(text::ReplaceText(text, "&", "\r\n"));
  }
  if (!IsSecureMessage(text)) {
    return {kStatusNotSecure, "ERROR: Only secure messages are relayed by this service."};
  }
  std::string decoded = text::PercentDecode(text);
  std::string().swap(text);
  text = TraceLine(remote_host);
  text.reserve(text.size() + decoded.size());
  text += decoded;
  std::string().swap(decoded);
  text = NormaliseLineBreaks(std::move(text));
  return {0, ""};
}

std::string Printable(std::string_view value, std::size_t limit) {
  std::string out;
  for (char c : value.substr(0, limit)) {
    out += (static_cast<unsigned char>(c) <= 32 || c == 127) ? '_' : c;
  }
  return out.empty() ? "-" : out;
}

}  // namespace

RelayResult RelaySecure(std::string body, std::string_view remote_host, const RelayFiles& files,
                        const RelaySettings& settings, RelayNetwork& network, RelayRecord& record) {
  record.remote_host = std::string(remote_host);
  record.size = body.size();
  RelayResult result;
  try {
    result.outcome = Intake(body, remote_host, files, settings, record);
    if (result.outcome.status != 0) return result;
    TEMLHeaders headers = ParseHeaders(body);
    record.recipient = headers.to;
    result.outcome = DeliverMessage(body, headers, settings, network);
  } catch (const std::exception& e) {
    std::string message = e.what();
    if (!message.starts_with("ERROR")) message = "ERROR: " + message;
    result.outcome = {kStatusUnexpected, SafeReason(message)};
    result.unexpected = true;
  }
  return result;
}

std::string RelayLogLine(std::chrono::system_clock::time_point when, const RelayRecord& record,
                         const RelayOutcome& outcome) {
  time_t t = std::chrono::system_clock::to_time_t(when);
  struct tm local {};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line = "relay: ";
  line += stamp;
  line += " host=" + Printable(record.remote_host, 100);
  if (!record.file_id.empty()) line += " id=" + Printable(record.file_id, 128);
  line += " size=" + std::to_string(record.size);
  line += " to=" + Printable(record.recipient, 200);
  line += " status=" + std::to_string(outcome.status) + " " + SafeReason(outcome.reason);
  return line;
}

}  // namespace relay
