// Shared helpers of the store tests: a private temporary folder, deterministic vectors, and a
// raw SQLite connection for building legacy stores and checking what the store holds.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db.hpp"
#include "support/temp_dir.hpp"

namespace store_test {

// A unique folder under the system's temporary folder, removed with everything in it.
using testing_support::TempDir;

// A unit vector of `db::embedding_dims` floats drawn from `seed`.
inline std::vector<float> unit_vector(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> normal;
    std::vector<float> v(db::embedding_dims);
    double norm = 0;
    for (auto& x : v) {
        x = normal(rng);
        norm += double(x) * x;
    }
    for (auto& x : v) x = float(x / std::sqrt(norm));
    return v;
}

// `base` moved towards a direction of its own by `amount`, so that distances to `base` grow
// with `amount`.
inline std::vector<float> near(const std::vector<float>& base, std::uint64_t seed, float amount) {
    auto other = unit_vector(seed);
    std::vector<float> v(base.size());
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = base[i] + amount * other[i];
    return v;
}

// Registers the vector extension in this process (it is registered by the first `db::open`),
// so that raw connections have vec0 too.
inline void ensure_vec_registered() {
    static bool done = [] {
        TempDir dir;
        auto conn = db::open(dir / "scratch.db");
        if (!conn) ADD_FAILURE() << "opening a scratch store failed: " << conn.error().display();
        return true;
    }();
    (void)done;
}

// A plain SQLite connection to a store file, for fixtures and checks.
class RawDb {
public:
    explicit RawDb(const std::filesystem::path& path) {
        ensure_vec_registered();
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "raw open failed: " << sqlite3_errmsg(db_);
        sqlite3_busy_timeout(db_, 5000);
    }
    ~RawDb() { sqlite3_close_v2(db_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    sqlite3* get() const { return db_; }

    void exec(const std::string& sql) {
        char* msg = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
            ADD_FAILURE() << "exec failed: " << (msg ? msg : "?") << "\n  in: " << sql;
        }
        sqlite3_free(msg);
    }

    // The first column of the first row as text; nothing for no row or NULL.
    std::optional<std::string> text(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        std::optional<std::string> out;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "prepare failed: " << sqlite3_errmsg(db_) << "\n  in: " << sql;
            return out;
        }
        if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_type(s, 0) != SQLITE_NULL) {
            out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        }
        sqlite3_finalize(s);
        return out;
    }

    std::int64_t integer(const std::string& sql) { return std::stoll(text(sql).value_or("-999999")); }

    // Every row's first column as text.
    std::vector<std::string> column(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        std::vector<std::string> out;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "prepare failed: " << sqlite3_errmsg(db_) << "\n  in: " << sql;
            return out;
        }
        while (sqlite3_step(s) == SQLITE_ROW) {
            const auto* p = sqlite3_column_text(s, 0);
            out.emplace_back(p ? reinterpret_cast<const char*>(p) : "<null>");
        }
        sqlite3_finalize(s);
        return out;
    }

    // Every object of the schema, as "type name" lines with their SQL.
    std::vector<std::string> schema() {
        return column("SELECT type || ' ' || name || ': ' || coalesce(sql, '') FROM sqlite_schema ORDER BY type, name");
    }

private:
    sqlite3* db_ = nullptr;
};

// SQLite's integrity check of the file, and FTS5's check of the full-text index against the
// chunks it indexes.
inline void expect_intact(const std::filesystem::path& path) {
    RawDb raw(path);
    EXPECT_EQ(raw.text("PRAGMA integrity_check").value_or("?"), "ok");
    char* msg = nullptr;
    const int rc =
        sqlite3_exec(raw.get(), "INSERT INTO chunks_fts (chunks_fts, rank) VALUES ('integrity-check', 1)", nullptr,
                     nullptr, &msg);
    EXPECT_EQ(rc, SQLITE_OK) << "full-text index check: " << (msg ? msg : "?");
    sqlite3_free(msg);
}

inline std::vector<db::Chunk> chunks_of(std::initializer_list<const char*> contents, const char* heading = "Heading") {
    std::vector<db::Chunk> out;
    for (const char* c : contents) out.push_back({heading, c});
    return out;
}

inline std::vector<std::vector<float>> vectors_for(std::size_t n, std::uint64_t seed) {
    std::vector<std::vector<float>> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(unit_vector(seed * 1000 + i));
    return out;
}

}  // namespace store_test
