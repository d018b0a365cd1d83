// The suggested action through the driver: the keyword gate, the model each engine reaches, the
// local road's exact request, the answer's cut, and replies that hold no action.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "clocks.hpp"
#include "cloud.hpp"
#include "fakes/fake_llama.hpp"
#include "fakes/fake_providers.hpp"
#include "privacy.hpp"
#include "support/command_driver.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "support/tz.hpp"

namespace {

using testing_support::CommandDriver;
using testing_support::CommandReply;

// Error replies are JSON strings. Quoting the expected sentence the same way lets them be compared
// as raw text.
std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

// Saturday 14 March 2026, 12:00 in Berlin.
constexpr std::int64_t kNow = 1'773'486'000;

// The fake clock at kNow and the Berlin zone fix the "Today is" line in the prompt. llama_ is
// declared before driver_, so options() can read its URL while driver_ is being built.
class Suggest : public ::testing::Test {
protected:
    testing_support::TempDir home_;
    testing_support::ScopedEnv home_env_{"HOME", home_.path().string()};
    testing_support::ScopedEnv tool_{"VANTEL_CLAUDE_BIN", "/nonexistent/claude"};
    testing_support::ScopedEnv cloud_only_{"VANTEL_CLOUD_ONLY", "0"};
    testing_support::ScopedTz tz_{"Europe/Berlin"};
    clocks::FakeClock clock_{kNow * 1000};
    clocks::ScopedOverride use_clock_{clock_};
    fakes::FakeLlama llama_;
    CommandDriver driver_{options()};

    CommandDriver::Options options() {
        CommandDriver::Options o;
        o.chat_url = llama_.url();
        return o;
    }
    // With an empty engine the field is left out entirely, so the command sees no engine rather
    // than an empty one.
    CommandReply suggest(const std::string& question, const std::string& answer, const std::string& engine = "") {
        nlohmann::json args{{"question", question}, {"answer", answer}};
        if (!engine.empty()) args["engine"] = engine;
        CommandReply r = driver_.call("suggest_action", args.dump());
        EXPECT_FALSE(r.timed_out);
        return r;
    }
};

// The question asks for nothing. Every engine, including none, answers null without sending a
// request to any model.
TEST_F(Suggest, AQuestionThatAsksNothingReachesNoModel) {
    for (const char* engine : {"", "apple", "cloud", "pcc"}) {
        SCOPED_TRACE(engine);
        const CommandReply r = suggest("what did Tamsin send?", "A photo.", engine);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.text, "null");
    }
    EXPECT_TRUE(llama_.chat_requests().empty());
}

TEST_F(Suggest, TheLocalRoadSendsTheExactRequest) {
    // 3,000 two-byte characters: the first 2,500 characters are sent.
    std::string answer;
    for (int i = 0; i < 3000; ++i) answer += "\u00e9";
    llama_.push_chat(fakes::ChatScript::text(R"({"kind": "reminder", "title": "Call Dovrin", "date": "2026-03-15", "time": null, "notes": null})"));
    // Even with engine "pcc", this request reaches the fake local chat server.
    const CommandReply r = suggest("remind me to call Dovrin tomorrow", answer, "pcc");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(nlohmann::json::parse(r.text).at("kind"), "reminder");

    const auto requests = llama_.chat_requests();
    ASSERT_EQ(requests.size(), 1u);
    const nlohmann::json& body = requests[0];
    // The local request is a single non-streamed completion at temperature 0. It is capped at 200
    // tokens, asks for a JSON object and turns thinking off.
    EXPECT_EQ(body.at("model"), "local");
    EXPECT_EQ(body.at("stream"), false);
    EXPECT_EQ(body.at("temperature"), 0.0);
    EXPECT_EQ(body.at("max_tokens"), 200);
    EXPECT_EQ(body.at("response_format"), (nlohmann::json{{"type", "json_object"}}));
    EXPECT_EQ(body.at("chat_template_kwargs"), (nlohmann::json{{"enable_thinking", false}}));
    ASSERT_EQ(body.at("messages").size(), 2u);
    EXPECT_EQ(body.at("messages")[0].at("role"), "system");
    const std::string prompt = body.at("messages")[0].at("content");
    EXPECT_TRUE(prompt.starts_with("Decide whether the user is asking their assistant to do one of these:\n0. Remind"));
    EXPECT_TRUE(prompt.ends_with("are not actions. Reply with JSON only."));
    // substr counts bytes. 5,000 bytes are the first 2,500 two-byte characters, so the cut falls
    // between characters.
    EXPECT_EQ(body.at("messages")[1].at("content"),
              "Today is Saturday 14 March 2026.\nThe user asked: remind me to call Dovrin tomorrow\nThe assistant "
              "answered: " + answer.substr(0, 5000));
}

// Two replies answer null: a "none" kind, and a body with an empty choices list. Both still reach
// the model, giving two requests.
TEST_F(Suggest, RepliesWithoutAnActionAnswerNull) {
    llama_.push_chat(fakes::ChatScript::text(R"({"kind": "none"})"));
    EXPECT_EQ(suggest("remind me to call Dovrin", "Sure.").text, "null");
    fakes::ChatScript no_choices;
    no_choices.body = R"({"choices": []})";
    llama_.push_chat(no_choices);
    EXPECT_EQ(suggest("remind me to call Dovrin", "Sure.").text, "null");
    EXPECT_EQ(llama_.chat_requests().size(), 2u);
}

TEST_F(Suggest, EachEngineReachesItsModel) {
    // No on-device model here: the Apple engines answer null, never an error.
    for (const char* engine : {"apple", "privateCloud"}) {
        SCOPED_TRACE(engine);
        const CommandReply r = suggest("remind me to call Dovrin", "Sure.", engine);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.text, "null");
    }
    // The cloud engine, or any engine on a cloud-only Mac, needs a connected cloud model.
    EXPECT_EQ(suggest("remind me to call Dovrin", "Sure.", "cloud").text,
              quoted("No cloud model is connected. Connect one in Settings."));
    // This override lasts until the end of the test and replaces the fixture's "0".
    testing_support::ScopedEnv cloud_only{"VANTEL_CLOUD_ONLY", "1"};
    EXPECT_EQ(suggest("remind me to call Dovrin", "Sure.").text,
              quoted("No cloud model is connected. Connect one in Settings."));
    EXPECT_TRUE(llama_.chat_requests().empty());
    // Nothing is logged on any road.
    EXPECT_FALSE(std::filesystem::exists(driver_.state().shared_log_file));
}

TEST_F(Suggest, WhileTheRulesAskFirstOnlyAQuestionChosenForTheCloudGoesThere) {
    fakes::FakeProviderConfig config;
    config.answer = R"({"kind": "reminder", "title": "Call Dovrin", "date": null, "time": null, "notes": null})";
    fakes::FakeProvider provider(fakes::ProviderApi::OpenAI, config);
    // The cloud settings change only in memory. The OpenAI endpoint is pointed at the fake
    // provider so cloud requests can be counted.
    driver_.state().change_cloud_in_memory([&](cloud::CloudSettings& s) {
        s.provider = cloud::Provider::OpenAI;
        s.api_key = "test-key";
        s.model = "gpt-test";
        driver_.state().cloud_endpoints.openai = provider.url() + "/v1";
    });
    // One local answer is queued, because only one case is expected to reach the local server.
    llama_.push_chat(fakes::ChatScript::text(config.answer));
    const struct Case {
        const char* name;
        bool confirm;
        const char* cloud_only;
        const char* engine;
        const char* reaches;  // "cloud", "local" or "" for no model and a null result
    } cases[] = {
        // Answered here (the matches were private) on a Mac with no other model: nothing.
        {"asks first, cloud-only, answered here", true, "1", "local", ""},
        {"asks first, cloud-only, no engine", true, "1", "", ""},
        // The route said "cloud": the user chose to share this question.
        {"asks first, cloud-only, shared", true, "1", "cloud", "cloud"},
        {"asks first, shared", true, "0", "cloud", "cloud"},
        {"asks first, answered here", true, "0", "local", "local"},
        {"never asks, cloud-only", false, "1", "local", "cloud"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        privacy::SharingRules rules;
        rules.confirm_before_sending = c.confirm;
        driver_.state().replace_sharing(rules);
        // Each case sets its own cloud-only value, and the value is restored when the iteration
        // ends.
        testing_support::ScopedEnv cloud_only{"VANTEL_CLOUD_ONLY", c.cloud_only};
        // Counts are taken before each call and compared as differences, so requests from earlier
        // cases do not count.
        const std::size_t cloud_before = provider.requests().size();
        const std::size_t local_before = llama_.chat_requests().size();
        const CommandReply r = suggest("remind me to call Dovrin", "Sure.", c.engine);
        ASSERT_TRUE(r.ok) << r.text;
        const std::string reaches = c.reaches;
        EXPECT_EQ(provider.requests().size() - cloud_before, reaches == "cloud" ? 1u : 0u);
        EXPECT_EQ(llama_.chat_requests().size() - local_before, reaches == "local" ? 1u : 0u);
        // An empty target means no model was reached and the reply is null. Otherwise the reminder
        // comes back from whichever model answered.
        if (reaches.empty()) {
            EXPECT_EQ(r.text, "null");
        } else {
            EXPECT_EQ(nlohmann::json::parse(r.text).at("kind"), "reminder");
        }
    }
}

}  // namespace
