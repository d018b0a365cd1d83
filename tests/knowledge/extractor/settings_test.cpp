// The extraction settings read from a real store's meta table, and the view window.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "db.hpp"
#include "db/store_fixture.hpp"
#include "extraction_settings.hpp"
#include "support/env.hpp"

namespace {

using store_test::RawDb;
using store_test::TempDir;

// The int64 limits, used as the largest and smallest readable settings and as the clamp ends of
// view_start.
constexpr auto int_max = std::numeric_limits<std::int64_t>::max();
constexpr auto int_min = std::numeric_limits<std::int64_t>::min();

// Each test gets a new store in a temporary directory, with HOME pointed there while the test
// runs.
class Settings : public ::testing::Test {
protected:
    // HOME is set before the store opens; conn is optional because it only exists once open has
    // succeeded.
    void SetUp() override {
        home.set(dir.path().c_str());
        auto opened = db::open(dir / "store.db");
        ASSERT_TRUE(opened) << opened.error().display();
        conn.emplace(std::move(*opened));
    }
    // A value goes in through set_meta; nullopt deletes the row over a separate raw connection,
    // leaving the key missing.
    void set(const char* key, const std::optional<std::string>& value) {
        if (value) {
            ASSERT_TRUE(db::set_meta(*conn, key, *value));
        } else {
            RawDb(dir / "store.db").exec(std::string("DELETE FROM meta WHERE key = '") + key + "'");
        }
    }

    // Members are destroyed in reverse order: the connection closes first, then HOME is restored,
    // then the directory goes.
    TempDir dir;
    testing_support::ScopedEnv home{"HOME"};
    std::optional<db::Connection> conn;
};

// Both keys get the same text. A value is read only if it is an optional sign followed by digits,
// with nothing around it, inside the int64 range. Anything else, a missing row included, gives 5
// days and 0 shown days.
TEST_F(Settings, NumbersFollowTheReadingRules) {
    struct Case {
        const char* name;
        std::optional<std::string> text;
        std::int64_t days;  // the shown-days fallback is 0
        std::int64_t shown;
    };
    const Case cases[] = {
        {"missing", std::nullopt, 5, 0},
        {"plain", "30", 30, 30},
        {"plus sign", "+7", 7, 7},
        {"minus sign", "-3", -3, -3},
        {"zero", "0", 0, 0},
        {"trailing blank", "7 ", 5, 0},
        {"leading blank", " 7", 5, 0},
        {"empty", "", 5, 0},
        {"sign only", "-", 5, 0},
        {"two signs", "+-7", 5, 0},
        {"fraction", "7.5", 5, 0},
        {"letters", "seven", 5, 0},
        {"largest", "9223372036854775807", int_max, int_max},
        {"smallest", "-9223372036854775808", int_min, int_min},
        {"overflow", "9223372036854775808", 5, 0},
        {"negative overflow", "-9223372036854775809", 5, 0},
        {"huge", "99999999999999999999999", 5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set("extraction_days", c.text);
        set("extraction_shown_days", c.text);
        const auto s = extractor::settings(*conn);
        EXPECT_EQ(s.days, c.days);
        EXPECT_EQ(s.shown_days, c.shown);
    }
}

// stopped is true only for the exact text "1"; a trailing space, a leading zero or a word does not
// count.
TEST_F(Settings, StoppedOnlyForExactlyOne) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false}, {"1", true}, {"0", false}, {"1 ", false}, {"true", false}, {"01", false},
    };
    for (const auto& [text, stopped] : cases) {
        SCOPED_TRACE(text.value_or("(missing)"));
        set("extraction_stopped", text);
        EXPECT_EQ(extractor::settings(*conn).stopped, stopped);
    }
}

TEST_F(Settings, AnUnreadableValueGivesTheDefault) {
    // A blob is no text: the read fails and the defaults hold.
    RawDb raw(dir / "store.db");
    // Both rows hold blobs rather than text.
    raw.exec("INSERT OR REPLACE INTO meta (key, value) VALUES ('extraction_days', x'3330')");
    raw.exec("INSERT OR REPLACE INTO meta (key, value) VALUES ('extraction_stopped', x'31')");
    const auto s = extractor::settings(*conn);
    EXPECT_EQ(s.days, 5);
    EXPECT_FALSE(s.stopped);
}

// While extraction runs, view_start counts back shown_days days from now; once it is stopped, it
// counts back days, at 86'400 seconds a day.
TEST_F(Settings, ViewStartUsesShownDaysUnlessStopped) {
    const std::int64_t now = 1'800'000'000;
    set("extraction_days", "30");
    set("extraction_shown_days", "0");
    EXPECT_EQ(extractor::view_start(*conn, now), now);  // before the first pass nothing is shown
    set("extraction_shown_days", "5");
    EXPECT_EQ(extractor::view_start(*conn, now), now - 5 * 86'400);
    set("extraction_stopped", "1");
    EXPECT_EQ(extractor::view_start(*conn, now), now - 30 * 86'400);
}

// view_start computes now − days × 86'400 and clamps the result to the int64 range at either end,
// for negative days too. For 106'751'991'167'300 days the product, about 9.22e18, still fits, but
// subtracting it from −1'000'000 falls below the minimum, so the start is int_min.
TEST(ViewStart, Saturates) {
    const std::int64_t now = 1'800'000'000;
    struct Case {
        std::int64_t days;
        std::int64_t now;
        std::int64_t start;
    };
    const Case cases[] = {
        {1, now, now - 86'400},
        {-1, now, now + 86'400},
        {int_max, now, int_min},
        {int_min, now, int_max},
        {106'751'991'167'300, -1'000'000, int_min},  // the product fits, the difference does not
        {-106'751'991'167'300, now, int_max},
        {1, int_min + 10, int_min},
        {-1, int_max - 10, int_max},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.days);
        // Settings takes days, shown_days and stopped in that order, so both lines pass c.days
        // through the field that each mode reads.
        EXPECT_EQ(extractor::view_start(extractor::Settings{c.days, c.days, true}, c.now), c.start);
        EXPECT_EQ(extractor::view_start(extractor::Settings{0, c.days, false}, c.now), c.start);
    }
}

}  // namespace
