/*
 * Tests TRijndael, a string-level AES wrapper, from the outside. MakeCipher builds a configured
 * cipher, and each test checks EncryptString and DecryptString output against published vectors,
 * hand-folded keys, error messages or the openssl tool. TRijnCore encrypts or decrypts one 16-byte
 * block in place, and tests use it beside the wrapper to build or inspect single blocks that the
 * wrapper pads or strips. The string mode decides the text form: smNormal gives raw bytes, smMime
 * gives base64 with "=" fill, and smEncode gives the same groups in another alphabet.
 */
#include "crypto/rijndael.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "crypto/aes.h"
#include "hex.h"

namespace crypto {
namespace {

using crypto_test::FromHex;
using crypto_test::ToHex;

// Mode, size and string mode are set before the key, so every test builds its cipher in the same
// order; the defaults give ECB with a 128-bit key and base64 text.
std::unique_ptr<TRijndael> MakeCipher(std::string_view key, TCipherMode mode = TCipherMode::ECB,
                                      TKeySize size = TKeySize::Small128,
                                      TStringMode string_mode = TStringMode::smMime) {
  auto cipher = std::make_unique<TRijndael>();
  cipher->SetCipherMode(mode);
  cipher->SetKeySize(size);
  cipher->SetStringMode(string_mode);
  cipher->SetKey(key);
  return cipher;
}

// Returns what() of an E thrown by `action`, or a fixed text when nothing is thrown so the
// comparison fails with a readable value; an exception of another type passes through and fails
// the test.
template <typename E>
std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const E& e) {
    return e.what();
  }
  return "(nothing raised)";
}

// SP 800-38A appendix F: four blocks in each mode and key size. The cipher
// appends a whole padding block, so the vector is the first 64 bytes.
TEST(TRijndaelTest, ModesOfOperationVectors) {
  struct Case {
    TCipherMode mode;
    TKeySize size;
    const char* key;
    const char* cipher;
  };
  const Case cases[] = {
      {TCipherMode::ECB, TKeySize::Small128, "2b7e151628aed2a6abf7158809cf4f3c",
       "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf43b1cd7f598ece23881b00e3ed"
       "0306887b0c785e27e8ad3f8223207104725dd4"},
      {TCipherMode::ECB, TKeySize::Med192, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eefef7afd2270e2e60adce0ba2fac"
       "e6444e9a4b41ba738d6c72fb16691603c18e0e"},
      {TCipherMode::ECB, TKeySize::Large256,
       "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870b6ed21b99ca6f4f9f153e7b1be"
       "afed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
      {TCipherMode::CBC, TKeySize::Small128, "2b7e151628aed2a6abf7158809cf4f3c",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e22"
       "2295163ff1caa1681fac09120eca307586e1a7"},
      {TCipherMode::CBC, TKeySize::Med192, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a571b242012fb7ae07fa9baac3d"
       "f102e008b0e27988598881d920a9e64f5615cd"},
      {TCipherMode::CBC, TKeySize::Large256,
       "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304"
       "231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
      {TCipherMode::CFB, TKeySize::Small128, "2b7e151628aed2a6abf7158809cf4f3c",
       "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b26751f67a3cbb140b1808cf187"
       "a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
      {TCipherMode::CFB, TKeySize::Med192, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "cdc80d6fddf18cab34c25909c99a417467ce7f7f81173621961a2b70171d3d7a2e1e8a1dd59b88b1c8e60fed1e"
       "fac4c9c05f9f9ca9834fa042ae8fba584b09ff"},
      {TCipherMode::CFB, TKeySize::Large256,
       "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407bdf10132415e54b92a13ed0a826"
       "7ae2f975a385741ab9cef82031623d55b1e471"},
      {TCipherMode::OFB, TKeySize::Small128, "2b7e151628aed2a6abf7158809cf4f3c",
       "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed8259740051e9c5fecf64344f7a822"
       "60edcc304c6528f659c77866a510d9c1d6ae5e"},
      {TCipherMode::OFB, TKeySize::Med192, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "cdc80d6fddf18cab34c25909c99a4174fcc28b8d4c63837c09e81700c11004018d9a9aeac0f6596f559c6d4daf"
       "59a5f26d9f200857ca6c3e9cac524bd9acc92a"},
      {TCipherMode::OFB, TKeySize::Large256,
       "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "dc7e84bfda79164b7ecd8486985d38604febdc6740d20b3ac88f6ad82a4fb08d71ab47a086e86eedf39d1c5bba"
       "97c4080126141d67f37be8538f5a8be740e484"},
  };
  // The same four 16-byte blocks of plaintext serve all twelve cases.
  const std::string plain = FromHex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a"
      "0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string iv = FromHex("000102030405060708090a0b0c0d0e0f");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cipher);
    // smNormal returns raw bytes, so results can be compared in hex; encrypter and decrypter are
    // separate objects, each given key and IV on its own.
    auto encrypter = MakeCipher(FromHex(c.key), c.mode, c.size, TStringMode::smNormal);
    auto decrypter = MakeCipher(FromHex(c.key), c.mode, c.size, TStringMode::smNormal);
    // ECB takes no IV, so only the chained and feedback modes get one.
    if (c.mode != TCipherMode::ECB) {
      encrypter->SetIV(iv);
      decrypter->SetIV(iv);
    }
    const std::string cipher = encrypter->EncryptString(plain);
    // 64 bytes of input grow to 80: the four data blocks plus one padding block that the vector
    // does not cover.
    ASSERT_EQ(cipher.size(), 80u);
    EXPECT_EQ(ToHex(cipher.substr(0, 64)), c.cipher);
    EXPECT_EQ(ToHex(decrypter->DecryptString(cipher)), ToHex(plain));
  }
}

TEST(TRijndaelTest, PaddingAndMimeLengths) {
  auto cipher = MakeCipher("key");
  // Empty input gives empty output in both directions, with no padding block added.
  EXPECT_EQ(cipher->EncryptString(""), "");
  EXPECT_EQ(cipher->DecryptString(""), "");
  const std::string one = cipher->EncryptString("x");
  // "x" pads to one 16-byte block, and base64 of 16 bytes is 24 characters ending in "==".
  EXPECT_EQ(one.size(), 24u);
  const std::string block = cipher->EncryptString("0123456789abcdef");
  // A full 16-byte input gets a second, all-padding block: 32 bytes encode to 44 characters, with
  // one "=" after the last two bytes.
  ASSERT_EQ(block.size(), 44u);
  EXPECT_EQ(block.back(), '=');
  EXPECT_EQ(cipher->DecryptString(block), "0123456789abcdef");
  EXPECT_EQ(cipher->DecryptString(one), "x");

  // The second block is a whole block of value 16.
  auto raw = MakeCipher("key", TCipherMode::ECB, TKeySize::Small128, TStringMode::smNormal);
  const std::string bytes = raw->EncryptString("0123456789abcdef");
  ASSERT_EQ(bytes.size(), 32u);
  TRijnCore core;
  // "key" is folded by hand to 16 bytes, zeros after its three, so the padding block can be
  // decrypted directly; in ECB the second block depends on no other.
  const std::string folded = std::string("key") + std::string(13, '\0');
  core.SetKey(reinterpret_cast<const uint8_t*>(folded.data()), 16);
  std::string last = bytes.substr(16);
  core.DecryptBlock(reinterpret_cast<uint8_t*>(last.data()));
  EXPECT_EQ(last, std::string(16, '\x10'));
}

// A key of n bytes is used as it is; a shorter one is filled with zeros and
// a longer one wraps around by XOR.
TEST(TRijndaelTest, SetKeyFoldsTheKeyText) {
  struct Case {
    std::string key_text;
    TKeySize size;
    std::string folded;
  };
  // A 17-byte key at the 16-byte size has its 17th byte, 'Q', XORed into byte 0.
  std::string seventeen = "ABCDEFGHIJKLMNOPQ";
  std::string folded17 = seventeen.substr(0, 16);
  folded17[0] = 'A' ^ 'Q';
  std::string thirty_one = "0123456789abcdefghijklmnopqrstu";
  std::string folded31 = thirty_one.substr(0, 16);
  // For 31 bytes, bytes 16 to 30 are XORed into bytes 0 to 14 and byte 15 stays as it is.
  for (int i = 0; i < 15; ++i) folded31[i] ^= thirty_one[16 + i];
  const Case cases[] = {
      {"abc", TKeySize::Small128, "abc" + std::string(13, '\0')},
      {seventeen, TKeySize::Small128, folded17},
      {thirty_one, TKeySize::Small128, folded31},
      {seventeen, TKeySize::Med192, seventeen + std::string(7, '\0')},
      {std::string(40, 'k'), TKeySize::Large256,
       std::string(8, '\0') + std::string(24, 'k')},  // 'k' ^ 'k' on bytes 0..7
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key_text);
    auto by_text = MakeCipher(c.key_text, TCipherMode::ECB, c.size);
    auto by_key = MakeCipher(c.folded, TCipherMode::ECB, c.size);
    // ECB needs no IV, so only the key can make the two outputs differ.
    EXPECT_EQ(by_text->EncryptString("some plain text"), by_key->EncryptString("some plain text"));
  }
}

TEST(TRijndaelTest, ErrorsCarryTheirMessages) {
  TRijndael cipher;
  // Key text must be 1 to 255 bytes: 0 and 256 raise EKeyError, and 255 is accepted.
  EXPECT_EQ(MessageOf<EKeyError>([&] { cipher.SetKey(""); }),
            "Rijndael: Key must be between 1 and 255 bytes");
  EXPECT_EQ(MessageOf<EKeyError>([&] { cipher.SetKey(std::string(256, 'k')); }),
            "Rijndael: Key must be between 1 and 255 bytes");
  EXPECT_NO_THROW(cipher.SetKey(std::string(255, 'k')));
  EXPECT_EQ(MessageOf<EKeyError>([&] { TRijndael().EncryptString("x"); }), "Rijndael: Key not set");
  // Without a key, both directions raise before the input is looked at, even for an empty string
  // that would otherwise decrypt to "".
  EXPECT_EQ(MessageOf<EKeyError>([&] { TRijndael().DecryptString(""); }), "Rijndael: Key not set");
  const std::string cipher_text = cipher.EncryptString("x");
  // Burn clears the key, so this object can no longer decrypt the text it made just before.
  cipher.Burn();
  EXPECT_EQ(MessageOf<EKeyError>([&] { cipher.DecryptString(cipher_text); }),
            "Rijndael: Key not set");

  auto chained = MakeCipher("key", TCipherMode::CBC);
  EXPECT_EQ(MessageOf<EKeyError>([&] { chained->EncryptString("x"); }), "Rijndael: IV not set");
  chained->SetIV(std::string(16, '\0'));
  EXPECT_NO_THROW(chained->EncryptString("x"));
  chained->Burn();
  // Burn clears the IV as well; setting the key again is not enough, and the IV must be set anew.
  chained->SetKey("key");
  EXPECT_EQ(MessageOf<EKeyError>([&] { chained->EncryptString("x"); }), "Rijndael: IV not set");
  EXPECT_EQ(MessageOf<EKeyError>([&] { chained->SetIV("short"); }),
            "Rijndael: IV must be 16 bytes");

  // 8 bytes, then 20 bytes (not whole blocks), then 15 bytes of smNormal.
  auto ecb = MakeCipher("key");
  // Decoded lengths that are not whole 16-byte blocks raise the same "too short" message, even the
  // 20-byte one that is longer than a block.
  for (const char* text :
       {"AAAAAAAAAAA=", "AAAAAAAAAAAAAAAAAAAAAAAAAAA=", "AAAAAAAAAAAAAAAAAAAA"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(MessageOf<EInputError>([&] { ecb->DecryptString(text); }),
              "Rijndael: Input not valid - too short");
  }
}

// Base64 decoding skips "=" and lets any foreign character stand for the
// value 0 in its place: a line break reads like "A", and adding one shifts
// every later character.
TEST(TRijndaelTest, MimeDecodingIsLenient) {
  auto cipher = MakeCipher("key");
  const std::string text = cipher->EncryptString("a secret value, thirty-two bytes");
  // 32 bytes plus a padding block make 48, which encode to exactly 64 characters with no "=".
  ASSERT_EQ(text.size(), 64u);
  std::string with_break = text;
  // Position 20 is replaced in place, so the length stays 64 and only that one 6-bit group
  // changes.
  with_break[20] = '\n';
  std::string with_a = text;
  with_a[20] = 'A';
  EXPECT_EQ(cipher->DecryptString(with_break), cipher->DecryptString(with_a));
  EXPECT_EQ(cipher->DecryptString(text + "=="), "a secret value, thirty-two bytes");
  // Two extra characters make 66 groups, which decode to a length that is not a multiple of 16, so
  // EInputError is raised.
  EXPECT_THROW(cipher->DecryptString(text.substr(0, 32) + "\r\n" + text.substr(32)), EInputError);
}

// Unpadding looks at the last byte only: 1 to 16 drops that many bytes,
// anything else drops one.
TEST(TRijndaelTest, UnpaddingIsLenient) {
  // A 16-character key fills the 128-bit size exactly, so TRijnCore and TRijndael use the same key
  // bytes without folding.
  const std::string key(16, 'k');
  TRijnCore core;
  core.SetKey(reinterpret_cast<const uint8_t*>(key.data()), 16);
  struct Case {
    uint8_t last;
    std::size_t kept;
  };
  for (const Case& c :
       {Case{0x00, 15}, Case{0x05, 11}, Case{0x10, 0}, Case{0x11, 15}, Case{0xff, 15}}) {
    SCOPED_TRACE(static_cast<int>(c.last));
    std::string block = "ABCDEFGHIJKLMNO" + std::string(1, static_cast<char>(c.last));
    // The block is encrypted raw, so after decryption its chosen last byte reaches the unpadding
    // step unchanged.
    core.EncryptBlock(reinterpret_cast<uint8_t*>(block.data()));
    auto cipher = MakeCipher(key, TCipherMode::ECB, TKeySize::Small128, TStringMode::smNormal);
    EXPECT_EQ(cipher->DecryptString(block), std::string("ABCDEFGHIJKLMNO").substr(0, c.kept));
  }
}

// smEncode carries the same 6-bit groups as smMime in its own alphabet and
// without "=" fill.
TEST(TRijndaelTest, EncodeModeUsesItsOwnAlphabet) {
  // The two 64-character alphabets map index to index: 'A' (0) becomes '+', and '/' (63) becomes
  // 'z'.
  const std::string mime_alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string encode_alphabet =
      "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  auto mime = MakeCipher("key");
  auto encode = MakeCipher("key", TCipherMode::ECB, TKeySize::Small128, TStringMode::smEncode);
  // 1, 16 and 41 bytes pad to 16, 32 and 48 bytes, which is 24 characters with "==", 44 with "=",
  // and 64 with no fill.
  for (const char* plain : {"x", "sixteen bytes!!!", "a text of some forty-one bytes in length."}) {
    SCOPED_TRACE(plain);
    std::string want;
    for (char c : mime->EncryptString(plain)) {
      // Translating each base64 character and dropping the fill gives 22, 43 and 64 characters
      // here.
      if (c != '=') want += encode_alphabet[mime_alphabet.find(c)];
    }
    const std::string got = encode->EncryptString(plain);
    EXPECT_EQ(got, want);
    EXPECT_EQ(encode->DecryptString(got), plain);
  }
}

// Interoperability: smMime output is what openssl makes of the folded key.
TEST(TRijndaelTest, MimeOutputMatchesOpenssl) {
  // A nonzero shell result means openssl is not on the PATH, so the test is skipped rather than
  // failed.
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "openssl is not installed; interoperability not checked";
  }
  const std::string protected_key = "5tw!,#@)(&$*#@!$&vbzqpmcr2kty64";
  std::string folded_protected = protected_key.substr(0, 16);
  // The long key is folded by hand as in SetKeyFoldsTheKeyText, since openssl takes exactly 16 key
  // bytes as hex and does no folding.
  for (int i = 0; i < 15; ++i) folded_protected[i] ^= protected_key[16 + i];
  struct Case {
    std::string key_text;
    std::string folded;
    std::string plain;
  };
  // The cases cover a short key, an exact 16-byte key, and plaintexts holding bytes 0x01, 0x80 and
  // 0xff, one of them over 100 bytes long.
  const Case cases[] = {
      {"abc", "abc" + std::string(13, '\0'), "hello"},
      {"0123456789abcdef", "0123456789abcdef", "exactly 16 bytes"},
      {protected_key, folded_protected, std::string("\x01zip\x01\x01\x01\x01", 8)},
      {protected_key, folded_protected, std::string(100, 'z') + "\xff\x80 tail"},
  };
  const std::string input =
      (std::filesystem::path(testing::TempDir()) / "rijndael_openssl_in").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    // The plaintext goes through a file written in binary mode, so every byte reaches openssl
    // unchanged.
    std::ofstream(input, std::ios::binary) << c.plain;
    const std::string command =
        "openssl enc -aes-128-ecb -K " + ToHex(c.folded) + " -base64 -A -in " + input;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string want;
    char buffer[256];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) want.append(buffer, n);
    // pclose gives openssl's exit status, and nonzero means the command failed and `want` is
    // unusable.
    ASSERT_EQ(pclose(pipe), 0);
    while (!want.empty() && (want.back() == '\n' || want.back() == '\r')) want.pop_back();
    auto cipher = MakeCipher(c.key_text);
    EXPECT_EQ(cipher->EncryptString(c.plain), want);
    EXPECT_EQ(cipher->DecryptString(want), c.plain);
  }
  std::filesystem::remove(input);
}

}  // namespace
}  // namespace crypto
