// The store's searches: their edge cases on small stores, and a comparison of every narrowing
// search with the plain SQL joins it stands for on a store of a few thousand chunks.
#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <variant>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db.hpp"
#include "db/internal.hpp"
#include "db/store_fixture.hpp"

namespace {

using store_test::RawDb;
using store_test::TempDir;
using Hits = std::vector<db::SearchHit>;

// Keeps the hits' contents in the order the search returned them, so a test can compare results as
// plain strings; tests that do not care about rank sort the list first.
std::vector<std::string> contents_of(const Hits& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.content);
    return out;
}

// A small store built document by document.
class StoreSearch : public ::testing::Test {
protected:
    // Each test gets a fresh store in its own temporary directory. conn_ stays empty until the
    // open succeeds, and the ASSERT ends the test before anything touches it.
    void SetUp() override {
        auto opened = db::open(path_);
        ASSERT_TRUE(opened) << opened.error().display();
        conn_.emplace(std::move(*opened));
    }
    db::Connection& conn() { return *conn_; }

    // Stores one document whose chunks are the given contents, all under the same heading. seed is
    // passed to vectors_for with the chunk count, and tests that need different vectors per
    // document pass their own seed. A failed replace ends the calling test at the ASSERT.
    void put(const std::string& path, const std::string& source, std::int64_t mtime,
             const std::vector<std::string>& contents, std::uint64_t seed = 7) {
        std::vector<db::Chunk> chunks;
        for (const auto& c : contents) chunks.push_back({"Heading", c});
        db::DocumentRow doc{path, source, "Title " + path, "h", mtime, 1};
        auto done = db::replace_document(conn(), doc, chunks, store_test::vectors_for(chunks.size(), seed));
        ASSERT_TRUE(done) << done.error().display();
    }

    TempDir dir_;
    std::filesystem::path path_ = dir_ / "vantel.db";
    std::optional<db::Connection> conn_;
    // One fixed query vector for every test in this fixture, so distances and nearest-first order
    // are the same on every run.
    std::vector<float> query_ = store_test::unit_vector(424242);
};

// A notes hit has no timestamp, but a hit from any other source carries the document's mtime. Both
// hits must have a cosine distance strictly between 0 and 2, and the list must come nearest first.
TEST_F(StoreSearch, HitsOfNotesCarryNoTime) {
    put("/notes/a.md", "notes", 1'700'000'000'123, {"note text"});
    put("whatsapp://chat/1/5", "whatsapp", 1'700'000'000, {"chat text"});
    auto hits = db::search(conn(), query_, 10);
    ASSERT_TRUE(hits) << hits.error().display();
    ASSERT_EQ(hits->size(), 2u);
    for (const auto& h : *hits) {
        SCOPED_TRACE(h.path);
        if (h.source == "notes") {
            EXPECT_FALSE(h.timestamp);
            // ordered_json keeps keys in the order the serializer writes them. So this checks the
            // key order too, and checks that timestamp is written as null rather than left out.
            nlohmann::ordered_json j = h;
            EXPECT_TRUE(j["timestamp"].is_null());
            std::vector<std::string> keys;
            for (const auto& [k, v] : j.items()) keys.push_back(k);
            EXPECT_EQ(keys, (std::vector<std::string>{"chunkId", "path", "source", "title", "heading", "content",
                                                      "distance", "timestamp"}));
        } else {
            EXPECT_EQ(h.timestamp, std::optional<std::int64_t>(1'700'000'000));
            EXPECT_EQ(nlohmann::json(h)["timestamp"], 1'700'000'000);
        }
        EXPECT_GT(h.distance, 0.0);
        EXPECT_LT(h.distance, 2.0);
    }
    EXPECT_LE((*hits)[0].distance, (*hits)[1].distance);
}

TEST_F(StoreSearch, SearchUnderSparesSiblingPrefixes) {
    for (int w = 0; w < 3; ++w) {
        // Different seeds per document (10 to 12 and 20 to 22) give each chunk its own vector, so
        // nearest order is not decided by identical distances.
        put("whatsapp://chat/12/" + std::to_string(w), "whatsapp", 100 + w, {"twelve"}, 10 + w);
        put("whatsapp://chat/123/" + std::to_string(w), "whatsapp", 200 + w, {"one two three"}, 20 + w);
    }
    put("whatsapp://chat/12", "whatsapp", 300, {"the prefix itself"});
    // Both orderings of search_under, by distance and by time, must apply the same prefix rule.
    for (const bool newest : {false, true}) {
        SCOPED_TRACE(newest ? "newest" : "nearest");
        auto hits = db::search_under(conn(), query_, "whatsapp://chat/12", 10, newest);
        ASSERT_TRUE(hits) << hits.error().display();
        EXPECT_EQ(contents_of(*hits), (std::vector<std::string>(3, "twelve")));
        // newest_in uses the same prefix, and its three results are the three "twelve" chunks.
        auto in = db::newest_in(conn(), "whatsapp://chat/12", 10);
        ASSERT_TRUE(in);
        EXPECT_EQ(in->size(), 3u);
    }
}

TEST_F(StoreSearch, KeywordTermsMatchLiterally) {
    put("/notes/a.md", "notes", 1, {"the carpenter fixed it"});
    put("/notes/b.md", "notes", 2, {"a cart rolled by"});
    put("/notes/c.md", "notes", 3, {"car keys"});
    put("/notes/d.md", "notes", 4, {"she said \"hello\" twice"});
    put("/notes/e.md", "notes", 5, {"NEAR AND OR NOT"});
    struct Case {
        const char* name;
        std::vector<std::string> terms;
        std::vector<std::string> contents;  // sorted
    };
    const Case cases[] = {
        {"four letters match as a prefix", {"carp"}, {"the carpenter fixed it"}},
        {"three letters match the whole word only", {"car"}, {"car keys"}},
        {"terms are joined with OR", {"cart", "keys"}, {"a cart rolled by", "car keys"}},
        {"a double quote is literal", {"\"hello\""}, {"she said \"hello\" twice"}},
        {"operators are words", {"AND"}, {"NEAR AND OR NOT"}},
        // The tokenizer drops the punctuation; no syntax failure.
        {"syntax characters are not syntax", {"(car*"}, {"a cart rolled by", "car keys", "the carpenter fixed it"}},
        {"no terms", {}, {}},
        {"no match", {"zebra"}, {}},
    };
    // Keyword results come in score order, which the cases do not pin down, so only the set of
    // contents is compared.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No folder is given, so the whole store is searched; the query vector is passed even
        // though matching is by terms.
        auto hits = db::keyword_search(conn(), query_, c.terms, std::nullopt, 10);
        ASSERT_TRUE(hits) << hits.error().display();
        auto got = contents_of(*hits);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.contents);
    }
    // Under a folder prefix only.
    put("/other/x.md", "notes", 6, {"carpentry elsewhere"});
    // "carp" also matches "the carpenter fixed it" under /notes. Only the chunk under /other/ may
    // come back.
    auto under = db::keyword_search(conn(), query_, std::vector<std::string>{"carp"}, "/other", 10);
    ASSERT_TRUE(under);
    EXPECT_EQ(contents_of(*under), std::vector<std::string>{"carpentry elsewhere"});
}

// The rule shown by these cases: a term is wrapped in double quotes, and any quote inside it is
// doubled. A star is added when the term has at least four characters, counted as characters and
// not bytes. "été" is five bytes in UTF-8 but three characters, so it gets no star, while the
// four-character "ñaña" does.
TEST(StoreFtsTerm, QuotesAndPrefixStar) {
    struct Case {
        const char* term;
        const char* expected;
    };
    const Case cases[] = {
        {"car", "\"car\""},         {"cart", "\"cart\"*"},       {"a\"b", "\"a\"\"b\""},
        {"\"ab\"", "\"\"\"ab\"\"\"*"}, {"été", "\"été\""},          {"ñaña", "\"ñaña\"*"},
        {"", "\"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.term);
        EXPECT_EQ(db::fts_term(c.term), c.expected);
    }
}

// On an empty store no term is kept, whatever is asked.
TEST_F(StoreSearch, DistinctiveTermsOnAnEmptyStore) {
    auto kept = db::distinctive_terms(conn(), std::vector<std::string>{"anything", "at", "all"});
    ASSERT_TRUE(kept) << kept.error().display();
    EXPECT_TRUE(kept->empty());
}

// The terms are checked against the 30-chunk ceiling. kestrel is in chunks 0 to 30, which is 31
// chunks, so it is dropped. osprey is in chunks 100 to 129, exactly 30, so it is kept. filler is
// in all 1,000, and "few" is in 5.
TEST_F(StoreSearch, DistinctiveTermsCeiling) {
    // 1,000 chunks: the ceiling is trunc(1000 × 0.03) = 30.
    RawDb raw(path_);
    std::vector<std::string> contents;
    // All 1,000 contents go into one document, so the chunk count that sets the ceiling is exactly
    // 1,000.
    for (int i = 0; i < 1000; ++i) {
        std::string text = "filler";
        if (i < 31) text += " kestrel";
        if (i >= 100 && i < 130) text += " osprey";
        if (i < 5) text += " few";
        contents.push_back(text);
    }
    put("/notes/all.md", "notes", 1, contents);
    struct Case {
        const char* name;
        std::vector<std::string> terms;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {"31 chunks dropped, 30 kept", {"kestrel", "osprey"}, {"osprey"}},
        {"in no chunk", {"absent"}, {}},
        {"in every chunk", {"filler"}, {}},
        {"duplicates kept once in first order", {"few", "osprey", "few"}, {"few", "osprey"}},
        {"four letters count their longer words", {"kest", "ospr"}, {"ospr"}},
    };
    // Cases share the one store; distinctive_terms only reads, so their order does not matter.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto kept = db::distinctive_terms(conn(), c.terms);
        ASSERT_TRUE(kept) << kept.error().display();
        EXPECT_EQ(*kept, c.kept);
    }
}

// A pasted text's words: a repeated word is counted once, and no more than the cap of different
// words is counted at all, so a long text costs the store a bounded number of full-text queries.
TEST_F(StoreSearch, DistinctiveTermsCountEachTermOnceAndOnlySoMany) {
    // The store has 100 chunks, "filler word0" to "filler word99", one per number.
    std::vector<std::string> contents;
    for (int i = 0; i < 100; ++i) contents.push_back("filler word" + std::to_string(i));
    put("/notes/all.md", "notes", 1, contents);

    // Counts the statements that run a full-text match, as the measure of the cost of one call.
    int counts = 0;
    // SQLITE_TRACE_STMT calls back as each statement starts, passing the prepared statement. The
    // lambda captures nothing, so it converts to the C function pointer. ctx is the address of
    // counts.
    sqlite3_trace_v2(
        conn().impl().handle, SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* stmt, void*) {
            if (std::string_view(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt))).find("chunks_fts MATCH") !=
                std::string_view::npos) {
                ++*static_cast<int*>(ctx);
            }
            return 0;
        },
        &counts);

    // This gives 100,001 words with only two different ones, so only two match queries may run.
    std::vector<std::string> repeated(100'000, "word7");
    repeated.push_back("word8");
    auto kept = db::distinctive_terms(conn(), repeated);
    ASSERT_TRUE(kept) << kept.error().display();
    EXPECT_EQ(*kept, (std::vector<std::string>{"word7", "word8"}));
    EXPECT_EQ(counts, 2);

    // The counter is reset so the second call is measured on its own.
    counts = 0;
    std::vector<std::string> many;
    // There are 100 different words, each in the store. Only 32 are counted and kept, and the
    // first kept is the first given.
    for (int i = 0; i < 100; ++i) many.push_back("word" + std::to_string(i));
    kept = db::distinctive_terms(conn(), many);
    ASSERT_TRUE(kept) << kept.error().display();
    EXPECT_EQ(kept->size(), 32u);
    EXPECT_EQ(kept->front(), "word0");
    EXPECT_EQ(counts, 32);
    // The trace is removed before the test returns, so the callback cannot write into counts after
    // it is gone.
    sqlite3_trace_v2(conn().impl().handle, 0, nullptr, nullptr);
}

TEST_F(StoreSearch, UpcomingTakesEachSourceInTurn) {
    for (int i = 0; i < 4; ++i) {
        put("calendar://cal/w" + std::to_string(i), "calendar", 1000 + 10 * (3 - i), {"event " + std::to_string(3 - i)});
        put("reminders://list/r" + std::to_string(i), "reminders", 1000 + 10 * i, {"todo " + std::to_string(i)});
    }
    put("calendar://cal/past", "calendar", 999, {"past event"});
    auto hits = db::upcoming(conn(), query_, std::vector<std::string>{"calendar", "reminders"}, 1000, 2);
    ASSERT_TRUE(hits) << hits.error().display();
    EXPECT_EQ(contents_of(*hits), (std::vector<std::string>{"event 0", "event 1", "todo 0", "todo 1"}));
}

TEST_F(StoreSearch, NewestTakesWholeDocuments) {
    // Seven mail documents, d0 to d6, each of three chunks, at mtimes 100 to 106.
    for (int d = 0; d < 7; ++d) {
        std::vector<std::string> contents;
        for (int c = 0; c < 3; ++c) contents.push_back("d" + std::to_string(d) + "c" + std::to_string(c));
        put("mail://t/" + std::to_string(d) + "/m", "mail", 100 + d, contents);
    }
    // A note at an early mtime checks that notes are left out of newest, not merely outranked.
    put("/notes/n.md", "notes", 50, {"a note is never among the newest"});
    // Documents 0..5 are at or before 105; the five newest of them are 5, 4, 3, 2, 1.
    auto hits = db::newest(conn(), query_, 5, 105);
    ASSERT_TRUE(hits) << hits.error().display();
    // The limit of 5 counts documents, and each brings all 3 of its chunks, so 15 hits come back.
    ASSERT_EQ(hits->size(), 15u);
    for (std::size_t i = 0; i < hits->size(); ++i) {
        // Rows come three per document, newest first. Row i belongs to document 5 - i/3; for
        // example, rows 0 to 2 are d5 and rows 12 to 14 are d1.
        EXPECT_EQ((*hits)[i].content.substr(0, 2), "d" + std::to_string(5 - i / 3));
    }
}

// Limit 4 counts chunks. Document b, the newest at 20, gives b0 to b2 in chunk order, and a0 of
// the older document fills the last place. chat/2 is outside the prefix.
TEST_F(StoreSearch, NewestInOrdersByTimeThenChunk) {
    put("imessage://chat/1/a", "imessage", 10, {"a0", "a1"});
    put("imessage://chat/1/b", "imessage", 20, {"b0", "b1", "b2"});
    put("imessage://chat/2/c", "imessage", 30, {"elsewhere"});
    auto hits = db::newest_in(conn(), "imessage://chat/1", 4);
    ASSERT_TRUE(hits) << hits.error().display();
    EXPECT_EQ(contents_of(*hits), (std::vector<std::string>{"b0", "b1", "b2", "a0"}));
    // newest_in takes no query vector, and every hit reports distance 0.
    for (const auto& h : *hits) EXPECT_EQ(h.distance, 0.0);
}

// Only promise facts with ts at or after 200 and status not dismissed select a document. "done"
// still counts, a decision does not, and the promise at ts 100 is too old. The two documents that
// remain come newest mtime first: open at 30, then done at 20.
TEST_F(StoreSearch, PromiseWindowsIgnoreDismissedAndDecisions) {
    put("whatsapp://chat/1/open", "whatsapp", 30, {"open promise"});
    put("whatsapp://chat/1/done", "whatsapp", 20, {"kept promise"});
    put("whatsapp://chat/1/dismissed", "whatsapp", 10, {"dismissed promise"});
    put("whatsapp://chat/1/decision", "whatsapp", 40, {"a decision"});
    put("whatsapp://chat/1/old", "whatsapp", 50, {"old promise"});
    RawDb raw(path_);
    // The facts are written through a separate raw connection, straight into the table.
    raw.exec(R"sql(
        INSERT INTO facts (path, source, kind, text, ts, status) VALUES
            ('whatsapp://chat/1/open', 'whatsapp', 'promise', 'p', 500, 'open'),
            ('whatsapp://chat/1/done', 'whatsapp', 'promise', 'p', 500, 'done'),
            ('whatsapp://chat/1/dismissed', 'whatsapp', 'promise', 'p', 500, 'dismissed'),
            ('whatsapp://chat/1/decision', 'whatsapp', 'decision', 'd', 500, 'open'),
            ('whatsapp://chat/1/old', 'whatsapp', 'promise', 'p', 100, 'open');
    )sql");
    auto hits = db::promise_windows(conn(), query_, 200, 10);
    ASSERT_TRUE(hits) << hits.error().display();
    EXPECT_EQ(contents_of(*hits), (std::vector<std::string>{"open promise", "kept promise"}));
}

// Every vector-using search, given a 100-float query that does not fit the store's vectors, must
// fail with a Db error rather than return hits.
TEST_F(StoreSearch, QueryOfTheWrongWidthIsADbFailure) {
    put("/notes/a.md", "notes", 1, {"word"});
    const std::vector<float> short_query(100, 0.1f);
    const std::vector<std::string> terms = {"word"};
    struct Case {
        const char* name;
        // Each case is wrapped in std::function so searches with different parameters run in one
        // loop.
        std::function<Result<Hits>()> run;
    };
    const Case cases[] = {
        {"search", [&] { return db::search(conn(), short_query, 5); }},
        {"search_under", [&] { return db::search_under(conn(), short_query, "/notes", 5, false); }},
        {"search_source", [&] { return db::search_source(conn(), short_query, "notes", 5, true); }},
        {"keyword_search", [&] { return db::keyword_search(conn(), short_query, terms, std::nullopt, 5); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hits = c.run();
        ASSERT_FALSE(hits);
        EXPECT_TRUE(hits.error().is(error::Kind::Db)) << hits.error().debug();
    }
    // The connection is still usable: no statement or snapshot was left open.
    auto ok = db::search(conn(), query_, 5);
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(ok->size(), 1u);
    EXPECT_NE(sqlite3_get_autocommit(conn().impl().handle), 0);
}

// ---------------------------------------------------------------------------------------------
// The comparison store: about 5,000 chunks over every source, with some chunks left without a
// vector, and facts for the promise windows. Built once for the tests below.
// ---------------------------------------------------------------------------------------------

class StoreSearchComparison : public ::testing::Test {
protected:
    // The store is built once and kept in static pointers shared by every test of the suite. The
    // fixed seeds make it the same on each run. The ASSERTs return from this function early if a
    // step fails.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        auto opened = db::open(path());
        ASSERT_TRUE(opened) << opened.error().display();
        conn_ = new db::Connection(std::move(*opened));

        const std::vector<std::string> vocabulary = {
            "meeting", "dinner", "flight", "invoice", "garden", "piano",  "kestrel", "budget", "holiday", "doctor",
            "project", "school", "report",  "ticket",  "coffee", "bridge", "harbour", "lemon",  "orchard", "quarry"};
        // The generator is seeded with 99, so the word choice is the same every run.
        std::mt19937_64 rng(99);
        // clock goes up before every document, so no two documents share an mtime. Notes store
        // clock × 1000, which puts their mtimes far above every other source's. The total advance
        // is 300×7 + 1200×11 + 800×13 + 600×17 + 600×19 + 300×23 = 54,200.
        std::int64_t clock = 1'600'000'000;
        std::uint64_t seed = 1;
        const auto text = [&](int words) {
            std::string out;
            for (int i = 0; i < words; ++i) {
                // Skewed word choice: early words are common, later ones rare.
                std::size_t w = std::min<std::size_t>(vocabulary.size() - 1, std::geometric_distribution<int>(0.25)(rng));
                out += (i ? " " : "") + vocabulary[w];
            }
            return out;
        };
        const auto put = [&](const std::string& path, const std::string& source, std::int64_t mtime, int chunks) {
            std::vector<db::Chunk> list;
            for (int c = 0; c < chunks; ++c) list.push_back({"Heading " + std::to_string(c), text(12)});
            std::vector<std::vector<float>> vectors;
            // seed++ gives every chunk in the store its own vector.
            for (int c = 0; c < chunks; ++c) vectors.push_back(store_test::unit_vector(seed++));
            db::DocumentRow doc{path, source, "Title of " + path, "h", mtime, chunks};
            auto done = db::replace_document(*conn_, doc, list, vectors);
            ASSERT_TRUE(done) << done.error().display();
        };
        // There are 300 notes of 3 chunks in folders f0 to f9, by i % 10, so /notes/f3 holds n3,
        // n13, …, n293.
        for (int i = 0; i < 300; ++i) {
            put("/notes/f" + std::to_string(i % 10) + "/n" + std::to_string(i) + ".md", "notes", (clock += 7) * 1000, 3);
        }
        for (int c = 0; c < 40; ++c) {
            for (int w = 0; w < 30; ++w) {
                put("whatsapp://chat/" + std::to_string(c) + "/" + std::to_string(w), "whatsapp", clock += 11, 1);
            }
        }
        for (int c = 0; c < 40; ++c) {
            for (int w = 0; w < 20; ++w) {
                put("imessage://chat/" + std::to_string(c) + "/" + std::to_string(w), "imessage", clock += 13, 1);
            }
        }
        // Counting chunks: 900 notes, 1,200 whatsapp, 800 imessage, 1,200 mail, 600 calendar and
        // 300 reminders, 5,000 in all. The non-notes sources hold 3,500 documents.
        for (int t = 0; t < 600; ++t) put("mail://thread/" + std::to_string(t) + "/m", "mail", clock += 17, 2);
        for (int e = 0; e < 600; ++e) put("calendar://cal/e" + std::to_string(e), "calendar", clock += 19, 1);
        for (int r = 0; r < 300; ++r) put("reminders://list/r" + std::to_string(r), "reminders", clock += 23, 1);
        last_time_ = clock;

        // In LIKE, '_' is one character, so the first delete hits chat/1's documents 20 to 29,
        // note n13 only, events e590 to e599 and mail threads 590 to 599. chat/1 keeps 20 chunks
        // with vectors, and mail keeps 1,180. The facts insert then gives each chosen document one
        // fact whose ts is its mtime.
        RawDb raw(path());
        // Chunks without a vector (a store damaged before deletes were all-or-nothing): the
        // searches that join vec_chunks must skip them.
        raw.exec(R"sql(
            DELETE FROM vec_chunks WHERE chunk_id IN (
                SELECT c.id FROM chunks c JOIN documents d ON d.id = c.doc_id
                WHERE d.path LIKE 'whatsapp://chat/1/2_' OR d.path LIKE '/notes/f3/n1_.md'
                   OR d.path LIKE 'calendar://cal/e59_' OR d.path LIKE 'mail://thread/59_/m');
        )sql");
        // Promises and decisions in about one window in four.
        raw.exec(R"sql(
            INSERT INTO facts (path, source, kind, text, ts, status)
            SELECT path, source,
                   CASE WHEN id % 13 = 0 THEN 'decision' ELSE 'promise' END, 'text', mtime,
                   CASE WHEN id % 7 = 0 THEN 'dismissed' WHEN id % 5 = 0 THEN 'done' ELSE 'open' END
            FROM documents WHERE source IN ('whatsapp', 'imessage', 'mail') AND id % 4 = 0;
        )sql");
        // Path to mtime, for by_time. Each row comes back as one tab-joined string (char(9)),
        // which is split at the first tab.
        mtimes_ = new std::map<std::string, std::int64_t>();
        for (const auto& row : raw.column("SELECT path || char(9) || mtime FROM documents")) {
            const auto tab = row.find('\t');
            (*mtimes_)[row.substr(0, tab)] = std::stoll(row.substr(tab + 1));
        }
    }

    // The connection is deleted before the directory that holds its file.
    static void TearDownTestSuite() {
        delete conn_;
        delete dir_;
        delete mtimes_;
        conn_ = nullptr;
    }

    static std::filesystem::path path() { return *dir_ / "vantel.db"; }

    // Runs one of the plain statements on a raw connection, binding the query vector as ?1 and
    // `args` (integers or texts, or null) as ?2 onwards.
    using Arg = std::variant<std::nullptr_t, std::int64_t, std::string>;
    // Opens its own raw connection for each call. A statement that fails to prepare is recorded as
    // a non-fatal failure and gives no rows.
    static Hits reference(const std::string& sql, const std::vector<float>& query, const std::vector<Arg>& args) {
        RawDb raw(path());
        sqlite3_stmt* s = nullptr;
        Hits hits;
        if (sqlite3_prepare_v2(raw.get(), sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(raw.get());
            return hits;
        }
        // The query is bound as a blob of 4 bytes per float. SQLITE_TRANSIENT has SQLite copy it
        // before the call returns.
        sqlite3_bind_blob(s, 1, query.data(), int(query.size() * 4), SQLITE_TRANSIENT);
        for (std::size_t i = 0; i < args.size(); ++i) {
            const int at = int(i) + 2;
            // Exactly one of the three alternatives matches each argument, so each placeholder is
            // bound once.
            if (const auto* n = std::get_if<std::int64_t>(&args[i])) sqlite3_bind_int64(s, at, *n);
            if (const auto* t = std::get_if<std::string>(&args[i])) sqlite3_bind_text(s, at, t->c_str(), -1, SQLITE_TRANSIENT);
            if (std::holds_alternative<std::nullptr_t>(args[i])) sqlite3_bind_null(s, at);
        }
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            db::SearchHit h;
            // Column order follows the columns fragment: id, then path, source, title, heading and
            // content, then the distance and the nullable time.
            h.chunk_id = sqlite3_column_int64(s, 0);
            for (int col = 1; col <= 5; ++col) {
                std::string v = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
                (col == 1 ? h.path : col == 2 ? h.source : col == 3 ? h.title : col == 4 ? h.heading : h.content) = v;
            }
            h.distance = sqlite3_column_double(s, 6);
            // A NULL time column, as notes have, leaves timestamp unset, the same as the store's
            // own hits.
            if (sqlite3_column_type(s, 7) != SQLITE_NULL) h.timestamp = sqlite3_column_int64(s, 7);
            hits.push_back(std::move(h));
        }
        // The loop must end because the rows ran out, not because a step failed.
        EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(raw.get());
        sqlite3_finalize(s);
        return hits;
    }

    // The order key of a hit in a search's order.
    using Key = std::function<double(const db::SearchHit&)>;
    // Nearest-first searches are compared on distance.
    static Key by_distance() {
        return [](const db::SearchHit& h) { return h.distance; };
    }
    // Time-ordered searches are compared on the document's mtime from the map. A hit whose path
    // the map lacks throws from at().
    static Key by_time() {
        return [](const db::SearchHit& h) { return double(mtimes_->at(h.path)); };
    }

    // The same rows in the same order, except that rows of equal key may trade places, and at
    // the end of a limited list another row of the last key may stand in.
    static void expect_same(const Hits& mine, const Hits& expected, const Key& key) {
        // Different lengths fail at once, before any row is read.
        ASSERT_EQ(mine.size(), expected.size());
        // Expected rows are indexed by chunk id, so a row found at another place among equal keys
        // still matches.
        std::map<std::int64_t, const db::SearchHit*> by_id;
        for (const auto& h : expected) by_id[h.chunk_id] = &h;
        for (std::size_t i = 0; i < mine.size(); ++i) {
            SCOPED_TRACE("row " + std::to_string(i));
            // Position i must have the same key on both sides, so the order of keys is exact even
            // where rows swap.
            EXPECT_EQ(key(mine[i]), key(expected[i]));
            const auto it = by_id.find(mine[i].chunk_id);
            if (it != by_id.end()) {
                // A chunk that is expected must match in every field.
                EXPECT_EQ(mine[i], *it->second);
            } else {
                // A chunk that is not expected may only tie the last expected key. For example, a
                // folder's notes have 3 chunks sharing one mtime, so limit 25 (8 × 3 + 1) cuts the
                // ninth document after one chunk, and either side may pick a different chunk of
                // it.
                EXPECT_EQ(key(mine[i]), key(expected.back())) << "chunk " << mine[i].chunk_id << " is not expected";
            }
        }
    }

    static TempDir* dir_;
    static db::Connection* conn_;
    static std::map<std::string, std::int64_t>* mtimes_;
    static std::int64_t last_time_;
};

TempDir* StoreSearchComparison::dir_ = nullptr;
db::Connection* StoreSearchComparison::conn_ = nullptr;
std::map<std::string, std::int64_t>* StoreSearchComparison::mtimes_ = nullptr;
std::int64_t StoreSearchComparison::last_time_ = 0;

// These shared SQL fragments build the plain statements. Their column order is what reference
// reads.
const std::string columns = "SELECT c.id, d.path, d.source, d.title, c.heading, c.content, ";
// Gives NULL for notes and the mtime for every other source, matching the hits' timestamp rule.
const std::string time_column = ", CASE WHEN d.source <> 'notes' THEN d.mtime END ";
// The inner join with vec_chunks drops the chunks whose vectors were deleted.
const std::string joined = "FROM documents d JOIN chunks c ON c.doc_id = d.id JOIN vec_chunks v ON v.chunk_id = c.id ";
// The cosine distance between a stored embedding and the query bound as ?1.
const std::string dist = "vec_distance_cosine(v.embedding, ?1)";

TEST_F(StoreSearchComparison, SearchIsTheVectorIndexScanAndClampsK) {
    const auto query = store_test::unit_vector(777);
    // The vector table's own k-nearest scan, ordered by its distance.
    const std::string plain =
        "WITH knn AS (SELECT chunk_id, distance FROM vec_chunks WHERE embedding MATCH ?1 AND k = ?2) " + columns +
        "knn.distance" + time_column +
        "FROM knn JOIN chunks c ON c.id = knn.chunk_id JOIN documents d ON d.id = c.doc_id ORDER BY knn.distance";
    struct Case {
        const char* name;
        std::size_t k;
        std::int64_t effective;
    };
    // Asking for 100,000 gives 4,096 rows, and asking for 0 gives none. The reference runs with
    // the clamped k, so both the count and the rows are checked.
    for (const auto& c : {Case{"k = 20", 20, 20}, Case{"k above the vector index's ceiling", 100000, 4096},
                          Case{"k = 0", 0, 0}}) {
        SCOPED_TRACE(c.name);
        auto mine = db::search(*conn_, query, c.k);
        ASSERT_TRUE(mine) << mine.error().display();
        EXPECT_EQ(std::int64_t(mine->size()), c.effective);
        expect_same(*mine, reference(plain, query, {c.effective}), by_distance());
    }
}

TEST_F(StoreSearchComparison, NarrowingSearchesEqualThePlainJoins) {
    const auto query = store_test::unit_vector(31337);
    const std::string under = "WHERE substr(d.path, 1, length(?2) + 1) = ?2 || '/' ";
    const std::string source = "WHERE d.source = ?2 ";
    // Builds the brute-force statement: the distance over every joined row, the filter, then an
    // order by distance or newest mtime, limited by ?3.
    const auto plain = [&](const std::string& where, bool newest) {
        return columns + dist + " AS dist" + time_column + joined + where +
               (newest ? "ORDER BY d.mtime DESC LIMIT ?3" : "ORDER BY dist LIMIT ?3");
    };
    // Full-text matches ordered by bm25 score, kept only where a vector exists. A NULL ?3 means no
    // folder, and ?4 is the limit.
    const std::string keyword =
        "WITH kw AS (SELECT rowid AS chunk_id, bm25(chunks_fts) AS score FROM chunks_fts WHERE chunks_fts MATCH ?2 "
        "ORDER BY score) " + columns + dist + time_column +
        "FROM kw JOIN chunks c ON c.id = kw.chunk_id JOIN documents d ON d.id = c.doc_id "
        "JOIN vec_chunks v ON v.chunk_id = c.id "
        "WHERE ?3 IS NULL OR substr(d.path, 1, length(?3) + 1) = ?3 || '/' ORDER BY kw.score LIMIT ?4";
    // Takes the ?2 newest non-notes documents at or before ?3, then all of their chunks that have
    // vectors, newest document first.
    const std::string newest =
        "WITH recent AS (SELECT id FROM documents WHERE source <> 'notes' AND mtime <= ?3 ORDER BY mtime DESC LIMIT ?2) " +
        columns + dist + time_column +
        "FROM recent JOIN documents d ON d.id = recent.id JOIN chunks c ON c.doc_id = d.id "
        "JOIN vec_chunks v ON v.chunk_id = c.id ORDER BY d.mtime DESC";
    // One source at a time, from ?3 on, earliest first, limited by ?4.
    const std::string upcoming =
        columns + dist + time_column + joined + "WHERE d.source = ?2 AND d.mtime >= ?3 ORDER BY d.mtime ASC LIMIT ?4";
    // Documents with at least one promise fact that is not dismissed and has ts at or after ?2,
    // newest first.
    const std::string promises =
        columns + dist + time_column + joined +
        "WHERE d.path IN (SELECT path FROM facts WHERE kind = 'promise' AND status <> 'dismissed' AND ts >= ?2) "
        "ORDER BY d.mtime DESC LIMIT ?3";

    // Full-text scores for the keyword rows' order.
    std::map<std::int64_t, double> scores;
    // This is the form fts_term gives both terms, six and seven characters long, so each is quoted
    // and starred, joined with OR.
    const std::string match = "\"kestrel\"* OR \"quarry\"*";
    {
        // The scores are read once through a raw connection, in a scope so it closes before the
        // cases run.
        RawDb raw(path());
        for (const auto& row : raw.column("SELECT rowid || char(9) || bm25(chunks_fts) FROM chunks_fts "
                                          "WHERE chunks_fts MATCH '" + match + "'")) {
            const auto tab = row.find('\t');
            scores[std::stoll(row.substr(0, tab))] = std::stod(row.substr(tab + 1));
        }
    }
    // A keyword hit outside the match set throws from at() instead of being compared.
    const Key by_score = [&](const db::SearchHit& h) { return scores.at(h.chunk_id); };
    const std::vector<std::string> terms = {"kestrel", "quarry"};
    // t is the last clock value, the mtime of the final reminder.
    const std::int64_t t = last_time_;

    struct Case {
        std::string name;
        std::function<Result<Hits>()> mine;
        std::string sql;
        std::vector<Arg> args;
        Key key;
    };
    auto& conn = *conn_;
    // Each argument list binds from ?2 on, in placeholder order. chat/1 has 20 chunks with
    // vectors, and mail has 1,180, so limit 5,000 asks for more than exist. newest with 100,000
    // and t takes all 3,500 non-notes documents.
    const std::vector<Case> cases = {
        {"under a conversation (few candidates), nearest", [&] { return db::search_under(conn, query, "whatsapp://chat/1", 10, false); },
         plain(under, false), {std::string("whatsapp://chat/1"), 10}, by_distance()},
        {"under a conversation (few candidates), newest", [&] { return db::search_under(conn, query, "whatsapp://chat/1", 10, true); },
         plain(under, true), {std::string("whatsapp://chat/1"), 10}, by_time()},
        {"under a folder (many candidates), nearest", [&] { return db::search_under(conn, query, "/notes/f3", 25, false); },
         plain(under, false), {std::string("/notes/f3"), 25}, by_distance()},
        {"under a folder (many candidates), newest", [&] { return db::search_under(conn, query, "/notes/f3", 25, true); },
         plain(under, true), {std::string("/notes/f3"), 25}, by_time()},
        {"under a folder, newest, more than fifty", [&] { return db::search_under(conn, query, "/notes/f3", 70, true); },
         plain(under, true), {std::string("/notes/f3"), 70}, by_time()},
        {"under a prefix with no documents", [&] { return db::search_under(conn, query, "whatsapp://chat/99", 10, false); },
         plain(under, false), {std::string("whatsapp://chat/99"), 10}, by_distance()},
        {"a source, nearest", [&] { return db::search_source(conn, query, "calendar", 30, false); },
         plain(source, false), {std::string("calendar"), 30}, by_distance()},
        {"a source, newest", [&] { return db::search_source(conn, query, "calendar", 30, true); },
         plain(source, true), {std::string("calendar"), 30}, by_time()},
        {"a source, limit 0", [&] { return db::search_source(conn, query, "mail", 0, false); },
         plain(source, false), {std::string("mail"), 0}, by_distance()},
        {"a source, limit beyond one scan", [&] { return db::search_source(conn, query, "mail", 5000, false); },
         plain(source, false), {std::string("mail"), 5000}, by_distance()},
        {"keywords", [&] { return db::keyword_search(conn, query, terms, std::nullopt, 20); },
         keyword, {match, nullptr, 20}, by_score},
        {"keywords, more than fifty", [&] { return db::keyword_search(conn, query, terms, std::nullopt, 400); },
         keyword, {match, nullptr, 400}, by_score},
        {"keywords under a folder", [&] { return db::keyword_search(conn, query, terms, std::string_view("/notes/f3"), 20); },
         keyword, {match, std::string("/notes/f3"), 20}, by_score},
        {"newest 5 documents", [&] { return db::newest(conn, query, 5, t - 1000); },
         newest, {5, t - 1000}, by_time()},
        {"newest 300 documents", [&] { return db::newest(conn, query, 300, t - 5000); },
         newest, {300, t - 5000}, by_time()},
        {"newest, every document (more than one scan)", [&] { return db::newest(conn, query, 100000, t); },
         newest, {100000, t}, by_time()},
        {"upcoming calendar", [&] { return db::upcoming(conn, query, std::vector<std::string>{"calendar"}, t - 9000, 60); },
         upcoming, {std::string("calendar"), t - 9000, 60}, by_time()},
        {"promise windows", [&] { return db::promise_windows(conn, query, t - 40000, 40); },
         promises, {t - 40000, 40}, by_time()},
        {"promise windows, more than fifty", [&] { return db::promise_windows(conn, query, 0, 500); },
         promises, {0, 500}, by_time()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing writes to the store after the suite is built, so the store call and the
        // reference see the same rows.
        auto mine = c.mine();
        ASSERT_TRUE(mine) << mine.error().display();
        const auto expected = reference(c.sql, query, c.args);
        expect_same(*mine, expected, c.key);
    }
}

// With two sources, the result must be the calendar list followed by the reminders list, each cut
// at 80 on its own.
TEST_F(StoreSearchComparison, UpcomingConcatenatesEachSourcesList) {
    const auto query = store_test::unit_vector(5);
    const std::string upcoming =
        columns + dist + time_column + joined + "WHERE d.source = ?2 AND d.mtime >= ?3 ORDER BY d.mtime ASC LIMIT ?4";
    // 20,000 before the end is earlier than any calendar event, so both lists reach their limit.
    const std::int64_t from = last_time_ - 20000;
    auto mine = db::upcoming(*conn_, query, std::vector<std::string>{"calendar", "reminders"}, from, 80);
    ASSERT_TRUE(mine) << mine.error().display();
    auto expected = reference(upcoming, query, {std::string("calendar"), from, 80});
    const auto reminders = reference(upcoming, query, {std::string("reminders"), from, 80});
    // The reference concatenates the two lists in the order the sources were given.
    expected.insert(expected.end(), reminders.begin(), reminders.end());
    expect_same(*mine, expected, by_time());
}

TEST_F(StoreSearchComparison, UnderAConversationNeverReachesItsSibling) {
    const auto query = store_test::unit_vector(8);
    for (const bool newest : {false, true}) {
        auto hits = db::search_under(*conn_, query, "whatsapp://chat/1", 1000, newest);
        ASSERT_TRUE(hits) << hits.error().display();
        // A non-empty result rules out passing by returning nothing.
        EXPECT_FALSE(hits->empty());
        for (const auto& h : *hits) EXPECT_TRUE(h.path.starts_with("whatsapp://chat/1/")) << h.path;
    }
}

}  // namespace
