#include "sys/locked_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace sys {
namespace {

namespace fs = std::filesystem;

class LockedFileTest : public ::testing::Test {
 protected:
  LockedFileTest() {
    std::string pattern = (fs::path(::testing::TempDir()) / "sys-locked-XXXXXX").string();
    folder_ = std::string(::mkdtemp(pattern.data())) + "/";
  }
  ~LockedFileTest() override { fs::remove_all(folder_); }
  std::string folder_;
};

// Read-modify-write cycles from many threads (each its own open file, as
// separate processes would have) lose none of their increments, also when
// some cycles replace the file while others wait for its lock.
TEST_F(LockedFileTest, ConcurrentCyclesLoseNothing) {
  const std::string path = folder_ + "count";
  std::vector<std::thread> threads;
  for (int i = 0; i < 40; ++i) {
    threads.emplace_back([&path] {
      auto file = LockedFile::Open(path);
      ASSERT_TRUE(file.has_value()) << file.error().message;
      const std::string content = file->Read(64).value();
      const int count = content.empty() ? 0 : std::stoi(content);
      // Every tenth cycle puts the count into a new file at the path
      // (whole, by a rename): those waiting on the old one must reopen.
      if ((count + 1) % 10 == 0) {
        std::ofstream(path + ".new") << count + 1;
        fs::rename(path + ".new", path);
        return;
      }
      ASSERT_TRUE(file->Replace(std::to_string(count + 1)).has_value());
    });
  }
  for (std::thread& thread : threads) thread.join();
  auto file = LockedFile::Open(path);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->Read(64).value(), "40");
  ASSERT_TRUE(file->Remove().has_value());
  EXPECT_EQ(LockedFile::Open(path, false).error().number, ENOENT);
}

TEST_F(LockedFileTest, RefusesWhatIsNoPlainFileAndAbsenceWithoutCreate) {
  fs::create_directory(folder_ + "dir");
  fs::create_symlink(folder_ + "target", folder_ + "link");
  const struct {
    const char* name;
    bool create;
    int error;
  } cases[] = {{"dir", true, EISDIR}, {"link", true, ELOOP}, {"absent", false, ENOENT}};
  for (const auto& c : cases) {
    const auto file = LockedFile::Open(folder_ + c.name, c.create);
    ASSERT_FALSE(file.has_value()) << c.name;
    EXPECT_EQ(file.error().number, c.error) << c.name << ": " << file.error().message;
  }
  EXPECT_FALSE(fs::exists(folder_ + "target"));
}

TEST_F(LockedFileTest, ReplaceShortensAndReadIsBounded) {
  auto file = LockedFile::Open(folder_ + "f");
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->Replace("a longer first content").has_value());
  ASSERT_TRUE(file->Replace("short").has_value());
  EXPECT_EQ(file->Read(5).value(), "short");
  EXPECT_EQ(file->Read(4).error().code, ErrorCode::kTooLarge);
}

}  // namespace
}  // namespace sys
