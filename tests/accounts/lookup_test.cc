/*
 * Table-driven checks of how a record answers a lookup. Each case builds a record through
 * SetAddress, may create its account folder, and sets a client type and domain list. It then
 * compares the numeric LookupStatus and the text LookupAnswer. Building a record from an address
 * loads its stored file when one exists, so the later tests write a record or certificate file
 * first and check the answer built from it.
 */
#include "account_fixture.h"

namespace accounts {
namespace {

class LookupTest : public AccountFolderTest {
 protected:
  // A record of `address` whose folder exists or not, with a client type.
  TEClientInfo Record(const std::string& address, bool folder, int32_t type) {
    // BaseFolder is set before SetAddress so that AccountFolder() names a folder under the test's
    // accounts folder when the folder flag creates it.
    TEClientInfo r(settings_);
    r.BaseFolder = settings_.accounts_folder;
    r.SetAddress(address);
    if (folder) std::filesystem::create_directories(r.AccountFolder());
    r.clienttype = type;
    r.LastUpdate = "2024-01-02 03:04:05";
    return r;
  }
};

TEST_F(LookupTest, StatusAndAnswerForEachCase) {
  const struct {
    std::string address;
    bool folder;
    int32_t type;
    std::vector<std::string> domain_list;
    int32_t status;
    std::string answer;
  } cases[] = {
      {"jo@x.org", true, 2, {}, 254, "250 (2) jo@x.org:2024-01-02 03:04:05 "},
      {"jo@x.org", true, 2, {"X.ORG"}, 253, "250 (2) jo@x.org:2024-01-02 03:04:05 "},
      {"jo", true, 3, {}, 251, "250 (3) jo@:2024-01-02 03:04:05 "},
      {"jo", true, 0, {}, 551, "550 User jo is inactive."},
      {"jo@x.org", true, 0, {"x.org"}, 553, "550 jo@x.org: User and domain unknown."},
      {"jo@x.org", true, 0, {}, 554, "550 User jo is unknown."},
      {"jo", false, 3, {}, 550, "550 User jo is unknown."},
      {"jo@x.org", false, 3, {"x.org"}, 552, "550 User jo unknown in domain x.org"},
      {"jo@x.org", false, 3, {}, 553, "550 jo@x.org: User and domain unknown."},
      {"../jo@x.org", false, 3, {}, 553, "550 ../jo@x.org: User and domain unknown."},
  };
  // The accounts folder is removed after every case, so a folder made by one case cannot satisfy
  // the next case's "no folder" expectation.
  for (const auto& c : cases) {
    settings_.domain_list = c.domain_list;
    // With the default domain emptied, a bare "jo" answers as "jo@" with nothing after the "@".
    settings_.default_domain = "";
    TEClientInfo r = Record(c.address, c.folder, c.type);
    EXPECT_EQ(r.LookupStatus(), c.status) << c.address << " type " << c.type;
    EXPECT_EQ(r.LookupAnswer(), c.answer) << c.address << " type " << c.type;
    std::filesystem::remove_all(settings_.accounts_folder);
  }
}

TEST_F(LookupTest, AddressWithoutRecordAnswersFromItsFolder) {
  EXPECT_EQ(TEClientInfo(settings_, "nobody@x.org").LookupAnswer(),
            "550 nobody@x.org: User and domain unknown.");
  // The certificate lookup sets a client type on a record without a file.
  std::filesystem::create_directories(settings_.accounts_folder + "jo");
  TEClientInfo r(settings_, "jo");
  r.clienttype = 2;
  EXPECT_EQ(r.LookupAnswer(), "250 (2) jo@home.example: ");
}

TEST_F(LookupTest, QuorvelAccountAnswersWithItsCertificate) {
  WriteFile(settings_.accounts_folder + "jo/jo@home.example.aci",
            "Userid=jo\r\nTheirdomain=home.example\r\nclienttype=6\r\n"
            "LastUpdate=2024-01-02 03:04:05\r\n");
  // Before encryption.cer exists, the answer ends with the timestamp and one blank and has no CERT
  // part.
  TEClientInfo without(settings_, "jo");
  EXPECT_EQ(without.LookupAnswer(), "250 (6) jo@home.example:2024-01-02 03:04:05 ");

  WriteFile(settings_.accounts_folder + "jo/encryption.cer",
            "-----BEGIN CERTIFICATE-----\r\nMIIB\r\nQUJD\r\n-----END CERTIFICATE-----\r\n");
  TEClientInfo with(settings_, "jo");
  // The certificate's base64 body lines are joined without line breaks after "CERT:". The BEGIN
  // and END lines are left out, which gives MIIB followed by QUJD.
  EXPECT_EQ(with.LookupAnswer(), "250 (6) jo@home.example:2024-01-02 03:04:05 CERT:MIIBQUJD");
}

}  // namespace
}  // namespace accounts
