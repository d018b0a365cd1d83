// Promise reminders on a real store, against a Reminders stand-in behind the recording desktop:
// the add, status and completion scripts answer as the application would.
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "clocks.hpp"
#include "db.hpp"
#include "fakes/fake_desktop.hpp"
#include "graph.hpp"
#include "graph/graph_fixture.hpp"
#include "platform/desktop.hpp"
#include "reminders.hpp"
#include "support/tz.hpp"

namespace {

using fakes::FakeDesktop;
using graph_test::Row;
using Strings = std::vector<std::string>;

// Seconds since the epoch; fact timestamps are offsets from it in seconds, and the fixture's clock
// receives it scaled to milliseconds.
constexpr std::int64_t kNow = 1'750'000'000;  // Sun 15 Jun 2025
// One day in seconds, used to place facts inside or outside the five-day setting written in SetUp.
constexpr std::int64_t kDay = 86'400;

// Prefers the error's other_text and falls back to display(), so each test compares one string
// whichever form the error carries.
std::string message(const error::Error& e) { return e.other_text() ? *e.other_text() : e.display(); }

// The Reminders application's list as the three scripts see it.
struct RemindersApp {
    // Guards every member because answer runs inside the fake desktop's handler, which the
    // concurrent test reaches from two threads at once.
    std::mutex mu;
    // An entry means the reminder exists in the list; remove erases it, and the status reply then
    // leaves that id out of both halves.
    std::map<std::string, bool> completed;  // id → completed
    // Never shrinks, so the status reply keeps creation order; removed ids are skipped by the
    // count check in answer.
    Strings order;                          // ids in creation order
    // A test clears this to simulate a deleted list; the next add sets it again, as creating a
    // reminder recreates the list.
    bool list_exists = true;
    int next = 1;

    // Dispatches on the exact script text the code under test hands to the desktop. Any other
    // script fails with status 1, so an unexpected call surfaces as a sync error rather than being
    // ignored.
    FakeDesktop::Reply answer(const std::string& script, const Strings& args) {
        std::lock_guard lock(mu);
        if (script == reminders::kAddScript) {
            list_exists = true;
            const std::string id = "x-apple-reminder://R" + std::to_string(next++);
            completed[id] = false;
            order.push_back(id);
            return {.status = 0, .out = id + "\n"};
        }
        if (script == reminders::kCompleteScript) {
            // args[0] is the reminder id and args[1] the new state; only "1" counts as completed.
            // The entry is created if the id was unknown.
            completed[args.at(0)] = args.at(1) == "1";
            return {};
        }
        if (script == reminders::kStatusScript) {
            // The single word "missing" is how a deleted list is reported, in place of the two
            // halves.
            if (!list_exists) return {.status = 0, .out = "missing\n"};
            std::string open, done;
            // Joins open ids, then done ids, each with newlines and no trailing one, e.g. R1 open
            // and R2 done gives "…R1\n--\n…R2", while nothing open gives a reply starting
            // "\n--\n".
            for (const auto& id : order) {
                if (!completed.count(id)) continue;
                std::string& into = completed[id] ? done : open;
                into += (into.empty() ? "" : "\n") + id;
            }
            return {.status = 0, .out = open + "\n--\n" + done};
        }
        return {.status = 1, .out = "", .err = "unexpected script"};
    }
    void remove(const std::string& id) {
        std::lock_guard lock(mu);
        completed.erase(id);
    }
    void tick(const std::string& id, bool done) {
        std::lock_guard lock(mu);
        completed[id] = done;
    }
};

// Each test gets a real store plus a fake clock, a fixed zone and a fake desktop whose scripts the
// RemindersApp answers; tests that push a reply expect it to answer the next script in place of
// the app.
class Sync : public graph_test::Store {
protected:
    void SetUp() override {
        graph_test::Store::SetUp();
        // Facts one and three days old fall inside this five-day setting and the six-day-old fact
        // in WhatTheAutomaticModeTakes falls outside it.
        ASSERT_TRUE(db::set_meta(*conn, "extraction_shown_days", "5").ok());
        // Captures the shared_ptr by value, so the handler keeps the app alive and sees every
        // change a test makes through app.
        fake.set_handler([app = app](const std::string& s, const Strings& a) { return app->answer(s, a); });
    }
    void auto_mode(bool on) { ASSERT_TRUE(db::set_meta(*conn, "reminders_auto", on ? "1" : "0").ok()); }
    // Records a failed sync as a test failure but still returns an all-zero report, so the
    // comparisons after it run.
    reminders::SyncReport sync() {
        auto r = reminders::sync(*conn);
        EXPECT_TRUE(r.ok()) << r.error().display();
        return r.ok() ? *r : reminders::SyncReport{};
    }
    // Reads through a separate raw connection to the store file. nullopt means no link was ever
    // made; "-" marks a fact as unlinked, which automatic mode then leaves alone.
    std::optional<std::string> link(std::int64_t id) {
        return RawDb(file()).text("SELECT reminder_id FROM facts WHERE id = " + std::to_string(id));
    }
    // Keeps only calls whose script text matches exactly, in the order they were made.
    std::vector<FakeDesktop::Call> scripts(std::string_view script) {
        std::vector<FakeDesktop::Call> out;
        for (auto& c : fake.calls_of(FakeDesktop::Kind::Script)) {
            if (c.script == script) out.push_back(c);
        }
        return out;
    }

    using RawDb = graph_test::RawDb;
    // The fake clock counts milliseconds, hence the factor of 1000.
    clocks::FakeClock clock{kNow * 1000};
    clocks::ScopedOverride use_clock{clock};
    // Pins local time, so the dates in notes and due fields are computed in a fixed zone.
    testing_support::ScopedTz tz{"Europe/London"};
    std::shared_ptr<RemindersApp> app = std::make_shared<RemindersApp>();
    FakeDesktop fake;
    // Declared after fake, so it is destroyed first and the override ends before the fake goes
    // away.
    desktop::ScopedOverride use_fake{fake};
};

TEST_F(Sync, NothingLinkedAndAutomaticModeOffRunsNoScript) {
    fact({.path = "whatsapp://chat/1/w1", .ts = kNow - kDay, .confidence = 0.9});
    // The setting is never written here, yet a recent, confident fact is not added, so automatic
    // mode defaults to off.
    EXPECT_EQ(sync(), (reminders::SyncReport{0, 0, 0}));
    auto_mode(false);
    EXPECT_EQ(sync(), (reminders::SyncReport{0, 0, 0}));
    EXPECT_TRUE(fake.calls().empty());

    // On this system too: nothing to do, so nothing fails.
    desktop::LinuxDesktop linux_desktop;
    desktop::ScopedOverride use_linux(linux_desktop);
    EXPECT_EQ(sync(), (reminders::SyncReport{0, 0, 0}));
}

TEST_F(Sync, AutomaticModeAddsTheNewestTwentyFiveThenTheRest) {
    auto_mode(true);
    std::vector<std::int64_t> ids;
    // Thirty facts, a minute apart, so index 29 is the newest.
    for (int i = 0; i < 30; ++i) {
        ids.push_back(fact({.path = "whatsapp://chat/1/w1", .text = "promise " + std::to_string(i),
                            .ts = kNow - 3 * kDay + i * 60, .confidence = 0.9}));
    }
    // One sync adds at most 25 reminders, choosing the newest facts first.
    EXPECT_EQ(sync(), (reminders::SyncReport{25, 0, 0}));
    auto adds = scripts(reminders::kAddScript);
    ASSERT_EQ(adds.size(), 25u);
    // Titles capitalise the first letter of the text: "promise 29" becomes "Promise 29".
    EXPECT_EQ(adds[0].args[0], "Promise 29");  // newest first
    // The 25th add is index 5, leaving indexes 0 to 4 unlinked.
    EXPECT_EQ(adds[24].args[0], "Promise 5");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(link(ids[i]), std::nullopt);

    EXPECT_EQ(sync(), (reminders::SyncReport{5, 0, 0}));
    EXPECT_EQ(scripts(reminders::kAddScript).size(), 30u);
    // A third sync finds every fact linked and runs no add.
    EXPECT_EQ(sync(), (reminders::SyncReport{0, 0, 0}));
    EXPECT_EQ(scripts(reminders::kAddScript).size(), 30u);
    std::set<std::string> links;
    for (auto id : ids) links.insert(link(id).value_or("none"));
    // Thirty distinct links mean each fact got its own reminder.
    EXPECT_EQ(links.size(), 30u);
}

TEST_F(Sync, WhatTheAutomaticModeTakes) {
    auto_mode(true);
    const auto unset = fact({.path = "p/w1", .text = "no confidence", .ts = kNow - kDay});
    const auto floor = fact({.path = "p/w1", .text = "at the floor", .ts = kNow - kDay, .confidence = 0.75});
    const auto below = fact({.path = "p/w1", .text = "below", .ts = kNow - kDay, .confidence = 0.74});
    const auto theirs = fact({.path = "p/w1", .direction = "them", .text = "theirs", .ts = kNow - kDay,
                              .confidence = 0.95, .person_name = std::string("Ana Li")});
    const auto old = fact({.path = "p/w1", .text = "too old", .ts = kNow - 6 * kDay, .confidence = 0.95});
    const auto done = fact({.path = "p/w1", .text = "done", .ts = kNow - kDay, .status = "done", .confidence = 0.95});
    const auto gone = fact({.path = "p/w1", .text = "gone", .ts = kNow - kDay, .confidence = 0.95, .reminder_id = "-"});
    const auto decision = fact({.path = "p/w1", .kind = "decision", .direction = std::nullopt, .text = "decided",
                                .ts = kNow - kDay});

    // Only the fact at exactly 0.75 qualifies: the floor is inclusive. Missing confidence, 0.74,
    // the other person's promise, six days old, already done, linked to "-" and a decision are all
    // skipped.
    EXPECT_EQ(sync().added, 1u);
    EXPECT_TRUE(link(floor));
    for (auto id : {unset, below, theirs, old, done, decision}) EXPECT_EQ(link(id), std::nullopt) << id;
    EXPECT_EQ(link(gone), "-");

    // On request: another's promise is titled after the first name, and a gone link is made anew.
    fake.push_reply({.status = 0, .out = "R-theirs"});
    auto made = reminders::add_fact(*conn, theirs);
    ASSERT_TRUE(made.ok()) << made.error().display();
    EXPECT_EQ(*made, "R-theirs");
    EXPECT_EQ(link(theirs), "R-theirs");
    // Another person's promise is titled with the first word of their name, here "Ana" from "Ana
    // Li".
    EXPECT_EQ(fake.calls().back().args[0], "Follow up with Ana: theirs");

    auto again = reminders::add_fact(*conn, theirs);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, "R-theirs");
    // Two adds in all, the sync's add for floor and the first add of theirs; the repeat returned
    // the stored link without a script.
    EXPECT_EQ(scripts(reminders::kAddScript).size(), 2u);  // the existing link, unchecked

    fake.push_reply({.status = 0, .out = "R-gone"});
    // The "-" marker blocks only automatic adds; an explicit request makes a new link.
    auto renewed = reminders::add_fact(*conn, gone);
    ASSERT_TRUE(renewed.ok());
    EXPECT_EQ(link(gone), "R-gone");

    auto missing = reminders::add_fact(*conn, 424242);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(message(missing.error()), "That promise is gone.");

    // A failed script leaves the fact without a link.
    fake.push_reply({.status = 1, .err = "Not authorized to send Apple events to Reminders. (-1743)"});
    auto refused = reminders::add_fact(*conn, below);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(message(refused.error()),
              "Quillet isn't allowed to use Reminders. Allow it in System Settings → Privacy & Security → Automation.");
    EXPECT_EQ(link(below), std::nullopt);
}

TEST_F(Sync, AddFactPassesTitleNotesAndLocalDue) {
    testing_support::ScopedTz kolkata("Asia/Kolkata");
    const auto due = testing_support::local(2025, 6, 17, 18, 0);
    // Upper-casing the first letter of "ßend" gives two letters, so the title reads "SSend the
    // deck".
    const auto id = fact({.path = "whatsapp://chat/1/w1", .text = "ßend the deck", .ts = testing_support::local(2025, 6, 13, 9),
                          .due = due, .quote = std::string("I'll send it Tuesday"), .person_name = std::string("Ana Li")});
    fake.push_reply({.status = 0, .out = "R1"});
    ASSERT_TRUE(reminders::add_fact(*conn, id).ok());
    // The arguments are the title and the notes, then "1", then the due time's local year, month,
    // day, hour and minute in the Kolkata zone, then the list name the status script also
    // receives.
    EXPECT_EQ(fake.calls().back().args,
              (Strings{"SSend the deck", "You promised Ana Li on WhatsApp, Fri 13 Jun: \u201cI'll send it Tuesday\u201d\n\u2014 from Quillet",
                       "1", "2025", "6", "17", "18", "0", "Quillet"}));
}

// Known sources get display names (imessage becomes Messages, mail becomes Mail), an unknown
// source keeps its id, a missing name becomes "someone", and a quote replaces the closing full
// stop with a colon and curly quotes.
TEST(ReminderNotes, SourceWhoAndQuote) {
    testing_support::ScopedTz tz("Europe/London");
    graph::Fact f;
    f.ts = testing_support::local(2025, 3, 7, 12);
    struct Case {
        const char* name;
        std::string source;
        std::optional<std::string> direction;
        std::optional<std::string> person;
        std::optional<std::string> quote;
        std::string want;
    };
    const Case cases[] = {
        {"their promise with a quote", "imessage", "them", "Bo", "I'll pay you back",
         "Bo promised you on Messages, Fri 7 Mar: \u201cI'll pay you back\u201d\n\u2014 from Quillet"},
        {"mine to someone unnamed", "mail", "me", std::nullopt, std::nullopt,
         "You promised someone on Mail, Fri 7 Mar.\n\u2014 from Quillet"},
        {"another source keeps its id", "notes", "me", "Cy", std::nullopt,
         "You promised Cy on notes, Fri 7 Mar.\n\u2014 from Quillet"},
        {"theirs without a name", "whatsapp", "them", std::nullopt, std::nullopt,
         "someone promised you on WhatsApp, Fri 7 Mar.\n\u2014 from Quillet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.source = c.source;
        f.direction = c.direction;
        f.person_name = c.person;
        f.quote = c.quote;
        EXPECT_EQ(reminders::notes_for(f), c.want);
    }
    f.direction = "them";
    f.person_name = "Ana Li";
    f.text = "  call back ";
    // The text is trimmed of surrounding spaces before the first-name prefix is added.
    EXPECT_EQ(reminders::title_for(f), "Follow up with Ana: call back");
}

TEST_F(Sync, StatusTableRows) {
    // Each linked fact against the list: completed, open, or in neither.
    const auto open_done = fact({.path = "p/w1", .text = "a", .ts = kNow, .reminder_id = "R-a"});
    const auto open_open = fact({.path = "p/w1", .text = "b", .ts = kNow, .reminder_id = "R-b"});
    const auto open_gone = fact({.path = "p/w1", .text = "c", .ts = kNow, .reminder_id = "R-c"});
    const auto closed_done = fact({.path = "p/w1", .text = "d", .ts = kNow, .status = "done", .reminder_id = "R-d"});
    const auto dismissed_open = fact({.path = "p/w1", .text = "e", .ts = kNow, .status = "dismissed", .reminder_id = "R-e"});
    const auto closed_gone = fact({.path = "p/w1", .text = "f", .ts = kNow, .status = "done", .reminder_id = "R-f"});
    const auto unlinked = fact({.path = "p/w1", .text = "g", .ts = kNow, .reminder_id = "-"});

    // Open half: R-b, R-e, a padded R-x and a blank line; done half: R-a and R-d. R-c and R-f
    // appear in neither half.
    fake.push_reply({.status = 0, .out = "R-b\nR-e\n  R-x  \n\n--\nR-a\nR-d\n"});
    // One fact closed because its reminder was done (R-a), and one reminder completed because its
    // fact was dismissed (R-e).
    EXPECT_EQ(sync(), (reminders::SyncReport{0, 1, 1}));

    EXPECT_EQ(RawDb(file()).text("SELECT status || '|' || resolved_by || '|' || (resolved_at > 0) FROM facts WHERE id = " +
                                 std::to_string(open_done)),
              "done|reminders|1");
    EXPECT_EQ(link(open_done), "R-a");
    EXPECT_EQ(RawDb(file()).text("SELECT status FROM facts WHERE id = " + std::to_string(open_open)), "open");
    // An open fact whose id is in neither half loses its link; so does the closed R-f below.
    EXPECT_EQ(link(open_gone), "-");
    EXPECT_EQ(link(closed_done), "R-d");
    EXPECT_EQ(link(closed_gone), "-");
    EXPECT_EQ(link(unlinked), "-");
    EXPECT_EQ(link(dismissed_open), "R-e");
    const auto status = scripts(reminders::kStatusScript);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].args, (Strings{"Quillet"}));
    // The status script runs with a 60-second limit.
    EXPECT_EQ(status[0].time_limit, std::chrono::seconds(60));
    const auto ticks = scripts(reminders::kCompleteScript);
    ASSERT_EQ(ticks.size(), 1u);
    // Completing a reminder passes its id and "1".
    EXPECT_EQ(ticks[0].args, (Strings{"R-e", "1"}));
}

TEST_F(Sync, OutputShapes) {
    struct Case {
        const char* name;
        std::string out;
        Strings want;  // each fact's link or status after the sync, in order R1, R2
        reminders::SyncReport report;
    };
    const Case cases[] = {
        // osascript's trimming removed the leading line feed: every id is completed.
        {"begins with the marker", "--\nR1\nR2", {"done", "done"}, {0, 2, 0}},
        {"ends with the marker", "R1\nR2\n--", {"open", "open"}, {0, 0, 0}},
        {"no marker: every line open", "R1\nR2", {"open", "open"}, {0, 0, 0}},
        {"a second marker is dropped", "R1\n--\n--\nR2", {"open", "done"}, {0, 1, 0}},
        {"ids are matched exactly", "r1\n--\nR2 x", {"-", "-"}, {0, 0, 0}},
        {"missing list unlinks all", "missing", {"-", "-"}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from exactly two open facts, linked to R1 and R2.
        RawDb(file()).exec("DELETE FROM facts");
        const auto a = fact({.path = "p/w1", .text = "a", .ts = kNow, .reminder_id = "R1"});
        const auto b = fact({.path = "p/w1", .text = "b", .ts = kNow, .reminder_id = "R2"});
        fake.push_reply({.status = 0, .out = c.out});
        EXPECT_EQ(sync(), c.report);
        Strings got;
        for (auto id : {a, b}) {
            const auto st = RawDb(file()).text("SELECT status FROM facts WHERE id = " + std::to_string(id));
            const auto l = link(id);
            // Reports "-" for an unlinked fact, otherwise its status, or "?" if no status was
            // read.
            got.push_back(l == "-" ? "-" : st.value_or("?"));
        }
        EXPECT_EQ(got, c.want);
    }
}

TEST_F(Sync, FollowsTheUsersChangesInReminders) {
    auto_mode(true);
    const auto a = fact({.path = "p/w1", .text = "a", .ts = kNow - kDay, .confidence = 0.9});
    const auto b = fact({.path = "p/w1", .text = "b", .ts = kNow - kDay + 1, .confidence = 0.9});
    const auto c = fact({.path = "p/w1", .text = "c", .ts = kNow - kDay + 2, .confidence = 0.9});
    EXPECT_EQ(sync(), (reminders::SyncReport{3, 0, 0}));

    // Deleted in Reminders: unlinked, and never made again automatically.
    app->remove(*link(a));
    EXPECT_EQ(sync(), (reminders::SyncReport{0, 0, 0}));
    EXPECT_EQ(link(a), "-");
    EXPECT_EQ(sync(), (reminders::SyncReport{0, 0, 0}));
    EXPECT_EQ(scripts(reminders::kAddScript).size(), 3u);

    // Ticked off in Reminders: the promise is closed.
    app->tick(*link(b), true);
    EXPECT_EQ(sync(), (reminders::SyncReport{0, 1, 0}));
    // A reminder ticked in the app closes its fact, which records reminders as what resolved it.
    EXPECT_EQ(RawDb(file()).text("SELECT resolved_by FROM facts WHERE id = " + std::to_string(b)), "reminders");

    // Dismissed here: its reminder is completed, and completed again if the user reopens it.
    auto rid = graph::set_fact_status(*conn, c, "dismissed");
    ASSERT_TRUE(rid.ok());
    // Dismissing here completes the linked reminder once; the next sync sees it done and does
    // nothing.
    EXPECT_EQ(sync(), (reminders::SyncReport{0, 0, 1}));
    EXPECT_EQ(sync(), (reminders::SyncReport{0, 0, 0}));
    app->tick(*link(c), false);
    // Unticking it in the app reopens it, and the following sync completes it again.
    EXPECT_EQ(sync(), (reminders::SyncReport{0, 0, 1}));

    // The list deleted: every link is forgotten; the next reminder made creates it again.
    app->list_exists = false;
    EXPECT_EQ(sync(), (reminders::SyncReport{0, 0, 0}));
    // After the "missing" reply no fact keeps a real link; the unlinked and closed facts are not
    // added again.
    EXPECT_EQ(RawDb(file()).integer("SELECT count(*) FROM facts WHERE reminder_id IS NOT NULL AND reminder_id <> '-'"), 0);
    const auto d = fact({.path = "p/w1", .text = "d", .ts = kNow, .confidence = 0.9});
    // A new fact is still added, and the add recreates the list.
    EXPECT_EQ(sync(), (reminders::SyncReport{1, 0, 0}));
    EXPECT_TRUE(app->list_exists);
    EXPECT_NE(link(d), std::nullopt);
}

TEST_F(Sync, FailuresEndTheSyncAndKeepWhatWasDone) {
    auto_mode(true);
    const auto a = fact({.path = "p/w1", .text = "a", .ts = kNow - 2, .confidence = 0.9});
    const auto b = fact({.path = "p/w1", .text = "b", .ts = kNow - 1, .confidence = 0.9});
    // Adds go newest first: b's add gets R-b and a's add then fails.
    fake.push_reply({.status = 0, .out = "R-b"});
    fake.push_reply({.status = 1, .err = "Reminders got an error: AppleEvent timed out. (-1712)"});
    auto r = reminders::sync(*conn);
    ASSERT_FALSE(r.ok());
    // The sync stops at the failing script and returns its error text unchanged.
    EXPECT_EQ(message(r.error()), "Reminders got an error: AppleEvent timed out. (-1712)");
    // Work done before the failure stays stored.
    EXPECT_EQ(link(b), "R-b");
    EXPECT_EQ(link(a), std::nullopt);

    // On this system the sync with something to do says why it cannot.
    desktop::LinuxDesktop linux_desktop;
    desktop::ScopedOverride use_linux(linux_desktop);
    // With fact a still unlinked, both sync and add_fact report that Reminders is unavailable.
    auto here = reminders::sync(*conn);
    ASSERT_FALSE(here.ok());
    EXPECT_EQ(message(here.error()), "Reminders isn't available on this system.");
    auto one = reminders::add_fact(*conn, a);
    ASSERT_FALSE(one.ok());
    EXPECT_EQ(message(one.error()), "Reminders isn't available on this system.");
}

TEST_F(Sync, ConcurrentSyncsMakeOneReminderPerPromise) {
    auto_mode(true);
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(fact({.path = "p/w1", .text = "p" + std::to_string(i), .ts = kNow - i, .confidence = 0.9}));
    // A second connection to the same store file, so the two syncs do not share a connection.
    auto second = db::open(file());
    ASSERT_TRUE(second.ok());

    // The first sync is held inside its first script while the second starts.
    fake.hold_next(FakeDesktop::Kind::Script);
    Result<reminders::SyncReport> first_result = reminders::SyncReport{};
    Result<reminders::SyncReport> second_result = reminders::SyncReport{};
    std::thread first([&] { first_result = reminders::sync(*conn); });
    fake.wait_until_held();
    std::thread other([&] { second_result = reminders::sync(*second); });
    // Gives the second sync time to start while the first is held; the checks below hold whichever
    // sync adds which promise.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fake.release();
    first.join();
    other.join();
    ASSERT_TRUE(first_result.ok()) << first_result.error().display();
    ASSERT_TRUE(second_result.ok()) << second_result.error().display();
    // Together the two syncs add each of the five promises once: five adds and five distinct
    // links, none missing.
    EXPECT_EQ(first_result->added + second_result->added, 5u);
    EXPECT_EQ(scripts(reminders::kAddScript).size(), 5u);
    std::set<std::string> links;
    for (auto id : ids) links.insert(link(id).value_or("none"));
    EXPECT_EQ(links.size(), 5u);
    EXPECT_EQ(links.count("none"), 0u);
}

}  // namespace
