#include "frame/files.h"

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

bool EnsureFolder(const std::string& folder) {
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return std::filesystem::is_directory(folder, ignored);
}

std::string ExecutableFolder() {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::string();
  std::string folder = exe.parent_path().string();
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace frame
