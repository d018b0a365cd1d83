// Streamed answers from loopback stand-ins of the providers and from the fake Claude Code tool:
// pieces in order, the refusal notice, the statistics, stops, and the ways a stream goes wrong.
#include "claude.hpp"
#include "cloud.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_providers.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cloud::Provider;
using fakes::api_of;
using fakes::cloud_back_end;
using fakes::FakeProvider;
using fakes::FakeProviderConfig;
using fakes::ProviderApi;
using fakes::StreamStep;
using llm::ChatMessage;
using nlohmann::json;
using testing_support::ScopedEnv;

const fs::path kFakeTool = fs::path(QUILLET_BINARY_DIR) / "fake-claude" / "claude";
const std::string kRefusal = "\n\nClaude declined to answer this one. Try rephrasing, or switch to the local model.";

// What the callbacks saw, in order: "text:…" and "think:…". Thread-safe.
struct Seen {
    std::mutex mu;
    std::vector<std::string> events;

    llm::TextHandler text() {
        return [this](std::string_view t) { add("text:" + std::string(t)); };
    }
    llm::TextHandler reasoning() {
        return [this](std::string_view t) { add("think:" + std::string(t)); };
    }
    void add(std::string e) {
        std::lock_guard lock(mu);
        events.push_back(std::move(e));
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mu);
        return events;
    }
};

const std::vector<ChatMessage> kMessages = {ChatMessage::system("Rules"), ChatMessage::user("Question?")};

TEST(CloudStream, ProvidersStreamTextAndReasoningWithStatistics) {
    struct Case {
        const char* name;
        Provider provider;
        std::string max_key;
        int max_tokens;
        std::string label;
    };
    const std::vector<Case> cases = {
        {"Anthropic", Provider::Anthropic, "max_tokens", 16000, "Claude \u00b7 m-1"},
        {"OpenAI", Provider::OpenAI, "max_completion_tokens", 4000, "OpenAI \u00b7 m-1"},
        {"Gemini", Provider::Gemini, "max_tokens", 4000, "Gemini \u00b7 m-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProvider fake(api_of(c.provider));
        Seen seen;
        const auto end = cloud_back_end(fake, c.provider, "m-1").stream(kMessages, seen.text(), seen.reasoning(), [] { return false; });
        ASSERT_TRUE(end.ok()) << end.error().display();
        std::vector<std::string> expected = {"think:Let me think.", "text:Hello", "text: world."};
        if (c.provider != Provider::Anthropic) expected.insert(expected.begin(), "text:");  // the role chunk's ""
        EXPECT_EQ(seen.all(), expected);
        EXPECT_FALSE(end->stopped);
        ASSERT_EQ(end->stats.size(), 3u);
        auto it = end->stats.begin();
        EXPECT_EQ(it.key(), "duration_ms");
        EXPECT_TRUE(it.value().is_number_integer());
        EXPECT_GE(it.value().get<long>(), 0);
        EXPECT_EQ((++it).key(), "engine");
        EXPECT_EQ(end->stats["engine"], "cloud");
        EXPECT_EQ((++it).key(), "label");
        EXPECT_EQ(end->stats["label"], c.label);

        const json body = fake.last().json();
        EXPECT_EQ(body["stream"], true);
        EXPECT_EQ(body[c.max_key], c.max_tokens);
        EXPECT_FALSE(body.contains("response_format"));
    }
}

TEST(CloudStream, EventsAreReadAcrossChunksAndLineEndings) {
    // One event cut in the middle of its line, sent as two chunks some time apart.
    const std::string split = FakeProvider::openai_delta({{"content", "split piece"}});
    const std::string crlf = "data: " + json{{"choices", {{{"delta", {{"content", " crlf"}}}}}}}.dump() + "\r\n\r\n";
    FakeProviderConfig config;
    config.stream = {
        {": keep-alive comment\r\n\r\n"},
        {"event: message\r\n"},
        {split.substr(0, 17)},
        {split.substr(17), 30ms},
        {crlf},
        {"data:   [DONE]  \r\n\r\n"},
        // A last line without its line feed is never handed on.
        {"data: {\"choices\":[{\"delta\":{\"content\":\"unfinished\"}}]}"},
    };
    FakeProvider fake(ProviderApi::OpenAI, config);
    Seen seen;
    const auto end = cloud_back_end(fake, Provider::OpenAI, "m-1").stream(kMessages, seen.text(), seen.reasoning(), {});
    ASSERT_TRUE(end.ok()) << end.error().display();
    EXPECT_EQ(seen.all(), (std::vector<std::string>{"text:split piece", "text: crlf"}));
}

TEST(CloudStream, SpecialEventsOfEachProvider) {
    struct Case {
        const char* name;
        Provider provider;
        std::vector<StreamStep> steps;
        std::vector<std::string> seen;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"Anthropic refusal becomes the notice",
         Provider::Anthropic,
         {{FakeProvider::anthropic_delta("text_delta", "text", "I")},
          {FakeProvider::event("message_delta", {{"type", "message_delta"}, {"delta", {{"stop_reason", "refusal"}}}})},
          {FakeProvider::event("message_stop", {{"type", "message_stop"}})}},
         {"text:I", "text:" + kRefusal},
         std::nullopt},
        {"Anthropic deltas without text give empty pieces; other deltas are ignored",
         Provider::Anthropic,
         {{FakeProvider::event("content_block_delta",
                               {{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", 5}}}})},
          {FakeProvider::event("content_block_delta",
                               {{"type", "content_block_delta"}, {"delta", {{"type", "thinking_delta"}}}})},
          {FakeProvider::event("content_block_delta", {{"type", "content_block_delta"},
                                                       {"delta", {{"type", "signature_delta"}, {"signature", "x"}}}})}},
         {"text:", "think:"},
         std::nullopt},
        {"Anthropic error event after a piece",
         Provider::Anthropic,
         {{FakeProvider::anthropic_delta("text_delta", "text", "Par")},
          {FakeProvider::event("error", {{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}}) +
           FakeProvider::anthropic_delta("text_delta", "text", "never")}},
         {"text:Par"},
         "Claude: Overloaded"},
        {"Anthropic error event without a message",
         Provider::Anthropic,
         {{FakeProvider::event("error", {{"type", "error"}})}},
         {},
         "Claude: stream error"},
        {"OpenAI error event",
         Provider::OpenAI,
         {{FakeProvider::openai_delta({{"content", "Hi"}})}, {FakeProvider::data({{"error", {{"message", "boom"}}}})}},
         {"text:Hi"},
         "OpenAI: boom"},
        {"Gemini error event without a message",
         Provider::Gemini,
         {{FakeProvider::data({{"error", "quota"}})}},
         {},
         "Gemini: stream error"},
        {"Gemini reasoning before text in one delta; 'reasoning' wins over 'reasoning_content'",
         Provider::Gemini,
         {{FakeProvider::openai_delta({{"content", "Answer"}, {"reasoning_content", "Why"}})},
          {FakeProvider::openai_delta({{"reasoning", "first"}, {"reasoning_content", "second"}})}},
         {"think:Why", "text:Answer", "think:first"},
         std::nullopt},
        {"a payload that is not JSON ends the stream after earlier pieces",
         Provider::OpenAI,
         {{FakeProvider::openai_delta({{"content", "Before"}})}, {"data: {not json\n\n"}},
         {"text:Before"},
         "bad stream chunk: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProviderConfig config;
        config.stream = c.steps;
        FakeProvider fake(api_of(c.provider), config);
        Seen seen;
        const auto end = cloud_back_end(fake, c.provider, "m-1").stream(kMessages, seen.text(), seen.reasoning(), {});
        EXPECT_EQ(seen.all(), c.seen);
        if (c.error) {
            ASSERT_FALSE(end.ok());
            EXPECT_TRUE(end.error().is(error::Kind::Other));
            EXPECT_EQ(end.error().display().substr(0, c.error->size()), *c.error) << end.error().display();
        } else {
            ASSERT_TRUE(end.ok()) << end.error().display();
            EXPECT_FALSE(end->stopped);
        }
    }
}

TEST(CloudStream, RefusedAndBrokenStreams) {
    {
        SCOPED_TRACE("a refused request gives the refusal sentence");
        FakeProviderConfig config;
        config.scripted.push_back({429, R"({"type":"error","error":{"type":"rate_limit_error","message":"Slow down"}})"});
        FakeProvider fake(ProviderApi::Anthropic, config);
        Seen seen;
        const auto end = cloud_back_end(fake, Provider::Anthropic, "m-1").stream(kMessages, seen.text(), seen.reasoning(), {});
        ASSERT_FALSE(end.ok());
        EXPECT_EQ(end.error().display(),
                  "Claude rate limit reached. Wait a moment, or switch to the local model. (Slow down)");
        EXPECT_TRUE(seen.all().empty());
    }
    {
        SCOPED_TRACE("a wrong key is refused as the provider refuses it");
        FakeProvider fake(ProviderApi::OpenAI);
        cloud::CloudSettings s;
        s.provider = Provider::OpenAI;
        s.api_key = "wrong";
        s.model = "o";
        auto made = cloud::Cloud::create(s, "/nonexistent", {"", "", fake.url() + "/v1"});
        ASSERT_TRUE(made.ok());
        const auto end = made->stream(kMessages, {}, {}, {});
        ASSERT_FALSE(end.ok());
        EXPECT_EQ(end.error().display().rfind("OpenAI rejected the sign-in or key. Reconnect it in Settings. (", 0), 0u);
    }
    {
        SCOPED_TRACE("a cut connection is a network error after the pieces before it");
        FakeProviderConfig config;
        config.stream = {{FakeProvider::openai_delta({{"content", "Half"}})}};
        config.stream_break_off = true;
        FakeProvider fake(ProviderApi::Gemini, config);
        Seen seen;
        const auto end = cloud_back_end(fake, Provider::Gemini, "m-1").stream(kMessages, seen.text(), seen.reasoning(), {});
        ASSERT_FALSE(end.ok());
        EXPECT_TRUE(end.error().is(error::Kind::Http)) << end.error().display();
        EXPECT_EQ(seen.all(), std::vector<std::string>{"text:Half"});
    }
}

TEST(CloudStream, StopBeforeTheFirstChunkEndsAtOnce) {
    FakeProviderConfig config;
    config.stream_silent = true;
    FakeProvider fake(ProviderApi::Anthropic, config);
    Seen seen;
    const auto end = cloud_back_end(fake, Provider::Anthropic, "m-1").stream(kMessages, seen.text(), seen.reasoning(), [] { return true; });
    ASSERT_TRUE(end.ok()) << end.error().display();
    EXPECT_TRUE(end->stopped);
    EXPECT_EQ(end->stats["engine"], "cloud");
    EXPECT_TRUE(seen.all().empty());
}

TEST(CloudStream, StopIsNoticedWhileTheProviderIsSilent) {
    FakeProviderConfig config;
    config.stream = {{FakeProvider::openai_delta({{"content", "Thinking"}})}};
    config.stream_silent = true;
    FakeProvider fake(ProviderApi::OpenAI, config);

    std::atomic<bool> first_piece{false};
    std::atomic<bool> cancelled{false};
    std::thread canceller([&] {
        while (!first_piece) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(100ms);  // well into the silence
        cancelled = true;
    });
    const auto end = cloud_back_end(fake, Provider::OpenAI, "m-1")
                         .stream(kMessages, [&](std::string_view t) { if (!t.empty()) first_piece = true; }, {},
                                 [&] { return cancelled.load(); });
    canceller.join();
    // Unstopped, the stream would end after two minutes without a byte, as a failure: the
    // outcome tells the two apart, not how long it took.
    ASSERT_TRUE(end.ok()) << end.error().display();
    EXPECT_TRUE(end->stopped);
}

TEST(CloudStream, StopEndsTheWaitForAProviderThatHasNotAnsweredYet) {
    for (const auto api : {ProviderApi::Anthropic, ProviderApi::OpenAI}) {
        SCOPED_TRACE(api == ProviderApi::Anthropic ? "Anthropic" : "OpenAI");
        FakeProviderConfig config;
        // Past the hang guard below: an unnoticed stop would wait for these headers (or fail at
        // the stream's silence limit).
        config.stream_headers_after = 2 * testing_support::kHang;
        FakeProvider fake(api, config);
        Seen seen;
        const auto started = std::chrono::steady_clock::now();
        const auto provider = api == ProviderApi::Anthropic ? Provider::Anthropic : Provider::OpenAI;
        const auto end = cloud_back_end(fake, provider, "m-1")
                             .stream(kMessages, seen.text(), seen.reasoning(),
                                     [&] { return std::chrono::steady_clock::now() - started > 100ms; });
        const auto waited = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(end.ok()) << end.error().display();
        EXPECT_TRUE(end->stopped);
        EXPECT_TRUE(seen.all().empty());
        EXPECT_LT(waited, testing_support::kHang);
    }
}

// The Claude Code back-end streams through the fake tool.
class ClaudeCodeStream : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(fs::is_regular_file(kFakeTool)) << "build the fake_claude target"; }

    cloud::Cloud tool_back_end() {
        cloud::CloudSettings s;
        s.provider = Provider::ClaudeCode;
        s.model = "sonnet";
        auto made = cloud::Cloud::create(s, dir_ / "claude-sandbox");
        EXPECT_TRUE(made.ok());
        return std::move(made).value();
    }

    testing_support::TempDir dir_;
    ScopedEnv bin_{"VANTEL_CLAUDE_BIN", kFakeTool.string()};
    ScopedEnv cwd_{"FAKE_CLAUDE_CWD", std::nullopt};
    ScopedEnv sleep_{"FAKE_CLAUDE_SLEEP_MS", std::nullopt};
};

TEST_F(ClaudeCodeStream, PiecesAndThePromptOfTheConversation) {
    ScopedEnv mode("FAKE_CLAUDE_MODE", "echo");
    const std::vector<ChatMessage> messages = {ChatMessage::system("Sys"), ChatMessage::user("Earlier"),
                                               ChatMessage::assistant("Reply"), ChatMessage::user("Now?")};
    Seen seen;
    std::string text;
    const auto end = tool_back_end().stream(
        messages, [&](std::string_view t) { text += t; }, seen.reasoning(), [] { return false; });
    ASSERT_TRUE(end.ok()) << end.error().display();
    EXPECT_FALSE(end->stopped);
    EXPECT_EQ(end->stats["label"], "Claude Code \u00b7 sonnet");
    EXPECT_EQ(seen.all(), std::vector<std::string>{"think:Let me think."});
    const json echoed = json::parse(text);
    EXPECT_EQ(echoed["model"], "sonnet");
    EXPECT_EQ(echoed["system"].get<std::string>().find("Sys"), std::string::npos);
    EXPECT_EQ(echoed["prompt"], claude::stdin_message("Sys", "Earlier in this conversation:\n\nUser: Earlier\n\n"
                                                             "Assistant: Reply\n\n---\n\nNow?"));
}

TEST_F(ClaudeCodeStream, StopEndsTheToolRun) {
    ScopedEnv mode("FAKE_CLAUDE_MODE", "sleep");
    std::atomic<bool> started{false};
    const auto end = tool_back_end().stream(
        kMessages, [&](std::string_view) { started = true; }, {}, [&] { return started.load(); });
    ASSERT_TRUE(end.ok()) << end.error().display();
    EXPECT_TRUE(end->stopped);
}

TEST_F(ClaudeCodeStream, ToolFailuresAreItsSentences) {
    ScopedEnv mode("FAKE_CLAUDE_MODE", "error");
    ScopedEnv text("FAKE_CLAUDE_TEXT", "Invalid API key · Please run /login");
    const auto end = tool_back_end().stream(kMessages, {}, {}, {});
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().display().rfind("Claude isn't signed in.", 0), 0u) << end.error().display();
}

}  // namespace
