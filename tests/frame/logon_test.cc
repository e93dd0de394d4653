// The logon action and "/User" served in-process, against a scripted
// manager server on 127.0.0.1.
#include "frame/logon.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "frame/audit.h"
#include "frame/token.h"
#include "manager/scripted_peer.h"
#include "text/text.h"

namespace frame {
namespace {

namespace fs = std::filesystem;
using manager::testing::CramScript;
using manager::testing::PeerConnection;
using manager::testing::PlayCramLogon;
using manager::testing::ScriptedPeer;

// Each module built here uses this table, which maps PATH_INFO to a handler. The pages and
// redirects echo SCRIPT_NAME plus these paths, as in "/q.cgi/DuzodorAraru".
constexpr Action kActions[] = {
    {"Logon", "/DuzodorAraru", WebModule1LogonAction},
    {"User", "/User", WebModule1UserAction},
    {"LogOff", "/LogOff", WebModule1LogOffAction},
};

// 2026-12-12 10:00:00 (a function: the clock library's own constants are set
// during static initialisation too).
DateTime Now0() { return *EncodeDateTime({2026, 12, 12, 10, 0, 0, 0}); }

CramScript Manager() {
  CramScript script;
  script.passwords = {{"bob@x.org", "right"}};
  return script;
}

// Plays the logon, then answers "quit".
void ServeLogon(PeerConnection& conn) {
  PlayCramLogon(conn, Manager());
  // Lines other than "quit" are read and ignored. The loop also ends once ReadLine yields nothing,
  // so a module that never sends quit still lets the handler return.
  while (auto line = conn.ReadLine()) {
    if (*line == "quit") return conn.Send("+OK bye\r\n");
  }
}

// One request as seen from outside: the raw CGI output, its Location value, and CurrentUser after
// the module ran.
struct Answer {
  std::string output;    // header block and body
  std::string location;  // decoded from the output
  std::string user;      // CurrentUser after the request
};

// Each test gets its own program folder, named after the test, holding two templates shaped for
// the assertions. settings.inf is written per test because each ScriptedPeer listens on a new
// port.
class LogonTest : public ::testing::Test {
 protected:
  LogonTest() {
    folder_ = fs::path(::testing::TempDir()) / "logon_test" /
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clearing first keeps an earlier run's audit log, revocations or throttle files out of this
    // test.
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "_private");
    std::ofstream(folder_ / "_private" / "password.htm")
        << "<#logonmessage>|<#logonuser>|LOGON PAGE [<#origurl>]";
    // Error pages come out as "title|code|response", e.g. "ERROR|550|...".
    std::ofstream(folder_ / "_private" / "response.htm") << "<#title>|<#code>|<#response>";
  }

  // The file is rewritten on each call. clientport must be the port of the peer now listening.
  // Each line in extra must end with its own CR LF.
  void Settings(int client_port, std::string_view extra = "") {
    std::ofstream(folder_ / "_private" / "settings.inf")
        << "myip=127.0.0.1\r\nreceiveport=21025\r\nclientport=" << client_port << "\r\n"
        << extra;
  }

  // Each call runs a fresh module. A non-empty content makes a POST, an empty one a GET with
  // CONTENT_LENGTH 0. Between calls, state survives only in the folder and in clock_.
  Answer Serve(const std::string& path, const std::string& content, const std::string& query = "") {
    Environment environment{{"SCRIPT_NAME", "/q.cgi"},
                            {"PATH_INFO", path},
                            {"QUERY_STRING", query},
                            {"REQUEST_METHOD", content.empty() ? "GET" : "POST"},
                            {"CONTENT_LENGTH", std::to_string(content.size())}};
    StringSink out;
    ModuleSeams seams;
    seams.environment = environment;
    seams.output = &out;
    seams.program_folder = folder_.string() + "/";
    // All modules share clock_, so AdvanceMinutes moves time for every later request and token
    // check.
    seams.clock = &clock_;
    TWebModule1 module(kActions, std::move(seams));
    module.Serve(Request(environment, content));
    Answer answer{out.str(), "", module.CurrentUser};
    // Takes the header's value up to its CR LF, e.g. "Location: List?security=T\r\n" gives
    // "List?security=T".
    answer.location = text::TextBefore(text::TextAfter(answer.output, "Location: "), "\r\n");
    return answer;
  }

  // The user a redirect's token stands for, read by a later request.
  std::string TokenUser(const std::string& location) {
    // Without its first letter, the marker matches both "security=" in logon redirects and
    // "Security=" in the Display redirect. The token must be the location's last field.
    std::string token = text::TextAfter(location, "ecurity=");
    Environment environment{{"QUERY_STRING", "security=" + token}};
    ModuleSeams seams;
    seams.program_folder = folder_.string() + "/";
    seams.clock = &clock_;
    TWebModule1 module(kActions, std::move(seams));
    // Any answer other than "OK" reads as "<refused>", so every kind of refusal looks the same to
    // the tests.
    if (CheckSecurityToken(module, Request(environment, ""), false) != "OK") return "<refused>";
    return module.CurrentUser + "/" + module.CurrentPassword;
  }

  // A token sealed as a page of a logged-on user would seal it.
  std::string Token(std::string_view user, std::string_view password) {
    ModuleSeams seams;
    seams.program_folder = folder_.string() + "/";
    seams.clock = &clock_;
    TWebModule1 module(kActions, std::move(seams));
    // Seals a token without a logon or manager, under the clock's time at this call. Tests that
    // advance the clock afterwards age it.
    return BuildSecurityToken(module, user, password);
  }

  fs::path folder_;
  FixedClock clock_{Now0()};
};

TEST_F(LogonTest, SuccessRedirectsToTheReturnAddressWithAToken) {
  const struct {
    std::string name, origurl, want_prefix;
  } cases[] = {
      {"no origurl: the logon action itself", "", "/q.cgi/DuzodorAraru?security="},
      {"origurl without query", "List", "List?security="},
      {"origurl with query", "Display%3Fusername%3Dbob", "Display?username=bob&security="},
      {"foreign origurl", "https%3A%2F%2Fevil.example%2F", "/q.cgi/DuzodorAraru?security="},
  };
  for (const auto& c : cases) {
    // Each case gets a new peer and settings, so each logon talks to a listener of its own.
    ScriptedPeer peer(ServeLogon);
    Settings(peer.port());
    const Answer answer =
        Serve("/DuzodorAraru", "email=bob%40x.org&passphrase=right&origurl=" + c.origurl);
    EXPECT_TRUE(answer.output.starts_with("Status: 302")) << c.name << "\n" << answer.output;
    EXPECT_TRUE(answer.location.starts_with(c.want_prefix)) << c.name << ": " << answer.location;
    // A separate module reads the token back, which shows the redirect carries the credentials and
    // not just some token.
    EXPECT_EQ(TokenUser(answer.location), "bob@x.org/right") << c.name;
  }
}

// The logon page comes back saying why, with the user id as typed (escaped).
TEST_F(LogonTest, RefusalsShowTheLogonPageSayingWhy) {
  const struct {
    std::string name, content, want;
  } cases[] = {
      {"wrong pass phrase", "email=bob%40x.org&passphrase=wrong&origurl=List",
       "The user id or pass phrase was not accepted.|bob@x.org|LOGON PAGE [List]"},
      {"unknown user", "email=%22eve%22%40x.org&passphrase=right&origurl=List",
       "The user id or pass phrase was not accepted.|&quot;eve&quot;@x.org|LOGON PAGE [List]"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer(ServeLogon);
    Settings(peer.port());
    const Answer answer = Serve("/DuzodorAraru", c.content);
    // A refusal is a 200 page, not a redirect.
    EXPECT_TRUE(answer.output.starts_with("Status: 200")) << c.name;
    EXPECT_TRUE(answer.output.ends_with(c.want)) << c.name << "\n" << answer.output;
  }
}

// Each logon attempt is a line of the audit trail with its verdict and
// address; the pass phrase never is.
TEST_F(LogonTest, LogonsAreAudited) {
  ScriptedPeer peer(ServeLogon);
  Settings(peer.port());
  (void)Serve("/DuzodorAraru", "email=bob%40x.org&passphrase=wrong");
  // The second logon needs a new peer and port.
  ScriptedPeer again(ServeLogon);
  Settings(again.port());
  (void)Serve("/DuzodorAraru", "email=bob%40x.org&passphrase=right");
  (void)Serve("/DuzodorAraru", "email=eve%0D%0Aforged&passphrase=right");
  std::ifstream file(folder_ / "_private" / "audit.log");
  const std::string trail((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Fields are tab-separated, and empty fields keep their tabs, so these finds pin the record's
  // layout.
  EXPECT_NE(trail.find("\tbob@x.org\t\tlogon\t\trefused: pass phrase not accepted\t"),
            std::string::npos)
      << trail;
  EXPECT_NE(trail.find("\tbob@x.org\t\tlogon\t\taccepted\t"), std::string::npos) << trail;
  EXPECT_NE(trail.find("\teve  forged\t\tlogon\t\trefused: the user id holds a line break\t"),
            std::string::npos)
      << trail;
  // Neither posted pass phrase may appear anywhere in the trail.
  EXPECT_EQ(trail.find("right"), std::string::npos);
  EXPECT_EQ(trail.find("wrong"), std::string::npos);
  // The trail must still check as intact after three appends.
  EXPECT_EQ(CheckAuditChain(folder_.string() + "/_private/").state, AuditChainState::kIntact);
}

TEST_F(LogonTest, ServerDownAndServerGoneShowTheLogonPageSayingSo) {
  // Nothing listens on this port, so the connection fails. With no origurl posted, the page falls
  // back to the logon action's path.
  Settings(manager::testing::UnusedPort());
  EXPECT_TRUE(Serve("/DuzodorAraru", "email=bob%40x.org&passphrase=right")
                  .output.ends_with("The manager server cannot be reached, so nobody can log on "
                                    "now. Try again later, or tell the administrator.|bob@x.org|"
                                    "LOGON PAGE [/q.cgi/DuzodorAraru]"));

  // Greeting, then the server closes: never a logon.
  ScriptedPeer peer([](PeerConnection& conn) { conn.Send("+OK ready\r\n"); });
  Settings(peer.port());
  // The peer sends its greeting and returns.
  const Answer answer = Serve("/DuzodorAraru", "email=bob%40x.org&passphrase=right");
  EXPECT_TRUE(answer.output.ends_with(
      "The manager server did not finish the logon. Try again.|bob@x.org|LOGON PAGE "
      "[/q.cgi/DuzodorAraru]"))
      << answer.output;
}

TEST_F(LogonTest, EmptyPassPhraseContactsNobody) {
  // accepted() staying 0 shows the empty pass phrase is turned back before any connection.
  ScriptedPeer peer([](PeerConnection&) {}, 0);
  Settings(peer.port());
  const Answer answer = Serve("/DuzodorAraru", "email=bob%40x.org&passphrase=");
  EXPECT_TRUE(answer.output.ends_with("LOGON PAGE [/q.cgi/DuzodorAraru]")) << answer.output;
  EXPECT_EQ(peer.accepted(), 0);
}

TEST_F(LogonTest, DebugPageShowsTheReplyWithThePasswordMasked) {
  ScriptedPeer peer(ServeLogon);
  // This debug line turns on the debug page for this action. "s3cret%3Cx" decodes to "s3cret<x".
  // It must appear only as eight asterisks and never in any part.
  Settings(peer.port(), "debug=create,DuzodorAraru\r\n");
  const Answer answer = Serve("/DuzodorAraru", "email=bob%40x.org&passphrase=s3cret%3Cx");
  EXPECT_NE(answer.output.find("ERROR|501|Host is :127.0.0.1 port is " +
                               std::to_string(peer.port()) + "<br>Server Response<br><pre>"),
            std::string::npos)
      << answer.output;
  EXPECT_NE(answer.output.find("Password=********"), std::string::npos);
  EXPECT_NE(answer.output.find("Username=bob@x.org"), std::string::npos);
  EXPECT_EQ(answer.output.find("s3cret"), std::string::npos);
}

TEST_F(LogonTest, LineBreakInTheEmailIsRefusedBeforeConnecting) {
  ScriptedPeer peer([](PeerConnection&) {}, 0);
  Settings(peer.port());
  // The decoded CR LF would end the user line and put "quit" on a line of its own to the server.
  // It is refused with 550 before connecting.
  const Answer answer = Serve("/DuzodorAraru", "email=bob%0D%0Aquit&passphrase=x");
  EXPECT_NE(answer.output.find("ERROR|550|"), std::string::npos) << answer.output;
  EXPECT_EQ(peer.accepted(), 0);
}

TEST_F(LogonTest, UserActionWithAndWithoutToken) {
  // Nothing listens on 21110, so the /User paths here run without the manager.
  Settings(21110);
  const Answer without = Serve("/User", "");
  EXPECT_TRUE(without.output.ends_with("LOGON PAGE [/q.cgi/User]")) << without.output;

  const std::string token = Token("bob@x.org", "right");
  const Answer with = Serve("/User", "", "security=" + token);
  // username is percent-encoded down to "." as %2E, and the redirect's token still reads back as
  // bob.
  EXPECT_TRUE(with.location.starts_with("/q.cgi/Display?username=bob%40x%2Eorg&Security="))
      << with.output;
  EXPECT_EQ(TokenUser(with.location), "bob@x.org/right");
}

// The logon page says when it is shown because a session ended: a token
// that expired, lies past the session's hours or cannot be opened. A first
// visit, and the logon page's own token (it names nobody), say nothing.
TEST_F(LogonTest, TheLogonPageSaysWhenTheSessionEnded) {
  Settings(21110, "sessionhours=1\r\n");
  const std::string ended =
      "Your session has ended (it expired or was logged off). Log on again to go on.";
  const std::string fresh = Token("bob@x.org", "right");
  // A token with an empty user stands for the logon page itself. Showing it must not claim a
  // session ended.
  const std::string nobody = Token("", "");
  clock_.AdvanceMinutes(2 * 60);
  struct Case {
    std::string query, message;
  } cases[] = {
      {"", ""},
      {"security=" + nobody, ""},
      {"security=" + fresh, ended},
      {"security=AAAAgarbled", ended},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string page = Serve("/User", "", c.query).output;
    // With no user id, the user field is empty, hence "||".
    EXPECT_TRUE(page.ends_with(c.message + "||LOGON PAGE [/q.cgi/User]")) << page;
  }
}

// After a log off the session's tokens lead to the logon page: the one the
// log off came with and those an earlier page of it handed out (another
// tab). A logon from the log off page goes to the list, never back to the
// log off; each log off is audited.
TEST_F(LogonTest, LogOffEndsTheSessionInEveryTab) {
  ScriptedPeer peer(ServeLogon);
  Settings(peer.port());
  const Answer logon = Serve("/DuzodorAraru", "email=bob%40x.org&passphrase=right&origurl=List");
  const std::string first = text::TextAfter(logon.location, "security=");
  clock_.AdvanceMinutes(1);
  // The /User redirect hands out a second token of the same session, standing for another tab.
  const Answer other_tab = Serve("/User", "", "security=" + first);
  ASSERT_EQ(TokenUser(other_tab.location), "bob@x.org/right");

  clock_.AdvanceMinutes(1);
  const Answer off = Serve("/LogOff", "", "security=" + first);
  EXPECT_TRUE(off.output.starts_with("Status: 200")) << off.output;
  // origurl "/q.cgi/" makes a logon from this page go to the list, not back to LogOff.
  EXPECT_TRUE(off.output.ends_with("You are logged off.||LOGON PAGE [/q.cgi/]")) << off.output;
  EXPECT_EQ(off.user, "") << "no one is logged on on the log off page";
  EXPECT_EQ(TokenUser(logon.location), "<refused>");
  EXPECT_EQ(TokenUser(other_tab.location), "<refused>");
  EXPECT_TRUE(Serve("/User", "", "security=" + first).output.ends_with("LOGON PAGE [/q.cgi/User]"));

  std::ifstream audit(folder_ / "_private" / "audit.log");
  std::stringstream lines;
  lines << audit.rdbuf();
  EXPECT_NE(lines.str().find("bob@x.org\t\tlogoff\t\tsession ended"), std::string::npos)
      << lines.str();

  // A link without a usable token logs off nobody, and says the same.
  const Answer nobody = Serve("/LogOff", "", "security=junk");
  EXPECT_TRUE(nobody.output.ends_with("You are logged off.||LOGON PAGE [/q.cgi/]"));
}

TEST_F(LogonTest, LogOffThatCannotBeRecordedSaysSo) {
  Settings(21110);
  const std::string token = Token("bob@x.org", "right");
  // A directory where the revocation file goes makes recording the log off fail. The page must
  // then answer 500 and not claim success.
  fs::create_directories(folder_ / "_private" / "revoked.txt");
  const Answer off = Serve("/LogOff", "", "security=" + token);
  EXPECT_TRUE(off.output.starts_with("Status: 500")) << off.output;
  EXPECT_NE(off.output.find("Log off failed"), std::string::npos) << off.output;
  EXPECT_NE(off.output.find("You are still logged on."), std::string::npos);
}

}  // namespace
}  // namespace frame
