// Streamed answers from the cloud back-end: the providers' server-sent events, or the Claude
// Code tool's line-by-line output, handed on piece by piece.
#include <chrono>
#include <optional>
#include <utility>

#include "cli_prompt.hpp"
#include "clocks.hpp"
#include "cloud.hpp"
#include "cloud/internal.hpp"

namespace cloud {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint32_t kAnthropicStreamTokens = 16000;
constexpr std::uint32_t kOpenAiStreamTokens = 4000;
// How long one wait for body bytes may last, so a stop is noticed while the provider is silent.
constexpr auto kPoll = 250ms;

constexpr std::string_view kRefusalNotice =
    "\n\nClaude declined to answer this one. Try rephrasing, or switch to the local model.";

void call(const llm::TextHandler& handler, std::string_view text) {
    if (handler) handler(text);
}

std::string_view text_or_empty(const json* v) {
    const std::string* t = detail::text(v);
    return t != nullptr ? std::string_view(*t) : std::string_view();
}

std::string error_message(const json& event) {
    const std::string* m = detail::text(detail::member(detail::member(&event, "error"), "message"));
    return m != nullptr ? *m : std::string("stream error");
}

// One Anthropic Messages event; a failure ends the answer.
std::optional<error::Error> on_anthropic_event(const json& event, const llm::TextHandler& on_text,
                                               const llm::TextHandler& on_reasoning) {
    const std::string* type = detail::text(detail::member(&event, "type"));
    if (type == nullptr) return std::nullopt;
    if (*type == "content_block_delta") {
        const json* delta = detail::member(&event, "delta");
        const std::string* delta_type = detail::text(detail::member(delta, "type"));
        if (delta_type == nullptr) return std::nullopt;
        if (*delta_type == "thinking_delta") call(on_reasoning, text_or_empty(detail::member(delta, "thinking")));
        else if (*delta_type == "text_delta") call(on_text, text_or_empty(detail::member(delta, "text")));
    } else if (*type == "message_delta") {
        const std::string* reason = detail::text(detail::member(detail::member(&event, "delta"), "stop_reason"));
        if (reason != nullptr && *reason == "refusal") call(on_text, kRefusalNotice);
    } else if (*type == "error") {
        return error::Error::other("Claude: " + error_message(event));
    }
    return std::nullopt;
}

// One chat-completions chunk (OpenAI, Gemini); a failure ends the answer.
std::optional<error::Error> on_openai_event(const json& event, Provider provider, const llm::TextHandler& on_text,
                                            const llm::TextHandler& on_reasoning) {
    if (detail::member(&event, "error") != nullptr) {
        return error::Error::other(std::string(display_name(provider)) + ": " + error_message(event));
    }
    const json* delta = detail::member(detail::first(detail::member(&event, "choices")), "delta");
    if (delta == nullptr) return std::nullopt;
    const std::string* reasoning = detail::text(detail::member(delta, "reasoning"));
    if (reasoning == nullptr) reasoning = detail::text(detail::member(delta, "reasoning_content"));
    if (reasoning != nullptr) call(on_reasoning, *reasoning);
    if (const std::string* content = detail::text(detail::member(delta, "content"))) call(on_text, *content);
    return std::nullopt;
}

// The rest of a refused reply's body, for its error message. Nothing when the stop test ended
// the wait first.
Result<std::optional<std::string>> read_rest(http::Stream& body, const llm::StopTest& stop) {
    std::string bytes;
    for (;;) {
        if (stop && stop()) return std::optional<std::string>();
        auto piece = body.next(kPoll);
        if (!piece) return piece.take_error();
        if (piece->state == http::Stream::State::End) return std::optional<std::string>(std::move(bytes));
        bytes += piece->bytes;
    }
}

}  // namespace

Result<StreamEnd> Cloud::stream(const std::vector<llm::ChatMessage>& messages, const llm::TextHandler& on_text,
                                const llm::TextHandler& on_reasoning, const llm::StopTest& stop) const {
    const auto started = clocks::get().steady_now();
    auto finish = [&](bool stopped) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clocks::get().steady_now() - started);
        StreamEnd end;
        end.stats["duration_ms"] = elapsed.count();
        end.stats["engine"] = "cloud";
        end.stats["label"] = label();
        end.stopped = stopped;
        return end;
    };

    if (provider_ == Provider::ClaudeCode) {
        const auto [system, prompt] = rag::as_cli_prompt(messages);
        process::Runner& runner = runner_ ? *runner_ : process::system_runner();
        auto outcome = claude_->stream(runner, model_, system, prompt, on_text, on_reasoning, stop);
        if (!outcome) return outcome.take_error();
        return finish(outcome->stopped);
    }

    http::Request req = provider_ == Provider::Anthropic
                            ? anthropic_request(messages, true, kAnthropicStreamTokens)
                            : openai_request_with(messages, true, kOpenAiStreamTokens, false);
    req.low_speed_window = limits_.stream_low_speed;
    req.max_body_bytes = limits_.max_reply_bytes;
    const std::string_view who = display_name(provider_);
    auto opened = client_->open(req, stop);
    if (!opened) return http::named(opened.take_error(), who);
    if (!*opened) return finish(true);  // stopped before the provider answered
    http::Stream& body = **opened;

    if (const long status = body.status(); status < 200 || status > 299) {
        auto rest = read_rest(body, stop);
        if (!rest) return http::named(rest.take_error(), who);
        if (!*rest) return finish(true);
        return check(http::Response{status, std::move(**rest)}, provider_).take_error();
    }

    // The event reader cannot be told to fail from inside; a failed event ends it through the
    // stop test instead, and the events after it in the same chunk are passed over.
    std::optional<error::Error> failed;
    auto read = llm::read_sse(
        body, [&] { return failed.has_value() || (stop && stop()); },
        [&](const json& event) {
            if (failed) return;
            failed = provider_ == Provider::Anthropic ? on_anthropic_event(event, on_text, on_reasoning)
                                                      : on_openai_event(event, provider_, on_text, on_reasoning);
        });
    if (!read) return http::named(read.take_error(), who);
    if (failed) return std::move(*failed);
    return finish(*read);
}

}  // namespace cloud
