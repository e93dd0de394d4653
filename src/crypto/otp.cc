/*
 * Computes and checks one-time passwords and builds the address that enrols a secret. Hotp signs
 * an 8-byte big-endian counter with HmacSha1, which hashes through Sha1Of, and truncates the
 * 20-byte result to a decimal value. TotpStep turns seconds into 30-second steps, and TotpCode and
 * VerifyTotp pass those steps to Hotp and compare zero-padded text. NewOtpSecret draws random
 * bytes from libsodium, and OtpAuthUri writes them in unpadded Base32. No state is shared between
 * calls.
 */
#include "crypto/otp.h"

#include <sha1.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <span>
#include <stdexcept>

#include "text/text.h"

namespace crypto {
namespace {

// Index d gives 10 to the power d. 10^9 is the largest that fits in uint32_t, so Hotp can reduce
// to 0 through 9 digits.
constexpr uint32_t kPowersOfTen[] = {1,      10,      100,      1000,      10000,
                                     100000, 1000000, 10000000, 100000000, 1000000000};

using Sha1Digest = std::array<unsigned char, SHA1_DIGEST_LENGTH>;

// Hashes the spans one after another in a single context, so the digest equals that of their
// concatenation without copying them together.
Sha1Digest Sha1Of(std::initializer_list<std::span<const unsigned char>> parts) {
  SHA1_CTX context;
  SHA1Init(&context);
  for (const auto part : parts) SHA1Update(&context, part.data(), part.size());
  Sha1Digest digest{};
  SHA1Final(digest.data(), &context);
  return digest;
}

// HMAC (RFC 2104) over SHA-1: libmd has the hash alone.
Sha1Digest HmacSha1(std::string_view key, const unsigned char* data, std::size_t size) {
  const std::span<const unsigned char> key_bytes(reinterpret_cast<const unsigned char*>(key.data()),
                                                 key.size());
  std::array<unsigned char, SHA1_BLOCK_LENGTH> block{};
  // As HMAC requires, a key longer than the 64-byte block is first hashed to 20 bytes. Either way
  // the rest of block stays zero from its initialiser.
  if (key_bytes.size() > block.size()) {
    const Sha1Digest hashed = Sha1Of({key_bytes});
    std::copy(hashed.begin(), hashed.end(), block.begin());
  } else {
    std::copy(key_bytes.begin(), key_bytes.end(), block.begin());
  }
  std::array<unsigned char, SHA1_BLOCK_LENGTH> inner_pad, outer_pad;
  for (std::size_t i = 0; i < block.size(); ++i) {
    // 0x36 and 0x5c are the inner and outer pad bytes of RFC 2104.
    inner_pad[i] = block[i] ^ 0x36;
    outer_pad[i] = block[i] ^ 0x5c;
  }
  const Sha1Digest inner = Sha1Of({inner_pad, std::span(data, size)});
  const Sha1Digest mac = Sha1Of({outer_pad, inner});
  // The pads are the secret in another form: none stays on the stack.
  for (auto* key_copy : {&block, &inner_pad, &outer_pad}) {
    sodium_memzero(key_copy->data(), key_copy->size());
  }
  return mac;
}

bool AllDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

uint32_t Hotp(std::string_view secret, uint64_t counter, int digits) {
  unsigned char message[8];
  // Writes the counter big-endian, with byte 7 least significant: counter 1 gives seven zero bytes
  // and then 0x01.
  for (int i = 7; i >= 0; --i) {
    message[i] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  const auto mac = HmacSha1(secret, message, sizeof message);
  // Dynamic truncation (RFC 4226 5.3).
  const int offset = mac[19] & 0x0f;
  // Masking the top bit keeps the value below 2^31. For example, 1234567890 with 6 digits becomes
  // 567890.
  const uint32_t binary = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) |
                          (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                          (static_cast<uint32_t>(mac[offset + 2]) << 8) |
                          static_cast<uint32_t>(mac[offset + 3]);
  return binary % kPowersOfTen[digits];
}

// Worked cases: -1 s gives -((1 + 29) / 30) = -1, and 59 s gives 1.
int64_t TotpStep(int64_t unix_seconds) {
  // Floor division: a time before 1970 is an earlier step, not step 0.
  return unix_seconds >= 0 ? unix_seconds / kTotpStepSeconds
                           : -((-unix_seconds + kTotpStepSeconds - 1) / kTotpStepSeconds);
}

std::string TotpCode(std::string_view secret, int64_t unix_seconds, int digits) {
  const uint32_t value = Hotp(secret, static_cast<uint64_t>(TotpStep(unix_seconds)), digits);
  std::string code = std::to_string(value);
  // Pads with leading zeros to exactly `digits` characters, so value 4321 with 6 digits becomes
  // "004321".
  code.insert(0, static_cast<std::size_t>(digits) - code.size(), '0');
  return code;
}

std::expected<int64_t, OtpRefusal> VerifyTotp(std::string_view secret, std::string_view code,
                                              int64_t unix_seconds, int64_t last_used_step) {
  // Only ASCII digits count, and there must be exactly kOtpDigits of them.
  if (code.size() != kOtpDigits || !AllDigits(code)) return std::unexpected(OtpRefusal::kMalformed);
  const int64_t now = TotpStep(unix_seconds);
  // Tries the current step, then the one before, then the one after. The first step whose code
  // matches decides, so a match on a used step is refused as kReused without trying the others.
  for (const int64_t step : {now, now - 1, now + 1}) {
    std::string expected = std::to_string(Hotp(secret, static_cast<uint64_t>(step)));
    expected.insert(0, kOtpDigits - expected.size(), '0');
    // sodium_memcmp takes the same time wherever the bytes differ.
    if (sodium_memcmp(expected.data(), code.data(), kOtpDigits) != 0) continue;
    if (step <= last_used_step) return std::unexpected(OtpRefusal::kReused);
    return step;
  }
  return std::unexpected(OtpRefusal::kWrong);
}

std::string NewOtpSecret() {
  std::string secret(kOtpSecretBytes, '\0');
  // sodium_init must succeed before randombytes_buf is called. It returns a negative value only on
  // failure, and repeated calls are allowed.
  if (sodium_init() < 0) throw std::runtime_error("no random bytes for a new secret");
  randombytes_buf(secret.data(), secret.size());
  return secret;
}

std::string Base32(std::string_view bytes) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  // Every 5 input bytes become 8 characters, rounded up, so 20 bytes give 32 characters.
  out.reserve((bytes.size() + 4) / 5 * 8);
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char byte : bytes) {
    // Only the low `bits` bits are pending, at most 12. Older bits are shifted out or masked off
    // by 0x1f.
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 0x1f];
      bits -= 5;
    }
  }
  // The 1 to 4 leftover bits are shifted left to fill a last 5-bit character, and '=' then pads to
  // a multiple of 8. One byte gives 2 characters followed by 6 '='.
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 0x1f];
  while (out.size() % 8 != 0) out += '=';
  return out;
}

std::string OtpAuthUri(std::string_view issuer, std::string_view account,
                       std::string_view secret) {
  std::string encoded = Base32(secret);
  // Strips the '=' padding. When find_last_not_of returns npos, the +1 wraps to 0 and everything
  // is erased.
  encoded.erase(encoded.find_last_not_of('=') + 1);
  // The issuer is encoded once and used both in the label and as the issuer parameter.
  const std::string issuer_text = text::PercentEncode(issuer);
  return "otpauth://totp/" + issuer_text + ":" + text::PercentEncode(account) +
         "?secret=" + encoded + "&issuer=" + issuer_text +
         "&algorithm=SHA1&digits=6&period=30";
}

}  // namespace crypto
