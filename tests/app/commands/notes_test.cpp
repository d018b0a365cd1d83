// Opening a cited passage through the recording desktop, and the window of days the promise
// views show.
#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clocks.hpp"
#include "commands.hpp"
#include "db.hpp"
#include "fakes/fake_desktop.hpp"
#include "support/command_driver.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using fakes::FakeDesktop;
using testing_support::CommandDriver;
using testing_support::CommandReply;

class Notes : public ::testing::Test {
protected:
    void put(const std::string& path, const std::string& source = "notes", const std::string& title = "Keys",
             std::int64_t mtime = 1'700'000'000'000) {
        auto& store = *driver_.state().store;
        std::lock_guard lock(store.mu);
        db::DocumentRow row{path, source, title, "hash", mtime, 1};
        const std::vector<db::Chunk> chunks{{"Heading", "The spare key."}};
        const std::vector<std::vector<float>> vectors{std::vector<float>(db::embedding_dims, 0.5f)};
        auto done = db::replace_document(store.conn, row, chunks, vectors);
        ASSERT_TRUE(done) << done.error().display();
    }

    testing_support::TempDir home_;
    testing_support::ScopedEnv home_env_{"HOME", home_.path().string()};
    FakeDesktop desktop_;
    desktop::ScopedOverride desktop_override_{desktop_};
    CommandDriver driver_;
};

// Conversation addresses open their own application while the test holds the store's mutex, so
// each reply shows the path was never looked up in the store; five schemes map to five application
// names.
TEST_F(Notes, ConversationAddressesOpenTheirApplicationWithoutTheStore) {
    struct Case {
        const char* path;
        const char* app;
    };
    const std::vector<Case> cases = {
        {"whatsapp://chat/ana/2026-01", "WhatsApp"}, {"imessage://chat/+4912345/2026-01", "Messages"},
        {"mail://thread/boiler/1", "Mail"},          {"calendar://event/abc", "Calendar"},
        {"reminders://list/x", "Reminders"},
    };
    // Holding the store's mutex: a command that asked the store could not answer.
    std::unique_lock hold(driver_.state().store->mu);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Each call must answer without timing out; a command that waited on the held mutex would
        // only time out.
        const CommandReply r = driver_.call("open_note", nlohmann::json{{"path", c.path}}.dump());
        ASSERT_FALSE(r.timed_out);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.text, "null");
    }
    // Calls are recorded in order, so the i-th call belongs to the i-th case: one OpenApp per
    // address, with the application name and no file.
    const auto calls = desktop_.calls();
    ASSERT_EQ(calls.size(), cases.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].kind, FakeDesktop::Kind::OpenApp);
        EXPECT_EQ(calls[i].app, cases[i].app);
        EXPECT_EQ(calls[i].file, std::nullopt) << "the address itself is not passed";
    }
}

// Only a path stored as an indexed document is opened as a file; every other path gets the same
// refusal text.
TEST_F(Notes, OnlyIndexedNotesAreOpened) {
    put("/notes/keys.md");
    EXPECT_EQ(driver_.call("open_note", R"({"path":"/notes/keys.md"})").text, "null");
    // The refused paths are an unindexed note, a system file, a scheme in capitals (not taken as a
    // mail address), the indexed path with a trailing space, and the empty string.
    for (const char* path : {"/notes/other.md", "/etc/passwd", "Mail://thread/1", "/notes/keys.md ", ""}) {
        SCOPED_TRACE(path);
        const CommandReply r = driver_.call("open_note", nlohmann::json{{"path", path}}.dump());
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.text, R"("not an indexed note")");
    }
    const auto calls = desktop_.calls();
    // Only the first call reached the desktop, as a plain Open of the exact stored path; no
    // refused path made any call.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, FakeDesktop::Kind::Open);
    EXPECT_EQ(calls[0].target, "/notes/keys.md");
}

// Both documents are stored with source "whatsapp". The one with mtime 300 is listed before the
// one with 200.
TEST_F(Notes, ChatsWithoutANameAreListedByTheirNumber) {
    put("whatsapp://chat/7/1", "whatsapp", "WhatsApp chat with 351213456789@s.whatsapp.net \u00b7 2024-05-01 09:12", 300);
    put("whatsapp://chat/8/1", "whatsapp", "WhatsApp chat with Dovrin Joren \u00b7 2024-05-01 09:12", 200);
    const CommandReply r = driver_.call("list_chats");
    ASSERT_TRUE(r.ok) << r.text;
    const auto list = nlohmann::json::parse(r.text);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["name"], "+351213456789");
    EXPECT_EQ(list[0]["prefix"], "whatsapp://chat/7");  // the key a scope names is unchanged
    EXPECT_EQ(list[1]["name"], "Dovrin Joren");
}

// Once the desktop opener fails, that failure is the command's error for a file and for an
// application address alike, shown as "io: " followed by the system text for ENOENT.
TEST_F(Notes, AnOpenerThatCannotStartIsTheError) {
    put("/notes/keys.md");
    desktop_.fail_open(error::IoFailure::from_errno(ENOENT));
    const CommandReply note = driver_.call("open_note", R"({"path":"/notes/keys.md"})");
    EXPECT_FALSE(note.ok);
    EXPECT_EQ(note.text, R"("io: No such file or directory")");
    const CommandReply app = driver_.call("open_note", R"({"path":"mail://thread/1"})");
    EXPECT_EQ(app.text, R"("io: No such file or directory")");
}

// The fake clock is given now × 1000, so shown_since is expected in whole seconds. The six cases
// share one store, and meta keys stay set from case to case.
TEST(ShownSince, FollowsTheExtractionSettings) {
    testing_support::TempDir home;
    testing_support::ScopedEnv home_env{"HOME", home.path().string()};
    clocks::FakeClock clock{1'780'000'000'000};
    clocks::ScopedOverride over{clock};
    CommandDriver driver;
    constexpr std::int64_t now = 1'780'000'000;
    constexpr std::int64_t day = 86'400;
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> meta;
        std::int64_t since;
    };
    // Tracing the cases: nothing stored gives zero shown days, so the answer is now. Stopped with
    // 30 extraction days gives now − 30 × 86,400. Setting stopped to "0" falls back to the 5 shown
    // days stored by the case before. "true" counts as running. Then 9,223,372,036,854,775,807
    // days saturate to the minimum, and the negative count, with stopped still "1" from the case
    // before, saturates to the maximum.
    const std::vector<Case> cases = {
        {"nothing stored", {}, now},
        {"stopped: the extraction days", {{"extraction_stopped", "1"}, {"extraction_days", "30"}, {"extraction_shown_days", "5"}}, now - 30 * day},
        {"running: the shown days", {{"extraction_stopped", "0"}}, now - 5 * day},
        {"only exactly 1 stops", {{"extraction_stopped", "true"}}, now - 5 * day},
        {"absurd day count saturates", {{"extraction_stopped", "1"}, {"extraction_days", "9223372036854775807"}},
         std::numeric_limits<std::int64_t>::min()},
        {"absurd negative count saturates", {{"extraction_days", "-9223372036854775807"}},
         std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::int64_t got = 0;
        // The reader runs on its own thread. An ASSERT inside the lambda returns only from the
        // lambda, so got stays 0 and the expectation below reports it.
        std::thread step([&] {
            auto r = commands::with_reader<std::int64_t>(driver.state(), [&](db::Connection& conn) -> Result<std::int64_t> {
                // QL_TRY hands back a failing set_meta's error as the lambda's result, so r is
                // false and the assert fails.
                for (const auto& [key, value] : c.meta) QL_TRY(db::set_meta(conn, key, value));
                return commands::shown_since(conn);
            });
            ASSERT_TRUE(r);
            got = *r;
        });
        step.join();
        EXPECT_EQ(got, c.since);
    }
}

}  // namespace
