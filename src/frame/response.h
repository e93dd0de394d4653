// The CGI response: status, reason, headers and body, written once to the
// output as a CGI header block (RFC 3875 "Status:" form) and the body.
//
// Header block, each line ending in CR LF:
//   Status: <code> <reason>     ("Status: 200 OK" when the reason is empty
//                                or the code is not above 0)
//   Location: <location>        (only when not empty)
//   Content-Type: <type>        (only when not empty)
//   <name>: <value>             (each header an action added, in order)
//   Content-Length: <n>         (only when there is a body)
//   Content-Disposition: ...    (only for a download, see ContentDisposition)
//   the protective lines         (every answer, see ProtectiveHeaderLines)
//   Content:
//   <empty line>
// A text type names its character set: the one the page's template
// declares, else kDefaultCharset. Header values never carry control bytes:
// a reason's control bytes become blanks (and it is cut to 200 bytes), a
// content type's likewise, and a location holding one is replaced by the
// script name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/io.h"
#include "frame/page_policy.h"

namespace frame {

// The standard phrase of an HTTP status code ("OK", "Moved Temporarily",
// ...); empty for a code without one (550, 507).
std::string StandardReason(int code);

// A reason phrase fit for the status line: control bytes become blanks and
// the phrase is cut to 200 bytes.
std::string SanitiseReason(std::string_view reason);

// The character set of a text answer whose page declares none: the one the
// shipped templates declare, so that the program's own pages and the
// templates' pages read data alike.
inline constexpr std::string_view kDefaultCharset = "utf-8";

// `type` with "; charset=" + `charset` added when it is a text type that
// names no character set.
std::string TypeWithCharset(std::string_view type, std::string_view charset);

// The lines every answer carries, whatever it is (page, download, redirect,
// relay status, error): nothing is stored by a browser or a proxy (pages hold
// tokens, the mailbox page passwords, the account file secrets), nothing is
// sniffed into another type, framed by another site, or sent on as a
// Referer, and nothing runs but the page's own blocks (`policy`).
std::string ProtectiveHeaderLines(const PagePolicy& policy);

// The Content-Security-Policy value: no source of any kind, except the
// inline blocks that `policy` names; forms post back to this program only.
std::string ContentSecurityPolicy(const PagePolicy& policy);

// "attachment; filename=\"<ASCII>\"; filename*=UTF-8''<percent-encoded>"
// (RFC 6266, RFC 8187). The name is cleaned first: control bytes, quotes,
// backslashes and slashes become "_", and so does each byte that is not
// part of a well-formed UTF-8 sequence; the ASCII form has "_" for every
// other character. An empty name becomes "download".
std::string ContentDisposition(std::string_view file_name);

inline constexpr std::string_view kRedirectPage =
    "<html><title>Document Moved 302</title>\r\n<body><h1>Object Moved</h1><hr>\r\n"
    "This Object may be found <a HREF=\"%s\">here.</a><br>\r\n<br></body></html>\r\n";

class Response {
 public:
  // `out` receives the response when it is sent; it must outlive this.
  explicit Response(ByteSink* out) : out_(out) {}
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int StatusCode() const { return status_code_; }
  // Also sets the reason text to the code's standard phrase (maybe empty):
  // set a code first, then an own reason text.
  void SetStatusCode(int code);
  const std::string& ReasonText() const { return reason_; }
  void SetReasonText(std::string_view reason) { reason_ = SanitiseReason(reason); }

  const std::string& ContentType() const { return content_type_; }
  void SetContentType(std::string_view type) { content_type_ = type; }
  const std::string& Content() const { return content_; }
  void SetContent(std::string content) { content_ = std::move(content); }
  // The body as bytes (file downloads); sent instead of the content text.
  void SetContentStream(std::string bytes) { stream_ = std::move(bytes); }
  bool HasContentStream() const { return stream_.has_value(); }
  void ClearContentStream() { stream_.reset(); }

  const std::string& Location() const { return location_; }
  void SetLocation(std::string_view location) { location_ = location; }
  // Server identification; kept, but the CGI header block has no line for it.
  const std::string& ServerName() const { return server_name_; }
  void SetServerName(std::string_view name) { server_name_ = name; }
  // The methods a 405 answer names ("Allow"); empty: no such line.
  void SetAllow(std::string_view methods) { allow_ = methods; }
  // The inline blocks that may run and the character set of the page (the
  // template it was filled from); a page the program builds has neither.
  void SetPagePolicy(PagePolicy policy) { page_policy_ = std::move(policy); }
  const PagePolicy& Policy() const { return page_policy_; }
  // The body is a file to save, under this name (see ContentDisposition);
  // empty: no such line.
  void SetDownloadName(std::string_view file_name) { download_name_ = file_name; }
  // What a location holding a control byte is replaced by.
  void SetScriptName(std::string_view script_name) { script_name_ = script_name; }
  // One more header line of the action's own ("X-SMTP-Reply", "Retry-After"):
  // the value's control bytes become blanks; a name that is not a plain
  // header name (letters, digits, "-") is not written.
  void AddHeader(std::string_view name, std::string_view value);

  // Location := target, status 302, type "text/html", the short "Document
  // Moved" page as content; then sends the response at once.
  void SendRedirect(std::string_view target);

  std::string HeaderBlock() const;
  // The content stream when there is one, else the content text.
  const std::string& Body() const { return stream_ ? *stream_ : content_; }
  // Writes header block and body; a second call does nothing. A write
  // failure (the client went away) is not reported.
  void Send();
  bool Sent() const { return sent_; }

 private:
  ByteSink* out_;
  int status_code_ = 200;
  std::string reason_ = "OK";
  std::string content_type_ = "text/html";
  std::string content_;
  std::optional<std::string> stream_;
  std::string location_;
  std::string server_name_;
  std::string script_name_;
  std::string allow_;
  PagePolicy page_policy_;
  std::string download_name_;
  std::vector<std::pair<std::string, std::string>> headers_;  // AddHeader
  bool sent_ = false;
};

}  // namespace frame
