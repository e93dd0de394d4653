/*
 * Tests the settings layer, from raw text to typed values and back to disk. Text goes through
 * ValueList::FromFileText, is read by name with lines normalised by NormaliseSettingsLine, and
 * DeriveSettings and MaxRequestBytes turn it into typed fields with defaults. LoadSettingsList
 * searches several files in a fixed order and keeps a startup error when the first file is
 * missing. SaveSettings writes the list back under the program folder. The SettingsLoad fixture
 * gives each test two fresh temporary folders, one standing for the program folder and one for the
 * start folder.
 */
#include "frame/settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "frame/value_list.h"
#include "temp_folder.h"

namespace frame {
namespace {

using frame_test::TempFolder;

TEST(Settings, LinesAreNormalisedForLookup) {
  // Traced from the cases: whitespace (spaces, tabs, a trailing "\r") is dropped from the name and
  // trimmed around the value, and only the text up to a second "=" is kept. A line without "="
  // comes back unchanged, and an empty name or value stays empty.
  const std::pair<const char*, const char*> cases[] = {
      {" user path =  C:\\data\\  ", "userpath=C:\\data\\"},
      {"a=b=c", "a=b"},  // the value stops at a second "="
      {"k\t=\tv\t\r", "k=v"},
      {"key=", "key="},
      {"=v", "=v"},
      {"# no equals sign here", "# no equals sign here"},
      {"", ""},
  };
  for (const auto& [line, want] : cases) {
    EXPECT_EQ(NormaliseSettingsLine(line), want) << "line \"" << line << "\"";
  }
}

TEST(Settings, DerivedValuesAndDefaults) {
  struct Case {
    const char* file;
    const char* accounts;
    int receive;
    int client;
  };
  // The accounts folder is userpath plus "mailboxes/", and a missing "/" is added ("/data" gives
  // "/data/mailboxes/"). Keys match in any case. A port that is not numeric, empty, or outside 1
  // to 65535 (70000 or 0) falls back to 21025 or 21110. "+21" is refused, while " 22 " reads as 22
  // because normalisation trims it.
  const Case cases[] = {
      {"", "/mailboxes/", 21025, 21110},
      {" user path = /data \r\n", "/data/mailboxes/", 21025, 21110},
      {"userpath=/data/\r\nRECEIVEPORT=2000\r\nClientPort=3000\r\n", "/data/mailboxes/", 2000,
       3000},
      {"receiveport=abc\r\nclientport=\r\n", "/mailboxes/", 21025, 21110},
      {"receiveport=70000\r\nclientport=0\r\n", "/mailboxes/", 21025, 21110},
      {"receiveport=+21\r\nclientport= 22 \r\n", "/mailboxes/", 21025, 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Settings settings;
    settings.list = ValueList::FromFileText(c.file);
    DeriveSettings(&settings);
    EXPECT_EQ(settings.accounts_folder, c.accounts);
    EXPECT_EQ(settings.receive_port, c.receive);
    EXPECT_EQ(settings.client_port, c.client);
  }
  Settings named;
  named.list = ValueList::FromFileText("MyDomain=example.org\nmyip=10.0.0.1\nmydescription=d\n");
  DeriveSettings(&named);
  EXPECT_EQ(named.default_domain, "example.org");
  EXPECT_EQ(named.manager_host, "10.0.0.1");
  EXPECT_EQ(named.description, "d");
}

TEST(ValueList, LookupAndSettingRules) {
  // Lookup ignores case and takes the first matching line, so "A=1" answers for "a". The comment
  // line has no "=", so no name reaches it.
  ValueList list = ValueList::FromFileText("# a comment\r\nA=1\r\na=2\r\nb=3\r\n");
  EXPECT_EQ(list.Value("a"), "1");
  EXPECT_EQ(list.Value("# a comment"), "");
  EXPECT_EQ(list.Value("missing"), "");
  list.SetValue("A", "one");  // replaces the first line only
  list.SetValue("c", "4");    // appended
  list.SetValue("b", "");     // deleted
  list.SetValue("d", "");     // absent stays absent
  // Text() rebuilds the list with each line ended by "\r\n". The deleted b line is gone and c is
  // added last.
  EXPECT_EQ(list.Text(), "# a comment\r\nA=one\r\na=2\r\nc=4\r\n");
  EXPECT_EQ(list.NameAt(1), "A");
  EXPECT_EQ(list.ValueAt(1), "one");
  EXPECT_EQ(list.NameAt(0), "");
}

TEST(ValueList, SavingKeepsUnchangedLinesAsRead) {
  // The "\n", "\r" and "\r\n" endings and the unterminated last line each end a line. " mydomain =
  // a=b " reads as "a" after normalisation.
  ValueList list = ValueList::FromFileText("# keep me\n mydomain = a=b \rmyip=1\r\n\r\nx = 1");
  EXPECT_EQ(list.Value("mydomain"), "a");
  list.SetValue("myip", "127.0.0.1");
  list.SetValue("receiveport", "21025");
  // Untouched lines come back byte for byte, spaces included, with only their endings turned into
  // "\r\n". The changed myip line is rewritten as "name=value", and the new key is appended.
  EXPECT_EQ(
      list.FileText(),
      "# keep me\r\n mydomain = a=b \r\nmyip=127.0.0.1\r\n\r\nx = 1\r\nreceiveport=21025\r\n");
}

class SettingsLoad : public ::testing::Test {
 protected:
  // The message expected when a settings file cannot be opened, with the quotes around the path
  // escaped as &quot;.
  std::string Error(const std::string& path) {
    return "<html><p><b>Error:</b> Cannot open file &quot;" + path +
           "&quot;. No such file or directory</p></html>";
  }
  TempFolder program_;
  TempFolder start_;
};

// The search order is program/_private/settings.inf, then program/settings.inf, then
// start/settings.txt. The startup error stays empty only when the first file opens.
TEST_F(SettingsLoad, PrivateFileFirst) {
  program_.Write("_private/settings.inf", "a=private\r\n");
  program_.Write("settings.inf", "a=beside\r\n");
  const LoadedSettings loaded = LoadSettingsList(program_.path(), start_.path());
  EXPECT_EQ(loaded.list.Value("a"), "private");
  EXPECT_EQ(loaded.startup_error, "");
}

TEST_F(SettingsLoad, FileBesideTheProgramKeepsTheError) {
  program_.Write("settings.inf", "a=beside\r\n");
  start_.Write("settings.txt", "a=start\r\n");
  const LoadedSettings loaded = LoadSettingsList(program_.path(), start_.path());
  EXPECT_EQ(loaded.list.Value("a"), "beside");
  EXPECT_EQ(loaded.startup_error, Error(program_.path() + "_private/settings.inf"));
}

TEST_F(SettingsLoad, StartFolderLast) {
  start_.Write("settings.txt", "a=start\r\n");
  std::string folder = start_.path();
  // path() ends in "/", so pop_back removes it.
  folder.pop_back();  // a missing "/" is added
  const LoadedSettings loaded = LoadSettingsList(program_.path(), folder);
  EXPECT_EQ(loaded.list.Value("a"), "start");
  EXPECT_EQ(loaded.startup_error, Error(program_.path() + "_private/settings.inf"));
}

TEST_F(SettingsLoad, NothingLoadsWithoutStartFolder) {
  start_.Write("settings.txt", "a=start\r\n");
  // With an empty start folder the third step is skipped, so the list stays empty even though
  // settings.txt exists.
  const LoadedSettings loaded = LoadSettingsList(program_.path(), "");
  EXPECT_TRUE(loaded.list.Empty());
  EXPECT_EQ(loaded.startup_error, Error(program_.path() + "_private/settings.inf"));
}

TEST_F(SettingsLoad, SaveReplacesTheFileWhole) {
  program_.Write("_private/settings.inf", "# c\nmyip = h\n");
  Settings settings;
  settings.program_folder = program_.path();
  settings.list = LoadSettingsList(program_.path(), "").list;
  settings.SetValue(SettingKey::kReceivePort, "21025");
  ASSERT_TRUE(SaveSettings(settings).has_value());
  EXPECT_EQ(program_.Read("_private/settings.inf"), "# c\r\nmyip = h\r\nreceiveport=21025\r\n");
  // Counting the entries in _private shows that the save leaves only settings.inf behind.
  int files = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(program_.path() + "_private")) {
    ++files;
  }
  EXPECT_EQ(files, 1) << "no temporary file left behind";

  // A program folder that does not exist makes the save fail, with the error text naming the
  // intended file.
  settings.program_folder = program_.path() + "missing/";
  const auto failed = SaveSettings(settings);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("missing/_private/settings.inf"), std::string::npos);
}

TEST(Settings, MaxRequestBytes) {
  // The default 64 << 20 is 67108864 bytes. "0" is taken as given, while "-1" and "1k" fall back
  // to the default.
  const std::pair<const char*, int64_t> cases[] = {
      {"", int64_t{64} << 20},
      {"maxrequestbytes=1000", 1000},
      {"maxrequestbytes=0", 0},
      {"maxrequestbytes=-1", int64_t{64} << 20},
      {"maxrequestbytes=1k", int64_t{64} << 20},
  };
  for (const auto& [file, want] : cases) {
    Settings settings;
    settings.list = ValueList::FromFileText(file);
    EXPECT_EQ(MaxRequestBytes(settings), want) << file;
  }
}

}  // namespace
}  // namespace frame
