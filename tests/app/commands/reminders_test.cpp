// The reminder commands through the driver, with Reminders answered by the recording desktop and
// the zone pinned to Berlin: due texts, the item id check, the facts a tick carries to, and the
// automatic mode's key.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "db/store_fixture.hpp"
#include "fakes/fake_desktop.hpp"
#include "home.hpp"
#include "platform/desktop.hpp"
#include "support/command_driver.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "support/tz.hpp"

namespace {

using namespace std::chrono_literals;
using fakes::FakeDesktop;
using store_test::RawDb;
using testing_support::CommandDriver;
using testing_support::CommandReply;
using Strings = std::vector<std::string>;

std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

// kId is the accepted id shape: the scheme followed by hex groups of 8, 4, 4, 4 and 12 characters.
// kRefusal is the reply text for any id outside it.
constexpr const char* kId = "x-apple-reminder://0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D";
constexpr const char* kRefusal = "That reminder can't be changed from Quillet; tick it in Reminders.";

class ReminderCommands : public ::testing::Test {
protected:
    testing_support::TempDir home_;
    testing_support::ScopedEnv home_env_{"HOME", home_.path().string()};
    testing_support::ScopedEnv tool_{"VANTEL_CLAUDE_BIN", "/nonexistent/claude"};
    // The zone is pinned so due texts resolve as local wall times, including the March gap and the
    // October repeat.
    testing_support::ScopedTz tz_{"Europe/Berlin"};
    FakeDesktop desktop_;
    desktop::ScopedOverride use_desktop_{desktop_};
    CommandDriver driver_;

    RawDb raw() { return RawDb(*home::data_dir() / "vantel.db"); }

    CommandReply call(const std::string& name, const std::string& payload = "{}") {
        CommandReply r = driver_.call(name, payload);
        EXPECT_FALSE(r.timed_out) << name;
        return r;
    }

    // Inserts a promise with the given status; an empty reminder is stored as '', not NULL, so
    // callers needing NULL update it afterwards.
    std::int64_t fact(const std::string& status, const std::string& reminder) {
        auto db = raw();
        db.exec("INSERT INTO facts (path, source, kind, direction, text, ts, status, reminder_id) VALUES "
                "('whatsapp/ana/w1', 'whatsapp', 'promise', 'me', 'send the deck', 1, '" + status + "', '" + reminder + "')");
        return db.integer("SELECT max(id) FROM facts");
    }
};

TEST_F(ReminderCommands, AddReminderReadsItsDueText) {
    struct Case {
        std::string due;  // JSON
        std::string reply;
        Strings due_args;  // hasDue y mo d h mi; empty: refused before any script
    };
    // The arguments are hasDue, year, month, day, hour and minute. A date alone gets 09:00,
    // surrounding spaces are trimmed and seconds are dropped. "09:30Z" stays 9:30 even though
    // Berlin is UTC+1 on that date. Null, empty or blank gives hasDue 0 and all zeros. Malformed
    // or impossible dates are refused with "not a date: " and the text as given.
    const std::vector<Case> cases = {
        {R"("2026-03-14")", quoted("new-id"), {"1", "2026", "3", "14", "9", "0"}},
        {R"("  2026-03-14 ")", quoted("new-id"), {"1", "2026", "3", "14", "9", "0"}},
        {R"("2026-03-14T18:45:30")", quoted("new-id"), {"1", "2026", "3", "14", "18", "45"}},
        {R"("2026-03-14T09:30Z")", quoted("new-id"), {"1", "2026", "3", "14", "9", "30"}},
        {"null", quoted("new-id"), {"0", "0", "0", "0", "0", "0"}},
        {R"("")", quoted("new-id"), {"0", "0", "0", "0", "0", "0"}},
        {R"("   ")", quoted("new-id"), {"0", "0", "0", "0", "0", "0"}},
        // The spring clock change: 02:30 does not exist, so no due time.
        {R"("2026-03-29T02:30")", quoted("new-id"), {"0", "0", "0", "0", "0", "0"}},
        // The autumn clock change: 02:30 happens twice; it is taken (the earlier one).
        {R"("2026-10-25T02:30")", quoted("new-id"), {"1", "2026", "10", "25", "2", "30"}},
        {R"("14/03/2026")", quoted("not a date: 14/03/2026"), {}},
        {R"("2026-02-30")", quoted("not a date: 2026-02-30"), {}},
        {R"("2026-03-14T25:00")", quoted("not a date: 2026-03-14T25:00"), {}},
        {R"("2026-03-14T09:3\u00e9")", quoted("not a date: 2026-03-14T09:3\u00e9"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.due);
        // The count before the call shows whether this case added a script.
        const std::size_t before = desktop_.calls_of(FakeDesktop::Kind::Script).size();
        // The script's "new-id\n" comes back as "new-id", with the trailing newline gone.
        desktop_.push_reply(FakeDesktop::Reply{0, "new-id\n", "", false});
        const CommandReply r =
            call("add_reminder", R"({"reminder":{"title":"Call Ana","due":)" + c.due + R"(,"notes":"about May"}})");
        EXPECT_EQ(r.text, c.reply);
        const auto scripts = desktop_.calls_of(FakeDesktop::Kind::Script);
        if (c.due_args.empty()) {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(scripts.size(), before);
            // The reply queued for this case is used by the next one.
            continue;
        }
        ASSERT_EQ(scripts.size(), before + 1);
        const Strings& a = scripts.back().args;
        // Nine arguments: title, notes, the six due fields, and one more not checked here.
        ASSERT_EQ(a.size(), 9u);
        EXPECT_EQ(a[0], "Call Ana");
        EXPECT_EQ(a[1], "about May");
        EXPECT_EQ(Strings(a.begin() + 2, a.begin() + 8), c.due_args);
    }
}

TEST_F(ReminderCommands, AddReminderWithoutNotesOrDue) {
    desktop_.push_reply(FakeDesktop::Reply{0, "id-1", "", false});
    // A reminder can also be given as an array of title, notes and due. Null notes reach the
    // script as "".
    EXPECT_EQ(call("add_reminder", R"({"reminder":["Call Ana",null,null]})").text, quoted("id-1"));
    const auto scripts = desktop_.calls_of(FakeDesktop::Kind::Script);
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0].args[1], "");
    // Reminders failing is the command's failure.
    desktop_.push_reply(FakeDesktop::Reply{1, "", "Reminders got an error", false});
    const CommandReply failed = call("add_reminder", R"({"reminder":{"title":"Call Ana"}})");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.text, quoted("Reminders got an error"));
}

TEST_F(ReminderCommands, SetReminderCompletedChecksTheIdBeforeAnyScript) {
    // Each refused id breaks the shape of kId in one way; all of them, and the empty string, get
    // kRefusal.
    const std::vector<std::string> refused = {
        "x-apple-reminder://0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5",    // one short
        "x-apple-reminder://0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D0",  // one too many
        "x-apple-reminder://0A1B2C3D4E5F6A7B8C9D0E1F2A3B4C5D0000",   // no hyphens
        "x-apple-reminder://0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5G",   // not hex
        "x-apple-remindes://0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D",   // another scheme
        "",
    };
    for (const auto& id : refused) {
        SCOPED_TRACE(id);
        const CommandReply r = call("set_reminder_completed", R"({"appleId":)" + quoted(id) + R"(,"completed":true})");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.text, quoted(kRefusal));
    }
    // Every refusal came before any desktop call.
    EXPECT_TRUE(desktop_.calls().empty());
}

TEST_F(ReminderCommands, SetReminderCompletedCarriesTheTickToTheFacts) {
    // The lowercase form counts as a different id: the tick only reaches facts whose reminder_id
    // matches exactly.
    const std::string lower = "x-apple-reminder://0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
    fact("open", kId);
    fact("dismissed", kId);
    fact("open", lower);
    const std::string payload = std::string(R"({"appleId":")") + kId + R"(","completed":)";
    auto statuses = [&] { return raw().column("SELECT status || '|' || coalesce(resolved_by, '') FROM facts ORDER BY id"); };

    EXPECT_EQ(call("set_reminder_completed", payload + "true}").text, "null");
    // Ticking marks the matching open fact done with resolved_by "reminders". The dismissed fact
    // stays dismissed.
    EXPECT_EQ(statuses(), (Strings{"done|reminders", "dismissed|", "open|"}));
    EXPECT_EQ(desktop_.calls_of(FakeDesktop::Kind::Script).back().args, (Strings{kId, "1"}));

    EXPECT_EQ(call("set_reminder_completed", payload + "false}").text, "null");
    // Unticking reopens it and clears resolved_by.
    EXPECT_EQ(statuses(), (Strings{"open|", "dismissed|", "open|"}));
    EXPECT_EQ(desktop_.calls_of(FakeDesktop::Kind::Script).back().args, (Strings{kId, "0"}));

    // Reminders fails: the command fails and the store is untouched.
    desktop_.push_reply(FakeDesktop::Reply{1, "", "Reminders got an error", false});
    // Reminders failing leaves every status as it was, so the script runs before any store write.
    const CommandReply r = call("set_reminder_completed", payload + "true}");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, quoted("Reminders got an error"));
    EXPECT_EQ(statuses(), (Strings{"open|", "dismissed|", "open|"}));
}

TEST_F(ReminderCommands, AutomaticModeKey) {
    // With no key stored the mode reads as off.
    EXPECT_EQ(call("reminders_auto").text, "false");
    // Switching off makes no desktop call, answers zero counts, and stores the key as "0".
    EXPECT_EQ(call("set_reminders_auto", R"({"on":false})").text, R"({"added":0,"closed":0,"ticked":0})");
    EXPECT_TRUE(desktop_.calls().empty());
    EXPECT_EQ(raw().column("SELECT value FROM meta WHERE key = 'reminders_auto'"), Strings{"0"});
    EXPECT_EQ(call("reminders_auto").text, "false");
    // Only the exact text "1" reads as on; "true", "01" and padded forms all read as off.
    for (const char* stored : {"true", "01", " 1", "1 "}) {
        SCOPED_TRACE(stored);
        raw().exec(std::string("UPDATE meta SET value = '") + stored + "' WHERE key = 'reminders_auto'");
        EXPECT_EQ(call("reminders_auto").text, "false");
    }
    raw().exec("UPDATE meta SET value = '1' WHERE key = 'reminders_auto'");
    EXPECT_EQ(call("reminders_auto").text, "true");
    // With nothing to add or check, a sync runs no script.
    EXPECT_EQ(call("sync_reminders").text, R"({"added":0,"closed":0,"ticked":0})");
    // Switching on with nothing to add or check also runs no script.
    EXPECT_EQ(call("set_reminders_auto", R"({"on":true})").text, R"({"added":0,"closed":0,"ticked":0})");
    EXPECT_TRUE(desktop_.calls().empty());
}

TEST_F(ReminderCommands, SwitchingOnPutsTheKeyBackWhenItsSyncFails) {
    // A promise the sync must add, so switching on reaches Reminders, which fails.
    struct Case {
        const char* name;
        std::optional<std::string> before;  // the stored key; none: never written
        Strings after;
    };
    const std::vector<Case> cases = {
        {"never written", std::nullopt, {"0"}},
        {"off", std::string("0"), {"0"}},
    };
    // The first pass is done and shows 30 days: with none shown, a promise made in this second
    // leaves the window in the next one, and a loaded machine would find nothing to add.
    raw().exec("INSERT OR REPLACE INTO meta (key, value) VALUES ('extraction_shown_days', '30')");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        raw().exec("DELETE FROM meta WHERE key = 'reminders_auto'");
        raw().exec("DELETE FROM facts");
        if (c.before) raw().exec("INSERT INTO meta (key, value) VALUES ('reminders_auto', '" + *c.before + "')");
        // The fact is then made an untracked promise: reminder NULL, confidence 0.9, and ts set to
        // the real system time, since this fixture has no fake clock.
        fact("open", "");
        raw().exec("UPDATE facts SET reminder_id = NULL, confidence = 0.9, ts = " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count()));
        desktop_.push_reply(FakeDesktop::Reply{1, "", "Reminders got an error", false});
        const CommandReply r = call("set_reminders_auto", R"({"on":true})");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.text, quoted("Reminders got an error"));
        EXPECT_FALSE(desktop_.calls_of(FakeDesktop::Kind::Script).empty());
        // Both before-states end with the key stored as "0", even the one that was never written.
        EXPECT_EQ(raw().column("SELECT value FROM meta WHERE key = 'reminders_auto'"), c.after);
        EXPECT_EQ(call("reminders_auto").text, "false");
    }
    // A sync that succeeds keeps the key on.
    desktop_.push_reply(FakeDesktop::Reply{0, kId, "", false});
    desktop_.push_reply(FakeDesktop::Reply{0, "", "", false});
    call("set_reminders_auto", R"({"on":true})");
    EXPECT_EQ(raw().column("SELECT value FROM meta WHERE key = 'reminders_auto'"), Strings{"1"});
}

TEST_F(ReminderCommands, PromiseToReminder) {
    // An unknown id answers "That promise is gone."
    EXPECT_EQ(call("promise_to_reminder", R"({"id":404})").text, quoted("That promise is gone."));
    const std::int64_t id = fact("open", "");
    raw().exec("UPDATE facts SET reminder_id = NULL");
    // The script's output becomes the new reminder's id; the command returns it and stores it on
    // the fact.
    desktop_.push_reply(FakeDesktop::Reply{0, kId, "", false});
    EXPECT_EQ(call("promise_to_reminder", R"({"id":)" + std::to_string(id) + "}").text, quoted(kId));
    EXPECT_EQ(raw().column("SELECT reminder_id FROM facts"), Strings{kId});
}

}  // namespace
