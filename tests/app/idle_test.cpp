// The idle work start-up composes: the extractor thread, with nothing to read, rebuilds the plans
// from the data folder's settings through the provider fake, and syncs a linked promise with the
// Reminders list through the desktop's script runner.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud.hpp"
#include "db.hpp"
#include "db/store_fixture.hpp"
#include "extractor/thread.hpp"
#include "fakes/fake_desktop.hpp"
#include "fakes/fake_providers.hpp"
#include "fakes/memory_keychain.hpp"
#include "idle.hpp"
#include "llm.hpp"
#include "platform/desktop.hpp"
#include "privacy.hpp"
#include "reminders.hpp"
#include "support/env.hpp"
#include "support/waits.hpp"

namespace {

using nlohmann::json;

// Wraps `text` as the single text block of an Anthropic Messages reply with status 200, for the
// provider fake to hand back.
fakes::ProviderReply anthropic(const std::string& text) {
    const json body = {{"id", "msg_fake"},
                       {"type", "message"},
                       {"role", "assistant"},
                       {"model", "sonnet-test"},
                       {"content", {{{"type", "text"}, {"text", text}}}},
                       {"stop_reason", "end_turn"},
                       {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}};
    return {200, body.dump()};
}

// Six notes fall in two groups, Lisbon flights (n0 to n2) and an IKEA sofa (n3 to n5), for the
// plan rebuild to turn into two plans.
TEST(ExtractorPlanStep, IdleCycleRebuildsThePlansByDefault) {
    store_test::TempDir dir;
    // HOME points into the temporary folder, so any path built from it stays inside the test.
    testing_support::ScopedEnv home("HOME", dir.path().c_str());
    const auto store = dir / "vantel.db";
    {
        // The connection closes at the end of this block, before the extractor opens the store
        // itself.
        auto conn = db::open(store);
        ASSERT_TRUE(conn) << conn.error().display();
        const char* texts[] = {"Lisbon flights booked", "Lisbon flights pricey", "Lisbon flights with kids",
                               "sofa from ikea", "which sofa at ikea", "ikea sofa colour"};
        for (int i = 0; i < 6; ++i) {
            const std::string path = "/home/u/notes/n" + std::to_string(i) + ".md";
            // Note i gets path n<i>.md, title N<i> and mtime 1'700'000'000'000 + i milliseconds.
            const db::DocumentRow row{path, "notes", "N" + std::to_string(i), "h", 1'700'000'000'000LL + i, 1};
            const db::Chunk chunk{"", texts[i]};
            const auto vec = store_test::unit_vector(static_cast<std::uint64_t>(i));
            ASSERT_TRUE(db::replace_document(*conn, row, {&chunk, 1}, {&vec, 1}));
        }
    }

    // The scripted model answer: two plans, each citing three excerpts by number.
    const std::string plans =
        json{{"plans",
              {{{"group", 1}, {"title", "Lisbon flights"}, {"outcome", "You fly."}, {"excerpts", {1, 2, 3}}},
               {{"group", 2}, {"title", "New sofa from IKEA"}, {"outcome", "A sofa."}, {"excerpts", {4, 5, 6}}}}}}
            .dump();
    fakes::FakeProviderConfig config;
    // The fake answers requests in this order. The test later expects exactly two requests, so
    // both replies are used.
    config.scripted = {anthropic(plans), anthropic(R"({"plans": []})")};
    fakes::FakeProvider fake(fakes::ProviderApi::Anthropic, std::move(config));
    fakes::MemoryKeyStore keys;
    cloud::CloudSettings settings;
    settings.provider = cloud::Provider::Anthropic;
    settings.api_key = "test-key";
    settings.model = "sonnet-test";
    // The provider settings are saved as cloud.json in the data folder, with the key in the memory
    // store. Their presence is what lets the plan step ask a model, unlike the reminders test
    // below.
    ASSERT_TRUE(settings.save(dir / "cloud.json", keys));
    ASSERT_TRUE(privacy::SharingRules{}.save(dir / "sharing.json"));  // notes only

    extractor::Options options;
    options.data_dir = dir.path();
    options.key_store = &keys;
    // Routes every cloud call to the fake instead of a real provider.
    options.cloud_endpoints = fakes::endpoints_of(fake);
    // A zero start delay lets the first idle cycle begin at once.
    options.start_delay = std::chrono::milliseconds(0);
    options.battery_text = [] { return std::optional<std::string>(); };
    options.cloud_only = [] { return false; };
    // The plans come through the provider fake, not through this local client.
    auto llm = std::make_shared<llm::LlmClient>("http://127.0.0.1:9", "http://127.0.0.1:9");
    // Fills the idle work into `options`; it must run before `spawn` so the thread is started with
    // it.
    idle::compose(options);
    auto handle = extractor::spawn(store, llm, options);
    ASSERT_TRUE(handle) << handle.error().display();

    // The first idle cycle's rebuild stores its plans, however long a loaded machine takes.
    store_test::RawDb raw(store);
    // Polls until both plans are stored, because the rebuild runs on the extractor thread at its
    // own pace.
    EXPECT_TRUE(testing_support::eventually([&] { return raw.text("SELECT count(*) FROM topics") == "2"; }));
    // Shuts the thread down before the remaining checks, so nothing changes under them.
    EXPECT_TRUE(handle->shutdown(testing_support::kHang));
    EXPECT_EQ(raw.column("SELECT title FROM topics ORDER BY id"),
              (std::vector<std::string>{"Lisbon flights", "New sofa from IKEA"}));
    EXPECT_EQ(fake.requests().size(), 2u);
    // The rebuild leaves the "topics_requested" meta value at "0".
    EXPECT_EQ(raw.text("SELECT value FROM meta WHERE key = 'topics_requested'"), "0");
    // What was sent to the provider is logged once in the sharing log.
    EXPECT_EQ(privacy::read_log(dir / "shared-log.jsonl", 10).size(), 1u);
    EXPECT_EQ(handle->status().paused, std::nullopt);
}

TEST(ExtractorRemindersSlot, IdleCycleSyncsLinkedPromisesByDefault) {
    store_test::TempDir dir;
    testing_support::ScopedEnv home("HOME", dir.path().c_str());
    const auto store = dir / "vantel.db";
    {
        auto conn = db::open(store);
        ASSERT_TRUE(conn) << conn.error().display();
    }
    store_test::RawDb raw(store);
    // The raw insert adds an open promise whose reminder_id links it to a Reminders item; that
    // link is what the idle sync acts on.
    raw.exec("INSERT INTO facts (path, source, kind, direction, person_key, person_name, text, ts, status, "
             "reminder_id) VALUES ('/chats/a', 'whatsapp', 'promise', 'me', 'anna', 'Anna', 'send the deck', "
             "1700000000, 'open', 'x-apple-reminder://R1')");

    fakes::FakeDesktop desktop;
    // For this scope, desktop calls, including scripts, go to the fake, which records them.
    desktop::ScopedOverride use(desktop);
    fakes::MemoryKeyStore keys;
    extractor::Options options;
    options.data_dir = dir.path();  // no "cloud.json": the plan step asks no model
    options.key_store = &keys;
    options.start_delay = std::chrono::milliseconds(0);
    options.battery_text = [] { return std::optional<std::string>(); };
    options.cloud_only = [] { return false; };
    auto llm = std::make_shared<llm::LlmClient>("http://127.0.0.1:9", "http://127.0.0.1:9");
    idle::compose(options);
    auto handle = extractor::spawn(store, llm, options);
    ASSERT_TRUE(handle) << handle.error().display();

    // Counts only the recorded script runs whose text is the reminders status script.
    auto status_runs = [&] {
        int n = 0;
        for (const auto& call : desktop.calls()) {
            if (call.kind == fakes::FakeDesktop::Kind::Script && call.script == reminders::kStatusScript) ++n;
        }
        return n;
    };
    // The wait's result is not checked here; the count after shutdown decides the test.
    testing_support::eventually([&] { return status_runs() > 0; });
    EXPECT_TRUE(handle->shutdown(testing_support::kHang));
    EXPECT_GE(status_runs(), 1);
}

}  // namespace
