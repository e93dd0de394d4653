/*
 * Tests TokenKey, which returns the key kept in token.key inside the given private folder and
 * creates that file on first use. Eight threads call it at once. All must get the same 32-byte
 * key, the file must have mode 0600, and only that one file may remain in the folder. An existing
 * file of the wrong length must make TokenKey throw std::runtime_error.
 */
#include "frame/token_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "temp_folder.h"

namespace frame {
namespace {

namespace fs = std::filesystem;

TEST(TokenKeyTest, KeyFileIsMadeOnceWithOwnerOnlyMode) {
  const frame_test::TempFolder folder;
  const std::string private_folder = folder.path() + "_private/";
  fs::create_directories(private_folder);
  std::vector<std::string> keys(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own element of keys, so the threads share no result.
  for (auto& key : keys) threads.emplace_back([&] { key = TokenKey(private_folder); });
  for (auto& thread : threads) thread.join();
  for (const auto& key : keys) EXPECT_EQ(key, keys[0]);
  EXPECT_EQ(keys[0].size(), 32u);

  struct stat info {};
  ASSERT_EQ(stat((private_folder + "token.key").c_str(), &info), 0);
  // The mask keeps only the permission bits, so the check is owner read and write only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(private_folder), fs::directory_iterator()), 1)
      << "no temporary files left";

  // A 5-byte file stands for a key of the wrong length.
  folder.Write("_private/token.key", "short");
  EXPECT_THROW(TokenKey(private_folder), std::runtime_error);
}

}  // namespace
}  // namespace frame
