/*
 * Unit tests that fix the exact text produced by the mailbox command helpers. They cover how a
 * server list line becomes an HTML table row and fields, and how create and update commands are
 * built from form input. They also cover which characters make a value unsendable, which posted
 * fields a mailbox user may change, and when a new pass phrase is accepted. Other tests cover how
 * server replies turn into display text and how download paths and account names are judged. Each
 * test calls free functions with literal inputs and compares exact strings, vectors or error
 * values, so any change in wording, order or escaping must be mirrored here.
 */
#include "mailbox/commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace mailbox {
namespace {

using namespace std::string_literals;
using Lines = std::vector<std::string>;

// The address is lowercased. The token is placed in the link unchanged, so "TOK%2B" is not encoded
// again. The description is split into name and type, and its apostrophe becomes &#39;. Text after
// the closing quote ("extra") is dropped, and an empty target adds no target attribute.
TEST(ListTest, RowFromAddressTabAndDescription) {
  EXPECT_EQ(ListRow("Jo.Smith@Example.ORG\t\"Jo's box (Quorvel)\" extra", "TOK%2B", ""),
            "<tr><td><a href=\"Display?username=jo.smith@example.org&security=TOK%2B\">"
            "jo.smith@example.org</a></td><td>Jo&#39;s box</td><td>Quorvel</td>"
            "<td>Jo&#39;s box (Quorvel)</td></tr>");
}

// A line without a tab still yields an address, as in the first case, which takes the address
// inside angle brackets.
TEST(ListTest, RowVariants) {
  struct Case {
    std::string line, target, want;
  } cases[] = {
      {"Jo Smith <JO@example.org>", "main",
       "<tr><td><a href=\"Display?username=jo@example.org&security=T\" target=\"main\">"
       "jo@example.org</a></td><td></td><td></td><td></td></tr>"},
      // No address: still listed, with an empty link text.
      {"nodomain\t\"desc\"", "",
       "<tr><td><a href=\"Display?username=&security=T\"></a></td><td>desc</td><td></td>"
       "<td>desc</td></tr>"},
      // An unclosed quote runs to the end of the line.
      {"a@b.c\t\"open", "",
       "<tr><td><a href=\"Display?username=a@b.c&security=T\">a@b.c</a></td><td>open</td>"
       "<td></td><td>open</td></tr>"},
      // Values from the server and the request are escaped.
      {"a@b.c\t\"<script>&\"", "x\" onload=\"y",
       "<tr><td><a href=\"Display?username=a@b.c&security=T\" target=\"x&quot; onload=&quot;y\">"
       "a@b.c</a></td><td>&lt;script&gt;&amp;</td><td></td><td>&lt;script&gt;&amp;</td></tr>"},
      // UTF-8 passes as it came.
      {"lz@b.c\t\"\xC5\x81ukasz \xC5\xBB\xC3\xB3\xC5\x82\xC4\x87 \xE6\x9D\x8E (Lite)\"", "",
       "<tr><td><a href=\"Display?username=lz@b.c&security=T\">lz@b.c</a></td>"
       "<td>\xC5\x81ukasz \xC5\xBB\xC3\xB3\xC5\x82\xC4\x87 \xE6\x9D\x8E</td><td>Lite</td>"
       "<td>\xC5\x81ukasz \xC5\xBB\xC3\xB3\xC5\x82\xC4\x87 \xE6\x9D\x8E (Lite)</td></tr>"},
  };
  // The token is fixed at "T" so only the line and the target vary. Streaming c.line names the row
  // that failed.
  for (const Case& c : cases) {
    EXPECT_EQ(ListRow(c.line, "T", c.target), c.want) << c.line;
  }
}

// The description splits into name and type only where the type is one the
// server names; anything else is the name.
TEST(ListTest, NameAndTypeFromTheDescription) {
  // Only a trailing parenthesised group naming a known server type is split off. "Ann (Lee) (PKI
  // ONLY)" gives name "Ann (Lee)" and type "PKI ONLY". A bare type word such as "inactive" becomes
  // the type with an empty name.
  struct Case {
    std::string description, name, type;
  } cases[] = {
      {"Ann Lee (Quorvel)", "Ann Lee", "Quorvel"},
      {"Ann (Lee) (PKI ONLY)", "Ann (Lee)", "PKI ONLY"},
      {"inactive", "", "inactive"},
      {"Lite", "", "Lite"},
      {"Ann (Lee)", "Ann (Lee)", ""},
      {"(Email)", "(Email)", ""},  // no name before the type: not the form
      {"", "", ""},
  };
  for (const Case& c : cases) {
    // The address is fixed and only the quoted description changes. The full description must come
    // back unchanged whether or not it was split.
    const ListEntryFields entry = ParseListLine("a@b.c\t\"" + c.description + "\"");
    EXPECT_EQ(entry.name, c.name) << c.description;
    EXPECT_EQ(entry.type, c.type) << c.description;
    EXPECT_EQ(entry.description, c.description);
  }
}

// Only the single "." line and lines starting with "+OK" in any letter case are dropped. A leading
// blank keeps a line, and empty or ".." lines are kept.
TEST(ListTest, KeptLines) {
  EXPECT_TRUE(IsListLine("a@b.c\t\"x\""));
  EXPECT_TRUE(IsListLine(""));
  EXPECT_TRUE(IsListLine(".."));
  EXPECT_FALSE(IsListLine("."));
  EXPECT_FALSE(IsListLine("+OK"));
  EXPECT_FALSE(IsListLine("+ok 3 mailboxes"));
  EXPECT_FALSE(IsListLine("+Ok"));
  EXPECT_TRUE(IsListLine(" +OK"));
}

// The username and type go unquoted. Each optional field is quoted and sent only when non-empty,
// always in the order zippassword, emailpassword, name, delivery, which differs from the struct's
// order. In the second case the type "x" falls back to 1.
TEST(CreateTest, OnlyNonEmptyOptionalFieldsInOrder) {
  CreateFields all{"jo@example.org", "6", "pw", "zip", "Jo Smith", "d1"};
  EXPECT_EQ(CreateCommand(all).value(),
            "crea username=jo@example.org type=6 zippassword=\"zip\" emailpassword=\"pw\" "
            "name=\"Jo Smith\" delivery=\"d1\"");
  CreateFields some{"jo", "x", "pw", "", "", "d"};
  EXPECT_EQ(CreateCommand(some).value(),
            "crea username=jo type=1 emailpassword=\"pw\" delivery=\"d\"");
  CreateFields bare{"jo", "7", "", "", "", ""};
  EXPECT_EQ(CreateCommand(bare).value(), "crea username=jo type=7");
}

// The type must be plain digits that fit. A leading blank, letters or an oversized number all give
// 1.
TEST(CreateTest, TypeNumber) {
  EXPECT_EQ(CreateTypeNumber("5"), 5);
  EXPECT_EQ(CreateTypeNumber("abc"), 1);
  EXPECT_EQ(CreateTypeNumber(" 2"), 1);
  EXPECT_EQ(CreateTypeNumber("99999999999"), 1);
  EXPECT_EQ(CreateTypeNumber("2"), 2);
}

// Each refusal returns the name of the offending field. The username is refused for a line break,
// a blank, a quote or a path part, and the quoted fields are refused for a quote, a line break or
// a NUL.
TEST(CreateTest, RefusesWhatCannotBeSent) {
  struct Case {
    CreateFields fields;
    std::string want;
  } cases[] = {
      {{"jo\r\ndela x", "1", "", "", "", ""}, "username"},
      {{"jo type=2", "1", "", "", "", ""}, "username"},
      {{"jo\"", "1", "", "", "", ""}, "username"},
      {{"../x", "1", "", "", "", ""}, "username"},
      {{"jo", "1", "a\"b", "", "", ""}, "password"},
      {{"jo", "1", "", "z\nz", "", ""}, "zippassword"},
      {{"jo", "1", "", "", "say \"hi\"", ""}, "name"},
      {{"jo", "1", "", "", "", "d\0"s}, "delivery"},
  };
  for (const Case& c : cases) {
    auto command = CreateCommand(c.fields);
    // ASSERT stops the case here, so error() is never read from a command that was built.
    ASSERT_FALSE(command.has_value()) << c.want;
    EXPECT_EQ(command.error(), c.want);
  }
}

// The first line is "aciu <userid>", followed by one name=value line per field in request order
// and an empty closing line. A field named userid in any case ("UserID") is left out. Values keep
// their blanks and '=' as given.
TEST(UpdateTest, FieldBlockInRequestOrderWithoutUserid) {
  std::vector<FormField> fields{
      {"NAME", "Jo = Smith"}, {"UserID", "jo"}, {"delivery", ""}, {"security", "T"}};
  EXPECT_EQ(UpdateCommandLines("jo@example.org", fields).value(),
            (Lines{"aciu jo@example.org", "NAME=Jo = Smith", "delivery=", "security=T", ""}));
  EXPECT_EQ(UpdateFieldNames(fields), "NAME delivery security");
  // Empty input still gives the command line and the empty terminator.
  EXPECT_EQ(UpdateCommandLines("", {}).value(), (Lines{"aciu ", ""}));
}

// The error names "userid" for a bad id, the field's name when its value has a line break, and the
// whole name when the name itself holds '=' or a line break.
TEST(UpdateTest, RefusesLineBreaksAndSplitNames) {
  EXPECT_EQ(UpdateCommandLines("jo\r\nquit", {}).error(), "userid");
  EXPECT_EQ(UpdateCommandLines("jo", {{"name", "a\r\nclienttype=7"}}).error(), "name");
  EXPECT_EQ(UpdateCommandLines("jo", {{"clienttype=7\nx", "1"}}).error(), "clienttype=7\nx");
  EXPECT_EQ(UpdateCommandLines("jo", {{"a=b", "c"}}).error(), "a=b");
}

// ---- Updates by a mailbox user

std::vector<std::string> Names(const std::vector<FormField>& fields) {
  // Collects field names in order, so tests compare both which fields are sent and their order.
  std::vector<std::string> names;
  for (const FormField& field : fields) names.push_back(field.name);
  return names;
}

// A user's update sends what the details page lets him change, and nothing
// that is the manager's: a user once set his own "IPAddress".
TEST(UserUpdateTest, SendsOnlyTheUsersFieldsAndNamesTheRest) {
  const std::vector<FormField> posted{
      {"userid", "jo@example.org"},
      {"NAME", "Jo"},
      {"IPAddress", "203.0.113.9"},
      {"delivery", "d2"},
      {"clienttype", "7"},
      {"Permission", "1"},
      {"zippassword", "z"},
      {"password", "alias"},  // the server's other spelling
      {"security", "T"},
      {"IPAddress", "again"},
      {"emailpassword", "same"},
  };
  // The stored pass phrase "same" equals the posted emailpassword, so the pass phrase check passes
  // and only the field split is tested.
  const auto update = UserUpdateFields(posted, "same");
  ASSERT_TRUE(update.has_value());
  // userid and security are dropped without being reported. The other fields keep their posted
  // order.
  EXPECT_EQ(Names(update->fields), (Lines{"NAME", "delivery", "zippassword", "emailpassword"}));
  // The second IPAddress is not listed again, and "password" is refused even though the server
  // also accepts it.
  EXPECT_EQ(update->refused, (Lines{"IPAddress", "clienttype", "Permission", "password"}));
  // One refused name uses "it" and several use "them". An empty list gives the bare success text.
  EXPECT_EQ(UpdateResultText(update->refused),
            "Updated successfully. Not changed, only the manager may change them: IPAddress, "
            "clienttype, Permission, password.");
  EXPECT_EQ(UpdateResultText({}), "Updated successfully");
  EXPECT_EQ(UpdateResultText({"x"}),
            "Updated successfully. Not changed, only the manager may "
            "change it: x.");
}

// The form's fields are one list: what a user may change is what the page
// leaves open to him.
TEST(UserUpdateTest, TheFormListDecides) {
  // Each form field is posted alone with value "v", which also matches the current pass phrase
  // "v", so an emailpassword entry never fails the check. A field is either sent or refused,
  // exactly as user_may_change says.
  for (const RecordFormField& field : kRecordFormFields) {
    const auto update = UserUpdateFields({{std::string(field.name), "v"}}, "v");
    ASSERT_TRUE(update.has_value()) << field.name;
    EXPECT_EQ(update->fields.size(), field.user_may_change ? 1u : 0u) << field.name;
    EXPECT_EQ(update->refused.size(), field.user_may_change ? 0u : 1u) << field.name;
  }
}

// A new pass phrase needs the current one: a token alone (left in a
// browser, say) must not be enough to take the mailbox over.
TEST(UserUpdateTest, NewPasswordNeedsTheCurrentOne) {
  const struct {
    std::string name;
    std::vector<FormField> posted;
    std::optional<PasswordCheck> want_error;
    Lines want_sent;  // when not refused; the current pass phrase is never sent
  } cases[] = {
      {"unchanged", {{"emailpassword", "old-pw"}}, std::nullopt, {"emailpassword"}},
      {"no current", {{"emailpassword", "new-pw"}}, PasswordCheck::kMissing, {}},
      {"empty current",
       {{"emailpassword", "new-pw"}, {"currentpassword", ""}},
       PasswordCheck::kMissing,
       {}},
      {"wrong current",
       {{"emailpassword", "new-pw"}, {"currentpassword", "old-pW"}},
       PasswordCheck::kWrong,
       {}},
      {"current as a prefix",
       {{"emailpassword", "new-pw"}, {"currentpassword", "old-pw2"}},
       PasswordCheck::kWrong,
       {}},
      {"right current, any case of the names",
       {{"CurrentPassword", "old-pw"}, {"EmailPassword", "new-pw"}},
       std::nullopt,
       {"EmailPassword"}},
      {"emptied", {{"emailpassword", ""}}, PasswordCheck::kMissing, {}},
      {"a second field changes it",
       {{"emailpassword", "old-pw"}, {"EMAILPASSWORD", "new-pw"}},
       PasswordCheck::kMissing,
       {}},
      {"the first current one counts",
       {{"emailpassword", "new-pw"}, {"currentpassword", "guess"}, {"currentpassword", "old-pw"}},
       PasswordCheck::kWrong,
       {}},
  };
  // The stored pass phrase is "old-pw". A value equal to it needs nothing more. A different or
  // empty value needs a non-empty currentpassword that matches exactly. Field names match in any
  // case, values do not. Only the first currentpassword is used.
  for (const auto& c : cases) {
    const auto update = UserUpdateFields(c.posted, "old-pw");
    // A refusal carries a PasswordCheck value instead of fields, so nothing at all is sent.
    if (c.want_error) {
      ASSERT_FALSE(update.has_value()) << c.name;
      EXPECT_EQ(update.error(), *c.want_error) << c.name;
    } else {
      ASSERT_TRUE(update.has_value()) << c.name;
      EXPECT_EQ(Names(update->fields), c.want_sent) << c.name;
    }
  }
  // The message says that nothing was updated, because the whole update is refused, not only the
  // pass phrase.
  EXPECT_EQ(PasswordCheckMessage(PasswordCheck::kMissing),
            "The e-mail password was not changed: give your current pass phrase to change it. "
            "Nothing was updated.");
}

TEST(RefusalTest, MessageNamesTheFieldEscaped) {
  // The one-argument form HTML-escapes the field name inside the message.
  EXPECT_EQ(RefusalMessage("<b>"),
            "The field \"&lt;b&gt;\" holds a character that cannot be sent to the server.");
}

// A refusal names the character and says why it cannot be sent.
TEST(RefusalTest, NamesTheCharacterAndWhy) {
  // RefusedCharacter returns an empty string when the value may be sent under the rule. Otherwise
  // it returns the reason for one offending character.
  struct Case {
    std::string value;
    ValueRule rule;
    std::string want;  // empty: may be sent
  } cases[] = {
      {"\xC5\x81ukasz \xE6\x9D\x8E", ValueRule::kQuoted, ""},
      {"a\"b", ValueRule::kQuoted, "the double quote (\") would end the quoted value"},
      {"a\"b", ValueRule::kLine, ""},
      {"a\r\nb", ValueRule::kLine, "the line break (CR) would end the command line"},
      {"a\nb\"", ValueRule::kQuoted, "the line break (LF) would end the command line"},
      {"a\0b"s, ValueRule::kLine, "the NUL byte would cut the command short"},
      {"jo smith", ValueRule::kAccountName, "the blank would start another command argument"},
      {"../x", ValueRule::kAccountName, "the slash (/) would lead out of the accounts folder"},
      {"a\\b", ValueRule::kAccountName, "the backslash (\\) would lead out of the accounts folder"},
      {"..", ValueRule::kAccountName, "\"..\" names a folder, not a mailbox"},
      {"jo smith", ValueRule::kQuoted, ""},
      {"a=b", ValueRule::kFieldName,
       "the equals sign (=) would move the split between name and value"},
  };
  for (const Case& c : cases) {
    // kQuoted allows blanks and UTF-8 but not quotes or line breaks. kLine allows quotes.
    // kAccountName also refuses blanks, slashes, backslashes and "..". In "a\nb\"" the line break
    // is reported, not the later quote.
    EXPECT_EQ(RefusedCharacter(c.value, c.rule), c.want) << c.value;
  }
  // Only the field name and the reason appear; the value is not shown. The reason is escaped, so
  // its quote becomes &quot;.
  EXPECT_EQ(RefusalMessage("name", "<\">", ValueRule::kQuoted),
            "The field \"name\" holds a character that cannot be sent to the server: the double "
            "quote (&quot;) would end the quoted value.");
}

// Strips "-ERR " and a "WORD: " prefix. A bare "-ERR" or a line that is not an error yields an
// empty string.
TEST(RefusalTest, ServerReasonInWords) {
  EXPECT_EQ(ServerReason("-ERR Mailbox jo@x.org already exists"), "Mailbox jo@x.org already exists");
  EXPECT_EQ(ServerReason("-ERR DELA: No such mailbox jo"), "No such mailbox jo");
  EXPECT_EQ(ServerReason("-ERR"), "");
  EXPECT_EQ(ServerReason("garbage"), "");
}

// The fingerprint tells which of the form's fields changed, and treats one
// it cannot read as all changed.
TEST(FingerprintTest, TellsWhichFieldsChanged) {
  // A fingerprint holds only 'v', '.', digits and lowercase hex letters, and the pass phrase value
  // does not appear in it as plain text.
  const FormValues shown = {"Jo", "6", "pw", "zp", "d1"};
  const std::string fingerprint = FormFingerprint(shown);
  EXPECT_EQ(fingerprint.find_first_not_of("v0123456789abcdef."), std::string::npos) << fingerprint;
  EXPECT_EQ(fingerprint.find("pw"), std::string::npos);
  EXPECT_TRUE(ChangedFields(fingerprint, shown).empty());
  FormValues now = shown;
  now[0] = "Jo Brown";
  now[4] = "";
  // Positions 0 and 4 changed. Changing a value to empty counts as a change.
  EXPECT_EQ(ChangedFields(fingerprint, now), (std::vector<size_t>{0, 4}));
  // An unreadable or empty fingerprint marks every field as changed.
  EXPECT_EQ(ChangedFields("v1.garbled", shown).size(), shown.size());
  EXPECT_EQ(ChangedFields("", shown).size(), shown.size());
}

// Returns the text after "DELA:" as it stands, including a leading blank.
TEST(DeleteTest, TextAfterMarker) {
  EXPECT_EQ(DeleteResultText("+OK DELA: jo removed"), " jo removed");
  EXPECT_EQ(DeleteResultText("+OK"), "");
  EXPECT_EQ(DeleteResultText("-ERR DELA:no such user"), "no such user");
}

// A count of 1 gives singular wording and 0 gives "No messages waiting". After "-ERR" the rest is
// shown as is, even when it looks like a count.
TEST(WaitingMessagesTest, Texts) {
  struct Case {
    std::string reply, want;
  } cases[] = {
      {"+OK 1 512", "1 Message waiting (512 bytes)"},
      {"+OK 3 2048", "3 Messages waiting (2048 bytes)"},
      {"+OK 0 0", "No messages waiting"},
      {"-ERR Server Connection failure", "Server Connection failure"},
      {"-ERR +OK 1 2", "+OK 1 2"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(WaitingMessagesText(c.reply), c.want) << c.reply;
}

// The extension is matched in any case, and only on a single path segment. The username is the
// lowercased name without its extension.
TEST(DownloadTest, KindAndNameFromPath) {
  EXPECT_EQ(DownloadKind("/Jo@Example.org.ACI"), FileKind::kAci);
  EXPECT_EQ(DownloadKind("/jo@example.org.kvk"), FileKind::kKvk);
  EXPECT_EQ(DownloadKind("/Display"), FileKind::kNone);
  EXPECT_EQ(DownloadKind("/x.aci/y"), FileKind::kNone);
  EXPECT_EQ(UsernameFromPath("/Jo@Example.org.ACI", FileKind::kAci), "jo@example.org");
  EXPECT_EQ(UsernameFromPath("/jo.kvk", FileKind::kKvk), "jo");
  EXPECT_EQ(UsernameFromPath("/.aci", FileKind::kAci), "");
  EXPECT_EQ(KindName(FileKind::kKvk), "kvk");
  // An empty path, or one made only of slashes and backslashes, counts as the root.
  EXPECT_TRUE(IsRootPath(""));
  EXPECT_TRUE(IsRootPath("/\\/"));
  EXPECT_FALSE(IsRootPath("/x"));
}

// An empty name is accepted. Dots alone, separators, blanks, CR, LF and NUL are all rejected.
TEST(AccountNameTest, StaysInsideItsFolder) {
  EXPECT_TRUE(IsSafeAccountName("jo@example.org"));
  EXPECT_TRUE(IsSafeAccountName(""));
  for (std::string bad :
       {".."s, "."s, "../etc/passwd"s, "a\\b"s, "a b"s, "a\rb"s, "a\nb"s, "a\0b"s}) {
    EXPECT_FALSE(IsSafeAccountName(bad)) << bad;
  }
}

}  // namespace
}  // namespace mailbox
