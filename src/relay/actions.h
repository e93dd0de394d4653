// The relay's action handler (see frame::ActionHandler for the form).
#pragma once

#include "frame/web_module.h"
#include "relay/delivery.h"

namespace relay {

// "/RelaySecure": takes a posted secure message (whole, a segment, or
// compressed) and relays it by SMTP. Answers with the status line, a short
// text body and header lines that repeat what the reason phrase says
// (RelayAnswerBody, RelayAnswerHeaders), and writes one line about the
// request to standard error.
void WebModule1RelaySecureAction(frame::TWebModule1& module, frame::Request& request,
                                 frame::Response& response, bool& handled);

// The relay's settings read from the installation's settings list.
RelaySettings RelaySettingsFrom(const frame::Settings& settings);

}  // namespace relay
