/*
 * Checks saving a record with kAciSecrets | kAciProtect. When the settings hold a secrets key,
 * every password and the current key leave their plain lines and go into one "private=" line
 * placed right after Userid. Loading the file, or AssignACI on its text, restores them. Without a
 * secrets key the plain secret lines stay. A private line that cannot be read yields no secrets,
 * while the other fields still load.
 */
#include "account_fixture.h"
#include "accounts/aci_text.h"

namespace accounts {
namespace {

// Set as settings_.secrets_key in the tests that expect a private line; no other code here reads
// it.
constexpr char kSecretsKey[] = "5tw!,#@)(&$*#@!$&vbzqpmcr2kty64";

class ProtectedRecordTest : public AccountFolderTest {
 protected:
  // Every secret field gets a distinct value, so each can be searched for separately in the saved
  // file and compared after reloading.
  TEClientInfo SecretRecord() {
    TEClientInfo r(settings_);
    r.BaseFolder = settings_.accounts_folder;
    r.SetAddress("jo@home.example");
    r.clienttype = 6;
    r.currentkey = "Q2w3E4r5T6";
    r.emailpassword = "mail-secret";
    r.zippassword = "zip-secret";
    r.delivery = "delivery-secret";
    r.EncryptionCertificate.Password = "enc-secret";
    r.SigningCertificate.Password = "sig-secret";
    return r;
  }
  static std::vector<std::string> Secrets() {
    return {"Q2w3E4r5T6",      "mail-secret", "zip-secret",
            "delivery-secret", "enc-secret",  "sig-secret"};
  }
};

TEST_F(ProtectedRecordTest, SecretsNeverReachTheFile) {
  settings_.secrets_key = kSecretsKey;
  TEClientInfo r = SecretRecord();
  // SaveACI returns 1 when it has written the file.
  ASSERT_EQ(r.SaveACI("", kAciSecrets | kAciProtect, false), 1);
  const std::string file = ReadFile(settings_.accounts_folder + "jo/jo@home.example.aci");
  for (const std::string& secret : Secrets()) {
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;
  }
  const AciText aci = AciText::FromText(file);
  EXPECT_EQ(aci.lines()[1].rfind("private=", 0), 0u);
  for (const char* key : {"currentkey", "emailpassword", "zippassword", "delivery",
                          "EncryptionCertificate.Password", "SigningCertificate.Password"}) {
    // Each secret key is either absent or has an empty value; AciText::Value gives "" in both
    // cases.
    EXPECT_EQ(aci.Value(key), "") << key;
  }

  // Constructing from "jo" loads the saved file again and recovers each secret from the private
  // line.
  TEClientInfo back(settings_, "jo");
  EXPECT_EQ(back.currentkey, "Q2w3E4r5T6");
  EXPECT_EQ(back.emailpassword, "mail-secret");
  EXPECT_EQ(back.zippassword, "zip-secret");
  EXPECT_EQ(back.delivery, "delivery-secret");
  EXPECT_EQ(back.EncryptionCertificate.Password, "enc-secret");
  EXPECT_EQ(back.SigningCertificate.Password, "sig-secret");
}

TEST_F(ProtectedRecordTest, OnlyAnEmailPasswordStandsAfterUserid) {
  settings_.secrets_key = kSecretsKey;
  TEClientInfo r(settings_);
  r.Userid = "jo";
  r.emailpassword = "pw";
  std::vector<std::string> lines = r.BuildACI(kAciSecrets | kAciProtect);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Userid=jo");
  EXPECT_EQ(lines[1].rfind("private=", 0), 0u);
  // The line after private= is port: LastUpdate is empty and so left out, which shows the private
  // line takes the place of all secret lines.
  EXPECT_EQ(lines[2].rfind("port=", 0), 0u);  // no LastUpdate: it is empty
  EXPECT_EQ(AciText(lines).Value("emailpassword"), "");

  TEClientInfo back(settings_);
  ASSERT_TRUE(back.AssignACI(JoinLines(lines)));
  EXPECT_EQ(back.emailpassword, "pw");
  // A secret that was empty when built stays empty after the private line is read.
  EXPECT_EQ(back.zippassword, "");
}

TEST_F(ProtectedRecordTest, WithoutKeyFileThePlainLinesStay) {
  TEClientInfo r = SecretRecord();
  // No secrets_key is set in this test, so the protect bit has no effect and the secrets stay in
  // plain lines.
  AciText aci(r.BuildACI(kAciSecrets | kAciProtect));
  EXPECT_EQ(aci.Value("private"), "");
  EXPECT_EQ(aci.Value("emailpassword"), "mail-secret");

  // A "private" line that cannot be read gives no secrets; the rest reads.
  TEClientInfo back(settings_);
  // The value of this private line does not read as protected data, yet AssignACI still returns
  // true and applies Name.
  ASSERT_TRUE(back.AssignACI("Userid=jo\r\nprivate=bm90IGEgY2lwaGVy\r\nName=Jo\r\n"));
  EXPECT_EQ(back.Name, "Jo");
  EXPECT_EQ(back.emailpassword, "");
}

}  // namespace
}  // namespace accounts
