// Answering on Apple's models: a structured answer (text, source numbers, follow-ups) streamed
// as it is written, retried with fewer passages when the context overflows, and a plain-text
// answer with the follow-up marker when the structured reply fails.
#include "claude.hpp"
#include "engine.hpp"
#include "logging.hpp"
#include "packer.hpp"

namespace engine {

namespace {

using nlohmann::json;

// Each generation attempt, structured or plain text, is capped at 600 tokens and run at this
// temperature.
constexpr std::uint32_t kAnswerTokens = 600;
constexpr double kAnswerTemperature = 0.2;
// The number of context-overflow retries, each of which drops the last passage.
constexpr int kMaxContextRetries = 2;
// The context size reported in the statistics when the chosen model's status gives none.
constexpr std::uint64_t kDefaultContext = 4096;
// The token cap for the rewritten standalone question.
constexpr std::uint32_t kCondenseTokens = 80;

// The notices `private_cloud_fallback` returns, one per group of failure kinds.
constexpr const char* kUnavailableNotice = "Apple Private Cloud isn't available right now, so this was answered on this Mac.";
constexpr const char* kTooMuchNotice = "That was too much even for Apple Private Cloud, so this was answered on this Mac.";
constexpr const char* kQuotaNotice = "Today's Apple Private Cloud limit is reached, so this was answered on this Mac.";
constexpr const char* kNetworkNotice = "Couldn't reach Apple Private Cloud, so this was answered on this Mac.";

// The note is built from the last turn alone, or from no turn when the history is empty.
std::optional<std::string> note_for(const std::vector<rag::Turn>& history) {
    std::optional<rag::Turn> last;
    if (!history.empty()) last = history.back();
    return rag::conversation_note(last);
}

// The text entries of a list member; entries of other types are skipped.
std::vector<std::string> texts_of(const json& reply, const char* key) {
    std::vector<std::string> out;
    // A reply with no structured part arrives here as null and yields an empty list.
    if (!reply.is_object()) return out;
    auto it = reply.find(key);
    if (it == reply.end() || !it->is_array()) return out;
    for (const auto& entry : *it) {
        if (entry.is_string()) out.push_back(entry.get<std::string>());
    }
    return out;
}

// Puts a newline between entries and none at the end, so {"a", "b"} becomes "a\nb"; the follow-ups
// reach `parse_followups` in this form as one text.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// A stopped answer carries only its text: it has no follow-ups, citations or statistics, and
// `replace` stays false.
Answer stopped_answer(std::string text) {
    Answer a;
    a.text = std::move(text);
    a.stopped = true;
    return a;
}

}  // namespace

std::string AppleEngine::label() const { return pcc_ ? "Apple Private Cloud" : "Apple on-device"; }

// The context size comes from the status of whichever model `pcc_` selects. `prompt_tokens` is
// null when fitting did not count, and otherwise [used, budget]. Keys are inserted in the order
// the header lists them, and `ordered_json` keeps that order.
nlohmann::ordered_json AppleEngine::info(std::uint64_t duration_ms, const json& usage, const Fitted& fitted,
                                         bool plain_text) const {
    const auto& context_size = pcc_ ? status_.pcc.context_size : status_.on_device.context_size;
    nlohmann::ordered_json prompt_tokens = nullptr;
    if (fitted.prompt_tokens) prompt_tokens = {fitted.prompt_tokens->first, fitted.prompt_tokens->second};
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["context"] = context_size.value_or(kDefaultContext);
    out["dropped"] = fitted.dropped;
    out["duration_ms"] = duration_ms;
    out["engine"] = pcc_ ? "privateCloud" : "apple";
    out["label"] = label();
    out["passages"] = fitted.hits.size();
    out["plain_text"] = plain_text;
    out["prompt_tokens"] = std::move(prompt_tokens);
    out["trimmed"] = fitted.trimmed;
    out["unreadable"] = fitted.unreadable;
    out["usage"] = nlohmann::ordered_json(usage);
    return out;
}

// Each pass of the loop builds the prompt from the current passage list. A context overflow drops
// the last passage and tries again while retries remain and at least two passages are left. For
// example, 5 kept passages that overflow twice end at 3, and a third overflow fails. A single
// passage fails at once.
Result<Answer> AppleEngine::answer(const Question& q, const Fitted& fitted, Sink sink, const StopTest& stop) const {
    const auto note = note_for(q.history);
    // This is a copy, because the retries remove passages from it.
    std::vector<db::SearchHit> passages = fitted.kept;
    int retries = 0;

    for (;;) {
        auto [instructions, prompt] = rag::apple_prompt(q.question, q.query, passages, note, /*plain=*/false);
        apple::Generate request(pcc_, apple::Mode::Answer, std::move(instructions), std::move(prompt));
        // The count is never below 1, even with no passages.
        request.passage_count = std::max<std::uint64_t>(passages.size(), 1);
        request.max_tokens = kAnswerTokens;
        request.temperature = kAnswerTemperature;
        // Reasoning is requested only on Private Cloud, and only when its status reports support
        // for it.
        if (pcc_ && status_.pcc.reasoning) request.reasoning = apple::Reasoning::Moderate;

        // The bridge calls back on this thread only, so the sink needs no lock here.
        std::string streamed;
        // `streamed` mirrors what the interface shows, so a replacement resets it. It later
        // decides `replace` and supplies the text of a stopped answer.
        const apple::TextSink on_text = [&](std::string_view text, bool replace) {
            if (replace) {
                streamed.assign(text);
                if (sink) sink(TextEvent::replace(streamed));
            } else {
                streamed.append(text);
                if (sink) sink(TextEvent::delta(text));
            }
        };

        auto result = apple::generate(request, stop, on_text);
        if (!result.ok()) {
            const apple::AppleError* failure = result.error().apple_error();
            // Failures that are not Apple errors are returned unchanged, without a retry or
            // fallback.
            if (failure == nullptr) return result.take_error();
            if (failure->get_if<apple::AppleError::ContextExceeded>()) {
                if (retries < kMaxContextRetries && passages.size() >= 2) {
                    ++retries;
                    passages.pop_back();
                    // Never leave the text of an abandoned attempt on screen.
                    if (sink) sink(TextEvent::replace(""));
                    continue;
                }
                return result.take_error();
            }
            // A decoding failure, or a refusal on the on-device model, clears the screen and falls
            // back to plain text with the passages left after any retries.
            const bool decoding = failure->get_if<apple::AppleError::Decoding>() != nullptr;
            const bool refused = failure->get_if<apple::AppleError::Guardrail>() != nullptr ||
                                 failure->get_if<apple::AppleError::Refusal>() != nullptr;
            // Private Cloud has no permissive mode to fall back on for a refusal.
            if (decoding || (refused && !pcc_)) {
                if (sink) sink(TextEvent::replace(""));
                return answer_as_text(q, passages, note, fitted, sink, stop);
            }
            return result.take_error();
        }

        apple::Finished& done = result.value();
        // A stopped answer keeps the streamed text and skips decoding the structured reply.
        if (done.stopped) return stopped_answer(std::move(streamed));

        // Without a string "text" member in the structured reply, the streamed text is used.
        const json reply = done.structured.value_or(json());
        std::string text = streamed;
        if (reply.is_object()) {
            if (auto it = reply.find("text"); it != reply.end() && it->is_string()) text = it->get<std::string>();
        }
        const auto ids = texts_of(reply, "sourceIDs");
        // The source IDs and the passage count produce the final text and cited numbers. When that
        // text differs from what was streamed, `replace` tells the caller to send it whole.
        auto finished = packer::finish_answer(text, ids, passages.size());

        Answer a;
        a.followups = rag::parse_followups(join_lines(texts_of(reply, "followUps")), q.question);
        a.replace = finished.text != streamed;
        a.text = std::move(finished.text);
        a.cited = std::move(finished.numbers);
        // The statistics come from `fitted`, so passages dropped by retries do not change
        // "passages" or "dropped".
        a.stats = info(done.duration_ms, done.usage, fitted, /*plain_text=*/false);
        return a;
    }
}

// Plain text mode with permissive generation and no passage count. The follow-ups are split off at
// the marker instead of being read from a structured reply.
Result<Answer> AppleEngine::answer_as_text(const Question& q, const std::vector<db::SearchHit>& passages,
                                           const std::optional<std::string>& note, const Fitted& fitted,
                                           const Sink& sink, const StopTest& stop) const {
    auto [instructions, prompt] = rag::apple_prompt(q.question, q.query, passages, note, /*plain=*/true);
    apple::Generate request(pcc_, apple::Mode::Text, std::move(instructions), std::move(prompt));
    request.passage_count = 0;
    request.max_tokens = kAnswerTokens;
    request.temperature = kAnswerTemperature;
    request.permissive = true;

    // `push` returns only text that cannot be the start of the marker. Text that might be is held
    // in `pending`, and whatever follows a complete marker is kept in `after`.
    claude::MarkerSplit split{std::string(kFollowupMarker)};
    std::string streamed;
    const apple::TextSink on_text = [&](std::string_view text, bool replace) {
        if (replace) {
            // A replacement starts the answer over, a marker begun before it included.
            split = claude::MarkerSplit{std::string(kFollowupMarker)};
            streamed = split.push(text);
            if (sink) sink(TextEvent::replace(streamed));
            return;
        }
        // Nothing is sent when `push` releases nothing, so a partial marker never reaches the
        // screen.
        std::string released = split.push(text);
        if (released.empty()) return;
        streamed.append(released);
        if (sink) sink(TextEvent::delta(released));
    };

    auto result = apple::generate(request, stop, on_text);
    // Failures are returned unchanged; this path has no further fallback.
    if (!result.ok()) return result.take_error();

    std::string followup_text;
    bool held_back = false;
    // Everything after the marker is treated as the follow-up list.
    if (split.after) {
        followup_text = std::move(*split.after);
    } else if (!split.pending.empty()) {
        // The answer ended inside what looked like the marker: it was answer text after all. It
        // reaches the interface with the final replacement.
        streamed.append(split.pending);
        held_back = true;
    }

    // This check comes after the held-back text is appended, so a stopped answer keeps that text
    // too.
    if (result->stopped) return stopped_answer(std::move(streamed));

    // With no source IDs, the cited numbers come only from what `finish_answer` finds in the text.
    auto finished = packer::finish_answer(streamed, {}, passages.size());
    Answer a;
    // A replacement is needed when held-back text was appended that the interface never saw, or
    // when finishing changed the text.
    a.replace = held_back || finished.text != streamed;
    a.text = std::move(finished.text);
    a.cited = std::move(finished.numbers);
    a.followups = rag::parse_followups(followup_text, q.question);
    a.stats = info(result->duration_ms, result->usage, fitted, /*plain_text=*/true);
    return a;
}

// The completion runs on-device at temperature 0 in permissive mode. Its stop test always answers
// no and streamed pieces are ignored, so only the final text returns.
Result<std::string> AppleEngine::complete(std::string_view instructions, std::string_view prompt,
                                          std::uint32_t max_tokens) {
    apple::Generate request(/*pcc=*/false, apple::Mode::Complete, std::string(instructions), std::string(prompt));
    request.max_tokens = max_tokens;
    request.temperature = 0.0;
    request.permissive = true;
    auto result = apple::generate(request, [] { return false; }, [](std::string_view, bool) {});
    if (!result.ok()) return result.take_error();
    return std::move(result->text);
}

// Only the last turn is sent. The first message becomes the instructions and the second the
// prompt, each empty when missing. A failure is logged and yields nothing, and `parse_condensed`
// judges a successful reply.
std::optional<std::string> AppleEngine::condense(std::string_view question, const std::vector<rag::Turn>& history) {
    if (history.empty()) return std::nullopt;
    const auto messages = rag::condense_messages({history.back()}, question);
    const std::string instructions = messages.size() > 0 ? messages[0].content : std::string();
    const std::string prompt = messages.size() > 1 ? messages[1].content : std::string();
    auto reply = complete(instructions, prompt, kCondenseTokens);
    if (!reply.ok()) {
        logging::get("vantel_lib::engine")->warn("on-device condense failed: {}", reply.error().display());
        return std::nullopt;
    }
    return rag::parse_condensed(*reply, question, history);
}

// A non-Apple failure gets no notice. Any Apple kind not listed here, such as Decoding, Guardrail
// or Refusal, also gets none, so no fallback notice is shown for it.
std::optional<std::string> private_cloud_fallback(const error::Error& failure) {
    const apple::AppleError* e = failure.apple_error();
    if (e == nullptr) return std::nullopt;
    using E = apple::AppleError;
    return std::visit(
        [](const auto& kind) -> std::optional<std::string> {
            using T = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<T, E::Unavailable> || std::is_same_v<T, E::RateLimited> ||
                          std::is_same_v<T, E::ServiceUnavailable> || std::is_same_v<T, E::Busy> ||
                          std::is_same_v<T, E::Other>) {
                return kUnavailableNotice;
            } else if constexpr (std::is_same_v<T, E::ContextExceeded>) {
                return kTooMuchNotice;
            } else if constexpr (std::is_same_v<T, E::Quota>) {
                return kQuotaNotice;
            } else if constexpr (std::is_same_v<T, E::Network>) {
                return kNetworkNotice;
            } else {
                return std::nullopt;
            }
        },
        e->value());
}

}  // namespace engine
