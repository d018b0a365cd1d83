// The command layer's own records: their JSON forms, the Apple model sentences and the reader of
// the reminder argument.
#include <string>
#include <utility>

#include "commands.hpp"
#include "commands/args.hpp"

namespace commands {
namespace {

using Json = nlohmann::ordered_json;

// Turns an optional into its value's JSON or a JSON null, so the key is written either way and
// readers see null rather than a missing member.
template <class T>
Json or_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// Copies JSON items that are already built into an array; an empty vector gives [] rather than
// null.
Json json_list(const std::vector<Json>& items) {
    Json list = Json::array();
    for (const auto& item : items) list.push_back(item);
    return list;
}

// A text member of the draft: absent or null gives nothing when optional.
Result<std::optional<std::string>> draft_text(const nlohmann::json& v, bool required, std::string_view field) {
    // A string always passes and null passes only for an optional member; anything else, including
    // null for a required one, fails with a message naming the expected type.
    if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
    if (v.is_null() && !required) return std::optional<std::string>();
    (void)field;
    return error::Error::other(args::invalid_type(v, "a string"));
}

}  // namespace

// why_not is set only when the model is unavailable: a known reason code maps to its own sentence,
// and an absent or unknown code gets the generic one. For example, available false with "osTooOld"
// gives the macOS sentence, while available true leaves why_not empty whatever the reason.
AppleModelStatus apple_model_status(bool available, const std::optional<std::string>& reason) {
    AppleModelStatus s;
    s.available = available;
    s.reason = reason;
    if (!available) {
        const std::string code = reason.value_or("");
        if (code == "osTooOld") {
            s.why_not = "Apple's built-in model needs macOS 26 or later.";
        } else if (code == "notBuilt") {
            s.why_not = "This copy of Quillet was built without Apple's models.";
        } else if (code == "modelNotReady") {
            s.why_not = "Apple Intelligence is still getting ready on this Mac.";
        } else if (code == "systemNotReady") {
            s.why_not = "Apple Private Cloud isn't ready on this Mac yet.";
        } else if (code == "deviceNotEligible") {
            s.why_not = "This Mac can't run Apple Intelligence.";
        } else if (code == "appleIntelligenceNotEnabled") {
            s.why_not = "Apple Intelligence is turned off.";
        } else {
            s.why_not = "Apple's model isn't available right now.";
        }
    }
    return s;
}

// All three keys are always present; whyNot and reason become null when they have no value.
Json AppleModelStatus::to_json() const {
    Json j = Json::object();
    j["available"] = available;
    j["whyNot"] = or_null(why_not);
    j["reason"] = or_null(reason);
    return j;
}

Json AiStatus::to_json() const {
    Json j = Json::object();
    j["os"] = os;
    j["apple"] = apple.to_json();
    j["privateCloud"] = private_cloud.to_json();
    j["privateCloudLimitReached"] = private_cloud_limit_reached;
    j["privateCloudLimitNear"] = private_cloud_limit_near;
    // plan and settings are each serialised by router's to_json into a fresh object, then moved
    // into the reply.
    Json p;
    router::to_json(p, plan);
    j["plan"] = std::move(p);
    Json st;
    router::to_json(st, settings);
    j["settings"] = std::move(st);
    return j;
}

Json Health::to_json() const {
    Json j = Json::object();
    j["chat"] = chat;
    j["embed"] = embed;
    j["cloudOnly"] = cloud_only;
    return j;
}

Json Draft::to_json() const {
    Json j = Json::object();
    j["text"] = text;
    j["draftedBy"] = drafted_by;
    return j;
}

// The two lists are arrays even when empty, and each error is null when its source succeeded, so
// one source can fail while the other's items still show.
Json CalendarRange::to_json() const {
    Json j = Json::object();
    j["events"] = json_list(events);
    j["reminders"] = json_list(reminders);
    j["calendarError"] = or_null(calendar_error);
    j["remindersError"] = or_null(reminders_error);
    return j;
}

// Two shapes are accepted: a three-element array in title, due, notes order, or an object with a
// required title and optional due and notes.
Result<ReminderDraft> ReminderDraft::from_json(const nlohmann::json& value) {
    ReminderDraft d;
    if (value.is_array()) {
        // An array of any other length is refused before its members are read; for example ["a",
        // null] fails with "invalid length 2".
        if (value.size() != 3) {
            return error::Error::other("invalid length " + std::to_string(value.size()) +
                                       ", expected struct ReminderDraft with 3 elements");
        }
        auto title = draft_text(value[0], true, "title");
        if (!title) return title.take_error();
        auto due = draft_text(value[1], false, "due");
        if (!due) return due.take_error();
        auto notes = draft_text(value[2], false, "notes");
        if (!notes) return notes.take_error();
        // The title was read as required, so it always holds a value here.
        d.title = std::move(**title);
        d.due = std::move(*due);
        d.notes = std::move(*notes);
        return d;
    }
    // In the object form a missing title fails as a missing field, while a missing due or notes is
    // simply left empty.
    if (!value.is_object()) return error::Error::other(args::invalid_type(value, "struct ReminderDraft"));
    const auto title_it = value.find("title");
    if (title_it == value.end()) return error::Error::other("missing field `title`");
    auto title = draft_text(*title_it, true, "title");
    if (!title) return title.take_error();
    d.title = std::move(**title);
    // Only these two optional keys are looked up, so keys other than title, due and notes are
    // ignored; a null value leaves its member empty.
    for (const char* key : {"due", "notes"}) {
        const auto it = value.find(key);
        if (it == value.end()) continue;
        auto text = draft_text(*it, false, key);
        if (!text) return text.take_error();
        (std::string_view(key) == "due" ? d.due : d.notes) = std::move(*text);
    }
    return d;
}

// Duplicate checking happens at parse time, so a draft that names a key twice fails as a whole
// before from_json reads any member.
Result<ReminderDraft> ReminderDraft::from_json_text(std::string_view text) {
    auto parsed = args::parse_checked(text);
    if (!parsed) return parsed.take_error();
    if (parsed->duplicate) return error::Error::other("duplicate field `" + *parsed->duplicate + "`");
    return from_json(parsed->value);
}

}  // namespace commands
