/*
 * Converts between civil dates and DateTime day counts from 1899-12-30 using whole-number day
 * arithmetic over 400-year eras, and writes and reads "yyyy-mm-dd hh:nn:ss" stamps. ParseTimestamp
 * tries the fixed-position reader first, falls back to the field-splitting reader, then lets
 * EncodeDateTime check every range; a failed read becomes kNotANumber and a failed encoding
 * becomes kOutsideCalendar. DecodeDateTime rounds to whole milliseconds before it splits a value
 * into parts. SystemClock encodes the host's local time in the same way, and UnixSeconds goes back
 * through mktime under the zone's rules.
 */
#include "frame/clock.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "text/text.h"

namespace frame {
namespace {

// This is 86,400,000. It scales the day fraction and, cast to int64_t, splits rounded milliseconds
// into whole days.
constexpr double kMillisecondsPerDay = 24.0 * 60 * 60 * 1000;

// Days between 1970-01-01 and the given civil date (proleptic Gregorian).
constexpr int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Counts the year from March, so the leap day falls at its end and January and February belong
  // to the year before. For 2000-02-29, y becomes 1999 and doy is (153*11+2)/5 + 29 - 1 = 365, the
  // last day of a leap year.
  y -= m <= 2;
  // Subtracting 399 makes the division round down for negative years, so yoe always lies in
  // 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  // doe is the day within the 400-year era, 0..146096: 365 days a year plus a leap day every
  // fourth year, except centuries not divisible by 400.
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The final offset shifts the count so that 1970-01-01 gives 0, as the comment above the
  // function promises.
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil: z counts days from 1970-01-01. The offset and the era floor mirror
// those of DaysFromCivil.
void CivilFromDays(int64_t z, int* year, int* month, int* day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Removes the era's leap days before dividing by 365, so yoe lands in 0..399 even on the last
  // day of a leap year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // mp 10 and 11 are January and February, which belong to the next calendar year; hence the +(m
  // <= 2) on the year below.
  const int64_t m = mp + (mp < 10 ? 3 : -9);
  *year = static_cast<int>(yoe + era * 400 + (m <= 2));
  *month = static_cast<int>(m);
  *day = static_cast<int>(d);
}

// constexpr, so that code running during static initialisation elsewhere
// never sees it still zero.
constexpr int64_t kEpochDays = DaysFromCivil(1899, 12, 30);

// The Gregorian rule: 1900 is not a leap year, 2000 is.
bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1..12. EncodeDateTime checks the month before its condition reaches this call, so
// kDays is never indexed out of range.
int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// 0001-01-01 00:00:00.000 and 9999-12-31 23:59:59.999 as day counts.
constexpr DateTime kFirstDay = static_cast<double>(DaysFromCivil(1, 1, 1) - kEpochDays);
// The last millisecond of 9999-12-31. InCalendar compares against these bounds directly as day
// counts.
constexpr DateTime kLastMoment = static_cast<double>(DaysFromCivil(9999, 12, 31) - kEpochDays) +
                                 (kMillisecondsPerDay - 1) / kMillisecondsPerDay;

// Fields 1 to N of `text` split at `separator`, each as text::FieldOf gives
// it, found in one pass.
template <size_t N>
std::array<std::string_view, N> FirstFields(std::string_view text, char separator) {
  // Fields that are never reached stay empty views. With N = 3, "2024-05" gives {"2024", "05",
  // ""}.
  std::array<std::string_view, N> fields{};
  size_t start = 0;
  for (size_t i = 0; i < N && !text.empty(); ++i) {
    const size_t end = text.find(separator, start);
    // Without a further separator the field runs to the end of the text. Anything after field N is
    // dropped: "2024-05-06-07" reads day "06" and ignores "-07".
    fields[i] = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return fields;
}

// The parts of the stamps of the event log and of tokens, read by position:
// "yyyy-mm-dd hh:nn:ss", optionally ":mmm", every part its digits at its
// place. Anything else (and year 0) is left to ReadAnyStampParts, which
// gives the same parts for these forms.
std::optional<DateTimeParts> ReadCanonicalStampParts(std::string_view text) {
  // The loop runs only to text.size(), so kShape's ":000" tail is compared only against 23-byte
  // input.
  if (text.size() != 19 && text.size() != 23) return std::nullopt;
  static constexpr std::string_view kShape = "0000-00-00 00:00:00:000";
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == '0' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  auto number = [text](size_t at, size_t length) {
    int value = 0;
    // The shape check has already proved every byte a digit, and at most four are read, so the
    // value can neither carry a sign nor overflow.
    for (size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  const DateTimeParts parts{number(0, 4),
                            number(5, 2),
                            number(8, 2),
                            number(11, 2),
                            number(14, 2),
                            number(17, 2),
                            text.size() == 23 ? number(20, 3) : 0};
  // Year 0 falls through to ReadAnyStampParts, whose 1..9999 year range rejects it, so
  // ParseTimestamp reports kNotANumber.
  if (parts.year == 0) return std::nullopt;
  return parts;
}

// The parts of any spelling: fields split at " ", "-" and ":"; nullopt when
// one is not a whole number or the year lies outside 1..9999.
std::optional<DateTimeParts> ReadAnyStampParts(std::string_view text) {
  // Views, not copies: the event log pages read a stamp for every line.
  const size_t blank = text.find(' ');
  // Without a blank the whole text is the date, and every time field stays empty.
  const std::string_view date = text.substr(0, blank);
  const std::string_view time =
      blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
  // Wide enough for any mistake a writer makes, narrow enough for an int.
  constexpr int64_t kWide = 1'000'000'000;
  const auto date_fields = FirstFields<3>(date, '-');
  const auto time_fields = FirstFields<4>(time, ':');
  auto part = [](std::string_view field, int64_t min, int64_t max) {
    return text::ParseInteger(field, min, max);
  };
  // Only the year is range-checked here, so a bad year is kNotANumber. The other parts read within
  // ±10^9, so that month 13 or hour 25 reaches EncodeDateTime and becomes kOutsideCalendar.
  const auto year = part(date_fields[0], 1, 9999);
  const auto month = part(date_fields[1], -kWide, kWide);
  const auto day = part(date_fields[2], -kWide, kWide);
  const auto hour = part(time_fields[0], -kWide, kWide);
  const auto minute = part(time_fields[1], -kWide, kWide);
  const auto second = part(time_fields[2], -kWide, kWide);
  const std::string_view millis_text = time_fields[3];
  // A missing millisecond part, including the empty field after a trailing ":", counts as 0.
  const auto millis =
      millis_text.empty() ? std::optional<int64_t>(0) : part(millis_text, -kWide, kWide);
  if (!year || !month || !day || !hour || !minute || !second || !millis) return std::nullopt;
  return DateTimeParts{static_cast<int>(*year),   static_cast<int>(*month),
                       static_cast<int>(*day),    static_cast<int>(*hour),
                       static_cast<int>(*minute), static_cast<int>(*second),
                       static_cast<int>(*millis)};
}

}  // namespace

// Example: 1899-12-30 12:00:00.000 gives 0 days plus 43,200,000 ms, so the value is 0.5.
std::optional<DateTime> EncodeDateTime(const DateTimeParts& p) {
  if (p.year < 1 || p.year > 9999 || p.month < 1 || p.month > 12 || p.day < 1 ||
      p.day > DaysInMonth(p.year, p.month) || p.hour < 0 || p.hour > 23 || p.minute < 0 ||
      p.minute > 59 || p.second < 0 || p.second > 59 || p.millisecond < 0 || p.millisecond > 999) {
    return std::nullopt;
  }
  const int64_t days = DaysFromCivil(p.year, p.month, p.day) - kEpochDays;
  const double ms = ((p.hour * 60.0 + p.minute) * 60.0 + p.second) * 1000.0 + p.millisecond;
  return static_cast<double>(days) + ms / kMillisecondsPerDay;
}

DateTimeParts DecodeDateTime(DateTime value) {
  // Rounding to whole milliseconds first keeps floating-point error from splitting a value into a
  // wrong second or day.
  int64_t total_ms = std::llround(value * kMillisecondsPerDay);
  int64_t days = total_ms / static_cast<int64_t>(kMillisecondsPerDay);
  int64_t ms = total_ms % static_cast<int64_t>(kMillisecondsPerDay);
  // Division truncates toward zero, so negative values are floored here. For -0.25, total_ms is
  // -21,600,000, days becomes -1 and ms becomes 64,800,000, which decodes to 1899-12-29 18:00.
  if (ms < 0) {
    ms += static_cast<int64_t>(kMillisecondsPerDay);
    --days;
  }
  DateTimeParts p;
  CivilFromDays(days + kEpochDays, &p.year, &p.month, &p.day);
  p.millisecond = static_cast<int>(ms % 1000);
  p.second = static_cast<int>(ms / 1000 % 60);
  p.minute = static_cast<int>(ms / 60000 % 60);
  p.hour = static_cast<int>(ms / 3600000);
  return p;
}

bool InCalendar(DateTime value) { return value >= kFirstDay && value <= kLastMoment; }

int64_t UnixSeconds(DateTime value) {
  const DateTimeParts p = DecodeDateTime(value);
  std::tm parts{};
  parts.tm_year = p.year - 1900;
  parts.tm_mon = p.month - 1;
  parts.tm_mday = p.day;
  parts.tm_hour = p.hour;
  parts.tm_min = p.minute;
  parts.tm_sec = p.second;
  // With -1, mktime itself decides whether daylight saving applied at that local time.
  parts.tm_isdst = -1;  // as the zone's rules have it on that day
  return static_cast<int64_t>(std::mktime(&parts));
}

std::string FormatTimestamp(DateTime value) {
  const DateTimeParts p = DecodeDateTime(value);  // milliseconds dropped
  char buffer[32];
  // Years below 1000 are zero-padded to four digits, matching the shape ReadCanonicalStampParts
  // expects.
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day,
                p.hour, p.minute, p.second);
  return buffer;
}

std::expected<DateTime, TimestampError> ParseTimestamp(std::string_view text) {
  // The fast path handles the canonical forms; anything it rejects gets the general reader, which
  // yields the same parts for those forms.
  std::optional<DateTimeParts> parts = ReadCanonicalStampParts(text);
  if (!parts) parts = ReadAnyStampParts(text);
  if (!parts) return std::unexpected(TimestampError::kNotANumber);
  const std::optional<DateTime> value = EncodeDateTime(*parts);
  if (!value) return std::unexpected(TimestampError::kOutsideCalendar);
  return *value;
}

DateTime SystemClock::Now() const {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  // Milliseconds are taken from the same time point as the seconds, so the two agree.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  DateTimeParts parts{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                      local.tm_hour,        local.tm_min,     std::min(local.tm_sec, 59),
                      static_cast<int>(ms)};
  // If encoding still fails, the clock reports day 0, that is 1899-12-30 00:00.
  return EncodeDateTime(parts).value_or(0.0);
}

}  // namespace frame
