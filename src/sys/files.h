// Whole-file reads and writes, and writing all of a buffer to a descriptor.
// Messages of file errors name the path: `Cannot open file "PATH". REASON`
// for opening and reading, `Cannot write file "PATH". REASON` for writing.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "sys/error.h"

namespace sys {

// Writes all of `bytes` to `fd`, again after EINTR and short writes. The
// error's message is the system's text alone (no path is known here).
[[nodiscard]] std::expected<void, Error> WriteAll(int fd, std::string_view bytes);
// `first` then `second`, gathered into one call where the system takes
// them whole (writev), so a caller need not join them first.
[[nodiscard]] std::expected<void, Error> WriteAll(int fd, std::string_view first,
                                                  std::string_view second);

struct ReadOptions {
  // Refuse a symbolic link as the last part of the path (ELOOP).
  bool no_follow = false;
  // When set, receives the file's modification time.
  std::time_t* modified = nullptr;
};

// The whole content of the regular file `path`. A file of more than
// `max_bytes` bytes (also one that grows past it while read) is kTooLarge;
// a directory or another kind of file that is not regular fails as kSystem
// (EISDIR, EINVAL) before anything is read, so a FIFO cannot block.
[[nodiscard]] std::expected<std::string, Error> ReadFile(const std::string& path,
                                                         std::size_t max_bytes,
                                                         const ReadOptions& options = {});

// The last `max_bytes` bytes of the regular file `path` (all of a smaller
// file); for reading the newest lines of a log without reading it whole.
[[nodiscard]] std::expected<std::string, Error> ReadFileTail(const std::string& path,
                                                             std::size_t max_bytes);

// Appends `bytes` to `path` (created with `mode` when absent, never through
// a symbolic link) in one write on a descriptor opened for appending, so
// that appends of concurrent processes never mix within one call.
[[nodiscard]] std::expected<void, Error> AppendToFile(const std::string& path,
                                                      std::string_view bytes, mode_t mode);

struct WriteOptions {
  // Mode of the new file, before the process's umask.
  mode_t mode = 0666;
  // False: an existing `path` is kept and the write fails as kExists. The
  // file is linked into place, so one that appears after the caller looked
  // is not replaced either.
  bool overwrite = true;
  // Sync the file before it is moved into place and the folder after, so
  // that the new file survives a crash. False only for a scratch copy that
  // must never be seen in part but need not outlive a crash: a sync costs
  // about 12 ms for 1 MiB on the development machine.
  bool durable = true;
};

// Fills the open temporary file; an error ends the write.
using ContentWriter = std::function<std::expected<void, Error>(int fd)>;

// Replaces `path` whole: the bytes go to a new temporary file in the same
// folder (created with O_EXCL and O_NOFOLLOW, so no link planted there is
// followed), which is synced and renamed (or linked) into place, and then
// the folder is synced, so that a reader sees the old file or the whole new
// one, also after a crash (unless `durable` is off). On failure the
// temporary file is removed and `path` is as it was.
[[nodiscard]] std::expected<void, Error> WriteFileAtomically(const std::string& path,
                                                             std::string_view bytes,
                                                             const WriteOptions& options = {});
// The same, with the content written by `write` (for content made while it
// is written, which need then never be held whole).
[[nodiscard]] std::expected<void, Error> WriteFileAtomicallyWith(const std::string& path,
                                                                 const ContentWriter& write,
                                                                 const WriteOptions& options = {});

}  // namespace sys
