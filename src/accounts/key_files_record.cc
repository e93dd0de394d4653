// The account record's operations on key and certificate files; the file
// forms themselves are in key_files.cc.
#include "accounts/client_info.h"
#include "accounts/key_files.h"
#include "text/text.h"

namespace accounts {
namespace {

int32_t PortOr(std::string_view value, int32_t fallback) {
  return static_cast<int32_t>(text::ParseInteger(value, 1, 65535).value_or(fallback));
}

}  // namespace

bool TEClientInfo::ParseKeyText(const std::vector<std::string>& key_text) {
  std::vector<std::string> lines = key_text;
  if (lines.size() < kKeyTextLines) lines.resize(kKeyTextLines);
  ClearACI();
  clienttype = 1;
  IPAddress = lines[0];
  port = PortOr(text::FieldOf(lines[1], ';', 2), kRecordDefaultPort);
  popport = PortOr(text::FieldOf(lines[1], ';', 1), kRecordDefaultPopPort);
  delivery = lines[2];
  SetAddress(lines[3]);
  currentkey = lines[4].substr(0, kKeyLength);
  // A key beginning "!!" carries the zip password in its other eight places.
  if (currentkey.starts_with("!!")) zippassword = currentkey.substr(2);
  KeyFileExtra = lines[5];
  ServerOrg = lines[6];
  return true;
}

int32_t TEClientInfo::ConvertKeyFiles(const std::string& path) {
  std::string last_address;
  const int32_t converted = ConvertKeyFolder(
      path,
      [this](const std::vector<std::string>& lines) {
        ParseKeyText(lines);
        // An existing record file is left alone, and the step still counts.
        SaveACI("", kAciSecrets | kAciStampNow, false);
        return true;
      },
      &last_address);
  if (converted < 0) return converted;
  ClearACI();
  if (!last_address.empty()) SetAddress(last_address);
  return converted;
}

void TEClientInfo::LoadCertificates() {
  const std::string folder = AccountFolder();
  if (folder.empty()) return;  // a name that cannot be a folder has no files
  const CertificatePlaces places{folder, settings_.central_store, settings_.central_store_folder,
                                 Address()};
  CertificateTexts texts{EncryptionCertificate.Certificate, EncryptionCertificate.Store,
                         SigningCertificate.Certificate, SigningCertificate.Store};
  LoadCertificateFiles(places, &texts);
  EncryptionCertificate.Certificate = std::move(texts.encryption_certificate);
  EncryptionCertificate.Store = std::move(texts.encryption_store);
  SigningCertificate.Certificate = std::move(texts.signing_certificate);
  SigningCertificate.Store = std::move(texts.signing_store);
}

}  // namespace accounts
