// Sealing small values under a key of the installation: libsodium's
// secretbox (XSalsa20-Poly1305) with a random nonce; the sealed form is
// nonce + box. A changed, cut or foreign sealed value does not open.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace frame {

// `key` is 32 bytes (frame/token_key.h).
std::string Seal(std::string_view key, std::string_view plain);
std::optional<std::string> Unseal(std::string_view key, std::string_view sealed);

}  // namespace frame
