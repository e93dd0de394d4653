// The settings table: its typed accessors, CheckSetting, and the two texts
// that must agree with it (docs/settings.md, the sample settings in
// install/).
#include "frame/settings_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "frame/settings.h"
#include "text/text.h"

namespace frame {
namespace {

// One setting read with the accessor of its kind, as text: "none" for an
// absent optional port, "<n> ms" for a duration, "yes"/"no" for a flag.
std::string ReadAsText(const Settings& settings, SettingKey key) {
  // Picks the accessor matching the row's kind, since reading a key with another kind's accessor
  // aborts. A port row with no fallback is optional and read with PortIfSet; seconds and
  // milliseconds both come back as a duration counted in milliseconds.
  const SettingRow& row = RowOf(key);
  switch (row.kind) {
    case SettingKind::kPort:
      if (row.fallback.empty()) {
        const auto port = settings.PortIfSet(key);
        return port ? std::to_string(*port) : "none";
      }
      return std::to_string(settings.Port(key));
    case SettingKind::kNumber:
      return std::to_string(settings.Number(key));
    case SettingKind::kSeconds:
    case SettingKind::kMillis:
      return std::to_string(settings.Duration(key).count()) + " ms";
    case SettingKind::kFlag:
      return settings.Flag(key) ? "yes" : "no";
    case SettingKind::kWords:
      // A word list has no single value to show; reaching the failure below marks a case that
      // should use HasWord.
      break;  // HasWord, below
    case SettingKind::kText:
    case SettingKind::kHost:
    case SettingKind::kHostPort:
    case SettingKind::kFolder:
    case SettingKind::kNetworks:
    case SettingKind::kAddressMask:
      return settings.Text(key);
  }
  ADD_FAILURE() << "no accessor for " << row.name;
  return "";
}

// A Settings whose value list comes from the given file text, CR LF line ends included.
Settings FromFile(std::string_view file) {
  Settings settings;
  settings.list = ValueList::FromFileText(file);
  return settings;
}

// For each kind: empty (and absent), valid, out of range, garbage.
TEST(SettingsTable, AccessorsGiveTheValueOrTheRowsDefault) {
  struct Case {
    SettingKey key;
    const char* value;  // written as key=value; nullptr: no line at all
    const char* want;
  };
  // A bad value falls back to the row's default, never to a clamped value: port 0, 65536 or "+80"
  // all give 21025, while " 2000 " is trimmed and kept. The optional recent client port has no
  // default, so bad values read as absent. Durations show in milliseconds: SmtpTimeout "3600"
  // seconds reads as 3600000 ms. Flags take yes or no in any case; "true" is not a yes. Text kinds
  // are trimmed but otherwise used as written, even "not a host".
  const Case cases[] = {
      {SettingKey::kReceivePort, nullptr, "21025"},
      {SettingKey::kReceivePort, "", "21025"},
      {SettingKey::kReceivePort, " 2000 ", "2000"},
      {SettingKey::kReceivePort, "65535", "65535"},
      {SettingKey::kReceivePort, "0", "21025"},
      {SettingKey::kReceivePort, "65536", "21025"},
      {SettingKey::kReceivePort, "+80", "21025"},
      {SettingKey::kReceivePort, "port", "21025"},
      {SettingKey::kClientPort, "", "21110"},
      {SettingKey::kClientPort, "-1", "21110"},
      {SettingKey::kRecentClientPort, nullptr, "none"},
      {SettingKey::kRecentClientPort, "21111", "21111"},
      {SettingKey::kRecentClientPort, "70000", "none"},
      {SettingKey::kRecentClientPort, "x", "none"},
      {SettingKey::kMaxRequestBytes, "", "67108864"},
      {SettingKey::kMaxRequestBytes, "0", "0"},
      {SettingKey::kMaxRequestBytes, "1099511627776", "1099511627776"},
      {SettingKey::kMaxRequestBytes, "1099511627777", "67108864"},
      {SettingKey::kMaxRequestBytes, "99999999999999999999", "67108864"},
      {SettingKey::kMaxRequestBytes, "1k", "67108864"},
      {SettingKey::kManagerTimeoutMs, "", "10000 ms"},
      {SettingKey::kManagerTimeoutMs, "1", "1 ms"},
      {SettingKey::kManagerTimeoutMs, "600001", "10000 ms"},
      {SettingKey::kManagerTimeoutMs, "fast", "10000 ms"},
      {SettingKey::kSmtpTimeout, "", "60000 ms"},
      {SettingKey::kSmtpTimeout, "3600", "3600000 ms"},
      {SettingKey::kSmtpTimeout, "0", "60000 ms"},
      {SettingKey::kSmtpTimeout, "1m", "60000 ms"},
      {SettingKey::kDnsTimeout, "", "5000 ms"},
      {SettingKey::kDnsTimeout, "60", "60000 ms"},
      {SettingKey::kDnsTimeout, "61", "5000 ms"},
      {SettingKey::kAllowLocalMx, "", "no"},
      {SettingKey::kAllowLocalMx, "YES", "yes"},
      {SettingKey::kAllowLocalMx, "no", "no"},
      {SettingKey::kAllowLocalMx, "true", "no"},
      {SettingKey::kMyIp, "", ""},
      {SettingKey::kMyIp, "mail.example.org", "mail.example.org"},
      {SettingKey::kMyIp, "not a host", "not a host"},  // used as written
      {SettingKey::kMailServer, "smtp.example:2525", "smtp.example:2525"},
      {SettingKey::kMailServer, "smtp.example:none", "smtp.example:none"},
      {SettingKey::kUserPath, " /srv/data/ ", "/srv/data/"},
      {SettingKey::kMyDescription, "Clinic \"North\"", "Clinic \"North\""},
  };
  for (const Case& c : cases) {
    const std::string name(RowOf(c.key).name);
    // For an absent key the file still has one line, so the fallback does not come from an empty
    // file.
    const std::string file = c.value == nullptr ? "other=1\r\n" : name + "=" + c.value + "\r\n";
    EXPECT_EQ(ReadAsText(FromFile(file), c.key), c.want) << "file \"" << file << "\"";
  }
}

TEST(SettingsTable, KeysAreCaseBlindAndTheFirstLineCounts) {
  // SMTPTIMEOUT and smtptimeout name the same key; the first line, 7, wins over the later 8.
  const Settings settings = FromFile("MailServer=a.example\r\nSMTPTIMEOUT=7\r\nsmtptimeout=8\r\n");
  EXPECT_EQ(settings.Text(SettingKey::kMailServer), "a.example");
  EXPECT_EQ(settings.Duration(SettingKey::kSmtpTimeout), std::chrono::seconds(7));
  EXPECT_TRUE(settings.IsSet(SettingKey::kMailServer));
  // IsSet is false for a key with no line in the file.
  EXPECT_FALSE(settings.IsSet(SettingKey::kDnsServer));
  EXPECT_EQ(FindSetting("mailserver"), SettingKey::kMailServer);
  EXPECT_EQ(FindSetting("TrustedLan"), SettingKey::kTrustedLan);
  // A key the table does not hold gives nullopt from FindSetting.
  EXPECT_EQ(FindSetting("servername"), std::nullopt);
}

// Debug words are found anywhere in the value, in any case, as they always
// were; CheckSetting is stricter about what it accepts.
TEST(SettingsTable, DebugWords) {
  const struct {
    const char* value;
    bool logon, create, update;
  } cases[] = {
      {"", false, false, false},
      {"Create, UPDATE", false, true, true},
      {"createupdate", false, true, true},
      {"duzodorararu", true, false, false},
  };
  for (const auto& c : cases) {
    const Settings settings = FromFile(std::string("debug=") + c.value + "\r\n");
    // HasWord finds a word anywhere in the value regardless of case, so "createupdate" holds both
    // create and update.
    EXPECT_EQ(settings.HasWord(SettingKey::kDebug, "duzodorararu"), c.logon) << c.value;
    EXPECT_EQ(settings.HasWord(SettingKey::kDebug, "create"), c.create) << c.value;
    EXPECT_EQ(settings.HasWord(SettingKey::kDebug, "update"), c.update) << c.value;
  }
}

TEST(SettingsTable, CheckSettingGivesTheReason) {
  const struct {
    const char* name;
    const char* value;
    const char* want;  // "": fine
  } cases[] = {
      {"receiveport", "21025", ""},
      {"clientport", " 80 ", ""},
      {"RECEIVEPORT", "0", "\"0\" is not a port 1 to 65535"},
      {"recentclientport", "port", "\"port\" is not a port 1 to 65535"},
      {"maxrequestbytes", "-1", "\"-1\" is not a whole number 0 to 1099511627776"},
      {"managertimeoutms", "1.5", "\"1.5\" is not whole milliseconds 1 to 600000"},
      {"smtptimeout", "3601", "\"3601\" is not whole seconds 1 to 3600"},
      {"dnstimeout", "", ""},  // empty: the default
      {"allowlocalmx", "No", ""},
      {"allowlocalmx", "true", "\"true\" is not yes or no"},
      {"myip", "mail.example.org", ""},
      {"myip", "::1", ""},
      {"DNSSERVER", "name server", "\"name server\" is not a host name or address"},
      {"mydomain", "example.org/x", "\"example.org/x\" is not a host name or address"},
      {"MAILSERVER", "smtp.example", ""},
      {"MAILSERVER", "smtp.example:2525", ""},
      {"MAILSERVER", "smtp.example:0", "\"smtp.example:0\" has no port 1 to 65535 after \":\""},
      {"MAILSERVER", ":25",
       "\":25\" is not a host name or address, or host:port with a port 1 to 65535"},
      {"debug", "create; Update", ""},
      {"debug", "create all", "\"all\" is not a known word (duzodorararu, create, update)"},
      {"mydescription", "Clinic \"North\" = main", ""},
      {"relayfrom", "192.0.2.0/24, 2001:db8::/32 10.1.2.3", ""},
      {"relayfrom", "192.0.2.0/24, clinic.example",
       "\"clinic.example\" is not an address or address/prefix"},
      {"relayfrom", "10.0.0.0/33", "\"10.0.0.0/33\" is not an address or address/prefix"},
      {"relayperhour", "1001", "\"1001\" is not a whole number 0 to 1000"},
      {"mydescription", "a\r\nb", "the value holds a line break or NUL"},
      {"debug", "create\nupdate", "the value holds a line break or NUL"},
      {"trustedlan", "192.168.10.0:255.255.255.0", ""},
      {"trustedlan", "10.0.0.0:0.0.0.0", ""},
      {"trustedlan", "garbage", "\"garbage\" is not an IPv4 address and mask as address:mask"},
      {"trustedlan", "10.0.0.0:255.0.255.0",
       "\"255.0.255.0\" is not a network mask such as 255.255.255.0 (an IPv4 address and mask "
       "as address:mask)"},
      {"trustedlan", "::1:255.0.0.0",
       "\"\" is not an IPv4 address (an IPv4 address and mask as address:mask)"},
      {"trustedlan", "10.0.0.0/8:255.0.0.0",
       "\"10.0.0.0/8\" is not an IPv4 address (an IPv4 address and mask as address:mask)"},
      {"trustedlan", "10.0.0.0:::ffff:255.0.0.0",
       "\"::ffff:255.0.0.0\" is not a network mask such as 255.255.255.0 (an IPv4 address and "
       "mask as address:mask)"},
      {"servername", "anything at all", ""},  // the manager server's key, not ours
  };
  for (const auto& c : cases) {
    // value_or("") turns an accepted value, for which no message comes back, into the empty want.
    EXPECT_EQ(CheckSetting(c.name, c.value).value_or(""), c.want)
        << c.name << "=\"" << c.value << "\"";
  }
  // The SettingKey overload applies the same check; the 6-byte view holds a NUL, refused even in a
  // folder path.
  EXPECT_EQ(CheckSetting(SettingKey::kUserPath, std::string_view("/srv\0x", 6)).value_or(""),
            "the value holds a line break or NUL");
}

TEST(SettingsTableDeathTest, ReadingAKeyAsAnotherKindAborts) {
  const Settings settings;
  // Each wrong read dies with a message naming the key and the accessor used or the one to use;
  // even HasWord on the debug key dies when given "all", a word the row does not know.
  EXPECT_DEATH(settings.Number(SettingKey::kMyIp), "setting \"myip\" read with Settings::Number");
  EXPECT_DEATH(settings.Port(SettingKey::kRecentClientPort), "\"recentclientport\".*PortIfSet");
  EXPECT_DEATH(settings.HasWord(SettingKey::kDebug, "all"), "\"debug\".*HasWord");
}

std::string ReadSourceFile(const std::string& relative) {
  // Paths are taken from the source folder macro; a file that cannot be opened gives an empty
  // string, which the emptiness checks in the tests below catch.
  std::ifstream file(std::string(QUORVEL_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// The cells of each row of the first table in docs/settings.md whose first
// cell is a key in backticks, by key.
std::map<std::string, std::vector<std::string>> DocumentedRows() {
  std::map<std::string, std::vector<std::string>> rows;
  // Rows are read from the line starting "| Key |" up to the first line not starting with a bar,
  // so only the first such table counts.
  bool in_table = false;
  for (const std::string& line : text::SplitLines(ReadSourceFile("docs/settings.md"))) {
    if (line.starts_with("| Key |")) in_table = true;
    if (!in_table) continue;
    if (!line.starts_with("|")) break;
    std::vector<std::string> cells;
    for (int n = 2; n <= text::CountOf(line, "|"); ++n) {
      cells.push_back(text::Trim(text::FieldOf(line, '|', n)));
    }
    // Only four-cell rows whose key cell starts with a backtick are kept, which skips the header
    // row and the dashed separator; the map key is the text between the first two backticks.
    if (cells.size() != 4 || !cells[0].starts_with('`')) continue;
    rows[text::TextBetween(cells[0], "`", "`")] = cells;
  }
  return rows;
}

TEST(SettingsTable, DocsListEveryRowWithItsRangeAndDefault) {
  auto documented = DocumentedRows();
  ASSERT_FALSE(documented.empty()) << "no settings table in docs/settings.md";
  // Each table row must be documented with its allowed text and default; found rows are erased, so
  // any left afterwards are documented keys the table lacks.
  for (const SettingRow& row : kSettingRows) {
    const std::string name(row.name);
    const auto found = documented.find(name);
    if (found == documented.end()) {
      ADD_FAILURE() << "docs/settings.md lacks the row for \"" << name << "\"";
      continue;
    }
    const std::vector<std::string>& cells = found->second;
    EXPECT_EQ(cells[1], AllowedText(row)) << "allowed values of " << name;
    // A row without a fallback is documented as "empty"; otherwise the default cell must begin
    // with the fallback in backticks and may go on with more text.
    std::string want_default = "empty";
    if (!row.fallback.empty()) want_default = text::ReplaceText("`d`", "d", row.fallback);
    EXPECT_TRUE(cells[2].starts_with(want_default))
        << "default of " << name << ": docs say \"" << cells[2] << "\", want " << want_default;
    documented.erase(found);
  }
  for (const auto& [name, cells] : documented) {
    ADD_FAILURE() << "docs/settings.md names \"" << name << "\", which the table lacks";
  }
}

TEST(SettingsTable, SampleSettingsFitTheirRows) {
  // Every line of the shipped sample settings must pass CheckSetting, which also accepts keys it
  // does not know.
  const ValueList sample = ValueList::FromFileText(ReadSourceFile("install/_private/settings.inf"));
  ASSERT_FALSE(sample.Empty());
  for (size_t i = 0; i < sample.Count(); ++i) {
    EXPECT_EQ(CheckSetting(sample.NameAt(i), sample.ValueAt(i)), std::nullopt) << sample.Line(i);
  }
}

}  // namespace
}  // namespace frame
