// The security token and the logged-on user of a request.
//
// A token carries the user id, the password and an expiry five minutes
// ahead, as the plain text  user 0x03 password 0x03 "yyyy-mm-dd hh:nn:ss" 0x03,
// sealed with libsodium's secretbox (XSalsa20-Poly1305) under the
// installation's key _private/token.key. Token text: PercentEncode(Base64(
// nonce + box)). A changed, cut or foreign token reads as no token.
//
// The key file holds 32 random bytes. The first process that needs it
// creates it (mode 0600) under a temporary name and links it into place, so
// a concurrent process either finds the whole key or makes its own attempt
// and then reads the winner's.
#pragma once

#include <string>
#include <string_view>

#include "frame/clock.h"
#include "frame/web_module.h"

namespace frame {

// Token lifetime: five minutes.
inline constexpr DateTime kTokenLifetime = 1.0 / 288.0;
// How long past its expiry the expiry-off mode (data log, delivery history)
// still accepts a token.
inline constexpr DateTime kExpiryOffGrace = 0.5;

// The installation's 32-byte token key from `private_folder` (ends in "/"),
// created when missing. Throws std::runtime_error when the key can be
// neither read nor made, or the file is damaged.
std::string TokenKey(const std::string& private_folder);

// A token for `user` and `password` (CurrentUser and CurrentPassword stand
// in for empty arguments), valid until now + five minutes.
std::string BuildSecurityToken(TWebModule1& module, std::string_view user,
                               std::string_view password);

// "OK" when `token` (percent-decoded once more here; LastToken when empty)
// opens and has not expired; then CurrentUser and CurrentPassword are set.
// LastToken := the opened plain text. `ignore_expiry`: the expiry-off mode,
// which still refuses a token more than kExpiryOffGrace past its expiry.
std::string DecodeSecurityToken(TWebModule1& module, std::string_view token, bool ignore_expiry);

// Reads the field "security" (content, else query), percent-decodes it and
// decodes it as above; sets ReturnAddress to the content field "origurl",
// else script name + path info, else the query field "origurl", and passes
// it through SafeReturnAddress.
std::string CheckSecurityToken(TWebModule1& module, const Request& request, bool ignore_expiry);

// A return address that only leads inside this program: a relative path, or
// an absolute one that starts with the script name. Anything else (a scheme
// "x:", "//", a backslash, a control byte or blank) gives script name + path
// info of `request`.
std::string SafeReturnAddress(const Request& request, std::string_view address);

// "yyyy-mm-dd hh:nn:ss" (an optional ":zzz" of milliseconds) as a DateTime;
// 0 when a part is not a whole number (or the year lies outside 1..9999).
// Throws std::invalid_argument for values outside the calendar or the clock
// (month 13, hour 25).
DateTime ParseTimestamp(std::string_view text);

// Tag rows of the page templates: "security" (a fresh token for the
// logged-on user, the same one for every tag of the request while the user
// stays the same) and "origurl" (ReturnAddress, HTML-escaped).
std::string SecurityTag(TWebModule1& module);
std::string OrigUrlTag(TWebModule1& module);

}  // namespace frame
