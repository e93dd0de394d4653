// A logon verdict that comes after the read limit is no logon. It once
// counted as one: the empty line of the time-out held no "-ERR", so a wrong
// password was answered with a token, and a verdict one read limit late was
// read as the command's reply (a refused "dela" was shown as "OK", 201, and
// recorded as a success). Served in process against a scripted connection:
// nothing here waits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/logon.h"
#include "mailbox/actions.h"
#include "scripted_actions.h"
#include "text/text.h"

namespace mailbox {
namespace {

using mailbox_test::Says;
using mailbox_test::ScriptedActions;
using mailbox_test::Step;
using manager::testing::Silence;

constexpr frame::Action kActions[] = {
    {"Logon", "/DuzodorAraru", frame::WebModule1LogonAction},
    {"CreateMB", "/Create", WebModule1CreateMBAction},
    {"DeleteMB", "/Delete", WebModule1DeleteMBAction},
    {"Update", "/Update", WebModule1UpdateMailboxAction},
};

class LateVerdictTest : public ::testing::Test {
 protected:
  LateVerdictTest() {
    actions_.fixture.folder.Write("_private/response.htm", "<#title>|<#code>|<#response>");
    actions_.fixture.folder.Write("_private/password.htm", "LOGON PAGE");
  }

  // Serves `path` + `query` (a valid manager token appended unless this is
  // the logon) with the manager server playing `script`.
  std::string Serve(const std::string& path, const std::string& query, const std::string& body,
                    std::vector<Step> script) {
    const std::string token =
        path == "/DuzodorAraru" ? "" : "&security=" + actions_.TokenFor("manager", "boss");
    return actions_.Serve(path, query + token, body, {std::move(script)});
  }

  const std::string& Written() const { return actions_.Written(); }

 private:
  ScriptedActions actions_{kActions};
};

std::vector<Step> LateVerdict(std::vector<Step> after) {
  std::vector<Step> script = {Says("+OK manager ready"),
                              Says("+ " + text::Base64Encode("<1.2@manager.test>")), Silence()};
  script.insert(script.end(), after.begin(), after.end());
  return script;
}

TEST_F(LateVerdictTest, NoActionTakesALateVerdictForALogon) {
  const struct {
    std::string name, path, query, body, command;
  } cases[] = {
      {"logon", "/DuzodorAraru", "", "email=manager&passphrase=wrong", ""},
      {"delete", "/Delete", "username=bob@x.org&confirm=bob@x.org", "", "dela "},
      {"create", "/Create", "username=new@x.org&type=1", "", "crea "},
      {"update", "/Update", "userid=bob@x.org&NAME=Bob", "", "aciu "},
  };
  for (const auto& c : cases) {
    // The late verdict refuses the logon; a stale "+OK" must not stand in
    // for the command's reply either.
    for (const std::string verdict : {"-ERR authentication failed", "+OK logged on"}) {
      const std::string page =
          Serve(c.path, c.query, c.body, LateVerdict({Says(verdict), Says("-ERR refused")}));
      const std::string what = c.name + " with a late \"" + verdict + "\"";
      EXPECT_EQ(page.find("Location:"), std::string::npos) << what << "\n" << page;
      EXPECT_EQ(page.find("|201|"), std::string::npos) << what << "\n" << page;
      if (c.command.empty()) {
        EXPECT_NE(page.find("LOGON PAGE"), std::string::npos) << what << "\n" << page;
      } else {
        EXPECT_NE(page.find("ERROR|550|ERROR: Read timed out."), std::string::npos) << what << "\n"
                                                                                    << page;
        EXPECT_EQ(Written().find(c.command), std::string::npos) << what << " sent the command";
      }
    }
  }
}

}  // namespace
}  // namespace mailbox
