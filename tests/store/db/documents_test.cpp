// Writing and reading documents, deleting them, and the conversation list.
#include <gtest/gtest.h>

#include "db.hpp"
#include "db/internal.hpp"
#include "db/store_fixture.hpp"

namespace {

using store_test::RawDb;
using store_test::TempDir;

// Each test gets a new store in its own temporary folder, opened through db::open in SetUp.
class StoreDocuments : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::open(path_);
        ASSERT_TRUE(opened) << opened.error().display();
        // A failed ASSERT_TRUE returns from SetUp before this line, so conn_ stays empty and the
        // test body is skipped.
        conn_.emplace(std::move(*opened));
    }

    db::Connection& conn() { return *conn_; }

    // The row's hash is "hash-" plus the path and its size is the chunk count, with one seeded
    // vector per chunk. The ASSERT only leaves put itself, not the calling test.
    void put(const std::string& path, const std::string& source, const std::string& title, std::int64_t mtime,
             std::vector<db::Chunk> chunks, std::uint64_t seed = 1) {
        db::DocumentRow doc{path, source, title, "hash-" + path, mtime, std::int64_t(chunks.size())};
        auto done = db::replace_document(conn(), doc, chunks, store_test::vectors_for(chunks.size(), seed));
        ASSERT_TRUE(done) << done.error().display();
    }

    // Rows of the document's chunks, vectors and full-text entries.
    struct Counts {
        std::int64_t documents, chunks, vectors, fts;
        bool operator==(const Counts&) const = default;
    };
    // The counts come through a separate raw connection, so they show only what the store has
    // committed.
    Counts counts() {
        RawDb raw(path_);
        return {raw.integer("SELECT count(*) FROM documents"), raw.integer("SELECT count(*) FROM chunks"),
                raw.integer("SELECT count(*) FROM vec_chunks"), raw.integer("SELECT count(*) FROM chunks_fts")};
    }

    // Members are built in declaration order, so dir_ exists before path_ is computed from it.
    TempDir dir_;
    std::filesystem::path path_ = dir_ / "vantel.db";
    // As the last member, conn_ is destroyed first, which closes the store before the temporary
    // folder is removed.
    std::optional<db::Connection> conn_;
};

TEST_F(StoreDocuments, ReplaceInsertsThenReplacesWithNewIds) {
    // Counts before the replacement are 2 documents, 4 chunks, 4 vectors and 4 full-text rows.
    put("/n/a.md", "notes", "A", 100, store_test::chunks_of({"first alpha", "second beta", "third gamma"}));
    // A later document keeps SQLite from handing the freed row ids out again.
    put("/n/z.md", "notes", "Z", 100, store_test::chunks_of({"zeta"}));
    auto before = db::fingerprint(conn(), "/n/a.md");
    ASSERT_TRUE(before && *before);
    EXPECT_EQ((*before)->hash, "hash-/n/a.md");
    EXPECT_EQ((*before)->mtime, 100);
    EXPECT_EQ((*before)->size, 3);
    RawDb raw(path_);
    // The old chunk ids are kept so the test can show that replacing inserts new chunk rows
    // instead of updating the old ones.
    const auto old_chunk_ids = raw.column("SELECT c.id FROM chunks c JOIN documents d ON d.id = c.doc_id"
                                          " WHERE d.path = '/n/a.md'");

    put("/n/a.md", "notes", "A2", 200, store_test::chunks_of({"only delta"}));
    auto after = db::fingerprint(conn(), "/n/a.md");
    ASSERT_TRUE(after && *after);
    // The document id changes, so the document row is deleted and inserted again rather than
    // updated in place.
    EXPECT_NE((*after)->id, (*before)->id);
    // a.md now has one chunk and z.md has one, so each of chunks, vectors and full-text entries
    // holds two rows.
    EXPECT_EQ(counts(), (Counts{2, 2, 2, 2}));
    const auto new_chunk_ids = raw.column("SELECT c.id FROM chunks c JOIN documents d ON d.id = c.doc_id"
                                          " WHERE d.path = '/n/a.md'");
    ASSERT_EQ(new_chunk_ids.size(), 1u);
    for (const auto& id : old_chunk_ids) EXPECT_NE(new_chunk_ids.front(), id);
    // Every vector row still joins a chunk, so deleting the old chunks left no stray vectors
    // behind.
    EXPECT_EQ(raw.integer("SELECT count(*) FROM vec_chunks v JOIN chunks c ON c.id = v.chunk_id"), 2);
    // No full-text row of the old chunks survives the replacement.
    EXPECT_EQ(raw.integer("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'alpha OR beta OR gamma'"), 0);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'delta'"), 1);
    // The stored indexed_at has the shape of a date and time in the form YYYY-MM-DD HH:MM:SS.
    EXPECT_EQ(raw.text("SELECT indexed_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'"
                       " FROM documents"),
              "1");
    auto text = db::document_text(conn(), "/n/a.md");
    ASSERT_TRUE(text && *text);
    EXPECT_EQ(**text, (db::DocumentText{"A2", store_test::chunks_of({"only delta"})}));
    store_test::expect_intact(path_);
}

TEST_F(StoreDocuments, DocumentWithoutChunks) {
    // An empty chunk list with zero vectors is a valid write and stores only the document row.
    put("/n/empty.md", "notes", "Empty", 1, {});
    EXPECT_EQ(counts(), (Counts{1, 0, 0, 0}));
    auto text = db::document_text(conn(), "/n/empty.md");
    ASSERT_TRUE(text && *text);
    EXPECT_EQ(**text, (db::DocumentText{"Empty", {}}));
}

TEST_F(StoreDocuments, ChunksInOrderReadBack) {
    put("/n/b.md", "notes", "B", 1, store_test::chunks_of({"one", "two", "three", "four"}));
    auto text = db::document_text(conn(), "/n/b.md");
    ASSERT_TRUE(text && *text);
    EXPECT_EQ((*text)->chunks, store_test::chunks_of({"one", "two", "three", "four"}));
}

// Each failing replacement must leave the earlier a.md exactly as it was: its title, its chunk and
// every row count.
TEST_F(StoreDocuments, FailedReplaceKeepsTheOldDocument) {
    put("/n/a.md", "notes", "A", 100, store_test::chunks_of({"kept words"}));
    const Counts before = counts();
    struct Case {
        const char* name;
        std::vector<db::Chunk> chunks;
        std::vector<std::vector<float>> vectors;
        error::Kind kind;
        const char* display;  // empty: not checked
    };
    // The first two cases fail on a count check, and the messages give both counts. The third has
    // matching counts, and it still fails as a database error partway through the writes.
    const Case cases[] = {
        {"more chunks than vectors", store_test::chunks_of({"x", "y"}), store_test::vectors_for(1, 2),
         error::Kind::Other, "chunks and vectors differ (2 chunks, 1 vectors)"},
        {"more vectors than chunks", store_test::chunks_of({}), store_test::vectors_for(2, 2), error::Kind::Other,
         "chunks and vectors differ (0 chunks, 2 vectors)"},
        // The second vector is too short: vec0 refuses it after the first chunk was written.
        {"a vector of the wrong width", store_test::chunks_of({"x", "y"}),
         {store_test::unit_vector(5), std::vector<float>(10, 0.5f)}, error::Kind::Db, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db::DocumentRow doc{"/n/a.md", "notes", "New", "new-hash", 300, 2};
        auto done = db::replace_document(conn(), doc, c.chunks, c.vectors);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().kind(), c.kind) << done.error().debug();
        // An empty display string has '\0' as its first character, so that case skips the message
        // check.
        if (*c.display) {
            EXPECT_EQ(done.error().display(), c.display);
        }
        // The counts match the earlier ones even in the third case, where a chunk had already been
        // written, so the partial write was undone.
        EXPECT_EQ(counts(), before);
        auto text = db::document_text(conn(), "/n/a.md");
        ASSERT_TRUE(text && *text);
        EXPECT_EQ((*text)->title, "A");
        EXPECT_EQ((*text)->chunks, store_test::chunks_of({"kept words"}));
    }
    // The connection is usable afterwards: no transaction was left open.
    put("/n/c.md", "notes", "C", 1, store_test::chunks_of({"c"}));
    store_test::expect_intact(path_);
}

TEST_F(StoreDocuments, DeleteFilters) {
    struct Case {
        const char* name;
        db::DeleteFilter filter;
        const char* value;
        std::int64_t deleted;
        std::vector<std::string> left;  // paths, sorted
    };
    // "/notes/12" is itself a document, and "/notes/123/c.md" shares the same leading text, so the
    // set can show where a folder ends.
    const std::vector<std::string> everything = {"/notes/12", "/notes/12/a.md", "/notes/12/deep/b.md",
                                                 "/notes/123/c.md", "/notes/d.md", "whatsapp://chat/1/100",
                                                 "whatsapp://chat/2/200"};
    // The folder case deletes /notes/12, /notes/12/a.md and /notes/12/deep/b.md (3) and keeps
    // /notes/123/c.md. The SQL-like value is matched as a plain path and deletes nothing.
    const Case cases[] = {
        {"one path", db::DeleteFilter::Path, "/notes/12/a.md", 1,
         {"/notes/12", "/notes/12/deep/b.md", "/notes/123/c.md", "/notes/d.md", "whatsapp://chat/1/100",
          "whatsapp://chat/2/200"}},
        {"a folder spares its sibling 123", db::DeleteFilter::PathAndUnder, "/notes/12", 3,
         {"/notes/123/c.md", "/notes/d.md", "whatsapp://chat/1/100", "whatsapp://chat/2/200"}},
        {"a source", db::DeleteFilter::Source, "whatsapp", 2,
         {"/notes/12", "/notes/12/a.md", "/notes/12/deep/b.md", "/notes/123/c.md", "/notes/d.md"}},
        {"nothing matches", db::DeleteFilter::Source, "mail", 0, everything},
        {"a value that looks like SQL", db::DeleteFilter::Path, "x' OR '1'='1", 0, everything},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& p : everything) {
            const bool chat = p.starts_with("whatsapp");
            // Every case starts from the same seven documents, each with two chunks.
            put(p, chat ? "whatsapp" : "notes", "T", 1, store_test::chunks_of({"word one", "word two"}));
        }
        auto deleted = db::delete_docs(conn(), c.filter, c.value);
        ASSERT_TRUE(deleted) << deleted.error().display();
        EXPECT_EQ(*deleted, c.deleted);
        RawDb raw(path_);
        EXPECT_EQ(raw.column("SELECT path FROM documents ORDER BY path"), c.left);
        const auto n = std::int64_t(c.left.size());
        // Each remaining document has two chunks, so four documents left give {4, 8, 8, 8}.
        EXPECT_EQ(counts(), (Counts{n, 2 * n, 2 * n, 2 * n}));
        store_test::expect_intact(path_);
        // The store is cleared between cases. Vector rows are deleted by their own statement, and
        // deleting documents with foreign keys on takes their chunks along.
        raw.exec("PRAGMA foreign_keys = ON; DELETE FROM vec_chunks; DELETE FROM documents;");
    }
}

TEST_F(StoreDocuments, DeleteIsAllOrNothingAloneAndInsideATransaction) {
    put("whatsapp://chat/1/100", "whatsapp", "T", 1, store_test::chunks_of({"a", "b"}));
    put("whatsapp://chat/1/200", "whatsapp", "T", 2, store_test::chunks_of({"c"}));
    const Counts before = counts();
    // The raw handle is the store's own connection. A TEMP trigger is visible only on the
    // connection that created it, so it has to be made there.
    sqlite3* handle = conn().impl().handle;
    // Make the second statement (the documents delete) fail after the vectors were deleted.
    ASSERT_EQ(sqlite3_exec(handle,
                           "CREATE TEMP TRIGGER refuse BEFORE DELETE ON documents "
                           "BEGIN SELECT RAISE(ABORT, 'refused on purpose'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);

    // The trigger aborts the documents delete, so the whole call fails.
    auto alone = db::delete_docs(conn(), db::DeleteFilter::Source, "whatsapp");
    ASSERT_FALSE(alone);
    EXPECT_TRUE(alone.error().is(error::Kind::Db));
    // The SQLite message from RAISE comes back with the "database: " prefix.
    EXPECT_EQ(alone.error().display(), "database: refused on purpose");
    EXPECT_EQ(counts(), before);
    // A nonzero autocommit means no transaction was left open after the failed call.
    EXPECT_NE(sqlite3_get_autocommit(handle), 0);

    // Inside a caller's transaction: the caller's own work survives and can be committed.
    ASSERT_EQ(sqlite3_exec(handle, "BEGIN; INSERT INTO meta (key, value) VALUES ('caller', 'kept');", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    auto inside = db::delete_docs(conn(), db::DeleteFilter::Source, "whatsapp");
    ASSERT_FALSE(inside);
    // The caller's transaction is still open after the failure: only the delete's own statements
    // were undone.
    EXPECT_EQ(sqlite3_get_autocommit(handle), 0);
    ASSERT_EQ(sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(counts(), before);
    // The caller's meta row survives the failed delete and its own commit.
    EXPECT_EQ(*db::get_meta(conn(), "caller"), std::optional<std::string>("kept"));

    ASSERT_EQ(sqlite3_exec(handle, "DROP TRIGGER temp.refuse", nullptr, nullptr, nullptr), SQLITE_OK);
    // With the trigger dropped, the same call deletes both documents and every row that belongs to
    // them.
    auto deleted = db::delete_docs(conn(), db::DeleteFilter::Source, "whatsapp");
    ASSERT_TRUE(deleted);
    EXPECT_EQ(*deleted, 2);
    EXPECT_EQ(counts(), (Counts{0, 0, 0, 0}));
    store_test::expect_intact(path_);
}

TEST_F(StoreDocuments, Lookups) {
    put("/n/12/a.md", "notes", "A", 5, store_test::chunks_of({"x", "y"}));
    put("/n/123/b.md", "notes", "B", 6, store_test::chunks_of({"z"}));
    put("imessage://chat/7/1", "imessage", "Chat", 7, store_test::chunks_of({"hi"}));

    auto none = db::fingerprint(conn(), "/n/missing.md");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto no_text = db::document_text(conn(), "/n/missing.md");
    ASSERT_TRUE(no_text);
    EXPECT_FALSE(*no_text);
    EXPECT_TRUE(*db::has_document(conn(), "/n/12/a.md"));
    // has_document matches whole paths only, so "/n/12", which is just a prefix, is not found.
    EXPECT_FALSE(*db::has_document(conn(), "/n/12"));

    // paths_under matches whole path segments: "/n/12" leaves out "/n/123/b.md", and "/n/1"
    // matches nothing.
    EXPECT_EQ(*db::paths_under(conn(), "/n/12"), std::vector<std::string>{"/n/12/a.md"});
    EXPECT_TRUE(db::paths_under(conn(), "/n/1")->empty());
    auto notes = *db::all_paths(conn(), "notes");
    // The test sorts the list because it does not depend on the order all_paths returns.
    std::sort(notes.begin(), notes.end());
    EXPECT_EQ(notes, (std::vector<std::string>{"/n/12/a.md", "/n/123/b.md"}));

    struct Case {
        const char* source;
        db::SourceStats expected;
    };
    // notes has two documents with 2 + 1 = 3 chunks. An unknown source gives zeros rather than an
    // error.
    for (const auto& c : {Case{"notes", {2, 3}}, Case{"imessage", {1, 1}}, Case{"mail", {0, 0}}}) {
        SCOPED_TRACE(c.source);
        auto s = db::stats(conn(), c.source);
        ASSERT_TRUE(s);
        EXPECT_EQ(*s, c.expected);
    }
}

TEST_F(StoreDocuments, ConversationsTakeTheirNewestWindow) {
    // Neither this note nor the path "no-slash-window" appears in the expected list, even though
    // both have the newest mtimes.
    put("/notes/x.md", "notes", "Note with Someone · not a chat", 9999999, store_test::chunks_of({"n"}));
    put("whatsapp://chat/1/a", "whatsapp", "WhatsApp chat with Ana · 1 May–2 May", 100, store_test::chunks_of({"1"}));
    put("whatsapp://chat/1/b", "whatsapp", "WhatsApp chat with Ana Maria · 3 May–4 May", 300,
        store_test::chunks_of({"2"}));
    put("mail://thread/9/m1", "mail", "Email with  Bo  · Subject · 2024", 200, store_test::chunks_of({"3"}));
    put("no-slash-window", "mail", "Email with Nobody · x · y", 400, store_test::chunks_of({"4"}));
    put("whatsapp://chat/12/a", "whatsapp", "WhatsApp chat with Cy · 1–2", 50, store_test::chunks_of({"5"}));

    auto list = db::conversations(conn());
    ASSERT_TRUE(list) << list.error().display();
    // The prefix is the path without its last segment. chat/1 has two windows, and the newer one
    // (mtime 300) supplies both the name and lastActive. The list runs from most to least recently
    // active: 300, 200, 50. The doubled spaces around the mail name are trimmed.
    const std::vector<db::Conversation> expected = {
        {"whatsapp://chat/1", "Ana Maria", 300, "whatsapp"},
        {"mail://thread/9", "Bo", 200, "mail"},
        {"whatsapp://chat/12", "Cy", 50, "whatsapp"},
    };
    EXPECT_EQ(*list, expected);
    // ordered_json keeps keys in insertion order, so the dump shows the fields in the order the
    // conversion writes them, with the key lastActive.
    nlohmann::ordered_json j = expected.front();
    EXPECT_EQ(j.dump(), R"({"prefix":"whatsapp://chat/1","name":"Ana Maria","lastActive":300,"source":"whatsapp"})");
}

TEST(StoreConversationName, FromWindowTitles) {
    struct Case {
        const char* name;
        const char* title;
        const char* expected;
    };
    // The name runs from the first " with " to the next " · " and is trimmed. A " with " that
    // comes after the dot is ignored: "Calendar: Work · week of 3 May with …" keeps all the text
    // before the dot. A middle dot without spaces around it does not end the name.
    const Case cases[] = {
        {"email template", "Email with  Dovrin O'Joren  · Re: lunch · 3 messages", "Dovrin O'Joren"},
        {"whatsapp template", "WhatsApp group with Climbing crew · 1 May–3 May", "Climbing crew"},
        {"neither separator", "  Reminders  ", "Reminders"},
        {"with only after the dot", "Calendar: Work · week of 3 May with Ana", "Calendar: Work"},
        {"first with wins", "Chat with Ana with Bo", "Ana with Bo"},
        {"plain middle dot without spaces", "Email with Ana·Bo", "Ana·Bo"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(db::conversation_name(c.title), c.expected);
    }
}

}  // namespace
