#include "frame/multipart.h"

#include "frame/request.h"
#include "text/text.h"

namespace frame {
namespace {

constexpr std::size_t kMaxBoundary = 70;

// The first ";" at or after `from` outside a quoted string: a file name
// such as "a;name=b.csv" is one parameter, not two.
std::size_t NextSeparator(std::string_view header, std::size_t from) {
  bool quoted = false;
  for (std::size_t i = from; i < header.size(); ++i) {
    if (header[i] == '"') quoted = !quoted;
    if (header[i] == ';' && !quoted) return i;
  }
  return std::string_view::npos;
}

// The value of the parameter `key` in a header value of "; "-separated
// parameters (quotes around it removed); nullopt when absent.
std::optional<std::string> HeaderParameter(std::string_view header, std::string_view key) {
  std::size_t start = NextSeparator(header, 0);
  while (start != std::string_view::npos) {
    const std::size_t end = NextSeparator(header, start + 1);
    const std::string piece = text::TrimBlanks(header.substr(start + 1, end - start - 1));
    const std::size_t eq = piece.find('=');
    if (eq != std::string::npos && text::SameText(text::TrimBlanks(piece.substr(0, eq)), key)) {
      std::string value = text::TrimBlanks(piece.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
    start = end;
  }
  return std::nullopt;
}

// The field name of a part's header block: Content-Disposition's "name".
std::optional<std::string> PartName(std::string_view headers) {
  for (const std::string& line : text::SplitLines(headers)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (!text::SameText(text::TrimBlanks(line.substr(0, colon)), "Content-Disposition")) continue;
    return HeaderParameter(std::string_view(line).substr(colon + 1), "name");
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> FormDataBoundary(std::string_view content_type) {
  const std::string_view type = content_type.substr(0, content_type.find(';'));
  if (!text::SameText(text::TrimBlanks(type), "multipart/form-data")) return std::nullopt;
  auto boundary = HeaderParameter(content_type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > kMaxBoundary) return std::nullopt;
  return boundary;
}

std::optional<std::vector<FormPart>> ParseFormData(std::string_view body,
                                                   std::string_view boundary) {
  // The first delimiter may open the body; every later one follows CR LF.
  const std::string delimiter = "\r\n--" + std::string(boundary);
  std::size_t at = body.starts_with(std::string_view(delimiter).substr(2)) ? delimiter.size() - 2
                                                                           : body.find(delimiter);
  if (at == std::string_view::npos) return std::nullopt;
  if (at != delimiter.size() - 2) at += delimiter.size();
  std::vector<FormPart> parts;
  while (true) {
    // After a delimiter: "--" closes the body, CR LF opens a part.
    if (body.substr(at).starts_with("--")) return parts;
    if (!body.substr(at).starts_with("\r\n")) return std::nullopt;
    const std::size_t headers_end = body.find("\r\n\r\n", at + 2);
    const std::size_t next = body.find(delimiter, at);
    if (headers_end == std::string_view::npos || next == std::string_view::npos ||
        headers_end > next) {
      return std::nullopt;
    }
    auto name = PartName(body.substr(at + 2, headers_end - at - 2));
    if (!name || name->find('=') != std::string::npos) return std::nullopt;
    if (parts.size() == FieldList::kMaxFields) return std::nullopt;
    parts.push_back({std::move(*name), body.substr(headers_end + 4, next - headers_end - 4)});
    at = next + delimiter.size();
  }
}

}  // namespace frame
