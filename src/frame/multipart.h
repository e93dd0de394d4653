// The fields of a multipart/form-data body (RFC 7578): what a form with a
// file field posts. Each part is one field, named by its
// Content-Disposition's "name"; a file's content is the field's value (its
// file name is not kept: nothing here stores a file).
//
// Outside input, so: the work is linear in the body (the delimiter search
// costs at most the boundary's 70 bytes per byte), the fields take one copy
// of it, and a body that breaks the form (no closing delimiter, a part
// without a name, more than FieldList::kMaxFields parts) gives no fields at
// all, so that a request cut short is never acted on in part.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace frame {

// The boundary of a Content-Type "multipart/form-data; boundary=..." (the
// value may be quoted); nullopt for another type or a boundary that is
// empty or longer than 70 bytes (RFC 2046).
[[nodiscard]] std::optional<std::string> FormDataBoundary(std::string_view content_type);

struct FormPart {
  std::string name;
  std::string_view value;  // into the body
};

// The parts of `body` in order; nullopt when the body is not a well-formed
// multipart body under `boundary`.
[[nodiscard]] std::optional<std::vector<FormPart>> ParseFormData(std::string_view body,
                                                                 std::string_view boundary);

}  // namespace frame
