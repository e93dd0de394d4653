// "/Config": the manager server's configuration, shown to the manager user
// and changed by the posted fields; the server's keys of its answer go into
// the settings file.
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/audit.h"
#include "frame/manager_link.h"
#include "frame/settings.h"
#include "frame/token.h"
#include "manager/session.h"
#include "monitor/actions.h"
#include "monitor/config.h"
#include "monitor/pages.h"
#include "text/text.h"

namespace monitor {
namespace {

// The page's message above the form: `html` is built here, its parts
// escaped; `ok` picks the look.
void SetMessage(frame::TWebModule1& module, const std::string& html, bool ok) {
  module.PageValues.Add("configmessage=" + html);
  module.PageValues.Add(std::string("configclass=") + (ok ? "ok" : "bad"));
}

// The form again with the values as posted, for a post that is not sent:
// the posted values come first, so they win over the settings.
std::string FormAgain(frame::TWebModule1& module, const frame::FieldList& fields) {
  for (const std::string_view field : fields) {
    const std::string name = text::TextBefore(field, "=");
    if (name.empty() || IsFormOnlyField(name)) continue;
    module.PageValues.Add(name + "=" + text::HtmlEscape(text::TextAfter(field, "=")));
  }
  CopySettingsToPageValues(module);
  return module.FillTemplate("ServerConfig.htm");
}

std::string RefusedPage(frame::TWebModule1& module, const frame::FieldList& fields,
                        const std::vector<RefusedValue>& refused) {
  std::string html = "<p>Nothing was sent to the manager server. Correct these values:</p><ul>";
  for (const RefusedValue& value : refused) {
    html += "<li><b>" + text::HtmlEscape(value.field) + "</b>: " + text::HtmlEscape(value.reason) +
            "</li>";
  }
  html += "</ul>";
  module.PageValues.Clear();
  SetMessage(module, html, false);
  return FormAgain(module, fields);
}

std::string ConfirmPage(frame::TWebModule1& module, const frame::FieldList& fields,
                        const std::string& address) {
  const std::string now = ManagerAddress(module.ServerSettings);
  module.PageValues.Clear();
  SetMessage(module,
             "<p>This changes where this program finds the manager server (host, receive port, "
             "client port) from <b>" +
                 text::HtmlEscape(now) + "</b> to <b>" + text::HtmlEscape(address) +
                 "</b>. If nothing answers there, no page reaches the manager server until the "
                 "settings file is corrected by hand. Nothing was sent yet: save again to "
                 "confirm.</p>",
             false);
  module.PageValues.Add("confirm=" + text::HtmlEscape(address));
  return FormAgain(module, fields);
}

// The posted values that the answer does not hold (trimmed, as the
// settings read them): the server did not take them.
std::string NotTaken(const frame::FieldList& fields, const frame::Settings& settings) {
  std::string names;
  for (const std::string_view field : fields) {
    const std::string name = text::TextBefore(field, "=");
    if (name.empty() || IsFormOnlyField(name)) continue;
    if (text::Trim(text::TextAfter(field, "=")) == text::Trim(settings.list.Value(name))) continue;
    if (!names.empty()) names += ", ";
    names += text::HtmlEscape(name);
  }
  return names;
}

// After the command was sent: takes the server's part of the answer into
// the settings, saves them and makes the page. *verdict is the status line.
std::string ConfigPage(frame::TWebModule1& module, manager::ManagerSession& session,
                       const frame::FieldList& fields, std::string* verdict) {
  const std::string status = ReadStatusLine(session);
  *verdict = status;
  const bool posted = PostsChanges(fields);
  if (!manager::IsOkReply(status)) {
    const std::string prefix =
        posted ? "The configuration was not saved. The manager server answered: " : "";
    return module.ResponsePage(prefix + text::HtmlEscape(status), 550);
  }
  const auto lines = session.ReadDataLines();
  if (!lines) return module.ResponsePage("Server communication error.", 301);
  frame::Settings& settings = module.ServerSettings;
  settings.list = MergeConfiguration(settings.list, *lines);
  // Kept only while the configured client port is not the one that works.
  const bool other_port = settings.Port(frame::SettingKey::kClientPort) != session.port();
  settings.SetValue(frame::SettingKey::kRecentClientPort,
                    other_port ? std::to_string(session.port()) : "");
  if (const auto saved = frame::SaveSettings(settings); !saved) {
    return module.ResponsePage("Start dir is \"" + text::HtmlEscape(settings.program_folder) +
                                   "\"" + text::HtmlEscape(saved.error()),
                               550);
  }
  module.PageValues.Clear();
  if (posted) {
    const std::string not_taken = NotTaken(fields, settings);
    if (not_taken.empty()) {
      SetMessage(module, "<p>Configuration saved.</p>", true);
    } else {
      SetMessage(module,
                 "<p>Configuration saved, but the manager server did not take the values of: " +
                     not_taken + ".</p>",
                 false);
    }
  }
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

// Sends the command and answers with the server's configuration.
std::string SendAndShow(frame::TWebModule1& module, const frame::Request& request,
                        const std::string& command) {
  const frame::FieldList& fields = request.ContentFields();
  const std::string changed = ChangedKeys(fields, module.ServerSettings.list);
  auto session = frame::OpenManagerLink(module, frame::ManagerPorts::kClientThenRecent,
                                        frame::AsCurrentUser(module));
  if (!session) return frame::FailedOpeningPage(module, session.error());
  session->SendLine(command);
  std::string verdict = "no answer";
  std::string page;
  try {
    page = ConfigPage(module, *session, fields, &verdict);
  } catch (const std::exception& failure) {
    page = module.ResponsePage("Retrieve Config failed  " + text::HtmlEscape(failure.what()), 501);
  }
  if (PostsChanges(fields)) Audit(module, request, changed, verdict);
  session->CloseManagerSession();
  return page;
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
  if (!command) return response.SetContent(UnsendablePage(module, command.error()));
  if (const auto refused = CheckConfigValues(fields); !refused.empty()) {
    return response.SetContent(RefusedPage(module, fields, refused));
  }
  if (const auto address = NewManagerAddress(fields, module.ServerSettings);
      address && text::Trim(fields.Value(kConfirmField)) != *address) {
    return response.SetContent(ConfirmPage(module, fields, *address));
  }
  response.SetContent(SendAndShow(module, request, *command));
}

}  // namespace monitor
