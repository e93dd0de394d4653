// The installation's keys: 32 random bytes each, in a file of _private.
// token.key seals and opens every security token (frame/token.h); audit.key
// chains the audit trail (frame/audit.h).
//
// The first process that needs the key creates it (mode 0600) under a
// temporary name and links it into place, so a concurrent process either
// finds the whole key or makes its own attempt and then reads the winner's.
// A log off that finds the revocation list full of live sessions replaces
// the key, which ends every session (frame/revocation.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace frame {

// The installation's 32-byte token key from `private_folder` (ends in "/"),
// created when missing. Throws std::runtime_error when the key can be
// neither read nor made, or the file is damaged.
std::string TokenKey(const std::string& private_folder);

// The installation's key files in _private, each made when first needed.
inline constexpr std::string_view kTokenKeyFile = "token.key";    // seals tokens
inline constexpr std::string_view kAuditKeyFile = "audit.key";    // chains the audit trail
inline constexpr std::string_view kFactorKeyFile = "factor.key";  // seals second factors

// The same for any key file of the installation: `file_name` in
// `private_folder`, created when missing.
std::string InstallationKey(const std::string& private_folder, std::string_view file_name);
// `bytes` as lower-case hex digits (two a byte).
std::string LowerHex(std::string_view bytes);
// The bytes that `hex` (an even number of hex digits, either case) spells;
// nothing when it holds anything else.
std::optional<std::string> BytesOfHex(std::string_view hex);

// A short name of `key` (32 hex digits, a BLAKE2b hash) that tells keys
// apart without revealing them; the revocation list names a retired key so.
std::string TokenKeyFingerprint(std::string_view key);

// Replaces the installation's key with a new random one (atomically: a
// concurrent reader gets the old key or the new one), which voids every
// token sealed so far. Throws std::runtime_error when it cannot be written.
void ReplaceTokenKey(const std::string& private_folder);

}  // namespace frame
