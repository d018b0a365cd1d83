// The cloud engine: the answer streamed from the connected cloud back-end, with follow-up
// questions after the marker.
#include <mutex>

#include "claude.hpp"
#include "cloud.hpp"
#include "engine.hpp"

namespace engine {

std::string CloudEngine::label() const { return cloud_.label(); }

Result<Answer> CloudEngine::answer(const Question& q, const Fitted& fitted, Sink sink, const StopTest& stop) const {
    const auto messages = rag::with_followup_rules(rag::build_conversation(q.question, q.query, fitted.hits, q.history));

    // The splitter and the answer text are read after the stream and the two callbacks share the
    // sink: each sits under its own lock, taken one at a time.
    std::mutex split_mu;
    claude::MarkerSplit split{std::string(kFollowupMarker)};
    std::mutex text_mu;
    std::string text;
    std::mutex sink_mu;

    const llm::TextHandler on_text = [&](std::string_view piece) {
        std::string released;
        {
            std::lock_guard lock(split_mu);
            released = split.push(piece);
        }
        if (released.empty()) return;
        {
            std::lock_guard lock(text_mu);
            text.append(released);
        }
        std::lock_guard lock(sink_mu);
        if (sink) sink(TextEvent::delta(released));
    };
    const llm::TextHandler on_reasoning = [&](std::string_view piece) {
        std::lock_guard lock(sink_mu);
        if (sink) sink(TextEvent::thinking(piece));
    };

    auto end = cloud_.stream(messages, on_text, on_reasoning, stop);
    if (!end.ok()) return end.take_error();

    Answer a;
    std::string followup_text;
    std::string held;
    {
        std::lock_guard lock(split_mu);
        if (split.after) {
            followup_text = std::move(*split.after);
        } else {
            // The stream ended inside what looked like the marker: it was answer text after all.
            held = std::move(split.pending);
        }
    }
    {
        std::lock_guard lock(text_mu);
        text.append(held);
        a.text = std::move(text);
    }
    if (!held.empty()) {
        std::lock_guard lock(sink_mu);
        if (sink) sink(TextEvent::delta(held));
    }
    a.stopped = end->stopped;
    if (!a.stopped) a.followups = rag::parse_followups(followup_text, q.question);
    a.stats = std::move(end->stats);
    return a;
}

}  // namespace engine
