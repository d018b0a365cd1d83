// Loading items, replacing the stored plans and reading corrections, on real store files.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "topics.hpp"
#include "topics/plan_store.hpp"

namespace {

using plan_store::PlanStore;
using topics::Item;
using topics::Plan;

// Runs the shared PlanStore fixture, with its connection and its sql, doc, column, meta and path
// helpers, under its own suite name.
class TopicsStore : public PlanStore {};

// Returns a pointer into items, or null when no item has the path. It stays valid only while the
// vector is unchanged.
const Item* find(const std::vector<Item>& items, const std::string& path) {
    auto it = std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.path == path; });
    return it == items.end() ? nullptr : &*it;
}

TEST_F(TopicsStore, LoadRules) {
    const std::int64_t since = 1'700'000'000;
    // The stored person lets pieces of this name be left out of item words.
    sql("INSERT INTO persons (key, name, kind) VALUES ('ana maria lopez', 'Ana-Maria Lopez', 'person')");
    // Given in thousandths of a second, a year before since. It still loads, while mail/bo/1, one
    // second before since, is left out and the reminders entry never loads.
    doc("/home/u/notes/old.md", "notes", "Lisbon notes", (since - 365 * 86'400) * 1000, {"Booking the Lisbon hotel"});
    doc("mail/bo/1", "mail", "Hotel deposit", since - 1, {"older by a second"});
    doc("mail/bo/2", "mail", "Hotel deposit", since, {"Deposit for Maria's hotel"});
    doc("reminders/list/1", "reminders", "Reminder", since + 10, {"remember everything"});
    doc("calendar/home/ev", "calendar", "Dentist visit", since + 5, {"Appointment"});
    doc("loose", "whatsapp", "Chat title words", since + 5, {"[10:02] Lopez: flights booked"});

    auto items = topics::load(*conn, since);
    ASSERT_TRUE(items) << items.error().display();
    std::vector<std::string> paths;
    for (const auto& i : *items) paths.push_back(i.path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/home/u/notes/old.md", "calendar/home/ev", "loose", "mail/bo/2"}));

    const Item* note = find(*items, "/home/u/notes/old.md");
    ASSERT_NE(note, nullptr);
    // A note's conversation is its whole path. mail/bo/2 groups under "mail/bo", and "loose",
    // which has no slash, gets an empty conversation.
    EXPECT_EQ(note->conversation, "/home/u/notes/old.md");
    // The item time is in seconds, although the note was stored with the value multiplied by 1000.
    EXPECT_EQ(note->ts, since - 365 * 86'400);
    EXPECT_EQ(note->words, (topics::WordSet{"lisbon", "notes", "booking", "hotel"}));

    const Item* mail = find(*items, "mail/bo/2");
    ASSERT_NE(mail, nullptr);
    EXPECT_EQ(mail->conversation, "mail/bo");
    EXPECT_EQ(mail->source, "mail");
    EXPECT_EQ(mail->title, "Hotel deposit");
    EXPECT_EQ(mail->content, "Deposit for Maria's hotel");
    // The title of a mail does not count; a piece of a person's name never does.
    EXPECT_EQ(mail->words, (topics::WordSet{"deposit", "hotel"}));

    const Item* cal = find(*items, "calendar/home/ev");
    ASSERT_NE(cal, nullptr);
    // Unlike a mail, a calendar entry's title words count.
    EXPECT_EQ(cal->words, (topics::WordSet{"dentist", "visit", "appointment"}));

    const Item* loose = find(*items, "loose");
    ASSERT_NE(loose, nullptr);
    EXPECT_EQ(loose->conversation, "");
    // Neither the chat title nor anything from the "[10:02] Lopez:" prefix is counted, Lopez being
    // part of the stored person's name.
    EXPECT_EQ(loose->words, (topics::WordSet{"flights", "booked"}));
}

class TopicsStoreWithDocs : public PlanStore {
protected:
    // The whatsapp document's three lines and the mail's one give four items. The stored paths
    // below show items 0 to 2 share whatsapp/ana/w1 and item 3 is mail/bo/1.
    void SetUp() override {
        PlanStore::SetUp();
        doc("whatsapp/ana/w1", "whatsapp", "Chat with Ana", 1000, {"one", "two", "three"});
        doc("mail/bo/1", "mail", "Hotel", 2000, {"hotel"});
        auto loaded = topics::load(*conn, 0);
        ASSERT_TRUE(loaded) << loaded.error().display();
        items = std::move(*loaded);
        ASSERT_EQ(items.size(), 4u);
    }

    // Each plan carries one decided note with quotes, to check the JSON escaping in the decided
    // column.
    Plan plan(std::string title, std::vector<std::size_t> its, std::optional<topics::Next> next = std::nullopt) {
        Plan p;
        p.title = std::move(title);
        p.status = "decided";
        p.decided = {"Paid \"half\""};
        p.items = std::move(its);
        p.next = std::move(next);
        return p;
    }

    // Flattens each topic into one string, with "<null>" for null columns and its item paths
    // sorted and joined by commas.
    std::vector<std::string> rows() {
        return column(
            "SELECT title || '|' || coalesce(summary, '<null>') || '|' || status || '|' || decided || '|' || open || '|' "
            "|| coalesce(next_ts, '<null>') || '|' || coalesce(next_all_day, '<null>') || '|' || "
            "coalesce(next_what, '<null>') || '|' || built || '|' || (SELECT group_concat(path, ',') FROM "
            "(SELECT path FROM topic_items i WHERE i.topic_id = topics.id ORDER BY path)) FROM topics ORDER BY id");
    }

    std::vector<Item> items;
};

// Items collapse to distinct paths: indices 0, 1 and 2 store one link, and 3 with 0 store two
// sorted paths. A missing outcome or next is stored as null, all-day true as 1, and each row takes
// the build time. Storing an empty list removes every topic and link but still updates
// topics_built.
TEST_F(TopicsStoreWithDocs, StoreReplacesPlans) {
    Plan first = plan("Ana's chunks", {0, 1, 2}, topics::Next{5000, true, "Pay"});
    first.outcome = "You pay.";
    first.open = {"When"};
    ASSERT_TRUE(topics::store(*conn, {first, plan("Both", {3, 0})}, items, 777));
    EXPECT_EQ(rows(), (std::vector<std::string>{
                          "Ana's chunks|You pay.|decided|[\"Paid \\\"half\\\"\"]|[\"When\"]|5000|1|Pay|777|whatsapp/ana/w1",
                          "Both|<null>|decided|[\"Paid \\\"half\\\"\"]|[]|<null>|<null>|<null>|777|mail/bo/1,whatsapp/ana/w1",
                      }));
    EXPECT_EQ(meta("topics_built"), "777");

    ASSERT_TRUE(topics::store(*conn, {}, items, 778));
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(column("SELECT path FROM topic_items").empty());
    EXPECT_EQ(meta("topics_built"), "778");
}

TEST_F(TopicsStoreWithDocs, FailuresLeaveThePreviousPlansWhole) {
    ASSERT_TRUE(topics::store(*conn, {plan("Kept", {0, 3})}, items, 100));
    const auto before = rows();

    // An item index outside the list is refused before anything is written.
    auto refused = topics::store(*conn, {plan("New", {0}), plan("Bad", {4})}, items, 200);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(error::Kind::Other));
    EXPECT_EQ(rows(), before);

    // A failure inside the transaction rolls it back.
    sql("CREATE TRIGGER fail_links BEFORE INSERT ON topic_items WHEN NEW.path = 'mail/bo/1' "
        "BEGIN SELECT RAISE(ABORT, 'injected'); END");
    // The trigger aborts only the link for mail/bo/1, so the call fails partway and must undo
    // whatever it had already written.
    auto failed = topics::store(*conn, {plan("New", {0}), plan("Breaks", {3})}, items, 300);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is(error::Kind::Db));
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(meta("topics_built"), "100");

    // No transaction was left open: the next store works.
    sql("DROP TRIGGER fail_links");
    ASSERT_TRUE(topics::store(*conn, {plan("After", {3})}, items, 400));
    EXPECT_EQ(rows().size(), 1u);
    store_test::expect_intact(path());
}

// The build time and the answered request are written with the plans, in their transaction: a
// start after a kill between them would otherwise find the rebuild still due and ask the model
// again for plans it already has.
TEST_F(TopicsStoreWithDocs, TheBuildTimeAndTheAnsweredRequestGoWithThePlans) {
    ASSERT_TRUE(topics::store(*conn, {plan("Kept", {0, 3})}, items, 100));
    const auto before = rows();
    // A pending request is marked with "1"; a successful store resets it to "0" in the same write.
    ASSERT_TRUE(db::set_meta(*conn, "topics_requested", "1"));

    // When the build time cannot be written, the new plans are not stored either.
    sql("CREATE TRIGGER fail_built BEFORE INSERT ON meta WHEN NEW.key = 'topics_built' "
        "BEGIN SELECT RAISE(ABORT, 'injected'); END");
    sql("CREATE TRIGGER fail_built_update BEFORE UPDATE ON meta WHEN NEW.key = 'topics_built' "
        "BEGIN SELECT RAISE(ABORT, 'injected'); END");
    auto failed = topics::store(*conn, {plan("New", {0})}, items, 200);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is(error::Kind::Db));
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(meta("topics_built"), "100");
    EXPECT_EQ(meta("topics_requested"), "1");

    sql("DROP TRIGGER fail_built; DROP TRIGGER fail_built_update");
    ASSERT_TRUE(topics::store(*conn, {plan("New", {0})}, items, 300));
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_EQ(meta("topics_built"), "300");
    EXPECT_EQ(meta("topics_requested"), "0");
}

// Seeds 505 not_plan rows, one row whose words are not JSON and one whose array mixes a string and
// a number, all with at = 0. The load returns 500 rows, newest first: the two odd rows, then T504
// down to T7, leaving out the seven oldest. Unreadable word lists come back empty rather than
// partly read, and the rest of each row is kept.
TEST_F(TopicsStore, LoadFeedback) {
    auto empty = topics::load_feedback(*conn);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    std::string batch = "BEGIN;";
    for (int i = 0; i < 505; ++i) {
        batch += "INSERT INTO plan_feedback (kind, title, words, prefix, at) VALUES ('not_plan', 'T" + std::to_string(i) +
                 "', '[\"a\",\"b\"]', NULL, 0);";
    }
    sql(batch + "COMMIT;");
    sql("INSERT INTO plan_feedback (kind, title, words, prefix, at) VALUES ('not_in_plan', 'Bad words', 'not json', "
        "'whatsapp/ana', 0)");
    sql("INSERT INTO plan_feedback (kind, title, words, prefix, at) VALUES ('not_plan', 'Mixed', '[\"a\", 3]', NULL, 0)");

    auto loaded = topics::load_feedback(*conn);
    ASSERT_TRUE(loaded) << loaded.error().display();
    ASSERT_EQ(loaded->size(), 500u);
    EXPECT_EQ((*loaded)[0], (topics::Feedback{"not_plan", "Mixed", {}, std::nullopt}));
    EXPECT_EQ((*loaded)[1], (topics::Feedback{"not_in_plan", "Bad words", {}, "whatsapp/ana"}));
    EXPECT_EQ((*loaded)[2], (topics::Feedback{"not_plan", "T504", {"a", "b"}, std::nullopt}));
    EXPECT_EQ(loaded->back().title, "T7");
}

}  // namespace
