/*
 * Builds and checks the text that the mailbox actions exchange with the manager server. It parses
 * the server's list lines into table rows, builds "crea" and "aciu" command lines from form
 * fields, and turns server replies into sentences for pages. Values are checked before any command
 * text is built: CreateCommand and UpdateCommandLines return the name of the first field that
 * would break the line protocol, and RefusalMessage adds the reason RefusedCharacter finds.
 * UserUpdateFields keeps only fields that the record form lets a user change, and asks for the
 * current pass phrase before a password change. FormFingerprint and ChangedFields let a later
 * request tell which shown values have changed.
 */
#include "mailbox/commands.h"

#include <sodium.h>

#include <algorithm>
#include <limits>

#include "accounts/client_info.h"
#include "frame/token_key.h"
#include "manager/session.h"
#include "text/text.h"

namespace mailbox {
namespace {

// True when `value` holds at least one byte of `set`; an empty set never matches.
bool HoldsAny(std::string_view value, std::string_view set) {
  return value.find_first_of(set) != std::string_view::npos;
}

// ` key="value"` when `value` is not empty.
void AppendQuoted(std::string& command, std::string_view key, std::string_view value) {
  // An empty form field adds nothing to the command, rather than an empty quoted value.
  if (value.empty()) return;
  command.append(" ").append(key).append("=\"").append(value).append("\"");
}

// Fields of the update form that are no part of a record: the mailbox
// named, the token, and the pass phrase that checks a new one.
bool IsCheckOnlyField(std::string_view name) {
  // UserUpdateFields skips these before the form lookup, so they are neither sent nor reported as
  // refused.
  return text::SameText(name, "userid") || text::SameText(name, "security") ||
         text::SameText(name, kCurrentPasswordField);
}

// Case-insensitive linear search of kRecordFormFields; nullptr for a name that no record field
// has.
const RecordFormField* FindFormField(std::string_view name) {
  for (const RecordFormField& field : kRecordFormFields) {
    if (text::SameText(field.name, name)) return &field;
  }
  return nullptr;
}

// Keeps first-seen order and spelling; the comparison is case-sensitive, so "Name" and "name" are
// both kept.
void AddOnce(std::vector<std::string>& names, std::string_view name) {
  const bool seen = std::any_of(names.begin(), names.end(),
                                [&](const std::string& known) { return known == name; });
  if (!seen) names.emplace_back(name);
}

// Whether two secrets are equal, in time that tells nothing of either:
// sodium_memcmp needs equal lengths, so it compares fixed-size hashes.
bool SameSecret(std::string_view a, std::string_view b) {
  [[maybe_unused]] const int started = sodium_init();  // idempotent; hashing needs no more
  unsigned char hash_a[crypto_generichash_BYTES];
  unsigned char hash_b[crypto_generichash_BYTES];
  // Equal secrets give equal digests of one fixed length, so the comparison below always runs over
  // the same number of bytes.
  crypto_generichash(hash_a, sizeof hash_a, reinterpret_cast<const unsigned char*>(a.data()),
                     a.size(), nullptr, 0);
  crypto_generichash(hash_b, sizeof hash_b, reinterpret_cast<const unsigned char*>(b.data()),
                     b.size(), nullptr, 0);
  return sodium_memcmp(hash_a, hash_b, sizeof hash_a) == 0;
}

}  // namespace

bool IsListLine(std::string_view line) {
  // A lone "." ends the list and a line starting "+OK" in any case is status; every other line is
  // an entry.
  return line != "." && text::UpperCase(line.substr(0, 3)) != "+OK";
}

bool KnownClientType(std::string_view name) {
  // The names of the client types (the details page's choices) and the
  // server's word for a mailbox without one.
  if (text::SameText(name, "inactive")) return true;
  // Counts type numbers up from 0 until ClientTypeName gives empty text; the loop ends only on
  // that empty name or on a match.
  for (int32_t type = 0;; ++type) {
    const std::string known = accounts::ClientTypeName(type);
    if (known.empty()) return false;
    if (text::SameText(known, name)) return true;
  }
}

ListEntryFields ParseListLine(std::string_view line) {
  ListEntryFields entry;
  // The address comes from the text before the first tab, lower-cased; the description is the text
  // between the first pair of double quotes.
  entry.address = text::LowerCase(text::ExtractAddress(text::TextBefore(line, "\t")));
  entry.description = text::TextBetween(line, "\"", "\"");
  const std::string_view description = entry.description;
  // Splits "name (type)" when the parenthesised part is a known type: "Ann (inactive)" gives name
  // "Ann" and type "inactive".
  const size_t open = description.rfind(" (");
  if (description.ends_with(')') && open != std::string_view::npos) {
    // Starts after " (" and leaves out the closing ")": the length is the size less the two bytes
    // of " (" and the one of ")".
    const std::string_view type = description.substr(open + 2, description.size() - open - 3);
    if (KnownClientType(type)) {
      entry.name = description.substr(0, open);
      entry.type = type;
      return entry;
    }
  }
  // Otherwise the whole description is a bare type such as "inactive", or else the name; the
  // description itself is kept either way.
  if (KnownClientType(description)) {
    entry.type = description;
  } else {
    entry.name = description;
  }
  return entry;
}

std::string ListRow(std::string_view line, std::string_view token, std::string_view target) {
  const ListEntryFields entry = ParseListLine(line);
  // Every value is HTML-escaped; the address appears twice, in the query and as the link text, and
  // the token rides along as "security".
  std::string row = "<tr><td><a href=\"Display?username=";
  text::AppendHtmlEscaped(row, entry.address);
  row += "&security=";
  text::AppendHtmlEscaped(row, token);
  row += "\"";
  if (!target.empty()) {
    row += " target=\"";
    text::AppendHtmlEscaped(row, target);
    row += "\"";
  }
  row += ">";
  text::AppendHtmlEscaped(row, entry.address);
  row += "</a></td>";
  // Three more cells follow: name, type, then the full quoted description.
  for (const std::string* cell : {&entry.name, &entry.type, &entry.description}) {
    row += "<td>";
    text::AppendHtmlEscaped(row, *cell);
    row += "</td>";
  }
  return row + "</tr>";
}

bool FitsCommandLine(std::string_view value) {
  // The explicit length 3 puts the NUL byte into the set; a plain literal would end before it.
  return !HoldsAny(value, std::string_view("\r\n\0", 3));
}

bool FitsQuotedValue(std::string_view value) {
  // These values go inside key="...", where a double quote would close them early.
  return FitsCommandLine(value) && value.find('"') == std::string_view::npos;
}

bool IsSafeAccountName(std::string_view name) {
  // Account names also refuse blanks, "/" and "\" and the names "." and "..": the reasons
  // RefusedCharacter gives for them.
  return FitsCommandLine(name) && !HoldsAny(name, " /\\") && name != "." && name != "..";
}

std::string RefusalMessage(std::string_view field) {
  return "The field \"" + text::HtmlEscape(field) +
         "\" holds a character that cannot be sent to the server.";
}

// Returns the reason for the first refused byte in scan order. CR, LF and NUL are refused under
// every rule, the others only under their own rule; the result is empty when nothing is found.
std::string RefusedCharacter(std::string_view value, ValueRule rule) {
  for (const char c : value) {
    switch (c) {
      case '\r':
        return "the line break (CR) would end the command line";
      case '\n':
        return "the line break (LF) would end the command line";
      case '\0':
        return "the NUL byte would cut the command short";
      default:
        break;
    }
    if (rule == ValueRule::kQuoted && c == '"') {
      return "the double quote (\") would end the quoted value";
    }
    if (rule == ValueRule::kFieldName && c == '=') {
      return "the equals sign (=) would move the split between name and value";
    }
    if (rule == ValueRule::kAccountName) {
      if (c == ' ') return "the blank would start another command argument";
      if (c == '/' || c == '\\') {
        return std::string("the ") + (c == '/' ? "slash (/)" : "backslash (\\)") +
               " would lead out of the accounts folder";
      }
    }
  }
  // Checked after the scan, so a bad byte inside the name is reported first.
  if (rule == ValueRule::kAccountName && (value == "." || value == "..")) {
    return "\"" + std::string(value) + "\" names a folder, not a mailbox";
  }
  return {};
}

std::string RefusalMessage(std::string_view field, std::string_view value, ValueRule rule) {
  std::string message = RefusalMessage(field);
  const std::string why = RefusedCharacter(value, rule);
  if (why.empty()) return message;
  // Drops the general sentence's final "." so the reason can follow a colon, e.g. '...to the
  // server: the double quote (") would end the quoted value.'
  message.pop_back();  // the full stop
  return message + ": " + text::HtmlEscape(why) + ".";
}

std::string ServerReason(std::string_view reply) {
  // The reason is the trimmed text after "-ERR"; one that contains "DELA:" is cut to the text
  // after it.
  std::string reason = text::TrimBlanks(text::TextAfter(reply, "-ERR"));
  if (reason.find("DELA:") != std::string::npos) reason = DeleteResultText(reason);
  return text::TrimBlanks(reason);
}

std::string RefusedSentence(std::string_view failed, std::string_view reply,
                            std::string_view no_reason) {
  const std::string reason = ServerReason(reply);
  // `no_reason` is appended as it stands, so it carries its own spacing and punctuation.
  if (reason.empty()) return std::string(failed) + std::string(no_reason);
  return std::string(failed) + ": the server answered \"" + text::HtmlEscape(reason) + "\".";
}

int32_t CreateTypeNumber(std::string_view type_text) {
  auto number = text::ParseInteger(type_text, std::numeric_limits<int32_t>::min(),
                                   std::numeric_limits<int32_t>::max());
  // Type text that is not a number in the int32_t range falls back to type 1.
  return number ? static_cast<int32_t>(*number) : 1;
}

std::expected<std::string, std::string> CreateCommand(const CreateFields& fields) {
  if (!IsSafeAccountName(fields.username) || !FitsQuotedValue(fields.username)) {
    return std::unexpected("username");
  }
  // Holds references to the fields, not copies; the table lives only for this call.
  const struct {
    std::string_view field;
    const std::string& value;
  } quoted[] = {{"zippassword", fields.zippassword},
                {"password", fields.password},
                {"name", fields.name},
                {"delivery", fields.delivery}};
  for (const auto& q : quoted) {
    if (!FitsQuotedValue(q.value)) return std::unexpected(std::string(q.field));
  }
  // Example: username "ann", type "x" and name "Ann" give `crea username=ann type=1 name="Ann"`;
  // the form's "password" is sent as emailpassword.
  std::string command =
      "crea username=" + fields.username + " type=" + std::to_string(CreateTypeNumber(fields.type));
  AppendQuoted(command, "zippassword", fields.zippassword);
  AppendQuoted(command, "emailpassword", fields.password);
  AppendQuoted(command, "name", fields.name);
  AppendQuoted(command, "delivery", fields.delivery);
  return command;
}

std::expected<std::vector<std::string>, std::string> UpdateCommandLines(
    std::string_view userid, const std::vector<FormField>& fields) {
  // The userid only has to fit on one line; it is not checked as an account name.
  if (!FitsCommandLine(userid)) return std::unexpected("userid");
  // The first line names the account; posted userid fields are skipped because that line already
  // carries it.
  std::vector<std::string> lines{"aciu " + std::string(userid)};
  for (const FormField& field : fields) {
    if (text::SameText(field.name, "userid")) continue;
    // A "=" in a name would move the split between name and value; values may hold "=" and quotes,
    // and only CR, LF and NUL are refused in them.
    if (!FitsCommandLine(field.name) || field.name.find('=') != std::string::npos ||
        !FitsCommandLine(field.value)) {
      return std::unexpected(field.name);
    }
    lines.push_back(field.name + "=" + field.value);
  }
  // The empty last line ends the block of lines.
  lines.emplace_back();
  return lines;
}

// Blank-separated field names in posted order, userid left out and duplicates kept.
std::string UpdateFieldNames(const std::vector<FormField>& fields) {
  std::string names;
  for (const FormField& field : fields) {
    if (text::SameText(field.name, "userid")) continue;
    if (!names.empty()) names += ' ';
    names += field.name;
  }
  return names;
}

std::expected<UserUpdate, PasswordCheck> UserUpdateFields(const std::vector<FormField>& posted,
                                                          std::string_view logged_on_password) {
  UserUpdate update;
  bool changes_password = false;
  for (const FormField& field : posted) {
    if (IsCheckOnlyField(field.name)) continue;
    const RecordFormField* known = FindFormField(field.name);
    // Unknown and manager-only fields are kept out of the update and listed once each for
    // UpdateResultText.
    if (known == nullptr || !known->user_may_change) {
      AddOnce(update.refused, field.name);
      continue;
    }
    // Only an emailpassword that differs from the logged-on one counts as a change; posting the
    // same value again needs no check.
    if (text::SameText(known->name, "emailpassword") &&
        !SameSecret(field.value, logged_on_password)) {
      changes_password = true;
    }
    update.fields.push_back(field);
  }
  if (changes_password) {
    // The first kCurrentPasswordField found decides, and an empty value counts as missing; on
    // failure the whole update is refused.
    const auto current = std::find_if(posted.begin(), posted.end(), [](const FormField& field) {
      return text::SameText(field.name, kCurrentPasswordField);
    });
    if (current == posted.end() || current->value.empty()) {
      return std::unexpected(PasswordCheck::kMissing);
    }
    if (!SameSecret(current->value, logged_on_password)) {
      return std::unexpected(PasswordCheck::kWrong);
    }
  }
  return update;
}

std::string FormFingerprint(const FormValues& values) {
  [[maybe_unused]] const int started = sodium_init();
  // Four bytes a field: enough to tell a change from chance, too few to
  // guess a pass phrase from (the page that carries it shows the values).
  std::string fingerprint = "v1";
  // Example: two values give "v1.aaaaaaaa.bbbbbbbb", which is 2 + 9 × 2 = 20 characters.
  for (const std::string& value : values) {
    unsigned char hash[4];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(value.data()),
                       value.size(), nullptr, 0);
    fingerprint += '.';
    fingerprint +=
        frame::LowerHex(std::string_view(reinterpret_cast<const char*>(hash), sizeof hash));
  }
  return fingerprint;
}

std::vector<size_t> ChangedFields(std::string_view fingerprint, const FormValues& values) {
  const std::string now = FormFingerprint(values);
  std::vector<size_t> changed;
  // A fingerprint of another length, or one without "v1.", e.g. an empty one, marks every field as
  // changed.
  const bool readable = fingerprint.size() == now.size() && fingerprint.starts_with("v1.");
  for (size_t i = 0; i < values.size(); ++i) {
    const size_t at = 3 + i * 9;  // "v1." then 8 hex digits and a "." per field
    if (!readable || fingerprint.substr(at, 8) != std::string_view(now).substr(at, 8)) {
      changed.push_back(i);
    }
  }
  return changed;
}

std::string PasswordCheckMessage(PasswordCheck check) {
  const std::string why = check == PasswordCheck::kMissing
                              ? "give your current pass phrase to change it"
                              : "the current pass phrase given is wrong";
  return "The e-mail password was not changed: " + why + ". Nothing was updated.";
}

std::string UpdateResultText(const std::vector<std::string>& refused) {
  std::string text = "Updated successfully";
  if (refused.empty()) return text;
  text += ". Not changed, only the manager may change ";
  // Example: refused {"name"} gives "Updated successfully. Not changed, only the manager may
  // change it: name."
  text += refused.size() == 1 ? "it: " : "them: ";
  for (size_t i = 0; i < refused.size(); ++i) {
    if (i > 0) text += ", ";
    text += refused[i];
  }
  return text + ".";
}

std::string DeleteResultText(std::string_view reply) { return text::TextAfter(reply, "DELA:"); }

std::string WaitingMessagesText(std::string_view reply) {
  // A reply that is not OK gives the text after its first blank; a count of "1" gives "1 Message
  // waiting (n bytes)".
  if (!manager::IsOkReply(reply)) return text::TextAfter(reply, " ");
  const std::string count = text::FieldOf(reply, ' ', 2);
  const std::string bytes = text::FieldOf(reply, ' ', 3);
  if (count == "0") return "No messages waiting";
  return count + (count == "1" ? " Message " : " Messages ") + "waiting (" + bytes + " bytes)";
}

FileKind DownloadKind(std::string_view path) {
  // Only the text from the last dot counts, compared in lower case: "/Ann.ACI" is kAci.
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return FileKind::kNone;
  const std::string extension = text::LowerCase(path.substr(dot));
  if (extension == ".aci") return FileKind::kAci;
  if (extension == ".kvk") return FileKind::kKvk;
  return FileKind::kNone;
}

std::string_view KindName(FileKind kind) {
  switch (kind) {
    case FileKind::kAci:
      return "aci";
    case FileKind::kKvk:
      return "kvk";
    case FileKind::kNone:
      break;
  }
  return "";
}

std::string UsernameFromPath(std::string_view path, FileKind kind) {
  // Any kind other than kKvk uses ".aci"; the path is lower-cased first, so "/Ann.aci" gives
  // "ann".
  const std::string extension = kind == FileKind::kKvk ? ".kvk" : ".aci";
  return text::TextBetween(text::LowerCase(path), "/", extension);
}

bool IsRootPath(std::string_view path) {
  // True for an empty path and for one made only of slashes or backslashes, such as "/" or "\\/".
  return path.find_first_not_of("/\\") == std::string_view::npos;
}

}  // namespace mailbox
