// File-system helpers of the account files: whole-file reads, the first
// directory entry with an extension, and atomic replacement.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace accounts {

// Largest account file read (the manager link fetches no more either).
inline constexpr std::size_t kMaxAccountFileBytes = 16u << 20;

// The whole content of `path` and its modification time. Throws
// std::system_error naming the path when it cannot be opened or read, or
// holds more than kMaxAccountFileBytes.
std::string ReadFileBytes(const std::string& path, std::time_t* modified = nullptr);

// Name (not path) of the first entry of `folder`, in the order the directory
// lists them, whose name ends in `extension` (case-blind; any kind of entry).
// Empty when there is none or the folder cannot be listed.
std::string FirstEntryWithExtension(const std::string& folder, std::string_view extension);

// Writes `bytes` to a new temporary file beside `path` (mode 0600), syncs it
// and moves it into place, so a reader sees the old file or the whole new
// one. Without `overwrite` an existing `path` is left alone and the result
// is false. Throws std::system_error naming the path when the write fails;
// the temporary file is removed then.
bool WriteFileAtomically(const std::string& path, std::string_view bytes, bool overwrite);

}  // namespace accounts
