/*
 * Mirrors promise facts from the store into a macOS Reminders list through AppleScript run by
 * osascript, and carries completion back. add passes nine script arguments and returns the new
 * reminder's id, which add_fact_locked stores in the fact's reminder_id column; a '-' there marks
 * a link whose reminder has vanished. sync can first create reminders for recent, confident, open
 * promises of the user's own. It then reads the list's open and completed ids and reconciles every
 * linked fact. sync and add_fact both take one process-wide mutex before touching the store or the
 * list.
 */
#include "reminders.hpp"

#include <algorithm>

#include <mutex>

#include "actions.hpp"
#include "clocks.hpp"
#include "connectors.hpp"
#include "db.hpp"
#include "db/sql.hpp"
#include "extraction_settings.hpp"
#include "graph.hpp"
#include "platform/desktop.hpp"
#include "timefmt.hpp"
#include "unicode.hpp"

namespace reminders {

// Arguments by position: title, notes, a "1"/"0" due flag, year, month, day, hour, minute, list
// name. An older-named list is renamed to the list name, and a missing list is created. mk sets
// the day to 1 before the month so a day such as 31 cannot roll the date into the following month.
// The script returns the new reminder's id.
const std::string_view kAddScript =
    "on run argv\n"
    "  set {t, n, hasDue, y, mo, d, h, mi, ln} to argv\n"
    "  tell application \"Reminders\"\n"
    "    if (exists list \"Vantel\") and not (exists list ln) then set name of list \"Vantel\" to ln\n"
    "    if not (exists list ln) then make new list with properties {name:ln}\n"
    "    tell list ln\n"
    "      if hasDue is \"1\" then\n"
    "        set dd to my mk(y, mo, d, h, mi)\n"
    "        set r to make new reminder with properties {name:t, body:n, due date:dd, remind me date:dd}\n"
    "      else\n"
    "        set r to make new reminder with properties {name:t, body:n}\n"
    "      end if\n"
    "    end tell\n"
    "    return id of r\n"
    "  end tell\n"
    "end run\n"
    "on mk(y, mo, d, h, mi)\n"
    "  set x to current date\n"
    "  set day of x to 1\n"
    "  set year of x to (y as integer)\n"
    "  set month of x to (mo as integer)\n"
    "  set day of x to (d as integer)\n"
    "  set hours of x to (h as integer)\n"
    "  set minutes of x to (mi as integer)\n"
    "  set seconds of x to 0\n"
    "  return x\n"
    "end mk";

// Takes a reminder id and "1" or "0", and sets that reminder's completed flag to match.
const std::string_view kCompleteScript =
    "on run argv\n"
    "  set {rid, c} to argv\n"
    "  tell application \"Reminders\" to set completed of reminder id rid to (c is \"1\")\n"
    "end run";

// Prints the open ids, a "--" line, then the completed ids, one per line, or just "missing" when
// the list does not exist even after the same rename step as kAddScript.
const std::string_view kStatusScript =
    "on run argv\n"
    "  set ln to item 1 of argv\n"
    "  tell application \"Reminders\"\n"
    "    if (exists list \"Vantel\") and not (exists list ln) then set name of list \"Vantel\" to ln\n"
    "    if not (exists list ln) then return \"missing\"\n"
    "    set o to id of (reminders of list ln whose completed is false)\n"
    "    set c to id of (reminders of list ln whose completed is true)\n"
    "  end tell\n"
    "  set AppleScript's text item delimiters to linefeed\n"
    "  return (o as text) & linefeed & \"--\" & linefeed & (c as text)\n"
    "end run";

namespace {

// The automatic mode's confidence floor and batch limit.
constexpr double kAutoConfidence = 0.75;
// Bound as the LIMIT of the automatic query, so one sync adds at most this many reminders.
constexpr std::int64_t kAutoBatch = 25;

// Syncs and single additions run one at a time: otherwise two could pick the same promise
// before either stored its link, and make two reminders for it.
std::mutex& sync_mutex() {
    // A function-local static, so both sync and add_fact share this one mutex.
    static std::mutex mu;
    return mu;
}

// The id always binds to ?1 and the text to ?2, so each SQL string must number its placeholders
// that way whatever order they appear in.
Status run_statement(db::Connection& conn, const std::string& sql, std::optional<std::int64_t> id = std::nullopt,
                     std::optional<std::string_view> text = std::nullopt) {
    auto stmt = db::detail::cached(conn, sql);
    if (!stmt) return stmt.take_error();
    if (id) stmt->bind(1, *id);
    if (text) stmt->bind(2, *text);
    return stmt->run();
}

// The caller must hold sync_mutex. A fact already linked to a live reminder returns that id and
// creates nothing, so repeated calls do not duplicate reminders.
Result<std::string> add_fact_locked(db::Connection& conn, std::int64_t fact_id) {
    auto fact = graph::fact_by_id(conn, fact_id);
    if (!fact) return fact.take_error();
    if (!*fact) return error::Error::other("That promise is gone.");
    const graph::Fact& f = **fact;
    // A "-" link counts as unlinked, so a fact whose reminder vanished gets a fresh one here.
    if (f.reminder_id && *f.reminder_id != "-") return *f.reminder_id;
    auto id = add(title_for(f), notes_for(f), f.due);
    if (!id) return id.take_error();
    // If this update fails, the reminder already exists in the app but the fact stays unlinked.
    QL_TRY(run_statement(conn, "UPDATE facts SET reminder_id = ?2 WHERE id = ?1", fact_id, *id));
    return id;
}

// The open and the completed ids of the status script's output: before and after the first
// "--" line; without one, every line is open.
struct ListState {
    std::vector<std::string> open;
    std::vector<std::string> completed;
};

// Example: "a\nb\n--\nc" gives open {a, b} and completed {c}; blank lines are skipped and lines
// are trimmed.
ListState read_status(std::string_view out) {
    ListState st;
    bool after_marker = false;
    std::size_t pos = 0;
    // The <= bound also visits the text after the last newline. For empty output it makes one
    // empty pass, which is skipped.
    while (pos <= out.size()) {
        auto nl = out.find('\n', pos);
        if (nl == std::string_view::npos) nl = out.size();
        const std::string line = unicode::trim(out.substr(pos, nl - pos));
        pos = nl + 1;
        if (line == "--") {
            after_marker = true;
            continue;
        }
        if (line.empty()) continue;
        (after_marker ? st.completed : st.open).push_back(line);
    }
    return st;
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Needs sync_mutex held. Automatic adds come first, so their new links are already in the store
// when the linked facts are read below.
Result<SyncReport> sync_locked(db::Connection& conn) {
    SyncReport report;
    auto mode = db::get_meta(conn, "reminders_auto");
    // A failed or absent meta read is treated as the mode being off.
    if (mode && *mode && **mode == "1") {
        const std::int64_t start = extractor::view_start(conn, clocks::get().now_s());
        std::vector<std::int64_t> ids;
        {
            auto stmt = db::detail::cached(
                conn,
                "SELECT id FROM facts WHERE kind = 'promise' AND direction = 'me' AND status = 'open' AND reminder_id IS NULL\n"
                "                   AND coalesce(confidence, 0.7) >= ?1 AND ts >= ?2 ORDER BY ts DESC LIMIT ?3");
            if (!stmt) return stmt.take_error();
            stmt->bind(1, kAutoConfidence).bind(2, start).bind(3, kAutoBatch);
            QL_TRY(stmt->each([&](const db::detail::Stmt& row) -> Status {
                auto id = row.int64(0);
                if (!id) return id.take_error();
                ids.push_back(*id);
                return {};
            }));
        }
        // Stops at the first failure; reminders made earlier in this loop stay linked, but the
        // report is not returned.
        for (const auto id : ids) {
            auto made = add_fact_locked(conn, id);
            if (!made) return made.take_error();
        }
        report.added = ids.size();
    }

    struct Linked {
        std::int64_t id;
        std::string reminder_id;
        std::string status;
    };
    std::vector<Linked> linked;
    {
        auto stmt = db::detail::cached(
            conn, "SELECT id, reminder_id, status FROM facts WHERE reminder_id IS NOT NULL AND reminder_id <> '-'");
        if (!stmt) return stmt.take_error();
        QL_TRY(stmt->each([&](const db::detail::Stmt& row) -> Status {
            auto id = row.int64(0);
            if (!id) return id.take_error();
            auto rid = row.text(1);
            if (!rid) return rid.take_error();
            auto status = row.text(2);
            if (!status) return status.take_error();
            linked.push_back({*id, std::move(*rid), std::move(*status)});
            return {};
        }));
    }
    // With nothing linked, the status script is never run.
    if (linked.empty()) return report;

    auto out = osascript(kStatusScript, {std::string(kListName)});
    if (!out) return out.take_error();
    // The whole list is gone, so every link, including those just added, becomes "-". The
    // automatic query only selects NULL links, so these facts are not re-added automatically.
    if (*out == "missing") {
        QL_TRY(run_statement(conn, "UPDATE facts SET reminder_id = '-' WHERE reminder_id IS NOT NULL"));
        return report;
    }
    // Three outcomes per fact. An id in neither list is unlinked. An open fact whose reminder is
    // completed is closed as resolved by reminders. A fact that is no longer open but whose
    // reminder is still open gets that reminder ticked. An open fact with an open reminder is left
    // alone.
    const ListState list = read_status(*out);
    for (const auto& f : linked) {
        const bool completed = contains(list.completed, f.reminder_id);
        const bool open = contains(list.open, f.reminder_id);
        if (!completed && !open) {
            QL_TRY(run_statement(conn, "UPDATE facts SET reminder_id = '-' WHERE id = ?1", f.id));
        } else if (f.status == "open") {
            if (completed) {
                QL_TRY(run_statement(conn,
                                     "UPDATE facts SET status = 'done', resolved_by = 'reminders', "
                                     "resolved_at = strftime('%s','now') WHERE id = ?1",
                                     f.id));
                ++report.closed;
            }
        } else if (open && !completed) {
            // Each tick is a separate osascript run; a failure here returns an error and skips the
            // remaining facts.
            QL_TRY(set_completed(f.reminder_id, true));
            ++report.ticked;
        }
    }
    return report;
}

constexpr std::string_view kNotAllowed =
    "Quillet isn't allowed to use Reminders. Allow it in System Settings \u2192 Privacy & Security \u2192 Automation.";

}  // namespace

nlohmann::ordered_json SyncReport::to_json() const {
    nlohmann::ordered_json j;
    j["added"] = added;
    j["closed"] = closed;
    j["ticked"] = ticked;
    return j;
}

std::string SyncReport::to_string() const {
    return "SyncReport { added: " + std::to_string(added) + ", closed: " + std::to_string(closed) +
           ", ticked: " + std::to_string(ticked) + " }";
}

// Takes the mutex for the whole sync, so no single addition can interleave with it.
Result<SyncReport> sync(db::Connection& conn) {
    std::lock_guard lock(sync_mutex());
    return sync_locked(conn);
}

Result<std::string> add_fact(db::Connection& conn, std::int64_t fact_id) {
    std::lock_guard lock(sync_mutex());
    return add_fact_locked(conn, fact_id);
}

std::string title_for(const graph::Fact& fact) { return title_text(fact.direction, fact.person_name, fact.text); }

// Three known sources get display labels, and any other source is shown as stored. The person
// defaults to "someone", and the sentence turns on direction "them". A quote, when present, is
// appended in curly quotes before the signature line.
std::string notes_for(const graph::Fact& fact) {
    std::string label = fact.source;
    if (fact.source == "whatsapp") label = "WhatsApp";
    else if (fact.source == "imessage") label = "Messages";
    else if (fact.source == "mail") label = "Mail";
    const std::string date = connectors::fmt_time(fact.ts, "%a %-d %b");
    const std::string person = fact.person_name.value_or("someone");
    const std::string who = fact.direction && *fact.direction == "them"
                                ? person + " promised you on " + label + ", " + date
                                : "You promised " + person + " on " + label + ", " + date;
    if (fact.quote) return who + ": \u201c" + *fact.quote + "\u201d\n\u2014 from Quillet";
    return who + ".\n\u2014 from Quillet";
}

// Turns an authorization failure into a message pointing to the Automation privacy setting. It
// matches on either marker in the error text; any other error passes through unchanged.
Result<std::string> osascript(std::string_view script, const std::vector<std::string>& args) {
    auto out = actions::osascript(script, args);
    if (out) return out;
    const std::string* err = out.error().other_text();
    if (err && (err->find("-1743") != std::string::npos || err->find("Not authorized") != std::string::npos)) {
        return error::Error::other(std::string(kNotAllowed));
    }
    return out.take_error();
}

Result<std::string> add(const std::string& title, const std::string& notes, std::optional<std::int64_t> due) {
    std::string t = unicode::trim(title);
    if (t.empty()) return error::Error::other("The reminder needs a title.");
    std::vector<std::string> args = {std::move(t), notes};
    // Without a due time, the parts are default-constructed and never read.
    const timefmt::Parts p = due ? timefmt::local_parts(*due) : timefmt::Parts{};
    // A time the calendar cannot show comes back all zero, month included.
    if (due && p.month != 0) {
        for (const std::string& v : {std::string("1"), std::to_string(p.year), std::to_string(p.month),
                                     std::to_string(p.day), std::to_string(p.hour), std::to_string(p.minute)}) {
            args.push_back(v);
        }
    } else {
        // Fills the due flag and the five date fields with "0", so the script always receives nine
        // arguments.
        args.insert(args.end(), 6, "0");
    }
    // The list name goes last, matching the script's final argument.
    args.emplace_back(kListName);
    auto id = osascript(kAddScript, args);
    if (!id) return id.take_error();
    if (id->empty()) return error::Error::other("Reminders didn't return the new item.");
    return id;
}

Status set_completed(const std::string& reminder_id, bool completed) {
    auto out = osascript(kCompleteScript, {reminder_id, completed ? "1" : "0"});
    if (!out) return out.take_error();
    return {};
}

// For direction "them", a title like "Follow up with Ana: text" uses the first
// whitespace-separated word of the name. A name that is only whitespace is used whole. Any other
// direction just capitalizes the first character, so "call mom" becomes "Call mom".
std::string title_text(const std::optional<std::string>& direction, const std::optional<std::string>& person_name,
                       std::string_view text) {
    const std::string t = unicode::trim(text);
    if (direction && *direction == "them") {
        if (person_name) {
            // The first word of the name; the whole name when it has no word.
            const auto chars = unicode::decode(*person_name);
            std::size_t b = 0;
            while (b < chars.size() && unicode::is_white_space(chars[b])) ++b;
            std::size_t e = b;
            while (e < chars.size() && !unicode::is_white_space(chars[e])) ++e;
            const std::string first = b < e ? unicode::encode(chars.substr(b, e - b)) : *person_name;
            return "Follow up with " + first + ": " + t;
        }
        return "Follow up: " + t;
    }
    // Guards the substr(0, 1) below; an empty title stays empty, and add later rejects it.
    if (t.empty()) return t;
    const auto chars = unicode::decode(t);
    return unicode::upper(unicode::encode(chars.substr(0, 1))) + unicode::encode(chars.substr(1));
}

}  // namespace reminders
