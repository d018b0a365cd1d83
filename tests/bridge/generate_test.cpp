// The bridge's "generate" op: streamed snapshots as deltas and replacements, the answer and
// promise schemas, sessions and options, and the final "done" with its usage.
#include <gtest/gtest.h>

#include "bridge/collector.hpp"
#include "support/waits.hpp"

namespace {

using namespace bridge_test;
using nlohmann::json;
using quillet_ai::Availability;
using quillet_ai::Guardrails;
using quillet_ai::OsVersion;
using quillet_ai::ReasoningLevel;
using quillet_ai::UnavailableReason;
using quillet_ai::fake::Generation;
using quillet_ai::fake::Script;
using quillet_ai::fake::Step;
using quillet_ai::fake::schema_json;

// Each test installs a scripted framework through FakeBridge, which restores the original layer in
// TearDown.
class Generate : public FakeBridge {};

json delta(const std::string& t) { return {{"type", "delta"}, {"text", t}}; }
json replace(const std::string& t) { return {{"type", "replace"}, {"text", t}}; }

// The events before the final one.
std::vector<json> streamed(std::vector<json> events) {
    if (!events.empty()) events.pop_back();
    return events;
}

// Each snapshot is compared with the text sent so far: an extension sends only the added part as a
// delta, an equal snapshot sends nothing, anything else is a replace with the whole text.
// Extension is judged by grapheme: "cafe" then "caf" plus e with combining acute grows in bytes
// but changes the last cluster, so it is a replace; adding "s" after a complete cluster is a
// delta.
TEST_F(Generate, SnapshotsBecomeDeltasOrReplacements) {
    struct Case {
        const char* name;
        std::vector<std::string> snapshots;
        std::vector<json> events;
    };
    const std::string e_acute = "e\xCC\x81";                        // e + combining acute
    const std::string woman = "\xF0\x9F\x91\xA9";                   // 👩
    const std::string technologist = woman + "\xE2\x80\x8D\xF0\x9F\x92\xBB";  // 👩‍💻
    // The joined-emoji row extends the woman's bytes but turns her into part of one larger
    // cluster, so it too is a replace.
    const Case cases[] = {
        {"growing text", {"The", "The cat", "The cat sat."}, {delta("The"), delta(" cat"), delta(" sat.")}},
        {"equal snapshots send nothing", {"Same", "Same", "Same more"}, {delta("Same"), delta(" more")}},
        {"rewritten words replace, then grow again", {"I think", "We know", "We know it"},
         {delta("I think"), replace("We know"), delta(" it")}},
        {"shrinking text replaces", {"Longer", "Long"}, {delta("Longer"), replace("Long")}},
        {"a combining mark is not split off", {"caf" "e", "caf" + e_acute}, {delta("cafe"), replace("caf" + e_acute)}},
        {"a joined emoji is not split", {woman, technologist}, {delta(woman), replace(technologist)}},
        {"a whole new character after a cluster", {"caf" + e_acute, "caf" + e_acute + "s"},
         {delta("caf" + e_acute), delta("s")}},
        {"empty snapshots send nothing", {"", ""}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        s.generations.push_back(text_stream(c.snapshots));
        install(s);
        const auto events = run(json{{"op", "generate"}, {"mode", "text"}});
        EXPECT_EQ(streamed(events), c.events);
        // The final text is everything sent so far.
        EXPECT_EQ(events.back()["text"], c.snapshots.back());
    }
}

TEST_F(Generate, AnswerModeStreamsTheTextFieldAndEndsWithTheWholeStructure) {
    Script s;
    Generation g;
    // Partial structures: an empty object and one without text send nothing; the text field then
    // streams like plain text.
    g.snapshots = {{json::object()},
                   {json{{"sourceIDs", json::array()}}},
                   {json{{"text", "Paris"}}},
                   {json{{"text", "Paris is the capital [1]."}, {"sourceIDs", {"1"}}}},
                   {json{{"text", "Paris is the capital [1]."}, {"sourceIDs", {"1"}}, {"followUps", {"a", "b", "c"}}}}};
    s.generations.push_back(g);
    auto& fake = install(s);

    const auto events = run(json{{"op", "generate"}, {"mode", "answer"}, {"prompt", "Capital?"}, {"passageCount", 2}});
    // No event until the text is present; then the first is a delta with the whole text so far.
    EXPECT_EQ(streamed(events), (std::vector<json>{delta("Paris"), delta(" is the capital [1].")}));
    // The done event carries the whole final structure serialized as a JSON string in "json", with
    // no "text" key.
    const json done = events.back();
    EXPECT_EQ(done["type"], "done");
    EXPECT_EQ(json::parse(done["json"].get<std::string>()),
              (json{{"text", "Paris is the capital [1]."}, {"sourceIDs", {"1"}}, {"followUps", {"a", "b", "c"}}}));
    EXPECT_FALSE(done.contains("text"));

    // Answer mode makes one "stream" call, asks for the schema in the prompt, and without
    // reasoning sends no context options.
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, "stream");
    EXPECT_EQ(calls[0].request.prompt, "Capital?");
    EXPECT_TRUE(calls[0].request.include_schema_in_prompt);
    EXPECT_FALSE(calls[0].request.context_options.has_value());
}

// The sourceIDs items are an anyOf whose choices are "1" to k, with min 0 and max k, where k comes
// from passageCount; absent, zero and negative counts all give one choice.
TEST_F(Generate, AnswerSchemaOffersOneChoicePerExcerpt) {
    const json text_property = {
        {"name", "text"},
        {"description", "The answer: lead with it, a few short sentences or bullets, citing excerpts like [1] or [2]."},
        {"optional", false},
        {"schema", {{"type", "string"}}}};
    const json follow_ups = {
        {"name", "followUps"},
        {"description",
         "Three short questions the user might ask next about the same people, plans or topics, under 12 words each, "
         "written as the user would type them."},
        {"optional", false},
        {"schema", {{"type", "array"}, {"items", {{"type", "string"}}}, {"min", 3}, {"max", 3}}}};
    // k is the number of choices, so the array's max always equals the choice count.
    auto answer = [&](std::vector<std::string> choices) {
        const int k = static_cast<int>(choices.size());
        return json{{"type", "object"},
                    {"name", "Answer"},
                    {"description", nullptr},
                    {"properties",
                     {text_property,
                      {{"name", "sourceIDs"},
                       {"description", "Numbers of the excerpts the answer relies on. Empty if none answer the question."},
                       {"optional", false},
                       {"schema",
                        {{"type", "array"},
                         {"items", {{"type", "anyOf"}, {"name", "SourceID"}, {"description", nullptr}, {"choices", choices}}},
                         {"min", 0},
                         {"max", k}}}},
                      follow_ups}}};
    };
    struct Case {
        const char* name;
        json passage_count;
        json schema;
    };
    const Case cases[] = {
        {"absent", nullptr, answer({"1"})},
        {"zero", 0, answer({"1"})},
        {"negative", -4, answer({"1"})},
        {"twelve", 12, answer({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        Generation g;
        g.snapshots = {{json{{"text", "x"}}}};
        s.generations.push_back(g);
        auto& fake = install(s);
        json request = {{"op", "generate"}, {"mode", "answer"}};
        // A null in the row means the key is left out, so the absent row sends no passageCount at
        // all.
        if (!c.passage_count.is_null()) request["passageCount"] = c.passage_count;
        run(request);
        const auto calls = fake.calls();
        ASSERT_EQ(calls.size(), 1u);
        ASSERT_TRUE(calls[0].request.schema.has_value());
        // schema_json renders the schema root so it can be compared as JSON, property order
        // included.
        EXPECT_EQ(schema_json(calls[0].request.schema->root), c.schema);
    }
}

// Promises mode makes one respondSchema call, not a stream, and its single event is done with the
// response serialized in "json".
TEST_F(Generate, PromiseModeAsksOnceWithThePromiseSchema) {
    auto text = [](const char* name, const char* description, bool optional = false) {
        return json{{"name", name}, {"description", description}, {"optional", optional}, {"schema", {{"type", "string"}}}};
    };
    const json promise = {{"type", "object"},
                          {"name", "Promise"},
                          {"description", nullptr},
                          {"properties",
                           {text("from", "\"me\" or the person's name"), text("to", "\"me\" or the person's name"),
                            text("what", "to-do item with its object"),
                            text("due", "YYYY-MM-DD, only if a date is given", true),
                            text("quote", "the exact words from the excerpt that make the commitment")}}};
    const json decision = {{"type", "object"},
                           {"name", "Decision"},
                           {"description", nullptr},
                           {"properties", {text("what", "short phrase"), text("quote", "the exact words from the excerpt")}}};
    const json fulfilled = {
        {"type", "object"},
        {"name", "Fulfilled"},
        {"description", nullptr},
        {"properties",
         {{{"name", "id"}, {"description", "id of the open promise"}, {"optional", false}, {"schema", {{"type", "integer"}}}},
          text("quote", "the exact words from the excerpt that show it was done")}}};
    auto array = [](const char* name, json items, int max) {
        return json{{"name", name},
                    {"description", nullptr},
                    {"optional", false},
                    {"schema", {{"type", "array"}, {"items", std::move(items)}, {"min", 0}, {"max", max}}}};
    };
    // Up to 6 promises and 4 decisions; due is the only optional property of a promise.
    const json without = {{"type", "object"},
                          {"name", "Extraction"},
                          {"description", nullptr},
                          {"properties", {array("promises", promise, 6), array("decisions", decision, 4)}}};
    // Copying and appending keeps the first two properties identical, so with differs from without
    // only by a third "fulfilled" array of up to 4 items, each with an integer id.
    json with = without;
    with["properties"].push_back(array("fulfilled", fulfilled, 4));

    struct Case {
        const char* name;
        json with_fulfilled;
        json schema;
    };
    // withFulfilled false acts as absent; only true adds the fulfilled array.
    const Case cases[] = {{"absent", nullptr, without}, {"false", false, without}, {"true", true, with}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        Generation g;
        // respondSchema returns this response; done's json must parse back to it exactly.
        g.response = {{"promises", json::array()}, {"decisions", json::array()}};
        s.generations.push_back(g);
        auto& fake = install(s);
        json request = {{"op", "generate"}, {"mode", "promises"}, {"prompt", "p"}};
        if (!c.with_fulfilled.is_null()) request["withFulfilled"] = c.with_fulfilled;
        const auto events = run(request);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]["type"], "done");
        EXPECT_EQ(json::parse(events[0]["json"].get<std::string>()), g.response);
        const auto calls = fake.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].kind, "respondSchema");
        EXPECT_TRUE(calls[0].request.include_schema_in_prompt);
        EXPECT_EQ(schema_json(calls[0].request.schema->root), c.schema);
    }
}

TEST_F(Generate, DoneCarriesTheResultTheDurationAndTheUsage) {
    // Fields in the order of figures: input 120, cached 20, output 45, reasoning 7.
    const quillet_ai::Usage usage{120, 20, 45, 7};
    const json figures = {{"inputTokens", 120}, {"cachedTokens", 20}, {"outputTokens", 45}, {"reasoningTokens", 7}};
    struct Case {
        const char* name;
        OsVersion os;
        json request;
        Generation generation;
        json result;  // the "done" event without "type", "durationMs" and "usage"
        json usage;
    };
    Generation complete;
    complete.response = "A whole reply.";
    complete.usage = usage;
    // No snapshots and no response: text mode streams nothing yet still ends with done and empty
    // text.
    Generation empty_text;
    empty_text.usage = usage;
    // Usage figures appear only on macOS 27; on 26 usage is an empty object. No mode or an unknown
    // mode takes the one-shot path, and its done carries the response as text.
    const Case cases[] = {
        {"no mode answers as complete", {26, 0, 0}, {{"op", "generate"}}, complete, {{"text", "A whole reply."}},
         json::object()},
        {"unknown mode answers as complete", {27, 0, 0}, {{"op", "generate"}, {"mode", "poem"}}, complete,
         {{"text", "A whole reply."}}, figures},
        {"text mode with an empty stream", {26, 4, 0}, {{"op", "generate"}, {"mode", "text"}}, empty_text, {{"text", ""}},
         json::object()},
        {"text mode on macOS 27 reports usage", {27, 0, 0}, {{"op", "generate"}, {"mode", "text"}}, empty_text,
         {{"text", ""}}, figures},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        s.os = c.os;
        s.generations.push_back(c.generation);
        install(s);
        const auto events = run(c.request);
        ASSERT_EQ(events.size(), 1u);
        json done = events[0];
        EXPECT_EQ(done["type"], "done");
        ASSERT_TRUE(done["durationMs"].is_number_integer());
        EXPECT_GE(done["durationMs"].get<std::int64_t>(), 0);
        // Removing the three varying keys leaves the result to be compared exactly, so any extra
        // key fails the row.
        EXPECT_EQ(done["usage"], c.usage);
        done.erase("type");
        done.erase("durationMs");
        done.erase("usage");
        EXPECT_EQ(done, c.result);
    }
}

TEST_F(Generate, DurationCoversTheWholeGeneration) {
    Script s;
    Generation g;
    // A snapshot step with a 150 ms delay; the duration must include it.
    g.snapshots = {{json("slow"), 150ms}};
    s.generations.push_back(g);
    install(s);
    const auto events = run(json{{"op", "generate"}, {"mode", "text"}});
    EXPECT_GE(events.back()["durationMs"].get<std::int64_t>(), 150);
}

// With an empty script the answer stream yields no snapshot, which is an error rather than an
// empty done.
TEST_F(Generate, AStructuredStreamThatGaveNothingFails) {
    install({});
    const auto events = run(json{{"op", "generate"}, {"mode", "answer"}});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (json{{"type", "error"}, {"kind", "other"}, {"message", "Apple's model returned nothing."}}));
}

// Sessions: below macOS 26 the request is refused at once; pcc needs 27 and then skips the
// on-device availability check and keeps default guardrails even when permissive is asked; model
// names match exactly, so "PCC" is on-device; on-device reasons other than the two named ones
// become "unknown".
TEST_F(Generate, SessionsFollowTheModelAndItsGates) {
    struct Case {
        const char* name;
        OsVersion os;
        Availability on_device;
        json request;
        json final_event;  // null: a "done"
        std::optional<std::string> model;
        Guardrails guardrails;
    };
    const json too_old = {{"type", "error"}, {"kind", "unavailable"}, {"message", "Apple's model needs macOS 26 or later."},
                          {"reason", "osTooOld"}};
    auto unavailable = [](const char* reason) {
        return json{{"type", "error"}, {"kind", "unavailable"}, {"message", "Apple's model isn't available."},
                    {"reason", reason}};
    };
    const Case cases[] = {
        {"macOS 25 refuses at once", {25, 0, 0}, Availability::yes(), {{"op", "generate"}, {"mode", "text"}}, too_old,
         std::nullopt, Guardrails::Default},
        {"pcc on macOS 26 is too old", {26, 4, 0}, Availability::yes(),
         {{"op", "generate"}, {"mode", "text"}, {"model", "pcc"}}, unavailable("osTooOld"), std::nullopt,
         Guardrails::Default},
        {"pcc on macOS 27, permissive has no effect", {27, 0, 0}, Availability::no(UnavailableReason::ModelNotReady),
         {{"op", "generate"}, {"model", "pcc"}, {"permissive", true}, {"instructions", "Be brief."}}, nullptr, "pcc",
         Guardrails::Default},
        {"permissive on-device", {26, 0, 0}, Availability::yes(),
         {{"op", "generate"}, {"permissive", true}, {"instructions", "Be brief."}}, nullptr, "onDevice",
         Guardrails::PermissiveContentTransformations},
        {"any other model name is on-device", {26, 0, 0}, Availability::yes(),
         {{"op", "generate"}, {"model", "PCC"}, {"instructions", "Be brief."}}, nullptr, "onDevice", Guardrails::Default},
        {"on-device not ready", {26, 0, 0}, Availability::no(UnavailableReason::ModelNotReady), {{"op", "generate"}},
         unavailable("modelNotReady"), std::nullopt, Guardrails::Default},
        {"on-device turned off", {26, 0, 0}, Availability::no(UnavailableReason::AppleIntelligenceNotEnabled),
         {{"op", "generate"}}, unavailable("appleIntelligenceNotEnabled"), std::nullopt, Guardrails::Default},
        {"on-device, another reason", {26, 0, 0}, Availability::no(UnavailableReason::SystemNotReady),
         {{"op", "generate"}}, unavailable("unknown"), std::nullopt, Guardrails::Default},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        s.os = c.os;
        s.on_device = c.on_device;
        Generation g;
        // Both a snapshot and a response are set, so any call kind gets something; with no mode
        // the one-shot response "ok" becomes done's text.
        g.snapshots = {{json("never streamed")}};
        g.response = "ok";
        s.generations.push_back(g);
        auto& fake = install(s);
        const auto events = run(c.request);
        // Nothing is streamed before a refusal.
        ASSERT_EQ(events.size(), 1u);
        if (c.final_event.is_null()) {
            EXPECT_EQ(events[0]["type"], "done");
            EXPECT_EQ(events[0]["text"], "ok");
        } else {
            EXPECT_EQ(events[0], c.final_event);
        }
        const auto calls = fake.calls();
        // A model in the row means a session was opened and exactly one call made; refused rows
        // make none.
        ASSERT_EQ(calls.size(), c.model ? 1u : 0u);
        if (c.model) {
            EXPECT_EQ(calls[0].model, *c.model);
            EXPECT_EQ(calls[0].guardrails, c.guardrails);
            EXPECT_EQ(calls[0].instructions, "Be brief.");
        }
    }
}

// Temperature and maxTokens reach the framework in every row. Reasoning needs macOS 27 and a known
// level name; when it is set, context options carry the level, the top-level schema flag is false,
// and answer mode moves the schema request into the context options. Otherwise answer mode sets
// the top-level flag and text mode never asks for the schema.
TEST_F(Generate, OptionsAndReasoningReachTheFramework) {
    struct Case {
        const char* name;
        OsVersion os;
        json request;
        std::optional<ReasoningLevel> level;
        bool include_schema_flag;  // without context options
        std::optional<bool> context_include;
    };
    const Case cases[] = {
        {"answer, deep, macOS 27", {27, 0, 0}, {{"mode", "answer"}, {"reasoning", "deep"}}, ReasoningLevel::Deep, false, true},
        {"text, light, macOS 27", {27, 0, 0}, {{"mode", "text"}, {"reasoning", "light"}}, ReasoningLevel::Light, false,
         std::nullopt},
        {"answer, moderate, macOS 27", {27, 0, 0}, {{"mode", "answer"}, {"reasoning", "moderate"}},
         ReasoningLevel::Moderate, false, true},
        {"unknown level runs without", {27, 0, 0}, {{"mode", "answer"}, {"reasoning", "extreme"}}, std::nullopt, true,
         std::nullopt},
        {"macOS 26 ignores reasoning", {26, 4, 0}, {{"mode", "answer"}, {"reasoning", "deep"}}, std::nullopt, true,
         std::nullopt},
        {"text without reasoning", {27, 0, 0}, {{"mode", "text"}}, std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        s.os = c.os;
        Generation g;
        // Answer mode needs an object with text and text mode a plain string, so every row ends in
        // done.
        g.snapshots = {{c.request["mode"] == "answer" ? json{{"text", "t"}} : json("t")}};
        s.generations.push_back(g);
        auto& fake = install(s);
        json request = c.request;
        request["op"] = "generate";
        request["temperature"] = 0.25;
        request["maxTokens"] = 300;
        request["prompt"] = "Question";
        const auto events = run(request);
        EXPECT_EQ(events.back()["type"], "done");
        const auto calls = fake.calls();
        ASSERT_EQ(calls.size(), 1u);
        const auto& call = calls[0].request;
        EXPECT_EQ(call.options.temperature, 0.25);
        EXPECT_EQ(call.options.maximum_response_tokens, 300);
        EXPECT_EQ(call.include_schema_in_prompt, c.include_schema_flag);
        ASSERT_EQ(call.context_options.has_value(), c.level.has_value());
        if (c.level) {
            EXPECT_EQ(call.context_options->reasoning_level, *c.level);
            EXPECT_EQ(call.context_options->include_schema_in_prompt, c.context_include);
        }
    }
}

TEST_F(Generate, FailuresEndTheStreamAfterWhatWasSent) {
    struct Case {
        const char* name;
        Generation generation;
        std::vector<json> streamed;
        std::string kind;
    };
    Generation at_two = text_stream({"One", "One two", "One two three"});
    // Three fields: case, description and localized message.
    at_two.error = quillet_ai::GenerationError{quillet_ai::GenerationError::Case::GuardrailViolation, "Unsafe.", "x"};
    // The error replaces snapshot 2, the third, so only the first two become deltas; with no
    // error_at, the error comes after the last snapshot.
    at_two.error_at = 2;
    Generation after_all = text_stream({"One"});
    after_all.error = quillet_ai::GenerationError{quillet_ai::GenerationError::Case::DecodingFailure, "Garbled.", "x"};
    const Case cases[] = {
        {"error at snapshot 2", at_two, {delta("One"), delta(" two")}, "guardrail"},
        {"error after the last snapshot", after_all, {delta("One")}, "decoding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        s.generations.push_back(c.generation);
        install(s);
        const auto events = run(json{{"op", "generate"}, {"mode", "text"}});
        EXPECT_EQ(streamed(events), c.streamed);
        // The failure is the final event, after every delta already sent.
        EXPECT_EQ(events.back()["type"], "error");
        EXPECT_EQ(events.back()["kind"], c.kind);
    }
}

TEST_F(Generate, TheBridgeNoticesCancellationBetweenSnapshots) {
    Script s;
    Generation g = text_stream({"One", "One two", "One two three"});
    // The framework keeps streaming through the cancellation; the bridge's own check stops it.
    g.snapshots[2].hold = true;
    s.generations.push_back(g);
    auto& fake = install(s);

    Collector c;
    send(json{{"op", "generate"}, {"mode", "text"}, {"id", "deaf"}}, c);
    ASSERT_TRUE(fake.wait_for_holding(1, testing_support::kHang));
    Collector cancel;
    send(json{{"op", "cancel"}, {"id", "deaf"}}, cancel);
    // Release lets the framework give the third snapshot, but the bridge sees the cancellation
    // first and ends with cancelled instead of sending " three".
    fake.release();
    ASSERT_TRUE(c.wait_final());
    EXPECT_EQ(c.jsons(), (std::vector<json>{delta("One"), delta(" two"),
                                            {{"type", "error"}, {"kind", "cancelled"}, {"message", "Stopped."}}}));
}

TEST_F(Generate, AOneShotResultThatArrivesAfterACancelIsSent) {
    Script s;
    Generation g;
    g.response = "Finished anyway.";
    // The one-shot call holds before giving its response, so the cancel lands while it is pending.
    g.before_response = Step{json(), {}, true};
    s.generations.push_back(g);
    auto& fake = install(s);

    Collector c;
    send(json{{"op", "generate"}, {"id", "one-shot"}}, c);
    ASSERT_TRUE(fake.wait_for_holding(1, testing_support::kHang));
    Collector cancel;
    send(json{{"op", "cancel"}, {"id", "one-shot"}}, cancel);
    fake.release();
    ASSERT_TRUE(c.wait_final());
    // A one-shot result that arrives after the cancel is still sent as done, not replaced by
    // cancelled.
    EXPECT_EQ(c.final_event()["type"], "done");
    EXPECT_EQ(c.final_event()["text"], "Finished anyway.");
}

TEST_F(Generate, ASecondGenerationOnTheBusyModelIsRefused) {
    Script s;
    // With refuse_concurrent the framework rejects a second generation while one is held.
    s.refuse_concurrent = true;
    Generation held = text_stream({"first"});
    held.snapshots[0].hold = true;
    s.generations = {held, text_stream({"second"})};
    auto& fake = install(s);

    Collector first;
    send(json{{"op", "generate"}, {"mode", "text"}}, first);
    ASSERT_TRUE(fake.wait_for_holding(1, testing_support::kHang));
    const auto second = run(json{{"op", "generate"}, {"mode", "text"}});
    ASSERT_EQ(second.size(), 1u);
    // The refusal reaches the second request as "busy", while the first still ends with done after
    // release.
    EXPECT_EQ(second[0]["kind"], "busy");
    fake.release();
    ASSERT_TRUE(first.wait_final());
    EXPECT_EQ(first.final_event()["type"], "done");
}

}  // namespace
