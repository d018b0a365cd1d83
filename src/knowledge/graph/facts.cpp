// The commitment store: the person key, fact rows, one window's results and the small queries
// of the extractor and the views.
#include <string>
#include <unordered_set>

#include "db/sql.hpp"
#include "graph.hpp"
#include "unicode.hpp"

namespace graph {
namespace {

// The WHERE text is pasted after the column list, so each call site's SQL string is fixed and its
// rows read with `fact` in fact_columns order.
std::string facts_select(std::string_view where) {
    std::string sql = "SELECT ";
    sql += fact_columns;
    sql += " FROM facts ";
    sql += where;
    return sql;
}

// The texts of the facts still stored for a window, lower-cased by the Unicode rules, so that a
// closed or linked fact keeps its promise from being stored again whatever its capitals.
Result<std::unordered_set<std::string>> kept_texts(db::Connection& conn, std::string_view path) {
    // Reads every fact of the window whatever its kind or status; store_found calls it after its
    // deletes, so only the facts that survive them are included.
    auto stmt = db::detail::cached(conn, "SELECT text FROM facts WHERE path = ?1");
    if (!stmt) return stmt.take_error();
    stmt->bind(1, path);
    std::unordered_set<std::string> kept;
    QL_TRY(stmt->each([&](const db::detail::Stmt& row) -> Status {
        auto text = row.text(0);
        if (!text) return text.take_error();
        kept.insert(unicode::lower(*text));
        return {};
    }));
    return kept;
}

// Binds SQL NULL for an empty optional, so the column stays NULL instead of holding "".
void bind_optional(db::detail::Stmt& stmt, int index, const std::optional<std::string>& v) {
    if (v) {
        stmt.bind(index, std::string_view(*v));
    } else {
        stmt.bind(index, nullptr);
    }
}

// The order matters. Unlinked open facts are deleted first, and kept_texts then reads what is left
// (done, dismissed or linked facts), so a re-read cannot store again a promise the user already
// closed. It must run inside store_found's transaction so the deletes and inserts land together.
Status write_found(db::Connection& conn, std::string_view path, std::string_view source, std::string_view hash,
                   std::int64_t ts, const Found& found) {
    // A fact linked to a reminder stays open across re-reads: dropping it would lose the link
    // and make the automatic mode create a second reminder.
    {
        auto del = db::detail::cached(conn, "DELETE FROM facts WHERE path = ?1 AND status = 'open' AND reminder_id IS NULL");
        if (!del) return del.take_error();
        del->bind(1, path);
        QL_TRY(del->run());
    }
    {
        // Mentions are replaced as a whole each time the window is read.
        auto del = db::detail::cached(conn, "DELETE FROM mentions WHERE path = ?1");
        if (!del) return del.take_error();
        del->bind(1, path);
        QL_TRY(del->run());
    }
    // Read after the deletes, so the set holds only facts that stay stored.
    auto kept = kept_texts(conn, path);
    if (!kept) return kept.take_error();

    for (const auto& p : found.promises) {
        // Growing the set as we go keeps one reply's duplicates from being stored twice.
        if (!kept->insert(unicode::lower(p.text)).second) continue;
        auto insert = db::detail::cached(conn,
                                         "INSERT INTO facts (path, source, kind, direction, person_key, person_name, text, due, ts, quote, confidence)\n"
                                         "VALUES (?1, ?2, 'promise', ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
        if (!insert) return insert.take_error();
        insert->bind(1, path).bind(2, source).bind(3, std::string_view(p.direction));
        // The key comes from the model's display name, the same way `person_key` keys persons; a
        // promise without a person gets NULL for both key and name.
        const std::optional<std::string> key = p.person ? std::optional(person_key(*p.person)) : std::nullopt;
        // A name without letters or digits is stored with the empty key, not NULL.
        bind_optional(*insert, 4, key);
        bind_optional(*insert, 5, p.person);
        insert->bind(6, std::string_view(p.text));
        if (p.due) {
            insert->bind(7, *p.due);
        } else {
            insert->bind(7, nullptr);
        }
        // ts is the window's time, passed in by the caller, not the time of storing.
        insert->bind(8, ts).bind(9, std::string_view(p.quote)).bind(10, p.confidence);
        QL_TRY(insert->run());
    }

    // The status = 'open' guard leaves done or dismissed facts alone, and an unknown id changes no
    // row without failing. resolved_at is the window's ts.
    for (const auto& [id, quote] : found.fulfilled) {
        auto update = db::detail::cached(
            conn,
            "UPDATE facts SET status = 'done', resolved_by = 'auto', resolved_quote = ?2, resolved_at = ?3 WHERE id = ?1 AND status = 'open'");
        if (!update) return update.take_error();
        update->bind(1, id).bind(2, std::string_view(quote)).bind(3, ts);
        QL_TRY(update->run());
    }

    // Decisions share the set with promises, so a decision whose lower-cased text equals a promise
    // stored or kept for the window is skipped.
    for (const auto& text : found.decisions) {
        if (!kept->insert(unicode::lower(text)).second) continue;
        // The person of a decision is the conversation owner whose prefix plus "/" begins the
        // path; each subquery gives NULL when no owner matches.
        auto insert = db::detail::cached(
            conn,
            "INSERT INTO facts (path, source, kind, text, ts, person_key, person_name)\n"
            "VALUES (?1, ?2, 'decision', ?3, ?4,\n"
            "(SELECT person_key FROM person_conversations WHERE substr(?1, 1, length(prefix) + 1) = prefix || '/'),\n"
            "(SELECT p.name FROM persons p JOIN person_conversations pc ON pc.person_key = p.key WHERE substr(?1, 1, length(pc.prefix) + 1) = pc.prefix || '/'))");
        if (!insert) return insert.take_error();
        insert->bind(1, path).bind(2, source).bind(3, std::string_view(text)).bind(4, ts);
        QL_TRY(insert->run());
    }

    // A mention whose name yields the empty key is dropped. OR IGNORE skips a row that conflicts
    // with a table constraint instead of failing and rolling back the whole window.
    for (const auto& name : found.mentions) {
        const auto key = person_key(name);
        if (key.empty()) continue;
        auto insert = db::detail::cached(conn, "INSERT OR IGNORE INTO mentions (path, person_key) VALUES (?1, ?2)");
        if (!insert) return insert.take_error();
        insert->bind(1, path).bind(2, std::string_view(key));
        QL_TRY(insert->run());
    }

    // The read mark is written last, so it commits only together with the results. The upsert
    // replaces the hash and time of a window read before; `at` is now, not the window's ts.
    auto mark = db::detail::cached(conn,
                                   "INSERT INTO extracted (path, hash, at) VALUES (?1, ?2, strftime('%s','now'))\n"
                                   "ON CONFLICT(path) DO UPDATE SET hash = excluded.hash, at = excluded.at");
    if (!mark) return mark.take_error();
    mark->bind(1, path).bind(2, hash);
    return mark->run();
}

}  // namespace

// A whitespace run becomes one space only between kept characters; punctuation is dropped without
// marking a gap. For "Dovrin O'Joren (work)" the apostrophe and parentheses vanish, giving "dovrin
// ojoren work". Leading or trailing whitespace adds no space, because a gap is only written before
// a later letter or digit.
std::string person_key(std::string_view name) {
    std::u32string kept;
    bool gap = false;
    for (const char32_t c : unicode::decode(name)) {
        if (unicode::is_white_space(c)) {
            gap = !kept.empty();
        } else if (unicode::is_alphanumeric(c)) {
            if (gap) kept.push_back(U' ');
            gap = false;
            kept.push_back(c);
        }
    }
    return unicode::lower(unicode::encode(kept));
}

std::string readable_name(std::string_view name) {
    constexpr std::string_view account_domain = "@s.whatsapp.net";
    if (!name.ends_with(account_domain)) return std::string(name);
    const auto number = name.substr(0, name.size() - account_domain.size());
    if (number.empty()) return std::string(name);
    for (const char c : number) {
        if (c < '0' || c > '9') return std::string(name);
    }
    return "+" + std::string(number);
}

// Column indexes must follow fact_columns; every text or integer column is read strictly by type,
// so a changed column order or type surfaces as a `Db` failure.
Result<Fact> fact(const db::detail::Stmt& row) {
    Fact f;
    auto id = row.int64(0);
    if (!id) return id.take_error();
    f.id = *id;
    auto path = row.text(1);
    if (!path) return path.take_error();
    f.path = std::move(*path);
    auto source = row.text(2);
    if (!source) return source.take_error();
    f.source = std::move(*source);
    auto kind = row.text(3);
    if (!kind) return kind.take_error();
    f.kind = std::move(*kind);
    auto direction = row.optional_text(4);
    if (!direction) return direction.take_error();
    f.direction = std::move(*direction);
    auto key = row.optional_text(5);
    if (!key) return key.take_error();
    f.person_key = std::move(*key);
    auto name = row.optional_text(6);
    if (!name) return name.take_error();
    f.person_name = std::move(*name);
    auto text = row.text(7);
    if (!text) return text.take_error();
    f.text = std::move(*text);
    auto due = row.optional_int64(8);
    if (!due) return due.take_error();
    f.due = *due;
    auto ts = row.int64(9);
    if (!ts) return ts.take_error();
    f.ts = *ts;
    auto status = row.text(10);
    if (!status) return status.take_error();
    f.status = std::move(*status);
    auto quote = row.optional_text(11);
    if (!quote) return quote.take_error();
    f.quote = std::move(*quote);
    // Confidence is checked for NULL first, because it is read with real(), which is what turns an
    // integer into a float.
    if (!row.is_null(12)) {
        auto confidence = row.real(12);
        if (!confidence) return confidence.take_error();
        f.confidence = *confidence;
    }
    auto resolved_at = row.optional_int64(13);
    if (!resolved_at) return resolved_at.take_error();
    f.resolved_at = *resolved_at;
    auto resolved_by = row.optional_text(14);
    if (!resolved_by) return resolved_by.take_error();
    f.resolved_by = std::move(*resolved_by);
    auto resolved_quote = row.optional_text(15);
    if (!resolved_quote) return resolved_quote.take_error();
    f.resolved_quote = std::move(*resolved_quote);
    auto reminder = row.optional_text(16);
    if (!reminder) return reminder.take_error();
    f.reminder_id = std::move(*reminder);
    return f;
}

Result<std::optional<Fact>> fact_by_id(db::Connection& conn, std::int64_t id) {
    auto stmt = db::detail::cached(conn, facts_select("WHERE id = ?1"));
    if (!stmt) return stmt.take_error();
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row) return row.take_error();
    if (!*row) return std::optional<Fact>();
    auto f = fact(*stmt);
    if (!f) return f.take_error();
    return std::optional<Fact>(std::move(*f));
}

// BEGIN IMMEDIATE takes the write lock before any read, so kept_texts and the writes see one
// state. If BEGIN fails nothing is rolled back. If the writes or COMMIT fail, ROLLBACK is tried,
// its own result is ignored, and the first error is returned.
Status store_found(db::Connection& conn, std::string_view path, std::string_view source, std::string_view hash,
                   std::int64_t ts, const Found& found) {
    QL_TRY(db::detail::exec(conn, "BEGIN IMMEDIATE"));
    auto written = write_found(conn, path, source, hash, ts, found);
    if (written) written = db::detail::exec(conn, "COMMIT");
    if (!written) (void)db::detail::exec(conn, "ROLLBACK");
    return written;
}

// A CASE without ELSE yields NULL, so any status other than "done" clears resolved_at and
// resolved_by. "done" clears resolved_quote, while other statuses keep it. For an unknown id the
// update touches no row and the select then finds none, giving nothing.
Result<std::optional<std::string>> set_fact_status(db::Connection& conn, std::int64_t id, std::string_view status) {
    {
        auto update = db::detail::cached(conn,
                                         "UPDATE facts SET status = ?2,\n"
                                         "                resolved_at = CASE WHEN ?2 = 'done' THEN strftime('%s','now') END,\n"
                                         "                resolved_by = CASE WHEN ?2 = 'done' THEN 'user' END,\n"
                                         "                resolved_quote = CASE WHEN ?2 = 'done' THEN NULL ELSE resolved_quote END\n"
                                         "         WHERE id = ?1");
        if (!update) return update.take_error();
        update->bind(1, id).bind(2, status);
        QL_TRY(update->run());
    }
    auto stmt = db::detail::cached(conn, "SELECT reminder_id FROM facts WHERE id = ?1");
    if (!stmt) return stmt.take_error();
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row) return row.take_error();
    if (!*row) return std::optional<std::string>();
    auto reminder = stmt->optional_text(0);
    if (!reminder) return reminder.take_error();
    // A NULL reminder gives nothing too, because optional_text returns an empty optional.
    if (*reminder == "-") return std::optional<std::string>();
    return std::move(*reminder);
}

// Prefix "whatsapp/123" matches "whatsapp/123/w1" but not "whatsapp/1234/w1", because the slash
// after the prefix is compared too. When several rows match, the first one stepped is used.
Result<std::optional<Owner>> owner_of(db::Connection& conn, std::string_view path) {
    auto stmt = db::detail::cached(conn,
                                   "SELECT p.key, p.name, p.kind FROM persons p JOIN person_conversations pc ON pc.person_key = p.key\n"
                                   "             WHERE substr(?1, 1, length(pc.prefix) + 1) = pc.prefix || '/'");
    if (!stmt) return stmt.take_error();
    stmt->bind(1, path);
    auto row = stmt->step();
    if (!row) return row.take_error();
    if (!*row) return std::optional<Owner>();
    Owner o;
    auto key = stmt->text(0);
    if (!key) return key.take_error();
    auto name = stmt->text(1);
    if (!name) return name.take_error();
    auto kind = stmt->text(2);
    if (!kind) return kind.take_error();
    o.key = std::move(*key);
    o.name = std::move(*name);
    o.kind = std::move(*kind);
    return std::optional<Owner>(std::move(o));
}

// The conversation is the path up to its last slash. The substr test keeps exact members, the
// range test lets an index on path narrow the scan, and path <> ?2 leaves out the window itself.
Result<std::vector<OpenPromise>> open_in_conversation(db::Connection& conn, std::string_view path, std::int64_t ts) {
    std::vector<OpenPromise> out;
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return out;
    auto stmt = db::detail::cached(conn,
                                   "SELECT id, direction, person_name, text, ts FROM facts\n"
                                   "             WHERE kind = 'promise' AND status = 'open' AND path <> ?2 AND ts <= ?3\n"
                                   "               AND substr(path, 1, length(?1) + 1) = ?1 || '/'\n"
                                   // The same paths as a range of facts_path ('0' follows '/'), so the
                                   // conversation's facts are found without reading every fact.
                                   "               AND path >= ?1 || '/' AND path < ?1 || '0'\n"
                                   "             ORDER BY ts DESC LIMIT 8");
    if (!stmt) return stmt.take_error();
    stmt->bind(1, path.substr(0, slash)).bind(2, path).bind(3, ts);
    QL_TRY(stmt->each([&](const db::detail::Stmt& row) -> Status {
        OpenPromise p;
        auto id = row.int64(0);
        if (!id) return id.take_error();
        auto direction = row.optional_text(1);
        if (!direction) return direction.take_error();
        auto name = row.optional_text(2);
        if (!name) return name.take_error();
        auto text = row.text(3);
        if (!text) return text.take_error();
        auto when = row.int64(4);
        if (!when) return when.take_error();
        p.id = *id;
        // A NULL direction becomes "".
        p.direction = direction->value_or("");
        p.person_name = std::move(*name);
        p.text = std::move(*text);
        p.ts = *when;
        out.push_back(std::move(p));
        return {};
    }));
    return out;
}

// Accepts every fact, then keeps only the quotes.
Result<std::vector<std::string>> dismissed_quotes(db::Connection& conn, std::size_t limit) {
    auto found = dismissed_quotes(conn, limit, [](std::string_view, std::string_view) { return true; });
    if (!found) return found.take_error();
    std::vector<std::string> out;
    out.reserve(found->size());
    for (auto& d : *found) out.push_back(std::move(d.quote));
    return out;
}

// Rows refused by `allowed` do not count toward the limit, so the loop may step through every
// dismissed promise. With a limit of 0 it returns empty without stepping.
Result<std::vector<DismissedQuote>> dismissed_quotes(
    db::Connection& conn, std::size_t limit, const std::function<bool(std::string_view, std::string_view)>& allowed) {
    auto stmt = db::detail::cached(conn,
                                   "SELECT quote, source, path FROM facts WHERE kind = 'promise' AND status = 'dismissed' "
                                   "AND quote IS NOT NULL ORDER BY id DESC");
    if (!stmt) return stmt.take_error();
    std::vector<DismissedQuote> out;
    while (out.size() < limit) {
        auto row = stmt->step();
        if (!row) return row.take_error();
        if (!*row) break;
        auto source = stmt->text(1);
        if (!source) return source.take_error();
        auto path = stmt->text(2);
        if (!path) return path.take_error();
        // Source and path are read first so a refused row is skipped without reading its quote.
        if (!allowed(*source, *path)) continue;
        auto quote = stmt->text(0);
        if (!quote) return quote.take_error();
        out.push_back({std::move(*quote), std::move(*source), std::move(*path)});
    }
    return out;
}

// NULL confidences (decisions) drop out, because NULL < 0.8 is not true. coalesce covers sum over
// zero rows, which is NULL. Integer arithmetic avoids division: 6 dismissed of 10 closed gives 60
// >= 60, so 0.8, while 5 of 5 gives 0.0 because fewer than 6 are closed.
double min_confidence(db::Connection& conn) {
    auto stmt = db::detail::cached(conn,
                                   "SELECT coalesce(sum(status = 'dismissed'), 0), count(*) FROM (\n"
                                   "SELECT status FROM facts WHERE kind = 'promise' AND confidence < 0.8 AND status <> 'open'\n"
                                   "ORDER BY id DESC LIMIT 60)");
    if (!stmt) return 0.0;
    auto row = stmt->step();
    // A failed step and an empty result both give 0.0.
    if (!row || !*row) return 0.0;
    auto dismissed = stmt->int64(0);
    auto closed = stmt->int64(1);
    if (!dismissed || !closed) return 0.0;
    return (*closed >= 6 && *dismissed * 10 >= *closed * 6) ? 0.8 : 0.0;
}

}  // namespace graph
