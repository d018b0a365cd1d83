/*
 * Checks how AppleError turns a bridge error event into a typed error through from_event. Each
 * error gives two texts: debug(), naming the variant and its payload, and user_message(), the
 * sentence shown to the user. unavailable_text is checked separately for each unavailable reason.
 * One test builds an Other directly to check the sentence a closed bridge gives.
 */
#include "apple/apple_error.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using apple::AppleError;
using nlohmann::json;

// The kind must match exactly, case included. timeout, a differently cased kind and a non-text
// kind all fall to Other with the event's message, or with an empty one when the message is
// missing or the event is not an object. A numeric resetDate is kept as a double and a text one is
// dropped. A missing or non-text reason reads as "unknown". Network and ServiceUnavailable keep
// their message in debug but not in the sentence, and contextExceeded drops it.
TEST(AppleError, FromEvent) {
    struct Case {
        const char* name;
        json event;
        std::string debug;
        std::string sentence;
    };
    const Case cases[] = {
        {"quota with numeric reset", {{"kind", "quota"}, {"resetDate", 1767225600}, {"message", "x"}},
         "Quota(Some(1767225600.0))", "Today's Apple Private Cloud limit is reached."},
        {"rate limited with text reset", {{"kind", "rateLimited"}, {"resetDate", "soon"}}, "RateLimited(None)",
         "Apple's model is busy. Try again in a moment."},
        {"unavailable without reason", {{"kind", "unavailable"}}, "Unavailable(\"unknown\")",
         "Apple's model isn't available right now."},
        {"unavailable os too old", {{"kind", "unavailable"}, {"reason", "osTooOld"}}, "Unavailable(\"osTooOld\")",
         "Apple's built-in model needs macOS 26 or later."},
        {"unavailable reason not text", {{"kind", "unavailable"}, {"reason", 3}}, "Unavailable(\"unknown\")",
         "Apple's model isn't available right now."},
        {"timeout has no variant", {{"kind", "timeout"}, {"message", "took too long"}}, "Other(\"took too long\")",
         "Apple's model: took too long"},
        {"kind in other case", {{"kind", "Quota"}, {"message", "m"}}, "Other(\"m\")", "Apple's model: m"},
        {"no message", {{"kind", "whatever"}}, "Other(\"\")", "Apple's model: "},
        {"not an object", json::array({1, 2}), "Other(\"\")", "Apple's model: "},
        {"kind not text", {{"kind", 1}, {"message", "m"}}, "Other(\"m\")", "Apple's model: m"},
        {"network keeps message", {{"kind", "network"}, {"message", "offline"}}, "Network(\"offline\")",
         "Couldn't reach Apple Private Cloud. Check your connection."},
        {"service unavailable", {{"kind", "serviceUnavailable"}, {"message", "down"}},
         "ServiceUnavailable(\"down\")", "Apple Private Cloud isn't available right now."},
        {"context", {{"kind", "contextExceeded"}, {"message", "dropped"}}, "ContextExceeded",
         "That was too much for Apple's model to read at once."},
        {"guardrail", {{"kind", "guardrail"}}, "Guardrail", "Apple's model declined to answer this one."},
        {"refusal", {{"kind", "refusal"}}, "Refusal", "Apple's model declined to answer this one."},
        {"language", {{"kind", "unsupportedLanguage"}}, "UnsupportedLanguage",
         "Apple's model doesn't support this language yet."},
        {"busy", {{"kind", "busy"}}, "Busy", "Apple's model is busy with another request."},
        {"decoding", {{"kind", "decoding"}}, "Decoding", "Apple's model returned a reply Quillet couldn't read."},
        {"cancelled", {{"kind", "cancelled"}}, "Cancelled", "Stopped."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = AppleError::from_event(c.event);
        EXPECT_EQ(e.debug(), c.debug);
        EXPECT_EQ(e.user_message(), c.sentence);
    }
}

// A fractional reset time survives exactly; get_if yields the Quota payload here.
TEST(AppleError, QuotaKeepsResetTimeAsFloat) {
    auto e = AppleError::from_event({{"kind", "quota"}, {"resetDate", 12.25}});
    const auto* q = e.get_if<AppleError::Quota>();
    ASSERT_NE(q, nullptr);
    ASSERT_TRUE(q->reset_at.has_value());
    EXPECT_DOUBLE_EQ(*q->reset_at, 12.25);
}

// Reasons must match exactly: the empty text and a differently cased reason fall back to the same
// sentence as "unknown".
TEST(AppleError, UnavailableTexts) {
    const std::pair<const char*, const char*> cases[] = {
        {"osTooOld", "Apple's built-in model needs macOS 26 or later."},
        {"notBuilt", "This copy of Quillet was built without Apple's models."},
        {"modelNotReady", "Apple Intelligence is still getting ready on this Mac."},
        {"systemNotReady", "Apple Private Cloud isn't ready on this Mac yet."},
        {"deviceNotEligible", "This Mac can't run Apple Intelligence."},
        {"appleIntelligenceNotEnabled", "Apple Intelligence is turned off."},
        {"unknown", "Apple's model isn't available right now."},
        {"", "Apple's model isn't available right now."},
        {"OsTooOld", "Apple's model isn't available right now."},
    };
    for (const auto& [reason, sentence] : cases) {
        SCOPED_TRACE(reason);
        EXPECT_EQ(apple::unavailable_text(reason), sentence);
    }
}

TEST(AppleError, ClosedBridgeSentence) {
    // Other carries only a message, and user_message puts "Apple's model: " before it. The client
    // tests show this is the text given when the bridge closes without a final event.
    AppleError e = AppleError::Other{"the Apple model bridge closed"};
    EXPECT_EQ(e.user_message(), "Apple's model: the Apple model bridge closed");
}
