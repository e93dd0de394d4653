// The security token and the logged-on user of a request.
//
// A token carries the user id, the password, an expiry five minutes ahead,
// and the session it belongs to, as the plain text
//   user 0x03 password 0x03 expiry 0x03 session 0x03 logon 0x03
// where expiry and logon are "yyyy-mm-dd hh:nn:ss" and session is 32 hex
// digits drawn at the logon. It is sealed with libsodium's secretbox
// (XSalsa20-Poly1305) under the installation's key (frame/token_key.h).
// Token text: PercentEncode(Base64(nonce + box)). A changed, cut or foreign
// token reads as no token; so does one of the older form (user, password
// and expiry only): it names no session, so no log off could end it.
//
// Every page renews the token for five more minutes, but a session ends
// "sessionhours" after its logon however often it was renewed, and at once
// when it is logged off (frame/revocation.h).
#pragma once

#include <string>
#include <string_view>

#include "frame/clock.h"
#include "frame/return_address.h"  // CheckSecurityToken's return address
#include "frame/web_module.h"

namespace frame {

// Token lifetime: five minutes.
inline constexpr DateTime kTokenLifetime = 1.0 / 288.0;
// How long past its expiry the expiry-off mode (data log, delivery history)
// still accepts a token; never past the end of its session.
inline constexpr DateTime kExpiryOffGrace = 0.5;
// How long a log off is remembered: past it, no token of the session sealed
// before the log off passes any check. The hour covers a request that
// opened a token just before the log off and seals its page's tokens after
// it.
inline constexpr DateTime kRevocationKept = kTokenLifetime + kExpiryOffGrace + 1.0 / 24.0;

// A token for `user` and `password` (CurrentUser and CurrentPassword stand
// in for empty arguments), valid until now + five minutes. It continues the
// session of the token the request came with when that was `user`'s, else
// it starts a session. In the expiry-off mode with an expired token the
// new token keeps that token's expiry, so a page reached through the grace
// hands out no fresh logon.
std::string BuildSecurityToken(TWebModule1& module, std::string_view user,
                               std::string_view password);

// `plain` sealed under the installation's key, in the token's text form;
// `plain` is wiped. The last step of BuildSecurityToken (tests seal texts
// of their own with it).
std::string SealToken(TWebModule1& module, std::string& plain);

// The token of a logon that just succeeded: always a new session.
std::string LogonToken(TWebModule1& module, std::string_view user, std::string_view password);

// A token for the logged-on user, for the links of the page being made:
// one sealing serves every link of the request while the user stays the
// same.
std::string PageToken(TWebModule1& module);

// The one check of a token. "OK" when `token` (percent-decoded once more
// here; LastToken when empty) opens, has the current form, has not expired,
// lies within "sessionhours" of its logon and its session has not been
// logged off; then CurrentUser and CurrentPassword are set. LastToken := the
// opened plain text. `ignore_expiry`: the expiry-off mode, which still
// refuses a token more than kExpiryOffGrace past its expiry. An expiry that
// is no number has long passed; one outside the calendar throws
// std::invalid_argument (the error page), and so does a revocation list that
// cannot be read (std::runtime_error). SessionEnded tells whether a token
// was given that names somebody and opens no session (the logon page then
// says so).
std::string DecodeSecurityToken(TWebModule1& module, std::string_view token, bool ignore_expiry);

// Reads the field "security" (content, else query), percent-decodes it and
// decodes it as above; sets ReturnAddress to the content field "origurl",
// else script name + path info, else the query field "origurl", and passes
// it through SafeReturnAddress.
// While the setting "secondfactor" requires the manager's second factor and
// the manager has none, the manager's token opens "/Factor" and "/LogOff"
// only: elsewhere it reads as no token (frame/factor_policy.h).
std::string CheckSecurityToken(TWebModule1& module, const Request& request, bool ignore_expiry);

// What a log off did.
enum class LogOffOutcome {
  kNoSession,          // the request has no token that opens and names a
                       // session: nothing to end
  kLoggedOff,          // its session is listed as ended
  kEverySessionEnded,  // the list was full: the token key was replaced
};

struct LogOff {
  LogOffOutcome outcome = LogOffOutcome::kNoSession;
  std::string user;  // whose session it was; empty for kNoSession
};

// Ends the session of the request's token (read as CheckSecurityToken reads
// it), whatever the token's own expiry: another tab may hold a newer token
// of the same session. Sets no user. Throws std::runtime_error when the
// revocation list cannot be written: the session then goes on, and the
// error page must say so.
[[nodiscard]] LogOff EndSession(TWebModule1& module, const Request& request);

}  // namespace frame
