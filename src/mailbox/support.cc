#include "mailbox/support.h"

#include "crypto/secrets.h"
#include "frame/audit.h"
#include "frame/logon.h"
#include "frame/token.h"
#include "text/text.h"

namespace mailbox {

bool CheckToken(frame::TWebModule1& module, frame::Request& request) {
  return frame::CheckSecurityToken(module, request, /*ignore_expiry=*/false) == "OK";
}

void AnswerLogonPage(frame::TWebModule1& module, frame::Response& response) {
  frame::AnswerLogonPage(module, response);
}

void AnswerPage(frame::TWebModule1& module, frame::Response& response, std::string_view message,
                int code) {
  response.SetContent(module.ResponsePage(message, code));
}

bool DebugWordSet(const frame::TWebModule1& module, std::string_view word) {
  return module.ServerSettings.HasWord(frame::SettingKey::kDebug, word);
}

accounts::AccountSettings AccountSettingsOf(const frame::TWebModule1& module) {
  const frame::Settings& settings = module.ServerSettings;
  accounts::AccountSettings values;
  values.accounts_folder = settings.accounts_folder;
  values.default_domain = settings.default_domain;
  values.server_address = settings.manager_host;
  values.receive_port = settings.receive_port;
  values.client_port = settings.client_port;
  values.server_description = settings.description;
  // Without the key file a "private" line reads as no secret values.
  values.secrets_key = crypto::ReadSecretsKey(settings.program_folder);
  return values;
}

FormValues RecordFormValues(const accounts::TEClientInfo& record) {
  return {record.Name, std::to_string(record.clienttype), record.emailpassword, record.zippassword,
          record.delivery};
}

ListReply ReadUserList(manager::ManagerSession& session) {
  session.SendLine("usrl");
  // Up to the status line; other lines before it are skipped.
  manager::ReplyKind status = manager::ReplyKind::kOther;
  while (status == manager::ReplyKind::kOther) {
    auto line = session.ReadLine();
    if (!line || line->empty()) return {{}, "No response from USRL command."};
    status = manager::ClassifyReply(*line);
  }
  if (status == manager::ReplyKind::kRefused) {
    return {{}, "USRL Command not supported or returned Error"};
  }
  // The list lines wait under the same limit: a stalled server must not
  // hold the request, and a cut list is not shown as if it were whole.
  auto data = session.ReadDataLines();
  if (!data) return {{}, "No response from USRL command."};
  ListReply reply;
  for (std::string& line : *data) {
    if (IsListLine(line)) reply.lines.push_back(std::move(line));
  }
  return reply;
}

void AuditChange(frame::TWebModule1& module, frame::Request& request, std::string_view action,
                 std::string_view mailbox, std::string_view verdict, std::string_view detail) {
  frame::AuditEntry entry;
  entry.user = module.CurrentUser;
  entry.remote = request.RemoteHost();
  entry.action = action;
  entry.mailbox = mailbox;
  entry.verdict = verdict;
  entry.detail = detail;
  frame::AppendAudit(module.ServerSettings, module.Now(), entry);
}

}  // namespace mailbox
