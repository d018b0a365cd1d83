// Local time in the process's time zone (TZ), with English day and month names whatever the
// locale. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace timefmt {

// strftime-style formatting of `unix_s` in local time. Supports the usual conversions
// (%Y %m %d %e %H %I %M %S %p %a %A %b %B %y %j %Z %z %%, and %-d/%-m/%-H/%-I for no padding);
// names are English. A time the calendar cannot show (a year beyond the C library's range) gives
// the empty text; an unknown conversion is copied as it is.
std::string format(std::int64_t unix_s, std::string_view pattern);

// The same in UTC.
std::string format_utc(std::int64_t unix_s, std::string_view pattern);

// Broken-down local time; all zero for a time the calendar cannot show.
struct Parts {
    int year, month, day;      // month 1-12, day 1-31
    int hour, minute, second;
    int weekday;               // 0 = Sunday
    int yearday;               // 0-365
    long utc_offset_s;
};
Parts local_parts(std::int64_t unix_s);

// Unix seconds of local midnight at the start of the day holding `unix_s`; where midnight falls
// in a DST gap, the first instant of that day.
std::int64_t start_of_local_day(std::int64_t unix_s);
// Unix seconds of a local wall-clock time; nothing when it does not exist (a DST gap, or fields
// out of range such as 30 February). In a repeated hour (clocks going back) the earlier of the
// two instants. The one conversion from wall-clock readings to instants: due times, repeating
// events and floating times all go through it.
std::optional<std::int64_t> from_local(int year, int month, int day, int hour, int minute, int second);

}  // namespace timefmt
