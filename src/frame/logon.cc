#include "frame/logon.h"

#include "frame/audit.h"
#include "frame/logon_throttle.h"
#include "frame/manager_link.h"
#include "frame/token.h"
#include "manager/session.h"
#include "text/text.h"

namespace frame {
namespace {

constexpr std::string_view kLogonPage = "password.htm";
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

}  // namespace

void AnswerLogonPage(TWebModule1& module, Response& response) {
  response.SetContent(module.FillTemplate(kLogonPage));
}

void WebModule1LogonAction(TWebModule1& module, Request& request, Response& response,
                           bool& handled) {
  handled = true;
  CheckSecurityToken(module, request, false);
  const std::string email = request.ContentField("email");
  const std::string pass = request.ContentField("passphrase");
  if (pass.empty()) {
    module.LastToken = BuildSecurityToken(module, email, "");
    AnswerLogonPage(module, response);
    return;
  }
  if (manager::CarriesLineBreak(email)) {
    response.SetContent(module.ResponsePage("Invalid value in field \"email\".", 550));
    return;
  }

  const LogonThrottle throttle = ThrottleOf(module);
  const LogonAttempt attempt = MakeLogonAttempt(RemoteAddress(request), email, module.Now());
  if (const auto pause = throttle.Admit(attempt)) {
    // The manager server is not asked: past the limit no guess is tried.
    module.PageValues.SetValue("logonmessage", text::HtmlEscape(PauseMessage(*pause)));
    module.LastToken = BuildSecurityToken(module, email, "");
    AnswerLogonPage(module, response);
    return;
  }

  auto session = OpenManagerLink(module, ManagerPorts::kClient, manager::Logon{email, pass});
  if (!session) {
    if (session.error().kind != manager::OpeningFailureKind::kRefused) throttle.Withdraw(attempt);
    if (module.ServerSettings.HasWord(SettingKey::kDebug, kDebugWord)) {
      response.SetContent(
          module.ResponsePage(DebugMessage(module, session.error().transcript), 501));
      return;
    }
    module.LastToken = BuildSecurityToken(module, email, pass);
    AnswerLogonPage(module, response);
    return;
  }
  session->CloseManagerSession();
  throttle.Succeeded(attempt);
  module.PageValues.Clear();
  module.LastToken = LogonToken(module, email, pass);
  response.SendRedirect(
      WithToken(SafeReturnAddress(request, module.ReturnAddress), module.LastToken));
}

void WebModule1LogOffAction(TWebModule1& module, Request& request, Response& response,
                            bool& handled) {
  handled = true;
  const LogOff ended = EndSession(module, request);
  if (ended.outcome != LogOffOutcome::kNoSession) AuditLogOff(module, request, ended);
  // A logon from this page starts at the mailbox list, never back at the
  // log off.
  module.ReturnAddress = request.ScriptName() + "/List";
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
