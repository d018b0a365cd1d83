// The local engine: the answer streamed from the local chat server, piece by piece.
#include <mutex>

#include "engine.hpp"
#include "llm.hpp"

namespace engine {

Result<Answer> LocalEngine::answer(const Question& q, const Fitted& fitted, Sink sink, const StopTest& stop) const {
    const auto messages = rag::build_conversation(q.question, q.query, fitted.hits, q.history);

    // The handlers share the sink, and the answer text is read after the stream; each sits under
    // its own lock and no handler holds two at once.
    std::mutex text_mu;
    std::string text;
    std::mutex sink_mu;

    const llm::TextHandler on_text = [&](std::string_view piece) {
        {
            std::lock_guard lock(text_mu);
            text.append(piece);
        }
        std::lock_guard lock(sink_mu);
        if (sink) sink(TextEvent::delta(piece));
    };
    const llm::TextHandler on_reasoning = [&](std::string_view piece) {
        std::lock_guard lock(sink_mu);
        if (sink) sink(TextEvent::thinking(piece));
    };

    auto timings = client_.chat_stream_until(messages, q.think, on_text, on_reasoning, stop);
    if (!timings.ok()) return timings.take_error();

    Answer a;
    {
        std::lock_guard lock(text_mu);
        a.text = std::move(text);
    }
    if (timings.value()) a.stats = nlohmann::ordered_json(*timings.value());
    // A stop that came as the stream ended still counts: the question was replaced.
    a.stopped = stop && stop();
    return a;
}

}  // namespace engine
