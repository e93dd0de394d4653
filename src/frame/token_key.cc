/*
 * Reads, creates, fingerprints and replaces the installation's secret key files. InstallationKey
 * first reads the key file; when it is missing, it writes a new random key and then reads it
 * again. Creation never overwrites, so concurrent processes all end up with the first key that was
 * linked. ReplaceTokenKey is the only path that overwrites a key. Every public entry point that
 * uses libsodium first calls InitialiseSodium.
 */
#include "frame/token_key.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "sys/files.h"

namespace frame {
namespace {


// sodium_init returns 1 when the library has already started, so calling this before each use is
// harmless; only a negative result means failure.
void InitialiseSodium() {
  if (sodium_init() < 0) throw std::runtime_error("Keys: the crypto library cannot start.");
}

std::runtime_error KeyError(const std::string& path, std::string_view reason) {
  return std::runtime_error("Key file \"" + path + "\": " + std::string(reason));
}

// The key when the file exists; nullopt when it does not. A file of another
// size is damaged (tokens could not be checked) and raises.
std::optional<std::string> ReadKeyFile(const std::string& path) {
  // The key is read without following a symbolic link.
  auto key = sys::ReadFile(path, crypto_secretbox_KEYBYTES, {.no_follow = true});
  // Only a missing file (ENOENT) means "not made yet". Any other system error raises, because
  // making a new key would void every token.
  if (!key && key.error().code == sys::ErrorCode::kSystem) {
    if (key.error().number == ENOENT) return std::nullopt;
    throw KeyError(path, std::strerror(key.error().number));
  }
  // A readable file of any size other than 32 bytes is treated as damaged, not replaced.
  if (!key || key->size() != crypto_secretbox_KEYBYTES) {
    throw KeyError(path, "not a key of 32 bytes.");
  }
  return std::move(*key);
}

// Writes a new key beside `path` and moves it into place. Without
// `overwrite` it is linked, so when another process got there first, its
// key counts.
void WriteNewKeyFile(const std::string& path, bool overwrite) {
  unsigned char key[crypto_secretbox_KEYBYTES];
  crypto_secretbox_keygen(key);
  auto written = sys::WriteFileAtomically(
      path, std::string_view(reinterpret_cast<const char*>(key), sizeof key),
      {.mode = 0600, .overwrite = overwrite});
  // The key bytes are wiped from the stack whether or not the write succeeded.
  sodium_memzero(key, sizeof key);
  // kExists means another process linked its key first. The caller then reads that key.
  if (!written && written.error().code != sys::ErrorCode::kExists) {
    throw KeyError(path, std::strerror(written.error().number));
  }
}

}  // namespace

std::string TokenKey(const std::string& private_folder) {
  return InstallationKey(private_folder, kTokenKeyFile);
}

std::string InstallationKey(const std::string& private_folder, std::string_view file_name) {
  InitialiseSodium();
  const std::string path = private_folder + std::string(file_name);
  // Attempt 0 reads the key or writes one, and attempt 1 reads it back. A file that is still
  // missing after the second write raises.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto key = ReadKeyFile(path)) return *key;
    WriteNewKeyFile(path, /*overwrite=*/false);
  }
  throw KeyError(path, "cannot be created.");
}

std::string LowerHex(std::string_view bytes) {
  // sodium_bin2hex writes a closing NUL, so the buffer has one extra byte, which pop_back drops.
  // For example, 16 bytes give 33 characters, then 32 digits.
  std::string hex(2 * bytes.size() + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                 bytes.size());
  hex.pop_back();
  return hex;
}

std::optional<std::string> BytesOfHex(std::string_view hex) {
  std::string bytes(hex.size() / 2, '\0');
  std::size_t length = 0;
  // An odd length is refused before decoding. A non-hex character makes the decode fail or leaves
  // length short of bytes.size(), so "0g" yields nullopt.
  if (hex.size() % 2 != 0 ||
      sodium_hex2bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), hex.data(),
                     hex.size(), nullptr, &length, nullptr) != 0 ||
      length != bytes.size()) {
    return std::nullopt;
  }
  return bytes;
}

std::string TokenKeyFingerprint(std::string_view key) {
  InitialiseSodium();
  // An unkeyed 16-byte BLAKE2b hash gives 32 hex digits and never exposes the key itself.
  unsigned char hash[16];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(key.data()),
                     key.size(), nullptr, 0);
  return LowerHex(std::string_view(reinterpret_cast<const char*>(hash), sizeof hash));
}

void ReplaceTokenKey(const std::string& private_folder) {
  InitialiseSodium();
  // Overwriting here, unlike creation, is what makes every token sealed so far unreadable.
  WriteNewKeyFile(private_folder + std::string(kTokenKeyFile), /*overwrite=*/true);
}

}  // namespace frame
