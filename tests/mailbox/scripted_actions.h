// Serves requests in process to a table of actions, with the manager server
// played by scripts (manager/scripted_connection.h): one script per
// connection, in order. Nothing waits; everything the program wrote to the
// server is kept.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "frame/module_fixture.h"
#include "frame/token.h"
#include "frame/web_module.h"
#include "manager/scripted_connection.h"
#include "text/text.h"

namespace mailbox_test {

using manager::testing::Says;
using manager::testing::ScriptedConnector;
using manager::testing::Step;
using Script = std::vector<Step>;

// A server that takes the CRAM-MD5 logon, then says `replies`.
inline Script LogonThen(const std::vector<std::string>& replies) {
  Script script = {Says("+OK manager ready"), Says("+ " + text::Base64Encode("<1.2@manager.test>")),
                   Says("+OK logged on")};
  for (const std::string& reply : replies) script.push_back(Says(reply));
  return script;
}

class ScriptedActions {
 public:
  explicit ScriptedActions(std::span<const frame::Action> actions) : actions_(actions) {}

  // Serves `path` with `query` (GET) or `body` (POST) while the manager
  // server plays `scripts`; returns the whole response.
  std::string Serve(const std::string& path, const std::string& query, const std::string& body,
                    std::vector<Script> scripts) {
    connector_ = std::make_unique<ScriptedConnector>(std::move(scripts));
    frame::StringSource input(body);
    frame::Environment env{{"SCRIPT_NAME", "/q.cgi"},
                           {"PATH_INFO", path},
                           {"REQUEST_METHOD", body.empty() ? "GET" : "POST"},
                           {"CONTENT_LENGTH", std::to_string(body.size())},
                           {"QUERY_STRING", query}};
    fixture.out.clear();
    Make(std::move(env), &input)->HandleRequest();
    return fixture.out.str();
  }

  // A valid token for `user`, percent-encoded for a query or a form.
  std::string TokenFor(const std::string& user, const std::string& password) {
    return frame::BuildSecurityToken(*Make({}, nullptr), user, password);
  }

  // What the program wrote to the server in the last Serve, and on how
  // many connections.
  const std::string& Written() const { return connector_->written; }
  int Connects() const { return connector_->connects; }

  frame_test::ModuleFixture fixture;

 private:
  std::unique_ptr<frame::TWebModule1> Make(frame::Environment env, frame::ByteSource* input) {
    frame::ModuleSeams seams;
    seams.environment = std::move(env);
    seams.input = input;
    seams.output = &fixture.out;
    seams.program_folder = fixture.folder.path();
    seams.clock = &fixture.clock;
    seams.manager_connector = connector_.get();
    return std::make_unique<frame::TWebModule1>(actions_, std::move(seams));
  }

  std::span<const frame::Action> actions_;
  std::unique_ptr<ScriptedConnector> connector_;
};

}  // namespace mailbox_test
