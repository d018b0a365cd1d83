// What the bridge asks of the system's model frameworks: the on-device model and Private Cloud,
// their sessions, generation options and schemas, streamed snapshots, token counts, the language
// recogniser and the operating-system version. Everything the bridge decides (version gates, the
// delta rule, event maps) lives on its side; a layer implements only these calls.
//
// Layers: the one built for this system (linux_framework.cpp), and a scripted fake for tests
// (fake_framework.hpp). Framework objects are shared by concurrent requests, so every
// implementation must be thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillet_ai {

// ---- Failures ----

// The task running the request was cancelled.
struct Cancelled {};

// The bridge's own failures: the model cannot be used (with its reason word), or a structured
// answer produced nothing.
struct BridgeError {
    enum class Case { Unavailable, Empty };
    Case kind = Case::Empty;
    std::string reason;  // Unavailable only

    static BridgeError unavailable(std::string reason) { return {Case::Unavailable, std::move(reason)}; }
    static BridgeError empty() { return {Case::Empty, {}}; }
};

// Private Cloud's own failures (systems from 27.0).
struct PrivateCloudError {
    enum class Case { NetworkFailure, ServiceUnavailable, QuotaLimitReached, Other };
    Case kind = Case::Other;
    std::string debug_description;
    std::optional<double> reset_date;  // QuotaLimitReached; seconds since 1970
    std::string localized_description;
};

// The language model failures of systems from 27.0.
struct LanguageModelError {
    enum class Case {
        ContextSizeExceeded, RateLimited, GuardrailViolation, Refusal, UnsupportedLanguageOrLocale,
        Timeout, Other
    };
    Case kind = Case::Other;
    std::optional<std::int64_t> context_size;  // ContextSizeExceeded
    std::optional<std::int64_t> token_count;   // ContextSizeExceeded
    std::optional<double> reset_date;          // RateLimited; seconds since 1970
    std::string debug_description;
    std::string localized_description;
};

// The on-device model's own failures (systems from 27.0).
struct SystemModelError {
    enum class Case { AssetsUnavailable, Other };
    Case kind = Case::Other;
    std::string localized_description;
};

// A session's generation failures (systems from 26.0).
struct GenerationError {
    enum class Case {
        ExceededContextWindowSize, AssetsUnavailable, GuardrailViolation, UnsupportedGuide,
        UnsupportedLanguageOrLocale, DecodingFailure, RateLimited, ConcurrentRequests, Refusal, Other
    };
    Case kind = Case::Other;
    std::optional<std::string> error_description;
    std::string localized_description;
};

// Anything else a framework call may fail with.
struct OtherError {
    std::string localized_description;
};

using Failure = std::variant<Cancelled, BridgeError, PrivateCloudError, LanguageModelError,
                             SystemModelError, GenerationError, OtherError>;

// A value or the failure that replaced it.
template <class T>
class Outcome {
public:
    Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}        // NOLINT: implicit by design
    Outcome(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT
    template <class F, class = std::enable_if_t<std::is_constructible_v<Failure, F> &&
                                                !std::is_constructible_v<T, F>>>
    Outcome(F failure) : v_(std::in_place_index<1>, Failure(std::move(failure))) {}  // NOLINT

    bool ok() const { return v_.index() == 0; }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    const Failure& failure() const { return std::get<1>(v_); }
    Failure take_failure() { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Failure> v_;
};

// ---- Cancellation ----

// The mark of a running request: set once by "cancel", read by the generation loops and by
// framework calls that end early. Thread-safe.
class Cancellation {
public:
    void cancel() {
        {
            std::lock_guard lock(mu_);
            cancelled_ = true;
        }
        cv_.notify_all();
    }
    bool cancelled() const {
        std::lock_guard lock(mu_);
        return cancelled_;
    }
    // Waits until cancelled or until `d` has passed; true when cancelled.
    bool wait_for(std::chrono::milliseconds d) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, d, [&] { return cancelled_; });
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool cancelled_ = false;
};

// ---- Values ----

struct OsVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;

    bool at_least(int maj, int min) const { return major > maj || (major == maj && minor >= min); }
    std::string text() const {
        return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    }
};

// Why a model cannot be used. The on-device model gives the first three and Other; Private Cloud
// gives DeviceNotEligible, SystemNotReady and Other.
enum class UnavailableReason { DeviceNotEligible, AppleIntelligenceNotEnabled, ModelNotReady, SystemNotReady, Other };

struct Availability {
    bool available = true;
    UnavailableReason reason = UnavailableReason::Other;  // when not available

    static Availability yes() { return {}; }
    static Availability no(UnavailableReason r) { return {false, r}; }
};

enum class Guardrails { Default, PermissiveContentTransformations };

enum class ReasoningLevel { Light, Moderate, Deep };

// Sampling is always the model's own; only these two are ever set.
struct GenerationOptions {
    std::optional<double> temperature;
    std::optional<std::int64_t> maximum_response_tokens;
};

struct ContextOptions {
    std::optional<bool> include_schema_in_prompt;
    ReasoningLevel reasoning_level = ReasoningLevel::Moderate;
};

struct QuotaUsage {
    bool is_limit_reached = false;
    bool below_limit = true;           // the usage status is "below the limit"
    bool is_approaching_limit = false; // meaningful only below the limit
    std::optional<double> reset_date;  // seconds since 1970
};

struct Usage {
    std::int64_t input_tokens = 0;
    std::int64_t cached_input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t reasoning_tokens = 0;
};

// ---- Schemas ----

struct SchemaProperty;

// One node of a dynamic generation schema: an object with properties, a choice among texts, an
// array, or a plain text or integer without guides.
struct SchemaNode {
    enum class Type { Object, AnyOf, Array, String, Integer };
    Type type = Type::String;
    std::string name;                        // Object, AnyOf
    std::optional<std::string> description;  // Object, AnyOf
    std::vector<SchemaProperty> properties;  // Object
    std::vector<std::string> choices;        // AnyOf
    std::shared_ptr<const SchemaNode> element;  // Array
    std::optional<int> minimum_elements;     // Array
    std::optional<int> maximum_elements;     // Array

    static SchemaNode object(std::string name, std::optional<std::string> description,
                             std::vector<SchemaProperty> properties);
    static SchemaNode any_of(std::string name, std::optional<std::string> description,
                             std::vector<std::string> choices);
    static SchemaNode array_of(SchemaNode element, std::optional<int> minimum, std::optional<int> maximum);
    static SchemaNode string();
    static SchemaNode integer();
};

struct SchemaProperty {
    std::string name;
    std::optional<std::string> description;
    SchemaNode schema;
    bool is_optional = false;
};

inline SchemaNode SchemaNode::object(std::string name, std::optional<std::string> description,
                                     std::vector<SchemaProperty> properties) {
    SchemaNode n;
    n.type = Type::Object;
    n.name = std::move(name);
    n.description = std::move(description);
    n.properties = std::move(properties);
    return n;
}
inline SchemaNode SchemaNode::any_of(std::string name, std::optional<std::string> description,
                                     std::vector<std::string> choices) {
    SchemaNode n;
    n.type = Type::AnyOf;
    n.name = std::move(name);
    n.description = std::move(description);
    n.choices = std::move(choices);
    return n;
}
inline SchemaNode SchemaNode::array_of(SchemaNode element, std::optional<int> minimum, std::optional<int> maximum) {
    SchemaNode n;
    n.type = Type::Array;
    n.element = std::make_shared<const SchemaNode>(std::move(element));
    n.minimum_elements = minimum;
    n.maximum_elements = maximum;
    return n;
}
inline SchemaNode SchemaNode::string() { return SchemaNode{}; }
inline SchemaNode SchemaNode::integer() {
    SchemaNode n;
    n.type = Type::Integer;
    return n;
}

// A schema the framework accepted (one root, no separate dependencies).
struct GenerationSchema {
    SchemaNode root;
};

// Generated content, partial while streaming: a JSON structure for schema-guided generations.
struct GeneratedContent {
    nlohmann::json value;

    // The text property `name`; nothing when it is absent or not (yet) a text.
    std::optional<std::string> string_property(std::string_view name) const {
        if (!value.is_object()) return std::nullopt;
        auto it = value.find(name);
        if (it == value.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    }
    // The structure's JSON text. Text that is not valid UTF-8 is repaired, as the framework's
    // strings always are.
    std::string json_string() const {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
};

// One snapshot of a streamed response: the whole text so far (plain streams) or the partial
// structure so far (schema-guided streams).
struct Snapshot {
    std::string text;
    GeneratedContent content;
};

// What one streamed response asks for. Metadata is always empty and so not carried.
struct StreamCall {
    std::string prompt;
    std::optional<GenerationSchema> schema;
    bool include_schema_in_prompt = false;  // without context options
    GenerationOptions options;
    std::optional<ContextOptions> context_options;  // systems from 27.0
};

// ---- Framework objects ----

// A streamed response, read one snapshot at a time on the request's task.
class SnapshotStream {
public:
    virtual ~SnapshotStream() = default;
    // The next snapshot; nothing when the stream has ended; a failure ends it. May end early with
    // `Cancelled` once `cancel` is set.
    virtual Outcome<std::optional<Snapshot>> next(const Cancellation& cancel) = 0;
};

// A model session for one request: no tools, the request's instructions.
class Session {
public:
    virtual ~Session() = default;
    virtual std::unique_ptr<SnapshotStream> stream_response(const StreamCall& call) = 0;
    virtual Outcome<std::string> respond(const std::string& prompt, const GenerationOptions& options,
                                         const Cancellation& cancel) = 0;
    virtual Outcome<GeneratedContent> respond(const std::string& prompt, const GenerationSchema& schema,
                                              bool include_schema_in_prompt, const GenerationOptions& options,
                                              const Cancellation& cancel) = 0;
    // The session's token usage so far (systems from 27.0).
    virtual Usage usage() = 0;
};

// An on-device model: the default one, or one made with the use case "general" and guardrails.
class SystemModel {
public:
    virtual ~SystemModel() = default;
    virtual Availability availability() = 0;
    virtual std::int64_t context_size() = 0;  // systems from 26.4
    virtual Outcome<std::int64_t> token_count(const GenerationSchema& schema) = 0;  // from 26.4
    virtual Outcome<std::int64_t> token_count(const std::string& prompt) = 0;       // from 26.4
    virtual bool supports_locale(const std::string& locale) = 0;
    // Language identifiers ("en", "zh-Hant", "pt-BR", …).
    virtual std::vector<std::string> supported_languages() = 0;
    virtual std::unique_ptr<Session> session(const std::string& instructions) = 0;
};

// Private Cloud's model (systems from 27.0), made fresh for each use.
class PrivateCloudModel {
public:
    virtual ~PrivateCloudModel() = default;
    virtual Availability availability() = 0;
    virtual QuotaUsage quota_usage() = 0;
    virtual bool can_reason() = 0;  // its capabilities contain reasoning
    virtual Outcome<std::int64_t> context_size() = 0;
    virtual Outcome<std::vector<std::string>> supported_languages() = 0;
    virtual std::unique_ptr<Session> session(const std::string& instructions) = 0;
};

class Framework {
public:
    virtual ~Framework() = default;
    virtual OsVersion os_version() = 0;
    virtual std::shared_ptr<SystemModel> default_model() = 0;
    virtual std::shared_ptr<SystemModel> system_model(Guardrails guardrails) = 0;
    virtual std::shared_ptr<PrivateCloudModel> private_cloud_model() = 0;
    // Fails when the framework rejects the schema.
    virtual Outcome<GenerationSchema> make_schema(SchemaNode root) = 0;
    // The user's current locale identifier.
    virtual std::string current_locale() = 0;
    // A new recogniser over `text`: its dominant language identifier, or nothing.
    virtual std::optional<std::string> dominant_language(const std::string& text) = 0;
    // The ISO language code of the language made from `identifier`, when it has one.
    virtual std::optional<std::string> language_code(const std::string& identifier) = 0;
};

// The layer built for this system. Never null.
std::shared_ptr<Framework> system_framework();

// The layer requests use: the system's unless one was installed. A request keeps the layer it
// started with. Thread-safe.
std::shared_ptr<Framework> current_framework();
// Installs `framework` for the requests that start from now on (null restores the system's);
// returns the layer it replaces. For tests.
std::shared_ptr<Framework> install_framework(std::shared_ptr<Framework> framework);

}  // namespace quillet_ai
