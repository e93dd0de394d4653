// Whole-file reads and writes for the frame, on the file layer of sys/.
// Failures come back as the file error's own text, which the frame shows:
// Cannot open file "PATH". REASON
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace frame {

// Largest file the frame reads whole (settings, templates, certificate,
// keys); a larger one fails as "File too large".
inline constexpr std::size_t kMaxFileBytes = 16u << 20;

[[nodiscard]] std::expected<std::string, std::string> ReadWholeFile(const std::string& path);

// sys::WriteFileAtomically with the usual mode (0666 less the umask): a
// concurrent reader sees the old file or the new one, never half of one.
[[nodiscard]] std::expected<void, std::string> WriteFileAtomically(const std::string& path,
                                                                   std::string_view bytes);

// Creates `folder` with any missing parents; false when it does not exist
// afterwards.
bool EnsureFolder(const std::string& folder);

// Folder of the resolved executable file, with a trailing "/"; empty when
// it cannot be found.
std::string ExecutableFolder();

// The relay's TLS helper (src/tls), installed in the program's folder.
inline constexpr std::string_view kTlsHelperName = "quorvel-tls";

}  // namespace frame
