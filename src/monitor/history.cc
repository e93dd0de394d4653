/*
 * Turns history log entries into table markup. HistoryPeriod picks the time window for the log
 * command. CollectMessages walks the compiled log once, merging entries into one record per
 * message name. SortMessages must run before HistoryRows, since HistoryRows starts a recipient
 * heading whenever neighbouring records differ. StateCell fills each row's last cell from the gap
 * between the received and delivered stamps.
 */
#include "monitor/history.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <unordered_map>

#include "text/text.h"

namespace monitor {
namespace {

// substr takes at most 19 characters, so a shorter stamp is kept whole.
std::string Cut19(std::string_view stamp) { return std::string(stamp.substr(0, 19)); }

std::string Rounded(double value) {
  char out[64];
  // "%.0f" rounds to the nearest whole number, so 44.7 gives "45".
  std::snprintf(out, sizeof out, "%.0f", value);
  return out;
}

}  // namespace

std::string PeriodText(double when) {
  const frame::DateTimeParts p = frame::DecodeDateTime(when);
  char out[64];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d.%02d:%02d", p.year, p.month, p.day, p.hour,
                p.minute);
  return out;
}

Period HistoryPeriod(double now, std::string_view history_days) {
  // The default is the floor of now, which is today at 00:00.
  double low = std::floor(now);
  if (const auto days = text::ParseInteger(history_days, -4000000, 4000000)) {
    // The shifted time is used only when it stays in the calendar. For example, "7" gives a low
    // bound seven days before now at the same time of day.
    if (frame::InCalendar(now - static_cast<double>(*days))) low = now - static_cast<double>(*days);
  }
  return {PeriodText(low), PeriodText(now)};
}

std::vector<MessageRecord> CollectMessages(TLogEntry& log) {
  std::vector<MessageRecord> records;
  std::unordered_map<std::string, size_t> by_name;
  while (log.Next()) {
    const std::string name = text::Trim(text::TextBetween(log.Details, " Message: ", " ["));
    if (name.empty()) continue;
    // The key is lowercased, so "Msg1" and "MSG1" share one record. Title and recipient are read
    // only when the record is first added.
    auto [it, added] = by_name.try_emplace(text::LowerCase(name), records.size());
    if (added) {
      records.push_back({text::TextBetween(log.Details, "(\"", "\")"),
                         text::TextBetween(log.Details, "] TO [", "]"), name, "", ""});
    }
    MessageRecord& record = records[it->second];
    // Later matching entries overwrite the stamp, so the last one wins. Entries with other events
    // or services only create the record.
    if (text::SameText(log.Events, "Receive") && log.Service == "SMTP") {
      record.received = log.Stamp;
    } else if (text::SameText(log.Events, "Deliver") && log.Service == "STAT") {
      record.delivered = log.Stamp;
    }
  }
  return records;
}

void SortMessages(std::vector<MessageRecord>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const MessageRecord& a, const MessageRecord& b) {
                     // The key is the recipient and the received stamp joined, compared with
                     // CompareText.
                     return CompareText(a.recipient + a.received, b.recipient + b.received) < 0;
                   });
}

std::string StateCell(const MessageRecord& record) {
  // A missing delivery shows WAITING even when a receive was seen. A delivery with no receive, or
  // with an unreadable stamp, shows OK.
  if (record.delivered.empty()) return "<td><b><i>WAITING</i></b></td>";
  if (record.received.empty()) return "<td><i>OK</i></td>";
  const auto received = LogStampDay(record.received);
  const auto delivered = LogStampDay(record.delivered);
  if (!received || !delivered) return "<td><i>OK</i></td>";
  // Counted in whole milliseconds: day-count fractions would put an exact
  // minute a hair under 1 and show it as "<1 min".
  const int64_t ms = std::llround((*delivered - *received) * 86400000.0);
  const double minutes = static_cast<double>(ms) / 60000.0;
  if (minutes >= 60) {
    const int64_t hours = ms / 3600000;
    return "<td><i>" + std::to_string(hours) + " hrs " +
           Rounded(static_cast<double>(ms % 3600000) / 60000.0) + " min </i></td>";
  }
  if (minutes >= 1) return "<td><i>" + Rounded(minutes) + " min</i></td>";
  return "<td><i>&lt;1 min</i></td>";
}

std::string HistoryRows(const std::vector<MessageRecord>& records, std::string_view low_date) {
  std::string rows;
  const std::string* recipient = nullptr;
  for (const MessageRecord& record : records) {
    // Recipients are compared without regard to case, so sorted neighbours that differ only in
    // case share one heading.
    if (recipient == nullptr || !text::SameText(*recipient, record.recipient)) {
      // A blank spacer row goes before every heading except the first.
      if (recipient != nullptr) rows += "<tr><td colspan=\"5\">&nbsp;</td></tr>";
      rows += "<tr><td colspan=\"5\">Files sent to: <b><u>" + text::HtmlEscape(record.recipient) +
              "</u></b></td></tr>";
      // Points into the const records vector, which stays unchanged for the whole loop.
      recipient = &record.recipient;
    }
    rows += "<tr><td><small>";
    // A record with no receive stamp shows "Before" and the period's low bound.
    rows += record.received.empty() ? "<i>Before</i> " + std::string(low_date)
                                    : text::HtmlEscape(Cut19(record.received));
    rows += "</small></td><td>" + text::HtmlEscape(record.title) + "</td><td><small>" +
            text::HtmlEscape(record.name) + "</small></td><td><small>";
    rows += record.delivered.empty() ? "&nbsp;" : text::HtmlEscape(Cut19(record.delivered));
    rows += "</small></td>" + StateCell(record) + "</tr>";
  }
  // The returned rows close the table and the page themselves.
  rows += "</table></body></html>";
  return rows;
}

}  // namespace monitor
