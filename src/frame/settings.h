// The settings of one installation: the list read from the program folder's
// _private/settings.inf (or a fall-back) and the values derived from it.
//
// Load order, first success wins:
//   1. <program folder>_private/settings.inf
//   2. <program folder>settings.inf      (after 1 failed: startup error set)
//   3. $QUORVEL_START_DIR/settings.txt   (skipped when the variable is empty;
//                                         a failure leaves the list empty)
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "frame/settings_table.h"
#include "frame/value_list.h"
#include "manager/session.h"

namespace frame {

struct Settings {
  std::string program_folder;   // ends in "/"
  ValueList list;               // every "=" line normalised
  std::string accounts_folder;  // "userpath" + "/" when missing + "mailboxes/"
  std::string default_domain;   // "mydomain"
  std::string manager_host;     // "myip"
  int receive_port = DefaultPort(SettingKey::kReceivePort);  // "receiveport"
  int client_port = DefaultPort(SettingKey::kClientPort);    // "clientport"
  std::string description;                                   // "mydescription"

  // Typed reads of the list through the settings table. A value is read
  // with blanks and control characters around it trimmed. Reading a key
  // with an accessor of another kind is a programming error: the process
  // aborts, naming the key.
  //
  // kText, kHost, kHostPort, kFolder: the value as written (never replaced:
  // a bad host shows up where it is used), or the default when empty.
  std::string Text(SettingKey key) const;
  // Whether the file holds a non-empty value for `key` (any kind).
  bool IsSet(SettingKey key) const;
  // kNumber: the value, or the default when empty or outside the range.
  int64_t Number(SettingKey key) const;
  // kPort of a row with a default: the value, or the default when empty or
  // outside 1..65535.
  int Port(SettingKey key) const;
  // kPort: the value; nullopt when empty or outside 1..65535 (rows whose
  // absence matters, such as "recentclientport").
  std::optional<int> PortIfSet(SettingKey key) const;
  // kSeconds, kMillis: the value in its unit, or the default when empty or
  // outside the range.
  std::chrono::milliseconds Duration(SettingKey key) const;
  // kFlag: "yes" in any case; anything but "yes" or "no" reads as the default.
  bool Flag(SettingKey key) const;
  // kWords: whether the value holds `word` (any case, anywhere in it).
  // REQUIRES: `word` is one of the row's words.
  bool HasWord(SettingKey key, std::string_view word) const;
  // Writes `value` for `key` (rules of ValueList::SetValue: empty deletes).
  void SetValue(SettingKey key, std::string_view value) { list.SetValue(RowOf(key).name, value); }

  std::string PrivateFolder() const { return program_folder + "_private/"; }
  std::string SettingsFilePath() const { return PrivateFolder() + "settings.inf"; }
};

struct LoadedSettings {
  ValueList list;
  std::string startup_error;  // "<html><p><b>Error:</b> ...</p></html>" or empty
  // Set when _private/settings.inf exists but cannot be read (a wrong owner,
  // say): the system's words, naming the file. Such a file is never taken
  // for a first run and overwritten.
  std::string unreadable;
};

// Loads the list by the order above. `start_dir` stands for the start
// folder setting (QUORVEL_START_DIR); a trailing "/" is added when missing.
LoadedSettings LoadSettingsList(const std::string& program_folder, const std::string& start_dir);

// Fills the derived values of `settings` from its list, through the
// settings table (a port outside 1..65535 reads as its default).
void DeriveSettings(Settings* settings);

// settings.Number(SettingKey::kMaxRequestBytes).
int64_t MaxRequestBytes(const Settings& settings);

// The manager link's limits: each read waits "managertimeoutms"
// milliseconds (the table's range and default), connecting 8000 ms.
manager::LinkLimits ManagerLinkLimits(const Settings& settings);

// Writes the whole list (lines unchanged since reading exactly as read,
// CR LF line ends) to _private/settings.inf, atomically.
[[nodiscard]] std::expected<void, std::string> SaveSettings(const Settings& settings);

}  // namespace frame
