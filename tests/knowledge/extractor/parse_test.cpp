// Reading replies: what survives the checks against the window, and hostile replies.
#include "extractor/parse.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/tz.hpp"

namespace {

using nlohmann::json;

// Tamsin asks and the user plainly accepts, so the promise to find is the user's, owed to Tamsin.
const char* kDeck = "[10:02] Tamsin: can you send me the deck?\n[10:03] Me: ok will do";

// Builds a model reply whose only key is "promises", serialised to the text that parse receives.
std::string reply_with(json promises) { return json{{"promises", std::move(promises)}}.dump(); }

// Builds one promise object; due defaults to JSON null, which means no date was given.
json promise(std::string from, std::string to, std::string what, std::string quote, json due = nullptr) {
    return {{"from", from}, {"to", to}, {"what", what}, {"due", due}, {"quote", quote}};
}

// Holds only the fields compared below; confidence is compared to within 1e-9.
struct Expected {
    std::string direction;
    std::optional<std::string> person;
    std::string text;
    double confidence;
};

struct Case {
    const char* name;
    std::string reply;
    std::string content;
    std::optional<std::string> chat_person;
    std::vector<Expected> promises;
};

// t is 10:00 on 2026-12-07 in UTC. what200 and what201 are the five bytes of "send " plus 195 or
// 196 x's, sitting on either side of the 200-byte limit on what.
TEST(Parse, PromiseFilters) {
    testing_support::ScopedTz tz("UTC0");
    const std::int64_t t = testing_support::local(2026, 12, 7, 10, 0);
    const std::string what200 = "send " + std::string(195, 'x');
    const std::string what201 = "send " + std::string(196, 'x');
    const std::string joren = "[09:00] Joren: I'll send the photos tomorrow";
    // An accepted request by the user scores 0.75, and the chat's own person replaces the name the
    // model gave. A later "sent" line in the window drops the promise as already carried out. Jo
    // is matched to the line's speaker Joren, with direction them, at 0.9. A due date on or after
    // the window's day raises that to 0.95, while one two days before does not. Promises are
    // dropped when both or neither side is the user, when what is over-long, one word or negated,
    // and when the quote is missing from the window, hedged or an unanswered request.
    const Case cases[] = {
        {"accepted request, Tamsin", reply_with({promise("me", "Tamsin", "send the deck", "can you send me the deck")}),
         kDeck, std::nullopt, {{"me", "Tamsin", "send the deck", 0.75}}},
        {"accepted request, the chat person wins",
         reply_with({promise("me", "Tamsin", "send the deck", "can you send me the deck")}), kDeck, "Tamsin Okafor",
         {{"me", "Tamsin Okafor", "send the deck", 0.75}}},
        {"carried out later in the window",
         reply_with({promise("me", "Tamsin", "send the deck", "can you send me the deck")}),
         std::string(kDeck) + "\n[10:40] Me: sent", std::nullopt, {}},
        {"group: the speaker names the promiser, due tomorrow",
         reply_with({promise("Jo", "me", "send the photos", "I'll send the photos tomorrow", "2026-12-08")}), joren,
         std::nullopt, {{"them", "Joren", "send the photos", 0.95}}},
        {"prose around the object",
         "Here you go: " + reply_with({promise("Jo", "me", "send the photos", "I'll send the photos tomorrow")}) +
             " hope this helps",
         joren, std::nullopt, {{"them", "Joren", "send the photos", 0.9}}},
        {"both sides the user", reply_with({promise("me", "me", "send the photos", "I'll send the photos tomorrow")}),
         joren, std::nullopt, {}},
        {"neither side the user", reply_with({promise("Jo", "Ana", "send the photos", "I'll send the photos tomorrow")}),
         joren, std::nullopt, {}},
        {"what of 200 bytes", reply_with({promise("Jo", "me", what200, "I'll send the photos tomorrow")}), joren,
         std::nullopt, {{"them", "Joren", what200, 0.9}}},
        {"what of 201 bytes", reply_with({promise("Jo", "me", what201, "I'll send the photos tomorrow")}), joren,
         std::nullopt, {}},
        {"one-word what", reply_with({promise("Jo", "me", "send", "I'll send the photos tomorrow")}), joren,
         std::nullopt, {}},
        {"negated what", reply_with({promise("Jo", "me", "Not send it today", "I'll send the photos tomorrow")}), joren,
         std::nullopt, {}},
        {"what beginning with nothing",
         reply_with({promise("Jo", "me", "Nothing else to send today, will send Monday", "I'll send the photos tomorrow")}),
         joren, std::nullopt, {{"them", "Joren", "Nothing else to send today, will send Monday", 0.9}}},
        {"due two days before the window",
         reply_with({promise("Jo", "me", "send the photos", "I'll send the photos tomorrow", "2026-12-05")}), joren,
         std::nullopt, {{"them", "Joren", "send the photos", 0.9}}},
        {"due on the window's day",
         reply_with({promise("Jo", "me", "send the photos", "I'll send the photos tomorrow", "2026-12-07")}), joren,
         std::nullopt, {{"them", "Joren", "send the photos", 0.95}}},
        {"quote matched after normalising",
         reply_with({promise("Jo", "me", "send the photos", "I\u2019LL SEND the photos, tomorrow!")}), joren,
         std::nullopt, {{"them", "Joren", "send the photos", 0.9}}},
        {"quote not in the window", reply_with({promise("Jo", "me", "send the photos", "I'll send the videos tomorrow")}),
         joren, std::nullopt, {}},
        {"hedged quote", reply_with({promise("me", "Leena", "come to dinner", "I'll try, not sure yet")}),
         "[18:30] Me: I'll try, not sure yet", std::nullopt, {}},
        {"plain text without speakers, with a due date",
         reply_with({promise("me", "Tamsin", "send the contract", "I will send the contract", "2026-12-08")}),
         "I will send the contract on Tuesday.", std::nullopt, {{"me", "Tamsin", "send the contract", 0.75}}},
        {"counterpart someone is no person",
         reply_with({promise("me", "someone", "send the contract", "I will send the contract")}),
         "I will send the contract on Tuesday.", std::nullopt, {{"me", std::nullopt, "send the contract", 0.7}}},
        {"unanswered request", reply_with({promise("Me", "Hina", "send bank details", "please send me your bank details")}),
         "[13:00] Me: Hina please send me your bank details", std::nullopt, {}},
        {"commitments key and duplicates kept for the store",
         json{{"commitments",
               {promise("Jo", "me", "send the photos", "I'll send the photos tomorrow"),
                promise("Jo", "me", "send the photos", "I'll send the photos tomorrow")}}}
             .dump(),
         joren, std::nullopt, {{"them", "Joren", "send the photos", 0.9}, {"them", "Joren", "send the photos", 0.9}}},
    };
    // The counterpart "someone" becomes no person at 0.7. A "commitments" key is read like
    // "promises", and identical promises both survive, leaving duplicates for the store. "Nothing"
    // is not taken as the negation "Not".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last two arguments are the open promises and the dismissed quotes, both empty here,
        // so only the promise filters act.
        const auto found = extractor::parse(c.reply, c.content, t, c.chat_person, {}, {});
        // ASSERT ends the case before indexing when the counts differ.
        ASSERT_EQ(found.promises.size(), c.promises.size());
        for (std::size_t i = 0; i < c.promises.size(); ++i) {
            EXPECT_EQ(found.promises[i].direction, c.promises[i].direction);
            EXPECT_EQ(found.promises[i].person, c.promises[i].person);
            EXPECT_EQ(found.promises[i].text, c.promises[i].text);
            EXPECT_NEAR(found.promises[i].confidence, c.promises[i].confidence, 1e-9);
        }
        // None of these replies produces mentions.
        EXPECT_TRUE(found.mentions.empty());
    }
}

// Standard time in this zone is UTC−5 and summer time is UTC−4. A due date resolves to 18:00 local
// time on that day.
TEST(Parse, DueTimeIsSixInTheEveningLocalWithGapAndRepeat) {
    // Clocks go forward at 18:00 on 8 March 2026 and back at 19:00 on 1 November 2026.
    testing_support::ScopedTz tz("XST5XDT,M3.2.0/18,M11.1.0/19");
    const std::string content = "[09:00] Joren: I'll send the photos tomorrow";
    // Parses one promise due on date against a window at window_time, checks that it survived, and
    // returns its due time, or nothing if it did not survive.
    const auto due_of = [&](const char* date, std::int64_t window_time) {
        const auto found = extractor::parse(
            reply_with({promise("Jo", "me", "send the photos", "I'll send the photos tomorrow", date)}), content,
            window_time, std::nullopt, {}, {});
        EXPECT_EQ(found.promises.size(), 1u);
        return found.promises.empty() ? std::optional<std::int64_t>() : found.promises[0].due;
    };
    // An ordinary day: 18:00 standard time is 23:00 UTC.
    const std::int64_t jan = 1'768'000'000;  // 2026-01-09
    // 2026-01-10 00:00 UTC is 1'768'003'200; adding 23 hours, 82'800 seconds, gives 1'768'086'000.
    EXPECT_EQ(due_of("2026-01-10", jan), std::optional<std::int64_t>(1'768'086'000));
    // 18:00 does not exist on 8 March: no due time (and no bonus).
    const std::int64_t march = 1'772'900'000;  // 2026-03-07
    EXPECT_EQ(due_of("2026-03-08", march), std::nullopt);
    // 18:00 happens twice on 1 November: the earlier, in summer time (22:00 UTC).
    const std::int64_t november = 1'793'400'000;  // 2026-10-31
    // 2026-11-01 00:00 UTC is 1'793'491'200; adding 22 hours gives 1'793'570'400, the first 18:00
    // rather than the later one in standard time.
    EXPECT_EQ(due_of("2026-11-01", november), std::optional<std::int64_t>(1'793'570'400));
}

// A decision needs an object with a quote and a what of at most 200 bytes, so of the four only
// "plan B" stays. A fulfilment needs an integer id naming an open promise: 42 is taken, while the
// string "43", the unknown 99, the fraction 1.5 and the missing id are not.
TEST(Parse, DecisionsAndFulfilments) {
    const std::string content = "[10:00] Me: we'll go with plan B\n[10:05] Me: sent the contract, here it is\n"
                                "[10:06] Me: did you get the keys?";
    // Two open promises, ids 42 and 43, that fulfilments may refer to; their other fields keep
    // their defaults.
    std::vector<graph::OpenPromise> open(2);
    open[0].id = 42;
    open[0].direction = "me";
    open[0].text = "send the contract";
    open[1].id = 43;
    open[1].direction = "them";
    open[1].text = "give back the keys";
    const json reply = {
        {"promises", json::array()},
        {"decisions",
         {{{"what", "plan B"}, {"quote", "we'll go with plan B"}},
          "a plain string",
          {{"what", "no quote"}},
          {{"what", std::string(201, 'x')}, {"quote", "we'll go with plan B"}}}},
        {"fulfilled",
         {{{"id", 42}, {"quote", "sent the contract"}},
          {{"id", "43"}, {"quote", "did you get the keys?"}},
          {{"id", 99}, {"quote", "sent the contract"}},
          {{"id", 1.5}, {"quote", "sent the contract"}},
          {{"quote", "sent the contract"}}}},
    };
    const auto found = extractor::parse(reply.dump(), content, 0, std::nullopt, open, {});
    EXPECT_EQ(found.decisions, (std::vector<std::string>{"plan B"}));
    EXPECT_EQ(found.fulfilled, (std::vector<std::pair<std::int64_t, std::string>>{{42, "sent the contract"}}));

    // Without open promises no fulfilment is taken; "done" is read when "fulfilled" is missing.
    const json done_reply = {{"done", {{{"id", 42}, {"quote", "sent the contract"}}}}};
    EXPECT_TRUE(extractor::parse(done_reply.dump(), content, 0, std::nullopt, {}, {}).fulfilled.empty());
    EXPECT_EQ(extractor::parse(done_reply.dump(), content, 0, std::nullopt, open, {}).fulfilled.size(), 1u);
}

// A dismissed quote drops a promise whose quote matches it after normalisation, here differing
// only in case and a trailing "!". A dismissed quote holding just two of its words does not drop
// it.
TEST(Parse, DismissedQuotesDropLookAlikes) {
    const std::string content = "[09:00] Joren: I'll send the photos tomorrow";
    const auto reply = reply_with({promise("Jo", "me", "send the photos", "I'll send the photos tomorrow")});
    EXPECT_TRUE(extractor::parse(reply, content, 0, std::nullopt, {}, {"i'll send the photos tomorrow!"}).promises.empty());
    EXPECT_EQ(extractor::parse(reply, content, 0, std::nullopt, {}, {"send photos"}).promises.size(), 1u);
}

// The replies include empty and plain text, truncated or malformed JSON, wrong types at every
// level, a number beyond double range and an impossible date. parse must not throw, and anything
// it keeps must carry the checked text with no due time.
TEST(Parse, HostileRepliesNeverThrowAndYieldNothingUnchecked) {
    const std::string content = "[09:00] Joren: I'll send the photos tomorrow";
    const std::string hostile[] = {
        "",
        "I cannot help with that request.",
        "{",
        R"({"promises": [{"from": "Jo", "to": "me", "what": "send the photos", "quote": "I'll send the ph)",
        R"({"promises": "none"})",
        R"({"promises": [1, null, [], "x", {"from": 3, "to": true, "what": {}, "quote": []}]})",
        R"({"promises": [{"from": null, "to": null}], "decisions": {"a": 1}, "fulfilled": [{"id": 1e400}]})",
        R"([{"from": "Jo", "to": "me", "what": "send the photos", "quote": "I'll send the photos tomorrow"}])",
        std::string("{\"promises\": [{\"quote\": \"\xff\xfe\"}]}"),
        R"({"promises": [{"from": "Jo", "to": "me", "what": "send the photos", "quote": "I'll send the photos tomorrow", "due": "31 February 2026"}]})",
    };
    for (const auto& reply : hostile) {
        SCOPED_TRACE(reply);
        // Declared outside the macro so the result can be inspected after the no-throw check.
        graph::Found found;
        ASSERT_NO_THROW(found = extractor::parse(reply, content, 0, std::nullopt, {}, {}));
        for (const auto& p : found.promises) {
            EXPECT_FALSE(p.due.has_value());
            EXPECT_EQ(p.text, "send the photos");
        }
        EXPECT_TRUE(found.decisions.empty());
        EXPECT_TRUE(found.fulfilled.empty());
    }
}

// line_of returns the first line whose text contains the quote, so B at index 1 wins over the
// matching C. Failing that, it scores lines by overlap. For "the deck send please", A shares two
// of four words and B, C and D three each, so D, the last of the ties, wins. With no shared word
// the result is empty.
TEST(Parse, LineOfPrefersTheFirstContainingLineThenTheBestOverlap) {
    const std::vector<extractor::Line> lines = {
        {"A", "the deck is ready"}, {"B", "send the deck now"}, {"C", "Send the deck now!"}, {"D", "deck send the"}};
    EXPECT_EQ(extractor::line_of("send the deck", lines), std::optional<std::size_t>(1));
    // No line holds it: the best overlap wins, the later of equals.
    EXPECT_EQ(extractor::line_of("the deck send please", lines), std::optional<std::size_t>(3));
    EXPECT_EQ(extractor::line_of("completely different words", lines), std::nullopt);
}

}  // namespace
