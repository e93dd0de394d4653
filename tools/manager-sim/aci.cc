// Key=value line lists of the account records and the configuration, and
// the small record helpers the commands share.
#include <array>
#include <chrono>
#include <ctime>
#include <random>

#include "sim.h"
#include "text/text.h"

namespace managersim {

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  // Each line, including the last, gets a CRLF ending: {"a=1","b=2"} becomes "a=1\r\nb=2\r\n". An
  // empty list gives an empty string.
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}

namespace {

// Index of the first line whose key is `key` (case-blind), or -1.
int FindKey(const std::vector<std::string>& lines, std::string_view key) {
  // The key is the text before the first '='; lines without one are skipped. The first match wins,
  // so later duplicates are never seen by LineValue, HasKey or StoreValue.
  for (size_t i = 0; i < lines.size(); ++i) {
    size_t eq = lines[i].find('=');
    if (eq != std::string::npos && text::SameText(std::string_view(lines[i]).substr(0, eq), key)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace

std::string LineValue(const std::vector<std::string>& lines, std::string_view key) {
  // A missing key gives an empty string, the same as a key present with an empty value; HasKey
  // tells the two apart.
  int i = FindKey(lines, key);
  return i < 0 ? std::string() : text::TextAfter(lines[i], "=");
}

bool HasKey(const std::vector<std::string>& lines, std::string_view key) {
  return FindKey(lines, key) >= 0;
}

void StoreValue(std::vector<std::string>& lines, std::string_view key, std::string_view value) {
  int i = FindKey(lines, key);
  // An empty value removes the first matching line instead of storing "key=". A new key goes to
  // the end, so the order of StoreValue calls sets the line order of a record built from nothing.
  if (value.empty()) {
    if (i >= 0) lines.erase(lines.begin() + i);
  } else if (i >= 0) {
    // The line is rewritten with the caller's spelling of the key, replacing whatever case it had.
    lines[i] = std::string(key) + "=" + std::string(value);
  } else {
    lines.push_back(std::string(key) + "=" + std::string(value));
  }
}

std::string RecordKey(std::string_view field) {
  // Maps a field name given in any case to its spelling in kKeys, or to "" when unknown. For
  // example, "NAME" becomes "Name" and "Type" becomes "clienttype".
  static const std::array<const char*, 45> kKeys = {"Userid",
                                                    "currentkey",
                                                    "emailpassword",
                                                    "delivery",
                                                    "zippassword",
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
                                                    "EncryptionCertificate.Password",
                                                    "EncryptionCertificate.CertMail",
                                                    "EncryptionCertificate.Issuer",
                                                    "EncryptionCertificate.Expiry",
                                                    "EncryptionCertificate.Effective",
                                                    "EncryptionCertificate.Usage",
                                                    "SigningCertificate.Store",
                                                    "SigningCertificate.StoreType",
                                                    "SigningCertificate.Subject",
                                                    "SigningCertificate.SerialNum",
                                                    "SigningCertificate.Certificate",
                                                    "SigningCertificate.Password",
                                                    "SigningCertificate.CertMail",
                                                    "SigningCertificate.Issuer",
                                                    "SigningCertificate.Expiry",
                                                    "SigningCertificate.Effective",
                                                    "SigningCertificate.Usage",
                                                    "private",
                                                    "type",
                                                    "password"};
  // A linear, case-blind search.
  for (const char* key : kKeys) {
    if (text::SameText(field, key)) {
      // The aliases "type" and "password" are checked before the plain return, so they map to the
      // stored keys clienttype and emailpassword.
      if (text::SameText(field, "type")) return "clienttype";
      if (text::SameText(field, "password")) return "emailpassword";
      return key;
    }
  }
  return "";
}

std::string ClientTypeName(int type) {
  static const std::array<const char*, 8> kNames = {"Unknown", "Lite",  "Remote",  "Inbound",
                                                    "Zovodez", "Email", "Quorvel", "PKI ONLY"};
  // Types 0 through 7 have a name; any other number gives an empty string.
  return type >= 0 && type < 8 ? kNames[type] : "";
}

// Draws ten characters from codes 33 to 125, so there is no space or control character. Any
// character listed in kNever is rejected and drawn again, so the loop runs until ten are kept. The
// demo's key file writer checks for exactly this length.
std::string GenerateKey() {
  static constexpr std::string_view kNever = "&%\\/><.*h|\"";
  std::random_device device;
  std::uniform_int_distribution<int> code(33, 125);
  std::string key;
  while (key.size() < 10) {
    char c = static_cast<char>(code(device));
    if (kNever.find(c) == std::string_view::npos) key.push_back(c);
  }
  return key;
}

namespace {

// Formats local time as "YYYY-MM-DD HH:MM:SS", with ":mmm" added when millis is set. localtime_r
// fills the caller's struct instead of shared storage.
std::string FormatLocal(std::chrono::system_clock::time_point when, bool millis) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[40];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  std::string stamp = buffer;
  if (millis) {
    // The remainder of 1000 leaves the milliseconds within the current second: 12.345 s past the
    // epoch gives ":345".
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()) % 1000;
    char tail[8];
    std::snprintf(tail, sizeof tail, ":%03d", static_cast<int>(ms.count()));
    stamp += tail;
  }
  return stamp;
}

}  // namespace

std::string NowStamp() { return FormatLocal(std::chrono::system_clock::now(), false); }
std::string NowStampMillis() { return FormatLocal(std::chrono::system_clock::now(), true); }

}  // namespace managersim
