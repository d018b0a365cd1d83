// Several connections on one store: racing first opens, and readers beside a writer.
#include <atomic>
#include <barrier>
#include <thread>

#include <gtest/gtest.h>

#include "db.hpp"
#include "db/store_fixture.hpp"

namespace {

using store_test::RawDb;
using store_test::TempDir;

// Twenty rounds, each with a new temporary folder, give the two first opens many chances to
// collide on the same fresh file.
TEST(StoreConcurrency, TwoThreadsOpeningAFreshFileBothSucceed) {
    store_test::ensure_vec_registered();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir dir;
        const auto path = dir / "vantel.db";
        // Each thread blocks in arrive_and_wait until the other arrives, so both calls to db::open
        // start as close together as the scheduler allows.
        std::barrier start(2);
        // Each thread writes only its own slot, and the joins below happen before any slot is
        // read.
        std::optional<Result<db::Connection>> results[2];
        std::thread threads[2];
        for (int i = 0; i < 2; ++i) {
            threads[i] = std::thread([&, i] {
                start.arrive_and_wait();
                results[i].emplace(db::open(path));
            });
        }
        for (auto& t : threads) t.join();
        for (auto& r : results) {
            // The check needs both an engaged optional and a successful Result.
            ASSERT_TRUE(r && *r) << r->error().display();
        }
        RawDb raw(path);
        // After the race the schema exists once: four meta keys with no duplicates, and facts with
        // all 17 columns, as a single open would leave it.
        EXPECT_EQ(raw.column("SELECT key FROM meta ORDER BY key"),
                  (std::vector<std::string>{"embed_model", "keyword_index", "topics_built", "topics_version"}));
        EXPECT_EQ(raw.column("SELECT name FROM pragma_table_info('facts')").size(), 17u);
        EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
    }
}

// One connection stays open and writes for the whole test while two reader threads open fresh
// connections over and over.
TEST(StoreConcurrency, ReadersProceedWhileOneConnectionWrites) {
    TempDir dir;
    const auto path = dir / "vantel.db";
    auto writer_conn = db::open(path);
    ASSERT_TRUE(writer_conn) << writer_conn.error().display();

    constexpr int documents = 150;
    // The readers loop until writing turns false, and do-while gives each reader at least one
    // pass, so reads is above zero even if the writer finishes first.
    std::atomic<bool> writing{true};
    std::atomic<int> reads{0};
    // Both readers and the writer can append failures, so every append goes through fail, which
    // holds the mutex.
    std::vector<std::string> failures;
    std::mutex failures_mutex;
    const auto fail = [&](const std::string& what) {
        std::lock_guard lock(failures_mutex);
        failures.push_back(what);
    };

    std::thread writer([&] {
        for (int i = 0; i < documents; ++i) {
            // Each path is unique, and i % 10 spreads the documents over ten chats: i = 23 gives
            // chat/3/23. The size of 3 matches the three chunks written below.
            db::DocumentRow doc{"whatsapp://chat/" + std::to_string(i % 10) + "/" + std::to_string(i), "whatsapp",
                                "Chat with Ana", "h", 1000 + i, 3};
            auto done = db::replace_document(*writer_conn,
                                             doc, store_test::chunks_of({"alpha words", "beta words", "gamma words"}),
                                             store_test::vectors_for(3, std::uint64_t(i)));
            if (!done) fail("write: " + done.error().display());
            // The writer also updates meta on every tenth document (i = 0, 10, …, 140), which is
            // 15 meta writes between the document writes.
            if (i % 10 == 0) {
                auto meta = db::set_meta(*writer_conn, "whatsapp_last_pk", std::to_string(i));
                if (!meta) fail("meta: " + meta.error().display());
            }
        }
        writing = false;
    });

    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&, r] {
            // Each reader uses its own query vector, built from seed 100 or 101.
            const auto query = store_test::unit_vector(100 + r);
            const std::vector<std::string> terms = {"words"};
            do {
                // Every open takes the write lock for its schema check: the writer must wait for
                // it, not fail.
                auto conn = db::open(path);
                if (!conn) {
                    fail("open: " + conn.error().display());
                    return;
                }
                auto hits = db::search(*conn, query, 20);
                if (!hits) fail("search: " + hits.error().display());
                auto kw = db::keyword_search(*conn, query, terms, std::nullopt, 60);
                if (!kw) fail("keyword: " + kw.error().display());
                // A snapshot never shows half a document: chunks come in threes.
                auto s = db::stats(*conn, "whatsapp");
                if (!s) {
                    fail("stats: " + s.error().display());
                } else if (s->chunks != 3 * s->documents) {
                    fail("a document was seen half-written");
                }
                auto list = db::conversations(*conn);
                if (!list) fail("conversations: " + list.error().display());
                ++reads;
            } while (writing);
        });
    }
    writer.join();
    for (auto& t : readers) t.join();
    // gtest evaluates the streamed message only when the check fails, so front() is reached only
    // when the list holds at least one entry.
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_GT(reads.load(), 0);
    auto s = db::stats(*writer_conn, "whatsapp");
    ASSERT_TRUE(s);
    // The 150 paths are all distinct, so no replacement merges them: 150 documents and 450 chunks.
    EXPECT_EQ(*s, (db::SourceStats{documents, 3 * documents}));
    store_test::expect_intact(path);
}

}  // namespace
