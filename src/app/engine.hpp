// The answer engines: retrieved passages and a question in, a streamed, cited answer with
// follow-up questions out, on Apple's models (on-device or Private Cloud), the connected cloud
// back-end or the local chat server.
//
// The command layer builds one engine per question, asks it to `fit` the passages, then to
// `answer`; every piece of text goes to the caller's sink as it arrives. Engines keep nothing
// between calls and each call blocks its thread until the model has finished (run it on a
// runtime's blocking pool). An engine value may be used from any thread; it holds no lock and
// shares no state of its own.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "apple/client.hpp"
#include "db.hpp"
#include "error.hpp"
#include "rag.hpp"

namespace cloud {
class Cloud;
}  // namespace cloud
namespace llm {
class LlmClient;
}  // namespace llm

namespace engine {

// What an engine is asked. Every field is borrowed from the caller for the duration of the call.
struct Question {
    // As the user typed it.
    std::string_view question;
    // The standalone question retrieval used: the rewritten question, or the typed one.
    std::string_view query;
    // The retrieved passages, in the order retrieval chose.
    const std::vector<db::SearchHit>& hits;
    // The earlier turns to send, oldest first.
    const std::vector<rag::Turn>& history;
    // How many passages the answer should rest on.
    std::size_t k = 0;
    // Whether the model may reason before it answers.
    bool think = false;
};

// What fitting did to the passages.
struct Fitted {
    // Estimated tokens of the packed prompt and the budget it was packed into; none when the
    // engine did not count. JSON form: [used, budget].
    std::optional<std::pair<std::uint64_t, std::uint64_t>> prompt_tokens;
    // The passages kept, whole, in prompt order.
    std::vector<db::SearchHit> hits;
    // The same passages as the prompt carries them (an excerpt where one was taken).
    std::vector<db::SearchHit> kept;
    // Kept passages that are excerpts.
    std::uint64_t trimmed = 0;
    // Readable passages that did not fit.
    std::uint64_t dropped = 0;
    // Retrieved passages the model cannot read.
    std::uint64_t unreadable = 0;
    // None of the first k readable passages was dropped.
    bool top_kept = true;
    // At least one of the first k retrieved passages is unreadable.
    bool top_unreadable = false;

    // Every passage, unchanged and uncounted.
    static Fitted all(const std::vector<db::SearchHit>& hits);

    bool operator==(const Fitted&) const = default;
};

// One piece of a streamed answer. The text is borrowed and valid only during the sink call.
struct TextEvent {
    enum class Kind {
        Delta,     // append to the answer shown so far
        Replace,   // replace the whole answer shown so far (the empty text clears it)
        Thinking,  // the model's reasoning, shown apart and never part of the answer
    };
    Kind kind = Kind::Delta;
    std::string_view text;

    static TextEvent delta(std::string_view t) { return {Kind::Delta, t}; }
    static TextEvent replace(std::string_view t) { return {Kind::Replace, t}; }
    static TextEvent thinking(std::string_view t) { return {Kind::Thinking, t}; }
};

// The caller's receiver of answer pieces; called only from inside `answer`, in arrival order,
// never after it returns. It may be moved to another thread but is never called concurrently.
using Sink = std::function<void(const TextEvent&)>;
// Whether to stop now (the question was cancelled or replaced). May be called from any thread
// and must not block.
using StopTest = std::function<bool()>;

// A finished answer.
struct Answer {
    std::string text;
    std::vector<std::string> followups;
    // Passage numbers (from 1) the answer relies on; empty for the cloud and local engines.
    std::vector<std::size_t> cited;
    // Statistics for the final event; none when the engine has none.
    std::optional<nlohmann::ordered_json> stats;
    // `text` differs from what the events built up and must be sent as a replacement.
    bool replace = false;
    // The stop test ended the answer.
    bool stopped = false;
};

// What every answer engine offers. The command layer uses each engine through its own type.
//   fit: never fails in the engines here; the result goes unchanged to `answer`.
//   answer: the back-end's failure is returned unchanged; events already sent stay sent; a stop
//           is not a failure.
//   label: the engine's name for the user.
template <class E>
concept AnswerEngine = requires(const E& e, const Question& q, const Fitted& f, Sink sink, const StopTest& stop) {
    { e.fit(q) } -> std::convertible_to<Result<Fitted>>;
    { e.answer(q, f, std::move(sink), stop) } -> std::same_as<Result<Answer>>;
    { e.label() } -> std::same_as<std::string>;
};

// The marker after which a plain-text answer lists its follow-up questions.
inline constexpr std::string_view kFollowupMarker = "<<FOLLOWUPS>>";

// The connected cloud back-end. Holds a reference to it: the back-end must outlive the engine.
class CloudEngine {
public:
    explicit CloudEngine(const cloud::Cloud& backend) : cloud_(backend) {}

    Fitted fit(const Question& q) const { return Fitted::all(q.hits); }
    // Streams the answer with follow-ups after the marker; text that may begin the marker is held
    // back until it is known not to. Statistics are the back-end's.
    Result<Answer> answer(const Question& q, const Fitted& fitted, Sink sink, const StopTest& stop) const;
    // The back-end's label.
    std::string label() const;

private:
    const cloud::Cloud& cloud_;
};

// The local chat server. Holds a reference to the shared client, which must outlive the engine.
class LocalEngine {
public:
    explicit LocalEngine(const llm::LlmClient& client) : client_(client) {}

    Fitted fit(const Question& q) const { return Fitted::all(q.hits); }
    // Streams every piece as it arrives; no follow-ups. Statistics are the server's "timings".
    Result<Answer> answer(const Question& q, const Fitted& fitted, Sink sink, const StopTest& stop) const;
    // "Quillet's model".
    std::string label() const { return "Quillet's model"; }

private:
    const llm::LlmClient& client_;
};

// Apple's on-device model, or Apple's Private Cloud model when `pcc` is set. A plain value built
// for one question from the bridge's status.
class AppleEngine {
public:
    AppleEngine(apple::Status status, bool pcc) : status_(std::move(status)), pcc_(pcc) {}

    const apple::Status& status() const { return status_; }
    bool pcc() const { return pcc_; }

    // Leaves out the passages the model cannot read and packs the rest into its context, whole,
    // as excerpts or not at all. Sends at most two bridge requests (readability, token counts).
    // Never fails: every bridge failure falls back to a default.
    Fitted fit(const Question& q) const;
    // One token count per text, in order: the bridge's count or an estimate, scaled for the
    // chosen model.
    std::vector<std::uint64_t> count(const std::vector<std::string>& texts) const;

    // A structured answer, retried with fewer passages when the context overflows and answered as
    // plain text when the reply cannot be decoded (or, on the on-device model, was refused).
    // Failures are `Apple` errors of the last generation.
    Result<Answer> answer(const Question& q, const Fitted& fitted, Sink sink, const StopTest& stop) const;
    // The plain-text form of `answer` for the given passages and conversation note; no further
    // fallback.
    Result<Answer> answer_as_text(const Question& q, const std::vector<db::SearchHit>& passages,
                                  const std::optional<std::string>& note, const Fitted& fitted, const Sink& sink,
                                  const StopTest& stop) const;

    // A plain completion on the on-device model; cannot be stopped. Returns the model's text or
    // the generation's failure.
    static Result<std::string> complete(std::string_view instructions, std::string_view prompt,
                                        std::uint32_t max_tokens);
    // The question rewritten as a standalone question on the on-device model; nothing without
    // earlier turns or when the model fails (logged). Never fails.
    static std::optional<std::string> condense(std::string_view question, const std::vector<rag::Turn>& history);

    // The answer statistics: {"context", "dropped", "duration_ms", "engine", "label", "passages",
    // "plain_text", "prompt_tokens", "trimmed", "unreadable", "usage"}, in that order.
    nlohmann::ordered_json info(std::uint64_t duration_ms, const nlohmann::json& usage, const Fitted& fitted,
                                bool plain_text) const;
    // "Apple Private Cloud" or "Apple on-device".
    std::string label() const;

private:
    apple::Status status_;
    bool pcc_ = false;
};

static_assert(AnswerEngine<CloudEngine>);
static_assert(AnswerEngine<LocalEngine>);
static_assert(AnswerEngine<AppleEngine>);

// The notice shown when an answer on Private Cloud failed and this Mac answers instead; nothing
// for failures that the on-device model would meet as well, and for non-Apple failures.
std::optional<std::string> private_cloud_fallback(const error::Error& failure);

}  // namespace engine
