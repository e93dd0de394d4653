// Text and encoding helpers shared by every subsystem. Text is a byte
// string, one byte per character, with no character-set conversion.
// Comparisons are exact and case-sensitive unless a name says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// Text before the first `delimiter`; the whole text when it does not occur
// (or is empty).
std::string TextBefore(std::string_view text, std::string_view delimiter);
// Text after the first `delimiter`; empty when it does not occur (or is empty).
std::string TextAfter(std::string_view text, std::string_view delimiter);
// TextBefore(TextAfter(text, opening), closing).
std::string TextBetween(std::string_view text, std::string_view opening,
                        std::string_view closing);
// Non-overlapping occurrences of `delimiter` (0 for an empty delimiter).
int32_t CountOf(std::string_view text, std::string_view delimiter);
// `text` without any character that occurs in `set`.
std::string RemoveChars(std::string_view text, std::string_view set);
// Left-to-right, non-overlapping replacement; the replacement is never
// rescanned. REQUIRES: `search` is not empty (an empty one returns `text`).
std::string ReplaceText(std::string_view text, std::string_view search,
                        std::string_view replacement);
// Field `n` (from 1) of `text` split at `separator`; empty when the text is
// empty, the separator is NUL, n < 1 or there are fewer than n-1 separators.
std::string FieldOf(std::string_view text, char separator, int n);
// FieldOf as a view into `text`.
std::string_view FieldView(std::string_view text, char separator, int n);

// RFC 4648 alphabet with "=" fill, no line breaks.
std::string Base64Encode(std::string_view bytes);
// Group-of-four decoder with the system's own rules for short last groups
// and foreign characters (they keep their place and add zero bits).
std::string Base64Decode(std::string_view text);
// The value 0 to 63 of a character of the RFC 4648 alphabet; -1 for any
// other character ("=" included), for decoders of their own rules.
int Base64Value(char c);

// "%XX" (1..255) becomes its byte; anything else, "+" included, is copied.
std::string PercentDecode(std::string_view text);
// ASCII letters and digits copied, every other byte "%XX" (upper case).
std::string PercentEncode(std::string_view text);

// One mailbox address out of a header-like text, or empty.
std::string ExtractAddress(std::string_view text);

// The lines of `text`, split at CR LF, CR or LF; a line end at the very end
// adds no empty line.
std::vector<std::string> SplitLines(std::string_view text);

// & < > " ' as HTML entities: the one escaping function for every value
// that comes from outside and enters a page.
std::string HtmlEscape(std::string_view text);
// HtmlEscape(text) appended to `out`.
void AppendHtmlEscaped(std::string& out, std::string_view text);

// Control bytes: below 0x20, and 0x7F. Bytes from 0x80 (UTF-8) are not.
bool IsControl(char c);
bool HasControl(std::string_view text);
// Text from a peer (a server's reply, a header value, a host name) made safe
// for one line of a header or a log: every control byte becomes a blank,
// every other byte stays (UTF-8 passes whole), and the text is cut to at
// most `limit` bytes without splitting a UTF-8 sequence.
std::string Printable(std::string_view text, std::size_t limit);

// Blanks and control characters (bytes up to 32) removed at both ends.
std::string Trim(std::string_view text);
// Blanks removed at both ends.
std::string TrimBlanks(std::string_view text);
// ASCII lower case / upper case.
std::string LowerCase(std::string_view text);
std::string UpperCase(std::string_view text);
// ASCII case-blind equality.
bool SameText(std::string_view a, std::string_view b);

// Strict whole number: optional "-" then decimal digits only, no blanks,
// no "+", within [min, max]; anything else is nullopt.
std::optional<int64_t> ParseInteger(std::string_view text, int64_t min, int64_t max);

// Whether a CSV field that a spreadsheet would read as a formula is
// disarmed. kDisarm puts an apostrophe before a field of more than one byte
// that begins with "=", "+", "-" or "@" (text anyone typed, opened by an
// administrator); kExact writes the bytes as they are (a password).
enum class CsvFormulas { kDisarm, kExact };
// One CSV field (RFC 4180): in quotes, its quotes doubled, when it holds a
// comma, a quote or a line end, or was disarmed.
std::string CsvField(std::string_view value, CsvFormulas formulas);

}  // namespace text
