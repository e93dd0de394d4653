// "/history": the logged-on user's sent messages and their delivery times.
#include <stdexcept>
#include <string>

#include "frame/manager_link.h"
#include "frame/token.h"
#include "manager/session.h"
#include "monitor/actions.h"
#include "monitor/history.h"
#include "monitor/pages.h"
#include "text/text.h"

namespace monitor {
namespace {

// After the command was sent: the raw lines or the page.
void Answer(frame::TWebModule1& module, frame::Response& response,
            manager::ManagerSession& session, const Period& period, bool raw_only) {
  // A non-OK status goes back escaped with code 550. The caller still closes the session
  // afterwards.
  const std::string status = ReadStatusLine(session);
  if (!manager::IsOkReply(status)) {
    response.SetContent(module.ResponsePage(text::HtmlEscape(status), 550));
    return;
  }
  TLogEntry log(module.clock());
  log.Joining = false;
  {
    auto lines = session.ReadDataLines();
    if (!lines) throw std::runtime_error(lines.error());
    for (std::string& line : *lines) {
      // Only lines holding a recipient mark are keyed; the rest are dropped before both the raw
      // and the table output.
      if (line.find("] TO [") != std::string::npos) log.AddLine(line);
      // Swapping with an empty string frees each reply line's buffer right away, so the whole
      // reply and the keyed copy are never both held.
      std::string().swap(line);  // the keyed copy is all that is needed from here
    }
  }
  // The raw path returns before Compile and sends the kept lines as they are.
  if (raw_only) {
    // Plain text, so nothing the log holds can act as markup.
    response.SetContentType("text/plain");
    response.SetContent(log.Text());
    return;
  }
  log.Compile();
  std::vector<MessageRecord> records = CollectMessages(log);
  SortMessages(records);
  const std::string rows = text::ReplaceText(HistoryRows(records, period.low), "\r\n", "");
  module.PageValues.Clear();
  module.PageValues.SetValue("statusData", rows);
  // The "." between date and time becomes a blank, so "yyyy-mm-dd.hh:nn" shows as "yyyy-mm-dd
  // hh:nn".
  module.PageValues.SetValue("lowdate", text::ReplaceText(period.low, ".", " "));
  module.PageValues.SetValue("highdate", text::ReplaceText(period.high, ".", " "));
  module.PageValues.SetValue("Sender", text::HtmlEscape(module.CurrentUser));
  response.SetContent(module.FillTemplate("filestatus.htm"));
}

}  // namespace

void WebModule1DeliveryHistoryAction(frame::TWebModule1& module, frame::Request& request,
                                     frame::Response& response, bool& handled) {
  handled = true;
  const bool valid = frame::CheckSecurityToken(module, request, /*ignore_expiry=*/true) == "OK";
  // The period is worked out before the token check, so the return address carries it even when
  // the password page is shown.
  const Period period = HistoryPeriod(module.Now(), request.Field("HistoryDays"));
  const bool raw_only = !request.Field("RawOnly").empty();
  // Any query already on the return address is dropped and replaced by this period and filter.
  module.ReturnAddress = text::TextBefore(module.ReturnAddress, "?") +
                         "?lowdate=" + text::PercentEncode(period.low) +
                         "&highdate=" + text::PercentEncode(period.high) +
                         "&filters=" + text::PercentEncode(kHistoryFilter);
  if (!valid || module.CurrentUser.empty()) {
    response.SetContent(module.FillTemplate("password.htm"));
    return;
  }
  auto session =
      frame::OpenManagerLink(module, frame::ManagerPorts::kClient, frame::AsCurrentUser(module));
  // When the link fails to open, nothing is sent and no session needs closing.
  if (!session) return response.SetContent(frame::FailedOpeningPage(module, session.error()));
  session->SendLine("log " + period.low + " " + period.high + " " + std::string(kHistoryFilter));
  try {
    Answer(module, response, *session, period, raw_only);
  } catch (const std::exception& failure) {
    // Set again because the raw path may already have switched to text/plain before the failure.
    response.SetContentType("text/html");
    response.SetContent(module.ResponsePage(
        "Retrieve Delivery History failed  " + text::HtmlEscape(failure.what()), 501));
  }
  // Reached after every outcome of Answer, including a std::exception caught above.
  session->CloseManagerSession();
}

}  // namespace monitor
