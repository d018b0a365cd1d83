// The extractor thread on a real store in virtual time: every wait it starts is recorded, so the
// tests follow the cycle step by step, check what it published before each wait, and move the
// clock on by exactly that wait. Models are the fake llama-server, the scripted Apple bridge and
// a fake cloud provider.
#include "extractor/thread.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "clocks.hpp"
#include "db.hpp"
#include "db/store_fixture.hpp"
#include "extractor/cycle.hpp"
#include "fakes/fake_llama.hpp"
#include "fakes/fake_providers.hpp"
#include "fakes/memory_keychain.hpp"
#include "fakes/scripted_bridge.hpp"
#include "llm.hpp"
#include "privacy.hpp"
#include "logging.hpp"
#include "router.hpp"
#include "selftest/run.hpp"
#include "support/env.hpp"
#include "support/waits.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::kHang;
using nlohmann::json;
using store_test::RawDb;
using store_test::TempDir;
using Millis = std::chrono::milliseconds;

constexpr std::int64_t kNow = 1'790'000'000;

// Virtual time that records every wait a thread starts.
class RecordingClock final : public clocks::Clock {
public:
    // The fixture passes kNow * 1000, so the clock starts at kNow in milliseconds while document
    // mtimes stay in seconds.
    explicit RecordingClock(std::int64_t start_ms) : fake_(start_ms) {}
    std::int64_t now_ms() const override { return fake_.now_ms(); }
    std::chrono::steady_clock::time_point steady_now() const override { return fake_.steady_now(); }
    // The deadline is taken before the wait is recorded, so a test that advances the clock as
    // soon as it sees the wait always ends it.
    bool sleep_for(Millis d, const std::function<bool()>& stop, Millis poll) override {
        const auto deadline = fake_.steady_now() + d;
        std::unique_lock lock(mu_);
        // Recording under mu_ and notifying wakes a test blocked in next_sleep; each wait is kept,
        // so none is lost if the thread starts two before the test looks.
        sleeps_.push_back(d);
        cv_.notify_all();
        // The fake clock wakes no one by itself, so the loop polls: advance() notifies cv_, and
        // the 20 ms cap on a real-time wait makes sure stop() is checked even when the test never
        // advances. Returns false when told to stop, true once virtual time reaches the deadline.
        while (fake_.steady_now() < deadline) {
            if (stop && stop()) return false;
            cv_.wait_for(lock, std::min<Millis>(poll, 20ms));
        }
        return true;
    }
    // The next wait the thread starts (real time, guarded against a hang only); nothing when none
    // came.
    std::optional<Millis> next_sleep() {
        std::unique_lock lock(mu_);
        // taken_ counts the waits already handed out, so successive calls return the recorded
        // waits in order, each once. Only the real-time guard kHang ends the wait with nothing.
        if (!cv_.wait_for(lock, kHang, [&] { return sleeps_.size() > taken_; })) return std::nullopt;
        return sleeps_[taken_++];
    }
    void advance(Millis d) {
        // The fake clock moves first, then cv_ is notified under mu_. A sleeper either is already
        // waiting and wakes, or has not yet checked the deadline and will see the new time.
        fake_.advance(d);
        std::lock_guard lock(mu_);
        cv_.notify_all();
    }

private:
    clocks::FakeClock fake_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Millis> sleeps_;
    std::size_t taken_ = 0;
};

// A model reply held until the test lets it go; let go at the latest when the test ends, so the
// fake server's thread is never left waiting.
class HeldReply {
public:
    void wait() {
        std::unique_lock lock(mu_);
        // The predicate covers a release that came before the wait, and spurious wakeups.
        cv_.wait(lock, [&] { return released_; });
    }
    void release() {
        {
            std::lock_guard lock(mu_);
            released_ = true;
        }
        // Notifying after the lock is dropped wakes every thread held in wait() at once.
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
};
// A test creates this right after the HeldReply, so its destructor releases the reply even when an
// ASSERT returns from the test body early.
struct ReleasedAtEnd {
    std::shared_ptr<HeldReply> held;
    ~ReleasedAtEnd() { held->release(); }
};

// The model's answer as JSON text: the given promises and an always empty decisions array.
std::string reply(json promises) { return json{{"promises", std::move(promises)}, {"decisions", json::array()}}.dump(); }
// Every promise built here has a null due date.
json promise(std::string from, std::string to, std::string what, std::string quote) {
    return {{"from", from}, {"to", to}, {"what", what}, {"due", nullptr}, {"quote", quote}};
}

// A window with a request and an acceptance. In the tests, only windows like this one reach the
// model, while kQuiet windows are marked read without a model call.
const char* kCue = "[10:02] Tamsin: can you send me the deck?\n[10:03] Me: ok will do";
const char* kQuiet = "[09:00] Ana: nice photo\n[09:01] Me: thanks";

class ExtractorThread : public ::testing::Test {
protected:
    void SetUp() override {
        // HOME points into the temporary directory for the whole test.
        home_.set(dir_.path().c_str());
        std::filesystem::create_directories(data_);
        store_ = dir_ / "store.db";
        // The test keeps its own connection for meta and documents; the thread gets only the store
        // path and opens its own.
        auto opened = db::open(store_);
        ASSERT_TRUE(opened) << opened.error().display();
        conn_.emplace(std::move(*opened));
        // The fake answers "/health" at once, but a loaded machine (a sanitizer build beside the
        // rest of the suite) can take more than the usual 2 s to get there, and a failed check
        // pauses the thread: no test here waits on a silent server, so only a hang reaches this.
        llm::Limits limits;
        limits.health = kHang;
        // Both URLs lead to the one fake server.
        llm_ = std::make_shared<llm::LlmClient>(fake_.url(), fake_.url(), limits);
        // No self-test during these tests unless one asks: the key is already the fake's.
        ASSERT_TRUE(db::set_meta(*conn_, "selftest_key", selftest::model_key("fake-model.gguf", selftest::builtin_cases())));
        // By default every chat request is answered with an empty object; tests that need real
        // promises push a scripted reply or set their own chooser.
        fake_.set_chat_chooser([](const json&) { return std::optional<fakes::ChatScript>(fakes::ChatScript::text("{}")); });
        // The ring buffer keeps the last 200 formatted lines of the extractor logger, which
        // logged() searches.
        sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200);
        logging::get("vantel_lib::extractor")->sinks().push_back(sink_);
    }
    void TearDown() override {
        // Only a started thread is shut down, and it must end within the hang guard or the test
        // fails.
        if (handle_) {
            EXPECT_TRUE(handle_->shutdown(kHang));
        }
        auto& sinks = logging::get("vantel_lib::extractor")->sinks();
        // The logger is looked up by name and outlives the test, so the sink is taken off again.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }

    extractor::Options options() {
        extractor::Options o;
        o.data_dir = data_;
        o.key_store = &keys_;
        // The thread calls this from its own thread, hence mu_. An empty battery_ stands for a
        // machine without battery text.
        o.battery_text = [this] {
            std::lock_guard lock(mu_);
            return battery_;
        };
        o.cloud_only = [this] { return cloud_only_.load(); };
        // The plan step and the Reminders sync only record their names, so tests can check how
        // often and in what order the thread calls them.
        o.plan_step = [this](db::Connection&, const extractor::StatusWriter&) {
            std::lock_guard lock(mu_);
            events_.push_back("plans");
        };
        o.reminders_sync = [this](db::Connection&) -> Result<extractor::RemindersReport> {
            std::lock_guard lock(mu_);
            events_.push_back("reminders");
            return extractor::RemindersReport{};
        };
        // The real self-test runs against the fake; its result is ignored, and a test checks only
        // its stored meta and the chat requests it caused.
        o.self_test = [](db::Connection& conn, llm::LlmClient& llm) {
            (void)selftest::run_if_model_changed(conn, llm);
        };
        return o;
    }
    void start(extractor::Options o) {
        // spawn gets the store path and the shared client; a spawn error fails the test at once.
        auto h = extractor::spawn(store_, llm_, std::move(o));
        ASSERT_TRUE(h) << h.error().display();
        handle_.emplace(std::move(*h));
    }
    void start() { start(options()); }

    // Asserts the thread's next wait and moves the clock past it.
    void expect_wait(Millis d) {
        const auto got = clock_.next_sleep();
        ASSERT_TRUE(got.has_value()) << "the thread started no wait";
        // EXPECT rather than ASSERT, so a wrong duration is reported and the test goes on.
        EXPECT_EQ(*got, d);
    }
    void pass(Millis d) {
        expect_wait(d);
        // Advancing by exactly the expected wait ends it, and the thread moves on to its next
        // cycle.
        clock_.advance(d);
    }

    void add(const std::string& path, const std::string& content, std::int64_t mtime, const std::string& hash = "h1",
             const std::string& source = "whatsapp") {
        // The hash argument is the document hash. Tests read it back from extracted to tell which
        // version of a window was read.
        const db::DocumentRow row{path, source, "Chat with Tamsin", hash, mtime, 1};
        const std::vector<db::Chunk> chunks = {{"Chat with Tamsin", content}};
        // Each path gets its own vector, derived from the path, for the single chunk.
        const std::vector<std::vector<float>> vectors = {store_test::unit_vector(std::hash<std::string>{}(path))};
        auto done = db::replace_document(*conn_, row, chunks, vectors);
        ASSERT_TRUE(done) << done.error().display();
    }
    std::vector<std::string> column(const std::string& sql) {
        // A fresh raw connection per query, so it sees whatever the thread has committed.
        RawDb raw(store_);
        return raw.column(sql);
    }
    // ordered_json keeps the field order, so the dump comparisons below depend on it.
    nlohmann::ordered_json status() { return graph::to_json(handle_->status()); }
    std::vector<std::string> events() {
        std::lock_guard lock(mu_);
        return events_;
    }
    bool logged(const std::string& text) {
        for (const auto& line : sink_->last_formatted()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    TempDir dir_;
    testing_support::ScopedEnv home_{"HOME"};
    std::filesystem::path data_ = dir_.path() / "data";
    std::filesystem::path store_;
    RecordingClock clock_{kNow * 1000};
    clocks::ScopedOverride clock_override_{clock_};
    fakes::FakeLlama fake_;
    std::shared_ptr<llm::LlmClient> llm_;
    fakes::MemoryKeyStore keys_;
    std::optional<db::Connection> conn_;
    std::optional<extractor::ExtractorHandle> handle_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;

    std::mutex mu_;
    std::optional<std::string> battery_;
    std::atomic<bool> cloud_only_{false};
    std::vector<std::string> events_;
};

TEST(ExtractorHelpers, EtaNeedsFiveDurations) {
    // Four durations are too few for an estimate. In the second case, 7 of 10 done, the mean of
    // 0.8 s times 3 left gives 2.4, and 2 is expected.
    EXPECT_EQ(extractor::eta_seconds({1, 1, 1, 1}, 0, 10), std::nullopt);
    EXPECT_EQ(extractor::eta_seconds({0.4, 1.2, 0.8, 0.8, 0.8}, 7, 10), std::optional<std::int64_t>(2));
    // 40 durations of 2 s with 30 windows left give 60 s.
    EXPECT_EQ(extractor::eta_seconds(std::deque<double>(40, 2.0), 70, 100), std::optional<std::int64_t>(60));
    // More done than total gives 0, never a negative estimate.
    EXPECT_EQ(extractor::eta_seconds(std::deque<double>(5, 2.0), 12, 10), std::optional<std::int64_t>(0));
}

TEST(ExtractorHelpers, FailureKinds) {
    using K = extractor::FailureKind::Kind;
    using R = extractor::Reader::Kind;
    using A = apple::AppleError;
    // Rate-limit times are absolute seconds, set relative to this now.
    const double now = 1000.0;
    struct Case {
        const char* name;
        error::Error e;
        R reader;
        K kind;
        Millis wait;
    };
    // Per these cases, a rate-limit wait is the time left, but at least 30 s and at most 600 s (10
    // s gives 30 s, 2 h gives 600 s, 100 s stays 100 s). A rate limit without a time, busy and
    // cancelled wait 60 s. A cloud reader's error is always of kind Cloud, whatever caused it.
    const Case cases[] = {
        {"unavailable", error::Error::apple(A::Unavailable{"x"}), R::Apple, K::AppleUnavailable, 0ms},
        {"rate limit 10 s away", error::Error::apple(A::RateLimited{now + 10}), R::Apple, K::AppleBusy, 30s},
        {"rate limit 2 h away", error::Error::apple(A::RateLimited{now + 7200}), R::Apple, K::AppleBusy, 600s},
        {"rate limit 100 s away", error::Error::apple(A::RateLimited{now + 100}), R::Apple, K::AppleBusy, 100s},
        {"rate limit without a time", error::Error::apple(A::RateLimited{}), R::Apple, K::AppleBusy, 60s},
        {"busy", error::Error::apple(A::Busy{}), R::Apple, K::AppleBusy, 60s},
        {"cancelled", error::Error::apple(A::Cancelled{}), R::Apple, K::AppleBusy, 60s},
        {"quota", error::Error::apple(A::Quota{}), R::Apple, K::Other, 0ms},
        {"context", error::Error::apple(A::ContextExceeded{}), R::Apple, K::Other, 0ms},
        {"local", error::Error::other("timeout"), R::Local, K::Other, 0ms},
        {"cloud, even a store error", error::Error::other("db"), R::Cloud, K::Cloud, 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto k = extractor::classify(c.e, c.reader, now);
        EXPECT_EQ(k.kind, c.kind);
        EXPECT_EQ(k.wait, c.wait);
    }
}

TEST_F(ExtractorThread, StartsAfterTwentySecondsThenIdles) {
    ASSERT_TRUE(db::set_meta(*conn_, "extraction_days", "7"));
    start();
    // The first cycle starts only after a 20 s wait.
    expect_wait(20s);
    // Before the first cycle the status already holds the stored window, never zero days.
    EXPECT_EQ(status().dump(),
              R"({"done":0,"total":0,"running":false,"paused":null,"firstPassDone":false,"etaSeconds":null,)"
              R"("days":7,"shownDays":0,"stopped":false,"cloud":false})");
    // expect_wait has already taken the 20 s wait, so the clock is advanced by hand here.
    clock_.advance(20s);
    // The first cycle finds no windows and idles for 60 s.
    pass(60s);
    // The idle cycle publishes this cycle's figures: the first pass and shown days change in the
    // store and show from the next cycle on.
    EXPECT_EQ(status().dump(),
              R"({"done":0,"total":0,"running":false,"paused":null,"firstPassDone":false,"etaSeconds":null,)"
              R"("days":7,"shownDays":0,"stopped":false,"cloud":false})");
    EXPECT_TRUE(logged("extractor: first pass done (0 windows)"));
    EXPECT_EQ(events(), (std::vector<std::string>{"plans", "reminders"}));
    // The second idle cycle is the first to show what the first one stored.
    expect_wait(60s);
    EXPECT_EQ(status()["firstPassDone"], true);
    EXPECT_EQ(status()["shownDays"], 7);
    // The plan step runs once per idle cycle; the Reminders sync at most every 120 s.
    EXPECT_EQ(events(), (std::vector<std::string>{"plans", "reminders", "plans"}));
    clock_.advance(60s);
    expect_wait(60s);
    // Three idle cycles 60 s apart: the Reminders sync comes on the first and third, 120 s apart.
    EXPECT_EQ(events(), (std::vector<std::string>{"plans", "reminders", "plans", "plans", "reminders"}));
    // Shown days are only raised.
    ASSERT_TRUE(db::set_meta(*conn_, "extraction_days", "3"));
    clock_.advance(60s);
    expect_wait(60s);
    EXPECT_EQ(db::get_meta(*conn_, "extraction_shown_days")->value_or(""), "7");
}

TEST_F(ExtractorThread, TheStoredWindowShowsBeforeTheFirstCycle) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> meta;
        const char* status;
    };
    // All cases share one store, so meta written by a case is still there for the later ones. The
    // third case shows firstPassDone true only because the second case set extraction_first_pass.
    const Case cases[] = {
        {"a new store: the default window", {},
         R"({"done":0,"total":0,"running":false,"paused":null,"firstPassDone":false,"etaSeconds":null,)"
         R"("days":5,"shownDays":0,"stopped":false,"cloud":false})"},
        {"a store read before",
         {{"extractor_version", "3"}, {"extraction_first_pass", "1"}, {"extraction_days", "30"},
          {"extraction_shown_days", "30"}},
         R"({"done":0,"total":0,"running":false,"paused":null,"firstPassDone":true,"etaSeconds":null,)"
         R"("days":30,"shownDays":30,"stopped":false,"cloud":false})"},
        {"stopped by the user",
         {{"extractor_version", "3"}, {"extraction_days", "90"}, {"extraction_shown_days", "5"},
          {"extraction_stopped", "1"}},
         R"({"done":0,"total":0,"running":false,"paused":null,"firstPassDone":true,"etaSeconds":null,)"
         R"("days":90,"shownDays":5,"stopped":true,"cloud":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [key, value] : c.meta) ASSERT_TRUE(db::set_meta(*conn_, key, value));
        start();
        expect_wait(20s);
        EXPECT_EQ(status().dump(), c.status);
        // Each case stops its thread and drops the handle before the next one starts, so every
        // status read comes from a fresh thread.
        ASSERT_TRUE(handle_->shutdown(kHang));
        handle_.reset();
    }
}

TEST_F(ExtractorThread, ReadsCuedWindowsWithTheModelAndStoresQuietOnesAtOnce) {
    add("whatsapp/tamsin/1", kQuiet, kNow - 100);
    add("whatsapp/tamsin/2", kCue, kNow - 50);
    // The reply has leading text and the same promise twice, but only one fact row is expected.
    fake_.push_chat(fakes::ChatScript::text(
        "Sure! " + reply({promise("me", "Tamsin", "send the deck", "can you send me the deck"),
                          promise("me", "Tamsin", "send the deck", "can you send me the deck")})));
    start();
    pass(20s);
    // The single 20 s pass is enough: both windows are read in one cycle before the idle wait.
    expect_wait(60s);  // both windows, then idle
    EXPECT_EQ(fake_.count("/v1/chat/completions"), 1u);
    EXPECT_EQ(column("SELECT path || '|' || text || '|' || direction FROM facts"),
              std::vector<std::string>{"whatsapp/tamsin/2|send the deck|me"});
    EXPECT_EQ(column("SELECT path FROM extracted ORDER BY path"),
              (std::vector<std::string>{"whatsapp/tamsin/1", "whatsapp/tamsin/2"}));
    const auto request = fake_.chat_requests().at(0);
    // Every chat request to the local model is capped at 500 tokens.
    EXPECT_EQ(request["max_tokens"], 500);
    // The second message's content ends with the window's text.
    EXPECT_TRUE(request["messages"][1]["content"].get<std::string>().ends_with(kCue));
    // The idle cycle's own count.
    EXPECT_EQ(status()["done"], 2);
    EXPECT_EQ(status()["total"], 2);
}

TEST_F(ExtractorThread, StoppedShowsAtOnceAndResumesWithinTwoSeconds) {
    ASSERT_TRUE(db::set_meta(*conn_, "extraction_stopped", "1"));
    add("whatsapp/tamsin/1", kQuiet, kNow - 100);
    start();
    pass(20s);
    // While stopped, the thread checks again every 2 s instead of the idle minute.
    expect_wait(2s);
    EXPECT_EQ(status()["paused"], "Stopped");
    EXPECT_EQ(status()["stopped"], true);
    EXPECT_EQ(status()["running"], false);
    // The total counts the unread window even though nothing is read.
    EXPECT_EQ(status()["total"], 1);
    clock_.advance(2s);
    expect_wait(2s);
    // The flag is cleared between waits. On the next 2 s check the thread reads the window, then
    // idles for 60 s.
    ASSERT_TRUE(db::set_meta(*conn_, "extraction_stopped", "0"));
    clock_.advance(2s);
    expect_wait(60s);
    EXPECT_EQ(column("SELECT count(*) FROM extracted"), std::vector<std::string>{"1"});
    EXPECT_EQ(status()["paused"], nullptr);
}

TEST_F(ExtractorThread, BatteryPausesAtThirtyNinePercent) {
    {
        std::lock_guard lock(mu_);
        // A discharging battery at 39% pauses the thread and rechecks every 120 s.
        battery_ = "Now drawing from 'Battery Power'\n -InternalBattery-0 (id=4653155)\t39%; discharging";
    }
    start();
    pass(20s);
    expect_wait(120s);
    EXPECT_EQ(status()["paused"], "Paused on battery (39%)");
    {
        std::lock_guard lock(mu_);
        // At 40% the next cycle runs normally and idles for a minute.
        battery_ = "Now drawing from 'Battery Power'\n -InternalBattery-0 (id=4653155)\t40%; discharging";
    }
    clock_.advance(120s);
    expect_wait(60s);
    EXPECT_EQ(status()["paused"], nullptr);
}

TEST_F(ExtractorThread, LocalModelOfflineLeavesTheWindowUnread) {
    add("whatsapp/tamsin/1", kQuiet, kNow - 100);
    add("whatsapp/tamsin/2", kCue, kNow - 50);
    // A failed health check leaves both windows unread, the quiet one included.
    fake_.set_health_status(503);
    start();
    pass(20s);
    expect_wait(60s);
    EXPECT_EQ(status()["paused"], "Local model offline");
    EXPECT_EQ(column("SELECT count(*) FROM extracted"), std::vector<std::string>{"0"});
    // Once health answers 200, the next cycle reads both windows.
    fake_.set_health_status(200);
    clock_.advance(60s);
    expect_wait(60s);
    EXPECT_EQ(column("SELECT count(*) FROM extracted"), std::vector<std::string>{"2"});
}

TEST_F(ExtractorThread, ALocalFailureMarksTheWindowReadWithoutFacts) {
    add("whatsapp/tamsin/2", kCue, kNow - 50);
    // A 500 from the model marks the window read without facts, so it is not offered again.
    fake_.push_chat(fakes::ChatScript::failure(500));
    start();
    pass(20s);
    expect_wait(60s);
    EXPECT_EQ(column("SELECT count(*) FROM extracted"), std::vector<std::string>{"1"});
    EXPECT_EQ(column("SELECT count(*) FROM facts"), std::vector<std::string>{"0"});
    EXPECT_TRUE(logged("extractor: "));
}

TEST_F(ExtractorThread, AFailedStoreWaitsAMinuteWithoutAskingAgain) {
    add("whatsapp/tamsin/2", kCue, kNow - 50);
    // Inserting into extracted now fails, so the model's answer cannot be stored.
    RawDb(store_).exec("CREATE TRIGGER refuse BEFORE INSERT ON extracted BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    start();
    pass(20s);
    expect_wait(60s);
    // The failed store is not retried within the cycle: one model call, then a minute's wait.
    EXPECT_EQ(fake_.count("/v1/chat/completions"), 1u);
    EXPECT_TRUE(logged("extractor store: "));
    RawDb(store_).exec("DROP TRIGGER refuse;");
    clock_.advance(60s);
    expect_wait(60s);
    // The window stayed unread, so the next cycle asks the model a second time and the store then
    // succeeds.
    EXPECT_EQ(fake_.count("/v1/chat/completions"), 2u);
    EXPECT_EQ(column("SELECT count(*) FROM extracted"), std::vector<std::string>{"1"});
}

TEST_F(ExtractorThread, RemindersAreForcedOnlyAfterTheFirstPass) {
    start();
    pass(20s);
    // pass(60s) takes the first idle wait and ends it.
    pass(60s);  // first idle: first pass done, one sync
    expect_wait(60s);
    EXPECT_EQ(events(), (std::vector<std::string>{"plans", "reminders", "plans"}));
    // The new window comes after the first pass is done, and its reply holds one promise.
    add("whatsapp/tamsin/2", kCue, kNow - 50);
    fake_.push_chat(fakes::ChatScript::text(reply({promise("me", "Tamsin", "send the deck", "can you send me the deck")})));
    clock_.advance(60s);
    expect_wait(60s);
    // The stored promise forced a sync at once, before the idle cycle's own.
    EXPECT_EQ(events(), (std::vector<std::string>{"plans", "reminders", "plans", "reminders", "plans"}));
}

TEST_F(ExtractorThread, SelfTestRunsInTheIdleCycleWhenTheModelChanged) {
    // A key different from the fake model's key makes the self-test due.
    ASSERT_TRUE(db::set_meta(*conn_, "selftest_key", "another"));
    start();
    pass(20s);
    expect_wait(60s);
    // The self-test stores its result under the selftest key and sends chat requests to the fake.
    EXPECT_TRUE(db::get_meta(*conn_, "selftest")->has_value());
    EXPECT_GT(fake_.count("/v1/chat/completions"), 0u);
}

TEST_F(ExtractorThread, NoSelfTestOnACloudOnlyMac) {
    ASSERT_TRUE(db::set_meta(*conn_, "selftest_key", "another"));
    // On a cloud-only machine without a cloud reader, the thread refuses, waits 30 s and sends
    // nothing to the local model.
    cloud_only_ = true;
    start();
    pass(20s);
    expect_wait(30s);
    EXPECT_EQ(status()["paused"], "Connect a cloud model to find promises");
    EXPECT_EQ(status()["cloud"], true);
    EXPECT_EQ(fake_.count("/v1/chat/completions"), 0u);
}

TEST_F(ExtractorThread, AWindowRewrittenDuringItsModelCallIsOfferedAgain) {
    add("whatsapp/tamsin/1", kCue, kNow - 50, "h1");
    // Atomic because the chooser runs on the fake server's thread.
    std::atomic<int> calls{0};
    fake_.set_chat_chooser([&](const json&) -> std::optional<fakes::ChatScript> {
        if (++calls == 1) {
            // The indexer rewrites the window while the model reads the old content.
            auto other = db::open(store_);
            EXPECT_TRUE(other);
            const db::DocumentRow row{"whatsapp/tamsin/1", "whatsapp", "Chat with Tamsin", "h2", kNow - 50, 1};
            const std::vector<db::Chunk> chunks = {{"Chat with Tamsin", std::string(kCue) + "\n[10:04] Me: tomorrow"}};
            const std::vector<std::vector<float>> vectors = {store_test::unit_vector(9)};
            EXPECT_TRUE(db::replace_document(*other, row, chunks, vectors));
        }
        return fakes::ChatScript::text("{}");
    });
    start();
    pass(20s);
    expect_wait(60s);
    // The first answer is for content that is no longer stored, so the window is read a second
    // time. Only the h2 version is recorded as read.
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(column("SELECT hash FROM extracted"), std::vector<std::string>{"h2"});
}

// Virtual time does not move: the wait ends only because the thread was told to stop.
TEST_F(ExtractorThread, ShutdownDuringAWaitEndsItWithoutTimeMoving) {
    start();
    expect_wait(20s);
    EXPECT_TRUE(handle_->shutdown(kHang));
    // A second shutdown also reports success.
    EXPECT_TRUE(handle_->shutdown(kHang));  // idempotent
    handle_.reset();
}

TEST_F(ExtractorThread, ShutdownDuringAModelCallLeavesTheWindowUnreadAndANewThreadReadsIt) {
    add("whatsapp/tamsin/1", kQuiet, kNow - 200);
    add("whatsapp/tamsin/2", kCue, kNow - 50);
    // The shutdown waits for the call in hand and drops its reply. The reply is held until the
    // shutdown has been asked for, however slowly either side gets there.
    const auto held = std::make_shared<HeldReply>();
    const auto answer = fakes::ChatScript::text(reply({promise("me", "Tamsin", "send the deck", "can you send me the deck")}));
    fake_.set_chat_chooser([held, answer](const json&) -> std::optional<fakes::ChatScript> {
        held->wait();
        return answer;
    });
    const ReleasedAtEnd released{held};
    start();
    pass(20s);
    // Polls in real time until the request reaches the fake, which stays blocked in held->wait().
    EXPECT_TRUE(testing_support::eventually([&] { return fake_.count("/v1/chat/completions") > 0; }, kHang, 5ms));
    ASSERT_EQ(fake_.count("/v1/chat/completions"), 1u) << "the window was never sent to the model";
    // Asked for without waiting: the thread is told to stop while the call is in hand.
    (void)handle_->shutdown(Millis(0));
    // The fake now replies, but the thread is already stopping and stores nothing from it.
    held->release();
    EXPECT_TRUE(handle_->shutdown(kHang));
    handle_.reset();
    // The old chooser is replaced so the second thread gets the pushed reply or the empty default.
    fake_.set_chat_chooser([](const json&) { return std::optional<fakes::ChatScript>(fakes::ChatScript::text("{}")); });
    // Neither window is marked read after the interrupted cycle, not even the quiet one.
    EXPECT_EQ(column("SELECT count(*) FROM extracted"), std::vector<std::string>{"0"});
    EXPECT_EQ(column("SELECT count(*) FROM facts"), std::vector<std::string>{"0"});

    fake_.push_chat(fakes::ChatScript::text(reply({promise("me", "Tamsin", "send the deck", "can you send me the deck")})));
    start();
    pass(20s);
    // The new thread reads both windows in its first cycle and stores the one promise.
    expect_wait(60s);
    EXPECT_EQ(column("SELECT path FROM extracted ORDER BY path"),
              (std::vector<std::string>{"whatsapp/tamsin/1", "whatsapp/tamsin/2"}));
    EXPECT_EQ(column("SELECT count(*) FROM facts"), std::vector<std::string>{"1"});
}

// ---- Apple's model ----

class AppleThread : public ExtractorThread {
protected:
    void SetUp() override {
        ExtractorThread::SetUp();
        // The local model reports unhealthy, so only Apple's model can read.
        fake_.set_health_status(503);
        router::Settings settings;  // no choice: Apple may read
        ASSERT_TRUE(router::Settings::save(settings, data_ / "ai.json"));
        // The bridge reports itself built, with on-device availability following apple_available_.
        bridge_.status = [this] {
            return json{{"type", "status"}, {"built", true}, {"onDevice", {{"available", apple_available_.load()}}}};
        };
        bridge_.install();
    }
    void TearDown() override {
        // The base TearDown stops the thread before the bridge is uninstalled.
        ExtractorThread::TearDown();
        bridge_.uninstall();
    }
    // Queues one generation made of a single event; generations are used in the order they were
    // added.
    void answer(json event) { bridge_.add(fakes::BridgeGeneration{{std::move(event)}}); }

    fakes::ScriptedBridge bridge_;
    std::atomic<bool> apple_available_{true};
};

TEST_F(AppleThread, PausesThreeSecondsBeforeTheSeventhCall) {
    // Eight cued windows, each with an empty answer queued, with mtimes a second apart.
    for (int i = 0; i < 8; ++i) {
        add("whatsapp/tamsin/" + std::to_string(i), kCue, kNow - 100 + i);
        answer(fakes::bridge_done_json(json{{"promises", json::array()}}));
    }
    start();
    pass(20s);
    // Between the sixth and the seventh generate call the thread waits 3 s, and then finishes all
    // eight in the same cycle.
    pass(3s);
    expect_wait(60s);
    EXPECT_EQ(bridge_.requests("generate").size(), 8u);
    EXPECT_EQ(column("SELECT count(*) FROM extracted"), std::vector<std::string>{"8"});
    // The status was asked once: the answer is kept for a minute.
    EXPECT_EQ(bridge_.requests("status").size(), 1u);
    EXPECT_EQ(fake_.count("/v1/chat/completions"), 0u);
}

TEST_F(AppleThread, BusyAndUnavailableLeaveTheWindowUnread) {
    add("whatsapp/tamsin/1", kCue, kNow - 100);
    // Each cycle uses one answer: busy, then unavailable, then quota.
    answer(fakes::bridge_error("busy"));
    answer(fakes::bridge_error("unavailable"));
    answer(fakes::bridge_error("quota"));
    start();
    pass(20s);
    expect_wait(60s);
    // Busy leaves the window unread and waits 60 s, as the log line says.
    EXPECT_EQ(status()["paused"], "Apple's model is busy, resuming shortly");
    EXPECT_TRUE(logged("extractor (Apple): "));
    EXPECT_TRUE(logged("; resuming in 60s"));
    EXPECT_EQ(column("SELECT count(*) FROM extracted"), std::vector<std::string>{"0"});
    clock_.advance(60s);
    // Unavailable waits 120 s, twice as long as busy, and the window stays unread.
    expect_wait(120s);
    EXPECT_EQ(status()["paused"], "Apple's model unavailable, retrying");
    EXPECT_EQ(column("SELECT count(*) FROM extracted"), std::vector<std::string>{"0"});
    // The status count is noted before the third cycle; after the unavailable error it must be
    // asked again.
    const auto asked = bridge_.requests("status").size();
    clock_.advance(120s);
    // A quota failure marks the window read without facts; the forgotten status is asked again.
    expect_wait(60s);
    EXPECT_EQ(bridge_.requests("status").size(), asked + 1);
    EXPECT_EQ(column("SELECT count(*) FROM extracted"), std::vector<std::string>{"1"});
}

TEST_F(AppleThread, WithoutAiSettingsTheLocalReaderReportsOffline) {
    // Without ai.json the local reader is chosen. Its health check fails, and the bridge is never
    // asked.
    std::filesystem::remove(data_ / "ai.json");
    add("whatsapp/tamsin/1", kCue, kNow - 100);
    start();
    pass(20s);
    expect_wait(60s);
    EXPECT_EQ(status()["paused"], "Local model offline");
    EXPECT_EQ(bridge_.request_count(), 0u);
}

// ---- The cloud model on a cloud-only Mac ----

class CloudThread : public ExtractorThread {
protected:
    void SetUp() override {
        ExtractorThread::SetUp();
        // The test is cloud-only, with the cloud as the chosen level. The fake provider first
        // answers 500 and then the scripted reply with one promise.
        cloud_only_ = true;
        router::Settings ai;
        ai.choice = router::Level::Cloud;
        ASSERT_TRUE(router::Settings::save(ai, data_ / "ai.json"));
        fakes::FakeProviderConfig config;
        config.answer = reply({promise("me", "Tamsin", "send the deck", "can you send me the deck")});
        config.scripted.push_back(fakes::ProviderReply{500, R"({"error":{"message":"overloaded"}})"});
        provider_ = std::make_unique<fakes::FakeProvider>(fakes::ProviderApi::Anthropic, config);
        cloud::CloudSettings settings;
        settings.provider = cloud::Provider::Anthropic;
        settings.api_key = "test-key";
        settings.model = "claude-test";
        // The API key goes through the in-memory key store, not a real keychain.
        ASSERT_TRUE(settings.save(data_ / "cloud.json", keys_));
        share({"notes", "whatsapp"});
    }
    // The thread rereads these rules on later cycles: a change made between waits takes effect in
    // the next cycle.
    void share(std::vector<std::string> sources) {
        privacy::SharingRules rules;
        rules.shared_sources = std::move(sources);
        ASSERT_TRUE(rules.save(data_ / "sharing.json"));
    }
    extractor::Options cloud_options() {
        auto o = options();
        o.cloud_endpoints = fakes::endpoints_of(*provider_);
        return o;
    }
    // An absent log file gives no lines.
    std::vector<std::string> log_lines() {
        std::vector<std::string> out;
        std::ifstream in(data_ / "shared-log.jsonl");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    std::unique_ptr<fakes::FakeProvider> provider_;
};

TEST_F(CloudThread, OneLogLinePerSendAndAFailureRetriesInTwoMinutes) {
    add("whatsapp/tamsin/1", kCue, kNow - 100);
    // The imessage source is not shared, so only one window counts toward the total.
    add("imessage/bo/1", kCue, kNow - 10, "h1", "imessage");  // not shared
    start(cloud_options());
    pass(20s);
    // The first send fails with 500: the window stays unread and the next try comes in 120 s. The
    // send is still logged.
    expect_wait(120s);
    EXPECT_EQ(status()["paused"], "Cloud model unavailable, retrying");
    EXPECT_EQ(status()["cloud"], true);
    EXPECT_EQ(status()["total"], 1);
    EXPECT_TRUE(logged("extractor (cloud): "));
    EXPECT_EQ(column("SELECT count(*) FROM extracted"), std::vector<std::string>{"0"});
    ASSERT_EQ(log_lines().size(), 1u);
    const json entry = json::parse(log_lines()[0]);
    EXPECT_EQ(entry["question"], "Find promises in a conversation");
    clock_.advance(120s);
    expect_wait(60s);
    // Each send adds one log line, the failed one included.
    EXPECT_EQ(log_lines().size(), 2u);
    EXPECT_EQ(column("SELECT path FROM extracted"), std::vector<std::string>{"whatsapp/tamsin/1"});
    EXPECT_EQ(column("SELECT count(*) FROM facts"), std::vector<std::string>{"1"});
    EXPECT_EQ(fake_.count("/v1/chat/completions"), 0u);

    // Sharing only notes now: the refusal keeps the last figures.
    share({"notes"});
    clock_.advance(60s);
    // With no chat source shared, the thread refuses with a 30 s wait. The status keeps done and
    // total from the last cycle, and the message names the sources to allow.
    expect_wait(30s);
    EXPECT_EQ(status().dump(),
              R"({"done":1,"total":1,"running":false,"paused":"Allow WhatsApp, Messages or Mail for the cloud in )"
              R"(Privacy to find promises","firstPassDone":false,"etaSeconds":null,"days":5,"shownDays":0,)"
              R"("stopped":false,"cloud":true})");
}

// Every string a request body holds, wherever it is in the JSON.
void strings_of(const json& v, std::string& out) {
    // Strings are gathered from any depth, each followed by a newline, so the checks below work
    // whatever shape the provider's body has.
    if (v.is_string()) {
        out += v.get<std::string>();
        out += '\n';
    } else if (v.is_structured()) {
        for (const auto& e : v) strings_of(e, out);
    }
}

TEST_F(CloudThread, OnlyDismissedQuotesThatMayLeaveAreSentAndEverySentLineIsLogged) {
    {
        privacy::SharingRules rules;
        rules.shared_sources = {"notes", "whatsapp"};
        // A chat marked private, whose dismissed quote must not be sent.
        rules.private_chats = {"whatsapp/secret"};
        ASSERT_TRUE(rules.save(data_ / "sharing.json"));
    }
    add("whatsapp/tamsin/1", kCue, kNow - 100);
    // Under the current rules' version, so that the open promise is kept at start.
    ASSERT_TRUE(db::set_meta(*conn_, "extractor_version", std::string(extractor::kVersion)));
    // One open promise for the same chat, and three dismissed quotes: one from a shared chat, one
    // from a private chat and one from an unshared source. Only the first quote may be sent.
    RawDb(store_).exec(
        "INSERT INTO facts (path, source, kind, direction, person_key, person_name, text, ts, status, quote) VALUES "
        "('whatsapp/tamsin/0', 'whatsapp', 'promise', 'me', 'tamsin', 'Tamsin', 'water the ficus', 10, 'open', NULL),"
        "('whatsapp/ana/1', 'whatsapp', 'promise', 'me', 'ana', 'Ana', 'x', 11, 'dismissed', 'I will walk the dog'),"
        "('whatsapp/secret/1', 'whatsapp', 'promise', 'me', 'cy', 'Cy', 'x', 12, 'dismissed', 'feed the zebrafinch'),"
        "('imessage/bo/1', 'imessage', 'promise', 'me', 'bo', 'Bo', 'x', 13, 'dismissed', 'fix the quokkabike')");
    start(cloud_options());
    pass(20s);
    expect_wait(120s);
    ASSERT_EQ(provider_->requests().size(), 1u);
    std::string sent;
    strings_of(json::parse(provider_->requests()[0].body), sent);
    EXPECT_NE(sent.find("I will walk the dog"), std::string::npos) << sent;
    // The private chat's quote and the unshared source's quote are both absent from the body.
    for (const char* kept : {"zebrafinch", "quokkabike"}) {
        SCOPED_TRACE(kept);
        EXPECT_EQ(sent.find(kept), std::string::npos) << sent;
    }

    // The entry holds the window, the quote and the open promise, each as it was sent.
    ASSERT_EQ(log_lines().size(), 1u);
    const json entry = json::parse(log_lines()[0]);
    std::vector<std::string> texts;
    for (const auto& p : entry["passages"]) {
        texts.push_back(p["text"]);
        EXPECT_NE(sent.find(texts.back()), std::string::npos) << texts.back();
    }
    // In this order: the window text, the quote in double quotes, then text that holds the open
    // promise.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], kCue);
    EXPECT_EQ(texts[1], "\"I will walk the dog\"");
    EXPECT_NE(texts[2].find("water the ficus"), std::string::npos) << texts[2];
    EXPECT_EQ(entry["passages"][1]["source"], "whatsapp");
}

TEST_F(CloudThread, AnUnwritableLogStillSends) {
    // A directory where the log file should be makes every log write fail.
    std::filesystem::create_directories(data_ / "shared-log.jsonl");  // a folder where the file goes
    add("whatsapp/tamsin/1", kCue, kNow - 100);
    start(cloud_options());
    pass(20s);
    expect_wait(120s);
    // The failed log write is itself logged, and the request still goes out.
    EXPECT_TRUE(logged("shared log: "));
    EXPECT_EQ(provider_->requests().size(), 1u);
}

TEST_F(CloudThread, NoCloudConnectedRefuses) {
    // Without cloud.json there is no cloud to read with, so the thread refuses and waits 30 s.
    std::filesystem::remove(data_ / "cloud.json");
    start(cloud_options());
    pass(20s);
    expect_wait(30s);
    EXPECT_EQ(status()["paused"], "Connect a cloud model to find promises");
}

}  // namespace
