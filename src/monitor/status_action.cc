// "/Status": service states from the manager server's "status" command.
#include <exception>
#include <string>

#include "frame/clock.h"
#include "frame/manager_link.h"
#include "frame/token.h"
#include "manager/session.h"
#include "monitor/actions.h"
#include "monitor/pages.h"
#include "text/text.h"

namespace monitor {
namespace {

// What the page shows when the server cannot be reached. The client
// service has no code value then.
constexpr const char* kStoppedValues[] = {"client=Stopped", "messenger=Stopped",
                                          "control=Stopped", "controlcode=1", "messengercode=1"};

// Bounds of "refresh": often enough to watch a restart, never a load.
constexpr int64_t kLeastRefresh = 10;
constexpr int64_t kMostRefresh = 3600;

// "Messenger=2,Running,..." -> messenger=Running and messengercode=2.
void AddServiceLine(frame::ValueList& values, std::string_view line) {
  const std::string name = text::LowerCase(text::TextBefore(line, "="));
  const std::string state = text::TextBefore(text::TextAfter(line, ","), ",");
  const std::string code = text::TextBefore(text::TextAfter(line, "="), ",");
  values.Add(name + "=" + text::HtmlEscape(state));
  values.Add(name + "code=" + text::HtmlEscape(code));
}

// The page's own values after the settings: when it was taken, and the
// seconds after which it looks again ("refresh" within bounds, else none).
void AddTakenValues(frame::TWebModule1& module, const frame::Request& request) {
  module.PageValues.Add("statustime=" + frame::FormatTimestamp(module.Now()));
  const auto seconds = text::ParseInteger(request.Field("refresh"), kLeastRefresh, kMostRefresh);
  if (seconds) module.PageValues.Add("statusrefresh=" + std::to_string(*seconds));
}

// Reads the answer to "status" and makes the page.
std::string StatusPage(frame::TWebModule1& module, const frame::Request& request,
                       manager::ManagerSession& session) {
  const std::string status = ReadStatusLine(session);
  if (!manager::IsOkReply(status)) return module.ResponsePage(text::HtmlEscape(status), 550);
  module.PageValues.Clear();
  CopySettingsToPageValues(module);
  AddTakenValues(module, request);
  const auto services = session.ReadDataLines();
  if (!services) return module.ResponsePage("Server communication error.", 301);
  for (const std::string& line : *services) AddServiceLine(module.PageValues, line);
  return module.FillTemplate("status.htm");
}

}  // namespace

void WebModule1StatusAction(frame::TWebModule1& module, frame::Request& request,
                            frame::Response& response, bool& handled) {
  handled = true;
  // The page needs no logon, but a logged-on user reaching it keeps the
  // logon: its links carry the user's token and offer the log off.
  (void)frame::CheckSecurityToken(module, request, /*ignore_expiry=*/false);
  auto session =
      frame::OpenManagerLink(module, frame::ManagerPorts::kReceiveThenClient, std::nullopt);
  if (!session) {
    if (session.error().transcript.empty()) {
      response.SetContent(module.ResponsePage("Server Connection failure", 401));
      return;
    }
    // Neither port answers: the services are shown as stopped.
    CopySettingsToPageValues(module);
    AddTakenValues(module, request);
    for (const char* value : kStoppedValues) module.PageValues.Add(value);
    response.SetContent(module.FillTemplate("status.htm"));
    return;
  }
  session->SendLine("status");
  try {
    response.SetContent(StatusPage(module, request, *session));
  } catch (const std::exception& failure) {
    response.SetContent(module.ResponsePage(
        "Retrieve Status failed  " + text::HtmlEscape(failure.what()), 501));
  }
  session->CloseManagerSession();
}

}  // namespace monitor
