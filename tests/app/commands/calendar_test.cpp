// The calendar range through the driver over Calendar and Reminders fixture databases in a
// temporary home folder: the span limit, the reminder filter and each half failing alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/app_dbs.hpp"
#include "support/command_driver.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "support/tz.hpp"

namespace {

using testing_support::CommandDriver;
using testing_support::CommandReply;
using testing_support::RemindersDb;

// The fixture databases count seconds from a later epoch; fixture times are written as Unix
// seconds minus this offset.
constexpr std::int64_t kAppleEpoch = 978'307'200;
constexpr std::int64_t kFrom = 1'780'000'000;
// The default range is one week from a fixed start.
constexpr std::int64_t kTo = kFrom + 7 * 86'400;

// JSON-encodes a string, because the refusal reply text is a JSON string.
std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }
std::string range(std::int64_t from, std::int64_t to) {
    return R"({"from":)" + std::to_string(from) + R"(,"to":)" + std::to_string(to) + "}";
}

class CalendarRange : public ::testing::Test {
protected:
    testing_support::TempDir home_;
    // Declared after `home_`, so HOME points at the temporary folder before the driver is built.
    // Members are destroyed in reverse, so it is restored before the folder goes.
    testing_support::ScopedEnv home_env_{"HOME", home_.path().string()};
    CommandDriver driver_;

    CommandReply call(const std::string& payload) {
        CommandReply r = driver_.call("calendar_range", payload);
        // Every call also checks for a timeout, so a hung command fails the test that made the
        // call.
        EXPECT_FALSE(r.timed_out);
        return r;
    }
    std::vector<std::string> titles(const nlohmann::json& items) {
        std::vector<std::string> out;
        // at() throws on an item without a title, failing the test.
        for (const auto& i : items) out.push_back(i.at("title").get<std::string>());
        return out;
    }
};

TEST_F(CalendarRange, TheSpanIsAtMost400Days) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    const std::string refusal = quoted("That date range is too long.");
    // 34,560,000 seconds is 400 × 86,400, so exactly 400 days passes and one second more fails. An
    // empty span passes and a reversed one fails. The extreme pairs show the span is computed
    // without overflow: min..max and max..min are refused, while ten-second spans at either end
    // pass.
    for (const auto& [from, to, ok] : std::vector<std::tuple<std::int64_t, std::int64_t, bool>>{
             {kFrom, kFrom, true},
             {kFrom, kFrom + 34'560'000, true},
             {kFrom, kFrom + 34'560'001, false},
             {kFrom, kFrom - 1, false},
             {kMin, kMax, false},
             {kMax, kMin, false},
             {kMax - 10, kMax, true},
             {kMin, kMin + 10, true},
         }) {
        SCOPED_TRACE(std::to_string(from) + ".." + std::to_string(to));
        const CommandReply r = call(range(from, to));
        EXPECT_EQ(r.ok, ok) << r.text;
        if (!ok) {
            // Every refusal must be exactly this sentence.
            EXPECT_EQ(r.text, refusal);
        }
    }
}

TEST_F(CalendarRange, RemindersAreFilteredAndEachHalfFailsAlone) {
    RemindersDb db(home_.path(), "Data-A.sqlite");
    // Converts Unix seconds into the fixture's timestamps.
    const auto apple = [](std::int64_t unix_s) { return std::int64_t{unix_s - kAppleEpoch}; };
    RemindersDb::Reminder r;
    r.title = std::string("open, due years ago");
    // An open reminder due three years before the range is still expected in the reply.
    r.due = apple(kFrom - 3 * 365 * 86'400);
    db.add_reminder(r);
    r = {};
    r.title = std::string("completed in range, due outside");
    r.completed = std::int64_t{1};
    // Completed at the range's end and due well before it: expected.
    r.completion_date = apple(kTo);
    r.due = apple(kFrom - 86'400 * 30);
    db.add_reminder(r);
    r = {};
    // Completed before the range but due at its start: expected.
    r.title = std::string("completed before, due at the start");
    r.completed = std::int64_t{1};
    r.completion_date = apple(kFrom - 86'400);
    r.due = apple(kFrom);
    db.add_reminder(r);
    r = {};
    // Completed before the range and due just after it: the only one left out.
    r.title = std::string("completed and due outside");
    r.completed = std::int64_t{1};
    r.completion_date = apple(kFrom - 86'400);
    r.due = apple(kTo + 1);
    db.add_reminder(r);

    // No Calendar database here: the events fail, the reminders still come.
    const CommandReply got = call(range(kFrom, kTo));
    ASSERT_TRUE(got.ok) << got.text;
    const auto j = nlohmann::json::parse(got.text);
    EXPECT_EQ(j.at("events"), nlohmann::json::array());
    EXPECT_TRUE(j.at("calendarError").is_string());
    EXPECT_TRUE(j.at("remindersError").is_null());
    // The expected order is the order of insertion.
    EXPECT_EQ(titles(j.at("reminders")), (std::vector<std::string>{"open, due years ago", "completed in range, due outside",
                                                                   "completed before, due at the start"}));

    // Without HOME the home folder is the password database's, holding none of these: the command
    // still answers, with both errors set.
    testing_support::ScopedEnv no_home{"HOME", std::optional<std::string>()};
    // Both halves fail, yet the reply must still be ok, with empty reminders.
    const CommandReply homeless = call(range(kFrom, kTo));
    ASSERT_TRUE(homeless.ok) << homeless.text;
    const auto h = nlohmann::json::parse(homeless.text);
    EXPECT_EQ(h.at("reminders"), nlohmann::json::array());
    EXPECT_TRUE(h.at("remindersError").is_string());
    EXPECT_TRUE(h.at("calendarError").is_string());
}

TEST_F(CalendarRange, EventsAreReadAndTheExtremesAnswer) {
    testing_support::CalendarDb cal(testing_support::CalendarDb::group_path(home_.path()));
    const std::int64_t home = cal.add_calendar(std::string("Home"));
    testing_support::CalendarDb::Event e;
    e.summary = std::string("Standup");
    // An event one hour after kFrom, thirty minutes long, in the "Home" calendar.
    e.start = std::int64_t{kFrom + 3600 - kAppleEpoch};
    e.end = std::int64_t{kFrom + 5400 - kAppleEpoch};
    e.calendar_id = home;
    const std::int64_t id = cal.add_event(e);
    cal.add_rule(id, std::int64_t{2});  // weekly, without end

    const CommandReply got = call(range(kFrom, kTo));
    ASSERT_TRUE(got.ok) << got.text;
    const auto j = nlohmann::json::parse(got.text);
    EXPECT_TRUE(j.at("calendarError").is_null()) << got.text;
    ASSERT_FALSE(j.at("events").empty());
    // The weekly rule repeats it; the first event returned must be this one.
    EXPECT_EQ(titles(j.at("events")).front(), "Standup");

    // Ranges at either end of the 64-bit times still answer.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    // Spans of exactly 400 days at either end of int64 must still be accepted.
    for (const auto& [from, to] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {kMax - 34'560'000, kMax}, {kMin, kMin + 34'560'000}}) {
        const CommandReply r = call(range(from, to));
        EXPECT_TRUE(r.ok) << r.text;
    }
}

TEST_F(CalendarRange, AReplyHoldsNoMoreThanTheScreenShows) {
    // With UTC, dividing by 86,400 from a midnight buckets events by the local day.
    testing_support::ScopedTz utc("UTC");
    // The first UTC midnight after kFrom.
    const std::int64_t first_day = (kFrom / 86'400 + 1) * 86'400;
    constexpr int kDays = 60;
    {
        testing_support::CalendarDb cal(testing_support::CalendarDb::group_path(home_.path()));
        cal.begin();
        const std::int64_t work = cal.add_calendar(std::string("Work"));
        testing_support::CalendarDb::Event huge;
        // A 100,000-character title and notes exercise the truncation checked at the end.
        huge.summary = std::string(100'000, 'T');
        huge.description = std::string(100'000, 'N');
        huge.start = std::int64_t{first_day - kAppleEpoch};
        huge.calendar_id = work;
        cal.add_event(huge);
        // One event sixty times a day, every ten minutes from midnight, for sixty days: far more
        // than any cell shows.
        testing_support::CalendarDb::Event busy;
        busy.summary = std::string("Check-in");
        busy.start = std::int64_t{first_day + 60 - kAppleEpoch};
        busy.calendar_id = work;
        const std::int64_t id = cal.add_event(busy);
        for (int day = 0; day < kDays; ++day) {
            // 60 check-ins a day, ten minutes apart from one minute past midnight: 3,600 in all,
            // plus the huge event.
            for (int i = 0; i < 60; ++i) cal.add_occurrence(id, std::int64_t{first_day + day * 86'400 + 60 + i * 600 - kAppleEpoch});
        }
        cal.commit();
    }
    const CommandReply got = call(range(first_day, first_day + kDays * 86'400 - 1));
    ASSERT_TRUE(got.ok) << got.text.substr(0, 200);
    const auto j = nlohmann::json::parse(got.text);
    EXPECT_TRUE(j.at("calendarError").is_null());
    const auto& events = j.at("events");
    // A day keeps its first 51, one more than a week cell shows; the reply its first 3,000.
    ASSERT_EQ(events.size(), 3000u);
    std::vector<std::size_t> per_day(kDays, 0);
    // Each event is bucketed by the day of its start.
    for (const auto& e : events) ++per_day.at(static_cast<std::size_t>((e.at("start").get<std::int64_t>() - first_day) / 86'400));
    for (int day = 0; day < kDays; ++day) {
        SCOPED_TRACE(day);
        // At 51 a day, days 0 to 57 hold 2,958 events. That leaves 42 for day 58 and none after.
        // Day 0's 51 include the huge event.
        EXPECT_EQ(per_day[day], day < 58 ? 51u : day == 58 ? 3000u - 58 * 51 : 0u);
    }
    // Texts come as the page shows them.
    const std::string ellipsis = "\xE2\x80\xA6";
    // The title is cut to 255 characters and the notes to 999, each followed by the ellipsis.
    EXPECT_EQ(events[0].at("title"), std::string(255, 'T') + ellipsis);
    EXPECT_EQ(events[0].at("notes"), std::string(999, 'N') + ellipsis);
    // The huge event starts at midnight and sorts first; the next is the first check-in.
    EXPECT_EQ(events[1].at("title"), "Check-in");
}

}  // namespace
