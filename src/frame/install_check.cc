/*
 * Runs the installation checks behind "quorvel.cgi --check" and dispatches the program's other
 * command-line forms. RunCommandLine picks the command. For --check it may first take on another
 * user, enters the program folder, then calls CheckInstallation. CheckInstallation loads the
 * settings first, because every later check takes its paths, ports and words from them, and then
 * runs the remaining checks in a fixed order, each writing lines through one Findings object. Any
 * FAIL line makes the exit status 1; warnings alone leave it 0.
 */
#include "frame/install_check.h"

#include <grp.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>

#include "frame/factor_reset.h"
#include "frame/files.h"
#include "frame/page_policy.h"
#include "frame/settings.h"
#include "frame/token_key.h"
#include "sys/net.h"
#include "text/text.h"

namespace frame {
namespace {

namespace fs = std::filesystem;

// Each finding is one line, "LEVEL subject: what". Only Fail sets the flag, so ok and warn lines
// never change the exit status.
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
  // An empty folder stays empty, so an unset start folder never turns into "/".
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
  // An empty startup_error means the first file read. Otherwise the fall-backs are probed in the
  // load order, so the warning names the file a request actually reads.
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
  // Only a warning: CheckManager then tries 127.0.0.1.
  if (settings.manager_host.empty()) findings.Warn("settings", "\"myip\" is not set");
  return settings;
}

// What the program does with a value outside its row.
std::string OutOfRangeEffect(const SettingRow& row) {
  if (IsNumericKind(row.kind) || row.kind == SettingKind::kFlag) {
    // Numeric and flag settings fall back to the row's default; a row with no default drops the
    // value.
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
    // CheckSetting gives a reason only for a value that does not fit, so an empty result moves on
    // to the next row.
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
    auto file = ReadWholeFile(path);
    if (!file) {
      findings.Fail("template", file.error());
      all_read = false;
      continue;
    }
    // An edit that the answers' Content-Security-Policy stops shows up here,
    // not as a page that quietly stopped working.
    for (const std::string& finding : PolicyFindings(*file)) {
      findings.Warn("template",
                    std::string(name) + ": " + finding + "; the pages' policy stops it");
    }
  }
  if (all_read) {
    findings.Ok("template",
                "all " + std::to_string(std::size(kTemplateFiles)) + " templates can be read");
  }
}

void CheckWritable(const Settings& settings, Findings& findings) {
  // The process id in the probe's name keeps two checks running at once from sharing one file; the
  // probe is removed whatever the outcome.
  const std::string probe = settings.PrivateFolder() + ".check-" + std::to_string(getpid());
  std::error_code ignored;
  std::ofstream file(probe);
  file << "x";
  file.close();
  // An ofstream that cannot open sets failbit, and the write and close leave it set, so fail()
  // after close covers open, write and flush failures alike.
  const bool written = !file.fail();
  fs::remove(probe, ignored);
  if (written) {
    findings.Ok("_private", settings.PrivateFolder() + " is writable");
  } else {
    findings.Fail("_private", settings.PrivateFolder() +
                                  " is not writable: the first run, the configuration page and "
                                  "the relay write there");
  }
}

// The relay writes its raw copy beside the program (a file made there and
// renamed into place).
void CheckRelayCopy(const Settings& settings, Findings& findings) {
  // Making a file in a folder needs both write and search permission on it.
  if (access(settings.program_folder.c_str(), W_OK | X_OK) == 0) {
    findings.Ok("relay copy", settings.program_folder + " takes inmsg.raw.txt");
  } else {
    findings.Fail("relay copy", settings.program_folder +
                                    " is not writable: every relay request fails (500) "
                                    "writing inmsg.raw.txt there");
  }
}

// Users and groups come from /etc/passwd and /etc/group, read here: the
// program is linked statically, and glibc's name service modules cannot be
// loaded into a static program (a lookup through them crashes it). The
// web server's user is a local one.
struct UserEntry {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The fields of each line of a colon-separated database file.
std::vector<std::vector<std::string>> DatabaseLines(const std::string& path) {
  // A file that cannot be read gives no lines, so every lookup simply finds nothing.
  std::vector<std::vector<std::string>> lines;
  const auto bytes = ReadWholeFile(path);
  if (!bytes) return lines;
  std::istringstream in(*bytes);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    // getline drops a trailing empty field, so a group line with no members, "wheel:x:10:", yields
    // three fields and GroupsOf skips it.
    for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
    lines.push_back(std::move(fields));
  }
  return lines;
}

template <typename Match>
std::optional<UserEntry> FindUser(Match match) {
  for (const auto& fields : DatabaseLines("/etc/passwd")) {
    if (fields.size() < 4) continue;
    // A line whose uid or gid does not parse within the range is skipped rather than matched.
    const auto uid = text::ParseInteger(fields[2], 0, 0xFFFFFFFE);
    const auto gid = text::ParseInteger(fields[3], 0, 0xFFFFFFFE);
    if (!uid || !gid) continue;
    UserEntry entry{fields[0], static_cast<uid_t>(*uid), static_cast<gid_t>(*gid)};
    // The first matching line wins, so a name or uid listed twice resolves to its earlier line.
    if (match(entry)) return entry;
  }
  return std::nullopt;
}

// The user's groups: its own and each group that lists it as a member.
std::vector<gid_t> GroupsOf(const UserEntry& user) {
  // The user's own group leads the list; the groups that list the user follow in file order.
  std::vector<gid_t> groups = {user.gid};
  for (const auto& fields : DatabaseLines("/etc/group")) {
    if (fields.size() < 4) continue;
    const auto gid = text::ParseInteger(fields[2], 0, 0xFFFFFFFE);
    std::istringstream members(fields[3]);
    // A group whose id does not parse adds nothing, because the loop condition tests gid first.
    for (std::string member; gid && std::getline(members, member, ',');) {
      if (member == user.name) groups.push_back(static_cast<gid_t>(*gid));
    }
  }
  return groups;
}

std::string Mode(mode_t mode) {
  char text[8];
  // Only the permission and special bits are kept, as four octal digits: st_mode 0100600 prints
  // "0600".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string OwnerName(uid_t uid) {
  const auto entry = FindUser([uid](const UserEntry& user) { return user.uid == uid; });
  // A uid with no line in /etc/passwd is shown as its number.
  return entry ? entry->name : std::to_string(uid);
}

// The installation's own secret keys, each made when first needed, mode 0600.
struct SecretKey {
  std::string_view file;
  std::string_view sealed;  // what a reader of the key could forge or open
};
// aci.key is not in this list; CheckKeys holds it to different rules.
constexpr SecretKey kSecretKeys[] = {
    {kTokenKeyFile, "logons"},
    {kAuditKeyFile, "the audit trail's chain"},
    {kFactorKeyFile, "second-factor secrets"},
};

void CheckSecretKey(const Settings& settings, const SecretKey& key, Findings& findings) {
  struct stat info {};
  const std::string path = settings.PrivateFolder() + std::string(key.file);
  if (stat(path.c_str(), &info) != 0) {
    findings.Ok("key", path + " not made yet (made when first needed, mode 0600)");
  } else if (access(path.c_str(), R_OK) != 0) {
    findings.Fail("key", path + " cannot be read by this user (owner " + OwnerName(info.st_uid) +
                             "): what it seals (" + std::string(key.sealed) + ") fails");
  } else if ((info.st_mode & 077) != 0) {
    findings.Fail("key", path + " has mode " + Mode(info.st_mode) +
                             ": others can read the key of " + std::string(key.sealed) +
                             "; chmod 600 it");
  } else {
    findings.Ok("key", path + " mode " + Mode(info.st_mode));
  }
}

void CheckKeys(const Settings& settings, Findings& findings) {
  for (const SecretKey& key : kSecretKeys) CheckSecretKey(settings, key, findings);
  struct stat info {};
  const std::string aci_key = settings.PrivateFolder() + "aci.key";
  // Looser than the sealing keys: world-writable fails and world-readable only warns. Group bits
  // pass, so 0640 is ok.
  if (stat(aci_key.c_str(), &info) != 0) {
    findings.Warn("key", aci_key + " is missing: protected account values cannot be read");
  } else if (access(aci_key.c_str(), R_OK) != 0) {
    findings.Fail("key", aci_key + " cannot be read by this user (owner " + OwnerName(info.st_uid) +
                             ", mode " + Mode(info.st_mode) +
                             "): protected account values cannot be read or written");
  } else if ((info.st_mode & 002) != 0) {
    findings.Fail("key", aci_key + " has mode " + Mode(info.st_mode) + ": anyone may change it");
  } else if ((info.st_mode & 004) != 0) {
    findings.Warn("key", aci_key + " has mode " + Mode(info.st_mode) +
                             ": readable by every user of this host; chmod o-r it");
  } else {
    findings.Ok("key", aci_key + " mode " + Mode(info.st_mode));
  }
  const std::string cert = settings.PrivateFolder() + "serverCert.cer";
  // The certificate only has to be readable; a missing one limits /ServerCert and nothing else,
  // hence a warning.
  if (access(cert.c_str(), R_OK) == 0) {
    findings.Ok("key", cert + " present for /ServerCert");
  } else {
    findings.Warn("key", cert + " is missing: /ServerCert answers 404");
  }
}

// Lower-case hex SHA-256 of a file's bytes; empty when it cannot be read.
std::string FileSha256(const std::string& path) {
  const auto bytes = ReadWholeFile(path);
  if (!bytes) return "";
  unsigned char digest[crypto_hash_sha256_BYTES];
  // libsodium's one-shot SHA-256 over the whole file, read with the frame's usual size limit.
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size());
  return LowerHex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The installation files of the sources hold a sample key and sample
// settings (demo values) for tests and the demo; an installation that
// keeps them protects nothing and talks to nobody.
void CheckSamples(const Settings& settings, Findings& findings) {
  const std::string aci_key = settings.PrivateFolder() + "aci.key";
  // Each match is compared with a digest built into the program and only warns: the installation
  // still works, it protects nothing.
  if (FileSha256(aci_key) == QUORVEL_SAMPLE_ACI_KEY_SHA256) {
    findings.Warn("sample", aci_key +
                                " is the sample key from the sources, known to anyone who has "
                                "them: replace it before any account value is protected");
  }
  const std::string file = settings.SettingsFilePath();
  if (FileSha256(file) == QUORVEL_SAMPLE_SETTINGS_SHA256) {
    findings.Warn("sample", file +
                                " is the sample settings file, unchanged (demo values): set "
                                "myip, receiveport, clientport, mydomain and userpath");
  }
}

// True when the current user may put another file in place of `path` (a
// rename or removal in its folder): a folder it can write, unless the
// folder's sticky bit keeps other users' files.
bool CanReplace(const std::string& path, const struct stat& file) {
  const std::string folder = fs::path(path).parent_path().string();
  struct stat info {};
  // A rename or removal needs write and search permission on the folder.
  if (stat(folder.c_str(), &info) != 0 || access(folder.c_str(), W_OK | X_OK) != 0) return false;
  const uid_t me = geteuid();
  // With the sticky bit set, only the file's owner or the folder's owner may rename or remove. In
  // a root-owned folder of mode 1777, a file owned by www-data cannot be replaced by a third user,
  // so the result is false.
  return (info.st_mode & S_ISVTX) == 0 || file.st_uid == me || info.st_uid == me;
}

// The program, _private and the templates. A user who can change them, and
// is not their owner, can make root run a program of its own the next time
// root runs "quorvel.cgi --check".
void CheckProgramAccess(const Settings& settings, Findings& findings) {
  // As root every access test passes, so the result would say nothing about the web server's user;
  // the check stops with a warning.
  if (geteuid() == 0) {
    findings.Warn("access",
                  "checked as root, who may read and write everything: run "
                  "\"quorvel.cgi --check --user www-data\" (the web server's user)");
    return;
  }
  std::vector<std::string> paths = {settings.program_folder + "quorvel.cgi",
                                    settings.program_folder + std::string(kTlsHelperName),
                                    settings.program_folder + "_private"};
  for (std::string_view name : kTemplateFiles) {
    paths.push_back(settings.PrivateFolder() + std::string(name));
  }
  std::vector<std::string> own;
  bool foreign = false;
  for (const std::string& path : paths) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) continue;
    // A folder counts only through CanReplace: writing into _private is its normal state, while
    // replacing it in the program folder is not.
    const bool writes = access(path.c_str(), W_OK) == 0 && !S_ISDIR(info.st_mode);
    if (!writes && !CanReplace(path, info)) continue;
    // A path this user owns only warns; the FAIL is kept for a path owned by someone else that
    // this user can still change.
    if (info.st_uid == geteuid()) {
      own.push_back(path);
      continue;
    }
    foreign = true;
    findings.Fail("access", path + " (owner " + OwnerName(info.st_uid) + ") can be " +
                                (writes ? "written" : "replaced") +
                                " by this user: root running quorvel.cgi would run what this "
                                "user put there");
  }
  if (!own.empty()) {
    // own.size() - 1 counts the rest: three own paths read "PATH and 2 more".
    findings.Warn("access", own.front() + " and " + std::to_string(own.size() - 1) +
                                " more of the program and templates belong to this user, who "
                                "can change them; give them to root (the package does)");
  }
  if (!foreign && own.empty()) {
    findings.Ok("access", "this user can change neither the program nor a template");
  }
}

// A web server whose document root holds the installation folder, or whose
// root or alias points into it, serves the settings and keys to anyone.
// The configurations are read line by line: Apache's DocumentRoot and
// Alias, nginx's root and alias, lighttpd's server.document-root and
// alias.url. The program file itself may be named (a ScriptAlias or an
// alias.url entry run it).
struct ServedPath {
  std::string file;
  int line = 0;
  std::string path;
};

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The paths a configuration line maps, if it is a line that maps any.
std::vector<std::string> MappedPaths(std::string_view line) {
  // Blank lines and whole-line comments map nothing.
  std::string words(text::Trim(std::string(line)));
  if (words.empty() || words.front() == '#') return {};
  for (char& c : words) {
    // Quotes, semicolons, parentheses, commas and "=" become spaces, so nginx's "root /srv/www;"
    // and lighttpd's quoted lists split into plain words.
    if (c == '"' || c == '\'' || c == ';' || c == '(' || c == ')' || c == ',' || c == '=') c = ' ';
  }
  std::istringstream in(words);
  std::string directive;
  in >> directive;
  // The directive is lower-cased, so Apache's DocumentRoot matches "documentroot".
  std::ranges::transform(directive, directive.begin(),
                         [](unsigned char c) { return std::tolower(c); });
  static constexpr std::string_view kDirectives[] = {"documentroot", "alias", "root",
                                                     "server.document-root", "alias.url"};
  if (std::ranges::find(kDirectives, directive) == std::end(kDirectives)) return {};
  std::vector<std::string> paths;
  for (std::string word; in >> word;) {
    // A comment after the words ends them.
    if (word.starts_with('#')) break;
    // Only absolute paths count. Trailing slashes are trimmed, so "/srv/www/" compares as
    // "/srv/www".
    if (word.starts_with('/')) paths.push_back(WithoutTrailingSlash(word));
  }
  // Apache's and nginx's directives map one path, the last word (an Alias
  // names the URL first); lighttpd's alias.url maps each "=>" target,
  // which reads here as every other word.
  if (directive == "alias.url") {
    // alias.url = ( "/q/" => "/opt/q/" ) reads as the words "/q/", ">" and "/opt/q/". The ">" is
    // not a path, which leaves paths ["/q", "/opt/q"], and index 1 gives the target "/opt/q".
    std::vector<std::string> targets;
    for (size_t i = 1; i < paths.size(); i += 2) targets.push_back(paths[i]);
    return targets;
  }
  if (paths.empty()) return {};
  return {paths.back()};
}

bool Serves(const std::string& mapped, const std::string& folder, const std::string& program) {
  // Mapping the program file alone is the intended setup.
  if (mapped == program) return false;
  // A root of "/" becomes "", so every folder starts with root + "/" and counts as served.
  const std::string root = mapped == "/" ? "" : mapped;
  // The "/" suffix keeps /opt/quorvel-old from matching /opt/quorvel. A mapped /opt serves the
  // folder /opt/quorvel, and so does a mapped /opt/quorvel/_private.
  return mapped == folder || folder.starts_with(root + "/") || mapped.starts_with(folder + "/");
}

std::vector<std::string> ConfigFiles(const std::vector<std::string>& places) {
  std::vector<std::string> files;
  std::error_code error;
  for (const std::string& place : places) {
    // A folder adds its own regular files but not its subfolders; a place that is neither a folder
    // nor a file is skipped.
    if (fs::is_directory(place, error)) {
      for (const auto& entry : fs::directory_iterator(place, error)) {
        if (fs::is_regular_file(entry.path(), error)) files.push_back(entry.path().string());
      }
    } else if (fs::is_regular_file(place, error)) {
      files.push_back(place);
    }
  }
  return files;
}

void CheckWebServers(const Settings& settings, const CheckOptions& options, Findings& findings) {
  // Without the trailing slash the folder compares like-for-like with what MappedPaths returns.
  const std::string folder = WithoutTrailingSlash(settings.program_folder);
  const std::string program = folder + "/quorvel.cgi";
  bool found = false;
  for (const std::string& file : ConfigFiles(options.web_server_configs)) {
    std::ifstream in(file);
    // The line number goes into the finding, so the offending line can be found.
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      for (const std::string& mapped : MappedPaths(line)) {
        if (!Serves(mapped, folder, program)) continue;
        found = true;
        findings.Fail("web server", file + ":" + std::to_string(number) + " maps " + mapped +
                                        ", which holds or lies in the installation folder " +
                                        folder +
                                        ": its settings and keys can be fetched; map "
                                        "the program alone (docs/deploying.md)");
      }
    }
  }
  if (!found) {
    findings.Ok("web server", "no configuration read maps the installation folder");
  }
}

void CheckAccounts(const Settings& settings, Findings& findings) {
  std::error_code error;
  // std::filesystem's "/" replaces the left side when the right is absolute, so an absolute
  // "userpath" is checked as written.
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
  // connect_limit bounds both the connection and the wait for the greeting.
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
  // Only the first line is kept, trimmed; the "\n" appended first gives the cut a place even when
  // the greeting held none.
  return text::Trim(text::TextBefore(std::string(greeting, *read) + "\n", "\n"));
}

void CheckPeer(std::string_view subject, const std::string& host, int port,
               const CheckOptions& options, Findings& findings) {
  const std::string where = host + ":" + std::to_string(port);
  std::string failure;
  const std::string greeting = Greeting(host, port, options, &failure);
  // Success is judged by `failure` alone, because a server may greet with an empty line.
  if (failure.empty()) {
    findings.Ok(subject, where + " answers \"" + greeting + "\"");
  } else {
    findings.Fail(subject, where + " does not answer: " + failure);
  }
}

// The manager link is protected only at logon (CRAM-MD5): the commands
// that follow carry passwords and account records in clear, so the manager
// server belongs on this host.
void CheckManagerIsLocal(const std::string& host, const CheckOptions& options, Findings& findings) {
  // Port 0 because only the addresses matter here.
  const auto endpoints = options.connector->Resolve(host, 0);
  if (!endpoints) return;  // the port checks name the failure
  const bool all_local = std::ranges::all_of(*endpoints, &sys::Endpoint::local);
  if (all_local) {
    findings.Ok("manager link", host + " is on this host");
    return;
  }
  findings.Warn("manager link",
                host +
                    " is not a loopback address: after the logon, passwords and account "
                    "records cross the network in clear; run the manager server on this "
                    "host or carry the link through a tunnel (WireGuard, stunnel, SSH)");
}

void CheckManager(const Settings& settings, const CheckOptions& options, Findings& findings) {
  // The same default that the warning in CheckSettings leads to.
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
  // The host is what precedes any ":" in "MAILSERVER", trimmed.
  const std::string host = text::Trim(text::TextBefore(server, ":"));
  if (host.empty()) {
    findings.Fail("relay", "\"localmailserver\" is set but \"MAILSERVER\" names no host");
    return;
  }
  int port = 25;
  // With "MAILSERVER" "smtp.example:587", a "localmailserver" holding ":" connects to 587. Without
  // ":" it connects to 25, and the 587 is not read.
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

// The TLS helper beside the program: without it STARTTLS cannot be had,
// which "smtptls" may (plain text then) or may not (no delivery) allow.
void CheckTlsHelper(const Settings& settings, Findings& findings) {
  const std::string helper = settings.program_folder + std::string(kTlsHelperName);
  // "encrypt" or "verify" makes a missing helper a failure; otherwise it is only a warning.
  const bool required = settings.HasWord(SettingKey::kSmtpTls, "encrypt") ||
                        settings.HasWord(SettingKey::kSmtpTls, "verify");
  std::string fault;
  struct stat info {};
  if (stat(helper.c_str(), &info) != 0) {
    fault = helper + " is missing";
  } else if (!S_ISREG(info.st_mode) || access(helper.c_str(), X_OK) != 0) {
    fault = helper + " cannot be run by this user";
  }
  if (fault.empty()) {
    findings.Ok("tls", helper + " is there for STARTTLS");
  } else if (required) {
    findings.Fail("tls", fault + ": with \"smtptls\" requiring TLS no message is delivered");
  } else {
    findings.Warn("tls", fault + ": the relay delivers in plain text only");
  }
  // The CA file is needed only for "verify".
  if (!settings.HasWord(SettingKey::kSmtpTls, "verify")) return;
  const std::string ca = settings.Text(SettingKey::kSmtpTlsCa);
  if (access(ca.c_str(), R_OK) != 0) {
    findings.Fail("tls", "\"smtptlsca\" " + ca + " cannot be read: no certificate can be verified");
  }
}

// Takes on `name`'s user and groups for good, so that every check meets
// the files as that user's processes do.
std::expected<void, std::string> BecomeUser(std::string_view name) {
  const auto user = FindUser([name](const UserEntry& entry) { return entry.name == name; });
  if (!user) return std::unexpected("no user \"" + std::string(name) + "\" in /etc/passwd");
  // Already that user: nothing to change, which works without root too.
  if (user->uid == geteuid()) return {};
  if (geteuid() != 0) {
    return std::unexpected("checking as \"" + user->name + "\" needs root (or run the check as " +
                           user->name + ")");
  }
  const std::vector<gid_t> groups = GroupsOf(*user);
  // Groups first, then gid, then uid: setgroups and setgid need root, which setuid gives up.
  if (setgroups(groups.size(), groups.data()) != 0 || setgid(user->gid) != 0 ||
      setuid(user->uid) != 0) {
    return std::unexpected("cannot become \"" + user->name + "\": " + std::strerror(errno));
  }
  return {};
}

}  // namespace

int CheckInstallation(const CheckOptions& options, std::ostream& out) {
  // Every check runs even after a failure, so one run lists every FAIL.
  Findings findings(out);
  out << "quorvel.cgi " << kProgramVersion << ": checking " << options.program_folder << '\n';
  const Settings settings = CheckSettings(options, findings);
  CheckSettingValues(settings, findings);
  CheckTemplates(settings, findings);
  CheckWritable(settings, findings);
  CheckRelayCopy(settings, findings);
  CheckKeys(settings, findings);
  CheckSamples(settings, findings);
  CheckProgramAccess(settings, findings);
  CheckWebServers(settings, options, findings);
  CheckAccounts(settings, findings);
  CheckManager(settings, options, findings);
  CheckRelay(settings, options, findings);
  CheckTlsHelper(settings, findings);
  out << (findings.failed() ? "something is wrong (FAIL lines above)" : "all checks passed")
      << '\n';
  return findings.failed() ? 1 : 0;
}

bool RunCommandLine(std::span<char* const> arguments, const std::string& own_folder,
                    std::ostream& out, int* exit_status) {
  // Without arguments this is no command; the caller runs as a CGI program.
  if (arguments.size() < 2) return false;
  const std::string_view command = arguments[1];
  // "--version" must stand alone; with more words it falls through to the usage.
  if (command == "--version" && arguments.size() == 2) {
    out << "quorvel.cgi " << kProgramVersion << '\n';
    *exit_status = 0;
    return true;
  }
  std::vector<std::string_view> rest(arguments.begin() + 2, arguments.end());
  if (command == "--reset-factor" && (rest.size() == 1 || rest.size() == 2)) {
    std::error_code error;
    // The folder defaults to the program's own, and is made absolute, normalized and given a
    // trailing slash as ResetFactorCommand expects.
    const fs::path folder = rest.size() == 2 ? fs::path(rest[1]) : fs::path(own_folder);
    *exit_status = ResetFactorCommand(
        rest[0], WithSlash(fs::absolute(folder, error).lexically_normal().string()),
        SystemClock().Now(), out);
    return true;
  }
  std::string_view user;
  // "--user NAME" is taken only straight after --check, and removing it leaves the optional
  // folder.
  if (command == "--check" && rest.size() >= 2 && rest[0] == "--user") {
    user = rest[1];
    rest.erase(rest.begin(), rest.begin() + 2);
  }
  if (command == "--check" && rest.size() <= 1) {
    if (!user.empty()) {
      // The user is taken on before chdir and before every check, so each file is met with that
      // user's permissions.
      if (auto dropped = BecomeUser(user); !dropped) {
        out << "FAIL user: " << dropped.error() << '\n';
        *exit_status = 1;
        return true;
      }
      out << "checking as " << user << '\n';
    }
    CheckOptions options;
    std::error_code error;
    const fs::path folder = rest.size() == 1 ? fs::path(rest[0]) : fs::path(own_folder);
    options.program_folder = WithSlash(fs::absolute(folder, error).lexically_normal().string());
    // The same start folder a request would get, needed to find the fall-back settings.txt.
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
  // Any other form, including an unknown command or too many words, prints the usage and exits
  // with 2.
  out << "usage: quorvel.cgi --version | quorvel.cgi --check [--user NAME] [folder]\n"
         "       quorvel.cgi --reset-factor USER [folder]\n"
         "(without arguments it is a CGI program run by the web server)\n";
  *exit_status = 2;
  return true;
}

}  // namespace frame
