// Reading other applications' databases (Messages, WhatsApp, Mail, Calendar, Reminders,
// Contacts): a read-only connection, prepared statements whose column readers check types, a
// table's columns, and Apple's time stamps. Nothing here writes.
//
// A `Db` is used by one thread at a time (it is opened without SQLite's mutex) and is closed when
// it is destroyed; readers open one per operation and keep nothing open between calls. Every
// failure is a `Db` `error::Error` carrying SQLite's message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace db::detail {
class Stmt;
}

namespace connectors::appdb {

// The most of one text value that a reader takes from another application's database: more than
// any window (1,600 bytes), title or line on the page can show. A value is read where SQLite
// holds it and only this much is copied, so a huge value costs no more than this in any reader,
// also one added later that never asks for less.
inline constexpr std::size_t kMaxTextBytes = 64 * 1024;

// How much of a name, a handle, a sender or a subject a reader keeps: what a title or a line
// shows of it. A name goes into its conversation's titles and, as the sender, into its lines, so
// a name of any length gives the windows that its first `kShownNameBytes` give.
inline constexpr std::size_t kShownNameBytes = 256;

// An immutable text that copies share: what one row of another application's database says,
// carried by every item drawn from that row (each occurrence of an event, each reminder of a
// list, each number of a contact) without a copy of its own. Compares and prints as its text.
class SharedText {
public:
    SharedText() = default;
    SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
    SharedText(const char* text) : SharedText(std::string(text)) {}

    const std::string& str() const { return text_ ? *text_ : no_text(); }
    operator const std::string&() const { return str(); }
    bool empty() const { return str().empty(); }
    std::size_t size() const { return str().size(); }
    // Whether both hold the very same text, not two equal copies.
    bool shares(const SharedText& other) const { return text_ != nullptr && text_ == other.text_; }

    bool operator==(const SharedText& other) const { return str() == other.str(); }
    bool operator==(const std::string& other) const { return str() == other; }
    bool operator==(std::string_view other) const { return str() == other; }
    bool operator==(const char* other) const { return str() == other; }

private:
    static const std::string& no_text();
    std::shared_ptr<const std::string> text_;
};

std::ostream& operator<<(std::ostream& out, const SharedText& text);

// Seconds from the Unix epoch to Apple's reference date, 2001-01-01 00:00 UTC.
inline constexpr std::int64_t kAppleEpochOffset = 978'307'200;
// An integer Apple time whose magnitude exceeds this counts nanoseconds, not seconds.
inline constexpr std::int64_t kNanosecondThreshold = 10'000'000'000;

// An Apple time stored as an integer, in Unix seconds: seconds since 2001, or nanoseconds when
// its magnitude exceeds `kNanosecondThreshold` (divided, truncating toward zero). Every 64-bit
// value gives a time; nothing overflows.
std::int64_t apple_time_int(std::int64_t raw);
// An Apple time stored as a real, in Unix seconds: truncated toward zero. Nothing for a value
// that is not finite or whose result does not fit in 64 bits.
std::optional<std::int64_t> apple_time_real(double raw);

// Whether `unix_s` can be when a message was sent or received: not before 1970 and not more than
// a day after `now_s` (a day covers clocks that disagree). Other values come from damaged rows,
// and taken as they are they would sort before every real message.
bool plausible_message_time(std::int64_t unix_s, std::int64_t now_s);

// The rows of one read that could not be read (a NULL or a value of the wrong type where a value
// is needed, a date no message can have): each is skipped, so that the rest is read, and they are
// told once, with the first reason.
struct SkippedRows {
    std::size_t count = 0;
    std::string first;  // why the first one could not be read

    void add(const error::Error& why);
    // "skipped {count} {what} that could not be read (first: {first})".
    std::string summary(std::string_view what) const;
};

// A prepared statement of a `Db`; it must not outlive its `Db`. Move-only.
class Stmt {
public:
    Stmt(Stmt&&) noexcept;
    Stmt& operator=(Stmt&&) noexcept;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt();

    // Parameters are numbered from 1, as in the statement text. A failed bind is reported by the
    // next `step`.
    Stmt& bind(int index, std::int64_t value);
    Stmt& bind(int index, double value);
    Stmt& bind(int index, std::string_view text);

    // Advances: true with a row, false when done.
    Result<bool> step();
    // Makes the statement ready to run again; the bindings stay until bound anew.
    void reset();

    // Column readers, numbered from 0. A NULL where a value is required, or a value of another
    // type, is a `Db` failure (SQLITE_MISMATCH) naming the column.
    Result<std::int64_t> int64(int col) const;
    Result<std::optional<std::int64_t>> optional_int64(int col) const;
    Result<double> real(int col) const;  // an integer value is converted
    // A text's first `max_bytes` at most, cut on a character boundary; only that much is copied.
    Result<std::string> text(int col, std::size_t max_bytes = kMaxTextBytes) const;
    Result<std::optional<std::string>> optional_text(int col, std::size_t max_bytes = kMaxTextBytes) const;
    // A text as a title, a name or a line shows it: trimmed as `unicode::trim` does (unless
    // `trim` is false), and when that is longer than `limit_bytes`, cut to end in "…"
    // (`connectors::truncate`). Only as much of the value is read as that needs
    // (`connectors::clip_text`). NULL gives nothing.
    Result<std::optional<SharedText>> shown_text(int col, std::size_t limit_bytes, bool trim = true) const;
    // A name, a handle, a sender or a subject: `shown_text` untrimmed, to `kShownNameBytes`. The
    // first fails on NULL as `text` does.
    Result<std::string> name(int col) const;
    Result<std::optional<std::string>> optional_name(int col) const;
    // A blob's bytes (a zero-length blob gives an empty string).
    Result<std::optional<std::string>> optional_blob(int col) const;
    // The same two without a copy: SQLite's own bytes, valid until the next `step` or `reset`.
    // For values that may be huge, of which a reader keeps only a part.
    Result<std::optional<std::string_view>> optional_text_view(int col) const;
    Result<std::optional<std::string_view>> optional_blob_view(int col) const;
    bool is_null(int col) const;

    // The value as an Apple time in Unix seconds: an integer by `apple_time_int`, a real by
    // `apple_time_real`; NULL, text and blob values are no time.
    std::optional<std::int64_t> apple_time(int col) const;
    // The same, where a time is required: no time is a `Db` failure naming the column.
    Result<std::int64_t> required_apple_time(int col) const;

    // The failure a reader gives for column `col` when it does not hold `expected` (e.g. "an
    // Apple time"), for checks a caller makes on a value it has read.
    error::Error type_failure(int col, const char* expected) const;

private:
    friend class Db;
    explicit Stmt(std::unique_ptr<db::detail::Stmt> stmt);
    std::unique_ptr<db::detail::Stmt> stmt_;
};

// A read-only connection to another application's database. Move-only.
class Db {
public:
    struct Impl;

    Db(Db&&) noexcept;
    Db& operator=(Db&&) noexcept;
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    ~Db();

    // A statement prepared for one use.
    Result<Stmt> prepare(std::string_view sql);
    // The connection's statement for `sql`, prepared on first use and kept until the connection
    // closes (reset and its bindings cleared when the returned `Stmt` goes). When it is already in
    // use, a fresh statement is prepared instead.
    Result<Stmt> cached(const std::string& sql);
    // Runs `sql` without parameters and hands every row to `row`; stops at the first failure of
    // either.
    Status each(std::string_view sql, const std::function<Status(const Stmt&)>& row);

    const std::filesystem::path& path() const;

private:
    friend Result<Db> open(const std::filesystem::path& path);
    explicit Db(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Opens the file at `path` read-only, without SQLite's mutex, and sets a 5-second busy time-out,
// so a reader waits out an application's short write lock. The path is taken as it is (no URI),
// and the file is never opened as immutable: what the application commits while we read stays
// visible. A missing file fails with SQLite's "unable to open database file"; an empty file or
// one that is not a regular file (a device, a folder) fails with SQLITE_NOTADB and "{path} is
// not a readable database (…)"; another file that is not a database fails only at the first
// query.
Result<Db> open(const std::filesystem::path& path);

// The declared columns of `table`, in table order, through pragma_table_info; an empty list when
// the table does not exist.
Result<std::vector<std::string>> columns(Db& db, std::string_view table);

// The columns a reader needs of one table.
struct Required {
    std::string_view table;
    std::vector<std::string_view> columns;
};

// The first needed column that its table lacks, as "table.column", testing tables and columns in
// the given order (a table that does not exist lacks its first column); nothing when all are
// there. Fails with SQLite's error when a table's columns cannot be listed.
Result<std::optional<std::string>> first_missing(Db& db, const std::vector<Required>& required);

}  // namespace connectors::appdb
