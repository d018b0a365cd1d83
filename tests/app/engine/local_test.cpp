// The local engine against the loopback llama-server fake: the events the sink receives, the
// answer's text and statistics, stops and failures.
#include "engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "engine/recorder.hpp"
#include "fakes/fake_llama.hpp"
#include "llm.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Kind = engine::TextEvent::Kind;
using engine_test::Recorded;
using engine_test::Recorder;
using engine_test::note;

// Builds one llama-server stream event, framed as an SSE `data:` line, with a null `finish_reason`
// and the given delta.
std::string chunk(const json& delta) {
    json event{{"choices", {{{"finish_reason", nullptr}, {"index", 0}, {"delta", delta}}}},
               {"object", "chat.completion.chunk"}};
    return "data: " + event.dump() + "\n\n";
}
// Builds the final stream event with `finish_reason` `stop`. The top-level `timings` object is
// added only when given; without it, the answer is expected to have no statistics.
std::string last_chunk(const std::optional<json>& timings) {
    json event{{"choices", {{{"finish_reason", "stop"}, {"index", 0}, {"delta", json::object()}}}},
               {"object", "chat.completion.chunk"}};
    if (timings) event["timings"] = *timings;
    return "data: " + event.dump() + "\n\n";
}

// `question()` takes a `think` flag, so one test can check that reasoning is turned on in the
// request.
class LocalEngineTest : public ::testing::Test {
protected:
    const std::vector<db::SearchHit> hits_{note("The ferry leaves at nine.")};
    const std::vector<rag::Turn> history_{{"Where do we go?", "To the island.", false}};
    engine::Question question(bool think = false) const {
        return {.question = "When does the ferry leave?", .query = "When does the ferry leave?", .hits = hits_,
                .history = history_, .k = 1, .think = think};
    }
};

TEST_F(LocalEngineTest, StreamsTextAndReasoningAndReturnsTheTimings) {
    fakes::FakeLlama server;  // reasoning, "Hello", " world.", timings
    // Both client addresses point at the same fake server.
    llm::LlmClient client(server.url(), server.url());
    const engine::LocalEngine eng(client);
    const auto q = question(true);
    const auto fitted = eng.fit(q);
    // For this single passage, fitting keeps everything, matching `Fitted::all`.
    EXPECT_EQ(fitted, engine::Fitted::all(hits_));

    Recorder rec;
    auto a = eng.answer(q, fitted, rec.sink(), [] { return false; });
    ASSERT_TRUE(a.ok()) << a.error().display();
    EXPECT_EQ(rec.seen(), (std::vector<Recorded>{{Kind::Thinking, "Thinking."}, {Kind::Delta, "Hello"}, {Kind::Delta, " world."}}));
    EXPECT_EQ(a->text, "Hello world.");
    EXPECT_TRUE(a->followups.empty());
    EXPECT_TRUE(a->cited.empty());
    EXPECT_FALSE(a->replace);
    EXPECT_FALSE(a->stopped);
    ASSERT_TRUE(a->stats.has_value());
    // The statistics must equal the server's timings exactly, with no extra engine or label keys,
    // unlike the cloud engine.
    EXPECT_EQ(*a->stats, (nlohmann::ordered_json{{"predicted_n", 5}, {"predicted_per_second", 42.5}, {"prompt_n", 12}}));

    // The prompt is the answer conversation without the follow-up rule.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const json body = json::parse(requests[0].body);
    json expected_messages = json::array();
    // The request's messages must match `rag::build_conversation` entry for entry, with the same
    // roles, contents and order.
    for (const auto& m : rag::build_conversation(q.question, q.query, hits_, history_)) {
        expected_messages.push_back({{"role", m.role}, {"content", m.content}});
    }
    EXPECT_EQ(body["messages"], expected_messages);
    // `think = true` must reach the server as `chat_template_kwargs.enable_thinking`.
    EXPECT_EQ(body["chat_template_kwargs"]["enable_thinking"], true);
    // The local prompt must not contain the follow-up marker rule, the opposite of the cloud
    // check.
    EXPECT_EQ(body["messages"][0]["content"].get<std::string>().find("<<FOLLOWUPS>>"), std::string::npos);
}

TEST_F(LocalEngineTest, StreamShapes) {
    struct Case {
        const char* name;
        std::vector<fakes::StreamStep> steps;
        std::vector<Recorded> events;
        std::string text;
        bool stats;
    };
    // An empty content piece still produces its own `Delta` event. A stream without a closing
    // chunk, ending on `[DONE]` alone, still succeeds. Reasoning that arrives after content
    // becomes a `Thinking` event and is never added to the text.
    const Case cases[] = {
        {"an empty content piece is sent too",
         {{chunk({{"content", "A"}})}, {chunk({{"content", ""}})}, {chunk({{"content", "B"}})}, {last_chunk(json{{"prompt_n", 3}})},
          {"data: [DONE]\n\n"}},
         {{Kind::Delta, "A"}, {Kind::Delta, ""}, {Kind::Delta, "B"}}, "AB", true},
        {"no timings: no statistics",
         {{chunk({{"content", "Only text."}})}, {last_chunk(std::nullopt)}, {"data: [DONE]\n\n"}},
         {{Kind::Delta, "Only text."}}, "Only text.", false},
        {"reasoning is never part of the answer",
         {{chunk({{"reasoning_content", "Let me see."}})}, {chunk({{"content", "Nine."}})},
          {chunk({{"reasoning_content", " Done."}})}, {"data: [DONE]\n\n"}},
         {{Kind::Thinking, "Let me see."}, {Kind::Delta, "Nine."}, {Kind::Thinking, " Done."}}, "Nine.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::FakeLlamaConfig config;
        config.stream = c.steps;
        fakes::FakeLlama server(config);
        llm::LlmClient client(server.url(), server.url());
        const engine::LocalEngine eng(client);
        Recorder rec;
        auto a = eng.answer(question(), eng.fit(question()), rec.sink(), [] { return false; });
        ASSERT_TRUE(a.ok()) << a.error().display();
        EXPECT_EQ(rec.seen(), c.events);
        EXPECT_EQ(a->text, c.text);
        EXPECT_EQ(a->stats.has_value(), c.stats);
        EXPECT_FALSE(a->stopped);
    }
}

// With `stream_silent`, the server never finishes, so a successful, stopped answer proves that the
// stop callback ended the stream.
TEST_F(LocalEngineTest, StopEndsASilentStream) {
    fakes::FakeLlamaConfig config;
    config.stream = {{chunk({{"content", "The ferry"}})}};
    config.stream_silent = true;
    fakes::FakeLlama server(config);
    llm::LlmClient client(server.url(), server.url());
    const engine::LocalEngine eng(client);

    Recorder rec;
    // The flag latches: once the first piece is seen, every later call keeps returning true.
    std::atomic<bool> stop{false};
    auto a = eng.answer(question(), eng.fit(question()), rec.sink(), [&] {
        // Stop once the first piece is on screen.
        if (!rec.seen().empty()) stop = true;
        return stop.load();
    });
    // An unnoticed stop would end at the stream's silence limit, as a failure: the outcome tells
    // the two apart, not how long it took.
    ASSERT_TRUE(a.ok()) << a.error().display();
    EXPECT_TRUE(a->stopped);
    EXPECT_EQ(a->text, "The ferry");
    // The closing chunk with timings never arrives, so the answer has no statistics.
    EXPECT_FALSE(a->stats.has_value());
}

TEST_F(LocalEngineTest, StopThatComesAsTheStreamEndsStillCounts) {
    fakes::FakeLlama server;
    llm::LlmClient client(server.url(), server.url());
    const engine::LocalEngine eng(client);
    Recorder rec;
    // True from the moment the last piece arrived: whether the stream notices it before its end
    // or not, the engine's final question reports it.
    auto a = eng.answer(question(), eng.fit(question()), rec.sink(), [&] {
        // The callback turns true only after the final delta " world." has been recorded.
        const auto seen = rec.seen();
        return !seen.empty() && seen.back().text == " world.";
    });
    ASSERT_TRUE(a.ok()) << a.error().display();
    // The answer is marked stopped even though the full text arrived.
    EXPECT_TRUE(a->stopped);
    EXPECT_EQ(a->text, "Hello world.");
}

TEST_F(LocalEngineTest, FailuresAreReturnedAndSentTextStaysSent) {
    struct Case {
        const char* name;
        fakes::FakeLlamaConfig config;
        std::vector<Recorded> events;
    };
    fakes::FakeLlamaConfig server_error;
    // A 500 status on the stream request fails before any event is sent.
    server_error.stream_status = 500;
    fakes::FakeLlamaConfig broken;
    broken.stream = {{chunk({{"content", "Half an"}})}};
    broken.stream_break_off = true;
    fakes::FakeLlamaConfig garbage;
    // A valid chunk followed by a line that is not JSON fails the answer, but the earlier delta
    // stays sent.
    garbage.stream = {{chunk({{"content", "Half"}})}, {"data: {not json\n\n"}};
    const Case cases[] = {
        {"status 500", server_error, {}},
        {"connection dropped", broken, {{Kind::Delta, "Half an"}}},
        {"a chunk that is not JSON", garbage, {{Kind::Delta, "Half"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::FakeLlama server(c.config);
        llm::LlmClient client(server.url(), server.url());
        const engine::LocalEngine eng(client);
        Recorder rec;
        auto a = eng.answer(question(), eng.fit(question()), rec.sink(), [] { return false; });
        EXPECT_FALSE(a.ok());
        EXPECT_EQ(rec.seen(), c.events);
    }
    // Nothing listening at all.
    llm::LlmClient nowhere("http://127.0.0.1:1", "http://127.0.0.1:1");
    // Passes a default-constructed sink and stop callback, since the request fails before either
    // would be used.
    auto a = engine::LocalEngine(nowhere).answer(question(), engine::Fitted::all(hits_), {}, {});
    ASSERT_FALSE(a.ok());
    EXPECT_TRUE(a.error().is(error::Kind::Http));
}

// `Fitted::all` on an empty list gives empty `hits` and `kept`, zero counts, `top_kept` true,
// `top_unreadable` false and no prompt token count.
TEST(EngineValues, FittedAllKeepsEveryPassage) {
    const std::vector<db::SearchHit> none;
    const auto empty = engine::Fitted::all(none);
    EXPECT_TRUE(empty.hits.empty());
    EXPECT_TRUE(empty.kept.empty());
    EXPECT_EQ(empty.trimmed, 0u);
    EXPECT_EQ(empty.dropped, 0u);
    EXPECT_EQ(empty.unreadable, 0u);
    EXPECT_TRUE(empty.top_kept);
    EXPECT_FALSE(empty.top_unreadable);
    EXPECT_FALSE(empty.prompt_tokens.has_value());

    const std::vector<db::SearchHit> two{note("One."), note("Two.")};
    const auto all = engine::Fitted::all(two);
    // With passages present, both `hits` and `kept` are the input list unchanged.
    EXPECT_EQ(all.hits, two);
    EXPECT_EQ(all.kept, two);

    llm::LlmClient client("http://127.0.0.1:1", "http://127.0.0.1:1");
    // The local engine's label is a fixed name that does not depend on the client's address.
    EXPECT_EQ(engine::LocalEngine(client).label(), "Quillet's model");
}

}  // namespace
