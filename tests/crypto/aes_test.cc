/*
 * Checks TRijnCore against known answers for each key length. For every case it sets the key,
 * checks the round count, encrypts one fixed plaintext block, compares the result with the
 * expected ciphertext, then decrypts and expects the plaintext back.
 */
#include "crypto/aes.h"

#include <gtest/gtest.h>

#include "hex.h"

namespace crypto {
namespace {

using crypto_test::FromHex;
using crypto_test::ToHex;

// FIPS-197 appendix C: one plaintext under a 128-, 192- and 256-bit key.
TEST(TRijnCoreTest, KnownAnswersForAllKeySizes) {
  struct Case {
    const char* key;
    int rounds;
    const char* cipher;
  };
  const Case cases[] = {
      {"000102030405060708090a0b0c0d0e0f", 10, "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", 12, "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 14,
       "8ea2b7ca516745bfeafc49904b496089"},
  };
  const std::string plain = FromHex("00112233445566778899aabbccddeeff");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string key = FromHex(c.key);
    // A new core is built for each case, so no key schedule carries over from one key size to the
    // next.
    TRijnCore core;
    core.SetKey(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    EXPECT_EQ(core.Rounds(), c.rounds);
    std::string block = plain;
    // EncryptBlock and DecryptBlock both work on the 16-byte buffer in place. Decryption therefore
    // starts from the ciphertext, and the round trip must give back plain exactly.
    core.EncryptBlock(reinterpret_cast<uint8_t*>(block.data()));
    EXPECT_EQ(ToHex(block), c.cipher);
    core.DecryptBlock(reinterpret_cast<uint8_t*>(block.data()));
    EXPECT_EQ(ToHex(block), ToHex(plain));
  }
}

}  // namespace
}  // namespace crypto
