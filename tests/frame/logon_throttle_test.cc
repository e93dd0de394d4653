// Logon throttling: failed logons counted per address and per user id,
// served in process against a scripted manager server.
#include "frame/logon_throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "frame/logon.h"
#include "frame/module_fixture.h"
#include "manager/scripted_connection.h"
#include "text/text.h"

namespace frame {
namespace {

namespace fs = std::filesystem;
using manager::testing::Says;
using manager::testing::ScriptedConnector;
using manager::testing::Step;

constexpr Action kActions[] = {{"Logon", "/DuzodorAraru", WebModule1LogonAction}};

std::vector<Step> Refusal() {
  return {Says("+OK manager ready"), Says("+ " + text::Base64Encode("<1.2@manager.test>")),
          Says("-ERR authentication failed")};
}

std::vector<Step> Acceptance() {
  return {Says("+OK manager ready"), Says("+ " + text::Base64Encode("<1.2@manager.test>")),
          Says("+OK logged on"), Says("+OK bye")};
}

struct Outcome {
  bool asked = false;  // the manager server was contacted
  std::string page;
};

class LogonThrottleTest : public ::testing::Test {
 protected:
  explicit LogonThrottleTest(std::string limits =
                                 "logonfailuresperaddress=3\r\n"
                                 "logonfailuresperuser=5\r\n")
      : fixture_(std::string(frame_test::kSettings) + "clientport=21110\r\n" + limits) {
    fixture_.folder.Write("_private/password.htm", "LOGON [<#logonmessage>]");
  }

  // One logon posted from `address` while the manager server plays `script`.
  Outcome Post(const std::string& address, const std::string& user, std::vector<Step> script) {
    return PostWith(fixture_.clock, address, user, std::move(script));
  }

  // The same with a clock and output of the caller's (for threads).
  Outcome PostWith(const Clock& clock, const std::string& address, const std::string& user,
                   std::vector<Step> script) {
    ScriptedConnector connector({std::move(script)});
    const std::string body = "email=" + text::PercentEncode(user) + "&passphrase=guess";
    StringSource input(body);
    StringSink out;
    ModuleSeams seams;
    seams.environment = {{"SCRIPT_NAME", "/q.cgi"},
                         {"PATH_INFO", "/DuzodorAraru"},
                         {"REQUEST_METHOD", "POST"},
                         {"REMOTE_ADDR", address},
                         {"CONTENT_LENGTH", std::to_string(body.size())}};
    seams.input = &input;
    seams.output = &out;
    seams.program_folder = fixture_.folder.path();
    seams.clock = &clock;
    seams.manager_connector = &connector;
    TWebModule1 module(kActions, std::move(seams));
    module.HandleRequest();
    return {connector.connects > 0, out.str()};
  }

  // Failed logons from `address` as `user` until one is refused by the
  // throttle; how many reached the manager server.
  int FailUntilPaused(const std::string& address, const std::string& user) {
    int asked = 0;
    while (Post(address, user, Refusal()).asked) ++asked;
    return asked;
  }

  frame_test::ModuleFixture fixture_;
};

TEST_F(LogonThrottleTest, PastTheAddressLimitTheManagerIsNotAskedAndThePageSaysWhy) {
  EXPECT_EQ(FailUntilPaused("192.0.2.7", "bob@x.org"), 3);
  // Even the right pass phrase is not tried; the page says for how long.
  const Outcome paused = Post("192.0.2.7", "carol@x.org", Acceptance());
  EXPECT_FALSE(paused.asked);
  EXPECT_TRUE(paused.page.ends_with(
      "LOGON [Logons are paused: too many failed logons from your address. Try again in 15 "
      "minutes.]"))
      << paused.page;
  // The same /64 is the same address; an unrelated one logs on.
  EXPECT_FALSE(Post("::ffff:192.0.2.7", "bob@x.org", Acceptance()).asked);
  const Outcome other = Post("192.0.2.8", "bob@x.org", Acceptance());
  EXPECT_TRUE(other.asked);
  EXPECT_NE(other.page.find("Status: 302"), std::string::npos) << other.page;
}

TEST_F(LogonThrottleTest, ThePauseEndsWithTheWindow) {
  FailUntilPaused("192.0.2.7", "bob@x.org");
  fixture_.clock.AdvanceMinutes(14.5);
  const Outcome late = Post("192.0.2.7", "bob@x.org", Acceptance());
  EXPECT_FALSE(late.asked);
  EXPECT_NE(late.page.find("Try again in 30 seconds."), std::string::npos) << late.page;
  fixture_.clock.AdvanceMinutes(0.5);
  EXPECT_TRUE(Post("192.0.2.7", "bob@x.org", Acceptance()).asked);
}

TEST_F(LogonThrottleTest, TheUserIdLimitHoldsAcrossAddresses) {
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(Post("198.51.100." + std::to_string(i), "Bob@X.org", Refusal()).asked);
  }
  const Outcome paused = Post("203.0.113.1", "bob@x.org", Acceptance());
  EXPECT_FALSE(paused.asked);
  EXPECT_NE(paused.page.find("too many failed logons as this user id"), std::string::npos);
  EXPECT_TRUE(Post("203.0.113.1", "carol@x.org", Acceptance()).asked);
}

TEST_F(LogonThrottleTest, SuccessClearsTheAddressCount) {
  EXPECT_FALSE(Post("2001:db8::1", "bob@x.org", Refusal()).page.contains("paused"));
  Post("2001:db8::1", "bob@x.org", Refusal());
  EXPECT_TRUE(Post("2001:db8::1", "bob@x.org", Acceptance()).asked);
  EXPECT_EQ(FailUntilPaused("2001:db8::1", "carol@x.org"), 3);
}

TEST_F(LogonThrottleTest, AManagerThatCannotBeReachedCountsNoFailure) {
  for (int i = 0; i < 5; ++i) {
    const Outcome down = Post("192.0.2.7", "bob@x.org", {});  // every connection refused
    EXPECT_FALSE(down.page.contains("paused")) << i;
  }
  EXPECT_EQ(FailUntilPaused("192.0.2.7", "bob@x.org"), 3);
}

class ParallelLogonTest : public LogonThrottleTest {
 protected:
  ParallelLogonTest()
      : LogonThrottleTest("logonfailuresperaddress=50\r\nlogonfailuresperuser=1000\r\n") {}

  // Posts `count` failed logons at once, each with a module of its own over
  // the same folder; how many reached the manager server.
  int PostInParallel(int count) {
    std::atomic<int> asked = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([&] {
        if (PostWith(fixture_.clock, "192.0.2.7", "bob@x.org", Refusal()).asked) ++asked;
      });
    }
    for (std::thread& thread : threads) thread.join();
    return asked;
  }

  // The lines of every throttle file, by file.
  std::vector<int> RecordCounts() const {
    std::vector<int> counts;
    for (const auto& entry : fs::directory_iterator(fixture_.folder.path() + "_private/throttle")) {
      std::ifstream file(entry.path());
      int lines = 0;
      for (std::string line; std::getline(file, line);) ++lines;
      counts.push_back(lines);
    }
    return counts;
  }
};

TEST_F(ParallelLogonTest, FiftyFailuresAtOnceCountFifty) {
  EXPECT_EQ(PostInParallel(50), 50);
  EXPECT_EQ(RecordCounts(), (std::vector<int>{50, 50}));  // the address's and the user id's
  EXPECT_FALSE(Post("192.0.2.7", "bob@x.org", Acceptance()).asked);
}

TEST_F(ParallelLogonTest, RequestsInFlightTogetherCannotPassTheLimit) {
  EXPECT_EQ(PostInParallel(80), 50);
}

TEST(AddressKey, IPv4WholeIPv6ByItsSlash64) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"192.0.2.7", "::ffff:192.0.2.7", true},
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2:bbbb:cccc:dddd:9", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"2001:DB8::1", "2001:db8:0:0:ffff::", true},
      {"Host.Example", "host.example", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddressKey(c.a) == AddressKey(c.b), c.same) << c.a << " vs " << c.b;
  }
}

TEST(LogonThrottleFolder, FilesOfFailuresPastTheWindowAreSweptAway) {
  frame_test::TempFolder folder;
  const ThrottleLimits limits;
  const LogonThrottle throttle(folder.path(), limits);
  ASSERT_EQ(throttle.Admit({"4:192.0.2.1", "bob", 1000}), std::nullopt);
  const auto files = [&] {
    return std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator());
  };
  ASSERT_EQ(files(), 2);
  // Written long ago by the file system's clock, and past the window by
  // the throttle's: the next counted attempt removes them.
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    fs::last_write_time(entry.path(), fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  const int64_t later = 1000 + limits.window.count();
  ASSERT_EQ(throttle.Admit({"4:192.0.2.2", "carol", later}), std::nullopt);
  EXPECT_EQ(files(), 2);  // carol's and 192.0.2.2's
  throttle.Succeeded({"4:192.0.2.2", "carol", later});
  EXPECT_EQ(files(), 0);
}

}  // namespace
}  // namespace frame
