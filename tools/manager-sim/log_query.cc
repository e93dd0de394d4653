// The "log" command: "log <low> <high> <filter>", the dates in the form
// "yyyy-mm-dd.hh:nn" (either may be empty: open), the filter
// "SVC=name.name;EVENT=name.name", "GRAPH", or empty for every line. The
// program joins its "maxsize" to the filter without a blank, so trailing
// digits of the filter are read as the most lines to answer.
#include <algorithm>
#include <cmath>
#include <map>

#include "sim.h"
#include "text/text.h"

namespace managersim {

namespace {

// Index i of this table is event bit 1 << i, so "connect" is 2, "receive" 16, "error" 32, "update"
// 64, "mangage" 256 and "release" 512. ReadFilter turns EVENT names into these bits, and the codes
// that session.cc passes to AppendEvent are built from the same bits.
constexpr std::string_view kEventNames[] = {"debug",   "connect", "request", "deliver",
                                            "receive", "error",   "update",  "notify",
                                            "mangage", "release", "relay"};
// 1 << 4, the bit of "receive" at index 4 of kEventNames; GraphPoints counts only lines whose code
// has this bit.
constexpr int kReceiveBit = 16;

bool Digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "yyyy-mm-dd.hh:nn" or "yyyy-mm-dd" as "yyyy-mm-dd hh:nn"; nullopt when
// the text is neither.
std::optional<std::string> ReadBound(std::string_view text, bool high) {
  // A bare day widens to the whole day: "yyyy-mm-dd" becomes "yyyy-mm-dd.00:00" as a low bound and
  // "yyyy-mm-dd.23:59" as a high bound, then is checked again as a full stamp.
  if (text.size() == 10) return ReadBound(std::string(text) + (high ? ".23:59" : ".00:00"), high);
  if (text.size() != 16 || text[4] != '-' || text[7] != '-' || text[10] != '.' || text[13] != ':') {
    return std::nullopt;
  }
  // Each part only has to be digits, with no range check, so a month of 13 is accepted here.
  for (auto [at, length] : {std::pair{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}}) {
    if (!Digits(text.substr(at, length))) return std::nullopt;
  }
  std::string bound(text);
  // The '.' becomes a blank so that the bound compares directly with the first 16 characters of a
  // log line in InPeriod.
  bound[10] = ' ';
  return bound;
}

bool ReadFilter(std::string_view filter, LogQuery* query, std::string* error) {
  // Trailing digits are peeled off as the line cap: "SVC=SMTP25" gives max_lines 25 and filter
  // "SVC=SMTP". A number over 1000000000 reads as 0, which SelectLogLines treats as no cap.
  size_t digits = filter.size();
  while (digits > 0 && filter[digits - 1] >= '0' && filter[digits - 1] <= '9') --digits;
  if (digits < filter.size()) {
    query->max_lines = text::ParseInteger(filter.substr(digits), 0, 1000000000).value_or(0);
    filter = filter.substr(0, digits);
  }
  // Only a filter that is exactly GRAPH, in any letter case and once its digits are gone, selects
  // the graph; the service and event clauses are then not read.
  if (text::SameText(filter, "GRAPH")) {
    query->graph = true;
    return true;
  }
  // Clauses split on ';' and each value list on '.', so "SVC=smtp.pop;EVENT=error" adds services
  // SMTP and POP and event bit 32. Empty clauses and values are skipped, and because the inner
  // loop runs while from <= size it also reaches the last value.
  for (size_t start = 0; start < filter.size();) {
    size_t end = std::min(filter.find(';', start), filter.size());
    std::string clause(filter.substr(start, end - start));
    start = end + 1;
    if (clause.empty()) continue;
    std::string key = text::UpperCase(text::TextBefore(clause, "="));
    std::string values = text::TextAfter(clause, "=");
    for (size_t from = 0; from <= values.size();) {
      size_t dot = std::min(values.find('.', from), values.size());
      std::string value = text::Trim(values.substr(from, dot - from));
      from = dot + 1;
      if (value.empty()) continue;
      if (key == "SVC") {
        query->services.push_back(text::UpperCase(value));
      } else if (key == "EVENT") {
        auto name = text::LowerCase(value);
        // The table spells this entry "mangage"; "manage" is also accepted as its name.
        if (name == "manage") name = "mangage";
        auto it = std::find(std::begin(kEventNames), std::end(kEventNames), name);
        if (it == std::end(kEventNames)) {
          *error = "Unknown event " + value;
          return false;
        }
        // Several EVENT values are ORed together: "EVENT=receive.error" gives 16 | 32 = 48.
        query->events |= 1 << (it - std::begin(kEventNames));
      } else {
        *error = "Unknown filter " + key;
        return false;
      }
    }
  }
  return true;
}

// String order matches time order because every field is fixed-width and zero-padded. Only the
// minute prefix is compared, so both bounds are inclusive to the minute, and an empty bound is
// open.
bool InPeriod(std::string_view line, const LogQuery& query) {
  std::string_view minute = line.substr(0, 16);
  return (query.low.empty() || minute >= query.low) && (query.high.empty() || minute <= query.high);
}

bool Matches(std::string_view line, const LogQuery& query) {
  if (!InPeriod(line, query)) return false;
  if (!query.services.empty()) {
    std::string service = text::UpperCase(text::FieldOf(line, ',', 2));
    if (std::find(query.services.begin(), query.services.end(), service) == query.services.end()) {
      return false;
    }
  }
  // With no EVENT clause any code passes. Otherwise a line passes when its code shares at least
  // one bit with the query, and a line whose code field does not parse fails.
  if (query.events == 0) return true;
  auto code = text::ParseInteger(text::FieldOf(line, ',', 3), 0, INT32_MAX);
  return code && (*code & query.events) != 0;
}

// Counts days from the Unix epoch day. For that day itself, y becomes 1969, era 4, yoe 369, doy
// 306 and doe 135080, so 4 * 146097 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February are counted as months 11 and 12 of the previous year, which puts any leap
  // day at the end of the counted year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

// Gives fractional days since the day DaysFromCivil(1899, 12, 30), with the time of day as the
// fraction; the seconds at offset 17 are optional. A stamp one day after that base at 12:00 gives
// 1.5. Day 31 is accepted in every month.
std::optional<double> DayCount(std::string_view stamp) {
  if (stamp.size() < 16) return std::nullopt;
  auto part = [&](size_t at, size_t length) {
    return text::ParseInteger(stamp.substr(at, length), 0, 9999);
  };
  auto year = part(0, 4), month = part(5, 2), day = part(8, 2), hour = part(11, 2),
       minute = part(14, 2);
  auto second = stamp.size() >= 19 ? part(17, 2) : std::optional<int64_t>(0);
  if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 ||
      *day < 1 || *day > 31) {
    return std::nullopt;
  }
  double days =
      static_cast<double>(DaysFromCivil(*year, *month, *day) - DaysFromCivil(1899, 12, 30));
  return days + (*hour * 3600 + *minute * 60 + *second) / 86400.0;
}

// The first blank ends the low bound and the second ends the high bound; the rest is the filter.
// Two blanks in a row leave a bound empty, and therefore open.
std::optional<LogQuery> ParseLogQuery(std::string_view arguments, std::string* error) {
  LogQuery query;
  std::string low = text::TextBefore(arguments, " ");
  std::string rest = text::TextAfter(arguments, " ");
  std::string high = text::TextBefore(rest, " ");
  std::string filter = text::Trim(text::TextAfter(rest, " "));
  for (auto [given, bound, is_high] :
       {std::tuple{low, &query.low, false}, std::tuple{high, &query.high, true}}) {
    if (given.empty()) continue;
    auto read = ReadBound(given, is_high);
    if (!read) {
      *error = "Invalid date " + given;
      return std::nullopt;
    }
    *bound = *read;
  }
  if (!ReadFilter(filter, &query, error)) return std::nullopt;
  return query;
}

// The views point into `text`, which must outlive them. A CR before each LF is dropped and empty
// lines are skipped.
std::vector<std::string_view> LineViews(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::vector<std::string_view> SelectLogLines(std::vector<std::string_view> lines,
                                             const LogQuery& query) {
  std::vector<std::string_view> selected = std::move(lines);
  std::erase_if(selected, [&query](std::string_view line) { return !Matches(line, query); });
  // The cap keeps the last lines: with 10 matches and max_lines 3, the first 7 are erased.
  if (query.max_lines > 0 && static_cast<int64_t>(selected.size()) > query.max_lines) {
    selected.erase(selected.begin(), selected.end() - query.max_lines);
  }
  return selected;
}

// Received messages per slot over the period (or over the log when the
// period is open); the slot is the smallest of a few round sizes that keeps
// the graph at about a hundred points.
std::vector<std::string> GraphPoints(const std::vector<std::string_view>& lines,
                                     const LogQuery& query) {
  std::vector<double> times;
  for (const auto& line : lines) {
    auto code = text::ParseInteger(text::FieldOf(line, ',', 3), 0, INT32_MAX);
    if (!InPeriod(line, query) || !code || (*code & kReceiveBit) == 0 ||
        text::UpperCase(text::FieldOf(line, ',', 2)) != "SMTP") {
      continue;
    }
    if (auto day = DayCount(line)) times.push_back(*day);
  }
  double low = 0, high = 0;
  // A bound that is empty or does not read as a stamp is open, and takes the earliest or latest
  // received time instead.
  bool open_low = query.low.empty() || !DayCount(query.low);
  bool open_high = query.high.empty() || !DayCount(query.high);
  // With no received times an open bound has no value, so the graph is empty; when both bounds are
  // given, zero-count slots are still produced.
  if (times.empty() && (open_low || open_high)) return {};
  low = open_low ? *std::min_element(times.begin(), times.end()) : DayCount(query.low).value_or(0);
  high =
      open_high ? *std::max_element(times.begin(), times.end()) : DayCount(query.high).value_or(0);
  if (high < low) return {};

  double span_minutes = (high - low) * 1440;
  int slot = 1440;
  // The first length that leaves at most 120 slots wins. For a one-day span of 1440 minutes, 1440
  // / 10 = 144 is too many and 1440 / 15 = 96 fits, so slots are 15 minutes and count = floor(1 /
  // (15 / 1440)) + 1 = 97. A span too long even for 1440 keeps the one-day default.
  for (int minutes : {1, 5, 10, 15, 30, 60, 120, 180, 360, 720, 1440}) {
    if (span_minutes / minutes <= 120) {
      slot = minutes;
      break;
    }
  }
  double slot_days = slot / 1440.0;
  size_t count = static_cast<size_t>(std::floor((high - low) / slot_days)) + 1;
  std::vector<int> totals(count, 0);
  for (double t : times) {
    auto index = static_cast<size_t>(std::floor((t - low) / slot_days));
    // Times that fall past the last slot are not counted.
    if (index < count) ++totals[index];
  }
  std::vector<std::string> points;
  for (size_t i = 0; i < count; ++i) {
    char point[64];
    // Each point is the slot start as a fractional day count and the number of received lines in
    // that slot.
    std::snprintf(point, sizeof point, "%.10f,%d", low + i * slot_days, totals[i]);
    points.push_back(point);
  }
  return points;
}

}  // namespace managersim
