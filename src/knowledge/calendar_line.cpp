#include "calendar_line.hpp"

#include <array>
#include <cctype>
#include <vector>

#include <nlohmann/json.hpp>

#include "timefmt.hpp"
#include "unicode.hpp"

namespace calendar_line {
namespace {

constexpr std::string_view kPieceSeparator = " \u00b7 ";
constexpr std::string_view kEnDash = "\u2013";

struct Date {
    int year = 0, month = 0, day = 0;
};

struct TimeOfDay {
    int hour = 0, minute = 0;
    bool operator<(const TimeOfDay& o) const { return hour != o.hour ? hour < o.hour : minute < o.minute; }
};

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto at = text.find(separator);
        if (at == std::string_view::npos) {
            pieces.push_back(text);
            return pieces;
        }
        pieces.push_back(text.substr(0, at));
        text.remove_prefix(at + separator.size());
    }
}

// The words of `text` between runs of Unicode white space.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::u32string word;
    for (const char32_t c : unicode::decode(text)) {
        if (unicode::is_white_space(c)) {
            if (!word.empty()) out.push_back(unicode::encode(word));
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty()) out.push_back(unicode::encode(word));
    return out;
}

bool ascii_digits(std::string_view text, std::size_t min, std::size_t max) {
    if (text.size() < min || text.size() > max) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

int number(std::string_view digits) {
    int n = 0;
    for (char c : digits) n = n * 10 + (c - '0');
    return n;
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

// An English month name, abbreviated or full, in any letter case; 0 when it is none. English
// whatever the locale: the connector writes its dates with English names.
int month_number(std::string_view name) {
    static constexpr std::array<std::string_view, 12> kMonths = {
        "january", "february", "march",     "april",   "may",      "june",
        "july",    "august",   "september", "october", "november", "december"};
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::size_t i = 0; i < kMonths.size(); ++i) {
        if (lower == kMonths[i] || (lower.size() == 3 && kMonths[i].substr(0, 3) == lower)) return int(i) + 1;
    }
    return 0;
}

// "%d %b %Y": a day of one or two digits, a month name and a four-digit year; only dates that are
// on the calendar.
std::optional<Date> read_date(std::string_view day, std::string_view month, std::string_view year) {
    if (!ascii_digits(day, 1, 2) || !ascii_digits(year, 4, 4)) return std::nullopt;
    Date d{number(year), month_number(month), number(day)};
    if (d.month == 0 || d.day < 1 || d.day > days_in_month(d.year, d.month)) return std::nullopt;
    return d;
}

// "%H:%M" with one or two digits each: 0-23 and 0-59; nothing else may follow.
std::optional<TimeOfDay> read_time(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto h = text.substr(0, colon), m = text.substr(colon + 1);
    if (!ascii_digits(h, 1, 2) || !ascii_digits(m, 1, 2)) return std::nullopt;
    TimeOfDay t{number(h), number(m)};
    if (t.hour > 23 || t.minute > 59) return std::nullopt;
    return t;
}

Date next_date(Date d) {
    if (++d.day > days_in_month(d.year, d.month)) {
        d.day = 1;
        if (++d.month > 12) {
            d.month = 1;
            ++d.year;
        }
    }
    return d;
}

std::optional<std::int64_t> at_local(const Date& d, const TimeOfDay& t) {
    return timefmt::from_local(d.year, d.month, d.day, t.hour, t.minute, 0);
}

// The first instant whose local date is `d`: its midnight, or where midnight falls in a
// daylight-saving gap, the end of the gap. Nothing when the date is skipped whole.
std::optional<std::int64_t> first_instant(const Date& d) {
    if (auto midnight = at_local(d, {0, 0})) return midnight;
    for (int hour = 0; hour < 24; ++hour) {
        for (int minute = 0; minute < 60; minute += 15) {
            if (auto t = at_local(d, {hour, minute})) return timefmt::start_of_local_day(*t);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<Event> parse_event_line(std::string_view line) {
    const auto pieces = split(line, kPieceSeparator);
    if (pieces.size() < 2) return std::nullopt;

    Event event;
    event.title = unicode::trim(pieces[1]);
    for (std::size_t i = 2; i < pieces.size(); ++i) {
        if (pieces[i].starts_with("at ") && !event.place) {
            event.place = unicode::trim(pieces[i].substr(3));
        } else {
            event.notes = unicode::trim(pieces[i]);
        }
    }

    // The weekday (first word) is ignored: the date says everything.
    const auto when = words(pieces[0]);
    if (when.size() < 4) return std::nullopt;
    const auto date = read_date(when[1], when[2], when[3]);
    if (!date) return std::nullopt;

    std::string time_part;
    for (std::size_t i = 4; i < when.size(); ++i) {
        if (!time_part.empty()) time_part += ' ';
        time_part += when[i];
    }

    if (time_part.empty() || time_part.find("all day") != std::string::npos) {
        const auto start = first_instant(*date);
        if (!start) return std::nullopt;
        event.start = *start;
        event.all_day = true;
        return event;
    }

    const auto times = split(time_part, kEnDash);
    const auto start_time = read_time(unicode::trim(times[0]));
    if (!start_time) return std::nullopt;
    const auto start = at_local(*date, *start_time);
    if (!start) return std::nullopt;
    event.start = *start;
    if (times.size() >= 2) {
        if (const auto end_time = read_time(unicode::trim(times[1]))) {
            // The connector writes only the end's clock time; an end before the start in the
            // day is on the following date (an event running past midnight).
            const Date end_date = *end_time < *start_time ? next_date(*date) : *date;
            event.end = at_local(end_date, *end_time);
        }
    }
    return event;
}

namespace {

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Event& e) {
    j = nlohmann::ordered_json::object();
    j["start"] = e.start;
    j["end"] = or_null(e.end);
    j["allDay"] = e.all_day;
    j["title"] = e.title;
    j["place"] = or_null(e.place);
    j["notes"] = or_null(e.notes);
    j["calendar"] = e.calendar;
}

}  // namespace calendar_line
