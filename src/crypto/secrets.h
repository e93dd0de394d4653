// Protection of an account record's six secret values inside an ACI text.
// With protection the six values are joined (code-1 separator, fixed order),
// encrypted with TRijndael (ECB, Small128, smMime) under the installation's
// key text and stored as one line "private"=<protected text>.
//
// The key text is the whole content of <program folder>_private/aci.key.
// An empty key text means "no key": nothing is protected, and a "private"
// line reads as no secret values. Neither function raises.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace crypto {

// The protected keys, in the order of the joined text.
inline constexpr std::array<std::string_view, 6> kProtectedKeys = {"emailpassword",
                                                                   "zippassword",
                                                                   "currentkey",
                                                                   "delivery",
                                                                   "EncryptionCertificate.Password",
                                                                   "SigningCertificate.Password"};
inline constexpr std::string_view kPrivateKey = "private";
inline constexpr char kSecretSeparator = '\x01';

// The key text from program_folder + "_private/aci.key" (program_folder
// ends in "/"); a single trailing line end is not part of it. Empty when
// the file is missing or unreadable.
std::string ReadSecretsKey(const std::string& program_folder);

// Replaces the lines of the six keys (all lines of each key) by one
// "private" line at the end. Returns `text` unchanged when all six are
// empty, or when key_text is empty or unusable (the plain lines stay).
// Any other result is written as lines ending in CR LF.
std::string ProtectSecrets(std::string_view text, std::string_view key_text);

// Turns a "private" line back into plain lines: each non-empty field
// replaces the first line of its key or is appended; empty fields leave a
// plain line as it was; the "private" line is removed. A value that does not
// decrypt (or an empty key text) gives no fields. Returns `text` unchanged
// when it has no "private" value; else lines ending in CR LF.
std::string UnprotectSecrets(std::string_view text, std::string_view key_text);

}  // namespace crypto
