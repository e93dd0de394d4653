/*
 * Builds the CRAM-MD5 answer, and checks a server challenge's Base64 before decoding it.
 */
#include "manager/cram_md5.h"

#include "manager/md5.h"
#include "text/text.h"

namespace manager {
namespace {

bool IsBase64Letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

std::string CramMd5Reply(std::string_view user_id, std::string_view password,
                         std::string_view challenge) {
  // The lower-cased user id, a space, then HmacMd5Hex of the password and challenge, all
  // Base64-encoded with the blanks trimmed.
  const std::string answer = text::LowerCase(user_id) + " " + HmacMd5Hex(password, challenge);
  return text::TrimBlanks(text::Base64Encode(answer));
}

std::expected<std::string, std::string> DecodeChallenge(std::string_view base64) {
  // Base64 comes in groups of four characters, so a length such as 10 is refused before any
  // decoding.
  if (base64.size() % 4 != 0) {
    return std::unexpected("Base64 text of " + std::to_string(base64.size()) +
                           " characters is not a whole number of groups.");
  }
  std::size_t padding = 0;
  // At most two trailing '=' count as padding: "QQ==" checks only "QQ", while in "Q===" the third
  // '=' is checked and refused.
  while (padding < 2 && padding < base64.size() && base64[base64.size() - 1 - padding] == '=') {
    ++padding;
  }
  for (std::size_t i = 0; i + padding < base64.size(); ++i) {
    if (!IsBase64Letter(base64[i])) {
      return std::unexpected("Invalid character at position " + std::to_string(i + 1) +
                             " of the Base64 text.");
    }
  }
  return text::Base64Decode(base64);
}

}  // namespace manager
