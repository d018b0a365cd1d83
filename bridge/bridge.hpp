// The bridge's inside: the decoded request, the sink of its events, the table of running
// requests and the op handlers that `quillet_ai_call` dispatches to. Event maps are JSON objects
// whose key order carries no meaning.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/framework.hpp"
#include "bridge/quillet_ai.h"

namespace quillet_ai {

// One decoded request. An optional field is absent when its key is missing or null.
struct Request {
    std::string op;
    std::optional<std::string> id;
    std::optional<std::string> model;
    std::optional<std::string> mode;
    std::optional<std::string> instructions;
    std::optional<std::string> prompt;
    std::optional<std::vector<std::string>> texts;
    std::optional<std::int64_t> passageCount;
    std::optional<bool> withFulfilled;
    std::optional<std::int64_t> maxTokens;
    std::optional<double> temperature;
    std::optional<std::string> reasoning;
    std::optional<bool> permissive;
    std::optional<bool> background;

    // Nothing when the text is not a JSON object, lacks a text "op", or has a listed key of the
    // wrong type.
    static std::optional<Request> decode(std::string_view text);
};

// Where one request's events go. A plain value; owns nothing.
struct Sink {
    void* ctx = nullptr;
    quillet_ai_event_fn cb = nullptr;

    // Writes `event` as compact JSON and hands it to the callback; an event that cannot be
    // written is replaced by the fixed encoding-failure event with the same final flag.
    void send(const nlohmann::json& event, bool final) const;
};

// The process's table of running requests: id → the request's cancellation mark.
class Registry {
public:
    static Registry& shared();  // created on first use, never destroyed

    // Stores `task` under `id`, replacing any entry of that id.
    void put(const std::string& id, std::shared_ptr<Cancellation> task);
    // Removes and returns the entry of `id`.
    std::shared_ptr<Cancellation> take(const std::string& id);
    // Removes the entry of `id` only while it is still `task`'s own.
    void remove_own(const std::string& id, const Cancellation* task);
    bool running(const std::string& id) const;

private:
    Registry() = default;
    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<Cancellation>> tasks_;
};

// The error event: "type" "error", "kind", "message", then `extra` (replacing base keys).
nlohmann::json errorEvent(std::string_view kind, std::string_view message,
                          const nlohmann::json& extra = nlohmann::json::object());

// Runs one request by its op and sends its events; never fails.
void handle(Framework& fw, const Request& request, const Sink& sink, const Cancellation& cancel);

// The op handlers.
nlohmann::json status(Framework& fw);
nlohmann::json pccStatus(Framework& fw);
nlohmann::json tokenCounts(Framework& fw, const std::vector<std::string>& texts);
nlohmann::json readable(Framework& fw, const std::vector<std::string>& texts, const std::optional<std::string>& model);
// Sends the "delta"/"replace" events and the final "done"; on failure sends nothing final and
// returns the failure.
std::optional<Failure> generate(Framework& fw, const Request& request, const Sink& sink, const Cancellation& cancel);
// The error event of a failure; `os` decides which framework error types exist.
nlohmann::json describe(const Failure& failure, const OsVersion& os);

// Generation pieces, visible for the status's schema counts and for tests.
Outcome<GenerationSchema> answerSchema(Framework& fw, std::int64_t passages);
Outcome<GenerationSchema> promiseSchema(Framework& fw, bool with_fulfilled);
std::optional<ReasoningLevel> reasoningLevel(const std::optional<std::string>& text);
// Sends nothing, a "delta" or a "replace" for `text`, comparing whole grapheme clusters;
// `sent` becomes `text`.
void emitDelta(std::string& sent, const std::string& text, const Sink& sink);

}  // namespace quillet_ai
