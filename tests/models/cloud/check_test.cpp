// The sentences a provider's refusal turns into, row by row.
#include "cloud.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using cloud::Provider;

TEST(CloudCheck, SuccessfulRepliesPassUnchanged) {
    for (const long status : {200L, 201L, 204L, 299L}) {
        SCOPED_TRACE(status);
        const auto checked = cloud::check(http::Response{status, "body"}, Provider::OpenAI);
        ASSERT_TRUE(checked.ok());
        EXPECT_EQ(checked->status, status);
        EXPECT_EQ(checked->body, "body");
    }
}

TEST(CloudCheck, EveryStatusRowGivesItsSentence) {
    struct Case {
        const char* name;
        Provider provider;
        long status;
        std::string body;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"400 Interactions API model", Provider::Gemini, 400,
         R"({"error":{"message":"This model is only available through the Interactions API."}})",
         "This Gemini model can't be used for chat in Quillet. Pick another model in Settings. (This model is only "
         "available through the Interactions API.)"},
        {"400 not for generateContent, any case", Provider::Gemini, 400,
         R"([{"error":{"message":"models/x is NOT supported for generateContent."}}])",
         "This Gemini model can't be used for chat in Quillet. Pick another model in Settings. (models/x is NOT "
         "supported for generateContent.)"},
        {"400 'interactions api' in lower case is not the model row", Provider::Gemini, 400,
         R"({"error":{"message":"use the interactions api"}})",
         "Gemini error 400 Bad Request: use the interactions api"},
        {"400 API key in a listed Gemini error", Provider::Gemini, 400,
         R"([{"error":{"code":400,"message":"API Key not valid. Please pass a valid API key.","status":"INVALID_ARGUMENT"}}])",
         "Gemini rejected the key. Check it and try again. (API Key not valid. Please pass a valid API key.)"},
        {"400 otherwise", Provider::OpenAI, 400, R"({"error":{"message":"Unknown parameter: 'x'."}})",
         "OpenAI error 400 Bad Request: Unknown parameter: 'x'."},
        {"401", Provider::Anthropic, 401,
         R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
         "Claude rejected the sign-in or key. Reconnect it in Settings. (invalid x-api-key)"},
        {"403 with an error text", Provider::OpenAI, 403, R"({"error":"forbidden region"})",
         "OpenAI rejected the sign-in or key. Reconnect it in Settings. (forbidden region)"},
        {"402", Provider::Anthropic, 402, R"({"error":{"message":"Your credit balance is too low."}})",
         "Your Claude account is out of credit. (Your credit balance is too low.)"},
        {"404 model not for chat", Provider::Gemini, 404,
         R"({"error":{"message":"gemini-x is not supported for generateContent"}})",
         "This Gemini model can't be used for chat in Quillet. Pick another model in Settings. (gemini-x is not "
         "supported for generateContent)"},
        {"404 otherwise", Provider::OpenAI, 404, R"({"error":{"message":"The model `gpt-x` does not exist"}})",
         "OpenAI error 404 Not Found: The model `gpt-x` does not exist"},
        {"404 with API key words is not the key row", Provider::OpenAI, 404, R"({"error":{"message":"api key path"}})",
         "OpenAI error 404 Not Found: api key path"},
        {"429", Provider::Gemini, 429, R"([{"error":{"message":"Resource has been exhausted"}}])",
         "Gemini rate limit reached. Wait a moment, or switch to the local model. (Resource has been exhausted)"},
        {"500 plain text body", Provider::OpenAI, 500, "upstream exploded\n",
         "OpenAI error 500 Internal Server Error: upstream exploded\n"},
        {"529 has no standard phrase", Provider::Anthropic, 529,
         R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
         "Claude error 529 <unknown status code>: Overloaded"},
        {"503 empty body", Provider::ClaudeCode, 503, "", "Claude Code error 503 Service Unavailable: "},
        {"a JSON body without a message is shown whole", Provider::OpenAI, 418, R"({"error":{"code":1}})",
         "OpenAI error 418 I'm a teapot: {\"error\":{\"code\":1}}"},
        {"invalid UTF-8 is replaced", Provider::OpenAI, 502, "bad \xff gateway",
         "OpenAI error 502 Bad Gateway: bad \xef\xbf\xbd gateway"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked = cloud::check(http::Response{c.status, c.body}, c.provider);
        ASSERT_FALSE(checked.ok());
        EXPECT_TRUE(checked.error().is(error::Kind::Other));
        EXPECT_EQ(checked.error().display(), c.text);
    }
}

TEST(CloudCheck, ReasonPhrasesAreTheStandardOnes) {
    EXPECT_EQ(cloud::reason_phrase(200), "OK");
    EXPECT_EQ(cloud::reason_phrase(308), "Permanent Redirect");
    EXPECT_EQ(cloud::reason_phrase(413), "Payload Too Large");
    EXPECT_EQ(cloud::reason_phrase(451), "Unavailable For Legal Reasons");
    EXPECT_EQ(cloud::reason_phrase(511), "Network Authentication Required");
    for (const long unknown : {0L, 299L, 420L, 599L, 1000L}) {
        SCOPED_TRACE(unknown);
        EXPECT_EQ(cloud::reason_phrase(unknown), std::nullopt);
    }
}

}  // namespace
