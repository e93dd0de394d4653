#include "frame/install_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>

#include "frame/files.h"
#include "frame/settings.h"
#include "sys/net.h"
#include "text/text.h"

namespace frame {
namespace {

namespace fs = std::filesystem;

class Findings {
 public:
  explicit Findings(std::ostream& out) : out_(out) {}
  void Ok(std::string_view subject, std::string_view what) { Line("ok  ", subject, what); }
  void Warn(std::string_view subject, std::string_view what) { Line("warn", subject, what); }
  void Fail(std::string_view subject, std::string_view what) {
    failed_ = true;
    Line("FAIL", subject, what);
  }
  bool failed() const { return failed_; }

 private:
  void Line(std::string_view level, std::string_view subject, std::string_view what) {
    out_ << level << ' ' << subject << ": " << what << '\n';
  }
  std::ostream& out_;
  bool failed_ = false;
};

std::string WithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

// Mirrors the settings load order; reports which file the program reads.
Settings CheckSettings(const CheckOptions& options, Findings& findings) {
  Settings settings;
  settings.program_folder = options.program_folder;
  const LoadedSettings loaded = LoadSettingsList(options.program_folder, options.start_dir);
  settings.list = loaded.list;
  DeriveSettings(&settings);
  const std::string first = settings.SettingsFilePath();
  if (loaded.startup_error.empty()) {
    findings.Ok("settings", "loaded from " + first);
  } else if (ReadWholeFile(options.program_folder + "settings.inf")) {
    findings.Warn("settings", "cannot read " + first + "; the fall-back " + options.program_folder +
                                  "settings.inf is used and /info shows the error");
  } else if (!options.start_dir.empty() &&
             ReadWholeFile(WithSlash(options.start_dir) + "settings.txt")) {
    findings.Warn("settings", "cannot read " + first + "; the fall-back " +
                                  WithSlash(options.start_dir) +
                                  "settings.txt is used and /info shows the error");
  } else {
    findings.Fail("settings", "no settings file: " + first +
                                  " is missing, and so are the fall-backs; the first request "
                                  "will write one for a manager server on 127.0.0.1");
  }
  if (settings.manager_host.empty()) findings.Warn("settings", "\"myip\" is not set");
  return settings;
}

// What the program does with a value outside its row.
std::string OutOfRangeEffect(const SettingRow& row) {
  if (IsNumericKind(row.kind) || row.kind == SettingKind::kFlag) {
    if (row.fallback.empty()) return "it is not used";
    return "the default " + std::string(row.fallback) + " is used";
  }
  if (row.kind == SettingKind::kWords) return "unknown words are ignored";
  if (row.kind == SettingKind::kNetworks) return "entries that do not read are skipped";
  return "it is used as written";
}

// One FAIL line for every value of a known key that lies outside its row.
void CheckSettingValues(const Settings& settings, Findings& findings) {
  bool all_fit = true;
  for (const SettingRow& row : kSettingRows) {
    const auto reason = CheckSetting(row.key, settings.list.Value(row.name));
    if (!reason) continue;
    all_fit = false;
    findings.Fail("setting", std::string(row.name) + ": " + *reason + "; " + OutOfRangeEffect(row));
  }
  if (all_fit) findings.Ok("setting", "every value lies within its range");
}

void CheckTemplates(const Settings& settings, Findings& findings) {
  bool all_read = true;
  for (std::string_view name : kTemplateFiles) {
    const std::string path = settings.PrivateFolder() + std::string(name);
    if (auto file = ReadWholeFile(path); !file) {
      findings.Fail("template", file.error());
      all_read = false;
    }
  }
  if (all_read) findings.Ok("template", "all ten templates can be read");
}

void CheckWritable(const Settings& settings, Findings& findings) {
  const std::string probe = settings.PrivateFolder() + ".check-" + std::to_string(getpid());
  std::error_code ignored;
  std::ofstream file(probe);
  file << "x";
  file.close();
  const bool written = !file.fail();
  fs::remove(probe, ignored);
  if (written) {
    findings.Ok("_private", settings.PrivateFolder() +
                                " is writable (by this user: run the check "
                                "as the web server's user to be sure)");
  } else {
    findings.Fail("_private", settings.PrivateFolder() +
                                  " is not writable: the first run, the configuration page and "
                                  "the relay write there");
  }
}

std::string Mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

void CheckKeys(const Settings& settings, Findings& findings) {
  struct stat info {};
  const std::string token_key = settings.PrivateFolder() + "token.key";
  if (stat(token_key.c_str(), &info) != 0) {
    findings.Ok("key", token_key + " not made yet (the first logon makes it, mode 0600)");
  } else if ((info.st_mode & 077) != 0) {
    findings.Fail("key", token_key + " has mode " + Mode(info.st_mode) +
                             ": others can read the key that seals logons; chmod 600 it");
  } else {
    findings.Ok("key", token_key + " mode " + Mode(info.st_mode));
  }
  const std::string aci_key = settings.PrivateFolder() + "aci.key";
  if (stat(aci_key.c_str(), &info) != 0) {
    findings.Warn("key", aci_key + " is missing: protected account values cannot be read");
  } else if ((info.st_mode & 002) != 0) {
    findings.Fail("key", aci_key + " has mode " + Mode(info.st_mode) + ": anyone may change it");
  } else if ((info.st_mode & 004) != 0) {
    findings.Warn("key", aci_key + " has mode " + Mode(info.st_mode) +
                             ": readable by every user of this host; chmod o-r it");
  } else {
    findings.Ok("key", aci_key + " mode " + Mode(info.st_mode));
  }
  const std::string cert = settings.PrivateFolder() + "serverCert.cer";
  if (access(cert.c_str(), R_OK) == 0) {
    findings.Ok("key", cert + " present for /ServerCert");
  } else {
    findings.Warn("key", cert + " is missing: /ServerCert answers empty");
  }
}

void CheckAccounts(const Settings& settings, Findings& findings) {
  std::error_code error;
  const fs::path folder = fs::path(settings.program_folder) / settings.accounts_folder;
  if (fs::is_directory(folder, error)) {
    findings.Ok("accounts", settings.accounts_folder + " is a folder");
  } else {
    findings.Fail("accounts", settings.accounts_folder +
                                  " is not a folder: set \"userpath\" to the manager server's "
                                  "data folder");
  }
}

// Connects, reads the greeting, says "quit". Empty on success.
std::string Greeting(const std::string& host, int port, const CheckOptions& options,
                     std::string* failure) {
  auto connection = options.connector->ConnectHost(host, port, options.connect_limit);
  if (!connection) {
    *failure = connection.error().message;
    return "";
  }
  char greeting[512];
  const auto read =
      (*connection)->Read(greeting, sizeof greeting, sys::DeadlineAfter(options.connect_limit));
  (void)(*connection)->Write("quit\r\n", sys::DeadlineAfter(sys::Millis(500)));
  (*connection)->Close();
  if (!read) {
    *failure =
        read.error().code == sys::ErrorCode::kTimedOut ? "no greeting" : read.error().message;
    return "";
  }
  return text::Trim(text::TextBefore(std::string(greeting, *read) + "\n", "\n"));
}

void CheckPeer(std::string_view subject, const std::string& host, int port,
               const CheckOptions& options, Findings& findings) {
  const std::string where = host + ":" + std::to_string(port);
  std::string failure;
  const std::string greeting = Greeting(host, port, options, &failure);
  if (failure.empty()) {
    findings.Ok(subject, where + " answers \"" + greeting + "\"");
  } else {
    findings.Fail(subject, where + " does not answer: " + failure);
  }
}

// The manager link is protected only at logon (CRAM-MD5): the commands
// that follow carry passwords and account records in clear, so the manager
// server belongs on this host.
void CheckManagerIsLocal(const std::string& host, const CheckOptions& options,
                         Findings& findings) {
  const auto endpoints = options.connector->Resolve(host, 0);
  if (!endpoints) return;  // the port checks name the failure
  const bool all_local = std::ranges::all_of(*endpoints, &sys::Endpoint::local);
  if (all_local) {
    findings.Ok("manager link", host + " is on this host");
    return;
  }
  findings.Warn("manager link",
                host + " is not a loopback address: after the logon, passwords and account "
                       "records cross the network in clear; run the manager server on this "
                       "host or carry the link through a tunnel (WireGuard, stunnel, SSH)");
}

void CheckManager(const Settings& settings, const CheckOptions& options, Findings& findings) {
  const std::string host = settings.manager_host.empty() ? "127.0.0.1" : settings.manager_host;
  CheckManagerIsLocal(host, options, findings);
  CheckPeer("manager receive port", host, settings.receive_port, options, findings);
  CheckPeer("manager client port", host, settings.client_port, options, findings);
}

// The relay's own rule: "localmailserver" not empty sends everything to
// "MAILSERVER" (its port only when "localmailserver" holds ":", else 25).
void CheckRelay(const Settings& settings, const CheckOptions& options, Findings& findings) {
  const std::string local = settings.Text(SettingKey::kLocalMailServer);
  if (local.empty()) {
    const std::string dns = settings.Text(SettingKey::kDnsServer);
    findings.Ok("relay", "delivers to each recipient domain's mail exchanger, asking " +
                             (dns.empty() ? std::string("the host's name servers") : dns));
    return;
  }
  const std::string server = settings.Text(SettingKey::kMailServer);
  const std::string host = text::Trim(text::TextBefore(server, ":"));
  if (host.empty()) {
    findings.Fail("relay", "\"localmailserver\" is set but \"MAILSERVER\" names no host");
    return;
  }
  int port = 25;
  if (local.find(':') != std::string::npos) {
    const auto parsed = text::ParseInteger(text::Trim(text::TextAfter(server, ":")), 1, 65535);
    if (!parsed) {
      findings.Fail("relay",
                    "\"MAILSERVER\" has no port 1-65535 after \":\" (\"localmailserver\" "
                    "holds \":\", so the port is taken from it)");
      return;
    }
    port = static_cast<int>(*parsed);
  }
  CheckPeer("relay mail server", host, port, options, findings);
}

}  // namespace

int CheckInstallation(const CheckOptions& options, std::ostream& out) {
  Findings findings(out);
  out << "quorvel.cgi " << kProgramVersion << ": checking " << options.program_folder << '\n';
  const Settings settings = CheckSettings(options, findings);
  CheckSettingValues(settings, findings);
  CheckTemplates(settings, findings);
  CheckWritable(settings, findings);
  CheckKeys(settings, findings);
  CheckAccounts(settings, findings);
  CheckManager(settings, options, findings);
  CheckRelay(settings, options, findings);
  out << (findings.failed() ? "something is wrong (FAIL lines above)" : "all checks passed")
      << '\n';
  return findings.failed() ? 1 : 0;
}

bool RunCommandLine(std::span<char* const> arguments, const std::string& own_folder,
                    std::ostream& out, int* exit_status) {
  if (arguments.size() < 2) return false;
  const std::string_view command = arguments[1];
  if (command == "--version" && arguments.size() == 2) {
    out << "quorvel.cgi " << kProgramVersion << '\n';
    *exit_status = 0;
    return true;
  }
  if (command == "--check" && arguments.size() <= 3) {
    CheckOptions options;
    std::error_code error;
    const fs::path folder = arguments.size() == 3 ? fs::path(arguments[2]) : fs::path(own_folder);
    options.program_folder = WithSlash(fs::absolute(folder, error).lexically_normal().string());
    if (const char* start = std::getenv("QUORVEL_START_DIR")) options.start_dir = start;
    // Relative paths in the settings are read from the program folder, as
    // in a request.
    if (chdir(options.program_folder.c_str()) != 0) {
      out << "FAIL folder: cannot enter " << options.program_folder << '\n';
      *exit_status = 1;
      return true;
    }
    *exit_status = CheckInstallation(options, out);
    return true;
  }
  out << "usage: quorvel.cgi --version | quorvel.cgi --check [folder]\n"
         "(without arguments it is a CGI program run by the web server)\n";
  *exit_status = 2;
  return true;
}

}  // namespace frame
