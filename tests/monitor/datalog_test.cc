/*
 * Tests the log page's helpers: the "log" command sent to the server, the HTML of one entry, a
 * pager that splits compiled entries into pages newest first, the filter that hides the manager's
 * own idle logons or keeps one address, and the graph data built from "x,y" lines. Each test fills
 * a TLogEntry with AddLine, calls Compile and walks it with Next, handing each entry to the
 * function under test. The last two tests check the "svrc" configuration command built from a form
 * and the list of changed keys.
 */
#include "monitor/datalog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "monitor/config.h"

namespace monitor {
namespace {

// The first three arguments are joined by single blanks, but the last is appended with none, so
// "SVC=SMTP" and "100" run together and four empty arguments leave three blanks. IsGraphFilter
// takes only the word GRAPH, in any case, with nothing before or after it.
TEST(DatalogTest, CommandLine) {
  EXPECT_EQ(LogCommand("2007-03-01.09:30", "2007-03-08.09:30", "SVC=SMTP", "100"),
            "log 2007-03-01.09:30 2007-03-08.09:30 SVC=SMTP100");
  EXPECT_EQ(LogCommand("", "", "", ""), "log   ");
  for (const char* graph : {"GRAPH", "graph", "Graph"}) EXPECT_TRUE(IsGraphFilter(graph));
  for (const char* table : {"", "GRAPH ", "SVC=SMTP", "GRAPHS"}) EXPECT_FALSE(IsGraphFilter(table));
}

// Both lines share conversation 7, so they join into one entry. Its first row holds stamp,
// service, conversation, an &nbsp; for the empty fifth column and the escaped sixth. The details
// row lists each line's stamp, event name and escaped text, and a blank row closes the entry.
TEST(DatalogTest, RowEscapesLogTextAndFillsEmptyCells) {
  const frame::FixedClock clock(0.0);
  TLogEntry log(clock);
  ASSERT_TRUE(log.AddLine("2007-03-01 10:00:00,SMTP,16,7,,<b>,Subject <script>"));
  ASSERT_TRUE(log.AddLine("2007-03-01 10:00:01,SMTP,8,7,,,a & b"));
  log.Compile();
  ASSERT_TRUE(log.Next());
  EXPECT_EQ(LogRow(log),
            "<TR><td>2007-03-01 10:00:00</td><td>SMTP</td><td>7</td><td>&nbsp;</td><td>&lt;b&gt;"
            "</td></tr><tr><td colspan=\"5\"><pre>2007-03-01 10:00:00 Receive Subject "
            "&lt;script&gt;<br>2007-03-01 10:00:01 Deliver a &amp; b<br></pre></td></tr>"
            "<tr><td colspan=\"6\"></td></tr>");
}

// The conversation numbers of the rows, in the order given.
std::vector<std::string> Conversations(const std::vector<std::string>& rows) {
  std::vector<std::string> numbers;
  for (const std::string& row : rows) {
    // The conversation is the third cell: the inner find gives the first "</td><td>", the outer
    // one the second, and 9 is that marker's length. For "<TR><td>s</td><td>SMTP</td><td>7</td>"
    // this yields "7".
    const size_t at = row.find("</td><td>", row.find("</td><td>") + 1) + 9;
    numbers.push_back(row.substr(at, row.find('<', at) - at));
  }
  return numbers;
}

// `count` one-line conversations numbered 1..count, a minute apart.
std::vector<std::string> PagedRows(int count, const LogView& view, int64_t* shown_page,
                                   int64_t* pages) {
  const frame::FixedClock clock(0.0);
  TLogEntry log(clock);
  for (int i = 1; i <= count; ++i) {
    char line[80];
    // Hour and minute come from i, so i = 61 stamps 01:01 and i = 450 stamps 07:30; below 1440 the
    // stamps rise with i, so the highest number is the newest.
    std::snprintf(line, sizeof line, "2007-03-01 %02d:%02d:00,SMTP,16,%d,,,x", i / 60 % 24, i % 60,
                  i);
    log.AddLine(line);
  }
  log.Compile();
  // The pager is offered every entry, oldest first, before page(), pages() and TakeRows are read.
  LogPager pager(view);
  while (log.Next()) pager.Offer(log);
  *shown_page = pager.page();
  *pages = pager.pages();
  return pager.TakeRows();
}

// The expectations put 200 rows on a page: 450 entries make three pages, the third holding entries
// 50 down to 1, and a page number past the end shows the last. With all set, the whole log is one
// page in time order. An empty log still has one page, with no rows.
TEST(DatalogTest, PagesShowTheNewestEntriesFirst) {
  const struct {
    const char* name;
    int count;
    LogView view;
    int64_t page, pages;
    size_t rows;
    const char* first;
    const char* last;
  } cases[] = {
      {"first page", 450, {.page = 1}, 1, 3, 200, "450", "251"},
      {"middle page", 450, {.page = 2}, 2, 3, 200, "250", "51"},
      {"last page holds the rest", 450, {.page = 3}, 3, 3, 50, "50", "1"},
      {"a page beyond the last shows the last", 450, {.page = 9}, 3, 3, 50, "50", "1"},
      {"exactly one page", 200, {.page = 1}, 1, 1, 200, "200", "1"},
      {"every entry, oldest first", 450, {.all = true}, 1, 1, 450, "1", "450"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t page = 0, pages = 0;
    const auto rows = Conversations(PagedRows(c.count, c.view, &page, &pages));
    EXPECT_EQ(page, c.page);
    EXPECT_EQ(pages, c.pages);
    ASSERT_EQ(rows.size(), c.rows);
    EXPECT_EQ(rows.front(), c.first);
    EXPECT_EQ(rows.back(), c.last);
  }
  int64_t page = 0, pages = 0;
  EXPECT_TRUE(PagedRows(0, {}, &page, &pages).empty());
  EXPECT_EQ(pages, 1);
}

TEST(DatalogTest, OwnLogonsAndTheAddressFilter) {
  const frame::FixedClock clock(0.0);
  TLogEntry log(clock);
  for (const char* line : {
           "2007-03-01 10:00:00:001,CTRL,2,1,127.0.0.1,manager,Logon manager",
           "2007-03-01 10:00:01:002,CTRL,512,1,127.0.0.1,manager,Logoff manager",
           "2007-03-01 10:01:00,CTRL,2,2,127.0.0.1,manager,Logon manager",
           "2007-03-01 10:01:01,CTRL,320,2,127.0.0.1,manager,Created mailbox x@y",
           "2007-03-01 10:01:02,CTRL,512,2,127.0.0.1,manager,Logoff manager",
           "2007-03-01 10:02:00,CTRL,34,3,127.0.0.1,-,Logon refused for eve",
           "2007-03-01 10:02:01,CTRL,512,3,127.0.0.1,-,Logoff",
           "2007-03-01 10:03:00,CTRL,2,4,198.51.100.7,manager,Logon manager",
           "2007-03-01 10:03:01,CTRL,512,4,198.51.100.7,manager,Logoff manager",
           "2007-03-01 10:04:00,CTRL,2,5,mail.clinic.example,manager,Logon manager",
           "2007-03-01 10:04:01,CTRL,512,5,mail.clinic.example,manager,Logoff manager",
           "2007-03-01 10:05:00,SMTP,16,6,192.0.2.1,Alice@Clinic.example,FROM [a] TO [bob@x]",
       }) {
    log.AddLine(line);
  }
  log.Compile();
  std::vector<std::string> own;
  std::vector<std::string> shown, alice, bob, with_own;
  const LogView by_alice{.address = "alice@clinic.EXAMPLE"}, by_bob{.address = "BOB@x"};
  const LogView everything{.own_logons = true, .manager_host = "mail.clinic.example"};
  while (log.Next()) {
    if (IsOwnLogon(log, "mail.clinic.example")) own.push_back(log.Conversation);
    if (Shows(log, {.manager_host = "mail.clinic.example"})) shown.push_back(log.Conversation);
    if (Shows(log, by_alice)) alice.push_back(log.Conversation);
    if (Shows(log, by_bob)) bob.push_back(log.Conversation);
    if (Shows(log, everything)) with_own.push_back(log.Conversation);
  }
  // A logon that did something, a refused one, one from elsewhere are shown.
  EXPECT_EQ(own, (std::vector<std::string>{"1", "5"}));
  EXPECT_EQ(shown, (std::vector<std::string>{"2", "3", "4", "6"}));
  EXPECT_EQ(alice, (std::vector<std::string>{"6"}));
  EXPECT_EQ(bob, (std::vector<std::string>{"6"}));
  EXPECT_EQ(with_own.size(), 6u);
}

// Each accepted point is written as "x,y;" after "s1.data=", and the bounds come from the first
// and last accepted point. The three conrate values fit the x span in minutes over the gaps
// between points, plus one: 14.4/1+1 gives 15, 1440/2+1 gives 721 and 360/1+1 gives 361. A single
// point leaves conrate empty. Text, a lone number, exponent form, nan and an empty line are
// skipped, while a negative decimal passes.
TEST(DatalogTest, Graph) {
  const struct {
    const char* name;
    std::vector<std::string> lines;
    const char* data;
    const char* conrate;
    const char* xmin;
    const char* ymin;
    const char* xmax;
    const char* ymax;
  } cases[] = {
      {"two points 14.4 minutes apart", {"100.5,12", "100.51,15"},
       "s1.data=100.5,12;100.51,15;", "15", "100.5", "12", "100.51", "15"},
      {"bounds are the first and last point, not the extremes", {"1,9", "1.5,1", "2,5"},
       "s1.data=1,9;1.5,1;2,5;", "721", "1", "9", "2", "5"},
      {"one point", {"100.5,12"}, "s1.data=100.5,12;", "", "100.5", "12", "100.5", "12"},
      {"no points", {}, "s1.data=", "", "", "", "", ""},
      {"lines that are not two numbers are left out",
       {"<script>,1", "100.5,12", "100.6", "100.7,1e3", "nan,1", "100.75,-3.5", ""},
       "s1.data=100.5,12;100.75,-3.5;", "361", "100.5", "12", "100.75", "-3.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Graph graph = MakeGraph(c.lines);
    EXPECT_EQ(graph.data, c.data);
    EXPECT_EQ(graph.conrate, c.conrate);
    EXPECT_EQ(graph.xmin, c.xmin);
    EXPECT_EQ(graph.ymin, c.ymin);
    EXPECT_EQ(graph.xmax, c.xmax);
    EXPECT_EQ(graph.ymax, c.ymax);
  }
}

// Each field becomes name="value" plus a blank. Fields are percent-decoded once, so "%252B"
// arrives as "%2B", and split at the first "="; a bare name gets an empty value. A double quote,
// CR, LF or NUL in a name or value, or a blank in a name, refuses the whole command. The error
// names the first such field, as decoded.
TEST(ConfigTest, CommandLine) {
  using frame::FieldList;
  EXPECT_EQ(ConfigCommand(FieldList()).value(), "svrc ");
  EXPECT_EQ(ConfigCommand(FieldList::Parse("mydomain=example.org&security=a%252Bb&x=a=b")).value(),
            "svrc mydomain=\"example.org\" security=\"a%2Bb\" x=\"a=\"b\" ");
  EXPECT_EQ(ConfigCommand(FieldList::Parse("flag")).value(), "svrc flag=\"\" ");
  // The confirmation is the form's own field, never the server's.
  EXPECT_EQ(ConfigCommand(FieldList::Parse("CONFIRM=a+b&x=1")).value(), "svrc x=\"1\" ");
  // Pieces without a name are no settings: "&&", "=x", a trailing "&".
  EXPECT_EQ(ConfigCommand(FieldList::Parse("&&=x&a=1&")).value(), "svrc a=\"1\" ");
  const struct {
    const char* form;
    const char* refused;
  } refusals[] = {
      {"ok=1&bad=a%22b", "bad"}, {"na+me=1", "na me"}, {"n%22=1", "n\""},
      {"crlf=a%0D%0Aquit", "crlf"}, {"lf%0A=1", "lf\n"}, {"nul=a%00b", "nul"},
  };
  for (const auto& r : refusals) {
    const auto command = ConfigCommand(FieldList::Parse(r.form));
    ASSERT_FALSE(command.has_value()) << r.refused;
    EXPECT_EQ(command.error(), r.refused);
  }
}

// The result lists, separated by blanks and in form order, each field whose value differs from the
// settings or that the settings lack. Names are compared in any case, and security and a nameless
// piece are left out.
TEST(ConfigTest, ChangedKeys) {
  const frame::ValueList settings = frame::ValueList::FromFileText("mydomain=a.org\r\nmyip=1.2.3.4\r\n");
  EXPECT_EQ(ChangedKeys(frame::FieldList::Parse(
                            "security=tok&MyDomain=a.org&myip=5.6.7.8&newkey=1&=nameless"),
                        settings),
            "myip newkey");
}

}  // namespace
}  // namespace monitor
