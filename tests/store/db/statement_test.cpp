// Walking a statement's rows with `Stmt::each`: rows in order, a failed step or visitor ends the
// walk with its failure, and a visitor may stop early.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/sql.hpp"
#include "db/store_fixture.hpp"

namespace {

using db::detail::Rows;
using db::detail::Stmt;

// The numbers 1 to 5, one a row. Row 3 overflows abs(), which SQLite reports while stepping.
constexpr const char* kCounting =
    "WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < 5) SELECT v FROM n";
constexpr const char* kFailingAtThree =
    "WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < 5) "
    "SELECT CASE WHEN v = 3 THEN abs(-9223372036854775807 - 1) ELSE v END FROM n";

TEST(StoreStatement, EachVisitsTheRowsInOrderAndEndsWithTheFirstFailure) {
    store_test::TempDir dir;
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "rows.db").c_str(), &handle), SQLITE_OK);
    // Closed after every statement below is finalised: a connection with a live statement does
    // not close.
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(handle, sqlite3_close);

    struct Case {
        const char* name;
        const char* sql;
        std::optional<std::int64_t> bind_past_the_end;  // a value bound to a parameter that does not exist
        std::optional<std::int64_t> stop_after;         // the visitor stops after this value
        std::optional<std::int64_t> fail_at;            // the visitor reads this value's row as text
        std::vector<std::int64_t> visited;
        int code;  // SQLITE_OK when the walk succeeds
    };
    const Case cases[] = {
        {"every row", kCounting, {}, {}, {}, {1, 2, 3, 4, 5}, SQLITE_OK},
        {"no rows", "SELECT 1 WHERE 0", {}, {}, {}, {}, SQLITE_OK},
        {"a step fails mid-way", kFailingAtThree, {}, {}, {}, {1, 2}, SQLITE_ERROR},
        {"the visitor fails mid-way", kCounting, {}, {}, 2, {1, 2}, SQLITE_MISMATCH},
        {"the visitor stops early", kCounting, {}, 2, {}, {1, 2}, SQLITE_OK},
        {"the visitor stops at the last row", kCounting, {}, 5, {}, {1, 2, 3, 4, 5}, SQLITE_OK},
        {"a failed bind is the first step's failure", kCounting, 1, {}, {}, {}, SQLITE_RANGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stmt = db::detail::prepare(handle, c.sql);
        ASSERT_TRUE(stmt.ok()) << stmt.error().display();
        if (c.bind_past_the_end) stmt->bind(1, *c.bind_past_the_end);
        std::vector<std::int64_t> visited;
        const Status walked = stmt->each([&](const Stmt& row) -> Result<Rows> {
            auto v = row.int64(0);
            if (!v) return v.take_error();
            visited.push_back(*v);
            if (c.fail_at == *v) {
                auto text = row.text(0);
                if (!text) return text.take_error();
            }
            return c.stop_after == *v ? Rows::Stop : Rows::More;
        });
        EXPECT_EQ(visited, c.visited);
        if (c.code == SQLITE_OK) {
            EXPECT_TRUE(walked.ok()) << walked.error().display();
        } else {
            ASSERT_FALSE(walked.ok());
            ASSERT_NE(walked.error().db(), nullptr) << walked.error().display();
            EXPECT_EQ(walked.error().db()->code, c.code) << walked.error().display();
        }
    }

    // A visitor that returns `Status` reads to the end, and a statement that failed can walk
    // again from its first row.
    auto stmt = db::detail::prepare(handle, kFailingAtThree);
    ASSERT_TRUE(stmt.ok());
    std::vector<std::int64_t> visited;
    const auto visit = [&](const Stmt& row) -> Status {
        auto v = row.int64(0);
        if (!v) return v.take_error();
        visited.push_back(*v);
        return {};
    };
    const Status first = stmt->each(visit);
    ASSERT_FALSE(first.ok());
    EXPECT_NE(first.error().display().find("integer overflow"), std::string::npos) << first.error().display();
    EXPECT_FALSE(stmt->each(visit).ok());
    EXPECT_EQ(visited, (std::vector<std::int64_t>{1, 2, 1, 2}));

    auto counting = db::detail::prepare(handle, kCounting);
    ASSERT_TRUE(counting.ok());
    visited.clear();
    EXPECT_TRUE(counting->each(visit).ok());
    EXPECT_EQ(visited, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
}

}  // namespace
