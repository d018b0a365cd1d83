// The calendar commands: the events and Reminders items of the weeks on screen, read from the
// applications' databases, Calendar's writable calendars, and adding an event, with an
// iCalendar file in the data folder's "tmp" when Calendar cannot be scripted. They never touch
// the store.
#include <cstdint>

#include "actions.hpp"
#include "calendar.hpp"
#include "commands/table.hpp"
#include "home.hpp"
#include "runtime.hpp"

namespace commands {
namespace {

// 400 days.
constexpr std::uint64_t kMaxSpan = 34'560'000;
// The most occurrences starting on one local day that a reply carries: one more than a week
// cell shows before it folds the rest into "+n more", so a fuller day still says it has more.
constexpr std::size_t kMaxEventsPerDay = 51;
// The most occurrences of one reply: full days over the 56 days the screen asks for at most (six
// weeks and the fortnight before). Texts are already cut as the page shows them, so a reply
// stays within a few megabytes whatever the database holds.
constexpr std::size_t kMaxRangeEvents = 3000;

bool within(const std::optional<std::int64_t>& t, std::int64_t from, std::int64_t to) {
    return t && *t >= from && *t <= to;
}

// Both halves read independently: one failing leaves its list empty and its error set.
CalendarRange read_range(std::int64_t from, std::int64_t to) {
    CalendarRange out;
    const calendar::CalendarConnector cal(calendar::CalendarConnector::default_paths());
    if (auto events = cal.events(from, to)) {
        // In order of start: a full day or a full reply keeps its first occurrences.
        std::string day;
        std::size_t on_day = 0;
        for (const auto& e : *events) {
            if (out.events.size() >= kMaxRangeEvents) break;
            std::string this_day = connectors::fmt_time(e.start, "%F");
            if (this_day != day) {
                day = std::move(this_day);
                on_day = 0;
            }
            if (++on_day > kMaxEventsPerDay) continue;
            out.events.push_back(calendar::to_json(e));
        }
    } else {
        out.calendar_error = events.error().display();
    }
    const calendar::RemindersConnector rem(calendar::RemindersConnector::default_folder());
    if (auto items = rem.all()) {
        for (const auto& r : *items) {
            // Open items always show; a completed one only when it was completed or due in range.
            if (r.completed && !within(r.completed_at, from, to) && !within(r.due, from, to)) continue;
            out.reminders.push_back(calendar::to_json(r));
        }
    } else {
        out.reminders_error = items.error().display();
    }
    return out;
}

}  // namespace

namespace bodies {

Reply calendar_range(Call& c) {
    QL_ARG(from, c.args.integer("from"));
    QL_ARG(to, c.args.integer("to"));
    // The span as an unsigned difference: exact for any two 64-bit times once to ≥ from.
    if (to < from || static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from) > kMaxSpan) {
        return error::Error::other("That date range is too long.");
    }
    auto range = c.state.runtime->spawn_blocking([from, to] { return read_range(from, to); }).get();
    return range.to_json();
}

Reply calendars_list(Call& c) {
    auto names = c.state.runtime->spawn_blocking([] { return actions::calendars(); }).get();
    if (!names) return names.take_error();
    return nlohmann::ordered_json(*names);
}

Reply add_event(Call& c) {
    QL_ARG(event, c.args.record("event", actions::EventDraft::from_json));
    auto data = home::data_dir();
    if (!data) return data.take_error();
    const std::filesystem::path tmp = *data / "tmp";
    auto added = c.state.runtime->spawn_blocking([&] { return actions::add_event(event, tmp); }).get();
    if (!added) return added.take_error();
    return added->to_json();
}

}  // namespace bodies
}  // namespace commands
