#include "frame/clock.h"

#include <gtest/gtest.h>

namespace frame {
namespace {

TEST(Clock, DayCountsFromTheEndOf1899) {
  struct Case {
    DateTimeParts parts;
    double want;
  };
  const Case cases[] = {
      {{1899, 12, 30}, 0.0},       {{1900, 1, 1}, 2.0},          {{2000, 1, 1}, 36526.0},
      {{2000, 1, 1, 12}, 36526.5}, {{2024, 2, 29, 6}, 45351.25}, {{1899, 12, 29}, -1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatTimestamp(c.want));
    ASSERT_TRUE(EncodeDateTime(c.parts).has_value());
    EXPECT_DOUBLE_EQ(*EncodeDateTime(c.parts), c.want);
  }
}

TEST(Clock, PartsOutsideTheCalendarOrClockAreRefused) {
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
  const DateTime value = *EncodeDateTime({2026, 12, 31, 23, 59, 59, 999});
  EXPECT_EQ(FormatTimestamp(value), "2026-12-31 23:59:59");
  const DateTimeParts parts = DecodeDateTime(value);
  EXPECT_EQ(parts.millisecond, 999);
  EXPECT_EQ(FormatTimestamp(*EncodeDateTime({2026, 1, 2, 3, 4, 5})), "2026-01-02 03:04:05");
}

TEST(Clock, FixedClockMovesOnlyWhenTold) {
  FixedClock clock(*EncodeDateTime({2026, 6, 1, 10, 0, 0}));
  clock.AdvanceMinutes(5);
  EXPECT_EQ(FormatTimestamp(clock.Now()), "2026-06-01 10:05:00");
  EXPECT_GT(SystemClock().Now(), 45000.0);  // after 2023
}

}  // namespace
}  // namespace frame
