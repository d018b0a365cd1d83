// Suggested actions: whether a question asks for something to be done, and the action a
// model's reply describes.
#include <array>
#include <string_view>

#include "actions.hpp"
#include "unicode.hpp"

namespace actions {
namespace {

// Phrases are found as plain substrings of the lowered, space-padded question, with no check of
// where a word begins; a trailing space, as in "reply ", asks for a word or the end of the text
// after it.
constexpr std::array<std::string_view, 25> kActionPhrases = {
    "calendar",      "remind me",       "reminder",     "to-do",        "todo",
    "to do list",    "schedule",        "add an event", "add event",    "block ",
    "put it on",     "reply to",        "reply ",       "respond to",   "message ",
    "text ",         "write to",        "write a message", "draft",     "send ",
    "tell ",         "let them know",   "let him know", "let her know", "email ",
};

// Keeps the key present with a null when the value is absent.
nlohmann::ordered_json or_null(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

bool sounds_like_action(std::string_view text) {
    // The padding lets "tell me" match at either end, and lets "email " match a question ending in
    // "email".
    const std::string padded = " " + unicode::lower(text) + " ";
    // Checked first, so "tell me about the schedule" is no action even though "schedule" matches.
    if (padded.find(" tell me ") != std::string::npos) return false;
    for (auto phrase : kActionPhrases) {
        if (padded.find(phrase) != std::string::npos) return true;
    }
    return false;
}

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
        // Any alternative other than the two above is read as an event.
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
