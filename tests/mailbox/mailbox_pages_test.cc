// The mailbox pages an administrator acts on, served in process against a
// scripted manager server: a deletion asks first and only the confirmed
// request deletes; an update made from a form whose record changed
// meanwhile sends nothing; names travel as the bytes typed; every change
// and failure is told in a sentence; a failed download is a page to read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mailbox/actions.h"
#include "scripted_actions.h"
#include "text/text.h"

namespace mailbox {
namespace {

using mailbox_test::LogonThen;
using mailbox_test::Script;
using mailbox_test::ScriptedActions;

constexpr frame::Action kActions[] = {
    {"CreateMB", "/Create", WebModule1CreateMBAction},
    {"DeleteMB", "/Delete", WebModule1DeleteMBAction},
    {"DisplayMB", "/Display", WebModule1DisplayMBAction},
    {"DLData", "/", WebModule1DLDataAction, /*is_default=*/true},
    {"UpdateMailbox", "/Update", WebModule1UpdateMailboxAction},
};

// "Łukasz Żółć 李" in UTF-8, and as a form posts it.
constexpr char kName[] = "\xC5\x81ukasz \xC5\xBB\xC3\xB3\xC5\x82\xC4\x87 \xE6\x9D\x8E";
constexpr char kPostedName[] = "%C5%81ukasz+%C5%BB%C3%B3%C5%82%C4%87+%E6%9D%8E";

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The record file the server sends for bob, and the exchange that sends it.
std::string Record(const std::string& name) {
  // The record in name=value lines ended by CR LF, as the Display page reads it. Only the name
  // varies between calls.
  return "Userid=bob\r\nTheirdomain=example.org\r\nclienttype=6\r\nName=" + name +
         "\r\nemailpassword=pw\r\nzippassword=zp\r\ndelivery=d1\r\n";
}
Script SendsRecord(const std::string& name) {
  const std::string record = Record(name);
  // The bracketed byte count is taken from the record itself, so it always matches the bytes that
  // follow.
  return LogonThen({"250 Sending bob@example.org [" + std::to_string(record.size()) + "]", record});
}

class MailboxPagesTest : public ::testing::Test {
 protected:
  MailboxPagesTest() {
    // Each page reduces to title, code and response joined by bars, so tests can search for codes
    // such as |201|.
    actions_.fixture.folder.Write("_private/response.htm",
                                  "<meta charset=\"utf-8\"><#title>|<#code>|<#response>");
    actions_.fixture.folder.Write("_private/userdata.htm",
                                  "<meta charset=\"utf-8\">FP=<#FINGERPRINT>|NAME=<#NAME>|"
                                  "RESULT=<#updateresult>|");
    // The logon page is a marker text that tests look for.
    actions_.fixture.folder.Write("_private/password.htm", "LOGON PAGE");
  }

  // Get appends the token to the query; Post appends it to the body.
  std::string Get(const std::string& path, const std::string& query,
                  std::vector<Script> scripts = {}) {
    return actions_.Serve(path, query + "&security=" + token_, "", std::move(scripts));
  }
  std::string Post(const std::string& path, const std::string& body,
                   std::vector<Script> scripts = {}) {
    return actions_.Serve(path, "", body + "&security=" + token_, std::move(scripts));
  }

  ScriptedActions actions_{kActions};
  // Members initialise in declaration order, so actions_ exists before token_ is built from it.
  const std::string token_ = actions_.TokenFor("manager", "boss");
};

// ---- Delete

TEST_F(MailboxPagesTest, DeleteAsksFirstAndNamesTheMailbox) {
  // The page's link, a second name in "confirm", an empty one: each only asks.
  for (const std::string confirm : {"", "&confirm=", "&confirm=al@example.org"}) {
    // Every variant leaves the server untouched. A missing, empty or different confirm name only
    // brings the question page.
    const std::string page = Get("/Delete", "username=bob@example.org" + confirm);
    EXPECT_EQ(actions_.Connects(), 0) << confirm;
    EXPECT_TRUE(Has(page, "Delete mailbox bob@example.org?|200|")) << page;
    EXPECT_TRUE(Has(page, "<form method=\"post\" action=\"Delete\"")) << page;
    EXPECT_TRUE(Has(page, "name=\"confirm\" value=\"bob@example.org\"")) << page;
    // The link back percent-encodes both the @ and the dot.
    EXPECT_TRUE(Has(page, "Display?username=bob%40example%2Eorg&amp;security=")) << page;
    // The page carries a token: no browser or proxy keeps it.
    EXPECT_TRUE(Has(page, "Cache-Control: no-store\r\n")) << page;
  }
  // Names are escaped in the question.
  const std::string page = Get("/Delete", "username=%3Cb%3E@example.org");
  EXPECT_TRUE(Has(page, "name=\"confirm\" value=\"&lt;b&gt;@example.org\"")) << page;
}

TEST_F(MailboxPagesTest, OnlyTheConfirmedRequestDeletes) {
  const struct {
    std::string name, reply, want;
    int code;
  } cases[] = {
      {"deleted", "+OK DELA: Mailbox bob@example.org deleted", "Mailbox bob@example.org deleted.",
       201},
      {"refused with a reason", "-ERR DELA: No such mailbox bob@example.org",
       "Mailbox bob@example.org was not deleted: the server answered \"No such mailbox "
       "bob@example.org\".",
       550},
      {"refused without one", "-ERR", "was not deleted: the server gave no reason.", 550},
  };
  for (const auto& c : cases) {
    // The confirmation page's form posts it; a script may put it in the query.
    const std::string posted = Post(
        "/Delete", "username=bob%40example.org&confirm=bob%40example.org", {LogonThen({c.reply})});
    EXPECT_TRUE(Has(actions_.Written(), "dela bob@example.org\r\n")) << c.name;
    // A deletion answers 201 and any -ERR answers 550. The server's words are quoted without the
    // status and the "DELA:" prefix, or a set sentence is used when none remain.
    EXPECT_TRUE(Has(posted, "|" + std::to_string(c.code) + "|")) << c.name;
    EXPECT_TRUE(Has(posted, c.want)) << c.name << "\n" << posted;
    EXPECT_TRUE(Has(posted, "<a href=\"List?security=")) << c.name;
    // The same confirmed request sent as a GET query must send dela too.
    Get("/Delete", "username=bob@example.org&confirm=bob@example.org", {LogonThen({c.reply})});
    EXPECT_TRUE(Has(actions_.Written(), "dela bob@example.org\r\n")) << c.name;
  }
}

// ---- Update: lost updates

TEST_F(MailboxPagesTest, UpdateFromAnUnchangedRecordIsSentWithoutTheFingerprint) {
  const std::string page =
      Get("/Display", "username=bob@example.org", {SendsRecord("Bob"), LogonThen({"+OK 0 0"})});
  const std::string fingerprint = text::TextBetween(page, "FP=", "|");
  ASSERT_TRUE(fingerprint.starts_with("v1.")) << page;

  const std::string answer =
      Post("/Update", "userid=bob%40example.org&Name=Bob+New&fingerprint=" + fingerprint,
           {SendsRecord("Bob"), LogonThen({"+OK Mailbox updated"})});
  // Two connections are made: one reads the record again to compare, and one sends aciu.
  EXPECT_EQ(actions_.Connects(), 2);
  EXPECT_TRUE(Has(actions_.Written(), "aciu bob@example.org\r\nName=Bob New\r\n")) << answer;
  EXPECT_FALSE(Has(actions_.Written(), "fingerprint"));
  EXPECT_TRUE(Has(answer, "Location: ./Display?username=")) << answer;
}

TEST_F(MailboxPagesTest, UpdateFromAChangedRecordSendsNothingAndShowsBothValues) {
  const std::string page =
      Get("/Display", "username=bob@example.org", {SendsRecord("Bob"), LogonThen({"+OK 0 0"})});
  const std::string fingerprint = text::TextBetween(page, "FP=", "|");

  // The record read again now holds a different name, so the update stops after that single read.
  const std::string answer = Post(
      "/Update",
      "userid=bob%40example.org&Name=Bob+%3CNew%3E&emailpassword=mine&fingerprint=" + fingerprint,
      {SendsRecord("Robert <R>"), LogonThen({"+OK Mailbox updated"})});
  EXPECT_EQ(actions_.Connects(), 1);
  EXPECT_FALSE(Has(actions_.Written(), "aciu")) << actions_.Written();
  EXPECT_TRUE(Has(answer, "|409|This mailbox was changed since you opened it.")) << answer;
  // The row lists the field, the value typed and the value now stored, each HTML-escaped.
  EXPECT_TRUE(Has(answer, "<tr><td>Name</td><td>Bob &lt;New&gt;</td><td>Robert &lt;R&gt;</td>"))
      << answer;
  // Only the field that changed is listed; pass phrases are never shown.
  EXPECT_FALSE(Has(answer, "<td>delivery</td>"));
  EXPECT_FALSE(Has(answer, "mine"));
  EXPECT_TRUE(Has(answer, "Display?username=bob%40example%2Eorg&amp;security=")) << answer;
}

TEST_F(MailboxPagesTest, UpdateThatCannotReadTheRecordAgainSendsNothing) {
  // Here the read-back itself fails with 550. No aciu goes out, and the page quotes the server's
  // line.
  const std::string answer =
      Post("/Update", "userid=bob%40example.org&Name=Bob&fingerprint=v1.00000000",
           {LogonThen({"550 Access denied to bob@example.org"})});
  EXPECT_FALSE(Has(actions_.Written(), "aciu"));
  EXPECT_TRUE(Has(answer, "could not be read again to check it for changes (550 Access denied"))
      << answer;
}

TEST_F(MailboxPagesTest, UpdateRefusedByTheServerSaysWhy) {
  // Without a fingerprint there is no read-back: the one script answers aciu, and the -ERR text is
  // quoted without its prefix.
  const std::string answer =
      Post("/Update", "userid=bob%40example.org&Name=Bob", {LogonThen({"-ERR Mailbox is locked"})});
  EXPECT_TRUE(Has(answer,
                  "|550|The mailbox was not updated: the server answered \"Mailbox is "
                  "locked\"."))
      << answer;
}

// ---- Create: names as typed, and the sentence that follows

TEST_F(MailboxPagesTest, CreateSendsTheNameAsTypedAndSaysWhatHappened) {
  // The posted name decodes to the bytes of kName and goes out unchanged inside double quotes.
  const std::string answer = Post("/Create", std::string("username=lz&type=6&name=") + kPostedName,
                                  {LogonThen({"+OK Mailbox lz@example.org created"})});
  EXPECT_TRUE(
      Has(actions_.Written(), std::string("crea username=lz type=6 name=\"") + kName + "\"\r\n"))
      << actions_.Written();
  const std::string location = text::TextBetween(answer, "Location: ", "\r\n");
  EXPECT_TRUE(Has(location, "./Display?username=lz&security=")) << location;
  // The redirect carries the result sentence in updateresult. It names the mailbox as typed, lz,
  // not the server's full address.
  EXPECT_TRUE(Has(text::PercentDecode(location), "&updateresult=Mailbox lz created")) << location;

  // The record comes back with the same bytes; the page is UTF-8 and says so.
  const std::string page =
      Get("/Display", "username=bob@example.org", {SendsRecord(kName), LogonThen({"+OK 0 0"})});
  EXPECT_TRUE(Has(page, std::string("NAME=") + kName + "|")) << page;
  EXPECT_TRUE(Has(page, "Content-Type: text/html; charset=utf-8\r\n")) << page;
}

TEST_F(MailboxPagesTest, CreateFailuresSayWhichCharacterAndWhy) {
  const struct {
    std::string body, want;
  } cases[] = {
      {"username=lz&type=6&name=a%22b",
       "The field &quot;name&quot; holds a character that cannot be sent to the server: the double "
       "quote (&amp;quot;) would end the quoted value."},
      {"username=l+z&type=6",
       "The field &quot;username&quot; holds a character that cannot be sent to the server: the "
       "blank would start another command argument."},
  };
  for (const auto& c : cases) {
    // Both bodies are refused before any connection: a double quote would close the quoted name,
    // and a blank would split the username.
    const std::string answer = Post("/Create", c.body);
    EXPECT_EQ(actions_.Connects(), 0) << c.body;
    // The search runs on the answer escaped once more, so a quote in the page matches &quot; in
    // the wanted text.
    EXPECT_TRUE(Has(text::HtmlEscape(answer), c.want)) << answer;
  }
  // A server refusal is quoted in the failure sentence with code 550.
  const std::string answer = Post("/Create", "username=lz&type=6",
                                  {LogonThen({"-ERR Mailbox lz@example.org already exists"})});
  EXPECT_TRUE(Has(answer,
                  "|550|Account creation failed: the server answered \"Mailbox "
                  "lz@example.org already exists\"."))
      << answer;
}

// ---- Downloads

TEST_F(MailboxPagesTest, AFailedDownloadIsAPageNotAFile) {
  // The path names the mailbox's .kvk file. A 550 reply becomes an HTML page with the server's
  // line and no attachment header.
  const std::string answer = actions_.Serve("/bob@example.org.kvk", "security=" + token_, "",
                                            {LogonThen({"550 No such file for bob@example.org"})});
  EXPECT_FALSE(Has(answer, "Content-Disposition")) << answer;
  EXPECT_TRUE(Has(answer, "Content-Type: text/html; charset=utf-8\r\n")) << answer;
  EXPECT_TRUE(Has(answer,
                  "|550|The key file of bob@example.org could not be downloaded: 550 No "
                  "such file for bob@example.org"))
      << answer;
}

}  // namespace
}  // namespace mailbox
