/*
 * Tests of TEClientInfo as a record written as "key=value" lines. They cover defaults and what
 * ClearACI resets, the fixed order and option bits of BuildACI, and how ParseACI and AssignACI
 * read lines back. They also cover address splitting, the choice of account folder, loading and
 * saving record files, legacy key files and generated keys. A round trip through BuildACI,
 * JoinLines and AssignACI must keep every compared field.
 */
#include <sys/stat.h>

#include <set>

#include "account_fixture.h"
#include "accounts/aci_text.h"
#include "accounts/key_files.h"

namespace accounts {
namespace {

using Lines = std::vector<std::string>;

// A record with every written field set, secrets included.
TEClientInfo FullRecord(const AccountSettings& settings) {
  // Each certificate field gets an "enc-" or "sig-" prefix, so a value that lands in the other
  // certificate fails the comparison.
  TEClientInfo r(settings);
  r.Name = "Jo Bloggs";
  r.Userid = "jo";
  r.currentkey = "K3y!K3y!K3";
  r.IPAddress = "192.0.2.7";
  r.port = 2000;
  r.popport = 2001;
  r.Theirdomain = "clinic.example";
  r.ReplyTo = "desk@clinic.example";
  r.delivery = "deliver";
  r.clienttype = 6;
  r.emailpassword = "mail-pw";
  r.zippassword = "zip-pw";
  r.URI = "https://clinic.example/";
  r.Permission = 3;
  r.AddresseeData = "<packet a=1/>";
  r.OrganisationData = "<packet o=2/>";
  r.CustomHeadings = "X-A: 1";
  r.LastUpdate = "2024-01-02 03:04:05";
  r.ServerOrg = "Clinic";
  r.ReceiveOnly = true;
  for (TCertificateInfo* c : {&r.EncryptionCertificate, &r.SigningCertificate}) {
    std::string p = c == &r.EncryptionCertificate ? "enc-" : "sig-";
    c->Store = p + "store";
    c->StoreType = 2;
    c->Subject = p + "subject";
    c->SerialNum = p + "serial";
    c->Certificate = p + "MIIBase64==";
    c->Password = p + "password";
    c->CertMail = p + "mail";
    c->Issuer = p + "issuer";
    c->Expiry = p + "expiry";
    c->Effective = p + "effective";
    c->Usage = p + "usage";
  }
  return r;
}

// Compares all eleven certificate fields that FullRecord sets.
void ExpectSameCertificate(const TCertificateInfo& a, const TCertificateInfo& b) {
  EXPECT_EQ(a.Store, b.Store);
  EXPECT_EQ(a.StoreType, b.StoreType);
  EXPECT_EQ(a.Subject, b.Subject);
  EXPECT_EQ(a.SerialNum, b.SerialNum);
  EXPECT_EQ(a.Certificate, b.Certificate);
  EXPECT_EQ(a.Password, b.Password);
  EXPECT_EQ(a.CertMail, b.CertMail);
  EXPECT_EQ(a.Issuer, b.Issuer);
  EXPECT_EQ(a.Expiry, b.Expiry);
  EXPECT_EQ(a.Effective, b.Effective);
  EXPECT_EQ(a.Usage, b.Usage);
}

// Compares the fields that BuildACI writes. KeyFileExtra, FileTime, LastError, RecordFile and
// BaseFolder are not compared.
void ExpectSameRecord(const TEClientInfo& a, const TEClientInfo& b) {
  EXPECT_EQ(a.Name, b.Name);
  EXPECT_EQ(a.Userid, b.Userid);
  EXPECT_EQ(a.currentkey, b.currentkey);
  EXPECT_EQ(a.IPAddress, b.IPAddress);
  EXPECT_EQ(a.port, b.port);
  EXPECT_EQ(a.popport, b.popport);
  EXPECT_EQ(a.Theirdomain, b.Theirdomain);
  EXPECT_EQ(a.ReplyTo, b.ReplyTo);
  EXPECT_EQ(a.delivery, b.delivery);
  EXPECT_EQ(a.clienttype, b.clienttype);
  EXPECT_EQ(a.emailpassword, b.emailpassword);
  EXPECT_EQ(a.zippassword, b.zippassword);
  EXPECT_EQ(a.URI, b.URI);
  EXPECT_EQ(a.Permission, b.Permission);
  EXPECT_EQ(a.AddresseeData, b.AddresseeData);
  EXPECT_EQ(a.OrganisationData, b.OrganisationData);
  EXPECT_EQ(a.CustomHeadings, b.CustomHeadings);
  EXPECT_EQ(a.LastUpdate, b.LastUpdate);
  EXPECT_EQ(a.ServerOrg, b.ServerOrg);
  EXPECT_EQ(a.ReceiveOnly, b.ReceiveOnly);
  ExpectSameCertificate(a.EncryptionCertificate, b.EncryptionCertificate);
  ExpectSameCertificate(a.SigningCertificate, b.SigningCertificate);
}

class RecordTest : public AccountFolderTest {};

TEST_F(RecordTest, FreshRecordAndClearDefaults) {
  // A freshly built record has zero ports and StoreType 0. Address() joins Userid and Theirdomain
  // with "@", so an empty record gives "@".
  TEClientInfo r(settings_);
  EXPECT_EQ(r.port, 0);
  EXPECT_EQ(r.popport, 0);
  EXPECT_EQ(r.EncryptionCertificate.StoreType, 0);
  EXPECT_EQ(r.Address(), "@");

  TEClientInfo full = FullRecord(settings_);
  full.KeyFileExtra = "extra";
  full.FileTime = "file time";
  full.LastError = "error";
  full.RecordFile = "record";
  // ClearACI empties the written fields and resets ports to 21025/21110, StoreType to 1 and
  // ReceiveOnly to false. It keeps zippassword, the bookkeeping fields and the certificate Issuer
  // and Usage, but empties certificate Password and CertMail.
  full.ClearACI();
  EXPECT_EQ(full.Name, "");
  EXPECT_EQ(full.currentkey, "");
  EXPECT_EQ(full.LastUpdate, "");
  EXPECT_EQ(full.port, 21025);
  EXPECT_EQ(full.popport, 21110);
  EXPECT_EQ(full.clienttype, 0);
  EXPECT_FALSE(full.ReceiveOnly);
  EXPECT_EQ(full.EncryptionCertificate.StoreType, 1);
  EXPECT_EQ(full.SigningCertificate.Password, "");
  EXPECT_EQ(full.SigningCertificate.CertMail, "");
  // What a clear keeps.
  EXPECT_EQ(full.zippassword, "zip-pw");
  EXPECT_EQ(full.KeyFileExtra, "extra");
  EXPECT_EQ(full.FileTime, "file time");
  EXPECT_EQ(full.LastError, "error");
  EXPECT_EQ(full.RecordFile, "record");
  EXPECT_EQ(full.SigningCertificate.Issuer, "sig-issuer");
  EXPECT_EQ(full.EncryptionCertificate.Usage, "enc-usage");
}

TEST_F(RecordTest, BuildWritesTheFixedOrder) {
  TEClientInfo r = FullRecord(settings_);
  // With kAciSecrets, the six secret lines follow Userid. The two certificate groups order
  // CertMail differently: after Usage for encryption, after Certificate for signing.
  Lines lines = r.BuildACI(kAciSecrets);
  Lines keys;
  for (const std::string& line : lines) keys.push_back(line.substr(0, line.find('=')));
  EXPECT_EQ(keys, (Lines{"Userid",
                         "currentkey",
                         "emailpassword",
                         "delivery",
                         "zippassword",
                         "EncryptionCertificate.Password",
                         "SigningCertificate.Password",
                         "LastUpdate",
                         "IPAddress",
                         "port",
                         "popport",
                         "Theirdomain",
                         "clienttype",
                         "URI",
                         "Name",
                         "ReplyTo",
                         "Permission",
                         "AddresseeData",
                         "OrganisationData",
                         "CustomHeadings",
                         "ServerOrg",
                         "ReceiveOnly",
                         "EncryptionCertificate.Store",
                         "EncryptionCertificate.StoreType",
                         "EncryptionCertificate.Subject",
                         "EncryptionCertificate.SerialNum",
                         "EncryptionCertificate.Certificate",
                         "EncryptionCertificate.Issuer",
                         "EncryptionCertificate.Expiry",
                         "EncryptionCertificate.Effective",
                         "EncryptionCertificate.Usage",
                         "EncryptionCertificate.CertMail",
                         "SigningCertificate.Store",
                         "SigningCertificate.StoreType",
                         "SigningCertificate.Subject",
                         "SigningCertificate.SerialNum",
                         "SigningCertificate.Certificate",
                         "SigningCertificate.CertMail",
                         "SigningCertificate.Issuer",
                         "SigningCertificate.Expiry",
                         "SigningCertificate.Effective",
                         "SigningCertificate.Usage"}));
  // Index 21 is ReceiveOnly, and true is written as "Y".
  EXPECT_EQ(lines[21], "ReceiveOnly=Y");
}

TEST_F(RecordTest, BuildLeavesOutEmptyValuesSecretsAndSigningGroup) {
  TEClientInfo r(settings_);
  r.Userid = "jo";
  r.emailpassword = "secret";
  r.LastUpdate = "2024-01-02 03:04:05";
  // With options 0, empty strings and secrets are left out, but numbers are written even when
  // zero. The whole SigningCertificate group is absent, while the encryption certificate still
  // writes StoreType=0.
  Lines lines = r.BuildACI(0);
  EXPECT_EQ(lines, (Lines{"Userid=jo", "LastUpdate=2024-01-02 03:04:05", "port=0", "popport=0",
                          "clienttype=0", "Permission=0", "EncryptionCertificate.StoreType=0"}));
  // Bit 4 stamps the clock's time instead of the stored one.
  std::string stamp = "LastUpdate=" + FormatTime(1700000000);
  EXPECT_EQ(r.BuildACI(kAciStampNow)[1], stamp);
  // With kAciSecrets, emailpassword comes second; the empty currentkey line is dropped.
  EXPECT_EQ(r.BuildACI(kAciSecrets)[1], "emailpassword=secret");
}

TEST_F(RecordTest, ValuesCannotBreakIntoNewLines) {
  TEClientInfo r(settings_);
  r.Userid = "jo";
  // CR and LF are removed from values when building. The injected "clienttype=7" therefore stays
  // inside Name and never becomes its own line.
  r.Name = "Jo\r\nclienttype=7";
  TEClientInfo back(settings_);
  back.ParseACI(r.BuildACI(0));
  EXPECT_EQ(back.Name, "Joclienttype=7");
  EXPECT_EQ(back.clienttype, 0);
}

TEST_F(RecordTest, RoundTripThroughTextKeepsEveryField) {
  TEClientInfo r = FullRecord(settings_);
  TEClientInfo back(settings_);
  ASSERT_TRUE(back.AssignACI(JoinLines(r.BuildACI(kAciSecrets))));
  ExpectSameRecord(r, back);
}

TEST_F(RecordTest, ParseTakesDefaultsForMissingAndBadValues) {
  TEClientInfo r(settings_);
  // Each bad value falls back to the ClearACI default: "x21" is not a number, "1.5" is not whole,
  // " 3" has a leading blank, 99999 is out of range and "-" has no digits.
  // SigningCertificate.StoreType is absent and also gets 1.
  r.ParseACI({"port=x21", "Permission=1.5", "clienttype= 3", "popport=99999",
              "EncryptionCertificate.StoreType=-"});
  EXPECT_EQ(r.port, 21025);
  EXPECT_EQ(r.popport, 21110);
  EXPECT_EQ(r.clienttype, 0);
  EXPECT_EQ(r.Permission, 0);
  EXPECT_EQ(r.EncryptionCertificate.StoreType, 1);
  EXPECT_EQ(r.SigningCertificate.StoreType, 1);
}

TEST_F(RecordTest, ParseReceiveOnly) {
  const struct {
    std::string value;
    bool want;
  } cases[] = {{"Y", true},  {"  yes", true}, {"Yikes ", true}, {"N", false},
               {"1", false}, {"", false},     {" ", false}};
  for (const auto& c : cases) {
    TEClientInfo r(settings_);
    r.ParseACI({"ReceiveOnly=" + c.value});
    EXPECT_EQ(r.ReceiveOnly, c.want) << "value \"" << c.value << "\"";
  }
}

TEST_F(RecordTest, ParseKeyRulesAndValuesWithEquals) {
  TEClientInfo r(settings_);
  // Empty lines and lines without "=" are skipped, and keys match regardless of case. Of "NAME"
  // and "name", the first wins. currentkey is cut to 10 characters. The value is everything after
  // the first "=", so "uri==x=" gives "=x=".
  r.ParseACI({"", "no equals sign", "NAME=first", "name=second", "currentkey=ABCDEFGHIJKL",
              "EncryptionCertificate.Certificate=MIIB+/ab==", "uri==x="});
  EXPECT_EQ(r.Name, "first");
  EXPECT_EQ(r.currentkey, "ABCDEFGHIJ");
  EXPECT_EQ(r.EncryptionCertificate.Certificate, "MIIB+/ab==");
  EXPECT_EQ(r.URI, "=x=");
}

TEST_F(RecordTest, ParseOverwritesButKeepsHeldPasswordsAndFileTime) {
  TEClientInfo r = FullRecord(settings_);
  r.FileTime = "2020-05-06 07:08:09";
  r.KeyFileExtra = "extra";
  // ParseACI first clears the record, so absent keys, zippassword included, end up empty.
  // Certificate passwords already held are not replaced. LastUpdate is absent and so takes
  // FileTime. A fresh record with empty passwords does take the new value.
  r.ParseACI(
      {"Userid=other", "EncryptionCertificate.Password=new", "SigningCertificate.Password=new"});
  EXPECT_EQ(r.Userid, "other");
  EXPECT_EQ(r.Name, "");         // absent key empties the field
  EXPECT_EQ(r.zippassword, "");  // also the zip password
  EXPECT_EQ(r.EncryptionCertificate.Password, "enc-password");
  EXPECT_EQ(r.SigningCertificate.Password, "sig-password");
  EXPECT_EQ(r.LastUpdate, "2020-05-06 07:08:09");
  EXPECT_EQ(r.KeyFileExtra, "extra");

  TEClientInfo fresh(settings_);
  fresh.ParseACI({"EncryptionCertificate.Password=new"});
  EXPECT_EQ(fresh.EncryptionCertificate.Password, "new");
}

TEST_F(RecordTest, Addresses) {
  const struct {
    // SetAddress splits at "@". An address with more than one "@" is refused and leaves Userid and
    // Theirdomain as they were.
    std::string address, user, domain;
  } cases[] = {{"jo@x.org", "jo", "x.org"},
               {"jo", "jo", ""},
               {"@x.org", "", "x.org"},
               {"a@b@c", "old", "old.org"}};
  for (const auto& c : cases) {
    TEClientInfo r(settings_);
    r.Userid = "old";
    r.Theirdomain = "old.org";
    r.SetAddress(c.address);
    EXPECT_EQ(r.Userid, c.user) << c.address;
    EXPECT_EQ(r.Theirdomain, c.domain) << c.address;
  }
  TEClientInfo r(settings_);
  r.SetAddress("jo@x.org");
  EXPECT_EQ(r.DisplayAddress(), "jo@x.org");
  r.Name = "  Jo \"J\" Bloggs ";
  // DisplayAddress trims the name's outer blanks and wraps it in quotes, keeping the inner quotes.
  // Without a name it is the bare address.
  EXPECT_EQ(r.DisplayAddress(), "\"Jo \"J\" Bloggs\" <jo@x.org>");
}

TEST_F(RecordTest, FolderChoiceByDomain) {
  const std::string base = settings_.accounts_folder;
  const struct {
    std::string address;
    bool domain_folders;
    std::string want;
  } cases[] = {
      {"jo@home.example", false, base + "jo/"},
      {"jo@HOME.Example", false, base + "jo/"},
      {"jo@other.example", false, base + "other.example/jo/"},
      {"jo@home.example", true, base + "home.example/jo/"},
      // Names that would leave the accounts folder have no folder.
      {"../jo@home.example", false, ""},
      {"a/b@home.example", false, ""},
      {"a\\b@home.example", false, ""},
      {"..@home.example", false, ""},
      {"jo@..", false, ""},
      {"jo@.", false, ""},
      {"jo@a/b", false, ""},
      {std::string("j\0o@home.example", 16), false, ""},
      {"@home.example", false, ""},
  };
  for (const auto& c : cases) {
    AccountSettings settings = settings_;
    settings.domain_folders = c.domain_folders;
    TEClientInfo r(settings);
    r.BaseFolder = base;
    r.SetAddress(c.address);
    EXPECT_EQ(r.AccountFolder(), c.want) << c.address;
  }
  AccountSettings central = settings_;
  central.central_store = true;
  central.central_store_folder = root_ + "central";
  TEClientInfo r(central);
  r.SetAddress("jo@x.org");
  // With the central store, the folder is central/aci/ plus the full address, with no trailing
  // separator.
  EXPECT_EQ(r.AccountFolder(), root_ + "central/aci/jo@x.org");
}

TEST_F(RecordTest, ConstructorLoadsTheAccountOfTheAddress) {
  std::string folder = settings_.accounts_folder + "jo/";
  // The file mixes CR, LF and CRLF breaks, and each one ends a line.
  WriteFile(folder + "jo@home.example.aci",
            "Userid=jo\r\nTheirdomain=home.example\r\nclienttype=6\rName=Jo\nport=3000\r\n");
  for (std::string address : {"jo", "jo@home.example"}) {
    TEClientInfo r(settings_, address);
    EXPECT_EQ(r.clienttype, 6) << address;
    EXPECT_EQ(r.Name, "Jo") << address;
    EXPECT_EQ(r.port, 3000) << address;
    EXPECT_EQ(r.BaseFolder, settings_.accounts_folder) << address;
    EXPECT_EQ(r.currentkey, "") << address;
    EXPECT_FALSE(r.FileTime.empty()) << address;
    // currentkey stays empty rather than "NOKEY" once a record loads. LastUpdate is absent from
    // the file, so it equals FileTime.
    EXPECT_EQ(r.LastUpdate, r.FileTime) << address;
  }
}

TEST_F(RecordTest, ConstructorWithoutRecordIsNotFound) {
  // With no record file, clienttype stays 0, currentkey becomes "NOKEY" and the address parts are
  // kept.
  TEClientInfo r(settings_, "nobody@other.example");
  EXPECT_EQ(r.clienttype, 0);
  EXPECT_EQ(r.currentkey, "NOKEY");
  EXPECT_EQ(r.Userid, "nobody");
  EXPECT_EQ(r.Theirdomain, "other.example");

  // A record without a client type keeps its data but takes the user id of
  // the address back.
  WriteFile(settings_.accounts_folder + "ann/ann@home.example.aci", "Userid=someone\r\nName=A\r\n");
  TEClientInfo inactive(settings_, "ann");
  EXPECT_EQ(inactive.Userid, "ann");
  EXPECT_EQ(inactive.Name, "A");
}

TEST_F(RecordTest, AddressThatLeavesTheFolderFindsNothing) {
  // A record file one level above the accounts folder, and one in it.
  WriteFile(root_ + "evil/x.aci", "Userid=evil\r\nclienttype=1\r\n");
  WriteFile(settings_.accounts_folder + "x.aci", "Userid=evil\r\nclienttype=1\r\n");
  for (std::string address :
       {"../evil@home.example", "..@home.example", ".@home.example", "x@..", "@home.example"}) {
    TEClientInfo r(settings_, address);
    EXPECT_EQ(r.clienttype, 0) << address;
    // LoadACI returns -998 for each of these addresses, so neither x.aci file is read.
    EXPECT_EQ(r.LoadACI(), -998) << address;
  }
}

TEST_F(RecordTest, LoadPrefersRecordFileAndReportsEmptyFolder) {
  TEClientInfo r(settings_);
  r.BaseFolder = settings_.accounts_folder;
  r.SetAddress("jo@home.example");
  // -998 is returned both when the folder is missing and when it holds no record. The parsed
  // Userid still comes from the address.
  EXPECT_EQ(r.LoadACI(), -998);  // no folder at all
  std::filesystem::create_directories(settings_.accounts_folder + "jo");
  EXPECT_EQ(r.LoadACI(), -998);  // empty folder
  EXPECT_EQ(r.Userid, "jo");

  WriteFile(settings_.accounts_folder + "jo/legacy.kvk", "\xAA\xAA");
  // The upper-case ".ACI" extension is found. The unrelated .kvk file in the same folder does not
  // stop the record from loading.
  WriteFile(settings_.accounts_folder + "jo/jo@home.example.ACI", "Userid=jo\r\nclienttype=3\r\n");
  EXPECT_EQ(r.LoadACI(), 0);
  EXPECT_EQ(r.clienttype, 3);

  WriteFile(root_ + "elsewhere.txt", "Userid=else\r\nclienttype=2\r\n");
  // A set RecordFile is read in place of the account folder, even outside the accounts folder.
  r.RecordFile = root_ + "elsewhere.txt";
  EXPECT_EQ(r.LoadACI(), 0);
  EXPECT_EQ(r.Userid, "else");
}

TEST_F(RecordTest, UnreadableRecordFileIsRaised) {
  // A directory in place of the record file makes construction throw std::system_error. A missing
  // RecordFile throws too, unlike a missing folder, which gives -998.
  std::filesystem::create_directories(settings_.accounts_folder + "jo/jo@home.example.aci");
  EXPECT_THROW(TEClientInfo(settings_, "jo"), std::system_error);
  TEClientInfo r(settings_);
  r.RecordFile = root_ + "missing.aci";
  EXPECT_THROW(r.LoadACI(), std::system_error);
}

TEST_F(RecordTest, SaveWritesAtomicallyAndDoesNotOverwrite) {
  TEClientInfo r = FullRecord(settings_);
  r.BaseFolder = settings_.accounts_folder;
  const std::string folder = settings_.accounts_folder + "clinic.example/jo/";
  const std::string path = folder + "jo@clinic.example.aci";
  // clinic.example is not the home domain, so the file goes under a domain folder. Its bytes equal
  // the joined BuildACI lines, and its mode is 0600.
  ASSERT_EQ(r.SaveACI("", kAciSecrets, false), 1);
  EXPECT_EQ(ReadFile(path), JoinLines(r.BuildACI(kAciSecrets)));
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  r.Name = "Changed";
  // Without the overwrite flag, an existing file is kept and 0 is returned; with it, the new Name
  // is stored.
  EXPECT_EQ(r.SaveACI("", kAciSecrets, false), 0);
  EXPECT_EQ(TEClientInfo(settings_, "jo@clinic.example").Name, "Jo Bloggs");
  EXPECT_EQ(r.SaveACI("", kAciSecrets, true), 1);
  EXPECT_EQ(TEClientInfo(settings_, "jo@clinic.example").Name, "Changed");

  // A given name gets ".aci" in every case.
  EXPECT_EQ(r.SaveACI("copy.aci", 0, false), 1);
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"jo@clinic.example.aci", "copy.aci.aci"}));
}

TEST_F(RecordTest, SaveRefusesNamesOutsideTheFolder) {
  TEClientInfo r(settings_);
  r.BaseFolder = settings_.accounts_folder;
  r.SetAddress("jo@home.example");
  // A name containing ".." and an address without a folder both return 0, and nothing is created,
  // not even the accounts folder.
  EXPECT_EQ(r.SaveACI("../jo", 0, true), 0);
  r.SetAddress("../x@home.example");
  EXPECT_EQ(r.SaveACI("", 0, true), 0);
  EXPECT_FALSE(std::filesystem::exists(settings_.accounts_folder));
}

TEST_F(RecordTest, SaveWritesKeyFileOnlyForKeyedLiteAndQuorvel) {
  const struct {
    int32_t type;
    std::string key;
    int32_t options;
    bool want;
  } cases[] = {{1, "ABCDEFGHIJ", kAciKeyFile, true},
               {6, "ABCDEFGHIJ", kAciKeyFile, true},
               {3, "ABCDEFGHIJ", kAciKeyFile, false},
               {1, "", kAciKeyFile, false},
               {1, "ABCDEFGHIJ", 0, false}};
  for (const auto& c : cases) {
    TEClientInfo r(settings_);
    r.BaseFolder = settings_.accounts_folder;
    r.SetAddress("jo@home.example");
    r.clienttype = c.type;
    r.currentkey = c.key;
    ASSERT_EQ(r.SaveACI("", c.options, true), 1);
    std::string key_file = settings_.accounts_folder + "jo/jo key.kvk";
    EXPECT_EQ(std::filesystem::exists(key_file), c.want) << "type " << c.type;
    std::filesystem::remove(key_file);
  }
}

TEST_F(RecordTest, ConstructorConvertsLegacyKeyFileThenReadsIt) {
  const std::string folder = settings_.accounts_folder + "jo/";
  // Fields in order: server address, "popport;port", empty, address, key, empty, organisation.
  const std::string kvk = EncodeKeyText(
      {"192.0.2.9", "3110;3025", "", "jo@home.example", "!!zipzip12", "", "Org - Site"});
  WriteFile(folder + "jo key.kvk", kvk);
  TEClientInfo r(settings_, "jo");
  // Loading converts the key file into a record: type 1, port 3025 from the second number and
  // popport 3110 from the first. zippassword is the key without its "!!" prefix, and ServerOrg
  // gains "[C]". LastUpdate is the clock time and an .aci file is written.
  EXPECT_EQ(r.clienttype, 1);
  EXPECT_EQ(r.currentkey, "!!zipzip12");
  EXPECT_EQ(r.zippassword, "zipzip12");
  EXPECT_EQ(r.IPAddress, "192.0.2.9");
  EXPECT_EQ(r.port, 3025);
  EXPECT_EQ(r.popport, 3110);
  EXPECT_EQ(r.ServerOrg, "Org - Site[C]");
  EXPECT_EQ(r.LastUpdate, FormatTime(1700000000));
  EXPECT_TRUE(std::filesystem::exists(folder + "jo@home.example.aci"));
  EXPECT_EQ(ReadFile(folder + "jo key.kvk"), kvk);  // key files stay
}

TEST_F(RecordTest, SavedKeyFileHoldsTheServerValues) {
  TEClientInfo r(settings_);
  r.BaseFolder = settings_.accounts_folder;
  r.SetAddress("jo@home.example");
  r.clienttype = 6;
  r.currentkey = "ABCDEFGHIJ";
  ASSERT_EQ(r.SaveACI("", kAciKeyFile, false), 1);
  // The key file takes the server address, ports and organisation from the fixture settings. The
  // port field ends with ";", and the organisation gets "[C]" appended.
  EXPECT_EQ(DecodeKvk(ReadFile(settings_.accounts_folder + "jo/jo key.kvk")),
            (Lines{"10.0.0.1", "21110;21025;", "", "jo@home.example", "ABCDEFGHIJ", "",
                   "Home - Server[C]"}));
}

TEST(KeyTest, GeneratedKeysUseTheKeyAlphabet) {
  std::set<char> seen;
  for (int i = 0; i < 2000; ++i) {
    // Every generated key is 10 characters long.
    std::string key = TEClientInfo::GenerateKey();
    ASSERT_EQ(key.size(), 10u);
    seen.insert(key.begin(), key.end());
  }
  // The eleven listed characters never appear, and every key character lies in codes 33 to 125.
  // After 2000 keys, all 82 remaining codes in that range are expected to have turned up.
  for (char c : std::string("&%\\/><.*h|\"")) EXPECT_EQ(seen.count(c), 0u) << c;
  for (char c : seen) EXPECT_TRUE(c >= 33 && c <= 125) << int(c);
  EXPECT_EQ(seen.size(), 93u - 11u);  // every other code turns up
}

TEST(KeyTest, EnsureKeyByClientType) {
  AccountSettings settings;
  const struct {
    int32_t type;
    std::string key;
    int32_t want_type;
    bool want_new_key;
  } cases[] = {{0, "", 1, true}, {11, "", 1, true}, {1, "", 1, true},    {3, "", 3, true},
               {6, "", 6, true}, {2, "", 2, false}, {10, "", 10, false}, {0, "HELD", 0, false}};
  for (const auto& c : cases) {
    TEClientInfo r(settings);
    r.clienttype = c.type;
    r.currentkey = c.key;
    r.EnsureKey();
    EXPECT_EQ(r.clienttype, c.want_type) << "type " << c.type;
    if (c.want_new_key) {
      EXPECT_EQ(r.currentkey.size(), 10u) << "type " << c.type;
    } else {
      EXPECT_EQ(r.currentkey, c.key) << "type " << c.type;
    }
  }
}

TEST(ClientTypeTest, Names) {
  // Codes 0 to 7 have names; 8 and -1 give an empty string.
  EXPECT_EQ(ClientTypeName(0), "Unknown");
  EXPECT_EQ(ClientTypeName(4), "Zovodez");
  EXPECT_EQ(ClientTypeName(7), "PKI ONLY");
  EXPECT_EQ(ClientTypeName(8), "");
  EXPECT_EQ(ClientTypeName(-1), "");
}

}  // namespace
}  // namespace accounts
