// A scripted stand-in for Apple's model frameworks, for tests: a test writes a `Script` (system
// version, availability, token counts, languages, quota, and one `Generation` per generation
// with its snapshots, delays, holds and typed failures), installs the fake with
// `install_framework`, drives the bridge through `quillet_ai_call`, and reads back what the
// framework was asked (`calls`, `counted_schemas`, `os_reads`). It fails the way the frameworks
// do: through typed failures, ends streams early on cancellation where the framework would, and
// can refuse a concurrent generation. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/framework.hpp"

namespace quillet_ai::fake {

// One snapshot of a streamed generation, or a wait before a one-shot reply.
struct Step {
    // A text (plain streams) or a structure (schema-guided streams).
    nlohmann::json content;
    // Waited before the snapshot; a cancellation meanwhile ends the stream with `Cancelled`.
    std::chrono::milliseconds delay{0};
    // Waits for `FakeFramework::release` before the snapshot, deaf to cancellation.
    bool hold = false;
    // Waits until the request is cancelled, then ends the stream with `Cancelled`.
    bool until_cancelled = false;
};

// What one generation produces.
struct Generation {
    std::vector<Step> snapshots;
    // The stream fails with this instead of giving snapshot `error_at` (after the last snapshot
    // when unset); a one-shot reply fails with it.
    std::optional<Failure> error;
    std::optional<std::size_t> error_at;
    // The one-shot reply: a text, or a structure.
    nlohmann::json response;
    std::optional<Step> before_response;
    Usage usage;
};

struct Script {
    OsVersion os{26, 4, 0};
    // The on-device model.
    Availability on_device;
    std::int64_t context_size = 4096;
    std::map<std::string, std::int64_t> token_counts;  // texts not listed fail to count
    std::optional<std::int64_t> answer_schema_tokens;  // unset: counting that schema fails
    std::optional<std::int64_t> promise_schema_tokens;
    std::optional<Failure> schema_failure;  // every schema is rejected with it
    std::string locale = "en_US";
    bool supports_locale = true;
    std::vector<std::string> on_device_languages{"en-US", "de", "fr-CA", "zh-Hans"};
    // A second generation on the on-device model while one runs fails as concurrent.
    bool refuse_concurrent = false;
    // Private Cloud.
    Availability pcc;
    QuotaUsage quota;
    bool pcc_reasoning = false;
    std::optional<std::int64_t> pcc_context_size;                // unset: reading it fails
    std::optional<std::vector<std::string>> pcc_languages;       // unset: the list fails
    // The recogniser: text → dominant language identifier; other texts have none.
    std::map<std::string, std::string> dominant_languages;
    // Identifiers whose language has no ISO code; the others' code is the part before "-" or "_".
    std::set<std::string> without_code;
    // One per generation, in the order generations start; an empty queue gives `Generation{}`.
    std::deque<Generation> generations;
};

// One generation as the framework saw it.
struct Call {
    std::string model;  // "onDevice" or "pcc"
    Guardrails guardrails = Guardrails::Default;
    std::string instructions;
    std::string kind;   // "stream", "respond" or "respondSchema"
    StreamCall request; // prompt, schema, schema-in-prompt flag, options, context options
};

// How a thread that read the system version ran.
struct OsRead {
    std::thread::id thread;
    int nice = 0;
};

class FakeFramework final : public Framework {
public:
    explicit FakeFramework(Script script = {});

    // Changes the script under the fake's lock.
    void update(const std::function<void(Script&)>& change);
    // Lets every held step (now and later) go on.
    void release();
    // Waits until exactly `n` steps are held at once; false after `timeout`.
    bool wait_for_holding(std::size_t n, std::chrono::milliseconds timeout);

    std::vector<Call> calls() const;
    std::vector<SchemaNode> counted_schemas() const;
    std::vector<OsRead> os_reads() const;

    OsVersion os_version() override;
    std::shared_ptr<SystemModel> default_model() override;
    std::shared_ptr<SystemModel> system_model(Guardrails guardrails) override;
    std::shared_ptr<PrivateCloudModel> private_cloud_model() override;
    Outcome<GenerationSchema> make_schema(SchemaNode root) override;
    std::string current_locale() override;
    std::optional<std::string> dominant_language(const std::string& text) override;
    std::optional<std::string> language_code(const std::string& identifier) override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// A schema as JSON, for comparing in tests: {"type": "object", "name", "description",
// "properties": [{"name", "description", "optional", "schema"}]}, {"type": "anyOf", "name",
// "description", "choices"}, {"type": "array", "items", "min", "max"}, {"type": "string"},
// {"type": "integer"}; absent values are null.
nlohmann::json schema_json(const SchemaNode& node);

}  // namespace quillet_ai::fake
