// The CGI request (RFC 3875) as the actions see it: a few environment
// variables, the body, and two field lists parsed from the query string and
// the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/packed_strings.h"

namespace frame {

// CGI variables by name (the process environment, or a map in tests).
using Environment = std::map<std::string, std::string>;

// An ordered list of form fields, one "name=value" entry per piece of the
// source split at "&", each piece decoded ("+" to a blank, "%XX" to its
// byte). Lookup compares names without regard to case; the first entry
// whose name (text before its first "=") matches wins; an absent name reads
// as the empty text. Iterating gives the entries in order.
//
// The entries are kept decoded in one text::PackedStrings: the list costs
// no more than its source plus a few bytes whatever the shape of the
// source, where a string per entry cost tens of bytes for each "&" of a
// hostile body. A source of more than kMaxFields pieces reads as no fields
// at all: no page posts a tenth of that many, and the actions that copy
// each field (into command lines, say) stay bounded by the count, not the
// body. None rather than the first few, so that a request cut short is
// never acted on in part.
class FieldList {
 public:
  using Iterator = text::PackedStrings::Iterator;
  static constexpr size_t kMaxFields = 1000;

  static FieldList Parse(std::string_view source);
  // The fields of a multipart/form-data body (frame/multipart.h); none when
  // it is not well formed.
  static FieldList ParseFormData(std::string_view body, std::string_view boundary);
  std::string Value(std::string_view name) const;
  Iterator begin() const { return entries_.begin(); }
  Iterator end() const { return entries_.end(); }

 private:
  text::PackedStrings entries_;
};

// The form decoding of one piece: "+" is a blank, "%" and two hexadecimal
// digits is the byte of that value; anything else is copied.
std::string FormDecode(std::string_view piece);

class Request {
 public:
  // `content` is the body already read (CONTENT_LENGTH bytes).
  Request(Environment environment, std::string content);

  std::string PathInfo() const { return Variable("PATH_INFO"); }
  std::string ScriptName() const { return Variable("SCRIPT_NAME"); }
  std::string QueryString() const { return Variable("QUERY_STRING"); }
  std::string Method() const { return Variable("REQUEST_METHOD"); }
  // REMOTE_HOST, or REMOTE_ADDR when the web server leaves it empty.
  std::string RemoteHost() const;
  // Any CGI variable; empty when absent.
  std::string Variable(std::string_view name) const;
  // CONTENT_LENGTH as a whole number; 0 when absent or not a number.
  int64_t ContentLength() const;
  const std::string& Content() const { return content_; }
  // The body once it is read (the request is made before, to judge it).
  void SetContent(std::string content);

  // Built on first use and kept. Content fields exist only when
  // CONTENT_LENGTH is above 0; a CONTENT_TYPE of multipart/form-data (a
  // form with a file field) is read as such, any other body as
  // "name=value" pieces joined by "&".
  const FieldList& ContentFields() const;
  const FieldList& QueryFields() const;
  std::string ContentField(std::string_view name) const { return ContentFields().Value(name); }
  std::string QueryField(std::string_view name) const { return QueryFields().Value(name); }
  // The content field, or the query field when that is absent or empty.
  std::string Field(std::string_view name) const;

 private:
  Environment environment_;
  std::string content_;
  mutable std::optional<FieldList> content_fields_;
  mutable std::optional<FieldList> query_fields_;
};

// CONTENT_LENGTH read strictly; 0 for anything that is not a whole number
// from 0 up.
int64_t ParseContentLength(std::string_view text);

}  // namespace frame
