#include "crypto/secrets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "crypto/rijndael.h"

namespace crypto {
namespace {

const std::string kKey = "5tw!,#@)(&$*#@!$&vbzqpmcr2kty64";

std::string Decrypt(const std::string& value, const std::string& key = kKey) {
  TRijndael cipher;
  cipher.SetKey(key);
  return cipher.DecryptString(value);
}

std::string PrivateValue(const std::string& text) {
  const std::size_t at = text.find("private=");
  if (at == std::string::npos) return {};
  return text.substr(at + 8, text.find("\r\n", at) - at - 8);
}

TEST(SecretsTest, AllEmptyLeavesTheTextAlone) {
  const std::string text = "Userid=jo\nLastUpdate=2024-01-02 03:04:05\nport=21025";
  EXPECT_EQ(ProtectSecrets(text, kKey), text);
  EXPECT_EQ(UnprotectSecrets(text, kKey), text);
}

TEST(SecretsTest, OnlyAZipPassword) {
  const std::string text = "Userid=jo\r\nzippassword=zz9\r\nport=21025\r\n";
  const std::string protected_text = ProtectSecrets(text, kKey);
  ASSERT_EQ(protected_text.find("zz9"), std::string::npos);
  EXPECT_EQ(protected_text.rfind("Userid=jo\r\nport=21025\r\nprivate=", 0), 0u);
  EXPECT_EQ(Decrypt(PrivateValue(protected_text)), std::string("\x01zz9\x01\x01\x01\x01", 8));
  EXPECT_EQ(UnprotectSecrets(protected_text, kKey),
            "Userid=jo\r\nport=21025\r\nzippassword=zz9\r\n");
}

// Keys are case-blind; all six leave the text and come back after the other
// lines, in the fixed order, under their own spelling.
TEST(SecretsTest, RoundTripKeepsValuesAndOrder) {
  const std::string text =
      "Userid=jo\r\nSIGNINGCERTIFICATE.PASSWORD=s=1\r\nEMAILPASSWORD=e\r\nName=Jo\r\n"
      "currentkey=k!k\r\ndelivery=d\r\nEncryptionCertificate.Password=p\r\nzippassword=z\r\n";
  const std::string protected_text = ProtectSecrets(text, kKey);
  EXPECT_EQ(protected_text.rfind("Userid=jo\r\nName=Jo\r\nprivate=", 0), 0u);
  EXPECT_EQ(
      UnprotectSecrets(protected_text, kKey),
      "Userid=jo\r\nName=Jo\r\nemailpassword=e\r\nzippassword=z\r\ncurrentkey=k!k\r\n"
      "delivery=d\r\nEncryptionCertificate.Password=p\r\nSigningCertificate.Password=s=1\r\n");
}

// A non-empty field from "private" replaces a plain line of its key; an
// empty one leaves the plain line standing.
TEST(SecretsTest, PrivateFieldsOverPlainLines) {
  const std::string with_key = ProtectSecrets("currentkey=FROMPRIV\r\n", kKey);
  const std::string without_key = ProtectSecrets("delivery=x\r\n", kKey);
  EXPECT_EQ(UnprotectSecrets("currentkey=plain\r\n" + with_key, kKey), "currentkey=FROMPRIV\r\n");
  EXPECT_EQ(UnprotectSecrets("currentkey=plain\r\n" + without_key, kKey),
            "currentkey=plain\r\ndelivery=x\r\n");
}

// Protecting removes every line of a protected key, so a duplicate cannot
// stay readable beside "private".
TEST(SecretsTest, DuplicateSecretLinesAllGo) {
  const std::string out = ProtectSecrets("delivery=one\r\nx=1\r\nDelivery=two\r\n", kKey);
  EXPECT_EQ(out.find("one"), std::string::npos);
  EXPECT_EQ(out.find("two"), std::string::npos);
  EXPECT_EQ(UnprotectSecrets(out, kKey), "x=1\r\ndelivery=one\r\n");
}

// A value that does not decrypt, or no key at all, gives no secrets and
// keeps the plain lines; nothing raises.
TEST(SecretsTest, UnreadablePrivateValue) {
  const std::string made_with_key = ProtectSecrets("emailpassword=pw\r\n", kKey);
  struct Case {
    std::string private_line;
    std::string key;
  };
  const Case cases[] = {
      {"private=AAAA\r\n", kKey},                          // 3 bytes
      {"private=" + std::string(28, 'A') + "\r\n", kKey},  // 21 bytes: not whole blocks
      {made_with_key, ""},                                 // no key file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.private_line);
    EXPECT_EQ(UnprotectSecrets("zippassword=plain\r\n" + c.private_line, c.key),
              "zippassword=plain\r\n");
  }
}

TEST(SecretsTest, NoKeyKeepsThePlainLines) {
  const std::string text = "Userid=jo\r\nemailpassword=pw\r\n";
  EXPECT_EQ(ProtectSecrets(text, ""), text);
  EXPECT_EQ(ProtectSecrets(text, std::string(256, 'k')), text);
}

TEST(SecretsTest, LineEndsOfAnyKindAreRead) {
  const std::string out = ProtectSecrets("a=1\rzippassword=z\nb=2\r\n\r\nc=3", kKey);
  EXPECT_EQ(out.rfind("a=1\r\nb=2\r\n\r\nc=3\r\nprivate=", 0), 0u);
}

TEST(SecretsTest, ReadSecretsKey) {
  const std::filesystem::path folder = std::filesystem::path(testing::TempDir()) / "secrets_key";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder / "_private");
  const std::string program_folder = folder.string() + "/";
  EXPECT_EQ(ReadSecretsKey(program_folder), "");
  std::ofstream(folder / "_private/aci.key", std::ios::binary) << "k3y text\r\n";
  EXPECT_EQ(ReadSecretsKey(program_folder), "k3y text");
  std::ofstream(folder / "_private/aci.key", std::ios::binary) << "k3y text";
  EXPECT_EQ(ReadSecretsKey(program_folder), "k3y text");
  std::filesystem::remove_all(folder);

  // The installation ships the system's key text, without a line end.
  EXPECT_EQ(ReadSecretsKey(QUORVEL_SOURCE_DIR "/install/"), kKey);
  EXPECT_EQ(std::filesystem::file_size(QUORVEL_SOURCE_DIR "/install/_private/aci.key"),
            kKey.size());
}

}  // namespace
}  // namespace crypto
