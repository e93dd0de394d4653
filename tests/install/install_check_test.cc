// "quorvel.cgi --version" and "quorvel.cgi --check [folder]" run from a
// shell against an installation and the manager simulator.
#include "frame/install_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cgi_runner.h"
#include "frame/temp_folder.h"
#include "sim_process.h"
#include "sys/scripted_stream.h"

namespace {

using cgitest::Installation;
using cgitest::InstallationOptions;
using frame_test::TempFolder;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kTemplates[] = {
    "password.htm", "response.htm",     "HostInfo.htm", "Userlist.htm", "userdata.htm",
    "status.htm",   "ServerConfig.htm", "log.htm",      "graphic.htm",  "filestatus.htm"};

struct Outcome {
  int exit_status = -1;
  std::string output;
};

// Runs the installation's own copy of the program with `arguments`, as an
// administrator would from a shell (no CGI variables).
Outcome RunProgram(const Installation& install, const std::string& arguments) {
  const std::string command =
      "env -u GATEWAY_INTERFACE '" + install.Path("quorvel.cgi") + "' " + arguments + " 2>&1";
  Outcome outcome;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return outcome;
  std::array<char, 4096> buffer;
  size_t got;
  while ((got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    outcome.output.append(buffer.data(), got);
  const int status = pclose(pipe);
  outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

class InstallCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim_.Start()) << sim_.error(); }

  // A complete installation whose settings point at the simulator and its
  // accounts; templates not shipped yet stand in as empty pages.
  InstallationOptions Healthy(const std::string& extra = "") {
    InstallationOptions options;
    options.sample_settings = false;
    options.files["_private/settings.inf"] =
        "myip=127.0.0.1\r\nreceiveport=" + std::to_string(sim_.receive_port()) +
        "\r\nclientport=" + std::to_string(sim_.client_port()) +
        "\r\nuserpath=" + sim_.data().root().string() + "/\r\n" + extra;
    return options;
  }
  static void CompleteTemplates(const Installation& install) {
    for (const char* name : kTemplates) {
      const std::string path = std::string("_private/") + name;
      if (!install.Exists(path)) install.WriteFile(path, "<html></html>");
    }
  }

  simtest::SimProcess sim_;
};

TEST(InstallCommandLine, VersionAndUsage) {
  Installation install;
  const Outcome version = RunProgram(install, "--version");
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_THAT(version.output, ::testing::MatchesRegex("quorvel\\.cgi [0-9]+\\.[0-9]+\\.[0-9]+\n"));

  const Outcome usage = RunProgram(install, "--frobnicate");
  EXPECT_EQ(usage.exit_status, 2);
  EXPECT_THAT(usage.output, HasSubstr("usage: quorvel.cgi --version | quorvel.cgi --check"));
}

TEST_F(InstallCheckTest, HealthyInstallationPasses) {
  Installation install(Healthy());
  CompleteTemplates(install);
  std::filesystem::create_directories(sim_.data().root() / "mailboxes");
  const Outcome check = RunProgram(install, "--check");
  EXPECT_EQ(check.exit_status, 0) << check.output;
  EXPECT_THAT(check.output, Not(HasSubstr("FAIL")));
  EXPECT_THAT(check.output,
              HasSubstr("ok   settings: loaded from " + install.Path("_private/settings.inf")));
  EXPECT_THAT(check.output,
              HasSubstr("ok   template: all " + std::to_string(std::size(frame::kTemplateFiles)) +
                        " templates can be read"));
  EXPECT_THAT(check.output, Not(HasSubstr("warn template")));
  EXPECT_THAT(check.output, HasSubstr("ok   manager receive port: 127.0.0.1:" +
                                      std::to_string(sim_.receive_port()) + " answers \"220"));
  EXPECT_THAT(check.output, HasSubstr("ok   manager client port: 127.0.0.1:" +
                                      std::to_string(sim_.client_port()) + " answers \"+OK"));
  EXPECT_THAT(check.output,
              HasSubstr("ok   relay: delivers to each recipient domain's mail exchanger"));
  EXPECT_THAT(check.output, HasSubstr("ok   setting: every value lies within its range"));
  EXPECT_THAT(check.output, HasSubstr("ok   manager link: 127.0.0.1 is on this host"));
  EXPECT_THAT(check.output, HasSubstr("all checks passed"));
}

// A manager server elsewhere is a warning of its own, given whether or not
// it answers (here its name resolves to 192.0.2.1, which refuses).
TEST_F(InstallCheckTest, ManagerBeyondLoopbackIsAWarning) {
  Installation install;
  install.WriteFile("_private/settings.inf",
                    "myip=manager.example\r\nreceiveport=1\r\nclientport=2\r\n");
  sys::testing::ScriptedConnector elsewhere;
  frame::CheckOptions options;
  options.program_folder = install.folder() + "/";
  options.connector = &elsewhere;
  std::ostringstream out;
  (void)frame::CheckInstallation(options, out);
  EXPECT_THAT(out.str(), HasSubstr("warn manager link: manager.example is not a loopback address: "
                                   "after the logon, passwords and account records cross the "
                                   "network in clear"));
}

// The relay's TLS helper beside the program: missing or not runnable is a
// failure when "smtptls" requires TLS, a warning when TLS is optional.
TEST(InstallCheckTls, HelperMissingOrNotRunnable) {
  struct Case {
    const char* name;
    const char* smtptls;
    int helper_mode;  // 0: no helper file
    const char* want;
  };
  const Case cases[] = {
      {"present", "", 0755, "ok   tls: "},
      {"missing, optional", "", 0, "warn tls: "},
      {"missing, required", "encrypt", 0, "FAIL tls: "},
      {"not runnable, required", "verify", 0644, "FAIL tls: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation install;
    install.WriteFile("_private/settings.inf", std::string("smtptls=") + c.smtptls + "\r\n");
    const std::string helper = install.Path("quorvel-tls");
    if (c.helper_mode != 0) {
      install.WriteFile("quorvel-tls", "#!/bin/sh\n");
      chmod(helper.c_str(), static_cast<mode_t>(c.helper_mode));
    }
    sys::testing::ScriptedConnector nowhere;
    frame::CheckOptions options;
    options.program_folder = install.folder() + "/";
    options.connector = &nowhere;
    std::ostringstream out;
    (void)frame::CheckInstallation(options, out);
    EXPECT_THAT(out.str(), HasSubstr(c.want + options.program_folder + "quorvel-tls"));
  }
}

// Each value outside its row of the settings table is one FAIL line naming
// the key, the value, what is allowed and what the program does instead;
// keys the program does not read are not judged.
TEST_F(InstallCheckTest, SettingsOutsideTheirRangeAreFindings) {
  Installation install(
      Healthy("recentclientport=70000\r\ndebug=create all\r\nallowlocalmx=true\r\n"
              "SmtpTimeout = 0\r\nservername=any text at all\r\n"));
  CompleteTemplates(install);
  std::filesystem::create_directories(sim_.data().root() / "mailboxes");
  const Outcome check = RunProgram(install, "--check");
  EXPECT_EQ(check.exit_status, 1) << check.output;
  const std::string want =
      "FAIL setting: recentclientport: \"70000\" is not a port 1 to 65535; it is not used\n"
      "FAIL setting: debug: \"all\" is not a known word (duzodorararu, create, update); unknown "
      "words are ignored\n"
      "FAIL setting: allowlocalmx: \"true\" is not yes or no; the default no is used\n"
      "FAIL setting: smtptimeout: \"0\" is not whole seconds 1 to 3600; the default 60 is used\n";
  EXPECT_THAT(check.output, HasSubstr(want));
  EXPECT_THAT(check.output, Not(HasSubstr("servername")));
  EXPECT_THAT(check.output, Not(HasSubstr("ok   setting: every value")));
}

// Each fault is found and named, and makes the exit status 1; the folder
// is given on the command line (the program copy runs from elsewhere).
TEST_F(InstallCheckTest, FindsEachFault) {
  Installation install(Healthy("localmailserver=yes:\r\nMAILSERVER=127.0.0.1:1\r\n"));
  CompleteTemplates(install);
  install.Remove("_private/log.htm");
  install.WriteFile("_private/response.htm", "<a href=\"javascript:history.back()\">Back</a>");
  install.WriteFile("_private/token.key", std::string(32, 'k'));
  chmod(install.Path("_private/token.key").c_str(), 0644);
  install.WriteFile("_private/factor.key", std::string(32, 'f'));
  chmod(install.Path("_private/factor.key").c_str(), 0640);
  // No mailboxes/ folder under userpath yet.
  std::filesystem::remove_all(sim_.data().root() / "mailboxes");
  sim_.Stop();

  Installation other;
  const Outcome check = RunProgram(other, "--check '" + install.folder() + "'");
  EXPECT_EQ(check.exit_status, 1) << check.output;
  for (const std::string& want :
       {"FAIL template: Cannot open file \"" + install.Path("_private/log.htm") + "\"",
        std::string("warn template: response.htm: javascript: address in href on <a>; the "
                    "pages' policy stops it"),
        "FAIL key: " + install.Path("_private/token.key") + " has mode 0644",
        "FAIL key: " + install.Path("_private/factor.key") + " has mode 0640",
        "FAIL accounts: " + sim_.data().root().string() + "/mailboxes/ is not a folder",
        "FAIL manager receive port: 127.0.0.1:" + std::to_string(sim_.receive_port()),
        "FAIL manager client port: 127.0.0.1:" + std::to_string(sim_.client_port()),
        std::string("FAIL relay mail server: 127.0.0.1:1 does not answer")}) {
    EXPECT_THAT(check.output, HasSubstr(want));
  }
}

TEST_F(InstallCheckTest, SettingsFallBackIsAWarningAndNoSettingsAFailure) {
  Installation install(Healthy());
  CompleteTemplates(install);
  install.WriteFile("settings.inf", install.ReadFile("_private/settings.inf"));
  install.Remove("_private/settings.inf");
  std::filesystem::create_directories(sim_.data().root() / "mailboxes");
  const Outcome fallback = RunProgram(install, "--check");
  EXPECT_EQ(fallback.exit_status, 0) << fallback.output;
  EXPECT_THAT(fallback.output,
              HasSubstr("warn settings: cannot read " + install.Path("_private/settings.inf") +
                        "; the fall-back " + install.Path("settings.inf") + " is used"));

  install.Remove("settings.inf");
  const Outcome none = RunProgram(install, "--check");
  EXPECT_EQ(none.exit_status, 1);
  EXPECT_THAT(none.output, HasSubstr("FAIL settings: no settings file"));
}

// Runs the check in process over `install` with the given web-server
// configuration files (and no others).
std::string CheckInProcess(const Installation& install,
                           const std::vector<std::string>& web_server_configs = {}) {
  sys::testing::ScriptedConnector refusing;
  frame::CheckOptions options;
  options.program_folder = install.folder();
  options.connector = &refusing;
  options.web_server_configs = web_server_configs;
  std::ostringstream out;
  (void)frame::CheckInstallation(options, out);
  return out.str();
}

// A document root that holds the installation, or a root or alias into it,
// serves the settings and keys (the nginx configuration "root /srv/quorvel"
// served the relay's last message); the program file alone may be mapped.
TEST(InstallCheckWebServer, ConfigurationsThatMapTheFolderAreFailures) {
  Installation install;
  const std::string folder = install.folder().substr(0, install.folder().size() - 1);
  const std::string parent = std::filesystem::path(folder).parent_path().string();
  const struct {
    std::string line;
    bool serves;
  } cases[] = {
      {"  root " + folder + ";", true},
      {"DocumentRoot " + folder + "/", true},
      {"server.document-root = \"" + parent + "\"", true},
      {"root /;", true},
      {"Alias /installation " + folder, true},
      {"\talias " + folder + "/_private/;", true},
      {"alias.url += (\"/q\" => \"" + folder + "/inmsg.raw.txt\")", true},
      {"alias.url += (\"/quorvel.cgi\" => \"" + folder + "/quorvel.cgi\")", false},
      {"ScriptAlias /quorvel.cgi " + folder + "/quorvel.cgi", false},
      {"fastcgi_param SCRIPT_FILENAME " + folder + "/quorvel.cgi;", false},
      {"<Directory " + folder + ">", false},
      {"root /var/www/html;", false},
      {"# root " + folder + ";", false},
      {"root " + folder + "-old;", false},
  };
  TempFolder configs;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.line);
    configs.Write("sites-enabled/site", "server {\n" + row.line + "\n}\n");
    const std::string output = CheckInProcess(install, {configs.path() + "sites-enabled"});
    if (row.serves) {
      EXPECT_THAT(output,
                  HasSubstr("FAIL web server: " + configs.path() + "sites-enabled/site:2 maps"));
    } else {
      EXPECT_THAT(output, HasSubstr("ok   web server: no configuration read maps"));
    }
  }
}

// The sample key and settings of the sources are for tests and the demo.
TEST(InstallCheckSamples, SampleKeyAndSettingsAreWarnings) {
  Installation install;  // the sample settings and aci.key
  std::string output = CheckInProcess(install);
  EXPECT_THAT(output, HasSubstr("warn sample: " + install.Path("_private/aci.key") +
                                " is the sample key from the sources"));
  EXPECT_THAT(output, HasSubstr("warn sample: " + install.Path("_private/settings.inf") +
                                " is the sample settings file, unchanged"));

  install.WriteFile("_private/aci.key", "a key of this installation");
  install.WriteFile("_private/settings.inf", install.ReadFile("_private/settings.inf") + "x=1\r\n");
  EXPECT_THAT(CheckInProcess(install), Not(HasSubstr("warn sample")));
}

TEST(InstallCommandLine, CheckAsAnotherUser) {
  Installation install;
  const Outcome unknown = RunProgram(install, "--check --user no-such-user-here");
  EXPECT_EQ(unknown.exit_status, 1);
  EXPECT_THAT(unknown.output, HasSubstr("FAIL user: no user \"no-such-user-here\""));
  if (geteuid() != 0) {
    const Outcome refused = RunProgram(install, "--check --user root");
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_THAT(refused.output, HasSubstr("needs root"));
  }
}

// As the web server's user (here "nobody"): a program it could replace, a
// key it cannot read. Root's program in a folder with the sticky bit (the
// package's layout) is safe.
TEST(InstallCommandLine, CheckAsTheWebServerUserFindsWhatThatUserMeets) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to check as another user";
  Installation install;
  chmod(install.folder().c_str(), 0777);
  chmod(install.Path("_private").c_str(), 0777);
  chmod(install.Path("_private/aci.key").c_str(), 0600);
  for (const char* name : kTemplates)
    chmod(install.Path(std::string("_private/") + name).c_str(), 0644);
  const Outcome open = RunProgram(install, "--check --user nobody");
  EXPECT_EQ(open.exit_status, 1);
  for (const std::string& want :
       {std::string("checking as nobody\n"),
        "FAIL access: " + install.Path("quorvel.cgi") + " (owner root) can be replaced",
        "FAIL access: " + install.Path("_private/password.htm") + " (owner root) can be replaced",
        "FAIL key: " + install.Path("_private/aci.key") +
            " cannot be read by this user (owner root"}) {
    EXPECT_THAT(open.output, HasSubstr(want));
  }

  chmod(install.folder().c_str(), 01777);
  chmod(install.Path("_private").c_str(), 01777);
  const Outcome sticky = RunProgram(install, "--check --user nobody");
  EXPECT_THAT(sticky.output, HasSubstr("ok   access: this user can change neither the program"));
  EXPECT_THAT(sticky.output, Not(HasSubstr("FAIL access")));
}

}  // namespace
