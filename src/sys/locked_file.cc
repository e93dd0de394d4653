/*
 * Opens a path for reading and writing without following a final symbolic link, checks that it is
 * a regular file, then blocks for an exclusive flock. If the path no longer names that file, it
 * opens the path again, so a holder always works on the file the path names now. Read, Replace and
 * Remove then act on the held descriptor and the stored path. The lock lasts until the destructor
 * closes the descriptor; a moved-from object holds -1 and closes nothing.
 */
#include "sys/locked_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "sys/files.h"

namespace sys {
namespace {

// Returns 0 with the lock held, or -1 with errno set; a signal during the wait restarts it instead
// of failing the open.
int LockWaiting(int fd) {
  int result = 0;
  do {
    result = ::flock(fd, LOCK_EX);
  } while (result != 0 && errno == EINTR);
  return result;
}

// Whether the path still names the file open as `fd` (not removed or
// replaced while the caller waited for the lock).
bool StillAtPath(int fd, const std::string& path) {
  struct stat held {
  }, named{};
  // lstat, not stat: if a symbolic link now stands at the path, the inodes differ, and the next
  // open with O_NOFOLLOW fails with ELOOP. If the path is gone, lstat fails, and the loop opens or
  // creates it afresh.
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

std::expected<LockedFile, Error> LockedFile::Open(const std::string& path, bool create,
                                                  mode_t mode) {
  // O_NONBLOCK: a FIFO planted at the path must not block the open.
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0);
  for (;;) {
    const int fd = ::open(path.c_str(), flags, mode);
    if (fd < 0) return std::unexpected(FileError("open", path, errno));
    // Wrapped at once so that each early return below closes the descriptor.
    LockedFile file(fd, path);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(FileError("open", path, errno));
    if (!S_ISREG(info.st_mode)) return std::unexpected(FileError("open", path, EINVAL));
    if (LockWaiting(fd) != 0) return std::unexpected(FileError("lock", path, errno));
    // On a mismatch `file` goes out of scope at the end of this pass, which closes the stale
    // descriptor and drops its lock before the next open.
    if (StillAtPath(fd, path)) return file;
  }
}

LockedFile::LockedFile(LockedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

LockedFile::~LockedFile() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

// pread from an offset counted from 0 reads the whole file wherever Replace left the file
// position. The size is checked after each append: content of exactly `max_bytes` passes, and one
// byte more fails.
std::expected<std::string, Error> LockedFile::Read(std::size_t max_bytes) const {
  std::string content;
  char buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd_, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(FileError("read", path_, errno));
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > max_bytes) {
      return std::unexpected(
          Error{ErrorCode::kTooLarge, EFBIG, FileError("read", path_, EFBIG).message});
    }
    at += n;
  }
}

std::expected<void, Error> LockedFile::Replace(std::string_view bytes) const {
  // Writes from the start, then truncates to the new length, so a shorter content drops the old
  // tail: 10 bytes over 25 leave 10.
  if (::lseek(fd_, 0, SEEK_SET) != 0) return std::unexpected(FileError("write", path_, errno));
  if (auto written = WriteAll(fd_, bytes); !written) {
    return std::unexpected(FileError("write", path_, written.error().number));
  }
  if (::ftruncate(fd_, static_cast<off_t>(bytes.size())) != 0) {
    return std::unexpected(FileError("write", path_, errno));
  }
  return {};
}

std::expected<void, Error> LockedFile::Remove() const {
  if (::unlink(path_.c_str()) != 0) return std::unexpected(FileError("remove", path_, errno));
  return {};
}

}  // namespace sys
