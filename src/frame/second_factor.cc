/*
 * Keeps each user's second factor as one sealed record and checks codes against it. Serialise and
 * Parse turn a SecondFactor into name=value lines and back. Save seals those lines under the
 * factor key and replaces the user's file, and Load reads the file and opens it. Check holds the
 * file's lock across Load, the test of the code and Save, so the spent step or recovery code is
 * written before the code counts. Any failure to read or write answers kStoreFailed, never
 * kAccepted.
 */
#include "frame/second_factor.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "crypto/otp.h"
#include "frame/sealed.h"
#include "frame/token_key.h"
#include "sys/files.h"
#include "sys/locked_file.h"
#include "text/text.h"

namespace frame {
namespace {

constexpr std::string_view kFolder = "factor/";
// A record holds a 20-byte secret and ten hashes: far below this.
constexpr std::size_t kMaxRecordBytes = 4096;
// Thirty-two symbols, each drawn evenly by randombytes_uniform, so a code of ten symbols holds 50
// bits.
constexpr std::string_view kRecoveryAlphabet = "abcdefghijkmnpqrstuvwxyz23456789";
constexpr std::size_t kRecoveryHalf = 5;

// The lines come in the order secret, enabled, last, then one recovery line per unused code; Parse
// accepts them in any order.
std::string Serialise(const SecondFactor& factor) {
  std::string text = "secret=" + LowerHex(factor.secret) +
                     "\nenabled=" + (factor.enabled ? "1" : "0") +
                     "\nlast=" + std::to_string(factor.last_used_step) + "\n";
  for (const std::string& hash : factor.recovery_hashes) text += "recovery=" + hash + "\n";
  return text;
}

std::optional<SecondFactor> Parse(std::string_view text) {
  SecondFactor factor;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without LF is still read; text then empties and the loop ends.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t equals = line.find('=');
    // A line without "=", an empty one included, makes the whole record unreadable, while a line
    // with an unknown name is skipped.
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view name = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    if (name == "secret") {
      auto secret = BytesOfHex(value);
      if (!secret) return std::nullopt;
      factor.secret = std::move(*secret);
    } else if (name == "enabled") {
      // Any value other than "1" reads as off.
      factor.enabled = value == "1";
    } else if (name == "last") {
      const auto step = text::ParseInteger(value, 0, INT64_MAX);
      if (!step) return std::nullopt;
      factor.last_used_step = *step;
    } else if (name == "recovery") {
      factor.recovery_hashes.emplace_back(value);
    }
  }
  // A record with no secret line, or with a secret of another length, is refused.
  if (factor.secret.size() != crypto::kOtpSecretBytes) return std::nullopt;
  return factor;
}

std::string KeyOf(const std::string& folder) { return InstallationKey(folder, kFactorKeyFile); }

// Takes the recovery code whose hash matches, looking at every one so that
// the time taken does not tell which.
bool SpendRecoveryCode(SecondFactor& factor, std::string_view code) {
  const std::string hash = RecoveryHash(code);
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < factor.recovery_hashes.size(); ++i) {
    const std::string& kept = factor.recovery_hashes[i];
    // The size check comes first so that sodium_memcmp never compares hashes of different lengths.
    // A match does not stop the loop, and with duplicate hashes the last index wins, so only one
    // entry is spent.
    if (kept.size() == hash.size() && sodium_memcmp(kept.data(), hash.data(), hash.size()) == 0)
      found = i;
  }
  if (!found) return false;
  // Erasing the hash is what stops the code from working twice, once Check has saved the record.
  factor.recovery_hashes.erase(factor.recovery_hashes.begin() +
                               static_cast<std::ptrdiff_t>(*found));
  return true;
}

bool LooksLikeTotp(std::string_view code) {
  // Exactly kOtpDigits digits is taken as a TOTP code; anything else, such as "abcde-fghij", goes
  // to the recovery codes.
  return code.size() == static_cast<std::size_t>(crypto::kOtpDigits) &&
         code.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::vector<std::string> NewRecoveryCodes() {
  std::vector<std::string> codes;
  for (int i = 0; i < kRecoveryCodeCount; ++i) {
    std::string code;
    for (std::size_t j = 0; j < 2 * kRecoveryHalf; ++j) {
      if (j == kRecoveryHalf) code += '-';
      code += kRecoveryAlphabet[randombytes_uniform(kRecoveryAlphabet.size())];
    }
    codes.push_back(std::move(code));
  }
  return codes;
}

std::string RecoveryHash(std::string_view code) {
  std::string normal;
  for (char c : code) {
    if (c == '-' || c == ' ') continue;
    // Only ASCII capitals are lowered, so "ABCDE-FGHJK" and "abcde fghjk" both hash as
    // "abcdefghjk".
    normal += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  // Unkeyed BLAKE2b of crypto_generichash_BYTES (32) bytes, kept as 64 hex digits.
  unsigned char hash[crypto_generichash_BYTES];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(normal.data()),
                     normal.size(), nullptr, 0);
  return LowerHex(std::string_view(reinterpret_cast<const char*>(hash), sizeof hash));
}

std::string SecondFactorStore::PathOf(std::string_view user) const {
  // The user id is lower-cased before the hex, so "Ann" and "ann" share the file "factor/616e6e",
  // and the file name holds only hex digits.
  return folder_ + std::string(kFolder) + LowerHex(text::LowerCase(std::string(user)));
}

std::expected<std::optional<SecondFactor>, std::string> SecondFactorStore::Load(
    std::string_view user) const {
  auto sealed = sys::ReadFile(PathOf(user), kMaxRecordBytes, {.no_follow = true});
  if (!sealed) {
    // A missing file is no error: the user has no factor, so the result is an empty optional.
    if (sealed.error().code == sys::ErrorCode::kSystem && sealed.error().number == ENOENT)
      return std::optional<SecondFactor>();
    return std::unexpected(sealed.error().message);
  }
  try {
    // A box that does not open and text that does not parse give the same message; KeyOf may
    // throw, and the catch below turns that into an error.
    const auto plain = Unseal(KeyOf(folder_), *sealed);
    const auto factor = plain ? Parse(*plain) : std::nullopt;
    if (!factor) return std::unexpected("The second factor of this user cannot be read.");
    return factor;
  } catch (const std::exception& error) {
    return std::unexpected(error.what());
  }
}

std::expected<void, std::string> SecondFactorStore::Save(std::string_view user,
                                                         const SecondFactor& factor) const {
  const std::string folder = folder_ + std::string(kFolder);
  // The folder is made on the first save, with access for its owner only; a folder that already
  // exists is fine.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(sys::FileError("write", folder, errno).message);
  }
  try {
    std::string plain = Serialise(factor);
    const std::string sealed = Seal(KeyOf(folder_), plain);
    // The plain lines hold the secret, so they are wiped once sealed; only the sealed form is
    // written.
    sodium_memzero(plain.data(), plain.size());
    auto written = sys::WriteFileAtomically(PathOf(user), sealed, {.mode = 0600});
    if (!written) return std::unexpected(written.error().message);
    return {};
  } catch (const std::exception& error) {
    return std::unexpected(error.what());
  }
}

std::expected<void, std::string> SecondFactorStore::Remove(std::string_view user) const {
  const std::string path = PathOf(user);
  // Removing a record that is not there counts as done.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(sys::FileError("remove", path, errno).message);
  }
  return {};
}

FactorCheck SecondFactorStore::Check(std::string_view user, std::string_view code,
                                     int64_t unix_seconds) const {
  auto lock = sys::LockedFile::Open(PathOf(user), /*create=*/false);
  if (!lock) {
    // With create=false a check never makes a file for a user who has none. ENOENT means no
    // factor, and any other failure to lock fails closed.
    return lock.error().number == ENOENT ? FactorCheck::kNotEnrolled : FactorCheck::kStoreFailed;
  }
  auto loaded = Load(user);
  if (!loaded) return FactorCheck::kStoreFailed;
  // A record that exists but is not enabled answers kNotEnrolled, the same as no record.
  if (!*loaded || !(*loaded)->enabled) return FactorCheck::kNotEnrolled;
  SecondFactor factor = std::move(**loaded);
  if (LooksLikeTotp(code)) {
    const auto step = crypto::VerifyTotp(factor.secret, code, unix_seconds, factor.last_used_step);
    if (!step) return FactorCheck::kRefused;
    // The step returned is stored, and the next check passes it back to VerifyTotp as the last
    // used step.
    factor.last_used_step = *step;
  } else if (!SpendRecoveryCode(factor, code)) {
    // A code of another shape that matches no unused recovery hash is refused without writing.
    return FactorCheck::kRefused;
  }
  // The use must be recorded before the code counts, or it could be used again.
  return Save(user, factor) ? FactorCheck::kAccepted : FactorCheck::kStoreFailed;
}

}  // namespace frame
