/*
 * Drives the Reminders app through AppleScript run by `actions::osascript`. It can add a reminder
 * to a named list, set one reminder's completed state by its id, and read a list's open and
 * completed ids. Every value crosses as a text argument, flags and date parts included, so each
 * Swift-side argument list must match its script's argv pattern item for item. The add and status
 * scripts first rename a list carrying a fixed built-in name to the requested name when no list of
 * that name exists. `osascript` sits between these calls and the runner, replacing an
 * authorization failure with a sentence that tells the user where to grant access.
 */
#include "reminders.hpp"

#include "actions.hpp"
#include "platform/desktop.hpp"
#include "timefmt.hpp"
#include "unicode.hpp"

namespace reminders {

// Expects nine arguments in this order: title, notes, due flag, year, month, day, hour, minute and
// list name, the order `add` builds. `mk` sets the day to 1 before changing year and month, so a
// current day such as 31 cannot roll the date into the following month. It then sets the real day.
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

// Takes a reminder id and a flag. "1" marks the reminder completed and any other value marks it
// not completed.
const std::string_view kCompleteScript =
    "on run argv\n"
    "  set {rid, c} to argv\n"
    "  tell application \"Reminders\" to set completed of reminder id rid to (c is \"1\")\n"
    "end run";

// Returns "missing" when the list does not exist. Otherwise it returns the open ids, a "--" line,
// then the completed ids, one per line, for example "a\nb\n--\nc".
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

// An error whose text contains the error number -1743 or "Not authorized" becomes the fixed
// message pointing to the Automation privacy setting. Every other error passes through unchanged.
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
    // The title is trimmed and must not end up empty. Notes are passed exactly as given.
    if (t.empty()) return error::Error::other("The reminder needs a title.");
    std::vector<std::string> args = {std::move(t), notes};
    const timefmt::Parts p = due ? timefmt::local_parts(*due) : timefmt::Parts{};
    // A time the calendar cannot show comes back all zero, month included.
    if (due && p.month != 0) {
        // With a usable due time the script gets "1" followed by year, month, day, hour and minute
        // as decimal text. Without one it gets six "0", so argv always has nine items.
        for (const std::string& v : {std::string("1"), std::to_string(p.year), std::to_string(p.month),
                                     std::to_string(p.day), std::to_string(p.hour), std::to_string(p.minute)}) {
            args.push_back(v);
        }
    } else {
        args.insert(args.end(), 6, "0");
    }
    // The list name goes last, where the script reads it as `ln`.
    args.emplace_back(kListName);
    auto id = osascript(kAddScript, args);
    if (!id) return id.take_error();
    // An empty output is a failure because the caller needs the id to tick the reminder later.
    if (id->empty()) return error::Error::other("Reminders didn't return the new item.");
    return id;
}

Status set_completed(const std::string& reminder_id, bool completed) {
    auto out = osascript(kCompleteScript, {reminder_id, completed ? "1" : "0"});
    if (!out) return out.take_error();
    return {};
}

std::string title_text(const std::optional<std::string>& direction, const std::optional<std::string>& person_name,
                       std::string_view text) {
    const std::string t = unicode::trim(text);
    // Only direction "them" gives a follow-up title. Any other value, or none, just capitalizes
    // the text.
    if (direction && *direction == "them") {
        if (person_name) {
            // The first word of the name; the whole name when it has no word.
            const auto chars = unicode::decode(*person_name);
            // Worked through: a name of "  Ann Lee" gives b=2 and e=5, so the title is "Follow up
            // with Ann: call back". A name made only of white space gives b==e, so the whole name
            // is used.
            std::size_t b = 0;
            while (b < chars.size() && unicode::is_white_space(chars[b])) ++b;
            std::size_t e = b;
            while (e < chars.size() && !unicode::is_white_space(chars[e])) ++e;
            const std::string first = b < e ? unicode::encode(chars.substr(b, e - b)) : *person_name;
            return "Follow up with " + first + ": " + t;
        }
        return "Follow up: " + t;
    }
    if (t.empty()) return t;
    // The text is decoded to code points first, so a first character of several bytes is
    // uppercased whole. For example "call back" becomes "Call back".
    const auto chars = unicode::decode(t);
    return unicode::upper(unicode::encode(chars.substr(0, 1))) + unicode::encode(chars.substr(1));
}

}  // namespace reminders
