// The Calendar reader: "Calendar.sqlitedb" read into event occurrences and weekly windows.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "calendar.hpp"
#include "calendar/internal.hpp"
#include "clocks.hpp"
#include "connectors/imessage.hpp"
#include "home.hpp"
#include "words.hpp"

namespace calendar {

namespace {

namespace fs = std::filesystem;
using connectors::appdb::Db;
using connectors::appdb::Stmt;

// Passed to every error and warning as the source name shown to the user.
constexpr const char* kSource = "Calendar";
// The name prefix given to WatchSpec, together with the folder of the database that was found.
constexpr const char* kFilePrefix = "Calendar.sqlitedb";
// collect() reads from this far before now up to kCollectAhead_s after it.
constexpr std::int64_t kCollectBack_s = 31'536'000;   // 365 days
constexpr std::int64_t kCollectAhead_s = 15'811'200;  // 183 days

// Uses the error_code overload, so a path that cannot be examined, for example for lack of
// permission, counts as absent instead of throwing.
bool file_exists(const fs::path& p) {
    std::error_code ec;
    const auto status = fs::status(p, ec);
    return !ec && fs::exists(status);
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The column by its own name when the table has it, else the stand-in expression.
std::string column_or(const std::vector<std::string>& names, const std::string& name, const char* fallback) {
    return contains(names, name) ? name : fallback;
}

// A text as the page and the windows show it, trimmed, or nothing when that is empty.
Result<std::optional<SharedText>> shown_or_none(const Stmt& row, int col, std::size_t limit_bytes) {
    // A NULL column comes back as an empty inner optional and passes through unchanged. Only
    // present-but-empty text is turned into none here.
    auto text = row.shown_text(col, limit_bytes);
    if (!text) return text.take_error();
    if (*text && (*text)->empty()) return std::optional<SharedText>();
    return std::move(*text);
}

// A change marker that SQLite computed as a real because its integer sum overflowed: still a
// value that changes with the file, clamped into 64 bits.
std::int64_t saturate(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// One Calendar row, keyed by its ROWID in events(). Every occurrence in that calendar shares this
// title and colour.
struct CalendarInfo {
    SharedText title;
    std::optional<std::string> color;  // "#rrggbb"
};

}  // namespace

namespace detail {

// `__builtin_add_overflow` reports overflow instead of invoking undefined behaviour. Overflow
// needs a and b of the same sign, so b's sign picks the end: max + 1 gives max, min + (-1) gives
// min.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (!__builtin_add_overflow(a, b, &out)) return out;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// A difference overflows upward only when b is negative, for example max - (-1), and downward only
// when b is positive.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (!__builtin_sub_overflow(a, b, &out)) return out;
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// The checks run in order: NULL as 0, then the column as an integer, then as a real clamped by
// saturate. Only when the real read also fails does the error reach the caller.
Result<std::int64_t> marker_value(const Stmt& row, int col) {
    if (row.is_null(col)) return std::int64_t{0};
    if (auto whole = row.int64(col)) return *whole;
    auto real = row.real(col);
    if (!real) return real.take_error();
    return saturate(*real);
}

}  // namespace detail

// The candidate list, or the error from building it, is kept as given. open() and watch() report
// or skip that error on each call.
CalendarConnector::CalendarConnector(Result<std::vector<fs::path>> paths) : paths_(std::move(paths)) {}

// The two candidate locations are in order of preference: open() and watch() both use the first
// that exists.
Result<std::vector<fs::path>> CalendarConnector::default_paths() {
    auto home = home::dir();
    if (!home) return home.take_error();
    return std::vector<fs::path>{*home / "Library/Group Containers/group.com.apple.calendar/Calendar.sqlitedb",
                                 *home / "Library/Calendars/Calendar.sqlitedb"};
}

std::string CalendarConnector::id() const { return "calendar"; }
std::string CalendarConnector::name() const { return kSource; }

// Gives nothing when the paths could not be built or neither file exists yet.
std::optional<connectors::WatchSpec> CalendarConnector::watch() const {
    if (!paths_) return std::nullopt;
    for (const fs::path& p : *paths_) {
        if (file_exists(p)) return connectors::WatchSpec{p.parent_path(), kFilePrefix};
    }
    return std::nullopt;
}

// Only the first existing file is opened; if it fails to open or lacks the required columns, the
// later path is not tried.
Result<CalendarConnector::Opened> CalendarConnector::open() const {
    if (!paths_) return paths_.error();
    for (const fs::path& p : *paths_) {
        if (!file_exists(p)) continue;
        auto db = open_ro(p, kSource);
        if (!db) return db.take_error();
        auto item_columns = require(*db, kSource, "CalendarItem", {"ROWID", "summary", "start_date", "calendar_id"});
        if (!item_columns) return item_columns.take_error();
        auto calendar_columns = require(*db, kSource, "Calendar", {"ROWID", "title"});
        if (!calendar_columns) return calendar_columns.take_error();
        return Opened{std::move(*db), std::move(*item_columns)};
    }
    // No database anywhere: a folder we may not list may be hiding one.
    for (const fs::path& p : *paths_) {
        std::error_code ec;
        fs::directory_iterator listing(p.parent_path(), ec);
        // An absent folder just means there is no data. Any other listing error is logged and
        // reported as the Full Disk Access message instead.
        if (ec && ec != std::errc::no_such_file_or_directory) {
            detail::log()->warn("{}: cannot list {}: {}", kSource, p.parent_path().string(), ec.message());
            return error::Error::other(imessage::full_disk_access_message(kSource));
        }
    }
    return error::Error::other(words::here("Calendar has no data on this Mac yet."));
}

// Reads every calendar, then the locations, then the kept CalendarItem rows into `records`. Next
// come the base starts in [from_s, to_s], then add_repeats for the recurring ones. Last, each
// occurrence becomes a CalEvent that points at its record's and calendar's shared texts.
Result<std::vector<CalEvent>> CalendarConnector::events(std::int64_t from_s, std::int64_t to_s) const {
    auto opened = open();
    if (!opened) return opened.take_error();
    Db& db = opened->db;
    const std::vector<std::string>& item_columns = opened->item_columns;

    // A row that cannot be read costs that row only; SQLite's own failures still end the read.
    connectors::appdb::SkippedRows skipped;
    // Turns a row reader that may fail into a callback that always succeeds. Each failure is
    // counted in `skipped` and the read moves on to the next row.
    const auto skipping = [&skipped](auto read) {
        return [&skipped, read](const Stmt& row) -> Status {
            if (auto ok = read(row); !ok) skipped.add(ok.error());
            return {};
        };
    };

    std::unordered_map<std::int64_t, CalendarInfo> calendars;
    // A missing color column is replaced by a NULL constant so the title and colour stay at
    // indices 1 and 2.
    const std::string color = contains(calendar::columns(db, "Calendar"), "color") ? "color" : "NULL";
    QL_TRY(db.each("SELECT ROWID, COALESCE(title, 'Calendar'), " + color + " FROM Calendar",
                   skipping([&](const Stmt& row) -> Status {
                       auto rowid = row.int64(0);
                       if (!rowid) return rowid.take_error();
                       // Never NULL: the statement puts "Calendar" in its place.
                       auto title = row.shown_text(1, kShownTitleBytes, false);
                       if (!title) return title.take_error();
                       if (!*title) return row.type_failure(1, "text");
                       auto colour = row.optional_text(2, 64);
                       if (!colour) return colour.take_error();
                       // A duplicated ROWID keeps the last row read. A colour that css_color
                       // rejects is stored as none.
                       calendars[*rowid] = CalendarInfo{std::move(**title), *colour ? css_color(**colour) : std::nullopt};
                       return {};
                   })));

    std::unordered_map<std::int64_t, std::optional<SharedText>> locations;
    // Locations are read only when items can point at them and the Location table exists and lists
    // its columns. Otherwise `locations` stays empty and no event gets a location.
    if (contains(item_columns, "location_id") && !calendar::columns(db, "Location").empty()) {
        QL_TRY(db.each("SELECT ROWID, COALESCE(NULLIF(title, ''), address, '') FROM Location",
                       skipping([&](const Stmt& row) -> Status {
                           auto rowid = row.int64(0);
                           if (!rowid) return rowid.take_error();
                           auto text = shown_or_none(row, 1, kShownTitleBytes);
                           if (!text) return text.take_error();
                           locations[*rowid] = std::move(*text);
                           return {};
                       })));
    }

    // Each optional column is swapped for a constant ("NULL", or "0" for all_day) so the reader
    // can use fixed indices 0 to 8 whatever the table's layout.
    const std::string sql = "SELECT ROWID, COALESCE(summary, ''), start_date, " +
                            column_or(item_columns, "end_date", "NULL") + ", " +
                            column_or(item_columns, "all_day", "0") + ", calendar_id, " +
                            column_or(item_columns, "description", "NULL") + ", " +
                            column_or(item_columns, "location_id", "NULL") + ", " +
                            column_or(item_columns, "start_tz", "NULL") +
                            "\n             FROM CalendarItem WHERE start_date IS NOT NULL" +
                            (contains(item_columns, "hidden") ? " AND COALESCE(hidden, 0) = 0" : "");
    // An ordered map, so later loops visit events by ascending ROWID.
    std::map<std::int64_t, detail::EventRecord> records;
    const auto read_event = [&](const Stmt& row) -> Status {
        auto rowid = row.int64(0);
        if (!rowid) return rowid.take_error();
        auto title = shown_or_none(row, 1, kShownTitleBytes);
        if (!title) return title.take_error();
        const std::optional<std::int64_t> start = row.apple_time(2);
        const std::optional<std::int64_t> end = row.apple_time(3);
        auto all_day = row.optional_int64(4);
        if (!all_day) return all_day.take_error();
        auto calendar_id = row.optional_int64(5);
        if (!calendar_id) return calendar_id.take_error();
        auto description = shown_or_none(row, 6, kShownNotesBytes);
        if (!description) return description.take_error();
        auto location_id = row.optional_int64(7);
        if (!location_id) return location_id.take_error();
        // A time zone that is not text counts as none.
        auto start_tz = row.optional_text(8, 64);
        const bool floating = start_tz && *start_tz && **start_tz == "_float";

        // An event with no readable start, no calendar id, or an empty title is dropped silently;
        // it does not count as a skipped row.
        if (!start || !*calendar_id || !*title) return {};
        detail::EventRecord record;
        record.title = std::move(**title);
        record.floating = floating;
        record.start = floating ? unfloat(*start) : *start;
        record.has_end = end.has_value();
        // Both times as read, before the floating conversion; a negative length is none.
        if (end) record.duration = std::max<std::int64_t>(detail::saturating_sub(*end, *start), 0);
        // Only an all_day value of exactly 1 marks an all-day event; NULL and other values do not.
        record.all_day = *all_day == 1;
        record.calendar_id = **calendar_id;
        record.notes = std::move(*description);
        record.location_id = *location_id;
        records[*rowid] = std::move(record);
        return {};
    };
    QL_TRY(db.each(sql, skipping(read_event)));
    if (skipped.count > 0) detail::log()->warn("Calendar: {}", skipped.summary("calendar, location or event rows"));

    std::set<Occurrence> occurrences;
    for (const auto& [rowid, record] : records) {
        // Both ends of the range are inclusive. `std::set` drops an occurrence with the same rowid
        // and start if add_repeats adds it again.
        if (record.start >= from_s && record.start <= to_s) occurrences.emplace(rowid, record.start);
    }
    detail::add_repeats(db, records, from_s, to_s, occurrences);

    // Every occurrence shares its event's and its calendar's texts; none holds a copy.
    const SharedText unknown_calendar("Calendar");
    std::vector<CalEvent> out;
    out.reserve(occurrences.size());
    for (const auto& [rowid, start] : occurrences) {
        const detail::EventRecord& record = records.at(rowid);
        CalEvent e;
        // Includes the start so every occurrence of a repeating event gets its own id, such as
        // "42-1700000000".
        e.id = std::to_string(rowid) + "-" + std::to_string(start);
        e.title = record.title;
        e.start = start;
        // The end is rebuilt from this occurrence's own start, so every repeat keeps the event's
        // length. An event without an end leaves `end` empty.
        if (record.has_end) e.end = detail::saturating_add(start, record.duration);
        e.all_day = record.all_day;
        e.calendar_id = record.calendar_id;
        if (auto cal = calendars.find(record.calendar_id); cal != calendars.end()) {
            e.calendar = cal->second.title;
            e.color = cal->second.color;
        } else {
            // An event whose calendar row is missing or was skipped shows the title "Calendar" and
            // has no colour.
            e.calendar = unknown_calendar;
        }
        if (record.location_id) {
            if (auto loc = locations.find(*record.location_id); loc != locations.end()) e.location = loc->second;
        }
        e.notes = record.notes;
        out.push_back(std::move(e));
    }
    // `occurrences` is ordered by rowid then start, so a stable sort by start then title keeps
    // that order among full ties.
    std::stable_sort(out.begin(), out.end(), [](const CalEvent& a, const CalEvent& b) {
        if (a.start != b.start) return a.start < b.start;
        return a.title.str() < b.title.str();
    });

    detail::log()->info("calendar: {} occurrences between {} and {}", out.size(), connectors::fmt_time(from_s, "%F"),
                        connectors::fmt_time(to_s, "%F"));
    return out;
}

Status CalendarConnector::check() {
    auto opened = open();
    if (!opened) return opened.take_error();
    return {};
}

// Builds one number from the largest ROWID, the row count and, when the column exists, the latest
// last_modified. SQLite does the arithmetic. If its integer sum overflows, the result is a real
// that marker_value clamps into 64 bits.
Result<std::int64_t> CalendarConnector::cursor() {
    auto opened = open();
    if (!opened) return opened.take_error();
    const std::string changed = contains(opened->item_columns, "last_modified")
                                    ? "COALESCE(CAST(max(last_modified) AS INTEGER), 0)"
                                    : "0";
    std::int64_t marker = 0;
    QL_TRY(opened->db.each("SELECT COALESCE(max(ROWID), 0) * 1000003 + count(*) + " + changed + " FROM CalendarItem",
                           [&](const Stmt& row) -> Status {
                               auto value = detail::marker_value(row, 0);
                               if (!value) return value.take_error();
                               marker = *value;
                               return {};
                           }));
    return marker;
}

// Ignores both arguments: it reads occurrences from 365 days before now to 183 days after, with
// saturating bounds. It then passes all of them to week_windows.
Result<std::vector<connectors::Group>> CalendarConnector::collect(std::optional<std::int64_t>, const people::People&) {
    const std::int64_t now = clocks::get().now_s();
    auto occurrences =
        events(detail::saturating_sub(now, kCollectBack_s), detail::saturating_add(now, kCollectAhead_s));
    if (!occurrences) return occurrences.take_error();
    return week_windows(*occurrences);
}

}  // namespace calendar
