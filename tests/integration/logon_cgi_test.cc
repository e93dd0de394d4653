// The logon and "/User" of the built program, run as a CGI process against
// the manager simulator.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "cgi_runner.h"
#include "manager/scripted_peer.h"
#include "sim_process.h"
#include "text/text.h"

namespace {

using cgitest::CgiRequest;
using cgitest::CgiResult;
using cgitest::Installation;
using cgitest::InstallationOptions;

// The account SetUp gives the simulator; the same string has to appear in the simulator's recorded
// cram-md5 line and, percent-encoded, in the Display redirect.
constexpr char kUser[] = "alice@example.org";
// Only the word "Lantern" is searched for in the simulator's lines, so this phrase must keep it
// for the check that the pass phrase never reaches the server to mean anything.
constexpr char kPassPhrase[] = "Lantern 7+blue";

std::string Settings(int receive_port, int client_port, const std::string& extra = "") {
  return "myip=127.0.0.1\r\nreceiveport=" + std::to_string(receive_port) +
         "\r\nclientport=" + std::to_string(client_port) + "\r\nmydomain=example.org\r\n" + extra;
}

// Builds the form post of the logon action with every value percent-encoded; an empty origurl
// leaves the field out altogether, which is the case that must land on the default address.
CgiRequest Logon(const std::string& email, const std::string& pass, const std::string& origurl) {
  std::string body =
      "email=" + text::PercentEncode(email) + "&passphrase=" + text::PercentEncode(pass);
  if (!origurl.empty()) body += "&origurl=" + text::PercentEncode(origurl);
  return {.path_info = "/DuzodorAraru", .body = body};
}

// Recognises the logon form by a 200 status, the logon action's name and a passphrase input, so a
// redirect, an error page or a page without the form all count as not the logon page.
bool IsLogonPage(const CgiResult& result) {
  return result.status_code == 200 && result.body.find("DuzodorAraru") != std::string::npos &&
         result.body.find("name=\"passphrase\"") != std::string::npos;
}

// Each test gets its own simulator holding one account; the program is run later, in a temporary
// installation per test, against the simulator's ports.
class LogonCgiTest : public ::testing::Test {
 protected:
  // The account is added before the simulator starts; a failed start ends the test at once, since
  // no request could reach a server.
  void SetUp() override {
    sim_.data().AddAccount(kUser, kPassPhrase, 1, "Alice");
    ASSERT_TRUE(sim_.Start()) << sim_.error();
  }

  // Only valid after SetUp has started the simulator, because the ports are read from it;
  // sample_settings is turned off so the written settings file is the only one the program sees.
  InstallationOptions WithSettings(const std::string& extra = "") {
    InstallationOptions options;
    options.sample_settings = false;
    options.files["_private/settings.inf"] =
        Settings(sim_.receive_port(), sim_.client_port(), extra);
    return options;
  }

  simtest::SimProcess sim_;
};

TEST_F(LogonCgiTest, SuccessRedirectsBackWithAWorkingToken) {
  Installation install(WithSettings());
  // A relative origurl, so the token is expected to be appended to it as a first query parameter.
  const CgiResult logon = install.Run(Logon(kUser, kPassPhrase, "User"));
  ASSERT_EQ(logon.status_code, 302) << logon.output << logon.errors;
  const std::string location = logon.Header("Location");
  // The token is carried in the query of the return address; the next request passes that query on
  // unchanged.
  ASSERT_TRUE(location.starts_with("User?security=")) << location;

  // The token works in the next process: "/User" sends the user on to the
  // display of the own mailbox with a fresh token.
  const CgiResult user =
      install.Run({.path_info = "/User", .query = text::TextAfter(location, "?")});
  // "/User" redirects instead of showing a page, which also proves the token from the other
  // process was accepted.
  ASSERT_EQ(user.status_code, 302) << user.output;
  const std::string display = user.Header("Location");
  // The user name goes into the address percent-encoded, '@' as %40 and '.' as %2E.
  EXPECT_TRUE(display.starts_with("/quorvel.cgi/Display?username=alice%40example%2Eorg&Security="))
      << display;
  // Each step issues a new token, so the one after "Security=" must differ from the one the logon
  // gave.
  EXPECT_NE(text::TextAfter(display, "Security="), text::TextAfter(location, "security="));

  // The key behind the tokens is kept in the installation with owner-only permissions and 32 bytes
  // in size.
  struct stat info {};
  ASSERT_EQ(stat(install.Path("_private/token.key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);

  // The simulator saw the user's logon, never the pass phrase.
  bool saw_logon = false;
  // Every line the simulator received during the whole test is checked, including the
  // greeting-time logon.
  for (const std::string& line : sim_.data().ReceivedLines()) {
    EXPECT_EQ(line.find("Lantern"), std::string::npos) << line;
    // The simulator records a cram-md5 answer as this fixed text, so a match shows the logon went
    // by challenge and reply.
    saw_logon |= line == "client <cram-md5 reply of alice@example.org>";
  }
  EXPECT_TRUE(saw_logon);
}

// Each case posts a correct logon and checks only the start of the redirect, since the token after
// it changes every run.
TEST_F(LogonCgiTest, ReturnAddressRules) {
  Installation install(WithSettings());
  const struct {
    std::string origurl, want_prefix;
  } cases[] = {
      {"", "/quorvel.cgi/DuzodorAraru?security="},
      {"Display?username=bob", "Display?username=bob&security="},
      {"https://evil.example/steal", "/quorvel.cgi/DuzodorAraru?security="},
      {"//evil.example/steal", "/quorvel.cgi/DuzodorAraru?security="},
  };
  // An empty origurl and any address naming another host or starting with "//" all fall back to
  // the default logon address; a relative address with a query gets "&security=" added instead of
  // "?security=".
  for (const auto& c : cases) {
    const CgiResult result = install.Run(Logon(kUser, kPassPhrase, c.origurl));
    EXPECT_EQ(result.status_code, 302) << c.origurl;
    EXPECT_TRUE(result.Header("Location").starts_with(c.want_prefix))
        << c.origurl << " -> " << result.Header("Location");
  }
}

// Each refusal must show the logon form again and keep the requested return address ("List") as
// the form's value so a second try returns there.
TEST_F(LogonCgiTest, RefusedLogonsShowTheLogonPage) {
  Installation install(WithSettings());
  const struct {
    std::string name, email, pass;
  } cases[] = {
      {"wrong pass phrase", kUser, "wrong"},
      {"unknown user", "nobody@example.org", kPassPhrase},
      {"empty pass phrase", kUser, ""},
  };
  for (const auto& c : cases) {
    const CgiResult result = install.Run(Logon(c.email, c.pass, "List"));
    EXPECT_TRUE(IsLogonPage(result)) << c.name << "\n" << result.output;
    EXPECT_NE(result.body.find("value=\"List\""), std::string::npos) << c.name;
  }
}

// The debug setting is named after the logon action; with it the refused logon's page shows the
// host and port, the server's 501 answer and the user name, while the password appears only as
// asterisks.
TEST_F(LogonCgiTest, DebugPageMasksThePassword) {
  Installation install(WithSettings("debug=DuzodorAraru\r\n"));
  const CgiResult result = install.Run(Logon(kUser, "Wrong-Phrase-99", ""));
  EXPECT_EQ(result.status_code, 200);
  EXPECT_NE(result.body.find("Host is :127.0.0.1 port is " + std::to_string(sim_.client_port())),
            std::string::npos)
      << result.body;
  EXPECT_NE(result.body.find("501"), std::string::npos);
  EXPECT_NE(result.body.find("Password=********"), std::string::npos);
  EXPECT_NE(result.body.find("Username=alice@example.org"), std::string::npos);
  // The wrong pass phrase itself must appear nowhere in the page.
  EXPECT_EQ(result.body.find("Wrong-Phrase-99"), std::string::npos);
}

// An unreadable token counts as no logon: the page offers the logon form with the full "/User"
// address as the place to return to.
TEST_F(LogonCgiTest, UserWithoutTokenShowsTheLogonPage) {
  Installation install(WithSettings());
  const CgiResult result = install.Run({.path_info = "/User", .query = "security=garbage"});
  EXPECT_TRUE(IsLogonPage(result)) << result.output;
  EXPECT_NE(result.body.find("value=\"/quorvel.cgi/User\""), std::string::npos) << result.body;
}

// An empty path redirects to the folder form of the address, and "/" shows the logon form whose
// relative action resolves against it.
TEST_F(LogonCgiTest, FirstPageLeadsEachUserToTheirStart) {
  Installation install(WithSettings());
  // The bare address goes on to the folder form, where the logon form's
  // relative "DuzodorAraru" names the logon action.
  for (const std::string query : {"", "security=abc"}) {
    const CgiResult bare = install.Run({.path_info = "", .query = query});
    EXPECT_EQ(bare.status_code, 302) << bare.output;
    // The query is carried over: "security=abc" gives "/quorvel.cgi/?security=abc", an empty query
    // gives "/quorvel.cgi/".
    EXPECT_EQ(bare.Header("Location"), "/quorvel.cgi/" + (query.empty() ? "" : "?" + query));
  }
  const CgiResult page = install.Run({.path_info = "/"});
  ASSERT_TRUE(IsLogonPage(page)) << page.output;
  EXPECT_NE(page.body.find("action=\"DuzodorAraru\""), std::string::npos);
  EXPECT_NE(page.body.find("value=\"/quorvel.cgi/\""), std::string::npos);

  // The manager starts at the mailbox list, an ordinary user at the display of their own mailbox.
  const struct {
    std::string user, pass, start;
  } cases[] = {
      {"manager", std::string(simtest::kManagerPassword), "/quorvel.cgi/List?security="},
      {kUser, kPassPhrase, "/quorvel.cgi/Display?username=alice%40example%2Eorg&Security="},
  };
  for (const auto& c : cases) {
    const CgiResult logon = install.Run(Logon(c.user, c.pass, "/quorvel.cgi/"));
    const std::string back = logon.Header("Location");
    // Logging on with the folder address as origurl must return there with the token, before "/"
    // sends each user on.
    ASSERT_TRUE(back.starts_with("/quorvel.cgi/?security=")) << c.user << ": " << logon.output;
    const CgiResult first = install.Run({.path_info = "/", .query = text::TextAfter(back, "?")});
    EXPECT_EQ(first.status_code, 302) << c.user;
    EXPECT_TRUE(first.Header("Location").starts_with(c.start))
        << c.user << " -> " << first.Header("Location");
  }
}

// Neither fault may end in anything but the logon form: no server at the port, and a server that
// closes right after its greeting.
TEST(LogonCgiFaultTest, ServerDownOrGoneShowsTheLogonPage) {
  {
    InstallationOptions options;
    options.sample_settings = false;
    // Both ports point at a port nothing listens on, so the connection itself fails.
    const int port = manager::testing::UnusedPort();
    options.files["_private/settings.inf"] = Settings(port, port);
    Installation install(options);
    EXPECT_TRUE(IsLogonPage(install.Run(Logon(kUser, kPassPhrase, ""))));
  }
  {
    simtest::SimProcess sim;
    sim.data().AddAccount(kUser, kPassPhrase, 1);
    // The simulator is started with an option that makes it close the connection right after the
    // greeting, so the logon fails partway through.
    ASSERT_TRUE(sim.Start({"--close-after-greeting"})) << sim.error();
    InstallationOptions options;
    options.sample_settings = false;
    options.files["_private/settings.inf"] = Settings(sim.receive_port(), sim.client_port());
    Installation install(options);
    const CgiResult result = install.Run(Logon(kUser, kPassPhrase, ""));
    EXPECT_TRUE(IsLogonPage(result)) << result.output;
  }
}

}  // namespace
