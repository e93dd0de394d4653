// LookupStatus and LookupAnswer: the SMTP-style answer about an account.
#include <filesystem>
#include <string>

#include "accounts/client_info.h"
#include "text/text.h"

namespace accounts {

// Hundreds: 200 for an existing account folder with a client type, else
// 500. Rest: 50, 51 when the folder exists, plus 2 for a domain in the
// domain list or 3 for another non-empty domain.
int32_t TEClientInfo::LookupStatus() const {
  int32_t hundreds = 500;
  int32_t rest = 50;
  const std::string folder = AccountFolder();
  std::error_code ignored;
  if (!folder.empty() && std::filesystem::is_directory(folder, ignored)) {
    rest = 51;
    hundreds = clienttype != 0 ? 200 : 500;
  }
  if (!Theirdomain.empty()) {
    bool listed = false;
    for (const std::string& domain : settings_.domain_list) {
      listed = listed || text::SameText(domain, Theirdomain);
    }
    rest += listed ? 2 : 3;
  }
  return hundreds + rest;
}

std::string TEClientInfo::LookupAnswer() {
  const int32_t status = LookupStatus();
  if (status >= 200 && status <= 299) {
    if (clienttype > 5) LoadCertificates();
    std::string answer =
        "250 (" + std::to_string(clienttype) + ") " + Address() + ":" + LastUpdate + " ";
    if (!EncryptionCertificate.Certificate.empty()) {
      answer += "CERT:" + EncryptionCertificate.Certificate;
    }
    return answer;
  }
  switch (status) {
    case 551:
      return "550 User " + Userid + " is inactive.";
    case 552:
      return "550 User " + Userid + " unknown in domain " + Theirdomain;
    case 553:
      return "550 " + Userid + "@" + Theirdomain + ": User and domain unknown.";
    default:
      return "550 User " + Userid + " is unknown.";
  }
}

}  // namespace accounts
