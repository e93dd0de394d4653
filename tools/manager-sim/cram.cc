// CRAM-MD5 on the server side. The digest comes from OpenSSL on purpose: the
// program has its own MD5 and HMAC, and a simulator that shared them could
// not catch a fault in them.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <random>

#include "sim.h"

namespace managersim {

std::string HmacMd5Hex(std::string_view key, std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Fetched once: OpenSSL would otherwise look MD5 up among its providers
  // on every call, which costs more than the digest.
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  HMAC(md5, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

std::string NewChallenge() {
  std::random_device device;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // Appended piece by piece: g++ 12 warns falsely on "<" + std::string.
  std::string challenge = "<";
  challenge.append(std::to_string(device() % 100000)).append(".").append(std::to_string(now));
  return challenge.append("@manager-sim>");
}

}  // namespace managersim
