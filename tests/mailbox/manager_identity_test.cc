// Who the manager is, as the actions see it, served in process against a
// scripted manager server. The actions once asked in three ways (the part
// before "@", the first seven characters, the whole id): a mailbox named
// "manager@other.example" passed the first and listed every mailbox; one
// named "managerial@..." passed the second and counted other mailboxes.
// Now "manager" or "manager@" + "mydomain" (example.org here), in any case,
// is the manager, and no other id.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mailbox/actions.h"
#include "monitor/actions.h"
#include "scripted_actions.h"

namespace mailbox {
namespace {

using mailbox_test::LogonThen;
using mailbox_test::Script;
using mailbox_test::ScriptedActions;

constexpr frame::Action kActions[] = {
    {"ListMb", "/List", WebModule1ListMbAction},
    {"DisplayMB", "/Display", WebModule1DisplayMBAction},
    {"DeleteMB", "/Delete", WebModule1DeleteMBAction},
    {"Datalog", "/log", monitor::WebModule1DatalogAction},
    {"SvrConfig", "/Config", monitor::WebModule1SvrConfigAction},
};

const std::vector<std::string> kManagerIds = {"manager", "MANAGER", "manager@example.org",
                                              "Manager@Example.ORG"};
const std::vector<std::string> kOtherIds = {"manager@other.example", "managerial@example.org",
                                            "manager2", "xmanager"};

class ManagerIdentityTest : public ::testing::Test {
 protected:
  ManagerIdentityTest() {
    for (const char* page : {"response.htm", "Userlist.htm", "log.htm", "ServerConfig.htm"}) {
      actions_.fixture.folder.Write(std::string("_private/") + page,
                                    "<#title>|<#code>|<#response>");
    }
    actions_.fixture.folder.Write(
        "_private/userdata.htm",
        "DELETEMB=<#DELETEMB>|LOCK=<#clienttypeLOCK>|CHECK=<#PASSWORDCHECK>|STAT=<#STAT>");
  }

  std::string Serve(const std::string& user, const std::string& path, const std::string& query,
                    std::vector<Script> scripts = {}) {
    const std::string token = actions_.TokenFor(user, "boss");
    return actions_.Serve(path, query + "&security=" + token, "", std::move(scripts));
  }

  ScriptedActions actions_{kActions};
};

// The manager-only actions: the manager's command reaches the server; any
// other id is refused by the program, which does not even connect.
TEST_F(ManagerIdentityTest, OnlyTheManagerReachesTheManagersActions) {
  // The configuration's answer is saved as the settings: it keeps them.
  const std::vector<std::string> config = {"+OK Configuration follows", "myip=127.0.0.1",
                                           "receiveport=21025", "mydomain=example.org", "."};
  const struct {
    std::string path, query, command, refusal;
    std::vector<std::string> replies;
  } actions[] = {
      {"/List", "option1=x", "usrl\r\n", "Only Manager user can view userlist", {"+OK", "."}},
      {"/Delete",
       "username=bob@example.org&confirm=bob@example.org",
       "dela bob@example.org\r\n",
       "Only Manager user can view or modify server configuration.",
       {"+OK DELA: gone"}},
      {"/log", "filters=", "log ", "Only Manager user can view logfiles.", {"+OK", "."}},
      {"/Config", "", "svrc ", "Only Manager user can view or modify server configuration.",
       config},
  };
  for (const auto& action : actions) {
    for (const std::string& id : kManagerIds) {
      const std::string page = Serve(id, action.path, action.query, {LogonThen(action.replies)});
      EXPECT_NE(actions_.Written().find(action.command), std::string::npos)
          << id << " " << action.path << " sent:\n"
          << actions_.Written();
      EXPECT_EQ(page.find(action.refusal), std::string::npos) << id << " " << action.path;
    }
    for (const std::string& id : kOtherIds) {
      const std::string page = Serve(id, action.path, action.query);
      EXPECT_NE(page.find(action.refusal), std::string::npos) << id << " " << action.path << "\n"
                                                              << page;
      EXPECT_EQ(actions_.Connects(), 0) << id << " " << action.path << " reached the server";
    }
  }
}

// The details page: the manager counts the mailbox shown and gets the
// delete link; anyone else counts his own, gets no delete link, and finds
// the manager's fields locked.
TEST_F(ManagerIdentityTest, DetailsPageTreatsOnlyTheManagerAsManager) {
  const std::string record = "Userid=bob\r\nTheirdomain=example.org\r\nclienttype=5\r\n";
  auto scripts = [&] {
    return std::vector<Script>{
        LogonThen({"250 Sending bob@example.org [" + std::to_string(record.size()) + "]", record}),
        LogonThen({"+OK 2 100"})};
  };
  for (const std::string& id : kManagerIds) {
    const std::string page = Serve(id, "/Display", "username=bob@example.org", scripts());
    EXPECT_NE(actions_.Written().find("STAT bob@example.org\r\n"), std::string::npos) << id;
    EXPECT_NE(page.find("DELETEMB=<p><A Href=\"Delete?username=bob@example.org"), std::string::npos)
        << id;
    EXPECT_NE(page.find("|LOCK=|CHECK=|"), std::string::npos) << id << "\n" << page;
  }
  for (const std::string& id : kOtherIds) {
    const std::string page = Serve(id, "/Display", "username=bob@example.org", scripts());
    EXPECT_EQ(actions_.Written().find("STAT bob"), std::string::npos) << id;
    EXPECT_NE(actions_.Written().find("STAT\r\n"), std::string::npos) << id;
    EXPECT_NE(page.find("DELETEMB=|LOCK=disabled|CHECK=<div"), std::string::npos) << id << "\n"
                                                                                  << page;
  }
}

}  // namespace
}  // namespace mailbox
