// The manager server's event log as entries: TLogEntry keys, sorts and
// (optionally) joins the lines of one conversation into one entry, then hands
// the entries out one by one with their fields split apart.
//
// A log line is comma-separated: stamp "yyyy-mm-dd hh:nn:ss[:ms]", service,
// event code (bits, see EventNames), conversation number, two further
// columns, message text (up to a further ",").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "frame/clock.h"

namespace monitor {

// Names of the set bits 0..10 of an event code, joined by ", ", each name
// seven characters wide with the earlier ones' padding trimmed; "_______" for
// 0. Example: 24 -> "Deliver, Receive", 33 -> "Debug, Error  ".
std::string EventNames(int64_t code);

// The day count of an event log stamp (frame::ParseTimestamp): a stamp that
// is no number counts as 0 (1899-12-30 00:00), as the log pages have always
// read it; nullopt for one outside the calendar (month 13, hour 25).
[[nodiscard]] std::optional<frame::DateTime> LogStampDay(std::string_view stamp);

// The order of TLogEntry's lines: byte order with a..z folded to A..Z (the
// order of "LC_ALL=C sort -f"); <0, 0 or >0.
int CompareText(std::string_view a, std::string_view b);

// One joined conversation of the event log. Collecting (AddLine) until
// Compile, then walking the entries once with Next.
class TLogEntry {
 public:
  // `clock` answers the current date-time for stamps outside the calendar;
  // it must outlive the entry.
  explicit TLogEntry(const frame::Clock& clock);
  explicit TLogEntry(const frame::Clock&& clock) = delete;  // would not outlive it
  TLogEntry(const TLogEntry&) = delete;
  TLogEntry& operator=(const TLogEntry&) = delete;

  // The keyed form of `line`: the conversation key (the last eight
  // characters of "00000000" + field 4), the time key (field 1 as a day
  // count with ten decimals; 0 when it does not read, now when it lies
  // outside the calendar), "," and the line.
  std::string KeyedLine(std::string_view line) const;
  // Adds the keyed form of `line`. False once compiled; an empty line is
  // ignored (true). Lines equal without regard to case are stored once.
  bool AddLine(std::string_view line);
  // Joins the lines into entries (one per line when Joining is false),
  // ordered by time; Cursor becomes -1.
  void Compile();
  // Loads the next entry into the text fields (Time stays 0). False before
  // Compile, or when no entry is left (Cursor stays on the last one).
  bool Next();
  // Every line of Lines followed by CR LF: the keyed lines in order before
  // Compile, the entry lines after.
  std::string Text();
  // Time := 0 and every text field empty.
  void ClearFields();

  double Time = 0;
  std::string Stamp;
  std::string Service;
  std::string Events;
  std::string Conversation;
  std::string Column5;
  std::string Column6;
  std::string Details;
  int Cursor = 0;
  bool Compiled = false;
  bool Joining = true;

  // A copy of the lines in order (keyed lines, later entry lines).
  std::vector<std::string> Lines();

 private:
  // A line's place in text_, with its first eight bytes folded (the
  // order of CompareText as one number).
  struct Span {
    size_t offset;
    size_t size;
    uint64_t head;
  };
  // The span of the text from `offset` to its end.
  static Span MakeSpan(std::string_view text, size_t offset);
  // CompareText of the two lines.
  int Compare(Span a, Span b) const;

  std::string_view At(Span line) const {
    return std::string_view(text_).substr(line.offset, line.size);
  }
  void AppendKeyedLine(std::string& out, std::string_view line) const;
  void SortLines();
  void CloseEntry(std::string& text, std::vector<Span>& entries);
  void TakeLine(std::string_view line, bool& ended);

  const frame::Clock* clock_;
  // Every line one after the other in one text, so that 200,000 lines are
  // one allocation and sorting moves small places, not strings.
  std::string text_;
  // Kept in arrival order until a reader needs them in order; sorting once
  // is far cheaper than keeping a sorted list through 200,000 inserts.
  std::vector<Span> lines_;
  bool sorted_ = true;
  std::unordered_map<int64_t, std::string> event_names_;  // EventNames by code
  bool taken_ = false;  // the current entry holds at least one line
};

}  // namespace monitor
