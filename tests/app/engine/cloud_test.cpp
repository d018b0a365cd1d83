// The cloud engine against the loopback provider fakes and the fake Claude Code tool: the
// follow-up marker split across stream pieces, reasoning, stops, failures and statistics.
#include "engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud.hpp"
#include "engine/recorder.hpp"
#include "fakes/fake_providers.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::cloud_back_end;
using fakes::FakeProvider;
using fakes::FakeProviderConfig;
using fakes::ProviderApi;
using nlohmann::json;
using Kind = engine::TextEvent::Kind;
using engine_test::Recorded;
using engine_test::Recorder;
using engine_test::note;
using testing_support::ScopedEnv;

// Path to the fake Claude Code executable built beside the tests; the Claude Code test checks that
// it exists before pointing `VANTEL_CLAUDE_BIN` at it.
const fs::path kFakeTool = fs::path(QUILLET_BINARY_DIR) / "fake-claude" / "claude";

// Builds an OpenAI-style stream from plain text pieces: one content delta per piece, then a
// closing chunk, then the `[DONE]` sentinel. For example, `{"a", "b"}` gives four steps.
std::vector<fakes::StreamStep> openai_pieces(const std::vector<std::string>& pieces) {
    std::vector<fakes::StreamStep> steps;
    for (const auto& p : pieces) steps.push_back({FakeProvider::openai_delta({{"content", p}})});
    // The closing chunk has an empty delta and `finish_reason` `stop`, so it ends the answer
    // without adding a text event.
    steps.push_back({FakeProvider::data(json{{"object", "chat.completion.chunk"},
                                             {"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}}})});
    steps.push_back({"data: [DONE]\n\n"});
    return steps;
}

// Shared inputs: one passage and one earlier turn. `question()` builds a fresh `Question` on each
// call, with `k` set to 1.
class CloudEngineTest : public ::testing::Test {
protected:
    // The passage text is searched for in the request body sent to the provider, which proves the
    // passages reach the prompt.
    const std::vector<db::SearchHit> hits_{note("We take the ferry on Friday.")};
    // The earlier answer, "To the island.", is also searched for in the request body to prove the
    // history is sent.
    const std::vector<rag::Turn> history_{{"Where do we go?", "To the island.", false}};
    engine::Question question() const {
        return {.question = "When do we leave?", .query = "When do we leave for the island?", .hits = hits_,
                .history = history_, .k = 1};
    }
};

// The engine must hold back any text that could be the start of `<<FOLLOWUPS>>` until the next
// piece settles it. In the first case, "\n<<FOLLO" releases only "\n", and the next piece
// completes the marker, so its lines become follow-ups. In the third case, "<<" is held, then
// released together with "this>> tag." once it cannot be the marker. If the stream ends while text
// is held, as in the second case, that text is sent and kept.
TEST_F(CloudEngineTest, FollowupMarkerSplitAcrossPieces) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<Recorded> events;
        std::string text;
        std::vector<std::string> followups;
    };
    // The last case shows that a marker at the very start gives no events, empty text and only
    // follow-ups.
    const Case cases[] = {
        {"marker split in two",
         {"We leave on Friday.", "\n<<FOLLO", "WUPS>>\nWho is driving?\nWhat should I pack?"},
         {{Kind::Delta, "We leave on Friday."}, {Kind::Delta, "\n"}},
         "We leave on Friday.\n",
         {"Who is driving?", "What should I pack?"}},
        {"stream ends inside the marker",
         {"We leave on Friday. ", "Bring a coat. <<FOLL"},
         {{Kind::Delta, "We leave on Friday. "}, {Kind::Delta, "Bring a coat. "}, {Kind::Delta, "<<FOLL"}},
         "We leave on Friday. Bring a coat. <<FOLL",
         {}},
        {"a false start of the marker is released",
         {"Use <<", "this>> tag."},
         {{Kind::Delta, "Use "}, {Kind::Delta, "<<this>> tag."}},
         "Use <<this>> tag.",
         {}},
        {"marker in the first piece",
         {"<<FOLLOWUPS>>\nAnything else?"},
         {},
         "",
         {"Anything else?"}},
    };
    // Each case gets its own fake and back end, so no stream or request state carries over between
    // cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProviderConfig config;
        config.stream = openai_pieces(c.pieces);
        FakeProvider fake(ProviderApi::OpenAI, config);
        const cloud::Cloud backend = cloud_back_end(fake, cloud::Provider::OpenAI, "gpt-test");
        const engine::CloudEngine eng(backend);
        Recorder rec;
        // The stop callback always returns false, so only the stream's own end finishes the
        // answer.
        auto a = eng.answer(question(), eng.fit(question()), rec.sink(), [] { return false; });
        ASSERT_TRUE(a.ok()) << a.error().display();
        EXPECT_EQ(rec.seen(), c.events);
        EXPECT_EQ(a->text, c.text);
        EXPECT_EQ(a->followups, c.followups);
        // Cloud answers are expected to carry no citations, no replace flag and no stop.
        EXPECT_TRUE(a->cited.empty());
        EXPECT_FALSE(a->replace);
        EXPECT_FALSE(a->stopped);
    }
}

// Runs the same checks against each provider's default fake stream: reasoning, then "Hello" and "
// world.".
TEST_F(CloudEngineTest, SendsTheConversationWithTheFollowupRuleAndReportsTheBackEndsStatistics) {
    struct Case {
        const char* name;
        ProviderApi api;
        cloud::Provider provider;
    };
    const Case cases[] = {{"Anthropic", ProviderApi::Anthropic, cloud::Provider::Anthropic},
                          {"OpenAI", ProviderApi::OpenAI, cloud::Provider::OpenAI},
                          {"Gemini", ProviderApi::Gemini, cloud::Provider::Gemini}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProvider fake(c.api);  // reasoning, then "Hello world."
        const cloud::Cloud backend = cloud_back_end(fake, c.provider, "models/test-model");
        const engine::CloudEngine eng(backend);
        // The engine's label must be the back end's label, which also shows up in the statistics
        // below.
        EXPECT_EQ(eng.label(), backend.label());
        const auto q = question();
        const engine::Fitted fitted = eng.fit(q);
        // For the cloud engine, fitting keeps every passage, just as `Fitted::all` does.
        EXPECT_EQ(fitted, engine::Fitted::all(hits_));

        Recorder rec;
        auto a = eng.answer(q, fitted, rec.sink(), [] { return false; });
        ASSERT_TRUE(a.ok()) << a.error().display();
        // Reasoning arrives as a `Thinking` event before the answer deltas and stays out of the
        // text.
        EXPECT_EQ(rec.seen(), (std::vector<Recorded>{{Kind::Thinking, "Let me think."}, {Kind::Delta, "Hello"},
                                                     {Kind::Delta, " world."}}));
        EXPECT_EQ(a->text, "Hello world.");
        EXPECT_TRUE(a->followups.empty());
        ASSERT_TRUE(a->stats.has_value());
        std::vector<std::string> keys;
        // Only the key names and their order are checked; the duration changes from run to run, so
        // its value is not compared.
        for (const auto& [k, v] : a->stats->items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"duration_ms", "engine", "label"}));
        EXPECT_EQ((*a->stats)["engine"], "cloud");
        EXPECT_EQ((*a->stats)["label"], backend.label());

        // The prompt carries the follow-up rule and the earlier turn.
        const std::string body = fake.last().body;
        // Unlike the local engine, the cloud prompt must contain the follow-up marker rule.
        EXPECT_NE(body.find("<<FOLLOWUPS>>"), std::string::npos);
        EXPECT_NE(body.find("To the island."), std::string::npos);
        EXPECT_NE(body.find("We take the ferry on Friday."), std::string::npos);
    }
}

// The marker and both follow-ups arrive before the stop. The test expects a stopped answer to drop
// them and keep only the text before the marker.
TEST_F(CloudEngineTest, StopAfterTheFollowupsArrivedGivesNone) {
    FakeProviderConfig config;
    config.stream = {{FakeProvider::openai_delta({{"content", "We leave on Friday."}})},
                     {FakeProvider::openai_delta({{"content", "\n<<FOLLOWUPS>>\nWho is driving?\nWhat should I pack?\n"}})}};
    // With `stream_silent`, the fake keeps the stream open after its pieces instead of ending it,
    // so only the stop can finish the answer in time.
    config.stream_silent = true;
    FakeProvider fake(ProviderApi::OpenAI, config);
    const cloud::Cloud backend = cloud_back_end(fake, cloud::Provider::OpenAI, "gpt-test");
    const engine::CloudEngine eng(backend);

    Recorder rec;
    std::optional<std::chrono::steady_clock::time_point> first_seen;
    // Both pieces go out at once; the stop comes well after the second has arrived.
    auto a = eng.answer(question(), eng.fit(question()), rec.sink(), [&] {
        // The 500 ms clock starts at the first event, not at the call. This gives the second piece
        // time to arrive before the stop.
        if (rec.seen().empty()) return false;
        if (!first_seen) first_seen = std::chrono::steady_clock::now();
        return std::chrono::steady_clock::now() - *first_seen > 500ms;
    });
    // An unnoticed stop would end at the stream's silence limit, as a failure: the outcome tells
    // the two apart, not how long it took.
    ASSERT_TRUE(a.ok()) << a.error().display();
    EXPECT_TRUE(a->stopped);
    EXPECT_EQ(a->text, "We leave on Friday.\n");
    EXPECT_TRUE(a->followups.empty());
    // The marker piece adds only its leading "\n" as an event.
    EXPECT_EQ(rec.seen(), (std::vector<Recorded>{{Kind::Delta, "We leave on Friday."}, {Kind::Delta, "\n"}}));
}

TEST_F(CloudEngineTest, FailuresAreReturnedAndSentPiecesStaySent) {
    // `stream_break_off` cuts the connection after the single piece, so one delta has already been
    // sent when the failure happens.
    FakeProviderConfig broken;
    broken.stream = {{FakeProvider::openai_delta({{"content", "We leave"}})}};
    broken.stream_break_off = true;
    FakeProviderConfig refused;
    // A scripted 429 response with a provider error body rejects the request before any text is
    // streamed.
    refused.scripted.push_back({429, json{{"error", {{"message", "Rate limit reached"}}}}.dump()});
    struct Case {
        const char* name;
        FakeProviderConfig config;
        std::vector<Recorded> events;
    };
    const Case cases[] = {{"connection dropped", broken, {{Kind::Delta, "We leave"}}}, {"status 429", refused, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProvider fake(ProviderApi::OpenAI, c.config);
        const cloud::Cloud backend = cloud_back_end(fake, cloud::Provider::OpenAI, "gpt-test");
        Recorder rec;
        // Uses `Fitted::all` directly instead of `fit`, so the failure comes only from answering.
        auto a = engine::CloudEngine(backend).answer(question(), engine::Fitted::all(hits_), rec.sink(), [] { return false; });
        EXPECT_FALSE(a.ok());
        // Events sent before a failure are not taken back: the dropped connection keeps its "We
        // leave" event, and the 429 case has none.
        EXPECT_EQ(rec.seen(), c.events);
    }
}

// The Claude Code tool streams the answer in pieces of its own choosing.
TEST_F(CloudEngineTest, ClaudeCodeAnswerWithFollowups) {
    // Fails early with a build hint instead of failing later with a puzzling create or answer
    // error.
    ASSERT_TRUE(fs::is_regular_file(kFakeTool)) << "build the fake_claude target";
    testing_support::TempDir dir;
    // These variables direct `Cloud` to the fake tool and tell the tool which mode to run in and
    // what text to answer with.
    ScopedEnv bin{"VANTEL_CLAUDE_BIN", kFakeTool.string()};
    ScopedEnv mode{"FAKE_CLAUDE_MODE", "answer"};
    ScopedEnv text{"FAKE_CLAUDE_TEXT", "We leave on Friday.\n<<FOLLOWUPS>>\nWho is driving?\nWhat should I pack?"};
    ScopedEnv cwd{"FAKE_CLAUDE_CWD", std::nullopt};
    cloud::CloudSettings s;
    s.provider = cloud::Provider::ClaudeCode;
    // The Claude Code provider is created from settings and a sandbox folder inside the temporary
    // directory, not through the loopback fakes.
    auto made = cloud::Cloud::create(s, dir.path() / "claude-sandbox");
    ASSERT_TRUE(made.ok()) << made.error().display();
    const engine::CloudEngine eng(*made);

    Recorder rec;
    auto a = eng.answer(question(), eng.fit(question()), rec.sink(), [] { return false; });
    ASSERT_TRUE(a.ok()) << a.error().display();
    EXPECT_EQ(a->text, "We leave on Friday.\n");
    EXPECT_EQ(a->followups, (std::vector<std::string>{"Who is driving?", "What should I pack?"}));
    std::string shown;
    // Because the tool picks its own piece boundaries, the test joins the deltas and compares them
    // with the final text instead of comparing event lists.
    for (const auto& e : rec.seen()) {
        if (e.kind == Kind::Delta) shown += e.text;
    }
    EXPECT_EQ(shown, a->text);
    EXPECT_EQ((*a->stats)["label"], made->label());
}

}  // namespace
