#include "accounts/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "text/text.h"

namespace accounts {
namespace {

[[noreturn]] void ThrowFileError(int error, const std::string& what, const std::string& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path);
}

// Closes a descriptor when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, returning close()'s result (a late write error shows here).
  int Close() {
    int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string TemporaryPath(const std::string& path) {
  if (sodium_init() < 0) return path + ".tmp." + std::to_string(::getpid());
  return path + ".tmp." + std::to_string(randombytes_random());
}

// Makes a finished rename survive a crash; failure only weakens that.
void SyncFolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace

std::string ReadFileBytes(const std::string& path, std::time_t* modified) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) ThrowFileError(errno, "cannot open", path);
  struct stat info;
  if (::fstat(file.get(), &info) != 0) ThrowFileError(errno, "cannot read", path);
  if (modified != nullptr) *modified = info.st_mtime;
  std::string bytes;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowFileError(errno, "cannot read", path);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

std::string FirstEntryWithExtension(const std::string& folder, std::string_view extension) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return {};
  std::string found;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name.size() >= extension.size() &&
        text::SameText(name.substr(name.size() - extension.size()), extension)) {
      found = name;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

bool WriteFileAtomically(const std::string& path, std::string_view bytes, bool overwrite) {
  std::string temporary = TemporaryPath(path);
  FileDescriptor file(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) ThrowFileError(errno, "cannot create", temporary);
  if (!WriteAll(file.get(), bytes) || ::fsync(file.get()) != 0 || file.Close() != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    ThrowFileError(error, "cannot write", path);
  }
  // link() refuses an existing name, so a file that appeared after the
  // caller's check is still not overwritten.
  int result = overwrite ? ::rename(temporary.c_str(), path.c_str())
                         : ::link(temporary.c_str(), path.c_str());
  int error = errno;
  if (result != 0 && !overwrite && error != EEXIST) {
    // File systems without hard links: check, then rename.
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0) {
      error = EEXIST;
    } else {
      result = ::rename(temporary.c_str(), path.c_str());
      error = errno;
    }
  }
  if (!overwrite || result != 0) ::unlink(temporary.c_str());
  if (result != 0) {
    if (!overwrite && error == EEXIST) return false;
    ThrowFileError(error, "cannot write", path);
  }
  SyncFolderOf(path);
  return true;
}

}  // namespace accounts
