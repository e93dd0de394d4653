#include "frame/response.h"

#include <algorithm>

#include "text/text.h"

namespace frame {
namespace {

constexpr size_t kMaxReasonBytes = 200;

// A header value on one line, however long.
std::string BlankControls(std::string_view value) {
  return text::Printable(value, std::string_view::npos);
}

}  // namespace

struct ReasonRow {
  int code;
  std::string_view phrase;
};

constexpr ReasonRow kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
};

std::string StandardReason(int code) {
  for (const ReasonRow& row : kReasons) {
    if (row.code == code) return std::string(row.phrase);
  }
  return std::string();
}

std::string SanitiseReason(std::string_view reason) {
  return text::Printable(reason, kMaxReasonBytes);
}

void Response::SetStatusCode(int code) {
  status_code_ = code;
  reason_ = StandardReason(code);
}

void Response::SendRedirect(std::string_view target) {
  SetLocation(target);
  SetStatusCode(302);
  SetContentType("text/html");
  // The target is data: escaped inside the page, sanitised in the header.
  SetContent(text::ReplaceText(kRedirectPage, "%s", text::HtmlEscape(target)));
  Send();
}

void Response::AddHeader(std::string_view name, std::string_view value) {
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (plain) headers_.emplace_back(name, BlankControls(value));
}

std::string Response::HeaderBlock() const {
  std::string block = "Status: ";
  if (!reason_.empty() && status_code_ > 0) {
    block += std::to_string(status_code_) + " " + reason_;
  } else {
    block += "200 OK";
  }
  block += "\r\n";
  const std::string location =
      text::HasControl(location_) ? BlankControls(script_name_) : location_;
  if (!location.empty()) block += "Location: " + location + "\r\n";
  if (!allow_.empty()) block += "Allow: " + BlankControls(allow_) + "\r\n";
  if (!content_type_.empty()) block += "Content-Type: " + BlankControls(content_type_) + "\r\n";
  for (const auto& [name, value] : headers_) block += name + ": " + value + "\r\n";
  if (stream_ || !content_.empty()) {
    block += "Content-Length: " + std::to_string(Body().size()) + "\r\n";
  }
  block += "Content:\r\n\r\n";
  return block;
}

void Response::Send() {
  if (sent_) return;
  sent_ = true;
  if (out_ == nullptr) return;
  out_->WriteHeadAndBody(HeaderBlock(), Body());
}

}  // namespace frame
