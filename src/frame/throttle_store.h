// Events counted per key within a sliding window, for limits that must hold
// across the processes of parallel requests (failed logons, relayed
// messages).
//
// Each key has a small file in one folder named by a hash of its kind and
// text, holding the times (whole seconds) of its events within the window,
// one decimal number a line, at most kMaxThrottleRecords of them. Every
// change is a read-modify-write under flock, so parallel requests lose no
// count. A file left without records is removed, and a sweep removes the
// files not written for a window, so the folder holds about the keys with
// events in the window. A folder serves one window: a sweep with a shorter
// one would drop records that a longer one still counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/locked_file.h"

namespace frame {

// No limit may ask for more records than a file keeps.
inline constexpr int64_t kMaxThrottleRecords = 1000;

// Times of one key's events, oldest first.
using ThrottleRecords = std::vector<int64_t>;

class ThrottleStore {
 public:
  // `folder` is made when needed (EnsureFolder).
  ThrottleStore(std::string folder, std::chrono::seconds window);

  // One key's file, locked while this lives, with its records in the window.
  struct Entry {
    sys::LockedFile file;
    ThrottleRecords records;
  };

  // Makes the folder when missing; false when it cannot be had.
  bool EnsureFolder() const;
  // The file of `key` of `kind` (created when `create`), read at `now`.
  // Unreadable lines are skipped, an oversized file starts over; nullopt
  // when the file cannot be opened (or is absent and not to be created).
  std::optional<Entry> Open(std::string_view kind, std::string_view key, bool create,
                            int64_t now) const;
  // Writes the records back; a file left without any is removed.
  void Save(const Entry& entry) const;
  // Removes the files of keys whose events have all left the window (at
  // `now`). Only files not written for a window (by their modification
  // time) are opened, so a sweep costs about one folder read.
  void Sweep(int64_t now) const;

  // When `limit` records lie within the window, the time until the oldest
  // of the last `limit` leaves it (at least 1 s).
  std::optional<std::chrono::seconds> PauseLeft(const ThrottleRecords& records, int64_t limit,
                                                int64_t now) const;

  // Counts one event of `key` at `now` unless `limit` events of it lie in
  // the window already: then nothing is counted and the pause is returned.
  // A count sweeps the folder. When the files cannot be used the event is
  // let through uncounted: a full disk must not stop the service.
  [[nodiscard]] std::optional<std::chrono::seconds> CountUnlessFull(std::string_view kind,
                                                                    std::string_view key,
                                                                    int64_t limit,
                                                                    int64_t now) const;

 private:
  std::optional<std::chrono::seconds> CountOne(std::string_view kind, std::string_view key,
                                               int64_t limit, int64_t now) const;
  std::optional<Entry> OpenPath(const std::string& path, bool create, int64_t now) const;
  std::string PathOf(std::string_view kind, std::string_view key) const;
  std::string folder_;
  std::chrono::seconds window_;
};

// A wait in words for a reason or a page: "12 minutes", "1 second" (whole
// minutes, rounded up, from a minute on).
std::string WaitText(std::chrono::seconds left);

}  // namespace frame
