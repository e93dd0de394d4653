// A scratch accounts folder and the settings that point at it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "accounts/client_info.h"

namespace accounts {

// Each test gets its own folder from mkdtemp under the test temp dir, which TearDown removes
// whole; settings_ point the accounts folder at its "mailboxes/" subfolder, which SetUp does not
// create.
class AccountFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "accounts_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern + "/";
    settings_.accounts_folder = root_ + "mailboxes/";
    settings_.default_domain = "home.example";
    settings_.server_address = "10.0.0.1";
    settings_.receive_port = 21025;
    settings_.client_port = 21110;
    settings_.server_description = "Home - Server";
    // A fixed clock, so anything stamped "now" carries a value a test can predict, as the
    // LastUpdate check against FormatTime(1700000000) relies on.
    settings_.now = [] { return std::time_t{1700000000}; };
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  static void WriteFile(const std::string& path, const std::string& bytes) {
    // Missing parent folders are created first, so a test can write straight into an account
    // folder that does not exist yet.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string root_;
  AccountSettings settings_;
};

}  // namespace accounts
