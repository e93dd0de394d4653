// What every action that talks to the manager server shares.
#pragma once

#include <string>
#include <string_view>

#include "frame/web_module.h"
#include "manager/session.h"

namespace frame {
// The response page after an opening of the manager link that did not
// succeed: the server's refusal (its transcript, escaped; code 550, the
// session closed) or a connection that is gone (401). Empty when the
// session is open and ready for a command.
std::string FailedOpeningPage(TWebModule1& module, manager::ManagerSession& session,
                              std::string_view transcript);

}  // namespace frame
