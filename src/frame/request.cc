/*
 * Decodes form text and CGI requests. Parse splits a query string or body at "&" and form-decodes
 * each piece into one packed list, while ParseFormData stores each multipart part as "name=value".
 * A Request builds each field list once, on first use. SetContent drops the body's list so that it
 * is rebuilt from the new body, and Field looks in the body first, then in the query.
 */
#include "frame/request.h"

#include <limits>

#include "frame/multipart.h"
#include "text/text.h"

namespace frame {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the form decoding of `piece` to `out`.
void AppendFormDecoded(std::string& out, std::string_view piece) {
  for (size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < piece.size() && HexValue(piece[i + 1]) >= 0 &&
               HexValue(piece[i + 2]) >= 0) {
      // Only a "%" followed by two hex digits is decoded: "%41" gives "A" and skips both digits,
      // while "%4" at the end or "%zz" is copied byte by byte, since HexValue returns -1.
      out += static_cast<char>(HexValue(piece[i + 1]) * 16 + HexValue(piece[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string FormDecode(std::string_view piece) {
  std::string result;
  result.reserve(piece.size());
  AppendFormDecoded(result, piece);
  return result;
}

FieldList FieldList::Parse(std::string_view source) {
  FieldList list;
  if (source.empty()) return list;
  list.entries_.Reserve(source.size() + 8);
  size_t start = 0;
  for (size_t count = 1;; ++count) {
    // One piece past kMaxFields discards everything parsed so far.
    if (count > kMaxFields) return FieldList();
    const size_t end = source.find('&', start);
    list.entries_.AppendWith(
        [&](std::string& out) { AppendFormDecoded(out, source.substr(start, end - start)); });
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return list;
}

FieldList FieldList::ParseFormData(std::string_view body, std::string_view boundary) {
  FieldList list;
  const auto parts = frame::ParseFormData(body, boundary);
  if (!parts) return list;
  list.entries_.Reserve(body.size());
  for (const FormPart& part : *parts) {
    list.entries_.AppendWith([&](std::string& out) {
      out += part.name;
      out += '=';
      out += part.value;
    });
  }
  return list;
}

std::string FieldList::Value(std::string_view name) const {
  for (const std::string_view entry : *this) {
    // The name is the text before the first "=", so an entry without one, such as "flag" from
    // "flag&x=1", never matches any name.
    const size_t eq = entry.find('=');
    if (eq != std::string_view::npos && text::SameText(entry.substr(0, eq), name)) {
      return std::string(entry.substr(eq + 1));
    }
  }
  return std::string();
}

int64_t ParseContentLength(std::string_view text) {
  // Any text that ParseInteger refuses for the range 0 up to the largest int64_t, such as "-5",
  // reads as 0.
  return text::ParseInteger(text, 0, std::numeric_limits<int64_t>::max()).value_or(0);
}

Request::Request(Environment environment, std::string content)
    : environment_(std::move(environment)), content_(std::move(content)) {}

void Request::SetContent(std::string content) {
  content_ = std::move(content);
  content_fields_.reset();
}

std::string Request::Variable(std::string_view name) const {
  const auto found = environment_.find(std::string(name));
  return found == environment_.end() ? std::string() : found->second;
}

std::string Request::RemoteHost() const {
  std::string host = Variable("REMOTE_HOST");
  return host.empty() ? Variable("REMOTE_ADDR") : host;
}

int64_t Request::ContentLength() const { return ParseContentLength(Variable("CONTENT_LENGTH")); }

const FieldList& Request::ContentFields() const {
  if (!content_fields_) {
    const auto boundary = FormDataBoundary(Variable("CONTENT_TYPE"));
    // The length comes from CONTENT_LENGTH, not from the body held, so a body sent with a zero or
    // missing length has no fields.
    content_fields_ = ContentLength() <= 0 ? FieldList()
                      : boundary           ? FieldList::ParseFormData(content_, *boundary)
                                           : FieldList::Parse(content_);
  }
  return *content_fields_;
}

const FieldList& Request::QueryFields() const {
  if (!query_fields_) query_fields_ = FieldList::Parse(QueryString());
  return *query_fields_;
}

std::string Request::Field(std::string_view name) const {
  std::string value = ContentField(name);
  // An empty body value counts as absent, so "x=" in the body falls back to the query's x.
  return value.empty() ? QueryField(name) : value;
}

}  // namespace frame
