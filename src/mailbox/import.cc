/*
 * Reads a bulk-import CSV into rows, checks each row, sends one create command per accepted row
 * and writes a result CSV. ParseImportCsv feeds the text in pieces to a CsvParser, whose OnField
 * and OnRecordEnd callbacks fill one shared CsvState. The first record goes to ReadHeader, which
 * maps column names to field indexes, and each later record goes through RowOf. CheckImportRows
 * then gives one refusal per row, and RunImport sends the unrefused rows through CreateRow until a
 * reply fails or may_start says no. RowResultText and ResultCsv turn the outcomes into text.
 */
#include "mailbox/import.h"

#include <csv.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>

#include "accounts/client_info.h"
#include "manager/session.h"
#include "text/text.h"

namespace mailbox {
namespace {

// This order is shared by kColumnNames and RowOf's targets, and kPassword must stay last, because
// ReadHeader's required-column loop stops before it.
enum Column { kAddress, kName, kType, kDelivery, kPassword, kColumnCount };
constexpr std::array<std::string_view, kColumnCount> kColumnNames = {"address", "name", "type",
                                                                     "delivery", "password"};
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// The file is handed to the reader in pieces, so that a file past the row
// limit stops within one piece of the limit instead of at its end.
constexpr std::size_t kPiece = 64 * 1024;

// What the reader's callbacks build: the header's columns, then the rows.
struct CsvState {
  // Data rows kept; a further data record after this many sets kTooManyRows instead of being
  // stored.
  std::size_t max_rows = 0;
  std::size_t records = 0;                // ended so far, the header included
  std::vector<std::string> fields;        // the first few of the record being read
  std::size_t field_count = 0;            // all of the record being read
  std::size_t columns = 0;                // the header's fields
  std::array<int, kColumnCount> where{};  // field index of each column; -1: absent
  std::vector<ImportRow> rows;
  std::optional<ImportFileProblem> problem;
};

void OnField(void* bytes, std::size_t size, void* data) {
  auto* state = static_cast<CsvState*>(data);
  // Once a problem is set, every later field and record is ignored, and ParseImportCsv feeds no
  // further piece.
  if (state->problem) return;
  ++state->field_count;
  // No header of ours has more fields than there are columns, so one more
  // is enough to refuse it: a record of a million commas costs a count, not
  // a million strings.
  if (state->fields.size() <= kColumnCount) {
    state->fields.emplace_back(static_cast<const char*>(bytes), size);
  }
}

// Names match after trimming and lower-casing. An unknown name is reported as written, and a
// repeated one in its normalized form. Both are reported at row 1.
std::optional<ImportFileProblem> ReadHeader(CsvState& state) {
  state.where.fill(-1);
  for (std::size_t i = 0; i < state.fields.size(); ++i) {
    const std::string name = text::LowerCase(text::Trim(state.fields[i]));
    const auto known = std::find(kColumnNames.begin(), kColumnNames.end(), name);
    if (known == kColumnNames.end()) {
      return ImportFileProblem{ImportFileError::kUnknownColumn, 1, state.fields[i]};
    }
    int& place = state.where[known - kColumnNames.begin()];
    if (place >= 0) return ImportFileProblem{ImportFileError::kDoubleColumn, 1, name};
    place = static_cast<int>(i);
  }
  // The loop stops before kPassword, so password is the only column the header may leave out.
  for (int column = kAddress; column < kPassword; ++column) {
    if (state.where[column] < 0) {
      return ImportFileProblem{ImportFileError::kMissingColumn, 1,
                               std::string(kColumnNames[column])};
    }
  }
  // This takes field_count, the full count, not the stored fields, because CheckImportRows
  // compares each row against it.
  state.columns = state.field_count;
  return std::nullopt;
}

// number is the running record count, already incremented, so the first data row is 2. A column
// whose index lies past the row's stored fields stays empty; a short row is then refused by its
// field count.
ImportRow RowOf(CsvState& state) {
  ImportRow row;
  row.number = state.records;
  row.fields = state.field_count;
  std::string* const targets[kColumnCount] = {&row.address, &row.name, &row.type, &row.delivery,
                                              &row.password};
  for (int column = 0; column < kColumnCount; ++column) {
    const int at = state.where[column];
    if (at >= 0 && static_cast<std::size_t>(at) < state.fields.size()) {
      *targets[column] = std::move(state.fields[at]);
    }
  }
  return row;
}

// With max_rows 2, records 2 and 3 are kept and record 4 sets kTooManyRows with row 4.
void OnRecordEnd(int, void* data) {
  auto* state = static_cast<CsvState*>(data);
  if (state->problem) return;
  ++state->records;
  if (state->records == 1) {
    state->problem = ReadHeader(*state);
  } else if (state->rows.size() == state->max_rows) {
    state->problem = ImportFileProblem{ImportFileError::kTooManyRows, state->records, {}};
  } else {
    state->rows.push_back(RowOf(*state));
  }
  // Both are reset after every record, so each record starts its own count and its own stored
  // fields.
  state->fields.clear();
  state->field_count = 0;
}

// The parser of libcsv, freed on every path.
class CsvParser {
 public:
  CsvParser() {
    // Strict: a quote that RFC 4180 does not allow where it stands, or a
    // quoted field that never closes, is an error, not a guess.
    csv_init(&parser_, CSV_STRICT | CSV_STRICT_FINI);
  }
  ~CsvParser() { csv_free(&parser_); }
  CsvParser(const CsvParser&) = delete;
  CsvParser& operator=(const CsvParser&) = delete;

  // False when the reader met an error.
  bool Parse(std::string_view bytes, CsvState& state) {
    // csv_parse returns how many bytes it consumed; fewer than given means the strict parser hit
    // an error.
    return csv_parse(&parser_, bytes.data(), bytes.size(), OnField, OnRecordEnd, &state) ==
           bytes.size();
  }
  bool Finish(CsvState& state) {
    return csv_fini(&parser_, OnField, OnRecordEnd, &state) == CSV_SUCCESS;
  }

 private:
  csv_parser parser_{};
};

// The names accepted for the client types a file may ask for.
int TypeByName(std::string_view type) {
  // Matches the names of types 1 to 7 case-insensitively; numbers are handled first by
  // ImportTypeNumber.
  for (int number = 1; number <= 7; ++number) {
    if (text::SameText(accounts::ClientTypeName(number), type)) return number;
  }
  return 0;
}

// Why `row`'s own values cannot be sent, or empty.
std::string ValueRefusal(const ImportRow& row) {
  if (row.address.empty()) return "the address is empty";
  if (const std::string why = RefusedCharacter(row.address, ValueRule::kAccountName);
      !why.empty()) {
    return "the address holds " + why;
  }
  // The address must equal what ExtractAddress takes out of it, compared in lower case, so
  // surrounding text makes it fail.
  if (text::LowerCase(text::ExtractAddress(row.address)) != text::LowerCase(row.address)) {
    return "\"" + row.address + "\" is not a mailbox address (name@domain.example)";
  }
  const int type = ImportTypeNumber(row.type);
  if (type == kRemoteServerType) return "type 2 (Remote) is not supported";
  if (type == 0) {
    return "the type \"" + row.type +
           "\" is not a client type (1, 3 to 10, Lite, Inbound, Zovodez, Email, Quorvel, "
           "PKI ONLY)";
  }
  const std::pair<std::string_view, const std::string*> quoted[] = {
      {"name", &row.name}, {"delivery", &row.delivery}, {"password", &row.password}};
  for (const auto& [column, value] : quoted) {
    if (const std::string why = RefusedCharacter(*value, ValueRule::kQuoted); !why.empty()) {
      return "the " + std::string(column) + " holds " + why;
    }
  }
  return {};
}

}  // namespace

// A value outside the enum falls through to an empty string.
std::string ImportFileErrorText(const ImportFileProblem& problem, std::size_t max_rows) {
  switch (problem.error) {
    case ImportFileError::kEmpty:
      return "The file is empty: it needs a header row (address,name,type,delivery) and a "
             "row per mailbox.";
    case ImportFileError::kMalformed:
      return "The file is not CSV as RFC 4180 writes it: row " + std::to_string(problem.row) +
             " holds a quote that does not open or close a quoted field.";
    case ImportFileError::kMissingColumn:
      return "The header row lacks the column \"" + problem.column + "\".";
    case ImportFileError::kUnknownColumn:
      return "The header row names the column \"" + problem.column +
             "\", which is none of address, name, type, delivery, password.";
    case ImportFileError::kDoubleColumn:
      return "The header row names the column \"" + problem.column + "\" twice.";
    case ImportFileError::kTooManyRows:
      return "The file holds more than " + std::to_string(max_rows) +
             " mailboxes; split it into files of at most that many rows.";
  }
  return {};
}

std::expected<ImportFile, ImportFileProblem> ParseImportCsv(std::string_view csv,
                                                            std::size_t max_rows) {
  if (csv.starts_with(kByteOrderMark)) csv.remove_prefix(kByteOrderMark.size());
  CsvState state;
  state.max_rows = max_rows;
  CsvParser parser;
  // The loop stops after the piece in which a callback set a problem, so at most one piece is read
  // past it.
  for (std::size_t at = 0; at < csv.size() && !state.problem; at += kPiece) {
    if (!parser.Parse(csv.substr(at, kPiece), state)) {
      // records counts only ended records, so the one being read when parsing failed is records +
      // 1.
      return std::unexpected(ImportFileProblem{ImportFileError::kMalformed, state.records + 1, {}});
    }
  }
  // Finish runs only without a problem; it ends a last record that has no line end after it.
  if (!state.problem && !parser.Finish(state)) {
    return std::unexpected(ImportFileProblem{ImportFileError::kMalformed, state.records + 1, {}});
  }
  if (state.problem) return std::unexpected(*state.problem);
  // No record at all, for example empty text or a byte order mark alone, means no header.
  if (state.records == 0) return std::unexpected(ImportFileProblem{ImportFileError::kEmpty, 0, {}});
  return ImportFile{state.columns, std::move(state.rows)};
}

int ImportTypeNumber(std::string_view type) {
  const std::string trimmed = text::Trim(type);
  if (const auto number = text::ParseInteger(trimmed, 1, 10)) return static_cast<int>(*number);
  return TypeByName(trimmed);
}

// refusals[i] belongs to rows[i]; an empty string means the row may be sent.
std::vector<RowRefusal> CheckImportRows(const std::vector<ImportRow>& rows,
                                        const std::unordered_set<std::string>& existing,
                                        std::size_t header_fields) {
  std::vector<RowRefusal> refusals;
  refusals.reserve(rows.size());
  std::unordered_map<std::string, std::size_t> first_row;  // address -> row number
  for (const ImportRow& row : rows) {
    // Addresses are lower-cased, so duplicates and existing mailboxes match in any case.
    const std::string address = text::LowerCase(row.address);
    RowRefusal refusal;
    // A wrong field count is reported before any value check.
    if (row.fields != header_fields) {
      refusal = "the row has " + std::to_string(row.fields) + " fields, the header " +
                std::to_string(header_fields);
    } else {
      refusal = ValueRefusal(row);
    }
    // Only rows that pass every other check enter first_row. If rows 2 and 5 hold the same
    // address, row 5 is refused with "in row 2 already", but if row 2 was invalid, row 5 counts as
    // the first.
    if (refusal.empty()) {
      const auto [first, is_new] = first_row.emplace(address, row.number);
      if (!is_new) {
        refusal = "the address is in row " + std::to_string(first->second) + " already";
      } else if (existing.contains(address)) {
        refusal = "the mailbox exists already";
      }
    }
    refusals.push_back(std::move(refusal));
  }
  return refusals;
}

std::expected<std::string, std::string> ImportCreateCommand(const ImportRow& row,
                                                            std::string_view password) {
  CreateFields fields;
  fields.username = row.address;
  fields.type = std::to_string(ImportTypeNumber(row.type));
  fields.password = password;
  fields.name = row.name;
  fields.delivery = row.delivery;
  return CreateCommand(fields);
}

// The alphabet has 56 characters, and randombytes_uniform draws an unbiased index below 56 for
// each of the 16 characters.
std::string GeneratePassword() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789";
  // sodium_init returns a negative value only on failure; later calls after a success are
  // harmless.
  if (sodium_init() < 0) throw std::runtime_error("Passwords: the crypto library cannot start.");
  std::string password(16, ' ');
  for (char& c : password) c = kAlphabet[randombytes_uniform(kAlphabet.size())];
  return password;
}

namespace {

// Sends the creation of `row` and reads its verdict; false when no verdict
// came (the run cannot go on).
bool CreateRow(const CreateExchange& exchange, const ImportRow& row, RowResult& result,
               const std::function<void(const ImportRow&, std::string_view)>& record) {
  // The generated password is written into result before anything is sent. Every assignment below
  // except kCreated replaces result, so only created rows keep it.
  if (row.password.empty()) result.password = GeneratePassword();
  const auto command =
      ImportCreateCommand(row, row.password.empty() ? result.password : row.password);
  if (!command) {  // the checks let nothing through that cannot be sent
    result = {RowOutcome::kNotSent, "the " + command.error() + " cannot be sent", {}};
    return true;
  }
  std::expected<std::string, std::string> reply;
  try {
    // A LinkError from the exchange is turned into an error reply, so it ends the run as kNoAnswer
    // instead of escaping.
    reply = exchange(*command);
  } catch (const manager::LinkError& error) {
    reply = std::unexpected(std::string("send failed: ") + error.what());
  }
  // record is called for every row that was sent, with the reply or the error, before the outcome
  // is decided.
  record(row, reply ? *reply : reply.error());
  if (!reply) {
    result = {RowOutcome::kNoAnswer, reply.error(), {}};
    return false;
  }
  if (manager::IsOkReply(*reply)) {
    result.outcome = RowOutcome::kCreated;
  } else {
    result = {RowOutcome::kRefused, ServerReason(*reply), {}};
  }
  return true;
}

}  // namespace

std::vector<RowResult> RunImport(
    const CreateExchange& exchange, const std::vector<ImportRow>& rows,
    const std::vector<RowRefusal>& refusals, const std::function<bool()>& may_start,
    const std::function<void(const ImportRow&, std::string_view verdict)>& record) {
  // Results start as kNotTried, so rows never reached keep that outcome.
  std::vector<RowResult> results(rows.size());
  bool going = true;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Refused rows get kNotSent even after the run has stopped.
    if (!refusals[i].empty()) {
      results[i] = {RowOutcome::kNotSent, refusals[i], {}};
    } else if (going && may_start()) {
      going = CreateRow(exchange, rows[i], results[i], record);
    } else {
      going = false;
    }
  }
  return results;
}

std::string RowResultText(const RowResult& result) {
  switch (result.outcome) {
    case RowOutcome::kCreated:
      return "created";
    case RowOutcome::kRefused:
      return result.text.empty() ? "refused by the server"
                                 : "refused by the server: " + result.text;
    case RowOutcome::kNotSent:
      return "not sent: " + result.text;
    case RowOutcome::kNoAnswer:
      return "no answer from the server (" + result.text +
             "): look in the list whether it was created";
    case RowOutcome::kNotTried:
      return "not tried: the run stopped before this row";
  }
  return {};
}

std::string ResultCsv(const std::vector<ImportRow>& rows, const std::vector<RowResult>& results) {
  std::string csv = "address,result,password\r\n";
  // Only indexes present in both vectors are written. The address and outcome are disarmed against
  // spreadsheet formulas; the password is kept exact and written only for created rows.
  for (std::size_t i = 0; i < rows.size() && i < results.size(); ++i) {
    const bool created = results[i].outcome == RowOutcome::kCreated;
    csv +=
        text::CsvField(rows[i].address, text::CsvFormulas::kDisarm) + "," +
        text::CsvField(RowResultText(results[i]), text::CsvFormulas::kDisarm) + "," +
        (created ? text::CsvField(results[i].password, text::CsvFormulas::kExact) : std::string()) +
        "\r\n";
  }
  return csv;
}

}  // namespace mailbox
