#include "frame/token.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "text/text.h"

namespace frame {
namespace {

namespace fs = std::filesystem;

// 2026-12-12 10:00:00 (a function: the clock library's own constants are set
// during static initialisation too).
DateTime Now0() { return *EncodeDateTime({2026, 12, 12, 10, 0, 0, 0}); }

fs::path FreshFolder(std::string_view name) {
  const fs::path folder = fs::path(::testing::TempDir()) / "token_test" / name;
  fs::remove_all(folder);
  fs::create_directories(folder / "_private");
  return folder;
}

class TokenTest : public ::testing::Test {
 protected:
  TokenTest()
      : folder_(FreshFolder(::testing::UnitTest::GetInstance()->current_test_info()->name())) {}

  std::unique_ptr<TWebModule1> Module(Environment environment = {}) {
    ModuleSeams seams;
    seams.environment = std::move(environment);
    seams.program_folder = folder_.string() + "/";
    seams.clock = &clock_;
    return std::make_unique<TWebModule1>(std::span<const Action>(), std::move(seams));
  }

  // Decodes `token` in a fresh module (a later request) at `minutes` after Now0().
  std::string DecodeLater(const std::string& token, double minutes, bool ignore_expiry,
                          std::string* user = nullptr) {
    clock_.Set(Now0());
    clock_.AdvanceMinutes(minutes);
    auto module = Module();
    const std::string result = DecodeSecurityToken(*module, token, ignore_expiry);
    if (user) *user = module->CurrentUser + "/" + module->CurrentPassword;
    return result;
  }

  std::string Build(std::string_view user, std::string_view password) {
    clock_.Set(Now0());
    auto module = Module();
    return BuildSecurityToken(*module, user, password);
  }

  // The token that a page served `minutes` after Now0() for `token` hands
  // out, or "" when the page's check refuses `token`.
  std::string PageLater(const std::string& token, double minutes, bool ignore_expiry) {
    clock_.Set(Now0());
    clock_.AdvanceMinutes(minutes);
    auto module = Module();
    if (DecodeSecurityToken(*module, token, ignore_expiry) != "OK") return "";
    return PageToken(*module);
  }

  // Logs off the session of `token` `minutes` after Now0().
  LogOff LogOffLater(const std::string& token, double minutes) {
    clock_.Set(Now0());
    clock_.AdvanceMinutes(minutes);
    const Environment environment{{"QUERY_STRING", "security=" + token}};
    auto module = Module(environment);
    return EndSession(*module, Request(environment, ""));
  }

  void WriteSettings(const std::string& lines) const {
    std::ofstream(folder_ / "_private" / "settings.inf") << lines;
  }

  fs::path folder_;
  FixedClock clock_{Now0()};
};

TEST_F(TokenTest, RoundTripAndExpiry) {
  WriteSettings("sessionhours=24\r\n");  // the whole grace within the session
  const std::string token = Build("Bob@x.org", "pass+word/=\x01");
  std::string who;
  EXPECT_EQ(DecodeLater(token, 0, false, &who), "OK");
  EXPECT_EQ(who, "Bob@x.org/pass+word/=\x01");
  EXPECT_EQ(DecodeLater(token, 4.9, false), "OK");
  EXPECT_EQ(DecodeLater(token, 6, false, &who), "");
  EXPECT_EQ(who, "/") << "an expired token sets no user";
  // The expiry-off mode: accepted past the expiry, but not for ever.
  EXPECT_EQ(DecodeLater(token, 6, true), "OK");
  EXPECT_EQ(DecodeLater(token, 5 + 12 * 60 - 1, true), "OK");
  EXPECT_EQ(DecodeLater(token, 5 + 12 * 60 + 1, true), "");
}

// Only a token sealed here carries a stamp that does not read; a user
// field holding the separator makes one.
TEST_F(TokenTest, ExpiryThatDoesNotReadIsPastOrAFailure) {
  EXPECT_EQ(DecodeLater(Build("bob\x03pw\x03tomorrow", "x"), 0, true), "");
  EXPECT_THROW(
      DecodeLater(Build(std::string("bob\x03pw\x03") + "2026-13-01 00:00:00", "x"), 0, false),
      std::invalid_argument)
      << "a date outside the calendar is the error page";
}

TEST_F(TokenTest, TokenTextIsPercentEncodedBase64) {
  const std::string token = Build("bob@x.org", "pw");
  for (char c : token) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '%');
  EXPECT_EQ(token.find("bob"), std::string::npos);
}

TEST_F(TokenTest, ChangedCutForeignAndEmptyTokensAreRefused) {
  const std::string token = Build("bob@x.org", "pw");
  const std::string base64 = text::PercentDecode(token);
  std::string flipped = base64;
  flipped[30] = flipped[30] == 'A' ? 'B' : 'A';

  const fs::path other = FreshFolder("foreign");
  ModuleSeams seams;
  seams.program_folder = other.string() + "/";
  seams.clock = &clock_;
  TWebModule1 foreign_module(std::span<const Action>(), std::move(seams));
  const std::string foreign = BuildSecurityToken(foreign_module, "bob@x.org", "pw");

  const struct {
    std::string name, token;
  } cases[] = {
      {"changed byte", text::PercentEncode(flipped)},
      {"cut", text::PercentEncode(base64.substr(0, base64.size() - 4))},
      {"foreign key", foreign},
      {"garbage", "not-a-token"},
      {"empty user", Build("", "pw")},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeLater(c.token, 0, false), "") << c.name;
}

TEST_F(TokenTest, CheckReadsTokensEscapedOnceOrTwice) {
  const std::string token = Build("bob@x.org", "a+b");
  ASSERT_NE(token.find("%"), std::string::npos);
  const struct {
    std::string name, query, content;
  } cases[] = {
      {"query, escaped once", "security=" + token, ""},
      {"query, escaped twice", "security=" + text::PercentEncode(token), ""},
      {"content, escaped twice", "security=junk", "security=" + text::PercentEncode(token)},
  };
  for (const auto& c : cases) {
    Environment environment{{"QUERY_STRING", c.query},
                            {"CONTENT_LENGTH", std::to_string(c.content.size())}};
    auto module = Module(environment);
    const Request request(environment, c.content);
    EXPECT_EQ(CheckSecurityToken(*module, request, false), "OK") << c.name;
    EXPECT_EQ(module->CurrentPassword, "a+b") << c.name;
  }
}

TEST_F(TokenTest, ReturnAddressSources) {
  const struct {
    std::string name;
    Environment environment;
    std::string content, want;
  } cases[] = {
      {"own address", {{"SCRIPT_NAME", "/q.cgi"}, {"PATH_INFO", "/User"}}, "", "/q.cgi/User"},
      {"form field wins",
       {{"SCRIPT_NAME", "/q.cgi"}, {"PATH_INFO", "/DuzodorAraru"}},
       "origurl=List%3Foption1%3Dx",
       "List?option1=x"},
      {"query field ignored when there is an own address",
       {{"SCRIPT_NAME", "/q.cgi"}, {"PATH_INFO", "/User"}, {"QUERY_STRING", "origurl=List"}},
       "",
       "/q.cgi/User"},
      {"query field when nothing else", {{"QUERY_STRING", "origurl=List"}}, "", "List"},
      {"foreign form field",
       {{"SCRIPT_NAME", "/q.cgi"}, {"PATH_INFO", "/DuzodorAraru"}},
       "origurl=https%3A%2F%2Fevil.example%2F",
       "/q.cgi/DuzodorAraru"},
  };
  for (const auto& c : cases) {
    Environment environment = c.environment;
    environment["CONTENT_LENGTH"] = std::to_string(c.content.size());
    auto module = Module(environment);
    CheckSecurityToken(*module, Request(environment, c.content), false);
    EXPECT_EQ(module->ReturnAddress, c.want) << c.name;
  }
}

// The expiry-off mode lets the log and history pages take a token past its
// expiry, but the tokens their pages hand out keep that expiry: the grace
// is never turned into a fresh logon, on any page.
TEST_F(TokenTest, ExpiryOffModeHandsOutNoFreshToken) {
  WriteSettings("sessionhours=24\r\n");
  const std::string token = Build("bob@x.org", "pw");  // expires at 5 min
  const std::string late = PageLater(token, 11 * 60, true);
  ASSERT_NE(late, "");
  EXPECT_EQ(DecodeLater(late, 11 * 60, false), "") << "a fresh token out of an expired one";
  EXPECT_EQ(DecodeLater(late, 11 * 60 + 30, true), "OK");
  EXPECT_EQ(DecodeLater(late, 5 + 12 * 60 + 1, true), "") << "the grace runs from the old expiry";

  // An unexpired token in the same mode still renews as on any page.
  const std::string renewed = PageLater(token, 4, true);
  EXPECT_EQ(DecodeLater(renewed, 8, false), "OK");
}

// However often its pages renew the token, a logon lasts "sessionhours";
// the expiry-off grace ends there too.
TEST_F(TokenTest, SessionEndsHoursAfterTheLogonHoweverOftenRenewed) {
  const struct {
    std::string settings;
    double hours;
  } cases[] = {{"", 8}, {"sessionhours=1\r\n", 1}};
  for (const auto& c : cases) {
    WriteSettings(c.settings);
    std::string token = Build("bob@x.org", "pw");
    double minute = 0;
    for (; minute + 4 < c.hours * 60; minute += 4) {
      token = PageLater(token, minute + 4, false);
      ASSERT_NE(token, "") << c.hours << " h, renewal at minute " << minute + 4;
    }
    const double end = c.hours * 60;
    EXPECT_EQ(DecodeLater(token, end - 0.1, false), "OK") << c.hours;
    EXPECT_EQ(DecodeLater(token, end + 0.1, false), "") << c.hours << " h: renewed past the end";
    EXPECT_EQ(DecodeLater(token, end + 0.1, true), "") << c.hours << " h: the grace past the end";
  }
}

// A log off ends every token of its session, whichever tab holds it and in
// either mode, whatever the expiry of the token it came with; another logon
// of the same user goes on.
TEST_F(TokenTest, LogOffEndsEveryTokenOfTheSession) {
  WriteSettings("sessionhours=24\r\n");
  const std::string logon = Build("bob@x.org", "pw");   // expires at 5 min
  const std::string tab1 = PageLater(logon, 4, false);  // at 9
  const std::string tab2 = PageLater(tab1, 8, false);   // at 13
  clock_.Set(Now0());
  clock_.AdvanceMinutes(9);
  const std::string other_logon = LogonToken(*Module(), "bob@x.org", "pw");

  const LogOff off = LogOffLater(logon, 10);  // with a token expired by then
  EXPECT_EQ(off.outcome, LogOffOutcome::kLoggedOff);
  EXPECT_EQ(off.user, "bob@x.org");
  EXPECT_EQ(DecodeLater(tab2, 11, false), "");
  EXPECT_EQ(PageLater(tab2, 11, false), "") << "nor renewed";
  for (const std::string* token : {&logon, &tab1, &tab2}) {
    EXPECT_EQ(DecodeLater(*token, 60, true), "") << "nor taken in the expiry-off mode";
  }
  EXPECT_EQ(DecodeLater(other_logon, 11, false), "OK") << "another logon goes on";

  EXPECT_EQ(LogOffLater("junk", 12).outcome, LogOffOutcome::kNoSession);
}

}  // namespace
}  // namespace frame
