// "/Factor": the logged-on user's second factor (frame/second_factor.h).
#pragma once

#include "frame/web_module.h"

namespace frame {

// Shows whether the user's second factor is on. Off (and the setting
// "secondfactor" not off): offers a new secret as a QR code and as text,
// sealed into the form ("pending"), and switches the factor on only when a
// code of it comes back ("do=enable", "code"); then shows ten recovery
// codes, once. On: "do=disable" with a current code switches it off. The
// manager also resets a mailbox user's factor ("do=reset", "user"), never
// a manager's (that is "quorvel.cgi --reset-factor" on the host). Changes
// come by POST only; each is audited.
void WebModule1FactorAction(TWebModule1& module, Request& request, Response& response,
                            bool& handled);

}  // namespace frame
