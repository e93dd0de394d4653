#include "frame/logon.h"

#include "frame/audit.h"
#include "frame/factor_policy.h"
#include "frame/logon_throttle.h"
#include "frame/manager_link.h"
#include "frame/token.h"
#include "manager/session.h"
#include "text/text.h"

namespace frame {
namespace {

constexpr std::string_view kLogonPage = "password.htm";
constexpr std::string_view kSessionEnded =
    "Your session has ended (it expired or was logged off). Log on again to go on.";
constexpr std::string_view kCodePage = "factorcode.htm";
constexpr std::string_view kDebugWord = "duzodorararu";

std::string WithToken(std::string_view address, std::string_view token) {
  std::string target(address);
  target += address.find('?') == std::string_view::npos ? "?security=" : "&security=";
  target += token;
  return target;
}

// The refusal as the debug setting wants it: host, port and the server's
// whole reply (the password in it masked by the manager link).
std::string DebugMessage(const TWebModule1& module, std::string_view transcript) {
  return "Host is :" + module.ServerSettings.manager_host + " port is " +
         std::to_string(module.ServerSettings.client_port) + "<br>Server Response<br><pre>" +
         text::HtmlEscape(transcript) + "</pre>";
}

LogonThrottle ThrottleOf(const TWebModule1& module) {
  return LogonThrottle(module.ServerSettings.PrivateFolder() + "throttle/",
                       LogonThrottleLimits(module.ServerSettings));
}

// The address as the web server saw it (never a name a resolver gave).
std::string RemoteAddress(const Request& request) {
  const std::string address = request.Variable("REMOTE_ADDR");
  return address.empty() ? request.RemoteHost() : address;
}

std::string LogOffMessage(LogOffOutcome outcome) {
  if (outcome == LogOffOutcome::kEverySessionEnded) {
    return "You are logged off. Every other logon has ended too: too many log offs were "
           "remembered at once, so everyone must log on again.";
  }
  return "You are logged off.";
}

void AuditLogOff(const TWebModule1& module, const Request& request, const LogOff& ended) {
  AuditEntry entry;
  entry.user = ended.user;
  entry.remote = request.RemoteHost();
  entry.action = "logoff";
  entry.verdict = ended.outcome == LogOffOutcome::kLoggedOff
                      ? "session ended"
                      : "every session ended: the revocation list was full, the token key replaced";
  (void)AppendAudit(module.ServerSettings, module.Now(), entry);
}

// Every logon attempt that reaches a verdict, with the address it came
// from (the pass phrase never).
void AuditLogon(const TWebModule1& module, const Request& request, std::string_view email,
                std::string_view verdict) {
  AuditEntry entry;
  entry.user = std::string(email);
  entry.remote = RemoteAddress(request);
  entry.action = "logon";
  entry.verdict = std::string(verdict);
  (void)AppendAudit(module.ServerSettings, module.Now(), entry);
}

std::string_view AuditVerdict(manager::OpeningFailureKind kind) {
  switch (kind) {
    case manager::OpeningFailureKind::kRefused:
      return "refused: pass phrase not accepted";
    case manager::OpeningFailureKind::kUnreachable:
      return "failed: manager server unreachable";
    case manager::OpeningFailureKind::kGone:
      return "failed: manager server did not finish the logon";
    case manager::OpeningFailureKind::kInvalidReply:
      return "failed: manager server answered something else";
  }
  return "failed";
}

// Why a logon did not succeed, in words for the logon page.
std::string_view LogonFailureMessage(manager::OpeningFailureKind kind) {
  switch (kind) {
    case manager::OpeningFailureKind::kRefused:
      return "The user id or pass phrase was not accepted.";
    case manager::OpeningFailureKind::kUnreachable:
      return "The manager server cannot be reached, so nobody can log on now. Try again later, "
             "or tell the administrator.";
    case manager::OpeningFailureKind::kGone:
      return "The manager server did not finish the logon. Try again.";
    case manager::OpeningFailureKind::kInvalidReply:
      return "The manager server answered the logon with something this program does not "
             "understand. Tell the administrator.";
  }
  return "The logon did not succeed.";
}

// The logon page again, saying why and keeping the user id typed.
void AnswerLogonAgain(TWebModule1& module, Response& response, std::string_view email,
                      std::string_view message) {
  module.PageValues.SetValue("logonmessage", text::HtmlEscape(message));
  module.PageValues.SetValue("logonuser", text::HtmlEscape(email));
  AnswerLogonPage(module, response);
}

constexpr std::string_view kFactorUnreadable =
    "The second factor of this user cannot be checked now. Try again later, or tell the "
    "administrator.";

// Whether a logon whose pass phrase was accepted asks for a code.
enum class SecondStep { kNone, kAsk, kUnreadable };

SecondStep SecondStepOf(const TWebModule1& module, std::string_view user) {
  if (FactorPolicyOf(module.ServerSettings) == FactorPolicy::kOff) return SecondStep::kNone;
  const auto factor = FactorStoreOf(module).Load(user);
  if (!factor) return SecondStep::kUnreadable;
  return *factor && (*factor)->enabled ? SecondStep::kAsk : SecondStep::kNone;
}

// The page that asks for the code, carrying the sealed logon step.
void AskForCode(TWebModule1& module, Response& response, std::string_view user,
                std::string_view sealed_step, std::string_view message) {
  module.PageValues.Clear();
  module.PageValues.SetValue("logonuser", text::HtmlEscape(user));
  module.PageValues.SetValue("logonmessage", text::HtmlEscape(message));
  module.PageValues.SetValue("factorstep", text::HtmlEscape(sealed_step));
  response.SetContent(module.FillTemplate(kCodePage));
}

// The logon is complete: a new session, and the return address (the
// enrolment page instead while the manager owes a second factor).
void FinishLogon(TWebModule1& module, const Request& request, Response& response,
                 const LogonAttempt& attempt, const LogonStep& step) {
  ThrottleOf(module).Succeeded(attempt);
  module.PageValues.Clear();
  module.LastToken = LogonToken(module, step.user, step.password);
  std::string target = SafeReturnAddress(request, step.return_address);
  if (EnrolmentOwed(module, step.user)) target = request.ScriptName() + "/Factor";
  response.SendRedirect(WithToken(target, module.LastToken));
}

bool LooksLikeOneTimeCode(std::string_view code) {
  return code.size() == 6 && code.find_first_not_of("0123456789") == std::string_view::npos;
}

// The logon's second step: the sealed step of the first and a code, which
// is counted like a pass phrase (per address and user id) until accepted.
void AnswerSecondStep(TWebModule1& module, const Request& request, Response& response) {
  const std::string sealed = request.ContentField("factorstep");
  const auto step = OpenLogonStep(module.ServerSettings.PrivateFolder(), sealed, module.Now());
  if (!step) {
    AuditLogon(module, request, "", "second step refused: its logon expired or was changed");
    return AnswerLogonAgain(module, response, "",
                            "The logon took too long or could not be read. Log on again.");
  }
  const std::string code = text::Trim(request.ContentField("code"));
  if (code.empty()) return AskForCode(module, response, step->user, sealed, "");

  const LogonThrottle throttle = ThrottleOf(module);
  const LogonAttempt attempt = MakeLogonAttempt(RemoteAddress(request), step->user, module.Now());
  if (const auto pause = throttle.Admit(attempt)) {
    AuditLogon(module, request, step->user, "second step paused: too many failed logons");
    return AskForCode(module, response, step->user, sealed, PauseMessage(*pause));
  }
  const std::string_view kind = LooksLikeOneTimeCode(code) ? "one-time code" : "recovery code";
  switch (FactorStoreOf(module).Check(step->user, code, UnixSeconds(module.Now()))) {
    case FactorCheck::kAccepted:
      AuditLogon(module, request, step->user, "second step accepted: " + std::string(kind));
      return FinishLogon(module, request, response, attempt, *step);
    case FactorCheck::kNotEnrolled:
      // Reset between the steps: the pass phrase alone was all it took.
      AuditLogon(module, request, step->user, "accepted: the second factor was reset meanwhile");
      return FinishLogon(module, request, response, attempt, *step);
    case FactorCheck::kRefused:
      AuditLogon(module, request, step->user, "second step refused: " + std::string(kind));
      return AskForCode(module, response, step->user, sealed,
                        "The code was not accepted. Type the code your app shows now; each "
                        "code and each recovery code works once.");
    case FactorCheck::kStoreFailed:
      throttle.Withdraw(attempt);
      AuditLogon(module, request, step->user, "failed: the second factor cannot be read");
      return AskForCode(module, response, step->user, sealed, kFactorUnreadable);
  }
}

}  // namespace

void AnswerLogonPage(TWebModule1& module, Response& response) {
  if (module.SessionEnded && module.PageValues.Value("logonmessage").empty()) {
    module.PageValues.SetValue("logonmessage", kSessionEnded);
  }
  response.SetContent(module.FillTemplate(kLogonPage));
}

void WebModule1LogonAction(TWebModule1& module, Request& request, Response& response,
                           bool& handled) {
  handled = true;
  CheckSecurityToken(module, request, false);
  if (!request.ContentField("factorstep").empty()) {
    return AnswerSecondStep(module, request, response);
  }
  const std::string email = request.ContentField("email");
  const std::string pass = request.ContentField("passphrase");
  if (pass.empty()) {
    module.LastToken = BuildSecurityToken(module, email, "");
    AnswerLogonPage(module, response);
    return;
  }
  if (manager::CarriesLineBreak(email)) {
    AuditLogon(module, request, email, "refused: the user id holds a line break");
    response.SetContent(module.ResponsePage("Invalid value in field \"email\".", 550));
    return;
  }

  const LogonThrottle throttle = ThrottleOf(module);
  const LogonAttempt attempt = MakeLogonAttempt(RemoteAddress(request), email, module.Now());
  if (const auto pause = throttle.Admit(attempt)) {
    // The manager server is not asked: past the limit no guess is tried.
    AuditLogon(module, request, email, "paused: too many failed logons");
    module.LastToken = BuildSecurityToken(module, email, "");
    return AnswerLogonAgain(module, response, email, PauseMessage(*pause));
  }

  auto session = OpenManagerLink(module, ManagerPorts::kClient, manager::Logon{email, pass});
  if (!session) {
    if (session.error().kind != manager::OpeningFailureKind::kRefused) throttle.Withdraw(attempt);
    AuditLogon(module, request, email, AuditVerdict(session.error().kind));
    if (module.ServerSettings.HasWord(SettingKey::kDebug, kDebugWord)) {
      response.SetContent(
          module.ResponsePage(DebugMessage(module, session.error().transcript), 501));
      return;
    }
    module.LastToken = BuildSecurityToken(module, email, pass);
    return AnswerLogonAgain(module, response, email, LogonFailureMessage(session.error().kind));
  }
  session->CloseManagerSession();
  const LogonStep step{email, pass, module.ReturnAddress, module.Now() + kLogonStepLifetime};
  switch (SecondStepOf(module, email)) {
    case SecondStep::kNone:
      AuditLogon(module, request, email, "accepted");
      return FinishLogon(module, request, response, attempt, step);
    case SecondStep::kAsk:
      // The pass phrase was right: not a failure. The code is counted on
      // its own, and only an accepted code clears the address's count.
      throttle.Withdraw(attempt);
      AuditLogon(module, request, email, "pass phrase accepted: second step asked");
      return AskForCode(module, response, step.user,
                        SealLogonStep(module.ServerSettings.PrivateFolder(), step), "");
    case SecondStep::kUnreadable:
      throttle.Withdraw(attempt);
      AuditLogon(module, request, email, "failed: the second factor cannot be read");
      return AnswerLogonAgain(module, response, email, kFactorUnreadable);
  }
}

void WebModule1LogOffAction(TWebModule1& module, Request& request, Response& response,
                            bool& handled) {
  handled = true;
  const LogOff ended = EndSession(module, request);
  if (ended.outcome != LogOffOutcome::kNoSession) AuditLogOff(module, request, ended);
  // A logon from this page starts at the first page (the list for the
  // manager, the own mailbox for anyone else), never back at the log off.
  module.ReturnAddress = request.ScriptName() + "/";
  module.PageValues.SetValue("logonmessage", LogOffMessage(ended.outcome));
  AnswerLogonPage(module, response);
}

void WebModule1UserAction(TWebModule1& module, Request& request, Response& response,
                          bool& handled) {
  handled = true;
  if (CheckSecurityToken(module, request, false) != "OK") {
    AnswerLogonPage(module, response);
    return;
  }
  // The user id is percent-encoded: it goes into a Location header.
  response.SendRedirect(
      request.ScriptName() + "/Display?username=" + text::PercentEncode(module.CurrentUser) +
      "&Security=" + BuildSecurityToken(module, module.CurrentUser, module.CurrentPassword));
}

}  // namespace frame
