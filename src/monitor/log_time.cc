#include "monitor/log_time.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "frame/clock.h"
#include "text/text.h"

namespace monitor {
double DayCount(int year, int month, int day, int hour, int minute, int second, int msec) {
  return frame::EncodeDateTime({year, month, day, hour, minute, second, msec}).value_or(0.0);
}

double LocalNow() { return frame::SystemClock().Now(); }

std::expected<double, std::string> ReadTimestamp(std::string_view stamp) {
  const std::string date = text::TextBefore(stamp, " ");
  const std::string time = text::TextAfter(stamp, " ");
  const std::string milli = text::FieldOf(time, ':', 4);
  const std::string parts[] = {text::FieldOf(date, '-', 1), text::FieldOf(date, '-', 2),
                               text::FieldOf(date, '-', 3), text::FieldOf(time, ':', 1),
                               text::FieldOf(time, ':', 2), text::FieldOf(time, ':', 3),
                               milli.empty() ? std::string("0") : milli};
  int v[7];
  for (int i = 0; i < 7; ++i) {
    // Numbers too long for the calendar check count as not numbers.
    const auto n = text::ParseInteger(parts[i], -999999999, 999999999);
    if (!n) return 0.0;
    v[i] = static_cast<int>(*n);
  }
  const auto value = frame::EncodeDateTime({v[0], v[1], v[2], v[3], v[4], v[5], v[6]});
  if (!value) return std::unexpected("Invalid date or time: " + std::string(stamp));
  return *value;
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
