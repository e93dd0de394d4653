// Hex helpers for the crypto tests.
#pragma once

#include <string>
#include <string_view>

namespace crypto_test {

inline std::string FromHex(std::string_view hex) {
  std::string bytes;
  // Two digits are read at a time, so an odd final digit is dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

inline std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    // The high nibble comes first, in lower-case digits, to match the expected strings in the
    // tests.
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

}  // namespace crypto_test
