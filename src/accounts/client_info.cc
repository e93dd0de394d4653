/*
 * Loads, builds and saves one account record as ACI text lines and works out where its files live.
 * The address constructor splits the address, picks the account folder from the settings and calls
 * LoadACI. LoadACI either reads the record file through ParseACI or hands legacy key files to
 * ConvertKeyFiles. BuildACI and SaveACI go the other way: they can protect the secret lines and
 * write a legacy key file beside the record. Every path goes through AccountFolder, so a user id
 * or domain that is not one plain name leaves the account with nothing to read or write.
 */
#include "accounts/client_info.h"

#include <sodium.h>

#include <array>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "accounts/aci_text.h"
#include "accounts/files.h"
#include "accounts/key_files.h"
#include "crypto/secrets.h"
#include "text/text.h"

namespace accounts {
namespace {

// Appends '/' only when it is missing, so "a" and "a/" both give "a/"; an empty folder gives "/".
std::string WithSeparator(std::string_view folder) {
  std::string result(folder);
  if (result.empty() || result.back() != '/') result += '/';
  return result;
}

// A name that can stand as one folder or file name inside its parent.
bool IsSafeName(std::string_view name) {
  // An empty name passes, so callers that need a user id test for it themselves. NUL is in the
  // searched set only because the view is built with an explicit length of 3.
  return name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Anything that is not a number, or lies outside the int32 range, gives the fallback instead of an
// error.
int32_t NumberOr(std::string_view value, int32_t fallback) {
  return static_cast<int32_t>(text::ParseInteger(value, INT32_MIN, INT32_MAX).value_or(fallback));
}

// Only 1 to 65535 counts as a port, so "0", "70000" or an empty value give the fallback.
int32_t PortOr(std::string_view value, int32_t fallback) {
  return static_cast<int32_t>(text::ParseInteger(value, 1, 65535).value_or(fallback));
}

// The test is case-blind and ignores surrounding blanks: "yes", " Y" and "yup" all count, and an
// empty value does not.
bool IsYes(std::string_view value) {
  std::string word = text::LowerCase(text::TrimBlanks(value));
  return !word.empty() && word[0] == 'y';
}

// Keeps at most kKeyLength characters; a shorter key stays as it is.
std::string Key10(std::string_view value) { return std::string(value.substr(0, kKeyLength)); }

// StoreType goes back to 1, not 0, and Issuer, Expiry, Effective and Usage keep their values.
void ClearCertificate(TCertificateInfo& certificate) {
  certificate.Store.clear();
  certificate.StoreType = 1;
  certificate.Subject.clear();
  certificate.SerialNum.clear();
  certificate.Certificate.clear();
  certificate.Password.clear();
  certificate.CertMail.clear();
}

// All members but the password, which has its own rule.
void ReadCertificate(const AciText& aci, const std::string& group, TCertificateInfo& certificate) {
  certificate.Store = aci.Value(group + ".Store");
  certificate.StoreType = NumberOr(aci.Value(group + ".StoreType"), 1);
  certificate.Subject = aci.Value(group + ".Subject");
  certificate.SerialNum = aci.Value(group + ".SerialNum");
  certificate.Certificate = aci.Value(group + ".Certificate");
  // The record is not cleared before parsing, so a password already held wins over the one in the
  // text.
  if (certificate.Password.empty()) certificate.Password = aci.Value(group + ".Password");
  certificate.CertMail = aci.Value(group + ".CertMail");
  certificate.Issuer = aci.Value(group + ".Issuer");
  certificate.Expiry = aci.Value(group + ".Expiry");
  certificate.Effective = aci.Value(group + ".Effective");
  certificate.Usage = aci.Value(group + ".Usage");
}

}  // namespace

std::string ClientTypeName(int32_t client_type) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "Unknown", "Lite", "Remote", "Inbound", "Zovodez", "Email", "Quorvel", "PKI ONLY"};
  // Negative numbers and numbers of 8 or more fall outside the table and give an empty name.
  if (client_type < 0 || client_type >= static_cast<int32_t>(kNames.size())) return {};
  return std::string(kNames[static_cast<size_t>(client_type)]);
}

std::string FormatTime(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char buffer[32];
  // The format gives 19 characters, well within the buffer. If strftime fails it returns 0 and the
  // result is empty.
  size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buffer, n);
}

TEClientInfo::TEClientInfo(const AccountSettings& settings) : settings_(settings) {}

TEClientInfo::TEClientInfo(const AccountSettings& settings, std::string_view address)
    : settings_(settings) {
  if (address.empty()) return;
  std::string full(address);
  // A bare "jo" becomes "jo@" plus the default domain. The local part below is taken from this
  // full form.
  if (full.find('@') == std::string::npos) full += "@" + settings_.default_domain;
  std::string local_part = text::TextBefore(full, "@");
  // With two or more "@" SetAddress changes nothing and Userid stays empty. AccountFolder then
  // yields no folder, so the load finds nothing.
  SetAddress(full);
  // These mark the record as not found until a load overwrites them.
  currentkey = "NOKEY";
  clienttype = 0;
  BaseFolder = WithSeparator(settings_.accounts_folder);
  // A positive result counts converted key files. If a user id is set, a second load reads the
  // first record file the folder now holds.
  if (LoadACI() > 0 && !Userid.empty()) LoadACI();
  // Whenever no client type was read, the user id falls back to the local part of the given
  // address.
  if (clienttype == 0) Userid = local_part;
}

TEClientInfo::~TEClientInfo() = default;

void TEClientInfo::ClearACI() {
  // zippassword and KeyFileExtra are not in this list, so they survive a clear.
  for (std::string* field :
       {&Userid, &currentkey, &IPAddress, &Theirdomain, &delivery, &URI, &emailpassword, &Name,
        &ReplyTo, &AddresseeData, &OrganisationData, &LastUpdate, &ServerOrg, &CustomHeadings}) {
    field->clear();
  }
  port = kRecordDefaultPort;
  popport = kRecordDefaultPopPort;
  clienttype = 0;
  Permission = 0;
  ReceiveOnly = false;
  ClearCertificate(EncryptionCertificate);
  ClearCertificate(SigningCertificate);
}

void TEClientInfo::SetAddress(std::string_view address) {
  // An address with more than one '@' cannot be split into user and domain, so the old address
  // stays.
  if (text::CountOf(address, "@") > 1) return;
  Userid = text::TextBefore(address, "@");
  Theirdomain = text::TextAfter(address, "@");
}

std::string TEClientInfo::Address() const { return Userid + "@" + Theirdomain; }

std::string TEClientInfo::DisplayAddress() const {
  if (Name.empty()) return Address();
  std::string display = "\"";
  display += text::TrimBlanks(Name);
  display += "\" <";
  display += Address();
  display += '>';
  return display;
}

std::string TEClientInfo::AccountFolder() const {
  // An account without a user id has no folder of its own either.
  if (Userid.empty() || !IsSafeName(Userid) || !IsSafeName(Theirdomain)) return {};
  if (settings_.central_store) {
    return WithSeparator(settings_.central_store_folder) + "aci/" + Address();
  }
  if (settings_.domain_folders ||
      text::LowerCase(Theirdomain) != text::LowerCase(settings_.default_domain)) {
    return WithSeparator(BaseFolder + Theirdomain + "/" + Userid);
  }
  return WithSeparator(BaseFolder + Userid);
}

std::string TEClientInfo::Now() const {
  // A clock given in the settings makes the stamps predictable; without one the system time is
  // used.
  return FormatTime(settings_.now ? settings_.now() : std::time(nullptr));
}

std::vector<std::string> TEClientInfo::BuildACI(int32_t options) const {
  AciText aci;
  aci.Store("Userid", Userid);
  // The secret lines come right after Userid, so protection wraps only these lines. Every line
  // stored after them stays in plain text.
  if (options & kAciSecrets) {
    aci.Store("currentkey", Key10(currentkey));
    aci.Store("emailpassword", emailpassword);
    aci.Store("delivery", delivery);
    aci.Store("zippassword", zippassword);
    aci.Store("EncryptionCertificate.Password", EncryptionCertificate.Password);
    aci.Store("SigningCertificate.Password", SigningCertificate.Password);
    if (options & kAciProtect) {
      // The text so far (Userid plus the secrets) is replaced by its protected form and read back.
      // The public fields are then appended to it.
      aci = AciText::FromText(crypto::ProtectSecrets(aci.Text(), settings_.secrets_key));
    }
  }
  // kAciStampNow writes the current time but leaves the LastUpdate member unchanged, since this
  // method is const.
  aci.Store("LastUpdate", (options & kAciStampNow) ? Now() : LastUpdate);
  aci.Store("IPAddress", IPAddress);
  aci.Store("port", std::to_string(port));
  aci.Store("popport", std::to_string(popport));
  aci.Store("Theirdomain", Theirdomain);
  aci.Store("clienttype", std::to_string(clienttype));
  aci.Store("URI", URI);
  aci.Store("Name", Name);
  aci.Store("ReplyTo", ReplyTo);
  aci.Store("Permission", std::to_string(Permission));
  aci.Store("AddresseeData", AddresseeData);
  aci.Store("OrganisationData", OrganisationData);
  aci.Store("CustomHeadings", CustomHeadings);
  aci.Store("ServerOrg", ServerOrg);
  // This line is written only when set; ParseACI reads a missing line as false.
  if (ReceiveOnly) aci.Store("ReceiveOnly", "Y");
  const TCertificateInfo& enc = EncryptionCertificate;
  aci.Store("EncryptionCertificate.Store", enc.Store);
  aci.Store("EncryptionCertificate.StoreType", std::to_string(enc.StoreType));
  aci.Store("EncryptionCertificate.Subject", enc.Subject);
  aci.Store("EncryptionCertificate.SerialNum", enc.SerialNum);
  aci.Store("EncryptionCertificate.Certificate", enc.Certificate);
  aci.Store("EncryptionCertificate.Issuer", enc.Issuer);
  aci.Store("EncryptionCertificate.Expiry", enc.Expiry);
  aci.Store("EncryptionCertificate.Effective", enc.Effective);
  aci.Store("EncryptionCertificate.Usage", enc.Usage);
  aci.Store("EncryptionCertificate.CertMail", enc.CertMail);
  // The signing certificate goes out only with the secrets, so a public build carries the
  // encryption certificate alone.
  if (options & kAciSecrets) {
    const TCertificateInfo& sig = SigningCertificate;
    aci.Store("SigningCertificate.Store", sig.Store);
    aci.Store("SigningCertificate.StoreType", std::to_string(sig.StoreType));
    aci.Store("SigningCertificate.Subject", sig.Subject);
    aci.Store("SigningCertificate.SerialNum", sig.SerialNum);
    aci.Store("SigningCertificate.Certificate", sig.Certificate);
    aci.Store("SigningCertificate.CertMail", sig.CertMail);
    aci.Store("SigningCertificate.Issuer", sig.Issuer);
    aci.Store("SigningCertificate.Expiry", sig.Expiry);
    aci.Store("SigningCertificate.Effective", sig.Effective);
    aci.Store("SigningCertificate.Usage", sig.Usage);
  }
  return aci.lines();
}

void TEClientInfo::ParseACI(std::vector<std::string> lines) {
  AciText aci(std::move(lines));
  // Only a record with a "private" line has secrets to open; the others are
  // read as they are, without a round through their text.
  if (!aci.Value(crypto::kPrivateKey).empty()) {
    // The whole text is unprotected and replaces the lines, so every value below comes from the
    // opened form.
    aci = AciText::FromText(crypto::UnprotectSecrets(aci.Text(), settings_.secrets_key));
  }
  Userid = aci.Value("Userid");
  currentkey = Key10(aci.Value("currentkey"));
  zippassword = aci.Value("zippassword");
  IPAddress = aci.Value("IPAddress");
  port = PortOr(aci.Value("port"), kRecordDefaultPort);
  popport = PortOr(aci.Value("popport"), kRecordDefaultPopPort);
  Theirdomain = aci.Value("Theirdomain");
  delivery = aci.Value("delivery");
  clienttype = NumberOr(aci.Value("clienttype"), 0);
  URI = aci.Value("URI");
  emailpassword = aci.Value("emailpassword");
  Name = aci.Value("Name");
  ReplyTo = aci.Value("ReplyTo");
  Permission = NumberOr(aci.Value("Permission"), 0);
  AddresseeData = aci.Value("AddresseeData");
  OrganisationData = aci.Value("OrganisationData");
  LastUpdate = aci.Value("LastUpdate");
  ReceiveOnly = IsYes(aci.Value("ReceiveOnly"));
  // LoadACI sets FileTime before it calls this, so a record without a stamp shows its file's
  // modification time. Through AssignACI the stamp is whatever FileTime already held.
  if (LastUpdate.empty()) LastUpdate = FileTime;
  CustomHeadings = aci.Value("CustomHeadings");
  ServerOrg = aci.Value("ServerOrg");
  ReadCertificate(aci, "EncryptionCertificate", EncryptionCertificate);
  ReadCertificate(aci, "SigningCertificate", SigningCertificate);
}

int32_t TEClientInfo::LoadACI() {
  // A set RecordFile skips the folder search, and with it any key file conversion.
  std::string path = RecordFile;
  if (path.empty()) {
    const std::string folder = AccountFolder();
    // -998 also covers an address whose user id or domain names no folder.
    if (folder.empty()) return -998;
    std::string name;
    // Record files are preferred, and ".kvk" is looked for before ".kvi". Only the first match in
    // directory order is used.
    for (std::string_view extension : {".aci", ".kvk", ".kvi"}) {
      name = FirstEntryWithExtension(folder, extension);
      if (!name.empty()) break;
    }
    if (name.empty()) return -998;
    // Every extension searched has four characters, so the last four give the kind: "jo key.kvk"
    // gives ".kvk".
    if (!text::SameText(name.substr(name.size() - 4), ".aci")) {
      // Nothing is parsed here. The conversion result goes back to the caller, which may load
      // again.
      return ConvertKeyFiles(folder + name);
    }
    path = folder + name;
  }
  std::time_t modified = 0;
  const std::string bytes = ReadFileBytes(path, &modified);
  // This is stored before parsing because ParseACI uses it when LastUpdate is missing.
  FileTime = FormatTime(modified);
  ParseACI(SplitLines(bytes));
  return 0;
}

int32_t TEClientInfo::SaveACI(std::string_view file_name, int32_t options, bool overwrite) {
  const std::vector<std::string> lines = BuildACI(options);
  std::string name = (file_name.empty() ? Address() : std::string(file_name)) + ".aci";
  const std::string folder = AccountFolder();
  // The checked name includes ".aci", so a file name holding '/' or '\' is refused with 0.
  if (folder.empty() || !IsSafeName(name)) return 0;
  const std::string path = folder + name;
  std::error_code ignored;
  // An error while testing for the file counts as absent. WriteFileAtomically still refuses an
  // existing file without overwrite and returns false.
  if (!overwrite && std::filesystem::exists(path, ignored)) return 0;
  // The folder that holds the file (with the central store the account
  // "folder" is a name prefix, so its parent is created, not the prefix).
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::error_code error;
  // Folders that already exist are not an error. Any other failure is thrown, unlike the 0 results
  // above.
  std::filesystem::create_directories(parent, error);
  if (error) throw std::system_error(error, "cannot create " + parent.string());
  if (!WriteFileAtomically(path, JoinLines(lines), overwrite)) return 0;
  // Only client types 1 and 6 with a key get the legacy key file. Its seven lines are in the order
  // EncodeKeyText reads them.
  if ((options & kAciKeyFile) && (clienttype == 1 || clienttype == 6) && !currentkey.empty()) {
    const std::vector<std::string> key_text = {
        settings_.server_address,
        std::to_string(settings_.client_port) + ";" + std::to_string(settings_.receive_port),
        delivery.empty() ? ";;" : delivery,
        Address(),
        Key10(currentkey),
        std::string(kKeyFileExtra),
        settings_.server_description};
    try {
      // This file is always overwritten, and only after the record was written.
      WriteFileAtomically(folder + Userid + " key.kvk", EncodeKeyText(key_text), true);
    } catch (const std::system_error&) {
      // The record file is what counts; a missing key file only affects old clients.
    }
  }
  return 1;
}

void TEClientInfo::EnsureKey() {
  if (!currentkey.empty()) return;
  // Out-of-range types are forced to 1 before the choice below, so a type 0 record ends up as a
  // keyed type 1.
  if (clienttype < 1 || clienttype > 10) clienttype = 1;
  if (clienttype == 1 || clienttype == 3 || clienttype == 6) currentkey = GenerateKey();
}

std::string TEClientInfo::GenerateKey() {
  // Characters that the key's users treat specially are never drawn.
  static constexpr std::string_view kRejected = "&%\\/><.*h|\"";
  // A negative result means there is no usable random source, reported as an exception.
  if (sodium_init() < 0) throw std::runtime_error("no secure random source");
  std::string key;
  while (key.size() < kKeyLength) {
    // randombytes_uniform(93) yields 0 to 92 without bias, so c spans codes 33 to 125. A rejected
    // character is simply drawn again.
    char c = static_cast<char>(33 + randombytes_uniform(125 - 33 + 1));
    if (kRejected.find(c) == std::string_view::npos) key += c;
  }
  return key;
}

bool TEClientInfo::AssignACI(std::string_view text) {
  try {
    // Any exception from splitting, unprotecting or parsing becomes false. Fields set before the
    // failure keep their new values.
    ParseACI(SplitLines(text));
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace accounts
