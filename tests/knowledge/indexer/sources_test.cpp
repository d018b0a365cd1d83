// Personal-data sources on a real indexer thread: scripted connectors, the fake embedding server
// on loopback and a real store file. Intervals run at test speed.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <numeric>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/store_fixture.hpp"
#include "fakes/fake_connector.hpp"
#include "fakes/fake_llama.hpp"
#include "hash.hpp"
#include "indexer.hpp"
#include "llm.hpp"
#include "support/env.hpp"
#include "support/indexer_timings.hpp"
#include "support/waits.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::kHang;
using fakes::ConnectorScript;
using indexer::Job;

connectors::Window window(const std::string& key, int n, const std::string& tag) {
    return {key + "/" + std::to_string(n), "Messages with Rowan \xC2\xB7 window " + std::to_string(n),
            "[10:0" + std::to_string(n % 10) + "] Rowan: message " + std::to_string(n) + " of " + key + " (" + tag + ")",
            1'700'000'000 + n, std::uint64_t(n % 5 + 1)};
}

// A conversation with windows `first` .. `first + count - 1`.
connectors::Group group(const std::string& key, int count, const std::string& tag = "v1", int first = 1) {
    // For example, group(kChat + "A", 3) holds windows A/1, A/2 and A/3; passing `first` lets a
    // test start a conversation past 1.
    connectors::Group g{key, {}};
    for (int n = first; n < first + count; ++n) g.windows.push_back(window(key, n, tag));
    return g;
}

// Every Messages window id starts with this prefix, so paths("imessage") sorts them by
// conversation key and then by window number as text.
const std::string kChat = "imessage://chat/";

// The defaults are long so that no timer-driven sync falls inside a short test. Tests that
// exercise deferral, polling or retries lower them.
struct Options {
    fakes::FakeLlamaConfig llama;
    std::chrono::milliseconds min_interval = 60s;
    std::chrono::milliseconds poll = 120s;
};

// Each test gets its own temp directory and store file. The two connector scripts are shared with
// the fake connectors, so a test can publish data or inject faults after the indexer has started.
class Sources : public ::testing::Test {
protected:

    // HOME points into the temp directory, so anything resolved against it stays inside the test's
    // files.
    void SetUp() override {
        fs::create_directories(dir / "home");
        home.set((dir / "home").c_str());
    }

    // Only a started indexer is shut down, and kHang bounds the wait so a stuck thread fails the
    // test instead of hanging it.
    void TearDown() override {
        if (handle) {
            EXPECT_TRUE(handle->shutdown(kHang));
        }
    }

    void start() { start(Options()); }
    // The fake server must exist before the client, because its url goes into the client. WhatsApp
    // is pushed before Messages, and the status lists sources in that order, so sources[0] is
    // whatsapp.
    void start(Options options) {
        fake.emplace(options.llama);
        auto llm = std::make_shared<llm::LlmClient>(fake->url(), fake->url());
        indexer::IndexerConfig config;
        config.connectors.push_back(std::make_unique<fakes::FakeConnector>("whatsapp", "WhatsApp", whatsapp));
        config.connectors.push_back(std::make_unique<fakes::FakeConnector>("imessage", "Messages", messages));
        support::use_quick_timings(config);
        // These are set after use_quick_timings so the test's own values are the ones that stand.
        config.min_sync_interval = options.min_interval;
        config.poll_interval = options.poll;
        // The callback captures its own copy of the shared pointer, so the collector stays alive
        // for as long as the indexer thread may call it.
        auto seen = snapshots;
        auto spawned = indexer::spawn(dir / "store.db", llm, [seen](const indexer::IndexStatus& st) { seen->add(st); },
                                      std::move(config));
        // This fatal assertion returns from start() only. `handle` then stays empty, and TearDown
        // skips the shutdown.
        ASSERT_TRUE(spawned) << spawned.error().display();
        handle.emplace(std::move(*spawned));
    }

    // Sends `job`, then waits until the batch holding it has finished.
    void run(Job job) {
        ASSERT_TRUE(handle->send(std::move(job)));
        barrier();
    }
    // The indexer fulfils the promise once the batch holding the barrier is done, so every job
    // sent earlier has been handled. get() waits with no time limit.
    void barrier() {
        std::promise<void> done;
        auto finished = done.get_future();
        ASSERT_TRUE(handle->send(Job::Barrier{std::move(done)}));
        finished.get();
    }
    void enable(const std::string& id, bool on = true) { run(Job::SetSourceEnabled{id, on}); }

    // Each call opens the store afresh and reads what the indexer has committed so far.
    std::vector<std::string> paths(const std::string& source) {
        store_test::RawDb raw(dir / "store.db");
        return raw.column("SELECT path FROM documents WHERE source = '" + source + "' ORDER BY path");
    }
    // Returns nullopt when the key has no row, which is distinct from a stored "0".
    std::optional<std::string> meta(const std::string& key) {
        store_test::RawDb raw(dir / "store.db");
        return raw.text("SELECT value FROM meta WHERE key = '" + key + "'");
    }
    // A missing source is a non-fatal failure. The default SourceStatus that comes back makes the
    // caller's own checks fail too.
    indexer::SourceStatus source(const std::string& id) {
        for (const auto& s : handle->status().sources) {
            if (s.id == id) return s;
        }
        ADD_FAILURE() << "no source " << id;
        return {};
    }
    // The number of texts in each embedding request so far.
    std::vector<std::size_t> embed_sizes() const {
        std::vector<std::size_t> sizes;
        for (const auto& r : fake->requests()) {
            if (r.path == "/v1/embeddings") sizes.push_back(nlohmann::json::parse(r.body)["input"].size());
        }
        return sizes;
    }
    // The total number of texts embedded so far. Tests compare it before and after a job to count
    // what that job embedded.
    std::size_t embedded() const {
        const auto sizes = embed_sizes();
        return std::accumulate(sizes.begin(), sizes.end(), std::size_t{0});
    }
    // The status callback runs on the indexer thread, so every access goes through the mutex, and
    // copy() hands the test a snapshot.
    struct Snapshots {
        std::mutex mu;
        std::vector<indexer::IndexStatus> all;
        void add(const indexer::IndexStatus& s) {
            std::lock_guard lock(mu);
            all.push_back(s);
        }
        std::vector<indexer::IndexStatus> copy() {
            std::lock_guard lock(mu);
            return all;
        }
    };

    store_test::TempDir dir;
    testing_support::ScopedEnv home{"HOME"};
    std::optional<fakes::FakeLlama> fake;
    std::shared_ptr<ConnectorScript> whatsapp = std::make_shared<ConnectorScript>();
    std::shared_ptr<ConnectorScript> messages = std::make_shared<ConnectorScript>();
    std::shared_ptr<Snapshots> snapshots = std::make_shared<Snapshots>();
    std::optional<indexer::IndexerHandle> handle;
};

// 30 + 30 + 10 = 70 windows, so requests of at most 32 texts come out as 32, 32 and 6.
TEST_F(Sources, EnablingStoresEveryWindowInBatchesOf32) {
    messages->publish(5, {group(kChat + "1", 30), group(kChat + "2", 30), group(kChat + "3", 10)});
    start();
    enable("imessage");

    EXPECT_EQ(embed_sizes(), (std::vector<std::size_t>{32, 32, 6}));
    std::vector<std::uint64_t> progress;
    for (const auto& s : snapshots->copy()) {
        // Only Indexing snapshots for this 70-window run are kept. Progress is reported before the
        // first batch and after each batch: 0, 32, 64, 70.
        if (s.state == indexer::IndexState::Indexing && s.progress_total == 70) progress.push_back(s.progress_done);
    }
    EXPECT_EQ(progress, (std::vector<std::uint64_t>{0, 32, 64, 70}));
    EXPECT_EQ(paths("imessage").size(), 70u);
    // One collection with no cursor means enabling collected everything. last_pk then takes the
    // cursor 5 that was published.
    EXPECT_EQ(messages->collects(), (std::vector<std::optional<std::int64_t>>{std::nullopt}));
    EXPECT_EQ(messages->checks(), 1);
    EXPECT_EQ(meta("imessage_enabled"), "1");
    EXPECT_EQ(meta("imessage_last_pk"), "5");

    // One window as stored: one document row and one chunk.
    const auto w = window(kChat + "3", 4, "v1");
    {
        store_test::RawDb raw(dir / "store.db");
        // A subquery text that the checks below splice in to select the window's document id.
        const std::string doc = "(SELECT id FROM documents WHERE path = '" + w.id + "')";
        // The hash covers the title, a newline and the text. mtime is the window timestamp and
        // size is its count, which for window 4 are 1'700'000'004 and 5.
        EXPECT_EQ(raw.text("SELECT source || '|' || title || '|' || hash || '|' || mtime || '|' || size FROM documents "
                           "WHERE path = '" + w.id + "'"),
                  "imessage|" + w.title + "|" + hash::blake3_hex(w.title + "\n" + w.text) + "|" +
                      std::to_string(w.ts) + "|" + std::to_string(w.count));
        EXPECT_EQ(raw.column("SELECT heading || '|' || content FROM chunks WHERE doc_id = " + doc),
                  (std::vector<std::string>{w.title + "|" + w.text}));
        EXPECT_EQ(raw.integer("SELECT count(*) FROM vec_chunks WHERE chunk_id IN (SELECT id FROM chunks WHERE doc_id = " +
                              doc + ")"),
                  1);
    }

    const auto st = handle->status();
    EXPECT_EQ(st.state, indexer::IndexState::Idle);
    ASSERT_EQ(st.sources.size(), 2u);
    // The untouched WhatsApp source is disabled, with no chunks, no last sync and no error.
    EXPECT_EQ(st.sources[0], (indexer::SourceStatus{"whatsapp", "WhatsApp", false, 0, std::nullopt, std::nullopt}));
    EXPECT_EQ(st.sources[1].id, "imessage");
    EXPECT_EQ(st.sources[1].name, "Messages");
    EXPECT_TRUE(st.sources[1].enabled);
    EXPECT_EQ(st.sources[1].chunks, 70);
    EXPECT_EQ(st.sources[1].error, std::nullopt);
    ASSERT_TRUE(st.sources[1].last_sync);
    EXPECT_TRUE(std::regex_match(*st.sources[1].last_sync, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d)")));
    EXPECT_FALSE(st.whatsapp_enabled);
    // Source windows are not counted in docs, which stays 0 with no notes folder.
    EXPECT_EQ(st.docs, 0);  // notes only
    store_test::expect_intact(dir / "store.db");
}

TEST_F(Sources, SyncsStoreWhatChangedAndDropWhatIsGone) {
    Options options;
    // With a zero interval, every change event syncs at once instead of being deferred.
    options.min_interval = 0ms;  // every change event syncs at once
    messages->publish(1, {group(kChat + "A", 3), group(kChat + "B", 2), group(kChat + "C", 2)});
    start(options);
    enable("imessage");
    ASSERT_EQ(paths("imessage").size(), 7u);
    const auto synced_at = source("imessage").last_sync;

    // An unchanged cursor ends the sync before any collection.
    const auto cursors = messages->cursors();
    run(Job::SourceChanged{"imessage"});
    // Only the cursor was read. No collection, no embedding and no new last_sync followed.
    EXPECT_EQ(messages->cursors(), cursors + 1);
    EXPECT_EQ(messages->collects().size(), 1u);
    EXPECT_EQ(embedded(), 7u);
    EXPECT_EQ(source("imessage").last_sync, synced_at);

    // A re-cut conversation: one window unchanged, one edited, one gone, one new. B is
    // unchanged, C no longer exists.
    auto a = group(kChat + "A", 1);
    a.windows.push_back(window(kChat + "A", 2, "edited"));
    a.windows.push_back(window(kChat + "A", 4, "v1"));
    messages->publish(2, {a, group(kChat + "B", 2)});
    run(Job::SourceChanged{"imessage"});
    // The sync collects incrementally from the stored cursor 1. A's windows are replaced: A/3 is
    // dropped, and only A/2 and A/4 are embedded. C is not returned by this collection, so its
    // windows stay.
    EXPECT_EQ(messages->collects().back(), 1);
    EXPECT_EQ(embedded(), 7u + 2u);  // only the edited and the new window
    EXPECT_EQ(paths("imessage"), (std::vector<std::string>{kChat + "A/1", kChat + "A/2", kChat + "A/4", kChat + "B/1",
                                                           kChat + "B/2", kChat + "C/1", kChat + "C/2"}));
    EXPECT_EQ(meta("imessage_last_pk"), "2");

    // A sync over changes only without a usable stored cursor collects everything, and so
    // drops every window the source no longer returns.
    struct Case {
        const char* name;
        const char* stored;  // nullptr: no stored cursor at all
    };
    // An absent cursor, a zero cursor and a non-numeric cursor must all lead to a full collection.
    const Case cases[] = {{"no stored cursor", nullptr}, {"stored 0", "0"}, {"stored text", "twelve"}};
    std::int64_t cursor = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto gone = kChat + "gone-" + c.name;
        // The extra conversation arrives through an incremental sync. It is then left out of the
        // next publication while the stored cursor is spoiled.
        messages->publish(++cursor, {a, group(kChat + "B", 2), group(gone, 2)});
        run(Job::SourceChanged{"imessage"});
        const auto arrived = paths("imessage");  // the new conversation arrives incrementally
        ASSERT_EQ(std::count(arrived.begin(), arrived.end(), gone + "/2"), 1);
        messages->publish(++cursor, {a, group(kChat + "B", 2)});
        {
            store_test::RawDb raw(dir / "store.db");
            raw.exec(c.stored ? "UPDATE meta SET value = '" + std::string(c.stored) + "' WHERE key = 'imessage_last_pk'"
                              : std::string("DELETE FROM meta WHERE key = 'imessage_last_pk'"));
        }
        const auto before = embedded();
        run(Job::SourceChanged{"imessage"});
        EXPECT_EQ(messages->collects().back(), std::nullopt);
        // A full collection drops every window it did not return: the extra conversation, and in
        // the first case C as well. The unchanged hashes mean nothing is embedded again.
        EXPECT_EQ(embedded(), before);  // every returned window is unchanged
        EXPECT_EQ(paths("imessage"),
                  (std::vector<std::string>{kChat + "A/1", kChat + "A/2", kChat + "A/4", kChat + "B/1", kChat + "B/2"}));
        EXPECT_EQ(meta("imessage_last_pk"), std::to_string(cursor));
    }

    // A re-index drops everything and syncs every window of the enabled source again.
    const auto before = embedded();
    run(Job::Reindex{});
    EXPECT_EQ(messages->collects().back(), std::nullopt);
    // 5 = A/1, A/2, A/4, B/1 and B/2, all embedded again after the rebuild.
    EXPECT_EQ(embedded(), before + 5);
    EXPECT_EQ(paths("imessage").size(), 5u);
    store_test::expect_intact(dir / "store.db");
}

TEST_F(Sources, DisablingRemovesTheSourceAndEnablingRebuildsIt) {
    whatsapp->publish(3, {group("whatsapp://chat/1", 4)});
    messages->publish(8, {group(kChat + "1", 6)});
    start();
    // There is no barrier here. The one sent by enable() follows this job, so both are done when
    // enable returns.
    ASSERT_TRUE(handle->send(Job::SetSourceEnabled{"whatsapp", true}));
    enable("imessage");
    ASSERT_EQ(paths("imessage").size(), 6u);

    enable("imessage", false);
    EXPECT_TRUE(paths("imessage").empty());
    EXPECT_EQ(paths("whatsapp").size(), 4u);
    EXPECT_EQ(meta("imessage_enabled"), "0");
    // Disabling resets the cursor to "0" rather than deleting the row.
    EXPECT_EQ(meta("imessage_last_pk"), "0");
    EXPECT_EQ(source("imessage"), (indexer::SourceStatus{"imessage", "Messages", false, 0, std::nullopt, std::nullopt}));
    const auto st = handle->status();
    EXPECT_TRUE(st.whatsapp_enabled);
    EXPECT_EQ(st.whatsapp_chunks, 4);
    // The whatsapp_* status fields mirror the WhatsApp entry in sources.
    EXPECT_EQ(st.whatsapp_last_sync, source("whatsapp").last_sync);
    EXPECT_TRUE(st.whatsapp_last_sync);

    // A disabled source ignores its change events.
    const auto cursors = messages->cursors();
    run(Job::SourceChanged{"imessage"});
    EXPECT_EQ(messages->cursors(), cursors);

    // Enabling rebuilds every window; enabling an enabled source without an error changes nothing.
    const auto before = embedded();
    enable("imessage");
    EXPECT_EQ(embedded(), before + 6);
    EXPECT_EQ(paths("imessage").size(), 6u);
    EXPECT_EQ(meta("imessage_enabled"), "1");
    enable("imessage");
    // Two checks and two collections, one per real enable. The second enable of an already enabled
    // source did neither.
    EXPECT_EQ(messages->checks(), 2);
    EXPECT_EQ(messages->collects().size(), 2u);
}

TEST_F(Sources, ChangesWithinTheIntervalFoldIntoOneDeferredSync) {
    Options options;
    // A 2 s interval with an hourly poll, so only the deferred sync can pick up the change.
    options.min_interval = 2s;
    options.poll = 1h;
    messages->publish(1, {group(kChat + "1", 2)});
    start(options);
    const auto before_sync = std::chrono::steady_clock::now();
    enable("imessage");

    messages->publish(2, {group(kChat + "1", 3)});
    run(Job::SourceChanged{"imessage"});
    run(Job::SourceChanged{"imessage"});
    // Both events fall within 2 s of enabling's sync. The first is held back and the second folds
    // into it.
    EXPECT_EQ(messages->collects().size(), 1u) << "a change within the interval waits";

    ASSERT_TRUE(eventually([&] { return messages->collects().size() == 2; }));
    EXPECT_EQ(messages->collects().back(), 1);
    // The deferred sync ran no sooner than the interval after enabling began, and it collected
    // incrementally from cursor 1.
    EXPECT_GE(messages->collect_times().back() - before_sync, 2s);
    barrier();
    EXPECT_EQ(paths("imessage").size(), 3u);

    // The second event started no second deferred sync.
    const auto cursors = messages->cursors();
    // Waiting past another interval shows that no second deferred sync was queued by the folded
    // event.
    std::this_thread::sleep_for(2500ms);
    barrier();
    EXPECT_EQ(messages->cursors(), cursors);

    // A change more than an interval after the last sync is synced at once.
    messages->publish(3, {group(kChat + "1", 4)});
    run(Job::SourceChanged{"imessage"});
    EXPECT_EQ(messages->collects().size(), 3u);
    EXPECT_EQ(paths("imessage").size(), 4u);
}

TEST_F(Sources, ThePollSyncsASourceWhoseWatcherCannotStart) {
    Options options;
    options.min_interval = 0ms;
    options.poll = 200ms;
    // The watched folder does not exist, so the watcher cannot start, but the test expects this to
    // set no source error.
    messages->set_watch(connectors::WatchSpec{dir / "missing", "chat.db"});
    messages->publish(1, {group(kChat + "1", 2)});
    start(options);
    enable("imessage");
    EXPECT_EQ(source("imessage").error, std::nullopt);  // only a warning

    messages->publish(2, {group(kChat + "1", 3)});
    // With a 200 ms poll, the poll alone picks up the new window.
    EXPECT_TRUE(eventually([&] { return paths("imessage").size() == 3; }));
}

TEST_F(Sources, TheWatcherNoticesTheDatabaseChanging) {
    Options options;
    options.min_interval = 0ms;
    // An hourly poll, so only the watcher can trigger this sync.
    options.poll = 1h;
    fs::create_directories(dir / "Messages");
    messages->set_watch(connectors::WatchSpec{dir / "Messages", "chat.db"});
    messages->publish(1, {group(kChat + "1", 2)});
    start(options);
    enable("imessage");

    messages->publish(2, {group(kChat + "1", 3)});
    // The test writes the WAL file beside chat.db rather than chat.db itself, and still expects a
    // sync.
    std::ofstream(dir / "Messages/chat.db-wal") << "changed";
    EXPECT_TRUE(eventually([&] { return paths("imessage").size() == 3; }));
}

TEST_F(Sources, AFailedCollectionKeepsTheConnectorTheCursorAndTheWindows) {
    struct Case {
        const char* name;
        ConnectorScript::CollectFault fault;
        std::string why;
    };
    const Case cases[] = {
        {"collect fails", ConnectorScript::CollectFault::Fail, "Messages database is locked."},
        {"collect throws", ConnectorScript::CollectFault::Throw, "reader crashed"},
    };
    Options options;
    options.min_interval = 0ms;
    messages->publish(1, {group(kChat + "1", 3), group(kChat + "2", 2)});
    start(options);
    enable("imessage");
    std::int64_t cursor = 1;
    // Each case publishes one more window in conversation 1, growing it to 4 and then 5, so each
    // successful retry stores exactly one new window.
    int windows = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stored = paths("imessage");
        messages->publish(cursor + 1, {group(kChat + "1", ++windows), group(kChat + "2", 2)});
        messages->fault_collect(c.fault, c.why);
        run(Job::SourceChanged{"imessage"});
        EXPECT_EQ(source("imessage").error, c.why);
        EXPECT_EQ(paths("imessage"), stored);
        // After a failed or throwing collection, the windows and the stored cursor stay as they
        // were, and the reason shows as the source error.
        EXPECT_EQ(meta("imessage_last_pk"), std::to_string(cursor));

        // The real connector is back: the next sync collects the same changes again.
        messages->fault_collect(ConnectorScript::CollectFault::None);
        run(Job::SourceChanged{"imessage"});
        // The retry collects from the same old cursor, then advances it to the published one.
        EXPECT_EQ(messages->collects().back(), cursor);
        EXPECT_EQ(source("imessage").error, std::nullopt);
        EXPECT_EQ(paths("imessage").size(), stored.size() + 1);
        EXPECT_EQ(meta("imessage_last_pk"), std::to_string(++cursor));
    }
}

TEST_F(Sources, AShortEmbeddingReplyFailsTheSync) {
    Options options;
    options.llama.fewer = true;
    // 70 windows are sent as requests of 32, 32 and 6. The second reply carries 31 vectors.
    options.llama.fewer_after = 1;  // the second request loses a vector
    messages->publish(7, {group(kChat + "1", 40), group(kChat + "2", 30)});
    start(options);
    enable("imessage");

    const auto st = source("imessage");
    EXPECT_TRUE(st.enabled);
    EXPECT_EQ(st.error, "embedding server returned 31 vectors for 32 windows");
    EXPECT_EQ(st.last_sync, std::nullopt);
    // The first batch stays stored, but the sync as a whole failed: it records no last sync and no
    // cursor.
    EXPECT_EQ(paths("imessage").size(), 32u);  // the first batch stays
    EXPECT_EQ(meta("imessage_last_pk"), std::nullopt);
    store_test::expect_intact(dir / "store.db");
}

TEST_F(Sources, SwitchingOnASourceWhoseCheckFailedRunsTheWholeEnablePath) {
    const std::string why = "Quillet cannot read Messages: allow Full Disk Access in System Settings.";
    Options options;
    options.min_interval = 0ms;
    options.poll = 200ms;
    messages->fail_check(why);
    messages->publish(1, {group(kChat + "1", 3)});
    start(options);
    enable("imessage");
    auto st = source("imessage");
    EXPECT_TRUE(st.enabled);
    EXPECT_EQ(st.error, why);
    // A failed check leaves the source enabled with the check's reason, and nothing is collected.
    EXPECT_TRUE(messages->collects().empty());
    EXPECT_EQ(meta("imessage_enabled"), "1");

    messages->fail_check(std::nullopt);
    enable("imessage");
    const int checks = messages->checks();
    EXPECT_GE(checks, 2);  // the poll may have tried again meanwhile
    // Switching on again after the check passes does a full collection, exactly as a first enable
    // would.
    EXPECT_EQ(messages->collects(), (std::vector<std::optional<std::int64_t>>{std::nullopt}));
    EXPECT_EQ(source("imessage").error, std::nullopt);
    EXPECT_EQ(paths("imessage").size(), 3u);

    // The poll now syncs without checking again.
    messages->publish(2, {group(kChat + "1", 4)});
    EXPECT_TRUE(eventually([&] { return paths("imessage").size() == 4; }));
    // The check count does not move, so the poll syncs an enabled, healthy source without checking
    // it again.
    EXPECT_EQ(messages->checks(), checks);
}

TEST_F(Sources, ASourceWhoseCheckFailsAtStartIsTriedAgainAtEachPoll) {
    // A passing failure: the database is locked by its application when the source starts.
    const std::string locked = "database: database is locked";
    Options options;
    options.min_interval = 0ms;
    options.poll = 200ms;
    messages->fail_check(locked);
    // Both the check and the cursor read fail, so neither path gets past the lock.
    messages->fail_cursor(locked);
    messages->publish(1, {group(kChat + "1", 3), group(kChat + "2", 2)});
    start(options);
    enable("imessage");
    EXPECT_EQ(source("imessage").error, locked);

    // Still locked at the next polls: tried again, and the error stays.
    EXPECT_TRUE(eventually([&] { return messages->checks() >= 3; }));
    barrier();
    EXPECT_EQ(source("imessage").error, locked);
    EXPECT_TRUE(paths("imessage").empty());

    // The lock goes away: the next poll does what enabling would have done, and the error goes.
    messages->fail_check(std::nullopt);
    messages->fail_cursor(std::nullopt);
    EXPECT_TRUE(eventually([&] { return paths("imessage").size() == 5; }));
    barrier();
    EXPECT_EQ(source("imessage").error, std::nullopt);
    ASSERT_FALSE(messages->collects().empty());
    // The recovering poll starts with a full collection, as enabling would, and stores cursor 1.
    EXPECT_EQ(messages->collects().front(), std::nullopt);
    EXPECT_EQ(meta("imessage_last_pk"), "1");
    EXPECT_NE(source("imessage").last_sync, std::nullopt);
}

}  // namespace
