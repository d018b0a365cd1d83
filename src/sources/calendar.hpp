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
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors.hpp"
#include "connectors/appdb.hpp"
#include "error.hpp"

namespace calendar {

using connectors::appdb::SharedText;

// How much of a text the readers keep, as the page and the windows show it; a longer one ends in
// "…". Titles, calendar and list names and locations fill a line; notes what the calendar's rail
// shows of them (the windows' lines show less).
inline constexpr std::size_t kShownTitleBytes = 256;
inline constexpr std::size_t kShownNotesBytes = 1000;

// One event occurrence as the calendar view receives it.
struct CalEvent {
    // The event's row id, "-" and this occurrence's start, e.g. "17-1781006400".
    std::string id;
    // The texts are the event's and its calendar's, shared by every occurrence.
    SharedText title;  // trimmed
    std::int64_t start = 0;
    // The start plus the event's duration, when the event has an end.
    std::optional<std::int64_t> end;
    bool all_day = false;
    // The calendar's title; "Calendar" when the calendar is not found.
    SharedText calendar;
    std::int64_t calendar_id = 0;
    std::optional<std::string> color;    // "#rrggbb"
    std::optional<SharedText> location;  // trimmed, never empty
    std::optional<SharedText> notes;     // trimmed, never empty

    bool operator==(const CalEvent&) const = default;
};

// {"id", "title", "start", "end", "allDay", "calendar", "calendarId", "color", "location",
// "notes"}, absent values as null.
nlohmann::ordered_json to_json(const CalEvent& e);

// One reminder as the calendar view receives it.
struct CalReminder {
    // The store database's index and the row's Z_PK, e.g. "0-42".
    std::string id;
    std::string title;                 // trimmed, cut to `kShownTitleBytes`
    std::optional<std::string> notes;  // trimmed, never empty, cut to `kShownNotesBytes`
    std::optional<std::int64_t> due;
    bool all_day = false;
    bool completed = false;
    // Only for a completed reminder.
    std::optional<std::int64_t> completed_at;
    bool flagged = false;
    // 3 high, 2 medium, 1 low, 0 none.
    std::uint8_t priority = 0;
    // The list's name, shared by every reminder of the list.
    SharedText list;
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
//
// With `from_s`, starts before it are not wanted: a daily or weekly rule without a count then
// begins at a step shortly before `from_s` rather than at its first start, so its 5,000 steps
// count from there and an event that began years ago still shows today. The starts it gives from
// `from_s` on are those it would give without. A rule with a count still counts from its first
// start, since earlier occurrences use up its count.
std::vector<std::int64_t> expand(std::int64_t first_s, std::int64_t frequency, std::int64_t interval,
                                 std::optional<std::int64_t> count, std::int64_t until_s,
                                 std::optional<std::int64_t> from_s = std::nullopt);

// The weekly windows of Calendar occurrences sorted by start: one group "calendar://<id>" per
// calendar, one window per ISO week ("calendar://<id>/<yyyyww>", "Calendar: <name> · week of
// <d Mon yyyy>"), one line per occurrence, e.g. "Tue 9 Jun 2026 14:00–15:00 · Dentist · at Main
// Street Clinic · Bring the forms". Groups come in ascending calendar id. The daily brief reads
// these lines back, so their form is fixed. Never fails.
std::vector<connectors::Group> week_windows(const std::vector<CalEvent>& occurrences);

// ---------------------------------------------------------------------------------------------
// Reading Apple's databases (shared by both readers)
// ---------------------------------------------------------------------------------------------

// Opens an Apple database read-only (5-second busy time-out) and probes it. A failure that means
// a missing permission becomes the Full Disk Access message naming `source` ("Calendar",
// "Reminders"); any other is the database error.
Result<connectors::appdb::Db> open_ro(const std::filesystem::path& path, std::string_view source);

// The table's columns when every name of `required` is among them (exact, case-sensitive);
// otherwise "{source}'s database layout changed ({table}.{column} is missing); Quillet needs an
// update" for the first one missing, so a missing table names its first required column.
Result<std::vector<std::string>> require(connectors::appdb::Db& db, std::string_view source, std::string_view table,
                                         const std::vector<std::string>& required);

// The table's column names in table order; empty when the table does not exist or cannot be
// read. Call it qualified: argument-dependent lookup also finds `connectors::appdb::columns`.
std::vector<std::string> columns(connectors::appdb::Db& db, std::string_view table);

// ---------------------------------------------------------------------------------------------
// Calendar
// ---------------------------------------------------------------------------------------------

// One occurrence: (event row id, start in Unix seconds).
using Occurrence = std::pair<std::int64_t, std::int64_t>;

// Calendar's "Calendar.sqlitedb". Holds only its candidate paths (or the failure that kept it
// from having any); every call opens its own read-only connection and closes it before
// returning, so one value may serve several threads at once.
class CalendarConnector final : public connectors::Connector {
public:
    // The candidates in order of preference; a failure here is what every operation reports.
    explicit CalendarConnector(Result<std::vector<std::filesystem::path>> paths);

    // The home folder joined with "Library/Group Containers/group.com.apple.calendar/
    // Calendar.sqlitedb" and with "Library/Calendars/Calendar.sqlitedb"; fails as `home::dir`
    // does.
    static Result<std::vector<std::filesystem::path>> default_paths();

    // The first candidate that exists, opened and checked, with its CalendarItem columns. The
    // connection closes when the value goes.
    struct Opened {
        connectors::appdb::Db db;
        std::vector<std::string> item_columns;
    };
    Result<Opened> open() const;

    // Every occurrence starting in [from_s, to_s] (both included), repeating events expanded,
    // sorted by start and then title. An event that began before `from_s` is not listed,
    // however long it lasts. Texts are cut as they are read (`kShownTitleBytes`,
    // `kShownNotesBytes`), and the occurrences of one event share them.
    Result<std::vector<CalEvent>> events(std::int64_t from_s, std::int64_t to_s) const;

    // "calendar", "Calendar".
    std::string id() const override;
    std::string name() const override;
    // The first existing candidate's folder and "Calendar.sqlitedb"; nothing when none exists.
    std::optional<connectors::WatchSpec> watch() const override;
    Status check() override;
    // max(ROWID) × 1,000,003 + count + the newest `last_modified`: it changes when events are
    // added, deleted or edited (and falls when they are deleted).
    Result<std::int64_t> cursor() override;
    // One group per calendar over 365 days back and 183 ahead of now; `since` and `people` are
    // not used.
    Result<std::vector<connectors::Group>> collect(std::optional<std::int64_t> since,
                                                   const people::People& people) override;

private:
    Result<std::vector<std::filesystem::path>> paths_;
};

// ---------------------------------------------------------------------------------------------
// Reminders
// ---------------------------------------------------------------------------------------------

// Reminders' store databases ("Data-*.sqlite" in its Stores folder). Holds only the folder's
// path (or the failure that kept it from having one); every call lists the folder and opens each
// store read-only, closing it before returning, so one value may serve several threads at once.
class RemindersConnector final : public connectors::Connector {
public:
    // The Stores folder; a failure here is what every operation reports.
    explicit RemindersConnector(Result<std::filesystem::path> folder);

    // The home folder joined with "Library/Group Containers/group.com.apple.reminders/
    // Container_v1/Stores"; fails as `home::dir` does.
    static Result<std::filesystem::path> default_folder();

    // The store databases, sorted by path: "Reminders has no data on this Mac yet." when the
    // folder is missing or holds none, the Full Disk Access message when it cannot be listed.
    Result<std::vector<std::filesystem::path>> databases() const;

    // Every reminder of every store, stores in order and rows as SQLite returns them; the first
    // failure fails the whole read.
    Result<std::vector<CalReminder>> all() const;

    // "reminders", "Reminders".
    std::string id() const override;
    std::string name() const override;
    // The Stores folder and "Data-".
    std::optional<connectors::WatchSpec> watch() const override;
    Status check() override;
    // Per store max(Z_PK) × 1,000,003 + count + completed + the newest modification, summed over
    // the stores with 64-bit wrapping: it changes when reminders are added, removed, completed or
    // edited.
    Result<std::int64_t> cursor() override;
    // One group per list ("reminders://<index>-<list>") with an "open" window and a "done"
    // window of what was completed in the last 90 days; `since` and `people` are not used.
    Result<std::vector<connectors::Group>> collect(std::optional<std::int64_t> since,
                                                   const people::People& people) override;

private:
    Result<std::filesystem::path> folder_;
};

// Cached occurrences from OccurrenceCache whose time lies in [lo_s, hi_s], in row order; nothing
// when the cache cannot be used or holds no such occurrence. Floating times are not converted.
std::optional<std::vector<Occurrence>> occurrence_cache(connectors::appdb::Db& db, std::int64_t lo_s,
                                                        std::int64_t hi_s);

// The occurrences of every rule in Recurrence whose event is in `event_starts` (row id → first
// start), from `from_s` to `to_s`, less the exception dates; nothing when Recurrence cannot be
// used. An empty table gives an empty list.
std::optional<std::vector<Occurrence>> recurrence_rules(connectors::appdb::Db& db,
                                                        const std::map<std::int64_t, std::int64_t>& event_starts,
                                                        std::int64_t from_s, std::int64_t to_s);

// Number of rules per frequency (null as -1), for the log; empty when it cannot be read.
std::map<std::int64_t, std::int64_t> frequency_counts(connectors::appdb::Db& db);

}  // namespace calendar
