// Bulk import: mailboxes created from a CSV file (RFC 4180, UTF-8), one
// "crea" per row. The pure pieces live here (the file's reading, the checks
// of each row, the passwords, the result file), so that each rule can be
// tested without a server; the action is in import_action.cc. The file's
// form, the checks and the limits are described in docs/import.md.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "mailbox/commands.h"

namespace mailbox {

// One data row of an import file.
struct ImportRow {
  std::size_t number = 0;  // the record's place in the file, the header being 1
  std::size_t fields = 0;  // how many fields the record had
  std::string address;
  std::string name;
  std::string type;
  std::string delivery;
  std::string password;  // empty: one is generated
};

enum class ImportFileError {
  kEmpty,          // no header row
  kMalformed,      // not RFC 4180 (a stray or unclosed quote): `row`
  kMissingColumn,  // the header lacks `column`
  kUnknownColumn,  // the header names `column`, which is not one of ours
  kDoubleColumn,   // the header names `column` twice
  kTooManyRows,    // more data rows than the limit
};

struct ImportFileProblem {
  ImportFileError error;
  std::size_t row = 0;
  std::string column;
};

// A file read: its header's number of fields, and its data rows.
struct ImportFile {
  std::size_t columns = 0;
  std::vector<ImportRow> rows;
};

// Why the file is refused, in words (not escaped). `max_rows`: the limit
// that kTooManyRows passed.
std::string ImportFileErrorText(const ImportFileProblem& problem, std::size_t max_rows);

// The header and data rows of `csv`: a header row naming the columns "address",
// "name", "type", "delivery" and optionally "password" (any order, any
// case), then one record per mailbox. Records end at CR LF, LF or CR; a
// quoted field may hold commas, line ends and doubled quotes; empty lines
// are skipped; a UTF-8 byte order mark at the start is dropped. Linear in
// `csv`; more than `max_rows` data rows are refused without keeping them.
[[nodiscard]] std::expected<ImportFile, ImportFileProblem> ParseImportCsv(std::string_view csv,
                                                                          std::size_t max_rows);

// The client type number of an import row's "type": a number 1 to 10, or a
// client type's name (Lite, Inbound, Zovodez, Email, Quorvel, PKI ONLY) in
// any case; 0 when it is neither. Type 2 (a remote server) reads as 2:
// the check refuses it by name.
int ImportTypeNumber(std::string_view type);

// What the dry run and the run found for a row before anything is sent:
// empty when it may be sent, else why not, in words (not escaped).
using RowRefusal = std::string;

// The refusal, if any, of each row in order. `existing`: the addresses the
// manager server lists, lower case. `header_fields`: the header's number of
// fields, which every row must have too.
std::vector<RowRefusal> CheckImportRows(const std::vector<ImportRow>& rows,
                                        const std::unordered_set<std::string>& existing,
                                        std::size_t header_fields);

// The "crea" line of a row that passed its checks, with `password` as its
// e-mail password. Error: the field that cannot be sent (as CreateCommand).
[[nodiscard]] std::expected<std::string, std::string> ImportCreateCommand(
    const ImportRow& row, std::string_view password);

// A new password from the secure random source: 16 characters from
// letters and digits without the look-alikes (0 O o 1 l I).
std::string GeneratePassword();

// What became of one row in the run.
enum class RowOutcome {
  kCreated,   // the server said "+OK"
  kRefused,   // the server refused it: `text` is its reason
  kNotSent,   // a check refused it: `text` says why
  kNoAnswer,  // sent, but no answer came (the link broke or went silent)
  kNotTried,  // the run stopped before it
};

struct RowResult {
  RowOutcome outcome = RowOutcome::kNotTried;
  std::string text;      // the reason, for kRefused and kNotSent
  std::string password;  // generated for this row (empty when the file gave one)
};

// Sends one "crea" line on a conversation of its own (open, logon, the
// line, its reply, "quit") and gives the server's reply line; error: why no
// reply came, in words ("opening failed: ...", "read failed: ..."). A
// conversation per command is the manager link's form; a server need not
// take a second command on one.
using CreateExchange =
    std::function<std::expected<std::string, std::string>(std::string_view line)>;

// The run: one "crea" per row whose refusal is empty, in file order, each
// with the row's password or a generated one. `may_start()` is asked
// before each; once it says no, that row and every later one is kNotTried
// (rows a check refused stay kNotSent). A row whose reply does not come is
// kNoAnswer and ends the run the same way: a server that has stopped
// answering is not sent more. `record(row, verdict)` is called for each row
// sent, with the server's reply or why none came (for the audit trail;
// never a password).
std::vector<RowResult> RunImport(
    const CreateExchange& exchange, const std::vector<ImportRow>& rows,
    const std::vector<RowRefusal>& refusals, const std::function<bool()>& may_start,
    const std::function<void(const ImportRow&, std::string_view verdict)>& record);

// The outcome in words, as the page and the result file give it.
std::string RowResultText(const RowResult& result);

// The result file (RFC 4180, CR LF): "address,result,password", then one
// record per row in file order; the password column holds the generated
// passwords of created rows only.
std::string ResultCsv(const std::vector<ImportRow>& rows, const std::vector<RowResult>& results);

}  // namespace mailbox
