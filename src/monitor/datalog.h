// The data log page's pieces as pure functions: the table rows of the log
// entries and the graph values of the data points.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/log_entry.h"

namespace monitor {

// The command line of the data log: "log " + low + " " + high + " " +
// filters + maxsize (the last two joined without a blank).
std::string LogCommand(std::string_view low, std::string_view high, std::string_view filters,
                       std::string_view max_size);

// Whether "filters" asks for the graph ("GRAPH" in any case).
bool IsGraphFilter(std::string_view filters);

// The page line of the entry loaded in `log`: its row (empty cells as
// "&nbsp;") and a separating row. Text from the log is HTML-escaped; the
// details keep their "<br>" line breaks.
std::string LogRow(const TLogEntry& log);

// A graph point "x,y" whose two parts are finite numbers; else nullopt.
struct GraphPoint {
  std::string x_text, y_text;
  double x;
};
std::optional<GraphPoint> ReadGraphPoint(std::string_view line);

struct Graph {
  std::string data;     // "s1.data=" + every point + ";" after each
  std::string conrate;  // whole minutes between the first two points + 1, or empty
  std::string xmin, ymin, xmax, ymax;  // first point's x and y, last point's
};

// The graph of the reply's data lines; lines that are not two numbers are
// left out, so nothing but numbers reaches the page.
Graph MakeGraph(const std::vector<std::string>& lines);

}  // namespace monitor
