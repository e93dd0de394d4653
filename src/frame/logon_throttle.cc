#include "frame/logon_throttle.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>
#include <vector>

#include "frame/files.h"
#include "sys/locked_file.h"
#include "text/text.h"

namespace frame {
namespace {

// A file of kMaxThrottleRecords lines of 20 digits at most, with room.
constexpr std::size_t kMaxFileBytes = 32 * 1024;
constexpr int64_t kSecondsPerDay = 86400;

std::string Hex(const unsigned char* bytes, std::size_t size) {
  std::string hex(2 * size + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes, size);
  hex.pop_back();
  return hex;
}

// The records of one key, oldest first.
using Records = std::vector<int64_t>;

// Lines that do not read (a write torn by a crash) are skipped; so are
// times outside the window around `now` (a clock set back leaves times
// in the future: they count no longer than a window).
Records ParseRecords(std::string_view content, int64_t now, std::chrono::seconds window) {
  Records records;
  for (const std::string& line : text::SplitLines(content)) {
    const auto at = text::ParseInteger(line, 0, INT64_MAX / 2);
    if (at && *at > now - window.count() && *at <= now + window.count()) {
      records.push_back(*at);
    }
  }
  std::sort(records.begin(), records.end());
  return records;
}

std::string FormatRecords(const Records& records) {
  std::string content;
  const std::size_t from =
      records.size() > kMaxThrottleRecords ? records.size() - kMaxThrottleRecords : 0;
  for (std::size_t i = from; i < records.size(); ++i) content += std::to_string(records[i]) + "\n";
  return content;
}

// A key's file, locked, with its records in the window.
struct KeyFile {
  sys::LockedFile file;
  Records records;
};

std::optional<KeyFile> OpenKeyFile(const std::string& path, bool create, int64_t now,
                                   std::chrono::seconds window) {
  auto file = sys::LockedFile::Open(path, create);
  if (!file) return std::nullopt;
  const auto content = file->Read(kMaxFileBytes);
  // An oversized file is no file of ours: it starts over.
  Records records = content ? ParseRecords(*content, now, window) : Records{};
  return KeyFile{std::move(*file), std::move(records)};
}

// Writes the records back; a file left without any is removed, so the
// folder holds only keys with failures in the window.
void Store(const KeyFile& key) {
  if (key.records.empty()) {
    (void)key.file.Remove();
    return;
  }
  (void)key.file.Replace(FormatRecords(key.records));
}

// When `limit` records lie within the window, the time until the oldest
// of the last `limit` leaves it.
std::optional<std::chrono::seconds> PauseLeft(const Records& records, int64_t limit, int64_t now,
                                              std::chrono::seconds window) {
  if (static_cast<int64_t>(records.size()) < limit) return std::nullopt;
  const int64_t leaves = records[records.size() - limit] + window.count();
  return std::chrono::seconds(std::max<int64_t>(1, leaves - now));
}

void RemoveOne(Records& records, int64_t at) {
  const auto found = std::find(records.rbegin(), records.rend(), at);
  if (found != records.rend()) records.erase(std::next(found).base());
}

}  // namespace

ThrottleLimits LogonThrottleLimits(const Settings& settings) {
  return {settings.Number(SettingKey::kLogonFailuresPerAddress),
          settings.Number(SettingKey::kLogonFailuresPerUser),
          std::chrono::seconds(settings.Number(SettingKey::kLogonWindowMinutes) * 60)};
}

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
    return "6:" + Hex(v6.s6_addr, 8) + "::/64";
  }
  return "h:" + text::LowerCase(text);
}

LogonAttempt MakeLogonAttempt(std::string_view remote_address, std::string_view user_id,
                              DateTime now) {
  return {AddressKey(remote_address), text::LowerCase(text::Trim(user_id)),
          std::llround(now * kSecondsPerDay)};
}

LogonThrottle::LogonThrottle(std::string folder, ThrottleLimits limits)
    : folder_(std::move(folder)), limits_(limits) {
  // A failed start leaves the portable hash in use, which hashes alike.
  [[maybe_unused]] const int started = sodium_init();
  if (!folder_.ends_with('/')) folder_ += '/';
}

std::string LogonThrottle::PathOf(std::string_view kind, std::string_view key) const {
  const std::string named = std::string(kind) + ":" + std::string(key);
  unsigned char hash[16];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(named.data()),
                     named.size(), nullptr, 0);
  return folder_ + Hex(hash, sizeof hash);
}

std::optional<Pause> LogonThrottle::Admit(const LogonAttempt& attempt) const {
  if (!EnsureFolder(folder_)) return std::nullopt;
  std::optional<Pause> pause = CountUnlessPaused(attempt);
  // Only an attempt that reaches the manager server pays for the sweep.
  if (!pause) Sweep(attempt.at);
  return pause;
}

std::optional<Pause> LogonThrottle::CountUnlessPaused(const LogonAttempt& attempt) const {
  const int64_t now = attempt.at;
  // Always the address first, then the user id: one order, no deadlock.
  auto address = OpenKeyFile(PathOf("address", attempt.address), true, now, limits_.window);
  if (!address) return std::nullopt;
  if (auto left = PauseLeft(address->records, limits_.per_address, now, limits_.window)) {
    return Pause{PausedKey::kAddress, *left};
  }
  auto user = OpenKeyFile(PathOf("user", attempt.user), true, now, limits_.window);
  if (!user) return std::nullopt;
  if (auto left = PauseLeft(user->records, limits_.per_user, now, limits_.window)) {
    Store(*address);  // removes the address's file when it was made just now
    return Pause{PausedKey::kUser, *left};
  }
  address->records.push_back(now);
  user->records.push_back(now);
  Store(*address);
  Store(*user);
  return std::nullopt;
}

void LogonThrottle::Sweep(int64_t now) const {
  const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(folder_.c_str()), ::closedir);
  if (!folder) return;
  const std::time_t stale_before = std::time(nullptr) - limits_.window.count();
  while (const dirent* entry = ::readdir(folder.get())) {
    const std::string path = folder_ + entry->d_name;
    struct stat info {};
    if (entry->d_name[0] == '.' || ::lstat(path.c_str(), &info) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_mtime >= stale_before) continue;
    if (auto file = OpenKeyFile(path, false, now, limits_.window)) Store(*file);
  }
}

void LogonThrottle::Withdraw(const LogonAttempt& attempt) const {
  for (const auto& [kind, key] :
       {std::pair{"address", &attempt.address}, {"user", &attempt.user}}) {
    auto file = OpenKeyFile(PathOf(kind, *key), false, attempt.at, limits_.window);
    if (!file) continue;
    RemoveOne(file->records, attempt.at);
    Store(*file);
  }
}

void LogonThrottle::Succeeded(const LogonAttempt& attempt) const {
  if (auto address =
          OpenKeyFile(PathOf("address", attempt.address), false, attempt.at, limits_.window)) {
    address->records.clear();
    Store(*address);
  }
  if (auto user = OpenKeyFile(PathOf("user", attempt.user), false, attempt.at, limits_.window)) {
    RemoveOne(user->records, attempt.at);
    Store(*user);
  }
}

std::string PauseMessage(const Pause& pause) {
  const int64_t seconds = pause.left.count();
  const int64_t minutes = (seconds + 59) / 60;
  const std::string wait = seconds < 60
                               ? std::to_string(seconds) + (seconds == 1 ? " second" : " seconds")
                               : std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
  const std::string_view why = pause.key == PausedKey::kAddress
                                   ? "too many failed logons from your address"
                                   : "too many failed logons as this user id";
  return "Logons are paused: " + std::string(why) + ". Try again in " + wait + ".";
}

}  // namespace frame
