// "/Config": the manager server's configuration, shown to the manager user
// and changed by the posted fields; the answer becomes the settings file.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "frame/manager_link.h"
#include "frame/audit.h"
#include "frame/settings.h"
#include "frame/token.h"
#include "manager/session.h"
#include "monitor/actions.h"
#include "monitor/config.h"
#include "monitor/pages.h"
#include "text/text.h"

namespace monitor {
namespace {

// After the command was sent: takes the configuration as the settings,
// saves it and makes the page. Returns the page; *verdict is the status line.
std::string ConfigPage(frame::TWebModule1& module, manager::ManagerSession& session,
                       std::string* verdict) {
  const std::string status = ReadStatusLine(session);
  *verdict = status;
  if (!manager::IsOkReply(status)) return module.ResponsePage(text::HtmlEscape(status), 550);
  const auto lines = session.ReadDataLines();
  if (!lines) return module.ResponsePage("Server communication error.", 301);
  frame::Settings& settings = module.ServerSettings;
  settings.list.Assign(*lines);
  const std::string port = std::to_string(session.port());
  if (settings.Port(frame::SettingKey::kClientPort) != session.port()) {
    settings.SetValue(frame::SettingKey::kRecentClientPort, port);
  }
  if (const auto saved = frame::SaveSettings(settings); !saved) {
    return module.ResponsePage("Start dir is \"" + text::HtmlEscape(settings.program_folder) +
                                   "\"" + text::HtmlEscape(saved.error()),
                               550);
  }
  module.PageValues.Clear();
  CopySettingsToPageValues(module);
  return module.FillTemplate("ServerConfig.htm");
}

void Audit(frame::TWebModule1& module, const frame::Request& request, std::string_view keys,
           std::string_view verdict) {
  const frame::AuditEntry entry{module.CurrentUser, request.RemoteHost(), "config", "",
                                std::string(verdict), std::string(keys)};
  // The server has answered; a trail that cannot be written does not undo that.
  (void)frame::AppendAudit(module.ServerSettings, module.Now(), entry);
}

}  // namespace

void WebModule1SvrConfigAction(frame::TWebModule1& module, frame::Request& request,
                               frame::Response& response, bool& handled) {
  handled = true;
  const bool valid = frame::CheckSecurityToken(module, request, /*ignore_expiry=*/false) == "OK";
  if (!valid || module.CurrentPassword.empty()) {
    // A logon comes back to the page alone, never to a change.
    module.ReturnAddress = "Config";
    response.SetContent(module.FillTemplate("password.htm"));
    return;
  }
  if (!frame::AdmitManagerOnly(module)) {
    response.SetContent(module.ResponsePage(
        "Only Manager user can view or modify server configuration.", 450));
    return;
  }
  const frame::FieldList& fields = request.ContentFields();
  const auto command = ConfigCommand(fields);
  if (!command) {
    response.SetContent(UnsendablePage(module, command.error()));
    return;
  }
  const std::string changed = ChangedKeys(fields, module.ServerSettings.list);
  const bool posted = std::any_of(fields.begin(), fields.end(), [](std::string_view field) {
    return !text::SameText(text::TextBefore(field, "="), "security");
  });
  auto session = frame::OpenManagerLink(module, frame::ManagerPorts::kClientThenRecent,
                                       frame::AsCurrentUser(module));
  if (!session) return response.SetContent(frame::FailedOpeningPage(module, session.error()));
  session->SendLine(*command);
  std::string verdict = "no answer";
  try {
    response.SetContent(ConfigPage(module, *session, &verdict));
  } catch (const std::exception& failure) {
    response.SetContent(module.ResponsePage(
        "Retrieve Config failed  " + text::HtmlEscape(failure.what()), 501));
  }
  if (posted) Audit(module, request, changed, verdict);
  session->CloseManagerSession();
}

}  // namespace monitor
