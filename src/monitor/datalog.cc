#include "monitor/datalog.h"

#include <charconv>
#include <cmath>

#include "text/text.h"

namespace monitor {
namespace {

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

}  // namespace

std::string LogCommand(std::string_view low, std::string_view high, std::string_view filters,
                       std::string_view max_size) {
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
    graph.data += line;
    graph.data += ';';
    points.push_back(std::move(*point));
  }
  if (points.empty()) return graph;
  graph.xmin = points.front().x_text;
  graph.ymin = points.front().y_text;
  graph.xmax = points.back().x_text;
  graph.ymax = points.back().y_text;
  if (points.size() >= 2) {
    const double minutes = std::trunc((points[1].x - points[0].x) * 1440);
    if (std::abs(minutes) < 1e15) graph.conrate = std::to_string(static_cast<int64_t>(minutes) + 1);
  }
  return graph;
}

}  // namespace monitor
