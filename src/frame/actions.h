// The frame's own action handlers (see frame::ActionHandler for the form).
#pragma once

#include "frame/web_module.h"

namespace frame {

// "/info": how the start-up went and where the accounts are; no logon.
void WebModule1CheckAction(TWebModule1& module, Request& request, Response& response,
                           bool& handled);
// "/Authorise" and "/Search": empty answers (200, text/html, no body).
void WebModule1AuthoriseMbAction(TWebModule1& module, Request& request, Response& response,
                                 bool& handled);
void WebModule1SearchAction(TWebModule1& module, Request& request, Response& response,
                            bool& handled);

}  // namespace frame
