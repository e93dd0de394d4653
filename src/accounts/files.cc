/*
 * Wraps the sys file calls so their errors become std::system_error naming the path, and scans a
 * directory for the first entry with a given extension.
 */
#include "accounts/files.h"

#include <dirent.h>

#include <system_error>

#include "sys/files.h"
#include "text/text.h"

namespace accounts {
namespace {

[[noreturn]] void ThrowFileError(const sys::Error& error, const std::string& what,
                                 const std::string& path) {
  // The error number goes in with the generic category, so callers can compare it with std::errc
  // values.
  throw std::system_error(error.number, std::generic_category(), what + " " + path);
}

}  // namespace

std::string ReadFileBytes(const std::string& path, std::time_t* modified) {
  auto bytes = sys::ReadFile(path, kMaxAccountFileBytes, {.modified = modified});
  if (!bytes) ThrowFileError(bytes.error(), "cannot read", path);
  return std::move(*bytes);
}

std::string FirstEntryWithExtension(const std::string& folder, std::string_view extension) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return {};
  std::string found;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    // These two entries are skipped so they can never be taken as a match.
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
  auto written = sys::WriteFileAtomically(path, bytes, {.mode = 0600, .overwrite = overwrite});
  if (written) return true;
  // An existing file without overwrite is a refusal, not a failure: the result is false and
  // nothing is thrown.
  if (written.error().code == sys::ErrorCode::kExists) return false;
  ThrowFileError(written.error(), "cannot write", path);
}

}  // namespace accounts
