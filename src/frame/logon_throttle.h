// Failed logons counted per remote address and per user id, so that password
// guessing through the logon form is paused past a limit.
//
// Each key (an IPv4 address, the /64 of an IPv6 address, a user id in lower
// case) is counted in _private/throttle/ (frame/throttle_store.h). An
// attempt is counted before the manager server is asked, so requests in
// flight at once cannot pass the limit together; an attempt that ends other
// than in a refusal is withdrawn again. Each counted attempt sweeps away the
// files not written for a window.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frame/clock.h"
#include "frame/settings.h"
#include "frame/throttle_store.h"

namespace frame {

struct ThrottleLimits {
  int64_t per_address = DefaultNumber(SettingKey::kLogonFailuresPerAddress);
  int64_t per_user = DefaultNumber(SettingKey::kLogonFailuresPerUser);
  std::chrono::seconds window{DefaultNumber(SettingKey::kLogonWindowMinutes) * 60};
};

// "logonfailuresperaddress", "logonfailuresperuser", "logonwindowminutes".
ThrottleLimits LogonThrottleLimits(const Settings& settings);

// The address as counted: an IPv4 address (also one mapped into IPv6)
// whole, an IPv6 address by its first 64 bits, anything else (a host name)
// as written in lower case.
std::string AddressKey(std::string_view remote_address);

// Which limit holds logons back.
enum class PausedKey { kAddress, kUser };

struct Pause {
  PausedKey key;
  std::chrono::seconds left;  // at least 1 s
};

// One logon attempt: where from, as whom, when (seconds of the module's
// clock).
struct LogonAttempt {
  std::string address;  // AddressKey
  std::string user;     // the user id in lower case
  int64_t at = 0;
};

LogonAttempt MakeLogonAttempt(std::string_view remote_address, std::string_view user_id,
                              DateTime now);

class LogonThrottle {
 public:
  // `folder` is the throttle folder (made when missing).
  LogonThrottle(std::string folder, ThrottleLimits limits);

  // Counts `attempt` as a failure and returns nullopt, unless its address
  // or its user id has reached its limit within the window: then nothing is
  // counted and the pause is returned (the longer one when both are paused).
  // When the files cannot be used the attempt is let through uncounted:
  // a full disk must not lock every user out.
  [[nodiscard]] std::optional<Pause> Admit(const LogonAttempt& attempt) const;
  // Takes back the count of an attempt that was not refused (the server
  // could not be reached, say).
  void Withdraw(const LogonAttempt& attempt) const;
  // A successful logon: the address's count is cleared, and the attempt
  // is withdrawn from the user id's (earlier failures as that user id still
  // count, so a user's own logons do not reset a guesser's allowance).
  void Succeeded(const LogonAttempt& attempt) const;

 private:
  std::optional<Pause> CountUnlessPaused(const LogonAttempt& attempt) const;
  ThrottleStore store_;
  ThrottleLimits limits_;
};

// "Logons are paused: too many failed logons from your address. Try again
// in 12 minutes."
std::string PauseMessage(const Pause& pause);

}  // namespace frame
