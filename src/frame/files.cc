#include "frame/files.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "sys/files.h"

namespace frame {

std::expected<std::string, std::string> ReadWholeFile(const std::string& path) {
  auto content = sys::ReadFile(path, kMaxFileBytes);
  if (!content) return std::unexpected(std::move(content.error().message));
  return std::move(*content);
}

std::expected<void, std::string> WriteFileAtomically(const std::string& path,
                                                     std::string_view bytes) {
  auto written = sys::WriteFileAtomically(path, bytes);
  if (!written) return std::unexpected(std::move(written.error().message));
  return {};
}

// Both run at every request's start, so they call the system directly: the
// path library's versions ask twice (a stat before creating, an lstat
// before reading the link) and bring their code pages in.
bool EnsureFolder(const std::string& folder) {
  struct stat info {};
  if (stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return std::filesystem::is_directory(folder, ignored);
}

std::string ExecutableFolder() {
  char exe[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe);
  if (length <= 0 || static_cast<size_t>(length) == sizeof exe) return std::string();
  const std::string_view path(exe, static_cast<size_t>(length));
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string("/")
                                         : std::string(path.substr(0, slash + 1));
}

}  // namespace frame
