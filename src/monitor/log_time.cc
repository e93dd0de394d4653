#include "monitor/log_time.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "text/text.h"

namespace monitor {
namespace {

constexpr int64_t kMsPerDay = 86400000;
// Days from 1899-12-30 to 1970-01-01.
constexpr int64_t kUnixEpochDay = 25569;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool LeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && LeapYear(year) ? 29 : kDays[month - 1];
}

// Day counts of 0001-01-01 00:00 and of the end of 9999-12-31.
const double kFirstDay = static_cast<double>(DaysFromCivil(1, 1, 1) + kUnixEpochDay);
const double kPastLastDay = static_cast<double>(DaysFromCivil(10000, 1, 1) + kUnixEpochDay);

}  // namespace

double DayCount(int year, int month, int day, int hour, int minute, int second, int msec) {
  const int64_t days = DaysFromCivil(year, month, day) + kUnixEpochDay;
  const int64_t ms = ((hour * 60 + minute) * 60 + second) * 1000LL + msec;
  return static_cast<double>(days) + static_cast<double>(ms) / kMsPerDay;
}

double LocalNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  return DayCount(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, static_cast<int>(now.tv_nsec / 1000000));
}

std::expected<double, std::string> ReadTimestamp(std::string_view stamp) {
  const std::string date = text::TextBefore(stamp, " ");
  const std::string time = text::TextAfter(stamp, " ");
  const std::string milli = text::FieldOf(time, ':', 4);
  const std::string parts[] = {text::FieldOf(date, '-', 1), text::FieldOf(date, '-', 2),
                               text::FieldOf(date, '-', 3), text::FieldOf(time, ':', 1),
                               text::FieldOf(time, ':', 2), text::FieldOf(time, ':', 3),
                               milli.empty() ? std::string("0") : milli};
  int64_t v[7];
  for (int i = 0; i < 7; ++i) {
    // Numbers too long for the calendar check count as not numbers.
    const auto n = text::ParseInteger(parts[i], -999999999, 999999999);
    if (!n) return 0.0;
    v[i] = *n;
  }
  const bool date_ok = v[0] >= 1 && v[0] <= 9999 && v[1] >= 1 && v[1] <= 12 && v[2] >= 1 &&
                       v[2] <= DaysInMonth(static_cast<int>(v[0]), static_cast<int>(v[1]));
  const bool time_ok = v[3] >= 0 && v[3] < 24 && v[4] >= 0 && v[4] < 60 && v[5] >= 0 &&
                       v[5] < 60 && v[6] >= 0 && v[6] < 1000;
  if (!date_ok) return std::unexpected("Invalid argument to date encode: " + std::string(stamp));
  if (!time_ok) return std::unexpected("Invalid argument to time encode: " + std::string(stamp));
  return DayCount(static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
                  static_cast<int>(v[3]), static_cast<int>(v[4]), static_cast<int>(v[5]),
                  static_cast<int>(v[6]));
}

bool InCalendar(double when) { return when >= kFirstDay && when < kPastLastDay; }

std::string PeriodText(double when) {
  // Whole minutes, counted from the millisecond so 10:29:59.9999 stays 10:29.
  const int64_t ms = std::llround(when * kMsPerDay);
  const int64_t day = ms >= 0 ? ms / kMsPerDay : -((-ms + kMsPerDay - 1) / kMsPerDay);
  const int minute_of_day = static_cast<int>((ms - day * kMsPerDay) / 60000);
  const Civil c = CivilFromDays(day - kUnixEpochDay);
  char out[64];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u.%02d:%02d", static_cast<int>(c.year), c.month,
                c.day, minute_of_day / 60, minute_of_day % 60);
  return out;
}

}  // namespace monitor
