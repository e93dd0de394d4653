#include "frame/token.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "frame/factor_policy.h"
#include "frame/revocation.h"
#include "frame/sealed.h"
#include "frame/token_key.h"
#include "text/text.h"

namespace frame {
namespace {

constexpr char kSeparator = '\x03';
constexpr std::size_t kSessionIdBytes = 16;

using Session = TWebModule1::TokenCache::Session;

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

DateTime SessionLength(const TWebModule1& module) {
  return static_cast<DateTime>(module.ServerSettings.Number(SettingKey::kSessionHours)) / 24.0;
}

Session NewSession(TWebModule1& module, std::string_view user) {
  KeyOf(module);  // reading the key starts the crypto library, which the draw needs
  const DateTime now = module.Now();
  unsigned char id[kSessionIdBytes];
  randombytes_buf(id, sizeof id);
  // The logon is kept to the second, as the token writes it.
  const DateTime logon = ParseTimestamp(FormatTimestamp(now)).value_or(now);
  return {std::string(user), LowerHex(std::string_view(reinterpret_cast<char*>(id), sizeof id)),
          logon, std::nullopt};
}

// The plain text of a token text (Base64, percent-decoded); nullopt when it
// was changed, cut or sealed under another key.
std::optional<std::string> OpenToken(TWebModule1& module, std::string_view token_text) {
  auto plain = Unseal(KeyOf(module), text::Base64Decode(token_text));
  if (!plain) return std::nullopt;
  return plain->substr(0, plain->find('\0'));
}

// What an opened token says.
struct TokenFields {
  std::string user, password;
  DateTime expiry = 0;
  Session session;
};

bool IsSessionId(std::string_view id) {
  return id.size() == 2 * kSessionIdBytes && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The fields of `plain`; nullopt for a token without a session (the older
// form) or with one that does not read. The expiry reads as TokenExpiry
// reads it.
std::optional<TokenFields> ReadFields(std::string_view plain) {
  TokenFields fields;
  fields.user = text::FieldOf(plain, kSeparator, 1);
  fields.password = text::FieldOf(plain, kSeparator, 2);
  fields.expiry = TokenExpiry(text::FieldOf(plain, kSeparator, 3));
  const std::string id = text::FieldOf(plain, kSeparator, 4);
  const auto logon = ParseTimestamp(text::FieldOf(plain, kSeparator, 5));
  if (!IsSessionId(id) || !logon) return std::nullopt;
  fields.session = {fields.user, id, *logon, std::nullopt};
  return fields;
}

// The token of the request ("security", content else query), percent-decoded
// here and once more by its reader: a token escaped once (a link) and one
// escaped twice (a form field of a page) read the same.
std::string RequestToken(const Request& request) {
  std::string token = request.ContentField("security");
  if (token.empty()) token = request.QueryField("security");
  return text::PercentDecode(token);
}

// Whether the session of `fields` is over at `now`: past "sessionhours"
// after its logon, or logged off.
bool SessionOver(TWebModule1& module, const TokenFields& fields, DateTime now) {
  if (now > fields.session.logon + SessionLength(module)) return true;
  const RevocationList revoked(module.ServerSettings.PrivateFolder());
  return revoked.IsRevoked(fields.session.id, TokenKeyFingerprint(KeyOf(module)));
}

bool OpensWhileEnrolmentOwed(std::string_view path) {
  return text::SameText(path, "/Factor") || text::SameText(path, "/LogOff");
}

}  // namespace

std::string SealToken(TWebModule1& module, std::string& plain) {
  const std::string sealed = Seal(KeyOf(module), plain);
  sodium_memzero(plain.data(), plain.size());
  return text::PercentEncode(text::Base64Encode(sealed));
}

std::string BuildSecurityToken(TWebModule1& module, std::string_view user,
                               std::string_view password) {
  if (user.empty()) user = module.CurrentUser;
  if (password.empty()) password = module.CurrentPassword;
  const DateTime now = module.Now();
  Session& session = module.token_cache.session;
  if (session.id.empty() || session.user != user) session = NewSession(module, user);

  std::string plain(user);
  plain += kSeparator;
  plain += password;
  plain += kSeparator;
  plain += FormatTimestamp(session.expiry.value_or(now + kTokenLifetime));
  plain += kSeparator;
  plain += session.id;
  plain += kSeparator;
  plain += FormatTimestamp(session.logon);
  plain += kSeparator;
  return SealToken(module, plain);
}

std::string LogonToken(TWebModule1& module, std::string_view user, std::string_view password) {
  module.token_cache.session = NewSession(module, user);
  return BuildSecurityToken(module, user, password);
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
  module.SessionEnded = false;
  std::string token_text = text::PercentDecode(token);
  if (token_text.empty()) token_text = module.LastToken;
  if (token_text.empty()) return std::string();
  std::optional<std::string> plain = OpenToken(module, token_text);
  const auto ended = [&module] {
    module.SessionEnded = true;
    return std::string();
  };
  if (!plain) return ended();
  module.LastToken = std::move(*plain);

  const std::optional<TokenFields> fields = ReadFields(module.LastToken);
  if (!fields) return ended();
  const DateTime now = module.Now();
  const DateTime latest = ignore_expiry ? fields->expiry + kExpiryOffGrace : fields->expiry;
  if (now > latest || SessionOver(module, *fields, now)) {
    // The logon page's own token names nobody: no session to have ended.
    return fields->user.empty() ? std::string() : ended();
  }

  module.CurrentUser = fields->user;
  module.CurrentPassword = fields->password;
  module.token_cache.session = fields->session;
  if (now > fields->expiry) module.token_cache.session.expiry = fields->expiry;
  return module.CurrentUser.empty() ? std::string() : std::string("OK");
}

std::string CheckSecurityToken(TWebModule1& module, const Request& request, bool ignore_expiry) {
  std::string result = DecodeSecurityToken(module, RequestToken(request), ignore_expiry);
  if (result == "OK" && !OpensWhileEnrolmentOwed(request.PathInfo()) &&
      EnrolmentOwed(module, module.CurrentUser)) {
    // A manager who owes a second factor reaches enrolment and log off only.
    module.CurrentUser.clear();
    module.CurrentPassword.clear();
    result.clear();
  }

  std::string address = request.ScriptName() + request.PathInfo();
  const std::string form_address = request.ContentField("origurl");
  if (!form_address.empty()) address = form_address;
  if (address.empty()) address = request.QueryField("origurl");
  module.ReturnAddress = SafeReturnAddress(request, address);
  return result;
}

LogOff EndSession(TWebModule1& module, const Request& request) {
  const std::string token_text = text::PercentDecode(RequestToken(request));
  const std::optional<std::string> plain =
      token_text.empty() ? std::nullopt : OpenToken(module, token_text);
  const std::optional<TokenFields> fields = plain ? ReadFields(*plain) : std::nullopt;
  if (!fields) return {};
  // Listed even when the session looks over by "sessionhours": the setting
  // may be raised later, and must not bring a logged-off session back.
  const DateTime now = module.Now();

  const RevocationList revoked(module.ServerSettings.PrivateFolder());
  const auto outcome = revoked.Revoke(fields->session.id, now + kRevocationKept, now);
  if (!outcome) {
    throw std::runtime_error("Log off failed: " + outcome.error().message +
                             " You are still logged on.");
  }
  return {*outcome == RevokeOutcome::kRecorded ? LogOffOutcome::kLoggedOff
                                               : LogOffOutcome::kEverySessionEnded,
          fields->user};
}

}  // namespace frame
