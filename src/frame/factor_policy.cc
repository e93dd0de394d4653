/*
 * Reads the "secondfactor" policy from the settings and seals the two values the factor pages hand
 * to the browser: a logon between its steps and an enrolment not yet confirmed. Sealing puts a
 * purpose word first and the expiry last, writes every field in hex and joins them with "&", seals
 * the text with the factor key from the private folder and encodes the result in Base64. Opening
 * undoes each step in reverse. It refuses a text whose field count or purpose word differs, or
 * whose expiry has passed. EnrolmentOwed combines the policy with the factor store.
 */
#include "frame/factor_policy.h"

#include <sodium.h>

#include <vector>

#include "crypto/otp.h"
#include "frame/manager_link.h"
#include "frame/sealed.h"
#include "frame/token_key.h"
#include "frame/web_module.h"
#include "text/text.h"

namespace frame {
namespace {

// The same key as the factor records: both belong to the second factor, and
// the purpose word keeps a record from reading as a sealed value.
constexpr std::string_view kStepPurpose = "logon-step";
// The purpose word is the first sealed field, so OpenFields refuses a logon step offered where an
// enrolment is expected, and the reverse.
constexpr std::string_view kEnrolPurpose = "enrol";

// Fields joined by "&", each in hex, so any byte (of a pass phrase, of a
// secret) survives the trip.
std::string Join(const std::vector<std::string>& fields) {
  std::string text;
  // An empty field becomes empty hex, so {"a", ""} joins as "61&" and still splits back into two
  // fields.
  for (const std::string& field : fields) {
    if (!text.empty()) text += '&';
    text += LowerHex(field);
  }
  return text;
}

std::string SealFields(const std::string& private_folder, std::vector<std::string> fields) {
  std::string plain = Join(fields);
  // The fields are wiped as soon as they are joined, and the joined text, which can hold the pass
  // phrase, is wiped after sealing; only the Base64 of the sealed bytes leaves.
  for (std::string& field : fields) sodium_memzero(field.data(), field.size());
  const std::string sealed = Seal(InstallationKey(private_folder, kFactorKeyFile), plain);
  sodium_memzero(plain.data(), plain.size());
  return text::Base64Encode(sealed);
}

// The fields of a sealed text of `purpose` when it opens and has not expired
// at `now` (the expiry is the last field); the purpose is not among them.
std::optional<std::vector<std::string>> OpenFields(const std::string& private_folder,
                                                   std::string_view sealed,
                                                   std::string_view purpose, std::size_t count,
                                                   DateTime now) {
  if (sealed.empty()) return std::nullopt;
  const auto plain = Unseal(InstallationKey(private_folder, kFactorKeyFile), text::Base64Decode(sealed));
  if (!plain) return std::nullopt;
  std::vector<std::string> fields;
  std::string_view rest = *plain;
  // Each piece runs up to the next "&". When none is left, amp is npos and substr takes the rest.
  // A piece that is not hex refuses the whole text.
  while (true) {
    const std::size_t amp = rest.find('&');
    auto field = BytesOfHex(rest.substr(0, amp));
    if (!field) return std::nullopt;
    fields.push_back(std::move(*field));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  // count is the value's fields plus the expiry; with the purpose word a logon step (4) must have
  // 5 fields and an enrolment (3) must have 4.
  if (fields.size() != count + 1 || fields.front() != purpose) return std::nullopt;
  const auto expiry = ParseTimestamp(fields.back());
  // An expiry equal to `now` still opens; only a later `now` refuses.
  if (!expiry || now > *expiry) return std::nullopt;
  // Without the purpose word the value's fields start at index 0, with the expiry last.
  fields.erase(fields.begin());
  return fields;
}

}  // namespace

FactorPolicy FactorPolicyOf(const Settings& settings) {
  if (settings.HasWord(SettingKey::kSecondFactor, "required")) {
    return FactorPolicy::kRequiredForManager;
  }
  if (settings.HasWord(SettingKey::kSecondFactor, "optional")) return FactorPolicy::kOptional;
  return FactorPolicy::kOff;
}

SecondFactorStore FactorStoreOf(const TWebModule1& module) {
  return SecondFactorStore(module.ServerSettings.PrivateFolder());
}

bool EnrolmentOwed(const TWebModule1& module, std::string_view user) {
  if (FactorPolicyOf(module.ServerSettings) != FactorPolicy::kRequiredForManager ||
      !IsManagerUser(module, user)) {
    return false;
  }
  // Load's outer empty means the record cannot be read, and its inner empty means there is none;
  // either case, or a factor switched off, leaves enrolment owed.
  const auto factor = FactorStoreOf(module).Load(user);
  return !factor || !*factor || !(*factor)->enabled;
}

std::string SealLogonStep(const std::string& private_folder, const LogonStep& step) {
  return SealFields(private_folder, {std::string(kStepPurpose), step.user, step.password,
                                     step.return_address, FormatTimestamp(step.expiry)});
}

std::string SealEnrolment(const std::string& private_folder, const PendingEnrolment& pending) {
  return SealFields(private_folder, {std::string(kEnrolPurpose), pending.user, pending.secret,
                                     FormatTimestamp(pending.expiry)});
}

std::optional<LogonStep> OpenLogonStep(const std::string& private_folder, std::string_view sealed,
                                       DateTime now) {
  auto fields = OpenFields(private_folder, sealed, kStepPurpose, 4, now);
  if (!fields) return std::nullopt;
  // The expiry field already parsed in OpenFields, so this dereference meets a value.
  return LogonStep{(*fields)[0], (*fields)[1], (*fields)[2], *ParseTimestamp((*fields)[3])};
}

std::optional<PendingEnrolment> OpenEnrolment(const std::string& private_folder,
                                              std::string_view sealed, DateTime now) {
  auto fields = OpenFields(private_folder, sealed, kEnrolPurpose, 3, now);
  // A secret of any length other than crypto::kOtpSecretBytes is refused like a changed text.
  if (!fields || (*fields)[1].size() != crypto::kOtpSecretBytes) return std::nullopt;
  return PendingEnrolment{(*fields)[0], (*fields)[1], *ParseTimestamp((*fields)[2])};
}

}  // namespace frame
