// The data log page's pieces as pure functions: the table rows of the log
// entries and the graph values of the data points.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/filter_text.h"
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

// Entries on one page of the table.
inline constexpr int64_t kLogPageRows = 200;

// Which entries the table shows and which page of them.
struct LogView {
  std::string address;       // kept when its text is in the peer, the user or the
                             // details (any case); empty: every entry
  bool own_logons = false;   // show the program's own logon conversations too
  std::string manager_host;  // "myip": a peer with this address is this host
  bool all = false;          // every entry, oldest first, on one page
  int64_t page = 1;          // 1: the newest entries
};

// Whether the entry loaded in `log` is a logon of this program and nothing
// else: a CTRL conversation from this host (loopback, or the manager host)
// whose lines only connect and release. Every page the program shows logs
// on to the manager server, so these would bury the rest.
bool IsOwnLogon(const TLogEntry& log, std::string_view manager_host);

// Whether the view shows the entry loaded in `log`.
bool Shows(const TLogEntry& log, const LogView& view);
// The same with the finder of `view.address` made once for every entry.
bool Shows(const TLogEntry& log, const LogView& view, const CaselessFinder& address);

// Collects the rows of the view's page from the entries in time order,
// holding no more rows than the pages up to the one shown.
class LogPager {
 public:
  explicit LogPager(const LogView& view) : view_(view), address_(view.address) {}
  // Offers the entry loaded in `log` (entries in time order).
  void Offer(const TLogEntry& log);
  // After the last entry: the page's rows, newest first (for the "all"
  // view every row, oldest first).
  std::vector<std::string> TakeRows();
  int64_t matching() const { return matching_; }
  // The page shown: the one asked for, or the last when it lies beyond.
  int64_t page() const;
  int64_t pages() const;

 private:
  LogView view_;
  CaselessFinder address_;
  std::deque<std::string> rows_;  // the newest rows, up to the page asked for
  int64_t matching_ = 0;
};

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
