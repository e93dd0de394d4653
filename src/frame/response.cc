/*
 * Builds the CGI answer. Free helpers turn status codes, reasons, content types, page policies and
 * download names into header values without control bytes. Response gathers what an action sets,
 * and Send writes HeaderBlock and the body to its sink once. Download names pass through
 * CleanFileName before AsciiFileName and ExtendedFileName, which both rely on well-formed UTF-8.
 */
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

// Bytes of the well-formed UTF-8 sequence that starts `text`; 0 when none
// does (a stray continuation byte, an overlong form, a surrogate, a cut
// sequence).
size_t Utf8SequenceAt(std::string_view text) {
  // The text must not be empty, because byte(0) is read before any size check; callers pass a
  // suffix that starts at a valid index.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  // The narrowed bounds reject overlong forms (E0 below A0, F0 below 90), surrogates (ED above 9F)
  // and code points past U+10FFFF (F4 above 8F); C0, C1 and F5 upward are never leads.
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // For example, "é" is C3 A9, a lead of length 2 with A9 inside 80..BF, so the result is 2; C3
  // followed by "a" gives 0.
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

// A file name that can stand in both forms of Content-Disposition: well-formed
// UTF-8 without control bytes, quotes, backslashes or slashes.
std::string CleanFileName(std::string_view name) {
  std::string clean;
  for (size_t at = 0; at < name.size();) {
    const size_t length = Utf8SequenceAt(name.substr(at));
    const char c = name[at];
    const bool unsafe =
        length == 0 || (length == 1 && (text::IsControl(c) || c == '"' || c == '\\' || c == '/'));
    clean += unsafe ? std::string_view("_") : name.substr(at, length);
    // A bad byte is replaced alone and the scan moves on by one byte, so "a/b\xFF.txt" becomes
    // "a_b_.txt". Every input byte yields output, so only an empty name becomes "download".
    at += length == 0 ? 1 : length;
  }
  return clean.empty() ? std::string("download") : clean;
}

// The quoted-string form: ASCII only, one "_" for each other character.
std::string AsciiFileName(std::string_view clean) {
  std::string ascii;
  for (size_t at = 0; at < clean.size();) {
    const size_t length = Utf8SequenceAt(clean.substr(at));
    // The input must be well-formed UTF-8, as CleanFileName leaves it, because a length of 0 would
    // never advance the loop; "né.txt" gives "n_.txt".
    ascii += length == 1 ? clean[at] : '_';
    at += length;
  }
  return ascii;
}

// RFC 8187 attr-char: what the extended form keeps as it is.
bool IsAttrChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos;
}

std::string ExtendedFileName(std::string_view clean) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded = "UTF-8''";
  // Works on bytes, so each byte of a multi-byte character is encoded on its own: "é" gives
  // "%C3%A9", and a blank gives "%20".
  for (const char c : clean) {
    if (IsAttrChar(c)) {
      encoded += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    encoded += '%';
    encoded += kHex[byte >> 4];
    encoded += kHex[byte & 15];
  }
  return encoded;
}

void AppendSources(std::string& policy, std::string_view directive,
                   const std::vector<std::string>& sources) {
  // No sources means no directive at all, so default-src 'none' forbids that kind; one hash
  // appends "; script-src 'sha256-...'".
  if (sources.empty()) return;
  policy.append("; ").append(directive);
  for (const std::string& source : sources) policy.append(" ").append(source);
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
  // HeaderBlock writes "200 OK" for an empty reason, so a code such as 550 needs SetReasonText
  // after SetStatusCode.
  return std::string();
}

std::string SanitiseReason(std::string_view reason) {
  return text::Printable(reason, kMaxReasonBytes);
}

std::string TypeWithCharset(std::string_view type, std::string_view charset) {
  // The type must be longer than "text/" and start with it in any case: with charset "utf-8",
  // "text/html" gains "; charset=utf-8", while "application/json" and "text/html; Charset=x" are
  // returned unchanged.
  const bool text_type = type.size() > 5 && text::SameText(type.substr(0, 5), "text/");
  if (!text_type || text::LowerCase(type).find("charset=") != std::string::npos) {
    return std::string(type);
  }
  return std::string(type) + "; charset=" + std::string(charset);
}

std::string ContentSecurityPolicy(const PagePolicy& policy) {
  // With an empty policy the value is "default-src 'none'; form-action 'self'; frame-ancestors
  // 'none'; base-uri 'none'".
  std::string value = "default-src 'none'";
  AppendSources(value, "script-src", policy.script_sources);
  AppendSources(value, "style-src", policy.style_sources);
  value += "; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";
  return value;
}

std::string ProtectiveHeaderLines(const PagePolicy& policy) {
  return "Cache-Control: no-store\r\n"
         "X-Content-Type-Options: nosniff\r\n"
         "X-Frame-Options: DENY\r\n"
         "Referrer-Policy: no-referrer\r\n"
         "Content-Security-Policy: " +
         ContentSecurityPolicy(policy) + "\r\n";
}

std::string ContentDisposition(std::string_view file_name) {
  const std::string clean = CleanFileName(file_name);
  return "attachment; filename=\"" + AsciiFileName(clean) +
         "\"; filename*=" + ExtendedFileName(clean);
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
  // Sends at once; because Send acts only on its first call, setters called after this change
  // nothing that is written.
  Send();
}

void Response::AddHeader(std::string_view name, std::string_view value) {
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
  // A name with any other character, or an empty name, is dropped without notice; added headers
  // keep their order.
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
  if (!content_type_.empty()) {
    const std::string_view charset =
        page_policy_.charset.empty() ? kDefaultCharset : std::string_view(page_policy_.charset);
    block += "Content-Type: " + TypeWithCharset(BlankControls(content_type_), charset) + "\r\n";
  }
  for (const auto& [name, value] : headers_) block += name + ": " + value + "\r\n";
  // A stream that is set counts even when empty, giving "Content-Length: 0"; empty content without
  // a stream gives no such line.
  if (stream_ || !content_.empty()) {
    block += "Content-Length: " + std::to_string(Body().size()) + "\r\n";
  }
  if (!download_name_.empty()) {
    block += "Content-Disposition: " + ContentDisposition(download_name_) + "\r\n";
  }
  block += ProtectiveHeaderLines(page_policy_);
  block += "Content:\r\n\r\n";
  return block;
}

void Response::Send() {
  if (sent_) return;
  // The response is marked sent before the sink check, so one without a sink is also done after
  // the first call.
  sent_ = true;
  if (out_ == nullptr) return;
  out_->WriteHeadAndBody(HeaderBlock(), Body());
}

}  // namespace frame
