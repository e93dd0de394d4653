/*
 * Tests the calendar clock. A DateTime is a double counting days from 1899-12-30, with the
 * fraction giving the time of day. EncodeDateTime builds one from parts or refuses impossible
 * parts. DecodeDateTime and FormatTimestamp turn a DateTime back into parts or text, and
 * ParseTimestamp reads that text with a typed error. FixedClock and SystemClock supply the current
 * time.
 */
#include "frame/clock.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace frame {
namespace {

TEST(Clock, DayCountsFromTheEndOf1899) {
  struct Case {
    DateTimeParts parts;
    double want;
  };
  // 1899-12-30 is day 0, so 1900-01-01 is day 2, and noon adds 0.5. 2024-02-29 at 06:00 is 45351 +
  // 6/24 = 45351.25. A day before the start counts as -1.
  const Case cases[] = {
      {{1899, 12, 30}, 0.0},       {{1900, 1, 1}, 2.0},          {{2000, 1, 1}, 36526.0},
      {{2000, 1, 1, 12}, 36526.5}, {{2024, 2, 29, 6}, 45351.25}, {{1899, 12, 29}, -1.0},
  };
  for (const Case& c : cases) {
    // Labels a failing case with its expected value as text.
    SCOPED_TRACE(FormatTimestamp(c.want));
    ASSERT_TRUE(EncodeDateTime(c.parts).has_value());
    EXPECT_DOUBLE_EQ(*EncodeDateTime(c.parts), c.want);
  }
}

TEST(Clock, PartsOutsideTheCalendarOrClockAreRefused) {
  // Refused in turn: month 13, February 29 in 2023 (not a leap year), April 31, day 0, hours 24
  // and 25, minute 60, second 60, and the years 0 and 10000 outside 1..9999.
  const DateTimeParts bad[] = {
      {2023, 13, 1},    {2023, 2, 29},       {2023, 4, 31},          {2023, 1, 0}, {2023, 1, 1, 24},
      {2023, 1, 1, 25}, {2023, 1, 1, 0, 60}, {2023, 1, 1, 0, 0, 60}, {0, 1, 1},    {10000, 1, 1},
  };
  for (const DateTimeParts& parts : bad) {
    EXPECT_FALSE(EncodeDateTime(parts).has_value())
        << parts.year << "-" << parts.month << "-" << parts.day << " " << parts.hour << ":"
        << parts.minute << ":" << parts.second;
  }
}

TEST(Clock, TextFormRoundTripsToTheSecond) {
  // The text form stops at the second: 23:59:59.999 prints as 23:59:59 while decoding still gives
  // 999 ms. An exact round trip through text is therefore checked only on a whole second.
  const DateTime value = *EncodeDateTime({2026, 12, 31, 23, 59, 59, 999});
  EXPECT_EQ(FormatTimestamp(value), "2026-12-31 23:59:59");
  const DateTimeParts parts = DecodeDateTime(value);
  EXPECT_EQ(parts.millisecond, 999);
  EXPECT_EQ(FormatTimestamp(*EncodeDateTime({2026, 1, 2, 3, 4, 5})), "2026-01-02 03:04:05");
  const DateTime whole_second = *EncodeDateTime({2026, 12, 31, 23, 59, 59});
  EXPECT_EQ(ParseTimestamp(FormatTimestamp(whole_second)), whole_second);
}

TEST(Clock, CalendarRunsFromYear1ToYear9999) {
  const DateTime first = *EncodeDateTime({1, 1, 1});
  const DateTime last = *EncodeDateTime({9999, 12, 31, 23, 59, 59, 999});
  // One millisecond is 1/86400000 of a day; stepping that far past either end of the calendar
  // leaves it.
  const double millisecond = 1.0 / 86400000.0;
  EXPECT_TRUE(InCalendar(first));
  EXPECT_TRUE(InCalendar(last));
  // Day 0, 1899-12-30, is inside the calendar.
  EXPECT_TRUE(InCalendar(0));
  EXPECT_FALSE(InCalendar(first - millisecond));
  EXPECT_FALSE(InCalendar(last + millisecond));
  EXPECT_FALSE(InCalendar(std::numeric_limits<double>::quiet_NaN()));
}

// A result as text: the day count (shortest form that reads back exactly)
// or the error's name.
std::string Describe(const std::expected<DateTime, TimestampError>& result) {
  // Errors become their names, so two failures of the same kind compare equal.
  if (!result) {
    return result.error() == TimestampError::kNotANumber ? "not a number" : "outside the calendar";
  }
  // std::to_chars writes no terminator; the returned ptr marks where the digits end.
  char text[64];
  return std::string(text, std::to_chars(text, text + sizeof text, *result).ptr);
}

TEST(ParseTimestampTest, TypedResults) {
  using Result = std::expected<DateTime, TimestampError>;
  // Wraps the encoded parts as the successful result ParseTimestamp should give.
  const auto at = [](DateTimeParts parts) { return Result(*EncodeDateTime(parts)); };
  const Result not_a_number = std::unexpected(TimestampError::kNotANumber);
  const Result outside = std::unexpected(TimestampError::kOutsideCalendar);
  // The fourth colon field is read as a number of milliseconds, so ":5" is 5 ms and ":050" is 50
  // ms. Fields need not be zero-padded, and an empty field after a trailing colon reads as 0. A
  // leading plus or space is refused as not a number, but "-5" in the minute field reads as a
  // number and is then refused as outside the calendar. 1000 ms is also outside.
  const struct {
    const char* text;
    Result want;
  } cases[] = {
      {"2026-12-12 10:00:00", at({2026, 12, 12, 10})},
      {"2026-12-12 10:00:00:500", at({2026, 12, 12, 10, 0, 0, 500})},
      {"0001-01-01 00:00:00", at({1, 1, 1})},
      {"9999-12-31 23:59:59:999", at({9999, 12, 31, 23, 59, 59, 999})},
      // Other spellings of the same parts read alike.
      {"2026-12-12 10:00:00:5", at({2026, 12, 12, 10, 0, 0, 5})},
      {"2026-12-12 10:0:00:050", at({2026, 12, 12, 10, 0, 0, 50})},
      {"999-1-2 3:4:5", at({999, 1, 2, 3, 4, 5})},
      {"2026-12-12 10:00:00:", at({2026, 12, 12, 10})},
      // A part missing or not a whole number.
      {"", not_a_number},
      {"garbage", not_a_number},
      {"2026-12-12", not_a_number},
      {"2026-12-12 10:00", not_a_number},
      {"2026-12-xx 10:00:00", not_a_number},
      {"2026-12-12  10:00:00", not_a_number},
      {"2026-12-12 10:00: 1", not_a_number},
      {"+2026-12-12 10:00:00", not_a_number},
      {"2026-12-12 10:00:00:+50", not_a_number},
      {"2026-12-12 10:00:00:5x0", not_a_number},
      {"2026-12-12 99999999999:00:00", not_a_number},
      // A year outside 1..9999 counts as no number.
      {"0-12-12 10:00:00", not_a_number},
      {"0000-12-12 10:00:00", not_a_number},
      {"10000-01-01 00:00:00", not_a_number},
      // Whole numbers, but no such date or time.
      {"2026-13-01 00:00:00", outside},
      {"2026-00-01 00:00:00", outside},
      {"2026-02-29 00:00:00", outside},
      {"2026-01-01 25:00:00", outside},
      {"2026-01-01 24:00:00", outside},
      {"2026-01-01 00:60:00", outside},
      {"2026-01-01 00:-5:00", outside},
      {"2026-01-01 00:00:00:1000", outside},
  };
  // Comparing descriptions rather than the expected values lets a failure print readable text for
  // both sides.
  for (const auto& c : cases) {
    EXPECT_EQ(Describe(ParseTimestamp(c.text)), Describe(c.want)) << "\"" << c.text << "\"";
  }
}

TEST(Clock, FixedClockMovesOnlyWhenTold) {
  FixedClock clock(*EncodeDateTime({2026, 6, 1, 10, 0, 0}));
  // The fixed time moves only through AdvanceMinutes: five minutes after 10:00:00 reads 10:05:00.
  clock.AdvanceMinutes(5);
  EXPECT_EQ(FormatTimestamp(clock.Now()), "2026-06-01 10:05:00");
  EXPECT_GT(SystemClock().Now(), 45000.0);  // after 2023
}

}  // namespace
}  // namespace frame
