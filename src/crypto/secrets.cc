#include "crypto/secrets.h"

#include <optional>
#include <vector>

#include "crypto/rijndael.h"
#include "sys/files.h"

namespace crypto {
namespace {

// A key text is one short line; a file far longer is not one.
constexpr std::size_t kMaxKeyFileBytes = 64 << 10;

// The few ACI text rules these two operations need: lines end at CR LF, CR
// or LF; keys are case-blind; the first line of a key is the one read and
// replaced; an empty value removes the line; new keys go at the end.
using Lines = std::vector<std::string>;

Lines SplitLines(std::string_view text) {
  Lines lines;
  std::size_t start = 0;
  while (start < text.size()) {
    // A plain loop: find_first_of searches its set once per byte.
    std::size_t end = start;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    if (end == text.size()) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
  return lines;
}

std::string JoinLines(const Lines& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool HasKey(const std::string& line, std::string_view key) {
  const std::size_t eq = line.find('=');
  return eq != std::string::npos && SameKey(std::string_view(line).substr(0, eq), key);
}

std::optional<std::size_t> IndexOfKey(const Lines& lines, std::string_view key) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (HasKey(lines[i], key)) return i;
  }
  return std::nullopt;
}

std::string ValueOf(const Lines& lines, std::string_view key) {
  const auto i = IndexOfKey(lines, key);
  return i ? lines[*i].substr(lines[*i].find('=') + 1) : std::string();
}

void StoreValue(Lines& lines, std::string_view key, std::string_view value) {
  const auto i = IndexOfKey(lines, key);
  if (value.empty()) {
    if (i) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*i));
  } else if (i) {
    lines[*i] = std::string(key) + "=" + std::string(value);
  } else {
    lines.push_back(std::string(key) + "=" + std::string(value));
  }
}

void RemoveAllOf(Lines& lines, std::string_view key) {
  std::erase_if(lines, [key](const std::string& line) { return HasKey(line, key); });
}

// ECB, Small128, smMime under key_text; the cipher's errors propagate.
std::string Encrypt(std::string_view plain, std::string_view key_text) {
  TRijndael cipher;
  cipher.SetKey(key_text);
  std::string result = cipher.EncryptString(plain);
  cipher.Burn();
  return result;
}

std::string Decrypt(std::string_view protected_text, std::string_view key_text) {
  TRijndael cipher;
  cipher.SetKey(key_text);
  std::string result = cipher.DecryptString(protected_text);
  cipher.Burn();
  return result;
}

}  // namespace

std::string ReadSecretsKey(const std::string& program_folder) {
  auto read = sys::ReadFile(program_folder + "_private/aci.key", kMaxKeyFileBytes);
  if (!read) return {};
  std::string key = std::move(*read);
  // An editor's final line end is not part of the key.
  if (!key.empty() && key.back() == '\n') key.pop_back();
  if (!key.empty() && key.back() == '\r') key.pop_back();
  return key;
}

std::string ProtectSecrets(std::string_view text, std::string_view key_text) {
  Lines lines = SplitLines(text);
  std::string joined;
  bool any = false;
  for (std::size_t i = 0; i < kProtectedKeys.size(); ++i) {
    if (i > 0) joined += kSecretSeparator;
    const std::string value = ValueOf(lines, kProtectedKeys[i]);
    any = any || !value.empty();
    joined += value;
  }
  if (!any) return std::string(text);
  std::string protected_text;
  try {
    protected_text = Encrypt(joined, key_text);
  } catch (const EKeyError&) {
    // No usable key: keeping the plain lines is better than losing them.
    return std::string(text);
  }
  // Every line of a protected key goes, not just the first: a duplicate
  // would otherwise stay readable beside the "private" line.
  for (std::string_view key : kProtectedKeys) RemoveAllOf(lines, key);
  StoreValue(lines, kPrivateKey, protected_text);
  return JoinLines(lines);
}

std::string UnprotectSecrets(std::string_view text, std::string_view key_text) {
  Lines lines = SplitLines(text);
  const std::string protected_text = ValueOf(lines, kPrivateKey);
  if (protected_text.empty()) return std::string(text);
  std::string joined;
  try {
    joined = Decrypt(protected_text, key_text);
  } catch (const std::runtime_error&) {
    joined.clear();  // a value that does not decrypt holds no secrets
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i < kProtectedKeys.size() && start <= joined.size(); ++i) {
    std::size_t end = joined.find(kSecretSeparator, start);
    // The last field is the rest, separators and all.
    if (end == std::string::npos || i + 1 == kProtectedKeys.size()) end = joined.size();
    const std::string_view field = std::string_view(joined).substr(start, end - start);
    // A field holding a line break cannot be a line's value (only a wrong key
    // makes one); storing it would forge lines.
    if (!field.empty() && field.find_first_of("\r\n") == std::string_view::npos) {
      StoreValue(lines, kProtectedKeys[i], field);
    }
    start = end + 1;
  }
  StoreValue(lines, kPrivateKey, "");
  return JoinLines(lines);
}

}  // namespace crypto
