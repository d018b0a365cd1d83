// The daily brief, assembled in one pass over the caller's connection.
#include <algorithm>
#include <string>
#include <unordered_set>

#include "brief.hpp"
#include "brief/internal.hpp"
#include "clocks.hpp"
#include "db/sql.hpp"
#include "extractor/names.hpp"
#include "extraction_settings.hpp"
#include "timefmt.hpp"

namespace brief {
namespace {

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kThreeDays = 259200;
constexpr std::int64_t kWeek = 604800;
constexpr std::size_t kWaitingRead = 12;
constexpr std::size_t kWaitingShown = 8;
constexpr std::size_t kPeoplePerEvent = 4;
constexpr std::size_t kPeoplePerUpcoming = 3;

// Conversations whose newest window of the last week ends with the other person's message.
Result<std::vector<Unreplied>> waiting_on_you(db::Connection& conn, std::int64_t now) {
    // Each row is one chunk of a window, newest window first, with at most 400 rows read. A
    // conversation whose newest window lies beyond those rows is never considered.
    auto stmt = db::detail::cached(conn,
                                   "SELECT d.path, d.source, d.mtime, c.content FROM documents d JOIN chunks c ON c.doc_id = d.id\n"
                                   "         WHERE d.source IN ('whatsapp', 'imessage') AND d.mtime >= ?1 ORDER BY d.mtime DESC LIMIT 400");
    if (!stmt) return stmt.take_error();
    stmt->bind(1, detail::add_saturating(now, -kWeek));

    std::unordered_set<std::string> seen;
    std::vector<Unreplied> found;
    using db::detail::Rows;
    QL_TRY(stmt->each([&](const db::detail::Stmt& row) -> Result<Rows> {
        auto path = row.text(0);
        if (!path) return path.take_error();
        auto source = row.text(1);
        if (!source) return source.take_error();
        auto mtime = row.int64(2);
        if (!mtime) return mtime.take_error();
        auto content = row.text(3);
        if (!content) return content.take_error();

        // Only the newest window of a conversation counts, whatever it holds.
        std::string_view key;
        if (!detail::conversation_key(*path, key)) return Rows::More;
        // The key is marked seen before the owner and last-line checks. If the newest window is
        // rejected, the conversation's older windows are not tried.
        if (!seen.emplace(key).second) return Rows::More;

        auto owner = graph::owner_of(conn, *path);
        if (!owner) return owner.take_error();
        // Groups and conversations without a known owner are skipped.
        if (!*owner || (*owner)->kind != "person") return Rows::More;

        const auto lines = detail::text_lines(*content);
        if (lines.empty()) return Rows::More;
        const auto chat = chat_line(lines.back());
        // An unparseable last line is skipped. A last line from "Me" means the user already
        // answered.
        if (!chat || chat->first == "Me") return Rows::More;
        const bool question = chat->second.find('?') != std::string_view::npos;
        // Questions are kept for the whole week, other messages only within the last three days.
        // For example, a statement from four days ago is dropped, while a question from four days
        // ago is kept.
        if (!question && *mtime < detail::add_saturating(now, -kThreeDays)) return Rows::More;
        found.push_back(Unreplied{(*owner)->key, (*owner)->name, std::move(*source), std::string(chat->second), *mtime,
                                  question});
        // Reading stops at 12 entries, so the question-first ordering below only rearranges the 12
        // newest qualifying conversations.
        return found.size() < kWaitingRead ? Rows::More : Rows::Stop;
    }));

    // Stable: questions come first, then newer windows. For example, a statement at ts 10 and
    // questions at ts 5 and 8 end up ordered as q8, q5, statement.
    std::stable_sort(found.begin(), found.end(), [](const Unreplied& a, const Unreplied& b) {
        if (a.question != b.question) return a.question;
        return a.ts > b.ts;
    });
    if (found.size() > kWaitingShown) found.resize(kWaitingShown);
    return found;
}

// Decisions of the last three days that are inside the view window, newest first.
Result<std::vector<graph::Fact>> recent_decisions(db::Connection& conn, std::int64_t now, std::int64_t since) {
    const std::string sql = "SELECT " + std::string(graph::fact_columns) +
                            " FROM facts WHERE kind = 'decision' AND status <> 'dismissed' AND ts >= ?1 ORDER BY ts DESC LIMIT 5";
    auto stmt = db::detail::prepare(conn, sql);
    if (!stmt) return stmt.take_error();
    // The cutoff is the later of the view window's start and three days before now.
    stmt->bind(1, std::max(since, detail::add_saturating(now, -kThreeDays)));
    std::vector<graph::Fact> out;
    QL_TRY(stmt->each([&](const db::detail::Stmt& row) -> Status {
        auto fact = graph::fact(row);
        if (!fact) return fact.take_error();
        out.push_back(std::move(*fact));
        return {};
    }));
    return out;
}

// Title, place and notes are searched together, with absent parts read as empty. At most 4 names
// are looked up per event, and the first store failure discards the whole list.
Result<std::vector<BriefEvent>> with_people(db::Connection& conn, const extractor::Names& names, const NameMap& map,
                                            std::vector<Event> events, std::int64_t since) {
    std::vector<BriefEvent> out;
    out.reserve(events.size());
    for (auto& event : events) {
        const std::string text = event.title + " " + event.place.value_or("") + " " + event.notes.value_or("");
        auto people = people_in(conn, names, map, text, kPeoplePerEvent, since);
        if (!people) return people.take_error();
        out.push_back(BriefEvent{std::move(event), std::move(*people)});
    }
    return out;
}

}  // namespace

Result<Brief> build(db::Connection& conn, std::int64_t now) {
    // The view window is measured from the clock's current time, while the days below come from
    // `now`.
    const std::int64_t since = extractor::view_start(conn, clocks::get().now_s());

    extractor::Names names;
    (void)names.refresh(conn);  // a brief without names still shows everything else
    auto map = name_map(conn);
    if (!map) return map.take_error();

    // Where local midnight does not exist, the day starts at its first instant; a repeated
    // midnight counts from its earlier instant.
    const std::int64_t start = timefmt::start_of_local_day(now);
    // Tomorrow starts exactly 86,400 seconds after today's start, so both ranges are fixed 24-hour
    // spans.
    const std::int64_t tomorrow = detail::add_saturating(start, kDay);

    auto today = events(conn, start, detail::add_saturating(start, kDay - 1));
    if (!today) return today.take_error();
    // Timed events that have ended are dropped, using the start when there is no end. An event
    // ending exactly at `now` stays, and all-day events always stay.
    std::erase_if(*today, [&](const Event& e) { return !e.all_day && e.end.value_or(e.start) < now; });
    auto next = events(conn, tomorrow, detail::add_saturating(tomorrow, kDay - 1));
    if (!next) return next.take_error();

    Brief brief;
    auto mine = graph::promises(conn, std::string("me"), false, since);
    if (!mine) return mine.take_error();
    brief.open_promises = static_cast<std::int64_t>(mine->size());

    // These are open promises in either direction. Only dated ones before tomorrow's start are
    // kept, which includes overdue ones.
    auto open = graph::promises(conn, std::nullopt, false, since);
    if (!open) return open.take_error();
    for (auto& promise : *open) {
        if (promise.due && *promise.due < tomorrow) brief.due.push_back(std::move(promise));
    }
    // Dereferencing due here is valid because the filter above kept only promises that have one.
    std::stable_sort(brief.due.begin(), brief.due.end(),
                     [](const graph::Fact& a, const graph::Fact& b) { return *a.due < *b.due; });

    auto waiting = waiting_on_you(conn, now);
    if (!waiting) return waiting.take_error();
    brief.waiting_on_you = std::move(*waiting);

    auto decisions = recent_decisions(conn, now, since);
    if (!decisions) return decisions.take_error();
    brief.decisions = std::move(*decisions);

    // The event lists are moved in, so `today` and `next` are not used afterwards.
    auto today_people = with_people(conn, names, *map, std::move(*today), since);
    if (!today_people) return today_people.take_error();
    brief.today = std::move(*today_people);
    auto tomorrow_people = with_people(conn, names, *map, std::move(*next), since);
    if (!tomorrow_people) return tomorrow_people.take_error();
    brief.tomorrow = std::move(*tomorrow_people);

    auto quiet = going_quiet(conn, now);
    if (!quiet) return quiet.take_error();
    brief.going_quiet = std::move(*quiet);

    // The record covers the 30 days ending at `now`.
    auto record = graph::track_record(conn, now, 30);
    if (!record) return record.take_error();
    brief.record = std::move(*record);
    return brief;
}

Result<std::vector<BriefEvent>> upcoming_events(db::Connection& conn, std::int64_t from, std::int64_t minutes) {
    const std::int64_t since = extractor::view_start(conn, clocks::get().now_s());
    extractor::Names names;
    (void)names.refresh(conn);
    auto map = name_map(conn);
    if (!map) return map.take_error();

    // The range is inclusive at both ends, from `from` to `from` plus minutes times 60. For
    // example, 10 minutes gives from to from + 600.
    auto found = events(conn, from, detail::add_saturating(from, detail::mul_saturating(minutes, 60)));
    if (!found) return found.take_error();
    std::vector<BriefEvent> out;
    for (auto& event : *found) {
        // All-day events never produce a meeting reminder.
        if (event.all_day) continue;
        // The place is not searched for names here.
        const std::string text = event.title + " " + event.notes.value_or("");
        auto people = people_in(conn, names, *map, text, kPeoplePerUpcoming, since);
        if (!people) return people.take_error();
        out.push_back(BriefEvent{std::move(event), std::move(*people)});
    }
    return out;
}

}  // namespace brief
