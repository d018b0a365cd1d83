// The "generate" op: the session, the two model-facing schemas, the streamed snapshots turned
// into "delta" and "replace" events, and the final "done".
#include <algorithm>
#include <chrono>

#include "bridge/bridge.hpp"
#include "bridge/text.hpp"

namespace quillet_ai {

namespace {

// Maps the on-device model's unavailable reasons to the strings carried by the "unavailable"
// error. Any other reason becomes "unknown", including the ones only Private Cloud reports.
const char* unavailable_reason(UnavailableReason r) {
    switch (r) {
    case UnavailableReason::DeviceNotEligible: return "deviceNotEligible";
    case UnavailableReason::AppleIntelligenceNotEnabled: return "appleIntelligenceNotEnabled";
    case UnavailableReason::ModelNotReady: return "modelNotReady";
    default: return "unknown";
    }
}

// A model of exactly "pcc" picks Private Cloud, and only the OS version gates it. Any other or
// absent model uses the system model, with guardrails taken from "permissive" (absent means
// Default). That path fails with the mapped reason when the model says it is unavailable. Missing
// instructions become an empty string.
Outcome<std::unique_ptr<Session>> makeSession(Framework& fw, const Request& request) {
    const std::string instructions = request.instructions.value_or("");
    if (request.model && *request.model == "pcc") {
        // Private Cloud's availability is not checked here: its failures surface while generating.
        if (!fw.os_version().at_least(27, 0)) return BridgeError::unavailable("osTooOld");
        return fw.private_cloud_model()->session(instructions);
    }
    const Guardrails guardrails = request.permissive.value_or(false) ? Guardrails::PermissiveContentTransformations
                                                                     : Guardrails::Default;
    auto model = fw.system_model(guardrails);
    const Availability a = model->availability();
    if (!a.available) return BridgeError::unavailable(unavailable_reason(a.reason));
    return model->session(instructions);
}

// Usage is read only from 27.0 on. Earlier systems get an empty object, so the "done" event always
// has a "usage" key, but it may be {}.
nlohmann::json usage(Session& session, const OsVersion& os) {
    if (!os.at_least(27, 0)) return nlohmann::json::object();
    const Usage u = session.usage();
    return {{"inputTokens", u.input_tokens},
            {"cachedTokens", u.cached_input_tokens},
            {"outputTokens", u.output_tokens},
            {"reasoningTokens", u.reasoning_tokens}};
}

}  // namespace

// Only the exact lowercase words match. An absent value or any other text, such as "Deep", gives
// nullopt, and then context_options leaves the context options unset.
std::optional<ReasoningLevel> reasoningLevel(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    if (*text == "light") return ReasoningLevel::Light;
    if (*text == "moderate") return ReasoningLevel::Moderate;
    if (*text == "deep") return ReasoningLevel::Deep;
    return std::nullopt;
}

// `sent` is the whole text the receiver already holds. Example: with sent "Hel", the text "Hello"
// sends a delta of "lo". The text "Help" sends a replace of "Help", because "Hel" is not its
// prefix... wait, it is, so it sends a delta of "p". The text "He" sends a replace, because it is
// shorter. The same text sends nothing.
void emitDelta(std::string& sent, const std::string& text, const Sink& sink) {
    if (text == sent) return;
    // A delta only when what was sent ends on a whole character of the new text, so that a
    // combining mark or a joined emoji is never split across two events.
    if (text.size() > sent.size() && text.compare(0, sent.size(), sent) == 0 && grapheme_boundary(text, sent.size())) {
        sink.send({{"type", "delta"}, {"text", text.substr(sent.size())}}, false);
    } else {
        sink.send({{"type", "replace"}, {"text", text}}, false);
    }
    // After either event the receiver holds `text`, so the next snapshot is compared against it.
    sent = text;
}

// The passage count is clamped to at least 1. Example: 0 or -2 give the single choice "1", and 3
// gives "1", "2", "3". sourceIDs may hold 0 to k of these, and followUps exactly 3 strings.
Outcome<GenerationSchema> answerSchema(Framework& fw, std::int64_t passages) {
    const std::int64_t k = std::max<std::int64_t>(1, passages);
    std::vector<std::string> choices;
    choices.reserve(static_cast<std::size_t>(k));
    for (std::int64_t i = 1; i <= k; ++i) choices.push_back(std::to_string(i));
    SchemaNode source_id = SchemaNode::any_of("SourceID", std::nullopt, std::move(choices));
    // The maximum is clamped before the cast so that it fits in an int.
    SchemaNode source_ids = SchemaNode::array_of(std::move(source_id), 0, static_cast<int>(std::min<std::int64_t>(k, INT32_MAX)));
    SchemaNode follow_ups = SchemaNode::array_of(SchemaNode::string(), 3, 3);
    std::vector<SchemaProperty> properties;
    properties.push_back({"text",
                          "The answer: lead with it, a few short sentences or bullets, citing excerpts like [1] or [2].",
                          SchemaNode::string(), false});
    properties.push_back({"sourceIDs", "Numbers of the excerpts the answer relies on. Empty if none answer the question.",
                          std::move(source_ids), false});
    properties.push_back({"followUps",
                          "Three short questions the user might ask next about the same people, plans or topics, "
                          "under 12 words each, written as the user would type them.",
                          std::move(follow_ups), false});
    return fw.make_schema(SchemaNode::object("Answer", std::nullopt, std::move(properties)));
}

// Promises are capped at 6 and decisions at 4. "due" is the only optional field. The "fulfilled"
// list, which refers to an open promise by an integer id, is added only when with_fulfilled is
// set.
Outcome<GenerationSchema> promiseSchema(Framework& fw, bool with_fulfilled) {
    auto text = [](const char* name, const char* description, bool optional = false) {
        return SchemaProperty{name, std::string(description), SchemaNode::string(), optional};
    };
    SchemaNode promise = SchemaNode::object(
        "Promise", std::nullopt,
        {text("from", "\"me\" or the person's name"), text("to", "\"me\" or the person's name"),
         text("what", "to-do item with its object"), text("due", "YYYY-MM-DD, only if a date is given", true),
         text("quote", "the exact words from the excerpt that make the commitment")});
    SchemaNode decision = SchemaNode::object(
        "Decision", std::nullopt, {text("what", "short phrase"), text("quote", "the exact words from the excerpt")});
    std::vector<SchemaProperty> properties;
    properties.push_back({"promises", std::nullopt, SchemaNode::array_of(std::move(promise), 0, 6), false});
    properties.push_back({"decisions", std::nullopt, SchemaNode::array_of(std::move(decision), 0, 4), false});
    if (with_fulfilled) {
        SchemaNode fulfilled = SchemaNode::object(
            "Fulfilled", std::nullopt,
            {SchemaProperty{"id", std::string("id of the open promise"), SchemaNode::integer(), false},
             text("quote", "the exact words from the excerpt that show it was done")});
        properties.push_back({"fulfilled", std::nullopt, SchemaNode::array_of(std::move(fulfilled), 0, 4), false});
    }
    return fw.make_schema(SchemaNode::object("Extraction", std::nullopt, std::move(properties)));
}

// Returns nullopt only after sending the final "done" event. Every failure path returns before any
// "done" is sent. A mode of "answer" or "text" streams; "promises" and every other mode, including
// the default "complete", make one call.
std::optional<Failure> generate(Framework& fw, const Request& request, const Sink& sink, const Cancellation& cancel) {
    const OsVersion os = fw.os_version();
    auto made = makeSession(fw, request);
    if (!made.ok()) return made.take_failure();
    Session& session = *made.value();

    GenerationOptions options;
    options.temperature = request.temperature;
    options.maximum_response_tokens = request.maxTokens;

    const std::string prompt = request.prompt.value_or("");
    // The clock starts before the session streams, so durationMs covers the whole generation.
    const auto start = std::chrono::steady_clock::now();
    const std::string mode = request.mode.value_or("complete");

    // Sends the only event marked final. It sets type, durationMs and usage, overwriting any keys
    // of those names already in the result.
    auto done = [&](nlohmann::json result) {
        result["type"] = "done";
        const auto elapsed = std::chrono::steady_clock::now() - start;
        result["durationMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
        result["usage"] = usage(session, os);
        sink.send(result, true);
    };
    // Context options exist from 27.0 and are used only for a reasoning level; on earlier systems
    // the text is ignored.
    auto context_options = [&](std::optional<bool> include_schema) {
        std::optional<ContextOptions> context;
        if (!os.at_least(27, 0)) return context;
        // include_schema is passed through as given: answer mode passes true, and text mode passes
        // nullopt.
        if (auto level = reasoningLevel(request.reasoning)) context = ContextOptions{include_schema, *level};
        return context;
    };

    if (mode == "answer") {
        auto schema = answerSchema(fw, request.passageCount.value_or(1));
        if (!schema.ok()) return schema.take_failure();
        StreamCall call;
        call.prompt = prompt;
        call.schema = schema.value();
        call.options = options;
        call.context_options = context_options(true);
        // With a reasoning level, the request to include the schema travels inside the context
        // options. Without one, it is set on the call itself instead.
        call.include_schema_in_prompt = !call.context_options;
        auto stream = session.stream_response(call);

        // `last` keeps only the newest snapshot. Its JSON is the final result, so a stream that
        // ends before any snapshot is reported as empty.
        std::optional<GeneratedContent> last;
        std::string sent;
        for (;;) {
            auto next = stream->next(cancel);
            if (!next.ok()) return next.take_failure();
            // An empty value means the stream ended normally.
            if (!next.value()) break;
            // The check comes after a snapshot arrives, so a snapshot received after cancellation
            // is dropped, not emitted.
            if (cancel.cancelled()) return Cancelled{};
            last = next.value()->content;
            // Early snapshots may not hold the text yet; they are skipped.
            if (auto text = last->string_property("text")) emitDelta(sent, *text, sink);
        }
        if (!last) return BridgeError::empty();
        done({{"json", last->json_string()}});
        return std::nullopt;
    }

    if (mode == "text") {
        StreamCall call;
        call.prompt = prompt;
        call.options = options;
        call.context_options = context_options(std::nullopt);
        auto stream = session.stream_response(call);

        std::string sent;
        for (;;) {
            auto next = stream->next(cancel);
            if (!next.ok()) return next.take_failure();
            if (!next.value()) break;
            if (cancel.cancelled()) return Cancelled{};
            emitDelta(sent, next.value()->text, sink);
        }
        // `sent` equals the newest snapshot's text. A stream with no snapshots ends with empty
        // text, not an error.
        done({{"text", sent}});
        return std::nullopt;
    }

    if (mode == "promises") {
        auto schema = promiseSchema(fw, request.withFulfilled.value_or(false));
        if (!schema.ok()) return schema.take_failure();
        // One-shot: the framework's own call notices cancellation; a result that arrives anyway is sent.
        auto content = session.respond(prompt, schema.value(), true, options, cancel);
        if (!content.ok()) return content.take_failure();
        done({{"json", content.value().json_string()}});
        return std::nullopt;
    }

    // This covers "complete" and every unrecognized mode: one call with no schema, and no events
    // before "done".
    auto text = session.respond(prompt, options, cancel);
    if (!text.ok()) return text.take_failure();
    done({{"text", text.value()}});
    return std::nullopt;
}

}  // namespace quillet_ai
