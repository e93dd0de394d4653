/*
 * Tests the one-time-password functions against fixed vectors. It covers Hotp codes by counter,
 * TotpCode at given times and lengths, Base32 encoding, HMAC keys of one block and longer, and
 * VerifyTotp's drift window and its refusals for reuse and bad form. It also checks the enrolment
 * URI and fresh secrets. VerifyTotp returns the accepted step, or an OtpRefusal through error(),
 * and its fourth argument is the last step already used (0 here for none).
 */
#include "crypto/otp.h"

#include <gtest/gtest.h>

#include <string>

namespace crypto {
namespace {

// The secret of the RFC 4226 and RFC 6238 (SHA-1) test vectors.
constexpr std::string_view kRfcSecret = "12345678901234567890";

TEST(OtpTest, Rfc4226AppendixD) {
  const uint32_t expected[] = {755224, 287082, 359152, 969429, 338314,
                               254676, 287922, 162583, 399871, 520489};
  for (uint64_t counter = 0; counter < 10; ++counter) {
    // The counter also indexes expected, so the ten codes belong to counters 0 through 9 in order.
    EXPECT_EQ(Hotp(kRfcSecret, counter), expected[counter]) << counter;
  }
}

TEST(OtpTest, Rfc6238AppendixBSha1) {
  const struct {
    int64_t time;
    const char* code;
  } vectors[] = {{59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
                 {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"}};
  // The third argument asks for eight digits. A string result keeps leading zeros, as in 07081804.
  for (const auto& v : vectors) EXPECT_EQ(TotpCode(kRfcSecret, v.time, 8), v.code) << v.time;
}

// HMAC takes a key of a whole block as it stands and hashes a longer one
// first (RFC 2104); the values are Python's hmac module's.
TEST(OtpTest, KeysOfABlockAndLonger) {
  // Both keys hold the bytes 0, 1, 2 and so on. One is exactly 64 bytes and the other is 100, so
  // each of HMAC's two key paths is taken.
  std::string block(64, '\0'), longer(100, '\0');
  for (std::size_t i = 0; i < longer.size(); ++i) {
    longer[i] = static_cast<char>(i);
    if (i < block.size()) block[i] = static_cast<char>(i);
  }
  EXPECT_EQ(Hotp(block, 0), 817747u);
  EXPECT_EQ(Hotp(block, 2), 780182u);
  EXPECT_EQ(Hotp(longer, 0), 61198u);
  EXPECT_EQ(Hotp(longer, 1), 695482u);
}

TEST(OtpTest, Rfc4648Base32) {
  const struct {
    const char* bytes;
    const char* text;
  } vectors[] = {{"", ""},
                 {"f", "MY======"},
                 {"fo", "MZXQ===="},
                 {"foo", "MZXW6==="},
                 {"foob", "MZXW6YQ="},
                 {"fooba", "MZXW6YTB"},
                 {"foobar", "MZXW6YTBOI======"}};
  for (const auto& v : vectors) EXPECT_EQ(Base32(v.bytes), v.text) << v.bytes;
}

// A code is taken within one step either way of now, once, and never after
// a later one was used.
TEST(OtpTest, VerifyAllowsOneStepOfDriftAndNoReuse) {
  const int64_t now = 1111111111;
  const int64_t step = TotpStep(now);
  const std::string current = TotpCode(kRfcSecret, now);
  // Codes from 30 seconds earlier or later give the step one below or above. Codes 60 seconds away
  // fall outside the window and are refused as wrong.
  EXPECT_EQ(VerifyTotp(kRfcSecret, current, now, 0), step);
  EXPECT_EQ(VerifyTotp(kRfcSecret, TotpCode(kRfcSecret, now - 30), now, 0), step - 1);
  EXPECT_EQ(VerifyTotp(kRfcSecret, TotpCode(kRfcSecret, now + 30), now, 0), step + 1);
  EXPECT_EQ(VerifyTotp(kRfcSecret, TotpCode(kRfcSecret, now - 60), now, 0).error(),
            OtpRefusal::kWrong);
  EXPECT_EQ(VerifyTotp(kRfcSecret, TotpCode(kRfcSecret, now + 60), now, 0).error(),
            OtpRefusal::kWrong);
  // Once step is passed as the last used step, both the current code and the earlier one are
  // refused as reused.
  EXPECT_EQ(VerifyTotp(kRfcSecret, current, now, step).error(), OtpRefusal::kReused);
  EXPECT_EQ(VerifyTotp(kRfcSecret, TotpCode(kRfcSecret, now - 30), now, step).error(),
            OtpRefusal::kReused);
  // Codes that are not six digits, or that hold a letter or a blank, are refused as malformed
  // rather than as wrong.
  for (const char* malformed : {"", "12345", "1234567", "12345a", " 12345", "123 456"}) {
    EXPECT_EQ(VerifyTotp(kRfcSecret, malformed, now, 0).error(), OtpRefusal::kMalformed)
        << malformed;
  }
}

TEST(OtpTest, EnrolmentAddress) {
  // The label and the issuer are percent-encoded, including the dot. The secret is the Base32 of
  // foobar with its padding dropped.
  EXPECT_EQ(OtpAuthUri("Quorvel Relay", "jo@example.org", "foobar"),
            "otpauth://totp/Quorvel%20Relay:jo%40example%2Eorg?secret=MZXW6YTBOI&issuer=Quorvel%"
            "20Relay&algorithm=SHA1&digits=6&period=30");
  // Two fresh secrets must differ, so the output is not fixed, and each has the stated length.
  EXPECT_EQ(NewOtpSecret().size(), kOtpSecretBytes);
  EXPECT_NE(NewOtpSecret(), NewOtpSecret());
}

}  // namespace
}  // namespace crypto
