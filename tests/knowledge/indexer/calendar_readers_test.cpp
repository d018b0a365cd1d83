// The Calendar and Reminders readers on the real indexer thread: fixture databases under a test
// home folder, the fake embedding server on loopback and a real store file.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "calendar.hpp"
#include "clocks.hpp"
#include "db/store_fixture.hpp"
#include "fakes/fake_llama.hpp"
#include "indexer.hpp"
#include "indexer/reader_sources.hpp"
#include "llm.hpp"
#include "support/app_dbs.hpp"
#include "support/env.hpp"
#include "support/tz.hpp"
#include "support/waits.hpp"
#include "timefmt.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::kHang;
using indexer::Job;
using testing_support::apple_seconds;

// Separators the readers place between parts of titles and lines; kDash joins an event's start and
// end times.
const std::string kDot = " \xC2\xB7 ";
const std::string kDash = "\xE2\x80\x93";

class CalendarSources : public ::testing::Test {
protected:
    // Points HOME at a temporary folder so the connectors' default paths resolve to the fixture
    // databases seeded here before start runs.
    void SetUp() override {
        home_dir = dir / "home";
        fs::create_directories(home_dir);
        home.set(home_dir.c_str());
        // Two days ahead at 10:00, and two weeks after that: always two different ISO weeks,
        // within the range the reader collects.
        dentist_at = timefmt::start_of_local_day(clocks::get().now_s()) + 2 * 86400 + 10 * 3600;
        // All three events share last_modified 700000000, so the later update to 700000100 reads
        // as a newer change of one event only. Work and Home are created in that order and appear
        // as calendar ids 1 and 2 in the expected paths.
        review_at = dentist_at + 14 * 86400;
        {
            testing_support::CalendarDb db(testing_support::CalendarDb::group_path(home_dir));
            const auto work = db.add_calendar(std::string("Work"), std::string("#FF0000"));
            const auto home_cal = db.add_calendar(std::string("Home"));
            const auto clinic = db.add_location(std::string("Main Street Clinic"));
            dentist = db.add_event({.summary = std::string("Dentist"), .start = apple_seconds(dentist_at),
                                    .end = apple_seconds(dentist_at + 3600), .calendar_id = work,
                                    .description = std::string("Bring the forms"), .location_id = clinic,
                                    .last_modified = std::int64_t{700'000'000}});
            db.add_event({.summary = std::string("Review"), .start = apple_seconds(review_at), .calendar_id = work,
                          .last_modified = std::int64_t{700'000'000}});
            db.add_event({.summary = std::string("Choir"), .start = apple_seconds(dentist_at + 3600),
                          .calendar_id = home_cal, .last_modified = std::int64_t{700'000'000}});
        }
        {
            // The Errands and Work lists show up as 0-1 and 0-2 in the stored reminder paths.
            testing_support::RemindersDb db(home_dir, "Data-A.sqlite");
            const auto errands = db.add_list(std::string("Errands"));
            const auto work = db.add_list(std::string("Work"));
            milk = db.add_reminder({.title = std::string("Buy milk"), .list = errands});
            db.add_reminder({.title = std::string("Call Rowan"), .list = errands});
            db.add_reminder({.title = std::string("File report"), .list = work});
        }
    }

    // Shuts down only if start got as far as creating a handle, bounded by kHang.
    void TearDown() override {
        if (handle) {
            EXPECT_TRUE(handle->shutdown(kHang));
        }
    }

    // Both LlmClient URLs point at the same fake server, so every embedding request is recorded
    // there. The quick timings are applied to the config before spawn takes ownership of it.
    void start() {
        fake.emplace();
        auto llm = std::make_shared<llm::LlmClient>(fake->url(), fake->url());
        indexer::IndexerConfig config;
        config.connectors.push_back(
            std::make_unique<calendar::CalendarConnector>(calendar::CalendarConnector::default_paths()));
        config.connectors.push_back(
            std::make_unique<calendar::RemindersConnector>(calendar::RemindersConnector::default_folder()));
        reader_sources::use_quick_timings(config);
        auto spawned = indexer::spawn(dir / "store.db", llm, nullptr, std::move(config));
        ASSERT_TRUE(spawned) << spawned.error().display();
        handle.emplace(std::move(*spawned));
    }

    void run(Job job) { reader_sources::run(*handle, std::move(job)); }

    using Stored = reader_sources::Stored;
    std::vector<Stored> stored(const std::string& source) { return reader_sources::stored(dir / "store.db", source); }
    // The texts embedded so far, in order.
    std::vector<std::string> embedded() const {
        std::vector<std::string> texts;
        for (const auto& r : fake->requests()) {
            if (r.path != "/v1/embeddings") continue;
            const auto body = nlohmann::json::parse(r.body);
            for (const auto& input : body["input"]) texts.push_back(input.get<std::string>());
        }
        return texts;
    }
    std::optional<std::string> error_of(const std::string& id) { return reader_sources::error_of(*handle, id); }

    // ISO week-based year and week number, matching the week part of the calendar paths.
    static std::string week_of(std::int64_t t) { return connectors::fmt_time(t, "%G%V"); }

    store_test::TempDir dir;
    fs::path home_dir;
    testing_support::ScopedEnv home{"HOME"};
    // Fixing the zone to UTC keeps start_of_local_day and every formatted time in agreement.
    testing_support::ScopedTz tz{"UTC"};
    std::int64_t dentist_at = 0;
    std::int64_t review_at = 0;
    std::int64_t dentist = 0;
    std::int64_t milk = 0;
    std::optional<fakes::FakeLlama> fake;
    std::optional<indexer::IndexerHandle> handle;
};

// The first pass embeds 5 texts: 3 calendar week windows and 2 open reminder lists.
TEST_F(CalendarSources, WeeksAndListsAreStoredAndOnlyChangedWindowsEmbeddedAgain) {
    start();
    run(Job::SetSourceEnabled{"calendar", true});
    run(Job::SetSourceEnabled{"reminders", true});
    EXPECT_EQ(error_of("calendar"), std::nullopt);
    EXPECT_EQ(error_of("reminders"), std::nullopt);

    const std::string dentist_line = connectors::fmt_time(dentist_at, "%a %-d %b %Y %H:%M") + kDash +
                                     connectors::fmt_time(dentist_at + 3600, "%H:%M") + kDot + "Dentist" + kDot +
                                     "at Main Street Clinic" + kDot + "Bring the forms";
    const std::string dentist_week = connectors::fmt_time(dentist_at, "%-d %b %Y");
    EXPECT_EQ(stored("calendar"),
              (std::vector<Stored>{
                  {"calendar://1/" + week_of(dentist_at), "Calendar: Work" + kDot + "week of " + dentist_week,
                   dentist_line},
                  {"calendar://1/" + week_of(review_at),
                   "Calendar: Work" + kDot + "week of " + connectors::fmt_time(review_at, "%-d %b %Y"),
                   connectors::fmt_time(review_at, "%a %-d %b %Y %H:%M") + kDot + "Review"},
                  {"calendar://2/" + week_of(dentist_at), "Calendar: Home" + kDot + "week of " + dentist_week,
                   connectors::fmt_time(dentist_at + 3600, "%a %-d %b %Y %H:%M") + kDot + "Choir"},
              }));
    EXPECT_EQ(stored("reminders"),
              (std::vector<Stored>{
                  {"reminders://0-1/open", "Reminders: Errands" + kDot + "open", "- [ ] Buy milk\n- [ ] Call Rowan"},
                  {"reminders://0-2/open", "Reminders: Work" + kDot + "open", "- [ ] File report"},
              }));
    EXPECT_EQ(embedded().size(), 5u);

    // An edited event: only its week is embedded again.
    {
        testing_support::SqliteFile raw(testing_support::CalendarDb::group_path(home_dir));
        raw.run("UPDATE CalendarItem SET summary = 'Dentist, moved', last_modified = 700000100 WHERE ROWID = ?1",
                {dentist});
    }
    run(Job::SourceChanged{"calendar"});
    auto texts = embedded();
    ASSERT_EQ(texts.size(), 6u);
    EXPECT_NE(texts[5].find("Dentist, moved"), std::string::npos);
    // The edited summary starts at the same offset as the old one, so the time part before it is
    // unchanged.
    EXPECT_EQ(stored("calendar")[0].content.find("Dentist, moved"), dentist_line.find("Dentist"));

    // A completed reminder: its list's open window changes and a done window appears; the other
    // list is left alone.
    {
        testing_support::SqliteFile raw(testing_support::RemindersDb::folder(home_dir) / "Data-A.sqlite");
        raw.run("UPDATE ZREMCDREMINDER SET ZCOMPLETED = 1, ZCOMPLETIONDATE = ?1 WHERE Z_PK = ?2",
                {apple_seconds(clocks::get().now_s() - 3600), milk});
    }
    run(Job::SourceChanged{"reminders"});
    texts = embedded();
    // Completing Buy milk embeds 2 more texts, the new Errands done window and the changed Errands
    // open window, for 8. The Work list is not embedded again.
    ASSERT_EQ(texts.size(), 8u);
    const auto lists = stored("reminders");
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists[0].path, "reminders://0-1/done");
    EXPECT_EQ(lists[0].content.rfind("- [x] Buy milk (done ", 0), 0u);
    EXPECT_EQ(lists[1].content, "- [ ] Call Rowan");
    EXPECT_EQ(lists[2].content, "- [ ] File report");

    // Nothing changed: nothing is embedded.
    run(Job::SourceChanged{"calendar"});
    run(Job::SourceChanged{"reminders"});
    EXPECT_EQ(embedded().size(), 8u);
    store_test::expect_intact(dir / "store.db");
}

// With the Library folder under the test home removed, enabling each source reports its sentence
// through the status error and stores nothing.
TEST_F(CalendarSources, MissingDatabasesShowTheirSentences) {
    fs::remove_all(home_dir / "Library");
    start();
    run(Job::SetSourceEnabled{"calendar", true});
    run(Job::SetSourceEnabled{"reminders", true});
    EXPECT_EQ(error_of("calendar"), "Calendar has no data on this computer yet.");
    EXPECT_EQ(error_of("reminders"), "Reminders has no data on this computer yet.");
    EXPECT_TRUE(stored("calendar").empty());
    EXPECT_TRUE(stored("reminders").empty());
}

}  // namespace
