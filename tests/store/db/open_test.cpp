// Opening the store: fresh files, reopening, legacy layouts, the embedding-model check, the
// commitment and plan schemas, and the file's privacy.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include <gtest/gtest.h>

#include "db.hpp"
#include "db/store_fixture.hpp"
#include "graph.hpp"
#include "topics.hpp"

namespace {

using store_test::RawDb;
using store_test::TempDir;

// The result is the file's permission bits, or 0 when stat fails, so a missing file never equals
// 0600.
unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

TEST(StoreOpen, FreshFileGetsEveryTableAndTheMetaKeys) {
    TempDir dir;
    const auto path = dir / "vantel.db";
    {
        auto conn = db::open(path);
        ASSERT_TRUE(conn) << conn.error().display();
        EXPECT_EQ(conn->path(), path);
    }
    RawDb raw(path);
    // Without SQLite's own tables and the virtual tables' shadow tables.
    const auto names = raw.column("SELECT type || ' ' || name FROM sqlite_schema WHERE name NOT GLOB 'sqlite_*'"
                                  " AND NOT (type = 'table' AND (name GLOB 'vec_chunks_*' OR name GLOB 'chunks_fts_*'))"
                                  " ORDER BY name");
    const std::vector<std::string> expected = {
        "table chunks",
        "index chunks_doc",
        "table chunks_fts",
        "trigger chunks_fts_delete",
        "trigger chunks_fts_insert",
        "trigger chunks_fts_update",
        "table documents",
        "index documents_source",
        "index documents_windows",
        "table extracted",
        "table facts",
        "index facts_path",
        "index facts_person",
        "table mentions",
        "index mentions_person",
        "table meta",
        "table person_conversations",
        "index person_conversations_key",
        "table persons",
        "table plan_feedback",
        "table topic_items",
        "index topic_items_path",
        "table topics",
        "table vec_chunks",
    };
    EXPECT_EQ(names, expected);
    EXPECT_EQ(raw.column("SELECT key || '=' || value FROM meta ORDER BY key"),
              (std::vector<std::string>{"embed_model=nomic-embed-text-v1.5", "keyword_index=1", "topics_built=0",
                                        "topics_version=plans-2"}));
    // The journal mode is stored in the file, so a separate raw connection reads back wal.
    EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
    // The facts columns in the order the facts column list reads them.
    EXPECT_EQ(raw.column("SELECT name FROM pragma_table_info('facts')"),
              (std::vector<std::string>{"id", "path", "source", "kind", "direction", "person_key", "person_name",
                                        "text", "due", "ts", "status", "quote", "confidence", "resolved_at",
                                        "resolved_by", "resolved_quote", "reminder_id"}));
    EXPECT_EQ(raw.column("SELECT name FROM pragma_table_info('topics')"),
              (std::vector<std::string>{"id", "title", "built", "summary", "status", "decided", "open", "next_ts",
                                        "next_all_day", "next_what"}));
    store_test::expect_intact(path);
}

TEST(StoreOpen, StoreFileAndItsLogAreOwnerOnly) {
    TempDir dir;
    const auto path = dir / "vantel.db";
    // Under umask 022 a new file would normally get 0644, so 0600 shows that the store sets the
    // mode itself. The old mask is restored right after the open so the rest of the process is
    // unaffected.
    const mode_t old_mask = ::umask(022);
    {
        auto conn = db::open(path);
        ::umask(old_mask);
        ASSERT_TRUE(conn) << conn.error().display();
        // The write makes sure the -wal file exists so its mode can be checked.
        ASSERT_TRUE(db::set_meta(*conn, "k", "v"));
        ASSERT_TRUE(std::filesystem::exists(dir / "vantel.db-wal"));
        EXPECT_EQ(mode_of(path), 0600u);
        EXPECT_EQ(mode_of(dir / "vantel.db-wal"), 0600u);
        EXPECT_EQ(mode_of(dir / "vantel.db-shm"), 0600u);
    }
}

TEST(StoreOpen, SecondOpenChangesNothingAndDoesNotRebuildTheKeywordIndex) {
    TempDir dir;
    const auto path = dir / "vantel.db";
    {
        auto conn = db::open(path);
        ASSERT_TRUE(conn) << conn.error().display();
        db::DocumentRow doc{"/n/a.md", "notes", "A", "h", 1, 1};
        ASSERT_TRUE(db::replace_document(*conn, doc, store_test::chunks_of({"zebra crossing"}),
                                         store_test::vectors_for(1, 1)));
    }
    std::vector<std::string> schema_before;
    {
        RawDb raw(path);
        schema_before = raw.schema();
        // Empty the full-text index behind the store's back: a second rebuild would refill it.
        raw.exec("INSERT INTO chunks_fts (chunks_fts) VALUES ('delete-all')");
        // A nonzero topics_built and a stored topic would both be lost if reopening reset the
        // plans.
        raw.exec("INSERT INTO meta (key, value) VALUES ('topics_built', '1700000000') "
                 "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
        raw.exec("INSERT INTO topics (title, built) VALUES ('Trip', 1)");
    }
    {
        auto conn = db::open(path);
        ASSERT_TRUE(conn) << conn.error().display();
    }
    RawDb raw(path);
    EXPECT_EQ(raw.schema(), schema_before);
    // The emptied index stays empty, so the second open did not rebuild it.
    EXPECT_EQ(raw.integer("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'zebra'"), 0);
    EXPECT_EQ(raw.text("SELECT value FROM meta WHERE key = 'topics_built'"), "1700000000");
    EXPECT_EQ(raw.integer("SELECT count(*) FROM topics"), 1);
}

// A store of the first layout: no source column, no full-text index, no commitments or plans,
// plans of an older generation.
void build_legacy_store(const std::filesystem::path& path) {
    RawDb raw(path);
    // This layout has documents without source, facts without reminder_id, a three-column topics
    // table, and no full-text table.
    raw.exec(R"sql(
        CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
        CREATE TABLE documents (
            id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, title TEXT NOT NULL, hash TEXT NOT NULL,
            mtime INTEGER NOT NULL, size INTEGER NOT NULL, indexed_at TEXT NOT NULL);
        CREATE TABLE chunks (
            id INTEGER PRIMARY KEY, doc_id INTEGER NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
            ord INTEGER NOT NULL, heading TEXT NOT NULL, content TEXT NOT NULL);
        CREATE INDEX chunks_doc ON chunks(doc_id);
        CREATE VIRTUAL TABLE vec_chunks USING vec0(chunk_id INTEGER PRIMARY KEY, embedding float[768] distance_metric=cosine);
        INSERT INTO meta VALUES ('embed_model', 'nomic-embed-text-v1.5');
        INSERT INTO documents VALUES (1, '/notes/old.md', 'Old', 'h1', 1000, 10, '2020-01-01 00:00:00');
        INSERT INTO documents VALUES (2, '/notes/older.md', 'Older', 'h2', 2000, 20, '2020-01-01 00:00:00');
        INSERT INTO chunks VALUES (10, 1, 0, 'Old', 'the aardvark sleeps');
        INSERT INTO chunks VALUES (11, 1, 1, 'Old', 'the badger digs');
        INSERT INTO chunks VALUES (20, 2, 0, 'Older', 'a capybara swims');
        CREATE TABLE topics (id INTEGER PRIMARY KEY, title TEXT NOT NULL, built INTEGER NOT NULL);
        CREATE TABLE topic_items (topic_id INTEGER NOT NULL, path TEXT NOT NULL, PRIMARY KEY (topic_id, path));
        CREATE TABLE plan_feedback (id INTEGER PRIMARY KEY, kind TEXT NOT NULL, title TEXT NOT NULL,
            words TEXT NOT NULL, prefix TEXT, at INTEGER NOT NULL);
        INSERT INTO topics VALUES (1, 'Old plan', 5);
        INSERT INTO topic_items VALUES (1, '/notes/old.md');
        INSERT INTO plan_feedback (kind, title, words, at) VALUES ('not_plan', 'Old plan', '[]', 5);
        CREATE TABLE facts (id INTEGER PRIMARY KEY, path TEXT NOT NULL, source TEXT NOT NULL, kind TEXT NOT NULL,
            direction TEXT, person_key TEXT, person_name TEXT, text TEXT NOT NULL, due INTEGER, ts INTEGER NOT NULL,
            status TEXT NOT NULL DEFAULT 'open', quote TEXT, confidence REAL, resolved_at INTEGER, resolved_by TEXT,
            resolved_quote TEXT);
        INSERT INTO facts (path, source, kind, text, ts) VALUES ('w/1', 'imessage', 'promise', 'call mum', 7);
    )sql");
}

TEST(StoreOpen, LegacyStoreIsMigrated) {
    TempDir dir;
    const auto path = dir / "vantel.db";
    build_legacy_store(path);
    {
        auto conn = db::open(path);
        ASSERT_TRUE(conn) << conn.error().display();
        auto all = db::all_paths(*conn, "notes");
        ASSERT_TRUE(all);
        // Both legacy documents receive the source notes.
        EXPECT_EQ(all->size(), 2u);
        // Every existing chunk is findable by keyword after the one rebuild.
        for (const char* word : {"aardvark", "badger", "capybara"}) {
            SCOPED_TRACE(word);
            RawDb raw(path);
            // Each word appears in exactly one chunk, so a count of 1 shows each chunk is indexed
            // once.
            EXPECT_EQ(raw.integer(std::string("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH '") + word + "'"),
                      1);
        }
    }
    RawDb raw(path);
    EXPECT_EQ(raw.column("SELECT DISTINCT source FROM documents"), std::vector<std::string>{"notes"});
    EXPECT_EQ(raw.integer("SELECT count(*) FROM sqlite_schema WHERE type = 'index' AND name = 'documents_source'"), 1);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM sqlite_schema WHERE type = 'index' AND name = 'documents_windows'"), 1);
    EXPECT_EQ(raw.text("SELECT value FROM meta WHERE key = 'keyword_index'"), "1");
    // The facts table lacked only reminder_id; the existing fact keeps its values.
    EXPECT_EQ(raw.column("SELECT name FROM pragma_table_info('facts')").back(), "reminder_id");
    EXPECT_EQ(raw.text("SELECT text || '/' || status FROM facts"), "call mum/open");
    // Plans of the older generation are gone, corrections stay, and the next build is due.
    EXPECT_EQ(raw.integer("SELECT count(*) FROM topics"), 0);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM topic_items"), 0);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM plan_feedback"), 1);
    EXPECT_EQ(raw.text("SELECT value FROM meta WHERE key = 'topics_built'"), "0");
    EXPECT_EQ(raw.text("SELECT value FROM meta WHERE key = 'topics_version'"), "plans-2");
    EXPECT_EQ(raw.column("SELECT name FROM pragma_table_info('topics')").size(), 10u);
    store_test::expect_intact(path);
}

TEST(StoreOpen, ForeignEmbeddingModelIsRefusedAndTheFileLeftAlone) {
    TempDir dir;
    const auto path = dir / "vantel.db";
    build_legacy_store(path);
    {
        RawDb raw(path);
        // Only the model name changes; the rest of the legacy layout stays the same.
        raw.exec("UPDATE meta SET value = 'all-minilm' WHERE key = 'embed_model'");
    }
    std::vector<std::string> schema_before;
    {
        RawDb raw(path);
        schema_before = raw.schema();
    }
    auto conn = db::open(path);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().is(error::Kind::Other));
    // The message names both models and the file's path.
    EXPECT_EQ(conn.error().display(), "index was built with all-minilm, app expects nomic-embed-text-v1.5; delete " +
                                          path.string() + " to rebuild");
    ASSERT_TRUE(std::filesystem::exists(path));
    RawDb raw(path);
    EXPECT_EQ(raw.schema(), schema_before);
    // The legacy topic and the old model name are still there, together with the unchanged schema,
    // so the open refused the file before changing anything.
    EXPECT_EQ(raw.integer("SELECT count(*) FROM topics"), 1);
    EXPECT_EQ(raw.text("SELECT value FROM meta WHERE key = 'embed_model'"), "all-minilm");
}

TEST(StoreOpen, FailedOpenRollsBackAndCanBeRetried) {
    TempDir dir;
    const auto path = dir / "vantel.db";
    {
        RawDb raw(path);
        // A view where the commitments expect a table: indexing it fails half-way through the
        // schema.
        raw.exec("CREATE VIEW facts AS SELECT 1 AS path, 2 AS person_key");
    }
    // Creating the commitment schema over the view fails, and the error kind is Db.
    auto failed = db::open(path);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is(error::Kind::Db)) << failed.error().debug();
    {
        RawDb raw(path);
        // None of the core tables remain, so the tables created before the failure were rolled
        // back with it.
        EXPECT_EQ(raw.integer("SELECT count(*) FROM sqlite_schema WHERE name IN ('documents', 'meta', 'chunks')"), 0);
        EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
        raw.exec("DROP VIEW facts");
    }
    // After the view is dropped, the same file opens normally.
    auto conn = db::open(path);
    ASSERT_TRUE(conn) << conn.error().display();
    store_test::expect_intact(path);
}

TEST(StoreOpen, UnopenableFilesAreDbFailures) {
    TempDir dir;
    struct Case {
        const char* name;
        std::filesystem::path path;
    };
    // A path whose parent folder is missing and a path that is itself a folder both fail with the
    // kind Db.
    const Case cases[] = {
        {"missing folder", dir / "no-such-folder" / "vantel.db"},
        {"a folder", dir.path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto conn = db::open(c.path);
        ASSERT_FALSE(conn);
        EXPECT_TRUE(conn.error().is(error::Kind::Db)) << conn.error().debug();
    }
}

// Every file of a folder with its bytes, to show that a failed open changed nothing.
std::map<std::string, std::string> folder_bytes(const std::filesystem::path& folder) {
    // Keys are filenames in a sorted map, so two snapshots compare regardless of listing order,
    // and each value holds the file's full contents.
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        out[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
}

TEST(StoreOpen, DamagedStoreGivesAnErrorNamingTheFileAndChangesNothing) {
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        const char* why;  // part of SQLite's words in the message
    };
    // find("") returns 0, so an empty why always passes. Only the overwritten header checks
    // SQLite's own words. The first case rounds half the size down to a multiple of 4096.
    const Case cases[] = {
        {"cut to half its pages", [](std::string& b) { b.resize(b.size() / 2 / 4096 * 4096); }, ""},
        {"cut to a few pages", [](std::string& b) { b.resize(3 * 4096); }, ""},
        {"cut inside the header", [](std::string& b) { b.resize(60); }, ""},
        {"header overwritten", [](std::string& b) { std::fill_n(b.begin(), 100, 'x'); }, "not a database"},
        {"schema page scrambled",
         [](std::string& b) {
             for (std::size_t i = 100; i < 4096; ++i) b[i] = static_cast<char>(i * 7 + 3);
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "vantel.db";
        {
            auto conn = db::open(path);
            ASSERT_TRUE(conn) << conn.error().display();
            std::vector<db::Chunk> chunks;
            std::vector<std::vector<float>> vectors;
            // Twenty documents of forty chunks, each over 500 bytes, make the file larger than 64
            // × 4096 bytes, as checked below, so every cut removes real data.
            for (int i = 0; i < 40; ++i) {
                chunks.push_back({"Heading", "content of chunk " + std::to_string(i) + std::string(500, 'x')});
                vectors.push_back(store_test::unit_vector(static_cast<std::uint64_t>(i)));
            }
            for (int d = 0; d < 20; ++d) {
                const db::DocumentRow row{"/notes/n" + std::to_string(d) + ".md", "notes", "N", "h", 1, 1};
                ASSERT_TRUE(db::replace_document(*conn, row, chunks, vectors));
            }
        }
        // The store as a copy or a full disk leaves it: no log beside it.
        ASSERT_FALSE(std::filesystem::exists(dir / "vantel.db-wal"));
        {
            std::ifstream in(path, std::ios::binary);
            std::string bytes(std::istreambuf_iterator<char>(in), {});
            ASSERT_GT(bytes.size(), 64u * 4096u);
            c.damage(bytes);
            // The temporary stream truncates the file, then writes and closes it within this
            // statement.
            std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        }
        // An unrelated file in the same folder must also come through the failed open unchanged.
        std::ofstream(dir / "cloud.json") << R"({"provider": "anthropic"})";
        const auto before = folder_bytes(dir.path());

        auto conn = db::open(path);
        ASSERT_FALSE(conn);
        const std::string message = conn.error().display();
        EXPECT_NE(message.find(path.string()), std::string::npos) << message;
        EXPECT_NE(message.find("damaged"), std::string::npos) << message;
        EXPECT_NE(message.find(c.why), std::string::npos) << message;

        auto after = folder_bytes(dir.path());
        // SQLite may leave an empty log, and the log's index, beside the file it could not read.
        if (after.count("vantel.db-wal") && after["vantel.db-wal"].empty()) after.erase("vantel.db-wal");
        after.erase("vantel.db-shm");
        EXPECT_EQ(after, before);
    }
}

TEST(StoreMeta, GetAndSet) {
    TempDir dir;
    auto conn = db::open(dir / "vantel.db");
    ASSERT_TRUE(conn) << conn.error().display();
    auto missing = db::get_meta(*conn, "never_set");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    ASSERT_TRUE(db::set_meta(*conn, "notes_dir", "/a"));
    // Setting the same key a second time overwrites the value instead of failing.
    ASSERT_TRUE(db::set_meta(*conn, "notes_dir", "/b"));
    auto value = db::get_meta(*conn, "notes_dir");
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, std::optional<std::string>("/b"));
    // Keys and values are bound, never spliced into the statement.
    ASSERT_TRUE(db::set_meta(*conn, "it's", "'); DROP TABLE meta; --"));
    EXPECT_EQ(*db::get_meta(*conn, "it's"), std::optional<std::string>("'); DROP TABLE meta; --"));
}

TEST(StoreSchema, CommitmentAndPlanSchemasAreIdempotent) {
    TempDir dir;
    const auto path = dir / "vantel.db";
    {
        RawDb raw(path);
        // These older tables have 16 facts columns and 4 topics columns, so the open has to widen
        // both.
        raw.exec(R"sql(
            CREATE TABLE facts (id INTEGER PRIMARY KEY, path TEXT NOT NULL, source TEXT NOT NULL, kind TEXT NOT NULL,
                direction TEXT, person_key TEXT, person_name TEXT, text TEXT NOT NULL, due INTEGER,
                ts INTEGER NOT NULL, status TEXT NOT NULL DEFAULT 'open', quote TEXT, confidence REAL,
                resolved_at INTEGER, resolved_by TEXT, resolved_quote TEXT);
            CREATE TABLE topics (id INTEGER PRIMARY KEY, title TEXT NOT NULL, built INTEGER NOT NULL, summary TEXT);
        )sql");
    }
    auto conn = db::open(path);
    ASSERT_TRUE(conn) << conn.error().display();
    std::vector<std::string> schema;
    {
        RawDb raw(path);
        EXPECT_EQ(raw.column("SELECT name FROM pragma_table_info('facts')").size(), 17u);
        EXPECT_EQ(raw.column("SELECT name FROM pragma_table_info('topics')").size(), 10u);
        raw.exec("INSERT INTO topics (title, built) VALUES ('Kept', 1)");
        schema = raw.schema();
    }
    // Running both schema creators again on an up-to-date store changes no schema text and keeps
    // the stored topic.
    ASSERT_TRUE(graph::create_schema(*conn));
    ASSERT_TRUE(topics::create_schema(*conn));
    RawDb raw(path);
    EXPECT_EQ(raw.schema(), schema);
    // The generation is current, so the plans stay.
    EXPECT_EQ(raw.integer("SELECT count(*) FROM topics"), 1);
}

TEST(StoreSchema, DeletingADocumentRowTakesItsChunksAndFullTextRows) {
    TempDir dir;
    const auto path = dir / "vantel.db";
    auto conn = db::open(path);
    ASSERT_TRUE(conn) << conn.error().display();
    db::DocumentRow doc{"/n/a.md", "notes", "A", "h", 1, 1};
    ASSERT_TRUE(db::replace_document(*conn, doc, store_test::chunks_of({"walrus", "narwhal"}),
                                     store_test::vectors_for(2, 1)));
    RawDb raw(path);
    // Foreign keys are turned on for this raw connection, so deleting documents cascades to
    // chunks. The empty match then shows the full-text rows went with them.
    raw.exec("PRAGMA foreign_keys = ON; DELETE FROM documents");
    EXPECT_EQ(raw.integer("SELECT count(*) FROM chunks"), 0);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'walrus OR narwhal'"), 0);
}

}  // namespace
