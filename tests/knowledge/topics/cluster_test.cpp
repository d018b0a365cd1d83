// Item words and candidate clustering: pure functions over hand-made items.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "topics.hpp"

namespace {

using topics::Item;
using topics::WordSet;

// Seconds in a day and in a week; item times and the spans burst measures are in seconds.
constexpr std::int64_t day = 86'400;
constexpr std::int64_t week = 604'800;

// The path joins conversation and time, so item("a", 5, ...) gets path "a/w5"; tests pass a source
// only where it matters, since items from notes are judged differently by cluster.
Item item(std::string conversation, std::int64_t ts, std::vector<std::string> words, std::string source = "whatsapp") {
    Item it;
    it.path = conversation + "/w" + std::to_string(ts);
    it.conversation = std::move(conversation);
    it.source = std::move(source);
    it.ts = ts;
    it.words = WordSet(words.begin(), words.end());
    return it;
}

// Items holding no words, so that N is larger than any keyword's count.
void pad(std::vector<Item>& items, int n) {
    // Each pad item has its own conversation, time 0 and no words, so it raises the item count
    // while holding no keyword.
    for (int i = 0; i < n; ++i) items.push_back(item("pad/" + std::to_string(i), 0, {}));
}

// Keeps cluster order, so one comparison checks both which clusters formed and how they are
// ranked.
std::vector<std::vector<std::string>> keywords_of(const std::vector<topics::Cluster>& clusters) {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : clusters) out.push_back(c.keywords);
    return out;
}

// The table shows what words_of keeps: lower-cased words from lines after any "[time] Speaker:"
// prefix, with header lines such as "From: someone" dropped, and without stop words, two-letter
// words, words carrying any digit, words in the names set, and repeats across lines ended by LF,
// CRLF or CR.
TEST(TopicsWords, Table) {
    struct Case {
        const char* name;
        std::string text;
        WordSet names;
        WordSet want;
    };
    const std::vector<Case> cases = {
        {"chat line", "[10:02] Someone: booking the hotel for 2 nights", {}, {"booking", "hotel", "nights"}},
        {"header lines", "From: someone\nTo: another\nFrom:nobody", {}, {"nobody"}},
        {"chat part is not a header", "[1] A: From: Lisbon", {}, {"lisbon"}},
        {"numbers, short and stop words", "2024 abc1 the there 12345 ab\u0663cd", {}, {}},
        {"accented", "Caf\u00e9", {}, {"caf\u00e9"}},
        {"full lower-casing", "STRASSE \u00c9T\u00c9S", {}, {"strasse", "\u00e9t\u00e9s"}},
        {"name words left out", "Dovrin and Ana-Maria booked Lisbon", {"dovrin", "maria"}, {"booked", "lisbon"}},
        {"crlf lines and repeats", "hotel hotel\r\nHOTEL\rflight", {}, {"hotel", "flight"}},
        {"bracket without speaker", "[note] plain words here", {}, {"note", "plain", "words"}},
        {"empty", "", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(topics::words_of(c.text, c.names), c.want);
    }
}

// burst is the largest number of times falling within one fourteen-day span, divided by the count:
// {45, 0, 15, 1, 30} days sorts to 0, 1, 15, 30, 45, whose best span holds only 0 and 1, so 2 / 5
// = 0.4; with no times the result is 1.
TEST(TopicsBurst, SpansOfFourteenDays) {
    EXPECT_EQ(topics::burst({}), 1.0f);
    EXPECT_EQ(topics::burst({0, 1 * day, 2 * day, 20 * day, 21 * day}), 0.6f);
    EXPECT_EQ(topics::burst({45 * day, 0, 15 * day, 1 * day, 30 * day}), 0.4f);
    // Times 0, 14 days and 14 days plus one second give 2/3, as no fourteen-day span holds all
    // three.
    EXPECT_EQ(topics::burst({0, 14 * day, 14 * day + 1}), 2.0f / 3.0f);
    // Stored times can be anything; the span test must not overflow.
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    // The distance from min to max exceeds the int64 range; the two equal minimums make a span of
    // two, so 2 / 4 = 0.5.
    EXPECT_EQ(topics::burst({lo, hi, lo, hi}), 0.5f);
}

TEST(TopicsCluster, EmptyGivesNothing) { EXPECT_TRUE(topics::cluster({}).empty()); }

// Each case gives the word hotel to the listed items and adds ten empty ones. Expected: a burst of
// 0.6 passes and 0.4 fails, items from notes pass however far apart, a single conversation or only
// two items never make a keyword, and eight conversations pass while nine fail.
TEST(TopicsCluster, KeywordTests) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::int64_t>> holders;  // conversation, ts
        const char* source;
        bool keyword;
    };
    // n items in n conversations one day apart, all within one fourteen-day span.
    auto spread = [](int n) {
        std::vector<std::pair<std::string, std::int64_t>> h;
        for (int i = 0; i < n; ++i) h.push_back({"c/" + std::to_string(i), i * day});
        return h;
    };
    const std::vector<Case> cases = {
        {"burst 0.6 passes", {{"a", 0}, {"b", 1 * day}, {"a", 2 * day}, {"b", 20 * day}, {"a", 21 * day}}, "whatsapp", true},
        {"burst 0.4 fails", {{"a", 0}, {"b", 1 * day}, {"a", 15 * day}, {"b", 30 * day}, {"a", 45 * day}}, "whatsapp", false},
        {"notes have burst 1", {{"n1", 0}, {"n2", 100 * day}, {"n3", 400 * day}}, "notes", true},
        {"one conversation", {{"a", 0}, {"a", 1}, {"a", 2}}, "whatsapp", false},
        {"two items", {{"a", 0}, {"b", 1}}, "whatsapp", false},
        {"eight conversations", spread(8), "whatsapp", true},
        {"nine conversations", spread(9), "whatsapp", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Item> items;
        for (const auto& [conv, ts] : c.holders) items.push_back(item(conv, ts, {"hotel"}, c.source));
        pad(items, 10);
        const auto clusters = topics::cluster(items);
        if (c.keyword) {
            ASSERT_EQ(clusters.size(), 1u);
            EXPECT_EQ(clusters[0].keywords, std::vector<std::string>{"hotel"});
            // The cluster lists the holders only, never the pad items.
            EXPECT_EQ(clusters[0].items.size(), c.holders.size());
        } else {
            EXPECT_TRUE(clusters.empty());
        }
    }
}

// All three items hold hotel and no others exist, so its weight is zero, yet the cluster still
// forms, scored 0.
TEST(TopicsCluster, WordInEveryItemHasWeightZeroAndStillCounts) {
    std::vector<Item> items = {item("a", 0, {"hotel"}), item("b", 1, {"hotel"}), item("a", 2, {"hotel"})};
    const auto clusters = topics::cluster(items);
    ASSERT_EQ(clusters.size(), 1u);
    EXPECT_EQ(clusters[0].score, 0.0f);
}

TEST(TopicsCluster, MergesKeywordsOfTheSameConversationsAndWeeks) {
    // Ten seconds into weeks one and two; w2 + 1 stays in week two, so it adds a beta item without
    // a new conversation-and-week pair.
    const std::int64_t w1 = 1 * week + 10, w2 = 2 * week + 10;
    // alpha: {A1, B2}. beta: {A1, C2} (Jaccard 1/3) or {A1, B2, C2} (2/3).
    auto build = [&](bool two_thirds) {
        std::vector<Item> items = {
            item("A", w1, {"alpha"}), item("A", w1, {"alpha"}), item("B", w2, {"alpha"}),
            item("A", w1, {"beta"}),  item("C", w2, {"beta"}),  item(two_thirds ? "B" : "C", w2, {"beta"}),
        };
        if (two_thirds) items.push_back(item("C", w2 + 1, {"beta"}));
        pad(items, 20);
        return items;
    };
    const auto apart = topics::cluster(build(false));
    ASSERT_EQ(apart.size(), 2u);
    EXPECT_EQ(keywords_of(apart), (std::vector<std::vector<std::string>>{{"alpha"}, {"beta"}}));

    // With a Jaccard of 2/3 the two keywords merge, so the merge threshold lies between 1/3 and
    // 2/3; the merged cluster holds three alpha items plus four beta items, 7 in all.
    const auto merged = topics::cluster(build(true));
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].items.size(), 7u);
    // beta spans three conversations, so it weighs more.
    EXPECT_EQ(merged[0].keywords, (std::vector<std::string>{"beta", "alpha"}));
}

// Sixty A items at times 1000 to 1059 plus one B item; only the 60 newest are kept. When B's item
// is at time 10 it is cut, leaving only conversation A, so no cluster forms; when it is at 5000,
// A's item at time 1000, index 0, is cut instead.
TEST(TopicsCluster, KeepsSixtyItemsThenNeedsTwoConversations) {
    for (bool other_newest : {false, true}) {
        SCOPED_TRACE(other_newest ? "other conversation newest" : "other conversation oldest");
        std::vector<Item> items;
        for (int i = 0; i < 60; ++i) items.push_back(item("A", 1000 + i, {"trip"}));
        items.push_back(item("B", other_newest ? 5000 : 10, {"trip"}));
        pad(items, 100);
        const auto clusters = topics::cluster(items);
        if (!other_newest) {
            EXPECT_TRUE(clusters.empty());
            continue;
        }
        ASSERT_EQ(clusters.size(), 1u);
        ASSERT_EQ(clusters[0].items.size(), 60u);
        EXPECT_EQ(clusters[0].items.front(), 60u);  // the B item, newest
        EXPECT_EQ(clusters[0].items.back(), 1u);    // A's oldest kept; A's first item was cut
    }
}

// lisbon and flight are held by conversations A and B in the same week, so they merge. Items 1 and
// 6 hold both words and tie on time, so index puts 1 first; single-hit items follow newest first,
// 2 at t + 5, then 5 at t + 1, then 0, 3 and 4 at t by index.
TEST(TopicsCluster, OrdersItemsByHitsThenTimeThenIndex) {
    const std::int64_t t = 10 * week;
    std::vector<Item> items = {
        item("A", t, {"lisbon"}),           item("B", t, {"lisbon", "flight"}), item("A", t + 5, {"lisbon"}),
        item("A", t, {"flight"}),           item("A", t, {"lisbon"}),           item("A", t + 1, {"flight"}),
        item("B", t, {"flight", "lisbon"}),
    };
    pad(items, 20);
    const auto clusters = topics::cluster(items);
    ASSERT_EQ(clusters.size(), 1u);
    EXPECT_EQ(clusters[0].items, (std::vector<std::size_t>{1, 6, 2, 5, 0, 3, 4}));
}

TEST(TopicsCluster, NameWordsAreNeverKeywordsAndTiesKeepFirstSeenOrder) {
    const std::vector<std::string> texts = {"Dovrin: hotel booking", "dovrin hotel booking", "DOVRIN booking hotel",
                                            "hotel booking dovrin"};
    for (bool with_names : {false, true}) {
        SCOPED_TRACE(with_names ? "names given" : "no names");
        const WordSet names = with_names ? WordSet{"dovrin"} : WordSet{};
        std::vector<Item> items;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            // i % 2 alternates conversations c0 and c1, so each word has two conversations within
            // one span.
            Item it = item("c" + std::to_string(i % 2), static_cast<std::int64_t>(i), {});
            it.words = topics::words_of(texts[i], names);
            items.push_back(it);
        }
        pad(items, 10);
        const auto clusters = topics::cluster(items);
        ASSERT_EQ(clusters.size(), 1u);
        const std::vector<std::string> want = with_names ? std::vector<std::string>{"booking", "hotel"}
                                                         : std::vector<std::string>{"booking", "dovrin", "hotel"};
        // Every word is in all four items, so their weights tie and the expected order is booking,
        // then the name word, then hotel; with names given, words_of drops the name word before
        // clustering ever sees it.
        EXPECT_EQ(clusters[0].keywords, want);
    }
}

TEST(TopicsCluster, SameItemsGiveSameClusters) {
    std::vector<Item> items;
    const char* words[] = {"lisbon", "flight", "hotel", "sofa", "ikea", "deposit", "wedding", "venue"};
    for (int i = 0; i < 200; ++i) {
        std::vector<std::string> w;
        for (int k = 0; k < 8; ++k) {
            // A fixed arithmetic pattern spreads the eight words unevenly over 200 items in six
            // conversations and ten days, enough to form clusters; the two runs must match
            // exactly, order included.
            if ((i * 7 + k * 3) % (k + 2) == 0) w.push_back(words[k]);
        }
        items.push_back(item("c/" + std::to_string(i % 6), (i % 10) * day, w));
    }
    const auto first = topics::cluster(items);
    const auto second = topics::cluster(items);
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first, second);
}

}  // namespace
