// The store: one SQLite file with documents, chunks, the full-text index and the vector index.
//
// Every connection comes from `db::open`. A `Connection` is used by one thread at a time (it is
// opened without SQLite's own mutex); several connections, in this process or another, may use
// the same file at once: readers see committed snapshots, writers wait up to 5 seconds for one
// another and then fail with "database is locked". Every failure is an `error::Error`, `Db`
// unless a declaration says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace db {

// One retrieved chunk. `distance` is the cosine distance to the query vector (0.0 where an
// operation uses no vector); `timestamp` is the document's time for every source but notes.
struct SearchHit {
    std::int64_t chunk_id = 0;
    std::string path;
    std::string source;
    std::string title;
    std::string heading;
    std::string content;
    double distance = 0.0;
    std::optional<std::int64_t> timestamp;

    bool operator==(const SearchHit&) const = default;
};

// The embedding model every store is built with, and the width of its vectors.
inline constexpr std::string_view embed_model = "nomic-embed-text-v1.5";
inline constexpr std::size_t embedding_dims = 768;
// sqlite-vec refuses a k-nearest query for more rows than this; `db::search` clamps k to it.
inline constexpr std::size_t max_knn_k = 4096;

// ---------------------------------------------------------------------------------------------
// Opening
// ---------------------------------------------------------------------------------------------

// An open store connection. Move-only; closing happens when it is destroyed. It keeps the
// prepared statements of the frequent queries for its whole life.
class Connection {
public:
    struct Impl;

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // The store file this connection was opened on.
    const std::filesystem::path& path() const;

    // For the store's own files, through "db/internal.hpp".
    Impl& impl() { return *impl_; }

private:
    explicit Connection(std::unique_ptr<Impl> impl);
    friend Result<Connection> open(const std::filesystem::path& path);
    std::unique_ptr<Impl> impl_;
};

// Opens the store at `path` read-write, creating it (mode 0600, and so its -wal and -shm files)
// when missing; sets write-ahead logging, synchronous NORMAL, foreign keys and a 5-second busy
// time-out; creates or migrates every table of the store, the commitments and the plans in one
// write transaction, so that openers racing on a fresh file leave one complete schema. A store
// built with another embedding model fails with an `Other` sentence naming the file to delete,
// and is left unchanged. The vector extension "vec0.so" is loaded from the executable's own
// folder on the first open of the process; a missing or unloadable library is a `Db` failure
// naming the file. Thread-safe.
Result<Connection> open(const std::filesystem::path& path);

// Loads the vector extension from `library` instead of the executable's folder (an empty path
// restores that default). For tests and tools; has an effect only before the extension is
// loaded by the first successful `db::open`. Thread-safe.
void set_vec_extension_path(std::filesystem::path library);

// Creates the full-text index and its triggers when missing and fills it from every stored chunk
// once per store (recorded by the meta key "keyword_index"). Called by `db::open`.
Status create_keyword_index(Connection& conn);

// The `meta` value of `key`, or nothing when the key was never set.
Result<std::optional<std::string>> get_meta(Connection& conn, std::string_view key);
// Inserts or replaces the `meta` value of `key`.
Status set_meta(Connection& conn, std::string_view key, std::string_view value);

// The command layer's connection: one connection behind a mutex, shared by reference count.
// Whoever uses `conn` holds `mu` for the whole of its store work, on a blocking thread.
struct SharedConnection {
    explicit SharedConnection(Connection c) : conn(std::move(c)) {}
    std::mutex mu;
    Connection conn;
};
using SharedStore = std::shared_ptr<SharedConnection>;

// ---------------------------------------------------------------------------------------------
// Documents and conversations
// ---------------------------------------------------------------------------------------------

// A chunk to store, in document order.
struct Chunk {
    std::string heading;
    std::string content;
    bool operator==(const Chunk&) const = default;
};

// A document row to store. `mtime` is milliseconds for notes and seconds for every other source.
struct DocumentRow {
    std::string path;
    std::string source;
    std::string title;
    std::string hash;
    std::int64_t mtime = 0;
    std::int64_t size = 0;
};

// What the indexer compares to decide whether a document changed.
struct Fingerprint {
    std::int64_t id = 0;
    std::string hash;
    std::int64_t mtime = 0;
    std::int64_t size = 0;
    bool operator==(const Fingerprint&) const = default;
};

// A stored document read back as text.
struct DocumentText {
    std::string title;
    std::vector<Chunk> chunks;  // in order
    bool operator==(const DocumentText&) const = default;
};

// Numbers of documents and chunks of one source.
struct SourceStats {
    std::int64_t documents = 0;
    std::int64_t chunks = 0;
    bool operator==(const SourceStats&) const = default;
};

// One conversation, as its newest stored window describes it.
struct Conversation {
    std::string prefix;  // the windows' path up to their last "/"
    std::string name;
    std::int64_t last_active = 0;  // Unix seconds
    std::string source;
    bool operator==(const Conversation&) const = default;
};

// Which documents `db::delete_docs` removes, matched against the text argument.
enum class DeleteFilter {
    Path,          // the document at that path
    PathAndUnder,  // the document at that path and every document under it as a folder
    Source,        // every document of that source id
};

// Replaces whatever is stored at `doc.path` with the document, its chunks and one vector per
// chunk (each `embedding_dims` floats), in one transaction: readers see the old or the new
// document, never a mixture; on failure the old one stays. Unequal numbers of chunks and vectors
// are refused before anything is written (`Other`). Needs the connection for itself: it must not
// be inside a transaction.
Status replace_document(Connection& conn, const DocumentRow& doc, std::span<const Chunk> chunks,
                        std::span<const std::vector<float>> vectors);

// Deletes the matching documents with their chunks, full-text rows and vectors, all or nothing
// (inside a savepoint, so it also works within a caller's transaction). Returns the number of
// documents deleted.
Result<std::int64_t> delete_docs(Connection& conn, DeleteFilter filter, std::string_view value);

Result<std::optional<Fingerprint>> fingerprint(Connection& conn, std::string_view path);
// Paths of the documents under `folder` (beginning with it and "/"), in the database's order.
Result<std::vector<std::string>> paths_under(Connection& conn, std::string_view folder);
// Paths of the documents of `source`, in the database's order.
Result<std::vector<std::string>> all_paths(Connection& conn, std::string_view source);
Result<bool> has_document(Connection& conn, std::string_view path);
Result<SourceStats> stats(Connection& conn, std::string_view source);
// The title and chunks stored at `path`, or nothing.
Result<std::optional<DocumentText>> document_text(Connection& conn, std::string_view path);
// Every conversation of the connector sources once, newest first; notes never appear.
Result<std::vector<Conversation>> conversations(Connection& conn);
// A conversation's name from one of its window titles: the text before the first " · ", after
// the first " with " in it, trimmed. Pure.
std::string conversation_name(std::string_view title);

// ---------------------------------------------------------------------------------------------
// Searches
//
// `query` is an embedding of `embedding_dims` floats; another width is refused by the vector
// extension (`Db`). A folder prefix is a document path prefix without the trailing "/": it
// matches the documents whose path begins with it followed by "/". Only chunks with a vector are
// returned by the operations that take a query vector. Nothing is written.
// ---------------------------------------------------------------------------------------------

// The k nearest chunks of the whole store, nearest first; k is clamped to `max_knn_k`.
Result<std::vector<SearchHit>> search(Connection& conn, std::span<const float> query, std::size_t k);
// Chunks of the documents under `prefix`: the `limit` nearest, or with `newest` the `limit` of
// the newest documents (newest first).
Result<std::vector<SearchHit>> search_under(Connection& conn, std::span<const float> query,
                                            std::string_view prefix, std::size_t limit, bool newest);
// The same over the documents of one source.
Result<std::vector<SearchHit>> search_source(Connection& conn, std::span<const float> query,
                                             std::string_view source, std::size_t limit, bool newest);
// Full-text matches of any of `terms` (each as `fts_term`), best match first, optionally under a
// folder prefix. No terms: no hits, without touching the store. A term is always searched
// literally.
Result<std::vector<SearchHit>> keyword_search(Connection& conn, std::span<const float> query,
                                              std::span<const std::string> terms,
                                              std::optional<std::string_view> prefix, std::size_t limit);
// Every chunk of the `documents` newest non-note documents whose time is at most `latest`,
// newest document first.
Result<std::vector<SearchHit>> newest(Connection& conn, std::span<const float> query, std::size_t documents,
                                      std::int64_t latest);
// Chunks under `prefix`, newest document first and in document order, with distance 0.0.
Result<std::vector<SearchHit>> newest_in(Connection& conn, std::string_view prefix, std::size_t limit);
// For each source in order, up to `limit_per_source` chunks of its documents dated `earliest`
// or later, soonest first; the lists are concatenated.
Result<std::vector<SearchHit>> upcoming(Connection& conn, std::span<const float> query,
                                        std::span<const std::string> sources, std::int64_t earliest,
                                        std::size_t limit_per_source);
// Chunks of the windows holding promises (not dismissed) said at `earliest` or later, newest
// window first.
Result<std::vector<SearchHit>> promise_windows(Connection& conn, std::span<const float> query,
                                               std::int64_t earliest, std::size_t limit);

// `term` as one literal FTS5 string, with "*" after it when it has 4 or more characters. Pure.
std::string fts_term(std::string_view term);
// The terms (as given, first occurrence, in order) found in at least one chunk and in no more
// chunks than max(min(total / 2, 20), trunc(total × 0.03)) of all `total` chunks. A repeated
// term is counted once, and only the first 32 different terms are counted (each count is a
// full-text query, and a pasted text of thousands of words must not hold the store for
// minutes): the rest are not kept.
Result<std::vector<std::string>> distinctive_terms(Connection& conn, std::span<const std::string> terms);

// ---------------------------------------------------------------------------------------------
// JSON forms (keys in this order)
// ---------------------------------------------------------------------------------------------

// {"chunkId", "path", "source", "title", "heading", "content", "distance", "timestamp"};
// "timestamp" is null when absent.
template <class Json>
void to_json(Json& j, const SearchHit& h) {
    j = Json::object();
    j["chunkId"] = h.chunk_id;
    j["path"] = h.path;
    j["source"] = h.source;
    j["title"] = h.title;
    j["heading"] = h.heading;
    j["content"] = h.content;
    j["distance"] = h.distance;
    j["timestamp"] = h.timestamp ? Json(*h.timestamp) : Json(nullptr);
}

// {"prefix", "name", "lastActive", "source"}.
template <class Json>
void to_json(Json& j, const Conversation& c) {
    j = Json::object();
    j["prefix"] = c.prefix;
    j["name"] = c.name;
    j["lastActive"] = c.last_active;
    j["source"] = c.source;
}

}  // namespace db
