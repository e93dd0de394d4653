#include <string>

#include "frame/manager_link.h"
#include "frame/token.h"
#include "mailbox/actions.h"
#include "mailbox/commands.h"
#include "mailbox/support.h"
#include "text/text.h"

namespace mailbox {
namespace {

using text::HtmlEscape;

// A deletion cannot be undone, so it needs a request that says so: the
// field "confirm" naming the mailbox again. A link followed, prefetched or
// sent twice by a Back and Reload carries no such field and only asks. The
// confirmation page posts it; a script may put it in the query.
bool Confirmed(const frame::Request& request, const std::string& username) {
  return request.Field("confirm") == username;
}

// The question, naming the mailbox, with the form that confirms it and a
// way back that deletes nothing.
std::string ConfirmationMessage(const std::string& username, const std::string& token) {
  const std::string name = HtmlEscape(username);
  return "<form method=\"post\" action=\"Delete\" class=\"confirm\">"
         "<p>Delete the mailbox <strong>" +
         name +
         "</strong>? Its record, keys and waiting messages go with it; this cannot be undone.</p>"
         "<input type=\"hidden\" name=\"username\" value=\"" +
         name + "\"><input type=\"hidden\" name=\"confirm\" value=\"" + name +
         "\"><input type=\"hidden\" name=\"security\" value=\"" + token +
         "\"><button type=\"submit\" class=\"danger\">Delete " + name +
         "</button> <a class=\"button secondary\" href=\"Display?username=" +
         text::PercentEncode(username) + "&amp;security=" + token +
         "\">Cancel, keep the mailbox</a></form>";
}

std::string BackToTheList(const std::string& token) {
  return "<br><a href=\"List?security=" + token + "\">Back to the mailbox list</a>";
}

// What the server's answer to "dela" means, in a sentence.
std::string ResultMessage(const std::string& username, const std::string& reply, bool deleted) {
  if (deleted) return "Mailbox " + HtmlEscape(username) + " deleted.";
  return RefusedSentence("Mailbox " + HtmlEscape(username) + " was not deleted", reply,
                         ": the server gave no reason.");
}

}  // namespace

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
  if (!frame::AdmitManagerOnly(module)) {
    return AnswerPage(module, response,
                      "Only Manager user can view or modify server configuration.", 450);
  }
  if (!IsSafeAccountName(username)) {
    AuditChange(module, request, "delete", username, "refused: field username");
    return AnswerPage(module, response,
                      RefusalMessage("username", username, ValueRule::kAccountName), 550);
  }
  const std::string token = frame::PageToken(module);
  if (!Confirmed(request, username)) {
    response.SetContent(module.FillResponseTemplate("Delete mailbox " + HtmlEscape(username) + "?",
                                                    ConfirmationMessage(username, token), 200));
    return;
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
    return AnswerPage(module, response, "Delete account failed " + HtmlEscape(reply.error()), 501);
  }
  const bool deleted = manager::IsOkReply(*reply);
  AnswerPage(module, response, ResultMessage(username, *reply, deleted) + BackToTheList(token),
             deleted ? 201 : 550);
}

}  // namespace mailbox
