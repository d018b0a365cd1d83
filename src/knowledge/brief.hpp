// The daily brief: today's and tomorrow's calendar events with the people they concern, the
// promises falling due, the conversations waiting on the user, recent decisions, the people the
// user has stopped talking to, and the promise record. Also the upcoming events that the meeting
// reminders show.
//
// Everything here runs synchronously on the caller's thread and store connection, reads the
// store afresh on every call and keeps nothing between calls; the only write is the list of
// dismissed people (`dismiss_drift`). Times are Unix seconds; "local" is the process's zone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar_line.hpp"
#include "error.hpp"
#include "graph.hpp"
#include "graph/views.hpp"

namespace db {
class Connection;
}
namespace extractor {
class Names;
}

namespace brief {

// The brief's events are the calendar lines' events.
using calendar_line::Event;
using calendar_line::parse_event_line;

// What is open with one person the brief names, and the last thing they said.
struct PersonContext {
    std::string key;
    std::string name;
    std::vector<std::string> open;  // up to 3 lines, newest promise first
    std::optional<std::string> last_message;
    std::optional<std::int64_t> last_ts;  // the time of the window `last_message` was read from

    bool operator==(const PersonContext&) const = default;
};

// An event with the known people it names, in the order they were found.
struct BriefEvent {
    Event event;
    std::vector<PersonContext> people;

    bool operator==(const BriefEvent&) const = default;
};

// A person the user used to talk with regularly and who has been silent for unusually long.
struct Drift {
    std::string key;
    std::string name;
    double usual_days = 0;        // the usual gap between contact days, a whole number >= 1
    std::int64_t since_days = 0;  // days since the last contact day
    std::int64_t last_ts = 0;     // the last contact day's start in UTC (day number × 86,400)

    bool operator==(const Drift&) const = default;
};

// A conversation whose last message came from the other person.
struct Unreplied {
    std::string key;
    std::string name;
    std::string source;  // "whatsapp" or "imessage"
    std::string text;    // the other person's last message, untrimmed
    std::int64_t ts = 0;  // the window's time, not the line's
    bool question = false;

    bool operator==(const Unreplied&) const = default;
};

// The brief of one moment.
struct Brief {
    std::vector<BriefEvent> today;     // today's events that have not ended (all-day ones all day)
    std::vector<BriefEvent> tomorrow;  // all of tomorrow's events
    std::vector<graph::Fact> due;      // open promises due before tomorrow, earliest first
    std::vector<Unreplied> waiting_on_you;  // at most 8, questions first, newest first
    std::vector<graph::Fact> decisions;     // at most 5 of the last 3 days, newest first
    std::int64_t open_promises = 0;         // the user's open promises in the view window, at most 300
    std::vector<Drift> going_quiet;
    graph::TrackRecord record;  // the last 30 days

    bool operator==(const Brief&) const = default;
};

// Builds the brief for the moment `now`. The view window is read from the settings against the
// clock (`clocks::get()`); local days are those of the process's zone. The first store failure
// ends the call and nothing is returned.
Result<Brief> build(db::Connection& conn, std::int64_t now);

// The timed events starting between `from` and `from + minutes × 60` (both included), each with
// up to 3 of the known people its title and notes name. For the meeting reminders, which call it
// every minute on their own connection.
Result<std::vector<BriefEvent>> upcoming_events(db::Connection& conn, std::int64_t from, std::int64_t minutes);

// ---------------------------------------------------------------------------------------------
// Person context
// ---------------------------------------------------------------------------------------------

// A display name's person: its key and kind ("person" or "group").
struct NamedPerson {
    std::string key;
    std::string kind;
};
// Display name (exactly as stored) → person. Among namesakes the least recently contacted wins.
using NameMap = std::unordered_map<std::string, NamedPerson>;

// The name map of every person and group with a conversation.
Result<NameMap> name_map(db::Connection& conn);

// The contexts of the known people `text` names, in the order the name cache finds them: of the
// first `limit` names found, those that map to a person (not a group). `since` is the start of
// the view window. The first store failure ends the call.
Result<std::vector<PersonContext>> people_in(db::Connection& conn, const extractor::Names& names,
                                             const NameMap& map, std::string_view text, std::size_t limit,
                                             std::int64_t since);

// What is open with the person `key` (up to 3 lines about open promises, newest first) and the
// last thing they said in their conversations. A key without a person gives an empty context.
// `key` and `name` are copied as given.
Result<PersonContext> person_context(db::Connection& conn, std::string_view key, std::string_view name,
                                     std::int64_t since);

// ---------------------------------------------------------------------------------------------
// Stored lines
// ---------------------------------------------------------------------------------------------

// Splits a stored chat line "[time] speaker: text" into (speaker, text), both views into `line`
// and untrimmed; the split is at the first ": " after the first "] ". Nothing when the line does
// not begin with "[" or lacks either separator. Pure.
std::optional<std::pair<std::string_view, std::string_view>> chat_line(std::string_view line);

// ---------------------------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------------------------

// The events starting between `from` and `to` (both included) in the stored calendar windows,
// by start and then title (byte order); an event stored twice with the same start and title is
// listed once, as first read. Nothing is returned on a store failure.
Result<std::vector<Event>> events(db::Connection& conn, std::int64_t from, std::int64_t to);

// ---------------------------------------------------------------------------------------------
// Going quiet
// ---------------------------------------------------------------------------------------------

// The usual gap between contact days (the 75th percentile of the gaps, at least 1) and the
// silence since the last one, for `days` (ascending, distinct day numbers) with `two_way_weeks`
// weeks in which both sides wrote, on day `today`; nothing when the person is not going quiet
// (too few two-way weeks or days, too little back-and-forth, or a silence that is not unusual,
// not longer than every earlier gap, or over 120 days). Pure.
std::optional<std::pair<double, std::int64_t>> drift_of(std::span<const std::int64_t> days,
                                                        std::int64_t two_way_weeks, std::int64_t today);

// At most 4 people going quiet at `now`, most unusual silence first (ties by person key), from
// the chat and mail windows of the last 180 days, leaving out the dismissed people.
Result<std::vector<Drift>> going_quiet(db::Connection& conn, std::int64_t now);

// The person keys the user dismissed from the going-quiet list, in the order dismissed. A
// missing or unreadable list, or a store failure, gives the empty list.
std::vector<std::string> db_list(db::Connection& conn);

// Hides `person_key` from the going-quiet list for good; dismissing twice keeps one entry. An
// unreadable stored list is replaced; a failed read or write of it is the failure (a failed read
// writes nothing).
Status dismiss_drift(db::Connection& conn, std::string_view person_key);

// ---------------------------------------------------------------------------------------------
// JSON forms: compact objects with the keys in this order, absent values as null.
// ---------------------------------------------------------------------------------------------

// An event's: see calendar_line.hpp.
// {"key", "name", "open", "lastMessage", "lastTs"}
void to_json(nlohmann::ordered_json& j, const PersonContext& p);
// {"event", "people"}
void to_json(nlohmann::ordered_json& j, const BriefEvent& e);
// {"key", "name", "usualDays", "sinceDays", "lastTs"}
void to_json(nlohmann::ordered_json& j, const Drift& d);
// {"key", "name", "source", "text", "ts", "question"}
void to_json(nlohmann::ordered_json& j, const Unreplied& u);
// {"today", "tomorrow", "due", "waitingOnYou", "decisions", "openPromises", "goingQuiet", "record"}
void to_json(nlohmann::ordered_json& j, const Brief& b);

}  // namespace brief
