#include "frame/token.h"

#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "sys/files.h"
#include "text/text.h"

namespace frame {
namespace {

constexpr char kSeparator = '\x03';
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
  auto key = sys::ReadFile(path, crypto_secretbox_KEYBYTES, {.no_follow = true});
  if (!key && key.error().code == sys::ErrorCode::kSystem) {
    if (key.error().number == ENOENT) return std::nullopt;
    throw KeyError(path, std::strerror(key.error().number));
  }
  if (!key || key->size() != crypto_secretbox_KEYBYTES) {
    throw KeyError(path, "not a key of 32 bytes.");
  }
  return std::move(*key);
}

// Writes a new key beside `path` and links it into place; when another
// process got there first, its key counts.
void CreateKeyFile(const std::string& path) {
  unsigned char key[crypto_secretbox_KEYBYTES];
  crypto_secretbox_keygen(key);
  auto written = sys::WriteFileAtomically(
      path, std::string_view(reinterpret_cast<const char*>(key), sizeof key),
      {.mode = 0600, .overwrite = false});
  sodium_memzero(key, sizeof key);
  if (!written && written.error().code != sys::ErrorCode::kExists) {
    throw KeyError(path, std::strerror(written.error().number));
  }
}

std::optional<int64_t> Part(std::string_view text, int64_t min, int64_t max) {
  return text::ParseInteger(text, min, max);
}

// Fields 1 to N of `text` split at `separator`, each as FieldOf gives it,
// found in one pass.
template <size_t N>
std::array<std::string_view, N> FirstFields(std::string_view text, char separator) {
  std::array<std::string_view, N> fields{};
  size_t start = 0;
  for (size_t i = 0; i < N && !text.empty(); ++i) {
    const size_t end = text.find(separator, start);
    fields[i] = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return fields;
}

// The parts as ParseTimestamp reads them, for the stamps of the event log
// and of tokens: "yyyy-mm-dd hh:nn:ss", optionally ":mmm", every part its
// digits at its place. Anything else (and year 0) is left to the general
// reading, which gives the same parts for these forms.
std::optional<DateTimeParts> ReadCanonicalStamp(std::string_view text) {
  if (text.size() != 19 && text.size() != 23) return std::nullopt;
  static constexpr std::string_view kShape = "0000-00-00 00:00:00:000";
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == '0' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  auto number = [text](size_t at, size_t length) {
    int value = 0;
    for (size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  const DateTimeParts parts{number(0, 4),  number(5, 2),  number(8, 2),
                            number(11, 2), number(14, 2), number(17, 2),
                            text.size() == 23 ? number(20, 3) : 0};
  if (parts.year == 0) return std::nullopt;
  return parts;
}

// The day count of the parts, or std::invalid_argument naming the text.
DateTime EncodeStamp(std::string_view text, const DateTimeParts& parts) {
  const auto value = EncodeDateTime(parts);
  if (!value) {
    throw std::invalid_argument("'" + std::string(text) + "' is not a valid date and time");
  }
  return *value;
}

DateTime ParseAnyTimestamp(std::string_view text) {
  // Views, not copies: the event log pages read a stamp for every line.
  const size_t blank = text.find(' ');
  const std::string_view date = text.substr(0, blank);
  const std::string_view time =
      blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
  constexpr int64_t kWide = 1'000'000'000;
  const auto date_fields = FirstFields<3>(date, '-');
  const auto time_fields = FirstFields<4>(time, ':');
  const auto year = Part(date_fields[0], 1, 9999);
  const auto month = Part(date_fields[1], -kWide, kWide);
  const auto day = Part(date_fields[2], -kWide, kWide);
  const auto hour = Part(time_fields[0], -kWide, kWide);
  const auto minute = Part(time_fields[1], -kWide, kWide);
  const auto second = Part(time_fields[2], -kWide, kWide);
  const std::string_view millis_text = time_fields[3];
  const auto millis =
      millis_text.empty() ? std::optional<int64_t>(0) : Part(millis_text, -kWide, kWide);
  if (!year || !month || !day || !hour || !minute || !second || !millis) return 0;
  return EncodeStamp(text, {static_cast<int>(*year), static_cast<int>(*month),
                            static_cast<int>(*day), static_cast<int>(*hour),
                            static_cast<int>(*minute), static_cast<int>(*second),
                            static_cast<int>(*millis)});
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

std::string BuildSecurityToken(TWebModule1& module, std::string_view user,
                               std::string_view password) {
  if (user.empty()) user = module.CurrentUser;
  if (password.empty()) password = module.CurrentPassword;
  std::string plain(user);
  plain += kSeparator;
  plain += password;
  plain += kSeparator;
  plain += FormatTimestamp(module.Now() + kTokenLifetime);
  plain += kSeparator;

  const std::string key = TokenKey(module.ServerSettings.PrivateFolder());
  std::string sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(sealed.data());
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                        reinterpret_cast<const unsigned char*>(key.data()));
  sodium_memzero(plain.data(), plain.size());
  return text::PercentEncode(text::Base64Encode(sealed));
}

std::string DecodeSecurityToken(TWebModule1& module, std::string_view token, bool ignore_expiry) {
  std::string token_text = text::PercentDecode(token);
  if (token_text.empty()) token_text = module.LastToken;
  if (token_text.empty()) return std::string();

  const std::string sealed = text::Base64Decode(token_text);
  constexpr std::size_t kOverhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
  if (sealed.size() < kOverhead) return std::string();
  const std::string key = TokenKey(module.ServerSettings.PrivateFolder());
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string plain(sealed.size() - kOverhead, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                 nonce + crypto_secretbox_NONCEBYTES,
                                 sealed.size() - crypto_secretbox_NONCEBYTES, nonce,
                                 reinterpret_cast<const unsigned char*>(key.data())) != 0) {
    return std::string();  // changed, cut or sealed under another key
  }
  module.LastToken = plain.substr(0, plain.find('\0'));

  const DateTime expiry = ParseTimestamp(text::FieldOf(module.LastToken, kSeparator, 3));
  const DateTime latest = ignore_expiry ? expiry + kExpiryOffGrace : expiry;
  if (module.Now() > latest) return std::string();
  module.CurrentUser = text::FieldOf(module.LastToken, kSeparator, 1);
  module.CurrentPassword = text::FieldOf(module.LastToken, kSeparator, 2);
  return module.CurrentUser.empty() ? std::string() : std::string("OK");
}

std::string CheckSecurityToken(TWebModule1& module, const Request& request, bool ignore_expiry) {
  std::string token = request.ContentField("security");
  if (token.empty()) token = request.QueryField("security");
  // Decoded here and once more in DecodeSecurityToken: a token escaped once
  // (a link) and one escaped twice (a form field of a page) read the same.
  const std::string result = DecodeSecurityToken(module, text::PercentDecode(token), ignore_expiry);

  std::string address = request.ScriptName() + request.PathInfo();
  const std::string form_address = request.ContentField("origurl");
  if (!form_address.empty()) address = form_address;
  if (address.empty()) address = request.QueryField("origurl");
  module.ReturnAddress = SafeReturnAddress(request, address);
  return result;
}

std::string SafeReturnAddress(const Request& request, std::string_view address) {
  const std::string own = request.ScriptName() + request.PathInfo();
  // Browsers drop blanks and control bytes inside a URL and read "\" as
  // "/", which would turn "/\t/x" or "/\x" into another site's "//x".
  if (text::HasControl(address) || address.find_first_of(" \\") != std::string_view::npos) {
    return own;
  }
  if (address.starts_with("//")) return own;
  const std::size_t colon = address.find(':');
  if (colon != std::string_view::npos && colon < address.find_first_of("/?#")) return own;
  if (address.starts_with("/")) {
    const std::string script = request.ScriptName();
    if (script.empty() || !address.starts_with(script)) return own;
    const std::string_view rest = address.substr(script.size());
    if (!rest.empty() && rest.find_first_of("/?#") != 0) return own;
  }
  return std::string(address);
}

DateTime ParseTimestamp(std::string_view text) {
  const std::optional<DateTimeParts> parts = ReadCanonicalStamp(text);
  if (!parts) return ParseAnyTimestamp(text);
  return EncodeStamp(text, *parts);
}

std::string SecurityTag(TWebModule1& module) {
  TWebModule1::PageToken& cached = module.page_token;
  if (cached.token.empty() || cached.user != module.CurrentUser ||
      cached.password != module.CurrentPassword) {
    cached = {module.CurrentUser, module.CurrentPassword,
              BuildSecurityToken(module, module.CurrentUser, module.CurrentPassword)};
  }
  return cached.token;
}

std::string OrigUrlTag(TWebModule1& module) { return text::HtmlEscape(module.ReturnAddress); }

}  // namespace frame
