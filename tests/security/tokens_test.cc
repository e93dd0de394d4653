// Tokens, return addresses and redirects (S1, S15, S2, S10), tried against
// the built program. The unit tests in tests/frame/token_test.cc check the
// same rules on the functions; these check that every route through the
// program keeps them, and that a refused token reaches nobody.
#include <string>
#include <vector>

#include "security_fixture.h"

namespace sectest {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Base64 text of a token with one character changed.
std::string Flipped(const std::string& token, size_t at) {
  std::string base64 = text::PercentDecode(token);
  base64[at] = base64[at] == 'A' ? 'B' : 'A';
  return text::PercentEncode(base64);
}

std::string Cut(const std::string& token, size_t keep) {
  return text::PercentEncode(text::PercentDecode(token).substr(0, keep));
}

// S1: only a token sealed here, unchanged and unexpired, opens anything.
// A refused token answers the logon page and the manager server hears
// nothing ("/Display" would fetch the account with the token's password).
TEST_F(SecurityCgi, S1_TokensThatWereNotIssuedHereOpenNothing) {
  const frame::DateTime now = frame::SystemClock().Now();
  const std::string good = MintToken(install_, kAlice, kAlicePassword, now + 5 * kMinute);
  const size_t length = text::PercentDecode(good).size();
  Installation other;
  const std::string stamp = frame::FormatTimestamp(now + 5 * kMinute);
  const std::string logon = frame::FormatTimestamp(now);
  // The rest of a token of the current form after its expiry.
  const std::string session = std::string("\x03") + std::string(32, 'a') + "\x03" + logon + "\x03";
  const struct {
    std::string name, token;
    bool opens;
  } rows[] = {
      {"sealed here, unexpired", good, true},
      {"one character of the nonce changed", Flipped(good, 3), false},
      {"one character of the box changed", Flipped(good, length - 10), false},
      {"cut by one Base64 group", Cut(good, length - 4), false},
      {"nonce only", Cut(good, 32), false},
      {"sealed under another installation's key",
       MintToken(other, kAlice, kAlicePassword, now + 5 * kMinute), false},
      {"expired a minute ago", MintToken(install_, kAlice, kAlicePassword, now - kMinute), false},
      {"sealed here without a user",
       SealWithInstallationKey(install_, "\x03pw\x03" + stamp + session), false},
      {"sealed here, expiry not a time",
       SealWithInstallationKey(install_, std::string(kAlice) + "\x03pw\x03tomorrow" + session),
       false},
      {"sealed here in the older form, without a session",
       SealWithInstallationKey(
           install_, std::string(kAlice) + "\x03" + kAlicePassword + "\x03" + stamp + "\x03"),
       false},
      {"sealed here, session id not hex",
       SealWithInstallationKey(install_, std::string(kAlice) + "\x03" + kAlicePassword + "\x03" +
                                             stamp + "\x03" + std::string(32, 'g') + "\x03" +
                                             logon + "\x03"),
       false},
      {"not Base64", "%25%25%25%25", false},
      {"empty", "", false},
      {"100 kB of Base64", std::string(100000, 'A'), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Lines sent;
    const CgiResult result =
        Run({.path_info = "/Display",
             .query = std::string("username=") + kAlice + "&security=" + row.token},
            &sent);
    if (row.opens) {
      EXPECT_FALSE(IsLogonPage(result)) << result.body;
      EXPECT_THAT(Commands(sent), ::testing::Contains("receive ACI alice@example.org"));
    } else {
      EXPECT_TRUE(IsLogonPage(result)) << result.output;
      EXPECT_THAT(sent, IsEmpty());
    }
  }
}

// S15: the log and history pages take a token up to 12 hours past its
// expiry, and no longer; every other page takes it only until it expires.
TEST_F(SecurityCgi, S15_LogAndHistoryGraceEndsTwelveHoursAfterExpiry) {
  WriteSettings("sessionhours=24\r\n");  // the whole grace within the session
  const frame::DateTime now = frame::SystemClock().Now();
  const std::string manager(simtest::kManagerPassword);
  const std::string log_query = "lowdate=2007-03-01.00:00&highdate=2007-03-02.00:00&security=";
  const struct {
    std::string path, query, user, password;
    frame::DateTime expired_for;  // how long ago the token expired
    bool opens;
  } rows[] = {
      {"/log", log_query, "manager", manager, 1 * kMinute, true},
      {"/log", log_query, "manager", manager, 11 * kHour + 58 * kMinute, true},
      {"/log", log_query, "manager", manager, 12 * kHour + 2 * kMinute, false},
      {"/log", log_query, "manager", manager, 3.0, false},
      {"/history", "HistoryDays=1&security=", kAlice, kAlicePassword, 1 * kMinute, true},
      {"/history", "HistoryDays=1&security=", kAlice, kAlicePassword, 11 * kHour + 58 * kMinute,
       true},
      {"/history", "HistoryDays=1&security=", kAlice, kAlicePassword, 12 * kHour + 2 * kMinute,
       false},
      {"/Display", std::string("username=") + kAlice + "&security=", kAlice, kAlicePassword,
       1 * kMinute, false},
      {"/Config", "security=", "manager", manager, 1 * kMinute, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path + " expired " + std::to_string(row.expired_for * 24 * 60) + " min ago");
    const std::string token = MintToken(install_, row.user, row.password, now - row.expired_for);
    Lines sent;
    const CgiResult result = Run({.path_info = row.path, .query = row.query + token}, &sent);
    if (row.opens) {
      EXPECT_FALSE(IsLogonPage(result)) << result.body;
      ASSERT_EQ(Commands(sent).size(), 1u) << ::testing::PrintToString(sent);
      EXPECT_THAT(Commands(sent)[0], ::testing::StartsWith("client log "));
    } else {
      EXPECT_TRUE(IsLogonPage(result)) << result.output;
      EXPECT_THAT(sent, IsEmpty());
    }
  }
}

// The grace never outlasts the session: "sessionhours" (8) after the logon
// the log page refuses a token however recently it expired.
TEST_F(SecurityCgi, S15_GraceEndsWithTheSession) {
  const frame::DateTime now = frame::SystemClock().Now();
  const std::string manager(simtest::kManagerPassword);
  // MintToken's logon lies five minutes before the expiry.
  const struct {
    frame::DateTime expired_for;
    bool opens;
  } rows[] = {{7 * kHour + 50 * kMinute, true}, {7 * kHour + 58 * kMinute, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expired_for * 24 * 60);
    const std::string token = MintToken(install_, "manager", manager, now - row.expired_for);
    Lines sent;
    const CgiResult result = Run({.path_info = "/log", .query = "security=" + token}, &sent);
    EXPECT_EQ(IsLogonPage(result), !row.opens) << result.body;
    EXPECT_EQ(sent.empty(), !row.opens);
  }
}

// The first token that the links of a page carry.
std::string LinkToken(const CgiResult& page) {
  return text::TextBetween(page.body, "?security=", "\"");
}

// A page reached through the grace (the log page, its "Only Manager user"
// refusal, the history page) hands out tokens that open no other page: the
// grace is not a fresh logon.
TEST_F(SecurityCgi, S15_PagesOfTheGraceHandOutNoFreshLogon) {
  WriteSettings("sessionhours=24\r\n");
  const frame::DateTime expiry = frame::SystemClock().Now() - 11 * kHour;
  const std::string manager(simtest::kManagerPassword);
  const struct {
    std::string name, path, user, password;
  } rows[] = {
      {"log page", "/log", "manager", manager},
      {"log refusal page", "/log", kAlice, kAlicePassword},
      {"history page", "/history", kAlice, kAlicePassword},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string token = MintToken(install_, row.user, row.password, expiry);
    const CgiResult page = Run({.path_info = row.path, .query = "security=" + token});
    ASSERT_FALSE(IsLogonPage(page)) << page.body;
    const std::string link = LinkToken(page);
    ASSERT_FALSE(link.empty()) << page.body;
    Lines sent;
    const CgiResult display = Run(
        {.path_info = "/Display", .query = std::string("username=") + kAlice + "&security=" + link},
        &sent);
    EXPECT_TRUE(IsLogonPage(display)) << display.body;
    EXPECT_THAT(sent, IsEmpty());
  }
}

// After a log off through a page's own link, the links of every page of the
// session (another tab's too) lead to the logon page and reach nobody.
TEST_F(SecurityCgi, LogOffEndsTheSessionInEveryTab) {
  const std::string token = ManagerToken();
  const CgiResult list = Run({.path_info = "/List", .query = "security=" + token});
  const CgiResult status = Run({.path_info = "/Status", .query = "security=" + token});
  const std::string list_link = LinkToken(list);
  const std::string log_off = text::TextBetween(status.body, "href=\"LogOff?", "\"");
  ASSERT_FALSE(list_link.empty()) << list.body;
  ASSERT_FALSE(log_off.empty()) << "the status page of a logged-on user offers the log off\n"
                                << status.body;

  const CgiResult off = Run({.path_info = "/LogOff", .query = log_off});
  EXPECT_TRUE(IsLogonPage(off)) << off.output;
  EXPECT_THAT(off.body, HasSubstr("You are logged off."));
  EXPECT_THAT(off.body, Not(HasSubstr("LogOff?")));
  EXPECT_THAT(install_.ReadFile("_private/audit.log"), HasSubstr("\tlogoff\t"));
  for (const std::string& link : {token, list_link}) {
    for (const char* path : {"/List", "/Config", "/log", "/history"}) {
      SCOPED_TRACE(path);
      Lines sent;
      const CgiResult result = Run({.path_info = path, .query = "security=" + link}, &sent);
      EXPECT_TRUE(IsLogonPage(result)) << result.body;
      EXPECT_THAT(sent, IsEmpty());
    }
  }
}

// True when a browser that follows `location` stays inside this program:
// an absolute path under the script name, or a relative path (no scheme,
// no "//", no backslash, no blank or control byte).
bool StaysInside(const std::string& location) {
  for (const char c : location) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f || c == '\\') return false;
  }
  if (location.starts_with("/quorvel.cgi/") || location.starts_with("/quorvel.cgi?")) return true;
  if (location.starts_with("/")) return false;
  const size_t colon = location.find(':');
  return colon == std::string::npos || colon > location.find_first_of("/?#");
}

// S2: a return address from a form is followed only inside this program;
// anything that could lead elsewhere becomes the logon action's own address,
// both in the redirect after a logon and in the form of a refused one.
TEST_F(SecurityCgi, S2_ReturnAddressesNeverLeadOffSite) {
  const std::string own = "/quorvel.cgi/DuzodorAraru?security=";
  const struct {
    std::string origurl, want_prefix;
  } rows[] = {
      {"//evil.example/x", own},
      {"http://evil.example/", own},
      {"HTTPS:evil.example", own},
      {"javascript:alert(1)", own},
      {"\\\\evil.example\\x", own},
      {"/\\evil.example", own},
      {"\\/evil.example", own},
      {" //evil.example", own},
      {"/\t/evil.example", own},
      {"List\r\nSet-Cookie: evil.example=1", own},
      {"List\nLocation: http://evil.example/", own},
      {std::string("List\0//evil.example", 20), own},
      {"List evil.example", own},
      {"/evil.example/quorvel.cgi/List", own},
      {"/quorvel.cgiX/evil.example", own},
      // Percent-encoded forms arrive decoded once: what is left is a
      // relative path of this program, followed as it stands.
      {"%2F%2Fevil.example", "%2F%2Fevil.example?security="},
      {"http%3A//evil.example", "http%3A//evil.example?security="},
      // Addresses inside the program are kept.
      {"/quorvel.cgi/List?option1=x", "/quorvel.cgi/List?option1=x&security="},
      {"Display?username=bob", "Display?username=bob&security="},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.origurl));
    const std::string form = "email=" + text::PercentEncode(kAlice) +
                             "&origurl=" + text::PercentEncode(row.origurl) + "&passphrase=";
    const CgiResult logon = Run({.path_info = "/DuzodorAraru", .body = form + kAlicePassword});
    const std::string location = logon.Header("Location");
    EXPECT_EQ(logon.status_code, 302) << logon.output;
    EXPECT_TRUE(location.starts_with(row.want_prefix)) << location;
    EXPECT_TRUE(StaysInside(location)) << location;
    EXPECT_THAT(logon.header_block, Not(HasSubstr("Set-Cookie")));

    const CgiResult refused = Run({.path_info = "/DuzodorAraru", .body = form + "wrong"});
    EXPECT_TRUE(IsLogonPage(refused));
    if (row.want_prefix == own) {
      EXPECT_THAT(refused.body, HasSubstr("name=\"origurl\" value=\"/quorvel.cgi/DuzodorAraru\""));
      EXPECT_THAT(refused.body, Not(HasSubstr("evil.example")));
    }
  }
}

// S10: no password the user typed ends up in an address the program makes
// (Location, the redirect page's link), nor in its log or audit trail.
TEST_F(SecurityCgi, S10_NoPasswordInAnyAddressTheProgramMakes) {
  const std::string password = "Pw-Secret-77", zip = "Zip-Secret-88";
  sim_.data().AddAccount("bob@example.org", password, 6, "Bob");
  const std::string manager = ManagerToken();
  const std::string bob = Logon("bob@example.org", password);
  const std::string create = "&type=6&password=" + password + "&zippassword=" + zip;
  const struct {
    std::string name;
    CgiRequest request;
    int status;
  } rows[] = {
      {"logon",
       {.path_info = "/DuzodorAraru",
        .body = "email=bob%40example.org&passphrase=" + password + "&origurl=List"},
       302},
      {"creation",
       {.path_info = "/Create",
        .body = "security=" + manager + "&username=new1@example.org" + create},
       302},
      {"creation without a logon",
       {.path_info = "/Create", .body = "username=new2@example.org" + create},
       200},
      {"own password changed",
       {.path_info = "/Update",
        .body = "userid=bob%40example.org&emailpassword=" + password +
                "2&currentpassword=" + password + "&security=" + bob},
       302},
      {"own mailbox", {.path_info = "/User", .query = "security=" + bob}, 302},
      {"default action", {.path_info = "/", .query = "security=" + bob}, 302},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const CgiResult result = Run(row.request);
    EXPECT_EQ(result.status_code, row.status) << result.output;
    for (const std::string& secret : {password, zip}) {
      EXPECT_THAT(result.header_block, Not(HasSubstr(secret)));
      EXPECT_THAT(result.body, Not(HasSubstr(secret)));
      EXPECT_THAT(result.errors, Not(HasSubstr(secret)));
    }
  }
  EXPECT_THAT(install_.ReadFile("_private/audit.log"),
              ::testing::AllOf(HasSubstr("new1@example.org"), Not(HasSubstr(password)),
                               Not(HasSubstr(zip))));
}

}  // namespace
}  // namespace sectest
