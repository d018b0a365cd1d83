// What the Calendar and Reminders readers share: floating times, colours, the records' JSON.
#include <date/date.h>

#include <algorithm>
#include <utility>

#include "calendar.hpp"
#include "calendar/internal.hpp"
#include "connectors/imessage.hpp"
#include "logging.hpp"
#include "timefmt.hpp"
#include "unicode.hpp"

namespace calendar {

namespace detail {

// The logger is looked up once, on the first call, and held in a function-local static; every
// later call returns a handle to that same logger.
std::shared_ptr<spdlog::logger> log() {
    static const auto logger = logging::get("vantel_lib::calendar");
    return logger;
}

// Decodes `text` into code points and re-encodes each non-space one. `pending_space` is set only
// once `out` has content, and a space is written only in front of a following non-space character.
// So leading and trailing white space vanish and each inner run becomes one space: "  a \t b  "
// gives "a b".
std::string squash_spaces(std::string_view text) {
    std::string out;
    bool pending_space = false;
    for (char32_t c : unicode::decode(text)) {
        if (unicode::is_white_space(c)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        out += unicode::encode(c);
    }
    return out;
}

// Worked with max_bytes = 10. An empty text and a 15-byte line keep 11 bytes, one past the limit.
// From then on `text.size() > max_bytes` returns early, so further lines add nothing. A 10-byte
// text takes "\n" (11) and then 11 - 10 = 1 byte of the line, reaching 12 = max_bytes + 2.
void append_line(std::string& text, std::string_view line, std::size_t max_bytes) {
    if (text.size() > max_bytes) return;
    if (!text.empty()) text += '\n';
    // Once "\n" is added, text.size() can be max_bytes + 1. The min caps it at max_bytes, so the
    // length passed to substr never underflows and stays at least 1.
    text.append(line.substr(0, max_bytes + 1 - std::min(text.size(), max_bytes)));
}

// The two bounds are computed once. They are the days since 1970-01-01 of the first and last day
// that date::year can name. Callers check them before casting `days` to int and building a civil
// date.
bool civil_day_in_range(std::int64_t days) {
    static const std::int64_t first = date::sys_days(date::year::min() / date::January / 1).time_since_epoch().count();
    static const std::int64_t last = date::sys_days(date::year::max() / date::December / 31).time_since_epoch().count();
    return days >= first && days <= last;
}

}  // namespace detail

namespace {

// An empty optional becomes JSON null rather than an absent key, so every record carries the same
// keys.
template <class T>
nlohmann::ordered_json optional_value(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// SharedText is written as its str(), since the JSON holds plain strings.
nlohmann::ordered_json optional_value(const std::optional<SharedText>& v) {
    return v ? nlohmann::ordered_json(v->str()) : nlohmann::ordered_json(nullptr);
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// The probe query returns an empty Status for its single row; all that matters is whether running
// it fails. Both failures, at open and at the probe, go through imessage::denied_or with the
// source name.
Result<connectors::appdb::Db> open_ro(const std::filesystem::path& path, std::string_view source) {
    auto db = connectors::appdb::open(path);
    if (!db) return imessage::denied_or(db.error(), source);
    // Opening is lazy: a file we may not read, or that is no database, fails only here.
    auto probe = db->each("SELECT count(*) FROM sqlite_master", [](const connectors::appdb::Stmt&) { return Status(); });
    if (!probe) return imessage::denied_or(probe.error(), source);
    return std::move(*db);
}

// A failed lookup gives an empty list, so callers treat a missing table and an unreadable one
// alike. events() relies on this when it tests `columns(db, "Location").empty()`.
std::vector<std::string> columns(connectors::appdb::Db& db, std::string_view table) {
    auto names = connectors::appdb::columns(db, table);
    if (!names) return {};
    return std::move(*names);
}

// Stops at the first required name that is absent. On success it returns every column present, not
// just the required ones, so callers can then test for optional columns.
Result<std::vector<std::string>> require(connectors::appdb::Db& db, std::string_view source, std::string_view table,
                                         const std::vector<std::string>& required) {
    std::vector<std::string> present = calendar::columns(db, table);
    for (const std::string& name : required) {
        if (std::find(present.begin(), present.end(), name) == present.end()) {
            return error::Error::other(std::string(source) + "'s database layout changed (" + std::string(table) + "." +
                                       name + " is missing); Quillet needs an update");
        }
    }
    return present;
}

// Takes t as a wall-clock reading stored as if it were UTC and reinterprets it in this machine's
// local time. For t = 90061: days = 1 and second_of_day = 3661, read as local 1970-01-02 01:01:01.
// If the day is out of range or timefmt::from_local gives nothing, t comes back unchanged.
std::int64_t unfloat(std::int64_t t) {
    const std::int64_t days = detail::floor_div(t, 86400);
    if (!detail::civil_day_in_range(days)) return t;
    // The remainder, not t - days * 86400: near the smallest value that product overflows.
    std::int64_t second_of_day = t % 86400;
    // C++ `%` truncates toward zero, so a negative t leaves a negative remainder. For t = -1, days
    // = -1 and -1 + 86400 = 86399, which is 23:59:59 on 1969-12-31.
    if (second_of_day < 0) second_of_day += 86400;
    const date::year_month_day ymd{date::sys_days{date::days{static_cast<int>(days)}}};
    const auto instant = timefmt::from_local(static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
                                             static_cast<int>(static_cast<unsigned>(ymd.day())),
                                             static_cast<int>(second_of_day / 3600),
                                             static_cast<int>(second_of_day / 60 % 60), static_cast<int>(second_of_day % 60));
    return instant.value_or(t);
}

// Needs at least 7 characters after trimming, a leading '#' and six hex digits. Anything after the
// sixth digit is ignored, so "#AABBCCDD" gives "#aabbcc". Upper-case digits are lowered.
std::optional<std::string> css_color(std::string_view text) {
    const std::string trimmed = unicode::trim(text);
    if (trimmed.size() < 7 || trimmed[0] != '#') return std::nullopt;
    std::string out = "#";
    for (std::size_t i = 1; i <= 6; ++i) {
        const char c = trimmed[i];
        if (!is_hex_digit(c)) return std::nullopt;
        out += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

// ordered_json keeps insertion order, so the keys come out in the order assigned here. Optional
// fields are always present, as null when empty.
nlohmann::ordered_json to_json(const CalEvent& e) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = e.id;
    j["title"] = e.title.str();
    j["start"] = e.start;
    j["end"] = optional_value(e.end);
    j["allDay"] = e.all_day;
    j["calendar"] = e.calendar.str();
    j["calendarId"] = e.calendar_id;
    j["color"] = optional_value(e.color);
    j["location"] = optional_value(e.location);
    j["notes"] = optional_value(e.notes);
    return j;
}

// Unlike CalEvent's title, the reminder's title is already a std::string and goes in directly;
// `list` is SharedText and is written via str().
nlohmann::ordered_json to_json(const CalReminder& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = r.id;
    j["title"] = r.title;
    j["notes"] = optional_value(r.notes);
    j["due"] = optional_value(r.due);
    j["allDay"] = r.all_day;
    j["completed"] = r.completed;
    j["completedAt"] = optional_value(r.completed_at);
    j["flagged"] = r.flagged;
    j["priority"] = r.priority;
    j["list"] = r.list.str();
    j["appleId"] = optional_value(r.apple_id);
    return j;
}

}  // namespace calendar
