/*
 * Builds the details page of one mailbox. A request needs either a valid logon token or a
 * password. The mailbox's ".aci" file is fetched through the receive port as the logged-on user,
 * or as the mailbox itself when nobody is logged on, and is loaded into a TEClientInfo record.
 * SetRecordValues fills the page values, escaped, from that record, together with a fingerprint of
 * the form's values. For a non-manager, SetUserFormValues then locks the manager's fields and adds
 * the current pass phrase box; only a logged-on manager gets the delete link. A second session on
 * the client port counts waiting messages, and userdata.htm is filled last.
 */
#include <string>

#include "accounts/client_info.h"
#include "frame/manager_link.h"
#include "frame/token.h"
#include "mailbox/actions.h"
#include "mailbox/commands.h"
#include "mailbox/data_packet.h"
#include "mailbox/support.h"
#include "text/text.h"

namespace mailbox {
namespace {

using text::HtmlEscape;

// The manager counts the mailbox shown; anyone else his own.
std::string WaitingMessages(const frame::TWebModule1& module, const std::string& username,
                            const std::string& user, const std::string& password) {
  manager::ManagerSession session =
      frame::ManagerSessionFor(module, module.ServerSettings.client_port);
  // The scope depends on who the request acts as (user), not only on who is logged on, so a
  // password-only request counts its own mailbox.
  const manager::CountScope scope = frame::IsManagerUser(module, user)
                                        ? manager::CountScope::kNamedMailbox
                                        : manager::CountScope::kOwnMailbox;
  // The text returned is not escaped; the caller escapes it before it goes into the page.
  return WaitingMessagesText(session.MailboxCount(username, user, password, scope));
}

// The form as a mailbox user may use it: the fields that are the manager's
// to change are locked ("<name>LOCK" tags, "disabled": a disabled field is
// not posted), and a field asks for the current pass phrase, which a new
// e-mail password needs.
void SetUserFormValues(frame::ValueList& values) {
  for (const RecordFormField& field : kRecordFormFields) {
    // With the current table only "clienttype" is not a user's to change, so this sets
    // "clienttypeLOCK".
    if (!field.user_may_change) values.SetValue(std::string(field.name) + "LOCK", "disabled");
  }
  const std::string name(kCurrentPasswordField);
  values.SetValue("PASSWORDCHECK",
                  "<div class=\"field\"><label for=\"" + name +
                      "\">Current pass phrase (needed to change the e-mail password)</label>"
                      "<input id=\"" +
                      name + "\" name=\"" + name +
                      "\" type=\"password\" autocomplete=\"current-password\"></div>");
}

void SetRecordValues(frame::TWebModule1& module, const accounts::TEClientInfo& record,
                     const std::string& username, const std::string& update_result) {
  frame::ValueList& values = module.PageValues;
  // Clearing first means only the values set here and by the caller afterwards fill the template.
  values.Clear();
  values.SetValue("OrganisationData", OrganisationBlock(record.OrganisationData));
  values.SetValue("updateresult", HtmlEscape(update_result));
  values.SetValue("username", HtmlEscape(username));
  values.SetValue("userid", HtmlEscape(record.Address()));
  values.SetValue("KVK", "./" + HtmlEscape(username) + ".kvk");
  values.SetValue("ACI", "./" + HtmlEscape(username) + ".aci");
  // The stored client type picks the selected option: clienttype 6 sets "SELECT6".
  values.SetValue("SELECT" + std::to_string(record.clienttype), "SELECTED");
  values.SetValue("EMAILPASSWORD", HtmlEscape(record.emailpassword));
  values.SetValue("ZIPPASSWORD", HtmlEscape(record.zippassword));
  values.SetValue("CURRENTKEY", HtmlEscape(record.currentkey));
  values.SetValue("NAME", HtmlEscape(record.Name));
  values.SetValue("delivery", HtmlEscape(record.delivery));
  values.SetValue("TITLE", HtmlEscape(record.DisplayAddress()));
  // The fingerprint is made from the same record values the form shows, so ChangedFields can later
  // tell which fields changed since this page was drawn.
  values.SetValue("FINGERPRINT", FormFingerprint(RecordFormValues(record)));
}

}  // namespace

void WebModule1DisplayMBAction(frame::TWebModule1& module, frame::Request& request,
                               frame::Response& response, bool& handled) {
  handled = true;
  const bool logged_on = CheckToken(module, request);
  const std::string username = request.Field("username");
  // An empty username is answered with a bare status, before any logon check.
  if (username.empty()) {
    response.SetStatusCode(550);
    response.SetReasonText("No user specified");
    return;
  }
  const std::string given_password = request.Field("password");
  // A result in the query wins; the posted content is read only when the query has none.
  std::string update_result = request.QueryField("updateresult");
  if (update_result.empty()) update_result = request.ContentField("updateresult");

  // Without a logon and without a password there is nobody to ask as.
  if (!logged_on && given_password.empty()) {
    module.ReturnAddress =
        request.ScriptName() + "/Display?username=" + text::PercentEncode(username);
    return AnswerLogonPage(module, response);
  }
  if (!IsSafeAccountName(username)) {
    return AnswerPage(module, response,
                      RefusalMessage("username", username, ValueRule::kAccountName), 550);
  }
  // A password in the request wins over the session's. With no logon, user falls back to the
  // mailbox name, so the fetch asks as the mailbox itself.
  const std::string password = given_password.empty() ? module.CurrentPassword : given_password;
  const std::string user = module.CurrentUser.empty() ? username : module.CurrentUser;

  const auto file = frame::ManagerSessionFor(module, module.ServerSettings.receive_port)
                        .FetchAccountFile("aci", username, user, password);
  // The fetch error's text comes from outside the program and is escaped for the page.
  if (!file) return AnswerPage(module, response, HtmlEscape(file.error().text), 550);

  accounts::TEClientInfo record(AccountSettingsOf(module));
  record.AssignACI(*file);
  // A record whose client type reads 0 is answered as holding no stored information, and no form
  // is drawn.
  if (record.clienttype == 0) {
    response.SetContent(module.FillResponseTemplate("Client " + HtmlEscape(username),
                                                    "No Stored information", 501));
    return;
  }

  SetRecordValues(module, record, username, update_result);
  // Locking depends on the user the request acts as, while the delete link below depends on the
  // logged-on user being the manager.
  if (!frame::IsManagerUser(module, user)) SetUserFormValues(module.PageValues);
  if (frame::CurrentUserIsManager(module)) {
    module.PageValues.SetValue("DELETEMB", "<p><A Href=\"Delete?username=" + HtmlEscape(username) +
                                               "&security=" + frame::PageToken(module) +
                                               "\">Delete Mailbox</a></p>");
  }
  module.PageValues.SetValue("AddresseeData", AddresseeTable(record.AddresseeData));
  // Escaped here because WaitingMessagesText returns text that is not escaped.
  module.PageValues.SetValue("STAT", HtmlEscape(WaitingMessages(module, username, user, password)));
  response.SetContent(module.FillTemplate("userdata.htm"));
}

}  // namespace mailbox
