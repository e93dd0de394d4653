/*
 * Tests the audit trail. AuditLine turns an entry into one tab-separated line. AppendAudit adds
 * that line to audit.log with a TAB and 64 hex digits that chain it to the line before, and moves
 * the file to audit.log.1 once it passes a byte size. CheckAuditChain walks the files and reports
 * where and how the chain breaks. Lines and Joined split a trail into lines and write it back, so
 * a test can edit it by hand between appending and checking. Every append uses the Noon timestamp,
 * so each line body can be predicted exactly.
 */
#include "frame/audit.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "temp_folder.h"

namespace frame {
namespace {

using frame_test::TempFolder;

// A fixed time, 2026-12-01 12:30:05, so every written line starts with the same 19 characters; the
// dereference relies on EncodeDateTime accepting these parts.
DateTime Noon() { return *EncodeDateTime({2026, 12, 1, 12, 30, 5, 0}); }

// Splits at each newline and drops the newlines. A final newline adds no empty entry, because
// start then equals size, so "a\nb\n" gives {"a", "b"}.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The inverse of Lines for a trail that ends every line with a newline: {"a", "b"} becomes
// "a\nb\n", the form the audit files are written in.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The line without its hash.
std::string Body(const std::string& line) { return line.substr(0, line.rfind('\t')); }

// 1 << 20 is 1048576 bytes, far above what these tests write, so trails appended with it stay in
// the single file audit.log.
constexpr std::size_t kRotate = 1u << 20;

void AppendNumbered(const std::string& folder, int count, std::size_t rotate_bytes = kRotate) {
  for (int i = 0; i < count; ++i) {
    AuditEntry entry{"manager", "10.0.0.1", "update", "m", "+OK", "Name"};
    entry.mailbox.append(std::to_string(i)).append("@b.c");
    ASSERT_TRUE(AppendAudit(folder, Noon(), entry, rotate_bytes));
  }
}

// CR, LF and TAB in a field each become a space, so "+OK done\r\nforged\tline" reads "+OK done
// forged line" and cannot start a new line or add a column. A 1000-character verdict adds exactly
// kMaxAuditField characters to the line, so each field is cut to that length.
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

TEST(AuditTest, AppendsChainedLines) {
  TempFolder folder;
  ASSERT_TRUE(AppendAudit(folder.path(), Noon(), {"manager", "h", "create", "a@b.c", "+OK", ""}, kRotate));
  ASSERT_TRUE(AppendAudit(folder.path(), Noon(), {"manager", "h", "delete", "a@b.c", "+OK", ""}, kRotate));
  const auto lines = Lines(folder.Read("audit.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Body(lines[0]), "2026-12-01 12:30:05\tmanager\th\tcreate\ta@b.c\t+OK\t");
  EXPECT_EQ(Body(lines[1]), "2026-12-01 12:30:05\tmanager\th\tdelete\ta@b.c\t+OK\t");
  // The difference between the stored line and its body is the hash column added by AppendAudit.
  EXPECT_EQ(lines[0].size() - Body(lines[0]).size(), 65u) << "TAB and 64 hex digits";
  const AuditChainCheck check = CheckAuditChain(folder.path());
  EXPECT_EQ(check.state, AuditChainState::kIntact);
  EXPECT_EQ(check.chained_lines, 2u);
  // Appending into a folder path that does not exist reports false.
  EXPECT_FALSE(AppendAudit(folder.path() + "missing/", Noon(), {}, kRotate));
}

// Each way of editing the trail by hand is found at the first line it
// breaks.
TEST(AuditTest, TamperingBreaksTheChainWhereItHappened) {
  // One hand edit of a five-line trail, the 1-based line where the check should stop, and the kind
  // of break it should report.
  struct Case {
    const char* name;
    std::function<void(std::vector<std::string>&)> edit;
    std::size_t broken_line;
    AuditBreak how;
  };
  const Case cases[] = {
      {"changed", [](auto& l) { l[2].replace(l[2].find("m2@"), 3, "m9@"); }, 3,
       AuditBreak::kChanged},
      {"removed", [](auto& l) { l.erase(l.begin() + 2); }, 3, AuditBreak::kChanged},
      {"inserted", [](auto& l) { l.insert(l.begin() + 1, l[3]); }, 2, AuditBreak::kInserted},
      {"reordered", [](auto& l) { std::swap(l[1], l[2]); }, 2, AuditBreak::kInserted},
      {"unchained line inserted", [](auto& l) { l.insert(l.begin() + 4, Body(l[0])); }, 5,
       AuditBreak::kNoHash},
      {"hash replaced", [](auto& l) { l[1] = Body(l[1]) + "\t" + std::string(64, '0'); }, 2,
       AuditBreak::kChanged},
      {"last hash recomputed without the key",
       [](auto& l) { l[4] = Body(l[4]) + "\t" + std::string(64, '0'); }, 5, AuditBreak::kUnknown},
  };
  // Each case starts in a fresh folder with five chained lines, writes the edited lines back and
  // expects the break in audit.log itself.
  for (const Case& c : cases) {
    TempFolder folder;
    AppendNumbered(folder.path(), 5);
    auto lines = Lines(folder.Read("audit.log"));
    c.edit(lines);
    folder.Write("audit.log", Joined(lines));
    const AuditChainCheck check = CheckAuditChain(folder.path());
    EXPECT_EQ(check.state, AuditChainState::kBroken) << c.name;
    EXPECT_EQ(check.file, "audit.log") << c.name;
    EXPECT_EQ(check.line, c.broken_line) << c.name;
    EXPECT_EQ(check.how, c.how) << c.name;
  }
}

// Lines written before the trail was chained may open it; the chain goes on
// after them.
TEST(AuditTest, UnchainedLinesMayOnlyOpenTheTrail) {
  TempFolder folder;
  // One hashless line written first; the two appended after it chain on from it. An unchained line
  // after chained ones is instead reported as kNoHash.
  folder.Write("audit.log", "2026-11-30 10:00:00\tmanager\th\tcreate\told@b.c\t+OK\t\n");
  AppendNumbered(folder.path(), 2);
  const AuditChainCheck check = CheckAuditChain(folder.path());
  EXPECT_EQ(check.state, AuditChainState::kIntact);
  EXPECT_EQ(check.unchained_lines, 1u);
  EXPECT_EQ(check.chained_lines, 2u);
}

// The rotated trail carries its last hash into the new one; the chain is
// checked across both, and a change in the older file is still found.
TEST(AuditTest, RotationContinuesTheChain) {
  TempFolder folder;
  // With a 500-byte limit, six lines force a rotation to audit.log.1. The new file opens with a
  // rotate line that has an empty mailbox, the verdict "continued" and a detail naming
  // audit.log.1.
  AppendNumbered(folder.path(), 6, /*rotate_bytes=*/500);
  ASSERT_TRUE(folder.Exists("audit.log.1"));
  const auto current = Lines(folder.Read("audit.log"));
  ASSERT_FALSE(current.empty());
  EXPECT_NE(current[0].find("\trotate\t\tcontinued\tcontinues audit.log.1 after "),
            std::string::npos);
  EXPECT_EQ(CheckAuditChain(folder.path()).state, AuditChainState::kIntact);

  auto older = Lines(folder.Read("audit.log.1"));
  older.pop_back();
  folder.Write("audit.log.1", Joined(older));
  const AuditChainCheck check = CheckAuditChain(folder.path());
  EXPECT_EQ(check.state, AuditChainState::kBroken);
  EXPECT_EQ(check.file, "audit.log");
  EXPECT_EQ(check.line, 1u) << "the carried hash no longer meets the older file's end";
  EXPECT_EQ(check.how, AuditBreak::kNotCarried);
}

// Appends from anyone (failed logons included) cannot fill the disk: the
// trail is two files, each near the rotation size.
TEST(AuditTest, RotationBoundsTheTrail) {
  TempFolder folder;
  // Sixty lines of over 400 bytes against a 2000-byte limit rotate many times, yet each file stays
  // below the limit plus one line.
  constexpr std::size_t kSmall = 2000;
  AuditEntry entry{std::string(400, 'u'), "10.0.0.9", "logon", "", "refused", ""};
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(AppendAudit(folder.path(), Noon(), entry, kSmall));
  // The longest stored line is the formatted entry plus 65 characters: a TAB and 64 hex digits.
  const std::size_t longest = AuditLine(Noon(), entry).size() + 65;
  EXPECT_LT(folder.Read("audit.log").size(), kSmall + longest);
  EXPECT_LT(folder.Read("audit.log.1").size(), kSmall + longest);
  EXPECT_EQ(CheckAuditChain(folder.path()).state, AuditChainState::kIntact);
}

// Concurrent requests each append whole lines, and every line chains to the
// one before it.
TEST(AuditTest, ParallelWritersKeepTheChain) {
  TempFolder folder;
  std::vector<std::thread> writers;
  // 8 writers times 25 entries gives 200 lines. That count shows no append was lost or merged. An
  // intact chain over all 200 shows that no two appends chained to the same earlier line, even
  // though the mailboxes repeat across threads.
  for (int i = 0; i < 8; ++i) writers.emplace_back([&] { AppendNumbered(folder.path(), 25); });
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(Lines(folder.Read("audit.log")).size(), 200u);
  const AuditChainCheck check = CheckAuditChain(folder.path());
  EXPECT_EQ(check.state, AuditChainState::kIntact) << check.file << ":" << check.line;
  EXPECT_EQ(check.chained_lines, 200u);
}

}  // namespace
}  // namespace frame
