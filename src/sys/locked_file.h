// A small file changed in place by one process at a time: open (creating
// it), lock exclusively with flock, read, rewrite, unlock on destruction.
// Concurrent read-modify-write cycles on the same path serialise, so none
// is lost.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "sys/error.h"

namespace sys {

class LockedFile {
 public:
  // Opens `path` for reading and writing, creating it with `mode` (before
  // the umask) when absent and `create` is set (else an absent file fails
  // with ENOENT), and waits for the exclusive lock. The lock is on the file
  // that the path names once it is held: a file removed meanwhile (Remove)
  // is opened afresh. A symbolic link as the last part of the path (ELOOP)
  // or a file that is not regular (EINVAL) is refused.
  [[nodiscard]] static std::expected<LockedFile, Error> Open(const std::string& path,
                                                             bool create = true,
                                                             mode_t mode = 0600);
  ~LockedFile();
  LockedFile(LockedFile&& other) noexcept;
  LockedFile& operator=(LockedFile&&) = delete;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  // The whole content; more than `max_bytes` is kTooLarge.
  [[nodiscard]] std::expected<std::string, Error> Read(std::size_t max_bytes) const;
  // Makes `bytes` the whole content. Not atomic against a crash: a reader
  // of such a file must accept a torn tail.
  [[nodiscard]] std::expected<void, Error> Replace(std::string_view bytes) const;
  // Removes the file from its folder while the lock is held, so a process
  // waiting for the lock opens the path afresh rather than writing into the
  // removed file.
  [[nodiscard]] std::expected<void, Error> Remove() const;

 private:
  LockedFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace sys
