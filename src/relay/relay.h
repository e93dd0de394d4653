// One "/RelaySecure" request, from the posted body to the final status,
// without the web frame: the action handler (relay/actions.h) only adapts.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/delivery.h"

namespace relay {

// Where the relay keeps its files (the program folder). The raw and the
// decompressed copy live only while their request is served (mode 0600).
struct RelayFiles {
  std::filesystem::path program_folder;
  std::filesystem::path raw_copy() const { return program_folder / "inmsg.raw.txt"; }
  std::filesystem::path segments() const { return program_folder / "_private" / "serialised"; }
  // Held while the segment store is swept or written (flock).
  std::filesystem::path segment_lock() const {
    return program_folder / "_private" / "serialised.lock";
  }
  std::filesystem::path decompressed() const {
    return program_folder / "_private" / "decompressed.txt";
  }
  // The count of messages per client address ("relayperhour").
  std::filesystem::path rate_counts() const { return program_folder / "_private" / "relayrate"; }
};

// Who posted a request.
struct RelayClient {
  std::string host;     // REMOTE_HOST, or REMOTE_ADDR when that is empty: the trace line
  std::string address;  // REMOTE_ADDR: what "relayfrom" and "relayperhour" go by
};

// What the log line tells about one request (never content or passwords).
struct RelayRecord {
  std::string remote_host;
  std::string file_id;   // segments
  std::size_t size = 0;  // body bytes
  std::string recipient;
};

struct RelayResult {
  RelayOutcome outcome;
  // True when the request failed for an unexpected reason (status 500):
  // the response then carries an error page as well.
  bool unexpected = false;
};

// Serves one relay request. Before anything is stored, a client outside
// "relayfrom" is refused (403). A message is delivered only when its body
// is CMS (relay/cms.h; else 503) and its client has not reached
// "relayperhour" (else 429). Whatever the answer, the raw and the
// decompressed copy are gone when it is given.
RelayResult RelaySecure(std::string_view body, const RelayClient& client, const RelayFiles& files,
                        const RelaySettings& settings, RelayNetwork& network, RelayRecord& record);

// The header fields a relay answer carries besides its status line, as
// name and value: "X-SMTP-Reply" (the mail server's reply that decided the
// outcome, when one did) and "Retry-After" (kRetryAfter in seconds, when a
// later try may deliver the message). Web servers pass them on where they
// replace the reason phrase with their own.
std::vector<std::pair<std::string, std::string>> RelayAnswerHeaders(const RelayOutcome& outcome);

// The text/plain body of a relay answer: the status code and reason phrase
// as the program wrote them, then RelayAnswerHeaders as "Name: value"
// lines; every line ends in CR LF.
std::string RelayAnswerBody(const RelayOutcome& outcome);

// The one line written to the error log for a request, without line end:
// "relay: <time> host=<h> [id=<FileID>] size=<n> to=<r> [hop=<protection>]
// status=<code> <reason>", where the protection of the last SMTP session is
// "plain" or the protocol and cipher joined by "_" ("TLSv1.3_TLS_AES_...").
std::string RelayLogLine(std::chrono::system_clock::time_point when, const RelayRecord& record,
                         const RelayOutcome& outcome);

}  // namespace relay
