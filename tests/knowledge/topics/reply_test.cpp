// Reading the model's plan and merge replies, and applying the user's corrections. The replies
// are hostile: nothing in them may yield an item outside the item list.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/tz.hpp"
#include "topics.hpp"

namespace {

using nlohmann::json;
using topics::Item;
using topics::Plan;
using topics::WordSet;

Item item(std::string conversation, std::vector<std::string> words) {
    Item it;
    it.path = conversation + "/w";
    it.conversation = std::move(conversation);
    it.source = "whatsapp";
    it.words = WordSet(words.begin(), words.end());
    return it;
}

// Each case pairs a raw model reply with the number of objects topic_objects finds in it and the
// reason unreadable gives, if any. Prose around the JSON is tolerated, a "topics" key is read like
// "plans", and a reply cut off inside a code fence still yields its one complete object. Two
// objects without excerpt references give no reason, but three with none readable do. One readable
// reference among three is enough to clear it.
TEST(TopicsReply, ObjectsAndReasons) {
    struct Case {
        const char* name;
        std::string reply;
        std::size_t objects;
        std::optional<std::string> reason;
    };
    const std::vector<Case> cases = {
        {"prose", "I could not find any plans here.", 0, "no plans in the expected format"},
        {"empty list with white space", "{\"plans\": [ \n\t ]}", 0, std::nullopt},
        {"empty list in prose", "Here you go: {\"plans\": []} done", 0, std::nullopt},
        {"topics key", "{\"topics\": [{\"group\": 1}]}", 1, std::nullopt},
        {"two without excerpts", "{\"plans\": [{\"group\": 1}, {\"group\": 2}]}", 2, std::nullopt},
        {"three without excerpts", "{\"plans\": [{\"group\": 1}, {\"excerpts\": []}, {\"excerpts\": [\"x\"]}]}", 3,
         "plans without readable excerpt references"},
        {"three, one readable", "{\"plans\": [{\"group\": 1}, {\"excerpts\": \"2\"}, {}]}", 3, std::nullopt},
        {"cut off", "```json\n{\"plans\": [{\"group\": 1, \"excerpts\": [1]}, {\"group\": 2, \"tit", 1, std::nullopt},
        {"list of numbers", "{\"plans\": 5}", 0, "no plans in the expected format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto objects = topics::topic_objects(c.reply);
        EXPECT_EQ(objects.size(), c.objects);
        EXPECT_EQ(topics::unreadable(c.reply, objects), c.reason);
    }
}

// about_plan decides from the words an item shares with the plan and its title. Two shared words
// are enough, whatever their counts. A single shared word counts only if it is a title word:
// "lisbon" held by 12 items passes, by 13 fails, and with no count at all passes. A single shared
// word outside the title, like "june", never counts.
TEST(TopicsReply, AboutPlan) {
    const WordSet plan = {"lisbon", "flight", "june"};
    const WordSet title = {"lisbon", "flight"};
    struct Case {
        const char* name;
        std::vector<std::string> words;
        topics::WordFrequency frequency;
        bool about;
    };
    const std::vector<Case> cases = {
        {"two words", {"lisbon", "june"}, {{"lisbon", 50}, {"june", 50}}, true},
        {"one title word in 12 items", {"lisbon"}, {{"lisbon", 12}}, true},
        {"one title word in 13 items", {"lisbon"}, {{"lisbon", 13}}, false},
        {"one title word never counted", {"lisbon"}, {}, true},
        {"one word not in the title", {"june"}, {{"june", 1}}, false},
        {"none", {"sofa"}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(topics::about_plan(item("a", c.words), plan, title, c.frequency), c.about);
    }
}

// Items 0-4 form candidate 0 (group 1), item 5 candidate 1 (group 2); E1 = 0, E2 = 1, E3 = 5.
struct Fixture {
    std::vector<Item> items = {
        item("whatsapp/ana", {"lisbon", "flight", "june"}), item("whatsapp/bo", {"lisbon", "hotel", "flight"}),
        item("whatsapp/ana", {"lisbon", "flight"}),         item("whatsapp/ana", {"weather"}),
        item("whatsapp/cy", {"lisbon"}),                    item("whatsapp/cy", {"sofa", "ikea", "lisbon", "flight"}),
    };
    // Candidate 0 holds items 0 to 4 and candidate 1 only item 5. "lisbon" appears in items 0, 1,
    // 2, 4 and 5, so its count stays well under the 12 seen in AboutPlan.
    std::vector<topics::Cluster> candidates = {{{0, 1, 2, 3, 4}, {"lisbon"}, 2.0f}, {{5}, {"sofa"}, 1.0f}};
    std::vector<topics::Group> groups = {{0, {0, 1}}, {1, {5}}};
    // A reply refers to excerpts by 1-based position in this list, so E1 is item 0, E2 item 1 and
    // E3 item 5. Both 0 and 4 fall outside it.
    std::vector<std::size_t> excerpts = {0, 1, 5};

    // Sends a single reply object through plans_from_reply with this fixture's groups, excerpts,
    // candidates and items.
    std::vector<Plan> read(const json& object) const {
        return topics::plans_from_reply({object}, groups, excerpts, candidates, items);
    }
};

// Starts from a valid plan for group 1 that refers to E1, and lets each case overwrite or add
// keys. update replaces whole values, so a null stays as a present key holding null.
json plan_object(json changes) {
    json o = {{"group", 1}, {"title", "Lisbon flight in June"}, {"outcome", "You fly to Lisbon."}, {"excerpts", {1}}};
    o.update(changes);
    return o;
}

// Each case expects either one plan with exactly these items or no plan. In the plain case E1 is
// item 0 of whatsapp/ana, and the plan adds item 2 from the same conversation. It leaves out item
// 1 of whatsapp/bo, item 4 of whatsapp/cy, and item 3, which shares no plan word. In the mixed
// list, 3 (another group's excerpt) and "x" are discarded while E1 and E2 survive, and repeats add
// nothing, giving items 0, 1 and 2.
TEST(TopicsReply, PlanObjectsTable) {
    const Fixture f;
    // The title cases put "Lisbon flight " (14 bytes) before 56 or 57 of these bytes, making 70
    // and 71 bytes. 70 is accepted and 71 drops the plan.
    const std::string seventy(70, 'a');
    struct Case {
        const char* name;
        json changes;
        std::optional<std::vector<std::size_t>> items;  // none: skipped
    };
    const std::vector<Case> cases = {
        {"plain", json::object(), std::vector<std::size_t>{0, 2}},
        {"group 0", {{"group", 0}}, std::nullopt},
        {"group negative", {{"group", -1}}, std::nullopt},
        {"group huge", {{"group", 9223372036854775807LL}}, std::nullopt},
        {"group lowest", {{"group", (-9223372036854775807LL - 1)}}, std::nullopt},
        {"group unsigned huge", {{"group", 18446744073709551615ULL}}, std::nullopt},
        {"group not sent", {{"group", 3}}, std::nullopt},
        {"group as text", {{"group", "1"}}, std::vector<std::size_t>{0, 2}},
        {"excerpt of another group", {{"excerpts", {3}}}, std::nullopt},
        {"excerpt 0", {{"excerpts", {0}}}, std::nullopt},
        {"excerpt past the end", {{"excerpts", {4}}}, std::nullopt},
        {"excerpt lowest", {{"excerpts", {(-9223372036854775807LL - 1)}}}, std::nullopt},
        {"excerpt highest", {{"excerpts", {9223372036854775807LL}}}, std::nullopt},
        {"excerpt unsigned highest", {{"excerpts", {18446744073709551615ULL}}}, std::nullopt},
        {"excerpts mixed", {{"excerpts", {2, 3, 0, 1, 2, "x"}}}, std::vector<std::size_t>{0, 1, 2}},
        {"excerpt single value", {{"excerpts", "2"}}, std::vector<std::size_t>{1}},
        {"excerpts missing", {{"excerpts", nullptr}}, std::nullopt},
        {"title 70 bytes", {{"title", "Lisbon flight " + seventy.substr(14)}}, std::vector<std::size_t>{0, 2}},
        {"title 71 bytes", {{"title", "Lisbon flight " + seventy.substr(13)}}, std::nullopt},
        {"title blank", {{"title", "   "}}, std::nullopt},
        {"title missing", {{"title", nullptr}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plans = f.read(plan_object(c.changes));
        if (!c.items) {
            EXPECT_TRUE(plans.empty());
            continue;
        }
        ASSERT_EQ(plans.size(), 1u);
        EXPECT_EQ(plans[0].items, *c.items);
    }
}

TEST(TopicsReply, PlanFields) {
    // POSIX rule for Central European time: UTC+1, with summer time from the last Sunday of March
    // to the last Sunday of October, switching at 03:00. Both 2026 transitions used below fall on
    // those Sundays.
    testing_support::ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
    using testing_support::local;
    const Fixture f;
    struct Case {
        const char* name;
        json changes;
        std::string status;
        std::optional<topics::Next> next;
    };
    // Status words are trimmed and compared without regard to case, and anything unlisted or not a
    // string becomes planning. A T time is kept, a null time marks the step all-day, and the
    // default label is "Next step". On 2026-10-25, 02:30 happens twice, and 01:30 summer time plus
    // 3600 seconds picks the first. 02:30 on 2026-03-29 does not exist and, like 2026-02-30,
    // leaves no next step.
    const std::vector<Case> cases = {
        {"booked in capitals", {{"status", "  BOOKED "}}, "decided", std::nullopt},
        {"finished", {{"status", "Finished"}}, "done", std::nullopt},
        {"confirmed", {{"status", "confirmed"}}, "decided", std::nullopt},
        {"unlisted word", {{"status", "maybe"}}, "planning", std::nullopt},
        {"number", {{"status", 3}}, "planning", std::nullopt},
        {"T time", {{"next", {{"date", "2026-06-10T09:30"}}}}, "planning",
         topics::Next{local(2026, 6, 10, 9, 30), false, "Next step"}},
        {"null time", {{"next", {{"date", "2026-06-10"}, {"time", nullptr}, {"what", "Fly out"}}}}, "planning",
         topics::Next{local(2026, 6, 10), true, "Fly out"}},
        {"own time", {{"next", {{"date", "10 June 2026"}, {"time", "6:15 pm"}, {"what", "Check in"}}}}, "planning",
         topics::Next{local(2026, 6, 10, 18, 15), false, "Check in"}},
        {"null next", {{"next", nullptr}}, "planning", std::nullopt},
        {"bad date", {{"next", {{"date", "2026-02-30"}}}}, "planning", std::nullopt},
        {"repeated hour takes the earlier instant", {{"next", {{"date", "2026-10-25"}, {"time", "02:30"}}}}, "planning",
         topics::Next{local(2026, 10, 25, 1, 30) + 3600, false, "Next step"}},
        {"in the spring gap", {{"next", {{"date", "2026-03-29"}, {"time", "02:30"}}}}, "planning", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plans = f.read(plan_object(c.changes));
        ASSERT_EQ(plans.size(), 1u);
        EXPECT_EQ(plans[0].status, c.status);
        EXPECT_EQ(plans[0].next, c.next);
    }

    // Only the first four decided notes and the first three open questions are kept. With outcome
    // null, the summary supplies the outcome.
    const auto lists = f.read(plan_object({{"decided", {"a", "b", "c", "d", "e", "f"}},
                                           {"open", {"q1", "q2", "q3", "q4", "q5"}},
                                           {"outcome", nullptr},
                                           {"summary", "From the summary."}}));
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].decided, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(lists[0].open, (std::vector<std::string>{"q1", "q2", "q3"}));
    EXPECT_EQ(lists[0].outcome, "From the summary.");
}

// Pads the list so that exactly holders items carry "lisbon", the only word item 0 shares with the
// plan. With 12 holders the plan survives. With 13, item 0 no longer counts as about the plan, and
// no plan comes back.
TEST(TopicsReply, RareTitleWordDecides) {
    for (int holders : {12, 13}) {
        SCOPED_TRACE(holders);
        // Item 0 shares only "lisbon" with the plan; other items make up the frequency.
        std::vector<Item> items = {item("whatsapp/ana", {"lisbon"})};
        for (int i = 1; i < holders; ++i) items.push_back(item("pad", {"lisbon"}));
        const std::vector<topics::Cluster> candidates = {{{0}, {"lisbon"}, 1.0f}};
        const json object = {{"group", 1}, {"title", "Lisbon"}, {"excerpts", {1}}};
        const auto plans = topics::plans_from_reply({object}, {{0, {0}}}, {0}, candidates, items);
        EXPECT_EQ(plans.size(), holders == 12 ? 1u : 0u);
    }
}

// Every pair of these 17 values is tried as the group and as excerpts, next and status, giving 289
// objects. Two replies that are not objects are added. At least one pair must still yield a plan.
// Every item index, both from plans_from_reply and after apply_merge reads the same objects as
// merge instructions, must lie inside the item list.
TEST(TopicsReply, HostileRepliesNeverYieldItemsOutsideTheList) {
    const Fixture f;
    const std::vector<json> values = {nullptr,
                                      json::array(),
                                      json::object(),
                                      -1,
                                      0,
                                      1,
                                      2,
                                      3,
                                      7,
                                      9223372036854775807LL,
                                      (-9223372036854775807LL - 1),
                                      18446744073709551615ULL,
                                      1.5,
                                      1e300,
                                      "2",
                                      "99999999999999999999",
                                      json{1, 2, 3, 99, -4}};
    std::vector<json> objects;
    for (const auto& g : values) {
        for (const auto& e : values) {
            objects.push_back({{"group", g}, {"title", "Lisbon flight"}, {"excerpts", e}, {"next", e}, {"status", e}});
        }
    }
    objects.push_back("not an object");
    objects.push_back(42);
    const auto plans = topics::plans_from_reply(objects, f.groups, f.excerpts, f.candidates, f.items);
    EXPECT_FALSE(plans.empty());
    for (const auto& p : plans) {
        for (auto i : p.items) EXPECT_LT(i, f.items.size());
    }
    const auto merged = topics::apply_merge(plans, objects, 0);
    for (const auto& p : merged) {
        for (auto i : p.items) EXPECT_LT(i, f.items.size());
    }
}

// The outcome is always the title plus " outcome", so a merge test can tell whose outcome
// survived.
Plan plan(std::string title, std::vector<std::size_t> items, std::string status = "planning",
          std::optional<topics::Next> next = std::nullopt) {
    Plan p;
    p.title = std::move(title);
    p.outcome = p.title + " outcome";
    p.status = std::move(status);
    p.items = std::move(items);
    p.next = std::move(next);
    return p;
}

std::vector<std::string> titles(const std::vector<Plan>& plans) {
    std::vector<std::string> out;
    for (const auto& p : plans) out.push_back(p.title);
    return out;
}

// With no usable merge objects the plans come back sorted by item count, largest first, and ties
// keep their given order. So b and d (two items) come before a and c (one). Plain prose gives the
// same result because topic_objects finds no objects in it.
TEST(TopicsMerge, WithoutObjectsSortsByItems) {
    const std::vector<Plan> plans = {plan("a", {1}), plan("b", {2, 3}), plan("c", {4}), plan("d", {5, 6})};
    EXPECT_EQ(titles(topics::apply_merge(plans, {}, 0)), (std::vector<std::string>{"b", "d", "a", "c"}));
    EXPECT_EQ(titles(topics::apply_merge(plans, topics::topic_objects("nonsense"), 0)),
              (std::vector<std::string>{"b", "d", "a", "c"}));
}

// The first object merges plans 1 to 3 by 1-based id; 99, 0 and -1 name no plan. Status comes out
// decided although Flights, the plan with most items, is done. Notes are joined in plan order,
// compared without regard to case so "booked HOTEL" is dropped, and capped at five decided and
// four open. The step from an hour ago beats one two days old and one five days ahead. Items are
// the sorted union of the merged plans.
TEST(TopicsMerge, MergesMembers) {
    const std::int64_t now = 1'000'000;
    std::vector<Plan> plans = {
        plan("Hotel", {1, 2}, "decided", topics::Next{now - 2 * 86'400, false, "old"}),
        plan("Flights", {2, 3, 4}, "done", topics::Next{now + 5 * 86'400, false, "later"}),
        plan("Visa", {5}, "decided", topics::Next{now - 3600, true, "recent"}),
        plan("Sofa", {6}),
    };
    plans[0].decided = {"Booked hotel", "Paid deposit", "n1"};
    plans[1].decided = {"booked HOTEL", "n2", "n3", "n4"};
    plans[0].open = {"Which room", "o1"};
    plans[1].open = {"which room", "o2", "o3", "o4"};

    const std::vector<json> objects = {
        {{"title", "  Japan trip, October 2026 "}, {"outcome", "You go to Japan."}, {"ids", {1, 2, 3, 99, 0, -1}}},
        {{"title", "Sofa renamed"}, {"ids", {4, 1}}},  // 1 is taken: Sofa stays unchanged
    };
    const auto merged = topics::apply_merge(plans, objects, now);
    ASSERT_EQ(merged.size(), 2u);
    const Plan& trip = merged[0];
    EXPECT_EQ(trip.title, "Japan trip, October 2026");
    EXPECT_EQ(trip.outcome, "You go to Japan.");
    EXPECT_EQ(trip.status, "decided");
    EXPECT_EQ(trip.decided, (std::vector<std::string>{"Booked hotel", "Paid deposit", "n1", "n2", "n3"}));
    EXPECT_EQ(trip.open, (std::vector<std::string>{"Which room", "o1", "o2", "o3"}));
    EXPECT_EQ(trip.next, (topics::Next{now - 3600, true, "recent"}));
    EXPECT_EQ(trip.items, (std::vector<std::size_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(merged[1], plans[3]);
}

TEST(TopicsMerge, BaseAndNextRules) {
    const std::int64_t now = 1'000'000;
    // Equal item counts: the base is the one referenced last; its title stays when the object's
    // title is unusable. No recent step: the latest one.
    std::vector<Plan> plans = {
        plan("First", {1}, "done", topics::Next{now - 10 * 86'400, false, "a"}),
        plan("Second", {2}, "done", topics::Next{now - 5 * 86'400, false, "b"}),
    };
    // 71 bytes is one over the title limit seen in PlanObjectsTable, and an outcome of spaces
    // counts as blank, so neither replaces the base's.
    const auto merged = topics::apply_merge(plans, {{{"title", std::string(71, 'x')}, {"outcome", "  "}, {"ids", {1, 2}}}}, now);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].title, "Second");
    EXPECT_EQ(merged[0].outcome, "Second outcome");
    EXPECT_EQ(merged[0].status, "done");
    EXPECT_EQ(merged[0].next->what, "b");

    // One plan named twice merges with itself: notes deduplicated, title replaced.
    std::vector<Plan> one = {plan("Solo", {1})};
    one[0].decided = {"Paid", "PAID", "paid later"};
    // A repeated id still runs the merge. "PAID" is dropped as a copy of "Paid" when case is
    // ignored, "paid later" stays, and item 1 is not doubled.
    const auto self = topics::apply_merge(one, {{{"title", "Solo trip"}, {"ids", {1, 1}}}}, now);
    ASSERT_EQ(self.size(), 1u);
    EXPECT_EQ(self[0].title, "Solo trip");
    EXPECT_EQ(self[0].decided, (std::vector<std::string>{"Paid", "paid later"}));
    EXPECT_EQ(self[0].items, (std::vector<std::size_t>{1}));
}

// Each case applies its feedback to a fresh plan with items 0 and 2 in whatsapp/ana and item 1 in
// whatsapp/bo. Against the words lisbon, flight and june, {lisbon, flight} overlaps 2 of 3 and
// drops the plan. {lisbon, sofa} overlaps 1 of 4 and the seven-word set 2 of 8, so both keep it.
// not_in_plan removes items whose conversation matches the prefix; "whatsapp" alone matches none.
// Removing every item drops the plan, and unknown kinds change nothing.
TEST(TopicsFeedback, Corrections) {
    const std::vector<Item> items = {item("whatsapp/ana", {}), item("whatsapp/bo", {}), item("whatsapp/ana", {})};
    auto lisbon = [] {
        Plan p = plan("Lisbon flight June", {0, 1, 2});
        p.outcome.reset();
        return p;
    };
    struct Case {
        const char* name;
        std::vector<topics::Feedback> feedback;
        std::optional<std::vector<std::size_t>> items;  // none: dropped
    };
    const std::vector<Case> cases = {
        {"not a plan, two words", {{"not_plan", "x", {"lisbon", "flight"}, std::nullopt}}, std::nullopt},
        {"not a plan, one word", {{"not_plan", "x", {"lisbon", "sofa"}, std::nullopt}}, std::vector<std::size_t>{0, 1, 2}},
        {"not a plan, Jaccard below 0.3",
         {{"not_plan", "x", {"lisbon", "flight", "a1", "a2", "a3", "a4", "a5"}, std::nullopt}},
         std::vector<std::size_t>{0, 1, 2}},
        {"not in plan", {{"not_in_plan", "x", {"lisbon", "june"}, "whatsapp/ana"}}, std::vector<std::size_t>{1}},
        {"not in plan twice empties it",
         {{"not_in_plan", "x", {"lisbon", "june"}, "whatsapp/ana"}, {"not_in_plan", "y", {"flight", "june"}, "whatsapp/bo"}},
         std::nullopt},
        {"not in plan, prefix of a prefix", {{"not_in_plan", "x", {"lisbon", "june"}, "whatsapp"}},
         std::vector<std::size_t>{0, 1, 2}},
        {"not in plan without prefix", {{"not_in_plan", "x", {"lisbon", "june"}, std::nullopt}},
         std::vector<std::size_t>{0, 1, 2}},
        {"other kind", {{"something", "x", {"lisbon", "june"}, "whatsapp/ana"}}, std::vector<std::size_t>{0, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Plan> plans = {lisbon()};
        topics::apply_feedback(plans, c.feedback, items);
        if (!c.items) {
            EXPECT_TRUE(plans.empty());
            continue;
        }
        ASSERT_EQ(plans.size(), 1u);
        EXPECT_EQ(plans[0].items, *c.items);
    }
}

// "Planning", "the" and "still" are left out as generic, and the title words form their own set.
// In this case no word of the outcome sentence reaches the word set.
TEST(TopicsFeedback, PlanWordsLeaveOutGenericWords) {
    const auto [words, title] = topics::plan_words("Planning the Lisbon trip", std::string("You decided on dates."),
                                                   {"Flights booked", "Hotel: still open"});
    EXPECT_EQ(words, (WordSet{"lisbon", "trip", "flights", "booked", "hotel", "open"}));
    EXPECT_EQ(title, (WordSet{"lisbon", "trip"}));
}

}  // namespace
