// Local date and time as the system counts it: days since 1899-12-30 with
// the time of day as the fraction, in the local time of the web host (the
// process's TZ). The clock is a seam so tests can set and move the time.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace frame {

// Days since 1899-12-30 00:00 local time; the fraction is the time of day.
using DateTime = double;

struct DateTimeParts {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

// nullopt when a part lies outside the calendar or the clock (month 13,
// hour 25, year outside 1..9999).
std::optional<DateTime> EncodeDateTime(const DateTimeParts& parts);
// Inverse of EncodeDateTime, to the millisecond (rounded).
DateTimeParts DecodeDateTime(DateTime value);
// Whether `value` lies within the years 1 to 9999.
bool InCalendar(DateTime value);

// "yyyy-mm-dd hh:nn:ss" (nn: minutes).
std::string FormatTimestamp(DateTime value);

// `value` (local time) as seconds since 1970-01-01 00:00 UTC, for what
// counts in world time (one-time codes).
int64_t UnixSeconds(DateTime value);

// Why a time stamp does not read. Callers treat the two differently (the
// event log keys a stamp that is no number as day 0 and one outside the
// calendar as now), so they are kept apart.
enum class TimestampError {
  kNotANumber,       // a part is missing or not a whole number, or the year
                     // lies outside 1..9999
  kOutsideCalendar,  // whole numbers, but no such date or time (month 13,
                     // 30 February, hour 25)
};

// "yyyy-mm-dd hh:nn:ss" with an optional ":" and milliseconds as a DateTime
// (FormatTimestamp read back). Each part is a whole number as
// text::ParseInteger reads it: digits, perhaps after a "-"; no "+", no blanks.
[[nodiscard]] std::expected<DateTime, TimestampError> ParseTimestamp(std::string_view text);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual DateTime Now() const = 0;
};

// The host's clock in local time.
class SystemClock final : public Clock {
 public:
  DateTime Now() const override;
};

// A clock that says what it is told; for tests.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(DateTime now) : now_(now) {}
  DateTime Now() const override { return now_; }
  void Set(DateTime now) { now_ = now; }
  void AdvanceMinutes(double minutes) { now_ += minutes / (24.0 * 60.0); }

 private:
  DateTime now_;
};

}  // namespace frame
