// SMTP's line limit on the outgoing message (RFC 5321 4.5.3.1.6: at most
// 998 octets before each CR LF). A server may cut or refuse a longer line;
// a cut line breaks the signature or encryption of a secure message, so
// such a message is made to fit before it is sent, or refused.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

inline constexpr std::size_t kMaxLineOctets = 998;
inline constexpr std::size_t kBase64LineLength = 76;  // RFC 2045 6.8

struct LongLine {
  std::size_t number = 0;  // counted from 1
  std::size_t length = 0;  // octets before the line end
};
// The first line of `text` (lines end in LF, mostly CR LF; the last may
// have no end) longer than kMaxLineOctets.
std::optional<LongLine> FindLongLine(std::string_view text);

// Base64 text cut anew into lines of kBase64LineLength characters, each
// ending in CR LF: blanks, tabs, CR and LF are dropped and every other byte
// is kept in order, so the decoded content is the same.
std::string RewrapBase64(std::string_view body);

// The outgoing message within the line limit: `body` as it is when no line
// of it or of `header_block` is too long; a Base64 body (by
// `transfer_encoding`) with a long line re-wrapped into `storage`, which
// the answer then views; otherwise the reason the message cannot be sent.
[[nodiscard]] std::expected<std::string_view, std::string> FitLineLimit(
    std::string_view header_block, std::string_view body, std::string_view transfer_encoding,
    std::string& storage);

}  // namespace relay
