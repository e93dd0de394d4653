// Pure pieces of the mailbox administration actions: the list entries made
// from the "usrl" reply, the "crea", "aciu" and "dela" exchanges, the
// waiting-message text and the names taken from a download path. Nothing
// here does I/O, so each rule can be tested on its own.
//
// Safety rules kept here in one place:
//  - Every value from the request or the manager server that ends up in a
//    page is HTML-escaped (text::HtmlEscape) where it enters the HTML built
//    here; the program's own markup is not.
//  - A value that would go into a manager command never carries CR, LF or
//    NUL, and one that the command puts between double quotes never carries
//    a double quote: the builders refuse such a request by naming the field,
//    and nothing is sent.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace mailbox {

// ---- Mailbox list ("usrl") ----

// Whether a line read after the "usrl" status line names a mailbox: not the
// closing ".", and not a line whose first three characters are "+OK" in any
// case.
bool IsListLine(std::string_view line);

// One mailbox of the list: the whole address (lower case, the text before
// the first TAB), and the description the server gave in double quotes,
// split into the holder's name and the client type when it reads
// "Name (Type)" or just "Type" with a known type name (KnownClientType).
struct ListEntryFields {
  std::string address;
  std::string name;
  std::string type;
  std::string description;  // the whole quoted text
};
ListEntryFields ParseListLine(std::string_view line);

// Whether `name` is one of the client type names the server describes
// mailboxes with ("Lite", "Quorvel", "PKI ONLY", "inactive", ...), in any case.
bool KnownClientType(std::string_view name);

// The list table's row (one line, no line end) for one "usrl" reply line:
// the address as a link to "Display?username=" + address + "&security=" +
// `token`, opening in window `target` when it is not empty, then the name,
// the type and the description, each escaped. `token` is a security token
// (already URL-safe) and is inserted as it is.
std::string ListRow(std::string_view line, std::string_view token, std::string_view target);

// ---- Command values ----

// True when `value` can be put into a command line: no CR, LF or NUL.
bool FitsCommandLine(std::string_view value);
// True when `value` can stand between double quotes in a command line.
bool FitsQuotedValue(std::string_view value);
// True when `name` can name an account to the manager server or on disk:
// fits a command line, holds no blank, "/" or "\", and is not "." or "..".
// (A blank would let a name carry further command arguments.) An empty name
// passes; callers decide what an empty name means.
bool IsSafeAccountName(std::string_view name);

// The response-page message that refuses a request because of `field`
// (escaped for the page).
std::string RefusalMessage(std::string_view field);

// What a value must not hold, by where it goes.
enum class ValueRule {
  kLine,         // a command line: no CR, LF or NUL
  kQuoted,       // between double quotes: kLine, and no double quote
  kAccountName,  // names an account: kLine, no blank, "/" or "\", not "." or ".."
  kFieldName,    // left of "=" in an "aciu" line: kLine, and no "="
};

// The first character of `value` that `rule` refuses, named, with why it
// cannot be sent ("the double quote (\") would end the quoted value");
// empty when the value may be sent. Not escaped.
std::string RefusedCharacter(std::string_view value, ValueRule rule);

// RefusalMessage(field) followed by what RefusedCharacter finds in `value`
// (escaped for the page).
std::string RefusalMessage(std::string_view field, std::string_view value, ValueRule rule);

// The reason a manager server gave in a refusal: the text after "-ERR" (and
// after "DELA:" when it holds one), blanks trimmed; empty when it gave none.
// Not escaped.
std::string ServerReason(std::string_view reply);

// The page's sentence for a refused change: `failed` (already escaped),
// then ": the server answered "<reason>"." with ServerReason(reply)
// escaped, or `no_reason` when the server gave none.
std::string RefusedSentence(std::string_view failed, std::string_view reply,
                            std::string_view no_reason);

// ---- Mailbox creation ("crea") ----

struct CreateFields {
  std::string username;
  std::string type;  // as received
  std::string password;
  std::string zippassword;
  std::string name;  // already percent-decoded once more
  std::string delivery;
};

// The client type number of the "type" field: 1 when it is not a whole
// number.
int32_t CreateTypeNumber(std::string_view type_text);

// The client type of a remote server, which is never created from here.
inline constexpr int32_t kRemoteServerType = 2;

// "crea username=<u> type=<n>" followed by zippassword, emailpassword (the
// "password" field), name and delivery, each as ` key="value"` and only when
// not empty, in that order. Error: the name of the first field that cannot
// be sent ("username" also refuses a blank, a double quote, "/" and "\").
[[nodiscard]] std::expected<std::string, std::string> CreateCommand(const CreateFields& fields);

// ---- Mailbox update ("aciu") ----

struct FormField {
  std::string name;
  std::string value;
};

// The lines of the "aciu" command, without line ends: "aciu " + userid, one
// "name=value" line per field in request order (every field named "userid",
// in any case, left out), then one empty line. Error: the name of the first
// field whose name or value cannot be sent (a name also may not hold "=",
// which would move the split between name and value); "userid" for the
// userid itself.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> UpdateCommandLines(
    std::string_view userid, const std::vector<FormField>& fields);

// The names of the fields that UpdateCommandLines sends, blank-separated:
// what the audit trail records for an update (never the values).
std::string UpdateFieldNames(const std::vector<FormField>& fields);

// ---- Updates by a mailbox user ----

// The fields of the details page's update form (userdata.htm), and whether
// a mailbox user may change them. This is the one list of what is a user's
// to change: the update sends a user's fields from it alone, and the details
// page locks the others for a user. The rest of a record (the address and
// ports, "Permission", the keys) is the manager's.
struct RecordFormField {
  std::string_view name;
  bool user_may_change;
};
inline constexpr RecordFormField kRecordFormFields[] = {
    {"Name", true},        {"clienttype", false}, {"emailpassword", true},
    {"zippassword", true}, {"delivery", true},
};

// The form field that carries the user's current pass phrase: a new
// "emailpassword" needs it. It checks; it is never sent.
inline constexpr std::string_view kCurrentPasswordField = "currentpassword";

// Why a user's change of pass phrase was refused.
enum class PasswordCheck {
  kMissing,  // no current pass phrase given
  kWrong,    // the one given is not the logged-on user's
};

struct UserUpdate {
  std::vector<FormField> fields;     // what is sent, in request order
  std::vector<std::string> refused;  // names of posted fields not the user's to change
};

// What a mailbox user's update may send, from the posted fields: the fields
// of kRecordFormFields that a user may change (names case-blind, as the
// manager server reads them). "userid", "security" and the current pass
// phrase are not record fields and drop out; every other field is refused by
// name (the record's other keys, and the server's other spellings such as
// "password" for "emailpassword"). An "emailpassword" whose value is not
// `logged_on_password` changes the pass phrase: it needs the first
// kCurrentPasswordField to equal `logged_on_password`, else the whole update
// is refused. Secrets are compared in constant time.
[[nodiscard]] std::expected<UserUpdate, PasswordCheck> UserUpdateFields(
    const std::vector<FormField>& posted, std::string_view logged_on_password);

// ---- Lost updates ----

// The values of the update form's fields (kRecordFormFields, in that
// order) as a record holds them.
using FormValues = std::vector<std::string>;

// A fingerprint of the form's values as shown: one short hash per field,
// so that a later look tells which fields changed. URL- and HTML-safe.
std::string FormFingerprint(const FormValues& values);

// The indexes (into kRecordFormFields) of the fields whose values differ
// from those `fingerprint` was made of; every field when the fingerprint
// cannot be read.
std::vector<size_t> ChangedFields(std::string_view fingerprint, const FormValues& values);

// The form field that carries the fingerprint; it checks, it is never sent.
inline constexpr std::string_view kFingerprintField = "fingerprint";

// The response-page message for a refused change of pass phrase.
std::string PasswordCheckMessage(PasswordCheck check);

// The details page's result line after an update that was sent: "Updated
// successfully", and when fields were refused, a sentence naming them. Not
// escaped.
std::string UpdateResultText(const std::vector<std::string>& refused);

// ---- Mailbox deletion ("dela") ----

// The text to show for a "dela" reply: everything after its first "DELA:",
// or empty.
std::string DeleteResultText(std::string_view reply);

// ---- Waiting messages ("STAT") ----

// The display page's waiting-message text for a "STAT" reply: "No messages
// waiting", "1 Message waiting (512 bytes)", "3 Messages waiting (2048
// bytes)", or for a failure the reply after its first blank. Not escaped.
std::string WaitingMessagesText(std::string_view reply);

// ---- Downloads ----

enum class FileKind { kNone, kAci, kKvk };

// The kind of file a request path names, from its extension (from the last
// "."), in any case.
FileKind DownloadKind(std::string_view path);
// "aci" or "kvk".
std::string_view KindName(FileKind kind);
// The account named by a download path: the lower-cased path's text between
// its first "/" and the next ".aci" (".kvk" for that kind).
std::string UsernameFromPath(std::string_view path, FileKind kind);
// True when the path holds nothing but "/" and "\" (or is empty).
bool IsRootPath(std::string_view path);

}  // namespace mailbox
