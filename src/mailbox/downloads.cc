#include <cerrno>
#include <exception>
#include <string>

#include "accounts/client_info.h"
#include "frame/files.h"
#include "frame/io.h"
#include "frame/manager_link.h"
#include "frame/token.h"
#include "mailbox/actions.h"
#include "mailbox/commands.h"
#include "mailbox/support.h"
#include "sys/files.h"
#include "text/text.h"

namespace mailbox {
namespace {

constexpr std::string_view kProductVersion = "1.0.0.6";
constexpr std::string_view kServerName = "Quorvel Server 2007";
constexpr int kQuorvelClientType = 6;
constexpr std::string_view kServerCertFile = "serverCert.cer";
// A certificate is a few KiB; a chain a few more.
constexpr std::size_t kMaxCertificateBytes = 1 << 20;

void AnswerNoUser(frame::Response& response) {
  response.SetStatusCode(550);
  response.SetReasonText("No user specified");
  response.SetContent({});
}

// The ".aci" or ".kvk" file that the path names, fetched for the logged-on
// user; the page already set stays when the path names no such file.
void AnswerFile(frame::TWebModule1& module, frame::Request& request, frame::Response& response,
                FileKind kind) {
  std::string username = request.ContentField("username");
  if (username.empty()) username = UsernameFromPath(request.PathInfo(), kind);
  if (username.empty()) return AnswerPage(module, response, "No username supplied", 501);
  // A name that would leave the accounts folder, or carry a second command
  // line, finds nothing.
  if (!IsSafeAccountName(username)) {
    return AnswerPage(module, response,
                      RefusalMessage("username", username, ValueRule::kAccountName), 550);
  }

  // A failure is a page for the browser to show (no file name, so nothing
  // is saved), saying which file could not be had and the server's words.
  const std::string failed =
      std::string(kind == FileKind::kKvk ? "The key file" : "The account file") + " of " +
      text::HtmlEscape(username) + " could not be downloaded: ";
  auto bytes =
      frame::ManagerSessionFor(module, module.ServerSettings.receive_port)
          .FetchAccountFile(KindName(kind), username, module.CurrentUser, module.CurrentPassword);
  if (!bytes) {
    return AnswerPage(module, response, failed + text::HtmlEscape(bytes.error().text), 550);
  }
  // Fewer than two bytes are no account or key file: the first byte is
  // named as an unknown status (0 for none).
  if (bytes->size() < 2) {
    const int status = bytes->empty() ? 0 : static_cast<unsigned char>((*bytes)[0]);
    return AnswerPage(module, response, failed + "Unknown error \"" + std::to_string(status) + "\"",
                      550);
  }
  response.SetContentType("application/x-octet-stream");
  response.SetDownloadName(username + "." + std::string(KindName(kind)));
  response.SetContentStream(std::move(*bytes));
}

// A client that asks for the certificate must not read an empty answer as
// one: a missing file is 404, any other failure 500 (its cause goes to the
// error log, not to the anonymous client).
void AnswerNoCertificate(frame::Response& response, const sys::Error& error) {
  const bool missing = error.code == sys::ErrorCode::kSystem && error.number == ENOENT;
  response.SetStatusCode(missing ? 404 : 500);
  response.SetReasonText(missing ? "No server certificate" : "Server certificate unreadable");
  response.SetContentType("text/plain");
  response.SetContent(missing ? "ERROR: This server has no certificate to give.\r\n"
                              : "ERROR: The server certificate cannot be read.\r\n");
  if (!missing) frame::WriteErrorLog("ServerCert: " + error.message);
}

// Where the program's own address leads the logged-on user: the manager
// has no mailbox of their own to display, so the mailbox list; anyone
// else, the display of their mailbox.
std::string FirstPage(frame::TWebModule1& module, const frame::Request& request) {
  if (frame::CurrentUserIsManager(module)) {
    return request.ScriptName() + "/List?security=" + frame::PageToken(module);
  }
  return request.ScriptName() + "/Display?username=" + text::PercentEncode(module.CurrentUser) +
         "&Security=" + frame::PageToken(module);
}

}  // namespace

void WebModule1DLDataAction(frame::TWebModule1& module, frame::Request& request,
                            frame::Response& response, bool& handled) {
  handled = true;
  if (!CheckToken(module, request)) return AnswerLogonPage(module, response);
  const std::string path = request.PathInfo();
  if (IsRootPath(path)) return response.SendRedirect(FirstPage(module, request));
  response.SetContent(module.FillResponseTemplate("Unknown Action " + text::HtmlEscape(path),
                                                  text::HtmlEscape(request.ScriptName()) +
                                                      " Version " + std::string(kProductVersion) +
                                                      " does not support the Action you requested.",
                                                  502));
  const FileKind kind = DownloadKind(path);
  if (kind != FileKind::kNone) AnswerFile(module, request, response, kind);
}

void WebModule1CertAction(frame::TWebModule1& module, frame::Request& request,
                          frame::Response& response, bool& handled) {
  handled = true;
  const std::string address = request.Field("username");
  if (address.empty()) return AnswerNoUser(response);
  // A line break in the address would let the answer carry lines of the
  // caller's choosing.
  if (!FitsCommandLine(address)) {
    response.SetStatusCode(550);
    response.SetReasonText("Invalid user name");
    return;
  }
  try {
    accounts::TEClientInfo record(AccountSettingsOf(module), address);
    record.clienttype = kQuorvelClientType;
    record.Theirdomain = text::TrimBlanks(text::TextAfter(address, "@"));
    // The answer is for client programs, and it repeats the address as
    // given: plain text, so no browser reads markup into it.
    response.SetContentType("text/plain");
    response.SetContent(record.LookupAnswer() + "\r\n251 Complete.");
  } catch (const std::exception&) {
    response.SetStatusCode(500);
    response.SetContent({});
  }
}

void WebModule1QuorvelCertAction(frame::TWebModule1& module, frame::Request&,
                                 frame::Response& response, bool& handled) {
  handled = true;
  const std::string path = module.ServerSettings.PrivateFolder() + std::string(kServerCertFile);
  auto certificate = sys::ReadFile(path, kMaxCertificateBytes);
  if (!certificate) return AnswerNoCertificate(response, certificate.error());
  response.SetServerName(kServerName);
  response.SetContentType("application/x-x509-ca-cert");
  response.SetDownloadName(kServerCertFile);
  response.SetContentStream(std::move(*certificate));
}

void WebModule1dlACIAction(frame::TWebModule1&, frame::Request& request, frame::Response& response,
                           bool& handled) {
  handled = true;
  std::string username = request.Field("username");
  if (username.empty()) username = text::TrimBlanks(text::TextAfter(request.QueryString(), "?"));
  if (username.empty()) return AnswerNoUser(response);
  // The file is named but not delivered: the downloads go through the
  // default action.
}

}  // namespace mailbox
