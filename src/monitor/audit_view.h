// The audit trail as the manager reads it: its lines split into fields,
// chosen by a filter, a page at a time newest first, and as CSV.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/audit.h"

namespace monitor {

// One entry's fields, viewing the trail's text (the hash left out), and
// where it stands (when known).
struct AuditRow {
  std::string_view time, user, remote, action, mailbox, verdict, detail;
  std::string_view file;
  std::size_t number = 0;  // 1-based line number in `file`
};

// A line of the trail (without its LF) and where it stands.
struct AuditLine {
  std::string_view text;
  std::string_view file;
  std::size_t number = 0;
};

// The fields of `line`; those a short line lacks are empty.
[[nodiscard]] AuditRow ParseAuditRow(std::string_view line);

// What the page shows. Text values match anywhere, ignoring case; dates
// (yyyy-mm-dd, inclusive) bound the entry's day; an empty value matches all.
struct AuditFilter {
  std::string user, mailbox, action;
  std::string from, to;
};

// The filter from the page's fields, or the message that names the field
// that cannot be used.
[[nodiscard]] std::expected<AuditFilter, std::string> MakeAuditFilter(std::string_view user,
                                                                      std::string_view mailbox,
                                                                      std::string_view action,
                                                                      std::string_view from,
                                                                      std::string_view to);

// The lines of `files` (oldest file first) that `filter` keeps, oldest
// first: one pass, linear in the files (text found by Knuth-Morris-Pratt),
// one view per line kept.
[[nodiscard]] std::vector<AuditLine> MatchingLines(std::span<const frame::AuditFile> files,
                                                   const AuditFilter& filter);

// Page `page` (0: the newest) of `lines` at `per_page` lines, newest first;
// a page past the last is the last.
struct AuditPage {
  std::vector<AuditRow> rows;
  std::size_t page = 0;
  std::size_t pages = 1;  // at least one, empty or not
  std::size_t first = 0;  // 1-based number of the first row among all kept, newest first
};
[[nodiscard]] AuditPage PageOf(std::span<const AuditLine> lines, std::size_t page,
                               std::size_t per_page);

// All of `lines`, newest first, as CSV (RFC 4180: CRLF, a header record,
// fields quoted when they hold a comma, quote or line break). A field that
// a spreadsheet would take for a formula (=, +, - or @ before more text)
// gets a leading apostrophe, as any logon attempt can put text in the trail.
[[nodiscard]] std::string AuditCsv(std::span<const AuditLine> lines);

// The table rows of the page, escaped; the row where `check` finds the
// chain broken is marked (class "broken", "chain breaks here").
[[nodiscard]] std::string AuditTableRows(std::span<const AuditRow> rows,
                                         const frame::AuditChainCheck& check);

// The chain check in words, e.g. "Intact: 12 lines checked." or "Broken
// at audit.log line 7: changed, or a line before it removed. ...".
[[nodiscard]] std::string ChainWords(const frame::AuditChainCheck& check);

}  // namespace monitor
