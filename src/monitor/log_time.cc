/*
 * Wrappers that put the frame calendar and clock calls behind the monitor's day-count functions:
 * encoding date parts, reading the local clock, reading stamps, checking the year range and
 * formatting a period.
 */
#include "monitor/log_time.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>

#include "frame/clock.h"
#include "frame/token.h"

namespace monitor {
double DayCount(int year, int month, int day, int hour, int minute, int second, int msec) {
  // Parts the calendar rejects give 0 rather than an error, so callers must keep the REQUIRES.
  return frame::EncodeDateTime({year, month, day, hour, minute, second, msec}).value_or(0.0);
}

double LocalNow() { return frame::SystemClock().Now(); }

std::expected<double, std::string> ReadTimestamp(std::string_view stamp) {
  try {
    return frame::ParseTimestamp(stamp);
  } catch (const std::exception& failure) {
    // Any exception the parser throws becomes an error value carrying its message.
    return std::unexpected(failure.what());
  }
}

bool InCalendar(double when) {
  // Computed on first use: the calendar's own constants are not ready during
  // static initialisation.
  static const double first = *frame::EncodeDateTime({1, 1, 1, 0, 0, 0, 0});
  static const double last = *frame::EncodeDateTime({9999, 12, 31, 23, 59, 59, 999});
  return when >= first && when <= last;
}

std::string PeriodText(double when) {
  const frame::DateTimeParts p = frame::DecodeDateTime(when);
  char out[64];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d.%02d:%02d", p.year, p.month, p.day, p.hour,
                p.minute);
  return out;
}

}  // namespace monitor
