// The windows left to read and the progress counts, on a real store, and the version change.
#include "extractor/windows.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "clocks.hpp"
#include "db.hpp"
#include "db/store_fixture.hpp"
#include "extractor/thread.hpp"
#include "graph.hpp"
#include "privacy.hpp"
#include "support/env.hpp"

namespace {

using store_test::RawDb;
using store_test::TempDir;

// Checks the extractor's choice of the next conversation window to read, and its read and total
// counts, against a real store file in a temporary directory, under a fake clock built from kNow.
// The Windows fixture opens the store in SetUp, writes documents with add and records reads with
// mark_read through graph::store_found, so tests go through the same write and read-mark calls the
// extractor uses. The free functions next_window and progress serve as the reference, and
// extractor::Backlog is compared with them step by step, including writes from a second
// connection. A last test checks that apply_version clears extraction state but keeps facts that
// are closed or carry a reminder id.
constexpr std::int64_t kNow = 1'790'000'000;

// Member order matters: dir_ exists before HOME is pointed at it, clock_ is built before override_
// installs it, and conn_, declared last, is destroyed first, so the store closes before the
// directory goes.
class Windows : public ::testing::Test {
protected:
    void SetUp() override {
        // HOME points into the temporary directory for the whole test.
        home_.set(dir_.path().c_str());
        auto opened = db::open(dir_ / "store.db");
        ASSERT_TRUE(opened) << opened.error().display();
        // conn_ is optional only so it can be filled here, after the assertion above has had the
        // chance to stop the test.
        conn_.emplace(std::move(*opened));
    }

    // Writes one document with a single chunk holding content and one vector derived from mtime;
    // calling it again for a path replaces the earlier row, which is how tests give a window new
    // content under a new hash.
    void add(const std::string& path, const std::string& source, std::int64_t mtime, const std::string& hash = "h1",
             const std::string& content = "text") {
        const db::DocumentRow row{path, source, "Title of " + path, hash, mtime, 1};
        const std::vector<db::Chunk> chunks = {{"Title of " + path, content}};
        const std::vector<std::vector<float>> vectors = {store_test::unit_vector(mtime)};
        auto done = db::replace_document(*conn_, row, chunks, vectors);
        ASSERT_TRUE(done) << done.error().display();
    }
    void mark_read(const std::string& path, const std::string& hash) {
        // The read mark goes by path and hash: the source is always whatsapp and the time always
        // kNow, whatever the window really is, and the empty Found stores no facts.
        auto done = graph::store_found(*conn_, path, "whatsapp", hash, kNow, {});
        ASSERT_TRUE(done) << done.error().display();
    }
    // Returns the next window's path, or nullopt both when none is left and when the call failed;
    // a failure still fails the test through EXPECT_TRUE.
    std::optional<std::string> next(const privacy::SharingRules* rules = nullptr) {
        auto w = extractor::next_window(*conn_, rules);
        EXPECT_TRUE(w) << w.error().display();
        if (!w || !*w) return std::nullopt;
        return (*w)->path;
    }

    TempDir dir_;
    testing_support::ScopedEnv home_{"HOME"};
    clocks::FakeClock clock_{kNow * 1000};
    clocks::ScopedOverride override_{clock_};
    std::optional<db::Connection> conn_;
};

TEST_F(Windows, AllowedSqlNumbersItsParametersAfterTheCutOff) {
    // Without rules there is no filter at all.
    EXPECT_EQ(extractor::allowed_sql(nullptr), extractor::SqlFilter{});
    privacy::SharingRules rules;
    rules.shared_sources = {"whatsapp", "mail"};
    rules.private_chats = {"whatsapp/family"};
    // Parameters start at ?2, leaving ?1 to the cut-off, and the private chat gets a trailing
    // slash so only paths inside that chat are excluded, not a chat whose name merely starts the
    // same; the NULL keeps the IN list valid when no source is shared.
    EXPECT_EQ(extractor::allowed_sql(&rules),
              (extractor::SqlFilter{" AND d.source IN (NULL, ?2, ?3) AND instr(d.path, ?4) <> 1",
                                    {"whatsapp", "mail", "whatsapp/family/"}}));
    rules.shared_sources.clear();
    rules.private_chats.clear();
    // Empty rules still filter: IN (NULL) matches no source, so nothing is offered.
    EXPECT_EQ(extractor::allowed_sql(&rules), (extractor::SqlFilter{" AND d.source IN (NULL)", {}}));
}

TEST_F(Windows, NewestUnreadConversationWindowFirst) {
    add("whatsapp/ana/1", "whatsapp", kNow - 100);
    add("imessage/bo/1", "imessage", kNow - 50);
    add("mail/inbox/1", "mail", kNow - 10);
    add("notes/a.md", "notes", kNow);
    add("calendar/w1", "calendar", kNow);
    add("reminders/l1", "reminders", kNow);
    // Notes, calendar and reminders are never offered although they are the newest; among the rest
    // the newest mtime, mail at kNow - 10, comes first.
    EXPECT_EQ(next(), "mail/inbox/1");
    mark_read("mail/inbox/1", "h1");
    EXPECT_EQ(next(), "imessage/bo/1");
    mark_read("imessage/bo/1", "h1");
    EXPECT_EQ(next(), "whatsapp/ana/1");
    mark_read("whatsapp/ana/1", "h1");
    EXPECT_EQ(next(), std::nullopt);
    // Progress is {read, total}: all three conversation windows are read.
    EXPECT_EQ(extractor::progress(*conn_, nullptr).value(), (extractor::Progress{3, 3}));

    // New content (a new hash) is read again.
    add("whatsapp/ana/1", "whatsapp", kNow - 100, "h2", "more text");
    // A new hash makes the window unread again although its mtime is unchanged.
    EXPECT_EQ(next(), "whatsapp/ana/1");
    auto w = extractor::next_window(*conn_, nullptr);
    ASSERT_TRUE(w && *w);
    // The window carries the chunk's content as its text and the document's current hash.
    EXPECT_EQ(**w, (extractor::Window{"whatsapp/ana/1", "whatsapp", "Title of whatsapp/ana/1", "more text",
                                      kNow - 100, "h2"}));
    // Only the changed window leaves the read count; the total stays 3.
    EXPECT_EQ(extractor::progress(*conn_, nullptr).value(), (extractor::Progress{2, 3}));
}

TEST_F(Windows, TheDayWindowEndsExactlyAtTheCutOff) {
    // An empty store gives zero counts, not an error.
    EXPECT_EQ(extractor::progress(*conn_, nullptr).value(), (extractor::Progress{0, 0}));
    add("whatsapp/ana/old", "whatsapp", kNow - 5 * 86'400 - 1);
    // One second older than five days is outside the default span.
    EXPECT_EQ(next(), std::nullopt);
    add("whatsapp/ana/edge", "whatsapp", kNow - 5 * 86'400);
    // Exactly five days old is inside: the cut-off is inclusive.
    EXPECT_EQ(next(), "whatsapp/ana/edge");
    ASSERT_TRUE(db::set_meta(*conn_, "extraction_days", "6"));
    // Widening to six days brings the older window into the total; neither is read.
    EXPECT_EQ(extractor::progress(*conn_, nullptr).value(), (extractor::Progress{0, 2}));
}

TEST_F(Windows, SharingRulesLimitTheCloudReader) {
    add("whatsapp/family/1", "whatsapp", kNow - 30);
    add("whatsapp/ana/1", "whatsapp", kNow - 40);
    add("imessage/bo/1", "imessage", kNow - 10);
    add("mail/x/1", "mail", kNow - 5);
    privacy::SharingRules notes_only;
    // Rules that share no source share nothing, in next_window and progress alike.
    EXPECT_EQ(next(&notes_only), std::nullopt);
    EXPECT_EQ(extractor::progress(*conn_, &notes_only).value(), (extractor::Progress{0, 0}));
    privacy::SharingRules rules;
    rules.shared_sources = {"whatsapp"};
    rules.private_chats = {"whatsapp/family"};
    // The family chat is private and imessage and mail are not shared, so the older ana window is
    // the only one offered although both others are newer.
    EXPECT_EQ(next(&rules), "whatsapp/ana/1");
    EXPECT_EQ(extractor::progress(*conn_, &rules).value(), (extractor::Progress{0, 1}));
}

// The kept pass answers as the two queries do at every step of a long walk: windows read or left
// unread (a cycle that ended in a wait), windows added, changed and removed by another connection
// (the indexer), the clock moving windows out of the day window, the day window narrowed and
// widened on the pass's own connection, and the cloud reader's rules coming and going.
TEST_F(Windows, BacklogAgreesWithTheQueriesThroughALongPass) {
    // A second connection on the same file plays the indexer, so the Backlog has to keep up with
    // writes it did not make.
    auto other_opened = db::open(dir_ / "store.db");
    ASSERT_TRUE(other_opened) << other_opened.error().display();
    db::Connection indexer = std::move(*other_opened);
    // A fixed seed makes every run the same walk, so a step number in SCOPED_TRACE always points
    // at the same state.
    std::mt19937 rng(7);
    // Every mtime used so far, so no two windows share a time.
    std::set<std::int64_t> used;
    std::vector<std::string> paths;
    const char* sources[] = {"whatsapp", "imessage", "mail", "notes"};
    const char* chats[] = {"family", "ana", "bo"};
    auto write = [&](db::Connection& conn, const std::string& path, const std::string& source, std::int64_t mtime,
                     const std::string& hash) {
        const db::DocumentRow row{path, source, "Title of " + path, hash, mtime, 1};
        const std::vector<db::Chunk> chunks = {{"Title of " + path, "text " + hash}};
        const std::vector<std::vector<float>> vectors = {store_test::unit_vector(mtime)};
        auto done = db::replace_document(conn, row, chunks, vectors);
        ASSERT_TRUE(done) << done.error().display();
    };
    auto add_window = [&](db::Connection& conn) {
        std::int64_t mtime = 0;
        do {
            // Anywhere in the last seven days of the fake clock, which moves as the walk advances
            // it.
            mtime = clocks::get().now_s() - static_cast<std::int64_t>(rng() % (7 * 86'400));
        } while (!used.insert(mtime).second);  // ties are the store's to order; the queries differ there
        const std::string source = sources[rng() % 4];
        // The numeric suffix is the count of paths so far.
        const std::string path = source + "/" + chats[rng() % 3] + "/" + std::to_string(paths.size());
        paths.push_back(path);
        write(conn, path, source, mtime, "h" + std::to_string(rng() % 1000));
    };
    // Sixty windows through the pass's own connection before the walk starts.
    for (int i = 0; i < 60; ++i) add_window(*conn_);

    privacy::SharingRules cloud;
    cloud.shared_sources = {"whatsapp", "mail"};
    cloud.private_chats = {"whatsapp/family"};
    const privacy::SharingRules* rules = nullptr;
    // One Backlog lives across all 600 steps; only read() tells it what was stored.
    extractor::Backlog backlog;
    int read = 0, changed = 0;
    for (int step = 0; step < 600; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        // Roll ranges: 0-69 compare and maybe read, 70-77 add, 78-83 change, 84-85 delete, 86-92
        // advance the clock, 93-96 set the day span, 97-99 toggle the cloud rules.
        const unsigned roll = rng() % 100;
        if (roll < 70) {
            // progress is compared before next, so each count is checked on the state the previous
            // step left.
            auto kept = backlog.progress(*conn_, rules);
            ASSERT_TRUE(kept) << kept.error().display();
            EXPECT_EQ(*kept, extractor::progress(*conn_, rules).value());
            auto got = backlog.next(*conn_, rules);
            ASSERT_TRUE(got) << got.error().display();
            auto want = extractor::next_window(*conn_, rules);
            ASSERT_TRUE(want);
            // The kept pass must return exactly the same window, or none when the queries find
            // none.
            ASSERT_EQ(*got, *want);
            // One time in five the window is left unread, and it must then come back at a later
            // step.
            if (*got && rng() % 5 != 0) {
                auto stored = graph::store_found(*conn_, (*got)->path, (*got)->source, (*got)->hash, (*got)->mtime, {});
                ASSERT_TRUE(stored) << stored.error().display();
                // read is called only after store_found succeeded, mirroring the extractor's
                // order.
                backlog.read(**got);
                ++read;
            }
        } else if (roll < 78) {
            add_window(indexer);
        } else if (roll < 84 && !paths.empty()) {
            // New content for a window, read or not, at its own time or a newer one.
            const std::string& path = paths[rng() % paths.size()];
            const std::string source = path.substr(0, path.find('/'));
            std::int64_t mtime = clocks::get().now_s() - static_cast<std::int64_t>(rng() % 3600);
            while (!used.insert(mtime).second) --mtime;
            // The step number makes every hash new, so the write always counts as new content.
            write(indexer, path, source, mtime, "changed" + std::to_string(step));
            ++changed;
        } else if (roll < 86 && !paths.empty()) {
            const std::size_t i = rng() % paths.size();
            // Deletion also goes through the indexer, so the Backlog must drop a window it did not
            // see removed.
            ASSERT_TRUE(db::delete_docs(indexer, db::DeleteFilter::Path, paths[i]));
            paths.erase(paths.begin() + static_cast<std::ptrdiff_t>(i));
        } else if (roll < 93) {
            // Up to 599 minutes, enough to move the oldest windows past the cut-off.
            clock_.advance(std::chrono::minutes(rng() % 600));
        } else if (roll < 97) {
            // Between 1 and 7 days, written on conn_ itself rather than the indexer.
            ASSERT_TRUE(db::set_meta(*conn_, "extraction_days", std::to_string(1 + rng() % 7)));
        } else {
            // Switches between no rules and the cloud reader's rules.
            rules = rules == nullptr ? &cloud : nullptr;
        }
    }
    // The walk went where it was meant to.
    EXPECT_GT(read, 50);
    // Both thresholds show the walk really read and changed windows, so the comparisons were not
    // vacuous.
    EXPECT_GT(changed, 10);
}

TEST_F(Windows, BacklogGivesTheLaterRowFirstBetweenWindowsOfTheSameTime) {
    add("whatsapp/ana/1", "whatsapp", kNow - 100);
    add("mail/bo/1", "mail", kNow - 100);
    add("imessage/cy/1", "imessage", kNow - 50);
    extractor::Backlog backlog;
    std::vector<std::string> order;
    for (;;) {
        // Reads until none is left, marking each window in the store and in the Backlog.
        auto w = backlog.next(*conn_, nullptr);
        ASSERT_TRUE(w) << w.error().display();
        if (!*w) break;
        order.push_back((*w)->path);
        mark_read((*w)->path, (*w)->hash);
        backlog.read(**w);
        // Stops the loop if a read window kept being offered again.
        ASSERT_LE(order.size(), 3u);
    }
    // Newest first; then, of the two windows at kNow - 100, the mail one, written second, before
    // the whatsapp one.
    EXPECT_EQ(order, (std::vector<std::string>{"imessage/cy/1", "mail/bo/1", "whatsapp/ana/1"}));
    EXPECT_EQ(backlog.progress(*conn_, nullptr).value(), (extractor::Progress{3, 3}));
}

TEST_F(Windows, VersionChangeSparesLinkedAndClosedFacts) {
    // A raw handle writes the commitment tables directly, beside the fixture's connection.
    RawDb raw(dir_ / "store.db");
    // An unlinked open fact, one linked to a reminder, one whose reminder id is a dash, and a done
    // and a dismissed one, all in one window.
    raw.exec("INSERT INTO facts (path, source, kind, text, ts, status, reminder_id) VALUES "
             "('w/a/1', 'whatsapp', 'promise', 'open plain', 1, 'open', NULL),"
             "('w/a/1', 'whatsapp', 'promise', 'open linked', 1, 'open', 'R1'),"
             "('w/a/1', 'whatsapp', 'promise', 'open gone', 1, 'open', '-'),"
             "('w/a/1', 'whatsapp', 'promise', 'done', 1, 'done', NULL),"
             "('w/a/1', 'whatsapp', 'promise', 'dismissed', 1, 'dismissed', NULL);"
             "INSERT INTO mentions (path, person_key) VALUES ('w/a/1', 'ana');"
             "INSERT INTO extracted (path, hash, at) VALUES ('w/a/1', 'h', 1);");
    // Version 2 with first-pass and shown-days state set, so the reset of each is visible.
    ASSERT_TRUE(db::set_meta(*conn_, "extractor_version", "2"));
    ASSERT_TRUE(db::set_meta(*conn_, "extraction_first_pass", "1"));
    ASSERT_TRUE(db::set_meta(*conn_, "extraction_shown_days", "5"));
    ASSERT_TRUE(extractor::apply_version(*conn_));
    // Only the open fact with a NULL reminder id is removed; a dash counts as linked, and closed
    // facts stay.
    EXPECT_EQ(raw.column("SELECT text FROM facts ORDER BY id"),
              (std::vector<std::string>{"open linked", "open gone", "done", "dismissed"}));
    // Mentions and read marks are cleared, so every window is read again.
    EXPECT_EQ(raw.column("SELECT count(*) FROM mentions"), std::vector<std::string>{"0"});
    EXPECT_EQ(raw.column("SELECT count(*) FROM extracted"), std::vector<std::string>{"0"});
    EXPECT_EQ(db::get_meta(*conn_, "extraction_first_pass")->value_or(""), "0");
    EXPECT_EQ(db::get_meta(*conn_, "extraction_shown_days")->value_or(""), "0");
    // The version is moved to 3, so the next call has nothing to do.
    EXPECT_EQ(db::get_meta(*conn_, "extractor_version")->value_or(""), "3");

    // At version "3" nothing changes.
    raw.exec("INSERT INTO extracted (path, hash, at) VALUES ('w/a/2', 'h', 1);");
    ASSERT_TRUE(extractor::apply_version(*conn_));
    // The extracted row survives the second call.
    EXPECT_EQ(raw.column("SELECT count(*) FROM extracted"), std::vector<std::string>{"1"});
}

}  // namespace
