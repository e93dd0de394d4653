#include "text/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <utility>

namespace text {
namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char kBase64Pad = 64;
constexpr unsigned char kBase64Foreign = 99;

constexpr std::array<unsigned char, 256> MakeBase64Table() {
  std::array<unsigned char, 256> table{};
  for (auto& value : table) value = kBase64Foreign;
  for (size_t i = 0; i < kBase64Alphabet.size(); ++i) {
    table[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<unsigned char>(i);
  }
  table[static_cast<unsigned char>('=')] = kBase64Pad;
  return table;
}
constexpr std::array<unsigned char, 256> kBase64Table = MakeBase64Table();

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Decodes one group of up to four characters into `out` and returns the
// number of bytes written; `group` holds 2 to 4 characters. "=", foreign
// characters and missing positions contribute zero bits.
size_t DecodeBase64Group(std::string_view group, char* out) {
  uint32_t bits = 0;
  int first_pad = 0;  // 1-based position of the first "=", 0 when none
  for (size_t i = 0; i < 4; ++i) {
    unsigned char value = i < group.size() ? kBase64Table[static_cast<unsigned char>(group[i])] : 0;
    if (value == kBase64Pad && first_pad == 0) first_pad = static_cast<int>(i) + 1;
    if (value < kBase64Pad) bits |= static_cast<uint32_t>(value) << (18 - 6 * i);
  }
  int count = first_pad == 0 ? 3 : first_pad - 2;
  if (count <= 0) return 0;
  const char bytes[3] = {static_cast<char>(bits >> 16), static_cast<char>(bits >> 8),
                         static_cast<char>(bits)};
  std::copy_n(bytes, count, out);
  return static_cast<size_t>(count);
}

// An address candidate is accepted when it is not empty, holds "@", holds no
// blank, and has a "." after its first "@".
bool IsAddressCandidate(std::string_view candidate) {
  if (candidate.empty() || candidate.find(' ') != std::string_view::npos) return false;
  size_t at = candidate.find('@');
  return at != std::string_view::npos &&
         candidate.find('.', at + 1) != std::string_view::npos;
}

// The text with a quoted display name taken out: everything before the first
// opening quote joined to everything after the first closing quote. Double
// quotes pair first, then single quotes; positions are used rather than
// marker characters so that no byte of the input can be mistaken for a mark.
std::string WithoutQuotedName(std::string_view text) {
  constexpr size_t npos = std::string_view::npos;
  size_t first_open = npos;
  size_t first_close = npos;
  for (char quote : {'"', '\''}) {
    size_t open = text.find(quote);
    if (open == npos) continue;
    first_open = std::min(first_open, open);
    size_t close = text.find(quote, open + 1);
    if (close != npos) first_close = std::min(first_close, close);
  }
  std::string working(text.substr(0, first_open == npos ? text.size() : first_open));
  if (first_close != npos) working.append(text.substr(first_close + 1));
  return TrimBlanks(working);
}

// The views counterparts of TextBefore/TextAfter/TrimBlanks for one
// character, so that extraction copies nothing per step.
std::string_view BeforeFirst(std::string_view text, char delimiter) {
  return text.substr(0, text.find(delimiter));
}

std::string_view AfterFirst(std::string_view text, char delimiter) {
  const size_t pos = text.find(delimiter);
  return pos == std::string_view::npos ? std::string_view() : text.substr(pos + 1);
}

std::string_view TrimmedBlanks(std::string_view text) {
  const size_t begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

// A short leading label ending in a colon (a header name): a ":" among the
// first seven characters that are not blanks.
bool StartsWithLabel(std::string_view text) {
  int seen = 0;
  for (char c : text) {
    if (c == ' ') continue;
    if (c == ':') return true;
    if (++seen == 7) return false;
  }
  return false;
}

// The first blank-separated word that is an address candidate, or empty.
// Every word is looked at once: the work is linear in the text.
std::string_view FirstAddressWord(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.find(' ', start), text.size());
    const std::string_view word = text.substr(start, end - start);
    if (IsAddressCandidate(word)) return word;
    start = end + 1;
  }
  return {};
}

}  // namespace

std::string TextBefore(std::string_view text, std::string_view delimiter) {
  size_t pos = delimiter.empty() ? std::string_view::npos : text.find(delimiter);
  return std::string(pos == std::string_view::npos ? text : text.substr(0, pos));
}

std::string TextAfter(std::string_view text, std::string_view delimiter) {
  size_t pos = delimiter.empty() ? std::string_view::npos : text.find(delimiter);
  if (pos == std::string_view::npos) return {};
  return std::string(text.substr(pos + delimiter.size()));
}

std::string TextBetween(std::string_view text, std::string_view opening,
                        std::string_view closing) {
  return TextBefore(TextAfter(text, opening), closing);
}

int32_t CountOf(std::string_view text, std::string_view delimiter) {
  if (delimiter.empty()) return 0;
  int32_t count = 0;
  for (size_t pos = text.find(delimiter); pos != std::string_view::npos;
       pos = text.find(delimiter, pos + delimiter.size())) {
    ++count;
  }
  return count;
}

std::string RemoveChars(std::string_view text, std::string_view set) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (set.find(c) == std::string_view::npos) out.push_back(c);
  }
  return out;
}

std::string ReplaceText(std::string_view text, std::string_view search,
                        std::string_view replacement) {
  if (search.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t found; (found = text.find(search, pos)) != std::string_view::npos;
       pos = found + search.size()) {
    out.append(text, pos, found - pos);
    out.append(replacement);
  }
  out.append(text, pos);
  return out;
}

std::string_view FieldView(std::string_view text, char separator, int n) {
  if (text.empty() || separator == '\0' || n < 1) return {};
  size_t start = 0;
  for (int field = 1; field < n; ++field) {
    size_t pos = text.find(separator, start);
    if (pos == std::string_view::npos) return {};
    start = pos + 1;
  }
  size_t end = text.find(separator, start);
  return text.substr(start, end == std::string_view::npos ? end : end - start);
}

std::string FieldOf(std::string_view text, char separator, int n) {
  return std::string(FieldView(text, separator, n));
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t bits = static_cast<unsigned char>(bytes[i]) << 16 |
                    static_cast<unsigned char>(bytes[i + 1]) << 8 |
                    static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kBase64Alphabet[(bits >> shift) & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t bits = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) bits |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kBase64Alphabet[(bits >> 18) & 63]);
    out.push_back(kBase64Alphabet[(bits >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[(bits >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string Base64Decode(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  char* write = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  size_t pos = 0;
  // Fast path: whole groups of alphabet characters, the bulk of any message.
  for (; pos + 4 <= text.size(); pos += 4) {
    uint32_t a = kBase64Table[in[pos]], b = kBase64Table[in[pos + 1]];
    uint32_t c = kBase64Table[in[pos + 2]], d = kBase64Table[in[pos + 3]];
    if ((a | b | c | d) >= kBase64Pad) break;
    uint32_t bits = a << 18 | b << 12 | c << 6 | d;
    write[0] = static_cast<char>(bits >> 16);
    write[1] = static_cast<char>(bits >> 8);
    write[2] = static_cast<char>(bits);
    write += 3;
  }
  for (; pos < text.size(); pos += 4) {
    std::string_view group = text.substr(pos, 4);
    if (group.size() < 2) break;  // a single last character is ignored
    write += DecodeBase64Group(group, write);
  }
  out.resize(static_cast<size_t>(write - out.data()));
  return out;
}

int Base64Value(char c) {
  const unsigned char value = kBase64Table[static_cast<unsigned char>(c)];
  return value < kBase64Pad ? value : -1;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t percent = text.find('%', pos);
    if (percent == std::string_view::npos) percent = text.size();
    out.append(text.substr(pos, percent - pos));
    if (percent == text.size()) break;
    int high = percent + 2 < text.size() ? HexValue(text[percent + 1]) : -1;
    int low = percent + 2 < text.size() ? HexValue(text[percent + 2]) : -1;
    if (high >= 0 && low >= 0 && high * 16 + low != 0) {
      out.push_back(static_cast<char>(high * 16 + low));
      pos = percent + 3;
    } else {
      out.push_back('%');
      pos = percent + 1;
    }
  }
  return out;
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (IsAsciiAlnum(byte)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
  return out;
}

std::string ExtractAddress(std::string_view text) {
  const std::string without_name = WithoutQuotedName(text);
  std::string_view working = without_name;
  if (StartsWithLabel(working)) working = TrimmedBlanks(AfterFirst(working, ':'));

  std::string candidate = RemoveChars(working, "<>()");
  if (IsAddressCandidate(candidate)) return candidate;
  for (auto [open, close] : {std::pair{'<', '>'}, std::pair{'(', ')'}}) {
    const std::string_view between = TrimmedBlanks(BeforeFirst(AfterFirst(working, open), close));
    if (IsAddressCandidate(between)) return std::string(between);
  }
  // Text without a blank has no words to try.
  if (working.find(' ') == std::string_view::npos) return {};
  return std::string(FirstAddressWord(working));
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // memchr (vectorised; find_first_of searches its set once per byte) finds
  // the next LF, kept until the lines pass it so that a text of lone CRs is
  // not searched to its end once per line; then a CR before it.
  size_t lf = 0;
  bool lf_known = false;
  while (start < text.size()) {
    if (!lf_known || lf < start) {
      const void* found = std::memchr(text.data() + start, '\n', text.size() - start);
      lf = found != nullptr ? static_cast<size_t>(static_cast<const char*>(found) - text.data())
                            : text.size();
      lf_known = true;
    }
    const void* cr = std::memchr(text.data() + start, '\r', lf - start);
    const size_t end =
        cr != nullptr ? static_cast<size_t>(static_cast<const char*>(cr) - text.data()) : lf;
    if (end == text.size()) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
  return lines;
}

namespace {

// Non-zero when a byte of `word` equals `c`.
constexpr uint64_t HasByte(uint64_t word, unsigned char c) {
  const uint64_t x = word ^ (0x0101010101010101ULL * c);
  return (x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL;
}

// The first place from `at` whose group of eight bytes holds one that HTML
// escaping changes (or the last group shorter than eight); most text has
// none, and eight bytes at a time is several times faster than one.
size_t SkipPlainWords(std::string_view text, size_t at) {
  for (uint64_t word; at + 8 <= text.size(); at += 8) {
    std::memcpy(&word, text.data() + at, 8);
    if (HasByte(word, '&') | HasByte(word, '<') | HasByte(word, '>') | HasByte(word, '"') |
        HasByte(word, '\'')) {
      break;
    }
  }
  return at;
}

}  // namespace

void AppendHtmlEscaped(std::string& out, std::string_view text) {
  // A table, not find_first_of: that searches the set once per byte.
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> special{};
    for (const unsigned char c : std::string_view("&<>\"'")) special[c] = true;
    return special;
  }();
  size_t pos = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    at = SkipPlainWords(text, at);
    if (at >= text.size()) break;
    if (!kSpecial[static_cast<unsigned char>(text[at])]) continue;
    out.append(text, pos, at - pos);
    switch (text[at]) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&quot;"); break;
      default: out.append("&#39;"); break;
    }
    pos = at + 1;
  }
  out.append(text, pos);
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendHtmlEscaped(out, text);
  return out;
}

namespace {

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Bytes of the UTF-8 sequence that `lead` starts; 1 for any other byte.
std::size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  return lead >= 0xC0 ? 2 : 1;
}

// `cut`, moved back to the start of a UTF-8 sequence that it would split.
// Bytes that are not well-formed UTF-8 are cut where they stand.
std::size_t SequenceStart(std::string_view text, std::size_t cut) {
  for (std::size_t back = 1; back <= 3 && back <= cut; ++back) {
    const auto byte = static_cast<unsigned char>(text[cut - back]);
    if (IsContinuation(byte)) continue;
    return cut - back + SequenceLength(byte) > cut ? cut - back : cut;
  }
  return cut;
}

}  // namespace

bool IsControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

bool HasControl(std::string_view text) { return std::any_of(text.begin(), text.end(), IsControl); }

std::string Printable(std::string_view text, std::size_t limit) {
  std::size_t cut = std::min(limit, text.size());
  if (cut < text.size() && IsContinuation(static_cast<unsigned char>(text[cut]))) {
    cut = SequenceStart(text, cut);
  }
  std::string out(text.substr(0, cut));
  std::replace_if(out.begin(), out.end(), IsControl, ' ');
  return out;
}

std::string Trim(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  return std::string(text.substr(begin, end - begin));
}

std::string TrimBlanks(std::string_view text) {
  size_t begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(' ');
  return std::string(text.substr(begin, end - begin + 1));
}

std::string LowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string UpperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

std::optional<int64_t> ParseInteger(std::string_view text, int64_t min, int64_t max) {
  if (text.empty() || text.front() == '+') return std::nullopt;
  if (text.size() <= 18) {
    // Short runs of digits (stamps, codes, counts) without from_chars.
    int64_t digits = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      digits = digits * 10 + (text[i] - '0');
    }
    if (i == text.size()) {
      if (digits < min || digits > max) return std::nullopt;
      return digits;
    }
  }
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < min || value > max) return std::nullopt;
  return value;
}

std::string CsvField(std::string_view value, CsvFormulas formulas) {
  const bool disarm = formulas == CsvFormulas::kDisarm && value.size() > 1 &&
                      std::string_view("=+-@").find(value.front()) != std::string_view::npos;
  if (!disarm && value.find_first_of(",\"\r\n") == std::string_view::npos) {
    return std::string(value);
  }
  std::string field = disarm ? "\"'" : "\"";
  field.reserve(value.size() + 3);
  for (const char c : value) {
    if (c == '"') field += '"';
    field += c;
  }
  field += '"';
  return field;
}

}  // namespace text
