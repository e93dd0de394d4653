// manager-sim: a stand-in for the manager server, built from the protocol
// description alone. It serves the tests and the demo; README.md beside this
// file documents its options and its data folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/text.h"

namespace managersim {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- aci.cc
// Key=value line lists as the account record and the configuration keep
// them: keys compared case-blind, the first line of a key wins, storing an
// empty value removes the line.
using text::SplitLines;                                        // CR LF, CR, LF
std::string JoinLines(const std::vector<std::string>& lines);  // CR LF after each
std::string LineValue(const std::vector<std::string>& lines, std::string_view key);
bool HasKey(const std::vector<std::string>& lines, std::string_view key);
void StoreValue(std::vector<std::string>& lines, std::string_view key, std::string_view value);
// The canonical spelling of an account record key ("name" -> "Name"), or
// empty when the key is not one a record holds. "type" and "password" are
// accepted for "clienttype" and "emailpassword".
std::string RecordKey(std::string_view field);
// Name of a client type number ("Lite"), empty for none.
std::string ClientTypeName(int type);
// A fresh current key: ten characters of codes 33..125 without the ones an
// account key never holds.
std::string GenerateKey();
// Local time as "yyyy-mm-dd hh:nn:ss", and with ":mmm" milliseconds.
std::string NowStamp();
std::string NowStampMillis();

// ---------------------------------------------------------------- cram.cc
// Lower-case hex HMAC-MD5 (OpenSSL's, independent of the program's own).
std::string HmacMd5Hex(std::string_view key, std::string_view text);
// A fresh challenge text "<random.time@manager-sim>".
std::string NewChallenge();

// ---------------------------------------------------------------- store.cc
// The data folder. Every method locks; Lock() groups several calls into one
// step for the commands that read before they write.
class Store {
 public:
  explicit Store(fs::path root);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Creates missing files with defaults and records the listening address
  // and ports in the configuration, so a configuration round trip through
  // the program leads back to this process.
  void Prepare(std::string_view bind, int receive_port, int client_port);

  std::unique_lock<std::recursive_mutex> Lock() { return std::unique_lock(mutex_); }
  const fs::path& root() const { return root_; }

  // Lower-cased; an id without "@" gets "@" + mydomain when that is set.
  std::string Normalise(std::string_view name);
  // Normalise with the domain given (lower case), for loops over many ids.
  static std::string NormaliseIn(std::string_view name, std::string_view domain);
  // The manager: `user`, case-blind, is exactly "manager" or "manager@" +
  // the configuration's "mydomain" (when set). The program decides by the
  // same rule with its own "mydomain" setting.
  bool IsManager(std::string_view user);

  std::optional<std::string> Password(std::string_view user);
  void SetPassword(std::string_view user, std::string_view password);  // empty removes

  std::optional<fs::path> RecordPath(std::string_view address);  // an existing record
  fs::path NewRecordPath(std::string_view address);
  std::optional<std::string> ReadRecord(std::string_view address);
  std::optional<std::string> ReadKeyFile(std::string_view address);
  bool WriteRecord(std::string_view address, std::string_view text);
  bool RemoveAccount(std::string_view address);
  std::vector<std::string> Addresses();  // sorted

  std::pair<int64_t, int64_t> MailCount(std::string_view address);  // messages, bytes
  void SetMailCount(std::string_view address, int64_t messages, int64_t bytes);

  std::vector<std::string> ConfigLines();
  std::string Config(std::string_view key);
  void SetConfig(std::string_view key, std::string_view value);

  std::vector<std::string> ServiceLines();
  std::vector<std::string> EventLines();
  // The whole event log as one text (a long log is answered from it without
  // a string per line).
  std::string EventText();
  // Appends one event-log line "stamp,service,code,conversation,c5,c6,text".
  void AppendEvent(std::string_view service, int code, int64_t conversation,
                   std::string_view column5, std::string_view column6, std::string_view text);
  int64_t NextConversation();

  void AppendReceived(std::string_view line);

 private:
  std::vector<std::string> ReadLinesOf(const fs::path& file);
  void WriteLinesOf(const fs::path& file, const std::vector<std::string>& lines);
  std::string MailboxFolder(std::string_view address);

  struct CachedFile {
    ino_t inode = 0;
    off_t size = -1;
    time_t modified_s = 0;
    long modified_ns = 0;
    std::vector<std::string> lines;
  };

  fs::path root_;
  std::recursive_mutex mutex_;
  std::map<std::string, CachedFile> cache_;  // by path
  struct Appender {
    int fd = -1;
  };
  std::map<std::string, Appender> appenders_;  // open descriptors by file name
  // Appends `line` and a line end to the data folder's file `name`.
  void AppendLine(const std::string& name, std::string_view line);
  int64_t next_conversation_ = 0;
};

// ---------------------------------------------------------------- log_query.cc
struct LogQuery {
  std::string low;  // "yyyy-mm-dd hh:nn" or empty (open)
  std::string high;
  bool graph = false;
  std::vector<std::string> services;  // upper case; empty: all
  int events = 0;                     // bit mask; 0: all
  int64_t max_lines = 0;              // 0: no limit
};
// Reads the arguments after "log ". Empty optional with `error` set when
// the command cannot be served.
std::optional<LogQuery> ParseLogQuery(std::string_view arguments, std::string* error);
// The non-empty lines of a text, without their line ends.
std::vector<std::string_view> LineViews(std::string_view text);
// Log lines (already restricted to what the user may see) that match.
std::vector<std::string_view> SelectLogLines(std::vector<std::string_view> lines,
                                             const LogQuery& query);
// Graph points "x,y": received messages per time slot, x as a day count.
std::vector<std::string> GraphPoints(const std::vector<std::string_view>& lines,
                                     const LogQuery& query);
// Days since 1899-12-30 of a "yyyy-mm-dd hh:nn[:ss]" text; nullopt when it
// does not read.
std::optional<double> DayCount(std::string_view stamp);

// ---------------------------------------------------------------- demo.cc
struct DemoCredentials {
  std::string manager_user, manager_password, user, user_password;
};
DemoCredentials DemoCredentialsText();
// Fills an empty data folder with demo data; no-op when accounts exist.
void FillDemoData(Store& store, std::string_view bind, int receive_port, int client_port);

// ---------------------------------------------------------------- session.cc
enum class Port { kReceive, kClient };

struct Faults {
  bool close_after_greeting = false;
  int stall_ms = 0;
  bool overlong_line = false;
  bool garbage = false;
  int64_t truncate_aci = -1;  // >= 0: send only this many bytes of a fetched file, then hold
  std::string command;        // lower case; empty: every answer
};

// Serves one connection to the end. Never throws.
void ServeConnection(int fd, Port port, Store& store, const Faults& faults, std::string peer);

}  // namespace managersim
