// The person-name cache over a real store: people from the rebuild, refreshes in virtual time.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "clocks.hpp"
#include "extractor/names.hpp"
#include "graph/graph_fixture.hpp"

namespace {

using graph_test::RawDb;
using Strings = std::vector<std::string>;

// Each test runs on a fresh store from graph_test::Store: rows are written through a separate
// RawDb connection on file(), while the cache reads through conn, and clock and use make the cache
// see virtual time.
class Names : public graph_test::Store {
protected:
    // The key is person_key(name) with the kind appended, so one name can be stored once as a
    // person and once as a group without the keys colliding; the row goes straight into the table
    // with no rebuild.
    void person(const std::string& name, const std::string& kind = "person") {
        RawDb(file()).exec("INSERT INTO persons (key, name, kind) VALUES (" + graph_test::lit(graph::person_key(name) + kind) +
                           ", " + graph_test::lit(name) + ", " + graph_test::lit(kind) + ")");
    }
    // Clears every person, inserts the given names and reads them through a new Names, so no
    // earlier refresh or ten-minute interval can hide the rows just written.
    std::vector<extractor::Names::Entry> entries_for(const Strings& people) {
        RawDb(file()).exec("DELETE FROM persons");
        for (const auto& p : people) person(p);
        extractor::Names names;
        names.refresh(*conn);
        return names.entries();
    }

    // The clock is declared before use, so the override is built after the clock it points at and
    // torn down before it.
    clocks::FakeClock clock;
    clocks::ScopedOverride use{clock};
};

// Each entry pairs the stored name with its lower-cased search form. A two-word name also adds its
// first word, as "dovrin" for Dovrin Joren, unless another person shares that first word. Stop
// words, two-letter names, "Al B" at four bytes and punctuation-only names give nothing. "Al Bo"
// at five bytes keeps only its full form, since "al" alone is as short as "Al". Apostrophes and
// digits stay, and accented letters are lower-cased too.
TEST_F(Names, EntriesFollowTheNameRules) {
    using Entries = std::vector<extractor::Names::Entry>;
    struct Case {
        const char* name;
        Strings people;
        Entries entries;
    };
    const Case cases[] = {
        {"full and first name", {"Dovrin Joren"}, {{"Dovrin Joren", "dovrin joren"}, {"Dovrin Joren", "dovrin"}}},
        {"shared first word", {"Dovrin Joren", "Dovrin Ash"}, {{"Dovrin Joren", "dovrin joren"}, {"Dovrin Ash", "dovrin ash"}}},
        {"one-word name", {"Tamsin"}, {{"Tamsin", "tamsin"}}},
        {"stop word", {"Mom"}, {}},
        {"two letters", {"Al"}, {}},
        {"short full name", {"Al B"}, {}},
        {"five bytes", {"Al Bo"}, {{"Al Bo", "al bo"}}},
        {"apostrophe", {"O'Joren Vale"}, {{"O'Joren Vale", "o'joren vale"}}},
        {"digit", {"Ana2 Smith"}, {{"Ana2 Smith", "ana2 smith"}}},
        {"accented", {"\u00c9lodie"}, {{"\u00c9lodie", "\u00e9lodie"}}},
        {"punctuation only", {"???"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(entries_for(c.people), c.entries);
    }
}

// find matches whole words without regard to case and reports each person once, however many of
// their entries hit. The first name alone, the full name and the reversed pair each yield Dovrin
// Joren a single time. "Dovrin's" and "tamsins" are not whole-word hits, and the group row never
// becomes an entry.
TEST_F(Names, FindsWholeWordsEachNameOnce) {
    person("Dovrin Joren");
    person("Tamsin");
    person("Dovrin Joren", "group");  // groups are never names
    extractor::Names names;
    names.refresh(*conn);
    EXPECT_EQ(names.find("see you, Dovrin"), Strings{"Dovrin Joren"});
    EXPECT_EQ(names.find("Dovrin Joren said so"), Strings{"Dovrin Joren"});
    EXPECT_EQ(names.find("Dovrin's car"), Strings{});
    // The extra parentheses stop the comma inside the braced list from splitting the macro's
    // arguments.
    EXPECT_EQ(names.find("Joren Dovrin and TAMSIN"), (Strings{"Dovrin Joren", "Tamsin"}));
    EXPECT_EQ(names.find("dovrinjoren tamsins"), Strings{});
}

// rebuild turns the three chat documents into stored people and chats. mentioned_in then leaves
// out the person a one-to-one chat is with: in Dovrin's chat only Tamsin is named, and in Tamsin's
// only Dovrin Joren, found once although both his full name and "dovrin" occur.
TEST_F(Names, OwnerIsNeverMentioned) {
    doc("whatsapp/dovrin/w1", "whatsapp", "WhatsApp chat with Dovrin Joren \u00b7 2026-11-08", 100);
    doc("whatsapp/tamsin/w1", "whatsapp", "WhatsApp chat with Tamsin \u00b7 2026-11-08", 100);
    doc("whatsapp/fam/w1", "whatsapp", "WhatsApp group with Dovrin Joren \u00b7 2026-11-08", 100);
    rebuild();
    extractor::Names names;
    names.refresh(*conn);
    const std::string text = "[10:00] Dovrin Joren: ask Tamsin\n[10:01] Me: ok dovrin";
    EXPECT_EQ(names.mentioned_in("whatsapp/dovrin/w1", text, *conn), Strings{"Tamsin"});
    EXPECT_EQ(names.mentioned_in("whatsapp/tamsin/w1", text, *conn), Strings{"Dovrin Joren"});
    // A group's key is never a person's: the person in it is still named.
    EXPECT_EQ(names.mentioned_in("whatsapp/fam/w1", text, *conn), (Strings{"Dovrin Joren", "Tamsin"}));
    // A document key the store does not know leaves nobody out.
    EXPECT_EQ(names.mentioned_in("mail/unknown/m1", text, *conn), (Strings{"Dovrin Joren", "Tamsin"}));
}

// A refresh queries only once at least 600 seconds have passed since the last one. At 599 seconds
// the new row stays unseen, and one more second lets the next refresh read it.
TEST_F(Names, RefreshesAtMostEveryTenMinutes) {
    person("Tamsin");
    extractor::Names names;
    names.refresh(*conn);
    person("Dovrin Joren");
    clock.advance(std::chrono::seconds(599));
    names.refresh(*conn);  // within 600 seconds: no query
    EXPECT_EQ(names.find("dovrin and tamsin"), Strings{"Tamsin"});
    clock.advance(std::chrono::seconds(1));
    names.refresh(*conn);
    auto found = names.find("dovrin and tamsin");  // in the order SQLite gave the names
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (Strings{"Dovrin Joren", "Tamsin"}));
}

// A failing query empties the cache instead of keeping the old names, and still counts as a
// refresh for the interval. With the table restored, a call 300 seconds later does nothing, and
// Tamsin returns only 600 seconds after the failure.
TEST_F(Names, AFailedQueryLeavesNoNamesUntilTheNextRefresh) {
    person("Tamsin");
    extractor::Names names;
    names.refresh(*conn);
    ASSERT_EQ(names.entries().size(), 1u);
    RawDb(file()).exec("ALTER TABLE persons RENAME TO persons_away");
    clock.advance(std::chrono::seconds(600));
    names.refresh(*conn);
    EXPECT_TRUE(names.entries().empty());
    RawDb(file()).exec("ALTER TABLE persons_away RENAME TO persons");
    clock.advance(std::chrono::seconds(300));
    names.refresh(*conn);
    EXPECT_TRUE(names.entries().empty());
    clock.advance(std::chrono::seconds(300));
    names.refresh(*conn);
    EXPECT_EQ(names.entries().size(), 1u);
}

}  // namespace
