// The bridge's "status", "tokenCount" and "readable" ops across system versions, through the
// exported entry point.
#include <gtest/gtest.h>

#include "bridge/collector.hpp"

namespace {

using namespace bridge_test;
using nlohmann::json;
using quillet_ai::Availability;
using quillet_ai::OsVersion;
using quillet_ai::UnavailableReason;
using quillet_ai::fake::Script;
using quillet_ai::fake::schema_json;

class BridgeStatus : public FakeBridge {};

// Runs a bare status request and returns the last event it produced. If there are no events it
// returns a null json instead of calling back() on an empty vector, so a missing reply fails the
// comparison rather than crashing.
json status_event() {
    const auto events = run(json{{"op", "status"}});
    return events.empty() ? json() : events.back();
}

// Each case copies the fully set-up base script, changes only the system version and compares the
// whole status event. The expectations step up by version: below 26 both models are too old. On
// 26.1 on-device reports contextSize 4096 rather than the script's 8192, and has no schema counts.
// From 26.4 token counting and both schema counts appear. Only on 27 does Private Cloud become
// available, with quota, reasoning and its own context size.
TEST_F(BridgeStatus, FollowsTheSystemVersionGates) {
    const json too_old = {{"available", false}, {"reason", "osTooOld"}};
    Script base;
    base.context_size = 8192;
    base.answer_schema_tokens = 310;
    base.promise_schema_tokens = 275;
    base.pcc_reasoning = true;
    base.pcc_context_size = 32768;
    // In the 27.0 case the fourth value appears unchanged as resetDate, fraction included, next to
    // quotaReached false and approachingLimit true.
    base.quota = {false, true, true, 1767225600.5};

    struct Case {
        const char* name;
        OsVersion os;
        json on_device;
        json pcc;
    };
    const Case cases[] = {
        {"macOS 25", {25, 6, 1}, too_old, too_old},
        {"macOS 26.1", {26, 1, 0},
         {{"available", true}, {"contextSize", 4096}, {"tokenCounting", false}, {"supportsLocale", true}}, too_old},
        {"macOS 26.4", {26, 4, 0},
         {{"available", true}, {"contextSize", 8192}, {"tokenCounting", true}, {"answerSchemaTokens", 310},
          {"promiseSchemaTokens", 275}, {"supportsLocale", true}},
         too_old},
        {"macOS 27.0", {27, 0, 2},
         {{"available", true}, {"contextSize", 8192}, {"tokenCounting", true}, {"answerSchemaTokens", 310},
          {"promiseSchemaTokens", 275}, {"supportsLocale", true}},
         {{"available", true}, {"quotaReached", false}, {"approachingLimit", true}, {"resetDate", 1767225600.5},
          {"reasoning", true}, {"contextSize", 32768}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s = base;
        s.os = c.os;
        install(s);
        // The os field is whatever the version's own text() gives. built and sdk27 are true in
        // every case, whatever the version.
        const json expected = {{"type", "status"}, {"os", c.os.text()}, {"built", true}, {"sdk27", true},
                               {"onDevice", c.on_device}, {"pcc", c.pcc}};
        EXPECT_EQ(status_event(), expected);
    }
}

// Checks which schemas a status request hands to the fake for counting, and in what order. The
// schema token values given here only need to be set.
TEST_F(BridgeStatus, CountsTheSchemasTheGenerationsUse) {
    Script s;
    s.os = {26, 4, 0};
    s.answer_schema_tokens = 1;
    s.promise_schema_tokens = 2;
    auto& fake = install(s);
    // The returned event is ignored; only the schemas recorded by the fake matter.
    status_event();
    const auto counted = fake.counted_schemas();
    // Status counts exactly two schemas, so a schema counted twice or an extra one fails here.
    ASSERT_EQ(counted.size(), 2u);
    // The answer schema for 8 excerpts, then the promise schema with its fulfilled part.
    EXPECT_EQ(schema_json(counted[0])["properties"][1]["schema"]["items"]["choices"],
              json::array({"1", "2", "3", "4", "5", "6", "7", "8"}));
    // The second schema is checked by name and by its third property only; its first two
    // properties are not inspected.
    EXPECT_EQ(counted[1].name, "Extraction");
    ASSERT_EQ(counted[1].properties.size(), 3u);
    EXPECT_EQ(counted[1].properties[2].name, "fulfilled");
}

// Every case starts from a macOS 27.1 script where all sources succeed and applies one change. It
// then checks, for each key of both objects, that it is present unless the case lists it as
// missing. One failing source must drop only its own keys, never the whole object or the other
// model's keys.
TEST_F(BridgeStatus, FailingSourcesOnlyLeaveTheirKeysOut) {
    struct Case {
        const char* name;
        std::function<void(Script&)> change;
        std::vector<std::string> missing_on_device;
        std::vector<std::string> missing_pcc;
    };
    const Case cases[] = {
        {"answer schema not countable", [](Script& s) { s.answer_schema_tokens.reset(); }, {"answerSchemaTokens"}, {}},
        {"promise schema not countable", [](Script& s) { s.promise_schema_tokens.reset(); }, {"promiseSchemaTokens"}, {}},
        {"schemas rejected", [](Script& s) { s.schema_failure = quillet_ai::OtherError{"bad schema"}; },
         {"answerSchemaTokens", "promiseSchemaTokens"}, {}},
        {"private cloud context unreadable", [](Script& s) { s.pcc_context_size.reset(); }, {}, {"contextSize"}},
        {"quota not below the limit", [](Script& s) { s.quota = {true, false, true, std::nullopt}; }, {},
         {"approachingLimit", "resetDate"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        s.os = {27, 1, 0};
        s.answer_schema_tokens = 10;
        s.promise_schema_tokens = 20;
        s.pcc_context_size = 4096;
        s.quota = {false, true, false, 12.0};
        // Applied after the defaults so the change overrides them.
        c.change(s);
        install(s);
        const json event = status_event();
        for (const char* key : {"available", "contextSize", "tokenCounting", "answerSchemaTokens",
                                "promiseSchemaTokens", "supportsLocale"}) {
            // std::count compares each listed std::string with the const char* key, so the listed
            // names must match the key text exactly.
            const bool expect_missing = std::count(c.missing_on_device.begin(), c.missing_on_device.end(), key) > 0;
            EXPECT_EQ(event["onDevice"].contains(key), !expect_missing) << key;
        }
        // contextSize here is Private Cloud's own key. The on-device contextSize above is
        // unaffected by the pcc_context_size reset.
        for (const char* key : {"available", "quotaReached", "approachingLimit", "resetDate", "reasoning", "contextSize"}) {
            const bool expect_missing = std::count(c.missing_pcc.begin(), c.missing_pcc.end(), key) > 0;
            EXPECT_EQ(event["pcc"].contains(key), !expect_missing) << key;
        }
    }
}

// Maps each unavailable reason to its reported string, separately for each model. ModelNotReady
// reported for Private Cloud comes out as "unknown", just as Other does, so a reason is only named
// for the model it belongs to.
TEST_F(BridgeStatus, ReportsWhyAModelCannotBeUsed) {
    struct Case {
        const char* name;
        Availability on_device;
        Availability pcc;
        const char* on_device_reason;
        const char* pcc_reason;
    };
    const Case cases[] = {
        {"not eligible", Availability::no(UnavailableReason::DeviceNotEligible),
         Availability::no(UnavailableReason::DeviceNotEligible), "deviceNotEligible", "deviceNotEligible"},
        {"turned off / not ready", Availability::no(UnavailableReason::AppleIntelligenceNotEnabled),
         Availability::no(UnavailableReason::SystemNotReady), "appleIntelligenceNotEnabled", "systemNotReady"},
        {"model not ready / other", Availability::no(UnavailableReason::ModelNotReady),
         Availability::no(UnavailableReason::Other), "modelNotReady", "unknown"},
        {"other / a reason of the other model", Availability::no(UnavailableReason::Other),
         Availability::no(UnavailableReason::ModelNotReady), "unknown", "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        s.os = {27, 0, 0};
        s.on_device = c.on_device;
        s.pcc = c.pcc;
        // Set to false so the supportsLocale check below proves the value comes from the script
        // even while the model is unavailable.
        s.supports_locale = false;
        install(s);
        const json event = status_event();
        EXPECT_EQ(event["onDevice"]["available"], false);
        EXPECT_EQ(event["onDevice"]["reason"], c.on_device_reason);
        // An unavailable model still reports what it can.
        EXPECT_EQ(event["onDevice"]["contextSize"], 4096);
        EXPECT_EQ(event["onDevice"]["supportsLocale"], false);
        EXPECT_EQ(event["pcc"]["available"], false);
        EXPECT_EQ(event["pcc"]["reason"], c.pcc_reason);
        // Only the presence of these keys is checked, not their values.
        EXPECT_TRUE(event["pcc"].contains("quotaReached"));
        EXPECT_TRUE(event["pcc"].contains("reasoning"));
    }
}

// Token counts are null for every text before 26.4. From 26.4 a text known to the fake gets its
// count and any other text gets null. The counts array always has one entry per text, and an empty
// array when the request has no texts.
TEST_F(BridgeStatus, TokenCountsFromMacOS264Only) {
    struct Case {
        const char* name;
        OsVersion os;
        json texts;
        json counts;
    };
    const Case cases[] = {
        {"macOS 26.2", {26, 2, 0}, json::array({"alpha", "beta", "gamma"}), json::array({nullptr, nullptr, nullptr})},
        {"macOS 26.4", {26, 4, 0}, json::array({"alpha", "uncountable", "gamma"}), json::array({3, nullptr, 5})},
        {"macOS 26.4, no texts", {26, 4, 0}, nullptr, json::array()},
        {"macOS 25", {25, 0, 0}, json::array({"alpha"}), json::array({nullptr})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        s.os = c.os;
        s.token_counts = {{"alpha", 3}, {"gamma", 5}};
        install(s);
        json request = {{"op", "tokenCount"}};
        // The "no texts" case sends a request without the texts key at all, not an empty array.
        if (!c.texts.is_null()) request["texts"] = c.texts;
        const auto events = run(request);
        // The token count request must answer with exactly one counts event.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], (json{{"type", "counts"}, {"counts", c.counts}}));
    }
}

// Checks readability by comparing the language code of each text's dominant language with the
// model's supported languages. For the pcc list on 27: Hello (en) and こんにちは (ja) match, while
// Guten Tag (de-AT) and 你好 (zh-Hant) do not.
TEST_F(BridgeStatus, ReadabilityComparesLanguageCodes) {
    Script base;
    base.on_device_languages = {"en-US", "de", "zh-Hans", "xx-nocode"};
    base.without_code = {"xx-nocode"};
    base.pcc_languages = std::vector<std::string>{"ja", "en"};
    base.dominant_languages = {{"Hello", "en"}, {"Guten Tag", "de-AT"}, {"你好", "zh-Hant"}, {"こんにちは", "ja"},
                               {"unknown code", "xx-nocode"}};
    const json texts = json::array({"Hello", "Guten Tag", "你好", "こんにちは", "", "unknown code"});

    struct Case {
        const char* name;
        OsVersion os;
        std::optional<std::string> model;
        bool pcc_list_fails;
        json expected;
    };
    const Case cases[] = {
        {"before macOS 26 every text is readable", {25, 0, 0}, std::nullopt, false,
         json::array({true, true, true, true, true, true})},
        // Variants share their language code; no dominant language counts as readable; a
        // language without a code is compared by its identifier, which matches nothing.
        {"on-device list", {26, 0, 0}, std::nullopt, false, json::array({true, true, true, false, true, false})},
        {"pcc on macOS 26 uses the on-device list", {26, 0, 0}, "pcc", false,
         json::array({true, true, true, false, true, false})},
        {"pcc on macOS 27 uses its own list", {27, 0, 0}, "pcc", false,
         json::array({true, false, false, true, true, false})},
        {"pcc list failing falls back", {27, 0, 0}, "pcc", true, json::array({true, true, true, false, true, false})},
        {"another model name means on-device", {27, 0, 0}, "onDevice", false,
         json::array({true, true, true, false, true, false})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s = base;
        s.os = c.os;
        // Resetting pcc_languages makes the Private Cloud list unavailable. The expected answer is
        // then the same as the on-device list's.
        if (c.pcc_list_fails) s.pcc_languages.reset();
        install(s);
        json request = {{"op", "readable"}, {"texts", texts}};
        // The model key is only sent when the case names one. "onDevice" on 27 behaves like no
        // model at all.
        if (c.model) request["model"] = *c.model;
        const auto events = run(request);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], (json{{"type", "readable"}, {"readable", c.expected}}));
    }
    // A readable request without texts answers with an empty array.
    install(base);
    EXPECT_EQ(run(json{{"op", "readable"}})[0], (json{{"type", "readable"}, {"readable", json::array()}}));
}

}  // namespace
