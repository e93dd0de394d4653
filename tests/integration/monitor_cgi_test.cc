// The monitoring pages seen from outside: the built program run as a CGI
// process against the manager simulator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "cgi_runner.h"
#include "sim_process.h"

namespace {

using cgitest::CgiRequest;
using cgitest::CgiResult;
using cgitest::Installation;
using cgitest::InstallationOptions;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Templates that show exactly the values under test.
constexpr char kResponseTemplate[] = "<#title>|<#response>|<#code>";
// A short label before each placeholder lets one equality check every status value at once,
// including which ones are empty.
constexpr char kStatusTemplate[] =
    "d=<#mydomain>|c=<#control>|cc=<#controlcode>|m=<#messenger>|mc=<#messengercode>|"
    "cl=<#client>|clc=<#clientcode>";
// Nine fields in a fixed order, which the graph test's regex reads back by position.
constexpr char kGraphTemplate[] =
    "<#graphic>|<#conrate>|<#lowdate>|<#highdate>|<#xmin>|<#ymin>|<#xmax>|<#ymax>|<#fromtime>";
// The class, message and confirm placeholders follow the mask with no separator, so a saved page
// reads "mask=...<p>..." and a pending address follows the last "</p>".
constexpr char kConfigTemplate[] =
    "d=<#mydescription>|ip=<#trustedip>|mask=<#trustedmask><#configclass><#configmessage>"
    "<#confirm>";
constexpr char kHistoryTemplate[] = "<#Sender>|<#lowdate>|<#highdate>|<#statusData>";
constexpr int kUnusedPort = 1;  // nothing listens there; connections are refused

// Fixture with one simulator holding a single account, and one installation whose settings point
// at the simulator's ports. Each page template is cut down to the values under test.
class MonitorCgi : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_.data().AddAccount("alice@example.org", "alice-pass", 1, "Alice");
    ASSERT_TRUE(sim_.Start()) << sim_.error();
    // The ports are read from the started simulator, so the settings are written only after Start
    // has succeeded.
    WriteSettings(sim_.receive_port(), sim_.client_port());
    install_.WriteFile("_private/response.htm", kResponseTemplate);
    install_.WriteFile("_private/status.htm", kStatusTemplate);
    install_.WriteFile("_private/log.htm", "<#logdata>");
    install_.WriteFile("_private/graphic.htm", kGraphTemplate);
    install_.WriteFile("_private/ServerConfig.htm", kConfigTemplate);
    install_.WriteFile("_private/filestatus.htm", kHistoryTemplate);
    // The logon page shows a marker and the URL to return to. Tests recognise a page reached
    // without a token by its "LOGON " prefix.
    install_.WriteFile("_private/password.htm", "LOGON <#origurl>");
  }

  // Each settings line ends in CRLF. `more` is appended as is, so callers must end their extra
  // lines with CRLF themselves.
  void WriteSettings(int receive_port, int client_port, const std::string& more = "") {
    install_.WriteFile("_private/settings.inf",
                       "myip=127.0.0.1\r\nreceiveport=" + std::to_string(receive_port) +
                           "\r\nclientport=" + std::to_string(client_port) +
                           "\r\nmydomain=example.org\r\n" + more);
  }

  // Logs on through the logon action and returns the token of its redirect.
  std::string Token(const std::string& user, const std::string& password) {
    // The form fields are joined without URL encoding, so user and password must not contain '&',
    // '=' or '%'.
    const CgiResult logon = install_.Run(
        {.path_info = "/DuzodorAraru", .body = "email=" + user + "&passphrase=" + password});
    const std::string location = logon.Header("Location");
    // The token is everything after "security=" to the end of the Location header; 9 is that
    // prefix's length. For example, "...?security=abc" gives "abc".
    const size_t at = location.find("security=");
    // A missing token fails the test but still returns "", so the caller's later requests run with
    // an empty token.
    EXPECT_NE(at, std::string::npos) << logon.output;
    return at == std::string::npos ? "" : location.substr(at + 9);
  }
  std::string ManagerToken() { return Token("manager", std::string(simtest::kManagerPassword)); }

  CgiResult Get(const std::string& path, const std::string& query) {
    return install_.Run({.path_info = path, .query = query});
  }

  // The lines the simulator received on the client port after the logon.
  std::vector<std::string> Commands() {
    std::vector<std::string> commands;
    for (const std::string& line : sim_.data().ReceivedLines()) {
      if (line.starts_with("client ") && !line.starts_with("client auth") &&
          !line.starts_with("client <") && line != "client quit") {
        commands.push_back(line.substr(7));
      }
    }
    return commands;
  }

  simtest::SimProcess sim_;
  Installation install_;
};

// ---- /Status

// How often `what` occurs in `text`.
int CountOf(const std::string& text, const std::string& what) {
  int count = 0;
  // Each search restarts one character past the last match, so overlapping matches count: "aaa"
  // holds "aa" twice.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

TEST_F(MonitorCgi, StatusShowsServicesFromTheReceivePort) {
  // The number after '=' becomes the service's code, and the next field becomes its state.
  // "Control=1" leaves the state empty, text after the state is not shown, and "<Paused>" comes
  // out HTML-escaped.
  sim_.data().SetServices({"Messenger=2,Running,since today", "Control=1", "Client=3,<Paused>"});
  const CgiResult result = Get("/Status", "");
  EXPECT_EQ(result.status_code, 200);
  EXPECT_EQ(result.body,
            "d=example.org|c=|cc=1|m=Running|mc=2|cl=&lt;Paused&gt;|clc=3");
  EXPECT_THAT(sim_.data().ReceivedLines(), Contains("receive status"));
  // When the receive port answers, the client port is never asked for status.
  EXPECT_THAT(sim_.data().ReceivedLines(), Not(Contains("client status")));
}

TEST_F(MonitorCgi, StatusFallsBackToTheClientPortAndSettingsHideServices) {
  // The receive port is unreachable, so status comes from the client port, where every service is
  // Running with code 2. The setting messengercode=9 replaces the messenger's code alone.
  WriteSettings(kUnusedPort, sim_.client_port(), "messengercode=9\r\n");
  const CgiResult result = Get("/Status", "");
  EXPECT_EQ(result.body, "d=example.org|c=Running|cc=2|m=Running|mc=9|cl=Running|clc=2");
  EXPECT_THAT(sim_.data().ReceivedLines(), Contains("client status"));
}

TEST_F(MonitorCgi, StatusSaysWhenItWasTakenAndLooksAgainWithinBounds) {
  install_.WriteFile("_private/status.htm", "<#statustime>|<#statusrefresh>");
  // Only whole numbers from 10 to 3600 inclusive are kept as the refresh value. 9, 3601, "1e3" and
  // a missing value all leave it empty. The status time is a stamp yyyy-mm-dd hh:mm:ss.
  const struct {
    const char* query;
    const char* refresh;
  } cases[] = {{"refresh=30", "30"},
               {"refresh=10", "10"},
               {"refresh=3600", "3600"},
               {"refresh=9", ""},
               {"refresh=3601", ""},
               {"refresh=1e3", ""},
               {"", ""}};
  for (const auto& c : cases) {
    const std::string body = Get("/Status", c.query).body;
    EXPECT_TRUE(std::regex_match(body, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\|.*)")))
        << body;
    // The text after the first '|' is the refresh value alone.
    EXPECT_EQ(body.substr(body.find('|') + 1), c.refresh) << c.query;
  }
  // With neither port answering, the stopped page is shown, and it still honours a valid refresh.
  WriteSettings(kUnusedPort, kUnusedPort);  // the stopped page, too
  EXPECT_THAT(Get("/Status", "refresh=60").body, testing::EndsWith("|60"));
}

TEST_F(MonitorCgi, StatusShowsEveryServiceStoppedWhenNoPortAnswers) {
  WriteSettings(kUnusedPort, kUnusedPort);
  const CgiResult result = Get("/Status", "");
  EXPECT_EQ(result.status_code, 200);
  // When stopped, every state reads Stopped, control and messenger have code 1, and the client
  // code is empty.
  EXPECT_EQ(result.body, "d=example.org|c=Stopped|cc=1|m=Stopped|mc=1|cl=Stopped|clc=");
}

// No fixture here: each fault gets its own simulator and installation, with only the response
// template written.
TEST(MonitorCgiFaults, StatusFailureRows) {
  using ::testing::AnyOf;
  using ::testing::Eq;
  const struct {
    std::vector<std::string> faults;
    ::testing::Matcher<std::string> want;
  } cases[] = {
      // Whether the close is seen during the opening or only at the first
      // read depends on timing; either way the page says so.
      {{"--close-after-greeting"},
       AnyOf(Eq("ERROR|Server Connection failure|401"),
             testing::MatchesRegex("ERROR\\|Retrieve Status failed  .*\\|501"))},
      {{"--fault-on", "status", "--garbage"}, Eq("ERROR|~#%? \x01\x7f garbage qwx 0x!!|550")},
      {{"--fault-on", "status", "--overlong-line"},
       Eq("ERROR|Retrieve Status failed  Max line length exceeded.|501")},
  };
  for (const auto& c : cases) {
    // The last fault option names the case in any failure message.
    SCOPED_TRACE(c.faults.back());
    simtest::SimProcess sim;
    ASSERT_TRUE(sim.Start(c.faults)) << sim.error();
    Installation install;
    // These minimal settings name only the address and the two ports.
    install.WriteFile("_private/settings.inf",
                      "myip=127.0.0.1\r\nreceiveport=" + std::to_string(sim.receive_port()) +
                          "\r\nclientport=" + std::to_string(sim.client_port()) + "\r\n");
    install.WriteFile("_private/response.htm", kResponseTemplate);
    const CgiResult result = install.Run({.path_info = "/Status"});
    EXPECT_EQ(result.status_code, 200);
    EXPECT_THAT(result.body, c.want);
  }
}

// ---- /log

constexpr char kLogQuery[] =
    "lowdate=2007-03-01.00:00&highdate=2007-03-02.00:00&filters=SVC%3DSMTP&maxsize=100";

TEST_F(MonitorCgi, LogTableJoinsConversationsInTimeOrder) {
  // The five events run out of time order, and one belongs to another service. Event code 2 is
  // shown as "Connect", 16 as "Receive" and 512 as "Release". The POP3 line is left out under the
  // SMTP filter.
  sim_.data().AppendEvents({
      "2007-03-01 10:00:00:000,SMTP,2,5001,127.0.0.1,in,Connect from <x>",
      "2007-03-01 10:00:01:000,SMTP,16,5001,,,Message: m1 [1] FROM [a@b] TO [c@d]",
      "2007-03-01 10:00:02:000,SMTP,512,5001,,,Bye",
      "2007-03-01 09:00:00:000,SMTP,16,5002,,,Earlier",
      "2007-03-01 11:00:00:000,POP3,2,5003,,,Not an SMTP line",
  });
  const CgiResult result =
      Get("/log", std::string(kLogQuery) + "&page=all&security=" + ManagerToken());
  // The command joins the two dates and the filter with spaces, but puts no space between the
  // filter and maxsize, giving "SVC=SMTP100".
  EXPECT_THAT(Commands(), Contains("log 2007-03-01.00:00 2007-03-02.00:00 SVC=SMTP100"));
  // There is one row per conversation, ordered by its first time, so 5002 at 09:00 comes before
  // 5001 at 10:00. Empty address or direction cells become &nbsp;, and each conversation's lines
  // are gathered in one pre block.
  EXPECT_EQ(result.body,
            "<TR><td>2007-03-01 09:00:00:000</td><td>SMTP</td><td>5002</td><td>&nbsp;</td>"
            "<td>&nbsp;</td></tr><tr><td colspan=\"5\"><pre>2007-03-01 09:00:00:000 Receive "
            "Earlier<br></pre></td></tr><tr><td colspan=\"6\"></td></tr>\r\n"
            "<TR><td>2007-03-01 10:00:00:000</td><td>SMTP</td><td>5001</td><td>127.0.0.1</td>"
            "<td>in</td></tr><tr><td colspan=\"5\"><pre>2007-03-01 10:00:00:000 Connect Connect "
            "from &lt;x&gt;<br>2007-03-01 10:00:01:000 Receive Message: m1 [1] FROM [a@b] TO "
            "[c@d]<br>2007-03-01 10:00:02:000 Release Bye<br></pre></td></tr>"
            "<tr><td colspan=\"6\"></td></tr>\r\n");
}

// The conversation numbers of a log table, in the order shown.
std::vector<std::string> Conversations(const std::string& table) {
  // Captures the third cell at the start of each row, which is the conversation number.
  static const std::regex row(R"(<TR><td>[^<]*</td><td>[^<]*</td><td>([^<]*)</td>)");
  std::vector<std::string> numbers;
  for (std::sregex_iterator it(table.begin(), table.end(), row), end; it != end; ++it) {
    numbers.push_back((*it)[1]);
  }
  return numbers;
}

TEST_F(MonitorCgi, LogTableShowsTheNewestFirstWithoutItsOwnLogons) {
  sim_.data().AppendEvents({
      "2007-03-01 10:00:00:000,SMTP,16,5001,192.0.2.1,bob@example.org,FROM [bob@example.org]",
      "2007-03-01 11:00:00:000,CTRL,2,5002,127.0.0.1,manager,Logon manager",
      "2007-03-01 11:00:01:000,CTRL,512,5002,127.0.0.1,manager,Logoff manager",
      "2007-03-01 12:00:00:000,STAT,8,5003,192.0.2.2,carol@example.org,TO [bob@example.org]",
      "2007-03-02 09:00:00:000,SMTP,16,5004,192.0.2.3,dave@example.org,Next day",
  });
  const std::string token = ManagerToken();
  const std::string day = "from=2007-03-01&to=2007-03-01&security=" + token;
  // A from/to day pair becomes a period from 00:00 to 23:59. Rows come newest first (5003 at 12:00
  // before 5001 at 10:00), the manager's own CTRL conversation 5002 is left out, and the next
  // day's 5004 is not shown.
  EXPECT_EQ(Conversations(Get("/log", day).body), (std::vector<std::string>{"5003", "5001"}));
  EXPECT_THAT(Commands(), Contains("log 2007-03-01.00:00 2007-03-01.23:59 "));
  EXPECT_EQ(Conversations(Get("/log", day + "&ownlogons=1").body),
            (std::vector<std::string>{"5003", "5002", "5001"}));
  // The address match ignores case. carol's conversation matches both her own address and the bob
  // who appears in its TO text.
  EXPECT_EQ(Conversations(Get("/log", day + "&address=CAROL%40example.org").body),
            (std::vector<std::string>{"5003"}));
  EXPECT_EQ(Conversations(Get("/log", day + "&address=bob%40example.org").body),
            (std::vector<std::string>{"5003", "5001"}));
  // Both malformed days get the same refusal with code 550.
  for (const std::string bad : {"1.3.2007", "----------"}) {
    EXPECT_EQ(Get("/log", "from=" + bad + "&security=" + token).body,
              "ERROR|The field \"from\" is not a day written yyyy-mm-dd.|550")
        << bad;
  }
}

// A period with no events gives status 200 and an empty body.
TEST_F(MonitorCgi, LogTableOfAnEmptyPeriodIsEmpty) {
  const CgiResult result = Get("/log",
                               "lowdate=1990-01-01.00:00&highdate=1990-01-02.00:00&security=" +
                                   ManagerToken());
  EXPECT_EQ(result.status_code, 200);
  EXPECT_EQ(result.body, "");
}

TEST_F(MonitorCgi, LogGraphGivesPointsBoundsAndRate) {
  sim_.data().AppendEvents({
      "2007-03-01 10:00:00:000,SMTP,16,6001,,,a",
      "2007-03-01 10:20:00:000,SMTP,16,6002,,,b",
      "2007-03-01 10:21:00:000,SMTP,16,6003,,,c",
  });
  const CgiResult result =
      Get("/log", "lowdate=2007-03-01.10:00&highdate=2007-03-01.10:30&filters=graph&security=" +
                      ManagerToken());
  EXPECT_THAT(Commands(), Contains("log 2007-03-01.10:00 2007-03-01.10:30 graph"));
  // graphic|conrate|lowdate|highdate|xmin|ymin|xmax|ymax|fromtime
  const std::regex page(
      R"(s1\.data=((?:[0-9.]+,[0-9]+;)+)\|([0-9]+)\|2007-03-01\.10:00\|2007-03-01\.10:30\|)"
      R"(([0-9.]+)\|([0-9]+)\|([0-9.]+)\|([0-9]+)\|s1\.data=.*)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(result.body, match, page)) << result.body;
  const std::string points = match[1];
  // The first point is (xmin,ymin), and the last point is (xmax,ymax).
  EXPECT_THAT(points, StartsWith(match[3].str() + "," + match[4].str() + ";"));
  EXPECT_THAT(points, testing::EndsWith(match[5].str() + "," + match[6].str() + ";"));
  const std::string second = points.substr(points.find(';') + 1);
  // x is counted in days, so the gap between the first two points times 1440 gives minutes. For
  // example, a gap of 1/72 day is 20 minutes and requires a conrate of 21.
  const double minutes = (std::stod(second) - std::stod(match[3])) * 1440;
  EXPECT_EQ(std::stoi(match[2]), static_cast<int>(minutes) + 1);
}

TEST_F(MonitorCgi, LogRefusals) {
  const std::string manager = ManagerToken();
  const std::string alice = Token("alice@example.org", "alice-pass");
  // Without a token, the logon page carries the request rebuilt from lowdate, highdate, filters
  // and maxsize, with blanks for missing fields and '&' escaped.
  EXPECT_EQ(Get("/log", "filters=x").body,
            "LOGON /quorvel.cgi/log?lowdate=&amp;highdate=&amp;filters=x&amp;maxsize=");
  EXPECT_EQ(Get("/log", "security=" + alice).body,
            "ERROR|Only Manager user can view logfiles.|450");
  // A CR LF in a field is refused before any connection is made, so Commands() stays empty.
  EXPECT_EQ(Get("/log", "lowdate=x%0D%0Aquit&security=" + manager).body,
            "ERROR|The field \"lowdate\" holds a character that cannot be sent.|550");
  EXPECT_THAT(Commands(), IsEmpty());
  // Once the simulator's manager pass phrase changes, the server refuses the logon behind the
  // token. The page shows the -ERR reply with code 550, and no command follows the logon.
  sim_.data().SetPassword("manager", "changed");
  const CgiResult refused = Get("/log", "security=" + manager);
  EXPECT_THAT(refused.body, StartsWith("ERROR|"));
  EXPECT_THAT(refused.body, HasSubstr("-ERR"));
  EXPECT_THAT(refused.body, testing::EndsWith("|550"));
  EXPECT_THAT(Commands(), IsEmpty());
}

// ---- /history

// Local time `seconds_ago` seconds back, "yyyy-mm-dd hh:nn:ss".
std::string StampAgo(long seconds_ago) {
  // Stamps are in local time, which the history command's period must also use.
  const time_t when = time(nullptr) - seconds_ago;
  tm local{};
  localtime_r(&when, &local);
  char out[32];
  strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &local);
  return out;
}

// Builds an event line for conversation 7000, size 1024 and sender alice. The stamp gets ":000"
// milliseconds, and the title is quoted in parentheses.
std::string Event(const std::string& stamp, const char* service, int code, const char* name,
                  const char* to, const char* title) {
  return stamp + ":000," + service + "," + std::to_string(code) + ",7000,,,Message: " + name +
         " [1024] FROM [alice@example.org] TO [" + to + "] (\"" + title + "\")";
}

TEST_F(MonitorCgi, HistoryGroupsTheUsersMessagesByRecipient) {
  // Stamps are taken relative to now so they fall inside HistoryDays=1. r3 and d3 are 6300 s apart
  // (1 h 45 min), and r1 and d1 are 300 s apart (5 min).
  const std::string r1 = StampAgo(3 * 3600), d1 = StampAgo(3 * 3600 - 300);
  const std::string r2 = StampAgo(2 * 3600);
  const std::string r3 = StampAgo(5 * 3600), d3 = StampAgo(5 * 3600 - 6300);
  sim_.data().AppendEvents({
      Event(r1, "SMTP", 16, "m1.msg", "bob@example.org", "Report"),
      Event(d1, "STAT", 8, "m1.msg", "bob@example.org", "Report"),
      Event(r2, "SMTP", 16, "m2.msg", "bob@example.org", "<Scan>"),
      Event(r3, "SMTP", 16, "m3.msg", "ann@example.org", "Letter"),
      Event(d3, "STAT", 8, "m3.msg", "ann@example.org", "Letter"),
      StampAgo(60) + ":000,SMTP,16,7001,,,FROM [alice@example.org] without a recipient",
  });
  const CgiResult result =
      Get("/history", "HistoryDays=1&security=" + Token("alice@example.org", "alice-pass"));
  const std::vector<std::string> commands = Commands();
  ASSERT_EQ(commands.size(), 1u);
  const std::regex command(
      R"(log (\d{4}-\d\d-\d\d)\.(\d\d:\d\d) (\d{4}-\d\d-\d\d)\.(\d\d:\d\d) )"
      R"(SVC=SMTP\.STAT;EVENT=Deliver\.Receive)");
  std::smatch period;
  ASSERT_TRUE(std::regex_match(commands[0], period, command)) << commands[0];
  // One day back to the minute means the same hh:mm at both ends of the period.
  EXPECT_EQ(period[2], period[4]) << "one day back to the minute";
  // Sends are grouped by recipient. A matching STAT line supplies the delivery time and the
  // elapsed time, while m2, which has none, shows WAITING. The title is HTML-escaped.
  EXPECT_EQ(result.body,
            "alice@example.org|" + period[1].str() + " " + period[2].str() + "|" +
                period[3].str() + " " + period[4].str() + "|" +
                "<tr><td colspan=\"5\">Files sent to: <b><u>ann@example.org</u></b></td></tr>"
                "<tr><td><small>" + r3 + "</small></td><td>Letter</td><td><small>m3.msg</small>"
                "</td><td><small>" + d3 + "</small></td><td><i>1 hrs 45 min </i></td></tr>"
                "<tr><td colspan=\"5\">&nbsp;</td></tr>"
                "<tr><td colspan=\"5\">Files sent to: <b><u>bob@example.org</u></b></td></tr>"
                "<tr><td><small>" + r1 + "</small></td><td>Report</td><td><small>m1.msg</small>"
                "</td><td><small>" + d1 + "</small></td><td><i>5 min</i></td></tr>"
                "<tr><td><small>" + r2 + "</small></td><td>&lt;Scan&gt;</td><td><small>m2.msg"
                "</small></td><td><small>&nbsp;</small></td><td><b><i>WAITING</i></b></td></tr>"
                "</table></body></html>");
}

TEST_F(MonitorCgi, HistoryRawOnlyAnswersTheSortedKeyedLines) {
  sim_.data().AppendEvents({
      Event(StampAgo(600), "STAT", 8, "m1.msg", "bob@example.org", "Report"),
      Event(StampAgo(900), "SMTP", 16, "m1.msg", "bob@example.org", "Report"),
  });
  const CgiResult result = Get(
      "/history", "RawOnly=1&HistoryDays=1&security=" + Token("alice@example.org", "alice-pass"));
  EXPECT_EQ(result.Header("Content-Type"), "text/plain; charset=utf-8");
  // Conversation key, time key, ",", the line; in time order.
  const std::regex keyed(R"((00007000[0-9]{5}\.[0-9]{10},[^\r\n]*\] TO \[[^\r\n]*\r\n){2})");
  EXPECT_TRUE(std::regex_match(result.body, keyed)) << result.body;
  // The SMTP send, although appended second, comes first because it is older.
  EXPECT_THAT(result.body.substr(0, result.body.find("\r\n")), HasSubstr("SMTP,16"));
}

TEST_F(MonitorCgi, HistoryWithoutTokenShowsTheLogon) {
  const CgiResult result = Get("/history", "HistoryDays=x");
  // With a bad HistoryDays and no token, the logon page is shown and nothing is sent. Its filter
  // is URL-encoded.
  EXPECT_THAT(result.body, StartsWith("LOGON /quorvel.cgi/history?lowdate="));
  EXPECT_THAT(result.body, HasSubstr("&amp;filters=SVC%3DSMTP%2ESTAT%3BEVENT%3DDeliver%2EReceive"));
  EXPECT_THAT(Commands(), IsEmpty());
}

// ---- /Config

// The token as a browser posts it from a form field that holds it.
std::string Posted(const std::string& token) {
  std::string out;
  // Only '%' is re-escaped, as "%25", so form decoding yields the token unchanged. Every other
  // character passes as it is.
  for (char c : token) out += c == '%' ? std::string("%25") : std::string(1, c);
  return out;
}

// Joins lines, each ended by CRLF.
std::string FileLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\r\n";
  return out;
}

TEST_F(MonitorCgi, ConfigShowsAndSavesTheServerConfiguration) {
  // The description's markup is shown escaped. trustedlan is split at ':' into ip and mask.
  sim_.data().SetConfig("mydescription", "A <b> server");
  sim_.data().SetConfig("trustedlan", "10.0.0.0:255.0.0.0");
  const CgiResult result = Get("/Config", "security=" + ManagerToken());
  // Showing the page sends "svrc " with no fields.
  EXPECT_THAT(Commands(), testing::ElementsAre("svrc "));
  EXPECT_EQ(result.body, "d=A &lt;b&gt; server|ip=10.0.0.0|mask=255.0.0.0");
  // Every configuration line of the simulator ends up in the settings file.
  const std::string file = install_.ReadFile("_private/settings.inf");
  for (const std::string& line : sim_.data().ConfigLines()) {
    EXPECT_THAT(file, HasSubstr(line + "\r\n"));
  }
  EXPECT_EQ(CountOf(install_.ReadFile("_private/audit.log"), "\tconfig\t"), 0) << "nothing was changed";
}

TEST_F(MonitorCgi, ConfigPassesPostedFieldsAndAuditsTheChange) {
  sim_.data().SetConfig("mydescription", "Old");
  const std::string token = ManagerToken();
  const CgiResult result = install_.Run(
      {.path_info = "/Config",
       .body = "security=" + Posted(token) + "&mydescription=New+one&mydomain=example.org"});
  // Posted fields are sent as name="value" in their posted order, each followed by a space, with
  // '+' decoded to a space. The token travels unescaped.
  EXPECT_THAT(Commands(), testing::ElementsAre("svrc security=\"" + token +
                                               "\" mydescription=\"New one\" "
                                               "mydomain=\"example.org\" "));
  // The simulator's configuration has no "mydomain": it takes no value for it.
  EXPECT_EQ(result.body,
            "d=New one|ip=|mask=bad<p>Configuration saved, but the manager server did not take "
            "the values of: mydomain.</p>");
  // Only the field that changed is audited, by name but not by value.
  EXPECT_THAT(install_.ReadFile("_private/settings.inf"), HasSubstr("mydescription=New one\r\n"));
  const std::string audit = install_.ReadFile("_private/audit.log");
  EXPECT_THAT(audit, HasSubstr("\tmanager\t"));
  EXPECT_THAT(audit, HasSubstr("\tconfig\t"));
  EXPECT_THAT(audit, HasSubstr("mydescription"));
  EXPECT_THAT(audit, Not(HasSubstr("mydomain"))) << "unchanged";
  EXPECT_THAT(audit, Not(HasSubstr("New one")));
  EXPECT_EQ(CountOf(audit, "\tconfig\t"), 1) << "one line for the change (the logon has its own)";
}

TEST_F(MonitorCgi, ConfigKeepsTheRecentClientPortThatWorked) {
  const std::string token = ManagerToken();
  // The server's clientport of 1 cannot be reached. The fetch works through recentclientport, and
  // that setting is kept when the file is rewritten.
  sim_.data().SetConfig("clientport", "1");
  WriteSettings(sim_.receive_port(), kUnusedPort,
                "recentclientport=" + std::to_string(sim_.client_port()) + "\r\n");
  const CgiResult result = Get("/Config", "security=" + token);
  EXPECT_THAT(Commands(), testing::ElementsAre("svrc "));
  EXPECT_THAT(install_.ReadFile("_private/settings.inf"),
              HasSubstr("recentclientport=" + std::to_string(sim_.client_port()) + "\r\n"));
  WriteSettings(sim_.receive_port(), kUnusedPort);
  // Without recentclientport, nothing answers on the client port, and the page reports it cannot
  // reach the server.
  EXPECT_EQ(Get("/Config", "security=" + token).body, "ERROR|Unable to Reach Server|550");
}

// The settings file once held only the server's answer, so opening the page
// dropped the logon limits, the session length and the relay's limits.
TEST_F(MonitorCgi, ConfigKeepsTheProgramsOwnKeys) {
  const std::string own =
      "secondfactor=optional\r\nsessionhours=2\r\nlogonfailuresperaddress=3\r\n"
      "relayfrom=192.0.2.0/24\r\nrelayperhour=5\r\n";
  WriteSettings(sim_.receive_port(), sim_.client_port(), own);
  sim_.data().SetConfig("mydescription", "Old");
  sim_.data().SetConfig("sessionhours", "168");  // the server's word does not count
  const std::string token = ManagerToken();
  Get("/Config", "security=" + token);
  install_.Run({.path_info = "/Config",
                .body = "security=" + Posted(token) + "&mydescription=Changed&sessionhours=99"});
  const std::string file = install_.ReadFile("_private/settings.inf");
  EXPECT_THAT(file, HasSubstr(own));
  EXPECT_THAT(file, HasSubstr("mydescription=Changed\r\n"));
  // Neither the server's 168 nor the posted 99 replaces the file's own sessionhours=2.
  EXPECT_THAT(file, Not(HasSubstr("sessionhours=168")));
  EXPECT_THAT(file, Not(HasSubstr("sessionhours=99")));
}

TEST_F(MonitorCgi, ConfigRefusesValuesOutsideTheirRowsAndSendsNothing) {
  const CgiResult result =
      install_.Run({.path_info = "/Config",
                    .body = "security=" + Posted(ManagerToken()) +
                            "&mydescription=Kept+as+typed&trustedlan=garbage&receiveport=0"});
  EXPECT_THAT(Commands(), IsEmpty());
  // Invalid rows stop the whole save before anything is sent. The page echoes the values as typed
  // and lists each refusal, escaped.
  EXPECT_THAT(result.body, StartsWith("d=Kept as typed|ip=garbage|mask=bad<p>Nothing was sent"));
  EXPECT_THAT(result.body, HasSubstr("<li><b>trustedlan</b>: &quot;garbage&quot; is not an IPv4 "
                                     "address and mask as address:mask</li>"));
  EXPECT_THAT(result.body, HasSubstr("<li><b>receiveport</b>: &quot;0&quot; is not a port"));
}

TEST_F(MonitorCgi, ConfigSendsANewManagerAddressOnlyOnceConfirmed) {
  const std::string token = ManagerToken();
  const std::string moved = "127.0.0.1 " + std::to_string(sim_.receive_port() + 1) + " " +
                            std::to_string(sim_.client_port());
  const std::string post =
      "security=" + Posted(token) + "&receiveport=" + std::to_string(sim_.receive_port() + 1);
  // A new receive port is not sent at once. The page asks for a second save and ends with the new
  // address as "ip receive client".
  const CgiResult asked = install_.Run({.path_info = "/Config", .body = post + "&confirm="});
  EXPECT_THAT(Commands(), IsEmpty());
  EXPECT_THAT(asked.body, HasSubstr("save again to confirm"));
  EXPECT_THAT(asked.body, testing::EndsWith("</p>" + moved));
  // A confirmation naming any other address sends nothing.
  install_.Run({.path_info = "/Config", .body = post + "&confirm=127.0.0.2+1+2"});
  EXPECT_THAT(Commands(), IsEmpty()) << "a confirmation of another address";
  std::string confirm = moved;
  std::replace(confirm.begin(), confirm.end(), ' ', '+');
  // Confirmation is sent with '+' for spaces, as a form would post it. The one command that goes
  // out carries no confirm field.
  const CgiResult saved =
      install_.Run({.path_info = "/Config", .body = post + "&confirm=" + confirm});
  ASSERT_EQ(Commands().size(), 1u);
  EXPECT_THAT(Commands()[0], Not(HasSubstr("confirm")));
  EXPECT_THAT(saved.body, HasSubstr("Configuration saved."));
}

TEST_F(MonitorCgi, ConfigRefusals) {
  const std::string manager = ManagerToken();
  // Without a token, this page shows only its name after the logon marker, unlike /log's full URL.
  EXPECT_EQ(Get("/Config", "").body, "LOGON Config");
  EXPECT_EQ(Get("/Config", "security=" + Token("alice@example.org", "alice-pass")).body,
            "ERROR|Only Manager user can view or modify server configuration.|450");
  const CgiResult quoted = install_.Run(
      {.path_info = "/Config", .body = "security=" + Posted(manager) + "&mydescription=a%22b"});
  EXPECT_EQ(quoted.body,
            "ERROR|The field \"mydescription\" holds a character that cannot be sent.|550");
  EXPECT_THAT(Commands(), IsEmpty());
}

// ---- /Audit

// The manager reads the trail; every other user is refused, and the refusal
// is itself a line of the trail. Logons, good and bad, are there with their
// address; pass phrases never are.
TEST_F(MonitorCgi, AuditShowsTheTrailToTheManagerAlone) {
  install_.WriteFile("_private/audit.htm",
                     "<#chain>|<#summary>|<#filtermessage>|<#auditrows>|<#pager>");
  const std::string manager = ManagerToken();
  (void)install_.Run(
      {.path_info = "/DuzodorAraru", .body = "email=alice@example.org&passphrase=not-her-pass"});
  const std::string alice = Token("alice@example.org", "alice-pass");
  EXPECT_EQ(Get("/Audit", "security=" + alice).body,
            "ERROR|Only Manager user can view the audit trail.|450");
  EXPECT_EQ(Get("/List", "security=" + alice).body,
            "ERROR|Only Manager user can view userlist|500");
  EXPECT_EQ(Get("/Audit", "user=alice").body,
            "LOGON /quorvel.cgi/Audit?user=alice&amp;mailbox=&amp;action=&amp;from=&amp;to=");

  const std::string page = Get("/Audit", "user=ALICE&security=" + manager).body;
  // Four of the five lines checked are alice's, so user=ALICE matches them regardless of case.
  EXPECT_THAT(page, StartsWith("Intact: 5 lines checked.|Entries 1 to 4 of 4, newest first"));
  EXPECT_THAT(page, HasSubstr("<td>alice@example.org</td><td>127.0.0.1</td><td>page refused</td>"
                              "<td><span class=\"note\">/List</span></td>"
                              "<td>refused: manager only</td>"));
  EXPECT_THAT(page, HasSubstr("<td>logon</td><td></td><td>refused: pass phrase not accepted</td>"));
  EXPECT_THAT(page, HasSubstr("<td>logon</td><td></td><td>accepted</td>"));
  EXPECT_THAT(page, Not(HasSubstr("pass</td>")));
  // "2026" is not a full day, so the filter is not applied and a note says why.
  EXPECT_THAT(Get("/Audit", "from=2026&security=" + manager).body,
              HasSubstr("Not filtered: From: a date yyyy-mm-dd"));

  const CgiResult csv = Get("/Audit", "action=page+refused&format=csv&security=" + manager);
  EXPECT_THAT(csv.Header("Content-Type"), StartsWith("text/csv"));
  EXPECT_THAT(csv.Header("Content-Disposition"), HasSubstr("audit.csv"));
  EXPECT_THAT(csv.body, StartsWith("time,user,remote,action,mailbox,outcome,detail\r\n"));
  // The header plus the two refused-page rows each end in CRLF, making 3.
  EXPECT_EQ(CountOf(csv.body, "\r\n"), 3) << csv.body;
  const std::string trail_text = install_.ReadFile("_private/audit.log");
  for (std::string_view secret : {std::string_view("alice-pass"), std::string_view("not-her-pass"),
                                  simtest::kManagerPassword}) {
    EXPECT_THAT(trail_text, Not(HasSubstr(std::string(secret))));
  }

  std::string trail = trail_text;
  trail.replace(trail.find("alice@example.org"), 5, "carol");
  install_.WriteFile("_private/audit.log", trail);
  EXPECT_THAT(Get("/Audit", "security=" + manager).body,
              StartsWith("Broken at audit.log line 2: changed, or a line before it removed."));
}

}  // namespace
