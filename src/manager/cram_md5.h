// CRAM-MD5 (RFC 2195) as the manager link answers a challenge.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace manager {

// The answer line: Base64 of (lower-cased user id + " " +
// HmacMd5Hex(password, challenge)), with blanks trimmed at both ends.
std::string CramMd5Reply(std::string_view user_id, std::string_view password,
                         std::string_view challenge);

// Decodes the Base64 challenge text a server sent. Unlike the lenient
// text::Base64Decode, anything that is not well-formed Base64 (a character
// outside the alphabet, "=" anywhere but at the end, a length that is not a
// multiple of four) is refused with a message, so a garbled challenge line is
// reported instead of being hashed.
[[nodiscard]] std::expected<std::string, std::string> DecodeChallenge(std::string_view base64);

}  // namespace manager
