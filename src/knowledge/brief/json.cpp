// The JSON forms of the brief's records.
#include "brief.hpp"

namespace brief {
namespace {

// Turns an empty optional into JSON null and a present one into its value's JSON, so absent fields
// still appear as keys.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// Each to_json first replaces j with an empty ordered object, dropping anything it held, then adds
// keys in the order written here; ordered_json keeps that insertion order in the output.
void to_json(nlohmann::ordered_json& j, const PersonContext& p) {
    j = nlohmann::ordered_json::object();
    j["key"] = p.key;
    j["name"] = p.name;
    j["open"] = p.open;
    j["lastMessage"] = or_null(p.last_message);
    j["lastTs"] = or_null(p.last_ts);
}

void to_json(nlohmann::ordered_json& j, const BriefEvent& e) {
    j = nlohmann::ordered_json::object();
    j["event"] = e.event;
    j["people"] = e.people;
}

void to_json(nlohmann::ordered_json& j, const Drift& d) {
    j = nlohmann::ordered_json::object();
    j["key"] = d.key;
    j["name"] = d.name;
    j["usualDays"] = d.usual_days;
    j["sinceDays"] = d.since_days;
    j["lastTs"] = d.last_ts;
}

void to_json(nlohmann::ordered_json& j, const Unreplied& u) {
    j = nlohmann::ordered_json::object();
    j["key"] = u.key;
    j["name"] = u.name;
    j["source"] = u.source;
    j["text"] = u.text;
    j["ts"] = u.ts;
    j["question"] = u.question;
}

// Nested fields are converted through the to_json found for their own types, so their key names
// and null rules carry into this object.
void to_json(nlohmann::ordered_json& j, const Brief& b) {
    j = nlohmann::ordered_json::object();
    j["today"] = b.today;
    j["tomorrow"] = b.tomorrow;
    j["due"] = b.due;
    j["waitingOnYou"] = b.waiting_on_you;
    j["decisions"] = b.decisions;
    j["openPromises"] = b.open_promises;
    j["goingQuiet"] = b.going_quiet;
    j["record"] = b.record;
}

}  // namespace brief
