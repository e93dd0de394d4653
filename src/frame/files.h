// Whole-file reads and writes for the frame. Failures come back as the file
// error's own text: Cannot open file "PATH". REASON
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace frame {

std::expected<std::string, std::string> ReadWholeFile(const std::string& path);

// Writes `bytes` to a temporary file in the same folder, flushes it to disk
// and renames it over `path`, so a concurrent reader sees the old file or
// the new one, never half of one. The temporary file is removed on failure.
std::expected<void, std::string> WriteFileAtomically(const std::string& path,
                                                     std::string_view bytes);

// Creates `folder` with any missing parents; false when it does not exist
// afterwards.
bool EnsureFolder(const std::string& folder);

// Folder of the resolved executable file, with a trailing "/"; empty when
// it cannot be found.
std::string ExecutableFolder();

}  // namespace frame
