/*
 * Builds the data log page's pieces from compiled log entries and from reply lines. For the table,
 * each entry passes through Shows, which drops the program's own CTRL logons unless they are asked
 * for and keeps entries whose Column5, Column6 or details hold the address. Kept entries go to
 * LogPager, which renders each with LogRow and holds only the newest rows up to the asked page.
 * TakeRows cuts the page out of that window, so it must come after every entry has been offered.
 * For the graph, MakeGraph keeps only lines that are two finite numbers and takes the bounds and
 * rate from them.
 */
#include "monitor/datalog.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "text/text.h"

namespace monitor {
namespace {

// The whole text must be one fixed-notation number: "1.5" gives 1.5, while "1.5x", "1e3" and ""
// give nullopt, and infinities or NaN fail the isfinite test.
std::optional<double> FiniteNumber(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// Escapes the details line by line, keeping the "<br>" that ends each line.
void AppendEscapedDetails(std::string& out, std::string_view details) {
  size_t at = 0;
  // Each pass escapes the text before the next "<br>" and steps 4 characters past it. The tail
  // after the last break is escaped at the end, so "a<b<br>c" becomes "a&lt;b<br>c".
  for (size_t br; (br = details.find("<br>", at)) != std::string_view::npos; at = br + 4) {
    text::AppendHtmlEscaped(out, details.substr(at, br - at));
    out += "<br>";
  }
  text::AppendHtmlEscaped(out, details.substr(at));
}

// A table cell; an empty one holds "&nbsp;" so that its borders show.
void AppendCell(std::string& out, std::string_view value) {
  out += "<td>";
  if (value.empty()) {
    out += "&nbsp;";
  } else {
    text::AppendHtmlEscaped(out, value);
  }
  out += "</td>";
}

// IPv4 loopback, IPv6 loopback and IPv4-mapped loopback count as this host. The manager host is
// compared only when it is set, so an empty peer never matches an empty host.
bool IsThisHost(std::string_view peer, std::string_view manager_host) {
  return peer.starts_with("127.") || peer == "::1" || peer.starts_with("::ffff:127.") ||
         (!manager_host.empty() && text::SameText(peer, manager_host));
}

// Whether every detail line ("stamp time names text<br>") names only the
// event Connect or Release.
bool OnlyConnectsAndReleases(std::string_view details) {
  size_t at = 0;
  for (size_t br; (br = details.find("<br>", at)) != std::string_view::npos; at = br + 4) {
    const std::string_view line = details.substr(at, br - at);
    const size_t date_end = line.find(' ');
    // Names start after the second blank. A line without a first blank searches from 0, finds no
    // second blank either, and fails at the next step.
    const size_t time_end = line.find(' ', date_end == std::string_view::npos ? 0 : date_end + 1);
    if (time_end == std::string_view::npos) return false;
    const std::string_view names = line.substr(time_end + 1);
    if (!names.starts_with("Connect ") && !names.starts_with("Release ")) return false;
  }
  // "at > 0" demands at least one "<br>", so empty details fail. Equality with the size demands
  // that the details end with a break, so text after the last "<br>" fails.
  return at > 0 && at == details.size();
}

}  // namespace

bool IsOwnLogon(const TLogEntry& log, std::string_view manager_host) {
  return text::SameText(log.Service, "CTRL") && IsThisHost(log.Column5, manager_host) &&
         OnlyConnectsAndReleases(log.Details);
}

bool Shows(const TLogEntry& log, const LogView& view) {
  return Shows(log, view, CaselessFinder(view.address));
}

bool Shows(const TLogEntry& log, const LogView& view, const CaselessFinder& address) {
  // The own-logon test runs before the address test, so an own logon stays hidden even when it
  // holds the address.
  if (!view.own_logons && IsOwnLogon(log, view.manager_host)) return false;
  return address.In(log.Column5) || address.In(log.Column6) || address.In(log.Details);
}

void LogPager::Offer(const TLogEntry& log) {
  if (!Shows(log, view_, address_)) return;
  ++matching_;
  rows_.push_back(LogRow(log));
  // Only the newest page * kLogPageRows rows are kept. For page 3 that is the newest 600 matching
  // rows, and older ones are dropped as new ones arrive. The "all" view keeps every row.
  if (!view_.all && static_cast<int64_t>(rows_.size()) > view_.page * kLogPageRows) {
    rows_.pop_front();
  }
}

int64_t LogPager::pages() const {
  if (view_.all) return 1;
  // Ceiling division: 401 matching gives 3 pages, and 0 matching still gives 1.
  return std::max<int64_t>(1, (matching_ + kLogPageRows - 1) / kLogPageRows);
}

int64_t LogPager::page() const { return view_.all ? 1 : std::min(view_.page, pages()); }

std::vector<std::string> LogPager::TakeRows() {
  std::vector<std::string> rows;
  if (view_.all) {
    rows.assign(std::make_move_iterator(rows_.begin()), std::make_move_iterator(rows_.end()));
    return rows;
  }
  // rows_ holds the newest rows_.size() of the matching entries; the page
  // is the range [matching - page * n, matching - (page - 1) * n).
  const int64_t first_held = matching_ - static_cast<int64_t>(rows_.size());
  // Example: 450 matching and page 2 asked. rows_ then holds 400 rows, so first_held is 50, end is
  // 250 and begin is 50. The loop copies rows_[199] down to rows_[0], newest first. If page 5 is
  // asked, the cap of 1000 keeps all 450 rows, page() is clamped to 3, and the rows come from
  // indices 49 down to 0.
  const int64_t end = matching_ - (page() - 1) * kLogPageRows;
  const int64_t begin = std::max<int64_t>(0, end - kLogPageRows);
  for (int64_t i = end; i-- > begin;) rows.push_back(std::move(rows_[i - first_held]));
  rows_.clear();
  return rows;
}

std::string LogCommand(std::string_view low, std::string_view high, std::string_view filters,
                       std::string_view max_size) {
  // max_size follows filters with no blank between them.
  std::string line = "log ";
  line += low;
  line += ' ';
  line += high;
  line += ' ';
  line += filters;
  line += max_size;
  return line;
}

bool IsGraphFilter(std::string_view filters) { return text::SameText(filters, "GRAPH"); }

std::string LogRow(const TLogEntry& log) {
  std::string row;
  // Only a capacity estimate, allowing about a tenth more for escaping in the details; longer
  // output still grows the string.
  row.reserve(200 + log.Stamp.size() + log.Service.size() + log.Conversation.size() +
              log.Column5.size() + log.Column6.size() + log.Details.size() * 11 / 10);
  row += "<TR>";
  for (const std::string* cell : {&log.Stamp, &log.Service, &log.Conversation, &log.Column5,
                                  &log.Column6}) {
    AppendCell(row, *cell);
  }
  row += "</tr><tr><td colspan=\"5\"><pre>";
  AppendEscapedDetails(row, log.Details);
  row += "</pre></td></tr><tr><td colspan=\"6\"></td></tr>";
  return row;
}

// The split is at the first comma, so "1,2,3" leaves "2,3" as y, which fails FiniteNumber.
std::optional<GraphPoint> ReadGraphPoint(std::string_view line) {
  const size_t comma = line.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string_view x = line.substr(0, comma), y = line.substr(comma + 1);
  const auto x_value = FiniteNumber(x);
  if (!x_value || !FiniteNumber(y)) return std::nullopt;
  return GraphPoint{std::string(x), std::string(y), *x_value};
}

Graph MakeGraph(const std::vector<std::string>& lines) {
  Graph graph;
  graph.data = "s1.data=";
  std::vector<GraphPoint> points;
  for (const std::string& line : lines) {
    auto point = ReadGraphPoint(line);
    if (!point) continue;
    // The line is appended only after both parts parsed, so the data holds nothing but number
    // text, commas and semicolons.
    graph.data += line;
    graph.data += ';';
    points.push_back(std::move(*point));
  }
  if (points.empty()) return graph;
  // The bounds come from the first and last accepted points in reply order; the values are not
  // scanned for extremes.
  graph.xmin = points.front().x_text;
  graph.ymin = points.front().y_text;
  graph.xmax = points.back().x_text;
  graph.ymax = points.back().y_text;
  if (points.size() >= 2) {
    // The x difference counts days, and times 1440 gives minutes truncated toward zero. For x
    // values 0.5 and 0.75, 0.25 * 1440 = 360, so conrate is "361".
    const double minutes = std::trunc((points[1].x - points[0].x) * 1440);
    // The guard keeps the cast to int64 in range; beyond it conrate stays empty.
    if (std::abs(minutes) < 1e15) graph.conrate = std::to_string(static_cast<int64_t>(minutes) + 1);
  }
  return graph;
}

}  // namespace monitor
