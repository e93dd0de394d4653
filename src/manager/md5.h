// MD5 (RFC 1321) and HMAC-MD5 (RFC 2104): the link's own digest routines,
// used for CRAM-MD5. Inputs are byte strings; no library is involved.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace manager {

using Md5Digest = std::array<uint8_t, 16>;

// The MD5 digest of `bytes`.
Md5Digest Md5(std::string_view bytes);

// HMAC-MD5 of `text` under `key` (64-byte blocks, inner pad 0x36, outer pad
// 0x5c; a key longer than 64 bytes is first replaced by its MD5 digest).
Md5Digest HmacMd5(std::string_view key, std::string_view text);

// A digest as 32 lower-case hexadecimal digits.
std::string DigestHex(const Md5Digest& digest);

// DigestHex(HmacMd5(key, text)).
std::string HmacMd5Hex(std::string_view key, std::string_view text);

}  // namespace manager
