// Account records as read from disk or fetched from the manager server: ACI
// text (with the protected secrets line), .kvk and .kvi key files.
#include <cstdint>
#include <string>

#include "accounts/aci_text.h"
#include "accounts/key_files.h"
#include "crypto/secrets.h"
#include "fuzz_input.h"

namespace {
// The key text of a test installation's _private/aci.key.
constexpr std::string_view kKeyText = "5tw!,#@)(&$*#@!$&vbzqpmcr2kty64";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const uint8_t selector = input.Selector();
  const std::string_view text = input.Rest();
  switch (selector % 3) {
    case 0: {
      const std::string plain = crypto::UnprotectSecrets(text, kKeyText);
      accounts::AciText aci = accounts::AciText::FromText(plain);
      aci.Value("password");
      aci.Store("password", "secret");
      aci.Remove("mailbox");
      crypto::ProtectSecrets(aci.Text(), kKeyText);
      break;
    }
    case 1: {
      const auto lines = accounts::DecodeKvk(text);
      accounts::IsValidKeyText(lines);
      accounts::EncodeKeyText(lines);
      break;
    }
    default: {
      const auto lines = accounts::DecodeKvi(text);
      if (lines) {
        accounts::IsValidKeyText(*lines);
        accounts::EncodeKvi(*lines);
      }
      break;
    }
  }
  return 0;
}
