#include "frame/token_key.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace frame {
namespace {

constexpr std::string_view kKeyFileName = "token.key";

void InitialiseSodium() {
  if (sodium_init() < 0) throw std::runtime_error("Token: the crypto library cannot start.");
}

std::runtime_error KeyError(const std::string& path, std::string_view reason) {
  return std::runtime_error("Token key file \"" + path + "\": " + std::string(reason));
}

// The key when the file exists; nullopt when it does not. A file of another
// size is damaged (tokens could not be checked) and raises.
std::optional<std::string> ReadKeyFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw KeyError(path, std::strerror(errno));
  }
  char buffer[crypto_secretbox_KEYBYTES + 1];
  std::size_t size = 0;
  for (;;) {
    const ssize_t got = read(fd, buffer + size, sizeof buffer - size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    size += static_cast<std::size_t>(got);
    if (size == sizeof buffer) break;
  }
  close(fd);
  if (size != crypto_secretbox_KEYBYTES) throw KeyError(path, "not a key of 32 bytes.");
  return std::string(buffer, size);
}

// Writes a new key under a name of its own and links it to `path`; link()
// fails when another process got there first, whose key then counts.
void CreateKeyFile(const std::string& path) {
  char suffix[17];
  unsigned char noise[8];
  randombytes_buf(noise, sizeof noise);
  sodium_bin2hex(suffix, sizeof suffix, noise, sizeof noise);
  const std::string temporary = path + ".new." + suffix;
  const int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw KeyError(path, std::strerror(errno));
  unsigned char key[crypto_secretbox_KEYBYTES];
  crypto_secretbox_keygen(key);
  const bool written =
      write(fd, key, sizeof key) == static_cast<ssize_t>(sizeof key) && fsync(fd) == 0;
  sodium_memzero(key, sizeof key);
  close(fd);
  const int linked = written ? link(temporary.c_str(), path.c_str()) : -1;
  const int link_error = errno;
  unlink(temporary.c_str());
  if (!written) throw KeyError(path, "cannot be written.");
  if (linked != 0 && link_error != EEXIST) throw KeyError(path, std::strerror(link_error));
}

}  // namespace

std::string TokenKey(const std::string& private_folder) {
  InitialiseSodium();
  const std::string path = private_folder + std::string(kKeyFileName);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto key = ReadKeyFile(path)) return *key;
    CreateKeyFile(path);
  }
  throw KeyError(path, "cannot be created.");
}

}  // namespace frame
