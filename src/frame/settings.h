// The settings of one installation: the list read from the program folder's
// _private/settings.inf (or a fall-back) and the values derived from it.
//
// Load order, first success wins:
//   1. <program folder>_private/settings.inf
//   2. <program folder>settings.inf      (after 1 failed: startup error set)
//   3. $QUORVEL_START_DIR/settings.txt   (skipped when the variable is empty;
//                                         a failure leaves the list empty)
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "frame/value_list.h"
#include "manager/session.h"

namespace frame {

inline constexpr int kDefaultReceivePort = 21025;
inline constexpr int kDefaultClientPort = 21110;
inline constexpr int64_t kDefaultMaxRequestBytes = int64_t{64} << 20;

struct Settings {
  std::string program_folder;              // ends in "/"
  ValueList list;                          // every "=" line normalised
  std::string accounts_folder;             // "userpath" + "/" when missing + "mailboxes/"
  std::string default_domain;              // "mydomain"
  std::string manager_host;                // "myip"
  int receive_port = kDefaultReceivePort;  // "receiveport"
  int client_port = kDefaultClientPort;    // "clientport"
  std::string description;                 // "mydescription"

  // Settings lookup and setting rules of ValueList.
  std::string Value(std::string_view key) const { return list.Value(key); }
  void SetValue(std::string_view key, std::string_view value) { list.SetValue(key, value); }

  std::string PrivateFolder() const { return program_folder + "_private/"; }
  std::string SettingsFilePath() const { return PrivateFolder() + "settings.inf"; }
};

struct LoadedSettings {
  ValueList list;
  std::string startup_error;  // "<html><p><b>Error:</b> ...</p></html>" or empty
};

// Loads the list by the order above. `start_dir` stands for the start
// folder setting (QUORVEL_START_DIR); a trailing "/" is added when missing.
LoadedSettings LoadSettingsList(const std::string& program_folder, const std::string& start_dir);

// Fills the derived values of `settings` from its list. Ports are whole
// numbers 1..65535, else their defaults.
void DeriveSettings(Settings* settings);

// "maxrequestbytes" as a whole number from 0 up; else 64 MiB.
int64_t MaxRequestBytes(const Settings& settings);

// The manager link's limits: each read waits "managertimeoutms"
// milliseconds (a whole number 1..600000; else 10000), connecting 8000 ms.
manager::LinkLimits ManagerLinkLimits(const Settings& settings);

// Writes the whole list (lines unchanged since reading exactly as read,
// CR LF line ends) to _private/settings.inf, atomically.
std::expected<void, std::string> SaveSettings(const Settings& settings);

}  // namespace frame
