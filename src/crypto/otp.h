// One-time passwords for the logon's second factor: HOTP (RFC 4226) and
// TOTP (RFC 6238) with HMAC-SHA-1, the form authenticator apps speak, and
// the otpauth:// address that enrols a secret in them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace crypto {

inline constexpr int kOtpDigits = 6;
inline constexpr int64_t kTotpStepSeconds = 30;
// Secrets are 160 bits, the size RFC 4226 recommends.
inline constexpr std::size_t kOtpSecretBytes = 20;

// HOTP value of `secret` at `counter`, `digits` (6 to 9) decimal digits.
uint32_t Hotp(std::string_view secret, uint64_t counter, int digits = kOtpDigits);

// The TOTP time step of `unix_seconds` (T0 = 0, X = 30 s).
int64_t TotpStep(int64_t unix_seconds);

// The TOTP code of `secret` at `unix_seconds`, as text with leading zeros.
std::string TotpCode(std::string_view secret, int64_t unix_seconds, int digits = kOtpDigits);

enum class OtpRefusal {
  kMalformed,  // not six digits
  kWrong,      // matches no step within the drift allowed
  kReused,     // matches a step already used (or an earlier one)
};

// Checks `code` against the steps next to now (one step of drift either
// way) and accepts only a step after `last_used_step`, so a code works
// once. The result is the step matched, to be kept as the new last used.
[[nodiscard]] std::expected<int64_t, OtpRefusal> VerifyTotp(std::string_view secret,
                                                            std::string_view code,
                                                            int64_t unix_seconds,
                                                            int64_t last_used_step);

// A new random secret of kOtpSecretBytes.
std::string NewOtpSecret();

// RFC 4648 Base32 with its "=" padding.
std::string Base32(std::string_view bytes);

// "otpauth://totp/ISSUER:ACCOUNT?secret=BASE32&issuer=ISSUER&algorithm=SHA1
// &digits=6&period=30", the label and values percent-encoded, the secret
// without padding.
std::string OtpAuthUri(std::string_view issuer, std::string_view account,
                       std::string_view secret);

}  // namespace crypto
