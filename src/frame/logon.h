// The logon action and the user's own entry point (see frame::ActionHandler
// for the form of a handler).
#pragma once

#include "frame/web_module.h"

namespace frame {

// "/DuzodorAraru": checks "email" and "passphrase" with a CRAM-MD5 logon on
// the manager server's client port; on success redirects to the return
// address with "security=" and a fresh token, else shows the logon page
// (or, with the word "duzodorararu" in the setting "debug", the server's
// reply, code 501). An empty pass phrase shows the logon page at once.
// A user with a second factor on (frame/factor_policy.h) gets the code page
// _private/factorcode.htm instead of the token; it posts "factorstep" (the
// sealed logon step, two minutes) and "code" back here, and an accepted
// code ends the logon as above. Codes are counted like pass phrases in the
// logon throttling. A manager who owes a second factor is sent to "/Factor".
void WebModule1LogonAction(TWebModule1& module, Request& request, Response& response,
                           bool& handled);

// "/LogOff": ends the session of the request's token (frame::EndSession),
// then shows the logon page saying so, returning to "/" (the first page). A revocation
// list that cannot be written is the error page: the session goes on.
void WebModule1LogOffAction(TWebModule1& module, Request& request, Response& response,
                            bool& handled);

// "/User": with a valid token, redirects to the logged-on user's own
// display page with a fresh token; without one, shows the logon page.
void WebModule1UserAction(TWebModule1& module, Request& request, Response& response, bool& handled);

// Answers with the logon page _private/password.htm.
void AnswerLogonPage(TWebModule1& module, Response& response);

}  // namespace frame
