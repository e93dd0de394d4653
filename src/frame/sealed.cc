/*
 * Seals a value with libsodium's secretbox under a caller's key, and opens it again. Seal draws a
 * fresh random nonce on each call and writes it in front of the box. Unseal reads the nonce back
 * from those first bytes, and any failure to open gives nullopt, never part of a plain text.
 */
#include "frame/sealed.h"

#include <sodium.h>

namespace frame {

std::string Seal(std::string_view key, std::string_view plain) {
  // The nonce comes first, then the box: the MAC tag and a ciphertext as long as the plain text.
  // For 10 bytes of plain text that is 24 + 16 + 10 = 50 bytes.
  std::string sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(sealed.data());
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                        reinterpret_cast<const unsigned char*>(key.data()));
  return sealed;
}

std::optional<std::string> Unseal(std::string_view key, std::string_view sealed) {
  constexpr std::size_t kOverhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
  // A shorter value cannot hold a nonce and a tag, and a key of another length is refused, so both
  // give nullopt, like a box that fails to open.
  if (sealed.size() < kOverhead || key.size() != crypto_secretbox_KEYBYTES) return std::nullopt;
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string plain(sealed.size() - kOverhead, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                 nonce + crypto_secretbox_NONCEBYTES,
                                 sealed.size() - crypto_secretbox_NONCEBYTES, nonce,
                                 reinterpret_cast<const unsigned char*>(key.data())) != 0) {
    return std::nullopt;
  }
  return plain;
}

}  // namespace frame
