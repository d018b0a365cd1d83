// A real store for the brief's tests: conversation and calendar windows written through the
// store's own document writer, people and facts as plain rows, and a plain SQLite connection to
// look at or spoil what is stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calendar.hpp"
#include "db.hpp"
#include "db/store_fixture.hpp"
#include "support/env.hpp"

namespace brief_test {

using store_test::RawDb;
using store_test::TempDir;

// Builds a SQL literal by doubling each single quote, so it's becomes 'it''s'. An empty optional
// becomes an unquoted NULL.
inline std::string sql_text(const std::optional<std::string>& v) {
    if (!v) return "NULL";
    std::string out = "'";
    for (char c : *v) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// Writes the number as digits, or an unquoted NULL when the value is empty.
inline std::string sql_int(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "NULL"; }

// One occurrence for the calendar's window writer.
inline calendar::CalEvent occurrence(std::int64_t calendar_id, const std::string& calendar_name, const std::string& title,
                                     std::int64_t start, std::optional<std::int64_t> end = std::nullopt,
                                     bool all_day = false, std::optional<std::string> location = std::nullopt,
                                     std::optional<std::string> notes = std::nullopt) {
    // The id joins the calendar id and the start, so 3 and 500 give "3-500". Two occurrences in
    // one calendar with the same start therefore share an id.
    calendar::CalEvent e;
    e.id = std::to_string(calendar_id) + "-" + std::to_string(start);
    e.title = title;
    e.start = start;
    e.end = end;
    e.all_day = all_day;
    e.calendar = calendar_name;
    e.calendar_id = calendar_id;
    e.location = std::move(location);
    e.notes = std::move(notes);
    return e;
}

// A fact row for the facts table. Its defaults describe an open promise by "me", from whatsapp, at
// time 0, with no due time and no confidence, so each test sets only the fields it cares about.
struct Fact {
    std::string path;
    std::string kind = "promise";
    std::optional<std::string> direction = "me";
    std::optional<std::string> person_key;
    std::optional<std::string> person_name;
    std::string text;
    std::optional<std::int64_t> due;
    std::int64_t ts = 0;
    std::string status = "open";
    std::string source = "whatsapp";
    std::optional<double> confidence;
};

class Store {
public:
    // A failure to open is recorded without stopping the test, and conn then stays empty.
    Store() {
        auto opened = db::open(dir / "store.db");
        if (!opened) {
            ADD_FAILURE() << opened.error().display();
            return;
        }
        conn.emplace(std::move(*opened));
    }

    // One window: one document with one chunk.
    void window(const std::string& path, const std::string& source, const std::string& title, std::int64_t mtime,
                const std::string& content) {
        // serial_ gives each window a distinct hash. It is then advanced, so the vectors are
        // seeded from the next value.
        const db::DocumentRow row{path, source, title, "h" + std::to_string(serial_++), mtime, 1};
        const std::vector<db::Chunk> chunks{{title, content}};
        const auto vectors = store_test::vectors_for(1, serial_);
        auto done = db::replace_document(*conn, row, chunks, vectors);
        if (!done) ADD_FAILURE() << done.error().display();
    }

    // The calendar's own weekly windows of `occurrences`, stored as the indexer stores them. With
    // `mtime`, every window gets that time instead of its latest start.
    void calendar(const std::vector<calendar::CalEvent>& occurrences, std::optional<std::int64_t> mtime = std::nullopt) {
        // Each window is stored with its own id as the path, under the source "calendar".
        for (const auto& group : calendar::week_windows(occurrences)) {
            for (const auto& w : group.windows) window(w.id, "calendar", w.title, mtime.value_or(w.ts), w.text);
        }
    }

    // A person or group owning the conversations under `prefixes` (each with its source).
    void person(const std::string& key, const std::string& name, const std::string& kind,
                const std::vector<std::pair<std::string, std::string>>& prefixes) {
        // INSERT OR REPLACE lets a second call with a conflicting key overwrite the earlier row
        // instead of failing.
        exec("INSERT OR REPLACE INTO persons (key, name, kind) VALUES (" + sql_text(key) + ", " + sql_text(name) + ", " +
             sql_text(kind) + ")");
        for (const auto& [prefix, source] : prefixes) {
            exec("INSERT OR REPLACE INTO person_conversations (person_key, prefix, source) VALUES (" + sql_text(key) +
                 ", " + sql_text(prefix) + ", " + sql_text(source) + ")");
        }
    }

    void fact(const Fact& f) {
        // Columns are given in the same order as their values. Confidence goes through
        // std::to_string, which writes six decimals: 0.9 becomes 0.900000.
        exec("INSERT INTO facts (path, source, kind, direction, person_key, person_name, text, due, ts, status, "
             "confidence) VALUES (" +
             sql_text(f.path) + ", " + sql_text(f.source) + ", " + sql_text(f.kind) + ", " + sql_text(f.direction) +
             ", " + sql_text(f.person_key) + ", " + sql_text(f.person_name) + ", " + sql_text(f.text) + ", " +
             sql_int(f.due) + ", " + std::to_string(f.ts) + ", " + sql_text(f.status) + ", " +
             (f.confidence ? std::to_string(*f.confidence) : std::string("NULL")) + ")");
    }

    void meta(const std::string& key, const std::string& value) {
        auto done = db::set_meta(*conn, key, value);
        if (!done) ADD_FAILURE() << done.error().display();
    }

    // Each call opens its own raw connection to the store file, apart from conn.
    void exec(const std::string& sql) {
        RawDb raw(dir / "store.db");
        raw.exec(sql);
    }

    db::Connection& c() { return *conn; }

    TempDir dir;
    // dir is declared first, so it exists when HOME is pointed at it. HOME keeps that value for
    // the life of the fixture.
    testing_support::ScopedEnv home{"HOME", dir.path().c_str()};
    std::optional<db::Connection> conn;

private:
    // Starts at 1 and only grows, one step for each window written.
    std::uint64_t serial_ = 1;
};

}  // namespace brief_test
