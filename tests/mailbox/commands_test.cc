#include "mailbox/commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mailbox {
namespace {

using namespace std::string_literals;
using Lines = std::vector<std::string>;

TEST(ListTest, EntryFromAddressTabAndDescription) {
  EXPECT_EQ(ListEntry("Jo.Smith@Example.ORG\t\"Jo's box\" extra", "TOK%2B", ""),
            (Lines{"<a href=\"Display?username=jo.smith@example.org&security=TOK%2B\"", ">",
                   "jo.smith</a> <i>Jo&#39;s box</i><br>"}));
}

TEST(ListTest, EntryVariants) {
  struct Case {
    std::string line, target;
    Lines want;
  } cases[] = {
      {"Jo Smith <JO@example.org>",
       "main",
       {"<a href=\"Display?username=jo@example.org&security=T\"", " target=\"main\">",
        "jo</a><br>"}},
      // No address: still listed, with an empty link text.
      {"nodomain\t\"desc\"",
       "",
       {"<a href=\"Display?username=&security=T\"", ">", "</a> <i>desc</i><br>"}},
      {"a@nodot\t", "", {"<a href=\"Display?username=&security=T\"", ">", "</a><br>"}},
      // An unclosed quote runs to the end of the line.
      {"a@b.c\t\"open",
       "",
       {"<a href=\"Display?username=a@b.c&security=T\"", ">", "a</a> <i>open</i><br>"}},
      // Values from the server and the request are escaped.
      {"a@b.c\t\"<script>&\"",
       "x\" onload=\"y",
       {"<a href=\"Display?username=a@b.c&security=T\"", " target=\"x&quot; onload=&quot;y\">",
        "a</a> <i>&lt;script&gt;&amp;</i><br>"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ListEntry(c.line, "T", c.target), c.want) << c.line;
  }
}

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

TEST(ManagerCheckTest, TheTwoForms) {
  EXPECT_TRUE(IsManagerByLocalPart("MANAGER@example.org"));
  EXPECT_TRUE(IsManagerByLocalPart("manager"));
  EXPECT_FALSE(IsManagerByLocalPart("managers@example.org"));
  EXPECT_FALSE(IsManagerByLocalPart("jo@manager"));
  EXPECT_TRUE(IsManagerExactly("Manager"));
  EXPECT_FALSE(IsManagerExactly("manager@example.org"));
}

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

TEST(CreateTest, TypeNumber) {
  EXPECT_EQ(CreateTypeNumber("5"), 5);
  EXPECT_EQ(CreateTypeNumber("abc"), 1);
  EXPECT_EQ(CreateTypeNumber(" 2"), 1);
  EXPECT_EQ(CreateTypeNumber("99999999999"), 1);
  EXPECT_EQ(CreateTypeNumber("2"), 2);
}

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
    ASSERT_FALSE(command.has_value()) << c.want;
    EXPECT_EQ(command.error(), c.want);
  }
}

TEST(UpdateTest, FieldBlockInRequestOrderWithoutUserid) {
  std::vector<FormField> fields{
      {"NAME", "Jo = Smith"}, {"UserID", "jo"}, {"delivery", ""}, {"security", "T"}};
  EXPECT_EQ(UpdateCommandLines("jo@example.org", fields).value(),
            (Lines{"aciu jo@example.org", "NAME=Jo = Smith", "delivery=", "security=T", ""}));
  EXPECT_EQ(UpdateFieldNames(fields), "NAME delivery security");
  EXPECT_EQ(UpdateCommandLines("", {}).value(), (Lines{"aciu ", ""}));
}

TEST(UpdateTest, RefusesLineBreaksAndSplitNames) {
  EXPECT_EQ(UpdateCommandLines("jo\r\nquit", {}).error(), "userid");
  EXPECT_EQ(UpdateCommandLines("jo", {{"name", "a\r\nclienttype=7"}}).error(), "name");
  EXPECT_EQ(UpdateCommandLines("jo", {{"clienttype=7\nx", "1"}}).error(), "clienttype=7\nx");
  EXPECT_EQ(UpdateCommandLines("jo", {{"a=b", "c"}}).error(), "a=b");
}

TEST(RefusalTest, MessageNamesTheFieldEscaped) {
  EXPECT_EQ(RefusalMessage("<b>"),
            "The field \"&lt;b&gt;\" holds a character that cannot be sent to the server.");
}

TEST(DeleteTest, TextAfterMarker) {
  EXPECT_EQ(DeleteResultText("+OK DELA: jo removed"), " jo removed");
  EXPECT_EQ(DeleteResultText("+OK"), "");
  EXPECT_EQ(DeleteResultText("-ERR DELA:no such user"), "no such user");
}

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

TEST(DownloadTest, KindAndNameFromPath) {
  EXPECT_EQ(DownloadKind("/Jo@Example.org.ACI"), FileKind::kAci);
  EXPECT_EQ(DownloadKind("/jo@example.org.kvk"), FileKind::kKvk);
  EXPECT_EQ(DownloadKind("/Display"), FileKind::kNone);
  EXPECT_EQ(DownloadKind("/x.aci/y"), FileKind::kNone);
  EXPECT_EQ(UsernameFromPath("/Jo@Example.org.ACI", FileKind::kAci), "jo@example.org");
  EXPECT_EQ(UsernameFromPath("/jo.kvk", FileKind::kKvk), "jo");
  EXPECT_EQ(UsernameFromPath("/.aci", FileKind::kAci), "");
  EXPECT_EQ(KindName(FileKind::kKvk), "kvk");
  EXPECT_TRUE(IsRootPath(""));
  EXPECT_TRUE(IsRootPath("/\\/"));
  EXPECT_FALSE(IsRootPath("/x"));
}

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
