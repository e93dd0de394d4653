// "/log": the event log as a table of conversations or as graph points.
#include <array>
#include <expected>
#include <stdexcept>
#include <string>
#include <utility>

#include "frame/manager_link.h"
#include "frame/token.h"
#include "manager/session.h"
#include "monitor/actions.h"
#include "monitor/datalog.h"
#include "monitor/filter_text.h"
#include "monitor/pages.h"
#include "text/text.h"

namespace monitor {
namespace {

struct LogFields {
  std::string low, high, filters, max_size;
  // The table's own fields, never sent: a day range from date pickers
  // (taken for an empty "lowdate" or "highdate"), the address filter, the
  // switch for the program's own logons, the page ("all": the whole log,
  // oldest first).
  std::string from, to, address, own_logons, page;
};

// The fields after the day range: "from" and "to" fill an empty period
// bound; the result is what the server is sent.
std::expected<LogFields, std::string> WithDayRange(LogFields fields) {
  for (const auto& [name, day] : {std::pair{"from", &fields.from}, std::pair{"to", &fields.to}}) {
    if (!day->empty() && !IsDay(*day)) return std::unexpected(std::string(name));
  }
  if (fields.low.empty() && !fields.from.empty()) fields.low = fields.from + ".00:00";
  if (fields.high.empty() && !fields.to.empty()) fields.high = fields.to + ".23:59";
  return fields;
}

LogView ViewOf(const frame::TWebModule1& module, const LogFields& fields) {
  LogView view;
  view.address = text::Trim(fields.address);
  view.all = text::SameText(fields.page, "all");
  view.own_logons = view.all || fields.own_logons == "1";
  view.manager_host = module.ServerSettings.manager_host;
  view.page = text::ParseInteger(fields.page, 1, 1000000).value_or(1);
  return view;
}

// The table's fields that its links carry, by name.
std::array<std::pair<std::string_view, const std::string*>, 8> Named(const LogFields& fields) {
  return {{{"lowdate", &fields.low},
           {"highdate", &fields.high},
           {"from", &fields.from},
           {"to", &fields.to},
           {"filters", &fields.filters},
           {"maxsize", &fields.max_size},
           {"address", &fields.address},
           {"ownlogons", &fields.own_logons}}};
}

// The table's query without the token and the page, as a link takes it.
std::string TableQuery(const LogFields& fields) {
  std::string query;
  for (const auto& [name, value] : Named(fields)) {
    if (value->empty()) continue;
    query += std::string(name) + "=" + text::PercentEncode(*value) + "&";
  }
  return query;
}

// The values of the form and the links to the newer and older pages.
void AddTableValues(frame::TWebModule1& module, const LogFields& fields, const LogPager& pager) {
  frame::ValueList& values = module.PageValues;
  for (const auto& [name, value] : Named(fields)) {
    if (value != &fields.own_logons) values.Add(std::string(name) + "=" + text::HtmlEscape(*value));
  }
  if (fields.own_logons == "1") values.Add("ownlogonschecked=checked");
  const int64_t page = pager.page(), pages = pager.pages();
  values.Add("logpage=" + std::to_string(page));
  values.Add("logpages=" + std::to_string(pages));
  values.Add("logmatching=" + std::to_string(pager.matching()));
  const std::string link = "log?" + TableQuery(fields) + "page=";
  values.Add("newerhref=" + text::HtmlEscape(link + std::to_string(page - 1)));
  values.Add("olderhref=" + text::HtmlEscape(link + std::to_string(page + 1)));
  values.Add("newestref=" + text::HtmlEscape(link + "1"));
  if (page <= 1) values.Add("newerhidden=hidden");
  if (page >= pages) values.Add("olderhidden=hidden");
}

std::string TablePage(frame::TWebModule1& module, manager::ManagerSession& session,
                      const LogFields& fields) {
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
    LogPager pager(ViewOf(module, fields));
    while (log.Next()) pager.Offer(log);
    module.PageValues.Clear();
    for (std::string& row : pager.TakeRows()) module.PageValues.Add(row);
    AddTableValues(module, fields, pager);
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
      page = TablePage(module, *session, fields);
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
  const LogFields asked{
      request.Field("lowdate"), request.Field("highdate"),  request.Field("filters"),
      request.Field("maxsize"), request.Field("from"),      request.Field("to"),
      request.Field("address"), request.Field("ownlogons"), request.Field("page")};
  module.ReturnAddress = text::TextBefore(module.ReturnAddress, "?") +
                         "?lowdate=" + text::PercentEncode(asked.low) +
                         "&highdate=" + text::PercentEncode(asked.high) +
                         "&filters=" + text::PercentEncode(asked.filters) +
                         "&maxsize=" + text::PercentEncode(asked.max_size);
  // The table's own fields follow only when set: the address stays as it was.
  for (const auto& [name, value] : {std::pair{"from", &asked.from},
                                    {"to", &asked.to},
                                    {"address", &asked.address},
                                    {"ownlogons", &asked.own_logons},
                                    {"page", &asked.page}}) {
    if (!value->empty())
      module.ReturnAddress += "&" + std::string(name) + "=" + text::PercentEncode(*value);
  }
  if (!valid || module.CurrentUser.empty()) {
    response.SetContent(module.FillTemplate("password.htm"));
    return;
  }
  if (!frame::AdmitManagerOnly(module)) {
    response.SetContent(module.ResponsePage("Only Manager user can view logfiles.", 450));
    return;
  }
  const auto fields = WithDayRange(asked);
  if (!fields) {
    response.SetContent(module.ResponsePage(
        "The field \"" + fields.error() + "\" is not a day written yyyy-mm-dd.", 550));
    return;
  }
  response.SetContent(LogPage(module, *fields));
}

}  // namespace monitor
