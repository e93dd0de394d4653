// The relay's CMS check: selector 0 reads the input as DER/BER bytes and
// also as their Base64 text, which must give the same answer; selector 1
// reads it as a message body in Base64.
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "relay/cms.h"
#include "text/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const uint8_t selector = input.Selector();
  const std::string_view rest = input.Rest();
  if (selector % 2 == 0) {
    const auto direct = relay::CheckContentInfo(rest);
    const auto encoded = relay::CheckSecureBody(text::Base64Encode(rest), "base64");
    if (direct != encoded) __builtin_trap();
  } else {
    const auto checked = relay::CheckSecureBody(rest, "base64");
    if (!checked) relay::CmsFaultText(checked.error());
  }
  return 0;
}
