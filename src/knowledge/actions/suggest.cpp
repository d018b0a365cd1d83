// Suggested actions: whether a question asks for something to be done, and the action a
// model's reply describes.
#include <array>
#include <cstdio>
#include <string_view>

#include "actions.hpp"
#include "graph.hpp"
#include "graph/views.hpp"
#include "modeljson.hpp"
#include "unicode.hpp"

namespace actions {
namespace {

// Matching is by substring on the lowercased text that sounds_like_action pads with a space on
// each side. A trailing space in a phrase such as "reply " requires the word to end there, and the
// padding lets the text's last word end there too. No phrase starts with a space, so a phrase can
// also match the tail of a longer word.
constexpr std::array<std::string_view, 25> kActionPhrases = {
    "calendar",      "remind me",       "reminder",     "to-do",        "todo",
    "to do list",    "schedule",        "add an event", "add event",    "block ",
    "put it on",     "reply to",        "reply ",       "respond to",   "message ",
    "text ",         "write to",        "write a message", "draft",     "send ",
    "tell ",         "let them know",   "let him know", "let her know", "email ",
};

// An absent value becomes JSON null rather than a missing key, so every action kind always
// serialises the same set of keys.
nlohmann::ordered_json or_null(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// A non-object reply or a missing key yields a reference to one static null. Callers can pass the
// result straight to the modeljson readers without checking it first, and the reference stays
// valid after the call returns.
const nlohmann::json& field(const nlohmann::json& obj, const char* key) {
    static const nlohmann::json kNull;
    if (!obj.is_object()) return kNull;
    auto it = obj.find(key);
    return it == obj.end() ? kNull : *it;
}

// Zero-pads the year to four digits and the month and day to two. snprintf never writes past the
// buffer.
std::string ymd(const modeljson::Date& d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
    return buf;
}

// For example, hour 9 and minute 5 give "09:05".
std::string hm(const modeljson::TimeOfDay& t) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d", t.hour, t.minute);
    return buf;
}

// An event needs both a readable date and a non-empty title, otherwise there is no action. A
// readable time makes a timed start of the form date "T" time. Without one, the start is the bare
// date and the event is all-day.
std::optional<Action> event_from(const nlohmann::json& obj) {
    EventAction e;
    e.title = modeljson::text(field(obj, "title")).value_or("");
    const auto date = modeljson::date(field(obj, "date"));
    if (!date) return std::nullopt;
    if (e.title.empty()) return std::nullopt;
    if (const auto time = modeljson::time(field(obj, "time"))) {
        e.start = ymd(*date) + "T" + hm(*time);
        e.all_day = false;
    } else {
        e.start = ymd(*date);
        e.all_day = true;
    }
    // Accepts the camelCase key first and falls back to the snake_case spelling.
    auto minutes = modeljson::integer(field(obj, "durationMinutes"));
    if (!minutes) minutes = modeljson::integer(field(obj, "duration_minutes"));
    // A missing duration, or one outside 5 to 1440 minutes, becomes 60. For example, 3 gives 60,
    // 90 stays 90, and 2000 gives 60.
    e.duration_minutes = minutes && *minutes >= 5 && *minutes <= 1440 ? *minutes : 60;
    e.notes = modeljson::text(field(obj, "notes"));
    return Action(std::move(e));
}

// Only the title is required. A time without a date is dropped, and with no date the reminder has
// no due value.
std::optional<Action> reminder_from(const nlohmann::json& obj) {
    auto title = modeljson::text(field(obj, "title"));
    if (!title) return std::nullopt;
    ReminderAction r;
    r.title = std::move(*title);
    const auto date = modeljson::date(field(obj, "date"));
    const auto time = modeljson::time(field(obj, "time"));
    if (date) r.due = time ? ymd(*date) + "T" + hm(*time) : ymd(*date);
    r.notes = modeljson::text(field(obj, "notes"));
    return Action(std::move(r));
}

// The one person or group whose key holds the key of `name`, most recently contacted first.
// An empty key would match everyone, so it finds nobody.
Result<std::optional<graph::PersonSummary>> find_person(db::Connection& conn, const std::string& name) {
    if (graph::person_key(name).empty()) return std::optional<graph::PersonSummary>();
    auto found = graph::people(conn, name, 1);
    if (!found) return found.take_error();
    if (found->empty()) return std::optional<graph::PersonSummary>();
    return std::optional<graph::PersonSummary>(std::move(found->front()));
}

// Skips leading whitespace and takes the characters up to the next whitespace, so "  Sam Lee"
// gives "Sam". Empty or all-whitespace text is returned unchanged.
std::string first_word(const std::string& text) {
    const auto chars = unicode::decode(text);
    std::size_t b = 0;
    while (b < chars.size() && unicode::is_white_space(chars[b])) ++b;
    std::size_t e = b;
    while (e < chars.size() && !unicode::is_white_space(chars[e])) ++e;
    return b < e ? unicode::encode(chars.substr(b, e - b)) : text;
}

// A missing "person" field or an unmatched name gives no action rather than an error. Only a store
// failure is an error.
Result<std::optional<Action>> message_from(db::Connection& conn, const nlohmann::json& obj) {
    const auto person = modeljson::text(field(obj, "person"));
    if (!person) return std::optional<Action>();
    auto found = find_person(conn, *person);
    if (!found) return found.take_error();
    if (!*found) {
        // The full name found nobody, so only its first word is tried. For example, "Sam from
        // work" is retried as "Sam".
        found = find_person(conn, first_word(*person));
        if (!found) return found.take_error();
        if (!*found) return std::optional<Action>();
    }
    MessageAction m;
    m.person_key = (*found)->key;
    m.person_name = (*found)->name;
    m.instruction = modeljson::text(field(obj, "instruction")).value_or("");
    return std::optional<Action>(std::move(m));
}

}  // namespace

// The kind is compared case-insensitively. A missing or unknown kind gives no action, and only the
// message kind reads the store.
Result<std::optional<Action>> parse_action(db::Connection& conn, std::string_view reply) {
    const nlohmann::json obj = modeljson::object(reply);
    const auto kind = modeljson::text(field(obj, "kind"));
    if (!kind) return std::optional<Action>();
    const std::string k = unicode::lower(*kind);
    if (k == "event") return event_from(obj);
    if (k == "reminder") return reminder_from(obj);
    if (k == "message") return message_from(conn, obj);
    return std::optional<Action>();
}

bool sounds_like_action(std::string_view text) {
    // The padding lets a phrase or veto match at the very start or end of the text. For example,
    // "please reply" becomes " please reply " and contains "reply ".
    const std::string padded = " " + unicode::lower(text) + " ";
    // " tell me " anywhere vetoes every phrase. For example, "tell me the schedule" is false even
    // though "schedule" matches.
    if (padded.find(" tell me ") != std::string::npos) return false;
    for (auto phrase : kActionPhrases) {
        if (padded.find(phrase) != std::string::npos) return true;
    }
    return false;
}

// The message and reminder alternatives are checked first, and anything else is read as an event
// with std::get. ordered_json keeps the keys in insertion order.
nlohmann::ordered_json to_json(const Action& action) {
    nlohmann::ordered_json j;
    if (const auto* m = std::get_if<MessageAction>(&action)) {
        j["kind"] = "message";
        j["personKey"] = m->person_key;
        j["personName"] = m->person_name;
        j["instruction"] = m->instruction;
    } else if (const auto* r = std::get_if<ReminderAction>(&action)) {
        j["kind"] = "reminder";
        j["title"] = r->title;
        j["due"] = or_null(r->due);
        j["notes"] = or_null(r->notes);
    } else {
        const auto& e = std::get<EventAction>(action);
        j["kind"] = "event";
        j["title"] = e.title;
        j["start"] = e.start;
        j["allDay"] = e.all_day;
        j["durationMinutes"] = e.duration_minutes;
        j["notes"] = or_null(e.notes);
    }
    return j;
}

}  // namespace actions
