/*
 * Tests TLogEntry and its helpers. AddLine keys each line by conversation and day number. Compile
 * sorts the keyed lines, joins each conversation's lines into one entry when Joining is set and
 * builds entry lines. Next then steps Cursor through them, filling Stamp, Service, Events and the
 * other fields. EventNames, CompareText and LogStampDay are checked on their own.
 */
#include "monitor/log_entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace monitor {
namespace {

// 2026-12-12 10:00:00: the time a stamp outside the calendar keys as.
const frame::FixedClock kNow(*frame::EncodeDateTime({2026, 12, 12, 10, 0, 0, 0}));

// Every entry as "Stamp|Service|Events|Conversation|Column5|Column6|Details".
std::vector<std::string> Entries(TLogEntry& log) {
  std::vector<std::string> out;
  while (log.Next()) {
    out.push_back(log.Stamp + "|" + log.Service + "|" + log.Events + "|" + log.Conversation + "|" +
                  log.Column5 + "|" + log.Column6 + "|" + log.Details);
  }
  return out;
}

// Each set bit adds a name, in ascending bit order, joined by ", ": 24 is 8 and 16, giving Deliver
// then Receive. Zero gives a row of underscores, some results end in two blanks, and 2048 alone
// yields nothing.
TEST(EventNamesTest, NamesOfCodes) {
  const struct {
    int64_t code;
    const char* want;
  } cases[] = {
      {0, "_______"},
      {24, "Deliver, Receive"},
      {33, "Debug, Error  "},
      {512, "Release"},
      {1, "Debug  "},
      {256 + 1024, "Mangage, Relay  "},
      {2048 + 2, "Connect"},  // bits past 10 add nothing
      {2048, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EventNames(c.code), c.want) << "code " << c.code;
}

// One Compile case: the lines fed in order, with Joining set as given, and the entries Next should
// yield.
struct LineSet {
  const char* name;
  bool joining;
  std::vector<std::string> lines;
  std::vector<std::string> want;
};

// A joined entry keeps its first line's stamp and service but takes the last line's events. Its
// details gather "stamp events text<br>" per line in time order, and fields past the seventh are
// dropped. The Release bit, 512, closes an entry, so the next line starts another. Repeats,
// compared in any case, are stored once, and conversations match on their last eight characters.
// An unreadable stamp keys as day 0 and one outside the calendar as kNow, and a non-numeric code
// appears as written.
TEST(LogEntryTest, CompilesLineSets) {
  const LineSet sets[] = {
      {"joins each conversation, entries in time order",
       true,
       {"2007-03-01 10:00:02,SMTP,16,1230,a,b,Second,ignored",
        "2007-03-01 10:00:01,SMTP,2,1230,a,b,First",
        "2007-03-01 10:00:00,POP3,2,1231,c,d,Other"},
       {"2007-03-01 10:00:00|POP3|Connect|1231|c|d|2007-03-01 10:00:00 Connect Other<br>",
        "2007-03-01 10:00:01|SMTP|Receive|1230|a|b|2007-03-01 10:00:01 Connect "
        "First<br>2007-03-01 10:00:02 Receive Second<br>"}},
      {"joining off keeps one entry per line",
       false,
       {"2007-03-01 10:00:02,SMTP,16,1230,a,b,Second",
        "2007-03-01 10:00:01,SMTP,2,1230,a,b,First"},
       {"2007-03-01 10:00:01|SMTP|Connect|1230|a|b|2007-03-01 10:00:01 Connect First<br>",
        "2007-03-01 10:00:02|SMTP|Receive|1230|a|b|2007-03-01 10:00:02 Receive Second<br>"}},
      {"the Release bit closes the entry",
       true,
       {"2007-03-01 10:00:00,SMTP,2,7,,,Open", "2007-03-01 10:00:01,SMTP,514,7,,,Close",
        "2007-03-01 10:00:02,SMTP,16,7,,,Again"},
       {"2007-03-01 10:00:00|SMTP|Connect, Release|7|||2007-03-01 10:00:00 Connect "
        "Open<br>2007-03-01 10:00:01 Connect, Release Close<br>",
        "2007-03-01 10:00:02|SMTP|Receive|7|||2007-03-01 10:00:02 Receive Again<br>"}},
      {"a line added twice, or again in other case, is stored once",
       false,
       {"2007-03-01 10:00:00,SMTP,2,7,,,Hello", "2007-03-01 10:00:00,SMTP,2,7,,,Hello",
        "2007-03-01 10:00:00,smtp,2,7,,,HELLO"},
       {"2007-03-01 10:00:00|SMTP|Connect|7|||2007-03-01 10:00:00 Connect Hello<br>"}},
      {"long conversation numbers are keyed by their last eight characters",
       true,
       {"2007-03-01 10:00:00,SMTP,2,123456789,,,One",
        "2007-03-01 10:00:01,SMTP,16,923456789,,,Two",
        "2007-03-01 10:00:02,SMTP,16,12345678,,,Three"},
       {"2007-03-01 10:00:00|SMTP|Receive|123456789|||2007-03-01 10:00:00 Connect "
        "One<br>2007-03-01 10:00:01 Receive Two<br>",
        "2007-03-01 10:00:02|SMTP|Receive|12345678|||2007-03-01 10:00:02 Receive Three<br>"}},
      {"a stamp that does not read sorts first, one out of range last (now)",
       false,
       {"2007-13-01 10:00:00,SMTP,2,1,,,Month13", "2007-03-01 10:00:00,SMTP,2,2,,,Good",
        "2007-xx-01 10:00:00,SMTP,2,3,,,Letters"},
       {"2007-xx-01 10:00:00|SMTP|Connect|3|||2007-xx-01 10:00:00 Connect Letters<br>",
        "2007-03-01 10:00:00|SMTP|Connect|2|||2007-03-01 10:00:00 Connect Good<br>",
        "2007-13-01 10:00:00|SMTP|Connect|1|||2007-13-01 10:00:00 Connect Month13<br>"}},
      {"milliseconds order lines within a second",
       false,
       {"2007-03-01 10:00:00:900,SMTP,2,1,,,Late", "2007-03-01 10:00:00:100,SMTP,2,1,,,Early"},
       {"2007-03-01 10:00:00:100|SMTP|Connect|1|||2007-03-01 10:00:00:100 Connect Early<br>",
        "2007-03-01 10:00:00:900|SMTP|Connect|1|||2007-03-01 10:00:00:900 Connect Late<br>"}},
      {"short lines: no details without a seventh field; a code that is not a number",
       true,
       {"2007-03-01 10:00:00,SMTP,abc,5", "2007-03-01 10:00:01,,0,5,x,y,"},
       {"2007-03-01 10:00:00|SMTP|_______|5|x|y|2007-03-01 10:00:01 _______ <br>"}},
      {"a code that is not a number neither names nor ends",
       true,
       {"2007-03-01 10:00:00,SMTP,5x,5,,,A", "2007-03-01 10:00:01,SMTP,512,5,,,B"},
       {"2007-03-01 10:00:00|SMTP|Release|5|||2007-03-01 10:00:00 5x A<br>2007-03-01 10:00:01 "
        "Release B<br>"}},
      {"empty lines are ignored", true, {"", ""}, {}},
  };
  for (const LineSet& set : sets) {
    SCOPED_TRACE(set.name);
    TLogEntry log(kNow);
    log.Joining = set.joining;
    // AddLine accepts even empty lines, though they make no entry.
    for (const auto& line : set.lines) EXPECT_TRUE(log.AddLine(line));
    log.Compile();
    EXPECT_EQ(Entries(log), set.want);
  }
}

TEST(LogEntryTest, KeyedLinesAndEntryLines) {
  TLogEntry log(kNow);
  const std::string line = "2007-03-01 10:00:00,SMTP,16,42,x,y,msg";
  ASSERT_TRUE(log.AddLine(line));
  ASSERT_TRUE(log.AddLine("2007-03-01 10:00:00,SMTP,16,1234567890,x,y,msg"));
  // A keyed line is the conversation's last eight characters, zero-padded on the left ("42"
  // becomes "00000042"), then the day number to ten decimals, a comma and the line as added. 10:00
  // is 10/24 = 0.4166666667 of day 39142. Text() lists the keyed lines, each ended by CRLF.
  EXPECT_EQ(log.Text(), "00000042" "39142.4166666667," + line + "\r\n" +
                            "34567890" "39142.4166666667,2007-03-01 10:00:00,SMTP,16,1234567890,x,"
                            "y,msg\r\n");
  // With joining off, Compile makes one entry line per keyed line. Its fields are time, stamp,
  // service, event names, conversation, the two columns and the details, separated by byte 3.
  log.Joining = false;
  log.Compile();
  EXPECT_EQ(log.Lines().size(), 2u);
  // Equal times: the entry lines are ordered by the rest of their text.
  EXPECT_EQ(log.Lines()[1],
            "39142.4166666667\x03" "2007-03-01 10:00:00\x03SMTP\x03Receive\x03" "42\x03x\x03y\x03"
            "2007-03-01 10:00:00 Receive msg<br>");
}

// CompareText folds letters to upper case, then compares bytes as unsigned values. So "_" sorts
// above the upper-case letters, 0xFF sorts above "a" and a prefix sorts first. It returns -1, 0 or
// 1, and each case is checked in both orders for the opposite sign.
TEST(LogEntryTest, CompareTextIsTheFoldedByteOrder) {
  const struct {
    const char *a, *b;
    int want;
  } cases[] = {
      {"abc", "ABC", 0},
      {"abcdefghijk", "ABCDEFGHIJK", 0},  // past the first eight bytes
      {"abcdefghiX", "abcdefghiy", -1},
      {"abcdefgh_", "abcdefghA", 1},  // "_" lies above the upper-case letters
      {"abcdefgh", "abcdefghi", -1},
      {"0000000a", "0000000B", -1},
      {"\xff", "a", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareText(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(CompareText(c.b, c.a), -c.want) << c.b << " / " << c.a;
  }
}

// Many lines with shared prefixes, case-only differences and duplicates
// come out in the order of a plain folded sort, the first of equals kept.
TEST(LogEntryTest, SortsLikeAFoldedSortOfTheKeyedLines) {
  TLogEntry log(kNow);
  std::vector<std::string> keyed;
  // A fixed seed makes the 2000 lines the same on every run.
  unsigned seed = 7;
  // A linear congruential step; the comma operator updates seed and then yields (seed >> 8) %
  // 1000.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % 1000; };
  for (int i = 0; i < 2000; ++i) {
    std::string line = "2007-03-0" + std::to_string(1 + next() % 3) + " 10:0" +
                       std::to_string(next() % 10) + ":00,SMTP,16," + std::to_string(next() % 40) +
                       ",x,y," + (next() % 2 ? "Msg" : "msg") + std::to_string(next() % 5);
    // size() > 7 always holds here. About one line in three loses its last digit, sharing a prefix
    // with longer lines.
    if (line.size() > 7 && next() % 3 == 0) line = line.substr(0, line.size() - 1);
    // KeyedLine gives the string AddLine stores, so the model sorts the same strings.
    keyed.push_back(log.KeyedLine(line));
    ASSERT_TRUE(log.AddLine(line));
  }
  auto folded_less = [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::toupper(static_cast<unsigned char>(x)) <
             std::toupper(static_cast<unsigned char>(y));
    });
  };
  // A stable sort keeps equal lines in the order added, and unique then keeps the first of each
  // run, as the log does for a repeated line.
  std::stable_sort(keyed.begin(), keyed.end(), folded_less);
  keyed.erase(std::unique(keyed.begin(), keyed.end(),
                          [&](const std::string& a, const std::string& b) {
                            return !folded_less(a, b) && !folded_less(b, a);
                          }),
              keyed.end());
  // Before Compile, Lines() holds the stored keyed lines in sorted order.
  EXPECT_EQ(log.Lines(), keyed);
}

// After Compile, AddLine fails, Compiled is set and Cursor starts at -1. Next fills the text
// fields but leaves Time at 0. Past the end, it returns false with Cursor on the last index. An
// empty log never moves Cursor and has no text.
TEST(LogEntryTest, Lifecycle) {
  TLogEntry log(kNow);
  EXPECT_FALSE(log.Next()) << "Next before Compile";
  ASSERT_TRUE(log.AddLine("2007-03-01 10:00:00,SMTP,16,1,,,a"));
  log.Compile();
  EXPECT_TRUE(log.Compiled);
  EXPECT_EQ(log.Cursor, -1);
  EXPECT_FALSE(log.AddLine("2007-03-01 10:00:00,SMTP,16,2,,,b")) << "AddLine after Compile";
  EXPECT_TRUE(log.Next());
  EXPECT_EQ(log.Time, 0) << "Next does not load the time";
  EXPECT_FALSE(log.Next());
  EXPECT_EQ(log.Cursor, 0) << "Cursor stays on the last entry";

  TLogEntry empty(kNow);
  empty.Compile();
  EXPECT_FALSE(empty.Next());
  EXPECT_EQ(empty.Cursor, -1);
  EXPECT_EQ(empty.Text(), "");
}

// Day numbers count from 1899-12-30, so noon adds 0.5 and 500 milliseconds add 0.5/86400. A stamp
// not in the "yyyy-mm-dd hh:mm:ss" shape, or with year 0 or 10000, reads as 0. One in that shape
// that names no real date or time, such as 29 February 2007 or 1000 ms, gives no value, while 29
// February 2008 does.
TEST(LogStampDayTest, NoNumberIsDayZeroOutsideTheCalendarIsNone) {
  EXPECT_EQ(LogStampDay("1899-12-30 00:00:00").value(), 0);
  EXPECT_EQ(LogStampDay("2007-03-01 12:00:00").value(), 39142.5);
  EXPECT_EQ(LogStampDay("2007-03-01 00:00:00:500").value(), 39142 + 0.5 / 86400);
  for (const char* not_number : {"2007-03-01", "2007-03-01 1o:00:00", "", "+2007-03-01 10:00:00",
                                 "2007-03-01  10:00:00", "99999999999-01-01 00:00:00",
                                 "0-01-01 00:00:00", "10000-01-01 00:00:00"}) {
    EXPECT_EQ(LogStampDay(not_number).value(), 0) << not_number;
  }
  for (const char* out_of_range : {"2007-13-01 10:00:00", "2007-02-29 10:00:00",
                                   "2007-03-01 25:00:00", "2007-03-01 10:00:00:1000",
                                   "2007-03-01 10:-5:00"}) {
    EXPECT_FALSE(LogStampDay(out_of_range).has_value()) << out_of_range;
  }
  EXPECT_TRUE(LogStampDay("2008-02-29 23:59:59:999").has_value());
}

}  // namespace
}  // namespace monitor
