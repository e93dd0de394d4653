#include "frame/audit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace frame {
namespace {

DateTime Noon() { return *EncodeDateTime({2026, 12, 1, 12, 30, 5, 0}); }

TEST(AuditTest, OneCleanLinePerEntry) {
  AuditEntry entry{
      "manager",      "10.0.0.1", "update", "jo@example.org", "+OK done\r\nforged\tline",
      "Name delivery"};
  EXPECT_EQ(AuditLine(Noon(), entry),
            "2026-12-01 12:30:05\tmanager\t10.0.0.1\tupdate\tjo@example.org\t+OK done  forged "
            "line\tName delivery\n");
  entry.verdict = std::string(1000, 'x');
  EXPECT_EQ(AuditLine(Noon(), entry).size(),
            std::string("2026-12-01 12:30:05\tmanager\t10.0.0.1\tupdate\tjo@example.org\t\tName "
                        "delivery\n")
                    .size() +
                kMaxAuditField);
}

TEST(AuditTest, AppendsToTheTrail) {
  const std::filesystem::path folder =
      std::filesystem::path(testing::TempDir()) / "audit_test_private";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string prefix = folder.string() + "/";
  ASSERT_TRUE(AppendAudit(prefix, Noon(), {"manager", "h", "create", "a@b.c", "+OK", ""}));
  ASSERT_TRUE(AppendAudit(prefix, Noon(), {"manager", "h", "delete", "a@b.c", "+OK", ""}));
  std::ifstream file(folder / "audit.log");
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_EQ(content.str(),
            "2026-12-01 12:30:05\tmanager\th\tcreate\ta@b.c\t+OK\t\n"
            "2026-12-01 12:30:05\tmanager\th\tdelete\ta@b.c\t+OK\t\n");
  EXPECT_FALSE(AppendAudit(prefix + "missing/", Noon(), {}));
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace frame
