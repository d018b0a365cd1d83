// The store's SQL interface, for the modules that keep their own tables in the store (promises,
// people, plans, the brief's reads, the commands' upkeep) and for the readers of other SQLite
// files: statements whose failures are values, cached per connection, and the store's column
// migrations. SQLite's own header stays inside the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "db.hpp"
#include "error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace db {
namespace detail {

// SQLite's failure on `db`: the given result code and the connection's message.
error::DbFailure failure(sqlite3* db, int rc);
// The connection's last failure.
error::DbFailure failure(sqlite3* db);

// What a row visitor of `Stmt::each` answers: go on to the next row, or stop after this one.
enum class Rows { More, Stop };

// A prepared statement. A cached one goes back to its connection's cache, reset and with its
// bindings cleared, when this object is destroyed; an uncached one is finalised. A failed bind
// is remembered and reported by the next `step`.
class Stmt {
public:
    Stmt(sqlite3_stmt* stmt, bool* borrowed_flag);
    Stmt(Stmt&& other) noexcept;
    Stmt& operator=(Stmt&&) = delete;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt();

    // Parameters are numbered from 1, as in the statement text.
    Stmt& bind(int index, std::int64_t value);
    Stmt& bind(int index, double value);
    Stmt& bind(int index, std::string_view text);
    Stmt& bind(int index, std::nullptr_t);
    Stmt& bind_blob(int index, std::span<const unsigned char> bytes);
    // A limit or count, saturated to the largest 64-bit signed value.
    Stmt& bind_count(int index, std::size_t value);
    // A vector as float32 little-endian bytes.
    Stmt& bind_vector(int index, std::span<const float> vector);

    // Advances: true with a row, false when done.
    Result<bool> step();
    // Steps to the end, ignoring rows.
    Status run();
    // Resets so the statement can run again with the same bindings.
    void reset();
    // Steps through the rows, calling `fn(row)` with this statement on each in turn. `fn` returns
    // `Status`, or `Result<Rows>` to stop early. A failed step, or a failure `fn` returns, ends the
    // walk and is returned; the rows after it are not read.
    template <class Fn>
    Status each(Fn&& fn);

    // Column readers, numbered from 0; a value of another type is a `Db` failure (SQLITE_MISMATCH)
    // naming the column.
    Result<std::int64_t> int64(int col) const;
    Result<std::optional<std::int64_t>> optional_int64(int col) const;
    Result<double> real(int col) const;  // an integer value is converted
    Result<std::string> text(int col) const;
    Result<std::optional<std::string>> optional_text(int col) const;
    bool is_null(int col) const;

    sqlite3_stmt* get() const { return stmt_; }

private:
    error::DbFailure mismatch(int col, const char* expected) const;
    sqlite3_stmt* stmt_;
    bool* borrowed_;  // the cache entry's flag, or null for an uncached statement
    int bind_rc_ = 0;  // SQLITE_OK
};

template <class Fn>
Status Stmt::each(Fn&& fn) {
    using Answer = std::invoke_result_t<Fn&, const Stmt&>;
    static_assert(std::is_same_v<Answer, Status> || std::is_same_v<Answer, Result<Rows>>,
                  "a row visitor returns Status or Result<Rows>");
    for (;;) {
        auto row = step();
        if (!row) return row.take_error();
        if (!*row) return {};
        auto answer = fn(static_cast<const Stmt&>(*this));
        if (!answer) return answer.take_error();
        if constexpr (std::is_same_v<Answer, Result<Rows>>) {
            if (*answer == Rows::Stop) return {};
        }
    }
}

// The connection's cached statement for `sql`, prepared on first use. When that statement is
// already in use (nested use of the same text), a fresh uncached one is returned.
Result<Stmt> cached(Connection& conn, const std::string& sql);
// A statement prepared for one use, on the store or on another SQLite file's handle.
Result<Stmt> prepare(Connection& conn, std::string_view sql);
Result<Stmt> prepare(sqlite3* db, std::string_view sql);
// Runs a batch of statements without parameters.
Status exec(sqlite3* db, const char* sql);
Status exec(Connection& conn, const char* sql);

// A column that a later layout of a table added.
struct AddedColumn {
    const char* name;
    const char* type;
};
// Adds each of `columns` that `table` lacks. Table and column names come from the program's own
// constant lists, never from input.
Status add_missing_columns(Connection& conn, std::string_view table, std::span<const AddedColumn> columns);

// Float32 little-endian bytes of `vector`, as the vector table stores them.
std::string vector_bytes(std::span<const float> vector);

// Rows changed by the connection's last statement.
std::int64_t changes(Connection& conn);
// The row id the connection's last insert gave.
std::int64_t last_insert_rowid(Connection& conn);
// Rolls back the transaction a failed step left open, if any.
void rollback_open_transaction(Connection& conn);

}  // namespace detail
}  // namespace db
