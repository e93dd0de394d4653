// The settings table: one row for every key of the settings file that this
// program reads, with its kind, default, range and meaning. Every reader
// goes through it (frame::Settings' typed accessors), `--check` judges the
// settings file by it, and docs/settings.md lists the same rows (a unit
// test holds the two together).
//
// Keys are enumerators rather than texts, so a misspelt key fails to
// compile and an accessor reaches its row by index, without a search. The
// rows are constexpr, so a default is usable where a constant is needed
// (member initialisers, other libraries' defaults) and is written once.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace frame {

enum class SettingKey {
  kMyIp,
  kReceivePort,
  kClientPort,
  kRecentClientPort,
  kMyDomain,
  kMyDescription,
  kUserPath,
  kDebug,
  kMaxRequestBytes,
  kManagerTimeoutMs,
  kLocalMailServer,
  kMailServer,
  kDnsServer,
  kAllowLocalMx,
  kSmtpTimeout,
  kDnsTimeout,
  kRelayTimeout,
  kSegmentIdle,
  kSegmentStoreBytes,
  kLogonFailuresPerAddress,
  kLogonFailuresPerUser,
  kLogonWindowMinutes,
  kAuditRotateBytes,
  kSessionHours,
  kEhloName,
  kRelayFrom,
  kRelayPerHour,
  kSecondFactor,
  kTrustedLan,
  kImportMaxRows,
  kImportSeconds,
  kSmtpTls,
  kSmtpTlsCa,
};

// What a value must look like. An empty value always means "the default".
enum class SettingKind {
  kText,         // any text on one line
  kHost,         // a host name or address
  kHostPort,     // a host, or host:port
  kFolder,       // a folder path on one line
  kWords,        // words from the row's list, any case
  kFlag,         // "yes" or "no", any case
  kPort,         // 1 to 65535
  kNumber,       // a whole number within the row's range
  kSeconds,      // whole seconds within the row's range
  kMillis,       // whole milliseconds within the row's range
  kNetworks,     // IPv4 and IPv6 addresses and address/prefix networks
  kAddressMask,  // an IPv4 network as address:mask ("192.168.10.0:255.255.255.0")
};

struct SettingRow {
  SettingKey key;
  std::string_view name;  // as written in the file (lookups are case-blind)
  SettingKind kind;
  std::string_view fallback = {};  // the default, as it would be written; empty: none
  int64_t min = 0;                 // numeric kinds: the range
  int64_t max = 0;
  std::string_view words = {};  // kWords: the known words, separated by blanks
  std::string_view meaning;
  // Part of the manager server's configuration: the configuration page
  // takes its value from the server's answer. Every other key is this
  // program's own, and only the settings file sets it.
  bool server = false;
};

inline constexpr int64_t kMaxPort = 65535;

inline constexpr SettingRow kSettingRows[] = {
    {.key = SettingKey::kMyIp,
     .name = "myip",
     .kind = SettingKind::kHost,
     .meaning = "the manager server's host (the first request writes 127.0.0.1 when empty)",
     .server = true},
    {.key = SettingKey::kReceivePort,
     .name = "receiveport",
     .kind = SettingKind::kPort,
     .fallback = "21025",
     .min = 1,
     .max = kMaxPort,
     .meaning = "manager port for account-file and key-file fetches",
     .server = true},
    {.key = SettingKey::kClientPort,
     .name = "clientport",
     .kind = SettingKind::kPort,
     .fallback = "21110",
     .min = 1,
     .max = kMaxPort,
     .meaning = "manager port for the logon and every other command",
     .server = true},
    {.key = SettingKey::kRecentClientPort,
     .name = "recentclientport",
     .kind = SettingKind::kPort,
     .min = 1,
     .max = kMaxPort,
     .meaning = "the last client port that worked, tried when the client port fails"},
    {.key = SettingKey::kMyDomain,
     .name = "mydomain",
     .kind = SettingKind::kHost,
     .meaning = "default mail domain, for user ids without \"@\", new accounts and the "
                "manager's id (\"manager\" or \"manager@\" + this)",
     .server = true},
    {.key = SettingKey::kMyDescription,
     .name = "mydescription",
     .kind = SettingKind::kText,
     .meaning = "server description copied into new account records",
     .server = true},
    {.key = SettingKey::kUserPath,
     .name = "userpath",
     .kind = SettingKind::kFolder,
     .meaning = "the accounts folder is this + \"/\" + \"mailboxes/\"",
     .server = true},
    {.key = SettingKey::kDebug,
     .name = "debug",
     .kind = SettingKind::kWords,
     .words = "duzodorararu create update",
     .meaning = "show the manager server's raw reply on a refused logon, a creation, an update"},
    {.key = SettingKey::kMaxRequestBytes,
     .name = "maxrequestbytes",
     .kind = SettingKind::kNumber,
     .fallback = "67108864",
     .min = 0,
     .max = int64_t{1} << 40,
     .meaning = "largest request body, inflated relay message and segment file (bytes)"},
    {.key = SettingKey::kManagerTimeoutMs,
     .name = "managertimeoutms",
     .kind = SettingKind::kMillis,
     .fallback = "10000",
     .min = 1,
     .max = 600000,
     .meaning = "wait for each line from the manager server"},
    {.key = SettingKey::kLocalMailServer,
     .name = "localmailserver",
     .kind = SettingKind::kText,
     .meaning = "not empty: relay every message to MAILSERVER; holding \":\": with its port",
     .server = true},
    {.key = SettingKey::kMailServer,
     .name = "MAILSERVER",
     .kind = SettingKind::kHostPort,
     .meaning = "the relay's configured mail server (port 25 unless localmailserver holds \":\")",
     .server = true},
    {.key = SettingKey::kDnsServer,
     .name = "DNSSERVER",
     .kind = SettingKind::kHost,
     .meaning = "name server for the relay's MX and address queries (empty: the host's own)",
     .server = true},
    {.key = SettingKey::kAllowLocalMx,
     .name = "allowlocalmx",
     .kind = SettingKind::kFlag,
     .fallback = "no",
     .meaning = "accept a mail exchanger on this host or a private network (tests, the demo)"},
    {.key = SettingKey::kSmtpTimeout,
     .name = "smtptimeout",
     .kind = SettingKind::kSeconds,
     .fallback = "60",
     .min = 1,
     .max = 3600,
     .meaning = "wait for each SMTP reply but the last (that one waits 120 s)"},
    {.key = SettingKey::kDnsTimeout,
     .name = "dnstimeout",
     .kind = SettingKind::kSeconds,
     .fallback = "5",
     .min = 1,
     .max = 60,
     .meaning = "wait for each answer of the name server"},
    {.key = SettingKey::kRelayTimeout,
     .name = "relaytimeout",
     .kind = SettingKind::kSeconds,
     .fallback = "300",
     .min = 1,
     .max = 3600,
     .meaning = "the longest one relay delivery may take, lookup and SMTP included"},
    {.key = SettingKey::kSegmentIdle,
     .name = "segmentidle",
     .kind = SettingKind::kSeconds,
     .fallback = "86400",
     .min = 60,
     .max = 31536000,
     .meaning = "a segment file not written for this long is removed"},
    {.key = SettingKey::kSegmentStoreBytes,
     .name = "segmentstorebytes",
     .kind = SettingKind::kNumber,
     .fallback = "268435456",
     .min = 0,
     .max = int64_t{1} << 40,
     .meaning = "the most that all stored segment files may hold together (bytes)"},
    {.key = SettingKey::kLogonFailuresPerAddress,
     .name = "logonfailuresperaddress",
     .kind = SettingKind::kNumber,
     .fallback = "10",
     .min = 1,
     .max = 1000,
     .meaning = "failed logons from one address (IPv6: one /64) that pause its logons"},
    {.key = SettingKey::kLogonFailuresPerUser,
     .name = "logonfailuresperuser",
     .kind = SettingKind::kNumber,
     .fallback = "30",
     .min = 1,
     .max = 1000,
     .meaning = "failed logons as one user id that pause its logons"},
    {.key = SettingKey::kLogonWindowMinutes,
     .name = "logonwindowminutes",
     .kind = SettingKind::kNumber,
     .fallback = "15",
     .min = 1,
     .max = 1440,
     .meaning = "how long a failed logon counts (minutes)"},
    {.key = SettingKey::kAuditRotateBytes,
     .name = "auditrotatebytes",
     .kind = SettingKind::kNumber,
     .fallback = "8388608",
     .min = 65536,
     .max = int64_t{1} << 32,
     .meaning = "the audit trail's size at which it is renamed to audit.log.1 (bytes)"},
    {.key = SettingKey::kSessionHours,
     .name = "sessionhours",
     .kind = SettingKind::kNumber,
     .fallback = "8",
     .min = 1,
     .max = 168,
     .meaning = "how long a logon lasts, however often its pages renew the token (hours)"},
    {.key = SettingKey::kEhloName,
     .name = "ehloname",
     .kind = SettingKind::kHost,
     .meaning = "the relay's name in EHLO/HELO (empty: the host's name when it holds a dot, "
                "else the connection's address literal)"},
    {.key = SettingKey::kRelayFrom,
     .name = "relayfrom",
     .kind = SettingKind::kNetworks,
     .meaning = "the networks that may post to the relay (empty: any)"},
    {.key = SettingKey::kRelayPerHour,
     .name = "relayperhour",
     .kind = SettingKind::kNumber,
     .fallback = "0",
     .min = 0,
     .max = 1000,
     .meaning = "messages one address (IPv6: one /64) may relay in an hour (0: no limit)"},
    {.key = SettingKey::kSecondFactor,
     .name = "secondfactor",
     .kind = SettingKind::kWords,
     .fallback = "off",
     .words = "off optional required",
     .meaning = "the logon's second factor: off, optional (each user decides), or required "
                "for the manager"},
    {.key = SettingKey::kTrustedLan,
     .name = "trustedlan",
     .kind = SettingKind::kAddressMask,
     .meaning = "the manager server's trusted network, shown and changed by the configuration "
                "page",
     .server = true},
    {.key = SettingKey::kImportMaxRows,
     .name = "importmaxrows",
     .kind = SettingKind::kNumber,
     .fallback = "1000",
     .min = 1,
     .max = 100000,
     .meaning = "the most mailbox rows one bulk import may hold"},
    {.key = SettingKey::kImportSeconds,
     .name = "importseconds",
     .kind = SettingKind::kSeconds,
     .fallback = "30",
     .min = 1,
     .max = 3600,
     .meaning = "a bulk import starts no further creation after this long, so that the "
                "web server's time limit does not cut it"},
    {.key = SettingKey::kSmtpTls,
     .name = "smtptls",
     .kind = SettingKind::kWords,
     .fallback = "may",
     .words = "may encrypt verify",
     .meaning = "the relay's STARTTLS: may (when offered), encrypt (required), verify "
                "(required, with the exchanger's certificate checked)"},
    {.key = SettingKey::kSmtpTlsCa,
     .name = "smtptlsca",
     .kind = SettingKind::kText,
     .fallback = "/etc/ssl/certs",
     .meaning = "the certificate authorities \"verify\" trusts: a folder of hashed "
                "certificates or a file of them"},
};

inline constexpr std::size_t kSettingCount = std::size(kSettingRows);

constexpr const SettingRow& RowOf(SettingKey key) {
  return kSettingRows[static_cast<std::size_t>(key)];
}

constexpr bool IsNumericKind(SettingKind kind) {
  return kind == SettingKind::kPort || kind == SettingKind::kNumber ||
         kind == SettingKind::kSeconds || kind == SettingKind::kMillis;
}

// The default of a numeric row as a number (its fallback text read as
// decimal digits); 0 for a row without one.
constexpr int64_t DefaultNumber(SettingKey key) {
  int64_t number = 0;
  for (char digit : RowOf(key).fallback) number = number * 10 + (digit - '0');
  return number;
}

// The default of a kPort row.
constexpr int DefaultPort(SettingKey key) { return static_cast<int>(DefaultNumber(key)); }

// The default of a kSeconds or kMillis row as a duration.
constexpr std::chrono::milliseconds DefaultDuration(SettingKey key) {
  const int64_t number = DefaultNumber(key);
  return RowOf(key).kind == SettingKind::kSeconds ? std::chrono::seconds(number)
                                                  : std::chrono::milliseconds(number);
}

namespace settings_table_internal {

constexpr bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

constexpr bool RowIsSound(std::size_t index) {
  const SettingRow& row = kSettingRows[index];
  if (static_cast<std::size_t>(row.key) != index || row.name.empty()) return false;
  if (row.meaning.empty() || (row.kind == SettingKind::kWords) == row.words.empty()) return false;
  if (!IsNumericKind(row.kind)) return row.min == 0 && row.max == 0;
  if (row.min > row.max) return false;
  if (row.fallback.empty()) return true;
  const int64_t number = DefaultNumber(row.key);
  return AllDigits(row.fallback) && number >= row.min && number <= row.max;
}

constexpr bool TableIsSound() {
  for (std::size_t i = 0; i < kSettingCount; ++i) {
    if (!RowIsSound(i)) return false;
  }
  return true;
}

}  // namespace settings_table_internal

// Each row sits at its key's index, and each numeric default lies within
// its own range.
static_assert(settings_table_internal::TableIsSound());

// The row whose name is `name` (case-blind), or nullopt for a key that this
// program does not read (the manager server's own keys, say).
std::optional<SettingKey> FindSetting(std::string_view name);

// Whether `word` is one of a kWords row's words (any case).
bool IsKnownWord(const SettingRow& row, std::string_view word);

// What a row allows, in words: "a port 1 to 65535", "yes or no", ...
std::string AllowedText(const SettingRow& row);

// Whether `value` (blanks and control characters around it are ignored, as
// in the file) fits the row: nullopt when it does, else the reason in words
// ("\"0\" is not whole seconds 1 to 3600"). An empty value always fits: it
// means the default.
std::optional<std::string> CheckSetting(SettingKey key, std::string_view value);
// The same by name, for values posted to the configuration page; a name
// the table lacks is not this program's to judge (nullopt).
std::optional<std::string> CheckSetting(std::string_view name, std::string_view value);

}  // namespace frame
