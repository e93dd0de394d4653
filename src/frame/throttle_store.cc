/*
 * Counts keyed events in a sliding window, keeping one flock-guarded file per key so that parallel
 * processes share the counts. CountUnlessFull makes the folder, then CountOne opens the key's file
 * (creating it), reads its in-window times through ParseRecords, checks PauseLeft, appends `now`
 * and writes back through Save. Only after that lock is released does a sweep revisit stale files.
 * Save removes a file with no records, and FormatRecords keeps only the newest kMaxThrottleRecords
 * times.
 */
#include "frame/throttle_store.h"

#include <dirent.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "frame/files.h"
#include "frame/token_key.h"
#include "text/text.h"

namespace frame {
namespace {

// A file of kMaxThrottleRecords lines of 20 digits at most, with room.
constexpr std::size_t kMaxRecordFileBytes = 32 * 1024;

// Lines that do not read (a write torn by a crash) are skipped; so are
// times outside the window around `now` (a clock set back leaves times
// in the future: they count no longer than a window).
ThrottleRecords ParseRecords(std::string_view content, int64_t now, std::chrono::seconds window) {
  ThrottleRecords records;
  for (const std::string& line : text::SplitLines(content)) {
    const auto at = text::ParseInteger(line, 0, INT64_MAX / 2);
    if (at && *at > now - window.count() && *at <= now + window.count()) {
      records.push_back(*at);
    }
  }
  // PauseLeft and FormatRecords both rely on oldest-first order, since file lines may come in any
  // order.
  std::sort(records.begin(), records.end());
  return records;
}

std::string FormatRecords(const ThrottleRecords& records) {
  std::string content;
  // Records are sorted, so dropping from the front drops the oldest: with 1001 records, from is 1.
  const std::size_t from =
      records.size() > kMaxThrottleRecords ? records.size() - kMaxThrottleRecords : 0;
  for (std::size_t i = from; i < records.size(); ++i) content += std::to_string(records[i]) + "\n";
  return content;
}

}  // namespace

ThrottleStore::ThrottleStore(std::string folder, std::chrono::seconds window)
    : folder_(std::move(folder)), window_(window) {
  // A failed start leaves the portable hash in use, which hashes alike.
  [[maybe_unused]] const int started = sodium_init();
  // PathOf appends a bare file name, so the folder must end in a slash.
  if (!folder_.ends_with('/')) folder_ += '/';
}

bool ThrottleStore::EnsureFolder() const { return frame::EnsureFolder(folder_); }

std::string ThrottleStore::PathOf(std::string_view kind, std::string_view key) const {
  // Kind and key are hashed together, so the same key under two kinds gets two files; the 16-byte
  // hash gives a 32-character hex name.
  const std::string named = std::string(kind) + ":" + std::string(key);
  unsigned char hash[16];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(named.data()),
                     named.size(), nullptr, 0);
  return folder_ + LowerHex(std::string_view(reinterpret_cast<const char*>(hash), sizeof hash));
}

std::optional<ThrottleStore::Entry> ThrottleStore::OpenPath(const std::string& path, bool create,
                                                            int64_t now) const {
  auto file = sys::LockedFile::Open(path, create);
  if (!file) return std::nullopt;
  const auto content = file->Read(kMaxRecordFileBytes);
  // An oversized file is no file of ours: it starts over.
  ThrottleRecords records = content ? ParseRecords(*content, now, window_) : ThrottleRecords{};
  return Entry{std::move(*file), std::move(records)};
}

std::optional<ThrottleStore::Entry> ThrottleStore::Open(std::string_view kind, std::string_view key,
                                                        bool create, int64_t now) const {
  return OpenPath(PathOf(kind, key), create, now);
}

void ThrottleStore::Save(const Entry& entry) const {
  if (entry.records.empty()) {
    (void)entry.file.Remove();
    return;
  }
  (void)entry.file.Replace(FormatRecords(entry.records));
}

void ThrottleStore::Sweep(int64_t now) const {
  const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(folder_.c_str()), ::closedir);
  if (!folder) return;
  // Staleness is judged against the wall clock here, while the records themselves are judged
  // against `now`.
  const std::time_t stale_before = std::time(nullptr) - window_.count();
  while (const dirent* entry = ::readdir(folder.get())) {
    const std::string path = folder_ + entry->d_name;
    struct stat info {};
    // Names starting with '.' (including "." and "..") and links or other non-regular files are
    // skipped.
    if (entry->d_name[0] == '.' || ::lstat(path.c_str(), &info) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_mtime >= stale_before) continue;
    // Reopening drops out-of-window times; Save then removes an emptied file or rewrites it. The
    // lock is released at the end of each iteration.
    if (auto file = OpenPath(path, false, now)) Save(*file);
  }
}

std::optional<std::chrono::seconds> ThrottleStore::PauseLeft(const ThrottleRecords& records,
                                                             int64_t limit, int64_t now) const {
  if (static_cast<int64_t>(records.size()) < limit) return std::nullopt;
  // Being sorted, this is the oldest of the last `limit` times. Window 900, limit 3, records {100,
  // 200, 300}, now 400: it leaves at 1000, so the pause is 600 s.
  const int64_t leaves = records[records.size() - limit] + window_.count();
  return std::chrono::seconds(std::max<int64_t>(1, leaves - now));
}

std::optional<std::chrono::seconds> ThrottleStore::CountUnlessFull(std::string_view kind,
                                                                   std::string_view key,
                                                                   int64_t limit,
                                                                   int64_t now) const {
  // Without a folder, the event passes uncounted rather than refused.
  if (!EnsureFolder()) return std::nullopt;
  if (auto pause = CountOne(kind, key, limit, now)) return pause;
  Sweep(now);  // once the key's lock is let go
  return std::nullopt;
}

std::optional<std::chrono::seconds> ThrottleStore::CountOne(std::string_view kind,
                                                            std::string_view key, int64_t limit,
                                                            int64_t now) const {
  auto entry = Open(kind, key, true, now);
  if (!entry) return std::nullopt;
  if (auto left = PauseLeft(entry->records, limit, now)) {
    Save(*entry);  // removes the file when it was made just now
    return left;
  }
  // The new time is the newest, so the order stays sorted.
  entry->records.push_back(now);
  Save(*entry);
  return std::nullopt;
}

std::string WaitText(std::chrono::seconds left) {
  const int64_t seconds = left.count();
  // Rounds up: 61 s gives (61 + 59) / 60 = 2 minutes; 59 s stays "59 seconds".
  const int64_t minutes = (seconds + 59) / 60;
  return seconds < 60 ? std::to_string(seconds) + (seconds == 1 ? " second" : " seconds")
                      : std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
}

}  // namespace frame
