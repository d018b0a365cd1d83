// Calendar and Reminders: read-only readers of those applications' databases. Calendar becomes
// one window per calendar and ISO week (one line per event occurrence, repeating events
// expanded); Reminders one "open" and one "done recently" window per list. The calendar view
// asks the readers directly for events and reminders.
//
// Every operation opens its own read-only connections (5-second busy time-out) and closes them
// before returning, so the connectors may be called from several threads at once; nothing here
// ever writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors.hpp"
#include "error.hpp"

namespace calendar {

// One event occurrence as the calendar view receives it.
struct CalEvent {
    // The event's row id, "-" and this occurrence's start, e.g. "17-1781006400".
    std::string id;
    std::string title;  // trimmed
    std::int64_t start = 0;
    // The start plus the event's duration, when the event has an end.
    std::optional<std::int64_t> end;
    bool all_day = false;
    // The calendar's title; "Calendar" when the calendar is not found.
    std::string calendar;
    std::int64_t calendar_id = 0;
    std::optional<std::string> color;     // "#rrggbb"
    std::optional<std::string> location;  // trimmed, never empty
    std::optional<std::string> notes;     // trimmed, never empty

    bool operator==(const CalEvent&) const = default;
};

// {"id", "title", "start", "end", "allDay", "calendar", "calendarId", "color", "location",
// "notes"}, absent values as null.
nlohmann::ordered_json to_json(const CalEvent& e);

// One reminder as the calendar view receives it.
struct CalReminder {
    // The store database's index and the row's Z_PK, e.g. "0-42".
    std::string id;
    std::string title;                 // trimmed
    std::optional<std::string> notes;  // trimmed, never empty
    std::optional<std::int64_t> due;
    bool all_day = false;
    bool completed = false;
    // Only for a completed reminder.
    std::optional<std::int64_t> completed_at;
    bool flagged = false;
    // 3 high, 2 medium, 1 low, 0 none.
    std::uint8_t priority = 0;
    std::string list;
    // "x-apple-reminder://" and the reminder's CloudKit identifier.
    std::optional<std::string> apple_id;
    // The database's index and the list's row, e.g. "0-3"; not part of the JSON.
    std::string list_key;

    bool operator==(const CalReminder&) const = default;
};

// {"id", "title", "notes", "due", "allDay", "completed", "completedAt", "flagged", "priority",
// "list", "appleId"}, absent values as null.
nlohmann::ordered_json to_json(const CalReminder& r);

// The instant at which this machine's local clock shows the wall-clock reading `t` (Unix
// seconds counted as if the reading were UTC): the earlier one in a repeated hour, and `t`
// unchanged in a skipped hour or for a date the calendar cannot hold. Never fails.
std::int64_t unfloat(std::int64_t t);

// "#" and six lower-case hexadecimal digits from a colour text such as " #FFAA00FF "; nothing
// unless the trimmed text starts with "#" and six hexadecimal digits. Never fails.
std::optional<std::string> css_color(std::string_view text);

// The starts of one repeating rule from its first start `first_s`, in ascending order, up to
// `until_s` (inclusive): frequency 1 daily, 2 weekly, 3 monthly, 4 yearly (anything else gives
// nothing), every `interval` steps (below 1 counts as 1), at most `count` starts when given.
// Steps run on the local wall clock from the first start's reading; a month without its day of
// the month, a skipped local time or a step beyond the calendar's range gives nothing and does
// not count. At most 5,000 steps. Never fails.
std::vector<std::int64_t> expand(std::int64_t first_s, std::int64_t frequency, std::int64_t interval,
                                 std::optional<std::int64_t> count, std::int64_t until_s);

// The weekly windows of Calendar occurrences sorted by start: one group "calendar://<id>" per
// calendar, one window per ISO week ("calendar://<id>/<yyyyww>", "Calendar: <name> · week of
// <d Mon yyyy>"), one line per occurrence, e.g. "Tue 9 Jun 2026 14:00–15:00 · Dentist · at Main
// Street Clinic · Bring the forms". Groups come in ascending calendar id. The daily brief reads
// these lines back, so their form is fixed. Never fails.
std::vector<connectors::Group> week_windows(const std::vector<CalEvent>& occurrences);

}  // namespace calendar
