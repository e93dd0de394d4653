/*
 * Splits the audit trail's tab-separated lines into fields, keeps those a filter accepts, pages
 * them newest first, and renders them as CSV or as HTML table rows. MatchingLines walks each
 * file's text once and keeps AuditLine views into it; PageOf and AuditCsv read those lines from
 * the end, so the newest comes first, and each shown line is split again by ParseAuditRow. Every
 * AuditLine and AuditRow views the files' content and names, so the AuditFile objects must outlive
 * them. AuditTableRows marks the row the chain check names by matching both file and line number.
 */
#include "monitor/audit_view.h"

#include <algorithm>

#include "monitor/filter_text.h"
#include "text/text.h"

namespace monitor {
namespace {

// The text of `rest` before the first `end`; `rest` then starts after it.
std::string_view TakeUntil(std::string_view& rest, char end) {
  // When `end` is absent, substr with npos returns all of `rest` and `rest` becomes empty, so a
  // last field or line without a terminator is still returned; e.g. "a\tb" gives "a", then "b",
  // then `rest` is empty.
  const std::size_t at = rest.find(end);
  const std::string_view part = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
  return part;
}

// The filter made ready for many rows.
class RowMatcher {
 public:
  // The three finders are built once here rather than once per row; `filter_` is a reference, so
  // the matcher must not outlive the filter it was made from.
  explicit RowMatcher(const AuditFilter& filter)
      : filter_(filter), user_(filter.user), mailbox_(filter.mailbox), action_(filter.action) {}

  bool operator()(const AuditRow& row) const {
    // The day is compared as text, which orders days correctly because both sides are fixed-width
    // yyyy-mm-dd; only days strictly outside the bounds are rejected, so both bounds are
    // inclusive.
    const std::string_view day = row.time.substr(0, 10);
    if (!filter_.from.empty() && day < filter_.from) return false;
    if (!filter_.to.empty() && day > filter_.to) return false;
    return user_.In(row.user) && mailbox_.In(row.mailbox) && action_.In(row.action);
  }

 private:
  const AuditFilter& filter_;
  CaselessFinder user_, mailbox_, action_;
};

// The lines of `text`, each without its LF, with their numbers, to `visit`.
template <typename Visit>
void ForEachLine(std::string_view text, Visit visit) {
  for (std::size_t number = 1; !text.empty(); ++number) visit(TakeUntil(text, '\n'), number);
}

// ParseAuditRow alone does not know where a line stands, so the file name and line number are
// copied from the kept line.
AuditRow RowOf(const AuditLine& line) {
  AuditRow row = ParseAuditRow(line.text);
  row.file = line.file;
  row.number = line.number;
  return row;
}

// A row is marked only when the chain is broken and both its line number and its file name match
// the check.
bool BreaksAt(const frame::AuditChainCheck& check, const AuditRow& row) {
  return check.state == frame::AuditChainState::kBroken && row.number == check.line &&
         row.file == check.file;
}

// Every field passes through CsvField with formula disarming, and each record ends with CRLF, the
// header record included.
void AppendCsvRecord(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (std::string_view field : fields) {
    if (!first) out += ',';
    first = false;
    out += text::CsvField(field, text::CsvFormulas::kDisarm);
  }
  out += "\r\n";
}

void AppendCell(std::string& out, std::string_view value) {
  out += "<td>";
  text::AppendHtmlEscaped(out, value);
  out += "</td>";
}

}  // namespace

// Fields are taken in the trail's column order; any text after the seventh tab is dropped.
AuditRow ParseAuditRow(std::string_view line) {
  AuditRow row;
  for (std::string_view* field :
       {&row.time, &row.user, &row.remote, &row.action, &row.mailbox, &row.verdict, &row.detail}) {
    *field = TakeUntil(line, '\t');
  }
  return row;
}

std::expected<AuditFilter, std::string> MakeAuditFilter(std::string_view user,
                                                        std::string_view mailbox,
                                                        std::string_view action,
                                                        std::string_view from,
                                                        std::string_view to) {
  AuditFilter filter;
  // Each value is cut to its limit before trimming (text fields to frame::kMaxAuditField, dates to
  // 16), so overlong input is shortened rather than refused.
  filter.user = text::Trim(user.substr(0, frame::kMaxAuditField));
  filter.mailbox = text::Trim(mailbox.substr(0, frame::kMaxAuditField));
  filter.action = text::Trim(action.substr(0, frame::kMaxAuditField));
  filter.from = text::Trim(from.substr(0, 16));
  filter.to = text::Trim(to.substr(0, 16));
  // Only the dates can fail, and From is checked first, so when both are bad the message names
  // From.
  if (!filter.from.empty() && !IsDay(filter.from))
    return std::unexpected("From: a date yyyy-mm-dd");
  if (!filter.to.empty() && !IsDay(filter.to)) return std::unexpected("To: a date yyyy-mm-dd");
  return filter;
}

std::vector<AuditLine> MatchingLines(std::span<const frame::AuditFile> files,
                                     const AuditFilter& filter) {
  const RowMatcher matches(filter);
  std::vector<AuditLine> kept;
  for (const frame::AuditFile& file : files) {
    ForEachLine(file.content, [&](std::string_view line, std::size_t number) {
      // Empty lines are skipped without being parsed but still count in the numbering; kept lines
      // follow the order of the files, then of the lines within each file.
      if (!line.empty() && matches(ParseAuditRow(line))) kept.push_back({line, file.name, number});
    });
  }
  return kept;
}

AuditPage PageOf(std::span<const AuditLine> lines, std::size_t page, std::size_t per_page) {
  AuditPage result;
  // Ceiling division: 450 lines at 200 per page give (450 + 199) / 200 = 3 pages; no lines give 0,
  // raised to 1.
  result.pages = std::max<std::size_t>(1, (lines.size() + per_page - 1) / per_page);
  // A page past the last becomes the last, e.g. page 7 of 3 pages becomes page 2.
  result.page = std::min(page, result.pages - 1);
  const std::size_t skip = result.page * per_page;
  // With no lines, `first` is 1 and `rows` stays empty; Summary tests the kept count before using
  // `first`.
  result.first = skip + 1;
  for (std::size_t i = skip; i < lines.size() && i < skip + per_page; ++i) {
    // Index i counts from the newest, so i = 0 is the last line; for 450 lines, page 1 shows
    // lines[249] down to lines[50].
    result.rows.push_back(RowOf(lines[lines.size() - 1 - i]));
  }
  return result;
}

std::string AuditCsv(std::span<const AuditLine> lines) {
  std::string out;
  AppendCsvRecord(out, {"time", "user", "remote", "action", "mailbox", "outcome", "detail"});
  // Reverse iteration gives the same newest-first order as the pages, over every kept line, not
  // just one page.
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    const AuditRow row = ParseAuditRow(line->text);
    AppendCsvRecord(
        out, {row.time, row.user, row.remote, row.action, row.mailbox, row.verdict, row.detail});
  }
  return out;
}

std::string AuditTableRows(std::span<const AuditRow> rows, const frame::AuditChainCheck& check) {
  std::string out;
  for (const AuditRow& row : rows) {
    // The marker goes into the time cell itself, so a broken row keeps the same number of cells as
    // the others.
    if (BreaksAt(check, row)) {
      out += "<tr class=\"broken\"><td>";
      text::AppendHtmlEscaped(out, row.time);
      out += "<br><strong>chain breaks here</strong></td>";
    } else {
      out += "<tr>";
      AppendCell(out, row.time);
    }
    AppendCell(out, row.user);
    AppendCell(out, row.remote);
    AppendCell(out, row.action);
    out += "<td>";
    text::AppendHtmlEscaped(out, row.mailbox);
    // The detail shares the mailbox cell, and is set on a new line only when there is a mailbox to
    // follow.
    if (!row.detail.empty()) {
      out += row.mailbox.empty() ? "" : "<br>";
      out += "<span class=\"note\">";
      text::AppendHtmlEscaped(out, row.detail);
      out += "</span>";
    }
    out += "</td>";
    AppendCell(out, row.verdict);
    out += "</tr>\n";
  }
  return out;
}

std::string ChainWords(const frame::AuditChainCheck& check) {
  switch (check.state) {
    case frame::AuditChainState::kIntact:
      return "Intact: " + std::to_string(check.chained_lines) + " lines checked" +
             (check.unchained_lines == 0 ? std::string(".")
                                         : ", after " + std::to_string(check.unchained_lines) +
                                               " lines from before the chain.");
    case frame::AuditChainState::kBroken:
      return "Broken at " + check.file + " line " + std::to_string(check.line) + ": " +
             std::string(frame::AuditBreakWords(check.how)) +
             ". The lines after it are not checked.";
    case frame::AuditChainState::kUnreadable:
      return "Cannot be checked: " + check.reason;
  }
  // Reached only for a state value outside the three cases of the switch.
  return {};
}

}  // namespace monitor
