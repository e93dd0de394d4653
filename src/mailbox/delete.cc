#include <string>

#include "frame/manager_link.h"
#include "mailbox/actions.h"
#include "mailbox/commands.h"
#include "mailbox/support.h"
#include "text/text.h"

namespace mailbox {

void WebModule1DeleteMBAction(frame::TWebModule1& module, frame::Request& request,
                              frame::Response& response, bool& handled) {
  handled = true;
  const bool logged_on = CheckToken(module, request);
  const std::string username = request.Field("username");
  // A logon never lands on a deletion: it leads to the mailbox's page,
  // where the delete link is.
  module.ReturnAddress =
      request.ScriptName() + "/Display?username=" + text::PercentEncode(username);
  if (!logged_on) return AnswerLogonPage(module, response);
  if (!frame::CurrentUserIsManager(module)) {
    return AnswerPage(module, response,
                      "Only Manager user can view or modify server configuration.", 450);
  }
  if (!IsSafeAccountName(username)) {
    AuditChange(module, request, "delete", username, "refused: field username");
    return AnswerPage(module, response, RefusalMessage("username"), 550);
  }

  auto session =
      frame::OpenManagerLink(module, frame::ManagerPorts::kClient, frame::AsCurrentUser(module));
  if (!session) return response.SetContent(frame::FailedOpeningPage(module, session.error()));

  session->SendLine("dela " + username);
  const auto reply = session->ReadLine();
  session->CloseManagerSession();
  AuditChange(module, request, "delete", username,
              reply ? *reply : "read failed: " + reply.error());
  if (!reply) {
    return AnswerPage(module, response, "Delete account failed " + text::HtmlEscape(reply.error()),
                      501);
  }
  AnswerPage(module, response, text::HtmlEscape(DeleteResultText(*reply)),
             manager::IsOkReply(*reply) ? 201 : 550);
}

}  // namespace mailbox
