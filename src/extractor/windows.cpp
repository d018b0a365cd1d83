// Choosing the next window to read and counting the day window.
#include "extractor/windows.hpp"

#include <algorithm>
#include <string>

#include "clocks.hpp"
#include "db/chunk_row.hpp"
#include "db/internal.hpp"
#include "extractor/settings.hpp"
#include "privacy.hpp"

namespace extractor {

namespace {

// Spliced into both statements as literal SQL, so only documents from these three sources are ever
// offered as windows or counted.
constexpr const char* kSources = "'whatsapp', 'imessage', 'mail'";

// The day window's cut-off as the decimal text the statements cast.
std::string cutoff_text(db::Connection& conn) {
    // Text, because `prepare` binds ?1 as a string and the statements cast it back with CAST(?1 AS
    // INTEGER).
    const auto s = settings(conn);
    return std::to_string(days_before(clocks::get().now_s(), s.days));
}

// ?1 is always the cut-off, and filter parameter i goes to ?(i+2), matching the numbers
// `allowed_sql` wrote. With two shared sources and one private chat, these are ?2, ?3 and ?4.
Result<db::detail::Stmt> prepare(db::Connection& conn, const std::string& sql, const std::string& cutoff,
                                 const SqlFilter& filter) {
    // The filter differs with the rules; the common no-rules forms stay cached.
    auto stmt = db::detail::cached(conn, sql);
    if (!stmt) return stmt.take_error();
    stmt->bind(1, std::string_view(cutoff));
    for (std::size_t i = 0; i < filter.params.size(); ++i) {
        stmt->bind(static_cast<int>(i) + 2, std::string_view(filter.params[i]));
    }
    return stmt;
}

}  // namespace

// Null rules give an empty filter, so every document passes. The leading NULL keeps the list valid
// when no source is shared, and the IN then matches nothing. Each private chat excludes paths that
// start with the chat and "/". For example, sources {"mail"} and chat "c1" give " AND d.source IN
// (NULL, ?2) AND instr(d.path, ?3) <> 1" with params {"mail", "c1/"}.
SqlFilter allowed_sql(const privacy::SharingRules* rules) {
    SqlFilter f;
    if (rules == nullptr) return f;
    f.sql = " AND d.source IN (NULL";
    for (const auto& source : rules->shared_sources) {
        f.params.push_back(source);
        f.sql += ", ?" + std::to_string(f.params.size() + 1);
    }
    f.sql += ")";
    for (const auto& chat : rules->private_chats) {
        f.params.push_back(chat + "/");
        f.sql += " AND instr(d.path, ?" + std::to_string(f.params.size() + 1) + ") <> 1";
    }
    return f;
}

// Picks the newest document inside the day window whose current hash has no `extracted` row. A
// document whose hash has changed is offered again. Because of the join, a document with several
// chunks yields just one of them.
Result<std::optional<Window>> next_window(db::Connection& conn, const privacy::SharingRules* rules) {
    const SqlFilter filter = allowed_sql(rules);
    const std::string sql = std::string(
                                "SELECT d.path, d.source, d.title, c.content, d.mtime, d.hash FROM documents d JOIN "
                                "chunks c ON c.doc_id = d.id\n                 WHERE d.source IN (") +
                            kSources + ") AND d.mtime >= CAST(?1 AS INTEGER)" + filter.sql +
                            "\n                   AND NOT EXISTS (SELECT 1 FROM extracted e WHERE e.path = d.path "
                            "AND e.hash = d.hash)\n                 ORDER BY d.mtime DESC LIMIT 1";
    auto stmt = prepare(conn, sql, cutoff_text(conn), filter);
    if (!stmt) return stmt.take_error();
    auto row = stmt->step();
    if (!row) return row.take_error();
    // No row means nothing is left to read.
    if (!*row) return std::optional<Window>();
    Window w;
    auto chunk = db::detail::read_chunk_row(*stmt);
    if (!chunk) return chunk.take_error();
    // Column 5 is read separately because the chunk-row reader fills only the first columns.
    auto hash = stmt->text(5);
    if (!hash) return hash.take_error();
    w.path = std::move(chunk->path);
    w.source = std::move(chunk->source);
    w.title = std::move(chunk->title);
    w.content = std::move(chunk->content);
    w.mtime = chunk->ts;
    w.hash = std::move(*hash);
    return std::optional<Window>(std::move(w));
}

// `total` counts the allowed documents inside the window. `done` counts those extracted at their
// current hash.
Result<Progress> progress(db::Connection& conn, const privacy::SharingRules* rules) {
    const SqlFilter filter = allowed_sql(rules);
    const std::string sql =
        std::string(
            "SELECT count(*), sum(EXISTS(SELECT 1 FROM extracted e WHERE e.path = d.path AND e.hash = d.hash))\n"
            "             FROM documents d WHERE d.source IN (") +
        kSources + ") AND d.mtime >= CAST(?1 AS INTEGER)" + filter.sql;
    auto stmt = prepare(conn, sql, cutoff_text(conn), filter);
    if (!stmt) return stmt.take_error();
    auto row = stmt->step();
    if (!row) return row.take_error();
    Progress p;
    if (!*row) return p;
    auto total = stmt->int64(0);
    if (!total) return total.take_error();
    // SUM over no rows is NULL, hence the optional and the zero default.
    auto done = stmt->optional_int64(1);
    if (!done) return done.take_error();
    // Clamped to zero before the unsigned cast, so a negative value cannot wrap.
    p.total = static_cast<std::uint64_t>(std::max<std::int64_t>(*total, 0));
    p.done = static_cast<std::uint64_t>(std::max<std::int64_t>(done->value_or(0), 0));
    return p;
}

}  // namespace extractor
