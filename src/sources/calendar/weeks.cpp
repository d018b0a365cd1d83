// The Calendar connector's windows: one per calendar and ISO week, one line per occurrence.
#include <algorithm>
#include <charconv>
#include <map>
#include <utility>

#include "calendar.hpp"
#include "calendar/internal.hpp"

namespace calendar {

namespace {

constexpr std::size_t kMaxNotesBytes = 200;
constexpr std::size_t kMaxWeekBytes = 1600;

// "Tue 9 Jun 2026 14:00–15:00", "Sat 13 Jun 2026 (all day)" or "Tue 9 Jun 2026 14:00". Only the
// end's clock time is shown, also when it falls on a later day.
std::string when_text(const CalEvent& e) {
    if (e.all_day) return connectors::fmt_time(e.start, "%a %-d %b %Y") + " (all day)";
    std::string when = connectors::fmt_time(e.start, "%a %-d %b %Y %H:%M");
    if (e.end) when += "\xE2\x80\x93" + connectors::fmt_time(*e.end, "%H:%M");  // U+2013
    return when;
}

std::string event_line(const CalEvent& e) {
    std::string line = when_text(e) + " \xC2\xB7 " + e.title.str();  // U+00B7
    if (e.location) line += " \xC2\xB7 at " + e.location->str();
    if (e.notes) line += " \xC2\xB7 " + connectors::truncate(detail::squash_spaces(e.notes->str()), kMaxNotesBytes);
    return line;
}

// The ISO week-based year and week in local time as one number, e.g. 202624; 0 when the start
// has no local date.
std::int64_t week_number(std::int64_t start) {
    const std::string text = connectors::fmt_time(start, "%G%V");
    std::int64_t week = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), week);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return week;
}

struct CalendarWeeks {
    SharedText name;
    std::map<std::int64_t, std::vector<std::pair<std::int64_t, std::string>>> weeks;
};

}  // namespace

std::vector<connectors::Group> week_windows(const std::vector<CalEvent>& occurrences) {
    std::map<std::int64_t, CalendarWeeks> calendars;
    for (const CalEvent& e : occurrences) {
        auto [it, added] = calendars.try_emplace(e.calendar_id);
        if (added) it->second.name = e.calendar;
        it->second.weeks[week_number(e.start)].emplace_back(e.start, event_line(e));
    }

    std::vector<connectors::Group> groups;
    groups.reserve(calendars.size());
    for (auto& [calendar_id, cal] : calendars) {
        connectors::Group group{"calendar://" + std::to_string(calendar_id), {}};
        for (auto& [week, entries] : cal.weeks) {
            std::sort(entries.begin(), entries.end());
            // Lines stop once the text is longer than a window keeps: what is cut is never built.
            std::string text;
            std::int64_t latest = entries.front().first;
            for (const auto& [start, line] : entries) {
                latest = std::max(latest, start);
                detail::append_line(text, line, kMaxWeekBytes);
            }
            group.windows.push_back(connectors::Window{
                group.key + "/" + std::to_string(week),
                "Calendar: " + cal.name.str() + " \xC2\xB7 week of " + connectors::fmt_time(entries.front().first, "%-d %b %Y"),
                connectors::truncate(text, kMaxWeekBytes),
                latest,
                entries.size(),
            });
        }
        groups.push_back(std::move(group));
    }
    return groups;
}

}  // namespace calendar
