// The Calendar reader over real Calendar.sqlitedb files in a temporary home folder.
#include "calendar.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clocks.hpp"
#include "connectors/people.hpp"
#include "connectors/reader_test_support.hpp"
#include "support/app_dbs.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/tz.hpp"

namespace {

namespace fs = std::filesystem;
using calendar::CalEvent;
using calendar::CalendarConnector;
using testing_support::apple_seconds;
using testing_support::Blob;
using testing_support::CalendarDb;
using testing_support::CalendarLayout;
using testing_support::kNull;
using testing_support::local;
using testing_support::SqliteFile;
using testing_support::Value;
using ZoneScope = testing_support::ScopedTz;

// The widest window a read can ask for. The tests also store it in rows and rules to check that
// overflowing arithmetic never fails a read.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// Separator placed between the fields of a line in window text and in window titles, with a space
// on each side.
const std::string kDot = " \xC2\xB7 ";
// Joins an event's start clock time to its end clock time in window text, as in 14:00 then 15:00.
const std::string kDash = "\xE2\x80\x93";
// The text check, cursor, collect and events give when no candidate database file exists,
// including when a candidate folder exists but is empty.
const std::string kNoData = "Calendar has no data on this computer yet.";
// The text given when a candidate folder exists but cannot be listed; OpeningFailures brings it
// about by putting a plain file where the folder should be.
const std::string kFullDiskAccess =
    "Quillet can't open the Calendar database: your user account isn't allowed to read it. Check the file's "
    "permissions, then press Connect again.";

using testing_support::zone_installed;

using reader_test::read_bytes;

// Apple seconds of a local time in the current zone.
std::int64_t apple_at(int y, int mo, int d, int h = 0, int mi = 0) { return apple_seconds(local(y, mo, d, h, mi)); }

// A wall-clock reading stored as floating times are: the reading counted as if it were UTC.
std::int64_t floating_at(int y, int mo, int d, int h = 0, int mi = 0) {
    // While this scope lasts the zone is UTC, so local() counts the wall-clock reading as UTC.
    // floating_at(2026, 6, 9, 9) therefore gives the same number whatever zone the calling test
    // has set.
    ZoneScope utc("UTC");
    return apple_seconds(local(y, mo, d, h, mi));
}

// Members are built in the order they are declared. The temporary home exists before HOME points
// at it, the zone is pinned to UTC before the clock reads local(), and the override is built after
// the clock it refers to. They are torn down in reverse order.
class CalendarReader : public ::testing::Test {
protected:
    testing_support::TempDir home;
    testing_support::ScopedEnv home_env{"HOME", home.path().c_str()};
    ZoneScope zone{"UTC"};
    // The fake clock counts milliseconds, so local()'s seconds are multiplied by 1000. The result
    // is 12:00 on 10 June 2026 in UTC, and collect's moving range is measured from it.
    clocks::FakeClock clock{local(2026, 6, 10, 12) * 1000};
    clocks::ScopedOverride clock_override{clock};
    // A default-built People, passed wherever collect needs one.
    people::People nobody;

    // The first candidate path; DefaultPathsAreUnderTheHomeFolder checks that it comes before
    // second_path.
    fs::path group_path() const { return CalendarDb::group_path(home.path()); }
    fs::path second_path() const { return CalendarDb::calendars_path(home.path()); }

    // default_paths reads HOME, which the fixture points at the temporary folder, so every
    // connector here reads only files the test made.
    static CalendarConnector connector() { return CalendarConnector(CalendarConnector::default_paths()); }

    // Every occurrence the reader lists, or the failure's text.
    static std::vector<CalEvent> all_events(CalendarConnector& c) {
        // kMin to kMax takes in every occurrence. On failure the error text goes into the failed
        // expectation and an empty list comes back, so the calling test goes on and reports its
        // own mismatches.
        auto events = c.events(kMin, kMax);
        EXPECT_TRUE(events.ok()) << (events.ok() ? "" : events.error().display());
        return events.ok() ? *events : std::vector<CalEvent>{};
    }
    static std::vector<std::string> titles(const std::vector<CalEvent>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.title);
        return out;
    }
    static std::vector<std::int64_t> starts(const std::vector<CalEvent>& events) {
        std::vector<std::int64_t> out;
        for (const auto& e : events) out.push_back(e.start);
        return out;
    }
};

// The group container's database is listed first, so it is preferred whenever both exist.
TEST_F(CalendarReader, DefaultPathsAreUnderTheHomeFolder) {
    auto paths = CalendarConnector::default_paths();
    ASSERT_TRUE(paths.ok());
    EXPECT_EQ(*paths, (std::vector<fs::path>{group_path(), second_path()}));

    CalendarConnector c = connector();
    EXPECT_EQ(c.id(), "calendar");
    EXPECT_EQ(c.name(), "Calendar");
}

// A connector built from an error instead of paths gives that error's text from every operation
// that returns a result, and no watch at all.
TEST_F(CalendarReader, WithoutPathsEveryOperationReportsWhy) {
    CalendarConnector c(error::Error::other("The home folder is unknown."));
    EXPECT_FALSE(c.watch().has_value());
    EXPECT_EQ(c.check().error().display(), "The home folder is unknown.");
    EXPECT_EQ(c.cursor().error().display(), "The home folder is unknown.");
    EXPECT_EQ(c.events(0, 1).error().display(), "The home folder is unknown.");
    EXPECT_EQ(c.collect(std::nullopt, nobody).error().display(), "The home folder is unknown.");
}

// The same connector object is used throughout: which candidate is read is decided again on each
// call, not at construction.
TEST_F(CalendarReader, TheFirstExistingCandidateIsRead) {
    CalendarConnector c = connector();
    EXPECT_FALSE(c.watch().has_value());
    EXPECT_EQ(c.check().error().display(), kNoData);
    EXPECT_EQ(c.cursor().error().display(), kNoData);
    EXPECT_EQ(c.collect(std::nullopt, nobody).error().display(), kNoData);

    {
        // The inner scope ends the CalendarDb before the reader opens the file, so the reader sees
        // the rows as written.
        CalendarDb second(second_path());
        second.add_calendar(std::string("Work"));
        second.add_event({.summary = std::string("From the second path"), .start = apple_at(2026, 6, 9, 9)});
    }
    EXPECT_TRUE(c.check().ok());
    // The watch names the folder of the file being read and the database's file name, so it moves
    // when the chosen candidate changes.
    EXPECT_EQ(c.watch(), (connectors::WatchSpec{second_path().parent_path(), "Calendar.sqlitedb"}));
    EXPECT_EQ(titles(all_events(c)), std::vector<std::string>{"From the second path"});

    {
        CalendarDb group(group_path());
        group.add_calendar(std::string("Work"));
        group.add_event({.summary = std::string("From the group container"), .start = apple_at(2026, 6, 9, 9)});
    }
    // Now both files exist, and the group container wins even though the second file still holds
    // its own event.
    EXPECT_EQ(c.watch(), (connectors::WatchSpec{group_path().parent_path(), "Calendar.sqlitedb"}));
    EXPECT_EQ(titles(all_events(c)), std::vector<std::string>{"From the group container"});
}

TEST_F(CalendarReader, OpeningFailures) {
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string expected;
    };
    // Each case builds one broken state under the temporary home, and the text it must produce.
    const Case cases[] = {
        {"no candidate and no folders", [] {}, kNoData},
        {"an empty candidate folder", [&] { fs::create_directories(second_path().parent_path()); }, kNoData},
        // As root no permission is ever refused; a file where the folder should be fails the
        // listing for another reason than its absence.
        {"a candidate folder that cannot be listed",
         [&] {
             // Creates the folders only up to the level above the candidate's own folder, so the
             // next line can put a plain file where that folder belongs.
             fs::create_directories(group_path().parent_path().parent_path());
             std::ofstream(group_path().parent_path()) << "not a folder";
         },
         kFullDiskAccess},
        {"a folder where the database should be", [&] { fs::create_directories(group_path()); },
         "database: " + group_path().string() + " is not a readable database (not a regular file)"},
        {"a file that is no database",
         [&] {
             fs::create_directories(group_path().parent_path());
             // 4096 bytes of one letter make a file with no SQLite header, so SQLite's own message
             // comes through behind the "database: " prefix.
             std::ofstream(group_path()) << std::string(4096, 'x');
         },
         "database: file is not a database"},
        {"an empty file",
         [&] {
             fs::create_directories(group_path().parent_path());
             // An empty file is reported as unreadable, not handed to SQLite.
             std::ofstream{group_path()};
         },
         "database: " + group_path().string() + " is not a readable database (the file is empty)"},
        {"a link to /dev/zero",
         [&] {
             fs::create_directories(group_path().parent_path());
             // The link to a device file is refused with the same message as a folder at that
             // path.
             fs::create_symlink("/dev/zero", group_path());
         },
         "database: " + group_path().string() + " is not a readable database (not a regular file)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing Library clears the previous case's files, so each case starts from nothing.
        fs::remove_all(home.path() / "Library");
        c.make();
        CalendarConnector reader = connector();
        auto checked = reader.check();
        ASSERT_FALSE(checked.ok());
        EXPECT_EQ(checked.error().display(), c.expected);
        // events fails with the same text as check, so the opening failure is not masked by the
        // window query.
        EXPECT_EQ(reader.events(0, 1).error().display(), c.expected);
    }
}

// The columns are checked in a fixed order, CalendarItem's ROWID, summary, start_date and
// calendar_id, then Calendar's ROWID and title, and only the first one missing is named. A column
// whose name differs only in case counts as missing, and ROWID must be declared even though SQLite
// always provides one.
TEST_F(CalendarReader, LayoutMessagesNameTheFirstMissingColumn) {
    const std::string item_full = "summary TEXT, start_date, calendar_id INTEGER";
    const struct {
        const char* name;
        std::string sql;
        std::string missing;
    } cases[] = {
        {"no CalendarItem table", "CREATE TABLE Calendar (ROWID INTEGER PRIMARY KEY, title TEXT);", "CalendarItem.ROWID"},
        {"CalendarItem without a declared ROWID",
         "CREATE TABLE CalendarItem (" + item_full + "); CREATE TABLE Calendar (ROWID INTEGER PRIMARY KEY, title TEXT);",
         "CalendarItem.ROWID"},
        {"no summary",
         "CREATE TABLE CalendarItem (ROWID INTEGER PRIMARY KEY, start_date, calendar_id INTEGER);"
         "CREATE TABLE Calendar (ROWID INTEGER PRIMARY KEY, title TEXT);",
         "CalendarItem.summary"},
        {"no start_date",
         "CREATE TABLE CalendarItem (ROWID INTEGER PRIMARY KEY, summary TEXT, calendar_id INTEGER);"
         "CREATE TABLE Calendar (ROWID INTEGER PRIMARY KEY, title TEXT);",
         "CalendarItem.start_date"},
        {"no calendar_id, and a column of another case",
         "CREATE TABLE CalendarItem (ROWID INTEGER PRIMARY KEY, summary TEXT, start_date, Calendar_ID INTEGER);"
         "CREATE TABLE Calendar (ROWID INTEGER PRIMARY KEY, title TEXT);",
         "CalendarItem.calendar_id"},
        {"no Calendar table", "CREATE TABLE CalendarItem (ROWID INTEGER PRIMARY KEY, " + item_full + ");",
         "Calendar.ROWID"},
        {"no title",
         "CREATE TABLE CalendarItem (ROWID INTEGER PRIMARY KEY, " + item_full +
             "); CREATE TABLE Calendar (ROWID INTEGER PRIMARY KEY, name TEXT);",
         "Calendar.title"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home.path() / "Library");
        // SqliteFile writes only the given schema, with no rows, so only the layout check can
        // fail.
        SqliteFile(group_path()).exec(c.sql);
        CalendarConnector reader = connector();
        // check, cursor and collect all check the layout first and give the same message.
        const std::string expected =
            "Calendar's database layout changed (" + c.missing + " is missing); Quillet needs an update";
        EXPECT_EQ(reader.check().error().display(), expected);
        EXPECT_EQ(reader.cursor().error().display(), expected);
        EXPECT_EQ(reader.collect(std::nullopt, nobody).error().display(), expected);
    }
}

TEST_F(CalendarReader, EventsAreReadAsTheRowsSay) {
    // Kept so the expected JSON id can be built from the row id the database gave the event.
    std::int64_t dentist = 0;
    std::int64_t start = apple_at(2026, 6, 9, 14);
    {
        CalendarDb db(group_path());
        // The colour is stored with alpha in upper case; the JSON below shows it as six lower-case
        // hex digits.
        const auto work = db.add_calendar(std::string("Work"), std::string("#1BADF8FF"));
        // A calendar with a NULL title is shown under the name Calendar, as backwards.calendar
        // confirms.
        const auto plain = db.add_calendar(kNull);
        // The location's title is trimmed and used, and its address is ignored when the title is
        // not blank.
        const auto clinic = db.add_location(std::string("  Main Street Clinic "), std::string("1 Main Street"));
        // An empty title gives way to the address, which is what events[0] shows.
        const auto address_only = db.add_location(std::string(""), std::string("2 High Street"));
        // A blank title with no address leaves the event without a location.
        const auto blank = db.add_location(std::string("   "));
        dentist = db.add_event({.summary = std::string("  Dentist "), .start = start, .end = start + 3600,
                                .calendar_id = work, .description = std::string("\n Bring the forms \n"),
                                .location_id = clinic});
        // A real 7.5e8 is read as the same seconds as the integer 750,000,000.
        db.add_event({.summary = std::string("Real start"), .start = 7.5e8, .calendar_id = work});
        // A start this large is read as nanoseconds. 750,000,000,000,000,000 divided by 10^9 is
        // 750,000,000 seconds, so this event ties with "Real start" and comes before it by title.
        db.add_event({.summary = std::string("Nanosecond start"), .start = std::int64_t{750'000'000'000'000'000},
                      .calendar_id = work, .location_id = address_only});
        // An end before the start is raised to the start, blank notes are dropped, and the blank
        // location gives none.
        db.add_event({.summary = std::string("Ends before it starts"), .start = std::int64_t{760'000'000},
                      .end = std::int64_t{759'000'000}, .calendar_id = plain, .description = std::string("   "),
                      .location_id = blank});
        // Calendar 99 and location 42 do not exist. The event is still listed, under the name
        // Calendar, keeps calendar_id 99, and has no location.
        db.add_event({.summary = std::string("All day"), .start = std::int64_t{770'000'000},
                      .end = std::int64_t{770'086'400}, .all_day = std::int64_t{1}, .calendar_id = std::int64_t{99},
                      .location_id = std::int64_t{42}});
        // Rows from here to "No calendar" are all left out: starts that are text, blob or NULL, a
        // hidden row, a blank or NULL summary, and a NULL calendar_id.
        db.add_event({.summary = std::string("Text start"), .start = std::string("2026-06-09")});
        db.add_event({.summary = std::string("Blob start"), .start = Blob{"\x01\x02"}});
        db.add_event({.summary = std::string("Null start"), .start = kNull});
        db.add_event({.summary = std::string("Hidden"), .start = start, .hidden = std::int64_t{1}});
        db.add_event({.summary = std::string(" \t\n"), .start = start});
        db.add_event({.summary = kNull, .start = start});
        db.add_event({.summary = std::string("No calendar"), .start = start, .calendar_id = kNull});
        // A start_tz that is not text is not taken as floating, so the start is read as plain
        // Apple seconds.
        db.add_event({.summary = std::string("Zone not text"), .start = std::int64_t{780'000'000},
                      .start_tz = std::int64_t{5}});
    }
    CalendarConnector c = connector();
    const auto events = all_events(c);
    // Equal starts sort by title, byte by byte.
    ASSERT_EQ(titles(events), (std::vector<std::string>{"Nanosecond start", "Real start", "Ends before it starts",
                                                       "All day", "Zone not text", "Dentist"}));

    // 978,307,200 seconds lie between the Unix epoch and the Apple epoch of 2001-01-01 UTC; every
    // start below is shifted by it.
    EXPECT_EQ(events[0].start, 750'000'000 + 978'307'200);
    EXPECT_EQ(events[0].location, "2 High Street");
    const CalEvent& real = events[1];
    EXPECT_EQ(real.start, 750'000'000 + 978'307'200);
    // No end column value means no end, not an end equal to the start.
    EXPECT_EQ(real.end, std::nullopt);

    const CalEvent& backwards = events[2];
    EXPECT_EQ(backwards.end, backwards.start);
    EXPECT_EQ(backwards.calendar, "Calendar");
    EXPECT_EQ(backwards.color, std::nullopt);
    EXPECT_EQ(backwards.notes, std::nullopt);
    EXPECT_EQ(backwards.location, std::nullopt);

    const CalEvent& all_day = events[3];
    EXPECT_TRUE(all_day.all_day);
    EXPECT_EQ(all_day.end, all_day.start + 86400);
    EXPECT_EQ(all_day.calendar, "Calendar");
    EXPECT_EQ(all_day.calendar_id, 99);
    EXPECT_EQ(all_day.location, std::nullopt);

    EXPECT_EQ(events[4].start, 780'000'000 + 978'307'200);

    const std::int64_t unix_start = start + 978'307'200;
    // The id joins the row id and the Unix start with a dash. Title, notes and location are
    // trimmed, and calendarId is the Calendar ROWID, 1 for Work.
    EXPECT_EQ(calendar::to_json(events[5]).dump(),
              R"({"id":")" + std::to_string(dentist) + "-" + std::to_string(unix_start) + R"(","title":"Dentist",)" +
                  R"("start":)" + std::to_string(unix_start) + R"(,"end":)" + std::to_string(unix_start + 3600) +
                  R"(,"allDay":false,"calendar":"Work","calendarId":1,"color":"#1badf8",)" +
                  R"("location":"Main Street Clinic","notes":"Bring the forms"})");
}

// Only an event's start decides membership. An event that began a minute before the window is left
// out even though it runs two hours into it.
TEST_F(CalendarReader, TheWindowIncludesBothEndsAndOnlyStartsCount) {
    const std::int64_t from = local(2026, 6, 8);
    const std::int64_t to = local(2026, 6, 14, 23, 59);
    {
        CalendarDb db(group_path());
        db.add_calendar(std::string("Work"));
        db.add_event({.summary = std::string("At from"), .start = apple_seconds(from)});
        db.add_event({.summary = std::string("At to"), .start = apple_seconds(to)});
        db.add_event({.summary = std::string("A minute early, lasting"), .start = apple_seconds(from - 60),
                      .end = apple_seconds(from + 7200)});
        db.add_event({.summary = std::string("A second late"), .start = apple_seconds(to + 1)});
        db.add_event({.summary = std::string("b same time"), .start = apple_seconds(from + 600)});
        db.add_event({.summary = std::string("B same time"), .start = apple_seconds(from + 600)});
    }
    CalendarConnector c = connector();
    auto events = c.events(from, to);
    ASSERT_TRUE(events.ok());
    // Equal starts are ordered by bytes, so "B same time" (0x42) comes before "b same time"
    // (0x62).
    EXPECT_EQ(titles(*events), (std::vector<std::string>{"At from", "B same time", "b same time", "At to"}));
}

TEST_F(CalendarReader, FloatingTimesShowTheSameClockTimeInEveryZone) {
    if (!zone_installed("Europe/Berlin") || !zone_installed("Asia/Kolkata")) GTEST_SKIP() << "zones not installed";
    {
        CalendarDb db(group_path());
        db.add_calendar(std::string("Home"));
        // A floating time is stored as the wall clock counted as UTC. With start_tz "_float" the
        // reader gives the instant that shows that clock time in the current zone.
        db.add_event({.summary = std::string("Floating"), .start = floating_at(2026, 6, 9, 9),
                      .end = floating_at(2026, 6, 9, 10), .start_tz = std::string("_float")});
        // A named zone means an absolute instant, so it is read unchanged in every zone.
        db.add_event({.summary = std::string("Fixed"), .start = apple_seconds(1780995600),  // 09:00 UTC
                      .start_tz = std::string("Europe/Berlin")});
        // 02:30 on the night clocks go back, and in the hour skipped in spring.
        db.add_event({.summary = std::string("Repeated hour"), .start = floating_at(2025, 10, 26, 2, 30),
                      .start_tz = std::string("_float")});
        db.add_event({.summary = std::string("Skipped hour"), .start = floating_at(2025, 3, 30, 2, 30),
                      .start_tz = std::string("_float")});
    }
    // The same file is read under each zone, with a new connector each time.
    for (const char* name : {"Europe/Berlin", "Asia/Kolkata"}) {
        SCOPED_TRACE(name);
        ZoneScope pinned(name);
        CalendarConnector c = connector();
        const auto events = all_events(c);
        for (const auto& e : events) {
            if (e.title == "Floating") {
                EXPECT_EQ(e.start, local(2026, 6, 9, 9));
                EXPECT_EQ(e.end, local(2026, 6, 9, 10));
            }
            if (e.title == "Fixed") {
                EXPECT_EQ(e.start, 1780995600);
            }
            // The clock-change nights are checked only in Berlin, where the clocks change on those
            // dates; Kolkata has no change on them.
            if (e.title == "Repeated hour" && std::string(name) == "Europe/Berlin") {
                EXPECT_EQ(e.start, 1761438600);
            }
            if (e.title == "Skipped hour" && std::string(name) == "Europe/Berlin") {
                // 02:30 does not exist in Berlin that night. The expected value is the stored
                // seconds plus the epoch offset, the instant where 02:30 falls in UTC.
                EXPECT_EQ(e.start, floating_at(2025, 3, 30, 2, 30) + 978'307'200);
            }
        }
    }
}

// Every optional column and the Location table are turned off at once. Events must still be listed
// with the fields those columns would fill left empty.
TEST_F(CalendarReader, OptionalColumnsMayBeMissing) {
    CalendarLayout bare;
    bare.end_date = bare.all_day = bare.description = bare.location_id = bare.start_tz = bare.hidden =
        bare.last_modified = bare.calendar_color = false;
    bare.location_table = false;
    {
        CalendarDb db(group_path(), bare);
        db.add_calendar(std::string("Work"));
        db.add_event({.summary = std::string("Plain"), .start = apple_at(2026, 6, 9, 9)});
        // Without a hidden column a hidden event cannot be told apart.
        db.add_event({.summary = std::string("Would be hidden"), .start = apple_at(2026, 6, 9, 10)});
    }
    CalendarConnector c = connector();
    const auto events = all_events(c);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].end, std::nullopt);
    EXPECT_FALSE(events[0].all_day);
    EXPECT_EQ(events[0].color, std::nullopt);
    EXPECT_EQ(events[0].calendar, "Work");
    // With no last_modified column the marker counts only rows. The expected values here and in
    // TheMarkerChangesWithEveryEdit fit largest ROWID times 1,000,003, plus the row count, plus
    // the largest last_modified in whole seconds: here 2 times 1,000,003 plus 2.
    EXPECT_EQ(c.cursor().value(), 2 * 1000003 + 2);
}

// A row holding a value of the wrong type costs that row only: everything else is read.
TEST_F(CalendarReader, AValueOfTheWrongTypeSkipsThatRowOnly) {
    // Each case adds one bad row or corrupts a shared row. The base event is the helper's default
    // summary, which the expected titles show as Event, in calendar Work at location Home.
    const struct {
        const char* name;
        std::function<void(CalendarDb&)> add;
        std::vector<std::string> titles;
        std::string calendar;
        std::optional<std::string> location;
    } cases[] = {
        {"summary that is a blob",
         [](CalendarDb& db) { db.add_event({.summary = Blob{"\x01"}, .start = std::int64_t{2}}); }, {"Event"}, "Work",
         "Home"},
        {"all_day that is text",
         [](CalendarDb& db) {
             db.add_event({.summary = std::string("Bad"), .start = std::int64_t{2}, .all_day = std::string("yes")});
         },
         {"Event"}, "Work", "Home"},
        {"calendar title that is a blob", [](CalendarDb& db) { db.exec("UPDATE Calendar SET title = x'01'"); },
         {"Event"}, "Calendar", "Home"},
        {"location that is a blob", [](CalendarDb& db) { db.exec("UPDATE Location SET title = x'01'"); }, {"Event"},
         "Work", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home.path() / "Library");
        {
            CalendarDb db(group_path());
            db.add_calendar(std::string("Work"));
            db.add_location(std::string("Home"));
            db.add_event({.start = std::int64_t{1}, .location_id = std::int64_t{1}});
            // A case either adds a second, faulty event, which must vanish, or rewrites the
            // calendar or location title. In that case the event stays and the bad text falls back
            // to the default calendar name or to no location.
            c.add(db);
        }
        CalendarConnector reader = connector();
        const auto events = all_events(reader);
        EXPECT_EQ(titles(events), c.titles);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].calendar, c.calendar);
        EXPECT_EQ(events[0].location, c.location);
        // The same bad rows must not fail collect either.
        EXPECT_TRUE(reader.collect(std::nullopt, nobody).ok());
    }
}

// A daily or weekly event without an end shows today however long ago it began, as it did in
// its first years.
TEST_F(CalendarReader, ALongRunningRepeatStillShowsToday) {
    // Each first start lies more than 5,000 repeats before 10 June 2026. For example, weekly from
    // 1900 is over 6,500 weeks, so a walk from the first start capped at 5,000 steps would never
    // reach today.
    const struct {
        const char* name;
        std::int64_t first;
        std::int64_t frequency;
        std::int64_t interval;
        std::int64_t today;  // the occurrence expected on 10 June 2026
    } cases[] = {
        {"daily since 2010", local(2010, 1, 4, 9), 1, 1, local(2026, 6, 10, 9)},
        {"daily since 2020", local(2020, 1, 4, 9), 1, 1, local(2026, 6, 10, 9)},
        {"every other day since 1990", local(1990, 1, 2, 9), 1, 2, local(2026, 6, 10, 9)},
        {"weekly since 1900, on Wednesdays", local(1900, 1, 3, 9), 2, 1, local(2026, 6, 10, 9)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home.path() / "Library");
        testing_support::CalendarLayout layout;
        // With no occurrence cache table, the only source of repeats is the Recurrence rows.
        layout.occurrence_date_column.clear();  // no occurrence cache: the rules are expanded
        {
            CalendarDb db(group_path(), layout);
            db.add_calendar(std::string("Work"));
            const auto id = db.add_event({.summary = std::string("Stand-up"), .start = apple_seconds(c.first)});
            db.add_rule(id, c.frequency, c.interval);
        }
        CalendarConnector reader = connector();
        // A window of one local day: exactly one occurrence must fall in it.
        auto events = reader.events(local(2026, 6, 10), local(2026, 6, 10, 23, 59));
        ASSERT_TRUE(events.ok()) << events.error().display();
        EXPECT_EQ(starts(*events), std::vector<std::int64_t>{c.today});
    }
}

TEST_F(CalendarReader, TheMarkerChangesWithEveryEdit) {
    CalendarDb db(group_path());
    db.add_calendar(std::string("Work"));
    CalendarConnector c = connector();
    // No rows gives a marker of 0.
    EXPECT_EQ(c.cursor().value(), 0);

    // The real 700,000,000.75 counts as 700,000,000: the fraction is dropped.
    const auto first = db.add_event({.start = std::int64_t{1}, .last_modified = 700'000'000.75});
    db.add_event({.start = std::int64_t{2}, .last_modified = std::int64_t{600'000'000}});
    EXPECT_EQ(c.cursor().value(), 2 * 1000003 + 2 + 700'000'000);

    db.run("UPDATE CalendarItem SET last_modified = ?1 WHERE ROWID = ?2", {std::int64_t{700'000'100}, first});
    EXPECT_EQ(c.cursor().value(), 2 * 1000003 + 2 + 700'000'100);

    // A deletion makes the marker fall: any difference counts as a change.
    db.run("DELETE FROM CalendarItem WHERE ROWID = ?1", {first});
    // The deleted row held the largest last_modified. The row count and that maximum both fall,
    // and the largest ROWID, 2, stays.
    EXPECT_EQ(c.cursor().value(), 2 * 1000003 + 1 + 600'000'000);

    // SQLite's integer arithmetic gives up with a real; the marker still holds.
    db.run("INSERT INTO CalendarItem (ROWID, start_date, calendar_id) VALUES (?1, 1, 1)", {kMax / 2});
    // kMax / 2 times 1,000,003 overflows int64, so SQLite's sum turns real. The expected marker is
    // then kMax rather than an error.
    auto huge = c.cursor();
    ASSERT_TRUE(huge.ok()) << huge.error().display();
    EXPECT_EQ(*huge, kMax);
}

TEST_F(CalendarReader, CollectMakesWeeklyWindowsOfTheMovingRange) {
    // 12:00 UTC on 10 June 2026, from the fake clock, in seconds.
    const std::int64_t now = clock.now_s();
    {
        CalendarDb db(group_path());
        const auto work = db.add_calendar(std::string("Work"));
        const auto home_cal = db.add_calendar(std::string("Home"));
        const auto clinic = db.add_location(std::string("Main Street Clinic"));
        db.add_event({.summary = std::string("Stand-up"), .start = apple_at(2026, 6, 8, 9, 30), .calendar_id = work});
        db.add_event({.summary = std::string("Dentist"), .start = apple_at(2026, 6, 9, 14),
                      .end = apple_at(2026, 6, 9, 15), .calendar_id = work,
                      .description = std::string("Bring the forms"), .location_id = clinic});
        db.add_event({.summary = std::string("Holiday"), .start = apple_at(2026, 6, 13), .all_day = std::int64_t{1},
                      .calendar_id = home_cal});
        // 31,536,000 seconds is 365 days. The range reaches back exactly that far and includes its
        // first second, so one second more is outside.
        db.add_event({.summary = std::string("Just in"), .start = apple_seconds(now - 31'536'000), .calendar_id = work});
        db.add_event({.summary = std::string("Just out"), .start = apple_seconds(now - 31'536'001), .calendar_id = work});
        // 15,811,200 seconds is 183 days ahead, again inclusive at its last second.
        db.add_event({.summary = std::string("Last in"), .start = apple_seconds(now + 15'811'200), .calendar_id = work});
        db.add_event({.summary = std::string("Too far"), .start = apple_seconds(now + 15'811'201), .calendar_id = work});
    }
    CalendarConnector c = connector();
    // The cursor passed in does not change what collect returns, as the comparison with nullopt
    // shows.
    auto groups = c.collect(12345, nobody);
    ASSERT_TRUE(groups.ok()) << groups.error().display();
    EXPECT_EQ(*groups, c.collect(std::nullopt, nobody).value());
    // One group per calendar, keyed by Calendar ROWID: Work (1) before Home (2).
    ASSERT_EQ(groups->size(), 2u);
    const auto& work = (*groups)[0];
    EXPECT_EQ(work.key, "calendar://1");
    // Work's events fall into three weeks: the range's first week, the current one, and the week
    // of "Last in". "Just out" and "Too far" lie outside the range.
    ASSERT_EQ(work.windows.size(), 3u);
    // 10 Jun 2025 is a Tuesday. The first window is titled by the day the range begins, not by
    // that week's Monday.
    EXPECT_EQ(work.windows[0].title, "Calendar: Work" + kDot + "week of 10 Jun 2025");
    EXPECT_EQ(work.windows[0].text, "Tue 10 Jun 2025 12:00" + kDot + "Just in");
    // The id is the group key followed by year and week number, 2026 week 24 here.
    EXPECT_EQ(work.windows[1].id, "calendar://1/202624");
    EXPECT_EQ(work.windows[1].title, "Calendar: Work" + kDot + "week of 8 Jun 2026");
    // One line per occurrence, joined by newlines: date and time, then an en-dash end time when
    // there is one, then title, "at" location, and notes.
    EXPECT_EQ(work.windows[1].text, "Mon 8 Jun 2026 09:30" + kDot + "Stand-up\nTue 9 Jun 2026 14:00" + kDash +
                                        "15:00" + kDot + "Dentist" + kDot + "at Main Street Clinic" + kDot +
                                        "Bring the forms");
    EXPECT_EQ(work.windows[2].text, "Thu 10 Dec 2026 12:00" + kDot + "Last in");
    const auto& home_group = (*groups)[1];
    EXPECT_EQ(home_group.key, "calendar://2");
    ASSERT_EQ(home_group.windows.size(), 1u);
    // All-day events show no clock time, only the date and "(all day)".
    EXPECT_EQ(home_group.windows[0].text, "Sat 13 Jun 2026 (all day)" + kDot + "Holiday");
}

TEST_F(CalendarReader, AnEventsHugeTextsAreCutOnceAndSharedByItsOccurrences) {
    const std::string ellipsis = "\xE2\x80\xA6";
    // Texts an invitation's sender wrote, far longer than anything shows.
    const std::string title = "  Planning " + std::string(20'000, 't');
    const std::string notes = std::string(30'000, 'n');
    const std::string place = std::string(5'000, 'p');
    const std::string calendar_name = std::string(5'000, 'c');
    // The same texts are read once from cached occurrences and once from a daily rule; both ways
    // must cut and share alike.
    for (const bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "from the occurrence cache" : "from the rule");
        fs::remove_all(home.path() / "Library");
        {
            CalendarDb db(group_path());
            const auto cal = db.add_calendar(calendar_name);
            const auto where = db.add_location(place);
            const auto id = db.add_event({.summary = title, .start = apple_at(2026, 6, 1, 9), .end = apple_at(2026, 6, 1, 10),
                                          .calendar_id = cal, .description = notes, .location_id = where});
            db.add_event({.summary = std::string(" Lunch "), .start = apple_at(2026, 6, 3, 12), .calendar_id = cal,
                          .description = std::string("at the corner"), .location_id = where});
            if (cached) {
                // Ten cached starts, one per day from 1 to 10 June, matching what the daily rule
                // would give.
                for (int day = 1; day <= 10; ++day) db.add_occurrence(id, apple_at(2026, 6, day, 9));
            } else {
                db.add_rule(id, std::int64_t{1});
            }
        }
        CalendarConnector c = connector();
        auto events = c.events(local(2026, 6, 1), local(2026, 6, 10, 23));
        ASSERT_TRUE(events.ok()) << events.error().display();
        // Ten daily "Planning" occurrences plus the single Lunch.
        ASSERT_EQ(events->size(), 11u);
        const CalEvent& first = (*events)[0];
        // "Planning " is 9 bytes plus kShownTitleBytes - 10 letters, so kShownTitleBytes - 1 bytes
        // are kept before the ellipsis.
        EXPECT_EQ(first.title.str(), "Planning " + std::string(calendar::kShownTitleBytes - 10, 't') + ellipsis);
        ASSERT_TRUE(first.notes && first.location);
        EXPECT_EQ(first.notes->str(), std::string(calendar::kShownNotesBytes - 1, 'n') + ellipsis);
        // Locations and calendar names use the title limit, not the notes limit.
        EXPECT_EQ(first.location->str(), std::string(calendar::kShownTitleBytes - 1, 'p') + ellipsis);
        EXPECT_EQ(first.calendar.str(), std::string(calendar::kShownTitleBytes - 1, 'c') + ellipsis);
        for (const CalEvent& e : *events) {
            SCOPED_TRACE(e.id);
            // Every occurrence holds its event's and its calendar's texts, not copies of them.
            EXPECT_TRUE(e.calendar.shares(first.calendar));
            EXPECT_TRUE(e.location->shares(*first.location));
            // Lunch has its own notes but the same location and calendar, so only those two are
            // checked for sharing.
            if (e.title == "Lunch") {
                EXPECT_EQ(e.notes->str(), "at the corner");
                continue;
            }
            EXPECT_TRUE(e.title.shares(first.title));
            EXPECT_TRUE(e.notes->shares(*first.notes));
        }
        // What the page receives is what was cut.
        const auto json = calendar::to_json(first);
        EXPECT_EQ(json["title"], first.title.str());
        EXPECT_EQ(json["notes"], first.notes->str());

        // The weekly windows hold the cut texts, each window cut to its 1,600 bytes.
        auto groups = c.collect(std::nullopt, nobody);
        ASSERT_TRUE(groups.ok()) << groups.error().display();
        ASSERT_EQ(groups->size(), 1u);
        ASSERT_GE((*groups)[0].windows.size(), 2u);
        for (const auto& w : (*groups)[0].windows) {
            EXPECT_EQ(w.title.rfind("Calendar: " + first.calendar.str() + kDot + "week of ", 0), 0u) << w.title;
            EXPECT_LE(w.text.size(), 1599 + ellipsis.size());
            EXPECT_EQ(w.text.substr(w.text.size() - 3), ellipsis);
        }
        // Inside a window line the already-cut notes are cut again, to 199 bytes and an ellipsis,
        // before the next day's line begins.
        EXPECT_EQ((*groups)[0].windows[0].text.rfind("Mon 1 Jun 2026 09:00" + kDash + "10:00" + kDot + first.title.str() +
                                                         kDot + "at " + first.location->str() + kDot +
                                                         std::string(199, 'n') + ellipsis + "\nTue 2 Jun 2026",
                                                     0),
                  0u);
    }
}

// ---------------------------------------------------------------------------------------------
// Repeating events
// ---------------------------------------------------------------------------------------------

TEST_F(CalendarReader, TheOccurrenceCacheIsPreferredWhateverItsDateColumn) {
    // The cache's date column is found whatever its name among these three.
    for (const char* column : {"occurrence_start_date", "occurrence_date", "day"}) {
        SCOPED_TRACE(column);
        fs::remove_all(home.path() / "Library");
        CalendarLayout layout;
        layout.occurrence_date_column = column;
        {
            CalendarDb db(group_path(), layout);
            db.add_calendar(std::string("Work"));
            const auto weekly = db.add_event({.summary = std::string("Weekly"), .start = apple_at(2026, 6, 1, 9)});
            const auto ruled = db.add_event({.summary = std::string("Ruled"), .start = apple_at(2026, 6, 1, 10)});
            const auto hidden =
                db.add_event({.summary = std::string("Hidden"), .start = apple_at(2026, 6, 1, 11), .hidden = std::int64_t{1}});
            // The first cached start equals the event's own start; it must still be listed only
            // once.
            db.add_occurrence(weekly, apple_at(2026, 6, 1, 9));
            db.add_occurrence(weekly, apple_at(2026, 6, 8, 9));
            db.add_occurrence(weekly, apple_at(2026, 6, 15, 9));
            // Cache rows with a date that is not a time, a NULL event, an unknown event (999), or
            // a hidden event's id are all dropped.
            db.add_occurrence(weekly, std::string("not a time"));
            db.add_occurrence(kNull, apple_at(2026, 6, 8, 9));
            db.add_occurrence(std::int64_t{999}, apple_at(2026, 6, 8, 9));
            db.add_occurrence(hidden, apple_at(2026, 6, 8, 11));
            // The cache holds something near the window, so this rule is never read.
            db.add_rule(ruled, std::int64_t{1});
        }
        CalendarConnector c = connector();
        // The window ends at 00:00 on 14 June, so the cached 15 June start falls outside it.
        auto events = c.events(local(2026, 6, 1), local(2026, 6, 14));
        ASSERT_TRUE(events.ok());
        EXPECT_EQ(starts(*events), (std::vector<std::int64_t>{local(2026, 6, 1, 9), local(2026, 6, 1, 10),
                                                              local(2026, 6, 8, 9)}));
    }
}

// The only cached start is 30 May 09:00, two days before the window's 00:00 on 1 June, so the
// cache is ignored and the daily rule fills the window.
TEST_F(CalendarReader, ACacheWithNothingNearTheWindowGivesWayToTheRules) {
    {
        CalendarDb db(group_path());
        db.add_calendar(std::string("Work"));
        const auto daily = db.add_event({.summary = std::string("Daily"), .start = apple_at(2026, 5, 1, 9)});
        // Two days before the window: beyond the day of margin.
        db.add_occurrence(daily, apple_at(2026, 5, 30, 9));
        db.add_rule(daily, std::int64_t{1});
    }
    CalendarConnector c = connector();
    auto events = c.events(local(2026, 6, 1), local(2026, 6, 3, 23));
    ASSERT_TRUE(events.ok());
    EXPECT_EQ(starts(*events), (std::vector<std::int64_t>{local(2026, 6, 1, 9), local(2026, 6, 2, 9),
                                                          local(2026, 6, 3, 9)}));
}

// Cached floating starts are converted like event starts: the stored UTC reading of 09:00 becomes
// 09:00 Berlin time.
TEST_F(CalendarReader, FloatingCachedOccurrencesKeepTheirClockTime) {
    if (!zone_installed("Europe/Berlin")) GTEST_SKIP() << "Europe/Berlin not installed";
    ZoneScope berlin("Europe/Berlin");
    {
        CalendarDb db(group_path());
        db.add_calendar(std::string("Home"));
        const auto e = db.add_event({.summary = std::string("Yoga"), .start = floating_at(2026, 6, 1, 9),
                                     .start_tz = std::string("_float")});
        db.add_occurrence(e, floating_at(2026, 6, 8, 9));
    }
    CalendarConnector c = connector();
    auto events = c.events(local(2026, 6, 1), local(2026, 6, 14));
    ASSERT_TRUE(events.ok());
    EXPECT_EQ(starts(*events), (std::vector<std::int64_t>{local(2026, 6, 1, 9), local(2026, 6, 8, 9)}));
}

// Thirty expected starts, one for each day of June 2026 at the given local hour.
std::vector<std::int64_t> every_day_of_june_at(int hour) {
    std::vector<std::int64_t> days;
    for (int d = 1; d <= 30; ++d) days.push_back(local(2026, 6, d, hour));
    return days;
}

TEST_F(CalendarReader, RulesExpandedInTheWindow) {
    const std::int64_t from = local(2026, 6, 1);
    const std::int64_t to = local(2026, 6, 30, 23, 59);
    // Value holds any SQLite type, so each rule field can be given a wrong type. kNull means a
    // NULL column, not a missing one.
    struct Case {
        const char* name;
        Value start;
        Value frequency, interval = kNull, count = kNull, end = kNull;
        std::vector<Value> exceptions = {};
        std::vector<std::int64_t> expected;
    };
    // Examples traced: weekly with count 3 from 18 May gives 18 and 25 May and 1 June, so only 1
    // June is inside the window. Monthly from 30 January keeps the 30th, giving 30 June. The
    // exception at 00:00 on 8 June removes that day's 09:00 occurrence. The 10 June exception
    // matches no occurrence, and the blob exception is ignored.
    const Case cases[] = {
        {"weekly interval 2", apple_at(2026, 6, 2, 18), std::int64_t{2}, std::int64_t{2}, kNull, kNull, {},
         {local(2026, 6, 2, 18), local(2026, 6, 16, 18), local(2026, 6, 30, 18)}},
        {"interval 0 reads as 1", apple_at(2026, 6, 2, 18), std::int64_t{2}, std::int64_t{0}, kNull, kNull, {},
         {local(2026, 6, 2, 18), local(2026, 6, 9, 18), local(2026, 6, 16, 18), local(2026, 6, 23, 18),
          local(2026, 6, 30, 18)}},
        {"count 3 with two before the window", apple_at(2026, 5, 18, 9), std::int64_t{2}, kNull, std::int64_t{3},
         kNull, {}, {local(2026, 6, 1, 9)}},
        {"count 0 means no limit", apple_at(2026, 6, 20, 9), std::int64_t{2}, kNull, std::int64_t{0}, kNull, {},
         {local(2026, 6, 20, 9), local(2026, 6, 27, 9)}},
        {"end equal to an occurrence includes it", apple_at(2026, 6, 1, 9), std::int64_t{2}, kNull, kNull,
         apple_at(2026, 6, 15, 9), {}, {local(2026, 6, 1, 9), local(2026, 6, 8, 9), local(2026, 6, 15, 9)}},
        {"end beyond the window is cut there", apple_at(2026, 6, 22, 9), std::int64_t{2}, kNull, kNull,
         apple_at(2027, 1, 1), {}, {local(2026, 6, 22, 9), local(2026, 6, 29, 9)}},
        {"end that is not a time is none", apple_at(2026, 6, 22, 9), std::int64_t{2}, kNull, kNull,
         std::string("soon"), {}, {local(2026, 6, 22, 9), local(2026, 6, 29, 9)}},
        {"exceptions remove their local date only", apple_at(2026, 6, 1, 9), std::int64_t{2}, kNull, kNull, kNull,
         {apple_at(2026, 6, 8, 0), apple_at(2026, 6, 10, 9), Blob{"x"}},
         {local(2026, 6, 1, 9), local(2026, 6, 15, 9), local(2026, 6, 22, 9), local(2026, 6, 29, 9)}},
        {"frequency 5 adds nothing", apple_at(2026, 6, 2, 9), std::int64_t{5}, kNull, kNull, kNull, {},
         {local(2026, 6, 2, 9)}},
        {"frequency null adds nothing", apple_at(2026, 6, 2, 9), kNull, kNull, kNull, kNull, {}, {local(2026, 6, 2, 9)}},
        {"frequency that is text skips the rule", apple_at(2026, 6, 2, 9), std::string("daily"), kNull, kNull, kNull,
         {}, {local(2026, 6, 2, 9)}},
        {"monthly from a start before the window", apple_at(2026, 1, 30, 9), std::int64_t{3}, kNull, kNull, kNull, {},
         {local(2026, 6, 30, 9)}},
        {"5,000 days before the window still fills it", apple_at(2012, 9, 22, 9), std::int64_t{1}, kNull, kNull,
         kNull, {}, every_day_of_june_at(9)},
        {"4,999 days before the window fills it", apple_at(2012, 9, 23, 9), std::int64_t{1}, kNull, kNull, kNull, {},
         every_day_of_june_at(9)},
        {"largest interval", apple_at(2026, 6, 3, 9), std::int64_t{1}, kMax, kNull, kNull, {}, {local(2026, 6, 3, 9)}},
        {"smallest count means no limit", apple_at(2026, 6, 3, 9), std::int64_t{2}, kNull, kMin, kNull, {},
         {local(2026, 6, 3, 9), local(2026, 6, 10, 9), local(2026, 6, 17, 9), local(2026, 6, 24, 9)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home.path() / "Library");
        {
            CalendarDb db(group_path());
            db.add_calendar(std::string("Work"));
            const auto e = db.add_event({.summary = std::string("Repeat"), .start = c.start});
            // Missing arguments of add_rule leave interval, count and end NULL.
            db.add_rule(e, c.frequency, c.interval, c.count, c.end);
            for (const auto& x : c.exceptions) db.add_exception(e, x);
        }
        CalendarConnector reader = connector();
        auto events = reader.events(from, to);
        ASSERT_TRUE(events.ok()) << events.error().display();
        EXPECT_EQ(starts(*events), c.expected);
        // The first occurrence, listed by both the event and its rule, comes once.
        for (std::size_t i = 1; i < events->size(); ++i) EXPECT_NE((*events)[i].id, (*events)[i - 1].id);
    }
}

// A Recurrence table with only owner and frequency columns, and no exception table, still expands.
// Missing interval, count and end read as 1, none and none.
TEST_F(CalendarReader, ReducedRepeatTables) {
    CalendarLayout layout;
    layout.occurrence_date_column.clear();
    layout.recurrence_interval = layout.recurrence_count = layout.recurrence_end_date = false;
    layout.exception_table = false;
    {
        CalendarDb db(group_path(), layout);
        db.add_calendar(std::string("Work"));
        const auto e = db.add_event({.summary = std::string("Daily"), .start = apple_at(2026, 6, 1, 9)});
        db.add_rule(e, std::int64_t{1});
    }
    CalendarConnector c = connector();
    // The window ends at 00:00 on 4 June, so that day's 09:00 is left out.
    auto events = c.events(local(2026, 6, 1), local(2026, 6, 4));
    ASSERT_TRUE(events.ok()) << events.error().display();
    EXPECT_EQ(starts(*events), (std::vector<std::int64_t>{local(2026, 6, 1, 9), local(2026, 6, 2, 9),
                                                          local(2026, 6, 3, 9)}));
}

TEST_F(CalendarReader, LogsSayWhereRepeatsCameFrom) {
    testing_support::LogCapture log("vantel_lib::calendar");
    {
        CalendarDb db(group_path());
        db.add_calendar(std::string("Work"));
        const auto e = db.add_event({.summary = std::string("Daily"), .start = apple_at(2026, 6, 1, 9)});
        // Every rule has count 1, so together with the NULL-frequency rule, which adds nothing,
        // the event yields one occurrence. That is the 1 in the second log line.
        for (int i = 0; i < 4; ++i) db.add_rule(e, std::int64_t{1}, kNull, std::int64_t{1});
        for (int i = 0; i < 11; ++i) db.add_rule(e, std::int64_t{2}, kNull, std::int64_t{1});
        db.add_rule(e, kNull);
    }
    CalendarConnector c = connector();
    ASSERT_TRUE(c.events(local(2026, 6, 1), local(2026, 6, 30)).ok());
    // The tally keys are frequencies, with NULL shown as -1.
    EXPECT_TRUE(log.has("info calendar: repeats from recurrence rules (frequencies {-1: 1, 1: 4, 2: 11})"));
    EXPECT_TRUE(log.has("info calendar: 1 occurrences between 2026-06-01 and 2026-06-30"));

    // A frequency that is not a number spoils the count, not the rules.
    {
        SqliteFile db(group_path());
        // A text frequency leaves the tally empty while events still succeeds.
        db.exec("DELETE FROM Recurrence; INSERT INTO Recurrence (owner_id, frequency) VALUES (1, 'weekly');");
    }
    ASSERT_TRUE(c.events(local(2026, 6, 1), local(2026, 6, 30)).ok());
    EXPECT_TRUE(log.has("info calendar: repeats from recurrence rules (frequencies {})"));
}

TEST_F(CalendarReader, WithoutEitherRepeatTableEventsAreListedOnce) {
    testing_support::LogCapture log("vantel_lib::calendar");
    const struct {
        const char* name;
        CalendarLayout layout;
        const char* extra_sql;
    } cases[] = {
        {"neither table", [] { CalendarLayout l; l.occurrence_date_column.clear(); l.recurrence_table = false; return l; }(),
         ""},
        {"tables without the columns needed",
         [] { CalendarLayout l; l.occurrence_date_column.clear(); l.recurrence_table = false; return l; }(),
         "CREATE TABLE OccurrenceCache (event_id INTEGER, start INTEGER);"
         "CREATE TABLE Recurrence (owner_id INTEGER, freq INTEGER);"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home.path() / "Library");
        {
            CalendarDb db(group_path(), c.layout);
            db.exec(c.extra_sql);
            db.add_calendar(std::string("Work"));
            db.add_event({.summary = std::string("Once"), .start = apple_at(2026, 6, 2, 9)});
        }
        CalendarConnector reader = connector();
        auto events = reader.events(local(2026, 6, 1), local(2026, 6, 30));
        ASSERT_TRUE(events.ok());
        EXPECT_EQ(starts(*events), std::vector<std::int64_t>{local(2026, 6, 2, 9)});
        // The warning is logged whenever both sources are unusable, and the event is still listed
        // at its own start.
        EXPECT_TRUE(log.has("warning calendar: no occurrence cache or recurrence table; repeating events are listed once"));
    }
}

// ---------------------------------------------------------------------------------------------
// Outside values, read-only access and locks
// ---------------------------------------------------------------------------------------------

TEST_F(CalendarReader, ExtremeValuesNeverFailTheRead) {
    const double inf = std::numeric_limits<double>::infinity();
    // kMax - 978,307,200 lands exactly on kMax once the epoch offset is added. The reals near
    // 9.22e18 sit at the edge of int64 when converted, and NaN and the infinities have no integer
    // value.
    const std::vector<Value> extremes = {kMin, kMax, std::int64_t{kMax - 978'307'200}, 1e300, -1e300, std::nan(""),
                                         inf, -inf, 9.2233720368547e18, -9.2233720368547e18};
    {
        CalendarDb db(group_path());
        db.add_calendar(std::string("Work"));
        std::int64_t n = 0;
        for (const auto& start : extremes) {
            for (const auto& end : extremes) {
                // Every start is paired with every end. Odd-numbered events are floating, so the
                // zone conversion also meets the extremes.
                const auto e = db.add_event({.summary = std::string("E") + std::to_string(++n), .start = start,
                                             .end = end, .start_tz = n % 2 ? Value(std::string("_float")) : kNull,
                                             .last_modified = end});
                // The frequencies 1 to 4 come in turn, the interval is kMax or kMin, every fifth
                // rule has count kMax, and each rule's end equals the event's start.
                db.add_rule(e, std::int64_t{n % 4 + 1}, n % 3 ? Value(kMax) : Value(kMin), n % 5 ? kNull : Value(kMax),
                            start);
                db.add_exception(e, end);
            }
        }
    }
    CalendarConnector c = connector();
    // Reversed and empty windows are included, and none may fail.
    for (const auto& [from, to] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {kMin, kMax}, {kMax, kMin}, {0, kMax}, {kMin, 0}, {kMax, kMax}, {kMin, kMin}}) {
        auto events = c.events(from, to);
        ASSERT_TRUE(events.ok()) << events.error().display();
        for (const auto& e : *events) {
            if (e.end) {
                // The one rule every listed event keeps: an end is never before its start.
                EXPECT_GE(*e.end, e.start);
            }
        }
    }
    // collect derives its range from the clock, so the clock is set to both extremes and to zero.
    for (std::int64_t now_ms : {kMax, kMin, std::int64_t{0}}) {
        clocks::FakeClock extreme(now_ms);
        clocks::ScopedOverride pinned(extreme);
        EXPECT_TRUE(c.collect(std::nullopt, nobody).ok());
    }
    EXPECT_TRUE(c.cursor().ok());
}

TEST_F(CalendarReader, NothingIsEverWritten) {
    {
        CalendarDb db(group_path());
        db.add_calendar(std::string("Work"));
        const auto e = db.add_event({.summary = std::string("Daily"), .start = apple_at(2026, 6, 1, 9)});
        db.add_rule(e, std::int64_t{1});
        db.add_occurrence(e, apple_at(2026, 6, 2, 9));
    }
    // Bytes are compared whole, and the folder listing catches any extra file, such as a journal,
    // that opening could leave behind.
    const std::string before = read_bytes(group_path());
    const auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(group_path().parent_path())) names.push_back(entry.path().string());
        return names;
    };
    const auto files_before = listing();
    CalendarConnector c = connector();
    EXPECT_TRUE(c.check().ok());
    EXPECT_TRUE(c.cursor().ok());
    EXPECT_TRUE(c.watch().has_value());
    EXPECT_TRUE(c.events(kMin, kMax).ok());
    EXPECT_TRUE(c.collect(std::nullopt, nobody).ok());
    EXPECT_EQ(read_bytes(group_path()), before);
    EXPECT_EQ(listing(), files_before);
}

// Holds an exclusive lock on a database file until released.
class ExclusiveLock {
public:
    explicit ExclusiveLock(const fs::path& file) {
        sqlite3_open(file.c_str(), &db_);
        sqlite3_exec(db_, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr);
    }
    void release() {
        // db_ set to null marks the lock as released, so calling release again, as the destructor
        // does, is harmless.
        if (db_ == nullptr) return;
        sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }
    ~ExclusiveLock() { release(); }

private:
    sqlite3* db_ = nullptr;
};

TEST_F(CalendarReader, ALockedFileIsReadOnceFreedOrFailsAfterFiveSeconds) {
    {
        CalendarDb db(group_path());
        db.add_calendar(std::string("Work"));
        db.add_event({.summary = std::string("Dentist"), .start = apple_at(2026, 6, 9, 14)});
    }
    CalendarConnector c = connector();
    {
        ExclusiveLock lock(group_path());
        // Another thread frees the lock after one second while the reader is still waiting on it.
        // The read must then succeed rather than fail on the first refusal.
        auto released = std::async(std::launch::async, [&] {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            lock.release();
        });
        auto events = c.events(kMin, kMax);
        // Waits for the thread before asserting, so the lock is not destroyed while the thread
        // still uses it.
        released.get();
        ASSERT_TRUE(events.ok()) << events.error().display();
        EXPECT_EQ(titles(*events), std::vector<std::string>{"Dentist"});
    }
    {
        ExclusiveLock lock(group_path());
        // This lock is held until the end of the block, so the reader's wait runs out and SQLite's
        // locked error is returned with the "database: " prefix.
        auto events = c.events(kMin, kMax);
        ASSERT_FALSE(events.ok());
        EXPECT_EQ(events.error().display(), "database: database is locked");
    }
}

}  // namespace
