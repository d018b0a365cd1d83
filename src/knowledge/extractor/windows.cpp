// Choosing the next window to read and counting the day window.
#include "extractor/windows.hpp"

#include <algorithm>
#include <string>

#include "clocks.hpp"
#include "db/chunk_row.hpp"
#include "db/sql.hpp"
#include "extraction_settings.hpp"
#include "privacy.hpp"

namespace extractor {

namespace {

constexpr const char* kSources = "'whatsapp', 'imessage', 'mail'";

// The day window's cut-off as the decimal text the statements cast.
std::string cutoff_text(db::Connection& conn) {
    const auto s = settings(conn);
    return std::to_string(days_before(clocks::get().now_s(), s.days));
}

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

// The window on the statement's current row: the chunk's columns, then the hash in column 5.
Result<Window> window_on_row(db::detail::Stmt& stmt) {
    auto chunk = db::detail::read_chunk_row(stmt);
    if (!chunk) return chunk.take_error();
    auto hash = stmt.text(5);
    if (!hash) return hash.take_error();
    Window w;
    w.path = std::move(chunk->path);
    w.source = std::move(chunk->source);
    w.title = std::move(chunk->title);
    w.content = std::move(chunk->content);
    w.mtime = chunk->ts;
    w.hash = std::move(*hash);
    return w;
}

}  // namespace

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
    if (!*row) return std::optional<Window>();
    auto w = window_on_row(*stmt);
    if (!w) return w.take_error();
    return std::optional<Window>(std::move(*w));
}

namespace {

// The windows of the day window from `cutoff` (before `until`, when given) and how many of them
// are read.
Result<std::pair<std::int64_t, std::int64_t>> count_windows(db::Connection& conn, const SqlFilter& filter,
                                                            const std::string& cutoff,
                                                            std::optional<std::int64_t> until,
                                                            std::string_view documents = "documents d") {
    const std::string until_sql =
        until ? " AND d.mtime < ?" + std::to_string(filter.params.size() + 2) : std::string();
    const std::string sql =
        std::string(
            "SELECT count(*), sum(EXISTS(SELECT 1 FROM extracted e WHERE e.path = d.path AND e.hash = d.hash))\n"
            "             FROM ") +
        std::string(documents) + " WHERE d.source IN (" + kSources + ") AND d.mtime >= CAST(?1 AS INTEGER)" +
        filter.sql + until_sql;
    auto stmt = prepare(conn, sql, cutoff, filter);
    if (!stmt) return stmt.take_error();
    if (until) stmt->bind(static_cast<int>(filter.params.size()) + 2, *until);
    auto row = stmt->step();
    if (!row) return row.take_error();
    if (!*row) return std::make_pair(std::int64_t{0}, std::int64_t{0});
    auto total = stmt->int64(0);
    if (!total) return total.take_error();
    auto done = stmt->optional_int64(1);
    if (!done) return done.take_error();
    return std::make_pair(std::max<std::int64_t>(*total, 0), std::max<std::int64_t>(done->value_or(0), 0));
}

}  // namespace

Result<Progress> progress(db::Connection& conn, const privacy::SharingRules* rules) {
    auto counted = count_windows(conn, allowed_sql(rules), cutoff_text(conn), std::nullopt);
    if (!counted) return counted.take_error();
    Progress p;
    p.total = static_cast<std::uint64_t>(counted->first);
    p.done = static_cast<std::uint64_t>(counted->second);
    return p;
}

namespace {

// The conversation windows' time index (made by `db::open`), named because the planner would
// otherwise take the index on the source alone and sort every window of the day window.
constexpr std::string_view kWindowsByTime = "documents d INDEXED BY documents_windows";

// Changes when another connection has committed to the store since the last look; none when it
// cannot be read, which the caller takes as a change.
std::optional<std::int64_t> data_version(db::Connection& conn) {
    auto stmt = db::detail::cached(conn, "PRAGMA data_version");
    if (!stmt) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    auto version = stmt->int64(0);
    if (!version) return std::nullopt;
    return *version;
}

}  // namespace

void Backlog::follow(db::Connection& conn, const SqlFilter& filter) {
    const auto version = data_version(conn);
    if (!version || version != data_version_ || filter != filter_) {
        position_.reset();
        counted_.reset();
        read_since_count_.clear();
    }
    data_version_ = version;
    if (filter != filter_) filter_ = filter;
}

Result<std::optional<Window>> Backlog::next(db::Connection& conn, const privacy::SharingRules* rules) {
    follow(conn, allowed_sql(rules));
    const int first = static_cast<int>(filter_.params.size()) + 2;
    // The row-value bound starts the walk down the conversation windows' time index where the
    // last answer was, inclusive: that window may not have been marked.
    const std::string after = position_ ? " AND (d.mtime, d.id) <= (?" + std::to_string(first) + ", ?" +
                                              std::to_string(first + 1) + ")"
                                        : std::string();
    const std::string sql = std::string(
                                "SELECT d.path, d.source, d.title, c.content, d.mtime, d.hash, d.id FROM ") +
                            std::string(kWindowsByTime) +
                            " JOIN chunks c ON c.doc_id = d.id\n                 WHERE d.source IN (" +
                            kSources + ") AND d.mtime >= CAST(?1 AS INTEGER)" + filter_.sql + after +
                            "\n                   AND NOT EXISTS (SELECT 1 FROM extracted e WHERE e.path = d.path "
                            "AND e.hash = d.hash)\n                 ORDER BY d.mtime DESC, d.id DESC LIMIT 1";
    auto stmt = prepare(conn, sql, cutoff_text(conn), filter_);
    if (!stmt) return stmt.take_error();
    if (position_) stmt->bind(first, position_->mtime).bind(first + 1, position_->id);
    auto row = stmt->step();
    if (!row) return row.take_error();
    // Nothing left: the position stays, so a wider day window finds its older windows below it.
    if (!*row) return std::optional<Window>();
    auto w = window_on_row(*stmt);
    if (!w) return w.take_error();
    auto id = stmt->int64(6);
    if (!id) return id.take_error();
    position_ = Position{w->mtime, *id};
    return std::optional<Window>(std::move(*w));
}

void Backlog::read(const Window& window) {
    if (counted_) read_since_count_.push_back(window.mtime);
}

Result<Progress> Backlog::progress(db::Connection& conn, const privacy::SharingRules* rules) {
    follow(conn, allowed_sql(rules));
    const std::int64_t cutoff = days_before(clocks::get().now_s(), settings(conn).days);
    if (!counted_) {
        auto full = count_windows(conn, filter_, std::to_string(cutoff), std::nullopt, kWindowsByTime);
        if (!full) return full.take_error();
        counted_ = Counted{cutoff, full->second, full->first};
        read_since_count_.clear();
    }
    Counted& c = *counted_;
    // A window marked since the count was unread then, and in the count when not older than its
    // cut-off.
    for (const std::int64_t mtime : read_since_count_) {
        if (mtime >= c.cutoff) ++c.done;
    }
    read_since_count_.clear();
    if (cutoff != c.cutoff) {
        const bool narrower = cutoff > c.cutoff;
        auto moved =
            count_windows(conn, filter_, std::to_string(std::min(cutoff, c.cutoff)), std::max(cutoff, c.cutoff),
                          kWindowsByTime);
        if (!moved) {
            counted_.reset();
            return moved.take_error();
        }
        const std::int64_t sign = narrower ? -1 : 1;
        c.total += sign * moved->first;
        c.done += sign * moved->second;
        c.cutoff = cutoff;
    }
    Progress p;
    p.total = static_cast<std::uint64_t>(std::max<std::int64_t>(c.total, 0));
    p.done = static_cast<std::uint64_t>(std::max<std::int64_t>(c.done, 0));
    return p;
}

}  // namespace extractor
