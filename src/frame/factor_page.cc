/*
 * Serves the page where users switch their one-time-code second factor on or off, and where the
 * manager switches another user's off. WebModule1FactorAction checks the security token, runs at
 * most one of Enable, Disable or Reset according to the "do" field, then always lets Show fill the
 * template from the stored record and the View. Each action leaves its outcome in the View and
 * writes audit lines through Audit. A secret on offer travels between requests sealed in the
 * "pending" field; after a wrong code the same sealed text is offered again, otherwise Show draws
 * and seals a new one. Store failures throw instead of being shown as a message.
 */
#include "frame/factor_page.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/otp.h"
#include "frame/audit.h"
#include "frame/factor_policy.h"
#include "frame/logon.h"
#include "frame/manager_link.h"
#include "frame/qr_svg.h"
#include "frame/token.h"
#include "text/text.h"

namespace frame {
namespace {

constexpr std::string_view kPage = "factor.htm";
// The name authenticator apps list the secret under.
constexpr std::string_view kIssuer = "Quorvel";

// What the page says besides the state of the factor.
struct View {
  std::string message;
  // Selects the "bad" message class in Show instead of "ok".
  bool failed = false;
  // The secret on offer when the same one is to be shown again (a wrong
  // code), with its sealed text; none: a new one is drawn.
  std::optional<PendingEnrolment> offer;
  // The sealed text exactly as the request sent it, reused so the page offers the identical
  // secret.
  std::string sealed_offer;
  // Plain codes live only here; the store keeps nothing but their hashes.
  std::vector<std::string> recovery_codes;  // just made: shown this once
};

// The detail field stays empty. AppendAudit's result is ignored because the page's answer does not
// depend on the trail.
void Audit(const TWebModule1& module, const Request& request, std::string_view action,
           std::string_view mailbox, std::string_view verdict) {
  AuditEntry entry;
  entry.user = module.CurrentUser;
  entry.remote = request.RemoteHost();
  entry.action = std::string(action);
  entry.mailbox = std::string(mailbox);
  entry.verdict = std::string(verdict);
  (void)AppendAudit(module.ServerSettings, module.Now(), entry);
}

// The user's record; a record that cannot be read is a failure of the page.
std::optional<SecondFactor> Record(const TWebModule1& module, std::string_view user) {
  // Throws on a failed load, so an unreadable store is never taken for "no factor" and never leads
  // to an offer of enrolment.
  auto loaded = FactorStoreOf(module).Load(user);
  if (!loaded) throw std::runtime_error(loaded.error());
  return std::move(*loaded);
}

// A missing record and a record that is not enabled both count as off.
bool IsOn(const std::optional<SecondFactor>& record) { return record && record->enabled; }

void Fail(View& view, std::string message) {
  view.message = std::move(message);
  view.failed = true;
}

void Save(const TWebModule1& module, std::string_view user, const SecondFactor& factor) {
  if (auto saved = FactorStoreOf(module).Save(user, factor); !saved) {
    throw std::runtime_error(saved.error());
  }
}

// Switches the factor on when the code belongs to the secret on offer; a
// wrong code keeps it off and offers the same secret again.
void Enable(TWebModule1& module, const Request& request, View& view) {
  const std::string& user = module.CurrentUser;
  const std::string sealed = request.ContentField("pending");
  auto pending = OpenEnrolment(module.ServerSettings.PrivateFolder(), sealed, module.Now());
  // An expired or unreadable offer and one sealed for another user get the same answer. view.offer
  // stays empty, so Show draws a new secret.
  if (!pending || !text::SameText(pending->user, user)) {
    return Fail(view, "The offered secret has expired. Scan the new one below.");
  }
  // Checked before the code, so a second enrolment cannot replace a secret and recovery codes
  // already in use.
  if (IsOn(Record(module, user))) return Fail(view, "The second factor is on already.");
  const auto step = crypto::VerifyTotp(pending->secret, text::Trim(request.ContentField("code")),
                                       UnixSeconds(module.Now()), 0);
  if (!step) {
    Audit(module, request, "factor enrol", user, "refused: wrong code");
    // Keeps the same secret and sealed text, so the entry the user's app already holds still
    // matches.
    view.offer = std::move(pending);
    view.sealed_offer = sealed;
    return Fail(view,
                "The code was not accepted; the second factor stays off. Type the code "
                "your app shows now for this secret.");
  }
  // The step that VerifyTotp accepted is kept in the record with the secret.
  SecondFactor factor{pending->secret, true, *step, {}};
  view.recovery_codes = NewRecoveryCodes();
  for (const std::string& code : view.recovery_codes) {
    factor.recovery_hashes.push_back(RecoveryHash(code));
  }
  // Saved before the audit line, so a failed save throws and no "switched on" line is written.
  Save(module, user, factor);
  Audit(module, request, "factor enrol", user, "switched on");
  view.message = "The second factor is on: every logon asks for a code from now on.";
}

// Switches the factor off with a current code (or a recovery code).
void Disable(TWebModule1& module, const Request& request, View& view) {
  const std::string& user = module.CurrentUser;
  // Check accepts a current code or a recovery code. Its four outcomes are handled in turn below.
  const FactorCheck check = FactorStoreOf(module).Check(
      user, text::Trim(request.ContentField("code")), UnixSeconds(module.Now()));
  if (check == FactorCheck::kNotEnrolled) return Fail(view, "The second factor is off already.");
  if (check == FactorCheck::kStoreFailed) {
    throw std::runtime_error("The second factor of this user cannot be read.");
  }
  if (check == FactorCheck::kRefused) {
    Audit(module, request, "factor off", user, "refused: wrong code");
    return Fail(view, "The code was not accepted; the second factor stays on.");
  }
  // The record is removed only after a code has been accepted.
  if (auto removed = FactorStoreOf(module).Remove(user); !removed) {
    throw std::runtime_error(removed.error());
  }
  Audit(module, request, "factor off", user, "switched off");
  view.message = "The second factor is off: logons ask for the pass phrase alone.";
}

// The manager switches a mailbox user's factor off (a lost phone).
void Reset(TWebModule1& module, const Request& request, View& view) {
  const std::string target = text::Trim(request.ContentField("user"));
  // Refused when the current user is not the manager, or when the manager still owes an enrolment.
  // The refusal is audited under the target named.
  if (!CurrentUserIsManager(module) || EnrolmentOwed(module, module.CurrentUser)) {
    Audit(module, request, "factor reset", target, "refused: not the manager");
    return Fail(view, "Only the manager may reset another user's second factor.");
  }
  // An empty name is refused without an audit line.
  if (target.empty()) return Fail(view, "Name the user whose second factor is to be reset.");
  // The manager's own factor cannot be reset from this page; the message points to the host
  // command instead.
  if (IsManagerUser(module, target)) {
    Audit(module, request, "factor reset", target, "refused: the manager's own");
    return Fail(view,
                "The manager's second factor is reset on the host only: "
                "quorvel.cgi --reset-factor " +
                    target);
  }
  // A target whose factor is not on gets a message, with no removal and no audit line.
  if (!IsOn(Record(module, target))) return Fail(view, target + " has no second factor on.");
  if (auto removed = FactorStoreOf(module).Remove(target); !removed) {
    throw std::runtime_error(removed.error());
  }
  Audit(module, request, "factor reset", target, "switched off");
  view.message = "The second factor of " + target +
                 " is off; its next logon asks for the "
                 "pass phrase alone.";
}

// Takes whether the element is shown: an empty value shows it, "hidden" hides it.
std::string Hidden(bool shown) { return shown ? "" : "hidden"; }

// The Base32 secret in groups of four, easier to type.
std::string Grouped(std::string_view secret) {
  std::string encoded = crypto::Base32(secret);
  // Drops the '=' padding before grouping. For example, "ABCDEFGHIJ" becomes "ABCD EFGH IJ".
  encoded.erase(encoded.find_last_not_of('=') + 1);
  std::string grouped;
  for (std::size_t i = 0; i < encoded.size(); i += 4) {
    if (!grouped.empty()) grouped += ' ';
    grouped += encoded.substr(i, 4);
  }
  return grouped;
}

// A factor that is on is reported regardless of the policy, with the number of recovery hashes
// left.
std::string StateText(FactorPolicy policy, const std::optional<SecondFactor>& record) {
  if (IsOn(record)) {
    return "On: every logon asks for a code after the pass phrase. " +
           std::to_string(record->recovery_hashes.size()) + " recovery codes left.";
  }
  if (policy == FactorPolicy::kOff) {
    return "Off. Second factors are switched off for this installation (setting "
           "\"secondfactor\").";
  }
  return "Off: logons ask for the pass phrase alone.";
}

void ShowOffer(TWebModule1& module, View& view) {
  if (!view.offer) {
    // A fresh offer expires kEnrolmentLifetime after now. It is sealed so that it can come back in
    // the "pending" field.
    view.offer = PendingEnrolment{module.CurrentUser, crypto::NewOtpSecret(),
                                  module.Now() + kEnrolmentLifetime};
    view.sealed_offer = SealEnrolment(module.ServerSettings.PrivateFolder(), *view.offer);
  }
  // The same secret goes into the QR code for scanning and into the grouped text for typing.
  const std::string uri = crypto::OtpAuthUri(kIssuer, module.CurrentUser, view.offer->secret);
  module.PageValues.SetValue("factorqr", QrSvg(uri));
  module.PageValues.SetValue("factorsecret", Grouped(view.offer->secret));
  module.PageValues.SetValue("factorpending", text::HtmlEscape(view.sealed_offer));
}

void Show(TWebModule1& module, Response& response, View& view) {
  const FactorPolicy policy = FactorPolicyOf(module.ServerSettings);
  const auto record = Record(module, module.CurrentUser);
  const bool on = IsOn(record);
  // An offer is made only while the factor is off and the policy allows factors.
  const bool offer = !on && policy != FactorPolicy::kOff;
  const bool owed = EnrolmentOwed(module, module.CurrentUser);
  ValueList& values = module.PageValues;
  // Cleared first, so no value from an earlier fill stays in the template.
  values.Clear();
  values.SetValue("factoruser", text::HtmlEscape(module.CurrentUser));
  values.SetValue("factorstate", text::HtmlEscape(StateText(policy, record)));
  values.SetValue("factormessage", text::HtmlEscape(view.message));
  values.SetValue("messageclass", view.failed ? "bad" : "ok");
  values.SetValue("messagehidden", Hidden(!view.message.empty()));
  values.SetValue("owedhidden", Hidden(owed));
  values.SetValue("enrolhidden", Hidden(offer));
  // Without an offer, the QR, secret and pending values are never set on this fill.
  if (offer) ShowOffer(module, view);
  std::string codes;
  for (const std::string& code : view.recovery_codes) codes += "<li><code>" + code + "</code></li>";
  values.SetValue("recoverycodes", codes);
  values.SetValue("codeshidden", Hidden(!codes.empty()));
  values.SetValue("offhidden", Hidden(on));
  // The reset form appears under the same test that Reset applies.
  values.SetValue("resethidden", Hidden(CurrentUserIsManager(module) && !owed));
  response.SetContent(module.FillTemplate(kPage));
}

}  // namespace

void WebModule1FactorAction(TWebModule1& module, Request& request, Response& response,
                            bool& handled) {
  handled = true;
  // Without a valid token, the logon page is answered instead and no action runs.
  if (CheckSecurityToken(module, request, false) != "OK") return AnswerLogonPage(module, response);
  View view;
  const std::string what = request.ContentField("do");
  // Only enabling depends on the policy. Disable and Reset run under any policy, so a factor can
  // still be switched off once the policy is kOff.
  const bool allowed = FactorPolicyOf(module.ServerSettings) != FactorPolicy::kOff;
  if (what == "enable" && allowed) {
    Enable(module, request, view);
  } else if (what == "disable") {
    Disable(module, request, view);
  } else if (what == "reset") {
    Reset(module, request, view);
  }
  // Runs after every action, failed or not, so the page always shows the state as stored now.
  Show(module, response, view);
}

}  // namespace frame
