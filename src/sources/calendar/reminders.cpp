// The Reminders reader: the store databases read into reminders and per-list windows.
#include <algorithm>
#include <map>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "calendar.hpp"
#include "calendar/internal.hpp"
#include "clocks.hpp"
#include "connectors/imessage.hpp"
#include "home.hpp"
#include "unicode.hpp"
#include "words.hpp"

namespace calendar {

namespace {

namespace fs = std::filesystem;
using connectors::appdb::Db;
using connectors::appdb::Stmt;

constexpr const char* kSource = "Reminders";
// Reported when the Stores folder is absent or holds no Data-*.sqlite file.
constexpr const char* kNoData = "Reminders has no data on this Mac yet.";
constexpr const char* kTable = "ZREMCDREMINDER";
// A completed reminder is listed only if its completion is at most this far before now.
constexpr std::int64_t kDoneRecently_s = 7'776'000;  // 90 days
// Bytes kept of a reminder's notes once squashed onto one line.
constexpr std::size_t kMaxNotesBytes = 160;
// Byte limit of each window's text; list_window builds and cuts to it.
constexpr std::size_t kMaxWindowBytes = 3200;

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A CloudKit identifier in the 8-4-4-4-12 hexadecimal form.
bool is_uuid(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? id[i] != '-' : !is_hex_digit(id[i])) return false;
    }
    return true;
}

// Apple's priorities 1-4 are high, 5 medium, 6-9 low.
std::uint8_t priority_of(std::int64_t apple) {
    // Maps to 3 for high, 2 for medium and 1 for low. 0 and any value outside 1 to 9 give 0.
    if (apple >= 1 && apple <= 4) return 3;
    if (apple == 5) return 2;
    if (apple >= 6 && apple <= 9) return 1;
    return 0;
}

// Column indices follow the SELECT in RemindersConnector::all(). `index` is the store's position
// in the sorted store list. It prefixes both the id and the list key, so the same Z_PK in two
// stores stays apart: "0-15" and "1-15".
Result<CalReminder> read_reminder(const Stmt& row, std::size_t index, const std::map<std::int64_t, SharedText>& lists,
                                  const SharedText& no_list, std::int64_t now_s) {
    auto pk = row.int64(0);
    if (!pk) return pk.take_error();
    auto title = row.shown_text(1, kShownTitleBytes);
    if (!title) return title.take_error();
    // A title that is not text fails the row, so all() counts it as skipped.
    if (!*title) return row.type_failure(1, "text");
    auto notes = row.shown_text(2, kShownNotesBytes);
    if (!notes) return notes.take_error();
    auto completed = row.int64(4);
    if (!completed) return completed.take_error();
    auto list = row.optional_int64(6);
    if (!list) return list.take_error();
    auto all_day = row.optional_int64(7);
    if (!all_day) return all_day.take_error();
    auto flagged = row.optional_int64(8);
    if (!flagged) return flagged.take_error();
    auto priority = row.optional_int64(9);
    if (!priority) return priority.take_error();
    auto cloud_id = row.optional_text(10, 256);
    if (!cloud_id) return cloud_id.take_error();

    CalReminder r;
    r.id = std::to_string(index) + "-" + std::to_string(*pk);
    r.title = (*title)->str();
    if (*notes && !(*notes)->empty()) r.notes = (*notes)->str();
    r.all_day = all_day->value_or(0) == 1;
    r.due = row.apple_time(3);
    // An all-day reminder's due time is a wall-clock reading.
    if (r.due && r.all_day) r.due = unfloat(*r.due);
    r.completed = *completed == 1;
    // A completion date is read only for a reminder marked completed; otherwise completed_at stays
    // empty.
    if (r.completed) r.completed_at = row.apple_time(5);
    // A completion before 1970 or after tomorrow comes from a damaged row; taken as it is it would
    // keep the reminder "done recently" for centuries and date its list there.
    if (r.completed_at && !connectors::appdb::plausible_message_time(*r.completed_at, now_s)) r.completed_at.reset();
    r.flagged = flagged->value_or(0) == 1;
    r.priority = priority_of(priority->value_or(0));
    const std::int64_t list_id = list->value_or(0);
    const auto name = lists.find(list_id);
    // A reminder with no list, or whose list row is missing or skipped, falls under the list named
    // "Reminders".
    r.list = name != lists.end() ? name->second : no_list;
    if (*cloud_id) {
        std::string id = unicode::trim(**cloud_id);
        if (is_uuid(id)) r.apple_id = "x-apple-reminder://" + id;
    }
    // A missing list uses id 0, so all such reminders in one store share the key "<index>-0".
    r.list_key = std::to_string(index) + "-" + std::to_string(list_id);
    return r;
}

// One list while its windows are built.
struct ListLines {
    SharedText name;
    std::vector<std::string> open;
    std::vector<std::string> done;
    // Begins at 0. collect() raises it to the latest capped due time or recent completion, and
    // uses now in its place while it is still 0.
    std::int64_t time = 0;
};

connectors::Window list_window(const std::string& key, const std::string& suffix, const std::string& title,
                               const std::vector<std::string>& lines, std::int64_t ts) {
    // Built only as far as the window keeps.
    std::string text;
    for (const std::string& line : lines) detail::append_line(text, line, kMaxWindowBytes);
    // The window's count is lines.size(), every line, even those the byte cut dropped.
    return connectors::Window{key + "/" + suffix, title, connectors::truncate(text, kMaxWindowBytes), ts, lines.size()};
}

}  // namespace

// The folder, or the error from finding it, is kept as given; databases() and watch() return that
// error or nothing.
RemindersConnector::RemindersConnector(Result<fs::path> folder) : folder_(std::move(folder)) {}

Result<fs::path> RemindersConnector::default_folder() {
    auto home = home::dir();
    if (!home) return home.take_error();
    return *home / "Library/Group Containers/group.com.apple.reminders/Container_v1/Stores";
}

std::string RemindersConnector::id() const { return "reminders"; }
std::string RemindersConnector::name() const { return kSource; }

// The folder is watched whether or not it exists yet, for files named with the "Data-" prefix.
std::optional<connectors::WatchSpec> RemindersConnector::watch() const {
    if (!folder_) return std::nullopt;
    return connectors::WatchSpec{*folder_, "Data-"};
}

Result<std::vector<fs::path>> RemindersConnector::databases() const {
    if (!folder_) return folder_.error();
    std::error_code ec;
    fs::directory_iterator it(*folder_, ec);
    if (ec) {
        // A missing folder counts as "no data". Any other error is logged and reported as the Full
        // Disk Access message.
        if (ec == std::errc::no_such_file_or_directory) return error::Error::other(words::here(kNoData));
        detail::log()->warn("{}: cannot list {}: {}", kSource, folder_->string(), ec.message());
        return error::Error::other(imessage::full_disk_access_message(kSource));
    }
    std::vector<fs::path> stores;
    // An error while stepping sets `ec` and ends the loop; the stores found so far are kept.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.filename().string().rfind("Data-", 0) == 0 && p.extension() == ".sqlite") stores.push_back(p);
    }
    if (stores.empty()) return error::Error::other(words::here(kNoData));
    // Sorted so each store keeps the same index from call to call, and with it the same reminder
    // ids and list keys.
    std::sort(stores.begin(), stores.end());
    return stores;
}

// Any store that cannot be opened or lacks Z_PK, ZTITLE or ZCOMPLETED fails the whole call. Rows
// that fail to read are only counted.
Result<std::vector<CalReminder>> RemindersConnector::all() const {
    auto stores = databases();
    if (!stores) return stores.take_error();
    std::vector<CalReminder> reminders;
    const std::int64_t now = clocks::get().now_s();
    // A row that cannot be read costs that row only; SQLite's own failures still end the read.
    connectors::appdb::SkippedRows skipped;
    const SharedText no_list(kSource);
    for (std::size_t index = 0; index < stores->size(); ++index) {
        auto db = open_ro((*stores)[index], kSource);
        if (!db) return db.take_error();
        auto names = require(*db, kSource, kTable, {"Z_PK", "ZTITLE", "ZCOMPLETED"});
        if (!names) return names.take_error();

        // Each list's name is cut once and shared by its reminders.
        std::map<std::int64_t, SharedText> lists;
        // The list table is optional. Without it every reminder in the store takes the "Reminders"
        // name.
        if (!calendar::columns(*db, "ZREMCDBASELIST").empty()) {
            QL_TRY(db->each("SELECT Z_PK, COALESCE(ZNAME, 'Reminders') FROM ZREMCDBASELIST", [&](const Stmt& row) -> Status {
                auto pk = row.int64(0);
                auto name = row.shown_text(1, kShownTitleBytes, false);
                // A list row with an unreadable key or name is counted and skipped, and the read
                // goes on.
                if (!pk || !name) {
                    skipped.add(!pk ? pk.error() : name.error());
                    return {};
                }
                if (!*name) return {};  // never: the statement puts a name in its place
                lists[*pk] = std::move(**name);
                return {};
            }));
        }

        // A missing optional column is read as NULL, so read_reminder can rely on fixed indices 0
        // to 10.
        auto item = [&](const char* column) { return contains(*names, column) ? std::string(column) : std::string("NULL"); };
        const std::string sql = "SELECT Z_PK, ZTITLE, " + item("ZNOTES") + ", " + item("ZDUEDATE") +
                                ", COALESCE(ZCOMPLETED, 0), " + item("ZCOMPLETIONDATE") + ", " + item("ZLIST") + ", " +
                                item("ZALLDAY") + ", " + item("ZFLAGGED") + ", " + item("ZPRIORITY") + ", " +
                                item("ZCKIDENTIFIER") + "\n             FROM " + kTable +
                                // Not trim(ZTITLE) <> '': that copies every title whole.
                                " WHERE ZTITLE IS NOT NULL AND ZTITLE GLOB '*[^ ]*'" +
                                (contains(*names, "ZMARKEDFORDELETION") ? " AND COALESCE(ZMARKEDFORDELETION, 0) = 0" : "");
        QL_TRY(db->each(sql, [&](const Stmt& row) -> Status {
            auto reminder = read_reminder(row, index, lists, no_list, now);
            if (!reminder) {
                skipped.add(reminder.error());
                return {};
            }
            // SQL's trim takes only spaces; a title of other white space is no title either.
            if (!reminder->title.empty()) reminders.push_back(std::move(*reminder));
            return {};
        }));
    }
    // One warning covers every store's skipped list and reminder rows.
    if (skipped.count > 0) detail::log()->warn("Reminders: {}", skipped.summary("reminder or list rows"));
    return reminders;
}

Status RemindersConnector::check() {
    auto stores = databases();
    if (!stores) return stores.take_error();
    for (const fs::path& store : *stores) {
        auto db = open_ro(store, kSource);
        if (!db) return db.take_error();
        auto names = require(*db, kSource, kTable, {"Z_PK", "ZTITLE", "ZCOMPLETED"});
        if (!names) return names.take_error();
    }
    return {};
}

// Adds one marker per store, from the largest Z_PK, the count, the number completed and, when
// present, the latest ZLASTMODIFIEDDATE. Completing or modifying a reminder therefore changes the
// result too.
Result<std::int64_t> RemindersConnector::cursor() {
    auto stores = databases();
    if (!stores) return stores.take_error();
    // Summed with wrapping, as unsigned: signed overflow would be undefined.
    std::uint64_t marker = 0;
    for (const fs::path& store : *stores) {
        auto db = open_ro(store, kSource);
        if (!db) return db.take_error();
        const std::string changed = contains(calendar::columns(*db, kTable), "ZLASTMODIFIEDDATE")
                                        ? "COALESCE(CAST(max(ZLASTMODIFIEDDATE) AS INTEGER), 0)"
                                        : "0";
        QL_TRY(db->each("SELECT COALESCE(max(Z_PK), 0) * 1000003 + count(*) + COALESCE(sum(ZCOMPLETED), 0) + " + changed +
                            " FROM " + kTable,
                        [&](const Stmt& row) -> Status {
                            // A NULL result adds nothing to the sum.
                            if (row.is_null(0)) return {};
                            auto value = detail::marker_value(row, 0);
                            if (!value) return value.take_error();
                            marker += static_cast<std::uint64_t>(*value);
                            return {};
                        }));
    }
    return static_cast<std::int64_t>(marker);
}

// Groups reminders by list key. Every open reminder gets a line, and a completed one only when its
// completion date is known and within 90 days. Each list then yields an "open" and a "done
// recently" window, for whichever has lines.
Result<std::vector<connectors::Group>> RemindersConnector::collect(std::optional<std::int64_t>, const people::People&) {
    const std::int64_t now = clocks::get().now_s();
    auto reminders = all();
    if (!reminders) return reminders.take_error();

    // By list key, in byte order: "0-10" before "0-2".
    std::map<std::string, ListLines> lists;
    for (const CalReminder& r : *reminders) {
        // The first reminder seen for a key fixes the list's display name.
        auto [it, added] = lists.try_emplace(r.list_key);
        ListLines& list = it->second;
        if (added) list.name = r.list;

        std::string line = r.title;
        if (r.due) {
            line += " (due " + connectors::fmt_time(*r.due, "%a %-d %b %Y") + ")";
            // A due time after now counts as now. A reminder due next week therefore dates its
            // list no later than the present, while a past due time is taken as it is.
            list.time = std::max(list.time, std::min(*r.due, now));
        }
        if (r.notes) {
            line += " \xE2\x80\x94 " + connectors::truncate(detail::squash_spaces(*r.notes), kMaxNotesBytes);  // U+2014
        }
        if (!r.completed) {
            list.open.push_back("- [ ] " + line);
        } else if (r.completed_at && detail::saturating_sub(now, *r.completed_at) <= kDoneRecently_s) {
            list.done.push_back("- [x] " + line + " (done " + connectors::fmt_time(*r.completed_at, "%-d %b") + ")");
            list.time = std::max(list.time, *r.completed_at);
        }
    }

    std::vector<connectors::Group> groups;
    groups.reserve(lists.size());
    for (const auto& [key, list] : lists) {
        connectors::Group group{"reminders://" + key, {}};
        const std::int64_t ts = list.time >= 1 ? list.time : now;
        const std::string title = "Reminders: " + list.name.str() + " \xC2\xB7 ";  // U+00B7
        // A list with neither open nor recent lines still yields a group, with no windows.
        if (!list.open.empty()) group.windows.push_back(list_window(group.key, "open", title + "open", list.open, ts));
        if (!list.done.empty()) {
            group.windows.push_back(list_window(group.key, "done", title + "done recently", list.done, ts));
        }
        groups.push_back(std::move(group));
    }
    return groups;
}

}  // namespace calendar
