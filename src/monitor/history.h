// The delivery history's table: one record per message name out of the
// event log's Receive and Deliver lines, grouped by recipient, with the time
// each delivery took. Pure functions; the "/history" action feeds them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "monitor/log_entry.h"

namespace monitor {

// The filter of the "log" command that asks for the history's lines.
inline constexpr std::string_view kHistoryFilter = "SVC=SMTP.STAT;EVENT=Deliver.Receive";

struct MessageRecord {
  std::string title;      // between ("  and ")  of the details
  std::string recipient;  // between "] TO [" and "]"
  std::string name;       // between " Message: " and " [", trimmed; the key
  std::string received;   // stamp of the last SMTP Receive entry, or empty
  std::string delivered;  // stamp of the last STAT Deliver entry, or empty
};

struct Period {
  std::string low;   // "yyyy-mm-dd.hh:nn"
  std::string high;  // "yyyy-mm-dd.hh:nn"
};

// "yyyy-mm-dd.hh:nn", the date form of a "log" command's period.
// REQUIRES: `when` lies within the years 1 to 9999 (frame::InCalendar).
std::string PeriodText(double when);

// From `now` back `history_days` days (a whole number); when that is not a
// whole number or leaves the calendar, from today at 00:00.
Period HistoryPeriod(double now, std::string_view history_days);

// Walks the compiled `log` with Next and makes the records in order of
// first appearance; names are compared without regard to case, and title
// and recipient come from the first entry of a name.
std::vector<MessageRecord> CollectMessages(TLogEntry& log);

// Orders by recipient followed by the received stamp, without regard to
// case; records with equal keys keep their order.
void SortMessages(std::vector<MessageRecord>& records);

// The last cell of a record's row: WAITING, OK, or the time the delivery
// took ("<td><i>1 hrs 45 min </i></td>", "<td><i>5 min</i></td>",
// "<td><i>&lt;1 min</i></td>").
std::string StateCell(const MessageRecord& record);

// The table rows of sorted `records` with a "Files sent to:" heading before
// each recipient's first record, then "</table></body></html>". Text from
// the log is HTML-escaped. `low_date` stands in for a missing received stamp.
std::string HistoryRows(const std::vector<MessageRecord>& records, std::string_view low_date);

}  // namespace monitor
