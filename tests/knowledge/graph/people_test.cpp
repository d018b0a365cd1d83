// The people rebuild over a real store: documents written through the store's own functions,
// tables read back with a plain SQLite connection.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db.hpp"
#include "db/store_fixture.hpp"
#include "graph.hpp"
#include "graph/people.hpp"
#include "support/env.hpp"

namespace {

using store_test::RawDb;
using store_test::TempDir;

// A document row as these tests write it: only path, source, title and time, each stored without
// chunks or vectors, which is all the people rebuild reads from here.
struct Doc {
    const char* path;
    const char* source;
    const char* title;
    std::int64_t mtime;
};

// Each test gets its own store file in a fresh temporary folder, with HOME pointed there for the
// test's lifetime; writes go through conn, while persons() and links() open a separate raw
// connection on each call, so they read only what conn has committed.
class People : public ::testing::Test {
protected:
    void SetUp() override {
        home.set(dir.path().c_str());
        auto opened = db::open(dir / "store.db");
        ASSERT_TRUE(opened) << opened.error().display();
        conn.emplace(std::move(*opened));
    }

    // Writes the documents one by one, all with the hash "h"; a failed write fails the test and
    // leaves this helper, so the rest of the list is not written.
    void add(const std::vector<Doc>& docs) {
        for (const auto& d : docs) {
            const db::DocumentRow row{d.path, d.source, d.title, "h", d.mtime, 1};
            auto done = db::replace_document(*conn, row, {}, {});
            ASSERT_TRUE(done) << done.error().display();
        }
    }

    // Rows as key|name|kind ordered by key, so the expected vectors do not depend on insertion
    // order.
    std::vector<std::string> persons() {
        RawDb raw(dir / "store.db");
        return raw.column("SELECT key || '|' || name || '|' || kind FROM persons ORDER BY key");
    }
    // Rows as person_key|prefix|source ordered by prefix; a prefix is a document path without its
    // last segment, as whatsapp/ana is for whatsapp/ana/w1.
    std::vector<std::string> links() {
        RawDb raw(dir / "store.db");
        return raw.column("SELECT person_key || '|' || prefix || '|' || source FROM person_conversations ORDER BY prefix");
    }

    TempDir dir;
    testing_support::ScopedEnv home{"HOME"};
    std::optional<db::Connection> conn;
};

// The two chats whose titles differ only in case share one key and keep the capitalised name; the
// mail title keeps its apostrophe and brackets in the name but not in the key; a group's key gets
// the group: prefix; the all-punctuation title and the calendar, reminders and notes documents
// give no person, leaving four persons and five links.
TEST_F(People, DerivesPersonsAndGroupsFromConversations) {
    add({
        {"whatsapp/dovrin/w1", "whatsapp", "Chat with Dovrin Joren \u00b7 May", 300},
        {"messages/dovrin/w1", "messages", "Chat with dovrin joren \u00b7 May", 100},
        {"whatsapp/family/w1", "whatsapp", "Family group with Ana \u00b7 May", 250},
        {"whatsapp/ana/w1", "whatsapp", "Chat with Ana \u00b7 May", 200},
        {"mail/odd/w1", "mail", "Mail with Dovrin O'Joren (work)", 150},
        {"mail/punct/w1", "mail", "Mail with ??? \u00b7 x", 140},
        {"calendar/cal/e1", "calendar", "Meeting with Bo", 400},
        {"reminders/list/r1", "reminders", "Call with Cy", 400},
    });
    // Notes are never conversations, whatever their titles say.
    add({{"/home/u/notes/a.md", "notes", "Lunch with Di", 500}});

    auto count = graph::rebuild_people(*conn);
    ASSERT_TRUE(count) << count.error().display();
    // The returned count is the number of persons written, not the number of links.
    EXPECT_EQ(*count, 4u);
    EXPECT_EQ(persons(), (std::vector<std::string>{"ana|Ana|person", "dovrin joren|Dovrin Joren|person",
                                                   "dovrin ojoren work|Dovrin O'Joren (work)|person",
                                                   "group:ana|Ana|group"}));
    // Ordered by prefix, so mail/ sorts before messages/ and whatsapp/ana before whatsapp/dovrin.
    EXPECT_EQ(links(), (std::vector<std::string>{"dovrin ojoren work|mail/odd|mail", "dovrin joren|messages/dovrin|messages",
                                                 "ana|whatsapp/ana|whatsapp", "dovrin joren|whatsapp/dovrin|whatsapp",
                                                 "group:ana|whatsapp/family|whatsapp"}));
}

// Only digits followed by @s.whatsapp.net become a + and those digits; names, short codes, phone
// numbers, group addresses, other domains, a bare domain and the empty string come back unchanged.
TEST(ReadableName, AWhatsAppAccountAddressReadsAsItsNumber) {
    struct Case {
        const char* name;
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"an account without a name", "351213456789@s.whatsapp.net", "+351213456789"},
        {"a contact's name", "Dovrin Joren", "Dovrin Joren"},
        {"a short code stays as written", "72626", "72626"},
        {"a phone number stays as written", "+44 7700 900123", "+44 7700 900123"},
        {"a group's address is no number", "120363041234567890@g.us", "120363041234567890@g.us"},
        {"letters before the domain", "dovrin@s.whatsapp.net", "dovrin@s.whatsapp.net"},
        {"the domain alone", "@s.whatsapp.net", "@s.whatsapp.net"},
        {"an e-mail address", "ana@example.com", "ana@example.com"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(graph::readable_name(c.in), c.out);
    }
}

// The title holds the raw account address, so the key is that address with its punctuation
// removed, while the shown name is the number.
TEST_F(People, AnAccountWithoutANameIsShownByItsNumberUnderItsOldKey) {
    add({{"whatsapp://chat/7/w1", "whatsapp", "WhatsApp chat with 351213456789@s.whatsapp.net \u00b7 2024-05-01 09:12\u201310:30",
          300}});
    ASSERT_TRUE(graph::rebuild_people(*conn));
    // The key is the stored name's, so promises found before the name changed keep their person.
    EXPECT_EQ(persons(), (std::vector<std::string>{"351213456789swhatsappnet|+351213456789|person"}));
}

// A rebuild discards rows written by hand, and once every document is deleted it returns zero and
// leaves both tables empty.
TEST_F(People, RebuildReplacesTheTablesAndAnEmptyStoreEmptiesThem) {
    add({{"whatsapp/ana/w1", "whatsapp", "Chat with Ana \u00b7 May", 200}});
    {
        // This raw connection lives only in the enclosing block, so it is closed before the
        // rebuild writes.
        RawDb raw(dir / "store.db");
        raw.exec("INSERT INTO persons (key, name, kind) VALUES ('ghost', 'Ghost', 'person')");
        raw.exec("INSERT INTO person_conversations (person_key, prefix, source) VALUES ('ghost', 'x/ghost', 'mail')");
    }
    auto first = graph::rebuild_people(*conn);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(persons(), (std::vector<std::string>{"ana|Ana|person"}));
    EXPECT_EQ(links(), (std::vector<std::string>{"ana|whatsapp/ana|whatsapp"}));

    // Removes every whatsapp document, the only source this store holds.
    ASSERT_TRUE(db::delete_docs(*conn, db::DeleteFilter::Source, "whatsapp"));
    auto second = graph::rebuild_people(*conn);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(*second, 0u);
    EXPECT_TRUE(persons().empty());
    EXPECT_TRUE(links().empty());
}

// A trigger refuses the person inserted second, so the rebuild fails with a store error; both
// tables still hold the first rebuild's rows, showing that clearing and refilling run inside one
// transaction.
TEST_F(People, FailureInsideTheTransactionKeepsThePreviousTables) {
    add({{"whatsapp/ana/w1", "whatsapp", "Chat with Ana \u00b7 May", 200}});
    ASSERT_TRUE(graph::rebuild_people(*conn));
    // Added after the first rebuild, so only the second rebuild tries to insert this person.
    add({{"mail/bo/w1", "mail", "Mail with Bo", 300}});
    {
        // A writer elsewhere makes the people insert fail half-way through.
        RawDb raw(dir / "store.db");
        raw.exec("CREATE TRIGGER no_bo BEFORE INSERT ON persons WHEN NEW.key = 'bo' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    auto failed = graph::rebuild_people(*conn);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is(error::Kind::Db));
    EXPECT_EQ(persons(), (std::vector<std::string>{"ana|Ana|person"}));
    EXPECT_EQ(links(), (std::vector<std::string>{"ana|whatsapp/ana|whatsapp"}));
}

}  // namespace
