/*
 * Tests the key-file coding and the folder work built on it: kvk texts and kvi records are
 * encoded, decoded and read by file extension, folders are searched by address and converted
 * through a callback, and certificates are normalised and picked by newest file. KeyFolder gives
 * each test a fresh folder named after it; KeyFilesRecord reuses the accounts fixture to drive the
 * same work through TEClientInfo. The sample lines kKeyText feed nearly every test.
 */
#include "accounts/key_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "account_fixture.h"
#include "accounts/client_info.h"

namespace accounts {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Each pair of hex digits becomes one byte; an odd trailing digit is dropped because the loop
// needs i + 1 < size.
std::string FromHex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

// The seven lines in the order ParseKeyText reads them: address, "pop;receive" ports, delivery,
// e-mail address, ten-character key, extra line, server organisation.
const Lines kKeyText = {"10.0.0.5",
                        "21110;21025",
                        ";;",
                        "jo@example.org",
                        "AbCdEfGhIj",
                        std::string(kKeyFileExtra),
                        "Example Health - Main Office"};

// "AbCdEfGhIjjo|10.0.0.5|example.org|21110|21025;|Example Health|Main
// Office[C]" with every byte XORed with 0xAA, worked out by hand.
const std::string kKvkSample = FromHex(
    "ebc8e9ceefccedc2e3c0c0c5d69b9a849a849a849fd6cfd2cbc7dac6cf84c5d8cdd6989b9b9b9ad6989b9a989f91"
    "d6efd2cbc7dac6cf8ae2cfcbc6dec2d6e7cbc3c48ae5ccccc3c9cff1e9f7");

class KeyFolder : public testing::Test {
 protected:
  void SetUp() override {
    // Named after the current test and cleared before use, so files left by an earlier run cannot
    // change a result.
    folder_ = (fs::path(testing::TempDir()) /
               testing::UnitTest::GetInstance()->current_test_info()->name())
                  .string() +
              "/";
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string Write(const std::string& name, std::string_view bytes) {
    std::ofstream(folder_ + name, std::ios::binary) << bytes;
    return folder_ + name;
  }

  std::string folder_;
};

TEST(KvkTest, EncodesAndDecodesTheSample) {
  EXPECT_EQ(EncodeKeyText(kKeyText), kKvkSample);
  // Decoding is not the exact inverse of encoding: the ports line gains a ";", the delivery and
  // extra lines come back empty, and "[C]" follows the organisation.
  const Lines want = {"10.0.0.5",
                      "21110;21025;",
                      "",
                      "jo@example.org",
                      "AbCdEfGhIj",
                      "",
                      "Example Health - Main Office[C]"};
  EXPECT_EQ(DecodeKvk(kKvkSample), want);
  // Six lines are not enough: encoding then gives an empty string.
  EXPECT_EQ(EncodeKeyText(Lines(kKeyText.begin(), kKeyText.begin() + 6)), "");
}

// The key is always read as ten characters: a shorter one takes the start
// of the user id with it.
TEST(KvkTest, ShortKeyDecodesWrongly) {
  Lines lines = kKeyText;
  lines[4] = "short";
  const Lines decoded = DecodeKvk(EncodeKeyText(lines));
  // The five characters after "short" were the start of the address line, so that line comes back
  // as ".0.0.5@21110".
  EXPECT_EQ(decoded[4], "shortjo|10");
  EXPECT_EQ(decoded[3], ".0.0.5@21110");
}

TEST(KviTest, RecordsAndLongRecords) {
  // Short records: length byte, then the bytes XORed with the length.
  EXPECT_EQ(EncodeKvi({"ab", ""}), std::string("\x02\x63\x60\x00", 4));
  // 255 bytes or more: byte 255, the length in 16 bits little-endian, and
  // the bytes XORed with the length's low byte.
  const std::string long_line(300, 'x');  // 300 = 0x012C
  // 300 data bytes plus the three header bytes give 303, and the first data byte is 'x' XORed with
  // 0x2C.
  const std::string bytes = EncodeKvi({long_line});
  ASSERT_EQ(bytes.size(), 303u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\xff\x2c\x01", 3) + static_cast<char>('x' ^ 0x2c));
  // A length of exactly 255 already takes the long form, with 0xFF as the XOR byte.
  EXPECT_EQ(EncodeKvi({std::string(255, 'y')}).substr(0, 4),
            std::string("\xff\xff\x00", 3) + static_cast<char>('y' ^ 0xff));

  // Lengths 254 and 255 sit on either side of the switch to the long form, and "" checks a
  // zero-length record.
  const Lines lines = {"a", std::string(254, 'b'), std::string(255, 'c'), "", long_line};
  EXPECT_EQ(DecodeKvi(EncodeKvi(lines)), lines);
  // No bytes decode to no lines, not to nullopt.
  EXPECT_EQ(DecodeKvi(""), Lines{});
}

TEST(KviTest, RecordRunningPastTheDataIsUnreadable) {
  const std::string good = EncodeKvi(kKeyText);
  // Each input ends inside a record: a cut last byte, length 5 with only three bytes, a long
  // header short of its second length byte, and a lone trailing 0xFF; all give nullopt rather than
  // the lines read so far.
  for (const std::string& bytes : {good.substr(0, good.size() - 1),
                                   std::string("\x05"
                                               "abc",
                                               4),
                                   std::string("\xff\x10", 2), good + "\xff"}) {
    EXPECT_EQ(DecodeKvi(bytes), std::nullopt) << testing::PrintToString(bytes);
  }
}

TEST_F(KeyFolder, ReadKeyFileByExtension) {
  // The kvk result is the decoded lines, each ended with CR LF, empty ones included.
  const std::string text =
      "10.0.0.5\r\n21110;21025;\r\n\r\njo@example.org\r\nAbCdEfGhIj\r\n\r\n"
      "Example Health - Main Office[C]\r\n";
  EXPECT_EQ(ReadKeyFile(Write("jo key.kvk", kKvkSample)), text);
  EXPECT_EQ(ReadKeyFile(Write("UPPER.KVK", kKvkSample)), text);
  Lines no_key = kKeyText;
  no_key[4] = "";
  // A .kvi text comes back line for line, unlike kvk; six lines, an empty key, a cut file or an
  // empty file all read as "", and a name not ending in ".kvk" (in any case) is read as kvi
  // records, as "other.dat" shows.
  const struct {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"a.kvi", EncodeKvi(kKeyText),
       "10.0.0.5\r\n21110;21025\r\n;;\r\njo@example.org\r\nAbCdEfGhIj\r\nI2F3120:M|10S3M|3\r\n"
       "Example Health - Main Office\r\n"},
      {"six.kvi", EncodeKvi(Lines(kKeyText.begin(), kKeyText.begin() + 6)), ""},
      {"nokey.kvi", EncodeKvi(no_key), ""},
      {"cut.kvi", EncodeKvi(kKeyText).substr(0, 20), ""},
      {"empty.kvk", "", ""},
      {"other.dat", EncodeKvi(kKeyText), ReadKeyFile(Write("x.kvi", EncodeKvi(kKeyText)))},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadKeyFile(Write(c.name, c.bytes)), c.want) << c.name;
  // A missing file reads as "".
  EXPECT_EQ(ReadKeyFile(folder_ + "missing.kvk"), "");
}

TEST_F(KeyFolder, FindKeyTextListsAndFinds) {
  // The listing gives ann's address in lower case, lookups match case-blind, the two-line c.kvi is
  // left out and the folder named folder.kvk is skipped.
  Lines ann = kKeyText;
  ann[3] = "Ann@Example.ORG";
  Write("b.kvk", EncodeKeyText(ann));
  Write("a.kvi", EncodeKvi(kKeyText));
  Write("c.kvi", EncodeKvi({"only", "two lines"}));
  fs::create_directory(folder_ + "folder.kvk");

  // ".kvi" files come first.
  EXPECT_EQ(FindKeyText(folder_, "*"), "jo@example.org\r\nann@example.org\r\n");
  EXPECT_EQ(FindKeyText(folder_, "ann@example.org"), ReadKeyFile(folder_ + "b.kvk"));
  EXPECT_EQ(FindKeyText(folder_, "JO@example.org"), ReadKeyFile(folder_ + "a.kvi"));
  EXPECT_EQ(FindKeyText(folder_, "nobody@example.org"), "");
  // A missing folder gives "".
  EXPECT_EQ(FindKeyText(folder_ + "missing/", "*"), "");
}

// The same address in a ".kvi" and a ".kvk" file: two steps, both with the
// ".kvi" text.
TEST_F(KeyFolder, ConvertKeyFolderStepsPerAddress) {
  // jo.kvk and jo.kvi share an address with different keys, yet the callback sees the .kvi key
  // twice; zed's callback throws, so three calls count as only two steps, and damaged.kvk never
  // reaches the callback.
  Lines from_kvk = kKeyText;
  from_kvk[4] = "KVKKEY0000";
  Lines other = kKeyText;
  other[3] = "zed@example.org";
  Write("jo.kvk", EncodeKeyText(from_kvk));
  Write("jo.kvi", EncodeKvi(kKeyText));
  Write("zed.kvi", EncodeKvi(other));
  Write("damaged.kvk", "x");  // decodes to the address "@": skipped
  Lines keys;
  std::string last;
  const int32_t steps = ConvertKeyFolder(
      folder_ + "jo.kvk",
      [&keys](const Lines& lines) {
        keys.push_back(lines[4] + " " + lines[3]);
        if (lines[3] == "zed@example.org") throw std::runtime_error("cannot write");
        return true;
      },
      &last);
  EXPECT_EQ(steps, 2);
  // Sorted so the check does not depend on the order in which files are visited.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (Lines{"AbCdEfGhIj jo@example.org", "AbCdEfGhIj jo@example.org",
                         "AbCdEfGhIj zed@example.org"}));
  EXPECT_FALSE(last.empty());

  fs::remove_all(folder_);
  fs::create_directories(folder_);
  // When the only key file decodes to nothing, the result is -1 and the last address is left as it
  // was.
  Write("unreadable.kvk", "");
  last = "untouched";
  EXPECT_EQ(ConvertKeyFolder(
                folder_ + "unreadable.kvk", [](const Lines&) { return true; }, &last),
            -1);
  EXPECT_EQ(last, "untouched");
}

TEST(NormaliseCertificateTest, PemAndBareBase64) {
  // Armour lines go, and spaces, tabs and line ends are taken out of the body.
  EXPECT_EQ(NormaliseCertificate("-----BEGIN CERTIFICATE-----\r\nMIIB Ab\tcd\r\nEF==\r\n"
                                 "-----END CERTIFICATE-----\r\n"),
            "MIIBAbcdEF==");
  EXPECT_EQ(NormaliseCertificate("MIIBAb\r\ncdEF==\r\n"), "MIIBAbcdEF==");
  EXPECT_EQ(NormaliseCertificate("MIIB-Ab\ncd"), "MIIB-Abcd");  // no "-" before a CR
}

TEST_F(KeyFolder, NewestFileTakesTheLatestOfAllMatches) {
  // All ages are set from one "now": sign.crt at 200 s beats .crt at 300 s and -2.cer at 250 s, so
  // the newest match over every listed extension wins; names match the address case-blind with any
  // suffix after it, and ann's newer file is no match.
  const auto now = fs::file_time_type::clock::now();
  auto make = [&](const std::string& name, int age_seconds) {
    Write(name, "x");
    fs::last_write_time(folder_ + name, now - std::chrono::seconds(age_seconds));
  };
  make("jo@x.org.crt", 300);
  make("jo@x.org.sign.crt", 200);
  make("JO@X.ORG-2.cer", 250);
  make("jo@x.org.p12", 100);
  make("ann@x.org.crt", 10);
  const std::string folder = folder_.substr(0, folder_.size() - 1);  // "/" is added
  // The extension list takes spaces, empty entries and entries without the leading dot; the folder
  // may lack its final "/".
  EXPECT_EQ(NewestFile(".crt; cer ;", "jo@x.org", folder), folder_ + "jo@x.org.sign.crt");
  EXPECT_EQ(NewestFile(".cer", "jo@x.org", folder), folder_ + "JO@X.ORG-2.cer");
  EXPECT_EQ(NewestFile("pfx;.p12", "jo@x.org", folder_), folder_ + "jo@x.org.p12");
  EXPECT_EQ(NewestFile(".pfx", "jo@x.org", folder_), "");
  EXPECT_EQ(NewestFile(".crt", "jo@x.org", folder_ + "missing"), "");
}

TEST_F(KeyFolder, CertificatesFromTheAccountFolder) {
  // CR LF and LF line ends give the same one-line certificate.
  Write("encryption.cer",
        "-----BEGIN CERTIFICATE-----\r\nMIIBen\r\nc==\r\n-----END CERTIFICATE-----\r\n");
  // Loading encryption.cer replaces the held certificate and clears its store; the signing pair
  // stays until signing.cer appears.
  CertificateTexts texts{"old", "old store", "old sign", "old sign store"};
  LoadCertificateFiles({folder_, false, "", "jo@x.org"}, &texts);
  EXPECT_EQ(texts.encryption_certificate, "MIIBenc==");
  EXPECT_EQ(texts.encryption_store, "");
  EXPECT_EQ(texts.signing_certificate, "old sign");  // no signing.cer: untouched
  EXPECT_EQ(texts.signing_store, "old sign store");

  Write("signing.cer", "-----BEGIN CERTIFICATE-----\nMIIBen\nc==\n-----END CERTIFICATE-----\n");
  LoadCertificateFiles({folder_, false, "", "jo@x.org"}, &texts);
  EXPECT_EQ(texts.signing_certificate, "MIIBenc==");
  EXPECT_EQ(texts.signing_store, "");
}

// In the central store a newer signing certificate is also the newest match
// for the encryption certificate.
TEST_F(KeyFolder, CertificatesFromTheCentralStore) {
  fs::create_directories(folder_ + "certs");
  const auto now = fs::file_time_type::clock::now();
  auto make = [&](const std::string& name, std::string_view bytes, int age_seconds) {
    Write("certs/" + name, bytes);
    fs::last_write_time(folder_ + "certs/" + name, now - std::chrono::seconds(age_seconds));
  };
  // The .sign.cer file is newer than the .cer file, and its "SIGN\r\n" is trimmed to "SIGN".
  make("jo@x.org.cer", "ENC\r\n", 300);
  make("jo@x.org.sign.cer", "SIGN\r\n", 100);
  make("jo@x.org.pfx", "", 300);
  make("jo@x.org.sign.p12", "", 100);
  CertificateTexts texts;
  // The account folder given does not exist, so everything comes from the certs folder under the
  // central one; the store path is the newest .pfx or .p12 match, here sign.p12.
  LoadCertificateFiles({folder_ + "unused/", true, folder_, "jo@x.org"}, &texts);
  EXPECT_EQ(texts.encryption_certificate, "SIGN");
  EXPECT_EQ(texts.encryption_store, folder_ + "certs/jo@x.org.sign.p12");
  EXPECT_EQ(texts.signing_certificate, "SIGN");
  EXPECT_EQ(texts.signing_store, folder_ + "certs/jo@x.org.sign.p12");
}

// The record's side: fields from a key text, conversion of a folder of key
// files into a record file, certificates into the record.
class KeyFilesRecord : public AccountFolderTest {};

TEST_F(KeyFilesRecord, ParseKeyTextFillsTheRecord) {
  // ParseKeyText clears Permission, keeps zippassword when the key lacks "!!", splits the address
  // at "@" into Userid and Theirdomain, and sets clienttype to 1.
  TEClientInfo record(settings_);
  record.zippassword = "kept";
  record.Permission = 5;
  EXPECT_TRUE(record.ParseKeyText(kKeyText));
  EXPECT_EQ(record.clienttype, 1);
  EXPECT_EQ(record.Permission, 0);  // cleared first
  EXPECT_EQ(record.IPAddress, "10.0.0.5");
  EXPECT_EQ(record.popport, 21110);
  EXPECT_EQ(record.port, 21025);
  EXPECT_EQ(record.delivery, ";;");
  EXPECT_EQ(record.Userid, "jo");
  EXPECT_EQ(record.Theirdomain, "example.org");
  EXPECT_EQ(record.currentkey, "AbCdEfGhIj");
  EXPECT_EQ(record.zippassword, "kept");
  EXPECT_EQ(record.KeyFileExtra, kKeyFileExtra);
  EXPECT_EQ(record.ServerOrg, "Example Health - Main Office");

  // "!!" keys carry the zip password; bad ports take their defaults; a
  // short text is padded with empty lines.
  EXPECT_TRUE(record.ParseKeyText({"", "x;99999", "", "ann@b.org", "!!zip4567longer"}));
  // The key is cut to ten characters, the zip password is what follows "!!", and the bad ports "x"
  // and 99999 come back as 21110 and 21025, the fixture's client and receive ports.
  EXPECT_EQ(record.currentkey, "!!zip4567l");
  EXPECT_EQ(record.zippassword, "zip4567l");
  EXPECT_EQ(record.popport, 21110);
  EXPECT_EQ(record.port, 21025);
  EXPECT_EQ(record.KeyFileExtra, "");
  EXPECT_EQ(record.ServerOrg, "");
}

// An account folder holding only a ".kvk" file is converted to a record
// file (secrets as plain lines, stamped now) and then read from it.
TEST_F(KeyFilesRecord, AddressConstructorConvertsKeyFiles) {
  Lines key_text = kKeyText;
  // The address is at the fixture's default domain, and the file sits in the folder "jo" that the
  // constructor is given.
  key_text[3] = "jo@home.example";
  const std::string folder = settings_.accounts_folder + "jo/";
  WriteFile(folder + "jo key.kvk", EncodeKeyText(key_text));

  TEClientInfo record(settings_, "jo");
  EXPECT_EQ(record.clienttype, 1);
  EXPECT_EQ(record.currentkey, "AbCdEfGhIj");
  EXPECT_EQ(record.Address(), "jo@home.example");
  const std::string aci = ReadFile(folder + "jo@home.example.aci");
  EXPECT_NE(aci.find("currentkey=AbCdEfGhIj\r\n"), std::string::npos) << aci;
  // No "private=" line is written, and LastUpdate carries the fixed clock's time.
  EXPECT_EQ(aci.find("private="), std::string::npos);
  EXPECT_NE(aci.find("LastUpdate=" + FormatTime(1700000000) + "\r\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(folder + "jo key.kvk"));  // key files stay
}

TEST_F(KeyFilesRecord, ConvertKeyFilesCountsStepsAndKeepsTheLastAddress) {
  const std::string folder = settings_.accounts_folder + "jo/";
  Lines jo = kKeyText;
  jo[3] = "jo@home.example";
  WriteFile(folder + "jo.kvi", EncodeKvi(jo));
  WriteFile(folder + "jo.kvk", EncodeKeyText(jo));
  TEClientInfo record(settings_);
  record.BaseFolder = settings_.accounts_folder;
  EXPECT_EQ(record.ConvertKeyFiles(folder + "jo.kvk"), 2);  // the second leaves the file alone
  EXPECT_EQ(record.Address(), "jo@home.example");
  EXPECT_EQ(record.clienttype, 0);  // cleared afterwards
  // A folder that does not exist gives -1.
  EXPECT_EQ(record.ConvertKeyFiles(root_ + "empty/none.kvk"), -1);
}

TEST_F(KeyFilesRecord, LoadCertificatesIntoTheRecord) {
  const std::string folder = settings_.accounts_folder + "jo/";
  WriteFile(folder + "signing.cer",
            "-----BEGIN CERTIFICATE-----\nMIIsig\n-----END CERTIFICATE-----\n");
  TEClientInfo record(settings_);
  record.BaseFolder = settings_.accounts_folder;
  record.SetAddress("jo@home.example");
  record.EncryptionCertificate.Certificate = "held";
  // signing.cer in the account folder fills the signing certificate; with no encryption.cer the
  // held encryption certificate stays.
  record.LoadCertificates();
  EXPECT_EQ(record.SigningCertificate.Certificate, "MIIsig");
  EXPECT_EQ(record.EncryptionCertificate.Certificate, "held");
}

}  // namespace
}  // namespace accounts
