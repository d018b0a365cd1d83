// The road of one question: the answer events the chat screen receives, the senders every
// answering road shares, the rewrite of a follow-up question, the command "ask" for the local
// model, a cloud model and Apple's models, the local hand-over when Apple's model cannot read the
// passages, and the share decision that "confirm_share" delivers to a waiting question.
//
// A question blocks the command thread it runs on (retrieval, the models, the share wait) and
// holds no lock of the application state across a wait.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "engine.hpp"
#include "rag.hpp"

namespace llm {
class LlmClient;
}  // namespace llm
namespace cloud {
class Cloud;
}  // namespace cloud

namespace commands {

// One event of a question's answer, written as {"event": name, "data": {...}} with every field
// present (absent values as null). A plain value.
struct AskEvent {
    enum class Kind { Query, Sources, Followups, Thinking, Token, Route, ConfirmShare, Consent, Notice, Replace, Done };
    Kind kind = Kind::Done;
    // The members of "data", in their fixed order.
    nlohmann::ordered_json data = nlohmann::ordered_json::object();

    static AskEvent query(std::string_view text);
    static AskEvent sources(const std::vector<db::SearchHit>& hits);
    static AskEvent followups(const std::vector<std::string>& questions);
    static AskEvent thinking(std::string_view text);
    static AskEvent token(std::string_view text);
    static AskEvent route(std::string_view engine, const std::optional<std::string>& label, std::uint64_t shared,
                          const std::optional<std::string>& note);
    static AskEvent confirm_share(std::uint64_t request, std::uint64_t count, std::string_view label);
    static AskEvent consent(std::uint64_t request);
    static AskEvent notice(std::string_view text);
    static AskEvent replace(std::string_view text);
    static AskEvent done(const std::optional<nlohmann::ordered_json>& timings, bool stopped);

    // "query", "sources", "followups", "thinking", "token", "route", "confirmShare", "consent",
    // "notice", "replace", "done".
    std::string_view name() const;
    nlohmann::ordered_json to_json() const;
    // The compact wire text (invalid UTF-8 replaced).
    std::string text() const;
};

// A question's event channel: sends one event at a time, in the order they are made. A send
// that fails (the page is gone) is dropped and the question goes on. Thread-safe.
class AskChannel {
public:
    explicit AskChannel(EventSender sender) : sender_(std::move(sender)) {}
    void send(const AskEvent& event);

private:
    std::mutex mu_;
    EventSender sender_;
};

// The stop test of question `request`: true once `counter` has moved past it (a newer question
// or "cancel_ask"). Sequentially consistent loads; never blocks.
engine::StopTest stop_test(std::shared_ptr<std::atomic<std::uint64_t>> counter, std::uint64_t request);

// The text-event sink on `channel`: appended text as "token", a replacement as "replace",
// reasoning as "thinking", each text as it is (an empty piece still gives an event).
engine::Sink text_sink(AskChannel& channel);

// A fixed answer: "sources" {hits}, "token" {text}, "done" {null, false}. Cannot fail.
void say(AskChannel& channel, const std::vector<db::SearchHit>& hits, std::string_view text);

// Closes a model's answer: "replace" when the answer's text must replace what was streamed,
// "followups" when it was not stopped and has some, then always "done" {stats, stopped}.
void finish_answer(AskChannel& channel, const engine::Answer& answer);

// Runs the engine's answer with the text-event sink on `channel` and the stop test, and returns
// what the engine returns (its failure unchanged; events already sent stay sent).
Result<engine::Answer> stream_answer(const engine::LocalEngine& engine, const engine::Question& question,
                                     const engine::Fitted& fitted, AskChannel& channel, const engine::StopTest& stop);
Result<engine::Answer> stream_answer(const engine::AppleEngine& engine, const engine::Question& question,
                                     const engine::Fitted& fitted, AskChannel& channel, const engine::StopTest& stop);
Result<engine::Answer> stream_answer(const engine::CloudEngine& engine, const engine::Question& question,
                                     const engine::Fitted& fitted, AskChannel& channel, const engine::StopTest& stop);

// A follow-up as a standalone question, twice. `query` is what retrieval on this machine uses
// and may draw on every earlier turn. `shared` is the form that may go to a cloud model with the
// answer: drawn only from the question and the shared turns, so it is the trimmed question as
// typed whenever the rewrite read a turn that was never shared.
struct Condensed {
    std::string query;
    std::string shared;
};

// The question rewritten as a standalone question with the earlier turns: by the local chat
// server unless this machine is cloud-only, then by `cloud` (when given) from the shared turns
// only; the trimmed question without earlier turns or when no model could. Each model is asked
// at most once; a failure is logged as a warning. Never fails; blocks on the models until
// `stop` says so (then the trimmed question).
Condensed condense(const llm::LlmClient& client, const std::vector<rag::Turn>& history,
                   const std::vector<rag::Turn>& shared, std::string_view question, const cloud::Cloud* cloud,
                   const engine::StopTest& stop = {});

// The arguments of "ask" as the interface gives them.
struct AskArgs {
    std::string question;
    std::optional<std::uint64_t> k;
    bool think = false;
    std::vector<rag::Turn> history;
    rag::Scope scope;
    std::optional<std::string> engine;
    std::optional<std::string> conversation;
};

// "ask": numbers the question (stopping every earlier one), answers it on the road its engine
// names and sends its events on `channel`. Returns once the last event was handed to the
// channel; fails with the sentence of the step that failed (no "done" follows a failure).
// Blocks its command thread.
Status ask(AppState& state, const AskArgs& args, AskChannel& channel);

// The road of a question for Apple's models: the on-device model, or Private Cloud when `pcc`.
Status ask_apple(AppState& state, const AskArgs& args, AskChannel& channel, std::uint64_t request,
                 const engine::StopTest& stop, bool pcc);

// The local model answers instead of Apple's model, with every passage and a notice saying why
// (`reason`); a fixed answer when the local model is not running or this machine is cloud-only.
Status answer_locally_instead(AppState& state, std::string_view question, std::string_view query,
                              const std::vector<db::SearchHit>& hits, const std::vector<rag::Turn>& history,
                              AskChannel& channel, const engine::StopTest& stop, std::string_view reason);

// "cancel_ask": stops every running question at its next stop test.
void cancel_ask(AppState& state);

// "confirm_share": hands `decision` to the question waiting under `request`; nothing when none
// waits. Never fails.
void confirm_share(AppState& state, std::uint64_t request, const std::string& decision);

// Puts the pending entry of question `request` (replacing one already there) and returns its
// channel. A road opens it before it asks the interface, so that an answer given at once is not
// lost; the entry is removed by the wait.
DecisionSender open_decision(AppState& state, std::uint64_t request);

// Waits for the share decision of question `request`: the decision, or nothing when the stop
// test says stop, 600 seconds of the program's clock pass, or the channel closes. Asks the stop
// test and the clock every 250 ms. Waits on `opened` when given, else opens the entry itself.
// The pending entry is gone when it returns.
std::optional<std::string> wait_for_decision(AppState& state, std::uint64_t request, const engine::StopTest& stop,
                                             DecisionSender opened = nullptr);

}  // namespace commands
