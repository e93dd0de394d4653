#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "frame/manager_link.h"
#include "mailbox/actions.h"
#include "mailbox/commands.h"
#include "mailbox/import.h"
#include "mailbox/support.h"
#include "text/text.h"

namespace mailbox {
namespace {

enum class Step { kForm, kCheck, kRun };

// The largest file the page shows again in its text box.
constexpr std::size_t kEchoBytes = 256 * 1024;

Step StepOf(const frame::Request& request) {
  const std::string step = request.Field("step");
  if (text::SameText(step, "check")) return Step::kCheck;
  if (text::SameText(step, "run")) return Step::kRun;
  return Step::kForm;
}

// The file as posted: the file field, else the text box (the run's
// confirmation posts the text box's hidden twin).
std::string PostedCsv(const frame::Request& request) {
  std::string csv = request.ContentField("csvfile");
  return csv.empty() ? request.ContentField("csvtext") : csv;
}

// The page's sentence at the top; `ok` chooses its look.
void SetMessage(frame::ValueList& values, std::string_view message, bool ok) {
  values.SetValue("importmessage", text::HtmlEscape(message));
  values.SetValue("messageclass", ok ? "ok" : "bad");
  values.SetValue("messagehidden", message.empty() ? "hidden" : "");
}

// Fills import.htm: the sentence, the table's rows (HTML), and the file's
// text for the text box. The callers set "createcount" and "confirmcsv" (a
// dry run) or "resultcsv" (a run) first.
void AnswerImportPage(frame::TWebModule1& module, frame::Response& response,
                      std::string_view message, bool ok, const std::string& rows = {},
                      std::string_view csv = {}) {
  frame::ValueList& values = module.PageValues;
  SetMessage(values, message, ok);
  values.SetValue("importrows", rows);
  values.SetValue("tablehidden", rows.empty() ? "hidden" : "");
  // The text box shows the file again so that it can be mended, when it is
  // small enough: escaping may grow a file sixfold, and a page must stay
  // within a small multiple of the request.
  values.SetValue("importcsv", csv.size() <= kEchoBytes ? text::HtmlEscape(csv) : "");
  values.SetValue("maxrows",
                  std::to_string(module.ServerSettings.Number(frame::SettingKey::kImportMaxRows)));
  // The confirmation follows a dry run that found rows to create; the
  // download, a run.
  values.SetValue("confirmhidden", values.Value("createcount").empty() ? "hidden" : "");
  values.SetValue("resulthidden", values.Value("resultcsv").empty() ? "hidden" : "");
  response.SetContent(module.FillTemplate("import.htm"));
}

// One table row: the row's number, address, name, type, password source and
// what happens to it; every cell escaped.
std::string TableRow(const ImportRow& row, std::string_view outcome, bool good) {
  std::string html = "<tr class=\"" + std::string(good ? "ok" : "bad") + "\"><td>" +
                     std::to_string(row.number) + "</td>";
  for (const std::string* cell : {&row.address, &row.name, &row.type}) {
    html += "<td>" + text::HtmlEscape(*cell) + "</td>";
  }
  html += row.password.empty() ? "<td>generated</td>" : "<td>from the file</td>";
  html += "<td>" + text::HtmlEscape(outcome) + "</td></tr>\n";
  return html;
}

// The row numbers of `rows` whose result is `outcome`, as "4, 7-9".
std::string RowNumbers(const std::vector<ImportRow>& rows, const std::vector<RowResult>& results,
                       RowOutcome outcome) {
  std::string list;
  for (std::size_t i = 0; i < rows.size();) {
    if (results[i].outcome != outcome) {
      ++i;
      continue;
    }
    std::size_t last = i;
    while (last + 1 < rows.size() && results[last + 1].outcome == outcome) ++last;
    if (!list.empty()) list += ", ";
    list += std::to_string(rows[i].number);
    if (last > i) list += "-" + std::to_string(rows[last].number);
    i = last + 1;
  }
  return list;
}

// What the run did, in one paragraph.
std::string RunSummary(const std::vector<ImportRow>& rows, const std::vector<RowResult>& results) {
  const auto count = [&](RowOutcome outcome) {
    return std::count_if(results.begin(), results.end(),
                         [&](const RowResult& r) { return r.outcome == outcome; });
  };
  std::string summary = std::to_string(count(RowOutcome::kCreated)) + " of " +
                        std::to_string(rows.size()) + " mailboxes created.";
  if (const auto refused = count(RowOutcome::kRefused) + count(RowOutcome::kNotSent)) {
    summary += " " + std::to_string(refused) + " refused.";
  }
  if (const std::string unknown = RowNumbers(rows, results, RowOutcome::kNoAnswer);
      !unknown.empty()) {
    summary += " No answer came for row " + unknown + ": look in the list whether it exists.";
  }
  if (const std::string untried = RowNumbers(rows, results, RowOutcome::kNotTried);
      !untried.empty()) {
    summary += " The run stopped: rows " + untried + " were not tried; import them again.";
  }
  return summary;
}

// The file read, or nullopt when the page that refuses it has been answered.
std::optional<ImportFile> ReadFile(frame::TWebModule1& module, frame::Response& response,
                                   std::string_view csv) {
  if (text::Trim(csv).empty()) {
    AnswerImportPage(module, response, "Choose a file or paste the rows first.", false);
    return std::nullopt;
  }
  const auto max_rows =
      static_cast<std::size_t>(module.ServerSettings.Number(frame::SettingKey::kImportMaxRows));
  auto file = ParseImportCsv(csv, max_rows);
  if (!file) {
    AnswerImportPage(module, response, ImportFileErrorText(file.error(), max_rows), false, {}, csv);
    return std::nullopt;
  }
  if (file->rows.empty()) {
    AnswerImportPage(module, response, "The file holds a header row but no mailboxes.", false, {},
                     csv);
    return std::nullopt;
  }
  return std::move(*file);
}

// One "crea" on a conversation of its own, as the logged-on user.
std::expected<std::string, std::string> CreateOnce(frame::TWebModule1& module,
                                                   std::string_view line) {
  auto session =
      frame::OpenManagerLink(module, frame::ManagerPorts::kClient, frame::AsCurrentUser(module));
  if (!session) {
    const std::string& transcript = session.error().transcript;
    return std::unexpected("opening failed: " +
                           (transcript.empty() ? "the server closed the connection" : transcript));
  }
  session->SendLine(line);
  auto reply = session->ReadLine();
  session->CloseManagerSession();
  if (!reply) return std::unexpected("read failed: " + reply.error());
  return reply;
}

std::unordered_set<std::string> Addresses(const std::vector<std::string>& list_lines) {
  std::unordered_set<std::string> addresses;
  for (const std::string& line : list_lines) addresses.insert(ParseListLine(line).address);
  return addresses;
}

void AnswerDryRun(frame::TWebModule1& module, frame::Response& response,
                  const std::vector<ImportRow>& rows, const std::vector<RowRefusal>& refusals,
                  std::string_view csv) {
  std::string table;
  std::size_t good = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const bool ok = refusals[i].empty();
    good += ok ? 1 : 0;
    table += TableRow(rows[i], ok ? "would be created" : "refused: " + refusals[i], ok);
  }
  std::string message = "Nothing was sent: " + std::to_string(good) + " of " +
                        std::to_string(rows.size()) + " mailboxes would be created";
  message +=
      good == rows.size() ? "." : ", " + std::to_string(rows.size() - good) + " are refused.";
  if (good > 0) {
    // The confirmation carries the file itself: nothing is kept between the
    // check and the run.
    module.PageValues.SetValue("createcount", std::to_string(good));
    module.PageValues.SetValue("confirmcsv", text::HtmlEscape(csv));
  }
  AnswerImportPage(module, response, message, good == rows.size(), table, csv);
}

void AnswerRun(frame::TWebModule1& module, frame::Response& response,
               const std::vector<ImportRow>& rows, const std::vector<RowResult>& results) {
  std::string table;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    table +=
        TableRow(rows[i], RowResultText(results[i]), results[i].outcome == RowOutcome::kCreated);
  }
  // The generated passwords leave in this page alone, as a link that holds
  // the result file itself: nothing is kept to fetch it again, and the
  // page is not stored (Cache-Control: no-store).
  module.PageValues.SetValue(
      "resultcsv", "data:text/csv;charset=utf-8," + text::PercentEncode(ResultCsv(rows, results)));
  const bool all = std::all_of(results.begin(), results.end(), [](const RowResult& r) {
    return r.outcome == RowOutcome::kCreated;
  });
  AnswerImportPage(module, response, RunSummary(rows, results), all, table);
}

}  // namespace

void WebModule1ImportAction(frame::TWebModule1& module, frame::Request& request,
                            frame::Response& response, bool& handled) {
  handled = true;
  const frame::DateTime started = module.Now();
  const bool logged_on = CheckToken(module, request);
  // A logon never lands on a run: it leads to the empty form.
  module.ReturnAddress = request.ScriptName() + "/Import";
  if (!logged_on) return AnswerLogonPage(module, response);
  if (!frame::AdmitManagerOnly(module)) {
    return AnswerPage(module, response, "Only Manager user can import mailboxes", 500);
  }
  const Step step = StepOf(request);
  if (step == Step::kForm) return AnswerImportPage(module, response, {}, true);

  const std::string csv = PostedCsv(request);
  const auto file = ReadFile(module, response, csv);
  if (!file) return;
  const std::vector<ImportRow>& rows = file->rows;

  auto session =
      frame::OpenManagerLink(module, frame::ManagerPorts::kClient, frame::AsCurrentUser(module));
  if (!session) return response.SetContent(frame::FailedOpeningPage(module, session.error()));
  const ListReply list = ReadUserList(*session);
  session->CloseManagerSession();
  if (!list.failure.empty()) {
    return AnswerPage(module, response,
                      "The existing mailboxes could not be listed: " + list.failure, 501);
  }
  const auto refusals = CheckImportRows(rows, Addresses(list.lines), file->columns);
  if (step == Step::kCheck) return AnswerDryRun(module, response, rows, refusals, csv);

  const frame::DateTime stop_at =
      started + static_cast<double>(
                    module.ServerSettings.Duration(frame::SettingKey::kImportSeconds).count()) /
                    (24.0 * 3600.0 * 1000.0);
  const auto results = RunImport([&](std::string_view line) { return CreateOnce(module, line); },
                                 rows, refusals, [&] { return module.Now() < stop_at; },
                                 [&](const ImportRow& row, std::string_view verdict) {
                                   AuditChange(module, request, "create", row.address, verdict,
                                               "import row " + std::to_string(row.number));
                                 });
  AnswerRun(module, response, rows, results);
}

}  // namespace mailbox
