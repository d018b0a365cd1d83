// Read-only access to other applications' databases, on the store's statement wrapper.
#include "connectors/appdb.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <unordered_map>
#include <utility>

#include <sqlite3.h>
#include <sys/stat.h>

#include "connectors.hpp"
#include "db/sql.hpp"

namespace connectors::appdb {

namespace {

// UTF-8 continuation bytes carry the bit pattern 10 in their two top bits; masking with 0xC0 keeps
// just those bits, so 0xA9 gives 0x80 while an ASCII or lead byte does not.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first `max_bytes` of `text` at most, ending on a character boundary.
std::string_view prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // Because the text is longer than `max_bytes`, text[cut] exists and is the first byte left
    // out; while it continues a character, that character would be split, so the cut moves back to
    // its lead byte. For "é" (0xC3 0xA9) and a limit of 1, text[1] is 0xA9 and the result is
    // empty.
    std::size_t cut = max_bytes;
    while (cut > 0 && is_continuation_byte(text[cut])) --cut;
    return text.substr(0, cut);
}

}  // namespace

// One empty string for every SharedText without a value, so `str()` can return a reference without
// allocating.
const std::string& SharedText::no_text() {
    static const std::string nothing;
    return nothing;
}

std::ostream& operator<<(std::ostream& out, const SharedText& text) { return out << text.str(); }

std::int64_t apple_time_int(std::int64_t raw) {
    // The magnitude is tested without negating: the smallest 64-bit value has no positive
    // counterpart. Either branch leaves at most about 1.1e10, so the offset cannot overflow.
    const bool nanoseconds = raw > kNanosecondThreshold || raw < -kNanosecondThreshold;
    // Division truncates toward zero, so negative nanoseconds round up. A raw value of
    // 700,000,000,000,000,000 exceeds the threshold and becomes 700,000,000 seconds, then
    // 1,678,307,200 after the offset.
    const std::int64_t seconds = nanoseconds ? raw / 1'000'000'000 : raw;
    return seconds + kAppleEpochOffset;
}

std::optional<std::int64_t> apple_time_real(double raw) {
    // NaN and the infinities give no time and never reach `trunc` or the cast.
    if (!std::isfinite(raw)) return std::nullopt;
    // Truncation toward zero: -0.5 becomes 0, which gives exactly the offset.
    const double whole = std::trunc(raw);
    // [-2^63, 2^63) is exactly the range whose conversion to a 64-bit integer is defined; both
    // bounds are exact doubles.
    constexpr double low = -9223372036854775808.0;
    constexpr double high = 9223372036854775808.0;
    // Only after this test is the cast to int64 defined.
    if (whole < low || whole >= high) return std::nullopt;
    std::int64_t unix_s = 0;
    // A value just below 2^63 still overflows once the offset is added; the built-in reports that
    // instead of wrapping.
    if (__builtin_add_overflow(static_cast<std::int64_t>(whole), kAppleEpochOffset, &unix_s)) return std::nullopt;
    return unix_s;
}

bool plausible_message_time(std::int64_t unix_s, std::int64_t now_s) {
    constexpr std::int64_t kDay_s = 86'400;
    // When `now_s + kDay_s` would overflow, the upper bound is dropped and any non-negative time
    // passes. With `now_s` 1,700,000,000 the latest accepted time is 1,700,086,400.
    return unix_s >= 0 && (now_s > INT64_MAX - kDay_s || unix_s <= now_s + kDay_s);
}

void SkippedRows::add(const error::Error& why) {
    // The post-increment compares the old count, so only the first call records its reason; later
    // calls only count.
    if (count++ == 0) first = why.display();
}

std::string SkippedRows::summary(std::string_view what) const {
    return "skipped " + std::to_string(count) + " " + std::string(what) + " that could not be read (first: " + first +
           ")";
}

// ---------------------------------------------------------------------------------------------
// Statements
// ---------------------------------------------------------------------------------------------

Stmt::Stmt(std::unique_ptr<db::detail::Stmt> stmt) : stmt_(std::move(stmt)) {}
// Defaulted here, where db::detail::Stmt is a complete type, as unique_ptr's move and destruction
// need.
Stmt::Stmt(Stmt&&) noexcept = default;
Stmt& Stmt::operator=(Stmt&&) noexcept = default;
Stmt::~Stmt() = default;

Stmt& Stmt::bind(int index, std::int64_t value) {
    stmt_->bind(index, value);
    return *this;
}
Stmt& Stmt::bind(int index, double value) {
    stmt_->bind(index, value);
    return *this;
}
Stmt& Stmt::bind(int index, std::string_view text) {
    stmt_->bind(index, text);
    return *this;
}

Result<bool> Stmt::step() { return stmt_->step(); }
void Stmt::reset() { stmt_->reset(); }

Result<std::int64_t> Stmt::int64(int col) const { return stmt_->int64(col); }
Result<std::optional<std::int64_t>> Stmt::optional_int64(int col) const { return stmt_->optional_int64(col); }
Result<double> Stmt::real(int col) const { return stmt_->real(col); }

Result<std::string> Stmt::text(int col, std::size_t max_bytes) const {
    // The view is read first, so only the prefix is copied, however large the stored value.
    auto view = optional_text_view(col);
    if (!view) return view.take_error();
    // A NULL is a failure here; `type_failure` reports its stored type as "null".
    if (!*view) return type_failure(col, "text");
    return std::string(prefix(**view, max_bytes));
}

Result<std::optional<std::string>> Stmt::optional_text(int col, std::size_t max_bytes) const {
    auto view = optional_text_view(col);
    if (!view) return view.take_error();
    // Unlike `text`, a NULL gives an empty optional rather than a failure.
    if (!*view) return std::optional<std::string>();
    return std::optional<std::string>(std::string(prefix(**view, max_bytes)));
}

Result<std::optional<SharedText>> Stmt::shown_text(int col, std::size_t limit_bytes, bool trim) const {
    auto view = optional_text_view(col);
    if (!view) return view.take_error();
    if (!*view) return std::optional<SharedText>();
    // A little more than is shown, so a longer text is known to be longer and ends in "…"; a
    // prefix may end up to 3 bytes short of its limit at a character boundary.
    const std::string kept = trim ? connectors::clip_text(**view, limit_bytes + 1)
                                  : std::string(prefix(**view, limit_bytes + 4));
    // The result is at most `limit_bytes` + 2 bytes. For a 1 MB value with limit 256, about 257
    // bytes are read and kept, then cut before byte 256 and given "…".
    return std::optional<SharedText>(connectors::truncate(kept, limit_bytes));
}

Result<std::optional<std::string>> Stmt::optional_name(int col) const {
    // Untrimmed, so white space at either end of a name is kept.
    auto shown = shown_text(col, kShownNameBytes, false);
    if (!shown) return shown.take_error();
    if (!*shown) return std::optional<std::string>();
    return std::optional<std::string>((*shown)->str());
}

Result<std::string> Stmt::name(int col) const {
    auto shown = optional_name(col);
    if (!shown) return shown.take_error();
    // Only NULL reaches this failure; any other wrong type already failed inside `shown_text`.
    if (!*shown) return type_failure(col, "text");
    return std::move(**shown);
}

bool Stmt::is_null(int col) const { return stmt_->is_null(col); }

Result<std::optional<std::string>> Stmt::optional_blob(int col) const {
    sqlite3_stmt* s = stmt_->get();
    const int type = sqlite3_column_type(s, col);
    // The type is tested before reading, so a text or number is reported as a mismatch instead of
    // being converted to bytes by SQLite.
    if (type == SQLITE_NULL) return std::optional<std::string>();
    if (type != SQLITE_BLOB) return type_failure(col, "a blob");
    const void* p = sqlite3_column_blob(s, col);
    const int n = sqlite3_column_bytes(s, col);
    // A zero-length blob can come back as a null pointer; it still gives an empty string, distinct
    // from NULL.
    if (p == nullptr || n <= 0) return std::optional<std::string>(std::string());
    return std::optional<std::string>(std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)));
}

Result<std::optional<std::string_view>> Stmt::optional_text_view(int col) const {
    sqlite3_stmt* s = stmt_->get();
    // The check precedes `sqlite3_column_text`, so SQLite never converts a number or blob into
    // text, and the text is read before its byte count, as SQLite's API requires.
    const int type = sqlite3_column_type(s, col);
    if (type == SQLITE_NULL) return std::optional<std::string_view>();
    if (type != SQLITE_TEXT) return type_failure(col, "text");
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
    const int n = sqlite3_column_bytes(s, col);
    // An empty text gives an empty view, still distinct from NULL.
    if (p == nullptr || n <= 0) return std::optional<std::string_view>(std::string_view());
    return std::optional<std::string_view>(std::string_view(p, static_cast<std::size_t>(n)));
}

Result<std::optional<std::string_view>> Stmt::optional_blob_view(int col) const {
    sqlite3_stmt* s = stmt_->get();
    const int type = sqlite3_column_type(s, col);
    if (type == SQLITE_NULL) return std::optional<std::string_view>();
    if (type != SQLITE_BLOB) return type_failure(col, "a blob");
    const void* p = sqlite3_column_blob(s, col);
    const int n = sqlite3_column_bytes(s, col);
    if (p == nullptr || n <= 0) return std::optional<std::string_view>(std::string_view());
    return std::optional<std::string_view>(std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n)));
}

std::optional<std::int64_t> Stmt::apple_time(int col) const {
    sqlite3_stmt* s = stmt_->get();
    // Text that looks like a date is not parsed; only integer and real storage count.
    switch (sqlite3_column_type(s, col)) {
        case SQLITE_INTEGER:
            return apple_time_int(static_cast<std::int64_t>(sqlite3_column_int64(s, col)));
        case SQLITE_FLOAT:
            return apple_time_real(sqlite3_column_double(s, col));
        default:
            return std::nullopt;
    }
}

Result<std::int64_t> Stmt::required_apple_time(int col) const {
    if (auto t = apple_time(col)) return *t;
    return type_failure(col, "an Apple time in range");
}

error::Error Stmt::type_failure(int col, const char* expected) const {
    // Indexed by SQLite's storage-class codes 1 to 5 (integer, real, text, blob, null); slot 0 is
    // never used.
    static constexpr const char* type_names[] = {"nothing", "an integer", "a real", "text", "a blob", "null"};
    sqlite3_stmt* s = stmt_->get();
    const int type = sqlite3_column_type(s, col);
    const char* name = sqlite3_column_name(s, col);
    // For a text in column 2 named "date" and expected "an Apple time in range", this gives
    // "column 2 (date) holds text, expected an Apple time in range".
    std::string message = "column " + std::to_string(col) + " (" + (name != nullptr ? name : "?") + ") holds " +
                          (type >= 1 && type <= 5 ? type_names[type] : "an unknown type") + ", expected " + expected;
    return error::DbFailure{SQLITE_MISMATCH, std::move(message)};
}

// ---------------------------------------------------------------------------------------------
// Connections
// ---------------------------------------------------------------------------------------------

struct Db::Impl {
    sqlite3* handle = nullptr;
    std::filesystem::path path;
    struct Cached {
        sqlite3_stmt* stmt = nullptr;
        // True while a Stmt returned by `cached` uses this entry's statement.
        bool borrowed = false;
    };
    // Nodes are stable, so a borrowed statement can point at its entry's flag.
    std::unordered_map<std::string, Cached> cache;

    ~Impl() {
        // Cached statements are finalized before the connection closes; `sqlite3_close_v2` would
        // otherwise leave the connection open until they are gone. Finalizing a null statement
        // does nothing.
        for (auto& [sql, entry] : cache) sqlite3_finalize(entry.stmt);
        if (handle != nullptr) sqlite3_close_v2(handle);
    }
};

Db::Db(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete.
Db::Db(Db&&) noexcept = default;
Db& Db::operator=(Db&&) noexcept = default;
Db::~Db() = default;

const std::filesystem::path& Db::path() const { return impl_->path; }

Result<Stmt> Db::prepare(std::string_view sql) {
    auto stmt = db::detail::prepare(impl_->handle, sql);
    if (!stmt) return stmt.take_error();
    return Stmt(std::make_unique<db::detail::Stmt>(std::move(*stmt)));
}

Result<Stmt> Db::cached(const std::string& sql) {
    auto it = impl_->cache.find(sql);
    if (it == impl_->cache.end()) {
        sqlite3_stmt* stmt = nullptr;
        // SQLITE_PREPARE_PERSISTENT tells SQLite the statement is kept for long use.
        const int rc = sqlite3_prepare_v3(impl_->handle, sql.data(), static_cast<int>(sql.size()),
                                          SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
        // Nothing is cached on failure, so the next call for the same SQL prepares it again.
        if (rc != SQLITE_OK) return db::detail::failure(impl_->handle, rc);
        it = impl_->cache.emplace(sql, Impl::Cached{stmt, false}).first;
    }
    // Two users never share one statement's cursor and bindings; the second gets a statement of
    // its own.
    if (it->second.borrowed) return prepare(sql);
    it->second.borrowed = true;
    // Until the flag is cleared, further calls for the same SQL take the branch above.
    return Stmt(std::make_unique<db::detail::Stmt>(it->second.stmt, &it->second.borrowed));
}

Status Db::each(std::string_view sql, const std::function<Status(const Stmt&)>& row) {
    // A fresh statement each call, freed when this function returns.
    auto stmt = prepare(sql);
    if (!stmt) return stmt.take_error();
    for (;;) {
        auto more = stmt->step();
        if (!more) return more.take_error();
        if (!*more) return {};
        // Each row is handed over before the next step, so text or blob views taken inside `row`
        // are valid only during that call.
        QL_TRY(row(*stmt));
    }
}

Result<Db> open(const std::filesystem::path& path) {
    // SQLite reads an empty file, or a device such as /dev/zero, as a database without tables,
    // which a reader would take for a changed layout.
    struct stat info{};
    // A failed `stat`, such as for a missing file, falls through, so SQLite gives its own message.
    if (::stat(path.c_str(), &info) == 0 && (!S_ISREG(info.st_mode) || info.st_size == 0)) {
        return error::DbFailure{SQLITE_NOTADB, path.string() + " is not a readable database (" +
                                                   (S_ISREG(info.st_mode) ? "the file is empty" : "not a regular file") +
                                                   ")"};
    }
    auto impl = std::make_unique<Db::Impl>();
    impl->path = path;
    // NOMUTEX relies on one thread at a time using the connection.
    const int rc = sqlite3_open_v2(path.c_str(), &impl->handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // Without a handle SQLite could not even allocate one; its code's text is all there is.
        if (impl->handle == nullptr) return error::DbFailure{rc, sqlite3_errstr(rc)};
        // Returning here destroys `impl`, whose destructor closes the handle SQLite allocated
        // despite the failure.
        return db::detail::failure(impl->handle, rc);
    }
    // The time-out is in milliseconds.
    const int busy = sqlite3_busy_timeout(impl->handle, 5000);
    if (busy != SQLITE_OK) return db::detail::failure(impl->handle, busy);
    return Db(std::move(impl));
}

Result<std::vector<std::string>> columns(Db& db, std::string_view table) {
    // The table name is bound as a parameter and never spliced into the SQL; an unknown table
    // gives no rows and so an empty list.
    auto stmt = db.prepare("SELECT name FROM pragma_table_info(?1)");
    if (!stmt) return stmt.take_error();
    stmt->bind(1, table);
    std::vector<std::string> names;
    for (;;) {
        auto more = stmt->step();
        if (!more) return more.take_error();
        if (!*more) return names;
        auto name = stmt->text(0);
        if (!name) return name.take_error();
        names.push_back(std::move(*name));
    }
}

Result<std::optional<std::string>> first_missing(Db& db, const std::vector<Required>& required) {
    for (const auto& table : required) {
        auto have = columns(db, table.table);
        if (!have) return have.take_error();
        for (const auto column : table.columns) {
            // For `Required{"message", {"ROWID", "text"}}` on a table without `text`, the result
            // is "message.text"; a table that does not exist reports its first column.
            if (std::find(have->begin(), have->end(), column) == have->end()) {
                return std::optional<std::string>(std::string(table.table) + "." + std::string(column));
            }
        }
    }
    return std::optional<std::string>();
}

}  // namespace connectors::appdb
