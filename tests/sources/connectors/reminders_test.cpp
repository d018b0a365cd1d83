// The Reminders reader over real store databases in a temporary home folder.
#include "calendar.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clocks.hpp"
#include "connectors/people.hpp"
#include "connectors/reader_test_support.hpp"
#include "support/app_dbs.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "support/tz.hpp"

namespace {

namespace fs = std::filesystem;
using calendar::CalReminder;
using calendar::RemindersConnector;
using testing_support::apple_seconds;
using testing_support::Blob;
using testing_support::kNull;
using testing_support::local;
using testing_support::RemindersDb;
using testing_support::RemindersLayout;
using testing_support::SqliteFile;
using testing_support::Value;
using ZoneScope = testing_support::ScopedTz;

// Used only to show that the two store markers overflow when added.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// Stored due and completion values come back with this added, as in n + kOffset.
constexpr std::int64_t kOffset = 978'307'200;
const std::string kNoData = "Reminders has no data on this computer yet.";
const std::string kFullDiskAccess =
    "Quillet can't open the Reminders database: your user account isn't allowed to read it. Check the file's "
    "permissions, then press Connect again.";
// Separators and the ellipsis that the expected window titles, window texts and cut strings are
// built from.
const std::string kDot = " \xC2\xB7 ";
const std::string kDash = " \xE2\x80\x94 ";
const std::string kEllipsis = "\xE2\x80\xA6";
const std::string kUuid = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

using reader_test::read_bytes;

// Each test gets a temporary HOME, the UTC zone and a fake clock fixed at noon of one local day.
// nobody is an empty contacts lookup, passed where collect needs one.
class Reminders : public ::testing::Test {
protected:
    testing_support::TempDir home;
    testing_support::ScopedEnv home_env{"HOME", home.path().c_str()};
    ZoneScope zone{"UTC"};
    clocks::FakeClock clock{local(2026, 6, 10, 12) * 1000};
    clocks::ScopedOverride clock_override{clock};
    people::People nobody;

    fs::path folder() const { return RemindersDb::folder(home.path()); }
    // A new connector is built for each call, resolving its folder from HOME at that moment, so
    // every call rereads the folder.
    static RemindersConnector connector() { return RemindersConnector(RemindersConnector::default_folder()); }

    // On failure the error is recorded and an empty vector returned, so the size assertions that
    // follow fail rather than crash.
    std::vector<CalReminder> all() {
        auto r = connector().all();
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
        return r.ok() ? *r : std::vector<CalReminder>{};
    }
    std::vector<connectors::Group> collect() {
        auto c = connector();
        auto groups = c.collect(std::nullopt, nobody);
        EXPECT_TRUE(groups.ok()) << (groups.ok() ? "" : groups.error().display());
        return groups.ok() ? *groups : std::vector<connectors::Group>{};
    }
};

// Ids take the store's index in name order before the row key: Data-A.sqlite is store 0 and
// Data-B.sqlite is store 1, which gives "0-1" and "1-1". A reminder with no list gets the list key
// "<store>-0".
TEST_F(Reminders, StoresAreTheDataFilesOfTheFolder) {
    auto c = connector();
    EXPECT_EQ(c.id(), "reminders");
    EXPECT_EQ(c.name(), "Reminders");
    EXPECT_EQ(c.watch(), (connectors::WatchSpec{folder(), "Data-"}));
    // The folder is still missing here; an empty folder below gives the same message.
    EXPECT_EQ(c.check().error().display(), kNoData);

    fs::create_directories(folder());
    EXPECT_EQ(c.check().error().display(), kNoData);
    EXPECT_EQ(c.cursor().error().display(), kNoData);
    EXPECT_EQ(c.collect(std::nullopt, nobody).error().display(), kNoData);

    {
        RemindersDb b(home.path(), "Data-B.sqlite");
        b.add_reminder({.pk = std::int64_t{1}, .title = std::string("From B")});
        RemindersDb a(home.path(), "Data-A.sqlite");
        a.add_reminder({.pk = std::int64_t{1}, .title = std::string("From A")});
    }
    // Sidecar files, names without the Data- prefix, and other extensions are all excluded from
    // the store list.
    for (const char* name : {"Data-A.sqlite-wal", "Data-B.sqlite-shm", "Other.sqlite", "Data-C.txt", "Data-D.sqlitex"}) {
        std::ofstream(folder() / name) << "not a store";
    }
    auto stores = c.databases();
    ASSERT_TRUE(stores.ok());
    EXPECT_EQ(*stores, (std::vector<fs::path>{folder() / "Data-A.sqlite", folder() / "Data-B.sqlite"}));
    EXPECT_TRUE(c.check().ok());
    const auto reminders = all();
    ASSERT_EQ(reminders.size(), 2u);
    EXPECT_EQ(reminders[0].id, "0-1");
    EXPECT_EQ(reminders[0].title, "From A");
    EXPECT_EQ(reminders[1].id, "1-1");
    EXPECT_EQ(reminders[1].list_key, "1-0");
}

TEST_F(Reminders, FolderFailures) {
    // A connector built from an error has no watch spec, and every call returns that error.
    RemindersConnector without(error::Error::other("The home folder is unknown."));
    EXPECT_FALSE(without.watch().has_value());
    EXPECT_EQ(without.check().error().display(), "The home folder is unknown.");
    EXPECT_EQ(without.all().error().display(), "The home folder is unknown.");

    // A file where the folder should be: the listing fails, and not for its absence.
    fs::create_directories(folder().parent_path());
    // A file at the folder's path makes the listing fail, and the reader reports this as a
    // permissions error rather than missing data.
    std::ofstream(folder()) << "not a folder";
    EXPECT_EQ(connector().check().error().display(), kFullDiskAccess);
    EXPECT_EQ(connector().all().error().display(), kFullDiskAccess);
}

// A store that lacks a required table or column fails all, collect and check, even with a good
// store beside it. The message names the first missing table.column.
TEST_F(Reminders, LayoutAndRowFailuresFailEverything) {
    const struct {
        const char* name;
        const char* sql;
        std::string expected;
    } cases[] = {
        {"no reminders table", "CREATE TABLE ZREMCDBASELIST (Z_PK INTEGER PRIMARY KEY, ZNAME VARCHAR);",
         "Reminders's database layout changed (ZREMCDREMINDER.Z_PK is missing); Quillet needs an update"},
        {"no ZCOMPLETED", "CREATE TABLE ZREMCDREMINDER (Z_PK INTEGER PRIMARY KEY, ZTITLE VARCHAR);",
         "Reminders's database layout changed (ZREMCDREMINDER.ZCOMPLETED is missing); Quillet needs an update"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the stores written by the previous case.
        fs::remove_all(home.path() / "Library");
        {
            // A good store first: one bad store still fails the whole read.
            RemindersDb good(home.path(), "Data-A.sqlite");
            good.add_reminder({.title = std::string("Fine")});
            // Data-B.sqlite gets only the table in the case's SQL, so it lacks the columns the
            // reader requires.
            SqliteFile(folder() / "Data-B.sqlite").exec(c.sql);
        }
        auto reader = connector();
        auto reminders = reader.all();
        ASSERT_FALSE(reminders.ok());
        EXPECT_EQ(reminders.error().display(), c.expected);
        EXPECT_EQ(reader.collect(std::nullopt, nobody).error().display(), c.expected);
        EXPECT_EQ(reader.check().error().display(), c.expected);
    }
}

// A row that cannot be read costs that reminder only, and a completion after tomorrow is no
// completion time: such a reminder is neither "done recently" for centuries nor dates its list.
TEST_F(Reminders, UnreadableRowsAndImpossibleCompletionsCostThemselvesOnly) {
    // The fake clock time in seconds, used for completion times relative to now.
    const std::int64_t now = clock.now_s();
    {
        RemindersDb good(home.path(), "Data-A.sqlite");
        good.add_list(std::string("Home"));
        good.add_reminder({.title = std::string("Fine"), .list = std::int64_t{1}});
        good.add_reminder({.title = std::string("Done yesterday"), .completed = std::int64_t{1},
                           .completion_date = apple_seconds(now - 86'400), .list = std::int64_t{1}});
        // A completion time after tomorrow is kept as a completed reminder, but without
        // completed_at, so it gets no "(at)" and stays out of the done-recently text.
        good.add_reminder({.title = std::string("Done in 2293"), .completed = std::int64_t{1},
                           .completion_date = std::numeric_limits<std::int64_t>::max(), .list = std::int64_t{1}});
        // The text flag makes this row unreadable, so it is missing from the titles below.
        good.add_reminder({.title = std::string("Flag of the wrong type"), .list = std::int64_t{1},
                           .flagged = std::string("yes")});
        // A hand-made store with a minimal layout: the blob title (x'41') drops row 1, and row 2
        // still reads as "Readable".
        SqliteFile(folder() / "Data-B.sqlite")
            .exec("CREATE TABLE ZREMCDREMINDER (Z_PK INTEGER PRIMARY KEY, ZTITLE, ZCOMPLETED INTEGER);"
                  "INSERT INTO ZREMCDREMINDER VALUES (1, x'41', 0);"
                  "INSERT INTO ZREMCDREMINDER VALUES (2, 'Readable', 0);");
    }
    auto reader = connector();
    ASSERT_TRUE(reader.check().ok());
    std::vector<std::string> titles;
    for (const auto& r : all()) titles.push_back(r.title + (r.completed_at ? " (at)" : ""));
    EXPECT_EQ(titles, (std::vector<std::string>{"Fine", "Done yesterday (at)", "Done in 2293", "Readable"}));

    const auto groups = collect();
    // The key is built from store 0 and list 1.
    const auto* home_list = reader_test::find(groups, "reminders://0-1");
    ASSERT_NE(home_list, nullptr);
    ASSERT_EQ(home_list->windows.size(), 2u);
    EXPECT_EQ(home_list->windows[1].text.find("Done in 2293"), std::string::npos);
    // Both windows take the list's time, which is the one plausible completion (yesterday) and not
    // the huge one.
    EXPECT_EQ(home_list->windows[0].ts, now - 86'400);
}

TEST_F(Reminders, RowsAreReadAsTheStoreSays) {
    // Base stored time; the expected values add kOffset to it.
    const std::int64_t n = 800'000'000;
    {
        RemindersDb db(home.path(), "Data-A.sqlite");
        const auto errands = db.add_list(std::string("Errands"));
        const auto unnamed = db.add_list(kNull);
        db.add_reminder({.title = std::string("  Call Rowan \n"), .notes = std::string("  about the lease "),
                         .due = n, .list = errands, .flagged = std::int64_t{1}, .priority = std::int64_t{1},
                         .ck_identifier = " " + kUuid + " "});
        // The due value is n scaled by 1e9 and still reads back as n + kOffset. Notes of
        // whitespace only become null, a list with a NULL name shows as "Reminders", stored
        // priority 5 becomes 2, and a lower-case identifier is kept as it is.
        db.add_reminder({.title = std::string("Nanoseconds"), .notes = std::string(" \n\t "),
                         .due = n * 1'000'000'000, .list = unnamed, .priority = std::int64_t{5},
                         .ck_identifier = std::string("6f9619ff-8b86-d011-b42d-00c04fc964ff")});
        // The fractional due value of n + 0.9 reads back as n + kOffset. List 77 does not exist,
        // so the list shows as "Reminders" with key "0-77". Priority 9 becomes 1, and an
        // identifier without hyphens gives no appleId.
        db.add_reminder({.title = std::string("Real"), .due = n + 0.9, .list = std::int64_t{77},
                         .priority = std::int64_t{9}, .ck_identifier = std::string("6F9619FF8B86D011B42D00C04FC964FF")});
        // The non-hex G in the identifier gives no appleId, and having no list gives list key
        // "0-0".
        db.add_reminder({.title = std::string("Done"), .completed = std::int64_t{1}, .completion_date = n,
                         .priority = std::int64_t{0}, .ck_identifier = std::string("6F9619FF-8B86-D011-B42D-00C04FC964FG")});
        db.add_reminder({.title = std::string("Done, no time"), .completed = std::int64_t{1}});
        // A completion time without the completed flag leaves the reminder open, with no
        // completed_at.
        db.add_reminder({.title = std::string("Open with a completion time"), .completion_date = n});
        // A NULL completed value reads as open, and priority 11 reads as 0.
        db.add_reminder({.title = std::string("Null completed"), .completed = kNull, .priority = std::int64_t{11}});
        // Blank and NULL titles, and the row marked for deletion, are left out of the titles
        // below; the row with a text due date stays, with no due.
        db.add_reminder({.title = std::string("   ")});
        db.add_reminder({.title = std::string("\t\n")});
        db.add_reminder({.title = kNull});
        db.add_reminder({.title = std::string("Deleted"), .marked_for_deletion = std::int64_t{1}});
        db.add_reminder({.title = std::string("Kept"), .marked_for_deletion = std::int64_t{0}});
        db.add_reminder({.title = std::string("Text due"), .due = std::string("tomorrow")});
    }
    const auto r = all();
    std::vector<std::string> titles;
    for (const auto& x : r) titles.push_back(x.title);
    ASSERT_EQ(titles, (std::vector<std::string>{"Call Rowan", "Nanoseconds", "Real", "Done", "Done, no time",
                                               "Open with a completion time", "Null completed", "Kept", "Text due"}));

    // The full JSON shape of one reminder, with its keys in order.
    EXPECT_EQ(calendar::to_json(r[0]).dump(),
              R"({"id":"0-1","title":"Call Rowan","notes":"about the lease","due":)" + std::to_string(n + kOffset) +
                  R"(,"allDay":false,"completed":false,"completedAt":null,"flagged":true,"priority":3,)"
                  R"("list":"Errands","appleId":"x-apple-reminder://)" + kUuid + R"("})");
    EXPECT_EQ(r[0].list_key, "0-1");
    EXPECT_EQ(r[1].due, n + kOffset);
    EXPECT_EQ(r[1].notes, std::nullopt);
    EXPECT_EQ(r[1].priority, 2);
    EXPECT_EQ(r[1].list, "Reminders");
    EXPECT_EQ(r[1].apple_id, "x-apple-reminder://6f9619ff-8b86-d011-b42d-00c04fc964ff");
    EXPECT_EQ(r[2].due, n + kOffset);
    EXPECT_EQ(r[2].priority, 1);
    EXPECT_EQ(r[2].list, "Reminders");
    EXPECT_EQ(r[2].list_key, "0-77");
    EXPECT_EQ(r[2].apple_id, std::nullopt);
    EXPECT_TRUE(r[3].completed);
    EXPECT_EQ(r[3].completed_at, n + kOffset);
    EXPECT_EQ(r[3].priority, 0);
    EXPECT_EQ(r[3].apple_id, std::nullopt);
    EXPECT_EQ(r[3].list_key, "0-0");
    EXPECT_EQ(r[4].completed_at, std::nullopt);
    EXPECT_FALSE(r[5].completed);
    EXPECT_EQ(r[5].completed_at, std::nullopt);
    EXPECT_FALSE(r[6].completed);
    EXPECT_EQ(r[6].priority, 0);
    EXPECT_EQ(r[8].due, std::nullopt);
}

TEST_F(Reminders, AllDayDueTimesAreWallClockReadings) {
    if (!fs::exists("/usr/share/zoneinfo/America/New_York")) GTEST_SKIP() << "America/New_York not installed";
    {
        RemindersDb db(home.path(), "Data-A.sqlite");
        // Midnight of 9 June 2026 as a reading.
        db.add_reminder({.title = std::string("All day"), .due = apple_seconds(1780963200), .all_day = std::int64_t{1}});
        db.add_reminder({.title = std::string("Timed"), .due = apple_seconds(1780963200), .all_day = std::int64_t{0}});
    }
    // The zone changes after the store is written and before the read, so only how the reading is
    // interpreted depends on it.
    ZoneScope new_york("America/New_York");
    const auto r = all();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(r[0].all_day);
    // The all-day due is read as midnight on the wall clock of the current zone, while the timed
    // due keeps its absolute time.
    EXPECT_EQ(r[0].due, local(2026, 6, 9));
    EXPECT_EQ(r[1].due, 1780963200);
}

TEST_F(Reminders, MissingOptionalColumnsAndTables) {
    RemindersLayout bare;
    // Every optional column and the list table are turned off, so the defaults in the JSON below
    // come from the reader.
    bare.notes = bare.due_date = bare.completion_date = bare.list = bare.all_day = bare.flagged = bare.priority =
        bare.ck_identifier = bare.marked_for_deletion = bare.last_modified = false;
    bare.base_list_table = false;
    {
        RemindersDb db(home.path(), "Data-A.sqlite", bare);
        db.add_reminder({.title = std::string("Plain")});
        db.add_reminder({.title = std::string("Done"), .completed = std::int64_t{1}});
    }
    const auto r = all();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(calendar::to_json(r[0]).dump(),
              R"({"id":"0-1","title":"Plain","notes":null,"due":null,"allDay":false,"completed":false,)"
              R"("completedAt":null,"flagged":false,"priority":0,"list":"Reminders","appleId":null})");
    // The marker expected here is the largest key times 1000003, plus the row count, plus the
    // completed count, plus the latest modified time. With no modified column, two rows and one of
    // them done, that is 2 * 1000003 + 2 + 1.
    EXPECT_EQ(connector().cursor().value(), 2 * 1000003 + 2 + 1);
}

TEST_F(Reminders, TheMarkerMovesWithEveryChangeAndWraps) {
    RemindersDb a(home.path(), "Data-A.sqlite");
    auto c = connector();
    // A store with no reminders gives 0.
    EXPECT_EQ(c.cursor().value(), 0);

    // The fractional time 700000000.5 enters the marker as 700000000, and the NULL completed of
    // the second row counts as not done.
    const auto first = a.add_reminder({.title = std::string("One"), .last_modified = 700'000'000.5});
    a.add_reminder({.title = std::string("Two"), .completed = kNull, .last_modified = std::int64_t{600'000'000}});
    EXPECT_EQ(c.cursor().value(), 2 * 1000003 + 2 + 0 + 700'000'000);

    a.run("UPDATE ZREMCDREMINDER SET ZCOMPLETED = 1 WHERE Z_PK = ?1", {first});
    EXPECT_EQ(c.cursor().value(), 2 * 1000003 + 2 + 1 + 700'000'000);

    a.run("UPDATE ZREMCDREMINDER SET ZLASTMODIFIEDDATE = 700000100 WHERE Z_PK = ?1", {first});
    EXPECT_EQ(c.cursor().value(), 2 * 1000003 + 2 + 1 + 700'000'100);

    // Two stores whose markers add up past the largest 64-bit value wrap around.
    RemindersDb b(home.path(), "Data-B.sqlite");
    const std::int64_t big_pk = 9'000'000'000'000;
    b.add_reminder({.pk = big_pk, .title = std::string("Far"), .completed = std::int64_t{1}});
    b.run("UPDATE ZREMCDREMINDER SET ZLASTMODIFIEDDATE = 5 WHERE Z_PK = ?1", {big_pk});
    a.add_reminder({.pk = big_pk, .title = std::string("Far too")});
    const std::uint64_t marker_a = static_cast<std::uint64_t>(big_pk * 1000003 + 3 + 1 + 700'000'100);
    const std::uint64_t marker_b = static_cast<std::uint64_t>(big_pk * 1000003 + 1 + 1 + 5);
    // The check adds the two markers as doubles so it does not itself overflow. The expected
    // cursor is their unsigned sum converted back, which wraps modulo 2^64.
    ASSERT_GT(marker_a + 0.0 + marker_b, static_cast<double>(kMax));
    EXPECT_EQ(c.cursor().value(), static_cast<std::int64_t>(marker_a + marker_b));
}

TEST_F(Reminders, OneOpenAndOneDoneWindowPerList) {
    const std::int64_t now = clock.now_s();
    {
        RemindersDb db(home.path(), "Data-A.sqlite");
        // Ten lists are created, but only 2, 3, 4, 5 and 10 hold reminders, so only those five
        // become groups.
        for (int i = 1; i <= 10; ++i) db.add_list("List " + std::to_string(i));
        db.add_reminder({.title = std::string("Buy milk"), .due = apple_seconds(local(2026, 6, 12, 9)),
                         .list = std::int64_t{2}, .priority = std::int64_t{1}});
        db.add_reminder({.title = std::string("Call Rowan"),
                         .notes = std::string("about\n\nthe   lease"), .list = std::int64_t{2}});
        db.add_reminder({.title = std::string("Renew passport"), .due = apple_seconds(local(2026, 5, 30)),
                         .completed = std::int64_t{1}, .completion_date = apple_seconds(local(2026, 6, 1, 18)),
                         .list = std::int64_t{2}});
        // 7,776,000 seconds is 90 days. A completion exactly that long ago still counts as recent,
        // and one a second older does not.
        db.add_reminder({.title = std::string("Exactly 90 days ago"), .completed = std::int64_t{1},
                         .completion_date = apple_seconds(now - 7'776'000), .list = std::int64_t{2}});
        db.add_reminder({.title = std::string("Long ago"), .completed = std::int64_t{1},
                         .completion_date = apple_seconds(now - 7'776'001), .list = std::int64_t{2}});
        // List 10 sorts before list 2 by its key's text; its only reminder is old.
        db.add_reminder({.title = std::string("Old"), .completed = std::int64_t{1},
                         .completion_date = apple_seconds(now - 91 * 86400), .list = std::int64_t{10}});
        // Due far ahead: the list's time stops at now.
        db.add_reminder({.title = std::string("Someday"), .due = apple_seconds(local(2030, 1, 1)), .list = std::int64_t{3}});
        // No time at all: the windows take now.
        db.add_reminder({.title = std::string("Whenever"), .list = std::int64_t{4}});
        // Past due and done: the later of the two.
        db.add_reminder({.title = std::string("Overdue"), .due = apple_seconds(local(2026, 5, 1, 9)),
                         .list = std::int64_t{5}});
        db.add_reminder({.title = std::string("Finished"), .completed = std::int64_t{1},
                         .completion_date = apple_seconds(local(2026, 4, 1, 9)), .list = std::int64_t{5}});
    }
    const auto groups = collect();
    ASSERT_EQ(groups.size(), 5u);
    // Keys sort as text, so "0-10" comes before "0-2". List 10's only reminder is older than 90
    // days, so its group has no windows.
    EXPECT_EQ(groups[0].key, "reminders://0-10");
    EXPECT_TRUE(groups[0].windows.empty());

    const auto& two = groups[1];
    EXPECT_EQ(two.key, "reminders://0-2");
    ASSERT_EQ(two.windows.size(), 2u);
    EXPECT_EQ(two.windows[0].id, "reminders://0-2/open");
    EXPECT_EQ(two.windows[0].title, "Reminders: List 2" + kDot + "open");
    // Notes are shown after a dash with runs of whitespace folded to one space.
    EXPECT_EQ(two.windows[0].text, "- [ ] Buy milk (due Fri 12 Jun 2026)\n- [ ] Call Rowan" + kDash + "about the lease");
    EXPECT_EQ(two.windows[0].count, 2u);
    EXPECT_EQ(two.windows[1].id, "reminders://0-2/done");
    EXPECT_EQ(two.windows[1].title, "Reminders: List 2" + kDot + "done recently");
    // "Long ago" is missing from the done text because it is one second past the 90-day limit.
    EXPECT_EQ(two.windows[1].text, "- [x] Renew passport (due Sat 30 May 2026) (done 1 Jun)\n"
                                   "- [x] Exactly 90 days ago (done 12 Mar)");
    EXPECT_EQ(two.windows[1].count, 2u);
    // A due time ahead counts as now.
    EXPECT_EQ(two.windows[0].ts, now);
    EXPECT_EQ(two.windows[1].ts, now);

    EXPECT_EQ(groups[2].windows[0].ts, now);
    EXPECT_EQ(groups[3].windows[0].ts, now);
    EXPECT_EQ(groups[3].windows[0].text, "- [ ] Whenever");
    // The latest of the past due times and the completion times; both windows share it.
    ASSERT_EQ(groups[4].windows.size(), 2u);
    // The overdue due time is later than the completion, so it becomes the list's time.
    EXPECT_EQ(groups[4].windows[0].ts, local(2026, 5, 1, 9));
    EXPECT_EQ(groups[4].windows[1].ts, local(2026, 5, 1, 9));

    auto c = connector();
    // The since argument does not change the result: collecting from 42 yields exactly the full
    // groups.
    EXPECT_EQ(c.collect(42, nobody).value(), groups);
}

TEST_F(Reminders, LongNotesAndLongListsAreCut) {
    {
        RemindersDb db(home.path(), "Data-A.sqlite");
        std::string notes;
        while (notes.size() < 170) notes += "\xC3\xA9 ";
        // The 101 inserts run in one transaction.
        db.begin();
        db.add_reminder({.title = std::string("Noted"), .notes = notes});
        for (int i = 0; i < 100; ++i) {
            db.add_reminder({.title = "A reminder with a fairly long title, number " + std::to_string(i)});
        }
        db.commit();
    }
    const auto groups = collect();
    ASSERT_EQ(groups.size(), 1u);
    const auto& open = groups[0].windows.at(0);
    EXPECT_EQ(open.count, 101u);
    // The open window's text is cut to at most 3199 bytes plus the ellipsis, while count still
    // reports all 101 reminders.
    EXPECT_LE(open.text.size(), 3199 + kEllipsis.size());
    EXPECT_EQ(open.text.substr(open.text.size() - kEllipsis.size()), kEllipsis);
    const std::string first_line = open.text.substr(0, open.text.find('\n'));
    const std::string prefix = "- [ ] Noted" + kDash;
    ASSERT_EQ(first_line.substr(0, prefix.size()), prefix);
    const std::string shown = first_line.substr(prefix.size());
    // Notes are cut to at most 159 bytes plus the ellipsis, and the run of spaces check shows
    // whitespace is folded before the cut.
    EXPECT_LE(shown.size(), 159 + kEllipsis.size());
    EXPECT_EQ(shown.substr(shown.size() - kEllipsis.size()), kEllipsis);
    EXPECT_EQ(shown.find("  "), std::string::npos);
}

TEST_F(Reminders, AListsHugeNameIsCutOnceAndSharedByItsReminders) {
    const std::string name = std::string(50'000, 'L');
    {
        RemindersDb db(home.path(), "Data-A.sqlite");
        db.begin();
        const auto list = db.add_list(name);
        // The leading spaces are trimmed before the title is cut, and the notes are cut to
        // kShownNotesBytes.
        db.add_reminder({.title = "  " + std::string(20'000, 'T'), .notes = std::string(20'000, 'N'), .list = list});
        for (int i = 0; i < 20; ++i) db.add_reminder({.title = "Reminder " + std::to_string(i), .list = list});
        db.add_reminder({.title = std::string("Without a list")});
        db.commit();
    }
    const auto reminders = all();
    ASSERT_EQ(reminders.size(), 22u);
    const std::string cut = std::string(calendar::kShownTitleBytes - 1, 'L') + kEllipsis;
    EXPECT_EQ(reminders[0].list.str(), cut);
    EXPECT_EQ(reminders[0].title, std::string(calendar::kShownTitleBytes - 1, 'T') + kEllipsis);
    EXPECT_EQ(reminders[0].notes, std::string(calendar::kShownNotesBytes - 1, 'N') + kEllipsis);
    for (std::size_t i = 1; i < 21; ++i) {
        SCOPED_TRACE(reminders[i].title);
        // All 21 reminders of the list share one cut name rather than each holding a copy.
        EXPECT_TRUE(reminders[i].list.shares(reminders[0].list));
    }
    EXPECT_EQ(reminders[21].list, "Reminders");
    EXPECT_EQ(calendar::to_json(reminders[0])["list"], cut);

    const auto groups = collect();
    // The reminder without a list forms its own group, whose key "0-0" sorts before "0-1".
    ASSERT_EQ(groups.size(), 2u);
    ASSERT_EQ(groups[1].key, "reminders://0-1");
    const auto& open = groups[1].windows.at(0);
    EXPECT_EQ(open.id, "reminders://0-1/open");
    EXPECT_EQ(open.title, "Reminders: " + cut + kDot + "open");
    EXPECT_EQ(open.count, 21u);
    EXPECT_LE(open.text.size(), 3199 + kEllipsis.size());
}

TEST_F(Reminders, NothingIsEverWritten) {
    {
        RemindersDb db(home.path(), "Data-A.sqlite");
        db.add_reminder({.title = std::string("Milk")});
    }
    // An empty shared-memory file sits beside the store before it is read.
    std::ofstream(folder() / "Data-A.sqlite-shm") << "";
    const std::string before = read_bytes(folder() / "Data-A.sqlite");
    auto c = connector();
    EXPECT_TRUE(c.check().ok());
    EXPECT_TRUE(c.cursor().ok());
    EXPECT_TRUE(c.all().ok());
    EXPECT_TRUE(c.collect(std::nullopt, nobody).ok());
    EXPECT_EQ(read_bytes(folder() / "Data-A.sqlite"), before);
    // After check, cursor, all and collect, the store's bytes are unchanged and no rollback
    // journal exists.
    EXPECT_FALSE(fs::exists(folder() / "Data-A.sqlite-journal"));
}

}  // namespace
