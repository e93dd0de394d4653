#include "frame/token.h"

#include <sodium.h>

#include <stdexcept>

#include "frame/token_key.h"
#include "text/text.h"

namespace frame {
namespace {

constexpr char kSeparator = '\x03';

// The installation's key, read once per request.
const std::string& KeyOf(TWebModule1& module) {
  std::string& key = module.token_cache.key;
  if (key.empty()) key = TokenKey(module.ServerSettings.PrivateFolder());
  return key;
}

// The expiry of an opened token as a day count. The token's own stamp
// always reads; a stamp that is no number counts as 1899-12-30 (long
// expired), and one outside the calendar is a failure of the request.
DateTime TokenExpiry(std::string_view stamp) {
  const auto expiry = ParseTimestamp(stamp);
  if (expiry) return *expiry;
  if (expiry.error() == TimestampError::kNotANumber) return 0;
  throw std::invalid_argument("'" + std::string(stamp) + "' is not a valid date and time");
}

}  // namespace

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

  const std::string& key = KeyOf(module);
  std::string sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(sealed.data());
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                        reinterpret_cast<const unsigned char*>(key.data()));
  sodium_memzero(plain.data(), plain.size());
  return text::PercentEncode(text::Base64Encode(sealed));
}

std::string PageToken(TWebModule1& module) {
  TWebModule1::TokenCache& cached = module.token_cache;
  if (cached.token.empty() || cached.user != module.CurrentUser ||
      cached.password != module.CurrentPassword) {
    cached.user = module.CurrentUser;
    cached.password = module.CurrentPassword;
    cached.token = BuildSecurityToken(module, module.CurrentUser, module.CurrentPassword);
  }
  return cached.token;
}

std::string DecodeSecurityToken(TWebModule1& module, std::string_view token, bool ignore_expiry) {
  std::string token_text = text::PercentDecode(token);
  if (token_text.empty()) token_text = module.LastToken;
  if (token_text.empty()) return std::string();

  const std::string sealed = text::Base64Decode(token_text);
  constexpr std::size_t kOverhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
  if (sealed.size() < kOverhead) return std::string();
  const std::string& key = KeyOf(module);
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string plain(sealed.size() - kOverhead, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                 nonce + crypto_secretbox_NONCEBYTES,
                                 sealed.size() - crypto_secretbox_NONCEBYTES, nonce,
                                 reinterpret_cast<const unsigned char*>(key.data())) != 0) {
    return std::string();  // changed, cut or sealed under another key
  }
  module.LastToken = plain.substr(0, plain.find('\0'));

  const DateTime expiry = TokenExpiry(text::FieldOf(module.LastToken, kSeparator, 3));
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

}  // namespace frame
