// Writing and reading whole documents, and the conversation list.
#include <unordered_set>
#include <utility>

#include "db/internal.hpp"
#include "unicode.hpp"

namespace db {
namespace {

// The statements of one deletion filter: the chunk ids of the matching documents, then the
// documents (their chunks follow by the cascade, the full-text rows by the trigger). The filter
// text is fixed here, never taken from a caller; its bare column names resolve to `documents`.
struct DeleteStatements {
    // Read before anything is deleted: once the documents go, the cascade removes their chunks and
    // these ids can no longer be found, yet the vector rows keyed by them still have to be deleted
    // one by one.
    const char* chunk_ids;
    const char* documents;
};

// For PathAndUnder the prefix test adds the slash. With ?1 = "notes/a", the path "notes/a/b.md"
// matches because substr(path, 1, 8) is "notes/a/". The path "notes/ab.md" does not, because its
// first 8 characters are "notes/ab". The path "notes/a" matches through the equality.
DeleteStatements delete_statements(DeleteFilter filter) {
    switch (filter) {
        case DeleteFilter::Path:
            return {"SELECT c.id FROM chunks c JOIN documents d ON d.id = c.doc_id WHERE path = ?1",
                    "DELETE FROM documents WHERE path = ?1"};
        case DeleteFilter::PathAndUnder:
            return {"SELECT c.id FROM chunks c JOIN documents d ON d.id = c.doc_id "
                    "WHERE path = ?1 OR substr(path, 1, length(?1) + 1) = ?1 || '/'",
                    "DELETE FROM documents WHERE path = ?1 OR substr(path, 1, length(?1) + 1) = ?1 || '/'"};
        case DeleteFilter::Source:
            return {"SELECT c.id FROM chunks c JOIN documents d ON d.id = c.doc_id WHERE source = ?1",
                    "DELETE FROM documents WHERE source = ?1"};
    }
    // Reached only for a filter value that no case names.
    return {nullptr, nullptr};
}

// Runs the three steps with no transaction of its own; `delete_docs` supplies one. The count comes
// from sqlite3_changes64 after the final DELETE. SQLite counts only rows that statement removed
// directly, not the cascade's or the triggers', so the result is the number of documents.
Result<std::int64_t> delete_docs_unguarded(Connection& conn, DeleteFilter filter, std::string_view value) {
    const auto sql = delete_statements(filter);
    std::vector<std::int64_t> chunk_ids;
    {
        auto stmt = detail::cached(conn, sql.chunk_ids);
        if (!stmt) return stmt.take_error();
        stmt->bind(1, value);
        QL_TRY(stmt->each([&](const detail::Stmt& row) -> Status {
            auto id = row.int64(0);
            if (!id) return id.take_error();
            chunk_ids.push_back(*id);
            return {};
        }));
    }
    // One vector at a time: vec0 deletes "chunk_id = ?" by a lookup, while "chunk_id IN (...)"
    // scans the whole table (a tenth of a second per call in a store of 100,000 chunks).
    for (const auto id : chunk_ids) {
        auto stmt = detail::cached(conn, "DELETE FROM vec_chunks WHERE chunk_id = ?1");
        if (!stmt) return stmt.take_error();
        stmt->bind(1, id);
        QL_TRY(stmt->run());
    }
    // Deleting the documents cascades to their chunks, since open sets foreign_keys on, and the
    // chunks' delete trigger clears their full-text rows.
    auto stmt = detail::cached(conn, sql.documents);
    if (!stmt) return stmt.take_error();
    stmt->bind(1, value);
    QL_TRY(stmt->run());
    return static_cast<std::int64_t>(sqlite3_changes64(conn.impl().handle));
}

// Any earlier copy at the same path is deleted first, so a re-indexed document replaces its old
// rows instead of failing on the UNIQUE path. Inside `replace_document`'s transaction,
// `delete_docs` uses a savepoint. Chunk i is stored with vectors[i]; the caller has checked that
// the two counts match.
Status insert_document(Connection& conn, const DocumentRow& doc, std::span<const Chunk> chunks,
                       std::span<const std::vector<float>> vectors) {
    QL_TRY(delete_docs(conn, DeleteFilter::Path, doc.path));
    auto insert_doc = detail::cached(conn,
                                     "INSERT INTO documents (path, source, title, hash, mtime, size, indexed_at)\n"
                                     "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now'))");
    if (!insert_doc) return insert_doc.take_error();
    insert_doc->bind(1, doc.path).bind(2, doc.source).bind(3, doc.title).bind(4, doc.hash);
    insert_doc->bind(5, doc.mtime).bind(6, doc.size);
    QL_TRY(insert_doc->run());
    sqlite3* db = conn.impl().handle;
    // Read straight after the insert, before any other row is inserted; documents.id is the rowid.
    const std::int64_t doc_id = sqlite3_last_insert_rowid(db);

    for (std::size_t ord = 0; ord < chunks.size(); ++ord) {
        auto insert_chunk = detail::cached(conn, "INSERT INTO chunks (doc_id, ord, heading, content) VALUES (?1, ?2, ?3, ?4)");
        if (!insert_chunk) return insert_chunk.take_error();
        // ord is the chunk's 0-based position in the span, and `document_text` reads chunks back
        // in this order.
        insert_chunk->bind(1, doc_id).bind(2, static_cast<std::int64_t>(ord));
        insert_chunk->bind(3, chunks[ord].heading).bind(4, chunks[ord].content);
        QL_TRY(insert_chunk->run());
        // The chunk insert fires the full-text trigger. SQLite restores the last rowid when a
        // trigger ends, so this is still the chunk's id.
        const std::int64_t chunk_id = sqlite3_last_insert_rowid(db);

        // Keyed by the chunk's id, which is how `delete_docs_unguarded` finds it again.
        auto insert_vector = detail::cached(conn, "INSERT INTO vec_chunks (chunk_id, embedding) VALUES (?1, ?2)");
        if (!insert_vector) return insert_vector.take_error();
        insert_vector->bind(1, chunk_id).bind_vector(2, vectors[ord]);
        QL_TRY(insert_vector->run());
    }
    return {};
}

}  // namespace

Status replace_document(Connection& conn, const DocumentRow& doc, std::span<const Chunk> chunks,
                        std::span<const std::vector<float>> vectors) {
    // Checked before any write. With 3 chunks and 2 vectors, the loop would otherwise read
    // vectors[2].
    if (chunks.size() != vectors.size()) {
        return error::Error::other("chunks and vectors differ (" + std::to_string(chunks.size()) + " chunks, " +
                                   std::to_string(vectors.size()) + " vectors)");
    }
    sqlite3* db = conn.impl().handle;
    // IMMEDIATE: the transaction's first statement only reads, and SQLite fails a read
    // transaction's later step up to writing at once, without waiting, while another connection
    // writes; taking the write lock first waits for it within the busy time-out instead.
    QL_TRY(detail::exec(db, "BEGIN IMMEDIATE"));
    // COMMIT runs only if every insert succeeded, and a failed COMMIT is handled like a failed
    // insert.
    Status done = insert_document(conn, doc, chunks, vectors);
    if (done.ok()) done = detail::exec(db, "COMMIT");
    // An autocommit value of nonzero means SQLite has already ended the transaction itself, and a
    // second ROLLBACK would then fail.
    if (!done.ok() && sqlite3_get_autocommit(db) == 0) (void)detail::exec(db, "ROLLBACK");
    return done;
}

// Returns the number of documents deleted, which is 0 when nothing matches.
Result<std::int64_t> delete_docs(Connection& conn, DeleteFilter filter, std::string_view value) {
    // Vectors and documents go together or not at all: a chunk left without its vector would
    // never be searched again, since its unchanged fingerprint keeps it from being re-indexed.
    // Alone it takes the write lock up front (see `replace_document`); inside a caller's
    // transaction a savepoint undoes just its own part.
    sqlite3* db = conn.impl().handle;
    // Zero when a transaction is open, as when `insert_document` calls this under
    // `replace_document`.
    const bool alone = sqlite3_get_autocommit(db) != 0;
    QL_TRY(detail::exec(db, alone ? "BEGIN IMMEDIATE" : "SAVEPOINT delete_docs"));
    auto deleted = delete_docs_unguarded(conn, filter, value);
    Status done = deleted.ok() ? Status() : Status(deleted.error());
    if (done.ok()) done = detail::exec(db, alone ? "COMMIT" : "RELEASE delete_docs");
    if (!done.ok()) {
        if (alone) {
            if (sqlite3_get_autocommit(db) == 0) (void)detail::exec(db, "ROLLBACK");
        } else {
            (void)detail::exec(db, "ROLLBACK TO delete_docs; RELEASE delete_docs");
        }
        return done.take_error();
    }
    return deleted;
}

// An empty optional means no document has this path. Otherwise the document's id and stored hash,
// mtime and size come back for the caller to compare.
Result<std::optional<Fingerprint>> fingerprint(Connection& conn, std::string_view path) {
    auto stmt = detail::cached(conn, "SELECT id, hash, mtime, size FROM documents WHERE path = ?1");
    if (!stmt) return stmt.take_error();
    stmt->bind(1, path);
    auto row = stmt->step();
    if (!row) return row.take_error();
    if (!*row) return std::optional<Fingerprint>();
    auto id = stmt->int64(0);
    if (!id) return id.take_error();
    auto hash = stmt->text(1);
    if (!hash) return hash.take_error();
    auto mtime = stmt->int64(2);
    if (!mtime) return mtime.take_error();
    auto size = stmt->int64(3);
    if (!size) return size.take_error();
    return std::optional<Fingerprint>(Fingerprint{*id, std::move(*hash), *mtime, *size});
}

namespace {

// Binds the one parameter and collects column 0 of each row, in the order the query yields them.
Result<std::vector<std::string>> read_paths(Connection& conn, const char* sql, std::string_view arg) {
    auto stmt = detail::cached(conn, sql);
    if (!stmt) return stmt.take_error();
    stmt->bind(1, arg);
    std::vector<std::string> paths;
    QL_TRY(stmt->each([&](const detail::Stmt& row) -> Status {
        auto path = row.text(0);
        if (!path) return path.take_error();
        paths.push_back(std::move(*path));
        return {};
    }));
    return paths;
}

}  // namespace

Result<std::vector<std::string>> paths_under(Connection& conn, std::string_view folder) {
    // Unlike the PathAndUnder filter, this leaves out the folder's own path. For "a", it matches
    // "a/x" but not "a".
    return read_paths(conn, "SELECT path FROM documents WHERE substr(path, 1, length(?1) + 1) = ?1 || '/'", folder);
}

Result<std::vector<std::string>> all_paths(Connection& conn, std::string_view source) {
    return read_paths(conn, "SELECT path FROM documents WHERE source = ?1", source);
}

// EXISTS always yields exactly one row of 0 or 1, so the step's row flag needs no check.
Result<bool> has_document(Connection& conn, std::string_view path) {
    auto stmt = detail::cached(conn, "SELECT EXISTS(SELECT 1 FROM documents WHERE path = ?1)");
    if (!stmt) return stmt.take_error();
    stmt->bind(1, path);
    auto row = stmt->step();
    if (!row) return row.take_error();
    auto exists = stmt->int64(0);
    if (!exists) return exists.take_error();
    return *exists != 0;
}

// The left join repeats a document once per chunk, hence DISTINCT. count(c.id) skips the nulls of
// chunkless documents. A document with 3 chunks plus one with none gives {2, 3}, and an unknown
// source gives {0, 0}, because the aggregate always returns a row.
Result<SourceStats> stats(Connection& conn, std::string_view source) {
    auto stmt = detail::cached(conn,
                               "SELECT count(DISTINCT d.id), count(c.id)\n"
                               "         FROM documents d LEFT JOIN chunks c ON c.doc_id = d.id\n"
                               "         WHERE d.source = ?1");
    if (!stmt) return stmt.take_error();
    stmt->bind(1, source);
    auto row = stmt->step();
    if (!row) return row.take_error();
    auto documents = stmt->int64(0);
    if (!documents) return documents.take_error();
    auto chunks = stmt->int64(1);
    if (!chunks) return chunks.take_error();
    return SourceStats{*documents, *chunks};
}

// Two queries: the id and title by path, then that id's chunks by ord. An unknown path gives an
// empty optional; a document without chunks gives an empty chunk list.
Result<std::optional<DocumentText>> document_text(Connection& conn, std::string_view path) {
    DocumentText doc;
    std::int64_t doc_id = 0;
    {
        auto stmt = detail::cached(conn, "SELECT id, title FROM documents WHERE path = ?1");
        if (!stmt) return stmt.take_error();
        stmt->bind(1, path);
        auto row = stmt->step();
        if (!row) return row.take_error();
        if (!*row) return std::optional<DocumentText>();
        auto id = stmt->int64(0);
        if (!id) return id.take_error();
        auto title = stmt->text(1);
        if (!title) return title.take_error();
        doc_id = *id;
        doc.title = std::move(*title);
    }
    auto stmt = detail::cached(conn, "SELECT heading, content FROM chunks WHERE doc_id = ?1 ORDER BY ord");
    if (!stmt) return stmt.take_error();
    stmt->bind(1, doc_id);
    QL_TRY(stmt->each([&](const detail::Stmt& row) -> Status {
        auto heading = row.text(0);
        if (!heading) return heading.take_error();
        auto content = row.text(1);
        if (!content) return content.take_error();
        doc.chunks.push_back(Chunk{std::move(*heading), std::move(*content)});
        return {};
    }));
    return std::optional<DocumentText>(std::move(doc));
}

Result<std::vector<Conversation>> conversations(Connection& conn) {
    // Newest first, so the first document seen for each conversation is its latest, and that one
    // supplies the title and time.
    auto stmt = detail::cached(conn, "SELECT path, title, mtime, source FROM documents WHERE source <> 'notes' ORDER BY mtime DESC");
    if (!stmt) return stmt.take_error();
    std::vector<Conversation> list;
    std::unordered_set<std::string> seen;
    QL_TRY(stmt->each([&](const detail::Stmt& row) -> Status {
        auto path = row.text(0);
        if (!path) return path.take_error();
        // A conversation is a path up to its last slash: "chats/x/a.md" belongs to "chats/x". A
        // path with no slash is skipped.
        const auto slash = path->rfind('/');
        if (slash == std::string::npos) return {};
        std::string prefix = path->substr(0, slash);
        // A prefix already seen belongs to an older document of a listed conversation.
        if (!seen.insert(prefix).second) return {};
        auto title = row.text(1);
        if (!title) return title.take_error();
        auto mtime = row.int64(2);
        if (!mtime) return mtime.take_error();
        auto source = row.text(3);
        if (!source) return source.take_error();
        list.push_back(Conversation{std::move(prefix), conversation_name(*title), *mtime, std::move(*source)});
        return {};
    }));
    return list;
}

// Cuts at the first " · ", keeps what follows the first " with ", then trims. "Chat with the team
// · week" becomes "Chat with the team", then "the team". A title with neither marker is only
// trimmed.
std::string conversation_name(std::string_view title) {
    std::string_view name = title;
    if (const auto dot = name.find(" \u00b7 "); dot != std::string_view::npos) name = name.substr(0, dot);
    constexpr std::string_view with = " with ";
    if (const auto at = name.find(with); at != std::string_view::npos) name = name.substr(at + with.size());
    return unicode::trim(name);
}

}  // namespace db
