/*
 * Counts logon attempts per address key and per user key in files of a ThrottleStore, and pauses a
 * key once it reaches its limit within the window. Admit counts an attempt before the manager
 * server is asked. Withdraw takes back an attempt that was not refused, and Succeeded clears the
 * address's count but removes only this attempt from the user's. Every method works on the same
 * two keys of a LogonAttempt, and each record is the attempt's second.
 */
#include "frame/logon_throttle.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>

#include "frame/token_key.h"
#include "text/text.h"

namespace frame {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Searches from the back, so the latest record equal to `at` goes; std::next(found).base() turns
// the reverse iterator into a forward one at that same element. A missing value leaves the records
// as they are.
void RemoveOne(ThrottleRecords& records, int64_t at) {
  const auto found = std::find(records.rbegin(), records.rend(), at);
  if (found != records.rend()) records.erase(std::next(found).base());
}

}  // namespace

ThrottleLimits LogonThrottleLimits(const Settings& settings) {
  return {settings.Number(SettingKey::kLogonFailuresPerAddress),
          settings.Number(SettingKey::kLogonFailuresPerUser),
          std::chrono::seconds(settings.Number(SettingKey::kLogonWindowMinutes) * 60)};
}

// The prefixes "4:", "6:" and "h:" keep the three kinds apart, so a host name can never share a
// count with an address.
std::string AddressKey(std::string_view remote_address) {
  const std::string text(text::Trim(remote_address));
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return "4:" + text;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      char dotted[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &v6.s6_addr[12], dotted, sizeof dotted);
      return "4:" + std::string(dotted);
    }
    // The first 8 bytes in hex, so every address of one /64 shares one count.
    return "6:" + LowerHex(std::string_view(reinterpret_cast<const char*>(v6.s6_addr), 8)) +
           "::/64";
  }
  return "h:" + text::LowerCase(text);
}

LogonAttempt MakeLogonAttempt(std::string_view remote_address, std::string_view user_id,
                              DateTime now) {
  // `now` counts days, so it is turned into whole seconds: 0.5 becomes 43200.
  return {AddressKey(remote_address), text::LowerCase(text::Trim(user_id)),
          std::llround(now * kSecondsPerDay)};
}

LogonThrottle::LogonThrottle(std::string folder, ThrottleLimits limits)
    : store_(std::move(folder), limits.window), limits_(limits) {}

std::optional<Pause> LogonThrottle::Admit(const LogonAttempt& attempt) const {
  // Without a folder nothing is counted and nothing is swept.
  if (!store_.EnsureFolder()) return std::nullopt;
  std::optional<Pause> pause = CountUnlessPaused(attempt);
  // Only an attempt that reaches the manager server pays for the sweep.
  if (!pause) store_.Sweep(attempt.at);
  return pause;
}

std::optional<Pause> LogonThrottle::CountUnlessPaused(const LogonAttempt& attempt) const {
  const int64_t now = attempt.at;
  // Always the address first, then the user id: one order, no deadlock.
  auto address = store_.Open("address", attempt.address, true, now);
  if (!address) return std::nullopt;
  // A paused address returns before the user's file is opened, so that user's count is not
  // touched.
  if (auto left = store_.PauseLeft(address->records, limits_.per_address, now)) {
    return Pause{PausedKey::kAddress, *left};
  }
  auto user = store_.Open("user", attempt.user, true, now);
  if (!user) return std::nullopt;
  if (auto left = store_.PauseLeft(user->records, limits_.per_user, now)) {
    store_.Save(*address);  // removes the address's file when it was made just now
    return Pause{PausedKey::kUser, *left};
  }
  // Both keys are counted only when neither is paused, so a paused attempt adds nothing.
  address->records.push_back(now);
  user->records.push_back(now);
  store_.Save(*address);
  store_.Save(*user);
  return std::nullopt;
}

void LogonThrottle::Withdraw(const LogonAttempt& attempt) const {
  for (const auto& [kind, key] :
       {std::pair{"address", &attempt.address}, {"user", &attempt.user}}) {
    // Opened without being made: a key with no file is skipped.
    auto file = store_.Open(kind, *key, false, attempt.at);
    if (!file) continue;
    // Removes one record of this second; another attempt in the same second keeps its own.
    RemoveOne(file->records, attempt.at);
    store_.Save(*file);
  }
}

void LogonThrottle::Succeeded(const LogonAttempt& attempt) const {
  if (auto address = store_.Open("address", attempt.address, false, attempt.at)) {
    address->records.clear();
    store_.Save(*address);
  }
  if (auto user = store_.Open("user", attempt.user, false, attempt.at)) {
    RemoveOne(user->records, attempt.at);
    store_.Save(*user);
  }
}

std::string PauseMessage(const Pause& pause) {
  const std::string wait = WaitText(pause.left);
  const std::string_view why = pause.key == PausedKey::kAddress
                                   ? "too many failed logons from your address"
                                   : "too many failed logons as this user id";
  return "Logons are paused: " + std::string(why) + ". Try again in " + wait + ".";
}

}  // namespace frame
