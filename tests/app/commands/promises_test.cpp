// The people, promise, extraction, brief and plan commands, called by name through the driver
// over a real store, with the clock fixed and Reminders answered by the recording desktop.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "clocks.hpp"
#include "db.hpp"
#include "db/store_fixture.hpp"
#include "fakes/fake_desktop.hpp"
#include "graph/people.hpp"
#include "home.hpp"
#include "platform/desktop.hpp"
#include "support/command_driver.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using fakes::FakeDesktop;
using store_test::RawDb;
using testing_support::CommandDriver;
using testing_support::CommandReply;

// kNow is in seconds, and the fake clock below is built from kNow × 1000. Promise times are kNow −
// age × kDay, so age 2 gives 1,779,827,200.
constexpr std::int64_t kNow = 1'780'000'000;  // whole seconds
constexpr std::int64_t kDay = 86'400;

// JSON-encodes a string, quotes and escapes included, which is the form an error text takes in a
// reply.
std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

// Members are built in declaration order, so HOME, the tool variable, the fake clock and the
// recording desktop are all in place before the driver is built. In reverse order, the driver goes
// first on teardown.
class Commands : public ::testing::Test {
protected:
    testing_support::TempDir home_;
    testing_support::ScopedEnv home_env_{"HOME", home_.path().string()};
    testing_support::ScopedEnv tool_{"VANTEL_CLAUDE_BIN", "/nonexistent/claude"};
    clocks::FakeClock clock_{kNow * 1000};
    clocks::ScopedOverride use_clock_{clock_};
    FakeDesktop desktop_;
    desktop::ScopedOverride use_desktop_{desktop_};
    CommandDriver driver_;

    std::filesystem::path store_file() { return *home::data_dir() / "vantel.db"; }
    // Each call opens a fresh direct connection to the store file, outside the driver and its
    // store mutex.
    RawDb raw() { return RawDb(store_file()); }

    // Gives nullopt when the key has no row, otherwise the first value found.
    std::optional<std::string> meta(const std::string& key) {
        auto rows = raw().column("SELECT value FROM meta WHERE key = '" + key + "'");
        if (rows.empty()) return std::nullopt;
        return rows.front();
    }
    // INSERT OR REPLACE overwrites a key already present, so a test can set the same key again.
    void set_meta(const std::string& key, const std::string& value) {
        raw().exec("INSERT OR REPLACE INTO meta (key, value) VALUES ('" + key + "', '" + value + "')");
    }

    // A timeout is recorded as a failure, but the reply is still returned so the caller can check
    // its text.
    CommandReply call(const std::string& name, const std::string& payload = "{}") {
        CommandReply r = driver_.call(name, payload);
        EXPECT_FALSE(r.timed_out) << name;
        return r;
    }

    // An open promise of the user's, found `age` days ago; its id.
    std::int64_t promise(const std::string& text, std::int64_t age, const std::string& reminder = "",
                         const std::string& direction = "me") {
        // The row is an open promise with confidence 0.9 and ts = kNow − age days. An empty
        // reminder is stored as NULL, any other reminder as the string given.
        auto db = raw();
        db.exec("INSERT INTO facts (path, source, kind, direction, text, ts, status, confidence, reminder_id) VALUES "
                "('whatsapp/ana/w1', 'whatsapp', 'promise', '" + direction + "', '" + text + "', " +
                std::to_string(kNow - age * kDay) + ", 'open', 0.9, " +
                (reminder.empty() ? std::string("NULL") : "'" + reminder + "'") + ")");
        // The largest id is the row just inserted, provided ids grow with each insert.
        return db.integer("SELECT max(id) FROM facts");
    }

    // Keeps the texts in reply order, so each expected vector also checks ordering.
    std::vector<std::string> promise_texts(const std::string& payload = "{}") {
        const CommandReply r = call("promises_list", payload);
        EXPECT_TRUE(r.ok) << r.text;
        std::vector<std::string> out;
        for (const auto& f : nlohmann::json::parse(r.text)) out.push_back(f.at("text").get<std::string>());
        return out;
    }
};

// ---- People and promises ----

TEST_F(Commands, PeopleListMatchesAQueryInCapitalsAsInLowerCase) {
    {
        // Opened inside a block so the connection is closed before any command runs.
        auto conn = db::open(store_file());
        ASSERT_TRUE(conn);
        for (const auto& [path, title, ts] : std::vector<std::tuple<std::string, std::string, std::int64_t>>{
                 {"whatsapp/dovrin/w1", "Chat with Dovrin Joren \u00b7 May", 300},
                 {"whatsapp/ana/w1", "Chat with Ana \u00b7 May", 200}}) {
            ASSERT_TRUE(db::replace_document(*conn, db::DocumentRow{path, "whatsapp", title, "h", ts, 1}, {}, {}));
        }
        // People are derived from the stored documents only after both are in place.
        ASSERT_TRUE(graph::rebuild_people(*conn));
    }
    const CommandReply all = call("people_list");
    ASSERT_TRUE(all.ok) << all.text;
    EXPECT_EQ(nlohmann::json::parse(all.text).size(), 2u);
    // A null query answers the same list as no query at all.
    EXPECT_EQ(call("people_list", R"({"query":null})").text, all.text);

    const CommandReply lower = call("people_list", R"({"query":"dovrin"})");
    const CommandReply upper = call("people_list", R"({"query":"DOVRIN JOREN"})");
    ASSERT_TRUE(lower.ok) << lower.text;
    EXPECT_EQ(nlohmann::json::parse(lower.text).size(), 1u);
    // "dovrin" and "DOVRIN JOREN" give identical replies: matching ignores case.
    EXPECT_EQ(upper.text, lower.text);

    // An unknown key answers null, not an error.
    EXPECT_EQ(call("person_detail", R"({"key":"nobody"})").text, "null");
    const CommandReply page = call("person_detail", R"({"key":"dovrin joren"})");
    ASSERT_TRUE(page.ok) << page.text;
    EXPECT_TRUE(nlohmann::json::parse(page.text).is_object());
}

TEST_F(Commands, PromisesListShowsTheViewWindowWhetherExtractionRunsOrIsStopped) {
    // Ages 2, 20 and 1 day. The third promise is "them", so the window and the direction filter
    // can be told apart.
    promise("send the deck", 2);
    promise("book the hall", 20);
    promise("call the bank", 1, "", "them");

    // Running, before the extractor's first full pass: the shown window is 0 days.
    EXPECT_EQ(promise_texts(), std::vector<std::string>{});

    // With 5 shown days, only the 1- and 2-day promises fall inside. They are listed newest first,
    // so "call the bank" (1 day) comes before "send the deck" (2 days).
    set_meta("extraction_shown_days", "5");
    set_meta("extraction_days", "30");
    EXPECT_EQ(promise_texts(), (std::vector<std::string>{"call the bank", "send the deck"}));
    EXPECT_EQ(promise_texts(R"({"direction":"them"})"), std::vector<std::string>{"call the bank"});
    // An unknown direction matches nothing, and a null includeDone is accepted as if absent.
    EXPECT_EQ(promise_texts(R"({"direction":"nobody","includeDone":null})"), std::vector<std::string>{});

    // Stopped: the whole extraction window.
    ASSERT_EQ(call("set_extraction_stopped", R"({"stopped":true})").text, "null");
    // Stopped widens the window to the 30 extraction days, which adds the 20-day promise last.
    EXPECT_EQ(promise_texts(), (std::vector<std::string>{"call the bank", "send the deck", "book the hall"}));
    ASSERT_EQ(call("set_extraction_stopped", R"({"stopped":false})").text, "null");
    // Resuming stores the stopped key as the text "0", and the 5-day window applies again.
    EXPECT_EQ(meta("extraction_stopped"), "0");
    EXPECT_EQ(promise_texts().size(), 2u);
}

// Days are clamped to 1..3650. Null or missing gives 90. A number in a string is refused with the
// type error quoted below.
TEST_F(Commands, TrackRecordClampsItsDays) {
    const std::vector<std::pair<std::string, std::int64_t>> cases = {
        {R"({"days":0})", 1}, {R"({"days":-5})", 1}, {R"({"days":10000})", 3650},
        {R"({"days":null})", 90}, {"{}", 90}, {R"({"days":30})", 30}};
    for (const auto& [payload, days] : cases) {
        SCOPED_TRACE(payload);
        const CommandReply r = call("track_record", payload);
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_EQ(nlohmann::json::parse(r.text).at("days"), days);
    }
    const CommandReply bad = call("track_record", R"({"days":"7"})");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.text, quoted("invalid args `days` for command `track_record`: invalid type: string \"7\", expected i64"));
}

TEST_F(Commands, PromiseQualityAnswersItsRecord) {
    // Even on a store with no promises the reply is an object.
    const CommandReply r = call("promise_quality");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_TRUE(nlohmann::json::parse(r.text).is_object());
}

// Status names are matched exactly, so "Done" is refused. Because the test holds the store mutex,
// an answer at all shows the check ran before any store access.
TEST_F(Commands, SetPromiseStatusRefusesAnUnknownStatusBeforeTheStore) {
    const std::int64_t id = promise("send the deck", 1, "x-apple-reminder://AAA");
    // The store is held: a reply proves the check never waited for it.
    std::unique_lock hold(driver_.state().store->mu);
    const CommandReply r = driver_.call("set_promise_status", R"({"id":)" + std::to_string(id) + R"(,"status":"Done"})");
    // Released before the checks below, so nothing else in the test runs with the store held.
    hold.unlock();
    ASSERT_FALSE(r.timed_out);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, quoted("unknown status Done"));
    // The refusal left the fact open and made no desktop call.
    EXPECT_EQ(raw().column("SELECT status FROM facts"), std::vector<std::string>{"open"});
    EXPECT_TRUE(desktop_.calls().empty());
}

TEST_F(Commands, SetPromiseStatusMarksTheReminderAfterTheStoreIsReleased) {
    const std::int64_t id = promise("send the deck", 1, "x-apple-reminder://AAA");
    const std::string payload = R"({"id":)" + std::to_string(id);

    // The next Script call blocks in the fake until release, so the test can act while the
    // Reminders run is in progress.
    desktop_.hold_next(FakeDesktop::Kind::Script);
    auto pending = driver_.send("set_promise_status", payload + R"(,"status":"done"})");
    // Waits until the script is actually held, so the call below really overlaps it.
    desktop_.wait_until_held();
    // The Reminders run is held; another store command still answers.
    const CommandReply other = driver_.call("promises_list");
    EXPECT_FALSE(other.timed_out);
    EXPECT_TRUE(other.ok);
    desktop_.release();
    EXPECT_EQ(CommandDriver::wait(pending).text, "null");
    // Marking done records "user" as resolved_by.
    EXPECT_EQ(raw().column("SELECT status || '|' || resolved_by FROM facts"), std::vector<std::string>{"done|user"});
    auto scripts = desktop_.calls_of(FakeDesktop::Kind::Script);
    ASSERT_EQ(scripts.size(), 1u);
    // Script arguments are the reminder id and "1" for completed.
    EXPECT_EQ(scripts[0].args, (std::vector<std::string>{"x-apple-reminder://AAA", "1"}));

    // Reopened: the reminder is marked not completed; a failing Reminders is ignored.
    desktop_.push_reply(FakeDesktop::Reply{1, "", "Reminders got an error", false});
    EXPECT_EQ(call("set_promise_status", payload + R"(,"status":"open"})").text, "null");
    // Reopening clears both resolved_by and resolved_at, so the joined text is just "open|".
    EXPECT_EQ(raw().column("SELECT status || '|' || coalesce(resolved_by, '') || coalesce(resolved_at, '') FROM facts"),
              std::vector<std::string>{"open|"});
    scripts = desktop_.calls_of(FakeDesktop::Kind::Script);
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_EQ(scripts[1].args, (std::vector<std::string>{"x-apple-reminder://AAA", "0"}));
}

// A reminder of "-" and a NULL reminder both skip the desktop. An unknown id 99999 also answers
// null and changes no row.
TEST_F(Commands, SetPromiseStatusWithoutAReminderMakesNoCall) {
    const std::int64_t dash = promise("send the deck", 1, "-");
    const std::int64_t none = promise("book the hall", 1);
    EXPECT_EQ(call("set_promise_status", R"({"id":)" + std::to_string(dash) + R"(,"status":"dismissed"})").text, "null");
    EXPECT_EQ(call("set_promise_status", R"({"id":)" + std::to_string(none) + R"(,"status":"done"})").text, "null");
    EXPECT_EQ(call("set_promise_status", R"({"id":99999,"status":"done"})").text, "null");
    EXPECT_TRUE(desktop_.calls().empty());
    // Ordered by id: the "-" fact was dismissed and the NULL one marked done.
    EXPECT_EQ(raw().column("SELECT status FROM facts ORDER BY id"), (std::vector<std::string>{"dismissed", "done"}));
}

TEST_F(Commands, ExportLabelsWritesAPrivateFileAndAnswersItsPathAndCount) {
    promise("send the deck", 1);
    // With only an open promise in the store the count is 0, and the file written holds a single
    // newline.
    const CommandReply r = call("export_labels");
    ASSERT_TRUE(r.ok) << r.text;
    const auto path = *home::data_dir() / "eval-labels.jsonl";
    EXPECT_EQ(r.text, nlohmann::json::array({path.string(), 0}).dump());
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(bytes.str(), "\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Permission bits masked to 0777 must be exactly 0600: owner read and write, nothing for
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// ---- The extraction window ----

TEST_F(Commands, SetExtractionDaysClampsLowersTheShownDaysAndResumes) {
    struct Case {
        std::string days;
        std::optional<std::string> shown_before;
        std::string stored_days;
        std::optional<std::string> shown_after;
    };
    // Days are clamped to 1..3650 and stored. Shown days above the new value are lowered to it:
    // "30" becomes "5" for days 5, and "30" becomes "1" for −40. "+20" is read as 20 and lowered
    // to 10. "twenty", " 20" and a number that overflows are left as written. Absent shown days
    // stay absent.
    const std::vector<Case> cases = {
        {"0", std::nullopt, "1", std::nullopt},
        {"-40", "30", "1", "1"},
        {"5000", "30", "3650", "30"},
        {"5", "30", "5", "5"},
        {"90", "5", "90", "5"},
        {"30", "90", "30", "30"},
        {"10", "+20", "10", "10"},
        {"10", "twenty", "10", "twenty"},
        {"10", " 20", "10", " 20"},
        {"10", "99999999999999999999", "10", "99999999999999999999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.days);
        // Extraction keys are cleared on each pass so no earlier case leaks into the next.
        raw().exec("DELETE FROM meta WHERE key LIKE 'extraction_%'");
        if (c.shown_before) set_meta("extraction_shown_days", *c.shown_before);
        // Stopped is set before every call, so the last check shows that setting days resumes
        // extraction.
        set_meta("extraction_stopped", "1");
        const CommandReply r = call("set_extraction_days", R"({"days":)" + c.days + "}");
        EXPECT_EQ(r.text, "null");
        EXPECT_EQ(meta("extraction_days"), c.stored_days);
        EXPECT_EQ(meta("extraction_shown_days"), c.shown_after);
        EXPECT_EQ(meta("extraction_stopped"), "0");
    }
}

// ---- The brief and the plans ----

TEST_F(Commands, BriefAndDriftDismissal) {
    const CommandReply brief = call("daily_brief");
    ASSERT_TRUE(brief.ok) << brief.text;
    EXPECT_TRUE(nlohmann::json::parse(brief.text).is_object());

    // Dismissing the same key twice stores it once: the list stays ["ana"].
    EXPECT_EQ(call("dismiss_drift", R"({"key":"ana"})").text, "null");
    EXPECT_EQ(call("dismiss_drift", R"({"key":"ana"})").text, "null");
    EXPECT_EQ(meta("drift_dismissed"), R"(["ana"])");
}

TEST_F(Commands, PlanCommands) {
    // On an empty store there are no topics, and an unknown id answers null.
    EXPECT_EQ(call("topics_list").text, "[]");
    EXPECT_EQ(call("topic_detail", R"({"id":42})").text, "null");
    {
        auto conn = db::open(store_file());
        ASSERT_TRUE(conn);
        // The document must exist in the store for the topic item below to name its path; the
        // block closes this connection before the raw inserts.
        ASSERT_TRUE(db::replace_document(
            *conn, db::DocumentRow{"whatsapp/ana/w1", "whatsapp", "Chat with Ana \u00b7 May", "h", kNow - kDay, 1}, {}, {}));
    }
    raw().exec("INSERT INTO topics (id, title, status, decided, open, next_ts, next_all_day, next_what, built) VALUES "
               "(7, 'Lisbon trip', 'active', '[]', '[]', NULL, NULL, NULL, 1);"
               "INSERT INTO topic_items (topic_id, path) VALUES (7, 'whatsapp/ana/w1');");
    const CommandReply list = call("topics_list");
    ASSERT_TRUE(list.ok) << list.text;
    ASSERT_EQ(nlohmann::json::parse(list.text).size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(list.text)[0].at("title"), "Lisbon trip");
    const CommandReply page = call("topic_detail", R"({"id":7})");
    ASSERT_TRUE(page.ok) << page.text;
    EXPECT_TRUE(nlohmann::json::parse(page.text).is_object());

    // A refresh only records a request in meta, as "1".
    EXPECT_EQ(call("refresh_topics").text, "null");
    EXPECT_EQ(meta("topics_requested"), "1");

    // The health note: null when missing or empty, the text otherwise.
    EXPECT_EQ(call("plans_health").text, "null");
    // An empty stored note answers null, the same as a missing one.
    set_meta("plans_health", "");
    EXPECT_EQ(call("plans_health").text, "null");
    set_meta("plans_health", "The reply could not be read.");
    EXPECT_EQ(call("plans_health").text, quoted("The reply could not be read."));

    // Without a path (absent or null) there is nothing to take out of a plan.
    for (const char* payload : {R"({"id":7,"kind":"not_in_plan"})", R"({"id":7,"kind":"not_in_plan","path":null})"}) {
        const CommandReply r = call("plan_feedback", payload);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.text, quoted("unknown correction not_in_plan"));
    }
    const CommandReply odd = call("plan_feedback", R"({"id":7,"kind":"wrong"})");
    EXPECT_FALSE(odd.ok);
    EXPECT_EQ(odd.text, quoted("unknown correction wrong"));
    // not_plan is accepted, and afterwards the topic is no longer listed.
    EXPECT_EQ(call("plan_feedback", R"({"id":7,"kind":"not_plan"})").text, "null");
    EXPECT_EQ(call("topics_list").text, "[]");
}

TEST_F(Commands, PlansHealthIsNullWhenTheStoreCannotBeRead) {
    // With the meta table gone, plans_health still answers null rather than an error.
    raw().exec("DROP TABLE meta");
    EXPECT_EQ(call("plans_health").text, "null");
}

}  // namespace
