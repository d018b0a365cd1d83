// Events read back from the stored calendar windows of a real store.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brief.hpp"
#include "brief/brief_fixture.hpp"
#include "support/tz.hpp"

namespace {

using brief_test::Store;
using testing_support::local;
using testing_support::ScopedTz;

// Joins each event's start, title and calendar name into one string. One vector comparison then
// checks order, times and names together; end and place are checked separately.
std::vector<std::string> summary(const std::vector<brief::Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(std::to_string(e.start) + " " + e.title + " [" + e.calendar + "]");
    return out;
}

// zone is declared before store, so the Berlin time zone is set up first and torn down last.
// local() and the stored event lines are read in that zone.
class Events : public ::testing::Test {
protected:
    ScopedTz zone{"Europe/Berlin"};
    Store store;
};

// Windows are read only if their stored time lies within 604800 seconds of the range: from −
// 604800 and to + 604800 are read, from − 604801 is not. Events are then kept inclusively within
// [from, to]. Lines that are not events are skipped, a trailing carriage return is dropped, and
// results come back sorted by start.
TEST_F(Events, RangeAndNeighbouringWindows) {
    const std::int64_t from = local(2026, 6, 10), to = local(2026, 6, 10, 23, 59, 59);
    // The window's time lies a week before the range; one of its events is inside it.
    store.window("calendar://1/202623", "calendar", "Calendar: Work \u00b7 week of 3 Jun 2026", from - 604800,
                 "Wed 3 Jun 2026 09:00 \u00b7 Before\nWed 10 Jun 2026 09:00\u201310:00 \u00b7 Standup");
    // A window a second further out is not read, even though it holds an event in range.
    store.window("calendar://1/202622", "calendar", "Calendar: Work \u00b7 week of 27 May 2026", from - 604801,
                 "Wed 10 Jun 2026 11:00 \u00b7 Not read");
    // A week after the range, with events at both ends of it and outside it.
    store.window("calendar://1/202625", "calendar", "Calendar: Work \u00b7 week of 17 Jun 2026", to + 604800,
                 "Wed 10 Jun 2026 (all day) \u00b7 Starts at from\n"
                 "Wed 10 Jun 2026 23:59 \u00b7 Late\n"
                 "Thu 11 Jun 2026 00:00 \u00b7 Tomorrow\n"
                 "not an event line\n"
                 "Wed 10 Jun 2026 12:00 \u00b7 Lunch\r");
    // The calendar name is taken from the window title, so "Calendar: Work · week of …" gives
    // "Work".
    auto got = brief::events(store.c(), from, to);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(summary(*got), (std::vector<std::string>{
                                 std::to_string(from) + " Starts at from [Work]",
                                 std::to_string(local(2026, 6, 10, 9)) + " Standup [Work]",
                                 std::to_string(local(2026, 6, 10, 12)) + " Lunch [Work]",
                                 std::to_string(local(2026, 6, 10, 23, 59)) + " Late [Work]",
                             }));
    // The end comes from the "09:00–10:00" range; summary does not show it.
    EXPECT_EQ((*got)[1].end, local(2026, 6, 10, 10));
}

// Events with the same start and title are kept once even across calendars. Ties at one start are
// ordered by title in byte order, so uppercase "Review" and "Zoo trip" come before "apple
// tasting". A title without the "Calendar: " prefix gives "Calendar", and one without " · " keeps
// everything after the prefix.
TEST_F(Events, DuplicatesAndOrder) {
    const std::int64_t from = local(2026, 6, 8), to = local(2026, 6, 14, 23, 59, 59);
    store.window("calendar://1/202624", "calendar", "Calendar: Work \u00b7 week of 8 Jun 2026", local(2026, 6, 9, 14),
                 "Tue 9 Jun 2026 14:00 \u00b7 Review \u00b7 at Room 4\nTue 9 Jun 2026 14:00 \u00b7 apple tasting\n"
                 "Tue 9 Jun 2026 14:00 \u00b7 Zoo trip");
    store.window("calendar://2/202624", "calendar", "Calendar: Home \u00b7 week of 9 Jun 2026", local(2026, 6, 9, 14),
                 "Tue 9 Jun 2026 14:00 \u00b7 Review \u00b7 at Kitchen\nMon 8 Jun 2026 08:00 \u00b7 Early");
    store.window("calendar://3/202624", "calendar", "Family", local(2026, 6, 9, 14), "Tue 9 Jun 2026 15:00 \u00b7 Swim");
    store.window("calendar://4/202624", "calendar", "Calendar: Plain name", local(2026, 6, 9, 14),
                 "Tue 9 Jun 2026 16:00 \u00b7 Walk");
    auto got = brief::events(store.c(), from, to);
    ASSERT_TRUE(got) << got.error().display();
    const auto t = std::to_string(local(2026, 6, 9, 14));
    EXPECT_EQ(summary(*got), (std::vector<std::string>{
                                 std::to_string(local(2026, 6, 8, 8)) + " Early [Home]",
                                 t + " Review [Work]",
                                 t + " Zoo trip [Work]",
                                 t + " apple tasting [Work]",
                                 std::to_string(local(2026, 6, 9, 15)) + " Swim [Calendar]",
                                 std::to_string(local(2026, 6, 9, 16)) + " Walk [Plain name]",
                             }));
    // The copy read first stays whole.
    EXPECT_EQ((*got)[1].place, "Room 4");
}

// The extreme bounds check that widening the range by the window margin does not overflow, and
// every stored event is returned.
TEST_F(Events, SaturatingBoundsAndStoreErrors) {
    store.window("calendar://1/1", "calendar", "Calendar: Work \u00b7 week of 8 Jun 2026", local(2026, 6, 9, 14),
                 "Tue 9 Jun 2026 14:00 \u00b7 Review");
    auto all = brief::events(store.c(), std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
    ASSERT_TRUE(all) << all.error().display();
    EXPECT_EQ(all->size(), 1u);

    // Overwriting every title with a blob makes reading fail. The error must have the Db kind
    // rather than yielding an empty or partial result.
    store.exec("UPDATE documents SET title = x'00ff'");
    auto failed = brief::events(store.c(), std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is(error::Kind::Db)) << failed.error().display();
}

}  // namespace
