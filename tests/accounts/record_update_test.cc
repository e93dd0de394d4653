/*
 * Tests of MakeACI and UpdateACI. MakeACI checks its arguments in a fixed order and fills a record
 * from the account settings. UpdateACI applies "key=value" text to an existing record after
 * checking that any user id and domain in the text match the record's. A failure returns a
 * negative code and sets LastError.
 */
#include <sstream>

#include "account_fixture.h"

namespace accounts {
namespace {

class MakeTest : public AccountFolderTest {};

TEST_F(MakeTest, ChecksInOrderWithTheirMessages) {
  const struct {
    std::string address;
    int32_t type;
    int32_t options;
    std::string email, zip;
    int32_t want;
    std::string message;
  } cases[] = {
      {"", 99, 2, "", "", -3, "Username not Specified."},
      {"jo", 0, 2, "", "", -4, "Client Type 0 unknown."},
      {"jo", 12, 2, "", "", -4, "Client Type 12 unknown."},
      {"jo", -1, 0, "", "", -4, "Client Type -1 unknown."},
      {"jo", 4, 2, "pw", "", -6, "Zip Password must be set for this client type."},
      {"jo", 4, 2, "", "zip", -5, "Password must be set for this client type."},
      {"jo", 5, 2, "", "zip", -5, "Password must be set for this client type."},
      {"jo", 4, 2, "pw", "zip", 0, ""},
      {"jo", 5, 2, "pw", "", 0, ""},
      {"jo", 1, 2, "", "", 0, ""},
      {"jo", 10, 2, "", "", 0, ""},
      {"jo", 4, 0, "", "", 0, ""},
  };
  for (const auto& c : cases) {
    TEClientInfo r(settings_);
    EXPECT_EQ(r.MakeACI(c.address, "Jo", c.type, c.options, c.email, c.zip, ""), c.want)
        << "type " << c.type;
    if (c.want != 0) {
      EXPECT_EQ(r.LastError, c.message) << "type " << c.type;
    }
  }
}

TEST_F(MakeTest, IncompleteServerSettingsComeBeforeTypeChecks) {
  for (int which = 0; which < 3; ++which) {
    AccountSettings settings = settings_;
    if (which == 0) settings.server_address = "";
    if (which == 1) settings.receive_port = 0;
    if (which == 2) settings.client_port = 0;
    TEClientInfo r(settings);
    r.Name = "kept";
    // Incomplete server settings give -7 even when the type checks would also fail, and Name shows
    // the record was not cleared.
    EXPECT_EQ(r.MakeACI("jo", "Jo", 4, 2, "", "", ""), -7) << which;
    EXPECT_EQ(r.LastError, "Incomplete server settings.");
    EXPECT_EQ(r.Name, "kept");  // the record is untouched
  }
}

TEST_F(MakeTest, FillsTheRecordFromSettings) {
  settings_.server_uri = "https://server.example/";
  TEClientInfo r(settings_);
  r.Name = "old";
  // Address, domain, IP, ports, URI and ServerOrg come from the settings: a bare "jo" takes
  // home.example. The secrets are copied only because kAciSecrets is given.
  ASSERT_EQ(r.MakeACI("jo", "Jo Bloggs", 5, kAciSecrets, "mail", "zip", "dv"), 0);
  EXPECT_EQ(r.Userid, "jo");
  EXPECT_EQ(r.Theirdomain, "home.example");
  EXPECT_EQ(r.clienttype, 5);
  EXPECT_EQ(r.IPAddress, "10.0.0.1");
  EXPECT_EQ(r.port, 21025);
  EXPECT_EQ(r.popport, 21110);
  EXPECT_EQ(r.URI, "https://server.example/");
  EXPECT_EQ(r.Name, "Jo Bloggs");
  EXPECT_EQ(r.ServerOrg, "Home - Server");
  EXPECT_EQ(r.delivery, "dv");
  EXPECT_EQ(r.emailpassword, "mail");
  EXPECT_EQ(r.zippassword, "zip");
  // Every record made with secrets gets a key, even type 5.
  EXPECT_EQ(r.currentkey.size(), 10u);

  TEClientInfo plain(settings_);
  // Without kAciSecrets, the email password is not stored and no key is made.
  ASSERT_EQ(plain.MakeACI("jo@x.org", "", 1, 0, "mail", "zip", ""), 0);
  EXPECT_EQ(plain.Theirdomain, "x.org");
  EXPECT_EQ(plain.emailpassword, "");
  EXPECT_EQ(plain.currentkey, "");

  TEClientInfo two_at(settings_);
  ASSERT_EQ(two_at.MakeACI("a@b@c", "", 1, 0, "", "", ""), 0);
  // Two "@" signs leave the cleared parts empty, yet MakeACI still returns 0.
  EXPECT_EQ(two_at.Address(), "@");
}

TEST_F(MakeTest, FailureAfterClearKeepsTheZipPassword) {
  TEClientInfo r(settings_);
  r.Name = "old";
  // The -5 check fails after the record is cleared, so Name is empty. The zip argument has already
  // been stored.
  EXPECT_EQ(r.MakeACI("jo", "Jo", 4, kAciSecrets, "", "zip", ""), -5);
  EXPECT_EQ(r.Name, "");
  EXPECT_EQ(r.zippassword, "zip");
}

class UpdateTest : public AccountFolderTest {
 protected:
  TEClientInfo Record() {
    TEClientInfo r(settings_);
    r.ClearACI();
    r.SetAddress("jo@home.example");
    r.Name = "Jo";
    r.zippassword = "zip";
    r.LastUpdate = "2024-01-01 00:00:00";
    r.EncryptionCertificate.Issuer = "issuer";
    return r;
  }
};

TEST_F(UpdateTest, IdentityChecks) {
  const struct {
    std::string text;
    bool record_has_identity;
    int32_t want;
  } cases[] = {
      {"Userid=jo\r\nName=X", false, -3},
      {"Theirdomain=home.example\r\nName=X", true, -3},
      {"Userid=ann\r\nTheirdomain=home.example\r\nName=X", true, -3},
      {"Userid=jo\r\nTheirdomain=x.org\r\nName=X", true, -3},
      {"Userid=JO\r\nTheirdomain=Home.Example\r\nName=X", true, 0},
      {"Userid=ann\r\nTheirdomain=x.org\r\nName=X", false, 0},
      {"Name=X", true, 0},
  };
  for (const auto& c : cases) {
    TEClientInfo r = c.record_has_identity ? Record() : TEClientInfo(settings_);
    std::string name_before = r.Name;
    EXPECT_EQ(r.UpdateACI(c.text), c.want) << c.text;
    if (c.want == -3) {
      EXPECT_EQ(r.LastError, "Username information does not match.");
      EXPECT_EQ(r.Name, name_before) << c.text;
    } else {
      EXPECT_EQ(r.Name, "X") << c.text;
    }
  }
  // A record without identity takes it from the text; one with keeps its own.
  TEClientInfo empty(settings_);
  ASSERT_EQ(empty.UpdateACI("Userid=ann\r\nTheirdomain=x.org"), 0);
  EXPECT_EQ(empty.Address(), "ann@x.org");
  TEClientInfo held = Record();
  ASSERT_EQ(held.UpdateACI("Userid=JO\r\nTheirdomain=HOME.example"), 0);
  EXPECT_EQ(held.Address(), "jo@home.example");
}

TEST_F(UpdateTest, AppliesNonEmptyValuesOnly) {
  TEClientInfo r = Record();
  r.ReceiveOnly = true;
  r.port = 4000;
  // Empty values are skipped, and an unreadable number resets the field to its default, as port
  // 4000 becomes 21025. Key matching ignores case, and the first "name" wins. currentkey is cut to
  // 10 characters. zippassword, LastUpdate, private and EncryptionCertificate.Issuer are not
  // applied, while SigningCertificate.Password is. "=novalue" is ignored, and "a=b" keeps its "=".
  ASSERT_EQ(r.UpdateACI("Port=abc\r\npopport=\r\nReceiveOnly=\r\nname=First\r\nNAME=Second\r\n"
                        "currentkey=0123456789AB\r\nclienttype=x\r\nPermission=7\r\n"
                        "zippassword=new\r\nLastUpdate=2030-01-01 00:00:00\r\nprivate=abc\r\n"
                        "EncryptionCertificate.Issuer=new\r\nencryptioncertificate.storetype=q\r\n"
                        "SigningCertificate.Password=sig\r\n  uri  =spaced\r\nunknown=1\r\n"
                        "=novalue\r\nipaddress=1.2.3.4\r\nOrganisationData=a=b"),
            0);
  EXPECT_EQ(r.port, 21025);
  EXPECT_EQ(r.popport, 21110);  // unchanged from the clear
  EXPECT_TRUE(r.ReceiveOnly);
  EXPECT_EQ(r.Name, "First");
  EXPECT_EQ(r.currentkey, "0123456789");
  EXPECT_EQ(r.clienttype, 0);
  EXPECT_EQ(r.Permission, 7);
  EXPECT_EQ(r.zippassword, "zip");
  EXPECT_EQ(r.LastUpdate, "2024-01-01 00:00:00");
  EXPECT_EQ(r.EncryptionCertificate.Issuer, "issuer");
  EXPECT_EQ(r.EncryptionCertificate.StoreType, 1);
  EXPECT_EQ(r.SigningCertificate.Password, "sig");
  EXPECT_EQ(r.URI, "");  // a key with blanks around it is never found
  EXPECT_EQ(r.IPAddress, "1.2.3.4");
  EXPECT_EQ(r.OrganisationData, "a=b");

  // "N" clears ReceiveOnly, since only a value starting with Y sets it.
  ASSERT_EQ(r.UpdateACI("ReceiveOnly=N"), 0);
  EXPECT_FALSE(r.ReceiveOnly);
}

TEST_F(UpdateTest, StreamFormIsNotImplemented) {
  TEClientInfo r = Record();
  std::istringstream stream("Name=X\r\n");
  // The stream form returns -1, sets LastError and leaves the record as it was.
  EXPECT_EQ(r.UpdateACIStream(stream), -1);
  EXPECT_EQ(r.LastError, "UpdateACIStream method not implemented.");
  EXPECT_EQ(r.Name, "Jo");
}

}  // namespace
}  // namespace accounts
