#include "relay/relay.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <optional>

#include "frame/logon_throttle.h"
#include "frame/throttle_store.h"
#include "relay/cms.h"
#include "sys/address.h"
#include "sys/locked_file.h"
#include "text/text.h"

namespace relay {
namespace {

constexpr int kStatusSegmentFailed = 503;
constexpr int kStatusNotSecure = 501;
constexpr int kStatusTooLarge = 413;
constexpr int kStatusUnexpected = 500;
constexpr int kStatusForbidden = 403;
constexpr int kStatusTooMany = 429;
constexpr int kStatusNotCms = 503;
// The window of "relayperhour".
constexpr std::chrono::hours kRateWindow{1};

// Removes the request's copies of the message (the raw and the
// decompressed one) when the request has its answer, whatever it is: at
// rest they would keep a message that may name a patient.
class CopiesOfTheRequest {
 public:
  explicit CopiesOfTheRequest(const RelayFiles& files) : files_(files) {}
  ~CopiesOfTheRequest() {
    // unlink, not remove: a folder in their place is none of ours.
    (void)::unlink(files_.raw_copy().c_str());
    (void)::unlink(files_.decompressed().c_str());
  }
  CopiesOfTheRequest(const CopiesOfTheRequest&) = delete;
  CopiesOfTheRequest& operator=(const CopiesOfTheRequest&) = delete;

 private:
  const RelayFiles& files_;
};

// Whether "relayfrom" lets the client post: any address when it is empty,
// else an address in one of its networks (entries that do not read count
// for nothing, so a typing error closes the relay rather than opening it).
bool MayPost(const RelaySettings& settings, const RelayClient& client) {
  if (text::Trim(settings.relay_from).empty()) return true;
  return sys::InAnyNetwork(sys::ParseNetworkList(settings.relay_from).networks,
                           text::Trim(client.address));
}

// Counts one message of the client against "relayperhour"; the time until
// it may send again when it has reached the limit.
std::optional<std::chrono::seconds> CountMessage(const RelayFiles& files,
                                                 const RelaySettings& settings,
                                                 const RelayClient& client,
                                                 std::chrono::system_clock::time_point now) {
  if (settings.relay_per_hour <= 0) return std::nullopt;
  const frame::ThrottleStore store(files.rate_counts().string(), kRateWindow);
  const std::string& address = client.address.empty() ? client.host : client.address;
  const int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return store.CountUnlessFull("address", frame::AddressKey(address), settings.relay_per_hour,
                               seconds);
}

// Clears away abandoned segments (every request does: there is no daemon
// to) and stores the segment of `text` when there is one (StoreSegment: a
// text that is no segment is left as it is). Both happen under the store's
// lock, so that requests sent together cannot each find the room that the
// others are about to take; without the lock (its file cannot be made)
// nothing is swept and no segment is stored. Answers the end of the
// request when the segment ends it (stored with more to come, or refused).
std::optional<RelayOutcome> SweepAndStore(std::string* text, const RelayFiles& files,
                                          const RelaySettings& settings,
                                          std::chrono::system_clock::time_point now) {
  const auto lock = sys::LockedFile::Open(files.segment_lock().string());
  if (!lock) {
    if (text == nullptr || !text->starts_with(kSegmentMarker)) return std::nullopt;
    return RelayOutcome{kStatusSegmentFailed, "ERROR: No temporary space could be allocated."};
  }
  const uint64_t stored = SweepSegments(files.segments(), settings.segment_idle, now);
  if (text == nullptr) return std::nullopt;
  const uint64_t room =
      settings.segment_store_bytes > stored ? settings.segment_store_bytes - stored : 0;
  bool store_full = false;
  if (!StoreSegment(*text, files.segments(), settings.max_request_bytes, room, &store_full)) {
    // A full store empties as messages complete and abandoned segments go.
    return RelayOutcome{kStatusSegmentFailed, *text, std::string(), /*retry=*/store_full};
  }
  if (text->empty()) return RelayOutcome{200, "OK Data serialised."};
  return std::nullopt;
}

// Intake steps: on status 0 the finished message is `trace` followed by
// `text`. They stay two strings, so that a large text is never copied only
// to put one line in front of it.
RelayOutcome Intake(std::string_view body, std::string& trace, std::string& text,
                    std::string_view remote_host, const RelayFiles& files,
                    const RelaySettings& settings, RelayRecord& record,
                    std::chrono::system_clock::time_point now) {
  if (!WriteFileAtomically(files.raw_copy(), body, /*normalise=*/true)) {
    throw std::runtime_error("ERROR: Raw copy of the message could not be written.");
  }
  // The body is read where it lies as long as no step changes it: a large
  // compressed body is never copied whole.
  std::string_view message = body;
  if (body.find(kSegmentMarker) != std::string_view::npos) {
    text.assign(body);
    if (text.starts_with(kSegmentMarker)) record.file_id = ParseSegment(text).file_id;
    if (auto end = SweepAndStore(&text, files, settings, now)) return *end;
    message = text;
  } else {
    (void)SweepAndStore(nullptr, files, settings, now);
  }
  if (message.find(kZlibMarker) != std::string_view::npos) {
    std::string inflated;
    switch (InflateMessage(message, inflated, files.decompressed(), settings.max_request_bytes)) {
      case InflateResult::kCorrupt:
        return {kStatusSegmentFailed, "ERROR: Compressed data could not be read."};
      case InflateResult::kTooLarge:
        return {kStatusTooLarge, "ERROR: Compressed data inflates past the limit of " +
                                     std::to_string(settings.max_request_bytes) + " bytes."};
      case InflateResult::kNotCompressed:
        text = NormaliseLineBreaks(std::string(message));
        break;
      case InflateResult::kUnreadable:
      case InflateResult::kInflated:
        text = std::move(inflated);
        break;
    }
  } else {
    text = NormaliseLineBreaks(text::ReplaceText(message, "&", "\r\n"));
  }
  if (!IsSecureMessage(text)) {
    return {kStatusNotSecure, "ERROR: Only secure messages are relayed by this service."};
  }
  PercentDecodeInPlace(text);
  text = NormaliseLineBreaks(std::move(text));
  trace = TraceLine(remote_host);
  return {0, ""};
}

// The body after the header block of trace + text: the trace line ends in
// CR LF, so a text that starts with an empty line has no headers of its own.
std::string_view BodyPart(std::string_view text) {
  return text.starts_with("\r\n") ? text.substr(2) : MessageBody(text);
}

// One blank-free field of the log line: control bytes and blanks become
// "_", an empty value "-".
std::string LogField(std::string_view value, std::size_t limit) {
  std::string field = text::Printable(value, limit);
  std::replace(field.begin(), field.end(), ' ', '_');
  return field.empty() ? "-" : field;
}

// A finished message (`trace` and `text`, see Intake) goes out only when
// its body is CMS and its client has not reached "relayperhour".
RelayOutcome CheckAndDeliver(const std::string& trace, std::string_view text,
                             const RelayClient& client, const RelayFiles& files,
                             const RelaySettings& settings, RelayNetwork& network,
                             RelayRecord& record) {
  const TEMLHeaders headers = ParseHeaders({trace, text});
  record.recipient = headers.to;
  const std::string_view body = BodyPart(text);
  if (auto cms = CheckSecureBody(body, headers.content_transfer_encoding); !cms) {
    return {kStatusNotCms, "ERROR: The message is not a secure (CMS) message: " +
                               std::string(CmsFaultText(cms.error())) + "."};
  }
  if (auto pause = CountMessage(files, settings, client, network.now())) {
    return {kStatusTooMany,
            "ERROR: Too many messages from your address; try again in " +
                frame::WaitText(*pause) + ".",
            {}, /*retry=*/true};
  }
  return DeliverMessage(body, headers, settings, network);
}

}  // namespace

RelayResult RelaySecure(std::string_view body, const RelayClient& client, const RelayFiles& files,
                        const RelaySettings& settings, RelayNetwork& network, RelayRecord& record) {
  record.remote_host = client.host;
  record.size = body.size();
  RelayResult result;
  if (!MayPost(settings, client)) {
    result.outcome = {kStatusForbidden, "ERROR: The relay takes no messages from your address."};
    return result;
  }
  const CopiesOfTheRequest copies(files);
  try {
    if (body.size() > settings.max_request_bytes) {
      result.outcome = {kStatusTooLarge, "ERROR: Request body is larger than the relay accepts."};
      return result;
    }
    std::string trace, message;
    result.outcome =
        Intake(body, trace, message, client.host, files, settings, record, network.now());
    if (result.outcome.status != 0) return result;
    result.outcome = CheckAndDeliver(trace, message, client, files, settings, network, record);
  } catch (const std::exception& e) {
    std::string message = e.what();
    if (!message.starts_with("ERROR")) message = "ERROR: " + message;
    // A file that could not be written may be writable later.
    result.outcome = {kStatusUnexpected, SafeReason(message), std::string(), /*retry=*/true};
    result.unexpected = true;
  }
  return result;
}

std::vector<std::pair<std::string, std::string>> RelayAnswerHeaders(const RelayOutcome& outcome) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!outcome.smtp_reply.empty()) {
    headers.emplace_back("X-SMTP-Reply", text::Printable(outcome.smtp_reply, kMaxPeerText));
  }
  if (outcome.retry) headers.emplace_back("Retry-After", std::to_string(kRetryAfter.count()));
  return headers;
}

std::string RelayAnswerBody(const RelayOutcome& outcome) {
  std::string body = std::to_string(outcome.status) + " " + SafeReason(outcome.reason) + "\r\n";
  for (const auto& [name, value] : RelayAnswerHeaders(outcome)) {
    body += name + ": " + value + "\r\n";
  }
  return body;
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
  line += " host=" + LogField(record.remote_host, 100);
  if (!record.file_id.empty()) line += " id=" + LogField(record.file_id, 128);
  line += " size=" + std::to_string(record.size);
  line += " to=" + LogField(record.recipient, 200);
  if (!outcome.hop.empty()) line += " hop=" + LogField(outcome.hop, 100);
  line += " status=" + std::to_string(outcome.status) + " " + SafeReason(outcome.reason);
  return line;
}

}  // namespace relay
