#include <expected>
#include <string>
#include <vector>

#include "frame/manager_link.h"
#include "frame/token.h"
#include "mailbox/actions.h"
#include "mailbox/commands.h"
#include "mailbox/support.h"
#include "manager/identity.h"
#include "text/text.h"

namespace mailbox {
namespace {

// The fields of one source: the posted form when it names the mailbox,
// else the query string; the two are never mixed.
const frame::FieldList& FieldSource(const frame::Request& request) {
  if (!request.ContentField("userid").empty()) return request.ContentFields();
  return request.QueryFields();
}

std::vector<FormField> FormFields(const frame::FieldList& source) {
  std::vector<FormField> fields;
  for (const std::string_view entry : source) {
    fields.push_back({text::TextBefore(entry, "="), text::TextAfter(entry, "=")});
  }
  return fields;
}

struct UpdateReply {
  std::string collected;   // lines up to the "+OK" one, each with CR LF
  std::string ok_line;     // the "+OK" line
  std::string error_line;  // the "-ERR" line, when the server refused
  std::string failure;     // why no answer was read
};

UpdateReply ReadUpdateReply(manager::ManagerSession& session) {
  UpdateReply reply;
  for (;;) {
    auto line = session.ReadLine();
    if (!line) {
      reply.failure = line.error();
      return reply;
    }
    const manager::ReplyKind kind = manager::ClassifyReply(*line);
    if (kind == manager::ReplyKind::kRefused) {
      reply.error_line = *line;
      return reply;
    }
    reply.collected += *line + "\r\n";
    if (kind == manager::ReplyKind::kOk) {
      reply.ok_line = *line;
      return reply;
    }
  }
}

// What the update sends: the manager's passes every field on; a mailbox
// user's only what is his to change (UserUpdateFields).
std::expected<UserUpdate, PasswordCheck> FieldsToSend(const frame::TWebModule1& module,
                                                      const std::vector<FormField>& posted) {
  if (frame::CurrentUserIsManager(module)) return UserUpdate{posted, {}};
  return UserUpdateFields(posted, module.CurrentPassword);
}

// The audit trail's detail: the names sent, and those held back.
std::string AuditedNames(const UserUpdate& update) {
  std::string names = UpdateFieldNames(update.fields);
  if (update.refused.empty()) return names;
  names += " (not sent:";
  for (const std::string& name : update.refused) names += " " + name;
  return names + ")";
}

// The last "emailpassword" sent, the one the record keeps.
std::string NewPassword(const std::vector<FormField>& fields) {
  std::string password;
  for (const FormField& field : fields) {
    if (text::SameText(field.name, "emailpassword")) password = field.value;
  }
  return password;
}

}  // namespace

void WebModule1UpdateMailboxAction(frame::TWebModule1& module, frame::Request& request,
                                   frame::Response& response, bool& handled) {
  handled = true;
  const bool logged_on = CheckToken(module, request);
  const frame::FieldList& source = FieldSource(request);
  const std::string userid = source.Value("userid");
  // A logon never lands on an update: it leads to the mailbox's page.
  module.ReturnAddress = request.ScriptName() + "/Display?username=" + text::PercentEncode(userid);
  if (!logged_on || module.CurrentPassword.empty()) return AnswerLogonPage(module, response);

  const std::vector<FormField> posted = FormFields(source);
  const auto update = FieldsToSend(module, posted);
  if (!update) {
    AuditChange(module, request, "update", userid, "refused: current pass phrase",
                UpdateFieldNames(posted));
    return AnswerPage(module, response, PasswordCheckMessage(update.error()), 550);
  }
  const std::string field_names = AuditedNames(*update);
  const auto lines = UpdateCommandLines(userid, update->fields);
  if (!lines) {
    AuditChange(module, request, "update", userid, "refused: field " + lines.error(), field_names);
    return AnswerPage(module, response, RefusalMessage(lines.error()), 550);
  }

  auto session = frame::OpenManagerLink(module, frame::ManagerPorts::kClientThenRecent,
                                        frame::AsCurrentUser(module));
  if (!session) return response.SetContent(frame::FailedOpeningPage(module, session.error()));

  for (const std::string& line : *lines) session->SendLine(line);
  const UpdateReply reply = ReadUpdateReply(*session);
  session->CloseManagerSession();
  AuditChange(module, request, "update", userid,
              !reply.failure.empty()      ? "read failed: " + reply.failure
              : !reply.error_line.empty() ? reply.error_line
                                          : reply.ok_line,
              field_names);
  if (!reply.failure.empty())
    return AnswerPage(module, response, "Server communication error.", 301);

  auto target = [&] {
    return "./Display?username=" + text::PercentEncode(userid) +
           "&updateresult=" + text::PercentEncode(UpdateResultText(update->refused)) +
           "&security=" + frame::PageToken(module);
  };
  if (DebugWordSet(module, "update")) {
    response.SetContent("Update Mailbox:<br><pre>" + text::HtmlEscape(reply.collected) +
                        "</pre><br>Redirect to:" + text::HtmlEscape(target()));
    return;
  }
  if (reply.ok_line.empty()) {
    return AnswerPage(module, response, text::HtmlEscape(reply.error_line), 550);
  }
  // Users who change their own password go on under the new one. The
  // whole ids are compared: "manager" updating "manager@other.example" keeps
  // his own.
  if (manager::SameUserId(module.CurrentUser, userid, module.ServerSettings.default_domain)) {
    const std::string new_password = NewPassword(update->fields);
    if (!new_password.empty()) module.CurrentPassword = new_password;
  }
  response.SendRedirect(target());
}

}  // namespace mailbox
