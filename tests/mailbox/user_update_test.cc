// Updates by a mailbox user, served in process against a scripted manager
// server. Every posted field was once passed on to "aciu": a user set
// "IPAddress" on his own record, and changed his pass phrase with a token
// alone, without giving the current one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mailbox/actions.h"
#include "scripted_actions.h"
#include "text/text.h"

namespace mailbox {
namespace {

using mailbox_test::LogonThen;
using mailbox_test::ScriptedActions;

constexpr frame::Action kActions[] = {{"Update", "/Update", WebModule1UpdateMailboxAction}};

constexpr char kBob[] = "bob@example.org";
constexpr char kBobPassword[] = "bob-pw";

class UserUpdateActionTest : public ::testing::Test {
 protected:
  UserUpdateActionTest() {
    actions_.fixture.folder.Write("_private/response.htm", "<#title>|<#code>|<#response>");
  }

  // Posts `fields` to /Update for `user`'s mailbox bob@example.org, the
  // server accepting whatever comes.
  std::string Post(const std::string& user, const std::string& password,
                   const std::string& fields) {
    const std::string body =
        "userid=bob%40example.org&" + fields + "&security=" + actions_.TokenFor(user, password);
    return actions_.Serve("/Update", "", body, {LogonThen({"+OK Mailbox updated"})});
  }

  // The "aciu" block the server received, without the logon before it.
  std::string Sent() const {
    const std::string& written = actions_.Written();
    const size_t start = written.find("aciu ");
    return start == std::string::npos ? "" : text::TextBefore(written.substr(start), "\r\n\r\n");
  }

  ScriptedActions actions_{kActions};
};

TEST_F(UserUpdateActionTest, UserSendsOnlyHisFieldsAndThePageNamesTheRest) {
  const std::string page = Post(kBob, kBobPassword,
                                "Name=Bob+B&IPAddress=203.0.113.9&delivery=d2&clienttype=7&"
                                "Permission=1&password=alias&zippassword=z");
  EXPECT_EQ(Sent(), "aciu bob@example.org\r\nName=Bob B\r\ndelivery=d2\r\nzippassword=z");
  const std::string location = text::TextBetween(page, "Location: ", "\r\n");
  EXPECT_NE(text::PercentDecode(location).find(
                "updateresult=Updated successfully. Not changed, only the manager may change them: "
                "IPAddress, clienttype, Permission, password.&security="),
            std::string::npos)
      << page;
}

TEST_F(UserUpdateActionTest, TheManagersUpdateIsPassedOnWhole) {
  for (const std::string manager : {"manager", "Manager@Example.org"}) {
    const std::string page =
        Post(manager, "boss", "Name=Bob&IPAddress=203.0.113.9&emailpassword=x");
    EXPECT_EQ(text::TextBefore(Sent(), "\r\nsecurity="),
              "aciu bob@example.org\r\nName=Bob\r\nIPAddress=203.0.113.9\r\nemailpassword=x")
        << manager;
    EXPECT_NE(page.find("updateresult=Updated%20successfully&security="), std::string::npos)
        << page;
  }
}

// "manager@other.example" is no manager: his update of another mailbox is
// a user's, whatever the server would say.
TEST_F(UserUpdateActionTest, AnotherDomainsManagerIsAUser) {
  Post("manager@other.example", "boss", "Name=Bob&IPAddress=203.0.113.9");
  EXPECT_EQ(Sent(), "aciu bob@example.org\r\nName=Bob");
}

TEST_F(UserUpdateActionTest, NewPasswordNeedsTheCurrentOne) {
  const struct {
    std::string name, fields, want_page;
  } refused[] = {
      {"none given", "emailpassword=new-pw",
       "ERROR|550|The e-mail password was not changed: give your current pass phrase to change "
       "it. Nothing was updated."},
      {"wrong one", "Name=Bob&emailpassword=new-pw&currentpassword=bob-PW",
       "ERROR|550|The e-mail password was not changed: the current pass phrase given is wrong. "
       "Nothing was updated."},
  };
  for (const auto& c : refused) {
    const std::string page = Post(kBob, kBobPassword, c.fields);
    EXPECT_NE(page.find(c.want_page), std::string::npos) << c.name << "\n" << page;
    EXPECT_EQ(actions_.Connects(), 0) << c.name << ": nothing goes to the server";
  }

  const std::string page =
      Post(kBob, kBobPassword, "emailpassword=new-pw&currentpassword=" + std::string(kBobPassword));
  EXPECT_EQ(Sent(), "aciu bob@example.org\r\nemailpassword=new-pw");
  EXPECT_NE(page.find("Location: "), std::string::npos) << page;
  // Unchanged, the pass phrase field of the form needs no check.
  Post(kBob, kBobPassword, "Name=Bob&emailpassword=" + std::string(kBobPassword));
  EXPECT_EQ(Sent(), "aciu bob@example.org\r\nName=Bob\r\nemailpassword=bob-pw");
}

}  // namespace
}  // namespace mailbox
