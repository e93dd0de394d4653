/*
 * Checks MD5, HMAC-MD5 and the CRAM-MD5 reply and challenge decoding against fixed input and
 * digest pairs, then cross-checks HMAC-MD5 and MD5 on pseudo-random keys and texts against the
 * openssl command line. The small helpers only build byte strings: Repeat fills a run of one byte,
 * FromHex turns hex pairs into bytes for a key, and ToHex turns bytes back into hex so a key can
 * be handed to openssl on its command line.
 */
#include "manager/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "manager/cram_md5.h"
#include "text/text.h"

namespace manager {
namespace {

std::string Repeat(char byte, int count) { return std::string(count, byte); }

std::string FromHex(std::string_view hex) {
  std::string bytes;
  // Reads two characters at a time, so an odd last character is dropped: "abc" gives the single
  // byte 0xab. A pair that is not hex makes std::stoi throw.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

std::string ToHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    // The high nibble comes first, so byte 0x0b becomes "0b". The loop variable is unsigned char
    // so a byte above 0x7f shifts to an index from 0 to 15 and never goes negative.
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 15]);
  }
  return hex;
}

TEST(Md5Test, Rfc1321Suite) {
  const struct {
    std::string input, want;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "0",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DigestHex(Md5(c.input)), c.want) << "input \"" << c.input << "\"";
  }
}

TEST(HmacMd5Test, Rfc2202Cases) {
  const struct {
    std::string key, data, want;
  } cases[] = {
      {Repeat('\x0b', 16), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {Repeat('\xaa', 16), Repeat('\xdd', 50), "56be34521d144c88dbb8c733f0e8b3f6"},
      {FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Repeat('\xcd', 50),
       "697eaf0aca3a3aea3a75164746ffaa79"},
      {Repeat('\x0c', 16), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
      // Keys longer than a block are hashed first.
      {Repeat('\xaa', 80), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {Repeat('\xaa', 80),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
  // Indexed rather than range-based so a failure names its case, counting from 1.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(HmacMd5Hex(cases[i].key, cases[i].data), cases[i].want) << "case " << i + 1;
  }
}

TEST(CramMd5Test, Rfc2195Example) {
  const std::string reply =
      CramMd5Reply("tim", "tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>");
  // The reply is Base64 of the user id, a space and the hex digest, so it is decoded before
  // comparing it with plain text.
  EXPECT_EQ(text::Base64Decode(reply), "tim b913a602c7eda7a495b4e6e7334d3890");
  // The user id is lower-cased in the answer.
  EXPECT_EQ(text::Base64Decode(CramMd5Reply("TIM", "tanstaaftanstaaf",
                                            "<1896.697170952@postoffice.reston.mci.net>")),
            "tim b913a602c7eda7a495b4e6e7334d3890");
}

TEST(CramMd5Test, DecodeChallengeRefusesMalformedBase64) {
  EXPECT_EQ(DecodeChallenge("PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+").value(),
            "<1896.697170952@postoffice.reston.mci.net>");
  EXPECT_EQ(DecodeChallenge("YQ==").value(), "a");
  EXPECT_EQ(DecodeChallenge("").value(), "");
  // Unpadded, partly padded, out-of-alphabet, misplaced padding, all-padding and trailing CR LF
  // inputs are all refused, so only whole, well-formed groups of four decode.
  for (const char* bad : {"YQ", "YQ=", "Y!==", "Y=Q=", "====", "YWJj\r\n"}) {
    EXPECT_FALSE(DecodeChallenge(bad).has_value()) << "input \"" << bad << "\"";
  }
}

// Random keys and texts of lengths around the block boundaries against
// openssl's HMAC-MD5 and MD5.
TEST(HmacMd5Test, AgreesWithOpenssl) {
  const std::filesystem::path dir = testing::TempDir();
  const std::filesystem::path data_file = dir / "hmac_md5_cross_check.bin";
  // A fixed seed makes every run draw the same keys and texts, so a failure can be repeated.
  std::mt19937 random(20261212);
  const int lengths[] = {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 200, 1000};
  for (int round = 0; round < 12; ++round) {
    // Key and data lengths pair differently each round: round 1 takes key index 5 (length 64) with
    // data length 1, and round 3 takes key index 15 mod 12 = 3 (length 56) with data length 56.
    const int key_length = lengths[(round * 5) % std::size(lengths)];
    const int data_length = lengths[round];
    std::string key, data;
    for (int i = 0; i < key_length; ++i) key.push_back(static_cast<char>(random()));
    for (int i = 0; i < data_length; ++i) data.push_back(static_cast<char>(random()));
    // The temporary stream is flushed and closed at the end of this statement, before openssl
    // reads the file.
    std::ofstream(data_file, std::ios::binary) << data;

    // openssl refuses an empty hexkey; an empty key equals 64 zero bytes.
    const std::string hex_key = key.empty() ? ToHex(std::string(64, '\0')) : ToHex(key);
    // The second command runs only if the first succeeds, and both outputs arrive on the same
    // pipe, one after the other.
    const std::string command = "openssl dgst -md5 -mac HMAC -macopt hexkey:" + hex_key + " " +
                                data_file.string() + " && openssl dgst -md5 -r " +
                                data_file.string();
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[512];
    std::string output;
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    // A nonzero exit status means openssl failed or is absent, and it ends this test.
    ASSERT_EQ(pclose(pipe), 0) << output;

    // The HMAC result is looked for after "= " and the MD5 result before " *", matching how the
    // two openssl lines print the digest.
    EXPECT_NE(output.find("= " + HmacMd5Hex(key, data)), std::string::npos)
        << "key length " << key_length << ", data length " << data_length << ": " << output;
    EXPECT_NE(output.find(DigestHex(Md5(data)) + " *"), std::string::npos)
        << "data length " << data_length << ": " << output;
  }
}

}  // namespace
}  // namespace manager
