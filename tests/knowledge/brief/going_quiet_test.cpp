// Going quiet: the per-person statistic at its thresholds, then the list over a real store.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brief.hpp"
#include "brief/brief_fixture.hpp"
#include "jsonutil.hpp"

namespace {

using brief_test::Store;

// `count` days from `first`, `step` apart (relative to today when used below).
std::vector<std::int64_t> every(std::int64_t first, std::int64_t step, int count) {
    // Builds `count` values first, first + step, first + 2·step and so on; every(-140, 7, 11)
    // gives -140, -133, ..., -70, since the last is -140 + 10 × 7.
    std::vector<std::int64_t> days;
    for (int i = 0; i < count; ++i) days.push_back(first + i * step);
    return days;
}

// Takes the first list by value and appends the second, keeping both runs in order; the distance
// between the two runs becomes one long gap.
std::vector<std::int64_t> joined(std::vector<std::int64_t> a, const std::vector<std::int64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each case gives contact days relative to today, a count of two-way weeks, and the expected
// (usual gap, days of silence) or nullopt. Read together, the cases expect the silence to be at
// least 3 × the usual gap and at least 10 days, at most 120 days, and longer than every earlier
// gap. They also expect at least 8 two-way weeks, making at least 40 % of the weeks spanned.
TEST(DriftOf, Thresholds) {
    // Today as a day number; every case is shifted by it, so outcomes depend on the offsets and on
    // where week boundaries fall relative to t.
    constexpr std::int64_t t = 20000;
    struct Case {
        const char* name;
        std::vector<std::int64_t> days;  // relative to today
        std::int64_t two_way;
        // The usual gap comes first, then the silence. For days -100, -99, -98, -97, -87 the gaps
        // are 1, 1, 1, 10 and the case expects 10, not their mean; the silence of 87 then clears 3
        // × 10.
        std::optional<std::pair<double, std::int64_t>> expected;
    };
    // The week counts in the case names agree with counting weeks inclusively, with weeks starting
    // at day numbers divisible by 7. With t = 20000, a first contact at -133 is in week 2838 and
    // today in week 2857, giving 20 weeks, so 8 is exactly 40 %. From -140 the first week is 2837,
    // giving 21 weeks and under 40 %.
    const Case cases[] = {
        {"worked example: every 7 days from -140 to -70", every(-140, 7, 11), 11, std::pair{7.0, std::int64_t{70}}},
        {"10 days of silence against 3 x 7", every(-80, 7, 11), 11, std::nullopt},
        {"21 days of silence is exactly 3 x 7", every(-91, 7, 11), 11, std::pair{7.0, std::int64_t{21}}},
        {"silence of 120 days", every(-190, 7, 11), 12, std::pair{7.0, std::int64_t{120}}},
        {"silence of 121 days", every(-191, 7, 11), 12, std::nullopt},
        {"7 two-way weeks", every(-140, 7, 11), 7, std::nullopt},
        {"8 two-way weeks in 20 weeks spanned: exactly 40 %", every(-133, 7, 10), 8, std::pair{7.0, std::int64_t{70}}},
        {"8 two-way weeks in 21 weeks spanned: under 40 %", every(-140, 7, 11), 8, std::nullopt},
        {"usual gap 1: 10 days of silence is the floor", every(-70, 1, 61), 9, std::pair{1.0, std::int64_t{10}}},
        {"usual gap 1: 9 days of silence", every(-69, 1, 61), 9, std::nullopt},
        {"silence equal to an earlier gap", joined(every(-130, 7, 8), every(-51, 7, 4)), 10, std::nullopt},
        {"silence one day longer than every earlier gap", joined(every(-131, 7, 8), every(-52, 7, 4)), 10,
         std::pair{7.0, std::int64_t{31}}},
        {"the 75th percentile of the gaps", std::vector<std::int64_t>{-100, -99, -98, -97, -87}, 8,
         std::pair{10.0, std::int64_t{87}}},
        {"one day only", std::vector<std::int64_t>{-50}, 8, std::nullopt},
        {"no days", std::vector<std::int64_t>{}, 8, std::nullopt},
        {"silence equal to the only gap", std::vector<std::int64_t>{-40, -20}, 8, std::nullopt},
        {"contact after today", std::vector<std::int64_t>{5, 12}, 8, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::int64_t> days;
        // drift_of takes absolute day numbers, so each offset is added to t; the last case thus
        // passes days after t.
        for (auto d : c.days) days.push_back(t + d);
        // Weekly contact ending 70 days ago compares equal to the pair 7.0 and 70: a double for
        // the usual gap, whole days for the silence.
        EXPECT_EQ(brief::drift_of(days, c.two_way, t), c.expected);
    }
}

// Fills a store with people and windows, then runs going_quiet at a fixed instant, so every test
// sees the same today.
class GoingQuiet : public ::testing::Test {
protected:
    // A Thursday at noon UTC: day numbers divisible by 7 start the weeks.
    static constexpr std::int64_t kToday = 20594;
    // Noon of kToday in Unix seconds, the instant going_quiet is asked about.
    static constexpr std::int64_t kNow = kToday * 86400 + 43200;

    // Unix seconds of 10:00 UTC on an absolute day. WorkedExample still expects lastTs at that
    // day's midnight, so the reported last contact is the day, not the window's time.
    static std::int64_t at_day(std::int64_t day) { return day * 86400 + 36000; }

    // A chat windowed once a day on each of `days` (relative to today), both sides writing.
    void chat(const std::string& key, const std::string& name, const std::vector<std::int64_t>& days,
              const std::string& lines = "[10:00] Them: hi\n[10:05] Me: hello") {
        // Window paths are the prefix plus the absolute day number, and the person is registered
        // with that same prefix and the whatsapp source.
        const std::string prefix = "whatsapp/" + key;
        store.person(key, name, "person", {{prefix, "whatsapp"}});
        for (auto d : days) {
            store.window(prefix + "/" + std::to_string(kToday + d), "whatsapp", "Chat with " + name,
                         at_day(kToday + d), lines);
        }
    }

    // Keys come back in going_quiet's order. On an error the test records a failure and the list
    // is empty, so an error can't pass unnoticed as "nobody listed".
    std::vector<std::string> listed() {
        auto got = brief::going_quiet(store.c(), kNow);
        EXPECT_TRUE(got) << got.error().display();
        std::vector<std::string> keys;
        if (got) {
            for (const auto& d : *got) keys.push_back(d.key);
        }
        return keys;
    }

    Store store;
};

TEST_F(GoingQuiet, WorkedExample) {
    chat("dovrin joren", "Dovrin Joren", every(-140, 7, 11));
    auto got = brief::going_quiet(store.c(), kNow);
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_EQ(got->size(), 1u);
    const auto& d = got->front();
    // Weekly contact from -140 to -70 gives usual 7.0 and silence 70. lastTs is day kToday - 70
    // times 86400, the start of that day.
    EXPECT_EQ(d, (brief::Drift{"dovrin joren", "Dovrin Joren", 7.0, 70, (kToday - 70) * 86400}));
    // The JSON keeps field order, uses camelCase names, and writes the usual gap as 7.0 even
    // though it is whole.
    nlohmann::ordered_json j = d;
    EXPECT_EQ(jsonutil::dump(j), R"({"key":"dovrin joren","name":"Dovrin Joren","usualDays":7.0,"sinceDays":70,"lastTs":)" +
                                     std::to_string((kToday - 70) * 86400) + "}");
}

TEST_F(GoingQuiet, WhoWroteDecides) {
    // Neither one-sided chat is expected in the list; the second also carries a blank line and a
    // trailing carriage return and still counts as one-sided.
    chat("only me", "Only Me", every(-140, 7, 11), "[10:00] Me: anyone there?\n[10:05] Me: hello?");
    chat("only them", "Only Them", every(-140, 7, 11), "[10:00] Ana: news\n\n[10:05] Ana: more news\r");
    // Mail: the user's mail and the other side's mail on two days of the same week.
    store.person("ines", "Ines", "person", {{"mail/ines", "mail"}});
    // Each week gets the user's mail on day d and the reply on d + 2, for d = -140, -133, ...,
    // -70: 22 contact days, 21 gaps.
    for (std::int64_t d = -140; d <= -70; d += 7) {
        store.window("mail/ines/" + std::to_string(d), "mail", "Mail with Ines", at_day(kToday + d),
                     "From: Me\nTo: Ines\n\nSubject: Plans\n\nAre we on?");
        store.window("mail/ines/" + std::to_string(d) + "b", "mail", "Mail with Ines", at_day(kToday + d + 2),
                     "From: Ines <ines@example.com>\nTo: Me\n\nSubject: Re: Plans\n\nYes");
    }
    auto got = brief::going_quiet(store.c(), kNow);
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front().key, "ines");
    // Gaps alternate 2 and 5 days: the usual gap is 5; the silence runs from the last reply.
    EXPECT_EQ(got->front().usual_days, 5.0);
    EXPECT_EQ(got->front().since_days, 68);
}

TEST_F(GoingQuiet, OnlyPeopleOfChatAndMailInTheLast180Days) {
    // A group, a calendar "conversation" and a person whose contact is older than 180 days.
    store.person("group:crew", "Crew", "group", {{"whatsapp/crew", "whatsapp"}});
    for (std::int64_t d = -140; d <= -70; d += 7) {
        store.window("whatsapp/crew/" + std::to_string(d), "whatsapp", "Crew", at_day(kToday + d),
                     "[10:00] Ana: hi\n[10:05] Me: hello");
        store.window("calendar://1/" + std::to_string(d), "calendar", "Calendar: Work", at_day(kToday + d),
                     "[10:00] Ana: hi\n[10:05] Me: hello");
    }
    // The calendar person is tied to weekly windows with both sides writing, so only the calendar
    // source keeps it out.
    store.person("cal", "Cal", "person", {{"calendar://1", "calendar"}});
    // Every 7 days from -250: the windows before -180 are not read, which leaves too few weeks.
    chat("old friend", "Old Friend", every(-250, 7, 20));
    EXPECT_TRUE(listed().empty());
}

// a and d tie at ratio 70 / 7 = 10 and come in key order. f, at 25 / 7 ≈ 3.6, is fifth and is
// dropped, so at most four are listed.
TEST_F(GoingQuiet, FourLargestRatiosTiesByKey) {
    chat("a", "A", every(-140, 7, 11));  // ratio 70 / 7 = 10
    chat("b", "B", every(-120, 7, 11));  // silence 50: 50 / 7
    chat("c", "C", every(-100, 7, 11));  // silence 30: 30 / 7
    chat("d", "D", every(-140, 7, 11));  // ties with a
    chat("e", "E", every(-90, 7, 11));   // silence 20: below 21, not listed
    chat("f", "F", every(-95, 7, 11));   // silence 25: the smallest listed ratio
    EXPECT_EQ(listed(), (std::vector<std::string>{"a", "d", "b", "c"}));
    // The same order on every call.
    EXPECT_EQ(listed(), (std::vector<std::string>{"a", "d", "b", "c"}));
}

TEST_F(GoingQuiet, DismissedPeopleNeverComeBack) {
    chat("a", "A", every(-140, 7, 11));
    chat("b", "B", every(-120, 7, 11));
    // With nothing stored yet, the dismissed list reads as empty.
    EXPECT_TRUE(brief::db_list(store.c()).empty());
    ASSERT_TRUE(brief::dismiss_drift(store.c(), "a"));
    // Dismissing the same key twice succeeds both times, and the key is stored once.
    ASSERT_TRUE(brief::dismiss_drift(store.c(), "a"));
    // A key that going_quiet has never listed is accepted and kept.
    ASSERT_TRUE(brief::dismiss_drift(store.c(), "not listed yet"));
    EXPECT_EQ(brief::db_list(store.c()), (std::vector<std::string>{"a", "not listed yet"}));
    // The list is stored as a compact JSON array of strings under the meta key drift_dismissed.
    EXPECT_EQ(db::get_meta(store.c(), "drift_dismissed")->value_or(""), R"(["a","not listed yet"])");
    // a is filtered out, while b, also drifting, is still listed.
    EXPECT_EQ(listed(), (std::vector<std::string>{"b"}));
}

TEST_F(GoingQuiet, UnreadableDismissedListReadsAsEmpty) {
    chat("a", "A", every(-140, 7, 11));
    // Stored values that aren't a JSON array of strings: plain text, an object, an array holding a
    // number, a bare string, and empty text.
    for (const char* stored : {"not json", "{\"a\": 1}", "[\"a\", 2]", "\"a\"", ""}) {
        SCOPED_TRACE(stored);
        store.meta("drift_dismissed", stored);
        EXPECT_TRUE(brief::db_list(store.c()).empty());
        // Each of them reads as an empty list, so nothing is filtered and a is still listed.
        EXPECT_EQ(listed(), (std::vector<std::string>{"a"}));
    }
    // Dismissing over an unreadable text value replaces it with a fresh list holding only the new
    // key.
    ASSERT_TRUE(brief::dismiss_drift(store.c(), "b"));
    EXPECT_EQ(db::get_meta(store.c(), "drift_dismissed")->value_or(""), R"(["b"])");
}

// A dismissal never writes over a list it could not read.
TEST_F(GoingQuiet, DismissalAfterAFailedReadKeepsTheStoredValue) {
    // The value is stored with the blob type rather than as text.
    store.exec("INSERT OR REPLACE INTO meta (key, value) VALUES ('drift_dismissed', x'5b2261225d')");
    // Reading it gives an empty list, just as for the unreadable text values.
    EXPECT_TRUE(brief::db_list(store.c()).empty());
    const auto done = brief::dismiss_drift(store.c(), "b");
    // Unlike the text cases, the dismissal fails with a Db error instead of writing a fresh list.
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().is(error::Kind::Db)) << done.error().display();
    store_test::RawDb raw(store.dir / "store.db");
    // A separate raw connection confirms the row still has the blob type and its contents
    // unchanged.
    EXPECT_EQ(raw.text("SELECT typeof(value) || ':' || CAST(value AS TEXT) FROM meta WHERE key = 'drift_dismissed'"),
              "blob:[\"a\"]");
}

TEST_F(GoingQuiet, StoreErrorEndsTheCall) {
    chat("a", "A", every(-140, 7, 11));
    // Text is stored in the mtime of the last contact's window. The call is expected to fail with
    // a Db error rather than skip that window and list a.
    store.exec("UPDATE documents SET mtime = 'soon' WHERE path = 'whatsapp/a/" + std::to_string(kToday - 70) + "'");
    auto got = brief::going_quiet(store.c(), kNow);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(error::Kind::Db)) << got.error().display();
}

}  // namespace
