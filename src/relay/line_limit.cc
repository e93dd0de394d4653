/*
 * Checks a message against SMTP's line limit and makes a Base64 body fit. FindLongLine finds each
 * LF with memchr and measures the line without its CR. FitLineLimit checks the header block first,
 * then the body. Only a Base64 body with a long line is passed to RewrapBase64, whose result is
 * kept in the caller's storage that the returned view points into.
 */
#include "relay/line_limit.h"

#include <cstring>

#include "text/text.h"

namespace relay {
namespace {

std::string TooLong(std::string_view part, const LongLine& line) {
  return "line " + std::to_string(line.number) + " of the message " + std::string(part) + " is " +
         std::to_string(line.length) + " bytes long; SMTP carries at most " +
         std::to_string(kMaxLineOctets);
}

}  // namespace

std::optional<LongLine> FindLongLine(std::string_view text) {
  std::size_t number = 1;
  for (std::size_t start = 0; start < text.size(); ++number) {
    const void* found = std::memchr(text.data() + start, '\n', text.size() - start);
    const std::size_t end =
        found ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data())
              : text.size();
    std::size_t length = end - start;
    // Only a CR right before an LF counts as part of the line end; a last line with no LF keeps
    // any trailing CR in its length.
    if (found && length > 0 && text[end - 1] == '\r') --length;
    if (length > kMaxLineOctets) return LongLine{number, length};
    // After a final LF, start equals text.size() and the loop ends, so no empty extra line is
    // counted; with no LF, start passes the size.
    start = end + 1;
  }
  return std::nullopt;
}

std::string RewrapBase64(std::string_view body) {
  std::string out;
  // One CR LF for each full line plus one for the tail: a 200-byte body reserves 200 + 2 * 2 + 2 =
  // 206 bytes.
  out.reserve(body.size() + body.size() / kBase64LineLength * 2 + 2);
  std::size_t column = 0;
  for (char c : body) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    out += c;
    if (++column == kBase64LineLength) {
      out += "\r\n";
      column = 0;
    }
  }
  if (column != 0) out += "\r\n";
  return out;
}

std::expected<std::string_view, std::string> FitLineLimit(std::string_view header_block,
                                                          std::string_view body,
                                                          std::string_view transfer_encoding,
                                                          std::string& storage) {
  if (auto line = FindLongLine(header_block)) return std::unexpected(TooLong("header", *line));
  const auto line = FindLongLine(body);
  if (!line) return body;
  // A long header line is always refused; a long body line is re-wrapped only when the trimmed
  // encoding matches "base64".
  if (!text::SameText(text::Trim(transfer_encoding), "base64")) {
    return std::unexpected(TooLong("body", *line));
  }
  storage = RewrapBase64(body);
  return std::string_view(storage);
}

}  // namespace relay
