#include "sys/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace sys {
namespace {

// Tries at a free temporary name before giving up; a clash is already
// unlikely with 64 random bits.
constexpr int kTemporaryNameTries = 8;
constexpr std::size_t kReadChunk = 65536;
// Spare room kept for the read that finds the end of a file.
constexpr std::size_t kEndRoom = 512;

Error OpenError(const std::string& path, int number) { return FileError("open", path, number); }
Error WriteError(const std::string& path, int number) { return FileError("write", path, number); }

// Closes a descriptor when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now; close()'s own failure is where a late write error shows.
  int Close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

std::string RandomSuffix() {
  unsigned long long bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    // No entropy yet (early boot): the process and the time still tell
    // writers apart, and O_EXCL catches what they do not.
    bits = static_cast<unsigned long long>(::getpid()) << 40 ^
           static_cast<unsigned long long>(
               std::chrono::steady_clock::now().time_since_epoch().count());
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", bits);
  return hex;
}

// A new, empty temporary file beside `path`, hidden by a leading dot.
std::expected<std::pair<std::string, int>, Error> CreateTemporary(const std::string& path,
                                                                  mode_t mode) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  int number = EEXIST;
  for (int i = 0; i < kTemporaryNameTries && number == EEXIST; ++i) {
    std::string temporary = folder + "." + base + ".tmp." + RandomSuffix();
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return std::pair{std::move(temporary), fd};
    number = errno;
  }
  return std::unexpected(WriteError(path, number));
}

// Makes a finished rename survive a crash; a failure only weakens that.
void SyncFolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
}

// Puts the finished temporary file at `path`; 0 or an errno.
int MoveIntoPlace(const std::string& temporary, const std::string& path, bool overwrite) {
  if (overwrite) return ::rename(temporary.c_str(), path.c_str()) == 0 ? 0 : errno;
  // link() refuses an existing name, so a file that appeared after the
  // caller looked is still not replaced.
  if (::link(temporary.c_str(), path.c_str()) == 0) return 0;
  if (errno == EEXIST) return EEXIST;
  // File systems without hard links: look, then rename.
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return EEXIST;
  return ::rename(temporary.c_str(), path.c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::expected<void, Error> WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing would be retried for ever.
    if (n <= 0) return std::unexpected(SystemError(n < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, Error> WriteAll(int fd, std::string_view first, std::string_view second) {
  while (!first.empty()) {
    iovec parts[] = {{const_cast<char*>(first.data()), first.size()},
                     {const_cast<char*>(second.data()), second.size()}};
    const ssize_t n = ::writev(fd, parts, 2);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(SystemError(n < 0 ? errno : EIO));
    const auto taken = static_cast<std::size_t>(n);
    if (taken < first.size()) {
      first.remove_prefix(taken);
    } else {
      second.remove_prefix(taken - first.size());
      first = {};
    }
  }
  return WriteAll(fd, second);
}

std::expected<std::string, Error> ReadFile(const std::string& path, std::size_t max_bytes,
                                           const ReadOptions& options) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (options.no_follow ? O_NOFOLLOW : 0);
  Descriptor file(::open(path.c_str(), flags));
  if (file.get() < 0) return std::unexpected(OpenError(path, errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(OpenError(path, errno));
  if (S_ISDIR(info.st_mode)) return std::unexpected(OpenError(path, EISDIR));
  if (!S_ISREG(info.st_mode)) return std::unexpected(OpenError(path, EINVAL));
  const auto too_large = [&] {
    return Error{ErrorCode::kTooLarge, EFBIG, OpenError(path, EFBIG).message};
  };
  if (static_cast<unsigned long long>(info.st_size) > max_bytes)
    return std::unexpected(too_large());
  if (options.modified != nullptr) *options.modified = info.st_mtime;
  // Read straight into the string, sized by fstat with room to see the end
  // without growing; a file that grew goes on in chunks. (A 64 KiB buffer
  // on the stack would cost a copy and fresh stack pages.)
  std::string content;
  content.reserve(static_cast<std::size_t>(info.st_size) + kEndRoom);
  for (;;) {
    const std::size_t had = content.size();
    if (content.capacity() - had < kEndRoom) content.reserve(had + kReadChunk);
    const std::size_t room = content.capacity() - had;
    ssize_t n = 0;
    content.resize_and_overwrite(had + room, [&](char* data, std::size_t) {
      n = ::read(file.get(), data + had, room);
      return had + (n > 0 ? static_cast<std::size_t>(n) : 0);
    });
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OpenError(path, errno));
    }
    if (content.size() > max_bytes) return std::unexpected(too_large());
  }
}

std::expected<std::string, Error> ReadFileTail(const std::string& path, std::size_t max_bytes) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return std::unexpected(OpenError(path, errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(OpenError(path, errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(OpenError(path, EINVAL));
  const auto size = static_cast<std::size_t>(info.st_size);
  const std::size_t start = size > max_bytes ? size - max_bytes : 0;
  std::string tail(size - start, '\0');
  std::size_t got = 0;
  while (got < tail.size()) {
    const ssize_t n = ::pread(file.get(), tail.data() + got, tail.size() - got,
                              static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(OpenError(path, errno));
    if (n == 0) break;  // cut short meanwhile
    got += static_cast<std::size_t>(n);
  }
  tail.resize(got);
  return tail;
}

std::expected<void, Error> AppendToFile(const std::string& path, std::string_view bytes,
                                        mode_t mode) {
  Descriptor file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                         mode));
  if (file.get() < 0) return std::unexpected(OpenError(path, errno));
  if (auto written = WriteAll(file.get(), bytes); !written) {
    return std::unexpected(WriteError(path, written.error().number));
  }
  if (file.Close() != 0) return std::unexpected(WriteError(path, errno));
  return {};
}

std::expected<void, Error> WriteFileAtomicallyWith(const std::string& path,
                                                   const ContentWriter& write,
                                                   const WriteOptions& options) {
  auto created = CreateTemporary(path, options.mode);
  if (!created) return std::unexpected(created.error());
  const std::string temporary = std::move(created->first);
  Descriptor file(created->second);
  auto written = write(file.get());
  int number = 0;
  if (written && options.durable && ::fsync(file.get()) != 0) number = errno;
  if (file.Close() != 0 && number == 0) number = errno;
  if (written && number == 0) number = MoveIntoPlace(temporary, path, options.overwrite);
  // After a link the temporary name is a second name of the new file.
  if (!written || number != 0 || !options.overwrite) ::unlink(temporary.c_str());
  if (!written) {
    Error error = written.error();
    if (error.code == ErrorCode::kSystem) error = WriteError(path, error.number);
    return std::unexpected(error);
  }
  if (number == EEXIST && !options.overwrite) {
    return std::unexpected(Error{ErrorCode::kExists, EEXIST, WriteError(path, EEXIST).message});
  }
  if (number != 0) return std::unexpected(WriteError(path, number));
  if (options.durable) SyncFolderOf(path);
  return {};
}

std::expected<void, Error> WriteFileAtomically(const std::string& path, std::string_view bytes,
                                               const WriteOptions& options) {
  return WriteFileAtomicallyWith(
      path, [bytes](int fd) { return WriteAll(fd, bytes); }, options);
}

}  // namespace sys
