// The web module: one object per request that owns every value the request
// shares (settings, page values, the logged-on user, ...), the request and
// the response, and dispatches the request to the action table.
//
//   frame::TWebModule1 module(quorvel::ActionTable(), std::move(seams));
//   module.HandleRequest();   // read body, dispatch, send
//
// Nothing is global: tests make one module per request, with the seams
// (environment, input, output, program folder, clock) of their choosing.
#pragma once

#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "frame/clock.h"
#include "frame/io.h"
#include "frame/request.h"
#include "frame/response.h"
#include "frame/settings.h"
#include "frame/value_list.h"
#include "sys/net.h"

namespace frame {

class TWebModule1;

// An action handler. It answers only through `response`. `handled` is set
// when the handler is called; a handler that clears it lets dispatch go on.
// A failure it throws (any std::exception) becomes the error page, status
// 500, with the exception's message.
using ActionHandler = void (*)(TWebModule1& module, Request& request, Response& response,
                               bool& handled);

// One row of the action table: the path is matched against PATH_INFO as
// whole text without regard to case. The default action (exactly one row)
// runs when no row handled the request, whatever the path.
struct Action {
  std::string_view name;
  std::string_view path;
  ActionHandler handler;
  bool is_default = false;
  // The action's clients are programs that go by the status code (the
  // relay), so no page may stand in for its answer.
  bool status_only = false;
};

// Raised when a template file cannot be read; the message names the file.
class TemplateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the module reads from and writes to the outside.
struct ModuleSeams {
  Environment environment;       // CGI variables, QUORVEL_START_DIR
  ByteSource* input = nullptr;   // the request body; nullptr reads none
  ByteSink* output = nullptr;    // where the response goes; nullptr: nowhere
  std::string program_folder;    // ends in "/"; empty: the executable's folder
  const Clock* clock = nullptr;  // nullptr: the system clock; must outlive the module
  // How the manager link connects; nullptr: TCP. Must outlive the module.
  sys::Connector* manager_connector = nullptr;
};

class TWebModule1 {
 public:
  // WebModuleCreate: program folder, _private folder, settings, page values.
  // Never fails on a file or folder error. `actions` must outlive the module.
  // The seams' environment moves into request().
  TWebModule1(std::span<const Action> actions, ModuleSeams seams);
  // WebModuleDestroy.
  ~TWebModule1();
  TWebModule1(const TWebModule1&) = delete;
  TWebModule1& operator=(const TWebModule1&) = delete;

  // Reads the body (CONTENT_LENGTH bytes, at most "maxrequestbytes": more is
  // read, discarded and answered 413; a short body is answered 400; a body
  // sent without a length, 411), then dispatches and sends the response
  // unless the action sent it already.
  void HandleRequest();
  // Dispatches `request` (body already read) and sends the response. A
  // request at the bare script address (no path info) is redirected to the
  // script name + "/" with its query, before anything else runs: relative
  // links resolve there as from every other page.
  void Serve(Request request);

  Request& request() { return request_; }
  Response& response() { return response_; }
  DateTime Now() const { return clock_->Now(); }
  const Clock& clock() const { return *clock_; }
  sys::Connector& manager_connector() const {
    return seams_.manager_connector != nullptr ? *seams_.manager_connector : sys::SocketConnector();
  }

  // Page templates (folder _private of the program folder). A tag is "<#",
  // a name up to a blank or ">", ignored parameters, then ">". Values are
  // inserted as they stand: whoever puts data into PageValues escapes it.
  //
  // The file filled, every tag replaced; throws TemplateError naming the file.
  // The response takes the template's PagePolicy (its inline blocks may
  // run, its character set names the answer's).
  std::string FillTemplate(std::string_view file_name);
  // The replacement text of one tag (name in any case).
  std::string PageProducer1HTMLTag(std::string_view tag_name);
  // Clears PageValues, sets "title", "response" (CR LF as "<br>") and
  // "code", fills response.htm; an unreadable template gives the one-line
  // "<B>Internal Error: Response Template: ...</b>" text instead.
  std::string FillResponseTemplate(std::string_view title, std::string_view message, int code);
  // Title "OK" for codes 200..299, else "ERROR"; sets the server name.
  std::string ResponsePage(std::string_view message, int code);

  // Runs before any action; sets `handled` when it answered itself (the
  // first run: no manager host or no "receiveport" in the settings).
  void WebModuleBeforeDispatch(Request& request, Response& response, bool& handled);
  // The error page for a failure that escaped an action (status already 500).
  void WebModuleException(std::string_view message, bool& handled);

  // Values shared by everything that runs in this request; all start empty.
  Settings ServerSettings;
  ValueList PageValues;
  std::string CurrentUser;
  std::string CurrentPassword;
  std::string ReturnAddress;
  std::string LastToken;
  // The request carried a token that did not open a session (expired,
  // logged off, sealed under a replaced key or garbled): the logon page
  // then says the session has ended.
  bool SessionEnded = false;
  std::string StartupError;
  // What the request's tokens need more than once: the installation's key
  // (read once), the token that the page's links carry and whom it is for
  // (one sealing serves them all), and the session that the request's
  // tokens continue (frame/token.h).
  struct TokenCache {
    std::string key;
    std::string user, password, token;
    struct Session {
      std::string user;  // whom the session is for
      std::string id;    // empty: none yet
      DateTime logon = 0;
      // Set when the expiry-off mode took an expired token: its expiry,
      // which the request's own tokens keep.
      std::optional<DateTime> expiry;
    } session;
  } token_cache;

 private:
  void WebModuleCreate(const std::string& program_folder);
  void WebModuleDestroy();
  void Dispatch();
  void DispatchAndSend();
  void RunGuarded(ActionHandler handler, bool& handled);
  void RunBeforeDispatch(bool& handled);
  // Whether the action that `path` names answers with a status line alone.
  bool AnswersWithStatusOnly(std::string_view path) const;
  // "\"myip\"", "\"receiveport\"" or both, as the settings lack them.
  std::string MissingHostSettings() const;

  std::span<const Action> actions_;
  ModuleSeams seams_;
  SystemClock system_clock_;
  const Clock* clock_;
  std::string unreadable_settings_;  // LoadedSettings::unreadable
  Request request_;
  Response response_;
};

// The class name shown on the error page.
inline constexpr std::string_view kWebModuleClassName = "TWebModule1";

// The process environment as CGI variables.
Environment ProcessEnvironment();

// Serves one CGI request: ignores SIGPIPE and SIGXFSZ, makes the module, serves it. A
// failure while the module is made (or outside dispatch) is answered with
// the last-resort page. Returns the process exit status.
int RunCgi(std::span<const Action> actions, ModuleSeams seams);

// The last-resort answer: "Status: 500 <message>" header block and page.
std::string LastResortPage(std::string_view class_name, std::string_view message);

}  // namespace frame
