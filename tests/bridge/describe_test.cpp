// Every row of the bridge's error description, reached through a generation that fails with the
// framework's typed error.
#include <gtest/gtest.h>

#include "bridge/collector.hpp"

namespace {

using namespace bridge_test;
using nlohmann::json;
using quillet_ai::BridgeError;
using quillet_ai::Cancelled;
using quillet_ai::Failure;
using quillet_ai::GenerationError;
using quillet_ai::LanguageModelError;
using quillet_ai::OsVersion;
using quillet_ai::OtherError;
using quillet_ai::PrivateCloudError;
using quillet_ai::SystemModelError;
using quillet_ai::fake::Generation;
using quillet_ai::fake::Script;

// Each test installs a scripted framework through FakeBridge, which restores the original layer in
// TearDown.
class Describe : public FakeBridge {};

// Builds the expected error event and copies each key of extra over it, so rows can add reason,
// resetDate or figures; a key already present would be overwritten.
json error(const char* kind, const std::string& message, json extra = json::object()) {
    json e = {{"type", "error"}, {"kind", kind}, {"message", message}};
    // Iterator keys give the object's own keys, so an empty extra adds nothing.
    for (auto it = extra.begin(); it != extra.end(); ++it) e[it.key()] = it.value();
    return e;
}

TEST_F(Describe, EveryFailureBecomesItsErrorEvent) {
    // Rows with the private cloud, language model or system model errors run under v27; under v26
    // the same errors fall through to "other" with their localized message, as the last two rows
    // show.
    const OsVersion v26{26, 4, 0}, v27{27, 0, 0};
    using PC = PrivateCloudError::Case;
    using LM = LanguageModelError::Case;
    using GE = GenerationError::Case;
    // Fields are debug message, optional reset date and localized message. Network and
    // service-unavailable use the debug text, quota uses a fixed sentence and adds resetDate only
    // when one is given, and any other case uses the localized text.
    auto pcc = [](PC c, std::optional<double> reset = std::nullopt) {
        return PrivateCloudError{c, "pcc debug", reset, "pcc localized"};
    };
    // The two nullopt slots are the figures the context-exceeded row fills, giving contextSize and
    // tokenCount. Context exceeded, rate limited and guardrail use the debug text; refusal,
    // unsupported language, timeout and other use the localized text.
    auto lm = [](LM c, std::optional<double> reset = std::nullopt) {
        return LanguageModelError{c, std::nullopt, std::nullopt, reset, "lm debug", "lm localized"};
    };
    // With described false the error has no description, and the event then falls back to the
    // localized text, as the row without a description shows.
    auto ge = [](GE c, bool described = true) {
        return GenerationError{c, described ? std::optional<std::string>("ge described") : std::nullopt, "ge localized"};
    };
    // Assets unavailable from either the system model or a generation error adds this reason to
    // the unavailable event.
    const json not_ready = {{"reason", "modelNotReady"}};

    struct Case {
        const char* name;
        OsVersion os;
        Failure failure;
        json event;
    };
    // Concurrent requests become "busy" and decoding failures "decoding"; unsupported guides have
    // no kind of their own and become "other".
    const Case cases[] = {
        {"cancellation", v26, Cancelled{}, error("cancelled", "Stopped.")},
        {"bridge unavailable", v26, BridgeError::unavailable("osTooOld"),
         error("unavailable", "Apple's model isn't available.", {{"reason", "osTooOld"}})},
        {"bridge empty", v26, BridgeError::empty(), error("other", "Apple's model returned nothing.")},

        {"pcc network", v27, pcc(PC::NetworkFailure), error("network", "pcc debug")},
        {"pcc quota with reset", v27, pcc(PC::QuotaLimitReached, 1767225600.25),
         error("quota", "Today's Apple Private Cloud limit is reached.", {{"resetDate", 1767225600.25}})},
        {"pcc quota without reset", v27, pcc(PC::QuotaLimitReached),
         error("quota", "Today's Apple Private Cloud limit is reached.")},
        {"pcc service unavailable", v27, pcc(PC::ServiceUnavailable), error("serviceUnavailable", "pcc debug")},
        {"pcc other", v27, pcc(PC::Other), error("other", "pcc localized")},

        {"context exceeded with figures", v27,
         LanguageModelError{LM::ContextSizeExceeded, 4096, 5120, std::nullopt, "too long", "lm localized"},
         error("contextExceeded", "too long", {{"contextSize", 4096}, {"tokenCount", 5120}})},
        {"rate limited with reset", v27, lm(LM::RateLimited, 99.5), error("rateLimited", "lm debug", {{"resetDate", 99.5}})},
        {"rate limited without reset", v27, lm(LM::RateLimited), error("rateLimited", "lm debug")},
        {"guardrail", v27, lm(LM::GuardrailViolation), error("guardrail", "lm debug")},
        {"refusal", v27, lm(LM::Refusal), error("refusal", "lm localized")},
        {"unsupported language", v27, lm(LM::UnsupportedLanguageOrLocale), error("unsupportedLanguage", "lm localized")},
        {"timeout", v27, lm(LM::Timeout), error("timeout", "lm localized")},
        {"language model other", v27, lm(LM::Other), error("other", "lm localized")},

        {"assets unavailable", v27, SystemModelError{SystemModelError::Case::AssetsUnavailable, "sm localized"},
         error("unavailable", "sm localized", not_ready)},
        {"system model other goes on", v27, SystemModelError{SystemModelError::Case::Other, "sm localized"},
         error("other", "sm localized")},

        {"context window", v26, ge(GE::ExceededContextWindowSize), error("contextExceeded", "ge described")},
        {"generation assets", v26, ge(GE::AssetsUnavailable), error("unavailable", "ge described", not_ready)},
        {"generation guardrail", v26, ge(GE::GuardrailViolation), error("guardrail", "ge described")},
        {"unsupported guide", v26, ge(GE::UnsupportedGuide), error("other", "ge described")},
        {"generation language", v26, ge(GE::UnsupportedLanguageOrLocale), error("unsupportedLanguage", "ge described")},
        {"decoding", v26, ge(GE::DecodingFailure), error("decoding", "ge described")},
        {"generation rate limit", v26, ge(GE::RateLimited), error("rateLimited", "ge described")},
        {"concurrent requests", v26, ge(GE::ConcurrentRequests), error("busy", "ge described")},
        {"generation refusal", v26, ge(GE::Refusal), error("refusal", "ge described")},
        {"generation other", v26, ge(GE::Other), error("other", "ge described")},
        {"generation without a description", v27, ge(GE::Refusal, false), error("refusal", "ge localized")},

        {"anything else", v26, OtherError{"something broke"}, error("other", "something broke")},
        // On macOS 26 the newer error types do not exist: nothing matches them before the last step.
        {"language model error on macOS 26", v26,
         LanguageModelError{LM::ContextSizeExceeded, 4096, 5120, std::nullopt, "too long", "lm localized"},
         error("other", "lm localized")},
        {"pcc error on macOS 26", v26, pcc(PC::QuotaLimitReached, 5.0), error("other", "pcc localized")},
    };
    // Each row installs a fresh script whose one generation fails at once with the row's failure;
    // install keeps only the first previous layer, so TearDown still restores the original.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        s.os = c.os;
        Generation g;
        g.error = c.failure;
        s.generations.push_back(g);
        install(s);
        // Mode "text" makes the failure arrive through the stream.
        const auto events = run(json{{"op", "generate"}, {"mode", "text"}});
        // The generation has no snapshots, so the error is the only event.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], c.event);
    }
}

// The debug message of a service-unavailable error is passed on even when empty, not replaced by
// the localized "x".
TEST_F(Describe, AFrameworkMessageIsPassedOnUnchangedEvenWhenEmpty) {
    Script s;
    s.os = {27, 0, 0};
    Generation g;
    g.error = PrivateCloudError{PrivateCloudError::Case::ServiceUnavailable, "", std::nullopt, "x"};
    s.generations.push_back(g);
    install(s);
    // No mode given, so the failure reaches the bridge through the one-shot call instead of the
    // stream.
    EXPECT_EQ(run(json{{"op", "generate"}})[0], error("serviceUnavailable", ""));
}

}  // namespace
