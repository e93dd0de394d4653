// The security token and the logged-on user of a request.
//
// A token carries the user id, the password and an expiry five minutes
// ahead, as the plain text  user 0x03 password 0x03 "yyyy-mm-dd hh:nn:ss" 0x03,
// sealed with libsodium's secretbox (XSalsa20-Poly1305) under the
// installation's key (frame/token_key.h). Token text: PercentEncode(Base64(
// nonce + box)). A changed, cut or foreign token reads as no token.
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
// still accepts a token.
inline constexpr DateTime kExpiryOffGrace = 0.5;

// A token for `user` and `password` (CurrentUser and CurrentPassword stand
// in for empty arguments), valid until now + five minutes.
std::string BuildSecurityToken(TWebModule1& module, std::string_view user,
                               std::string_view password);

// A fresh token for the logged-on user, for the links of the page being
// made: one sealing serves every link of the request while the user stays
// the same.
std::string PageToken(TWebModule1& module);

// "OK" when `token` (percent-decoded once more here; LastToken when empty)
// opens and has not expired; then CurrentUser and CurrentPassword are set.
// LastToken := the opened plain text. `ignore_expiry`: the expiry-off mode,
// which still refuses a token more than kExpiryOffGrace past its expiry.
// An expiry that is no number has long passed; one outside the calendar
// throws std::invalid_argument (the error page).
std::string DecodeSecurityToken(TWebModule1& module, std::string_view token, bool ignore_expiry);

// Reads the field "security" (content, else query), percent-decodes it and
// decodes it as above; sets ReturnAddress to the content field "origurl",
// else script name + path info, else the query field "origurl", and passes
// it through SafeReturnAddress.
std::string CheckSecurityToken(TWebModule1& module, const Request& request, bool ignore_expiry);

}  // namespace frame
