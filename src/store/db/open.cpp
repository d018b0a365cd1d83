// Opening the store: the vector extension, the connection's settings, schema and migration.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "db/internal.hpp"
#include "db/schemas.hpp"

namespace db {

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

const std::filesystem::path& Connection::path() const { return impl_->path; }

namespace {

// The vector extension is process-wide state: SQLite's automatic extensions apply to every
// connection opened afterwards, on any thread. A failed load is not remembered, so a later open
// (after the file was put in place) can still succeed.
std::mutex vec_mutex;
bool vec_registered = false;
std::optional<std::filesystem::path> vec_library_override;

constexpr const char* vec_library_name = "vec0.so";

Result<std::filesystem::path> default_vec_library() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return error::DbFailure{SQLITE_ERROR, std::string("cannot find the folder of this program to load ") +
                                                  vec_library_name + ": " + ec.message()};
    }
    return exe.parent_path() / vec_library_name;
}

Status register_vec_extension() {
    std::lock_guard lock(vec_mutex);
    if (vec_registered) return {};
    std::filesystem::path library;
    if (vec_library_override) {
        library = *vec_library_override;
    } else {
        auto found = default_vec_library();
        if (!found) return found.take_error();
        library = std::move(*found);
    }
    // The handle is deliberately never closed: every later connection calls into the library.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        return error::DbFailure{SQLITE_ERROR, "cannot load the vector extension " + library.string() + ": " +
                                                  (why != nullptr ? why : "unknown error")};
    }
    void* init = dlsym(handle, "sqlite3_vec_init");
    if (init == nullptr) {
        dlclose(handle);
        return error::DbFailure{SQLITE_ERROR,
                                "the vector extension " + library.string() + " has no entry point sqlite3_vec_init"};
    }
    const int rc = sqlite3_auto_extension(reinterpret_cast<void (*)()>(init));
    if (rc != SQLITE_OK) {
        return error::DbFailure{rc, "cannot register the vector extension " + library.string() + ": " +
                                        sqlite3_errstr(rc)};
    }
    vec_registered = true;
    return {};
}

// SQLite gives the -wal and -shm files the mode of the database file, so creating the store
// file owner-only here keeps all three private whatever the umask. URI names and in-memory
// databases are left to SQLite.
Status create_private(const std::filesystem::path& path) {
    const std::string name = path.string();
    if (name.empty() || name == ":memory:" || name.rfind("file:", 0) == 0) return {};
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return {};
        const int err = errno;
        return error::DbFailure{SQLITE_CANTOPEN, "cannot create the store file " + name + ": " + std::strerror(err)};
    }
    ::fchmod(fd, 0600);  // the umask may have removed the owner's bits
    ::close(fd);
    return {};
}

constexpr const char* schema_batch = R"sql(
CREATE TABLE IF NOT EXISTS meta (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS documents (
    id         INTEGER PRIMARY KEY,
    path       TEXT NOT NULL UNIQUE,
    source     TEXT NOT NULL DEFAULT 'notes',
    title      TEXT NOT NULL,
    hash       TEXT NOT NULL,
    mtime      INTEGER NOT NULL,
    size       INTEGER NOT NULL,
    indexed_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS chunks (
    id      INTEGER PRIMARY KEY,
    doc_id  INTEGER NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
    ord     INTEGER NOT NULL,
    heading TEXT NOT NULL,
    content TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS chunks_doc ON chunks(doc_id);
CREATE VIRTUAL TABLE IF NOT EXISTS vec_chunks USING vec0(
    chunk_id INTEGER PRIMARY KEY,
    embedding float[768] distance_metric=cosine
);
)sql";
static_assert(embedding_dims == 768, "the schema text names the embedding width");

constexpr const char* keyword_index_batch = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS chunks_fts USING fts5(
    heading, content,
    content = 'chunks', content_rowid = 'id',
    tokenize = 'unicode61 remove_diacritics 2'
);
CREATE TRIGGER IF NOT EXISTS chunks_fts_insert AFTER INSERT ON chunks BEGIN
    INSERT INTO chunks_fts (rowid, heading, content) VALUES (new.id, new.heading, new.content);
END;
CREATE TRIGGER IF NOT EXISTS chunks_fts_delete AFTER DELETE ON chunks BEGIN
    INSERT INTO chunks_fts (chunks_fts, rowid, heading, content) VALUES ('delete', old.id, old.heading, old.content);
END;
CREATE TRIGGER IF NOT EXISTS chunks_fts_update AFTER UPDATE ON chunks BEGIN
    INSERT INTO chunks_fts (chunks_fts, rowid, heading, content) VALUES ('delete', old.id, old.heading, old.content);
    INSERT INTO chunks_fts (rowid, heading, content) VALUES (new.id, new.heading, new.content);
END;
)sql";

Status migrate_source_column(Connection& conn) {
    auto stmt = detail::cached(
        conn, "SELECT EXISTS(SELECT 1 FROM pragma_table_info('documents') WHERE name = 'source')");
    if (!stmt) return stmt.take_error();
    auto row = stmt->step();
    if (!row) return row.take_error();
    auto exists = stmt->int64(0);
    if (!exists) return exists.take_error();
    if (*exists != 0) return {};
    return detail::exec(conn, "ALTER TABLE documents ADD COLUMN source TEXT NOT NULL DEFAULT 'notes';");
}

// Steps 5 to 11 of opening; runs inside the opener's write transaction.
Status create_schema(Connection& conn) {
    QL_TRY(detail::exec(conn, schema_batch));
    QL_TRY(migrate_source_column(conn));
    QL_TRY(detail::exec(conn, "CREATE INDEX IF NOT EXISTS documents_source ON documents(source);"));
    // The conversation windows by time: the promise extractor walks them newest first from where
    // its pass has got to, and counts those that enter or leave its day window.
    QL_TRY(detail::exec(conn,
                        "CREATE INDEX IF NOT EXISTS documents_windows ON documents(mtime) "
                        "WHERE source IN ('whatsapp', 'imessage', 'mail');"));
    QL_TRY(create_keyword_index(conn));
    QL_TRY(graph::create_schema(conn));
    QL_TRY(topics::create_schema(conn));

    auto model = get_meta(conn, "embed_model");
    if (!model) return model.take_error();
    if (!*model) return set_meta(conn, "embed_model", embed_model);
    if (**model != embed_model) {
        return error::Error::other("index was built with " + **model + ", app expects " + std::string(embed_model) +
                                   "; delete " + conn.path().string() + " to rebuild");
    }
    return {};
}

// Switching a fresh file to write-ahead logging needs it exclusively, and SQLite reports
// SQLITE_BUSY at once, without its busy handler, when another connection is switching it at the
// same moment. So a busy switch is retried within the same 5 seconds as any other lock.
Status set_wal_mode(sqlite3* db) {
    constexpr int wait_ms = 5000;
    constexpr int pause_ms = 5;
    for (int waited = 0;; waited += pause_ms) {
        auto done = detail::exec(db, "PRAGMA journal_mode = WAL");
        if (done.ok()) return done;
        const auto* f = done.error().db();
        if (f == nullptr || (f->code & 0xff) != SQLITE_BUSY || waited >= wait_ms) return done;
        sqlite3_sleep(pause_ms);
    }
}

}  // namespace

void set_vec_extension_path(std::filesystem::path library) {
    std::lock_guard lock(vec_mutex);
    if (library.empty()) {
        vec_library_override.reset();
    } else {
        vec_library_override = std::move(library);
    }
}

namespace {

// A damaged file as the user should hear of it: which file, and SQLite's own words.
error::Error damaged(const std::filesystem::path& path, int code, std::string_view why) {
    return error::DbFailure{code, "the store " + path.string() + " is damaged (" + std::string(why) + ")"};
}

// Only `open`, a friend of the connection, may make one; it hands this maker down.
using MakeConnection = Connection (*)(std::unique_ptr<Connection::Impl>);
Result<Connection> open_store(const std::filesystem::path& path, MakeConnection make);

}  // namespace

Result<Connection> open(const std::filesystem::path& path) {
    auto conn = open_store(path, [](std::unique_ptr<Connection::Impl> impl) { return Connection(std::move(impl)); });
    if (conn) return conn;
    // SQLite's "file is not a database" and "database disk image is malformed" name no file;
    // the store is one of several databases the user may have, so the failure names it.
    if (const auto* f = conn.error().db(); f && ((f->code & 0xff) == SQLITE_CORRUPT || (f->code & 0xff) == SQLITE_NOTADB)) {
        return damaged(path, f->code, f->message);
    }
    return conn.take_error();
}

namespace {

Result<Connection> open_store(const std::filesystem::path& path, MakeConnection make) {
    QL_TRY(register_vec_extension());
    QL_TRY(create_private(path));

    auto impl = std::make_unique<Connection::Impl>();
    impl->path = path;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &impl->handle, flags, nullptr);
    if (rc != SQLITE_OK) {
        // The handle holds the message even on failure; the Impl closes it.
        return detail::failure(impl->handle, rc);
    }
    Connection conn = make(std::move(impl));
    sqlite3* db = conn.impl().handle;

    // The busy time-out goes first so that two openers of a fresh file wait for each other
    // instead of failing while one of them switches the journal to write-ahead logging.
    if (const int brc = sqlite3_busy_timeout(db, 5000); brc != SQLITE_OK) return detail::failure(db, brc);
    QL_TRY(set_wal_mode(db));
    QL_TRY(detail::exec(db, "PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;"));
    // sqlite-vec keeps 1,024 vectors in one 3 MB blob, a chain of overflow pages that every read
    // of one vector walks from its start. Through the page cache each step is a read() call
    // (about 2 ms per vector); memory-mapped, the walk costs tens of microseconds and the
    // k-nearest scan is about three times faster. SQLite caps the size at its build's maximum.
    QL_TRY(detail::exec(db, "PRAGMA mmap_size = 2147483648"));

    // One write transaction for the whole schema: concurrent openers take turns, and the
    // second finds everything in place. A failed open leaves the file as it was.
    QL_TRY(detail::exec(db, "BEGIN IMMEDIATE"));
    Status schema = create_schema(conn);
    if (schema.ok()) schema = detail::exec(db, "COMMIT");
    if (!schema.ok()) {
        if (sqlite3_get_autocommit(db) == 0) (void)detail::exec(db, "ROLLBACK");
        return schema.take_error();
    }
    return conn;
}

}  // namespace

Status create_keyword_index(Connection& conn) {
    QL_TRY(detail::exec(conn, keyword_index_batch));
    auto marker = get_meta(conn, "keyword_index");
    if (!marker) return marker.take_error();
    if (*marker && **marker == "1") return {};
    QL_TRY(detail::exec(conn, "INSERT INTO chunks_fts (chunks_fts) VALUES ('rebuild')"));
    return set_meta(conn, "keyword_index", "1");
}

Result<std::optional<std::string>> get_meta(Connection& conn, std::string_view key) {
    auto stmt = detail::cached(conn, "SELECT value FROM meta WHERE key = ?1");
    if (!stmt) return stmt.take_error();
    stmt->bind(1, key);
    auto row = stmt->step();
    if (!row) return row.take_error();
    if (!*row) return std::optional<std::string>();
    auto value = stmt->text(0);
    if (!value) return value.take_error();
    return std::optional<std::string>(std::move(*value));
}

Status set_meta(Connection& conn, std::string_view key, std::string_view value) {
    auto stmt = detail::cached(conn,
                               "INSERT INTO meta (key, value) VALUES (?1, ?2)\n"
                               "         ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    if (!stmt) return stmt.take_error();
    stmt->bind(1, key).bind(2, value);
    return stmt->run();
}

}  // namespace db
