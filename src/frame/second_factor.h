// The second factor of a user's logon: a TOTP secret (crypto/otp.h), whether
// it is switched on, the last time step used, and the hashes of the unused
// recovery codes.
//
// One file per user id under _private/factor/ (the name is the lower-case
// user id in hex), sealed under _private/factor.key (frame/sealed.h) and
// replaced whole (atomically). A check of a code holds the file's lock from
// reading to writing the step it used, so a code is never taken twice, also
// by two requests at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace frame {

inline constexpr int kRecoveryCodeCount = 10;

struct SecondFactor {
  std::string secret;  // raw bytes
  bool enabled = false;
  int64_t last_used_step = 0;
  std::vector<std::string> recovery_hashes;  // hex BLAKE2b of each unused code
};

enum class FactorCheck {
  kAccepted,        // a fresh code of the current steps, or an unused recovery code
  kRefused,         // wrong, reused, or not a code at all
  kNotEnrolled,     // no factor on for this user
  kStoreFailed,     // the record could not be read or written: fail closed
};

// Ten new recovery codes ("xxxxx-xxxxx", lower-case Base32 letters and
// digits), to be shown once.
std::vector<std::string> NewRecoveryCodes();
// The hash kept for a recovery code; blanks and "-" do not count and case
// does not matter.
std::string RecoveryHash(std::string_view code);

class SecondFactorStore {
 public:
  explicit SecondFactorStore(std::string private_folder) : folder_(std::move(private_folder)) {}

  // The user's record; nullopt when there is none.
  [[nodiscard]] std::expected<std::optional<SecondFactor>, std::string> Load(
      std::string_view user) const;
  [[nodiscard]] std::expected<void, std::string> Save(std::string_view user,
                                                      const SecondFactor& factor) const;
  // Switches the factor off by removing the record (no record is no error).
  [[nodiscard]] std::expected<void, std::string> Remove(std::string_view user) const;

  // Checks `code` (six digits, or a recovery code) for `user` at
  // `unix_seconds`, and records its use.
  [[nodiscard]] FactorCheck Check(std::string_view user, std::string_view code,
                                  int64_t unix_seconds) const;

 private:
  std::string PathOf(std::string_view user) const;
  std::string folder_;
};

}  // namespace frame
