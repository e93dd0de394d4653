// The installation's token key: 32 random bytes in _private/token.key that
// seal and open every security token (frame/token.h).
//
// The first process that needs the key creates it (mode 0600) under a
// temporary name and links it into place, so a concurrent process either
// finds the whole key or makes its own attempt and then reads the winner's.
#pragma once

#include <string>

namespace frame {

// The installation's 32-byte token key from `private_folder` (ends in "/"),
// created when missing. Throws std::runtime_error when the key can be
// neither read nor made, or the file is damaged.
std::string TokenKey(const std::string& private_folder);

}  // namespace frame
