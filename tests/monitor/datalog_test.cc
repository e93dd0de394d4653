#include "monitor/datalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitor/config.h"

namespace monitor {
namespace {

TEST(DatalogTest, CommandLine) {
  EXPECT_EQ(LogCommand("2007-03-01.09:30", "2007-03-08.09:30", "SVC=SMTP", "100"),
            "log 2007-03-01.09:30 2007-03-08.09:30 SVC=SMTP100");
  EXPECT_EQ(LogCommand("", "", "", ""), "log   ");
  for (const char* graph : {"GRAPH", "graph", "Graph"}) EXPECT_TRUE(IsGraphFilter(graph));
  for (const char* table : {"", "GRAPH ", "SVC=SMTP", "GRAPHS"}) EXPECT_FALSE(IsGraphFilter(table));
}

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

TEST(ConfigTest, ChangedKeys) {
  const frame::ValueList settings = frame::ValueList::FromFileText("mydomain=a.org\r\nmyip=1.2.3.4\r\n");
  EXPECT_EQ(ChangedKeys(frame::FieldList::Parse(
                            "security=tok&MyDomain=a.org&myip=5.6.7.8&newkey=1&=nameless"),
                        settings),
            "myip newkey");
}

}  // namespace
}  // namespace monitor
