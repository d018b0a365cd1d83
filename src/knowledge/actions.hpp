// Acting through other applications on the user's behalf, never behind their back: a suggested
// action read from a model's reply, handing a drafted message to the conversation's application
// (through the clipboard), and adding an event to the calendar. Other programs are reached
// through `desktop::get()`.
//
// Everything here blocks (scripts, clipboard, store queries): run it on a blocking thread.
// Functions taking a store connection need it held by the caller for the call's duration.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace db {
class Connection;
}

namespace actions {

// ---- Suggested actions ------------------------------------------------------------------------

struct MessageAction {
    std::string person_key{};
    std::string person_name{};
    std::string instruction{};  // may be empty
};

struct ReminderAction {
    std::string title{};
    std::optional<std::string> due{};  // "%Y-%m-%d" or "%Y-%m-%dT%H:%M", local
    std::optional<std::string> notes{};
};

struct EventAction {
    std::string title{};
    std::string start{};  // "%Y-%m-%d" when all-day, else "%Y-%m-%dT%H:%M", local
    bool all_day = false;
    std::int64_t duration_minutes = 60;  // 5 to 1440
    std::optional<std::string> notes{};
};

using Action = std::variant<MessageAction, ReminderAction, EventAction>;

// {"kind": "message"|"reminder"|"event", then the variant's fields in camelCase}, every key
// present, absent values null.
nlohmann::ordered_json to_json(const Action& action);

// Whether a question reads like a request to do something (remind, schedule, reply, …). Pure.
bool sounds_like_action(std::string_view text);

// The action a model's reply describes, or nothing for a reply that is malformed, partial or of
// another kind. A message action's person is looked up in the store (`graph::people`), by the
// whole name and then by its first word; a name without letters or digits finds nobody. Fails
// only when that look-up fails.
Result<std::optional<Action>> parse_action(db::Connection& conn, std::string_view reply);


// ---- Message hand-over ------------------------------------------------------------------------

// How to reach one person or group: their most recent WhatsApp, Messages or Mail conversation.
struct Channel {
    std::string kind{};    // "whatsapp", "imessage" or "mail"
    std::string prefix{};  // the conversation's key in the store
    std::optional<std::string> address{};  // phone number, handle or e-mail address
    bool prefill = false;  // the application can be opened with the text filled in
    bool is_group = false;

    nlohmann::ordered_json to_json() const;
};

// WhatsApp's domain for one-to-one chats ("4915112345@s.whatsapp.net").
inline constexpr std::string_view kWhatsAppUserDomain = "s.whatsapp.net";


// The channel of `person_key`'s most recent conversation; nothing when they have none in
// WhatsApp, Messages or Mail. Store errors fail; an application database that cannot be read
// only leaves the channel without an address (the hand-over then relies on the clipboard).
Result<std::optional<Channel>> channel_for(db::Connection& conn, const std::string& person_key);

// The phone number, handle or e-mail address that a conversation's key leads to: a mail
// conversation's address, a one-to-one WhatsApp chat's number, a Messages chat's single handle.
// Nothing for a group, any other key, or an application database that cannot be read. Blocking.
std::optional<std::string> conversation_address(std::string_view prefix);

// The last two stored windows of a conversation, older first, joined by "\n", at most its last
// 3,000 bytes (starting on a character boundary). Empty when nothing is stored.
Result<std::string> conversation_tail(db::Connection& conn, const std::string& prefix);

// Copies `text` to the clipboard, then opens the channel's application, prefilled where its
// link allows. "prefilled" or "copied". When the application cannot be opened here after the
// copy, or the link with the text is too long to hand over, the error says the message is on
// the clipboard.
Result<std::string> open_message(const Channel& channel, const std::string& text,
                                 const std::optional<std::string>& subject);

// Percent-encoding for a URL query: every byte but ASCII letters, digits and "-._~" as %XX.
std::string enc(std::string_view text);

// ---- Calendar events --------------------------------------------------------------------------

// The event the Add to Calendar dialog sends.
struct EventDraft {
    std::string title{};
    std::string start{};  // "%Y-%m-%d" (all-day) or "%Y-%m-%dT%H:%M", local
    std::optional<std::string> end{};
    bool all_day = false;
    std::optional<std::string> notes{};
    std::optional<std::string> calendar{};  // none: the first writable calendar

    // An object with the keys "title", "start", "end", "allDay", "notes", "calendar" (others
    // ignored; a key given twice fails), or an array of those values in that order. Fails
    // with the reader's wording, e.g. "missing field `title`, expected struct EventDraft".
    static Result<EventDraft> from_json(const nlohmann::json& value);
    static Result<EventDraft> from_json_text(std::string_view text);
};

// Where the event went.
struct Added {
    std::string via{};                      // "calendar" or "file"
    std::optional<std::string> calendar{};  // the calendar's name for "calendar"
    std::optional<std::string> file{};      // the event file handed on for "file"

    nlohmann::ordered_json to_json() const;
};

// A wall-clock date and time without a zone.
struct LocalTime {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;

    auto operator<=>(const LocalTime&) const = default;
};

// The file written when Calendar cannot be scripted.
inline constexpr std::string_view kEventFileName = "Quillet event.ics";
extern const std::string_view kAddEventScript;
extern const std::string_view kCalendarsScript;

// Adds the event through Calendar's scripting; when that fails, writes `kEventFileName` into
// `tmp_dir` (created when missing) and opens it in the calendar application for the user to
// confirm. Fails on a blank title, a date that cannot be read, an end after the year 9999, or
// when the file cannot be written or opened (`Io`).
Result<Added> add_event(const EventDraft& draft, const std::filesystem::path& tmp_dir);

// The names of the writable calendars, in Calendar's order.
Result<std::vector<std::string>> calendars();

// "%Y-%m-%d", "%Y-%m-%dT%H:%M" or "%Y-%m-%dT%H:%M:%S" after trimming; seconds are dropped, and
// with `all_day` only the date is kept. Fails with "not a date: {text}" for any other form
// (a zone, words after the time) and for impossible dates and times.
Result<LocalTime> parse_local(std::string_view text, bool all_day);

// `text` escaped for an iCalendar TEXT value: line breaks (LF, CRLF, CR) become "\n", other
// control characters but tab are dropped, and "\", ";" and "," are escaped.
std::string ics_text(std::string_view text);

// One iCalendar content line ended by CRLF, folded so that no line is longer than 75 octets:
// each continuation begins with a space, and no break splits a UTF-8 sequence.
std::string ics_fold(std::string_view line);

// Runs an AppleScript with each argument passed separately; its trimmed output, or its trimmed
// standard error as the message when it fails (`Io` when it could not start).
Result<std::string> osascript(std::string_view script, const std::vector<std::string>& args);

}  // namespace actions
