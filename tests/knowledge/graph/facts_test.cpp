// The commitment store over a real store file: person keys, fact rows and their JSON, one
// window's results, status changes and the extractor's small queries.
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sql.hpp"
#include "graph/graph_fixture.hpp"

namespace {

using graph_test::Row;
using graph_test::RawDb;

// Tests graph's commitment store over a real store file: person_key, reading fact rows and their
// JSON, owner_of, store_found for one window's results, set_fact_status, and the queries
// open_in_conversation, dismissed_quotes and min_confidence. The Facts fixture builds on
// graph_test::Store, whose fact helper creates a row from named fields and returns its id, while
// store calls graph::store_found as the extractor does. Rows are read back as pipe-joined strings
// through column, so a whole row compares as one string. A raw second handle changes rows behind
// the connection to set up linked reminders, wrong column types, a refusing trigger and a
// competing writer.
TEST(PersonKey, KeepsLettersNumbersAndSingleSpacesLowerCased) {
    // Letters and digits of any script are kept and lower-cased, other characters vanish without
    // leaving a space, and whitespace runs, tabs and the em space included, become one space with
    // the ends trimmed; punctuation alone gives an empty key.
    const std::pair<const char*, const char*> cases[] = {
        {"Dovrin O'Joren (work)", "dovrin ojoren work"},
        {"+1 (555) 010-2000", "1 555 0102000"},
        {"?!", ""},
        {"", ""},
        {"  \u00c9MILE \t Z\u00f6e\u2003Ng  ", "\u00e9mile z\u00f6e ng"},
        {"\u0661\u0662 \u2167", "\u0661\u0662 \u2177"},  // Arabic-Indic digits, a Roman numeral
        {"A.B", "ab"},
    };
    for (const auto& [name, key] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(graph::person_key(name), key);
    }
}

class Facts : public graph_test::Store {
protected:
    // Both conversations have owners: a person and a group.
    void people() {
        // Titles name the owners, a person and a group; rebuild runs once over all three
        // documents.
        doc("whatsapp/ana/w1", "whatsapp", "WhatsApp chat with Ana Ruiz \u00b7 2026-11-08", 100);
        doc("whatsapp/ana/w2", "whatsapp", "WhatsApp chat with Ana Ruiz \u00b7 2026-11-09", 200);
        doc("whatsapp/fam/w1", "whatsapp", "WhatsApp group with Family \u00b7 2026-11-09", 150);
        rebuild();
    }

    std::vector<std::string> facts_of(const std::string& path) {
        // A NULL reminder id prints as empty, so a dash and a real id stay distinguishable.
        return column("SELECT kind || '|' || text || '|' || status || '|' || coalesce(reminder_id, '') FROM facts WHERE path = " +
                      graph_test::lit(path) + " ORDER BY id");
    }

    // Every row of the commitment tables, for comparing whole stores.
    std::vector<std::string> everything() {
        // Ids and fixed ordering make the snapshot exact: any changed, added or removed row makes
        // two snapshots differ.
        auto rows = column("SELECT 'f|' || id || '|' || path || '|' || kind || '|' || text || '|' || status || '|' || "
                           "coalesce(resolved_by, '') || '|' || coalesce(reminder_id, '') FROM facts ORDER BY id");
        for (auto& r : column("SELECT 'm|' || path || '|' || person_key FROM mentions ORDER BY 1")) rows.push_back(r);
        for (auto& r : column("SELECT 'e|' || path || '|' || hash || '|' || at FROM extracted ORDER BY 1")) rows.push_back(r);
        return rows;
    }

    // Source is always whatsapp; hash and ts default to h1 and 1000.
    void store(const std::string& path, const graph::Found& found, const std::string& hash = "h1", std::int64_t ts = 1000) {
        auto done = graph::store_found(*conn, path, "whatsapp", hash, ts, found);
        ASSERT_TRUE(done) << done.error().display();
    }

    static graph::FoundPromise promise(const std::string& text, std::optional<std::string> person = std::nullopt) {
        // Fields in order: direction me, person, text, no due time, a quote built from the text,
        // confidence 0.9.
        return {"me", std::move(person), text, std::nullopt, "I'll " + text, 0.9};
    }
};

TEST_F(Facts, RowReaderAndFactByIdReadEveryColumn) {
    const auto id = fact({.path = "whatsapp/ana/w1", .person_key = "ana", .text = "pay rent", .ts = 50,
                          .confidence = 0.75, .due = 99, .resolved_at = 60, .resolved_by = "user", .reminder_id = "r-1",
                          .quote = "I'll pay rent", .person_name = "Ana"});
    // Sets the two columns not passed to fact().
    RawDb(file()).exec("UPDATE facts SET resolved_quote = 'paid', status = 'done' WHERE id = " + std::to_string(id));
    auto got = graph::fact_by_id(*conn, id);
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_TRUE(*got);
    const graph::Fact expected{id, "whatsapp/ana/w1", "whatsapp", "promise", "me", "ana", "Ana", "pay rent", 99, 50,
                               "done", "I'll pay rent", 0.75, 60, "user", "paid", "r-1"};
    // Every column reaches the Fact, in the order of its fields.
    EXPECT_EQ(**got, expected);

    auto missing = graph::fact_by_id(*conn, id + 1);
    ASSERT_TRUE(missing);
    // An unknown id is a success with no fact, not an error.
    EXPECT_FALSE(*missing);

    // An integer confidence is read as a float; a wrong type or a NULL where one is required fails.
    RawDb(file()).exec("UPDATE facts SET confidence = 1 WHERE id = " + std::to_string(id));
    // Integer 1 in the confidence column reads as 1.0.
    EXPECT_EQ((*graph::fact_by_id(*conn, id))->confidence, 1.0);
    const char* broken[] = {"UPDATE facts SET due = 'soon'", "UPDATE facts SET confidence = 'high'",
                            "UPDATE facts SET resolved_by = x'41'", "UPDATE facts SET ts = 'five'"};
    for (const char* sql : broken) {
        SCOPED_TRACE(sql);
        RawDb raw(file());
        raw.exec("SAVEPOINT s");
        raw.exec(sql);
        raw.exec("RELEASE s");
        auto bad = graph::fact_by_id(*conn, id);
        ASSERT_FALSE(bad);
        EXPECT_TRUE(bad.error().is(error::Kind::Db));
        // Restores the row so the next case breaks only its own column.
        raw.exec("UPDATE facts SET due = 99, confidence = 0.75, resolved_by = 'user', ts = 50");
    }
}

TEST_F(Facts, DecisionJsonCarriesEveryKey) {
    const auto id = fact({.path = "whatsapp/ana/w1", .kind = "decision", .direction = std::nullopt, .text = "go to Lahore",
                          .ts = 5});
    auto got = graph::fact_by_id(*conn, id);
    ASSERT_TRUE(got && *got);
    // ordered_json keeps the keys in the order the conversion writes them.
    nlohmann::ordered_json j = **got;
    // Every key is present, absent values as null, and a fact given no quote or confidence has
    // null for both; status defaults to open.
    EXPECT_EQ(j.dump(), R"({"id":)" + std::to_string(id) +
                            R"(,"path":"whatsapp/ana/w1","source":"whatsapp","kind":"decision","direction":null,)"
                            R"("personKey":null,"personName":null,"text":"go to Lahore","due":null,"ts":5,"status":"open",)"
                            R"("quote":null,"confidence":null,"resolvedAt":null,"resolvedBy":null,"resolvedQuote":null,)"
                            R"("reminderId":null})");
}

TEST_F(Facts, OwnerOfMatchesAPrefixFollowedByASlash) {
    people();
    // Owners come from the conversation prefix, so w9 matches without a document of its own;
    // anabel and a bare whatsapp/ana lack a slash right after the prefix; group keys start with
    // group:.
    const std::pair<const char*, std::optional<graph::Owner>> cases[] = {
        {"whatsapp/ana/w9", graph::Owner{"ana ruiz", "Ana Ruiz", "person"}},
        {"whatsapp/fam/w1", graph::Owner{"group:family", "Family", "group"}},
        {"whatsapp/anabel/w1", std::nullopt},
        {"whatsapp/ana", std::nullopt},
        {"mail/x/1", std::nullopt},
    };
    for (const auto& [path, owner] : cases) {
        SCOPED_TRACE(path);
        auto got = graph::owner_of(*conn, path);
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(*got, owner);
    }
}

TEST_F(Facts, RereadReplacesUnlinkedOpenFactsAndKeepsLinkedOnes) {
    people();
    const std::string w = "whatsapp/ana/w1";
    // First read: three open, unlinked promises.
    store(w, {.promises = {promise("send the deck"), promise("book the table"), promise("call the bank")}});
    const auto first_deck = integer("SELECT id FROM facts WHERE text = 'send the deck'");
    // The Reminders sync linked one; the user deleted the reminder of another.
    RawDb(file()).exec("UPDATE facts SET reminder_id = 'r-7' WHERE text = 'book the table'");
    // A dash as reminder id also counts as linked.
    RawDb(file()).exec("UPDATE facts SET reminder_id = '-' WHERE text = 'call the bank'");
    const auto table_id = integer("SELECT id FROM facts WHERE text = 'book the table'");

    // Second read under h2, where Book differs only in capitals.
    store(w, {.promises = {promise("send the deck"), promise("Book the table"), promise("call the bank")}}, "h2");
    // Linked facts keep their text and id, and the capitalised Book matches the linked one instead
    // of being added; the unlinked deck is deleted and inserted anew, so it sorts last.
    EXPECT_EQ(facts_of(w), (std::vector<std::string>{"promise|book the table|open|r-7", "promise|call the bank|open|-",
                                                     "promise|send the deck|open|"}));
    EXPECT_NE(integer("SELECT id FROM facts WHERE text = 'send the deck'"), first_deck);
    EXPECT_EQ(integer("SELECT id FROM facts WHERE text = 'book the table'"), table_id);
    // One read mark per path, now holding the new hash.
    EXPECT_EQ(column("SELECT hash FROM extracted WHERE path = 'whatsapp/ana/w1'"), (std::vector<std::string>{"h2"}));

    // A window read again without its promises keeps only the linked ones.
    store(w, {}, "h3");
    // With no promises in the read, the unlinked deck is gone.
    EXPECT_EQ(facts_of(w), (std::vector<std::string>{"promise|book the table|open|r-7", "promise|call the bank|open|-"}));
}

TEST_F(Facts, ClosedTextsBlockARefoundPromiseWhateverItsCapitals) {
    people();
    const std::string w = "whatsapp/ana/w1";
    fact({.path = w, .text = "Send the Contract", .status = "dismissed"});
    fact({.path = w, .text = "\u00c9crire \u00e0 \u00c9LODIE", .status = "done"});
    fact({.path = w, .kind = "decision", .direction = std::nullopt, .text = "Meet at \u00d6ZIL", .status = "done"});
    // Refound texts differ only in case, É against é and Ö against ö included.
    store(w, {.promises = {promise("SEND THE CONTRACT"), promise("\u00e9crire \u00e0 \u00e9lodie"), promise("a new one")},
              .decisions = {"meet at \u00f6zil", "Fly on Friday"}});
    // Closed facts keep their spelling and status; only the two new texts are added, open, after
    // them.
    EXPECT_EQ(facts_of(w), (std::vector<std::string>{"promise|Send the Contract|dismissed|",
                                                     "promise|\u00c9crire \u00e0 \u00c9LODIE|done|",
                                                     "decision|Meet at \u00d6ZIL|done|", "promise|a new one|open|",
                                                     "decision|Fly on Friday|open|"}));
}

TEST_F(Facts, OneReplysDuplicatesAreStoredOnce) {
    people();
    const std::string w = "whatsapp/ana/w2";
    // Three spellings of one promise and two of one decision.
    store(w, {.promises = {promise("send the deck"), promise("Send the deck"), promise("send the deck")},
              .decisions = {"fly friday", "Fly Friday"}});
    // The first spelling is the one kept.
    EXPECT_EQ(facts_of(w), (std::vector<std::string>{"promise|send the deck|open|", "decision|fly friday|open|"}));
}

TEST_F(Facts, StoresPromisesDecisionsMentionsAndFulfilments) {
    people();
    const auto open_id = fact({.path = "whatsapp/ana/w1", .text = "send the deck", .ts = 10});
    const auto done_id = fact({.path = "whatsapp/ana/w1", .text = "pay", .ts = 10, .status = "done", .resolved_at = 11,
                               .resolved_by = "user"});
    const auto dismissed_id = fact({.path = "whatsapp/ana/w1", .text = "call", .ts = 10, .status = "dismissed"});

    graph::Found found;
    // Fields: direction, person name, text, due, quote, confidence.
    found.promises = {{"them", "Ana Ruiz", "bring the cake", 5000, "I'll bring the cake", 0.7},
                      {"me", "?!", "water the plants", std::nullopt, "will water the plants", 0.95},
                      {"me", std::nullopt, "book it", std::nullopt, "I'll book it", 1.0}};
    // An open, a done and a dismissed fact, and an id no row has.
    found.fulfilled = {{open_id, "sent the deck"}, {done_id, "paid again"}, {dismissed_id, "called"}, {99999, "nothing"}};
    found.decisions = {"dinner at eight"};
    // A punctuation-only name and a duplicate.
    found.mentions = {"Bo Lind", "?!", "Bo Lind", "Ana Ruiz"};
    store("whatsapp/ana/w2", found, "h9", 2000);

    // Each fact takes the read's ts 2000; ?! keeps its name but gets an empty key, not NULL; no
    // person leaves both NULL; the decision takes the window's owner and has no direction, quote
    // or confidence.
    EXPECT_EQ(column("SELECT kind || '|' || coalesce(direction, 'NULL') || '|' || coalesce(person_key, 'NULL') || '|' || "
                     "coalesce(person_name, 'NULL') || '|' || text || '|' || coalesce(due, 'NULL') || '|' || ts || '|' || "
                     "coalesce(quote, 'NULL') || '|' || coalesce(confidence, 'NULL') || '|' || status "
                     "FROM facts WHERE path = 'whatsapp/ana/w2' ORDER BY id"),
              (std::vector<std::string>{
                  "promise|them|ana ruiz|Ana Ruiz|bring the cake|5000|2000|I'll bring the cake|0.7|open",
                  "promise|me||?!|water the plants|NULL|2000|will water the plants|0.95|open",
                  "promise|me|NULL|NULL|book it|NULL|2000|I'll book it|1.0|open",
                  "decision|NULL|ana ruiz|Ana Ruiz|dinner at eight|NULL|2000|NULL|NULL|open",
              }));
    // Only the open fact is fulfilled, as done by auto with the quote and the read's ts; closed
    // facts are untouched and the unknown id is ignored without failing.
    EXPECT_EQ(column("SELECT id || '|' || status || '|' || coalesce(resolved_by, '') || '|' || coalesce(resolved_quote, '') "
                     "|| '|' || coalesce(resolved_at, '') FROM facts WHERE path = 'whatsapp/ana/w1' ORDER BY id"),
              (std::vector<std::string>{std::to_string(open_id) + "|done|auto|sent the deck|2000",
                                        std::to_string(done_id) + "|done|user||11",
                                        std::to_string(dismissed_id) + "|dismissed|||"}));
    // Each key is stored once, and the empty key of ?! is dropped.
    EXPECT_EQ(column("SELECT person_key FROM mentions WHERE path = 'whatsapp/ana/w2' ORDER BY 1"),
              (std::vector<std::string>{"ana ruiz", "bo lind"}));
    EXPECT_EQ(column("SELECT hash || '|' || (at > 0) FROM extracted"), (std::vector<std::string>{"h9|1"}));
}

TEST_F(Facts, DecisionWithoutAnOwnerHasNoPerson) {
    people();
    // mail/stranger has no owner.
    store("mail/stranger/m1", {.decisions = {"ship on monday"}});
    EXPECT_EQ(column("SELECT coalesce(person_key, 'NULL') || '|' || coalesce(person_name, 'NULL') FROM facts"),
              (std::vector<std::string>{"NULL|NULL"}));
}

TEST_F(Facts, AFailingStepLeavesTheStoreAsItWas) {
    people();
    const std::string w = "whatsapp/ana/w1";
    // The first read creates the extracted row, so the trigger below has a row to fire on.
    store(w, {.promises = {promise("send the deck")}, .mentions = {"Family"}}, "h1");
    const auto before = everything();
    // Every step but the last runs before the read mark fails.
    RawDb(file()).exec(
        "CREATE TRIGGER refuse_mark BEFORE UPDATE ON extracted BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto failed = graph::store_found(*conn, w, "whatsapp", "h2", 3000,
                                     {.promises = {promise("book the table")}, .decisions = {"fly"}, .mentions = {"Ana Ruiz"}});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is(error::Kind::Db));
    // The whole second read is rolled back: none of its facts or mentions remain.
    EXPECT_EQ(everything(), before);
    // The connection is usable afterwards: no transaction was left open.
    RawDb(file()).exec("DROP TRIGGER refuse_mark");
    store(w, {.promises = {promise("book the table")}}, "h2");
    EXPECT_EQ(facts_of(w), (std::vector<std::string>{"promise|book the table|open|"}));
}

TEST_F(Facts, StoreWaitsBehindAnotherWriter) {
    people();
    RawDb other(file());
    // Takes the write lock before store_found starts.
    other.exec("BEGIN IMMEDIATE");
    other.exec("INSERT INTO mentions (path, person_key) VALUES ('x/y', 'z')");
    // The other writer lets go well within the 5-second busy time-out.
    std::thread release([&other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other.exec("COMMIT");
    });
    // Waits for the other writer's commit, then writes.
    auto done = graph::store_found(*conn, "whatsapp/ana/w1", "whatsapp", "h", 1, {.promises = {promise("send it")}});
    // Joined only after store_found returns, so the commit happens while the store waits.
    release.join();
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(facts_of("whatsapp/ana/w1"), (std::vector<std::string>{"promise|send it|open|"}));
    // The other writer's row was committed, not lost.
    EXPECT_EQ(integer("SELECT count(*) FROM mentions WHERE path = 'x/y'"), 1);
}

TEST_F(Facts, SetFactStatus) {
    const auto id = fact({.path = "a/b", .text = "x", .status = "done", .resolved_at = 5, .resolved_by = "auto",
                          .reminder_id = "r-1"});
    RawDb(file()).exec("UPDATE facts SET resolved_quote = 'did it'");
    // An already done fact is set again, and the call returns its reminder id.
    auto reminder = graph::set_fact_status(*conn, id, "done");
    ASSERT_TRUE(reminder) << reminder.error().display();
    EXPECT_EQ(*reminder, std::optional<std::string>("r-1"));
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_GE(integer("SELECT resolved_at FROM facts"), now - 60);  // moved from 5 to SQLite's now
    // resolved_by becomes user and resolved_quote is cleared.
    EXPECT_EQ(column("SELECT status || '|' || resolved_by || '|' || coalesce(resolved_quote, 'NULL') FROM facts"),
              (std::vector<std::string>{"done|user|NULL"}));

    RawDb(file()).exec("UPDATE facts SET resolved_quote = 'kept'");
    // Reopening clears the resolution time and author but keeps the quote.
    ASSERT_TRUE(graph::set_fact_status(*conn, id, "open"));
    EXPECT_EQ(column("SELECT status || '|' || coalesce(resolved_at, 'NULL') || '|' || coalesce(resolved_by, 'NULL') || '|' "
                     "|| coalesce(resolved_quote, 'NULL') FROM facts"),
              (std::vector<std::string>{"open|NULL|NULL|kept"}));

    RawDb(file()).exec("UPDATE facts SET reminder_id = '-'");
    auto dash = graph::set_fact_status(*conn, id, "dismissed");
    ASSERT_TRUE(dash);
    // A dash returns no reminder id.
    EXPECT_FALSE(*dash);
    RawDb(file()).exec("UPDATE facts SET reminder_id = NULL");
    // A NULL reminder id returns none either.
    EXPECT_FALSE(*graph::set_fact_status(*conn, id, "done"));
    auto missing = graph::set_fact_status(*conn, id + 5, "done");
    ASSERT_TRUE(missing);
    // An unknown id succeeds with no reminder id.
    EXPECT_FALSE(*missing);
}

TEST_F(Facts, OpenInConversation) {
    // Ten open promises in an older window of the same chat, ts 100 to 109.
    for (int i = 0; i < 10; ++i) fact({.path = "w/ana/old", .text = "p" + std::to_string(i), .ts = 100 + i});
    fact({.path = "w/ana/now", .text = "own window", .ts = 50});
    fact({.path = "w/ana/later", .text = "said later", .ts = 5000});
    fact({.path = "w/ana/old", .text = "closed", .ts = 120, .status = "done"});
    fact({.path = "w/ana/old", .kind = "decision", .direction = std::nullopt, .text = "decided", .ts = 120});
    fact({.path = "w/anabel/x", .text = "other chat", .ts = 120});
    // Open promises of the chat's other windows with ts at most 1000, newest first, capped at
    // eight; its own window, the later one, the closed one, the decision and the anabel chat are
    // all left out.
    auto got = graph::open_in_conversation(*conn, "w/ana/now", 1000);
    ASSERT_TRUE(got) << got.error().display();
    std::vector<std::string> texts;
    for (const auto& p : *got) texts.push_back(p.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"p9", "p8", "p7", "p6", "p5", "p4", "p3", "p2"}));
    EXPECT_EQ((*got)[0].direction, "me");
    EXPECT_EQ((*got)[0].ts, 109);

    // The bound is inclusive: only p0 has ts 100.
    auto at_edge = graph::open_in_conversation(*conn, "w/ana/now", 100);
    ASSERT_TRUE(at_edge);
    ASSERT_EQ(at_edge->size(), 1u);
    EXPECT_EQ(at_edge->front().text, "p0");

    // A path without a slash has no conversation and yields nothing.
    auto no_slash = graph::open_in_conversation(*conn, "noslash", 9999);
    ASSERT_TRUE(no_slash);
    EXPECT_TRUE(no_slash->empty());
}

TEST_F(Facts, DismissedQuotesNewestFirst) {
    fact({.path = "a/1", .status = "dismissed", .quote = "q1"});
    fact({.path = "a/1", .status = "dismissed"});
    fact({.path = "a/1", .status = "done", .quote = "kept"});
    fact({.path = "a/1", .status = "dismissed", .quote = "q2"});
    fact({.path = "a/1", .status = "dismissed", .quote = "q3"});
    // Only dismissed facts with a quote, later rows first, up to the limit.
    auto got = graph::dismissed_quotes(*conn, 2);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::vector<std::string>{"q3", "q2"}));
    // A large limit gives all three, leaving out the NULL quote and the done fact.
    EXPECT_EQ(graph::dismissed_quotes(*conn, 12)->size(), 3u);
}

TEST_F(Facts, MinConfidence) {
    struct Case {
        const char* name;
        int dismissed;
        int done;
        double floor;
    };
    // Six dismissed among ten or among six raise the floor to 0.8; five dismissed, alone or
    // against five done, leave 0.0.
    const Case cases[] = {
        {"five, all dismissed", 5, 0, 0.0}, {"six of ten", 6, 4, 0.8}, {"five of ten", 5, 5, 0.0}, {"six of six", 6, 0, 0.8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawDb(file()).exec("DELETE FROM facts");
        // Done promises at 0.5 and dismissed ones at 0.79 are the closed unsure ones that count.
        for (int i = 0; i < c.done; ++i) fact({.path = "a/1", .status = "done", .confidence = 0.5});
        for (int i = 0; i < c.dismissed; ++i) fact({.path = "a/1", .status = "dismissed", .confidence = 0.79});
        // Neither unsure open promises nor closed ones without a confidence count.
        for (int i = 0; i < 3; ++i) fact({.path = "a/1", .status = "open", .confidence = 0.1});
        for (int i = 0; i < 3; ++i) fact({.path = "a/1", .status = "done"});
        EXPECT_EQ(graph::min_confidence(*conn), c.floor);
    }
    // Only the 60 most recent closed unsure promises count.
    RawDb(file()).exec("DELETE FROM facts");
    for (int i = 0; i < 60; ++i) fact({.path = "a/1", .status = "dismissed", .confidence = 0.5});
    for (int i = 0; i < 60; ++i) fact({.path = "a/1", .status = "done", .confidence = 0.5});
    // The 60 done ones were written last, so the counted set holds no dismissed promise.
    EXPECT_EQ(graph::min_confidence(*conn), 0.0);

    RawDb(file()).exec("DROP TABLE facts");
    // A missing table gives 0.0 instead of failing.
    EXPECT_EQ(graph::min_confidence(*conn), 0.0);
}

}  // namespace
