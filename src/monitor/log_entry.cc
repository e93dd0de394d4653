#include "monitor/log_entry.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "text/text.h"

namespace monitor {
namespace {

constexpr char kSep = '\x03';
constexpr int64_t kReleaseBit = 512;
constexpr const char* kEventName[] = {"Debug  ", "Connect", "Request", "Deliver",
                                      "Receive", "Error  ", "Update ", "Notify ",
                                      "Mangage", "Release", "Relay  "};

// Appends "%.10f" of the day count. For the day counts of real stamps the
// ten decimals come from one multiplication, whose error (below 1e-5 of a
// unit in the last place) can only change the rounding near a half; there,
// and for other values, to_chars gives the exact digits.
void AppendDayText(std::string& out, double day) {
  char text[400];
  char* end = text;
  const double whole = std::floor(day);
  const double scaled = (day - whole) * 1e10;
  const double below = std::floor(scaled);
  if (day >= 0 && day < 1e7 && std::abs(scaled - below - 0.5) > 1e-5) {
    auto fraction = static_cast<int64_t>(below) + (scaled - below > 0.5 ? 1 : 0);
    auto units = static_cast<int64_t>(whole);
    if (fraction == 10'000'000'000) {
      ++units;
      fraction = 0;
    }
    end = std::to_chars(text, text + 20, units).ptr;
    *end++ = '.';
    for (int digit = 9; digit >= 0; --digit, fraction /= 10) end[digit] = '0' + fraction % 10;
    end += 10;
  } else {
    end = std::to_chars(text, text + sizeof text, day, std::chars_format::fixed, 10).ptr;
  }
  out.append(text, end);
}

unsigned char Fold(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

// The fields of a line split at "," without copying; fields beyond the
// most asked for stay joined in the last.
struct LineFields {
  std::array<std::string_view, 8> field{};
  size_t count = 0;
  // Field n (from 1); empty beyond the last.
  std::string_view At(size_t n) const { return n <= count ? field[n - 1] : std::string_view(); }
};

LineFields Fields(std::string_view line, size_t max) {
  LineFields fields;
  size_t start = 0;
  while (fields.count + 1 < max) {
    const size_t comma = line.find(',', start);
    if (comma == std::string_view::npos) break;
    fields.field[fields.count++] = line.substr(start, comma - start);
    start = comma + 1;
  }
  fields.field[fields.count++] = line.substr(start);
  return fields;
}

// The first eight bytes folded, as one number that orders like them.
uint64_t FoldedHead(std::string_view line) {
  uint64_t head = 0;
  for (size_t i = 0; i < 8; ++i) head = head << 8 | (i < line.size() ? Fold(line[i]) : 0);
  return head;
}

void TakeIfEmpty(std::string& field, std::string_view value) {
  if (field.empty()) field = value;
}

}  // namespace

int CompareText(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  // Bytes that are equal are equal folded too: skip them eight at a time.
  for (uint64_t x, y; i + 8 <= n; i += 8) {
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) break;
  }
  for (; i < n; ++i) {
    const unsigned char x = Fold(a[i]), y = Fold(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

std::string EventNames(int64_t code) {
  if (code == 0) return "_______";
  std::string names;
  for (int bit = 0; bit <= 10; ++bit) {
    if ((static_cast<uint64_t>(code) >> bit & 1) == 0) continue;
    if (!names.empty()) {
      names.erase(names.find_last_not_of(' ') + 1);
      names += ", ";
    }
    names += kEventName[bit];
  }
  return names;
}

std::optional<frame::DateTime> LogStampDay(std::string_view stamp) {
  const auto day = frame::ParseTimestamp(stamp);
  if (day) return *day;
  if (day.error() == frame::TimestampError::kNotANumber) return 0.0;
  return std::nullopt;
}

TLogEntry::TLogEntry(const frame::Clock& clock) : clock_(&clock) {}

void TLogEntry::ClearFields() {
  Time = 0;
  Stamp.clear();
  Service.clear();
  Events.clear();
  Conversation.clear();
  Column5.clear();
  Column6.clear();
  Details.clear();
}

std::string TLogEntry::KeyedLine(std::string_view line) const {
  std::string key;
  AppendKeyedLine(key, line);
  return key;
}

void TLogEntry::AppendKeyedLine(std::string& key, std::string_view line) const {
  const auto fields = Fields(line, 5);
  const std::string_view conversation = fields.At(4);
  key.append(8 - std::min<size_t>(conversation.size(), 8), '0');
  key += conversation.substr(conversation.size() - std::min<size_t>(conversation.size(), 8));
  const auto day = LogStampDay(fields.At(1));
  // Asked only for a stamp outside the calendar: the system clock is no
  // cheap call, and 200,000 lines key in one request.
  AppendDayText(key, day ? *day : clock_->Now());
  key += ',';
  key += line;
}

bool TLogEntry::AddLine(std::string_view line) {
  if (Compiled) return false;
  if (line.empty()) return true;
  const size_t offset = text_.size();
  AppendKeyedLine(text_, line);
  lines_.push_back(MakeSpan(text_, offset));
  sorted_ = false;
  return true;
}

TLogEntry::Span TLogEntry::MakeSpan(std::string_view text, size_t offset) {
  const std::string_view line = text.substr(offset);
  return {offset, line.size(), FoldedHead(line)};
}

int TLogEntry::Compare(Span a, Span b) const {
  // Keyed lines and entries are longer than eight bytes; their heads decide
  // most comparisons without touching the text.
  if (a.size < 8 || b.size < 8) return CompareText(At(a), At(b));
  if (a.head != b.head) return a.head < b.head ? -1 : 1;
  return CompareText(At(a).substr(8), At(b).substr(8));
}

void TLogEntry::SortLines() {
  if (sorted_) return;
  // Stable, so of lines equal without regard to case the first one added stays.
  std::stable_sort(lines_.begin(), lines_.end(),
                   [this](Span a, Span b) { return Compare(a, b) < 0; });
  lines_.erase(std::unique(lines_.begin(), lines_.end(),
                           [this](Span a, Span b) { return Compare(a, b) == 0; }),
               lines_.end());
  sorted_ = true;
}

std::vector<std::string> TLogEntry::Lines() {
  SortLines();
  std::vector<std::string> lines;
  lines.reserve(lines_.size());
  for (const Span line : lines_) lines.emplace_back(At(line));
  return lines;
}

std::string TLogEntry::Text() {
  SortLines();
  size_t size = 0;
  for (const Span line : lines_) size += line.size + 2;
  std::string out;
  out.reserve(size);
  for (const Span line : lines_) {
    out += At(line);
    out += "\r\n";
  }
  return out;
}

void TLogEntry::CloseEntry(std::string& text, std::vector<Span>& entries) {
  if (taken_) {
    const size_t offset = text.size();
    AppendDayText(text, Time);
    for (const std::string* field :
         {&Stamp, &Service, &Events, &Conversation, &Column5, &Column6, &Details}) {
      text += kSep;
      text += *field;
    }
    entries.push_back(MakeSpan(text, offset));
  }
  ClearFields();
  taken_ = false;
}

void TLogEntry::TakeLine(std::string_view line, bool& ended) {
  const auto fields = Fields(line, 8);
  TakeIfEmpty(Stamp, fields.At(1));
  TakeIfEmpty(Service, fields.At(2));
  TakeIfEmpty(Conversation, fields.At(4));
  TakeIfEmpty(Column5, fields.At(5));
  TakeIfEmpty(Column6, fields.At(6));
  const std::string_view code_text = fields.At(3);
  const auto code = text::ParseInteger(code_text, INT64_MIN, INT64_MAX);
  if (code) {
    // A log holds few distinct codes: each one's names are made once.
    auto [names, added] = event_names_.try_emplace(*code);
    if (added) names->second = EventNames(*code);
    Events = names->second;
  } else {
    Events = code_text;
  }
  ended = code && (*code & kReleaseBit) != 0;
  if (fields.count >= 7) {
    Details += fields.At(1);
    Details += ' ';
    Details += Events;
    Details += ' ';
    Details += fields.At(7);
    Details += "<br>";
  }
  taken_ = true;
}

void TLogEntry::Compile() {
  SortLines();
  Compiled = false;
  ClearFields();
  taken_ = false;
  std::string_view previous_key;
  bool ended = false;
  double t = 0;
  // The entries go to a second text, then take the place of the lines.
  std::string text;
  text.reserve(text_.size());
  std::vector<Span> entries;
  entries.reserve(lines_.size());
  for (const Span line : lines_) {
    const std::string_view keyed = At(line);
    const std::string_view key = keyed.substr(0, 8);
    const std::string_view rest = keyed.substr(key.size());
    const std::string_view time_text = rest.substr(0, rest.find(','));
    if (!time_text.empty()) {
      double value = 0;
      const auto [ptr, ec] =
          std::from_chars(time_text.data(), time_text.data() + time_text.size(), value);
      t = ec == std::errc() && ptr == time_text.data() + time_text.size() ? value : clock_->Now();
    }
    if ((key != previous_key && !previous_key.empty()) || ended || !Joining) {
      CloseEntry(text, entries);
      ended = false;
    }
    if (Time == 0) Time = t;
    previous_key = key;
    const size_t comma = rest.find(',');
    TakeLine(comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1), ended);
  }
  CloseEntry(text, entries);
  text_ = std::move(text);
  lines_ = std::move(entries);
  sorted_ = false;
  SortLines();
  Compiled = true;
  Cursor = -1;
}

bool TLogEntry::Next() {
  if (!Compiled) return false;
  if (Cursor + 1 >= static_cast<int>(lines_.size())) return false;
  ++Cursor;
  ClearFields();
  const std::string_view entry = At(lines_[Cursor]);
  std::string* fields[] = {&Stamp, &Service, &Events, &Conversation, &Column5, &Column6, &Details};
  size_t pos = entry.find(kSep);
  for (std::string* field : fields) {
    if (pos == std::string_view::npos) break;
    const size_t end = entry.find(kSep, pos + 1);
    *field = entry.substr(pos + 1, end == std::string_view::npos ? end : end - pos - 1);
    pos = end;
  }
  return true;
}

}  // namespace monitor
