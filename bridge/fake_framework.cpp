/*
 * Implements the scripted test framework. Every model, session and stream object it hands out
 * shares one State through a shared_ptr, so they all read the same script and write to the same
 * call, schema and version-read logs under State's single mutex. Generations are popped from the
 * script's queue in the order sessions start streaming or responding. Each stream then replays its
 * steps, waiting, holding until release, or waiting for cancellation as each step says. The count
 * of active on-device generations lets a script refuse overlapping ones. Held steps are counted so
 * a test can wait for a given number before releasing them.
 */
#include "bridge/fake_framework.hpp"

#include <cerrno>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quillet_ai::fake {

// holding and released are both guarded by mu and signalled through cv, which serves the held
// steps and wait_for_holding alike.
struct FakeFramework::State {
    mutable std::mutex mu;
    std::condition_variable cv;
    Script script;
    bool released = false;
    std::size_t holding = 0;
    std::size_t active_on_device = 0;
    std::vector<Call> calls;
    std::vector<SchemaNode> counted;
    std::vector<OsRead> reads;

    // An empty queue gives a default Generation: no snapshots, no error, a null response and zero
    // usage, so an unscripted stream ends on its first next.
    Generation next_generation() {
        std::lock_guard lock(mu);
        if (script.generations.empty()) return {};
        Generation g = std::move(script.generations.front());
        script.generations.pop_front();
        return g;
    }

    // Waits as `step` says; the `Cancelled` failure when the wait ends in cancellation.
    std::optional<Failure> wait(const Step& step, const Cancellation& cancel) {
        // The delay waits on the request's Cancellation, so a cancel during it returns Cancelled
        // at once instead of after the full delay.
        if (step.delay.count() > 0 && cancel.wait_for(step.delay)) return Cancelled{};
        // A hold listens only to released, not to cancellation. holding is raised and notified
        // before the wait so wait_for_holding can see it. released is never reset, so every later
        // hold passes at once.
        if (step.hold) {
            std::unique_lock lock(mu);
            ++holding;
            cv.notify_all();
            cv.wait(lock, [&] { return released; });
            --holding;
            cv.notify_all();
        }
        if (step.until_cancelled) {
            set_holding(+1);
            // Waits in one-hour slices and leaves only once cancelled, so a step like this
            // finishes only through a cancel; it counts as held meanwhile.
            while (!cancel.wait_for(std::chrono::hours(1))) {
            }
            set_holding(-1);
            return Cancelled{};
        }
        return std::nullopt;
    }

    void set_holding(int change) {
        {
            std::lock_guard lock(mu);
            // Goes through signed long so that a change of -1 decrements the unsigned counter
            // instead of adding to it.
            holding = static_cast<std::size_t>(static_cast<long>(holding) + change);
        }
        cv.notify_all();
    }

    // Takes a place on the on-device model; false when a generation already runs there and the
    // script refuses concurrent ones.
    bool enter(const std::string& model) {
        // Only the on-device model is tracked; sessions under any other model name always enter.
        if (model != "onDevice") return true;
        std::lock_guard lock(mu);
        if (script.refuse_concurrent && active_on_device > 0) return false;
        ++active_on_device;
        return true;
    }
    void leave(const std::string& model) {
        if (model != "onDevice") return;
        std::lock_guard lock(mu);
        // Each successful enter is paired with exactly one leave: in FakeStream::end, or right
        // after the wait in one_shot.
        --active_on_device;
    }
};

namespace {

using State = FakeFramework::State;

// The failure a refused concurrent generation reports, with the case ConcurrentRequests.
GenerationError concurrent() {
    return GenerationError{GenerationError::Case::ConcurrentRequests,
                           std::string("The model is busy with another request."),
                           "The operation couldn't be completed. (ConcurrentRequests)"};
}

// errno is cleared the same way the bridge does before its own getpriority call; the value feeds
// the nice field of each recorded OsRead.
int current_nice() {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    return nice;
}

// Replays one Generation's steps. It keeps its place on the model from construction until end,
// which the destructor also calls so the place is given back even if the stream is dropped early.
class FakeStream final : public SnapshotStream {
public:
    FakeStream(std::shared_ptr<State> st, Generation gen, bool structured, std::string model, bool entered)
        : st_(std::move(st)), gen_(std::move(gen)), structured_(structured), model_(std::move(model)),
          entered_(entered) {}
    ~FakeStream() override { end(); }

    Outcome<std::optional<Snapshot>> next(const Cancellation& cancel) override {
        // A stream that could not enter fails with the concurrent error on its first next, then
        // reports the end on every later call.
        if (!entered_ && !ended_) {
            ended_ = true;
            return concurrent();
        }
        if (ended_) return std::optional<Snapshot>{};
        // error_at is checked before the bounds test, so error_at 0 fails before any snapshot.
        // With error_at unset, the error comes after the last snapshot. For example, two snapshots
        // and error_at 1 give one snapshot, then the error.
        if (gen_.error && gen_.error_at && *gen_.error_at == i_) {
            end();
            return *gen_.error;
        }
        if (i_ >= gen_.snapshots.size()) {
            end();
            if (gen_.error) return *gen_.error;
            return std::optional<Snapshot>{};
        }
        const Step& step = gen_.snapshots[i_];
        if (auto failure = st_->wait(step, cancel)) {
            end();
            return *failure;
        }
        // The index advances only after the wait succeeded, so a step ended by cancellation is not
        // counted as given.
        ++i_;
        Snapshot snapshot;
        // Structured streams carry the step's JSON as partial content. Plain streams take only
        // string content; any other content gives an empty text.
        if (structured_) snapshot.content.value = step.content;
        else if (step.content.is_string()) snapshot.text = step.content.get<std::string>();
        return std::optional<Snapshot>(std::move(snapshot));
    }

private:
    void end() {
        // Gives the place back only if this stream entered and has not ended yet, so repeated
        // calls to end release it once.
        if (entered_ && !ended_) st_->leave(model_);
        ended_ = true;
    }

    std::shared_ptr<State> st_;
    Generation gen_;
    bool structured_;
    std::string model_;
    bool entered_;
    bool ended_ = false;
    std::size_t i_ = 0;
};

// Records each call with the model name, guardrails and instructions it was built with, and keeps
// the last generation it took so usage can report it.
class FakeSession final : public Session {
public:
    FakeSession(std::shared_ptr<State> st, std::string model, Guardrails guardrails, std::string instructions)
        : st_(std::move(st)), model_(std::move(model)), guardrails_(guardrails), instructions_(std::move(instructions)) {}

    std::unique_ptr<SnapshotStream> stream_response(const StreamCall& call) override {
        record("stream", call);
        // The generation is popped before entering, so a refused stream still uses up one queued
        // generation.
        gen_ = st_->next_generation();
        const bool entered = st_->enter(model_);
        // The stream gets a copy of the generation. Whether it is structured depends only on
        // whether the call carries a schema.
        return std::make_unique<FakeStream>(st_, *gen_, call.schema.has_value(), model_, entered);
    }

    Outcome<std::string> respond(const std::string& prompt, const GenerationOptions& options,
                                 const Cancellation& cancel) override {
        StreamCall call;
        call.prompt = prompt;
        call.options = options;
        record("respond", call);
        auto reply = one_shot(cancel);
        if (!reply.ok()) return reply.take_failure();
        // A non-string scripted response becomes an empty text rather than a failure.
        return reply.value().is_string() ? reply.value().get<std::string>() : std::string();
    }

    Outcome<GeneratedContent> respond(const std::string& prompt, const GenerationSchema& schema,
                                      bool include_schema_in_prompt, const GenerationOptions& options,
                                      const Cancellation& cancel) override {
        StreamCall call;
        call.prompt = prompt;
        call.schema = schema;
        call.include_schema_in_prompt = include_schema_in_prompt;
        call.options = options;
        record("respondSchema", call);
        auto reply = one_shot(cancel);
        if (!reply.ok()) return reply.take_failure();
        return GeneratedContent{reply.value()};
    }

    // Usage of the most recent generation; zeros before any call.
    Usage usage() override { return gen_ ? gen_->usage : Usage{}; }

private:
    void record(const char* kind, const StreamCall& call) {
        std::lock_guard lock(st_->mu);
        st_->calls.push_back(Call{model_, guardrails_, instructions_, kind, call});
    }

    Outcome<nlohmann::json> one_shot(const Cancellation& cancel) {
        gen_ = st_->next_generation();
        // A refused entry returns the concurrent error at once, without waiting, after the
        // generation was already popped.
        if (!st_->enter(model_)) return concurrent();
        std::optional<Failure> failure;
        if (gen_->before_response) failure = st_->wait(*gen_->before_response, cancel);
        // The place on the model is held only during the before_response wait and is released
        // before the error or reply is returned.
        st_->leave(model_);
        if (failure) return *failure;
        if (gen_->error) return *gen_->error;
        return gen_->response;
    }

    std::shared_ptr<State> st_;
    std::string model_;
    Guardrails guardrails_;
    std::string instructions_;
    std::optional<Generation> gen_;
};

class FakeSystemModel final : public SystemModel {
public:
    FakeSystemModel(std::shared_ptr<State> st, Guardrails guardrails) : st_(std::move(st)), guardrails_(guardrails) {}

    Availability availability() override {
        std::lock_guard lock(st_->mu);
        return st_->script.on_device;
    }
    std::int64_t context_size() override {
        std::lock_guard lock(st_->mu);
        return st_->script.context_size;
    }
    Outcome<std::int64_t> token_count(const GenerationSchema& schema) override {
        std::lock_guard lock(st_->mu);
        st_->counted.push_back(schema.root);
        // Only the root's name picks the count: "Answer" uses answer_schema_tokens and any other
        // name the promise count. An unset count fails, but the root is logged first even then.
        const auto& count = schema.root.name == "Answer" ? st_->script.answer_schema_tokens
                                                         : st_->script.promise_schema_tokens;
        if (!count) return OtherError{"The schema couldn't be counted."};
        return *count;
    }
    Outcome<std::int64_t> token_count(const std::string& prompt) override {
        std::lock_guard lock(st_->mu);
        // Lookup is by exact text, so a prompt not listed in token_counts fails to count.
        auto it = st_->script.token_counts.find(prompt);
        if (it == st_->script.token_counts.end()) return OtherError{"The text couldn't be counted."};
        return it->second;
    }
    bool supports_locale(const std::string& locale) override {
        std::lock_guard lock(st_->mu);
        // True only for the script's own locale, and only while supports_locale is set.
        return st_->script.supports_locale && locale == st_->script.locale;
    }
    std::vector<std::string> supported_languages() override {
        std::lock_guard lock(st_->mu);
        return st_->script.on_device_languages;
    }
    std::unique_ptr<Session> session(const std::string& instructions) override {
        // Sessions from this model carry the name "onDevice", the one name that enter and leave
        // track for concurrency.
        return std::make_unique<FakeSession>(st_, "onDevice", guardrails_, instructions);
    }

private:
    std::shared_ptr<State> st_;
    Guardrails guardrails_;
};

class FakePrivateCloud final : public PrivateCloudModel {
public:
    explicit FakePrivateCloud(std::shared_ptr<State> st) : st_(std::move(st)) {}

    Availability availability() override {
        std::lock_guard lock(st_->mu);
        return st_->script.pcc;
    }
    QuotaUsage quota_usage() override {
        std::lock_guard lock(st_->mu);
        return st_->script.quota;
    }
    bool can_reason() override {
        std::lock_guard lock(st_->mu);
        return st_->script.pcc_reasoning;
    }
    Outcome<std::int64_t> context_size() override {
        std::lock_guard lock(st_->mu);
        if (!st_->script.pcc_context_size) return PrivateCloudError{PrivateCloudError::Case::Other, "no context size", {}, "Private Cloud didn't answer."};
        return *st_->script.pcc_context_size;
    }
    Outcome<std::vector<std::string>> supported_languages() override {
        std::lock_guard lock(st_->mu);
        if (!st_->script.pcc_languages) return PrivateCloudError{PrivateCloudError::Case::Other, "no languages", {}, "Private Cloud didn't answer."};
        return *st_->script.pcc_languages;
    }
    std::unique_ptr<Session> session(const std::string& instructions) override {
        // Cloud sessions always use default guardrails and the name "pcc", so they never count
        // toward on-device concurrency.
        return std::make_unique<FakeSession>(st_, "pcc", Guardrails::Default, instructions);
    }

private:
    std::shared_ptr<State> st_;
};

}  // namespace

FakeFramework::FakeFramework(Script script) : state_(std::make_shared<State>()) {
    state_->script = std::move(script);
}

void FakeFramework::update(const std::function<void(Script&)>& change) {
    std::lock_guard lock(state_->mu);
    change(state_->script);
}

// The flag is set under the lock and the waiters are notified after it is dropped; each held wait
// rechecks released and goes on.
void FakeFramework::release() {
    {
        std::lock_guard lock(state_->mu);
        state_->released = true;
    }
    state_->cv.notify_all();
}

bool FakeFramework::wait_for_holding(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mu);
    // Waits for holding to equal n exactly, not at least n. When time runs out it returns the
    // predicate's last result.
    return state_->cv.wait_for(lock, timeout, [&] { return state_->holding == n; });
}

std::vector<Call> FakeFramework::calls() const {
    std::lock_guard lock(state_->mu);
    return state_->calls;
}

std::vector<SchemaNode> FakeFramework::counted_schemas() const {
    std::lock_guard lock(state_->mu);
    return state_->counted;
}

std::vector<OsRead> FakeFramework::os_reads() const {
    std::lock_guard lock(state_->mu);
    return state_->reads;
}

OsVersion FakeFramework::os_version() {
    // The thread id and nice value are read on the calling thread before taking the lock, so each
    // read records which request thread asked and at what priority.
    const OsRead read{std::this_thread::get_id(), current_nice()};
    std::lock_guard lock(state_->mu);
    state_->reads.push_back(read);
    return state_->script.os;
}

std::shared_ptr<SystemModel> FakeFramework::default_model() {
    return std::make_shared<FakeSystemModel>(state_, Guardrails::Default);
}

std::shared_ptr<SystemModel> FakeFramework::system_model(Guardrails guardrails) {
    return std::make_shared<FakeSystemModel>(state_, guardrails);
}

std::shared_ptr<PrivateCloudModel> FakeFramework::private_cloud_model() {
    return std::make_shared<FakePrivateCloud>(state_);
}

Outcome<GenerationSchema> FakeFramework::make_schema(SchemaNode root) {
    std::lock_guard lock(state_->mu);
    // A scripted schema_failure rejects every schema, whatever its content.
    if (state_->script.schema_failure) return *state_->script.schema_failure;
    return GenerationSchema{std::move(root)};
}

std::string FakeFramework::current_locale() {
    std::lock_guard lock(state_->mu);
    return state_->script.locale;
}

std::optional<std::string> FakeFramework::dominant_language(const std::string& text) {
    std::lock_guard lock(state_->mu);
    auto it = state_->script.dominant_languages.find(text);
    if (it == state_->script.dominant_languages.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> FakeFramework::language_code(const std::string& identifier) {
    std::lock_guard lock(state_->mu);
    if (state_->script.without_code.count(identifier)) return std::nullopt;
    // Keeps the part before the first "-" or "_": "zh-Hans" gives "zh" and "en_US" gives "en". An
    // identifier that starts with a separator gives an empty code, and so nothing.
    std::string code = identifier.substr(0, identifier.find_first_of("-_"));
    if (code.empty()) return std::nullopt;
    return code;
}

// Recursive: object properties and array elements are rendered through this same function, and
// unset optional fields become null.
nlohmann::json schema_json(const SchemaNode& node) {
    auto optional_text = [](const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(); };
    auto optional_int = [](const std::optional<int>& n) { return n ? nlohmann::json(*n) : nlohmann::json(); };
    switch (node.type) {
    case SchemaNode::Type::Object: {
        nlohmann::json properties = nlohmann::json::array();
        for (const auto& p : node.properties) {
            properties.push_back({{"name", p.name},
                                  {"description", optional_text(p.description)},
                                  {"optional", p.is_optional},
                                  {"schema", schema_json(p.schema)}});
        }
        return {{"type", "object"}, {"name", node.name}, {"description", optional_text(node.description)},
                {"properties", properties}};
    }
    case SchemaNode::Type::AnyOf:
        return {{"type", "anyOf"}, {"name", node.name}, {"description", optional_text(node.description)},
                {"choices", node.choices}};
    case SchemaNode::Type::Array:
        // An array without an element gives null items.
        return {{"type", "array"}, {"items", node.element ? schema_json(*node.element) : nlohmann::json()},
                {"min", optional_int(node.minimum_elements)}, {"max", optional_int(node.maximum_elements)}};
    case SchemaNode::Type::Integer: return {{"type", "integer"}};
    // String falls through to the return after the switch, which also covers any type value not
    // listed.
    case SchemaNode::Type::String: break;
    }
    return {{"type", "string"}};
}

}  // namespace quillet_ai::fake
