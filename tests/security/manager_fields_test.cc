// What reaches the manager server and what comes back into pages (S3, S4,
// S5), tried against the built program and the simulator. Single cases of
// these already sit in tests/integration/ (mailbox_cgi_test.cc: a CR LF in
// "crea" and "aciu" fields, monitor_cgi_test.cc: "lowdate", a quote in a
// "svrc" value, logon_cgi_test.cc: the debug page's mask); the tables here
// try every field.
#include <string>
#include <vector>

#include "security_fixture.h"

namespace sectest {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// S3: a pass phrase never shows, not in the CRAM-MD5 diagnostic block that
// a refused opening puts on the page, nor anywhere else in a page or a log.
TEST_F(SecurityCgi, S3_PassPhraseNeverShownInDiagnosticsPagesOrLogs) {
  WriteSettings("debug=DuzodorAraru create update\r\n");
  // Tokens whose pass phrase the server no longer takes: every action shows
  // its refused opening.
  const std::string old = "Old<&>Phrase-5";
  const frame::DateTime soon = frame::SystemClock().Now() + 5 * kMinute;
  const std::string manager = MintToken(install_, "manager", old, soon);
  const std::string alice = MintToken(install_, kAlice, old, soon);
  const struct {
    std::string name;
    CgiRequest request;
  } rows[] = {
      {"logon",
       {.path_info = "/DuzodorAraru",
        .body = "email=alice%40example.org&passphrase=" + text::PercentEncode(old)}},
      {"list", {.path_info = "/List", .query = "security=" + manager}},
      {"creation", {.path_info = "/Create", .body = "username=n&type=1&security=" + manager}},
      {"deletion", {.path_info = "/Delete", .query = "username=alice&confirm=alice&security=" + manager}},
      {"update", {.path_info = "/Update", .body = "userid=alice&Name=A&security=" + manager}},
      {"configuration", {.path_info = "/Config", .query = "security=" + manager}},
      {"log", {.path_info = "/log", .query = "security=" + manager}},
      {"history", {.path_info = "/history", .query = "security=" + alice}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const CgiResult result = Run(row.request);
    EXPECT_THAT(result.body, AllOf(HasSubstr("-ERR"), HasSubstr("Password=********")));
    for (const std::string& form : {old, text::HtmlEscape(old), text::PercentEncode(old)}) {
      EXPECT_THAT(result.output, Not(HasSubstr(form)));
      EXPECT_THAT(result.errors, Not(HasSubstr(form)));
    }
  }
  for (const char* file : {"_private/audit.log", "_private/settings.inf"}) {
    EXPECT_THAT(install_.ReadFile(file), Not(HasSubstr("Phrase-5"))) << file;
  }
  for (const std::string& line : sim_.data().ReceivedLines()) {
    EXPECT_THAT(line, Not(HasSubstr("Phrase-5")));
  }
}

// S4: a value from the request that would go into a manager command line
// with CR, LF or NUL (or a double quote where the command quotes it) is
// refused with the action's page naming the field, code 550, and the
// simulator hears nothing at all, not even a logon.
TEST_F(SecurityCgi, S4_CommandFieldsWithLineBreaksNulOrQuotesSendNothing) {
  const std::string m = ManagerToken();
  const struct {
    std::string path, query, body, field;
  } rows[] = {
      // "crea": the user name goes in bare, the others between quotes.
      {"/Create", "", "username=x%0D%0Adela+alice&type=1", "username"},
      {"/Create", "", "username=x%00y&type=1", "username"},
      {"/Create", "", "username=x%22y&type=1", "username"},
      {"/Create", "", "username=x&type=1&zippassword=a%22b", "zippassword"},
      {"/Create", "", "username=x&type=1&zippassword=a%0Ab", "zippassword"},
      {"/Create", "", "username=x&type=1&password=a%22+type%3D9", "password"},
      {"/Create", "", "username=x&type=1&password=a%00b", "password"},
      {"/Create", "", "username=x&type=1&name=a%0Db", "name"},
      // "name" is decoded once more: an escape escaped twice counts too.
      {"/Create", "", "username=x&type=1&name=a%2522b", "name"},
      {"/Create", "", "username=x&type=1&name=a%250D%250Ab", "name"},
      {"/Create", "", "username=x&type=1&delivery=a%22b", "delivery"},
      {"/Create", "", "username=x&type=1&delivery=a%00b", "delivery"},
      // "aciu": the user id, each field name and each value.
      {"/Update", "", "userid=alice%0D%0Adela+x&Name=a", "userid"},
      {"/Update", "", "userid=alice%00&Name=a", "userid"},
      {"/Update", "", "userid=alice&Na%0D%0Ame=a", "Na\r\nme"},
      {"/Update", "", "userid=alice&Na%00me=a", std::string("Na\0me", 5)},
      {"/Update", "", "userid=alice&Name=a%0D%0Aclienttype%3D7", "Name"},
      {"/Update", "", "userid=alice&Name=a%00b", "Name"},
      // "dela" and the account fetch.
      {"/Delete", "username=alice%00x", "", "username"},
      {"/Delete", "username=alice%0Adela+bob", "", "username"},
      {"/Display", "username=alice%0D%0Adela+x", "", "username"},
      {"/Display", "username=alice%00x", "", "username"},
      // "svrc": names and values; both stand in quotes or before them.
      {"/Config", "", "my+description=x", "my description"},
      {"/Config", "", "a%22b=x", "a\"b"},
      {"/Config", "", "mydescription=a%0D%0Adela+alice", "mydescription"},
      {"/Config", "", "mydescription=a%00b", "mydescription"},
      {"/Config", "", "mydescription=a%22+myip%3D%221.2.3.4", "mydescription"},
      // "log": every argument.
      {"/log", "highdate=x%0Aquit", "", "highdate"},
      {"/log", "filters=SVC%3DSMTP%00", "", "filters"},
      {"/log", "maxsize=1%0Ddela+alice", "", "maxsize"},
      {"/log", "lowdate=2007-01-01.00:00%0D%0Adela+alice", "", "lowdate"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path + " " + row.query + row.body);
    CgiRequest request{.path_info = row.path, .query = row.query, .body = row.body};
    (request.body.empty() ? request.query : request.body) += "&security=" + m;
    Lines sent;
    const CgiResult result = Run(request, &sent);
    // The response page shows a line break of the message as "<br>".
    const std::string shown = text::ReplaceText(text::HtmlEscape(row.field), "\r\n", "<br>");
    EXPECT_THAT(result.body, AllOf(HasSubstr("The field \"" + shown +
                                             "\" holds a character that cannot be sent"),
                                   HasSubstr("Code 550")))
        << result.body;
    EXPECT_THAT(sent, IsEmpty());
  }

  // The logon's user id: refused before any connection.
  Lines sent;
  for (const char* email : {"alice%0D%0Adela+bob", "alice%00"}) {
    const CgiResult logon =
        Run({.path_info = "/DuzodorAraru", .body = std::string("email=") + email + "&passphrase=x"},
            &sent);
    EXPECT_THAT(logon.body, HasSubstr("Invalid value in field \"email\"")) << email;
    EXPECT_THAT(sent, IsEmpty()) << email;
  }
  // A download path (PATH_INFO) naming two lines.
  const CgiResult download =
      Run({.path_info = "/alice\r\ndela bob.aci", .query = "security=" + m}, &sent);
  EXPECT_THAT(download.body, HasSubstr("The field \"username\""));
  EXPECT_THAT(sent, IsEmpty());
  // The history page sends no request value: a day count with a line break
  // is no number, and the command stays one line.
  Run({.path_info = "/history", .query = "HistoryDays=1%0D%0Adela+alice&security=" + m}, &sent);
  EXPECT_THAT(Commands(sent), ::testing::ElementsAre(::testing::StartsWith("client log ")));
  EXPECT_TRUE(sim_.data().HasRecord(kAlice));
}

// S5: markup from the request, from the manager server's replies and from
// stored files reaches a page only escaped. Every row puts the marker
// <x'"&> in; the page must show it escaped and never as it stands.
TEST_F(SecurityCgi, S5_MarkupFromEverySourceIsEscaped) {
  const std::string x(kMarker);
  const std::string xml = "&lt;x&apos;&quot;&amp;&gt;";  // the marker inside a data packet
  sim_.data().AddAccount(
      "mark@example.org", "mark-pass", 6, x,
      {"delivery=" + x, "zippassword=" + x, "currentkey=" + x, "emailpassword=" + x,
       "OrganisationData=<DATAPACKET Version=\"2.0\"><METADATA><FIELDS><FIELD attrname=\"Name\"/>"
       "<FIELD attrname=\"Address\"/><FIELD attrname=\"phone\"/></FIELDS></METADATA><ROWDATA>"
       "<ROW Name=\"" +
           xml + "\" Address=\"" + xml + "\" phone=\"" + xml + "\"/></ROWDATA></DATAPACKET>",
       "AddresseeData=<DATAPACKET Version=\"2.0\"><METADATA><FIELDS><FIELD attrname=\"W" + xml +
           "\"/></FIELDS></METADATA><ROWDATA><ROW W" + xml + "=\"" + xml +
           "\"/></ROWDATA></DATAPACKET>"});
  sim_.data().AppendEvents({
      "2007-03-01 10:00:00:000,SMTP" + x + ",2,50" + x + ",1" + x + ",in" + x + ",Connect " + x,
      "2007-03-01 10:00:01:000,SMTP,16,5001,,,Message: m" + x + " [1] FROM [a@b] TO [c@d]",
  });
  const std::string stamp = frame::FormatTimestamp(frame::SystemClock().Now() - kHour);
  sim_.data().AppendEvents({stamp + ":000,SMTP,16,7000,,,Message: n" + x +
                            " [1024] FROM [alice@example.org] TO [r" + x + "@example.org] (\"" + x +
                            "\")"});
  sim_.data().SetServices({"Messenger=2," + x, "Control=" + x + ",x", "Client=2,Running"});
  sim_.data().SetConfig("mydescription", x);
  sim_.data().SetConfig("trustedlan", x + ":" + x);
  const std::string m = ManagerToken();
  const std::string alice = Logon(kAlice, kAlicePassword);
  const std::string ex = text::PercentEncode(x);  // in a query or form
  const struct {
    std::string name;
    CgiRequest request;
  } rows[] = {
      {"account record and request value on the details page",
       {.path_info = "/Display",
        .query = "username=mark%40example.org&updateresult=" + ex + "&security=" + m}},
      {"account names in the mailbox list",
       {.path_info = "/List", .query = "option1=" + ex + "&security=" + m}},
      {"event log lines in the log table",
       {.path_info = "/log",
        .query = "lowdate=2007-03-01.00:00&highdate=2007-03-02.00:00&security=" + m}},
      {"a refusal of the graph's dates",
       {.path_info = "/log", .query = "filters=graph&lowdate=" + ex + "&security=" + m}},
      {"event log lines in the delivery history",
       {.path_info = "/history", .query = "HistoryDays=1&security=" + alice}},
      {"configuration values", {.path_info = "/Config", .query = "security=" + m}},
      {"service states, and the settings the configuration page stored",
       {.path_info = "/Status", .query = "security=" + m}},
      {"the path of an unknown action", {.path_info = "/" + x, .query = "security=" + m}},
      {"a return address on the logon page",
       {.path_info = "/DuzodorAraru", .body = "email=a&passphrase=wrong&origurl=List" + ex}},
      {"a user id in the logon diagnostics",
       {.path_info = "/DuzodorAraru", .body = "email=" + ex + "&passphrase=wrong"}},
      {"a server refusal quoting the account",
       {.path_info = "/Display", .query = "username=" + ex + "%40example.org&security=" + m}},
      {"a deletion reply quoting the account",
       {.path_info = "/Delete", .query = "username=" + ex + "%40example.org&security=" + m}},
      {"an update reply",
       {.path_info = "/Update", .body = "userid=" + ex + "%40example.org&Name=a&security=" + m}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.name.starts_with("a user id")) WriteSettings("debug=DuzodorAraru\r\n");
    const CgiResult result = Run(row.request);
    EXPECT_THAT(result.body, Not(HasSubstr("<x"))) << result.body;
    EXPECT_THAT(result.body, HasSubstr("&lt;x")) << result.body;
  }

  // Stored settings: the installation page shows them escaped too.
  install_.WriteFile("_private/settings.inf", "myip=127.0.0.1\r\nreceiveport=1\r\nmydomain=" + x +
                                                  "\r\nuserpath=/" + x + "\r\n");
  const CgiResult info = Run({.path_info = "/info"});
  EXPECT_THAT(info.body, AllOf(Not(HasSubstr("<x")), HasSubstr("&lt;x")));
}

}  // namespace
}  // namespace sectest
