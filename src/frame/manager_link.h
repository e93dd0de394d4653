// How actions reach the manager server: one opening, aimed by the settings
// and the module's connector, with a typed outcome.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "frame/web_module.h"
#include "manager/session.h"

namespace frame {

// Which of the manager's ports a conversation uses.
enum class ManagerPorts {
  kClient,             // "clientport"
  kReceive,            // "receiveport"
  kReceiveThenClient,  // the receive port; the client port when that fails
  // The client port; "recentclientport" (the last one that worked) when the
  // client port gives no usable answer. The manager's refusal is final.
  kClientThenRecent,
};

// A session aimed at the manager host ("myip") and `port`, with the
// module's connector and the link limits of the settings.
[[nodiscard]] manager::ManagerSession ManagerSessionFor(const TWebModule1& module, int port);

// Opens a conversation on `ports`, logging on as `logon` (none: greeting
// only). On failure nothing is left open.
[[nodiscard]] std::expected<manager::ManagerSession, manager::OpeningFailure> OpenManagerLink(
    const TWebModule1& module, ManagerPorts ports, const std::optional<manager::Logon>& logon);

// The logon of the user the security token names.
[[nodiscard]] manager::Logon AsCurrentUser(const TWebModule1& module);

// Whether `user_id` is this installation's manager: manager::IsManagerUser
// under the setting "mydomain". Every action that treats the manager apart
// asks this, and nothing else.
[[nodiscard]] bool IsManagerUser(const TWebModule1& module, std::string_view user_id);
// The same for the user the security token names.
[[nodiscard]] bool CurrentUserIsManager(const TWebModule1& module);
// The same for a page kept to the manager: a refusal goes to the audit
// trail (action "page refused", the page's path as detail), so that other
// users' attempts at manager pages are seen.
[[nodiscard]] bool AdmitManagerOnly(TWebModule1& module);

// The response page for a failed opening: a connection that went without a
// word is "Server Connection failure" (401); anything else shows the
// transcript, escaped (550).
[[nodiscard]] std::string FailedOpeningPage(TWebModule1& module,
                                            const manager::OpeningFailure& failure);

}  // namespace frame
