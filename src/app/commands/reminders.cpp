// The reminder commands: a to-do from the Add to Reminders dialog, a promise turned into a
// reminder, the two-way sync and its automatic mode, and ticking an item from the calendar page.
// Reminders is driven through the fixed scripts of `reminders`; the item's texts and id reach
// them only as arguments.
#include <array>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "commands/table.hpp"
#include "db.hpp"
#include "db/sql.hpp"
#include "logging.hpp"
#include "reminders.hpp"
#include "runtime.hpp"
#include "timefmt.hpp"
#include "unicode.hpp"

namespace commands {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kItemScheme = "x-apple-reminder://";
constexpr std::size_t kUuidLength = 36;

// Runs `fn` on a blocking thread without the store, and waits for it.
template <class F>
auto on_blocking_thread(AppState& state, F fn) -> decltype(fn()) {
    return state.runtime->spawn_blocking(std::move(fn)).get();
}

// Fixed-width decimal digits at `text[at, at + n)`.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t n) {
    if (at + n > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        const char ch = text[i];
        if (ch < '0' || ch > '9') return std::nullopt;
        value = value * 10 + (ch - '0');
    }
    return value;
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in(int year, int month) {
    static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

struct WallTime {
    int year = 0, month = 0, day = 0, hour = 9, minute = 0;
};

// "YYYY-MM-DD", or with `with_time` "YYYY-MM-DDTHH:MM", naming a real day and time.
std::optional<WallTime> read_wall_time(std::string_view text, bool with_time) {
    if (text.size() != (with_time ? 16u : 10u) || text[4] != '-' || text[7] != '-') return std::nullopt;
    WallTime w;
    const auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
    if (!y || !mo || !d) return std::nullopt;
    w.year = *y;
    w.month = *mo;
    w.day = *d;
    if (w.month < 1 || w.month > 12 || w.day < 1 || w.day > days_in(w.year, w.month)) return std::nullopt;
    if (with_time) {
        if (text[10] != 'T' || text[13] != ':') return std::nullopt;
        const auto h = digits(text, 11, 2), mi = digits(text, 14, 2);
        if (!h || !mi || *h > 23 || *mi > 59) return std::nullopt;
        w.hour = *h;
        w.minute = *mi;
    }
    return w;
}

// The due instant of a draft's due text: none for no text or a local time that does not exist
// (the spring clock change); the earlier instant of a repeated one.
Result<std::optional<std::int64_t>> due_instant(const std::optional<std::string>& due) {
    if (!due) return std::optional<std::int64_t>();
    const std::string text = unicode::trim(*due);
    if (text.empty()) return std::optional<std::int64_t>();
    std::optional<WallTime> wall;
    if (text.size() == 10) {
        wall = read_wall_time(text, false);
    } else {
        // Seconds or a zone mark after the minutes are dropped, never half a character.
        const bool cut = text.size() > 16 && (static_cast<unsigned char>(text[16]) & 0xC0) != 0x80;
        wall = read_wall_time(cut ? std::string_view(text).substr(0, 16) : std::string_view(text), true);
    }
    if (!wall) return error::Error::other("not a date: " + text);
    return timefmt::from_local(wall->year, wall->month, wall->day, wall->hour, wall->minute, 0);
}

// "x-apple-reminder://" and a UUID of hex digits in either case.
bool is_item_id(std::string_view id) {
    if (id.size() != kItemScheme.size() + kUuidLength || !id.starts_with(kItemScheme)) return false;
    const std::string_view uuid = id.substr(kItemScheme.size());
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const char ch = uuid[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (ch != '-') return false;
        } else if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'))) {
            return false;
        }
    }
    return true;
}

table::Reply report(Result<reminders::SyncReport> r) {
    if (!r) return r.take_error();
    return r->to_json();
}

}  // namespace

namespace bodies {

Reply add_reminder(Call& c) {
    QL_ARG(reminder, c.args.record("reminder", ReminderDraft::from_json));
    QL_ARG(due, due_instant(reminder.due));
    const std::string notes = reminder.notes.value_or(std::string());
    auto id = on_blocking_thread(c.state, [&] { return reminders::add(reminder.title, notes, due); });
    if (!id) return id.take_error();
    return Json(*id);
}

Reply promise_to_reminder(Call& c) {
    QL_ARG(id, c.args.integer("id"));
    // Reminders is driven inside the store step, so two requests never make two reminders.
    auto made = with_reader<std::string>(c.state, [&](db::Connection& conn) { return reminders::add_fact(conn, id); });
    if (!made) return made.take_error();
    return Json(*made);
}

Reply sync_reminders(Call& c) {
    return report(with_reader<reminders::SyncReport>(c.state, [](db::Connection& conn) { return reminders::sync(conn); }));
}

Reply set_reminders_auto(Call& c) {
    QL_ARG(on, c.args.boolean("on"));
    return report(with_reader<reminders::SyncReport>(c.state, [&](db::Connection& conn) -> Result<reminders::SyncReport> {
        auto before = db::get_meta(conn, "reminders_auto");
        if (!before) return before.take_error();
        QL_TRY(db::set_meta(conn, "reminders_auto", on ? "1" : "0"));
        if (!on) return reminders::SyncReport{};
        auto synced = reminders::sync(conn);
        if (!synced) {
            // The page puts its box back when switching on fails; the stored choice goes back with
            // it, so the next visit and the extractor's syncs see the same choice as the page. A key
            // that was never written read as off, and "0" reads the same.
            auto restored = db::set_meta(conn, "reminders_auto", before->value_or("0"));
            if (!restored) logging::get("commands")->warn("reminders_auto not put back: {}", restored.error().display());
        }
        return synced;
    }));
}

Reply reminders_auto(Call& c) {
    auto on = with_reader<bool>(c.state, [](db::Connection& conn) -> Result<bool> {
        auto value = db::get_meta(conn, "reminders_auto");
        return value && *value && **value == "1";
    });
    return Json(on && *on);
}

Reply set_reminder_completed(Call& c) {
    QL_ARG(apple_id, c.args.text("appleId"));
    QL_ARG(completed, c.args.boolean("completed"));
    if (!is_item_id(apple_id)) {
        return error::Error::other("That reminder can't be changed from Quillet; tick it in Reminders.");
    }
    const Status changed = on_blocking_thread(c.state, [&] { return reminders::set_completed(apple_id, completed); });
    if (!changed) return changed.error();
    auto done = with_reader<bool>(c.state, [&](db::Connection& conn) -> Result<bool> {
        auto stmt = db::detail::cached(
            conn, completed ? "UPDATE facts SET status = 'done', resolved_by = 'reminders', resolved_at = "
                              "strftime('%s','now') WHERE reminder_id = ?1 AND status = 'open'"
                            : "UPDATE facts SET status = 'open', resolved_by = NULL, resolved_at = NULL WHERE "
                              "reminder_id = ?1 AND status = 'done'");
        if (!stmt) return stmt.take_error();
        stmt->bind(1, std::string_view(apple_id));
        QL_TRY(stmt->run());
        return true;
    });
    if (!done) return done.take_error();
    return Json(nullptr);
}

}  // namespace bodies
}  // namespace commands
