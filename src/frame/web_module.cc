#include "frame/web_module.h"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "frame/files.h"
#include "frame/io.h"
#include "text/text.h"

extern char** environ;

namespace frame {
namespace {

// The manager server's host that the first run writes.
constexpr std::string_view kFirstRunHost = "127.0.0.1";

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> readable(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

// One line in the web server's error log per failed request.
void LogFailure(const Request& request, std::string_view message) {
  WriteErrorLog("quorvel.cgi: " + request.ScriptName() + request.PathInfo() + ": " +
                SanitiseReason(message));
}

// Reads up to `length` bytes; false when the input ends before that.
// `length` is within the body limit; the body is read straight into its
// place, without a copy.
// The most a refused body is read for: the web server's own limit (the
// snippets set it to "maxrequestbytes") normally stops a body long before.
constexpr uint64_t kMaxDiscardedBytes = uint64_t{1} << 30;

bool ReadBody(ByteSource* input, int64_t length, std::string* body) {
  if (input == nullptr) return length == 0;
  body->resize(static_cast<size_t>(length));
  size_t have = 0;
  while (have < body->size()) {
    const size_t got = input->Read(body->data() + have, body->size() - have);
    if (got == 0) {
      body->resize(have);
      return false;
    }
    have += got;
  }
  return true;
}

// Reads and discards what is left of a body the request is refused for, up
// to `limit` bytes (or to the end of the input), so that the web server
// delivers the refusal: a program that exits on an unread body leaves Apache
// writing into a closed pipe (the client gets an empty reply) and nginx's
// fcgiwrap answering 502. Past the cap the answer goes out anyway.
void DiscardBody(ByteSource* input, uint64_t limit) {
  if (input == nullptr) return;
  char buffer[65536];
  uint64_t left = std::min(limit, kMaxDiscardedBytes);
  while (left > 0) {
    const size_t got =
        input->Read(buffer, static_cast<size_t>(std::min<uint64_t>(left, sizeof buffer)));
    if (got == 0) return;
    left -= got;
  }
}

constexpr std::string_view kServedMethods = "GET, POST, HEAD";

// GET, POST and HEAD; an absent method (every web server sets one, tests may not)
// counts as GET.
bool IsServedMethod(std::string_view method) {
  return method.empty() || method == "GET" || method == "POST" || method == "HEAD";
}

// A page served at the bare script address ("/cgi-bin/quorvel.cgi") would
// resolve its relative links ("DuzodorAraru", "List") against the folder
// above the program; at "/cgi-bin/quorvel.cgi/" they name the program's
// actions. So a request there is sent on, query and all. Without a script
// name there is no address to send it to.
bool SentOnToFolderForm(const Request& request, Response& response) {
  const std::string script = request.ScriptName();
  if (script.empty() || !request.PathInfo().empty()) return false;
  const std::string query = request.QueryString();
  response.SendRedirect(script + "/" + (query.empty() ? "" : "?" + query));
  return true;
}

}  // namespace

TWebModule1::TWebModule1(std::span<const Action> actions, ModuleSeams seams)
    : actions_(actions),
      seams_(std::move(seams)),
      clock_(seams_.clock != nullptr ? seams_.clock : &system_clock_),
      // The variables move into the request, which the module keeps:
      // copying every one of them was a good part of a request's start.
      request_(std::move(seams_.environment), std::string()),
      response_(seams_.output) {
  WebModuleCreate(seams_.program_folder.empty() ? ExecutableFolder() : seams_.program_folder);
}

TWebModule1::~TWebModule1() { WebModuleDestroy(); }

void TWebModule1::WebModuleCreate(const std::string& program_folder) {
  PageValues.Clear();
  ServerSettings = Settings();
  ServerSettings.program_folder = program_folder;
  if (!ServerSettings.program_folder.empty() && ServerSettings.program_folder.back() != '/') {
    ServerSettings.program_folder += '/';
  }
  EnsureFolder(ServerSettings.PrivateFolder());  // a failure shows up when a file is needed
  LoadedSettings loaded =
      LoadSettingsList(ServerSettings.program_folder, request_.Variable("QUORVEL_START_DIR"));
  ServerSettings.list = std::move(loaded.list);
  StartupError = std::move(loaded.startup_error);
  unreadable_settings_ = std::move(loaded.unreadable);
  DeriveSettings(&ServerSettings);
}

void TWebModule1::WebModuleDestroy() {
  ServerSettings.list.Clear();
  PageValues.Clear();
}

void TWebModule1::HandleRequest() {
  response_.SetScriptName(request_.ScriptName());
  if (!IsServedMethod(request_.Method())) {
    // Every action reads fields and answers pages; no other method is
    // anything but a probe.
    response_.SetStatusCode(405);
    response_.SetAllow(kServedMethods);
    response_.Send();
    return;
  }
  if (request_.Variable("CONTENT_LENGTH").empty() &&
      !request_.Variable("HTTP_TRANSFER_ENCODING").empty()) {
    // A body whose length the web server did not give (a chunked upload
    // passed on as it came): read as empty, it would be judged as a
    // message that is not secure.
    DiscardBody(seams_.input, kMaxDiscardedBytes);
    response_.SetStatusCode(411);
    response_.SetReasonText("Length Required: the request body must be sent with a Content-Length");
    response_.Send();
    return;
  }
  const int64_t length = request_.ContentLength();
  const int64_t limit = MaxRequestBytes(ServerSettings);
  if (length > limit) {
    // Refused without storing anything of the body.
    DiscardBody(seams_.input, static_cast<uint64_t>(length));
    response_.SetStatusCode(413);
    response_.SetReasonText("Request Entity Too Large: body of " + std::to_string(length) +
                            " bytes is over the limit of " + std::to_string(limit) + " bytes");
    response_.Send();
    return;
  }
  std::string body;
  if (!ReadBody(seams_.input, length, &body)) {
    // The client went away: a cut body is never served as a shorter request.
    response_.SetStatusCode(400);
    response_.SetReasonText("Bad Request: body shorter than CONTENT_LENGTH");
    LogFailure(request_, response_.ReasonText());
    response_.Send();
    return;
  }
  request_.SetContent(std::move(body));
  DispatchAndSend();
}

void TWebModule1::Serve(Request request) {
  request_ = std::move(request);
  DispatchAndSend();
}

void TWebModule1::DispatchAndSend() {
  response_.SetScriptName(request_.ScriptName());
  Dispatch();
  response_.Send();
}

void TWebModule1::RunGuarded(ActionHandler handler, bool& handled) {
  std::string failure;
  try {
    handler(*this, request_, response_, handled);
    return;
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure.clear();
  }
  LogFailure(request_, failure.empty() ? "Unknown Error" : failure);
  response_.SetStatusCode(500);
  WebModuleException(failure, handled);
}

void TWebModule1::RunBeforeDispatch(bool& handled) {
  RunGuarded([](TWebModule1& module, Request& request, Response& response,
                bool& flag) { module.WebModuleBeforeDispatch(request, response, flag); },
             handled);
}

void TWebModule1::Dispatch() {
  if (SentOnToFolderForm(request_, response_)) return;
  bool handled = false;
  RunBeforeDispatch(handled);
  if (handled) return;
  const std::string path = request_.PathInfo();
  for (const Action& action : actions_) {
    if (!text::SameText(action.path, path)) continue;
    handled = true;
    RunGuarded(action.handler, handled);
    if (handled) return;
  }
  for (const Action& action : actions_) {
    if (!action.is_default) continue;
    handled = true;
    RunGuarded(action.handler, handled);
    return;
  }
  response_.SetStatusCode(404);  // a table without a default action
}

void TWebModule1::WebModuleBeforeDispatch(Request& request, Response& response, bool& handled) {
  if (!ServerSettings.manager_host.empty() && ServerSettings.IsSet(SettingKey::kReceivePort)) {
    return;
  }
  handled = true;
  if (AnswersWithStatusOnly(request.PathInfo())) {
    // A relay client goes by the status: a first-run page with 200 would
    // read as "delivered". Once an administrator sets the installation up
    // the same post may go through, so the answer says when to try again,
    // in the relay's own form (status line, then the headers, as text).
    const std::string reason =
        "ERROR: This installation is not set up: its settings lack " + MissingHostSettings();
    response.SetStatusCode(503);
    response.SetReasonText(reason);
    response.AddHeader("Retry-After", "300");
    response.SetContentType("text/plain; charset=utf-8");
    response.SetContent("503 " + reason + "\r\nRetry-After: 300\r\n");
    return;
  }
  if (!unreadable_settings_.empty()) throw std::runtime_error(unreadable_settings_);
  ServerSettings.manager_host = kFirstRunHost;
  ServerSettings.SetValue(SettingKey::kMyIp, kFirstRunHost);
  ServerSettings.SetValue(SettingKey::kReceivePort, RowOf(SettingKey::kReceivePort).fallback);
  if (auto saved = SaveSettings(ServerSettings); !saved) throw std::runtime_error(saved.error());
  response.SetContent(FillTemplate("HostInfo.htm"));
}

bool TWebModule1::AnswersWithStatusOnly(std::string_view path) const {
  for (const Action& action : actions_) {
    if (text::SameText(action.path, path)) return action.status_only;
  }
  return false;
}

std::string TWebModule1::MissingHostSettings() const {
  std::string missing;
  for (const SettingKey key : {SettingKey::kMyIp, SettingKey::kReceivePort}) {
    if (ServerSettings.IsSet(key)) continue;
    if (!missing.empty()) missing += " and ";
    missing.append("\"").append(RowOf(key).name).append("\"");
  }
  return missing;
}

void TWebModule1::WebModuleException(std::string_view message, bool& handled) {
  std::string page = "<html><body><b>Internal Server Error [WebModuleException]: </b><br>";
  page += message.empty() ? std::string("Unknown Error") : text::HtmlEscape(message);
  page += "<br>Generated by (";
  page += kWebModuleClassName;
  page += ").</body></html>";
  response_.SetContentType("text/html");
  response_.SetPagePolicy(PagePolicy());  // whatever template was filled, this page has no code
  response_.SetDownloadName("");
  response_.SetLocation("");
  response_.ClearContentStream();
  response_.SetContent(std::move(page));
  handled = true;
}

Environment ProcessEnvironment() {
  Environment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const size_t eq = variable.find('=');
    if (eq == std::string_view::npos) continue;
    environment.emplace(variable.substr(0, eq), variable.substr(eq + 1));
  }
  return environment;
}

std::string LastResortPage(std::string_view class_name, std::string_view message) {
  std::string page =
      "<html><title>Internal Server Error 500</title>\r\n<h1>Internal Server Error 500</h1>"
      "<hr>\r\nException: %s<br>\r\nMessage: %s<br></html>\r\n";
  page = text::ReplaceText(page, "Exception: %s", "Exception: " + text::HtmlEscape(class_name));
  page = text::ReplaceText(page, "Message: %s", "Message: " + text::HtmlEscape(message));
  const std::string reason = message.empty() ? "Internal Server Error" : SanitiseReason(message);
  return "Status: 500 " + reason +
         "\r\nContent-Type: " + TypeWithCharset("text/html", kDefaultCharset) +
         "\r\nContent-Length: " + std::to_string(page.size()) + "\r\n" +
         ProtectiveHeaderLines(PagePolicy()) + "\r\n" + page;
}

int RunCgi(std::span<const Action> actions, ModuleSeams seams) {
  std::signal(SIGPIPE, SIG_IGN);  // a gone client is a failed write, not a killed process
  std::signal(SIGXFSZ, SIG_IGN);  // a file over the size limit is a failed write (EFBIG) too
  ByteSink* output = seams.output;
  try {
    TWebModule1 module(actions, std::move(seams));
    module.HandleRequest();
  } catch (const std::exception& error) {
    if (output != nullptr)
      output->Write(LastResortPage(Demangle(typeid(error).name()), error.what()));
  } catch (...) {
    if (output != nullptr) output->Write(LastResortPage("Unknown", ""));
  }
  return 0;
}

}  // namespace frame
