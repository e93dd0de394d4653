// Who is asked for a second factor (frame/second_factor.h), as the setting
// "secondfactor" says, and the values that its pages hand to the browser
// between two requests, sealed so that the browser can neither read nor
// change them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "frame/clock.h"
#include "frame/second_factor.h"
#include "frame/settings.h"

namespace frame {

class TWebModule1;

enum class FactorPolicy {
  kOff,                 // no second step anywhere, no enrolment
  kOptional,            // each user decides
  kRequiredForManager,  // as kOptional, and the manager must enrol
};

FactorPolicy FactorPolicyOf(const Settings& settings);

// The installation's store of second factors.
SecondFactorStore FactorStoreOf(const TWebModule1& module);

// Whether `user` must enrol before any page but enrolment and log off
// opens: the policy requires it of the manager and the manager has no
// factor on (or its record cannot be read: closed rather than open).
[[nodiscard]] bool EnrolmentOwed(const TWebModule1& module, std::string_view user);

// What a logon between its two steps carries: whose it is, the pass
// phrase the token needs, when the second step must have come, and where
// the logon returns to. It opens no page.
struct LogonStep {
  std::string user;
  std::string password;
  std::string return_address;
  DateTime expiry = 0;
};

// A secret offered for enrolment and not yet confirmed: never stored, it
// travels in the enrolment form until a code of it switches the factor on.
struct PendingEnrolment {
  std::string user;
  std::string secret;  // raw bytes
  DateTime expiry = 0;
};

inline constexpr DateTime kLogonStepLifetime = 2.0 / (24 * 60);
inline constexpr DateTime kEnrolmentLifetime = 15.0 / (24 * 60);

// The sealed text (Base64) of a value; `private_folder` holds the key
// (_private/factor.key). Throws std::runtime_error when the key cannot be
// read or made.
std::string SealLogonStep(const std::string& private_folder, const LogonStep& step);
std::string SealEnrolment(const std::string& private_folder, const PendingEnrolment& pending);

// The value of a sealed text; nullopt when it was changed, is of the other
// kind, or has expired at `now`.
std::optional<LogonStep> OpenLogonStep(const std::string& private_folder, std::string_view sealed,
                                       DateTime now);
std::optional<PendingEnrolment> OpenEnrolment(const std::string& private_folder,
                                              std::string_view sealed, DateTime now);

}  // namespace frame
