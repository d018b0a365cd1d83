// Calendar events read back from the stored weekly calendar windows.
#include <algorithm>
#include <string>

#include "brief.hpp"
#include "brief/internal.hpp"
#include "db/sql.hpp"

namespace brief {
namespace {

// A window's time is the start of its latest event, so windows up to a week either side of a
// range can hold events inside it.
constexpr std::int64_t kWeek = 604800;

// The calendar's name from a window title "Calendar: {name} · week of {week}".
std::string calendar_name(std::string_view title) {
    constexpr std::string_view prefix = "Calendar: ";
    if (!title.starts_with(prefix)) return "Calendar";
    title.remove_prefix(prefix.size());
    const auto dot = title.find(" \u00b7 ");
    return std::string(dot == std::string_view::npos ? title : title.substr(0, dot));
}

}  // namespace

Result<std::vector<Event>> events(db::Connection& conn, std::int64_t from, std::int64_t to) {
    auto stmt = db::detail::cached(conn,
                                   "SELECT d.title, c.content FROM documents d JOIN chunks c ON c.doc_id = d.id\n"
                                   "         WHERE d.source = 'calendar' AND d.mtime >= ?1 AND d.mtime <= ?2");
    if (!stmt) return stmt.take_error();
    stmt->bind(1, detail::add_saturating(from, -kWeek)).bind(2, detail::add_saturating(to, kWeek));

    std::vector<Event> found;
    QL_TRY(stmt->each([&](const db::detail::Stmt& row) -> Status {
        auto title = row.text(0);
        if (!title) return title.take_error();
        auto content = row.text(1);
        if (!content) return content.take_error();
        const auto calendar = calendar_name(*title);
        for (const auto line : detail::text_lines(*content)) {
            auto event = parse_event_line(line);
            if (!event || event->start < from || event->start > to) continue;
            event->calendar = calendar;
            found.push_back(std::move(*event));
        }
        return {};
    }));

    std::stable_sort(found.begin(), found.end(), [](const Event& a, const Event& b) {
        return a.start != b.start ? a.start < b.start : a.title < b.title;
    });
    // The same event in two calendars (or two windows) is listed once, as first read.
    auto same = [](const Event& a, const Event& b) { return a.start == b.start && a.title == b.title; };
    found.erase(std::unique(found.begin(), found.end(), same), found.end());
    return found;
}

}  // namespace brief
