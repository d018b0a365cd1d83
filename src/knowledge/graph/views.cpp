// The people list, person pages, the promise list, the track record and the quality figures.
#include "graph/views.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "calendar_line.hpp"
#include "clocks.hpp"
#include "db/sql.hpp"
#include "extraction_settings.hpp"
#include "graph/views_sql.hpp"
#include "unicode.hpp"
#include "words.hpp"

namespace graph {
namespace {

// One day in seconds. An all-day event stays upcoming until this long after its start.
constexpr std::int64_t kDaySeconds = 86'400;
// The upcoming list is cut to this many events, after duplicates are removed.
constexpr std::size_t kUpcomingShown = 5;

// `text` for a LIKE pattern whose escape character is "\": names may hold "%" or "_".
std::string like_escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // Each "%", "_" or "\" gets a backslash first. For example, "50%_x" becomes "50\%\_x", to
        // match the ESCAPE '\' clauses below.
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The shortest decimal text that reads back as `v` (0 → "0", 0.8 → "0.8").
std::string shortest(double v) {
    char buf[64];
    // to_chars with no format gives the shortest round-trip text. This matters because promises()
    // pastes the value straight into SQL.
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    return std::string(buf, end);
}

// Reads rows of (path, source, title, content, mtime) as timeline items.
Status read_items(db::detail::Stmt& stmt, bool mention, std::vector<TimelineItem>& out,
                  const std::vector<TimelineItem>* skip_paths_in = nullptr) {
    return stmt.each([&](const db::detail::Stmt& row) -> Status {
        TimelineItem t;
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
        // This is a linear scan of the skip list. When that list is the same vector as `out`, rows
        // pushed earlier in this call count too, so a second chunk of an already listed document
        // is dropped.
        if (skip_paths_in != nullptr &&
            std::any_of(skip_paths_in->begin(), skip_paths_in->end(), [&](const auto& t0) { return t0.path == *path; })) {
            return {};
        }
        t.path = std::move(*path);
        t.source = std::move(*source);
        t.heading = std::move(*heading);
        t.content = std::move(*content);
        t.ts = *ts;
        t.mention = mention;
        out.push_back(std::move(t));
        return {};
    });
}

Result<std::vector<Fact>> read_facts(db::detail::Stmt& stmt) {
    std::vector<Fact> out;
    QL_TRY(stmt.each([&](const db::detail::Stmt& row) -> Status {
        auto f = fact(row);
        if (!f) return f.take_error();
        out.push_back(std::move(*f));
        return {};
    }));
    return out;
}

Result<std::vector<std::string>> read_texts(db::detail::Stmt& stmt) {
    std::vector<std::string> out;
    QL_TRY(stmt.each([&](const db::detail::Stmt& row) -> Status {
        auto text = row.text(0);
        if (!text) return text.take_error();
        out.push_back(std::move(*text));
        return {};
    }));
    return out;
}

// The first whitespace-separated word of a name (the whole name when it has none), lower-cased.
std::string first_word(std::string_view name) {
    std::u32string word;
    for (const char32_t c : unicode::decode(name)) {
        if (unicode::is_white_space(c)) {
            if (!word.empty()) break;
            continue;
        }
        word.push_back(c);
    }
    return unicode::lower(unicode::encode(word));
}

std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        // This always returns at least one element. For example, "mail,chat" gives {"mail",
        // "chat"}, and text with no comma gives itself.
        out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return out;
        start = comma + 1;
    }
}

// Each sum over a boolean counts the rows where it is true, and coalesce turns an empty set into
// 0. Only non-dismissed promises from the last 365 days count.
Result<Reliability> reliability(db::Connection& conn, std::string_view key, std::int64_t now) {
    auto stmt = db::detail::cached(
        conn,
        "SELECT coalesce(sum(direction = 'me' AND status = 'done'), 0), coalesce(sum(direction = 'me'), 0),\n"
        "                coalesce(sum(direction = 'them' AND status = 'done'), 0), coalesce(sum(direction = 'them'), 0)\n"
        "         FROM facts WHERE person_key = ?1 AND kind = 'promise' AND status <> 'dismissed' AND ts >= ?2");
    if (!stmt) return stmt.take_error();
    stmt->bind(1, key).bind(2, extractor::days_before(now, 365));
    auto row = stmt->step();
    if (!row) return row.take_error();
    Reliability r;
    // With no row, all four counts stay at their defaults.
    if (!*row) return r;
    std::int64_t* fields[] = {&r.you_kept, &r.you_total, &r.they_kept, &r.they_total};
    for (int i = 0; i < 4; ++i) {
        auto v = stmt->int64(i);
        if (!v) return v.take_error();
        *fields[i] = *v;
    }
    return r;
}

}  // namespace

std::string percent(double share) {
    char buf[64];
    // The share is rounded to a whole percent, so 0.856 prints "86".
    std::snprintf(buf, sizeof buf, "%.0f", share * 100.0);
    return buf;
}

namespace {

// Rows of the people statement `sql` with ?1 `match`, ?2 the limit and ?3 the view window's start.
Result<std::vector<PersonSummary>> people_rows(db::Connection& conn, const char* sql, std::string_view match,
                                               std::int64_t limit) {
    // The window start comes from the stored view settings and the current clock, and is bound as
    // ?3.
    const auto start = extractor::view_start(conn, clocks::get().now_s());
    auto stmt = db::detail::cached(conn, sql);
    if (!stmt) return stmt.take_error();
    stmt->bind(1, match).bind(2, limit).bind(3, start);
    std::vector<PersonSummary> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return row.take_error();
        if (!*row) return out;
        PersonSummary p;
        auto key = stmt->text(0);
        if (!key) return key.take_error();
        auto name = stmt->text(1);
        if (!name) return name.take_error();
        auto kind = stmt->text(2);
        if (!kind) return kind.take_error();
        // Sources and last contact may be NULL. Sources is a comma-joined list, split below.
        auto sources = stmt->optional_text(3);
        if (!sources) return sources.take_error();
        auto last = stmt->optional_int64(4);
        if (!last) return last.take_error();
        auto open = stmt->int64(5);
        if (!open) return open.take_error();
        p.key = std::move(*key);
        p.name = std::move(*name);
        p.kind = std::move(*kind);
        p.sources = split_commas(sources->value_or(""));
        p.last_contact = *last;
        p.open_promises = *open;
        out.push_back(std::move(p));
    }
}

// The people list's entry for `key` when it is among the `within` most recently contacted. While
// the list holds no more entries than that, every entry is, and only its own row is computed.
Result<std::optional<PersonSummary>> entry_of(db::Connection& conn, std::string_view key, std::int64_t within) {
    // The total number of list entries. With no row, it is taken as zero.
    auto count = db::detail::cached(conn, sql::entry_count);
    if (!count) return count.take_error();
    auto row = count->step();
    if (!row) return row.take_error();
    auto entries = *row ? count->int64(0) : Result<std::int64_t>(std::int64_t{0});
    if (!entries) return entries.take_error();
    // When every entry fits within `within`, only this key's row is computed, with limit 1.
    // Otherwise the top `within` entries are fetched and searched. For example, with 12,000
    // entries and within 10,000, a key ranked lower gives no entry.
    const bool all_within = *entries <= within;
    // The reset lets the cached statement be stepped again on the next call.
    count->reset();

    auto list = all_within ? people_rows(conn, sql::person_entry, key, 1) : people(conn, "", within);
    if (!list) return list.take_error();
    for (auto& p : *list) {
        if (p.key == key) return std::optional<PersonSummary>(std::move(p));
    }
    return std::optional<PersonSummary>();
}

// The events from `now` on whose own line names `word`, soonest first, each an item of its own
// at its start. A week's stored time is its latest event's start, so a week still ahead can hold
// events already past; and a week can name the person in one event only.
Result<std::vector<TimelineItem>> upcoming_events(db::Connection& conn, std::string_view word, std::int64_t now) {
    auto stmt = db::detail::cached(
        conn,
        "SELECT d.path, d.source, d.title, c.content, d.mtime FROM documents d JOIN chunks c ON c.doc_id = d.id\n"
        "             WHERE d.source = 'calendar' AND d.mtime >= ?1 AND lower(c.content) LIKE ?2 ESCAPE '\\' ORDER BY d.mtime"
        " LIMIT 100");
    if (!stmt) return stmt.take_error();
    // The word is already lower-case, so it is matched against lower(content) anywhere in a chunk.
    // Each line is then checked again below.
    stmt->bind(1, now).bind(2, "%" + like_escaped(word) + "%");
    std::vector<TimelineItem> weeks;
    QL_TRY(read_items(*stmt, true, weeks));

    std::vector<TimelineItem> events;
    for (const auto& week : weeks) {
        std::string_view rest = week.content;
        while (!rest.empty()) {
            const auto cut = rest.find('\n');
            std::string_view line = rest.substr(0, cut);
            rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
            // A trailing carriage return is dropped so CRLF text parses like LF text.
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            // A week matched as a whole. Only the lines that themselves contain the word become
            // events.
            if (unicode::lower(line).find(word) == std::string::npos) continue;
            const auto event = calendar_line::parse_event_line(line);
            if (!event) continue;
            // An all-day event stays ahead for the whole of its date.
            const bool ahead = event->all_day ? event->start + kDaySeconds > now : event->start >= now;
            if (!ahead) continue;
            events.push_back({week.path, week.source, week.heading, std::string(line), event->start, true});
        }
    }
    // Sorting by start puts equal starts next to each other for the adjacent-only std::unique. The
    // stable sort keeps the week order among them.
    std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.ts < b.ts; });
    // The same event kept in two calendars is one thing to come.
    events.erase(std::unique(events.begin(), events.end(),
                             [](const auto& a, const auto& b) { return a.ts == b.ts && a.content == b.content; }),
                 events.end());
    // The cut comes after the deduplication, so repeated copies do not take up places.
    if (events.size() > kUpcomingShown) events.resize(kUpcomingShown);
    return events;
}

}  // namespace

Result<std::vector<PersonSummary>> people(db::Connection& conn, std::string_view query, std::int64_t limit) {
    // A person key holds letters, numbers and spaces only, so the pattern needs no escaping.
    return people_rows(conn, sql::people, "%" + person_key(query) + "%", limit);
}

Result<std::optional<PersonDetail>> person_detail(db::Connection& conn, std::string_view key, std::int64_t now,
                                                  std::int64_t since) {
    // A person outside the 10,000 most recently contacted entries gets no page at all.
    auto entry = entry_of(conn, key, 10000);
    if (!entry) return entry.take_error();
    if (!*entry) return std::optional<PersonDetail>();

    PersonDetail page;
    page.person = std::move(**entry);

    {
        auto stmt = db::detail::cached(conn, "SELECT prefix, source FROM person_conversations WHERE person_key = ?1");
        if (!stmt) return stmt.take_error();
        stmt->bind(1, key);
        QL_TRY(stmt->each([&](const db::detail::Stmt& row) -> Status {
            auto prefix = row.text(0);
            if (!prefix) return prefix.take_error();
            auto source = row.text(1);
            if (!source) return source.take_error();
            page.conversations.emplace_back(std::move(*prefix), std::move(*source));
            return {};
        }));
    }

    // Each linked conversation adds its excerpts, matched by prefix, to the timeline.
    for (const auto& [prefix, source] : page.conversations) {
        auto stmt = db::detail::cached(conn, sql::excerpts);
        if (!stmt) return stmt.take_error();
        stmt->bind(1, std::string_view(prefix));
        QL_TRY(read_items(*stmt, false, page.timeline));
    }
    {
        auto stmt = db::detail::cached(conn,
                                       "SELECT d.path, d.source, d.title, c.content, d.mtime FROM mentions m\n"
                                       "         JOIN documents d ON d.path = m.path JOIN chunks c ON c.doc_id = d.id\n"
                                       "         WHERE m.person_key = ?1 ORDER BY d.mtime DESC LIMIT 20");
        if (!stmt) return stmt.take_error();
        stmt->bind(1, key);
        // Mention rows skip any path the timeline already holds, whether from the excerpts or from
        // earlier mention rows.
        QL_TRY(read_items(*stmt, true, page.timeline, &page.timeline));
    }
    // The timeline is ordered newest first and keeps at most 40 items across excerpts and
    // mentions.
    std::stable_sort(page.timeline.begin(), page.timeline.end(), [](const auto& a, const auto& b) { return a.ts > b.ts; });
    if (page.timeline.size() > 40) page.timeline.resize(40);

    {
        std::string text = "SELECT ";
        text += fact_columns;
        // Resolved facts are kept whatever their age, while open ones need ts >= since. Open
        // promises also need confidence at or above the floor, and a NULL confidence counts as 1.
        text += " FROM facts WHERE person_key = ?1 AND status <> 'dismissed' AND (ts >= ?2 OR status <> 'open')\n"
                "               AND (status <> 'open' OR kind <> 'promise' OR coalesce(confidence, 1) >= ?3) ORDER BY ts DESC LIMIT 100";
        auto stmt = db::detail::cached(conn, text);
        if (!stmt) return stmt.take_error();
        stmt->bind(1, key).bind(2, since).bind(3, min_confidence(conn));
        auto facts = read_facts(*stmt);
        if (!facts) return facts.take_error();
        // Every fact that is not a promise goes to decisions.
        for (auto& f : *facts) (f.kind == "promise" ? page.promises : page.decisions).push_back(std::move(f));
    }

    const auto word = first_word(page.person.name);
    // A first word shorter than three characters gets no calendar search, and the page's upcoming
    // list stays empty.
    if (unicode::char_count(word) >= 3) {
        auto upcoming = upcoming_events(conn, word, now);
        if (!upcoming) return upcoming.take_error();
        page.upcoming = std::move(*upcoming);
    }

    if (page.person.kind == "person") {
        auto stmt = db::detail::cached(conn, sql::groups);
        if (!stmt) return stmt.take_error();
        // The pattern matches content where "] ", the person's exact name and ": " appear in a
        // row. The name is escaped for LIKE.
        stmt->bind(1, "%] " + like_escaped(page.person.name) + ": %");
        auto groups = read_texts(*stmt);
        if (!groups) return groups.take_error();
        page.groups = std::move(*groups);
    }

    auto r = reliability(conn, key, now);
    if (!r) return r.take_error();
    page.reliability = *r;
    return std::optional<PersonDetail>(std::move(page));
}

Result<std::vector<Fact>> promises(db::Connection& conn, const std::optional<std::string>& direction, bool include_done,
                                   std::int64_t since) {
    // The floor and `since` are written into the SQL text, and only the direction is bound as ?1.
    const double floor = min_confidence(conn);
    std::string text = "SELECT ";
    text += fact_columns;
    text += " FROM facts WHERE kind = 'promise' AND (ts >= " + std::to_string(since) + " OR status <> 'open')\n";
    text += "           AND (status <> 'open' OR coalesce(confidence, 1) >= " + shortest(floor) + ")";
    // With include_done, every status but dismissed is listed. Without it, only open promises are.
    text += include_done ? " AND status <> 'dismissed'" : " AND status = 'open'";
    if (direction) text += " AND direction = ?1";
    // Promises are sorted by due date, or by ts when there is none, newest first, up to 300.
    text += " ORDER BY COALESCE(due, ts) DESC LIMIT 300";
    // The text changes with `since`, so it is prepared for this call only.
    auto stmt = db::detail::prepare(conn, text);
    if (!stmt) return stmt.take_error();
    if (direction) stmt->bind(1, std::string_view(*direction));
    return read_facts(*stmt);
}

Result<TrackRecord> track_record(db::Connection& conn, std::int64_t now, std::int64_t days) {
    auto stmt = db::detail::cached(
        conn,
        "SELECT coalesce(sum(direction = 'me' AND status = 'done'), 0),\n"
        "                coalesce(sum(direction = 'me' AND status = 'done' AND due IS NOT NULL), 0),\n"
        "                coalesce(sum(direction = 'me' AND status = 'done' AND due IS NOT NULL AND coalesce(resolved_at, 0) <= due + 6 * 3600), 0),\n"
        "                coalesce(sum(direction = 'me' AND status = 'open'), 0),\n"
        "                coalesce(sum(direction = 'me' AND status = 'open' AND due IS NOT NULL AND due < ?2), 0),\n"
        "                coalesce(sum(status = 'done' AND resolved_by IN ('auto', 'reminders')), 0),\n"
        "                coalesce(sum(direction = 'them' AND status = 'done'), 0),\n"
        "                coalesce(sum(direction = 'them' AND status = 'open'), 0)\n"
        "         FROM facts WHERE kind = 'promise' AND status <> 'dismissed' AND ts >= ?1");
    if (!stmt) return stmt.take_error();
    // ?1 is the window start `days` back from now. ?2 is now, which marks open promises with an
    // earlier due date as overdue.
    stmt->bind(1, extractor::days_before(now, days)).bind(2, now);
    auto row = stmt->step();
    if (!row) return row.take_error();
    TrackRecord t;
    t.days = days;
    // With no row, the counts stay at their defaults but days is still set.
    if (!*row) return t;
    std::int64_t* fields[] = {&t.kept, &t.kept_with_due, &t.on_time, &t.open, &t.overdue, &t.closed_for_you, &t.owed_kept, &t.owed_open};
    for (int i = 0; i < 8; ++i) {
        auto v = stmt->int64(i);
        if (!v) return v.take_error();
        *fields[i] = *v;
    }
    return t;
}

Result<PromiseQuality> promise_quality(db::Connection& conn) {
    PromiseQuality q;
    const double floor = min_confidence(conn);
    const auto start = extractor::view_start(conn, clocks::get().now_s());
    {
        // Hidden counts open promises inside the view window whose confidence, with NULL taken as
        // 1, is below the floor.
        auto stmt = db::detail::cached(conn,
                                       "SELECT count(*) FROM facts WHERE kind = 'promise' AND status = 'open' AND coalesce(confidence, 1) < ?1 AND ts >= ?2");
        if (!stmt) return stmt.take_error();
        stmt->bind(1, floor).bind(2, start);
        auto row = stmt->step();
        if (!row) return row.take_error();
        if (*row) {
            auto hidden = stmt->int64(0);
            if (!hidden) return hidden.take_error();
            q.hidden = *hidden;
        }
    }
    std::int64_t dismissed = 0;
    {
        auto stmt = db::detail::cached(
            conn,
            "SELECT coalesce(sum(status = 'dismissed'), 0), count(*) FROM (\n"
            "            SELECT status FROM facts WHERE kind = 'promise' AND status <> 'open' AND coalesce(resolved_by, 'user') = 'user'\n"
            "            ORDER BY id DESC LIMIT 100)");
        if (!stmt) return stmt.take_error();
        auto row = stmt->step();
        if (!row) return row.take_error();
        if (*row) {
            auto d = stmt->int64(0);
            if (!d) return d.take_error();
            auto n = stmt->int64(1);
            if (!n) return n.take_error();
            dismissed = *d;
            q.verdicts = *n;
        }
    }
    // For example, 6 dismissed out of 15 verdicts gives 0.4. With no verdicts, the rate is 0.
    q.dismiss_rate = q.verdicts >= 1 ? double(dismissed) / double(q.verdicts) : 0.0;
    q.selftest = selftest::last(conn);
    // A weak self-test result takes precedence over the dismiss-rate warning. The test counts as
    // weak when precision is below 85% or recall is below 60%.
    if (q.selftest && (q.selftest->precision < 0.85 || q.selftest->recall < 0.6)) {
        q.warning = words::here("The model on this Mac (") + q.selftest->model + ") scored " + percent(q.selftest->precision) +
                    "% precision and " + percent(q.selftest->recall) +
                    "% recall on Quillet's promise test, so expect some wrong or missed promises. A stronger model is recommended.";
    } else if (q.verdicts > 14 && q.dismiss_rate >= 0.4) {
        q.warning = "You dismissed " + percent(q.dismiss_rate) +
                    "% of recent promises. Quillet is learning from that; a stronger local model would also help.";
    }
    // Unsure promises are hidden only when the confidence floor is above zero.
    q.hiding_unsure = floor > 0;
    return q;
}

}  // namespace graph
