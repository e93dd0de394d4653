// The second factor served in process: enrolment on "/Factor", the logon's
// second step, the policy, resets (page and command line). The manager
// server is a scripted connection that accepts every pass phrase.
#include <gtest/gtest.h>

#include <sstream>

#include "crypto/otp.h"
#include "frame/factor_page.h"
#include "frame/factor_policy.h"
#include "frame/install_check.h"
#include "frame/logon.h"
#include "frame/module_fixture.h"
#include "frame/second_factor.h"
#include "frame/token.h"
#include "manager/scripted_connection.h"
#include "text/text.h"

namespace frame {
namespace {

using manager::testing::Says;
using manager::testing::ScriptedConnector;
using manager::testing::Step;

// A page that needs the logon, standing for every page but enrolment.
void PageAction(TWebModule1& module, Request& request, Response& response, bool& handled) {
  // The page answers only with "OPEN as <user>" or "REFUSED", so a test can tell from the body
  // alone whether a token opens a page.
  handled = true;
  response.SetContent(CheckSecurityToken(module, request, false) == "OK"
                          ? "OPEN as " + module.CurrentUser
                          : std::string("REFUSED"));
}

// The routes each request is matched against: the logon path, "/Factor" for enrolment, and "/Page"
// for every other page.
constexpr Action kActions[] = {
    {"Logon", "/DuzodorAraru", WebModule1LogonAction},
    {"Factor", "/Factor", WebModule1FactorAction},
    {"Page", "/Page", PageAction},
};

// Four replies in order: greeting, a base64 challenge, logon accepted, and goodbye. Serve makes a
// new connector with this script for each request.
std::vector<Step> Acceptance() {
  return {Says("+OK manager ready"), Says("+ " + text::Base64Encode("<1.2@manager.test>")),
          Says("+OK logged on"), Says("+OK bye")};
}

constexpr char kBob[] = "bob@example.org";
constexpr char kManager[] = "manager@example.org";

struct Answer {
  std::string page;                                 // header block and body
  std::string location;                             // of a redirect
  std::string Value(std::string_view name) const {  // "NAME=value|" in the test templates
    // On "...|STEP=abc|CODES=..." Value("STEP") gives "abc".
    return text::TextBefore(text::TextAfter(page, std::string(name) + "="), "|");
  }
};

class FactorTest : public ::testing::Test {
 protected:
  FactorTest() {
    // Settings start with the optional policy. Each template prints its tags as NAME=value| so
    // Answer::Value can read them.
    Policy("optional");
    fixture_.folder.Write("_private/password.htm", "LOGON PAGE|MSG=<#logonmessage>|");
    fixture_.folder.Write("_private/response.htm", "<#title>|<#code>|<#response>");
    fixture_.folder.Write("_private/factorcode.htm",
                          "CODE PAGE|USER=<#logonuser>|MSG=<#logonmessage>|STEP=<#factorstep>|");
    fixture_.folder.Write(
        "_private/factor.htm",
        "FACTOR|STATE=<#factorstate>|MSG=<#factormessage>|SECRET=<#factorsecret>|PENDING="
        "<#factorpending>|CODES=<#recoverycodes>|ENROL=<#enrolhidden>|OFF=<#offhidden>|RESET="
        "<#resethidden>|OWED=<#owedhidden>|MENU=<#menu>|");
  }

  void Policy(std::string_view policy, std::string_view extra = "") {
    // Rewrites settings.inf whole, so extra lines from an earlier call are dropped. Serve builds a
    // new module for each request, so a policy change applies to the next request.
    fixture_.folder.Write("_private/settings.inf",
                          std::string(frame_test::kSettings) + "clientport=21110\r\nsecondfactor=" +
                              std::string(policy) + "\r\n" + std::string(extra));
  }

  Answer Serve(const std::string& path, const std::string& body, const std::string& query = "",
               const std::string& address = "192.0.2.7") {
    // Runs one CGI request through a fresh TWebModule1. It is a POST when there is a body and a
    // GET otherwise, and its length and address come from the arguments. The module shares the
    // fixture's folder and clock, so stored factors, throttling counts and the trail carry across
    // requests in one test.
    ScriptedConnector connector({Acceptance()});
    StringSource input(body);
    StringSink out;
    ModuleSeams seams;
    seams.environment = {
        {"SCRIPT_NAME", "/q.cgi"}, {"PATH_INFO", path},
        {"QUERY_STRING", query},   {"REQUEST_METHOD", body.empty() ? "GET" : "POST"},
        {"REMOTE_ADDR", address},  {"CONTENT_LENGTH", std::to_string(body.size())}};
    seams.input = &input;
    seams.output = &out;
    seams.program_folder = fixture_.folder.path();
    seams.clock = &fixture_.clock;
    seams.manager_connector = &connector;
    TWebModule1 module(kActions, std::move(seams));
    module.HandleRequest();
    Answer answer{out.str(), ""};
    // Location is the redirect target from the header block; the tests read an empty location as
    // no redirect.
    answer.location = text::TextBefore(text::TextAfter(answer.page, "Location: "), "\r\n");
    return answer;
  }

  Answer LogOn(const std::string& user, const std::string& address = "192.0.2.7") {
    // Every logon sends the pass phrase "pw" and asks to return to Page. An accepted logon
    // therefore redirects to Page?security=<token>, which Opens reads.
    return Serve("/DuzodorAraru",
                 "email=" + text::PercentEncode(user) + "&passphrase=pw&origurl=Page", "", address);
  }

  // The second step with the sealed step of `first`.
  Answer PostCode(const Answer& first, const std::string& code,
                  const std::string& address = "192.0.2.7") {
    // Sends back the sealed STEP value from the code page together with the code, both
    // percent-encoded as form fields.
    return Serve("/DuzodorAraru",
                 "factorstep=" + text::PercentEncode(first.Value("STEP")) +
                     "&code=" + text::PercentEncode(code),
                 "", address);
  }

  // What a page says to the token of a logon's redirect.
  std::string Opens(const Answer& logon) {
    // The token is everything after "security=" in the redirect target.
    return OpensWith(text::TextAfter(logon.location, "security="));
  }
  std::string OpensWith(const std::string& token) {
    // Only the body after the blank line that ends the headers is returned, which is PageAction's
    // answer.
    return text::TextAfter(Serve("/Page", "", "security=" + token).page, "\r\n\r\n");
  }

  std::string Token(const std::string& user) {
    // Builds a token directly, without a logon request and so without a second step. This reaches
    // /Factor as a user already logged on.
    ModuleSeams seams;
    seams.program_folder = fixture_.folder.path();
    seams.clock = &fixture_.clock;
    TWebModule1 module(kActions, std::move(seams));
    return BuildSecurityToken(module, user, "pw");
  }

  Answer FactorPage(const std::string& user, const std::string& form = "") {
    const std::string token = Token(user);
    // With no form the token rides in the query of a GET; with a form it is added to the POST
    // body.
    if (form.empty()) return Serve("/Factor", "", "security=" + token);
    return Serve("/Factor", form + "&security=" + token);
  }

  SecondFactorStore Store() const {
    // Reads the same _private folder the module writes, so tests can inspect and seed factors
    // directly.
    return SecondFactorStore(fixture_.folder.path() + "_private/");
  }

  // An enrolled factor for `user` with a known secret and recovery codes.
  std::string Enrol(const std::string& user, const std::vector<std::string>& recovery = {}) {
    // Saves an enabled factor without the enrolment pages. Recovery codes are stored only as
    // hashes, and the secret is returned so CodeAt can make valid codes.
    SecondFactor factor;
    factor.secret = crypto::NewOtpSecret();
    factor.enabled = true;
    for (const std::string& code : recovery) factor.recovery_hashes.push_back(RecoveryHash(code));
    EXPECT_TRUE(Store().Save(user, factor));
    return factor.secret;
  }

  bool IsOn(const std::string& user) const {
    const auto record = Store().Load(user);
    // Load has two layers: the outer one for whether the load worked, the inner one for whether a
    // record exists. A user is on only when both hold and the record is enabled.
    return record && *record && (*record)->enabled;
  }

  std::string CodeAt(const std::string& secret, int steps_from_now) const {
    // A TOTP code for now shifted by 30-second steps: -1 is the previous step and 2 is a minute
    // ahead.
    return crypto::TotpCode(secret, UnixSeconds(fixture_.clock.Now()) + 30 * steps_from_now);
  }

  std::string Audit() const { return fixture_.folder.Read("_private/audit.log"); }

  frame_test::ModuleFixture fixture_{""};
};

TEST_F(FactorTest, EnrolmentSwitchesOnOnlyWithACodeOfTheOfferedSecret) {
  const Answer offer = FactorPage(kBob);
  // Before enrolling, the page shows the enrol form, the "Off" state and the menu row linking to
  // Factor.
  ASSERT_NE(offer.page.find("ENROL=|"), std::string::npos) << offer.page;
  EXPECT_NE(offer.page.find("STATE=Off: logons ask"), std::string::npos);
  EXPECT_NE(offer.page.find("<li><a href=\"Factor?security="), std::string::npos) << "menu row";
  const std::string pending = offer.Value("PENDING");
  // PENDING is the offered secret sealed into the page, and OpenEnrolment opens it again for the
  // check below.
  const auto opened =
      OpenEnrolment(fixture_.folder.path() + "_private/", pending, fixture_.clock.Now());
  ASSERT_TRUE(opened);
  EXPECT_EQ(text::ReplaceText(offer.Value("SECRET"), " ", ""), crypto::Base32(opened->secret))
      << "160 bits: 32 letters, no padding";
  EXPECT_FALSE(Store().Load(kBob).value()) << "nothing stored before a code confirms it";

  const std::string form = "do=enable&pending=" + text::PercentEncode(pending) + "&code=";
  // A valid code for a different secret leaves the factor off, and the same sealed secret is
  // offered again.
  const Answer wrong = FactorPage(kBob, form + CodeAt(crypto::NewOtpSecret(), 0));
  EXPECT_FALSE(IsOn(kBob));
  EXPECT_NE(wrong.page.find("the second factor stays off"), std::string::npos) << wrong.page;
  EXPECT_EQ(wrong.Value("PENDING"), pending) << "the same secret is offered again";

  // A pending secret sealed for another user, or changed, does not enrol.
  const Answer foreign = FactorPage("carol@example.org", form + CodeAt(opened->secret, 0));
  EXPECT_FALSE(IsOn("carol@example.org"));
  EXPECT_NE(foreign.page.find("has expired"), std::string::npos);

  const Answer right = FactorPage(kBob, form + CodeAt(opened->secret, 0));
  EXPECT_TRUE(IsOn(kBob));
  const std::string codes = right.Value("CODES");
  // Turning each </li> into a line break and splitting shows ten recovery codes.
  EXPECT_EQ(text::SplitLines(text::ReplaceText(codes, "</li>", "\n")).size(), 10u) << codes;
  const std::string first_code = text::TextBefore(text::TextAfter(codes, "<code>"), "</code>");
  // The first code shown is checked against the stored hashes, which ties the page to the store.
  EXPECT_EQ(Store().Check(kBob, first_code, UnixSeconds(fixture_.clock.Now())),
            FactorCheck::kAccepted)
      << "the codes shown are the codes kept";
  EXPECT_NE(right.page.find("ENROL=hidden|OFF=|"), std::string::npos) << right.page;
  // A later visit shows no codes, even though they stay valid.
  EXPECT_EQ(FactorPage(kBob).Value("CODES"), "") << "recovery codes are shown once";

  const std::string trail = Audit();
  EXPECT_NE(trail.find("\tfactor enrol\tbob@example.org\trefused: wrong code\t"), std::string::npos)
      << trail;
  EXPECT_NE(trail.find("\tfactor enrol\tbob@example.org\tswitched on\t"), std::string::npos);
}

TEST_F(FactorTest, SwitchingOffNeedsACurrentCode) {
  // A wrong code keeps the factor on; only a code from the enrolled secret turns it off.
  const std::string secret = Enrol(kBob);
  EXPECT_NE(FactorPage(kBob, "do=disable&code=000000").page.find("stays on"), std::string::npos);
  EXPECT_TRUE(IsOn(kBob));
  FactorPage(kBob, "do=disable&code=" + CodeAt(secret, 0));
  EXPECT_FALSE(IsOn(kBob));
  EXPECT_NE(Audit().find("\tfactor off\tbob@example.org\tswitched off\t"), std::string::npos);
}

// Each case: a fresh logon, the code of a step next to now, and whether it
// logs on.
TEST_F(FactorTest, SecondStepTakesACodeWithinOneStepOfDriftOnce) {
  // Codes from one step either side of now (30 seconds) are accepted; two steps either side are
  // refused.
  const struct {
    int steps;
    bool accepted;
  } cases[] = {{0, true}, {-1, true}, {1, true}, {-2, false}, {2, false}};
  for (const auto& c : cases) {
    // A new factor is saved each case, so no case starts with a code an earlier case used.
    const std::string secret = Enrol(kBob);
    const Answer first = LogOn(kBob);
    ASSERT_NE(first.page.find("CODE PAGE|USER=bob@example.org|"), std::string::npos) << first.page;
    // The first step gives the code page and no redirect, so no token exists before the code is
    // accepted.
    EXPECT_EQ(first.location, "") << "no token before the second step";
    const Answer second = PostCode(first, CodeAt(secret, c.steps));
    if (c.accepted) {
      EXPECT_TRUE(second.location.starts_with("Page?security=")) << c.steps << second.page;
      EXPECT_EQ(Opens(second), "OPEN as bob@example.org");
    } else {
      EXPECT_NE(second.page.find("MSG=The code was not accepted."), std::string::npos)
          << c.steps << second.page;
    }
  }
}

TEST_F(FactorTest, ACodeAndARecoveryCodeWorkOnce) {
  const std::string secret = Enrol(kBob, {"abcde-fghij"});
  // The same TOTP code works for one logon only. The recovery code is accepted in upper case with
  // a space for the hyphen, then refused when sent again in its original form. The trail records
  // each outcome with an empty mailbox field and never the code.
  const std::string code = CodeAt(secret, 0);
  EXPECT_TRUE(PostCode(LogOn(kBob), code).location.starts_with("Page?security="));
  EXPECT_NE(PostCode(LogOn(kBob), code).page.find("MSG=The code was not accepted."),
            std::string::npos)
      << "reused";
  EXPECT_TRUE(PostCode(LogOn(kBob), "ABCDE FGHIJ").location.starts_with("Page?security="));
  EXPECT_NE(PostCode(LogOn(kBob), "abcde-fghij").page.find("MSG=The code was not accepted."),
            std::string::npos);
  const std::string trail = Audit();
  EXPECT_NE(trail.find("\tlogon\t\tpass phrase accepted: second step asked\t"), std::string::npos);
  EXPECT_NE(trail.find("\tlogon\t\tsecond step accepted: one-time code\t"), std::string::npos);
  EXPECT_NE(trail.find("\tlogon\t\tsecond step refused: one-time code\t"), std::string::npos);
  EXPECT_NE(trail.find("\tlogon\t\tsecond step accepted: recovery code\t"), std::string::npos);
  EXPECT_EQ(trail.find(code), std::string::npos) << "no code in the trail";
}

// The step between the two requests lasts two minutes, opens only as
// itself, and opens no page.
TEST_F(FactorTest, ExpiredChangedOrMisusedStepStatesAreRefused) {
  const std::string secret = Enrol(kBob);
  const Answer first = LogOn(kBob);
  const std::string sealed = first.Value("STEP");
  Answer changed = first;
  std::string flipped = sealed;
  // Whatever character sits at index 10 becomes different ('A' turns to 'B' and anything else to
  // 'A'), so the sealed step no longer opens. It gets the same "took too long" message as an
  // expired step.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  changed.page = "STEP=" + flipped + "|";
  EXPECT_NE(
      PostCode(changed, CodeAt(secret, 0)).page.find("LOGON PAGE|MSG=The logon took too long"),
      std::string::npos);
  // The sealed step is not a security token and opens no page.
  EXPECT_EQ(OpensWith(text::PercentEncode(sealed)), "REFUSED");
  // Sealed enrolment offers are not logon steps.
  Answer offer = first;
  offer.page = "STEP=" + FactorPage(kBob).Value("PENDING") + "|";
  EXPECT_NE(PostCode(offer, CodeAt(secret, 0)).page.find("LOGON PAGE"), std::string::npos);

  // 2.1 minutes passes the step's two-minute life, so the step the first logon issued is refused.
  fixture_.clock.AdvanceMinutes(2.1);
  const Answer late = PostCode(first, CodeAt(secret, 0));
  EXPECT_NE(late.page.find("LOGON PAGE|MSG=The logon took too long"), std::string::npos)
      << late.page;
  EXPECT_NE(Audit().find("second step refused: its logon expired or was changed"),
            std::string::npos);
}

TEST_F(FactorTest, FailedCodesCountInTheLogonThrottling) {
  // The limits are three failures per address and five per user.
  Policy("optional", "logonfailuresperaddress=3\r\nlogonfailuresperuser=5\r\n");
  const std::string secret = Enrol(kBob);
  // The pass phrase steps do not count (all taken first); the code steps do.
  const Answer here = LogOn(kBob);
  const Answer there = LogOn(kBob, "198.51.100.3");
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(PostCode(here, "000000").page.find("MSG=The code was not accepted."),
              std::string::npos);
  }
  const Answer paused = PostCode(here, CodeAt(secret, 0));
  EXPECT_NE(paused.page.find("MSG=Logons are paused: too many failed logons from your address."),
            std::string::npos)
      << paused.page;
  // From other addresses the user id's count goes on: two more failures pause it.
  for (const char* address : {"198.51.100.1", "198.51.100.2"}) {
    PostCode(LogOn(kBob, address), "111111", address);
  }
  const Answer user_paused = PostCode(there, CodeAt(secret, 0), "198.51.100.3");
  EXPECT_NE(user_paused.page.find("MSG=Logons are paused"), std::string::npos) << user_paused.page;
  EXPECT_NE(Audit().find("second step paused: too many failed logons"), std::string::npos);
}

TEST_F(FactorTest, PolicyDecidesWhoIsAskedAndLocksTheManagerIntoEnrolment) {
  Enrol(kBob);
  // With "off" enrolled bob logs on in one step and no menu row links to Factor. With "optional"
  // only enrolled users are asked, so the unenrolled manager is not.
  Policy("off");
  EXPECT_EQ(Opens(LogOn(kBob)), "OPEN as bob@example.org") << "off: no second step anywhere";
  EXPECT_EQ(FactorPage(kBob).page.find("<li><a href=\"Factor?"), std::string::npos)
      << "off: no menu row";
  Policy("optional");
  EXPECT_NE(LogOn(kBob).page.find("CODE PAGE"), std::string::npos);
  EXPECT_EQ(Opens(LogOn(kManager)), "OPEN as manager@example.org")
      << "optional: the manager decides";

  // "required" applies only to the manager. Carol, with no factor, logs on in one step.
  Policy("required");
  EXPECT_EQ(Opens(LogOn("carol@example.org")), "OPEN as carol@example.org")
      << "required: for the manager only";
  const Answer manager = LogOn(kManager);
  // The unenrolled manager is redirected to the factor page. The token opens no other page, the
  // page shows the owed notice and hides reset, and the menu offers only Factor and LogOff.
  EXPECT_TRUE(manager.location.starts_with("/q.cgi/Factor?security=")) << manager.page;
  EXPECT_EQ(Opens(manager), "REFUSED") << "no other page until enrolled";
  const Answer locked = FactorPage(kManager);
  EXPECT_NE(locked.page.find("OWED=|"), std::string::npos);
  EXPECT_NE(locked.page.find("RESET=hidden|"), std::string::npos);
  const std::string menu = locked.Value("MENU");
  EXPECT_NE(menu.find("Factor?security="), std::string::npos) << menu;
  EXPECT_EQ(menu.find("History"), std::string::npos) << "the enrolment is all it is offered";
  EXPECT_NE(menu.find("LogOff?security="), std::string::npos);

  const std::string pending = locked.Value("PENDING");
  const auto opened =
      OpenEnrolment(fixture_.folder.path() + "_private/", pending, fixture_.clock.Now());
  ASSERT_TRUE(opened);
  FactorPage(kManager, "do=enable&pending=" + text::PercentEncode(pending) +
                           "&code=" + CodeAt(opened->secret, 0));
  ASSERT_TRUE(IsOn(kManager));
  EXPECT_EQ(OpensWith(Token(kManager)), "OPEN as manager@example.org") << "enrolled: unlocked";
  // The next logon asks for a code, and one a step ahead, inside the allowed drift, lets the
  // manager in.
  const Answer again = PostCode(LogOn(kManager), CodeAt(opened->secret, 1));
  EXPECT_EQ(Opens(again), "OPEN as manager@example.org") << again.page;
}

TEST_F(FactorTest, TheManagerResetsAMailboxUsersFactorButNotTheirOwn) {
  Enrol(kBob);
  Enrol(kManager);
  Enrol("carol@example.org");
  // Carol is not the manager: her reset request is refused, bob stays on, and her page hides the
  // reset form.
  const Answer refused = FactorPage("carol@example.org", "do=reset&user=bob%40example.org");
  EXPECT_NE(refused.page.find("Only the manager may reset"), std::string::npos);
  EXPECT_TRUE(IsOn(kBob));
  EXPECT_NE(FactorPage("carol@example.org").page.find("RESET=hidden|"), std::string::npos);

  // The manager cannot reset their own factor through the page; that is left to the host.
  const Answer own = FactorPage(kManager, "do=reset&user=Manager");
  EXPECT_NE(own.page.find("reset on the host only"), std::string::npos) << own.page;
  EXPECT_TRUE(IsOn(kManager));

  const Answer done = FactorPage(kManager, "do=reset&user=bob%40example.org");
  EXPECT_NE(done.page.find("RESET=|"), std::string::npos);
  EXPECT_FALSE(IsOn(kBob));
  // The trail records refused resets under the named user, and the completed one under the
  // manager's id and address.
  const std::string trail = Audit();
  EXPECT_NE(trail.find("\tfactor reset\tbob@example.org\trefused: not the manager\t"),
            std::string::npos)
      << trail;
  EXPECT_NE(trail.find("\tfactor reset\tManager\trefused: the manager's own\t"), std::string::npos);
  EXPECT_NE(
      trail.find("manager@example.org\t192.0.2.7\tfactor reset\tbob@example.org\tswitched off"),
      std::string::npos);
}

TEST_F(FactorTest, ResetFactorOnTheCommandLine) {
  Enrol(kManager);
  // The argv pointers point into words, which outlives the call. RunCommandLine returns true when
  // it took the command, and sets status for the caller.
  const auto run = [&](std::vector<std::string> words, int* status) {
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    std::ostringstream out;
    EXPECT_TRUE(RunCommandLine(argv, "/nonexistent/", out, status));
    return out.str();
  };
  int status = -1;
  const std::string folder = fixture_.folder.path();
  // The reset reports success with status 0 and writes a trail row with (host) and --reset-factor
  // where a logged-on user and address would go.
  EXPECT_NE(run({"quorvel.cgi", "--reset-factor", kManager, folder}, &status)
                .find("ok   reset-factor: the second factor of manager@example.org is off"),
            std::string::npos);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(IsOn(kManager));
  EXPECT_NE(Audit().find("\t(host)\t--reset-factor\tfactor reset\tmanager@example.org\t"),
            std::string::npos)
      << Audit();
  // Resetting again finds no factor and still exits with 0.
  EXPECT_NE(run({"quorvel.cgi", "--reset-factor", kManager, folder}, &status)
                .find("has no second factor"),
            std::string::npos);
  EXPECT_EQ(status, 0);
  // With no user named, status 2 reports the usage.
  run({"quorvel.cgi", "--reset-factor"}, &status);
  EXPECT_EQ(status, 2) << "no user: the usage";
}

}  // namespace
}  // namespace frame
