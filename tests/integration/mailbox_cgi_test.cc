// Mailbox administration seen from outside: the built program run as a CGI
// process in a temporary installation, talking to the manager simulator.
// The simulator records every line it receives, so the tests check exactly
// what each action sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "accounts/key_files.h"
#include "cgi_runner.h"
#include "crypto/secrets.h"
#include "sim_process.h"
#include "text/text.h"

namespace {

using cgitest::CgiRequest;
using cgitest::CgiResult;
using cgitest::Installation;
using cgitest::InstallationOptions;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using Lines = std::vector<std::string>;

// A details template that shows every value the display page sets.
constexpr char kDetailsTemplate[] =
    "TITLE=<#TITLE>|username=<#username>|userid=<#userid>|updateresult=<#updateresult>|"
    "KVK=<#KVK>|ACI=<#ACI>|S0=<#SELECT0>|S5=<#SELECT5>|S6=<#SELECT6>|S7=<#SELECT7>|"
    "EMAILPASSWORD=<#EMAILPASSWORD>|ZIPPASSWORD=<#ZIPPASSWORD>|CURRENTKEY=<#CURRENTKEY>|"
    "NAME=<#NAME>|delivery=<#delivery>|DELETEMB=<#DELETEMB>|STAT=<#STAT>|"
    "ORG=<#OrganisationData>|ADDR=<#AddresseeData>";

// Account added in SetUp with type 6; the tests that expect "S6=SELECTED" and "Quorvel" in the
// list depend on that type.
constexpr char kJo[] = "jo@example.org";
constexpr char kJoPassword[] = "jo-pass";

// One-line data-set packets as account records store them.
constexpr char kOrganisationPacket[] =
    "<?xml version=\"1.0\" standalone=\"yes\"?><DATAPACKET Version=\"2.0\"><METADATA><FIELDS>"
    "<FIELD attrname=\"Name\" fieldtype=\"string\" WIDTH=\"40\"/>"
    "<FIELD attrname=\"Address\" fieldtype=\"string\" WIDTH=\"80\"/>"
    "<FIELD attrname=\"phone\" fieldtype=\"string\" WIDTH=\"20\"/></FIELDS><PARAMS/></METADATA>"
    "<ROWDATA><ROW Name=\"Smith &amp; Co\" Address=\"1 High St&#13;&#10;Town\" phone=\"555\"/>"
    "</ROWDATA></DATAPACKET>";
// The second row has no Mail attribute, which the display shows as "&nbsp;"; the already escaped
// "&lt;b&gt;" in Who must come out still escaped.
constexpr char kAddresseePacket[] =
    "<DATAPACKET Version=\"2.0\"><METADATA><FIELDS><FIELD attrname=\"Who\"/>"
    "<FIELD attrname=\"Mail\"/></FIELDS></METADATA><ROWDATA>"
    "<ROW Who=\"&lt;b&gt;Ann\" Mail=\"ann@example.org\"/><ROW Who=\"Bob\"/></ROWDATA></DATAPACKET>";

// Each test gets a fresh simulator holding kJo's record with a mail count, and a temporary
// installation whose settings point at that simulator.
class MailboxCgi : public ::testing::Test {
 protected:
  // The record carries the two data-set packets as fields so the display's organisation and
  // addressee output can be checked from a single record.
  void SetUp() override {
    sim_.data().SetConfig("mydomain", "example.org");  // records in mailboxes/<user>/
    sim_.data().AddAccount(kJo, kJoPassword, 6, "Jo <Smith>",
                           {"delivery=d1", "zippassword=z1", "currentkey=K3Y",
                            std::string("OrganisationData=") + kOrganisationPacket,
                            std::string("AddresseeData=") + kAddresseePacket});
    // One message of 512 bytes, shown on the display page as "1 Message waiting (512 bytes)".
    sim_.data().SetMailCount(kJo, 1, 512);
    ASSERT_TRUE(sim_.Start()) << sim_.error();
    InstallationOptions options;
    options.sample_settings = false;
    // userpath points at the simulator's data root, so actions that read account folders on disk
    // (the certificate lookup) find the same records the simulator serves.
    options.files["_private/settings.inf"] =
        "myip=127.0.0.1\r\nreceiveport=" + std::to_string(sim_.receive_port()) +
        "\r\nclientport=" + std::to_string(sim_.client_port()) +
        "\r\nmydomain=example.org\r\nuserpath=" + sim_.data().root().string() + "\r\n";
    install_ = std::make_unique<Installation>(options);
  }

  // A token from a logon through the program.
  std::string Logon(const std::string& user, const std::string& password) {
    // A logon through the program's own action; the token is whatever follows "security=" in the
    // redirect, still in its encoded form, which is why the Update test decodes it before
    // comparing it with a sent line.
    CgiResult result = install_->Run({.path_info = "/DuzodorAraru",
                                      .body = "email=" + text::PercentEncode(user) +
                                              "&passphrase=" + text::PercentEncode(password) +
                                              "&origurl=/quorvel.cgi/List"});
    // EXPECT rather than ASSERT: a refused logon is reported, but the caller still gets whatever
    // follows "security=" and carries on with it.
    EXPECT_EQ(result.status_code, 302) << result.output;
    return text::TextAfter(result.Header("Location"), "security=");
  }
  std::string ManagerToken() { return Logon("manager", std::string(simtest::kManagerPassword)); }

  // Runs a request and returns what the simulator received meanwhile,
  // without the greeting-time logon lines and the closing "quit".
  CgiResult Run(const CgiRequest& request, Lines* received = nullptr) {
    // The count is taken before the request, so only the lines this run caused are returned, not
    // those of earlier requests or logons.
    const size_t before = sim_.data().ReceivedLines().size();
    CgiResult result = install_->Run(request);
    if (received != nullptr) {
      received->clear();
      const Lines all = sim_.data().ReceivedLines();
      for (size_t i = before; i < all.size(); ++i) {
        const std::string& line = all[i];
        // The cram-md5 logon lines and the closing "quit" come with every connection, so dropping
        // them leaves only the commands the action itself sent.
        if (line.find(" auth cram-md5") != std::string::npos ||
            line.find("<cram-md5 reply of") != std::string::npos || line.ends_with(" quit")) {
          continue;
        }
        received->push_back(line);
      }
    }
    return result;
  }

  // The program's audit log inside the installation; tests check it for what was done and that no
  // password or new value is written there.
  std::string Audit() { return install_->ReadFile("_private/audit.log"); }

  // Posts `fields` to /Update for jo's mailbox, logged on as jo.
  CgiResult UpdateAsJo(const std::string& fields, Lines* received = nullptr) {
    return Run(
        {.path_info = "/Update",
         .body = "userid=jo%40example.org&" + fields + "&security=" + Logon(kJo, kJoPassword)},
        received);
  }

  simtest::SimProcess sim_;
  // Created in SetUp once the simulator's ports are known, hence held by pointer.
  std::unique_ptr<Installation> install_;
};

// ---- List

TEST_F(MailboxCgi, ListShowsEveryMailboxAsATableRowWithALink) {
  // A type-1 mailbox without a name, to check the row of a mailbox with empty fields.
  sim_.data().AddAccount("al@example.org", "p", 1);
  install_->WriteFile("_private/Userlist.htm", "[<#userlist>]");
  const std::string token = ManagerToken();
  Lines received;
  CgiResult result =
      Run({.path_info = "/List", .query = "security=" + token + "&option1=main"}, &received);
  // The whole list comes from one "usrl" command.
  EXPECT_THAT(received, ElementsAre("client usrl"));
  // Rows: the whole address as a link with a fresh token and the target,
  // then name, type and description, escaped.
  EXPECT_THAT(result.body,
              HasSubstr("<tr><td><a href=\"Display?username=al@example.org&security="));
  // Type 1 shows "Lite" both as type and description when there is no name; kJo's row shows the
  // escaped name and the description "name (type)".
  EXPECT_THAT(result.body, HasSubstr("\" target=\"main\">al@example.org</a></td><td></td>"
                                     "<td>Lite</td><td>Lite</td></tr>\r\n"));
  EXPECT_THAT(result.body, HasSubstr("\" target=\"main\">jo@example.org</a></td>"
                                     "<td>Jo &lt;Smith&gt;</td><td>Quorvel</td>"
                                     "<td>Jo &lt;Smith&gt; (Quorvel)</td></tr>\r\n]"));
}

TEST_F(MailboxCgi, ListNeedsTheManagerAndALogon) {
  Lines received;
  CgiResult result = Run({.path_info = "/List", .query = "option1=f"}, &received);
  // Without a token the logon page comes back, returning to the list with its original query.
  EXPECT_THAT(result.body, HasSubstr("/quorvel.cgi/List?option1=f"));  // the logon page
  EXPECT_THAT(received, IsEmpty());

  const std::string token = Logon(kJo, kJoPassword);
  // A logged-on user who is not the manager is refused with 500 before any command goes out.
  result = Run({.path_info = "/List", .query = "security=" + token}, &received);
  EXPECT_THAT(result.body,
              AllOf(HasSubstr("Only Manager user can view userlist"), HasSubstr("500")));
  EXPECT_THAT(received, IsEmpty());
}

// Another installation's manager is a mailbox like any other here: he
// once listed every mailbox and read other users' records.
TEST_F(MailboxCgi, AnotherDomainsManagerIsNoManager) {
  // A type-5 mailbox whose local part is "manager" but whose domain is not the installation's own.
  sim_.data().AddAccount("manager@other.example", "other-pw", 5);
  const std::string token = Logon("manager@other.example", "other-pw");
  Lines received;
  CgiResult result = Run({.path_info = "/List", .query = "security=" + token}, &received);
  EXPECT_THAT(result.body, HasSubstr("Only Manager user can view userlist"));
  EXPECT_THAT(received, IsEmpty());

  install_->WriteFile("_private/userdata.htm", kDetailsTemplate);
  // Reading kJo's record with that token must be refused and must not show kJo's password.
  result = Run(
      {.path_info = "/Display", .query = std::string("username=") + kJo + "&security=" + token});
  EXPECT_THAT(result.body, AllOf(HasSubstr("550 Access denied to jo@example.org"),
                                 Not(HasSubstr("EMAILPASSWORD=jo-pass"))));
}

TEST_F(MailboxCgi, ListShowsARefusedOpening) {
  const std::string token = ManagerToken();
  // Changing the manager's password after the token was issued makes the server refuse the
  // opening, so the page shows the server's -ERR answer and code 501.
  sim_.data().SetPassword("manager", "changed");
  Lines received;
  CgiResult result = Run({.path_info = "/List", .query = "security=" + token}, &received);
  EXPECT_THAT(result.body,
              AllOf(HasSubstr("Server Response<br><pre>"), HasSubstr("-ERR"), HasSubstr("501")));
  EXPECT_THAT(received, IsEmpty());
}

// ---- Create

TEST_F(MailboxCgi, CreateSendsOnlyTheGivenFieldsAndOpensTheNewMailbox) {
  // The name is posted as "New%2520One": the form decoding leaves "New%20One", and the server
  // receives "New One", so the name is decoded once more before it is sent.
  const std::string token = ManagerToken();
  Lines received;
  CgiResult result =
      Run({.path_info = "/Create",
           .body = "security=" + token +
                   "&username=new.one@example.org&type=6&password=pw&name=New%2520One"},
          &received);
  // Only the fields given are sent, the password as "emailpassword" in quotes.
  EXPECT_THAT(received, ElementsAre("client crea username=new.one@example.org type=6 "
                                    "emailpassword=\"pw\" name=\"New One\""));
  EXPECT_EQ(result.status_code, 302);
  EXPECT_THAT(result.Header("Location"),
              HasSubstr("./Display?username=new%2Eone%40example%2Eorg&security="));
  EXPECT_TRUE(sim_.data().HasRecord("new.one@example.org"));
  // The audit entry names the manager, the action and the server's answer but never the password.
  EXPECT_THAT(Audit(),
              AllOf(HasSubstr("\tmanager\t"), HasSubstr("\tcreate\tnew.one@example.org\t+OK"),
                    Not(HasSubstr("pw"))));
}

TEST_F(MailboxCgi, CreateRefusalsSendNothing) {
  const std::string token = ManagerToken();
  // Each case is refused by the program itself: a missing type, type 2, and a CR, LF or double
  // quote in a field that would change the command line.
  struct Case {
    std::string body, want;
  } cases[] = {
      {"username=x&type=", "Not enough information supplied"},
      {"username=x&type=2", "Remote Server type not supported."},
      {"username=x%0D%0Adela+jo&type=1", "The field \"username\""},
      {"username=x&type=1&name=a%22b", "The field \"name\""},
      {"username=x&type=1&delivery=a%0Ab", "The field \"delivery\""},
  };
  for (const Case& c : cases) {
    Lines received;
    CgiResult result =
        Run({.path_info = "/Create", .body = "security=" + token + "&" + c.body}, &received);
    EXPECT_THAT(result.body, HasSubstr(c.want)) << c.body;
    EXPECT_THAT(received, IsEmpty()) << c.body;
  }
  // Type 2 is refused even without a logon.
  CgiResult result = Run({.path_info = "/Create", .body = "username=x&type=2"});
  EXPECT_THAT(result.body, HasSubstr("555"));
}

// Without a logon the answer is the logon page returning to the list, and the posted passwords
// must not be echoed into it.
TEST_F(MailboxCgi, CreateWithoutLogonLeadsToTheListAndCarriesNoPassword) {
  Lines received;
  CgiResult result =
      Run({.path_info = "/Create", .body = "username=x&type=1&password=secret&zippassword=zz"},
          &received);
  EXPECT_THAT(result.body, AllOf(HasSubstr("/quorvel.cgi/List"), Not(HasSubstr("secret")),
                                 Not(HasSubstr("zz"))));
  EXPECT_THAT(received, IsEmpty());
}

// Creating a mailbox that already exists is refused by the server; the page shows its 550.
TEST_F(MailboxCgi, CreateRefusedByTheServer) {
  const std::string token = ManagerToken();
  CgiResult result =
      Run({.path_info = "/Create", .body = "security=" + token + "&username=" + kJo + "&type=1"});
  EXPECT_THAT(result.body, AllOf(HasSubstr("Account creation failed"), HasSubstr("550")));
}

// ---- Display

TEST_F(MailboxCgi, DisplayShowsTheRecordToTheManager) {
  // The manager's view: the record is fetched with "ACI" and the mail count with "STAT" naming the
  // user.
  install_->WriteFile("_private/userdata.htm", kDetailsTemplate);
  const std::string token = ManagerToken();
  Lines received;
  CgiResult result =
      Run({.path_info = "/Display",
           .query = std::string("username=") + kJo + "&updateresult=a<b&security=" + token},
          &received);
  EXPECT_THAT(received, ElementsAre("receive ACI jo@example.org", "client STAT jo@example.org"));
  const std::string& body = result.body;
  // The title quotes the escaped name and adds the address in escaped angle brackets.
  EXPECT_THAT(body, HasSubstr("TITLE=&quot;Jo &lt;Smith&gt;&quot; &lt;jo@example.org&gt;|"));
  // Values from the query, such as updateresult, are escaped like the record's; type 6 selects
  // only S6.
  EXPECT_THAT(body, HasSubstr("|username=jo@example.org|userid=jo@example.org|updateresult=a&lt;b|"
                              "KVK=./jo@example.org.kvk|ACI=./jo@example.org.aci|S0=|S5=|"
                              "S6=SELECTED|S7=|EMAILPASSWORD=jo-pass|ZIPPASSWORD=z1|"
                              "CURRENTKEY=K3Y|NAME=Jo &lt;Smith&gt;|delivery=d1|"));
  EXPECT_THAT(body, HasSubstr("|DELETEMB=<p><A Href=\"Delete?username=jo@example.org&security="));
  EXPECT_THAT(body, HasSubstr("\">Delete Mailbox</a></p>|STAT=1 Message waiting (512 bytes)|"));
  // In the organisation packet the encoded CR LF of the address becomes "<br>", and the phone
  // number is prefixed "PH:".
  EXPECT_THAT(body, HasSubstr("|ORG=Smith &amp; Co<br>1 High St<br>Town<br>&nbsp;<br><br>PH:555"));
  EXPECT_THAT(body, HasSubstr("|ADDR=<Table border=\"1\" Width=\"100%\"><TR><TH>Who</TH>"
                              "<TH>Mail</TH></TR><br><TR><TD>&lt;b&gt;Ann</TD>"
                              "<TD>ann@example.org</TD></TR><br><TR><TD>Bob</TD>"
                              "<TD>&nbsp;</TD></TR><br></Table>"));
}

TEST_F(MailboxCgi, DisplayReadsARecordWithAPrivateLine) {
  install_->WriteFile("_private/userdata.htm", kDetailsTemplate);
  // Trailing line ends are cut off so the key matches the one the program reads from the same
  // file.
  std::string key = install_->ReadFile("_private/aci.key");
  while (key.ends_with('\n') || key.ends_with('\r')) key.pop_back();
  ASSERT_FALSE(key.empty());
  const std::string stored = crypto::ProtectSecrets(
      "Userid=pv\r\nemailpassword=pw1\r\nzippassword=zp1\r\ncurrentkey=KEY1\r\n"
      "delivery=dv1\r\nTheirdomain=example.org\r\nclienttype=5\r\n",
      key);
  ASSERT_THAT(stored, AllOf(HasSubstr("private="), Not(HasSubstr("pw1"))));
  sim_.data().WriteRecordBytes("pv@example.org", stored);
  CgiResult result = Run(
      {.path_info = "/Display", .query = "username=pv%40example.org&security=" + ManagerToken()});
  // clienttype 5 selects S5; the record has no name and no packets, so those show empty or "Not
  // set".
  EXPECT_THAT(result.body, HasSubstr("|S5=SELECTED|S6=|S7=|EMAILPASSWORD=pw1|ZIPPASSWORD=zp1|"
                                     "CURRENTKEY=KEY1|NAME=|delivery=dv1|"));
  EXPECT_THAT(result.body, HasSubstr("|ORG=<p>Not set</p>|ADDR=<p>Not set</p>"));
}

TEST_F(MailboxCgi, DisplayForTheAccountsOwnUserWithItsPassword) {
  install_->WriteFile("_private/userdata.htm", kDetailsTemplate);
  sim_.data().SetMailCount(kJo, 3, 2048);
  Lines received;
  // Logging on with the mailbox's own password instead of a token: STAT then goes out without a
  // user name, and the page offers no delete link.
  CgiResult result = Run({.path_info = "/Display",
                          .query = std::string("username=") + kJo + "&password=" + kJoPassword},
                         &received);
  EXPECT_THAT(received, ElementsAre("receive ACI jo@example.org", "client STAT"));
  // Three messages switch the wording to the plural "Messages".
  EXPECT_THAT(result.body,
              AllOf(HasSubstr("|DELETEMB=|"), HasSubstr("STAT=3 Messages waiting (2048 bytes)|")));
}

TEST_F(MailboxCgi, DisplayFailures) {
  // Type 0 stands for an account without stored information.
  sim_.data().AddAccount("idle@example.org", "p", 0);
  const std::string token = ManagerToken();
  const std::string jo_token = Logon(kJo, kJoPassword);
  struct Case {
    std::string query, want;
  } cases[] = {
      {"username=idle@example.org&security=" + token, "No Stored information"},
      {"username=al@example.org&security=" + jo_token, "550 Access denied to al@example.org"},
      {"username=jo%40example.org&password=wrong", "Server authentication failed"},
      {"username=a+b&security=" + token, "The field \"username\""},
  };
  for (const Case& c : cases) {
    CgiResult result = Run({.path_info = "/Display", .query = c.query});
    EXPECT_THAT(result.body, HasSubstr(c.want)) << c.query;
  }
  // Without a user name the answer is a bare 550 status with an empty body.
  CgiResult result = Run({.path_info = "/Display", .query = "security=" + token});
  EXPECT_EQ(result.status_line, "Status: 550 No user specified");
  EXPECT_EQ(result.body, "");
}

TEST_F(MailboxCgi, DisplayWithoutTokenOrPasswordAsksForALogon) {
  Lines received;
  CgiResult result =
      Run({.path_info = "/Display", .query = std::string("username=") + kJo}, &received);
  // The logon page returns to the display of the requested mailbox, the name percent-encoded.
  EXPECT_THAT(result.body, HasSubstr("/quorvel.cgi/Display?username=jo%40example%2Eorg"));
  EXPECT_THAT(received, IsEmpty());
}

// ---- Delete

TEST_F(MailboxCgi, DeleteByTheManagerOnceConfirmed) {
  const std::string token = ManagerToken();
  Lines received;
  // The link of the mailbox's page asks first, and sends nothing.
  CgiResult result =
      Run({.path_info = "/Delete", .query = std::string("username=") + kJo + "&security=" + token},
          &received);
  EXPECT_THAT(received, IsEmpty());
  EXPECT_THAT(result.body, AllOf(HasSubstr("Delete mailbox jo@example.org?"),
                                 HasSubstr("name=\"confirm\" value=\"jo@example.org\"")));
  // no-store keeps the confirmation page, which holds a token in its links, out of the browser
  // cache.
  EXPECT_EQ(result.Header("Cache-Control"), "no-store");
  EXPECT_TRUE(sim_.data().HasRecord(kJo));

  // The confirmation page posts the confirmation.
  const CgiRequest confirmed = {
      .path_info = "/Delete",
      .body = "username=jo%40example.org&confirm=jo%40example.org&security=" + token};
  // Only the confirmed request sends "dela"; the answer is code 201 and links back to the list
  // with a token.
  result = Run(confirmed, &received);
  EXPECT_THAT(received, ElementsAre("client dela jo@example.org"));
  EXPECT_THAT(result.body, AllOf(HasSubstr("Mailbox jo@example.org deleted."), HasSubstr("201"),
                                 HasSubstr("<a href=\"List?security=")));
  EXPECT_FALSE(sim_.data().HasRecord(kJo));
  EXPECT_THAT(Audit(), HasSubstr("\tdelete\tjo@example.org\t+OK DELA: Mailbox"));

  // A script puts it in the query; the server's reason for a refusal shows.
  result =
      Run({.path_info = "/Delete",
           .query = std::string("username=") + kJo + "&confirm=" + kJo + "&security=" + token});
  // The mailbox is already gone, so the server refuses and the page quotes its reason with 550.
  EXPECT_THAT(result.body,
              AllOf(HasSubstr("Mailbox jo@example.org was not deleted: the server answered "
                              "\"No such mailbox jo@example.org\"."),
                    HasSubstr("550")));
}

TEST_F(MailboxCgi, DeleteRefusals) {
  // A user's own token is not enough to delete, even their own mailbox: 450.
  const std::string token = Logon(kJo, kJoPassword);
  Lines received;
  CgiResult result =
      Run({.path_info = "/Delete", .query = std::string("username=") + kJo + "&security=" + token},
          &received);
  EXPECT_THAT(result.body,
              AllOf(HasSubstr("Only Manager user can view or modify server configuration."),
                    HasSubstr("450")));
  result = Run({.path_info = "/Delete", .query = std::string("username=") + kJo}, &received);
  EXPECT_THAT(result.body, HasSubstr("/quorvel.cgi/Display?username=jo%40example%2Eorg"));
  const std::string manager = ManagerToken();
  // A CR LF in the name is refused with a message naming the field and the character, and nothing
  // reaches the server.
  result = Run({.path_info = "/Delete",
                .query = "username=jo%0D%0Aquit&confirm=jo%0D%0Aquit&security=" + manager},
               &received);
  EXPECT_THAT(result.body, HasSubstr("The field \"username\" holds a character that cannot be "
                                     "sent to the server: the line break (CR) would end the "
                                     "command line."));
  EXPECT_THAT(received, IsEmpty());
  EXPECT_TRUE(sim_.data().HasRecord(kJo));
}

// Names travel as the bytes typed: a UTF-8 name posted by the list's form
// goes to the server, and comes back on the mailbox's page and in the list
// unchanged (HTML escaping aside), on pages that say they are UTF-8.
TEST_F(MailboxCgi, AUtf8NameComesBackAsTyped) {
  // Escaped UTF-8 bytes of a name in several scripts; the test compares bytes only.
  const std::string name = "\xC5\x81ukasz \xC5\xBB\xC3\xB3\xC5\x82\xC4\x87 \xE6\x9D\x8E";
  const std::string token = ManagerToken();
  CgiResult result =
      Run({.path_info = "/Create",
           .body = "security=" + token + "&username=lz&type=5&name=" + text::PercentEncode(name)});
  EXPECT_EQ(result.status_code, 302) << result.body;
  EXPECT_THAT(text::PercentDecode(result.Header("Location")),
              HasSubstr("&updateresult=Mailbox lz created"));
  EXPECT_THAT(sim_.data().ReadRecord("lz@example.org"), HasSubstr("Name=" + name + "\r\n"));

  // With a charset declared in the template the page is served as UTF-8.
  install_->WriteFile("_private/userdata.htm",
                      "<meta charset=\"utf-8\">" + std::string(kDetailsTemplate));
  result = Run({.path_info = "/Display", .query = "username=lz%40example.org&security=" + token});
  EXPECT_THAT(result.body, HasSubstr("|NAME=" + name + "|"));
  EXPECT_EQ(result.Header("Content-Type"), "text/html; charset=utf-8");

  install_->WriteFile("_private/Userlist.htm", "[<#userlist>]");
  result = Run({.path_info = "/List", .query = "security=" + token});
  EXPECT_THAT(result.body, HasSubstr("<td>" + name + "</td><td>Email</td>"));
}

// ---- Update

// A form filled before someone else changed the record sends nothing: the
// update reads the record again and shows the field changed meanwhile.
TEST_F(MailboxCgi, AnUpdateFromAStalePageSendsNothing) {
  // The template shows only the fingerprint, between "FP=" and "|", so the test can read it back.
  install_->WriteFile("_private/userdata.htm", "FP=<#FINGERPRINT>|");
  const std::string token = ManagerToken();
  const CgiRequest display = {.path_info = "/Display",
                              .query = "username=jo%40example.org&security=" + token};
  const std::string stale = text::TextBetween(Run(display).body, "FP=", "|");
  ASSERT_FALSE(stale.empty());
  // Another change of delivery made after the page was read makes its fingerprint stale.
  Run({.path_info = "/Update",
       .body = "userid=jo%40example.org&delivery=elsewhere&security=" + token});

  const std::string edit = "userid=jo%40example.org&Name=Jo+Brown&delivery=d1&security=" + token;
  Lines received;
  CgiResult result =
      Run({.path_info = "/Update", .body = edit + "&fingerprint=" + stale}, &received);
  // With a stale fingerprint the record is read again but no "aciu" follows; the page lists only
  // the field changed meanwhile, with the form's and the record's value, and answers 409.
  EXPECT_THAT(received, ElementsAre("receive ACI jo@example.org"));
  EXPECT_THAT(result.body, AllOf(HasSubstr("This mailbox was changed since you opened it"),
                                 HasSubstr("<td>delivery</td><td>d1</td><td>elsewhere</td>"),
                                 Not(HasSubstr("<td>Name</td>")), HasSubstr("409")));
  EXPECT_THAT(sim_.data().ReadRecord(kJo), HasSubstr("Name=Jo <Smith>\r\n"));
  EXPECT_THAT(Audit(), HasSubstr("\tupdate\tjo@example.org\trefused: changed since opened\t"));

  // From the page as it is now, the change goes through; the fingerprint
  // itself is never sent.
  const std::string fresh = text::TextBetween(Run(display).body, "FP=", "|");
  // A fingerprint read after the change lets the same edit through, and the fingerprint field is
  // not passed on to the server.
  result = Run({.path_info = "/Update", .body = edit + "&fingerprint=" + fresh}, &received);
  EXPECT_EQ(result.status_code, 302) << result.body;
  EXPECT_THAT(received,
              AllOf(Contains("client Name=Jo Brown"), Not(Contains(HasSubstr("fingerprint")))));
  EXPECT_THAT(sim_.data().ReadRecord(kJo), HasSubstr("Name=Jo Brown\r\n"));
}

TEST_F(MailboxCgi, UpdateSendsTheFormFieldsInOrder) {
  const std::string token = ManagerToken();
  Lines received;
  // The body carries a userid, so the query's fields are ignored; the body's fields go out in
  // posted order after "aciu", security included, with an empty "client " line at the end.
  CgiResult result =
      Run({.path_info = "/Update",
           .query = "userid=ignored&Name=ignored",
           .body = "NAME=Jo+Brown&userid=jo%40example.org&delivery=d2&security=" + token},
          &received);
  EXPECT_THAT(received, ElementsAre("client aciu jo@example.org", "client NAME=Jo Brown",
                                    "client delivery=d2",
                                    "client security=" + text::PercentDecode(token), "client "));
  EXPECT_EQ(result.status_code, 302);
  EXPECT_THAT(result.Header("Location"),
              HasSubstr("./Display?username=jo%40example%2Eorg&updateresult=Updated%20successfully"
                        "&security="));
  EXPECT_THAT(sim_.data().ReadRecord(kJo), HasSubstr("Name=Jo Brown\r\n"));
  // The audit lists the field names sent, never their values.
  EXPECT_THAT(Audit(), AllOf(HasSubstr("\tupdate\tjo@example.org\t+OK"),
                             HasSubstr("\tNAME delivery security\t"), Not(HasSubstr("Jo Brown"))));
}

TEST_F(MailboxCgi, UpdateTakesTheQueryStringWhenTheFormHasNoUserid) {
  const std::string token = ManagerToken();
  Lines received;
  // The body has no userid, so the userid and fields come from the query; the body's "Name" is not
  // sent, while its security token still logs on.
  Run({.path_info = "/Update",
       .query = "userid=jo%40example.org&delivery=q",
       .body = "security=" + token + "&Name=ignored"},
      &received);
  EXPECT_THAT(received, ElementsAre("client aciu jo@example.org", "client delivery=q", "client "));
}

TEST_F(MailboxCgi, UpdateRefusals) {
  const std::string token = ManagerToken();
  Lines received;
  // The server refuses clienttype 99; the page must show its -ERR with 550 and not the success
  // heading.
  CgiResult result = Run(
      {.path_info = "/Update", .body = "userid=jo%40example.org&clienttype=99&security=" + token},
      &received);
  EXPECT_THAT(result.body, AllOf(HasSubstr("-ERR"), HasSubstr("550")));
  EXPECT_THAT(result.body, Not(HasSubstr("<h1>OK")));

  // A CR LF in a value would start a new command line, so it is refused before anything is sent.
  result = Run({.path_info = "/Update",
                .body = "userid=jo%40example.org&Name=a%0D%0Aclienttype%3D7&security=" + token},
               &received);
  EXPECT_THAT(result.body, HasSubstr("The field \"Name\""));
  EXPECT_THAT(received, IsEmpty());

  result = Run({.path_info = "/Update", .body = "userid=jo%40example.org&Name=x"}, &received);
  EXPECT_THAT(result.body, HasSubstr("/quorvel.cgi/Display?username=jo%40example%2Eorg"));
  EXPECT_THAT(received, IsEmpty());
}

TEST_F(MailboxCgi, UsersUpdatingTheirOwnPasswordGoOnUnderTheNewOne) {
  // The current password must come with the new one; the redirect's token then works under the new
  // password.
  CgiResult result = UpdateAsJo("emailpassword=fresh&currentpassword=" + std::string(kJoPassword));
  ASSERT_EQ(result.status_code, 302);
  const std::string next = text::TextAfter(result.Header("Location"), "security=");
  install_->WriteFile("_private/userdata.htm", kDetailsTemplate);
  result =
      Run({.path_info = "/Display", .query = std::string("username=") + kJo + "&security=" + next});
  EXPECT_THAT(result.body, HasSubstr("EMAILPASSWORD=fresh|"));
}

// A user changes only what his page offers him: the address of his
// server ("IPAddress") once took whatever he posted.
TEST_F(MailboxCgi, UsersUpdateOnlyTheirOwnFields) {
  Lines received;
  // A user may change Name but not IPAddress: that field is left out of what is sent and named in
  // the audit and in the result text.
  CgiResult result = UpdateAsJo("Name=Jo+J&IPAddress=203.0.113.9", &received);
  EXPECT_THAT(received, ElementsAre("client aciu jo@example.org", "client Name=Jo J", "client "));
  const std::string record = sim_.data().ReadRecord(kJo);
  EXPECT_THAT(record, AllOf(HasSubstr("Name=Jo J\r\n"), HasSubstr("IPAddress=127.0.0.1\r\n")));
  EXPECT_THAT(Audit(), HasSubstr("\tName (not sent: IPAddress)\t"));

  ASSERT_EQ(result.status_code, 302);
  install_->WriteFile("_private/userdata.htm", kDetailsTemplate);
  result = Run({.path_info = "/Display", .query = text::TextAfter(result.Header("Location"), "?")});
  EXPECT_THAT(result.body, HasSubstr("|updateresult=Updated successfully. Not changed, only the "
                                     "manager may change it: IPAddress.|"));
}

TEST_F(MailboxCgi, UsersPasswordChangeNeedsTheCurrentOne) {
  Lines received;
  // A wrong current pass phrase refuses the change before anything is sent, leaving the stored
  // password as it was.
  CgiResult result = UpdateAsJo("emailpassword=taken&currentpassword=no", &received);
  EXPECT_THAT(result.body,
              AllOf(HasSubstr("the current pass phrase given is wrong"), HasSubstr("550")));
  EXPECT_THAT(received, IsEmpty());
  EXPECT_THAT(sim_.data().ReadRecord(kJo), HasSubstr("emailpassword=jo-pass\r\n"));
  EXPECT_THAT(Audit(), HasSubstr("\tupdate\tjo@example.org\trefused: current pass phrase\t"));
}

// ---- Downloads

TEST_F(MailboxCgi, AccountAndKeyFilesAreDeliveredByteForByte) {
  // The explicit lengths keep the bytes after the embedded zero byte, which a plain string literal
  // would cut off.
  const std::string record = std::string("Userid=jo\r\nclienttype=6\r\n\0\x01\xff tail", 31);
  const std::string key = std::string("\x02key\r\nbytes\n\0", 13);
  sim_.data().WriteRecordBytes(kJo, record);
  sim_.data().WriteKeyFile(kJo, key);
  const std::string token = ManagerToken();
  Lines received;
  // The file name in the path is matched without regard to case, and the saved name is given in
  // lower case.
  CgiResult result =
      Run({.path_info = "/Jo@Example.org.ACI", .query = "security=" + token}, &received);
  EXPECT_THAT(received, ElementsAre("receive ACI jo@example.org"));
  EXPECT_EQ(result.body, record);
  EXPECT_EQ(result.Header("Content-Type"), "application/x-octet-stream");
  // The Content-Length must equal the byte count of the record exactly.
  EXPECT_EQ(result.Header("Content-Length"), std::to_string(record.size()));
  // Saved, under the name of the path, and never kept (it holds the passwords).
  EXPECT_EQ(result.Header("Content-Disposition"),
            "attachment; filename=\"jo@example.org.aci\"; filename*=UTF-8''jo%40example.org.aci");
  EXPECT_EQ(result.Header("Cache-Control"), "no-store");

  result = Run({.path_info = "/jo@example.org.kvk", .query = "security=" + token}, &received);
  // The key file is asked for with "kvk" added to the same ACI command.
  EXPECT_THAT(received, ElementsAre("receive ACI jo@example.org kvk"));
  EXPECT_EQ(result.body, key);
  EXPECT_EQ(result.Header("Content-Disposition"),
            "attachment; filename=\"jo@example.org.kvk\"; filename*=UTF-8''jo%40example.org.kvk");
}

// A mailbox without a key: the browser shows a page saying so, it saves no
// file (no Content-Disposition, an HTML type).
TEST_F(MailboxCgi, AMissingKeyFileIsAPageToRead) {
  // No key file is stored for kJo, so the server refuses and the program shows that as a page
  // rather than a download.
  CgiResult result =
      Run({.path_info = "/jo@example.org.kvk", .query = "security=" + ManagerToken()});
  EXPECT_FALSE(result.HasHeader("Content-Disposition"));
  EXPECT_EQ(result.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(result.body, HasSubstr("The key file of jo@example.org could not be downloaded: 550 "
                                     "No such file for jo@example.org"));
}

TEST_F(MailboxCgi, TooShortAFileIsNamedAsAnUnknownStatus) {
  const std::string token = ManagerToken();
  // A file too short to hold a status makes the error name its first byte as a number: none gives
  // 0, a single byte 7 gives 7.
  for (const auto& [stored, want] : {std::pair<std::string, std::string>{"", "Unknown error \"0\""},
                                     {"\x07", "Unknown error \"7\""}}) {
    sim_.data().WriteRecordBytes(kJo, stored);
    const CgiResult result =
        Run({.path_info = "/jo@example.org.aci", .query = "security=" + token});
    EXPECT_THAT(result.body, AllOf(HasSubstr(want), HasSubstr("550"))) << stored.size() << " bytes";
  }
}

TEST_F(MailboxCgi, DefaultActionPaths) {
  const std::string token = Logon(kJo, kJoPassword);
  // For a user, "/" redirects to the display of their own mailbox.
  CgiResult result = Run({.path_info = "/", .query = "security=" + token});
  EXPECT_EQ(result.status_code, 302);
  EXPECT_THAT(result.Header("Location"),
              HasSubstr("/quorvel.cgi/Display?username=jo%40example%2Eorg&Security="));

  // An unknown action is named in the page escaped, with code 502.
  result = Run({.path_info = "/<x>", .query = "security=" + token});
  EXPECT_THAT(result.body, AllOf(HasSubstr("Unknown Action /&lt;x&gt;"),
                                 HasSubstr("/quorvel.cgi Version 1.0.0.6 does not support the "
                                           "Action you requested."),
                                 HasSubstr("502")));

  // A user cannot download another mailbox's file.
  result = Run({.path_info = "/al@example.org.aci", .query = "security=" + token});
  EXPECT_THAT(result.body, AllOf(HasSubstr("550 Access denied"), HasSubstr("550")));

  // Without a token a download path gives the logon page, returning to that same path.
  result = Run({.path_info = "/jo@example.org.aci"});
  EXPECT_THAT(result.body, HasSubstr("/quorvel.cgi/jo@example.org.aci"));  // the logon page
}

TEST_F(MailboxCgi, DownloadNamesThatLeaveTheirFolderFindNothing) {
  const std::string token = ManagerToken();
  // Names that climb out of a folder, hold a backslash or have nothing before the extension send
  // no command and show no file from outside.
  for (const char* path : {"/../../etc/passwd.aci", "/a\\b.kvk", "/.aci"}) {
    Lines received;
    CgiResult result = Run({.path_info = path, .query = "security=" + token}, &received);
    EXPECT_THAT(received, IsEmpty()) << path;
    EXPECT_THAT(result.body, Not(HasSubstr("root:"))) << path;
  }
  Lines received;
  // A user name of ".." in the body is refused the same way.
  Run({.path_info = "/x.aci", .body = "username=..&security=" + token}, &received);
  EXPECT_THAT(received, IsEmpty());
}

TEST_F(MailboxCgi, ServerCertificateIsDeliveredByteForByte) {
  // Any bytes will do, zero bytes and line ends included: they go out as stored.
  const std::string certificate("0\x82\x01\x0a\r\n\0\xff certificate", 20);
  install_->WriteFile("_private/serverCert.cer", certificate);
  CgiResult result = Run({.path_info = "/ServerCert"});
  EXPECT_EQ(result.body, certificate);
  EXPECT_EQ(result.Header("Content-Type"), "application/x-x509-ca-cert");
  EXPECT_EQ(result.Header("Content-Disposition"),
            "attachment; filename=\"serverCert.cer\"; filename*=UTF-8''serverCert.cer");

  // No certificate is no success: a client must not take an empty answer
  // for one.
  install_->Remove("_private/serverCert.cer");
  result = Run({.path_info = "/ServerCert"});
  EXPECT_EQ(result.status_line, "Status: 404 No server certificate");
  EXPECT_EQ(result.body, "ERROR: This server has no certificate to give.\r\n");
  EXPECT_TRUE(result.Header("Content-Disposition").empty());
}

TEST_F(MailboxCgi, AciNeedsAName) {
  // Without a name "/ACI" answers 550; with one it answers 200 and an empty body.
  CgiResult result = Run({.path_info = "/ACI"});
  EXPECT_EQ(result.status_line, "Status: 550 No user specified");
  result = Run({.path_info = "/ACI", .query = "username=jo"});
  EXPECT_EQ(result.status_code, 200);
  EXPECT_EQ(result.body, "");
}

// ---- Certificate lookup (reads the account folders on disk)

TEST_F(MailboxCgi, CertAnswersFromTheAccountFolder) {
  // The certificate lookup reads the account's folder directly, named by the local part of the
  // address.
  const std::string folder = sim_.data().root().string() + "/mailboxes/jo/";
  CgiResult result = Run({.path_info = "/Cert", .query = "username=jo%40example.org"});
  EXPECT_EQ(result.body, "250 (6) jo@example.org:2026-01-05 10:00:00 \r\n251 Complete.");
  EXPECT_EQ(result.Header("Content-Type"), "text/plain; charset=utf-8");

  // With an encryption certificate in the folder, the lines between its header and footer are
  // joined and appended after "CERT:".
  std::ofstream(folder + "encryption.cer")
      << "-----BEGIN CERTIFICATE-----\r\nQUJD\r\nREVG\r\n-----END CERTIFICATE-----\r\n";
  result = Run({.path_info = "/Cert", .query = "username=jo%40example.org"});
  EXPECT_EQ(result.body,
            "250 (6) jo@example.org:2026-01-05 10:00:00 CERT:QUJDREVG\r\n251 Complete.");

  result = Run({.path_info = "/Cert", .query = "username=nobody%40example.org"});
  EXPECT_EQ(result.body, "550 nobody@example.org: User and domain unknown.\r\n251 Complete.");

  // ".." is treated as an unknown user rather than a folder name.
  result = Run({.path_info = "/Cert", .query = "username=..%40example.org"});
  EXPECT_EQ(result.body, "550 ..@example.org: User and domain unknown.\r\n251 Complete.");

  // A CR LF in the name would let the reply carry a made-up line, so it is refused with a bare
  // status.
  result = Run({.path_info = "/Cert", .query = "username=x%0D%0A250+(6)+x@example.org"});
  EXPECT_EQ(result.status_line, "Status: 550 Invalid user name");
  EXPECT_EQ(result.body, "");

  result = Run({.path_info = "/Cert"});
  EXPECT_EQ(result.status_line, "Status: 550 No user specified");
  EXPECT_EQ(result.body, "");
}

TEST_F(MailboxCgi, CertConvertsAFolderHoldingOnlyAKeyFile) {
  const std::string folder = sim_.data().root().string() + "/mailboxes/kk/";
  std::filesystem::create_directories(folder);
  // A folder holding only a key file; the lookup must build the account file from it.
  std::ofstream(folder + "kk key.kvk", std::ios::binary) << accounts::EncodeKeyText(
      {"127.0.0.1", "21110;21025", "", "kk@example.org", "ABCDEFGHIJ", "", "Demo - Server"});
  CgiResult result = Run({.path_info = "/Cert", .query = "username=kk@example.org"});
  EXPECT_THAT(result.body, AllOf(::testing::StartsWith("250 (6) kk@example.org:"),
                                 ::testing::EndsWith(" \r\n251 Complete.")));
  // The converted account file is written into the folder under the full address.
  EXPECT_TRUE(std::filesystem::exists(folder + "kk@example.org.aci"));
}

}  // namespace
