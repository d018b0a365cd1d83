// A real store file for the plan tests: documents with chunks written through the store's own
// functions, persons, facts and corrections written with a plain SQLite connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db.hpp"
#include "db/store_fixture.hpp"
#include "support/env.hpp"

namespace plan_store {

using store_test::RawDb;
using store_test::TempDir;

class PlanStore : public ::testing::Test {
protected:
    void SetUp() override {
        home.set(dir.path().c_str());
        auto opened = db::open(path());
        ASSERT_TRUE(opened) << opened.error().display();
        conn.emplace(std::move(*opened));
    }

    std::filesystem::path path() const { return dir / "vantel.db"; }

    // A second connection, as the command layer has its own.
    db::Connection other() {
        auto opened = db::open(path());
        EXPECT_TRUE(opened) << opened.error().display();
        return std::move(*opened);
    }

    // One document with one chunk per content. `mtime` is milliseconds for notes.
    void doc(const std::string& path, const std::string& source, const std::string& title, std::int64_t mtime,
             const std::vector<std::string>& contents) {
        std::vector<db::Chunk> chunks;
        std::vector<std::vector<float>> vectors;
        for (std::size_t i = 0; i < contents.size(); ++i) {
            chunks.push_back({"", contents[i]});
            vectors.push_back(store_test::unit_vector(std::hash<std::string>{}(path) + i));
        }
        const db::DocumentRow row{path, source, title, "h", mtime, 1};
        auto done = db::replace_document(*conn, row, chunks, vectors);
        ASSERT_TRUE(done) << done.error().display();
    }

    void sql(const std::string& text) {
        RawDb raw(path());
        raw.exec(text);
    }
    std::vector<std::string> column(const std::string& text) {
        RawDb raw(path());
        return raw.column(text);
    }
    std::optional<std::string> value(const std::string& text) {
        RawDb raw(path());
        return raw.text(text);
    }
    std::optional<std::string> meta(const std::string& key) {
        auto v = db::get_meta(*conn, key);
        EXPECT_TRUE(v) << v.error().display();
        return v ? *v : std::nullopt;
    }

    TempDir dir;
    testing_support::ScopedEnv home{"HOME"};
    std::optional<db::Connection> conn;
};

}  // namespace plan_store
