// Statements with failures as values, and the connection's statement cache.
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include "db/internal.hpp"

namespace db {

// Every cached statement is finalised before the handle is closed, so no prepared statement of the
// cache still holds the connection when it closes.
Connection::Impl::~Impl() {
    for (auto& [sql, entry] : cache) sqlite3_finalize(entry.stmt);
    cache.clear();
    // close_v2 defers the close should anything still hold the handle; nothing should.
    if (handle != nullptr) sqlite3_close_v2(handle);
}

namespace detail {

// Builds the failure from `rc`, taking the connection's message only when it describes the same
// primary result code.
error::DbFailure failure(sqlite3* db, int rc) {
    const char* msg = db != nullptr ? sqlite3_errmsg(db) : nullptr;
    // The connection's message may belong to an earlier call when `rc` came from elsewhere
    // (a bind); then the code's own text is the better message.
    if (msg == nullptr || (db != nullptr && (sqlite3_errcode(db) & 0xff) != (rc & 0xff))) {
        // Only the low byte, the primary code, is compared, since `rc` or the connection may carry
        // an extended code. For example, a bind's SQLITE_RANGE while the connection last reported
        // SQLITE_OK takes SQLite's generic text for SQLITE_RANGE.
        msg = sqlite3_errstr(rc);
    }
    return error::DbFailure{rc, msg};
}

error::DbFailure failure(sqlite3* db) { return failure(db, sqlite3_errcode(db)); }

Stmt::Stmt(sqlite3_stmt* stmt, bool* borrowed_flag) : stmt_(stmt), borrowed_(borrowed_flag) {}

// The moved-from object keeps a null statement, so its destructor neither resets nor finalises the
// statement now owned here.
Stmt::Stmt(Stmt&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      borrowed_(std::exchange(other.borrowed_, nullptr)),
      bind_rc_(other.bind_rc_) {}

Stmt::~Stmt() {
    if (stmt_ == nullptr) return;
    if (borrowed_ != nullptr) {
        // Reset and cleared before the flag drops, so the next `cached` call for the same text
        // gets a statement with no leftover row or bindings.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        *borrowed_ = false;
    } else {
        sqlite3_finalize(stmt_);
    }
}

namespace {
// Only the first failing bind is kept; later binds, failing or not, never overwrite it, so `step`
// reports the earliest failure.
void keep_first(int& kept, int rc) {
    if (kept == SQLITE_OK && rc != SQLITE_OK) kept = rc;
}
}  // namespace

Stmt& Stmt::bind(int index, std::int64_t value) {
    keep_first(bind_rc_, sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Stmt& Stmt::bind(int index, double value) {
    keep_first(bind_rc_, sqlite3_bind_double(stmt_, index, value));
    return *this;
}

Stmt& Stmt::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so `text` need not outlive the call.
    keep_first(bind_rc_, sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Stmt& Stmt::bind(int index, std::nullptr_t) {
    keep_first(bind_rc_, sqlite3_bind_null(stmt_, index));
    return *this;
}

Stmt& Stmt::bind_blob(int index, std::span<const unsigned char> bytes) {
    // A zero-length blob must still be a blob, not NULL: give SQLite a valid pointer.
    static const unsigned char empty = 0;
    // SQLite binds a null data pointer as NULL, so an empty span is given a one-byte static
    // instead; its length of 0 still makes an empty blob.
    const void* data = bytes.empty() ? &empty : bytes.data();
    keep_first(bind_rc_, sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
    return *this;
}

Stmt& Stmt::bind_count(int index, std::size_t value) {
    constexpr auto top = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
    // For example, a size of 2^64 − 1 is bound as 2^63 − 1; values up to that bound pass
    // unchanged.
    return bind(index, static_cast<std::int64_t>(value > top ? top : value));
}

Stmt& Stmt::bind_vector(int index, std::span<const float> vector) {
    // `bytes` is a local, which is fine because `bind_blob` binds with SQLITE_TRANSIENT and SQLite
    // copies it.
    const std::string bytes = vector_bytes(vector);
    return bind_blob(index, {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}

Result<bool> Stmt::step() {
    // A remembered bind failure is returned without running the statement at all.
    if (bind_rc_ != SQLITE_OK) return failure(sqlite3_db_handle(stmt_), bind_rc_);
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    auto f = failure(sqlite3_db_handle(stmt_), rc);
    // Leave the statement ready to run again after a failure.
    sqlite3_reset(stmt_);
    return f;
}

Status Stmt::run() {
    for (;;) {
        auto r = step();
        if (!r) return r.take_error();
        if (!*r) return {};
    }
}

void Stmt::reset() { sqlite3_reset(stmt_); }

error::DbFailure Stmt::mismatch(int col, const char* expected) const {
    // Indexed by SQLite's fundamental type codes, SQLITE_INTEGER (1) to SQLITE_NULL (5); index 0
    // is only a filler.
    static constexpr const char* type_names[] = {"nothing", "an integer", "a real", "text", "a blob", "null"};
    const int type = sqlite3_column_type(stmt_, col);
    const char* name = sqlite3_column_name(stmt_, col);
    std::string message = "column " + std::to_string(col) + " (" + (name != nullptr ? name : "?") + ") holds " +
                          (type >= 1 && type <= 5 ? type_names[type] : "an unknown type") + ", expected " + expected;
    return error::DbFailure{SQLITE_MISMATCH, std::move(message)};
}

bool Stmt::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

Result<std::int64_t> Stmt::int64(int col) const {
    // The stored type is checked first, so a text "5" or a real is refused rather than converted
    // by SQLite.
    if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return mismatch(col, "an integer");
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<std::optional<std::int64_t>> Stmt::optional_int64(int col) const {
    if (is_null(col)) return std::optional<std::int64_t>();
    auto v = int64(col);
    if (!v) return v.take_error();
    return std::optional<std::int64_t>(*v);
}

Result<double> Stmt::real(int col) const {
    const int type = sqlite3_column_type(stmt_, col);
    // Integers are accepted and converted to double; text and blobs are refused.
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return mismatch(col, "a real");
    return sqlite3_column_double(stmt_, col);
}

Result<std::string> Stmt::text(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return mismatch(col, "text");
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    // The length is read after the text pointer, so it counts the UTF-8 bytes just fetched, and
    // embedded NUL bytes are kept.
    const int n = sqlite3_column_bytes(stmt_, col);
    return std::string(p != nullptr ? p : "", static_cast<std::size_t>(n));
}

Result<std::optional<std::string>> Stmt::optional_text(int col) const {
    if (is_null(col)) return std::optional<std::string>();
    auto v = text(col);
    if (!v) return v.take_error();
    return std::optional<std::string>(std::move(*v));
}

Result<Stmt> cached(Connection& conn, const std::string& sql) {
    auto& impl = conn.impl();
    auto it = impl.cache.find(sql);
    if (it == impl.cache.end()) {
        sqlite3_stmt* stmt = nullptr;
        // Prepared with the persistent hint, as the statement stays in the cache until the
        // connection closes.
        const int rc = sqlite3_prepare_v3(impl.handle, sql.data(), static_cast<int>(sql.size()),
                                          SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
        if (rc != SQLITE_OK) return failure(impl.handle, rc);
        // An entry is added only after a successful prepare, so a failed statement text leaves
        // nothing in the cache and is prepared again next time.
        it = impl.cache.emplace(sql, Connection::Impl::Cached{stmt, false}).first;
    }
    // The cached statement is mid-use by an outer caller, so an uncached one is prepared; it is
    // finalised on destruction and the entry's flag is left alone.
    if (it->second.borrowed) return prepare(impl.handle, sql);
    it->second.borrowed = true;
    // The returned object holds the entry's flag and clears it on destruction, returning the
    // statement to the cache.
    return Stmt(it->second.stmt, &it->second.borrowed);
}

Result<Stmt> prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return failure(db, rc);
    return Stmt(stmt, nullptr);
}

Status exec(sqlite3* db, const char* sql) {
    char* msg = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
    if (rc == SQLITE_OK) return {};
    // SQLite allocates `msg`; the failure is built from it before it is released with
    // `sqlite3_free`. Without a message, the code's generic text is used.
    error::DbFailure f{rc, msg != nullptr ? msg : sqlite3_errstr(rc)};
    sqlite3_free(msg);
    return f;
}

Status exec(Connection& conn, const char* sql) { return exec(conn.impl().handle, sql); }

Result<Stmt> prepare(Connection& conn, std::string_view sql) { return prepare(conn.impl().handle, sql); }

std::int64_t changes(Connection& conn) { return sqlite3_changes64(conn.impl().handle); }

std::int64_t last_insert_rowid(Connection& conn) { return sqlite3_last_insert_rowid(conn.impl().handle); }

void rollback_open_transaction(Connection& conn) {
    sqlite3* handle = conn.impl().handle;
    // An autocommit value of 0 means a transaction is open; otherwise nothing is done. The
    // ROLLBACK's own result is not looked at.
    if (handle != nullptr && sqlite3_get_autocommit(handle) == 0) {
        sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

Status add_missing_columns(Connection& conn, std::string_view table, std::span<const AddedColumn> columns) {
    // The text is the same for every column of one table, so each pass of the loop gets the same
    // cached statement back.
    const std::string check =
        "SELECT EXISTS(SELECT 1 FROM pragma_table_info('" + std::string(table) + "') WHERE name = ?1)";
    for (const auto& column : columns) {
        auto stmt = cached(conn, check);
        if (!stmt) return stmt.take_error();
        stmt->bind(1, std::string_view(column.name));
        // EXISTS always yields exactly one row, holding 0 or 1, so a single step reads the answer.
        auto row = stmt->step();
        if (!row) return row.take_error();
        auto exists = stmt->int64(0);
        if (!exists) return exists.take_error();
        if (*exists != 0) continue;
        const std::string alter =
            "ALTER TABLE " + std::string(table) + " ADD COLUMN " + column.name + " " + column.type + ";";
        QL_TRY(exec(conn, alter.c_str()));
    }
    return {};
}

std::string vector_bytes(std::span<const float> vector) {
    // Four bytes per float, least significant byte first; for example 1.0f (0x3F800000) becomes 00
    // 00 80 3F.
    std::string bytes(vector.size() * sizeof(float), '\0');
    if constexpr (std::endian::native == std::endian::little) {
        if (!vector.empty()) std::memcpy(bytes.data(), vector.data(), bytes.size());
    } else {
        // On a big-endian host each float's bit pattern is split by shifting, so the stored byte
        // order matches the little-endian copy.
        for (std::size_t i = 0; i < vector.size(); ++i) {
            const auto u = std::bit_cast<std::uint32_t>(vector[i]);
            for (std::size_t b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<char>((u >> (8 * b)) & 0xff);
        }
    }
    return bytes;
}

}  // namespace detail
}  // namespace db
