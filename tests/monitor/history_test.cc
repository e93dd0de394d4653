/*
 * Tests the mail history page: the period chosen by a count of days, the cell showing how long a
 * message took to deliver, and the rows that group messages by recipient. Messages come from a
 * TLogEntry with joining off. CollectMessages builds one record per message name, SortMessages
 * orders the records and HistoryRows writes the HTML that ends the page.
 */
#include "monitor/history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace monitor {
namespace {

// Now is 2007-03-08 09:30:45; the period strings drop the seconds.
double FixedNow() { return *frame::EncodeDateTime({2007, 3, 8, 9, 30, 45, 0}); }

// The low end is now minus a whole number of days, to the minute. An empty, non-integer or too
// large count falls back to midnight today, and a negative count lands after now. The high end is
// always now.
TEST(HistoryTest, Period) {
  const struct {
    const char* days;
    const char* low;
  } cases[] = {
      {"7", "2007-03-01.09:30"}, {"0", "2007-03-08.09:30"},   {"", "2007-03-08.00:00"},
      {"x", "2007-03-08.00:00"}, {"7.5", "2007-03-08.00:00"}, {"99999999", "2007-03-08.00:00"},
      {"-1", "2007-03-09.09:30"},
  };
  for (const auto& c : cases) {
    const Period period = HistoryPeriod(FixedNow(), c.days);
    EXPECT_EQ(period.low, c.low) << "HistoryDays=" << c.days;
    EXPECT_EQ(period.high, "2007-03-08.09:30");
  }
}

// The fourth field is the receipt, the fifth the delivery. Under a minute, or a delivery before
// receipt, shows "<1 min"; up to an hour it shows whole minutes, 59:59 showing as 60; past that it
// shows hours and minutes. No delivery shows WAITING, and a missing or unreadable receipt shows
// OK.
TEST(HistoryTest, StateCell) {
  const struct {
    const char* received;
    const char* delivered;
    const char* want;
  } cases[] = {
      {"2007-03-01 10:00:00", "2007-03-01 10:00:30", "<td><i>&lt;1 min</i></td>"},
      {"2007-03-01 10:00:00", "2007-03-01 10:01:00", "<td><i>1 min</i></td>"},
      {"2007-03-01 10:00:00", "2007-03-01 10:05:00", "<td><i>5 min</i></td>"},
      {"2007-03-01 10:00:00", "2007-03-01 10:59:59", "<td><i>60 min</i></td>"},
      {"2007-03-01 10:00:00", "2007-03-01 11:00:00", "<td><i>1 hrs 0 min </i></td>"},
      {"2007-03-01 10:00:00", "2007-03-01 11:45:00", "<td><i>1 hrs 45 min </i></td>"},
      {"2007-03-01 10:00:00", "2007-03-03 12:10:00", "<td><i>50 hrs 10 min </i></td>"},
      {"2007-03-01 10:00:00", "2007-03-01 09:00:00", "<td><i>&lt;1 min</i></td>"},
      {"2007-03-01 10:00:00", "", "<td><b><i>WAITING</i></b></td>"},
      {"", "2007-03-01 10:00:00", "<td><i>OK</i></td>"},
      {"2007-13-01 10:00:00", "2007-03-01 10:00:00", "<td><i>OK</i></td>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StateCell({"t", "r", "n", c.received, c.delivered}), c.want)
        << c.received << " -> " << c.delivered;
  }
}

// Builds a conversation-1 log line whose details carry the message name, the FROM and TO addresses
// and the quoted title that CollectMessages reads.
std::string Line(const char* stamp, const char* service, int code, const char* name,
                 const char* to, const char* title) {
  return std::string(stamp) + "," + service + "," + std::to_string(code) + ",1,,,Message: " +
         name + " [2048] FROM [me@here] TO [" + to + "] (\"" + title + "\")";
}

// SMTP code-16 lines give a record its receipt and title, and STAT lines its delivery, matched by
// name in any case: m1 keeps "Report" and is delivered 5 minutes later. m3 and m5 have no receipt,
// so they show "Before" the period's start. m5's Connect code does not count as a receipt, and the
// nameless last line makes no record. Recipients come in order, each group sorted by receipt with
// unknown ones first; every group but the last is followed by a spacer row.
TEST(HistoryTest, RecordsGroupedByRecipient) {
  const frame::FixedClock clock(0.0);
  TLogEntry log(clock);
  log.Joining = false;
  const std::string lines[] = {
      Line("2007-03-01 10:00:00", "SMTP", 16, "m1.msg", "bob@b", "Report"),
      Line("2007-03-01 10:05:00", "STAT", 8, "M1.MSG", "bob@b", "ignored"),
      Line("2007-03-01 09:00:00", "SMTP", 16, "m2.msg", "alice@a", "<Scan>"),
      Line("2007-03-01 11:00:00", "STAT", 8, "m3.msg", "bob@b", "Old"),
      Line("2007-03-01 08:00:00", "SMTP", 16, "m4.msg", "bob@b", "Early"),
      Line("2007-03-01 09:45:00:120", "STAT", 8, "m4.msg", "bob@b", "Early"),
      Line("2007-03-01 09:46:00", "SMTP", 2, "m5.msg", "carol@c", "Connect only"),
      "2007-03-01 09:47:00,SMTP,16,1,,,no message name here",
  };
  for (const auto& line : lines) ASSERT_TRUE(log.AddLine(line));
  log.Compile();
  std::vector<MessageRecord> records = CollectMessages(log);
  ASSERT_EQ(records.size(), 5u);
  SortMessages(records);
  EXPECT_EQ(
      HistoryRows(records, "2007-02-28.10:00"),
      "<tr><td colspan=\"5\">Files sent to: <b><u>alice@a</u></b></td></tr>"
      "<tr><td><small>2007-03-01 09:00:00</small></td><td>&lt;Scan&gt;</td><td><small>m2.msg"
      "</small></td><td><small>&nbsp;</small></td><td><b><i>WAITING</i></b></td></tr>"
      "<tr><td colspan=\"5\">&nbsp;</td></tr>"
      "<tr><td colspan=\"5\">Files sent to: <b><u>bob@b</u></b></td></tr>"
      "<tr><td><small><i>Before</i> 2007-02-28.10:00</small></td><td>Old</td><td><small>m3.msg"
      "</small></td><td><small>2007-03-01 11:00:00</small></td><td><i>OK</i></td></tr>"
      "<tr><td><small>2007-03-01 08:00:00</small></td><td>Early</td><td><small>m4.msg</small>"
      "</td><td><small>2007-03-01 09:45:00</small></td><td><i>1 hrs 45 min </i></td></tr>"
      "<tr><td><small>2007-03-01 10:00:00</small></td><td>Report</td><td><small>m1.msg</small>"
      "</td><td><small>2007-03-01 10:05:00</small></td><td><i>5 min</i></td></tr>"
      "<tr><td colspan=\"5\">&nbsp;</td></tr>"
      "<tr><td colspan=\"5\">Files sent to: <b><u>carol@c</u></b></td></tr>"
      "<tr><td><small><i>Before</i> 2007-02-28.10:00</small></td><td>Connect only</td><td>"
      "<small>m5.msg</small></td><td><small>&nbsp;</small></td><td><b><i>WAITING</i></b></td>"
      "</tr></table></body></html>");
}

// With no records, only the closing tags are written.
TEST(HistoryTest, EmptyHistory) { EXPECT_EQ(HistoryRows({}, "x"), "</table></body></html>"); }

}  // namespace
}  // namespace monitor
