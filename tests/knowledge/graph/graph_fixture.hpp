// Shared helpers of the graph tests: a real store in a private folder, documents written with
// `db::replace_document`, people from `graph::rebuild_people`, and facts written with plain SQL
// where a test needs a status, an age, a confidence or a closer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db.hpp"
#include "db/store_fixture.hpp"
#include "graph.hpp"
#include "graph/people.hpp"
#include "support/env.hpp"

namespace graph_test {

using store_test::RawDb;
using store_test::TempDir;

// SQL text literal of `s`, quotes doubled.
inline std::string lit(const std::string& s) {
    std::string out = "'";
    for (const char c : s) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}
inline std::string lit(const std::optional<std::string>& s) { return s ? lit(*s) : "NULL"; }
inline std::string num(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "NULL"; }
inline std::string real(const std::optional<double>& v) { return v ? std::to_string(*v) : "NULL"; }

// A fact as a test writes it with SQL.
struct Row {
    std::string path;
    std::string kind = "promise";
    std::optional<std::string> direction = "me";
    std::optional<std::string> person_key{};
    std::string text = "send the deck";
    std::int64_t ts = 0;
    std::string status = "open";
    std::optional<double> confidence{};
    std::optional<std::int64_t> due{};
    std::optional<std::int64_t> resolved_at{};
    std::optional<std::string> resolved_by{};
    std::optional<std::string> reminder_id{};
    std::optional<std::string> quote{};
    std::optional<std::string> person_name{};
    std::string source = "whatsapp";
};

class Store : public ::testing::Test {
protected:
    void SetUp() override {
        home.set(dir.path().c_str());
        auto opened = db::open(dir / "store.db");
        ASSERT_TRUE(opened) << opened.error().display();
        conn.emplace(std::move(*opened));
    }

    std::filesystem::path file() const { return dir / "store.db"; }

    // One window (or note, or calendar week) with one chunk.
    void doc(const std::string& path, const std::string& source, const std::string& title, std::int64_t mtime,
             const std::string& content = "text") {
        const db::DocumentRow row{path, source, title, "h-" + path, mtime, 1};
        const std::vector<db::Chunk> chunks{{title, content}};
        const std::vector<std::vector<float>> vectors{std::vector<float>(db::embedding_dims, 0.01f)};
        auto done = db::replace_document(*conn, row, chunks, vectors);
        ASSERT_TRUE(done) << done.error().display();
    }

    void rebuild() {
        auto done = graph::rebuild_people(*conn);
        ASSERT_TRUE(done) << done.error().display();
    }

    // Inserts a fact with SQL; returns its id.
    std::int64_t fact(const Row& r) {
        RawDb raw(file());
        raw.exec("INSERT INTO facts (path, source, kind, direction, person_key, person_name, text, due, ts, status, quote, "
                 "confidence, resolved_at, resolved_by, reminder_id) VALUES (" +
                 lit(r.path) + ", " + lit(r.source) + ", " + lit(r.kind) + ", " + lit(r.direction) + ", " +
                 lit(r.person_key) + ", " + lit(r.person_name) + ", " + lit(r.text) + ", " + num(r.due) + ", " +
                 std::to_string(r.ts) + ", " + lit(r.status) + ", " + lit(r.quote) + ", " + real(r.confidence) + ", " +
                 num(r.resolved_at) + ", " + lit(r.resolved_by) + ", " + lit(r.reminder_id) + ")");
        return raw.integer("SELECT max(id) FROM facts");
    }

    std::vector<std::string> column(const std::string& sql) { return RawDb(file()).column(sql); }
    std::int64_t integer(const std::string& sql) { return RawDb(file()).integer(sql); }

    TempDir dir;
    testing_support::ScopedEnv home{"HOME"};
    std::optional<db::Connection> conn{};
};

}  // namespace graph_test
