/*
 * Opens conversations with the manager server on the ports the settings name, and answers the
 * questions actions ask about the current user. OpenOn aims a session through ManagerSessionFor
 * and opens it, handing back either the open session or the opening failure. OpenManagerLink
 * chooses one port, or two in turn, by ManagerPorts. AdmitManagerOnly writes refusals to the audit
 * trail, and FailedOpeningPage turns a failure into a response page.
 */
#include "frame/manager_link.h"

#include "frame/audit.h"
#include "manager/identity.h"
#include "text/text.h"

namespace frame {
namespace {

using manager::OpeningFailureKind;

// Whether another port may do better: nothing answered on this one, or
// something that does not speak the protocol.
bool WorthAnotherPort(const manager::OpeningFailure& failure) {
  // Only these two kinds let kClientThenRecent try another port; any other failure, such as a
  // refused logon, is returned at once.
  return failure.kind == OpeningFailureKind::kUnreachable ||
         failure.kind == OpeningFailureKind::kInvalidReply;
}

std::expected<manager::ManagerSession, manager::OpeningFailure> OpenOn(
    const TWebModule1& module, int port, const std::optional<manager::Logon>& logon) {
  manager::ManagerSession session = ManagerSessionFor(module, port);
  if (auto opened = session.OpenManagerSession(logon); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  return session;
}

}  // namespace

manager::ManagerSession ManagerSessionFor(const TWebModule1& module, int port) {
  manager::ManagerSession session(module.manager_connector(),
                                  ManagerLinkLimits(module.ServerSettings));
  session.SetHost(module.ServerSettings.manager_host);
  session.SetPort(port);
  return session;
}

std::expected<manager::ManagerSession, manager::OpeningFailure> OpenManagerLink(
    const TWebModule1& module, ManagerPorts ports, const std::optional<manager::Logon>& logon) {
  const Settings& settings = module.ServerSettings;
  switch (ports) {
    case ManagerPorts::kClient:
      return OpenOn(module, settings.client_port, logon);
    case ManagerPorts::kReceive:
      return OpenOn(module, settings.receive_port, logon);
    case ManagerPorts::kReceiveThenClient: {
      // Any failure on the receive port tries the client port, and only the client port's outcome
      // is returned.
      auto opened = OpenOn(module, settings.receive_port, logon);
      if (opened) return opened;
      return OpenOn(module, settings.client_port, logon);
    }
    case ManagerPorts::kClientThenRecent: {
      auto opened = OpenOn(module, settings.client_port, logon);
      if (opened || !WorthAnotherPort(opened.error())) return opened;
      const auto recent = settings.PortIfSet(SettingKey::kRecentClientPort);
      // The client port's failure kind is kept but its transcript is replaced, so
      // FailedOpeningPage shows this text with 550 rather than 401.
      if (!recent) {
        return std::unexpected(
            manager::OpeningFailure{opened.error().kind, "Unable to Reach Server"});
      }
      return OpenOn(module, *recent, logon);
    }
  }
  // Reached only when `ports` holds no named value; the client port is used.
  return OpenOn(module, settings.client_port, logon);
}

manager::Logon AsCurrentUser(const TWebModule1& module) {
  return {module.CurrentUser, module.CurrentPassword};
}

bool IsManagerUser(const TWebModule1& module, std::string_view user_id) {
  return manager::IsManagerUser(user_id, module.ServerSettings.default_domain);
}

bool CurrentUserIsManager(const TWebModule1& module) {
  return IsManagerUser(module, module.CurrentUser);
}

bool AdmitManagerOnly(TWebModule1& module) {
  if (CurrentUserIsManager(module)) return true;
  const AuditEntry entry{module.CurrentUser,      module.request().RemoteHost(), "page refused", "",
                         "refused: manager only", module.request().PathInfo()};
  (void)AppendAudit(module.ServerSettings, module.Now(), entry);
  return false;
}

std::string FailedOpeningPage(TWebModule1& module, const manager::OpeningFailure& failure) {
  // Only an empty transcript gives 401; any word from the server gives 550 with that text escaped.
  if (failure.transcript.empty()) return module.ResponsePage("Server Connection failure", 401);
  return module.ResponsePage(text::HtmlEscape(failure.transcript), 550);
}

}  // namespace frame
