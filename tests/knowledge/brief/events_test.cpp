// Events read back from the calendar windows that the calendar connector's own writer makes,
// stored in a real store.
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brief.hpp"
#include "brief/brief_fixture.hpp"
#include "calendar.hpp"
#include "support/tz.hpp"

namespace {

using brief_test::occurrence;
using brief_test::Store;
using testing_support::local;
using testing_support::ScopedTz;

// Checks brief::parse_event_line and brief::events against calendar windows made by
// calendar::week_windows and stored through the fixture's Store::calendar. The first test writes
// occurrences in two zones and parses every written line back to its occurrence. The Events
// fixture then stores windows and checks range bounds, which weekly windows are read, duplicate
// handling, ordering, text cut at 1,600 bytes and store errors. summary turns each event into
// "start title [calendar]" for compact comparison.
std::vector<std::string> summary(const std::vector<brief::Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(std::to_string(e.start) + " " + e.title + " [" + e.calendar + "]");
    return out;
}

// Notes as the writer puts them on a line: words joined by single spaces, over 200 bytes cut to
// 199 and "…" (the fixture's notes are ASCII).
std::string written_notes(const std::string& notes) {
    std::string joined;
    std::string word;
    // The appended space flushes the last word; any run of spaces, newlines or tabs becomes one
    // space.
    for (char c : notes + " ") {
        if (c == ' ' || c == '\n' || c == '\t') {
            if (!word.empty()) joined += (joined.empty() ? "" : " ") + word;
            word.clear();
        } else {
            word += c;
        }
    }
    // The ellipsis is three bytes in UTF-8. E.g. three 120-byte words plus two spaces make 362
    // bytes, which are cut to 199 bytes plus "…".
    return joined.size() > 200 ? joined.substr(0, 199) + "\u2026" : joined;
}

// Every line the writer makes reads back to the occurrence it was written from.
TEST(EventLinesFromTheWriter, ReadBackToTheirEvents) {
    for (const char* zone_name : {"Europe/Berlin", "America/Havana"}) {
        SCOPED_TRACE(zone_name);
        ScopedTz zone(zone_name);
        // Three copies joined are 362 bytes, well over the 200-byte limit, so the cut branch of
        // written_notes is exercised.
        const std::string long_notes(120, 'a');
        const std::vector<calendar::CalEvent> occurrences = {
            occurrence(1, "Work", "Dentist", local(2026, 6, 9, 14), local(2026, 6, 9, 15), false, "Main Street Clinic",
                       "Bring the forms"),
            occurrence(1, "Work", "Call", local(2026, 6, 9, 9, 5)),
            occurrence(1, "Work", "Holiday", local(2026, 6, 13), std::nullopt, true),
            occurrence(1, "Work", "Late show", local(2026, 6, 10, 23), local(2026, 6, 11, 1), false, std::nullopt,
                       "line one\nline  two"),
            occurrence(1, "Work", "Cut notes", local(2026, 6, 11, 8), local(2026, 6, 11, 9), false, "Room 1",
                       long_notes + " " + long_notes + " " + long_notes),
            occurrence(1, "Work", "Review", local(2026, 6, 16, 10), local(2026, 6, 16, 11), false, "Caf\u00e9 Lune"),
            occurrence(2, "Home", "Birthday", local(2026, 6, 17), std::nullopt, true, std::nullopt, "Cake"),
        };
        std::size_t read = 0;
        for (const auto& group : calendar::week_windows(occurrences)) {
            for (const auto& window : group.windows) {
                std::size_t begin = 0;
                // The `<=` also parses the text after the last newline; every line must parse, so
                // a text ending in a newline would fail on its empty last line.
                while (begin <= window.text.size()) {
                    auto end = window.text.find('\n', begin);
                    if (end == std::string::npos) end = window.text.size();
                    const std::string line = window.text.substr(begin, end - begin);
                    begin = end + 1;
                    SCOPED_TRACE(line);
                    const auto event = brief::parse_event_line(line);
                    ASSERT_TRUE(event);
                    const calendar::CalEvent* from = nullptr;
                    for (const auto& o : occurrences) {
                        // Start and title together identify each occurrence in this list.
                        if (o.start == event->start && o.title == event->title) from = &o;
                    }
                    ASSERT_NE(from, nullptr);
                    ++read;
                    EXPECT_EQ(event->all_day, from->all_day);
                    // All-day events read back with no end, whatever end was written.
                    EXPECT_EQ(event->end, from->all_day ? std::nullopt : from->end);
                    EXPECT_EQ(event->place, from->location);
                    EXPECT_EQ(event->notes, from->notes ? std::optional(written_notes(*from->notes)) : std::nullopt);
                }
            }
        }
        // Each line found an occurrence, and the counts match, so the writer made one line per
        // occurrence.
        EXPECT_EQ(read, occurrences.size());
    }
}

class Events : public ::testing::Test {
protected:
    // The zone is declared before the store, so it is in place before any window is written.
    ScopedTz zone{"Europe/Berlin"};
    Store store;
};

TEST_F(Events, RangeAndNeighbouringWindows) {
    const std::int64_t from = local(2026, 6, 10), to = local(2026, 6, 10, 23, 59, 59);
    // Windows stored a week before the range, a second further out, and a week after it.
    store.calendar({occurrence(1, "Work", "Standup", local(2026, 6, 10, 9), local(2026, 6, 10, 10))}, from - 604800);
    store.calendar({occurrence(2, "Old", "Not read", local(2026, 6, 10, 11))}, from - 604801);
    store.calendar({occurrence(3, "Team", "Starts at from", local(2026, 6, 10), std::nullopt, true),
                    occurrence(3, "Team", "Late", local(2026, 6, 10, 23, 59)),
                    occurrence(3, "Team", "Tomorrow", local(2026, 6, 11)),
                    occurrence(3, "Team", "Yesterday", local(2026, 6, 9, 23, 59)),
                    occurrence(3, "Team", "Lunch", local(2026, 6, 10, 12))},
                   to + 604800);
    // A window of lines that are not events adds nothing and causes no error.
    store.window("calendar://3/junk", "calendar", "Calendar: Team", to, "not an event line\n\nTue 9 Jun \u00b7 X\r");
    auto got = brief::events(store.c(), from, to);
    ASSERT_TRUE(got) << got.error().display();
    // Sorted by start, with both bounds inclusive: "Starts at from" at exactly `from` and "Late"
    // at 23:59 are in, while Yesterday and Tomorrow are out.
    EXPECT_EQ(summary(*got), (std::vector<std::string>{
                                 std::to_string(from) + " Starts at from [Team]",
                                 std::to_string(local(2026, 6, 10, 9)) + " Standup [Work]",
                                 std::to_string(local(2026, 6, 10, 12)) + " Lunch [Team]",
                                 std::to_string(local(2026, 6, 10, 23, 59)) + " Late [Team]",
                             }));
    // The end time survives the round trip.
    EXPECT_EQ((*got)[1].end, local(2026, 6, 10, 10));
}

TEST_F(Events, DuplicatesAndOrder) {
    const std::int64_t from = local(2026, 6, 8), to = local(2026, 6, 14, 23, 59, 59);
    const auto t = local(2026, 6, 9, 14);
    // The same event in two calendars: Work's window is stored (and read) first.
    store.calendar({occurrence(1, "Work", "Review", t, std::nullopt, false, "Room 4"),
                    occurrence(1, "Work", "apple tasting", t), occurrence(1, "Work", "Zoo trip", t),
                    occurrence(2, "Home", "Review", t, std::nullopt, false, "Kitchen"),
                    occurrence(2, "Home", "Early", local(2026, 6, 8, 8))});
    // Titles the writer does not make: no calendar name, and a name without a week.
    store.window("calendar://3/202624", "calendar", "Family", t, "Tue 9 Jun 2026 15:00 \u00b7 Swim");
    store.window("calendar://4/202624", "calendar", "Calendar: Plain name", t, "Tue 9 Jun 2026 16:00 \u00b7 Walk");
    auto got = brief::events(store.c(), from, to);
    ASSERT_TRUE(got) << got.error().display();
    // Ties at the same start sort by byte order of the title, so "apple tasting" follows "Zoo
    // trip". A window title without "Calendar: " gives the calendar name "Calendar".
    EXPECT_EQ(summary(*got), (std::vector<std::string>{
                                 std::to_string(local(2026, 6, 8, 8)) + " Early [Home]",
                                 std::to_string(t) + " Review [Work]",
                                 std::to_string(t) + " Zoo trip [Work]",
                                 std::to_string(t) + " apple tasting [Work]",
                                 std::to_string(local(2026, 6, 9, 15)) + " Swim [Calendar]",
                                 std::to_string(local(2026, 6, 9, 16)) + " Walk [Plain name]",
                             }));
    // The copy read first stays whole.
    EXPECT_EQ((*got)[1].place, "Room 4");
}

TEST_F(Events, RepeatingEventAcrossTwoWeeklyWindows) {
    const auto first = local(2026, 6, 8, 9);
    // Three starts a week apart (8, 15 and 22 June at 09:00), stored across more than one weekly
    // window.
    const auto starts = calendar::expand(first, 2, 1, 3, local(2026, 12, 31));
    ASSERT_EQ(starts.size(), 3u);
    std::vector<calendar::CalEvent> occurrences;
    for (auto s : starts) occurrences.push_back(occurrence(1, "Work", "Team sync", s, s + 1800));
    store.calendar(occurrences);

    // From 10 to 20 June, only the 15 June occurrence falls inside.
    auto middle = brief::events(store.c(), local(2026, 6, 10), local(2026, 6, 20));
    ASSERT_TRUE(middle) << middle.error().display();
    EXPECT_EQ(summary(*middle), (std::vector<std::string>{std::to_string(local(2026, 6, 15, 9)) + " Team sync [Work]"}));

    // An end bound equal to the last start still includes it.
    auto all = brief::events(store.c(), first, local(2026, 6, 22, 9));
    ASSERT_TRUE(all) << all.error().display();
    EXPECT_EQ(summary(*all), (std::vector<std::string>{
                                 std::to_string(first) + " Team sync [Work]",
                                 std::to_string(local(2026, 6, 15, 9)) + " Team sync [Work]",
                                 std::to_string(local(2026, 6, 22, 9)) + " Team sync [Work]",
                             }));
}

// A busy week's text is cut at 1,600 bytes: the whole lines before the cut are read, the cut
// line (here cut inside its time) is not.
TEST_F(Events, WindowCutAt1600Bytes) {
    std::vector<calendar::CalEvent> occurrences;
    // Twelve events with 180-byte notes each: far more text than fits in 1,600 bytes.
    for (int i = 0; i < 12; ++i) {
        char title[16];
        std::snprintf(title, sizeof title, "Event %02d", i + 1);
        occurrences.push_back(occurrence(1, "Work", title, local(2026, 6, 8, 8 + i), local(2026, 6, 8, 8 + i, 30), false,
                                         std::nullopt, std::string(180, 'n')));
    }
    store.calendar(occurrences);
    // The chunk is read straight from the database file to see what was stored.
    store_test::RawDb raw(store.dir / "store.db");
    const auto content = raw.text("SELECT content FROM chunks").value_or("");
    // Up to 1,599 bytes of text plus the 3-byte ellipsis.
    ASSERT_LE(content.size(), 1599u + 3u);
    ASSERT_TRUE(content.ends_with("\u2026"));

    auto got = brief::events(store.c(), local(2026, 6, 8), local(2026, 6, 8, 23));
    ASSERT_TRUE(got) << got.error().display();
    // Seven whole lines survive; the last of them, Event 07, keeps its full notes.
    ASSERT_EQ(got->size(), 7u);
    EXPECT_EQ(got->back().title, "Event 07");
    EXPECT_EQ(got->back().notes, std::string(180, 'n'));
}

TEST_F(Events, SaturatingBoundsAndStoreErrors) {
    store.calendar({occurrence(1, "Work", "Review", local(2026, 6, 9, 14))});
    // The extreme bounds give no overflow, and the one event is found.
    auto all = brief::events(store.c(), std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
    ASSERT_TRUE(all) << all.error().display();
    EXPECT_EQ(all->size(), 1u);

    // The bytes 00 ff are not valid text, so the read fails with a Db error instead of skipping
    // the row.
    store.exec("UPDATE documents SET title = x'00ff'");
    auto failed = brief::events(store.c(), std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is(error::Kind::Db)) << failed.error().display();
}

}  // namespace
