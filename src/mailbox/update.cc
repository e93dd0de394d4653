#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "accounts/client_info.h"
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

// The posted fields, less the fingerprint: it checks, it is no record
// field and never goes to the server.
std::vector<FormField> FormFields(const frame::FieldList& source) {
  std::vector<FormField> fields;
  for (const std::string_view entry : source) {
    FormField field{text::TextBefore(entry, "="), text::TextAfter(entry, "=")};
    if (!text::SameText(field.name, kFingerprintField)) fields.push_back(std::move(field));
  }
  return fields;
}

// The refusal of the field `field` (the first UpdateCommandLines could not
// send), naming the character.
std::string UpdateRefusal(std::string_view userid, const std::vector<FormField>& fields,
                          const std::string& field) {
  if (text::SameText(field, "userid")) return RefusalMessage(field, userid, ValueRule::kLine);
  for (const FormField& posted : fields) {
    if (posted.name != field) continue;
    if (!RefusedCharacter(posted.name, ValueRule::kFieldName).empty()) {
      return RefusalMessage(field, posted.name, ValueRule::kFieldName);
    }
    return RefusalMessage(field, posted.value, ValueRule::kLine);
  }
  return RefusalMessage(field);
}

// The last value posted under `name` (case-blind), if any.
const std::string* PostedValue(const std::vector<FormField>& fields, std::string_view name) {
  const std::string* value = nullptr;
  for (const FormField& field : fields) {
    if (text::SameText(field.name, name)) value = &field.value;
  }
  return value;
}

// A page that refuses an update and says why.
struct Refusal {
  std::string message;
  int code;
};

// A value in the lost update's table: escaped, and an empty one said.
std::string Shown(const std::string& value) {
  return value.empty() ? "(empty)" : text::HtmlEscape(value);
}

// The page that shows a lost update: each field changed since the form was
// filled, with the value in the form and the value stored now. Pass phrases
// are named, not shown.
std::string ChangedMessage(frame::TWebModule1& module, std::string_view userid,
                           const std::vector<size_t>& changed, const FormValues& stored,
                           const std::vector<FormField>& posted) {
  std::string message =
      "This mailbox was changed since you opened it. Nothing was sent; open it again to see the "
      "stored values, then make your change once more.<div class=\"table-wrap\"><table>"
      "<tr><th>Field</th><th>In your form</th><th>Stored now</th></tr>";
  for (const size_t i : changed) {
    const std::string_view name = kRecordFormFields[i].name;
    const bool secret = name.ends_with("password");
    const std::string* mine = PostedValue(posted, name);
    message += "<tr><td>" + std::string(name) + "</td><td>";
    message += mine == nullptr ? "(not in the form)"
               : secret        ? "(a pass phrase, not shown)"
                               : Shown(*mine);
    message += "</td><td>" + (secret ? std::string("(changed, not shown)") : Shown(stored[i])) +
               "</td></tr>";
  }
  return message + "</table></div><a href=\"Display?username=" + text::PercentEncode(userid) +
         "&amp;security=" + frame::PageToken(module) + "\">Open the mailbox again</a>";
}

// Reads the record again and compares it with the fingerprint the form was
// filled with: a change made meanwhile (another manager, the user himself)
// must not be overwritten unseen. Nothing: unchanged, go on.
std::optional<Refusal> CheckUnchanged(frame::TWebModule1& module, std::string_view userid,
                                      std::string_view fingerprint,
                                      const std::vector<FormField>& posted) {
  const auto file =
      frame::ManagerSessionFor(module, module.ServerSettings.receive_port)
          .FetchAccountFile("aci", std::string(userid), module.CurrentUser, module.CurrentPassword);
  if (!file) {
    return Refusal{"The mailbox could not be read again to check it for changes (" +
                       text::HtmlEscape(file.error().text) + "). Nothing was updated.",
                   550};
  }
  accounts::TEClientInfo record(AccountSettingsOf(module));
  record.AssignACI(*file);
  const FormValues stored = RecordFormValues(record);
  const std::vector<size_t> changed = ChangedFields(fingerprint, stored);
  if (changed.empty()) return std::nullopt;
  return Refusal{ChangedMessage(module, userid, changed, stored, posted), 409};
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
    return AnswerPage(module, response, UpdateRefusal(userid, posted, lines.error()), 550);
  }
  const std::string fingerprint = source.Value(kFingerprintField);
  if (!fingerprint.empty()) {
    const auto refusal = CheckUnchanged(module, userid, fingerprint, posted);
    if (refusal) {
      AuditChange(module, request, "update", userid, "refused: changed since opened", field_names);
      return AnswerPage(module, response, refusal->message, refusal->code);
    }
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
    return AnswerPage(module, response,
                      RefusedSentence("The mailbox was not updated", reply.error_line,
                                      ": the server gave no reason."),
                      550);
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
