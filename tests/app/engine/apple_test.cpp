// The Apple engine against a scripted bridge that speaks the bridge's JSON protocol through the
// client's entry-point seam: fitting (readability, token counts and estimates, packing) and
// answering (structured replies, context retries, the plain-text fallback, stops, completions
// and condensing), its statistics and the Private Cloud notices.
#include "engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apple/client.hpp"
#include "bridge/fake_framework.hpp"
#include "clocks.hpp"
#include "engine/recorder.hpp"
#include "fakes/scripted_bridge.hpp"
#include "llm.hpp"
#include "packer.hpp"
#include "support/waits.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Kind = engine::TextEvent::Kind;

// ---- The scripted bridge ----

using fakes::ScriptedBridge;
using GenerationScript = fakes::BridgeGeneration;

// Thin wrappers over the fake's builders for bridge events: text deltas, full replacements, typed
// errors, and done events carrying JSON or plain text.
json delta(std::string text) { return fakes::bridge_delta(std::move(text)); }
json replace(std::string text) { return fakes::bridge_replace(std::move(text)); }
json failure(std::string kind) { return fakes::bridge_error(std::move(kind)); }
// The default duration of 120 is the duration_ms that StructuredReplyBecomesTheCitedAnswer expects
// in its statistics.
json done_json(const json& reply, std::uint64_t duration_ms = 120) { return fakes::bridge_done_json(reply, duration_ms); }
json done_text(std::string text) { return fakes::bridge_done_text(std::move(text)); }

// ---- Helpers ----

using engine_test::Recorded;
using engine_test::Recorder;

// Path, title and heading all come from the id. For id 2 they are "/notes/n2.md", "Note 2" and
// "Note 2".
db::SearchHit hit(std::string content, std::int64_t id = 1) {
    db::SearchHit h;
    h.chunk_id = id;
    h.path = "/notes/n" + std::to_string(id) + ".md";
    h.source = "notes";
    h.title = "Note " + std::to_string(id);
    h.heading = "Note " + std::to_string(id);
    h.content = std::move(content);
    return h;
}

// Ids start at 1 and follow the list order. Each content holds its word, so the fake replies can
// pick a passage out by text, for example by "huge".
std::vector<db::SearchHit> hits_named(const std::vector<std::string>& words) {
    std::vector<db::SearchHit> out;
    for (std::size_t i = 0; i < words.size(); ++i) out.push_back(hit("The " + words[i] + " plan is set.", i + 1));
    return out;
}

// Both models are available, and the context size and schema cost are left unset, so the engine
// uses its own 4096 and 420. pcc_reasoning only changes requests made to Private Cloud.
apple::Status status(bool pcc_reasoning = false) {
    apple::Status s;
    s.built = true;
    s.on_device.available = true;
    s.pcc.available = true;
    s.pcc.reasoning = pcc_reasoning;
    return s;
}

// The scripted bridge is installed before each test and removed after it. The fake clock stays in
// force for the whole fixture.
class AppleEngineTest : public ::testing::Test {
protected:
    void SetUp() override { bridge_.install(); }
    void TearDown() override { bridge_.uninstall(); }

    ScriptedBridge bridge_;
    clocks::FakeClock clock_{1'780'000'000'000};
    clocks::ScopedOverride clock_override_{clock_};
    std::vector<rag::Turn> no_turns_;
};

const std::vector<db::SearchHit> kNoHits;

// ---- Counting ----

TEST_F(AppleEngineTest, CountTakesTheBridgesCountsOrEstimatesThenScalesForPrivateCloud) {
    struct Case {
        const char* name;
        bool pcc;
        std::function<json(const std::vector<std::string>&)> reply;
        std::vector<std::string> texts;
        std::vector<std::uint64_t> expected;
    };
    // The reply ignores the texts it is given and always returns these counts in this order.
    const auto counted = [](std::vector<json> c) {
        return [c](const std::vector<std::string>&) { return json{{"type", "counts"}, {"counts", c}}; };
    };
    // With Private Cloud, each count is multiplied by 1.15 and rounded up: 300 becomes 345, 200
    // becomes 230, and 20 becomes exactly 23. A null or negative entry is estimated for that text
    // alone. A list of the wrong length, or no reply at all, makes every text estimated.
    const Case cases[] = {
        {"bridge counts on-device", false, counted({300, 200}), {"a", "b"}, {300, 200}},
        // 1.15 times, rounded up; a product that is whole stays as it is.
        {"bridge counts on Private Cloud", true, counted({300, 200, 20}), {"a", "b", "c"}, {345, 230, 23}},
        {"ten characters estimated on-device", false, counted({nullptr}), {"0123456789"}, {6}},
        {"ten characters estimated on Private Cloud", true, counted({nullptr}), {"0123456789"}, {7}},
        // Characters, not bytes: "ééé" is 3 characters → 1 + 2.
        {"estimate counts characters", false, counted({nullptr}), {"\u00e9\u00e9\u00e9"}, {3}},
        {"one entry not counted", false, counted({12, -1}), {"x", "abcdef"}, {12, 4}},
        {"a list of another length", false, counted({12}), {"x", "abcdef"}, {3, 4}},
        {"an error instead of counts", false, [](const std::vector<std::string>&) { return json(); }, {"abc"}, {3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bridge_.counts = c.reply;
        // A fresh engine for each case; the second argument picks Private Cloud.
        EXPECT_EQ(engine::AppleEngine(status(), c.pcc).count(c.texts), c.expected);
    }
}

// ---- Fitting ----

TEST_F(AppleEngineTest, FitWithoutHitsCountsOnlyTheFixedPart) {
    struct Case {
        const char* name;
        bool pcc;
        std::uint64_t fixed;  // instructions + prompt + schema cost
    };
    // No context size and no schema cost in the status: 4096 and 420.
    const Case cases[] = {{"on-device", false, 300 + 200 + 420}, {"Private Cloud", true, 345 + 230 + 483}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Requests build up across the cases in this test's bridge, so each case checks only the
        // one it adds.
        const std::size_t before = bridge_.requests("tokenCount").size();
        // The extra "n" member is ignored; only "counts" is read.
        bridge_.counts = [](const std::vector<std::string>& texts) {
            return json{{"type", "counts"}, {"counts", {300, 200}}, {"n", texts.size()}};
        };
        const engine::Question q{.question = "What about the trip?", .query = "What about the trip?",
                                 .hits = kNoHits, .history = no_turns_, .k = 3};
        const engine::Fitted f = engine::AppleEngine(status(), c.pcc).fit(q);

        // With no hits there is nothing to check, so no readability request is sent.
        EXPECT_TRUE(bridge_.requests("readable").empty());
        const auto counted = bridge_.requests("tokenCount");
        ASSERT_EQ(counted.size(), before + 1);
        const auto [instructions, prompt] = rag::apple_prompt(q.question, q.query, {}, std::nullopt, false);
        EXPECT_EQ(counted.back()["texts"], json({instructions, prompt}));
        // Count requests name no model, whichever one the engine is set to.
        EXPECT_FALSE(counted.back().contains("model"));

        EXPECT_TRUE(f.hits.empty());
        EXPECT_TRUE(f.kept.empty());
        EXPECT_EQ(f.dropped, 0u);
        EXPECT_EQ(f.unreadable, 0u);
        EXPECT_EQ(f.trimmed, 0u);
        EXPECT_TRUE(f.top_kept);
        EXPECT_FALSE(f.top_unreadable);
        // The packer adds its fixed overhead of 96; the budget is the context less the reserve.
        ASSERT_TRUE(f.prompt_tokens.has_value());
        // On-device this is 920 + 96 = 1016 against a budget of 3496.
        EXPECT_EQ(*f.prompt_tokens, (std::pair<std::uint64_t, std::uint64_t>{c.fixed + 96, 4096 - 600}));
    }
}

TEST_F(AppleEngineTest, FitUsesTheStatusContextAndSchemaCost) {
    bridge_.counts = [](const std::vector<std::string>&) { return json{{"type", "counts"}, {"counts", {100, 50}}}; };
    apple::Status s = status();
    s.on_device.context_size = 8000;
    s.on_device.answer_schema_tokens = 200;
    s.pcc.context_size = 30000;
    const engine::Question q{.question = "q?", .query = "q?", .hits = kNoHits, .history = no_turns_, .k = 3};

    // On-device: 100 + 50 + 200 + 96 = 446 against 8000 − 600 = 7400.
    EXPECT_EQ(engine::AppleEngine(s, false).fit(q).prompt_tokens,
              (std::pair<std::uint64_t, std::uint64_t>{100 + 50 + 200 + 96, 8000 - 600}));
    // Private Cloud takes its own context and the on-device schema figure, scaled.
    EXPECT_EQ(engine::AppleEngine(s, true).fit(q).prompt_tokens,
              (std::pair<std::uint64_t, std::uint64_t>{115 + 58 + 230 + 96, 30000 - 600}));
}

TEST_F(AppleEngineTest, FitLeavesOutUnreadablePassagesAndKeepsTopFlags) {
    // Passages are named by a word; "huge" ones cost more than the whole budget.
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::vector<bool> readable;
        std::size_t k;
        std::uint64_t unreadable;
        bool top_unreadable;
        std::vector<std::int64_t> kept_ids;
        std::uint64_t dropped;
        bool top_kept;
    };
    // Every readable passage costs 100, except a "huge" one, which costs 5000 and exceeds the 3496
    // budget by itself. So exactly the huge passage is dropped whenever it is readable, and
    // top_kept turns false only when it falls inside the top k readable positions.
    const Case cases[] = {
        // Effective k is 2: the dropped third readable passage lies outside it.
        {"second of five unreadable", {"alpha", "bravo", "charlie", "huge", "echo"}, {true, false, true, true, true}, 3,
         1, true, {1, 3, 5}, 1, true},
        // Without the unreadable one, the same drop would lie inside the top 3.
        {"all readable, drop in the top", {"alpha", "bravo", "huge", "delta", "echo"}, {true, true, true, true, true}, 3,
         0, false, {1, 2, 4, 5}, 1, false},
        {"only the fifth unreadable", {"alpha", "huge", "charlie", "delta", "echo"}, {true, true, true, true, false}, 2,
         1, false, {1, 3, 4}, 1, false},
        {"drop after the top k", {"alpha", "bravo", "charlie", "huge"}, {true, true, true, true}, 2, 0, false,
         {1, 2, 3}, 1, true},
        {"nothing readable", {"alpha", "bravo"}, {false, false}, 3, 2, true, {}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto hits = hits_named(c.words);
        std::vector<std::string> seen_readable;
        // Records the texts so the test can check that the request carried every hit's content, in
        // order.
        bridge_.readable = [&](const std::vector<std::string>& texts) {
            seen_readable = texts;
            return json{{"type", "readable"}, {"readable", c.readable}};
        };
        std::vector<std::string> seen_counted;
        bridge_.counts = [&](const std::vector<std::string>& texts) {
            seen_counted = texts;
            json counts = json::array();
            for (const auto& t : texts) counts.push_back(t.find("huge") != std::string::npos ? 5000 : 100);
            return json{{"type", "counts"}, {"counts", counts}};
        };
        const engine::Question q{.question = "Which plan?", .query = "Which plan?", .hits = hits,
                                 .history = no_turns_, .k = c.k};
        const engine::Fitted f = engine::AppleEngine(status(), false).fit(q);

        std::vector<std::string> contents;
        for (const auto& h : hits) contents.push_back(h.content);
        EXPECT_EQ(seen_readable, contents);
        // Readability is checked with whichever model the engine uses; here that is on-device.
        EXPECT_EQ(bridge_.requests("readable").back()["model"], "onDevice");
        // Instructions, prompt, then one excerpt per readable passage, numbered among them.
        std::size_t readable_count = 0;
        for (bool r : c.readable) readable_count += r;
        ASSERT_EQ(seen_counted.size(), 2 + readable_count);
        if (readable_count > 0) {
            // The first readable passage is numbered 1 even when an unreadable one comes before
            // it.
            EXPECT_EQ(seen_counted[2].rfind("[1]", 0), 0u) << seen_counted[2];
        }

        std::vector<std::int64_t> kept_ids;
        for (const auto& h : f.hits) kept_ids.push_back(h.chunk_id);
        EXPECT_EQ(kept_ids, c.kept_ids);
        // Nothing is trimmed here, so the kept passages are the hits themselves.
        EXPECT_EQ(f.kept, f.hits);
        EXPECT_EQ(f.unreadable, c.unreadable);
        EXPECT_EQ(f.top_unreadable, c.top_unreadable);
        EXPECT_EQ(f.dropped, c.dropped);
        EXPECT_EQ(f.top_kept, c.top_kept);
        EXPECT_EQ(f.trimmed, 0u);
    }
}

TEST_F(AppleEngineTest, FitKeepsALongPassageAsAnExcerptWhenOnlyThatFits) {
    std::string long_text;
    // The answer sits between 40 lines before and 40 filler lines after, so an excerpt around the
    // query can leave the last filler line out.
    for (int i = 0; i < 40; ++i) long_text += "Line " + std::to_string(i) + " is about nothing much at all.\n";
    long_text += "The boat leaves from the harbour at nine.\n";
    for (int i = 0; i < 40; ++i) long_text += "Filler " + std::to_string(i) + " goes on and on here.\n";
    const std::vector<db::SearchHit> hits{hit("Short note about lunch.", 1), hit(long_text, 2)};

    std::vector<std::string> seen;
    bridge_.counts = [&](const std::vector<std::string>& texts) {
        seen = texts;
        json counts = json::array();
        for (const auto& t : texts) {
            // Only a text that still holds the last filler line, that is the whole passage, is too
            // costly; the excerpt costs 100.
            if (t.find("Filler 39") != std::string::npos) counts.push_back(5000);  // the whole passage
            else counts.push_back(100);
        }
        return json{{"type", "counts"}, {"counts", counts}};
    };
    const engine::Question q{.question = "When does the boat leave?", .query = "When does the boat leave?",
                             .hits = hits, .history = no_turns_, .k = 2};
    const engine::Fitted f = engine::AppleEngine(status(), false).fit(q);

    // The expected excerpt comes from the same packer call with the query and a length of 600.
    const auto excerpt = packer::snippet(long_text, q.query, 600);
    ASSERT_TRUE(excerpt.has_value());
    // The short passage has no excerpt; the long one's comes last, numbered as passage 2.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[4].rfind("[2]", 0), 0u);
    EXPECT_NE(seen[4].find(*excerpt), std::string::npos);

    ASSERT_EQ(f.hits.size(), 2u);
    // hits keeps the full passage, while kept carries the excerpt under the same chunk id; trimmed
    // counts that one passage.
    EXPECT_EQ(f.hits[1].content, long_text);
    EXPECT_EQ(f.kept[0], hits[0]);
    EXPECT_EQ(f.kept[1].content, *excerpt);
    EXPECT_EQ(f.kept[1].chunk_id, 2);
    EXPECT_EQ(f.trimmed, 1u);
    EXPECT_EQ(f.dropped, 0u);
    EXPECT_TRUE(f.top_kept);
}

TEST_F(AppleEngineTest, FitTakesEveryHitAsReadableWhenTheReplyIsUnusable) {
    const auto hits = hits_named({"alpha", "bravo", "charlie"});
    // The replies are: a list shorter than the hits, no reply at all, and a reply of the wrong
    // type.
    const std::function<json(const std::vector<std::string>&)> replies[] = {
        [](const std::vector<std::string>&) { return json{{"type", "readable"}, {"readable", {false, false}}}; },
        [](const std::vector<std::string>&) { return json(); },
        [](const std::vector<std::string>&) { return json{{"type", "counts"}, {"counts", {1, 2, 3}}}; },
    };
    for (std::size_t i = 0; i < std::size(replies); ++i) {
        SCOPED_TRACE(i);
        bridge_.readable = replies[i];
        const engine::Question q{.question = "Which plan?", .query = "Which plan?", .hits = hits,
                                 .history = no_turns_, .k = 3};
        const engine::Fitted f = engine::AppleEngine(status(), true).fit(q);
        // With Private Cloud, the readability request names the "pcc" model.
        EXPECT_EQ(bridge_.requests("readable").back()["model"], "pcc");
        EXPECT_EQ(f.unreadable, 0u);
        EXPECT_EQ(f.hits, hits);
    }
}

// ---- Answering ----

engine::Fitted fitted_of(const std::vector<db::SearchHit>& hits) { return engine::Fitted::all(hits); }

TEST_F(AppleEngineTest, StructuredReplyBecomesTheCitedAnswer) {
    const auto hits = hits_named({"alpha", "bravo", "charlie"});
    const std::string text = "The bravo plan is set for Friday.";
    // Source 7 is beyond the three passages sent and is ignored, and the 3 among the follow-ups is
    // not text and is skipped. Source 2 is cited and appended as " [2]" because the text cites
    // nothing inline. That makes the final text differ from the stream, so replace is true.
    bridge_.add({{delta("The bravo plan "), delta("is set for Friday."),
                  done_json({{"text", text},
                             {"sourceIDs", {"2", 7}},
                             {"followUps", {"Who else is coming?", 3, "Where do we meet?", "What should I bring?"}}})}});
    const engine::Question q{.question = "What is the plan?", .query = "What is the plan?", .hits = hits,
                             .history = no_turns_, .k = 3};
    Recorder rec;
    auto a = engine::AppleEngine(status(), false).answer(q, fitted_of(hits), rec.sink(), [] { return false; });
    ASSERT_TRUE(a.ok()) << a.error().display();

    // The sink sees only the streamed deltas; the cited final text reaches the caller through the
    // answer itself.
    EXPECT_EQ(rec.events, (std::vector<Recorded>{{Kind::Delta, "The bravo plan "}, {Kind::Delta, "is set for Friday."}}));
    EXPECT_EQ(a->text, text + " [2]");
    EXPECT_EQ(a->cited, (std::vector<std::size_t>{2}));
    EXPECT_TRUE(a->replace);
    EXPECT_FALSE(a->stopped);
    EXPECT_EQ(a->followups, rag::parse_followups("Who else is coming?\nWhere do we meet?\nWhat should I bring?", q.question));
    EXPECT_EQ(a->followups.size(), 3u);
    ASSERT_TRUE(a->stats.has_value());
    EXPECT_EQ((*a->stats)["plain_text"], false);
    EXPECT_EQ((*a->stats)["duration_ms"], 120);
    EXPECT_EQ((*a->stats)["usage"], (nlohmann::ordered_json{{"inputTokens", 900}, {"outputTokens", 40}}));
    EXPECT_EQ((*a->stats)["engine"], "apple");

    // The assertions that follow pin down the whole structured request: model, mode, prompt pair,
    // passage count, a token cap of 600, temperature 0.2, the flags, and no reasoning on-device.
    const auto gen = bridge_.requests("generate");
    ASSERT_EQ(gen.size(), 1u);
    const auto [instructions, prompt] = rag::apple_prompt(q.question, q.query, hits, std::nullopt, false);
    EXPECT_EQ(gen[0]["model"], "onDevice");
    EXPECT_EQ(gen[0]["mode"], "answer");
    EXPECT_EQ(gen[0]["instructions"], instructions);
    EXPECT_EQ(gen[0]["prompt"], prompt);
    EXPECT_EQ(gen[0]["passageCount"], 3);
    EXPECT_EQ(gen[0]["maxTokens"], 600);
    EXPECT_EQ(gen[0]["temperature"], 0.2);
    EXPECT_EQ(gen[0]["permissive"], false);
    EXPECT_EQ(gen[0]["withFulfilled"], false);
    EXPECT_EQ(gen[0]["background"], false);
    EXPECT_FALSE(gen[0].contains("reasoning"));
}

TEST_F(AppleEngineTest, StructuredReplyVariants) {
    const auto hits = hits_named({"alpha", "bravo"});
    struct Case {
        const char* name;
        std::vector<json> events;
        std::string text;
        std::vector<std::size_t> cited;
        bool replace;
        std::size_t followups;
    };
    // If the final JSON text equals the stream, replace stays false. A missing, non-object,
    // unparsable or wrongly typed JSON leaves the streamed text with no follow-ups. A citation of
    // a passage that was not sent is removed with the space before it, which sets replace. A
    // mid-stream replacement resets the text.
    const Case cases[] = {
        {"inline citation equal to the stream", {delta("It is set [1]."), done_json({{"text", "It is set [1]."}})},
         "It is set [1].", {1}, false, 0},
        {"no json: the streamed text", {delta("It is set."), done_text("ignored")}, "It is set.", {}, false, 0},
        {"json that is not an object", {delta("It is set."), json{{"type", "done"}, {"json", "[1,2]"}}},
         "It is set.", {}, false, 0},
        {"unparsable json", {delta("It is set."), json{{"type", "done"}, {"json", "{\"text\":"}}}, "It is set.", {}, false, 0},
        {"text not a text", {delta("It is set."), done_json({{"text", 5}, {"followUps", "Why?"}})}, "It is set.", {}, false, 0},
        {"citation of a passage not sent is cleaned", {delta("It is set [9]."), done_json({{"text", "It is set [9]."}})},
         "It is set.", {}, true, 0},
        {"a replacement during the stream", {delta("Wrong start"), replace("It is"), delta(" set."), done_json({{"followUps", {"And then?"}}})},
         "It is set.", {}, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bridge_.add({c.events});
        const engine::Question q{.question = "Is it set?", .query = "Is it set?", .hits = hits, .history = no_turns_, .k = 2};
        // An empty sink and an empty stop function are accepted.
        auto a = engine::AppleEngine(status(), false).answer(q, fitted_of(hits), {}, {});
        ASSERT_TRUE(a.ok()) << a.error().display();
        EXPECT_EQ(a->text, c.text);
        EXPECT_EQ(a->cited, c.cited);
        EXPECT_EQ(a->replace, c.replace);
        EXPECT_EQ(a->followups.size(), c.followups);
    }
}

TEST_F(AppleEngineTest, ContextExceededRetriesWithFewerPassages) {
    const auto hits = hits_named({"alpha", "bravo", "charlie", "delta", "echo"});
    // The three scripted failures match the three attempts the test expects; after the third, its
    // failure is returned as is.
    for (int i = 0; i < 3; ++i) bridge_.add({{delta("Part " + std::to_string(i)), failure("contextExceeded")}});
    const engine::Question q{.question = "Which plan?", .query = "Which plan?", .hits = hits, .history = no_turns_, .k = 5};
    Recorder rec;
    auto a = engine::AppleEngine(status(), false).answer(q, fitted_of(hits), rec.sink(), [] { return false; });

    ASSERT_FALSE(a.ok());
    ASSERT_NE(a.error().apple_error(), nullptr);
    EXPECT_NE(a.error().apple_error()->get_if<apple::AppleError::ContextExceeded>(), nullptr);
    const auto gen = bridge_.requests("generate");
    ASSERT_EQ(gen.size(), 3u);
    EXPECT_EQ(gen[0]["passageCount"], 5);
    EXPECT_EQ(gen[1]["passageCount"], 4);
    EXPECT_EQ(gen[2]["passageCount"], 3);
    // The last passage goes first.
    EXPECT_EQ(gen[2]["prompt"], rag::apple_prompt(q.question, q.query, {hits.begin(), hits.begin() + 3}, std::nullopt, false).second);
    // Each attempt is a new generation with its own id.
    EXPECT_NE(gen[0]["id"], gen[1]["id"]);
    // Before each retry, an empty Replace clears the partial text the user has already seen.
    EXPECT_EQ(rec.events, (std::vector<Recorded>{{Kind::Delta, "Part 0"}, {Kind::Replace, ""}, {Kind::Delta, "Part 1"},
                                                 {Kind::Replace, ""}, {Kind::Delta, "Part 2"}}));
}

TEST_F(AppleEngineTest, ContextExceededRetryThenSuccess) {
    const auto hits = hits_named({"alpha", "bravo", "charlie"});
    bridge_.add({{failure("contextExceeded")}});
    bridge_.add({{delta("Set [1]."), done_json({{"text", "Set [1]."}, {"sourceIDs", {"3"}}})}});
    const engine::Question q{.question = "Which plan?", .query = "Which plan?", .hits = hits, .history = no_turns_, .k = 3};
    Recorder rec;
    auto a = engine::AppleEngine(status(), false).answer(q, fitted_of(hits), rec.sink(), {});
    // The first attempt failed before streaming, so only the reset and the second attempt's text
    // reach the sink.
    ASSERT_TRUE(a.ok());
    // Only two passages went out with the second attempt: "3" is no longer a passage.
    EXPECT_EQ(a->cited, (std::vector<std::size_t>{1}));
    EXPECT_EQ(rec.events, (std::vector<Recorded>{{Kind::Replace, ""}, {Kind::Delta, "Set [1]."}}));
    // The statistics still describe the fitting as it was.
    EXPECT_EQ((*a->stats)["passages"], 3);
}

// With one passage there is nothing to drop, so there is no retry, and since nothing streamed, no
// reset event either.
TEST_F(AppleEngineTest, ContextExceededWithOnePassageFailsAtOnce) {
    const auto hits = hits_named({"alpha"});
    bridge_.add({{failure("contextExceeded")}});
    const engine::Question q{.question = "Which plan?", .query = "Which plan?", .hits = hits, .history = no_turns_, .k = 1};
    Recorder rec;
    auto a = engine::AppleEngine(status(), false).answer(q, fitted_of(hits), rec.sink(), {});
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(bridge_.requests("generate").size(), 1u);
    EXPECT_TRUE(rec.events.empty());
}

// With k 0 and no hits, the request still says one passage. The prompt is built without any
// passages, and replace is true because nothing streamed.
TEST_F(AppleEngineTest, NoPassagesStillAsksForOne) {
    bridge_.add({{done_json({{"text", "Nothing found."}})}});
    const engine::Question q{.question = "Anything?", .query = "Anything?", .hits = kNoHits, .history = no_turns_, .k = 0};
    auto a = engine::AppleEngine(status(), false).answer(q, fitted_of(kNoHits), {}, {});
    ASSERT_TRUE(a.ok());
    const auto gen = bridge_.requests("generate");
    ASSERT_EQ(gen.size(), 1u);
    EXPECT_EQ(gen[0]["passageCount"], 1);
    EXPECT_EQ(gen[0]["prompt"], rag::apple_prompt(q.question, q.query, {}, std::nullopt, false).second);
    EXPECT_EQ(a->text, "Nothing found.");
    EXPECT_TRUE(a->replace);
}

// The prompt is built from the kept excerpt, not the full hit, and the conversation note comes
// from the last turn only. Token figures and trimmed are carried into the statistics as fitted.
TEST_F(AppleEngineTest, AnswerStartsFromTheKeptExcerptsAndTheConversationNote) {
    const auto hits = hits_named({"alpha", "bravo"});
    engine::Fitted f = fitted_of(hits);
    f.kept[1].content = "…bravo excerpt…";
    f.trimmed = 1;
    f.prompt_tokens = std::pair<std::uint64_t, std::uint64_t>{1200, 3496};
    const std::vector<rag::Turn> turns{{"First?", "First answer [1].", false}, {"Second?", "Second answer.", false}};
    bridge_.add({{done_json({{"text", "Fine."}})}});
    const engine::Question q{.question = "And then?", .query = "And then the bravo plan?", .hits = hits, .history = turns, .k = 2};
    auto a = engine::AppleEngine(status(), false).answer(q, f, {}, {});
    ASSERT_TRUE(a.ok());
    const auto gen = bridge_.requests("generate");
    const auto note = rag::conversation_note(turns.back());
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(gen[0]["prompt"], rag::apple_prompt(q.question, q.query, f.kept, note, false).second);
    EXPECT_EQ((*a->stats)["prompt_tokens"], (nlohmann::ordered_json{1200, 3496}));
    EXPECT_EQ((*a->stats)["trimmed"], 1);
}

TEST_F(AppleEngineTest, FailuresFallBackToPlainTextByModel) {
    const auto hits = hits_named({"alpha", "bravo"});
    struct Case {
        const char* name;
        bool pcc;
        std::string kind;
        bool plain;  // answered in plain text; otherwise the failure is returned
    };
    // Decoding failures fall back to plain text on both models. Guardrail and refusal fall back
    // only on-device; on Private Cloud, and for every other kind, the failure is returned.
    const Case cases[] = {
        {"decoding on-device", false, "decoding", true},
        {"decoding on Private Cloud", true, "decoding", true},
        {"guardrail on-device", false, "guardrail", true},
        {"refusal on-device", false, "refusal", true},
        {"guardrail on Private Cloud", true, "guardrail", false},
        {"refusal on Private Cloud", true, "refusal", false},
        {"quota", true, "quota", false},
        {"busy", false, "busy", false},
        {"unsupported language", false, "unsupportedLanguage", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Requests build up across cases, so only the new ones are counted.
        const std::size_t before = bridge_.requests("generate").size();
        bridge_.add({{delta("Half"), failure(c.kind)}});
        // The plain-text script is queued only when a fallback is expected, so an unexpected
        // second request would find nothing queued.
        if (c.plain) bridge_.add({{delta("It is set."), done_text("It is set.")}});
        const engine::Question q{.question = "Is it set?", .query = "Is it set?", .hits = hits, .history = no_turns_, .k = 2};
        Recorder rec;
        // status(true) turns on Private Cloud reasoning, so the structured Private Cloud request
        // carries "moderate". The plain-text request never carries reasoning.
        const engine::AppleEngine eng(status(true), c.pcc);
        auto a = eng.answer(q, fitted_of(hits), rec.sink(), [] { return false; });
        const auto gen = bridge_.requests("generate");
        if (!c.plain) {
            ASSERT_FALSE(a.ok());
            ASSERT_NE(a.error().apple_error(), nullptr);
            EXPECT_EQ(gen.size(), before + 1);
            EXPECT_EQ(rec.events, (std::vector<Recorded>{{Kind::Delta, "Half"}}));
            continue;
        }
        ASSERT_TRUE(a.ok()) << a.error().display();
        ASSERT_EQ(gen.size(), before + 2);
        const json& structured = gen[before];
        const json& plain = gen[before + 1];
        EXPECT_EQ(structured["model"], c.pcc ? "pcc" : "onDevice");
        if (c.pcc) {
            EXPECT_EQ(structured["reasoning"], "moderate");
        }
        EXPECT_EQ(plain["model"], c.pcc ? "pcc" : "onDevice");
        EXPECT_EQ(plain["mode"], "text");
        EXPECT_EQ(plain["permissive"], true);
        // The plain-text request says zero passages and is built with the plain-text flag, so its
        // instructions and prompt differ from the structured ones.
        EXPECT_EQ(plain["passageCount"], 0);
        EXPECT_EQ(plain["maxTokens"], 600);
        EXPECT_EQ(plain["temperature"], 0.2);
        EXPECT_FALSE(plain.contains("reasoning"));
        const auto [instructions, prompt] = rag::apple_prompt(q.question, q.query, hits, std::nullopt, true);
        EXPECT_EQ(plain["instructions"], instructions);
        EXPECT_EQ(plain["prompt"], prompt);

        // The partial text of the failed attempt is cleared with an empty Replace before the
        // plain-text stream.
        EXPECT_EQ(rec.events, (std::vector<Recorded>{{Kind::Delta, "Half"}, {Kind::Replace, ""}, {Kind::Delta, "It is set."}}));
        EXPECT_EQ(a->text, "It is set.");
        // The final text equals what streamed, so no replacement is needed.
        EXPECT_FALSE(a->replace);
        EXPECT_EQ((*a->stats)["plain_text"], true);
        EXPECT_EQ((*a->stats)["engine"], c.pcc ? "privateCloud" : "apple");
        EXPECT_EQ((*a->stats)["label"], c.pcc ? "Apple Private Cloud" : "Apple on-device");
        EXPECT_EQ((*a->stats)["duration_ms"], 80);
    }
}

TEST_F(AppleEngineTest, PlainTextStreamsAroundTheFollowupMarker) {
    const auto hits = hits_named({"alpha"});
    struct Case {
        const char* name;
        std::vector<json> events;
        std::vector<Recorded> sent;  // after the structured attempt's empty replacement
        std::string text;
        bool replace;
        std::vector<std::string> followups;
    };
    // The marker and what follows it never reach the sink. Any trailing piece that could begin a
    // marker is held back until the next event shows it does not continue one, as in "<<FO"
    // followed by "Fine". If the kept final text differs from what streamed, for example after
    // trimming a line feed or removing a citation, replace is true.
    const Case cases[] = {
        {"sentence, marker and three questions",
         {delta("The plan is set."), delta("<<FOLLOWUPS>>\nWho is coming?\nWhere do we meet?\nWhen do we leave?"), done_text("")},
         {{Kind::Delta, "The plan is set."}},
         "The plan is set.", false,
         {"Who is coming?", "Where do we meet?", "When do we leave?"}},
        // The line feed before the marker went out as text; the trimmed final text replaces it.
        {"marker on a line of its own",
         {delta("The plan is set.\n"), delta("<<FOLLOWUPS>>\nWho is coming?"), done_text("")},
         {{Kind::Delta, "The plan is set.\n"}},
         "The plan is set.", true,
         {"Who is coming?"}},
        {"ends with half the marker",
         {delta("The plan is set."), delta("\n<<FOLL"), done_text("")},
         {{Kind::Delta, "The plan is set."}, {Kind::Delta, "\n"}},
         "The plan is set.\n<<FOLL", true, {}},
        {"a replacement forgets a begun marker",
         {delta("Draft <<FOLLO"), replace("The plan"), delta(" is set."), done_text("")},
         {{Kind::Delta, "Draft "}, {Kind::Replace, "The plan"}, {Kind::Delta, " is set."}},
         "The plan is set.", false, {}},
        {"a replacement that itself holds a marker start",
         {replace("Set <<FO"), delta("Fine"), done_text("")},
         {{Kind::Replace, "Set "}, {Kind::Delta, "<<FOFine"}},
         "Set <<FOFine", false, {}},
        {"citations of passages not sent are cleaned",
         {delta("Set [1][4].\n<<FOLLOWUPS>>\nWhy?"), done_text("")},
         {{Kind::Delta, "Set [1][4].\n"}},
         "Set [1].", true, {"Why?"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The decoding failure sends each case down the plain-text path, which is why every
        // expected list starts with an empty Replace.
        bridge_.add({{failure("decoding")}});
        bridge_.add({c.events});
        const engine::Question q{.question = "What is the plan?", .query = "What is the plan?", .hits = hits,
                                 .history = no_turns_, .k = 1};
        Recorder rec;
        auto a = engine::AppleEngine(status(), false).answer(q, fitted_of(hits), rec.sink(), {});
        ASSERT_TRUE(a.ok()) << a.error().display();
        std::vector<Recorded> expected{{Kind::Replace, ""}};
        expected.insert(expected.end(), c.sent.begin(), c.sent.end());
        EXPECT_EQ(rec.events, expected);
        EXPECT_EQ(a->text, c.text);
        EXPECT_EQ(a->replace, c.replace);
        EXPECT_EQ(a->followups, c.followups);
    }
}

TEST_F(AppleEngineTest, PlainTextFailureIsReturned) {
    const auto hits = hits_named({"alpha"});
    bridge_.add({{failure("decoding")}});
    bridge_.add({{delta("Half"), failure("guardrail")}});
    const engine::Question q{.question = "Q?", .query = "Q?", .hits = hits, .history = no_turns_, .k = 1};
    auto a = engine::AppleEngine(status(), false).answer(q, fitted_of(hits), {}, {});
    ASSERT_FALSE(a.ok());
    // The plain-text attempt's own failure is returned, with no third request.
    EXPECT_NE(a.error().apple_error()->get_if<apple::AppleError::Guardrail>(), nullptr);
    EXPECT_EQ(bridge_.requests("generate").size(), 2u);
}

TEST_F(AppleEngineTest, BridgeThatClosesEarlyIsAFailure) {
    const auto hits = hits_named({"alpha"});
    // Events end without "done" or "error": the call's channel closes.
    bridge_.add({{delta("Half")}});
    const engine::Question q{.question = "Q?", .query = "Q?", .hits = hits, .history = no_turns_, .k = 1};
    auto a = engine::AppleEngine(status(), false).answer(q, fitted_of(hits), {}, {});
    ASSERT_FALSE(a.ok());
    // When the stream ends early, the error's display equals the user message of an Other error
    // naming the closed bridge.
    EXPECT_EQ(a.error().display(), apple::AppleError(apple::AppleError::Other{"the Apple model bridge closed"}).user_message());
}

TEST_F(AppleEngineTest, StopEndsTheAnswerAndCancelsTheGeneration) {
    const auto hits = hits_named({"alpha"});
    struct Case {
        const char* name;
        bool plain;
    };
    for (const Case c : {Case{"structured", false}, Case{"plain text", true}}) {
        SCOPED_TRACE(c.name);
        if (c.plain) bridge_.add({{failure("decoding")}});
        // hold=true keeps the generation open after its events, so it never finishes without a
        // stop.
        bridge_.add({{delta("The plan"), delta(" is")}, /*hold=*/true});
        const engine::Question q{.question = "Q?", .query = "Q?", .hits = hits, .history = no_turns_, .k = 1};
        Recorder rec;
        std::atomic<bool> stop{false};
        // The stop comes once the held generation's text is on screen, however long that takes.
        std::thread stopper([&] {
            const auto give_up = std::chrono::steady_clock::now() + testing_support::kHang;
            for (;;) {
                std::string shown;
                for (const auto& e : rec.seen()) shown += e.text;
                if (shown.find("The plan is") != std::string::npos || std::chrono::steady_clock::now() > give_up) break;
                std::this_thread::sleep_for(5ms);
            }
            stop = true;
        });
        // The held generation never ends by itself: only the stop can end this answer.
        auto a = engine::AppleEngine(status(), false).answer(q, fitted_of(hits), rec.sink(), [&] { return stop.load(); });
        stopper.join();
        ASSERT_TRUE(a.ok()) << a.error().display();
        EXPECT_TRUE(a->stopped);
        EXPECT_EQ(a->text, "The plan is");
        // A stopped answer keeps only what streamed: no statistics, follow-ups, citations or
        // replacement.
        EXPECT_FALSE(a->stats.has_value());
        EXPECT_TRUE(a->followups.empty());
        EXPECT_TRUE(a->cited.empty());
        EXPECT_FALSE(a->replace);
        const auto gen = bridge_.requests("generate");
        const auto cancels = bridge_.requests("cancel");
        ASSERT_FALSE(cancels.empty());
        // The cancel names the last generation, which in the plain-text case is the plain-text
        // one, not the failed structured one.
        EXPECT_EQ(cancels.back()["id"], gen.back()["id"]);
    }
}

// complete is static and always uses the on-device model. It returns the done event's text rather
// than the deltas, with temperature 0, permissive guardrails and no passages.
TEST_F(AppleEngineTest, CompleteAsksTheOnDeviceModelAndCannotBeStopped) {
    bridge_.add({{delta("ignored"), done_text("The reply.")}});
    auto reply = engine::AppleEngine::complete("Be brief.", "Say it.", 120);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(*reply, "The reply.");
    const auto gen = bridge_.requests("generate");
    ASSERT_EQ(gen.size(), 1u);
    EXPECT_EQ(gen[0]["model"], "onDevice");
    EXPECT_EQ(gen[0]["mode"], "complete");
    EXPECT_EQ(gen[0]["instructions"], "Be brief.");
    EXPECT_EQ(gen[0]["prompt"], "Say it.");
    EXPECT_EQ(gen[0]["passageCount"], 0);
    EXPECT_EQ(gen[0]["maxTokens"], 120);
    EXPECT_EQ(gen[0]["temperature"], 0.0);
    EXPECT_EQ(gen[0]["permissive"], true);
    EXPECT_FALSE(gen[0].contains("reasoning"));

    bridge_.add({{failure("busy")}});
    auto failed = engine::AppleEngine::complete("Be brief.", "Say it.", 120);
    ASSERT_FALSE(failed.ok());
    // A failure here is returned rather than retried or replaced with plain text.
    EXPECT_NE(failed.error().apple_error()->get_if<apple::AppleError::Busy>(), nullptr);
}

TEST_F(AppleEngineTest, CondenseRewritesWithTheLastTurnOnly) {
    // Without earlier turns there is nothing to rewrite, and no request reaches the bridge.
    EXPECT_EQ(engine::AppleEngine::condense("And then?", {}), std::nullopt);
    EXPECT_EQ(bridge_.request_count(), 0u);

    const std::vector<rag::Turn> turns{{"Who hosts the party?", "Sam hosts it.", false},
                                       {"When is the party at Sam's?", "On Friday [1].", false}};
    bridge_.add({{done_text("Where is the party at Sam's on Friday?")}});
    const auto condensed = engine::AppleEngine::condense("And where?", turns);
    EXPECT_EQ(condensed, rag::parse_condensed("Where is the party at Sam's on Friday?", "And where?", turns));
    const auto gen = bridge_.requests("generate");
    ASSERT_EQ(gen.size(), 1u);
    // Only the last turn goes into the messages, even though two turns were given.
    const auto messages = rag::condense_messages({turns.back()}, "And where?");
    EXPECT_EQ(gen[0]["instructions"], messages[0].content);
    EXPECT_EQ(gen[0]["prompt"], messages[1].content);
    EXPECT_EQ(gen[0]["maxTokens"], 80);
    EXPECT_EQ(gen[0]["mode"], "complete");

    // A failed rewrite is no failure: the caller goes on without it.
    bridge_.add({{failure("unavailable")}});
    // The failure becomes nullopt, not an error.
    EXPECT_EQ(engine::AppleEngine::condense("And where?", turns), std::nullopt);
}

TEST_F(AppleEngineTest, InfoWritesTheStatisticsInOrder) {
    const auto hits = hits_named({"alpha", "bravo"});
    const engine::AppleEngine on_device(status(), false);
    // The keys come out in alphabetical order. With no status context, the context is the default
    // 4096, and a null usage argument stays null.
    const auto all = on_device.info(42, json(), engine::Fitted::all(hits), false);
    EXPECT_EQ(all.dump(),
              R"({"context":4096,"dropped":0,"duration_ms":42,"engine":"apple","label":"Apple on-device","passages":2,)"
              R"("plain_text":false,"prompt_tokens":null,"trimmed":0,"unreadable":0,"usage":null})");

    apple::Status s = status();
    s.pcc.context_size = 32000;
    engine::Fitted f;
    f.hits = hits_named({"alpha"});
    f.kept = f.hits;
    f.prompt_tokens = std::pair<std::uint64_t, std::uint64_t>{2000, 31400};
    f.trimmed = 1;
    f.dropped = 2;
    f.unreadable = 3;
    // With Private Cloud, the context comes from the status's Private Cloud size, and passages
    // counts the single hit rather than the dropped or unreadable ones.
    const auto pcc = engine::AppleEngine(s, true).info(7, json{{"inputTokens", 5}}, f, true);
    EXPECT_EQ(pcc.dump(),
              R"({"context":32000,"dropped":2,"duration_ms":7,"engine":"privateCloud","label":"Apple Private Cloud",)"
              R"("passages":1,"plain_text":true,"prompt_tokens":[2000,31400],"trimmed":1,"unreadable":3,)"
              R"("usage":{"inputTokens":5}})");
}

// The same answers through the real bridge, with the scripted framework layer under it.
TEST(AppleEngineThroughTheBridge, StructuredAnswerAndPlainTextFallback) {
    using quillet_ai::fake::Generation;
    // The three generations are used in order: a structured one in two snapshots, a decoding
    // failure, and a plain-text one.
    quillet_ai::fake::Script script;
    Generation structured;
    // Each snapshot is the whole text so far. The bridge sends only the difference, which gives
    // the two deltas checked below.
    structured.snapshots = {{json{{"text", "The bravo"}}},
                            {json{{"text", "The bravo plan is set."}, {"sourceIDs", {"2"}},
                                  {"followUps", {"Who is coming?", "Where do we meet?"}}}}};
    script.generations.push_back(structured);
    Generation undecodable;
    undecodable.error = quillet_ai::GenerationError{quillet_ai::GenerationError::Case::DecodingFailure, std::nullopt, "bad"};
    script.generations.push_back(undecodable);
    Generation plain;
    plain.snapshots = {{json("It is set.")}, {json("It is set.<<FOLLOWUPS>>\nWho is coming?")}};
    script.generations.push_back(plain);
    auto fake = std::make_shared<quillet_ai::fake::FakeFramework>(script);
    quillet_ai::install_framework(fake);

    const auto hits = hits_named({"alpha", "bravo"});
    const std::vector<rag::Turn> none;
    const engine::Question q{.question = "What is the plan?", .query = "What is the plan?", .hits = hits, .history = none, .k = 2};
    const engine::AppleEngine eng(status(), false);

    Recorder first;
    auto a = eng.answer(q, engine::Fitted::all(hits), first.sink(), [] { return false; });
    ASSERT_TRUE(a.ok()) << a.error().display();
    EXPECT_EQ(first.events, (std::vector<Recorded>{{Kind::Delta, "The bravo"}, {Kind::Delta, " plan is set."}}));
    EXPECT_EQ(a->text, "The bravo plan is set. [2]");
    EXPECT_EQ(a->cited, (std::vector<std::size_t>{2}));
    EXPECT_EQ(a->followups, (std::vector<std::string>{"Who is coming?", "Where do we meet?"}));
    EXPECT_EQ((*a->stats)["plain_text"], false);

    Recorder second;
    // The second answer gets the decoding failure, so it falls back to the third, plain-text
    // generation.
    auto b = eng.answer(q, engine::Fitted::all(hits), second.sink(), [] { return false; });
    ASSERT_TRUE(b.ok()) << b.error().display();
    EXPECT_EQ(second.events, (std::vector<Recorded>{{Kind::Replace, ""}, {Kind::Delta, "It is set."}}));
    EXPECT_EQ(b->text, "It is set.");
    EXPECT_EQ(b->followups, (std::vector<std::string>{"Who is coming?"}));
    EXPECT_EQ((*b->stats)["plain_text"], true);

    const auto calls = fake->calls();
    ASSERT_EQ(calls.size(), 3u);
    // The structured call uses default guardrails; the plain-text fallback uses the permissive
    // ones.
    EXPECT_EQ(calls[1].guardrails, quillet_ai::Guardrails::Default);
    EXPECT_EQ(calls[2].guardrails, quillet_ai::Guardrails::PermissiveContentTransformations);
    fake->release();
    // Clears the framework seam so later tests do not reach this fake.
    quillet_ai::install_framework(nullptr);
}

TEST(AppleEngineLabels, PrivateCloudFallbackNotices) {
    using E = apple::AppleError;
    const std::string unavailable = "Apple Private Cloud isn't available right now, so this was answered on this Mac.";
    struct Case {
        const char* name;
        error::Error failure;
        std::optional<std::string> notice;
    };
    // Failures that mean Private Cloud could not serve the request share one notice, while
    // context, quota and network each get their own. Content failures, cancellation, and errors
    // from outside the Apple engine get no notice.
    const Case cases[] = {
        {"unavailable", error::Error::apple(E::Unavailable{"systemNotReady"}), unavailable},
        {"rate limited", error::Error::apple(E::RateLimited{}), unavailable},
        {"service unavailable", error::Error::apple(E::ServiceUnavailable{"down"}), unavailable},
        {"busy", error::Error::apple(E::Busy{}), unavailable},
        {"other", error::Error::apple(E::Other{"the Apple model bridge closed"}), unavailable},
        {"context", error::Error::apple(E::ContextExceeded{}),
         "That was too much even for Apple Private Cloud, so this was answered on this Mac."},
        {"quota", error::Error::apple(E::Quota{1.0e9}),
         "Today's Apple Private Cloud limit is reached, so this was answered on this Mac."},
        {"network", error::Error::apple(E::Network{"offline"}),
         "Couldn't reach Apple Private Cloud, so this was answered on this Mac."},
        {"guardrail", error::Error::apple(E::Guardrail{}), std::nullopt},
        {"refusal", error::Error::apple(E::Refusal{}), std::nullopt},
        {"unsupported language", error::Error::apple(E::UnsupportedLanguage{}), std::nullopt},
        {"decoding", error::Error::apple(E::Decoding{}), std::nullopt},
        {"cancelled", error::Error::apple(E::Cancelled{}), std::nullopt},
        {"database", error::DbFailure{5, "database is locked"}, std::nullopt},
        {"other text", error::Error::other("Something else."), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(engine::private_cloud_fallback(c.failure), c.notice);
    }
    // The label depends only on the Private Cloud flag, even with an empty status.
    EXPECT_EQ(engine::AppleEngine(apple::Status{}, false).label(), "Apple on-device");
    EXPECT_EQ(engine::AppleEngine(apple::Status{}, true).label(), "Apple Private Cloud");
}

}  // namespace
