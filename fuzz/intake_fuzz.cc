// Relay intake of a posted body: segment headers, the compressed form, the
// content check, line breaks, and the header block of the message.
#include <chrono>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "relay/headers.h"
#include "relay/intake.h"

namespace {
// Cap on inflated bytes handed to InflateMessage; the check in case 1 traps only when the output
// exceeds twice this plus four bytes (2,097,156 for 1 MiB).
constexpr std::size_t kMaxBytes = 1 << 20;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const uint8_t selector = input.Selector();
  const std::string_view body = input.Rest();
  switch (selector % 4) {
    case 0:
      // Only bodies that start with the segment marker reach ParseSegment.
      if (body.starts_with(relay::kSegmentMarker)) {
        const relay::Segment segment = relay::ParseSegment(body);
        relay::IsPlainFileId(segment.file_id);
      }
      break;
    case 1: {
      std::string out;
      const auto result = relay::InflateMessage(body, out, {}, kMaxBytes);
      // A body that inflates must come out with its line breaks already normalised.
      if (result == relay::InflateResult::kInflated && !relay::IsNormalised(out)) __builtin_trap();
      if (out.size() > kMaxBytes + out.size() / 2 + 2) __builtin_trap();
      break;
    }
    case 2: {
      relay::IsSecureMessage(body);
      const std::string normal = relay::NormaliseLineBreaks(std::string(body));
      // Normalising must succeed on any body, whatever the content check said.
      if (!relay::IsNormalised(normal)) __builtin_trap();
      break;
    }
    default: {
      const std::string message = relay::NormaliseLineBreaks(std::string(body));
      const relay::TEMLHeaders headers = relay::ParseHeaders(message);
      relay::MessageBody(message);
      // A fixed zero time point keeps the composed header block independent of the wall clock.
      relay::ComposeHeaderBlock(headers, std::chrono::system_clock::time_point{});
      break;
    }
  }
  return 0;
}
