/*
 * Tests the audit view, which reads tab-separated trail lines from rotated files with the older
 * file first. MakeAuditFilter builds a validated filter, and MatchingLines keeps the lines that
 * pass it. PageOf splits the kept lines into pages counted from the newest. AuditCsv and
 * AuditTableRows render rows, and a chain check passed to the table marks the line it names as
 * broken. ChainWords puts that check into a sentence.
 */
#include "monitor/audit_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/text.h"

namespace monitor {
namespace {

// One trail line with a stand-in hash.
std::string Line(std::string time, std::string user, std::string action, std::string mailbox,
                 std::string verdict = "+OK", std::string detail = "") {
  // Fields in order: time, user, remote, action, mailbox, outcome, detail, and a 64-character
  // final field that none of the renderings show.
  return time + "\t" + user + "\t10.0.0.1\t" + action + "\t" + mailbox + "\t" + verdict + "\t" +
         detail + "\t" + std::string(64, 'a') + "\n";
}

// The mailbox field of each line kept, in the order given.
std::vector<std::string> Mailboxes(const std::vector<AuditLine>& lines) {
  std::vector<std::string> out;
  // Each kept line is parsed again to read its mailbox field.
  for (const AuditLine& line : lines) out.emplace_back(ParseAuditRow(line.text).mailbox);
  return out;
}

// Two files as rotation leaves them: the older one is read first.
std::vector<frame::AuditFile> Trail() {
  // MatchingLines returns lines in file order, so the unfiltered case lists a to e.
  return {{"audit.log.1", Line("2026-11-30 23:59:59", "manager", "create", "a@x.org") +
                              Line("2026-12-01 00:00:00", "Alice@x.org", "logon", "b@x.org",
                                   "refused: pass phrase not accepted")},
          {"audit.log", Line("2026-12-01 10:00:00", "manager", "factor reset", "c@x.org") +
                            Line("2026-12-02 08:00:00", "bob@x.org", "page refused", "d@x.org") +
                            Line("2026-12-03 00:00:00", "manager", "update", "e@x.org")}};
}

TEST(AuditViewTest, FiltersByUserMailboxActionAndDays) {
  struct Case {
    const char* user;
    const char* mailbox;
    const char* action;
    const char* from;
    const char* to;
    std::vector<std::string> kept;
  };
  // User, mailbox and action match case-insensitively anywhere in the field. Dates compare the day
  // of the time field, and both ends are inclusive.
  const Case cases[] = {
      {"", "", "", "", "", {"a@x.org", "b@x.org", "c@x.org", "d@x.org", "e@x.org"}},
      {"alice", "", "", "", "", {"b@x.org"}},  // any case, anywhere in the value
      {"", "E@X", "", "", "", {"e@x.org"}},
      {"", "", "factor", "", "", {"c@x.org"}},
      {"manager", "", "", "2026-12-01", "", {"c@x.org", "e@x.org"}},
      {"", "", "", "2026-12-01", "2026-12-02", {"b@x.org", "c@x.org", "d@x.org"}},  // inclusive
      {"", "", "", "2026-12-04", "", {}},
      {"nobody", "", "", "", "", {}},
  };
  const auto trail = Trail();
  for (const Case& c : cases) {
    const auto filter = MakeAuditFilter(c.user, c.mailbox, c.action, c.from, c.to);
    ASSERT_TRUE(filter) << filter.error();
    EXPECT_EQ(Mailboxes(MatchingLines(trail, *filter)), c.kept)
        << c.user << "|" << c.mailbox << "|" << c.action << "|" << c.from << "|" << c.to;
  }
  // Text that overlaps itself: a partial match must not hide a later start.
  const std::vector<frame::AuditFile> overlapping{
      {"audit.log", Line("2026-12-01 10:00:00", "aaAB@x.org", "logon", "1") +
                        Line("2026-12-01 10:00:00", "ababac", "logon", "2") +
                        Line("2026-12-01 10:00:00", "abab", "logon", "3")}};
  // "aab" occurs in "aaAB" only after a false start at the first 'a'. Matching must retry from the
  // next position rather than skipping past the partial match.
  EXPECT_EQ(Mailboxes(MatchingLines(overlapping, *MakeAuditFilter("aab", "", "", "", ""))),
            std::vector<std::string>{"1"});
  // "ABAC" matches "ababac" only after a false start at the first "ab". "abab" never contains it.
  EXPECT_EQ(Mailboxes(MatchingLines(overlapping, *MakeAuditFilter("ABAC", "", "", "", ""))),
            std::vector<std::string>{"2"});
  // A date must be yyyy-mm-dd with two-digit month and day; the error names the field.
  EXPECT_EQ(MakeAuditFilter("", "", "", "1.12.2026", "").error(), "From: a date yyyy-mm-dd");
  EXPECT_EQ(MakeAuditFilter("", "", "", "", "2026-12-1").error(), "To: a date yyyy-mm-dd");
}

TEST(AuditViewTest, PagesGoFromTheNewest) {
  std::string text;
  for (int i = 0; i < 450; ++i)
    text += Line("2026-12-01 10:00:00", "u", "logon", std::to_string(i));
  const std::vector<frame::AuditFile> files{{"audit.log", text}};
  // A default filter keeps every line.
  const auto lines = MatchingLines(files, {});
  ASSERT_EQ(lines.size(), 450u);
  struct Case {
    std::size_t asked, page, rows, first;
    const char* newest;
  };
  // There are 450 lines at 200 per page, so 3 pages. Page 1 holds rows 201 to 400 counted from the
  // newest, so its newest mailbox is 449 - 200 = 249. Asking for page 99 clamps to the last page.
  for (const Case& c : {Case{0, 0, 200, 1, "449"}, Case{1, 1, 200, 201, "249"},
                        Case{2, 2, 50, 401, "49"}, Case{99, 2, 50, 401, "49"}}) {
    const AuditPage page = PageOf(lines, c.asked, 200);
    EXPECT_EQ(page.pages, 3u);
    EXPECT_EQ(page.page, c.page);
    EXPECT_EQ(page.first, c.first);
    ASSERT_EQ(page.rows.size(), c.rows);
    EXPECT_EQ(page.rows.front().mailbox, c.newest);
    // The oldest row on a page is 449 - (first - 1) - (rows - 1); for page 0 that is 449 - 0 - 199
    // = 250.
    EXPECT_EQ(page.rows.back().mailbox, std::to_string(449 - c.first + 1 - c.rows + 1));
  }
  // With no lines there is still one page, page 0, with no rows.
  const AuditPage empty = PageOf({}, 5, 200);
  EXPECT_EQ(empty.pages, 1u);
  EXPECT_EQ(empty.page, 0u);
  EXPECT_TRUE(empty.rows.empty());
}

TEST(AuditViewTest, CsvQuotesAndDisarmsFormulas) {
  const std::string text =
      Line("2026-12-01 10:00:00", "=HYPERLINK(\"x\")", "logon", "", "refused, twice") +
      Line("2026-12-01 11:00:00", "-", "update", "a@x.org", "+OK done", "Name,Fax");
  const std::vector<frame::AuditFile> files{{"audit.log", text}};
  // Rows come out newest first, without the final field. Fields with a comma or quote are quoted,
  // and inner quotes are doubled. Fields starting with '=' or '+' get a leading apostrophe and are
  // quoted. A lone "-" is left as it is.
  EXPECT_EQ(AuditCsv(MatchingLines(files, {})),
            "time,user,remote,action,mailbox,outcome,detail\r\n"
            "2026-12-01 11:00:00,-,10.0.0.1,update,a@x.org,\"'+OK done\",\"Name,Fax\"\r\n"
            "2026-12-01 10:00:00,\"'=HYPERLINK(\"\"x\"\")\",10.0.0.1,logon,,\"refused, "
            "twice\",\r\n");
}

TEST(AuditViewTest, RowsAreEscapedAndShortLinesKeepTheirFields) {
  const std::string line =
      Line("2026-12-01 10:00:00", "<b>x</b>", "update", "a@x.org", "+OK", "Name & Fax");
  // Parsing must also work on a line without its LF.
  const std::string_view without_lf(line.data(), line.size() - 1);
  // The second row has only two fields; the missing ones render as empty cells.
  const AuditRow rows[] = {ParseAuditRow(without_lf),
                           ParseAuditRow("2026-12-01 10:00:00\tmanager")};
  // All text is HTML-escaped. A non-empty detail appears under the mailbox in a note span.
  EXPECT_EQ(AuditTableRows(rows, {}),
            "<tr><td>2026-12-01 10:00:00</td><td>&lt;b&gt;x&lt;/b&gt;</td><td>10.0.0.1</td>"
            "<td>update</td><td>a@x.org<br><span class=\"note\">Name &amp; Fax</span></td>"
            "<td>+OK</td></tr>\n"
            "<tr><td>2026-12-01 10:00:00</td><td>manager</td><td></td><td></td><td></td>"
            "<td></td></tr>\n");
}

// The row the chain check names is marked, by file and line: the first
// line of audit.log, not that of audit.log.1.
TEST(AuditViewTest, TheBrokenLineIsMarked) {
  const auto trail = Trail();
  frame::AuditChainCheck check;
  check.state = frame::AuditChainState::kBroken;
  check.file = "audit.log";
  check.line = 1;
  const std::string rows = AuditTableRows(PageOf(MatchingLines(trail, {}), 0, 10).rows, check);
  EXPECT_EQ(text::CountOf(rows, "<tr class=\"broken\">"), 1) << rows;
  EXPECT_NE(rows.find("<tr class=\"broken\"><td>2026-12-01 10:00:00<br><strong>chain breaks "
                      "here</strong></td><td>manager</td><td>10.0.0.1</td><td>factor reset</td>"),
            std::string::npos)
      << rows;
}

TEST(AuditViewTest, ChainInWords) {
  frame::AuditChainCheck check;
  check.chained_lines = 12;
  // A default check reads as intact and reports the number of chained lines.
  EXPECT_EQ(ChainWords(check), "Intact: 12 lines checked.");
  check.state = frame::AuditChainState::kBroken;
  check.file = "audit.log.1";
  check.line = 7;
  check.how = frame::AuditBreak::kInserted;
  EXPECT_EQ(ChainWords(check),
            "Broken at audit.log.1 line 7: inserted or moved here. The lines after it are not "
            "checked.");
}

}  // namespace
}  // namespace monitor
