/*
 * Handles a request to create a mailbox. It reads the form fields and answers a missing username
 * or type, or the remote server type, with an error page. When nobody is logged on it answers with
 * the logon page. Otherwise it builds the "crea" command with CreateCommand and sends it over a
 * client-port manager link as the current user. Each refused or sent request is written to the
 * audit trail before the answer. A refused reply gives a page with the server's reason, an OK
 * reply redirects to the mailbox's display page, and the "create" debug word shows the raw reply
 * instead.
 */
#include <string>

#include "frame/manager_link.h"
#include "frame/token.h"
#include "mailbox/actions.h"
#include "mailbox/commands.h"
#include "mailbox/support.h"
#include "text/text.h"

namespace mailbox {
namespace {

CreateFields ReadCreateFields(const frame::Request& request) {
  CreateFields fields;
  fields.username = request.Field("username");
  fields.type = request.Field("type");
  fields.zippassword = request.Field("zippassword");
  fields.password = request.Field("password");
  // Only "name" is percent-decoded again here; every other value goes to CreateCommand as Field
  // returned it.
  fields.name = text::PercentDecode(request.Field("name"));
  fields.delivery = request.Field("delivery");
  return fields;
}

// The refusal of the field `field` of `fields`, naming the character.
std::string CreateRefusal(const CreateFields& fields, const std::string& field) {
  // A username can fail as an account name (blank, "/", "\", "." or "..") or as a quoted value.
  // One that passes IsSafeAccountName must have failed on a double quote, so that rule names the
  // character.
  if (field == "username") {
    const ValueRule rule =
        IsSafeAccountName(fields.username) ? ValueRule::kQuoted : ValueRule::kAccountName;
    return RefusalMessage(field, fields.username, rule);
  }
  // Any field name not matched here is taken as "delivery", the last field CreateCommand checks.
  const std::string& value = field == "zippassword" ? fields.zippassword
                             : field == "password"  ? fields.password
                             : field == "name"      ? fields.name
                                                    : fields.delivery;
  return RefusalMessage(field, value, ValueRule::kQuoted);
}

}  // namespace

void WebModule1CreateMBAction(frame::TWebModule1& module, frame::Request& request,
                              frame::Response& response, bool& handled) {
  handled = true;
  const bool logged_on = CheckToken(module, request);
  const CreateFields fields = ReadCreateFields(request);
  // These checks come before the logon check, so a request with no username or with the remote
  // type is answered even without a valid token.
  if (fields.username.empty() || fields.type.empty()) {
    return AnswerPage(module, response, "Not enough information supplied", 550);
  }
  if (CreateTypeNumber(fields.type) == kRemoteServerType) {
    return AnswerPage(module, response, "Remote Server type not supported.", 555);
  }
  // A logon never lands on a creation (and never carries the passwords in
  // an address): it leads to the list, where the user starts again.
  module.ReturnAddress = request.ScriptName() + "/List";
  if (!logged_on) return AnswerLogonPage(module, response);

  const auto command = CreateCommand(fields);
  if (!command) {
    // Nothing is sent for a refused command. The audit records only the field's name, never its
    // value, which may be a password.
    AuditChange(module, request, "create", fields.username, "refused: field " + command.error());
    return AnswerPage(module, response, CreateRefusal(fields, command.error()), 550);
  }

  auto session =
      frame::OpenManagerLink(module, frame::ManagerPorts::kClient, frame::AsCurrentUser(module));
  if (!session) return response.SetContent(frame::FailedOpeningPage(module, session.error()));

  session->SendLine(*command);
  const auto reply = session->ReadLine();
  // The session is closed before the reply is examined, so a failed read and a good one both
  // release it.
  session->CloseManagerSession();
  AuditChange(module, request, "create", fields.username,
              reply ? *reply : "read failed: " + reply.error());
  if (!reply) {
    return AnswerPage(module, response,
                      "Account creation failed " + text::HtmlEscape(reply.error()), 501);
  }
  const std::string token = frame::PageToken(module);
  // With the debug word set, the raw reply and a link to the mailbox are shown whether or not the
  // server accepted the creation.
  if (DebugWordSet(module, "create")) {
    const std::string user = text::HtmlEscape(fields.username);
    response.SetContent("User Create:<br><pre>" + text::HtmlEscape(*reply) +
                        "</pre><br>Open Mailbox:<br><a href=\"./Display?username=" +
                        text::PercentEncode(fields.username) + "&security=" + token + "\">" + user +
                        "</a>");
    return;
  }
  // The empty third argument means a refusal without a reason ends right after the failure
  // sentence.
  if (!manager::IsOkReply(*reply)) {
    return AnswerPage(module, response, RefusedSentence("Account creation failed", *reply, ""),
                      550);
  }
  // The mailbox's page opens with the sentence that says what happened.
  response.SendRedirect(
      "./Display?username=" + text::PercentEncode(fields.username) + "&security=" + token +
      "&updateresult=" + text::PercentEncode("Mailbox " + fields.username + " created"));
}

}  // namespace mailbox
