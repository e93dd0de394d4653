// Date-times of the event log and the delivery history: day counts (days
// since 1899-12-30, local time, time of day as the fraction), the stamp
// reader and the text forms the monitoring pages use.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace monitor {

// The clock seam: answers the current local date-time as a day count.
using Clock = std::function<double()>;

// The host's local clock (TZ of the process), to the millisecond.
double LocalNow();

// Day count of a calendar date and time of day. REQUIRES: the parts are
// within the calendar and the clock (see ReadTimestamp).
double DayCount(int year, int month, int day, int hour, int minute, int second, int msec);

// frame::ParseTimestamp as a value: "yyyy-mm-dd hh:nn:ss" with an optional
// ":" and milliseconds; a part that is not a whole number (or a year outside
// 1..9999) gives 0 (1899-12-30 00:00); numbers outside the calendar or the
// clock (month 13, hour 25) are an error whose text says so.
std::expected<double, std::string> ReadTimestamp(std::string_view text);

// "yyyy-mm-dd.hh:nn", the date form of a "log" command's period.
// REQUIRES: `when` lies within the years 1 to 9999.
std::string PeriodText(double when);

// Whether `when` lies within the years 1 to 9999.
bool InCalendar(double when);

}  // namespace monitor
