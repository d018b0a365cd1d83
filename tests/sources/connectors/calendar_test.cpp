// The Calendar reader's pure parts: floating times, colours, the records' JSON, the weekly
// windows and the expansion of repeating rules.
#include "calendar.hpp"
#include "support/tz.hpp"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using testing_support::local;
using ZoneScope = testing_support::ScopedTz;

// The two ends of the 64-bit range probe how unfloat and expand behave when a computed instant or
// step would overflow.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// The separators are compared byte for byte, so a change to the separators the formatter writes
// must be mirrored in these strings.
const std::string kDot = " \xC2\xB7 ";
const std::string kDash = "\xE2\x80\x93";
// Tests take kEllipsis.size() as the byte length of the cut marker and add it to the expected
// sizes.
const std::string kEllipsis = "\xE2\x80\xA6";

// A wall-clock reading counted as if it were UTC, as Calendar stores floating times.
std::int64_t wall(int y, int mo, int d, int h = 0, int mi = 0) {
    // Pinning UTC here makes the result independent of whatever zone the calling test has set, so
    // case tables can be built before their zone is chosen.
    ZoneScope utc("UTC");
    return local(y, mo, d, h, mi);
}

// unfloat reads the stored number as a wall-clock time in the zone currently set and returns the
// real instant. A repeated local time maps to its earlier instant. A skipped local time or an
// out-of-range value comes back unchanged.
TEST(Unfloat, WallClockReadingsBecomeLocalInstants) {
    REQUIRE_ZONES("Europe/Berlin", "America/Havana", "Asia/Kolkata");
    struct Case {
        const char* name;
        const char* zone;
        std::int64_t reading;
        std::int64_t expected;
    };
    // In the Kolkata case before 1970, 23:00 on 31 December 1969 read as UTC is -3600. The zone is
    // 19800 seconds (5:30) ahead, so the instant is 19800 seconds earlier still.
    const Case cases[] = {
        {"UTC keeps the reading", "UTC", wall(2026, 6, 9, 9), wall(2026, 6, 9, 9)},
        {"Berlin summer", "Europe/Berlin", wall(2026, 6, 9, 9), 1780988400},
        {"Kolkata", "Asia/Kolkata", wall(2025, 1, 1, 5, 30), 1735689600},
        {"before 1970", "Asia/Kolkata", wall(1969, 12, 31, 23, 0), -3600 - 19800},
        // 02:30 comes twice that night: the first one counts.
        {"Berlin repeated hour", "Europe/Berlin", wall(2025, 10, 26, 2, 30), 1761438600},
        {"Havana repeated midnight", "America/Havana", wall(2025, 11, 2, 0, 30), 1762057800},
        // 02:30 never comes that night: the stored value stays.
        {"Berlin skipped hour", "Europe/Berlin", wall(2025, 3, 30, 2, 30), wall(2025, 3, 30, 2, 30)},
        {"Havana skipped midnight", "America/Havana", wall(2025, 3, 9, 0, 0), wall(2025, 3, 9, 0, 0)},
        {"largest value", "Europe/Berlin", kMax, kMax},
        {"smallest value", "Europe/Berlin", kMin, kMin},
        {"beyond the calendar", "Europe/Berlin", 1'100'000'000'000, 1'100'000'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sets its own zone right before the call, because unfloat depends on the
        // process zone and not on any argument.
        ZoneScope zone(c.zone);
        EXPECT_EQ(calendar::unfloat(c.reading), c.expected);
    }
}

// The cases show that surrounding whitespace is trimmed and a leading '#' is required. At least
// six hex digits must follow, and a result keeps exactly six, lowercased: eight digits are cut to
// six, while three or five digits, non-hex bytes, inner spaces, a lone '#' and empty input all
// give nullopt.
TEST(CssColor, SixHexDigitsAfterAHash) {
    const struct {
        const char* text;
        std::optional<std::string> expected;
    } cases[] = {
        {"#FFAA00FF", "#ffaa00"},
        {"  #a1B2c3\n", "#a1b2c3"},
        {"#0E0E0E", "#0e0e0e"},
        {"FFAA00", std::nullopt},
        {"#FFF", std::nullopt},
        {"#12345", std::nullopt},
        {"#GG0000", std::nullopt},
        {"#12 456", std::nullopt},
        {"#\xC3\xA9\xC3\xA9\xC3\xA9", std::nullopt},
        {"", std::nullopt},
        {"#", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(calendar::css_color(c.text), c.expected);
    }
}

TEST(Records, EventJsonKeepsKeyOrderAndNulls) {
    // Aggregate order is id, title, start, end, allDay, calendar, calendarId, color, location,
    // notes, which is also the key order expected in the JSON.
    calendar::CalEvent full{"17-1781006400", "Dentist", 1781006400, 1781010000, false, "Work", 3,
                            "#ffaa00", "Main Street Clinic", "Bring the forms"};
    // Comparing the whole dump() string checks the key order as well as the values, so a
    // serializer that sorted or dropped keys would fail here.
    EXPECT_EQ(calendar::to_json(full).dump(),
              R"({"id":"17-1781006400","title":"Dentist","start":1781006400,"end":1781010000,"allDay":false,)"
              R"("calendar":"Work","calendarId":3,"color":"#ffaa00","location":"Main Street Clinic",)"
              R"("notes":"Bring the forms"})");
    // Absent optionals must appear as explicit nulls, not be left out. A negative start and a
    // negative calendar id pass through as plain numbers.
    calendar::CalEvent bare{"2--5", "Holiday", -5, std::nullopt, true, "Calendar", -1, std::nullopt, std::nullopt,
                            std::nullopt};
    EXPECT_EQ(calendar::to_json(bare).dump(),
              R"({"id":"2--5","title":"Holiday","start":-5,"end":null,"allDay":true,"calendar":"Calendar",)"
              R"("calendarId":-1,"color":null,"location":null,"notes":null})");
}

TEST(Records, ReminderJsonKeepsKeyOrderAndNullsAndLeavesOutTheListKey) {
    // The twelfth field, "0-7", is the list key; the expected JSON shows it never reaches the
    // output, while the list name does.
    calendar::CalReminder full{"0-42", "Call Rowan", "about the lease", 1781006400, true, true, 1781000000, true, 3,
                               "Errands", "x-apple-reminder://6F9619FF-8B86-D011-B42D-00C04FC964FF", "0-7"};
    EXPECT_EQ(calendar::to_json(full).dump(),
              R"({"id":"0-42","title":"Call Rowan","notes":"about the lease","due":1781006400,"allDay":true,)"
              R"("completed":true,"completedAt":1781000000,"flagged":true,"priority":3,"list":"Errands",)"
              R"("appleId":"x-apple-reminder://6F9619FF-8B86-D011-B42D-00C04FC964FF"})");
    // Priority 0 and false flags are written as values; only the four optionals become null.
    calendar::CalReminder bare{"1-1", "Milk", std::nullopt, std::nullopt, false, false, std::nullopt, false, 0,
                               "Reminders", std::nullopt, "1-0"};
    EXPECT_EQ(calendar::to_json(bare).dump(),
              R"({"id":"1-1","title":"Milk","notes":null,"due":null,"allDay":false,"completed":false,)"
              R"("completedAt":null,"flagged":false,"priority":0,"list":"Reminders","appleId":null})");
}

// The id "calendarId-start" matches the shape used above, for example 3 and 1781006400 give
// "3-1781006400". End, colour, location and notes stay empty, and tests set them afterwards as
// needed.
calendar::CalEvent event(std::int64_t start, std::string title, std::int64_t calendar_id = 3,
                         std::string calendar_name = "Work") {
    return calendar::CalEvent{std::to_string(calendar_id) + "-" + std::to_string(start), std::move(title), start,
                              std::nullopt, false, std::move(calendar_name), calendar_id, std::nullopt,
                              std::nullopt, std::nullopt};
}

TEST(WeekWindows, OneWindowPerCalendarAndIsoWeek) {
    REQUIRE_ZONES("Europe/Berlin");
    ZoneScope zone("Europe/Berlin");
    auto dentist = event(local(2026, 6, 9, 14), "Dentist");
    dentist.end = local(2026, 6, 9, 15);
    dentist.location = "Main Street Clinic";
    dentist.notes = "Bring the forms";
    auto standup = event(local(2026, 6, 8, 9, 30), "Stand-up");
    auto holiday = event(local(2026, 6, 13), "Holiday");
    holiday.all_day = true;
    // The end shows only its clock time, also on the next day.
    auto night = event(local(2026, 6, 14, 23), "Night shift");
    night.end = local(2026, 6, 15, 7);
    auto next_week = event(local(2026, 6, 15, 8), "Review");
    auto home = event(local(2026, 6, 10, 18), "Choir", 5, "Home");
    // 1 January 2027 belongs to ISO week 53 of 2026.
    auto new_year = event(local(2027, 1, 1, 12), "Lunch", 5, "Home");
    auto before = event(local(2026, 12, 28, 12), "Dinner", 5, "Home");

    // The input is deliberately out of start order; the window text must still list entries by
    // start.
    const auto groups =
        calendar::week_windows({standup, dentist, home, holiday, night, next_week, before, new_year});
    ASSERT_EQ(groups.size(), 2u);

    const auto& work = groups[0];
    EXPECT_EQ(work.key, "calendar://3");
    ASSERT_EQ(work.windows.size(), 2u);
    EXPECT_EQ(work.windows[0].id, "calendar://3/202624");
    EXPECT_EQ(work.windows[0].title, "Calendar: Work" + kDot + "week of 8 Jun 2026");
    // A line is the day and start time, an en-dash and end clock time when an end exists, then the
    // title, "at" plus the location, and the notes. All-day events show "(all day)" in place of a
    // time.
    EXPECT_EQ(work.windows[0].text, "Mon 8 Jun 2026 09:30" + kDot + "Stand-up\n" +
                                        "Tue 9 Jun 2026 14:00" + kDash + "15:00" + kDot + "Dentist" + kDot +
                                        "at Main Street Clinic" + kDot + "Bring the forms\n" +
                                        "Sat 13 Jun 2026 (all day)" + kDot + "Holiday\n" +
                                        "Sun 14 Jun 2026 23:00" + kDash + "07:00" + kDot + "Night shift");
    // ts is the latest start in the window, here Sunday 23:00, not the end of any event.
    EXPECT_EQ(work.windows[0].ts, night.start);
    EXPECT_EQ(work.windows[0].count, 4u);
    EXPECT_EQ(work.windows[1].id, "calendar://3/202625");
    EXPECT_EQ(work.windows[1].title, "Calendar: Work" + kDot + "week of 15 Jun 2026");
    EXPECT_EQ(work.windows[1].text, "Mon 15 Jun 2026 08:00" + kDot + "Review");

    // Another calendar's event in the same week has its own window with the same week number.
    const auto& other = groups[1];
    EXPECT_EQ(other.key, "calendar://5");
    ASSERT_EQ(other.windows.size(), 2u);
    EXPECT_EQ(other.windows[0].id, "calendar://5/202624");
    EXPECT_EQ(other.windows[0].title, "Calendar: Home" + kDot + "week of 10 Jun 2026");
    EXPECT_EQ(other.windows[1].id, "calendar://5/202653");
    EXPECT_EQ(other.windows[1].title, "Calendar: Home" + kDot + "week of 28 Dec 2026");
    // The count covers both events of week 53 across the year boundary.
    EXPECT_EQ(other.windows[1].count, 2u);
    EXPECT_EQ(other.windows[1].ts, new_year.start);
}

TEST(WeekWindows, NotesAndLongWeeksAreCut) {
    ZoneScope zone("UTC");
    // Notes of 250 bytes in two-byte characters, over several lines.
    std::string notes = "Line one\n\n  line\ttwo ";
    while (notes.size() < 250) notes += "\xC3\xA9";
    auto e = event(local(2026, 6, 9, 14), "Dentist");
    e.notes = notes;
    const auto line = calendar::week_windows({e})[0].windows[0].text;
    const std::string prefix = "Tue 9 Jun 2026 14:00" + kDot + "Dentist" + kDot;
    ASSERT_EQ(line.substr(0, prefix.size()), prefix);
    const std::string shown = line.substr(prefix.size());
    // Runs of whitespace, including the blank line and the tab, collapse to single spaces, leaving
    // 18 bytes before the first two-byte character.
    EXPECT_EQ(shown.substr(0, 18), "Line one line two ");
    EXPECT_EQ(shown.substr(shown.size() - kEllipsis.size()), kEllipsis);
    // 199 bytes would split an é; the cut backs off to 198.
    EXPECT_EQ(shown.size(), 198 + kEllipsis.size());

    // Forty events of one week: the text is cut, the count and time are the week's.
    std::vector<calendar::CalEvent> many;
    // Events are an hour apart from Monday 08:00, so the 40th lands at Tuesday 23:00 and all stay
    // in one ISO week.
    for (int i = 0; i < 40; ++i) {
        auto m = event(local(2026, 6, 8, 8) + i * 3600, "Meeting number " + std::to_string(i));
        m.location = "Room with a rather long name on the fourth floor";
        many.push_back(m);
    }
    const auto week = calendar::week_windows(many)[0].windows;
    ASSERT_EQ(week.size(), 1u);
    // At roughly 90 bytes per line the full text would far exceed the limit. The window text is
    // held to 1599 bytes plus the marker, while count and ts still reflect all 40 events.
    EXPECT_LE(week[0].text.size(), 1599 + kEllipsis.size());
    EXPECT_EQ(week[0].text.substr(week[0].text.size() - kEllipsis.size()), kEllipsis);
    EXPECT_EQ(week[0].count, 40u);
    EXPECT_EQ(week[0].ts, many.back().start);
}

TEST(WeekWindows, EntriesOfAWeekSortByStartThenLine) {
    ZoneScope zone("UTC");
    const auto at = local(2026, 6, 9, 10);
    // Two entries share a start, so their lines decide the order: "Beta" sorts before "beta"
    // because uppercase letters have lower byte values.
    const auto groups = calendar::week_windows({event(at + 60, "Alpha"), event(at, "beta"), event(at, "Beta")});
    EXPECT_EQ(groups[0].windows[0].text, "Tue 9 Jun 2026 10:00" + kDot + "Beta\n" + "Tue 9 Jun 2026 10:00" + kDot +
                                              "beta\n" + "Tue 9 Jun 2026 10:01" + kDot + "Alpha");
    // No events give no groups, not a group with empty windows.
    EXPECT_TRUE(calendar::week_windows({}).empty());
}

// The case names show frequency 1 as daily, 2 as weekly, 3 as monthly and 4 as yearly, with any
// other value giving nothing. until is inclusive and count, when present, limits the results
// produced.
struct ExpandCase {
    const char* name;
    std::int64_t first;
    std::int64_t frequency;
    std::int64_t interval;
    std::optional<std::int64_t> count;
    std::int64_t until;
    std::vector<std::int64_t> expected;
};

void run(const ExpandCase& c) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(calendar::expand(c.first, c.frequency, c.interval, c.count, c.until), c.expected);
}

// Steps are taken on the local wall clock of the current zone, so a daily 09:00 stays 09:00 across
// the March change. A month or year without the start's day yields nothing and does not use up the
// count, and an interval of zero or below acts as 1.
TEST(Expand, RulesOnTheWallClock) {
    REQUIRE_ZONES("Europe/Berlin");
    ZoneScope zone("Europe/Berlin");
    const auto far = local(2040, 1, 1);
    const ExpandCase cases[] = {
        {"daily keeps 09:00 across the spring change", local(2026, 3, 27, 9), 1, 1, std::nullopt, local(2026, 3, 31, 9),
         {local(2026, 3, 27, 9), local(2026, 3, 28, 9), local(2026, 3, 29, 9), local(2026, 3, 30, 9),
          local(2026, 3, 31, 9)}},
        {"daily every third day", local(2026, 1, 1, 8), 1, 3, 3, far,
         {local(2026, 1, 1, 8), local(2026, 1, 4, 8), local(2026, 1, 7, 8)}},
        {"weekly every other week", local(2026, 6, 2, 18), 2, 2, 3, far,
         {local(2026, 6, 2, 18), local(2026, 6, 16, 18), local(2026, 6, 30, 18)}},
        {"weekly interval 0 reads as 1", local(2026, 6, 2, 18), 2, 0, 3, far,
         {local(2026, 6, 2, 18), local(2026, 6, 9, 18), local(2026, 6, 16, 18)}},
        {"weekly negative interval reads as 1", local(2026, 6, 2, 18), 2, -4, 2, far,
         {local(2026, 6, 2, 18), local(2026, 6, 9, 18)}},
        {"monthly on the 31st skips short months", local(2026, 1, 31, 10), 3, 1, std::nullopt, local(2026, 12, 31, 10),
         {local(2026, 1, 31, 10), local(2026, 3, 31, 10), local(2026, 5, 31, 10), local(2026, 7, 31, 10),
          local(2026, 8, 31, 10), local(2026, 10, 31, 10), local(2026, 12, 31, 10)}},
        {"monthly on the 30th skips February only", local(2026, 1, 30, 10), 3, 1, 3, far,
         {local(2026, 1, 30, 10), local(2026, 3, 30, 10), local(2026, 4, 30, 10)}},
        {"monthly missing days do not count", local(2026, 1, 31, 10), 3, 1, 2, far,
         {local(2026, 1, 31, 10), local(2026, 3, 31, 10)}},
        {"yearly on 29 February only in leap years", local(2024, 2, 29, 12), 4, 1, 3, far,
         {local(2024, 2, 29, 12), local(2028, 2, 29, 12), local(2032, 2, 29, 12)}},
        {"yearly every second year", local(2026, 6, 9, 12), 4, 2, 3, far,
         {local(2026, 6, 9, 12), local(2028, 6, 9, 12), local(2030, 6, 9, 12)}},
        {"until equal to an occurrence includes it", local(2026, 6, 1, 9), 1, 1, std::nullopt, local(2026, 6, 3, 9),
         {local(2026, 6, 1, 9), local(2026, 6, 2, 9), local(2026, 6, 3, 9)}},
        {"until a second earlier leaves it out", local(2026, 6, 1, 9), 1, 1, std::nullopt, local(2026, 6, 3, 9) - 1,
         {local(2026, 6, 1, 9), local(2026, 6, 2, 9)}},
        {"until before the first start", local(2026, 6, 1, 9), 1, 1, std::nullopt, local(2026, 6, 1, 9) - 1, {}},
        {"count 0 gives nothing", local(2026, 6, 1, 9), 1, 1, 0, far, {}},
        {"frequency 5 gives nothing", local(2026, 6, 1, 9), 5, 1, std::nullopt, far, {}},
        {"frequency 0 gives nothing", local(2026, 6, 1, 9), 0, 1, std::nullopt, far, {}},
        // 02:30 does not exist on 29 March 2026: that day gives nothing and does not count.
        {"skipped local time is dropped", local(2026, 3, 28, 2, 30), 1, 1, 3, far,
         {local(2026, 3, 28, 2, 30), local(2026, 3, 30, 2, 30), local(2026, 3, 31, 2, 30)}},
        // 02:30 comes twice on 25 October 2026: the first one.
        {"repeated local time takes the earlier instant", local(2026, 10, 24, 2, 30), 1, 1, 2, far,
         {local(2026, 10, 24, 2, 30), 1792888200}},
    };
    for (const auto& c : cases) run(c);
}

TEST(Expand, AtMostFiveThousandSteps) {
    ZoneScope zone("UTC");
    const auto first = local(2000, 1, 1, 9);
    // With no count and an unreachable until, only the step cap stops the expansion.
    const auto daily = calendar::expand(first, 1, 1, std::nullopt, kMax);
    ASSERT_EQ(daily.size(), 5000u);
    // In UTC every day is 86400 seconds, so the 5000th result is 4999 days after the first.
    EXPECT_EQ(daily.back(), first + 4999LL * 86400);
    // Steps without a date use up steps too: a monthly rule on the 31st has 7 a year.
    const auto monthly = calendar::expand(local(2000, 1, 31, 9), 3, 1, std::nullopt, kMax);
    EXPECT_EQ(monthly.size(), 2917u);  // 5,000 months from January 2000 hold 2,917 months of 31 days
    // Step 4999 is 416 years and 7 months after January 2000 (4999 = 416 × 12 + 7), which lands on
    // August 2416, a 31-day month.
    EXPECT_EQ(monthly.back(), local(2416, 8, 31, 9));
}

// Outside values may be anything: none of them may stop or break the read.
TEST(Expand, ExtremeValuesNeverFail) {
    ZoneScope zone("UTC");
    const auto first = local(2026, 6, 1, 9);
    // A huge interval makes the second step overflow or leave the calendar, so only the first
    // start survives. A first start outside the calendar yields nothing at all, not even itself.
    const ExpandCase cases[] = {
        {"largest daily interval", first, 1, kMax, std::nullopt, kMax, {first}},
        {"largest weekly interval", first, 2, kMax, std::nullopt, kMax, {first}},
        {"largest monthly interval", first, 3, kMax, std::nullopt, kMax, {first}},
        {"largest yearly interval", first, 4, kMax, std::nullopt, kMax, {first}},
        {"weekly interval whose weeks overflow", first, 2, kMax / 7 + 1, std::nullopt, kMax, {first}},
        {"yearly interval whose months overflow", first, 4, kMax / 12 + 1, std::nullopt, kMax, {first}},
        {"largest first start", kMax, 1, 1, std::nullopt, kMax, {}},
        {"smallest first start", kMin, 1, 1, std::nullopt, kMax, {}},
        {"first start beyond the calendar", 1'100'000'000'000, 1, 1, std::nullopt, kMax, {}},
        {"smallest until", first, 1, 1, std::nullopt, kMin, {}},
        {"smallest count", first, 1, 1, kMin, kMax, {}},
        {"largest frequency", first, kMax, 1, std::nullopt, kMax, {}},
        {"smallest frequency", first, kMin, 1, std::nullopt, kMax, {}},
    };
    for (const auto& c : cases) run(c);

    // The last day the calendar holds: its first start, then nothing beyond.
    const auto last_day = local(32767, 12, 31, 9);
    EXPECT_EQ(calendar::expand(last_day, 1, 1, std::nullopt, kMax), std::vector<std::int64_t>{last_day});
    EXPECT_EQ(calendar::expand(last_day, 3, 1, std::nullopt, kMax), std::vector<std::int64_t>{last_day});
    const auto first_day = local(-32767, 1, 1, 9);
    // From year -32767, an interval of 70000 years would reach 37233, past the top, so only the
    // start comes back.
    EXPECT_EQ(calendar::expand(first_day, 4, 70000, std::nullopt, kMax), std::vector<std::int64_t>{first_day});
    // The bottom edge is usable: a daily step from the first day still works, giving the start and
    // one day later.
    EXPECT_EQ(calendar::expand(first_day, 1, 1, 2, kMax), (std::vector<std::int64_t>{first_day, first_day + 86400}));
}

}  // namespace
