#include "frame/response.h"

#include "text/text.h"

namespace frame {
namespace {

constexpr size_t kMaxReasonBytes = 200;

bool IsControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

bool HasControl(std::string_view value) {
  for (char c : value) {
    if (IsControl(c)) return true;
  }
  return false;
}

std::string BlankControls(std::string_view value) {
  std::string result(value);
  for (char& c : result) {
    if (IsControl(c)) c = ' ';
  }
  return result;
}

}  // namespace

std::string StandardReason(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Moved Temporarily";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return std::string();
  }
}

std::string SanitiseReason(std::string_view reason) {
  return BlankControls(reason.substr(0, kMaxReasonBytes));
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

std::string Response::HeaderBlock() const {
  std::string block = "Status: ";
  if (!reason_.empty() && status_code_ > 0) {
    block += std::to_string(status_code_) + " " + reason_;
  } else {
    block += "200 OK";
  }
  block += "\r\n";
  const std::string location = HasControl(location_) ? BlankControls(script_name_) : location_;
  if (!location.empty()) block += "Location: " + location + "\r\n";
  if (!content_type_.empty()) block += "Content-Type: " + BlankControls(content_type_) + "\r\n";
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
  *out_ << HeaderBlock();
  out_->write(Body().data(), static_cast<std::streamsize>(Body().size()));
  out_->flush();
}

}  // namespace frame
