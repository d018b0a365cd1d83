// The store's searches.
//
// vec0 is slow at two things the plain statements would ask of it: reading one vector through
// a join walks the overflow chain of the 3 MB blob that holds it with its 1,023 neighbours, and
// "chunk_id IN (...)" outside a k-nearest query visits every row of the table. So the searches
// that narrow the chunks first (by prefix, source, time, full-text match or facts) take their
// distances from vec0's own k-nearest scan restricted to the candidate ids, or, for at most
// `few_candidates` rows, from lookups driven by the ids. The rows, distances, order and counts
// are those of the plain joins with vec_distance_cosine; ties are broken by chunk id so that
// repeated queries agree.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "db/internal.hpp"
#include "unicode.hpp"

namespace db {
namespace {

using detail::Stmt;

// Up to this many candidates, vectors are read row by row; beyond, vec0 scans.
constexpr std::size_t few_candidates = 50;

// Keeps every statement of one search on one snapshot of the store, alone or inside a caller's
// transaction.
class ReadSnapshot {
public:
    static Result<ReadSnapshot> begin(Connection& conn) {
        QL_TRY(detail::exec(conn, "SAVEPOINT search"));
        return ReadSnapshot(conn);
    }
    ReadSnapshot(ReadSnapshot&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
    ReadSnapshot& operator=(ReadSnapshot&&) = delete;
    ~ReadSnapshot() {
        if (conn_ != nullptr) (void)detail::exec(*conn_, "RELEASE search");
    }

private:
    explicit ReadSnapshot(Connection& conn) : conn_(&conn) {}
    Connection* conn_;
};

// Columns: c.id, d.path, d.source, d.title, c.heading, c.content, distance, time.
Result<SearchHit> read_hit(const Stmt& s) {
    SearchHit hit;
    auto id = s.int64(0);
    if (!id) return id.take_error();
    hit.chunk_id = *id;
    auto path = s.text(1);
    if (!path) return path.take_error();
    hit.path = std::move(*path);
    auto source = s.text(2);
    if (!source) return source.take_error();
    hit.source = std::move(*source);
    auto title = s.text(3);
    if (!title) return title.take_error();
    hit.title = std::move(*title);
    auto heading = s.text(4);
    if (!heading) return heading.take_error();
    hit.heading = std::move(*heading);
    auto content = s.text(5);
    if (!content) return content.take_error();
    hit.content = std::move(*content);
    auto distance = s.real(6);
    if (!distance) return distance.take_error();
    hit.distance = *distance;
    auto time = s.optional_int64(7);
    if (!time) return time.take_error();
    hit.timestamp = *time;
    return hit;
}

Result<std::vector<SearchHit>> read_hits(Stmt& s) {
    std::vector<SearchHit> hits;
    QL_TRY(s.each([&](const Stmt& row) -> Status {
        auto hit = read_hit(row);
        if (!hit) return hit.take_error();
        hits.push_back(std::move(*hit));
        return {};
    }));
    return hits;
}

Result<std::vector<std::int64_t>> read_ids(Stmt& s) {
    std::vector<std::int64_t> ids;
    QL_TRY(s.each([&](const Stmt& row) -> Status {
        auto id = row.int64(0);
        if (!id) return id.take_error();
        ids.push_back(*id);
        return {};
    }));
    return ids;
}

std::string ids_json(std::span<const std::int64_t> ids) {
    std::string json = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) json += ',';
        json += std::to_string(ids[i]);
    }
    json += ']';
    return json;
}

using Distances = std::unordered_map<std::int64_t, double>;

Status read_distances(Stmt& s, Distances& out) {
    return s.each([&](const Stmt& row) -> Status {
        auto id = row.int64(0);
        if (!id) return id.take_error();
        auto distance = row.real(1);
        if (!distance) return distance.take_error();
        out.emplace(*id, *distance);
        return {};
    });
}

// The cosine distances between `query` and the vectors of `ids`; an id without a vector is
// absent from the result.
Result<Distances> distances(Connection& conn, std::span<const float> query, std::span<const std::int64_t> ids) {
    Distances out;
    if (ids.empty()) return out;
    if (ids.size() <= few_candidates) {
        // vec0 answers "chunk_id = ?" by a lookup but "chunk_id IN (...)" by a scan of every row,
        // so the ids drive the join.
        auto stmt = detail::cached(conn,
                                   "SELECT v.chunk_id, vec_distance_cosine(v.embedding, ?1) "
                                   "FROM json_each(?2) j CROSS JOIN vec_chunks v ON v.chunk_id = j.value");
        if (!stmt) return stmt.take_error();
        stmt->bind_vector(1, query).bind(2, std::string_view(ids_json(ids)));
        QL_TRY(read_distances(*stmt, out));
        return out;
    }
    // vec0 returns at most max_knn_k rows per scan: one scan per slice.
    for (std::size_t from = 0; from < ids.size(); from += max_knn_k) {
        const auto slice = ids.subspan(from, std::min(max_knn_k, ids.size() - from));
        auto stmt = detail::cached(conn,
                                   "SELECT chunk_id, distance FROM vec_chunks "
                                   "WHERE embedding MATCH ?1 AND k = ?2 AND chunk_id IN (SELECT value FROM json_each(?3))");
        if (!stmt) return stmt.take_error();
        stmt->bind_vector(1, query).bind_count(2, slice.size()).bind(3, std::string_view(ids_json(slice)));
        QL_TRY(read_distances(*stmt, out));
    }
    return out;
}

// The hits of `ids`, in that order, with their distances.
Result<std::vector<SearchHit>> hits_for(Connection& conn, std::span<const std::int64_t> ids, const Distances& dist) {
    std::vector<SearchHit> hits;
    if (ids.empty()) return hits;
    auto stmt = detail::cached(conn,
                               "SELECT c.id, d.path, d.source, d.title, c.heading, c.content, 0.0, "
                               "CASE WHEN d.source <> 'notes' THEN d.mtime END "
                               "FROM chunks c JOIN documents d ON d.id = c.doc_id "
                               "WHERE c.id IN (SELECT value FROM json_each(?1))");
    if (!stmt) return stmt.take_error();
    stmt->bind(1, std::string_view(ids_json(ids)));
    auto rows = read_hits(*stmt);
    if (!rows) return rows.take_error();
    std::unordered_map<std::int64_t, std::size_t> at;
    for (std::size_t i = 0; i < rows->size(); ++i) at.emplace((*rows)[i].chunk_id, i);
    hits.reserve(ids.size());
    for (const auto id : ids) {
        const auto it = at.find(id);
        const auto d = dist.find(id);
        // Both come from the caller's snapshot, so neither can be missing.
        assert(it != at.end() && d != dist.end());
        if (it == at.end() || d == dist.end()) continue;
        SearchHit hit = std::move((*rows)[it->second]);
        hit.distance = d->second;
        hits.push_back(std::move(hit));
    }
    return hits;
}

// A search whose order does not depend on the distance: `ids_sql` selects c.id in the final
// order; `bind` binds its own parameters; with `limit_param` the statement takes a row limit
// there. Chunks without a vector are skipped as the join on vec_chunks would, fetching further
// rows until `limit` hits are found or the candidates run out.
template <class Bind>
Result<std::vector<SearchHit>> ordered_hits(Connection& conn, std::span<const float> query, const std::string& ids_sql,
                                            Bind bind, std::optional<int> limit_param, std::size_t limit) {
    std::size_t fetch = limit;
    for (;;) {
        auto stmt = detail::cached(conn, ids_sql);
        if (!stmt) return stmt.take_error();
        bind(*stmt);
        if (limit_param) stmt->bind_count(*limit_param, fetch);
        auto ids = read_ids(*stmt);
        if (!ids) return ids.take_error();
        auto dist = distances(conn, query, *ids);
        if (!dist) return dist.take_error();
        std::vector<std::int64_t> kept;
        kept.reserve(ids->size());
        for (const auto id : *ids) {
            if (dist->contains(id)) kept.push_back(id);
        }
        const bool exhausted = !limit_param || ids->size() < fetch;
        if (exhausted || kept.size() >= limit) {
            if (limit_param && kept.size() > limit) kept.resize(limit);
            return hits_for(conn, kept, *dist);
        }
        fetch += limit - kept.size();
    }
}

// Counts candidate rows up to `few_candidates` + 1: enough to choose the access path.
template <class Bind>
Result<std::size_t> count_few(Connection& conn, const std::string& count_sql, Bind bind) {
    auto stmt = detail::cached(conn, count_sql);
    if (!stmt) return stmt.take_error();
    bind(*stmt);
    stmt->bind_count(9, few_candidates + 1);
    auto row = stmt->step();
    if (!row) return row.take_error();
    auto n = stmt->int64(0);
    if (!n) return n.take_error();
    return static_cast<std::size_t>(*n);
}

// The statements of one narrowing over documents d joined with chunks c (search_under,
// search_source), all filtered by the same condition on ?2.
struct Narrowing {
    std::string count;         // candidates, ?9 = cap
    std::string plain_nearest; // the join on vec_chunks ordered by distance, ?1 query, ?3 limit
    std::string plain_newest;  // the same ordered by document time
    std::string knn_nearest;   // vec0's scan restricted to the candidates, ?1 query, ?3 = k
    std::string ids_newest;    // candidate ids by document time, ?3 limit
    std::string ids_all;       // every candidate id
};

Narrowing make_narrowing(const std::string& where) {
    const std::string columns = "c.id, d.path, d.source, d.title, c.heading, c.content";
    const std::string time = "CASE WHEN d.source <> 'notes' THEN d.mtime END";
    const std::string from = " FROM documents d JOIN chunks c ON c.doc_id = d.id WHERE " + where;
    Narrowing n;
    n.count = "SELECT count(*) FROM (SELECT 1" + from + " LIMIT ?9)";
    // The planner would scan all of vec_chunks first; CROSS JOIN keeps the narrowing outermost.
    const std::string plain = "SELECT " + columns + ", vec_distance_cosine(v.embedding, ?1) AS dist, " + time +
                              " FROM documents d CROSS JOIN chunks c ON c.doc_id = d.id"
                              " CROSS JOIN vec_chunks v ON v.chunk_id = c.id WHERE " + where;
    n.plain_nearest = plain + " ORDER BY dist, c.id LIMIT ?3";
    n.plain_newest = plain + " ORDER BY d.mtime DESC, c.id LIMIT ?3";
    n.knn_nearest = "WITH knn AS (SELECT chunk_id, distance FROM vec_chunks WHERE embedding MATCH ?1 AND k = ?3"
                    " AND chunk_id IN (SELECT c.id" + from + "))"
                    " SELECT " + columns + ", knn.distance, " + time +
                    " FROM knn JOIN chunks c ON c.id = knn.chunk_id JOIN documents d ON d.id = c.doc_id"
                    " ORDER BY knn.distance, c.id";
    n.ids_newest = "SELECT c.id" + from + " ORDER BY d.mtime DESC, c.id LIMIT ?3";
    n.ids_all = "SELECT c.id" + from;
    return n;
}

// The prefix test of the text, preceded by the equivalent range on the path index so that the
// documents under a prefix are found without reading every document ('0' follows '/').
const Narrowing& under_prefix() {
    static const Narrowing n = make_narrowing(
        "d.path >= ?2 || '/' AND d.path < ?2 || '0' AND substr(d.path, 1, length(?2) + 1) = ?2 || '/'");
    return n;
}

const Narrowing& of_source() {
    static const Narrowing n = make_narrowing("d.source = ?2");
    return n;
}

Result<std::vector<SearchHit>> narrowed(Connection& conn, std::span<const float> query, const Narrowing& sql,
                                        std::string_view arg, std::size_t limit, bool newest) {
    auto snapshot = ReadSnapshot::begin(conn);
    if (!snapshot) return snapshot.take_error();
    const auto bind_arg = [&](Stmt& s) { s.bind(2, arg); };

    auto candidates = count_few(conn, sql.count, bind_arg);
    if (!candidates) return candidates.take_error();
    if (*candidates <= few_candidates) {
        auto stmt = detail::cached(conn, newest ? sql.plain_newest : sql.plain_nearest);
        if (!stmt) return stmt.take_error();
        stmt->bind_vector(1, query).bind(2, arg).bind_count(3, limit);
        return read_hits(*stmt);
    }
    if (newest) return ordered_hits(conn, query, sql.ids_newest, bind_arg, 3, limit);
    if (limit <= max_knn_k) {
        auto stmt = detail::cached(conn, sql.knn_nearest);
        if (!stmt) return stmt.take_error();
        stmt->bind_vector(1, query).bind(2, arg).bind_count(3, limit);
        return read_hits(*stmt);
    }
    // More rows wanted than one scan returns: every candidate's distance, then the nearest.
    auto stmt = detail::cached(conn, sql.ids_all);
    if (!stmt) return stmt.take_error();
    bind_arg(*stmt);
    auto ids = read_ids(*stmt);
    if (!ids) return ids.take_error();
    auto dist = distances(conn, query, *ids);
    if (!dist) return dist.take_error();
    std::vector<std::int64_t> kept;
    for (const auto id : *ids) {
        if (dist->contains(id)) kept.push_back(id);
    }
    std::sort(kept.begin(), kept.end(), [&](std::int64_t a, std::int64_t b) {
        const double da = dist->at(a), db = dist->at(b);
        return da != db ? da < db : a < b;
    });
    if (kept.size() > limit) kept.resize(limit);
    return hits_for(conn, kept, *dist);
}

}  // namespace

Result<std::vector<SearchHit>> search(Connection& conn, std::span<const float> query, std::size_t k) {
    auto stmt = detail::cached(conn,
                               "WITH knn AS (SELECT chunk_id, distance FROM vec_chunks WHERE embedding MATCH ?1 AND k = ?2)"
                               " SELECT c.id, d.path, d.source, d.title, c.heading, c.content, knn.distance,"
                               " CASE WHEN d.source <> 'notes' THEN d.mtime END"
                               " FROM knn JOIN chunks c ON c.id = knn.chunk_id JOIN documents d ON d.id = c.doc_id"
                               " ORDER BY knn.distance");
    if (!stmt) return stmt.take_error();
    stmt->bind_vector(1, query).bind_count(2, std::min(k, max_knn_k));
    return read_hits(*stmt);
}

Result<std::vector<SearchHit>> search_under(Connection& conn, std::span<const float> query, std::string_view prefix,
                                            std::size_t limit, bool newest) {
    return narrowed(conn, query, under_prefix(), prefix, limit, newest);
}

Result<std::vector<SearchHit>> search_source(Connection& conn, std::span<const float> query, std::string_view source,
                                             std::size_t limit, bool newest) {
    return narrowed(conn, query, of_source(), source, limit, newest);
}

std::string fts_term(std::string_view term) {
    std::string out = "\"";
    for (const char ch : term) {
        if (ch == '"') out += '"';
        out += ch;
    }
    out += '"';
    if (unicode::char_count(term) >= 4) out += '*';
    return out;
}

Result<std::vector<SearchHit>> keyword_search(Connection& conn, std::span<const float> query,
                                              std::span<const std::string> terms,
                                              std::optional<std::string_view> prefix, std::size_t limit) {
    if (terms.empty()) return std::vector<SearchHit>();
    std::string match;
    for (const auto& term : terms) {
        if (!match.empty()) match += " OR ";
        match += fts_term(term);
    }
    auto snapshot = ReadSnapshot::begin(conn);
    if (!snapshot) return snapshot.take_error();
    static const std::string ids_sql =
        "WITH kw AS (SELECT rowid AS chunk_id, bm25(chunks_fts) AS score FROM chunks_fts"
        " WHERE chunks_fts MATCH ?1 ORDER BY score)"
        " SELECT c.id FROM kw JOIN chunks c ON c.id = kw.chunk_id JOIN documents d ON d.id = c.doc_id"
        " WHERE ?2 IS NULL OR substr(d.path, 1, length(?2) + 1) = ?2 || '/'"
        " ORDER BY kw.score, c.id LIMIT ?3";
    return ordered_hits(
        conn, query, ids_sql,
        [&](Stmt& s) {
            s.bind(1, std::string_view(match));
            if (prefix) {
                s.bind(2, *prefix);
            } else {
                s.bind(2, nullptr);
            }
        },
        3, limit);
}

Result<std::vector<SearchHit>> newest(Connection& conn, std::span<const float> query, std::size_t documents,
                                      std::int64_t latest) {
    auto snapshot = ReadSnapshot::begin(conn);
    if (!snapshot) return snapshot.take_error();
    static const std::string ids_sql =
        "WITH recent AS (SELECT id FROM documents WHERE source <> 'notes' AND mtime <= ?2"
        " ORDER BY mtime DESC, id LIMIT ?1)"
        " SELECT c.id FROM recent JOIN documents d ON d.id = recent.id JOIN chunks c ON c.doc_id = d.id"
        " ORDER BY d.mtime DESC, c.id";
    return ordered_hits(
        conn, query, ids_sql, [&](Stmt& s) { s.bind_count(1, documents).bind(2, latest); }, std::nullopt, 0);
}

Result<std::vector<SearchHit>> newest_in(Connection& conn, std::string_view prefix, std::size_t limit) {
    auto stmt = detail::cached(conn,
                               "SELECT c.id, d.path, d.source, d.title, c.heading, c.content, 0.0,"
                               " CASE WHEN d.source <> 'notes' THEN d.mtime END"
                               " FROM documents d JOIN chunks c ON c.doc_id = d.id"
                               " WHERE d.path >= ?1 || '/' AND d.path < ?1 || '0'"
                               " AND substr(d.path, 1, length(?1) + 1) = ?1 || '/'"
                               " ORDER BY d.mtime DESC, c.ord LIMIT ?2");
    if (!stmt) return stmt.take_error();
    stmt->bind(1, prefix).bind_count(2, limit);
    return read_hits(*stmt);
}

Result<std::vector<SearchHit>> upcoming(Connection& conn, std::span<const float> query,
                                        std::span<const std::string> sources, std::int64_t earliest,
                                        std::size_t limit_per_source) {
    auto snapshot = ReadSnapshot::begin(conn);
    if (!snapshot) return snapshot.take_error();
    static const std::string ids_sql =
        "SELECT c.id FROM documents d JOIN chunks c ON c.doc_id = d.id"
        " WHERE d.source = ?2 AND d.mtime >= ?3 ORDER BY d.mtime, c.id LIMIT ?4";
    std::vector<SearchHit> all;
    for (const auto& source : sources) {
        auto hits = ordered_hits(
            conn, query, ids_sql, [&](Stmt& s) { s.bind(2, std::string_view(source)).bind(3, earliest); }, 4,
            limit_per_source);
        if (!hits) return hits.take_error();
        std::move(hits->begin(), hits->end(), std::back_inserter(all));
    }
    return all;
}

Result<std::vector<SearchHit>> promise_windows(Connection& conn, std::span<const float> query, std::int64_t earliest,
                                               std::size_t limit) {
    auto snapshot = ReadSnapshot::begin(conn);
    if (!snapshot) return snapshot.take_error();
    static const std::string ids_sql =
        "SELECT c.id FROM documents d JOIN chunks c ON c.doc_id = d.id"
        " WHERE d.path IN (SELECT path FROM facts WHERE kind = 'promise' AND status <> 'dismissed' AND ts >= ?2)"
        " ORDER BY d.mtime DESC, c.id LIMIT ?3";
    return ordered_hits(conn, query, ids_sql, [&](Stmt& s) { s.bind(2, earliest); }, 3, limit);
}

Result<std::vector<std::string>> distinctive_terms(Connection& conn, std::span<const std::string> terms) {
    constexpr std::size_t kMaxCountedTerms = 32;
    auto snapshot = ReadSnapshot::begin(conn);
    if (!snapshot) return snapshot.take_error();
    std::int64_t total = 0;
    {
        auto stmt = detail::cached(conn, "SELECT count(*) FROM chunks");
        if (!stmt) return stmt.take_error();
        auto row = stmt->step();
        if (!row) return row.take_error();
        auto n = stmt->int64(0);
        if (!n) return n.take_error();
        total = *n;
    }
    const std::int64_t ceiling =
        std::max(std::min<std::int64_t>(total / 2, 20), static_cast<std::int64_t>(static_cast<double>(total) * 0.03));

    std::vector<std::string> kept;
    std::unordered_set<std::string_view> seen;
    for (const auto& term : terms) {
        if (seen.size() >= kMaxCountedTerms) break;
        // A repeat would be counted to the same result: only its first occurrence is asked about.
        if (!seen.insert(term).second) continue;
        auto stmt = detail::cached(conn, "SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH ?1");
        if (!stmt) return stmt.take_error();
        stmt->bind(1, std::string_view(fts_term(term)));
        auto row = stmt->step();
        if (!row) return row.take_error();
        auto count = stmt->int64(0);
        if (!count) return count.take_error();
        if (*count >= 1 && *count <= ceiling) kept.push_back(term);
    }
    return kept;
}

}  // namespace db
