// What the mailbox actions share: the logon check, the manager
// conversation's opening, the account settings and the audit line.
// Internal to src/mailbox.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "accounts/client_info.h"
#include "frame/web_module.h"
#include "mailbox/commands.h"
#include "manager/session.h"

namespace mailbox {

// The security token check with its expiry test: true when it yielded "OK"
// (CurrentUser, CurrentPassword and ReturnAddress set).
bool CheckToken(frame::TWebModule1& module, frame::Request& request);
// Answers with the logon page, which returns to module.ReturnAddress.
void AnswerLogonPage(frame::TWebModule1& module, frame::Response& response);
// Answers with the generic response page.
void AnswerPage(frame::TWebModule1& module, frame::Response& response, std::string_view message,
                int code);

// Whether the setting "debug", lower-cased, holds `word`.
bool DebugWordSet(const frame::TWebModule1& module, std::string_view word);

// The values an account record reads, from the module's settings and the
// key file _private/aci.key.
accounts::AccountSettings AccountSettingsOf(const frame::TWebModule1& module);

// The update form's values (kRecordFormFields, in order) as `record` holds
// them: what the details page shows and the fingerprint covers.
FormValues RecordFormValues(const accounts::TEClientInfo& record);

// The mailbox lines of the "usrl" reply, or the text of the failure page.
struct ListReply {
  std::vector<std::string> lines;
  std::string failure;  // empty on success
};
// Sends "usrl" on the open conversation and reads the list (IsListLine
// lines only); the conversation stays open.
ListReply ReadUserList(manager::ManagerSession& session);

// One line in the audit trail for a change made through the manager server.
void AuditChange(frame::TWebModule1& module, frame::Request& request, std::string_view action,
                 std::string_view mailbox, std::string_view verdict, std::string_view detail = {});

}  // namespace mailbox
