// The installation's keys: 32 random bytes each, in a file of _private.
// token.key seals and opens every security token (frame/token.h); audit.key
// chains the audit trail (frame/audit.h).
//
// The first process that needs the key creates it (mode 0600) under a
// temporary name and links it into place, so a concurrent process either
// finds the whole key or makes its own attempt and then reads the winner's.
#pragma once

#include <string>
#include <string_view>

namespace frame {

// The installation's 32-byte token key from `private_folder` (ends in "/"),
// created when missing. Throws std::runtime_error when the key can be
// neither read nor made, or the file is damaged.
std::string TokenKey(const std::string& private_folder);

// The same for any key file of the installation: `file_name` in
// `private_folder`, created when missing.
std::string InstallationKey(const std::string& private_folder, std::string_view file_name);

}  // namespace frame
