// MakeACI, UpdateACI and UpdateACIStream: the record's published operations
// that change it from outside values.
#include <string>
#include <string_view>
#include <unordered_map>

#include "accounts/aci_text.h"
#include "accounts/client_info.h"
#include "text/text.h"

namespace accounts {
namespace {

// The fallback is used whenever ParseInteger yields no value; for example, a clienttype of "abc"
// becomes 0.
int32_t NumberOr(std::string_view value, int32_t fallback) {
  return static_cast<int32_t>(text::ParseInteger(value, INT32_MIN, INT32_MAX).value_or(fallback));
}

// The fallback is used whenever ParseInteger yields no value for the bounds 1 and 65535;
// UpdateSetters passes 21025 for port and 21110 for popport.
int32_t PortOr(std::string_view value, int32_t fallback) {
  return static_cast<int32_t>(text::ParseInteger(value, 1, 65535).value_or(fallback));
}

using Setter = void (*)(TEClientInfo&, const std::string&);

// Setters of a certificate group's changeable members, keyed by the
// lower-case member name ("issuer", "expiry", "effective" and "usage" are
// not changeable).
template <TCertificateInfo TEClientInfo::*kGroup>
void AddCertificateSetters(std::unordered_map<std::string, Setter>& table,
                           const std::string& prefix) {
  // None of these lambdas captures anything, so each one converts to a plain Setter pointer. The
  // member pointer kGroup picks the certificate group, so each of the two instantiations writes
  // only its own group.
  table[prefix + "store"] = [](TEClientInfo& r, const std::string& v) { (r.*kGroup).Store = v; };
  // A store type that cannot be parsed becomes 1, while clienttype and permission fall back to 0.
  table[prefix + "storetype"] = [](TEClientInfo& r, const std::string& v) {
    (r.*kGroup).StoreType = NumberOr(v, 1);
  };
  table[prefix + "subject"] = [](TEClientInfo& r, const std::string& v) {
    (r.*kGroup).Subject = v;
  };
  table[prefix + "serialnum"] = [](TEClientInfo& r, const std::string& v) {
    (r.*kGroup).SerialNum = v;
  };
  table[prefix + "certificate"] = [](TEClientInfo& r, const std::string& v) {
    (r.*kGroup).Certificate = v;
  };
  table[prefix + "password"] = [](TEClientInfo& r, const std::string& v) {
    (r.*kGroup).Password = v;
  };
  table[prefix + "certmail"] = [](TEClientInfo& r, const std::string& v) {
    (r.*kGroup).CertMail = v;
  };
}

// Every key that UpdateACI applies, lower case, with its effect.
const std::unordered_map<std::string, Setter>& UpdateSetters() {
  // The table is built once, on the first call, by an immediately invoked lambda. After that it is
  // only read.
  static const std::unordered_map<std::string, Setter> table = [] {
    std::unordered_map<std::string, Setter> t = {
        {"theirdomain",
         [](TEClientInfo& r, const std::string& v) {
           // The identity fields are filled only while they are empty, so an update never replaces
           // a user id or domain the record already holds.
           if (r.Theirdomain.empty()) r.Theirdomain = v;
         }},
        {"userid",
         [](TEClientInfo& r, const std::string& v) {
           if (r.Userid.empty()) r.Userid = v;
         }},
        {"currentkey",
         [](TEClientInfo& r, const std::string& v) { r.currentkey = v.substr(0, 10); }},
        {"ipaddress", [](TEClientInfo& r, const std::string& v) { r.IPAddress = v; }},
        {"port", [](TEClientInfo& r, const std::string& v) { r.port = PortOr(v, 21025); }},
        {"popport", [](TEClientInfo& r, const std::string& v) { r.popport = PortOr(v, 21110); }},
        {"delivery", [](TEClientInfo& r, const std::string& v) { r.delivery = v; }},
        {"clienttype",
         [](TEClientInfo& r, const std::string& v) { r.clienttype = NumberOr(v, 0); }},
        {"uri", [](TEClientInfo& r, const std::string& v) { r.URI = v; }},
        {"emailpassword", [](TEClientInfo& r, const std::string& v) { r.emailpassword = v; }},
        {"name", [](TEClientInfo& r, const std::string& v) { r.Name = v; }},
        {"replyto", [](TEClientInfo& r, const std::string& v) { r.ReplyTo = v; }},
        {"permission",
         [](TEClientInfo& r, const std::string& v) { r.Permission = NumberOr(v, 0); }},
        {"addresseedata", [](TEClientInfo& r, const std::string& v) { r.AddresseeData = v; }},
        {"organisationdata", [](TEClientInfo& r, const std::string& v) { r.OrganisationData = v; }},
        {"customheadings", [](TEClientInfo& r, const std::string& v) { r.CustomHeadings = v; }},
        {"serverorg", [](TEClientInfo& r, const std::string& v) { r.ServerOrg = v; }},
        {"receiveonly",
         [](TEClientInfo& r, const std::string& v) {
           // Only the first letter counts after trimming and lower-casing: " Yes" and "y" set
           // true, while "no" and "1" set false.
           std::string word = text::LowerCase(text::TrimBlanks(v));
           r.ReceiveOnly = !word.empty() && word[0] == 'y';
         }},
    };
    // The prefix carries the dot, so keys take forms such as "encryptioncertificate.store" and
    // match the whole lower-cased text before "=".
    AddCertificateSetters<&TEClientInfo::EncryptionCertificate>(t, "encryptioncertificate.");
    AddCertificateSetters<&TEClientInfo::SigningCertificate>(t, "signingcertificate.");
    return t;
  }();
  return table;
}

// Both parts must match, and each is compared case-blind.
bool SameIdentity(const TEClientInfo& record, const std::string& user, const std::string& domain) {
  return text::SameText(record.Theirdomain, domain) && text::SameText(record.Userid, user);
}

}  // namespace

// Returns -3, -4, -7, -6 or -5 in the order the checks run, with LastError set just before each
// check. The record is untouched on -3, -4 and -7, but it has already been cleared when -6 or -5
// is returned.
int32_t TEClientInfo::MakeACI(std::string_view address, std::string_view name, int32_t client_type,
                              int32_t options, std::string_view email_password,
                              std::string_view zip_password, std::string_view delivery_value) {
  LastError = "Username not Specified.";
  if (address.empty()) return -3;
  LastError = "Client Type " + std::to_string(client_type) + " unknown.";
  // Types 1 through 10 pass; 0 or 11 return -4.
  if (client_type < 1 || client_type > 10) return -4;
  LastError = "Incomplete server settings.";
  if (settings_.server_address.empty() || settings_.client_port < 1 || settings_.receive_port < 1) {
    return -7;
  }
  ClearACI();
  if (options & kAciSecrets) {
    LastError = "Zip Password must be set for this client type.";
    // Type 4 needs both passwords and type 5 needs only the e-mail password. The zip check runs
    // first, so a type 4 record with neither password returns -6.
    if (client_type == 4 && zip_password.empty()) return -6;
    zippassword = zip_password;
    LastError = "Password must be set for this client type.";
    if ((client_type == 4 || client_type == 5) && email_password.empty()) return -5;
    emailpassword = email_password;
    // The client type is still 0 here, so every record made with secrets
    // gets a key, whatever its type.
    EnsureKey();
  }
  std::string full(address);
  if (full.find('@') == std::string::npos) full += "@" + settings_.default_domain;
  SetAddress(full);
  clienttype = client_type;
  IPAddress = settings_.server_address;
  port = settings_.receive_port;
  popport = settings_.client_port;
  URI = settings_.server_uri;
  Name = name;
  ServerOrg = settings_.server_description;
  delivery = delivery_value;
  return 0;
}

int32_t TEClientInfo::UpdateACI(std::string_view text) {
  // Stands when an exception ends the update.
  LastError = "Update Failed.  Internal or data error.";
  const AciText changes = AciText::FromText(text);
  LastError = "Username information does not match.";
  const std::string user = changes.Value("Userid");
  const std::string domain = changes.Value("Theirdomain");
  // Userid and Theirdomain must come together or not at all. A mismatch is refused only when both
  // the record and the update carry a full identity.
  if (user.empty() != domain.empty()) return -3;
  if (!Userid.empty() && !Theirdomain.empty() && !user.empty() &&
      !SameIdentity(*this, user, domain)) {
    return -3;
  }
  const auto& setters = UpdateSetters();
  for (const std::string& line : changes.lines()) {
    // The key is lower-cased and then trimmed, so " UserID = x" matches "userid"; unknown keys are
    // passed over.
    const std::string key = text::TrimBlanks(text::LowerCase(text::TextBefore(line, "=")));
    if (key.empty()) continue;
    // The first line of the key gives the value, whichever line named it.
    const std::string value = changes.Value(key);
    // An empty value never clears a field; that line is skipped.
    if (value.empty()) continue;
    auto setter = setters.find(key);
    if (setter != setters.end()) setter->second(*this, value);
  }
  return 0;
}

int32_t TEClientInfo::UpdateACIStream(std::istream& /*stream*/) {
  LastError = "UpdateACIStream method not implemented.";
  return -1;
}

}  // namespace accounts
