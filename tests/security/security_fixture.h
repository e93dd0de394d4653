// What the security tables share: a fresh installation of the built program
// (its own templates) aimed at a running manager simulator, logons through
// the program, tokens sealed with the installation's own key at a chosen
// expiry (the frame's clock seam), and the record of what the simulator
// received, which proves that a refused request sent nothing.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cgi_runner.h"
#include "frame/clock.h"
#include "frame/token.h"
#include "frame/web_module.h"
#include "mint_token.h"
#include "sim_process.h"
#include "text/text.h"

namespace sectest {

using cgitest::CgiRequest;
using cgitest::CgiResult;
using cgitest::Installation;
using Lines = std::vector<std::string>;

inline constexpr char kAlice[] = "alice@example.org";
inline constexpr char kAlicePassword[] = "Alice-Pass-41";
// Markup that must never reach a page as it stands.
inline constexpr std::string_view kMarker = "<x'\"&>";

inline constexpr frame::DateTime kMinute = 1.0 / 1440.0;
inline constexpr frame::DateTime kHour = 1.0 / 24.0;

// In the sanitizer tree a report of the program goes to its standard error
// (and its exit status), which the tables would not otherwise look at.
inline void ExpectNoSanitizerReport(const CgiResult& result) {
  EXPECT_EQ(result.errors.find("Sanitizer"), std::string::npos) << result.errors;
  EXPECT_EQ(result.errors.find("runtime error:"), std::string::npos) << result.errors;
}

// The logon form of _private/password.htm.
inline bool IsLogonPage(const CgiResult& result) {
  return result.status_code == 200 &&
         result.body.find("action=\"DuzodorAraru\"") != std::string::npos &&
         result.body.find("name=\"passphrase\"") != std::string::npos;
}

// Any plain text sealed under the key of `install`, in the token's text form.
inline std::string SealWithInstallationKey(const Installation& install, std::string_view plain) {
  frame::ModuleSeams seams;
  seams.program_folder = install.folder();
  frame::TWebModule1 module(std::span<const frame::Action>(), std::move(seams));
  std::string text(plain);
  return frame::SealToken(module, text);
}

class SecurityCgi : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_.data().SetConfig("mydomain", "example.org");  // records in mailboxes/<user>/
    sim_.data().AddAccount(kAlice, kAlicePassword, 6, "Alice");
    ASSERT_TRUE(sim_.Start()) << sim_.error();
    WriteSettings();
  }

  // The settings that lead to the simulator, then `more` (CR LF lines).
  void WriteSettings(const std::string& more = "") {
    install_.WriteFile("_private/settings.inf",
                       "myip=127.0.0.1\r\nreceiveport=" + std::to_string(sim_.receive_port()) +
                           "\r\nclientport=" + std::to_string(sim_.client_port()) +
                           "\r\nmydomain=example.org\r\nuserpath=" + sim_.data().root().string() +
                           "/\r\n" + more);
  }

  // A token from a logon through the program; empty when it was refused.
  std::string Logon(const std::string& user, const std::string& password) {
    const CgiResult result =
        install_.Run({.path_info = "/DuzodorAraru",
                      .body = "email=" + text::PercentEncode(user) +
                              "&passphrase=" + text::PercentEncode(password) + "&origurl=List"});
    EXPECT_EQ(result.status_code, 302) << result.output;
    return text::TextAfter(result.Header("Location"), "security=");
  }
  std::string ManagerToken() { return Logon("manager", std::string(simtest::kManagerPassword)); }

  // Runs one request; *sent gets the lines the simulator received meanwhile
  // (logon lines included: a refused request must not even connect).
  CgiResult Run(const CgiRequest& request, Lines* sent = nullptr) {
    const size_t before = sim_.data().ReceivedLines().size();
    CgiResult result = install_.Run(request);
    ExpectNoSanitizerReport(result);
    if (sent != nullptr) {
      const Lines all = sim_.data().ReceivedLines();
      sent->assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())),
                   all.end());
    }
    return result;
  }

  // The commands among `sent`: no logon, answer or "quit" lines.
  static Lines Commands(const Lines& sent) {
    Lines commands;
    for (const std::string& line : sent) {
      const std::string rest = text::TextAfter(line, " ");
      if (rest.starts_with("auth ") || rest.starts_with("<cram-md5") || rest == "quit") continue;
      commands.push_back(line);
    }
    return commands;
  }

  simtest::SimProcess sim_;
  Installation install_;
};

}  // namespace sectest
