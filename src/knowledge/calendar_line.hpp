// Reading back one event line of a stored calendar window: the brief and the people views both
// read them, so the reader sits below either.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace calendar_line {

// One calendar event read back from a stored calendar window line.
struct Event {
    std::int64_t start = 0;  // local midnight (the date's first instant) for an all-day event
    std::optional<std::int64_t> end;
    bool all_day = false;
    std::string title;
    std::optional<std::string> place;
    std::optional<std::string> notes;
    std::string calendar;  // empty from `parse_event_line`; the window's calendar name from `brief::events`

    bool operator==(const Event&) const = default;
};

// Reads one event line of a stored calendar window ("Tue 9 Jun 2026 14:00–15:00 · Dentist ·
// at Main Street Clinic · Bring the forms"): the day, English month name and year, then "(all
// day)", nothing (all day), a start time, or a start and an end time. An end earlier in the day
// than the start falls on the next date. Nothing for a line that does not read, a date not on the
// calendar, or a start in a daylight-saving gap (an end in a gap gives no end); a repeated local
// time is its earlier instant. The calendar is left empty. Pure apart from reading the zone.
std::optional<Event> parse_event_line(std::string_view line);

// {"start", "end", "allDay", "title", "place", "notes", "calendar"}: a compact object with the
// keys in this order, absent values as null.
void to_json(nlohmann::ordered_json& j, const Event& e);

}  // namespace calendar_line
