// The built program against a manager server that misbehaves: down,
// closing after its greeting, cutting an account file short, stalling past
// the line limit, answering an overlong line or garbage. Each page answers
// its failure (never a success, never a hang) and nothing stored changes:
// the settings file (which "/Config" would rewrite) and the account record.
//
// The line limit is shortened with "managertimeoutms", so a stall costs a
// fraction of a second. The simulator's own fault modes are described in
// tools/manager-sim/README.md; the refused logon and some "/Status" rows are
// covered in tests/integration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cgi_runner.h"
#include "sim_process.h"
#include "text/text.h"

namespace {

using cgitest::CgiRequest;
using cgitest::CgiResult;
using cgitest::Installation;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::Not;
using ::testing::StartsWith;
using text::ReplaceText;
using namespace std::chrono_literals;

constexpr char kJo[] = "jo@example.org";
constexpr int kNobodyListens = 1;
constexpr char kReadLimitMs[] = "300";
constexpr char kStallMs[] = "1000";

// Templates that show just the values under test.
constexpr char kResponse[] = "<#title>|<#response>|<#code>";

class ManagerFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    healthy_.data().SetConfig("mydomain", "example.org");
    healthy_.data().AddAccount(kJo, "jo-pass", 6, "Jo");
    ASSERT_TRUE(healthy_.Start()) << healthy_.error();
    install_.WriteFile("_private/response.htm", kResponse);
    install_.WriteFile("_private/password.htm", "LOGON <#origurl>");
    install_.WriteFile("_private/Userlist.htm", "LIST <#userlist>");
    install_.WriteFile("_private/userdata.htm", "DISPLAY <#NAME>|<#STAT>");
    install_.WriteFile("_private/status.htm", "STATUS <#control>|<#controlcode>");
    install_.WriteFile("_private/ServerConfig.htm", "CONFIG");
    install_.WriteFile("_private/log.htm", "LOG <#logdata>");
    PointAt(healthy_.receive_port(), healthy_.client_port());
    const CgiResult logon = install_.Run(
        {.path_info = "/DuzodorAraru",
         .body = "email=manager&passphrase=" + std::string(simtest::kManagerPassword)});
    token_ = text::TextAfter(logon.Header("Location"), "security=");
    ASSERT_FALSE(token_.empty()) << logon.output;
  }

  void PointAt(int receive_port, int client_port) {
    install_.WriteFile("_private/settings.inf",
                       "myip=127.0.0.1\r\nreceiveport=" + std::to_string(receive_port) +
                           "\r\nclientport=" + std::to_string(client_port) +
                           "\r\nmydomain=example.org\r\nmanagertimeoutms=" + kReadLimitMs + "\r\n");
  }

  // A request of `action` with the manager's token.
  CgiRequest Request(const std::string& action) const {
    const std::string security = "security=" + token_;
    if (action == "logon") {
      return {.path_info = "/DuzodorAraru",
              .body = "email=manager&passphrase=" + std::string(simtest::kManagerPassword)};
    }
    if (action == "List") return {.path_info = "/List", .query = security};
    if (action == "Display") {
      return {.path_info = "/Display", .query = std::string("username=") + kJo + "&" + security};
    }
    if (action == "aci") return {.path_info = std::string("/") + kJo + ".aci", .query = security};
    if (action == "Status") return {.path_info = "/Status"};
    if (action == "Config") return {.path_info = "/Config", .query = security};
    if (action == "log") {
      return {.path_info = "/log", .query = "lowdate=2007-03-01&highdate=2007-03-02&" + security};
    }
    if (action == "Delete") {
      return {.path_info = "/Delete",
              .query = std::string("username=") + kJo + "&confirm=" + kJo + "&" + security};
    }
    if (action == "Create") {
      return {.path_info = "/Create",
              .body = "username=new%40example.org&type=6&" + ReplaceText(security, "%", "%25")};
    }
    if (action == "Update") {
      return {.path_info = "/Update",
              .body = std::string("userid=") + kJo + "&Name=Changed&" +
                      ReplaceText(security, "%", "%25")};
    }
    ADD_FAILURE() << "no request for " << action;
    return {};
  }

  // Runs `action` against a simulator started with `faults` (none at all
  // when `faults` is empty: nobody listens) and checks what stays.
  CgiResult RunAgainst(const std::string& action, const std::vector<std::string>& faults) {
    simtest::SimProcess sim;
    if (faults.empty()) {
      PointAt(kNobodyListens, kNobodyListens);
    } else {
      sim.data().SetConfig("mydomain", "example.org");
      sim.data().AddAccount(kJo, "jo-pass", 6, "Jo");
      EXPECT_TRUE(sim.Start(faults)) << sim.error();
      PointAt(sim.receive_port(), sim.client_port());
    }
    const std::string settings = install_.ReadFile("_private/settings.inf");
    const auto start = std::chrono::steady_clock::now();
    CgiResult result = install_.Run(Request(action));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s)
        << "a fault must not hold the page (unshortened, a stall would take 10 s)";
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.errors;
    EXPECT_EQ(install_.ReadFile("_private/settings.inf"), settings);
    return result;
  }

  simtest::SimProcess healthy_;
  Installation install_;
  std::string token_;
};

struct Case {
  std::string action;
  std::vector<std::string> faults;  // empty: nobody listens
  Matcher<std::string> want;        // the body
};

std::string Name(const Case& c) {
  std::string name = c.action;
  for (const std::string& word : c.faults) name += " " + word;
  return c.faults.empty() ? name + " (down)" : name;
}

std::vector<std::string> Stalled(const std::string& answer) {
  return {"--stall-ms", kStallMs, "--fault-on", answer};
}
std::vector<std::string> Overlong(const std::string& answer) {
  return {"--overlong-line", "--fault-on", answer};
}
std::vector<std::string> Garbage(const std::string& answer) {
  return {"--garbage", "--fault-on", answer};
}
const std::vector<std::string> kCloseAfterGreeting = {"--close-after-greeting"};
constexpr char kGarbage[] = "~#%? \x01\x7f garbage qwx 0x!!";

// Whether a close right after the greeting is seen during the opening or
// at the first read depends on timing; either way the page is a failure.
Matcher<std::string> AnyFailurePage() { return StartsWith("ERROR|"); }

// A failed download names the file before the reason.
constexpr char kAciFailed[] = "ERROR|The account file of jo@example.org could not be downloaded: ";

class ManagerFaultTable : public ManagerFaults {
 protected:
  void RunTable(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(Name(c));
      const CgiResult result = RunAgainst(c.action, c.faults);
      EXPECT_THAT(result.body, c.want);
    }
    // A change whose answer did not come is traced as such, never as done.
    EXPECT_THAT(install_.ReadFile("_private/audit.log"), Not(HasSubstr("\t+OK")));
  }
};

TEST_F(ManagerFaultTable, MailboxPages) {
  RunTable({
      {"List", {}, Eq("ERROR|Server Response<br><pre>ERROR: Connection refused</pre>|501")},
      {"List", kCloseAfterGreeting, AnyFailurePage()},
      {"List", Stalled("usrl"), Eq("ERROR|No response from USRL command.|501")},
      {"List", Overlong("usrl"), Eq("ERROR|No response from USRL command.|501")},
      {"List", Garbage("usrl"), Eq("ERROR|No response from USRL command.|501")},
      {"Display", {}, Eq("ERROR|Server Connection failure|550")},
      {"Display", kCloseAfterGreeting, AnyFailurePage()},
      {"Display", {"--truncate-aci", "5"}, Eq("ERROR|ERROR: Read timed out.|550")},
      // No status line within the limit: a failure that says so.
      {"Display", Stalled("aci"), Eq("ERROR|ERROR: Read timed out.|550")},
      // The record is shown; the waiting-message count says what went wrong.
      {"Display", Stalled("stat"), Eq("DISPLAY Jo|Server Read Error")},
      {"Display", Overlong("aci"), Eq("ERROR|ERROR: Max line length exceeded.|550")},
      {"Display", Garbage("aci"), Eq(std::string("ERROR|") + kGarbage + "|550")},
      {"aci", {}, Eq(std::string(kAciFailed) + "Server Connection failure|550")},
      {"aci", {"--truncate-aci", "5"}, Eq(std::string(kAciFailed) + "ERROR: Read timed out.|550")},
      {"aci", Stalled("aci"), Eq(std::string(kAciFailed) + "ERROR: Read timed out.|550")},
      {"aci", Garbage("aci"), Eq(std::string(kAciFailed) + kGarbage + "|550")},
  });
}

TEST_F(ManagerFaultTable, MonitorPages) {
  RunTable({
      {"Config", {}, Eq("ERROR|Unable to Reach Server|550")},
      {"Config", kCloseAfterGreeting, AnyFailurePage()},
      {"Config", Stalled("svrc"), Eq("ERROR|Retrieve Config failed  Read timed out.|501")},
      {"Config", Overlong("svrc"),
       Eq("ERROR|Retrieve Config failed  Max line length exceeded.|501")},
      {"Config", Garbage("svrc"), Eq(std::string("ERROR|") + kGarbage + "|550")},
      {"log", {}, Eq("ERROR|ERROR: Connection refused|550")},
      {"log", kCloseAfterGreeting, AnyFailurePage()},
      {"log", Stalled("log"), Eq("ERROR|Retrieve Log data failed  Read timed out.|501")},
      {"log", Overlong("log"), Eq("ERROR|Retrieve Log data failed  Max line length exceeded.|501")},
      {"log", Garbage("log"), Eq(std::string("ERROR|") + kGarbage + "|550")},
      {"Status", Stalled("status"), Eq("ERROR|Retrieve Status failed  Read timed out.|501")},
  });
}

TEST_F(ManagerFaultTable, LogonAndChanges) {
  RunTable({
      {"logon", Stalled("greeting"), StartsWith("LOGON ")},
      {"logon", Stalled("auth"), StartsWith("LOGON ")},
      {"logon", Overlong("auth"), StartsWith("LOGON ")},
      {"logon", Garbage("auth"), StartsWith("LOGON ")},
      {"Delete", kCloseAfterGreeting, AnyFailurePage()},
      // No line within the limit: a failure that says so, never "+OK".
      {"Delete", Stalled("dela"), Eq("ERROR|Delete account failed Read timed out.|501")},
      {"Delete", Overlong("dela"), Eq("ERROR|Delete account failed Max line length exceeded.|501")},
      {"Delete", Garbage("dela"),
       AllOf(StartsWith("ERROR|Mailbox jo@example.org was not deleted: the server gave no "
                        "reason."),
             EndsWith("|550"))},
      {"Create", Stalled("crea"), Eq("ERROR|Account creation failed Read timed out.|501")},
      {"Create", Overlong("crea"),
       Eq("ERROR|Account creation failed Max line length exceeded.|501")},
      {"Create", Garbage("crea"), Eq("ERROR|Account creation failed|550")},
      {"Update", kCloseAfterGreeting, AnyFailurePage()},
      {"Update", Stalled("aciu"), Eq("ERROR|Server communication error.|301")},
      {"Update", Overlong("aciu"), Eq("ERROR|Server communication error.|301")},
      {"Update", Garbage("aciu"), Eq("ERROR|Server communication error.|301")},
  });
}

}  // namespace
