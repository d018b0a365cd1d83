// The plan list, one plan's page and the user's corrections of stored plans.
#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "clocks.hpp"
#include "db/sql.hpp"
#include "jsonutil.hpp"
#include "topics.hpp"

namespace topics {
namespace {

using db::detail::cached;

// One row per topic. Inner joins drop topics whose linked paths have no document. When ?1 is NULL,
// every topic is listed.
constexpr const char* summaries_sql =
    "SELECT t.id, t.title, t.summary, count(*), group_concat(DISTINCT d.source),\n"
    "                min(CASE WHEN d.source = 'notes' THEN d.mtime / 1000 ELSE d.mtime END),\n"
    "                max(CASE WHEN d.source = 'notes' THEN d.mtime / 1000 ELSE d.mtime END),\n"
    "                t.status, t.decided, t.open, t.next_ts, t.next_all_day, t.next_what\n"
    "         FROM topics t JOIN topic_items i ON i.topic_id = t.id JOIN documents d ON d.path = i.path\n"
    "         WHERE ?1 IS NULL OR t.id = ?1\n"
    "         GROUP BY t.id";

// The 60 newest chunks of the topic's documents, ordered by the fifth column, the adjusted time.
constexpr const char* timeline_sql =
    "SELECT d.path, d.source, d.title, c.content, CASE WHEN d.source = 'notes' THEN d.mtime / 1000 ELSE d.mtime END\n"
    "             FROM topic_items i JOIN documents d ON d.path = i.path JOIN chunks c ON c.doc_id = d.id\n"
    "             WHERE i.topic_id = ?1 ORDER BY 5 DESC LIMIT 60";

// Dismissed facts never show. Open facts show only from `since` on; facts with any other status
// show at any age.
constexpr const char* facts_sql =
    "SELECT f.id, f.path, f.source, f.kind, f.direction, f.person_key, f.person_name, f.text, f.due, f.ts, f.status,\n"
    "                    f.quote, f.confidence, f.resolved_at, f.resolved_by, f.resolved_quote, f.reminder_id\n"
    "             FROM facts f JOIN topic_items i ON i.path = f.path\n"
    "             WHERE i.topic_id = ?1 AND f.status <> 'dismissed' AND (f.ts >= ?2 OR f.status <> 'open') ORDER BY f.ts DESC";

// A next step stays upcoming until a day after its time.
constexpr std::int64_t upcoming_grace_s = 86'400;
// A topic with nothing upcoming and no item newer than this is shown as done.
constexpr std::int64_t quiet_after_s = 1'814'400;  // 21 days

// On overflow the result clamps: subtracting a negative overflows upward to the maximum, otherwise
// it clamps to the minimum.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_sub_overflow(a, b, &r)) {
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return r;
}

// A stored JSON array of texts; anything else reads as empty.
std::vector<std::string> strings_of(const std::optional<std::string>& text) {
    std::vector<std::string> out;
    if (!text) return out;
    const auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (!parsed.is_array()) return out;
    for (const auto& v : parsed) {
        // A single non-string element empties the whole list rather than keeping the strings read
        // so far.
        if (!v.is_string()) return {};
        out.push_back(v.get<std::string>());
    }
    return out;
}

// Splits group_concat's comma list, so "calendar,notes" gives two entries and an empty text gives
// one empty entry.
std::vector<std::string> split_sources(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (true) {
        const auto comma = text.find(',', pos);
        out.push_back(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return out;
}

// Column order follows summaries_sql. A NULL status reads as "planning", a next step needs
// next_ts, and a NULL all-day flag reads as false.
Result<TopicSummary> summary_row(const db::detail::Stmt& row) {
    TopicSummary s;
    auto id = row.int64(0);
    if (!id) return id.take_error();
    auto title = row.text(1);
    if (!title) return title.take_error();
    auto summary = row.optional_text(2);
    if (!summary) return summary.take_error();
    auto count = row.int64(3);
    if (!count) return count.take_error();
    auto sources = row.optional_text(4);
    if (!sources) return sources.take_error();
    auto first = row.int64(5);
    if (!first) return first.take_error();
    auto last = row.int64(6);
    if (!last) return last.take_error();
    auto status = row.optional_text(7);
    if (!status) return status.take_error();
    auto decided = row.optional_text(8);
    if (!decided) return decided.take_error();
    auto open = row.optional_text(9);
    if (!open) return open.take_error();
    auto next_ts = row.optional_int64(10);
    if (!next_ts) return next_ts.take_error();
    auto all_day = row.optional_int64(11);
    if (!all_day) return all_day.take_error();
    auto what = row.optional_text(12);
    if (!what) return what.take_error();

    s.id = *id;
    s.title = std::move(*title);
    s.summary = std::move(*summary);
    s.items = *count;
    if (*sources) s.sources = split_sources(**sources);
    s.first_ts = *first;
    s.last_ts = *last;
    s.status = status->value_or("planning");
    s.decided = strings_of(*decided);
    s.open = strings_of(*open);
    if (*next_ts) s.next = Next{**next_ts, all_day->value_or(0) != 0, what->value_or("")};
    return s;
}

// Paths are read first, inside their own block, so the path statement is finished before owner
// lookups run. People are kept once per key, in first-seen order, and paths with no owner are
// skipped.
Status add_people(db::Connection& conn, TopicSummary& s) {
    std::vector<std::string> paths;
    {
        auto stmt = cached(conn, "SELECT path FROM topic_items WHERE topic_id = ?1");
        if (!stmt) return stmt.take_error();
        stmt->bind(1, s.id);
        QL_TRY(stmt->each([&](const db::detail::Stmt& row) -> Status {
            auto path = row.text(0);
            if (!path) return path.take_error();
            paths.push_back(std::move(*path));
            return {};
        }));
    }
    for (const auto& path : paths) {
        auto owner = graph::owner_of(conn, path);
        if (!owner) return owner.take_error();
        if (!*owner) continue;
        const auto& key = (*owner)->key;
        if (std::none_of(s.people.begin(), s.people.end(), [&](const auto& p) { return p.first == key; })) {
            s.people.emplace_back(key, (*owner)->name);
        }
    }
    return {};
}

Result<std::vector<graph::TimelineItem>> timeline_of(db::Connection& conn, std::int64_t id) {
    auto stmt = cached(conn, timeline_sql);
    if (!stmt) return stmt.take_error();
    stmt->bind(1, id);
    std::vector<graph::TimelineItem> out;
    QL_TRY(stmt->each([&](const db::detail::Stmt& row) -> Status {
        graph::TimelineItem t;
        auto path = row.text(0);
        if (!path) return path.take_error();
        auto source = row.text(1);
        if (!source) return source.take_error();
        auto heading = row.text(2);
        if (!heading) return heading.take_error();
        auto content = row.text(3);
        if (!content) return content.take_error();
        auto ts = row.int64(4);
        if (!ts) return ts.take_error();
        t.path = std::move(*path);
        t.source = std::move(*source);
        t.heading = std::move(*heading);
        t.content = std::move(*content);
        t.ts = *ts;
        out.push_back(std::move(t));
        return {};
    }));
    return out;
}

// The path up to its last "/", or the whole path without one.
std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(0, slash);
}

// A path with no document reads as not a note, so give_feedback falls back to the folder.
Result<bool> is_note(db::Connection& conn, const std::string& path) {
    auto stmt = cached(conn, "SELECT source FROM documents WHERE path = ?1");
    if (!stmt) return stmt.take_error();
    stmt->bind(1, path);
    auto row = stmt->step();
    if (!row) return row.take_error();
    if (!*row) return false;
    auto source = stmt->text(0);
    if (!source) return source.take_error();
    return *source == "notes";
}

Status run(db::Connection& conn, const char* sql, std::int64_t id) {
    auto stmt = cached(conn, sql);
    if (!stmt) return stmt.take_error();
    stmt->bind(1, id);
    return stmt->run();
}

}  // namespace

// People go out as [key, name] pairs. Summary and next are null when absent.
nlohmann::ordered_json TopicSummary::to_json() const {
    using OJson = nlohmann::ordered_json;
    OJson j = OJson::object();
    j["id"] = id;
    j["title"] = title;
    j["summary"] = summary ? OJson(*summary) : OJson(nullptr);
    j["status"] = status;
    j["decided"] = decided;
    j["open"] = open;
    j["next"] = next ? next->to_json() : OJson(nullptr);
    j["items"] = items;
    j["sources"] = sources;
    OJson people_json = OJson::array();
    for (const auto& [key, name] : people) people_json.push_back(OJson::array({key, name}));
    j["people"] = std::move(people_json);
    j["firstTs"] = first_ts;
    j["lastTs"] = last_ts;
    return j;
}

nlohmann::ordered_json TopicDetail::to_json() const {
    using OJson = nlohmann::ordered_json;
    OJson j = OJson::object();
    j["topic"] = topic.to_json();
    j["timeline"] = timeline;
    j["promises"] = promises;
    j["decisions"] = decisions;
    return j;
}

// Returns topics in display order: not-done before done, then upcoming before the rest. Upcoming
// topics are ordered by next time, earliest first, and the others by last activity, newest first.
// The status changes made here affect only the returned values, not the stored rows.
Result<std::vector<TopicSummary>> summaries(db::Connection& conn, std::optional<std::int64_t> id) {
    std::vector<TopicSummary> out;
    {
        auto stmt = cached(conn, summaries_sql);
        if (!stmt) return stmt.take_error();
        if (id) {
            stmt->bind(1, *id);
        } else {
            stmt->bind(1, nullptr);
        }
        QL_TRY(stmt->each([&](const db::detail::Stmt& row) -> Status {
            auto s = summary_row(row);
            if (!s) return s.take_error();
            out.push_back(std::move(*s));
            return {};
        }));
    }
    for (auto& s : out) QL_TRY(add_people(conn, s));

    const std::int64_t now = clocks::get().now_s();
    const std::int64_t recent = saturating_sub(now, upcoming_grace_s);
    const std::int64_t quiet = saturating_sub(now, quiet_after_s);
    struct Keyed {
        bool done;
        bool not_upcoming;
    };
    std::vector<Keyed> keys;
    for (auto& s : out) {
        const bool upcoming = s.next && s.next->ts >= recent;
        // For example, a planning topic last active 30 days ago with no upcoming step is shown as
        // done, and its open questions are cleared.
        if (s.status != "done" && !upcoming && s.last_ts < quiet) s.status = "done";
        const bool done = s.status == "done";
        if (done) s.open.clear();
        // Done topics count as not upcoming, so they sort by last activity.
        keys.push_back({done, done || !upcoming});
    }
    std::vector<std::size_t> order(out.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Compared without negating the times, which stored values could overflow.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (keys[a].done != keys[b].done) return !keys[a].done;
        if (keys[a].not_upcoming != keys[b].not_upcoming) return !keys[a].not_upcoming;
        // Reaching here means both topics are upcoming, so both have a next step.
        if (!keys[a].not_upcoming) return out[a].next->ts < out[b].next->ts;
        return out[a].last_ts > out[b].last_ts;
    });
    std::vector<TopicSummary> sorted;
    sorted.reserve(out.size());
    for (auto i : order) sorted.push_back(std::move(out[i]));
    return sorted;
}

Result<std::optional<TopicDetail>> detail(db::Connection& conn, std::int64_t id, std::int64_t since) {
    auto found = summaries(conn, id);
    if (!found) return found.take_error();
    // The id filter gives at most one row; no row means the topic is unknown.
    if (found->empty()) return std::optional<TopicDetail>();
    TopicDetail d;
    d.topic = std::move(found->back());

    auto timeline = timeline_of(conn, id);
    if (!timeline) return timeline.take_error();
    d.timeline = std::move(*timeline);

    auto stmt = cached(conn, facts_sql);
    if (!stmt) return stmt.take_error();
    stmt->bind(1, id).bind(2, since);
    QL_TRY(stmt->each([&](const db::detail::Stmt& row) -> Status {
        auto fact = graph::fact(row);
        if (!fact) return fact.take_error();
        (fact->kind == "promise" ? d.promises : d.decisions).push_back(std::move(*fact));
        return {};
    }));
    return std::optional<TopicDetail>(std::move(d));
}

// Records the plan's current words, sorted as JSON, then removes links. An unknown id succeeds
// with no effect. "not_in_plan" without a path falls through to the unknown-correction error.
Status give_feedback(db::Connection& conn, std::int64_t id, std::string_view kind,
                     const std::optional<std::string>& path) {
    auto found = summaries(conn, id);
    if (!found) return found.take_error();
    if (found->empty()) return {};
    const TopicSummary& plan = found->back();

    const WordSet words = plan_words(plan.title, plan.summary, plan.decided).first;
    std::vector<std::string> sorted(words.begin(), words.end());
    std::sort(sorted.begin(), sorted.end());
    const std::string words_json = jsonutil::dump(nlohmann::json(sorted));

    if (kind == "not_in_plan" && path) {
        // A note is its own conversation: the correction names that note alone, as later builds
        // compare it with the note's whole path.
        auto note = is_note(conn, *path);
        if (!note) return note.take_error();
        const std::string prefix = *note ? *path : folder_of(*path);
        {
            auto insert = cached(conn,
                                 "INSERT INTO plan_feedback (kind, title, words, prefix, at) VALUES ('not_in_plan', ?1, "
                                 "?2, ?3, strftime('%s','now'))");
            if (!insert) return insert.take_error();
            insert->bind(1, plan.title).bind(2, words_json).bind(3, prefix);
            QL_TRY(insert->run());
        }
        {
            // For a folder, this removes only paths starting with the prefix plus "/". So
            // "chats/abc" removes "chats/abc/1" but not "chats/abcd/1".
            auto unlink = cached(conn, *note ? "DELETE FROM topic_items WHERE topic_id = ?1 AND path = ?2"
                                             : "DELETE FROM topic_items WHERE topic_id = ?1 AND substr(path, 1, "
                                               "length(?2) + 1) = ?2 || '/'");
            if (!unlink) return unlink.take_error();
            unlink->bind(1, id).bind(2, prefix);
            QL_TRY(unlink->run());
        }
        // The topic is removed only once it has no links left.
        return run(conn,
                   "DELETE FROM topics WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM topic_items WHERE topic_id = ?1)",
                   id);
    }
    if (kind == "not_plan") {
        {
            auto insert = cached(conn,
                                 "INSERT INTO plan_feedback (kind, title, words, at) VALUES ('not_plan', ?1, ?2, "
                                 "strftime('%s','now'))");
            if (!insert) return insert.take_error();
            insert->bind(1, plan.title).bind(2, words_json);
            QL_TRY(insert->run());
        }
        // Links are removed before the topic itself.
        QL_TRY(run(conn, "DELETE FROM topic_items WHERE topic_id = ?1", id));
        return run(conn, "DELETE FROM topics WHERE id = ?1", id);
    }
    return error::Error::other("unknown correction " + std::string(kind));
}

}  // namespace topics
