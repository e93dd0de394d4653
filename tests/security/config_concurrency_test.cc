// Configuration saves in parallel with pages that read the settings: each
// save rewrites _private/settings.inf whole from the server's answer, and
// no reader may see a file that is part one version and part another, or
// cut short. Real processes of the built program share the one file.
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "security_fixture.h"

namespace sectest {
namespace {

constexpr int kSaves = 20;
constexpr int kReads = 200;
constexpr int kPads = 40;            // settings lines of kPadLength characters
constexpr size_t kPadLength = 4000;  // the file is about 160 kB

std::string PadKey(int i) { return "pad" + std::to_string(100 + i).substr(1); }
std::string Version(int v) {
  std::string version = std::to_string(v);
  version.insert(0, 1, 'v');
  return version;
}
std::string Pad(int v) { return std::string(kPadLength, static_cast<char>('a' + v % 26)); }

// What the reading page shows for version v: the first and last of the
// posted lines and the padding between them.
std::string Shown(int v) {
  return Version(v) + "|" + Pad(v) + "|" + Pad(0) + "|" + Pad(v) + "|" + Version(v);
}

TEST_F(SecurityCgi, ConfigSavesNeverShowATornSettingsFile) {
  sim_.data().SetConfig("mydescription", Version(0));
  for (int i = 1; i <= kPads; ++i) sim_.data().SetConfig(PadKey(i), Pad(0));
  sim_.data().SetConfig("zend", Version(0));
  // As a form posts it from the page: the token text escaped once more, so
  // that no "=" of its Base64 reaches the "svrc" line.
  const std::string token = text::ReplaceText(ManagerToken(), "%", "%25");
  // The first save writes version 0 from the server; from then on every
  // settings file the program writes has all the lines.
  ASSERT_EQ(Run({.path_info = "/Config", .query = "security=" + token}).status_code, 200);
  install_.WriteFile("_private/ServerConfig.htm", "<#mydescription>|<#zend>");
  install_.WriteFile("_private/status.htm", "<#mydescription>|<#pad01>|<#pad20>|<#pad40>|<#zend>");
  ASSERT_EQ(Run({.path_info = "/Status"}).body, Shown(0));

  std::set<std::string> complete;
  for (int v = 0; v <= kSaves; ++v) complete.insert(Shown(v));

  std::atomic<int> next_save{1}, next_read{0}, torn{0}, failed_saves{0};
  std::vector<std::string> torn_pages;
  std::mutex mutex;
  auto saver = [&] {
    for (int v; (v = next_save++) <= kSaves;) {
      const std::string body = "mydescription=" + Version(v) + "&pad01=" + Pad(v) +
                               "&pad40=" + Pad(v) + "&zend=" + Version(v) + "&security=" + token;
      const CgiResult result = install_.Run({.path_info = "/Config", .body = body});
      ExpectNoSanitizerReport(result);
      if (result.status_code != 200 || result.body.find('|') == std::string::npos) {
        ++failed_saves;
        std::lock_guard lock(mutex);
        torn_pages.push_back("save: " +
                             text::TextBetween(result.body, "role=\"status\">", "</div>"));
      }
    }
  };
  auto reader = [&] {
    while (next_read++ < kReads) {
      const CgiResult result = install_.Run({.path_info = "/Status"});
      ExpectNoSanitizerReport(result);
      if (result.status_code != 200 || !complete.contains(result.body)) {
        ++torn;
        std::lock_guard lock(mutex);
        torn_pages.push_back(result.body.substr(0, 200));
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back(saver);
  for (int i = 0; i < 4; ++i) threads.emplace_back(reader);
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(failed_saves, 0) << ::testing::PrintToString(torn_pages);
  EXPECT_EQ(torn, 0) << ::testing::PrintToString(torn_pages);
  EXPECT_TRUE(complete.contains(Run({.path_info = "/Status"}).body));
  // The file itself: every line once, the first and last of one version.
  const std::string file = install_.ReadFile("_private/settings.inf");
  for (int i = 1; i <= kPads; ++i) {
    EXPECT_NE(file.find("\r\n" + PadKey(i) + "="), std::string::npos) << PadKey(i);
  }
  const std::string description = text::TextBetween(file, "mydescription=", "\r\n");
  EXPECT_NE(file.find("\r\nzend=" + description + "\r\n"), std::string::npos) << description;
  // No temporary file is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(install_.Path("_private"))) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".settings.inf")) << entry.path();
  }
}

}  // namespace
}  // namespace sectest
