// The people views find a conversation's windows by a byte range of paths that the path index
// serves; on a store of a few thousand windows, with prefixes that share beginnings and hold
// characters sorting near "/", each range form gives the same rows in the same order as the
// plain prefix test.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "graph/graph_fixture.hpp"
#include "graph/views_sql.hpp"

namespace {

using graph_test::RawDb;

// Every row of `sql` with its columns joined by "|".
std::vector<std::string> rows(RawDb& raw, const std::string& sql, const std::vector<std::string>& texts,
                              std::int64_t limit = 10000, std::int64_t start = 0) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw.get(), sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(raw.get());
    for (std::size_t i = 0; i < texts.size(); ++i) sqlite3_bind_text(s, int(i + 1), texts[i].c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_bind_parameter_count(s) >= 2 && texts.size() < 2) sqlite3_bind_int64(s, 2, limit);
    if (sqlite3_bind_parameter_count(s) >= 3) sqlite3_bind_int64(s, 3, start);
    std::vector<std::string> out;
    while (sqlite3_step(s) == SQLITE_ROW) {
        std::string line;
        for (int c = 0; c < sqlite3_column_count(s); ++c) {
            const auto* p = sqlite3_column_text(s, c);
            line += (p ? reinterpret_cast<const char*>(p) : "<null>");
            line += "|";
        }
        out.push_back(line);
    }
    sqlite3_finalize(s);
    return out;
}

class PrefixForms : public graph_test::Store {};

TEST_F(PrefixForms, RangeFormsGiveTheSameRowsAsThePrefixTest) {
    // Prefixes that begin alike, with characters just below and above "/" and non-ASCII ones.
    const std::vector<std::string> prefixes = {"w/ana",   "w/ana b", "w/ana-", "w/ana.x", "w/ana0", "w/anab",
                                               "w/an",    "w/\u00e9l", "w/\u00e9l\u00e8", "m/bo", "m/bo/inner", "w/%_"};
    RawDb raw(file());
    raw.exec("BEGIN");
    std::mt19937_64 rng(7);
    int id = 0;
    for (int i = 0; i < 3000; ++i) {
        const auto& prefix = prefixes[rng() % prefixes.size()];
        const std::string path = prefix + "/w" + std::to_string(i);
        const std::string group = (i % 5 == 0) ? "group" : "person";
        ++id;
        raw.exec("INSERT INTO documents (id, path, source, title, hash, mtime, size, indexed_at) VALUES (" + std::to_string(id) +
                 ", " + graph_test::lit(path) + ", 'whatsapp', 't', 'h', " + std::to_string((i * 7919) % 100003) + ", 1, '')");  // distinct times
        raw.exec("INSERT INTO chunks (doc_id, ord, heading, content) VALUES (" + std::to_string(id) + ", 0, 'h', " +
                 graph_test::lit("[10:00] " + std::string(i % 3 == 0 ? "Ana Ruiz" : "Bo") + ": hi " + std::to_string(i)) + ")");
    }
    // Documents exactly at a prefix, and one just past the range.
    raw.exec("INSERT INTO documents (path, source, title, hash, mtime, size, indexed_at) VALUES "
             "('w/ana', 'x', 't', 'h', 999999, 1, ''), ('w/ana0', 'x', 't', 'h', 999998, 1, ''), ('w/ana/', 'x', 't', 'h', 5, 1, '')");
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
        const std::string key = (i % 4 == 0 ? "group:k" : "k") + std::to_string(i % 7);
        raw.exec("INSERT OR IGNORE INTO persons (key, name, kind) VALUES (" + graph_test::lit(key) + ", 'N" + std::to_string(i) +
                 "', '" + (key.rfind("group:", 0) == 0 ? "group" : "person") + "')");
        raw.exec("INSERT INTO person_conversations (person_key, prefix, source) VALUES (" + graph_test::lit(key) + ", " +
                 graph_test::lit(prefixes[i]) + ", 'whatsapp')");
    }
    raw.exec("COMMIT");

    for (const char* pattern : {"%", "%k1%", "%group%"}) {
        SCOPED_TRACE(pattern);
        const auto plain = rows(raw, graph::sql::people_prefix_test, {pattern});
        EXPECT_EQ(rows(raw, graph::sql::people, {pattern}), plain);
        EXPECT_FALSE(plain.empty());
    }
    for (const auto& prefix : prefixes) {
        SCOPED_TRACE(prefix);
        const auto plain = rows(raw, graph::sql::excerpts_prefix_test, {prefix});
        EXPECT_EQ(rows(raw, graph::sql::excerpts, {prefix}), plain);
        EXPECT_FALSE(plain.empty());
    }
    for (const char* pattern : {"%] Ana Ruiz: %", "%] Bo: hi 1%", "%] Nobody: %"}) {
        SCOPED_TRACE(pattern);
        auto plain = rows(raw, graph::sql::groups_prefix_test, {pattern});
        if (std::string(pattern) != "%] Nobody: %") {
            EXPECT_FALSE(plain.empty());
        }
        auto ranged = rows(raw, graph::sql::groups, {pattern});
        // DISTINCT under a LIMIT: the set is what counts (fewer than 8 groups here).
        std::sort(plain.begin(), plain.end());
        std::sort(ranged.begin(), ranged.end());
        EXPECT_EQ(ranged, plain);
    }
}

}  // namespace
