// The extractor beside the real indexer thread on one store: the indexer adds and rewrites
// WhatsApp windows from the fake connector while the extractor reads them. The extractor's waits
// are held by a gate the test opens (its sleeps only); every other thread keeps real time.
#include "extractor/thread.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "clocks.hpp"
#include "db/store_fixture.hpp"
#include "fakes/fake_connector.hpp"
#include "fakes/fake_llama.hpp"
#include "indexer.hpp"
#include "llm.hpp"
#include "logging.hpp"
#include "selftest/run.hpp"
#include "support/env.hpp"
#include "support/indexer_timings.hpp"
#include "support/waits.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::kHang;
using nlohmann::json;
using Millis = std::chrono::milliseconds;

// Real time, except that the extractor thread's waits last until the test opens the gate.
class GateClock final : public clocks::Clock {
public:
    std::int64_t now_ms() const override { return real_.now_ms(); }
    std::chrono::steady_clock::time_point steady_now() const override { return real_.steady_now(); }
    bool sleep_for(Millis d, const std::function<bool()>& stop, Millis poll) override {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        if (std::string(name) != "vantel-extracto" && std::string(name) != "vantel-extractor") {
            return real_.sleep_for(d, stop, poll);
        }
        std::unique_lock lock(mu_);
        ++waiting_;
        const std::uint64_t ticket = opened_;
        cv_.notify_all();
        while (opened_ == ticket) {
            if (stop && stop()) {
                --waiting_;
                return false;
            }
            cv_.wait_for(lock, 20ms);
        }
        --waiting_;
        return true;
    }
    // Waits until the extractor is in a wait (real time, guarded against a hang only).
    bool extractor_waiting() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, kHang, [&] { return waiting_ > 0; });
    }
    void open() {
        std::lock_guard lock(mu_);
        ++opened_;
        cv_.notify_all();
    }

private:
    clocks::SystemClock real_;
    std::mutex mu_;
    std::condition_variable cv_;
    int waiting_ = 0;
    std::uint64_t opened_ = 0;
};

connectors::Window window(int n, const std::string& tag, std::int64_t now) {
    const bool cue = n % 3 == 0;
    const std::string text = cue ? "[10:00] Rowan: can you send me the deck " + std::to_string(n) + "? (" + tag +
                                       ")\n[10:01] Me: ok will do"
                                 : "[10:00] Rowan: nice photo " + std::to_string(n) + " (" + tag + ")";
    return {"whatsapp://chat/rowan/" + std::to_string(n), "WhatsApp chat with Rowan", text, now - 3600 + n, 2};
}

connectors::Group group(int count, const std::string& tag, std::int64_t now) {
    connectors::Group g{"whatsapp://chat/rowan", {}};
    for (int n = 1; n <= count; ++n) g.windows.push_back(window(n, tag, now));
    return g;
}

TEST(BesideIndexer, EachContentReadOnceAndNothingLocked) {
    store_test::TempDir dir;
    testing_support::ScopedEnv home("HOME", dir.path().c_str());
    GateClock clock;
    clocks::ScopedOverride clock_override(clock);
    const std::int64_t now = clock.now_s();

    fakes::FakeLlama fake;
    std::mutex mu;
    std::multiset<std::string> asked;  // the user messages the model was given
    fake.set_chat_chooser([&](const json& request) -> std::optional<fakes::ChatScript> {
        const std::string user = request["messages"][1]["content"].get<std::string>();
        {
            std::lock_guard lock(mu);
            asked.insert(user);
        }
        fakes::ChatScript script = fakes::ChatScript::text(
            R"({"promises":[{"from":"me","to":"Rowan","what":"send the deck","due":null,"quote":"can you send me the deck"}]})");
        script.delay = 30ms;
        return script;
    });
    // A failed health check would pause the extractor a minute: the fake answers at once, so
    // only a loaded machine would fail the usual 2 s.
    llm::Limits limits;
    limits.health = kHang;
    auto llm = std::make_shared<llm::LlmClient>(fake.url(), fake.url(), limits);

    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(500);
    for (const char* target : {"vantel_lib::extractor", "vantel_lib::indexer"}) logging::get(target)->sinks().push_back(sink);

    auto script = std::make_shared<fakes::ConnectorScript>();
    script->publish(1, {group(30, "v1", now)});
    indexer::IndexerConfig config;
    config.connectors.push_back(std::make_unique<fakes::FakeConnector>("whatsapp", "WhatsApp", script));
    support::use_quick_timings(config);
    config.min_sync_interval = 10ms;
    auto indexer = indexer::spawn(dir / "store.db", llm, {}, std::move(config));
    ASSERT_TRUE(indexer) << indexer.error().display();

    {
        auto conn = db::open(dir / "store.db");
        ASSERT_TRUE(conn);
        ASSERT_TRUE(db::set_meta(*conn, "selftest_key", selftest::model_key("fake-model.gguf", selftest::builtin_cases())));
    }
    extractor::Options options;
    options.data_dir = dir.path();
    options.battery_text = [] { return std::optional<std::string>(); };
    options.cloud_only = [] { return false; };
    auto extractor = extractor::spawn(dir / "store.db", llm, options);
    ASSERT_TRUE(extractor) << extractor.error().display();
    ASSERT_TRUE(clock.extractor_waiting());  // the start delay
    // The indexer starts writing while the extractor starts reading.
    ASSERT_TRUE(indexer->send(indexer::Job::SetSourceEnabled{"whatsapp", true}));
    clock.open();

    store_test::RawDb raw(dir / "store.db");
    const auto all_read = [&] {
        return raw.column("SELECT count(*) FROM documents d WHERE d.source = 'whatsapp' AND NOT EXISTS "
                          "(SELECT 1 FROM extracted e WHERE e.path = d.path AND e.hash = d.hash)") ==
                   std::vector<std::string>{"0"} &&
               raw.column("SELECT count(*) FROM documents WHERE source = 'whatsapp'") != std::vector<std::string>{"0"};
    };
    const auto settle = [&](std::size_t documents) {
        const auto give_up = std::chrono::steady_clock::now() + kHang;
        while (std::chrono::steady_clock::now() < give_up) {
            ASSERT_TRUE(clock.extractor_waiting());
            if (raw.column("SELECT count(*) FROM documents WHERE source = 'whatsapp'") ==
                    std::vector<std::string>{std::to_string(documents)} &&
                all_read()) {
                return;
            }
            std::this_thread::sleep_for(20ms);
            clock.open();
        }
        FAIL() << "the extractor did not catch up";
    };
    settle(30);

    // Rewritten windows (new content) are read again; unchanged ones never are.
    script->publish(2, {group(30, "v2", now)});
    ASSERT_TRUE(indexer->send(indexer::Job::SourceChanged{"whatsapp"}));
    clock.open();
    testing_support::eventually(
        [&] {
            return raw.column("SELECT count(*) FROM chunks WHERE content LIKE '%(v2)%'") ==
                   std::vector<std::string>{"30"};
        },
        kHang, 20ms);
    settle(30);

    EXPECT_TRUE(extractor->shutdown(kHang));
    EXPECT_TRUE(indexer->shutdown(kHang));

    // Every content with a cue was read exactly once: 10 windows with a cue, in two versions.
    std::lock_guard lock(mu);
    EXPECT_EQ(asked.size(), 20u);
    for (const auto& user : asked) EXPECT_EQ(asked.count(user), 1u);
    for (const auto& line : sink->last_formatted()) EXPECT_EQ(line.find("database is locked"), std::string::npos) << line;
    for (const char* target : {"vantel_lib::extractor", "vantel_lib::indexer"}) {
        auto& sinks = logging::get(target)->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    }
    EXPECT_EQ(raw.column("SELECT count(*) FROM facts WHERE status = 'open'"), std::vector<std::string>{"10"});
}

}  // namespace
