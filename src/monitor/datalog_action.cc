// "/log": the event log as a table of conversations or as graph points.
#include <stdexcept>
#include <string>

#include "frame/manager_link.h"
#include "frame/token.h"
#include "manager/session.h"
#include "monitor/actions.h"
#include "monitor/datalog.h"
#include "monitor/pages.h"
#include "text/text.h"

namespace monitor {
namespace {

struct LogFields {
  std::string low, high, filters, max_size;
};

std::string TablePage(frame::TWebModule1& module, manager::ManagerSession& session) {
  const std::string status = ReadStatusLine(session);
  if (!manager::IsOkReply(status)) return module.ResponsePage(text::HtmlEscape(status), 550);
  {
    // Scoped, and each reply line released once keyed, so the reply, the
    // keyed lines and the rows are never all held at once.
    TLogEntry log(module.clock());
    {
      auto lines = session.ReadDataLines();
      if (!lines) throw std::runtime_error(lines.error());
      for (std::string& line : *lines) {
        log.AddLine(line);
        std::string().swap(line);
      }
    }
    log.Compile();
    module.PageValues.Clear();
    while (log.Next()) module.PageValues.Add(LogRow(log));
  }
  return module.FillTemplate("log.htm");
}

// Failures here are not caught: they become the error page.
std::string GraphPage(frame::TWebModule1& module, manager::ManagerSession& session,
                      const LogFields& fields) {
  const auto status = session.ReadLine();
  if (!status) throw std::runtime_error(status.error());
  // The status line is not tested for success, but a refusal is no success:
  // no data follows it, and waiting for some would hold the request for the
  // read limit and end in the error page.
  if (manager::ClassifyReply(*status) == manager::ReplyKind::kRefused) {
    return module.ResponsePage(text::HtmlEscape(*status), 550);
  }
  const auto lines = session.ReadDataLines();
  if (!lines) throw std::runtime_error(lines.error());
  const Graph graph = MakeGraph(*lines);
  module.PageValues.Clear();
  module.PageValues.Add("graphic=" + graph.data);
  module.PageValues.Add("conrate=" + graph.conrate);
  module.PageValues.Add("xmin=" + graph.xmin);
  module.PageValues.Add("xmax=" + graph.xmax);
  module.PageValues.Add("ymin=" + graph.ymin);
  module.PageValues.Add("ymax=" + graph.ymax);
  module.PageValues.Add("lowdate=" + text::HtmlEscape(fields.low));
  module.PageValues.Add("highdate=" + text::HtmlEscape(fields.high));
  return module.FillTemplate("graphic.htm");
}

std::string LogPage(frame::TWebModule1& module, const LogFields& fields) {
  if (const std::string field = FirstUnsendable({{"lowdate", fields.low},
                                                 {"highdate", fields.high},
                                                 {"filters", fields.filters},
                                                 {"maxsize", fields.max_size}});
      !field.empty()) {
    return UnsendablePage(module, field);
  }
  auto session =
      frame::OpenManagerLink(module, frame::ManagerPorts::kClient, frame::AsCurrentUser(module));
  if (!session) return frame::FailedOpeningPage(module, session.error());
  session->SendLine(LogCommand(fields.low, fields.high, fields.filters, fields.max_size));
  std::string page;
  if (IsGraphFilter(fields.filters)) {
    page = GraphPage(module, *session, fields);
  } else {
    try {
      page = TablePage(module, *session);
    } catch (const std::exception& failure) {
      page = module.ResponsePage("Retrieve Log data failed  " + text::HtmlEscape(failure.what()),
                                 501);
    }
  }
  session->CloseManagerSession();
  return page;
}

}  // namespace

void WebModule1DatalogAction(frame::TWebModule1& module, frame::Request& request,
                             frame::Response& response, bool& handled) {
  handled = true;
  const bool valid = frame::CheckSecurityToken(module, request, /*ignore_expiry=*/true) == "OK";
  const LogFields fields{request.Field("lowdate"), request.Field("highdate"),
                         request.Field("filters"), request.Field("maxsize")};
  module.ReturnAddress = text::TextBefore(module.ReturnAddress, "?") +
                         "?lowdate=" + text::PercentEncode(fields.low) +
                         "&highdate=" + text::PercentEncode(fields.high) +
                         "&filters=" + text::PercentEncode(fields.filters) +
                         "&maxsize=" + text::PercentEncode(fields.max_size);
  if (!valid || module.CurrentUser.empty()) {
    response.SetContent(module.FillTemplate("password.htm"));
    return;
  }
  if (!frame::AdmitManagerOnly(module)) {
    response.SetContent(module.ResponsePage("Only Manager user can view logfiles.", 450));
    return;
  }
  response.SetContent(LogPage(module, fields));
}

}  // namespace monitor
