/*
 * Serves the user list page: it checks the security token, keeps the option1 value in the return
 * address, and refuses anyone but the manager. It then opens a manager conversation on the client
 * port as the current user and has ReadUserList send "usrl" and collect the list lines. The
 * session is closed before any page is built, and each line becomes a row of Userlist.htm that
 * carries the page token and the option1 target.
 */
#include <string>
#include <vector>

#include "frame/manager_link.h"
#include "frame/token.h"
#include "mailbox/actions.h"
#include "mailbox/commands.h"
#include "mailbox/support.h"
#include "text/text.h"

namespace mailbox {

void WebModule1ListMbAction(frame::TWebModule1& module, frame::Request& request,
                            frame::Response& response, bool& handled) {
  handled = true;
  const bool logged_on = CheckToken(module, request);
  const std::string target = request.Field("option1");
  // The return address is rebuilt before the logon test, so a logon page comes back to this list
  // with the same option1 value.
  module.ReturnAddress =
      text::TextBefore(module.ReturnAddress, "?") + "?option1=" + text::PercentEncode(target);
  if (!logged_on) return AnswerLogonPage(module, response);
  if (!frame::AdmitManagerOnly(module)) {
    return AnswerPage(module, response, "Only Manager user can view userlist", 500);
  }

  auto session =
      frame::OpenManagerLink(module, frame::ManagerPorts::kClient, frame::AsCurrentUser(module));
  if (!session) {
    // A server that went without a word gave no answer to the list.
    const std::string& transcript = session.error().transcript;
    // An empty transcript means the server said nothing, so a fixed message is shown; otherwise
    // the server's words are escaped into a pre block.
    if (transcript.empty())
      return AnswerPage(module, response, "No response from USRL command.", 501);
    return AnswerPage(module, response,
                      "Server Response<br><pre>" + text::HtmlEscape(transcript) + "</pre>", 501);
  }
  const ListReply reply = ReadUserList(*session);
  session->CloseManagerSession();
  if (!reply.failure.empty()) return AnswerPage(module, response, reply.failure, 501);

  module.PageValues.Clear();
  const std::string token = frame::PageToken(module);
  for (const std::string& line : reply.lines) module.PageValues.Add(ListRow(line, token, target));
  response.SetContent(module.FillTemplate("Userlist.htm"));
}

}  // namespace mailbox
