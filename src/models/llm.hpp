// The client of the local chat and embedding servers, and the chat message every model
// back-end takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace http {
class Client;
class Stream;
}  // namespace http

namespace llm {

// One chat message: a role ("system", "user" or "assistant") and its text.
struct ChatMessage {
    std::string role;
    std::string content;

    static ChatMessage system(std::string text) { return {"system", std::move(text)}; }
    static ChatMessage user(std::string text) { return {"user", std::move(text)}; }
    static ChatMessage assistant(std::string text) { return {"assistant", std::move(text)}; }

    bool operator==(const ChatMessage&) const = default;
};

// JSON form: {"role": …, "content": …}.
inline void to_json(nlohmann::json& j, const ChatMessage& m) {
    j = nlohmann::json{{"role", m.role}, {"content", m.content}};
}
inline void to_json(nlohmann::ordered_json& j, const ChatMessage& m) {
    j = nlohmann::ordered_json{{"role", m.role}, {"content", m.content}};
}

// The embedding model every embedding request names, and the width of its vectors.
inline constexpr std::string_view kEmbedModel = "nomic-embed-text-v1.5";
inline constexpr std::size_t kEmbedDims = 768;

using Embedding = std::vector<float>;
// Receives a piece of streamed text as it arrives.
using TextHandler = std::function<void(std::string_view text)>;
// Asked at least every 250 ms while a stream runs; true ends it.
using StopTest = std::function<bool()>;

// Both servers' health.
struct Health {
    bool chat = false;
    bool embed = false;
};

// The client of the two local model servers (plain HTTP on loopback, OpenAI-compatible API).
// Built once and shared by every holder. Thread-safe: every call may run on any thread, at the
// same time as any other. Every call blocks its thread until the server has answered (run it on
// a runtime's blocking pool); the time-outs are each call's own.
class LlmClient {
public:
    // The chat address, then the embedding address (base addresses without a trailing slash).
    LlmClient(std::string chat_url, std::string embed_url);
    ~LlmClient();
    LlmClient(const LlmClient&) = delete;
    LlmClient& operator=(const LlmClient&) = delete;

    std::string chat_url() const;
    // A request already under way keeps the address it started with.
    void set_chat_url(std::string url);
    const std::string& embed_url() const { return embed_url_; }

    // A one-shot completion (60 s time-out): the reply text trimmed, or empty when the reply
    // carries none. Fails (`Http`) when the request fails, times out, answers a status outside
    // 2xx or a body that is not JSON.
    Result<std::string> complete(const std::vector<ChatMessage>& messages, std::uint32_t max_tokens,
                                 float temperature) const;
    // The same in JSON mode at temperature 0 (120 s time-out). The text is not checked to be JSON.
    Result<std::string> complete_json(const std::vector<ChatMessage>& messages,
                                      std::uint32_t max_tokens) const;

    // Streams one completion, handing reasoning and answer text to their handlers as it arrives,
    // until the server ends the body or `stop` says so. Returns the last "timings" value an
    // event carried, or nothing. Fails (`Http`) when the request fails or answers a status
    // outside 2xx, or as `read_sse` does; text handed on before a failure stays handed on.
    Result<std::optional<nlohmann::json>> chat_stream_until(const std::vector<ChatMessage>& messages,
                                                            bool think, const TextHandler& on_text,
                                                            const TextHandler& on_reasoning,
                                                            const StopTest& stop) const;

    // One vector per item of the reply, ordered by the items' "index" (possibly fewer than
    // `texts`: callers check). Fails (`Http`) on a failed request, a status outside 2xx or a
    // reply of another shape; `Other` when a vector is not `kEmbedDims` wide. A request that
    // could not connect at all keeps the transport's failure, `connection_refused` set, so that
    // a holder can tell a server that has gone away from one that answered badly.
    Result<std::vector<Embedding>> embed(const std::vector<std::string>& texts) const;

    // Both servers' "/health", concurrently, 2 s each; any failure counts as not healthy.
    Health health() const;

    // The chat server's model name, or nothing on any failure.
    std::optional<std::string> model_id() const;

private:
    std::string embed_url_;
    std::unique_ptr<http::Client> http_;
    mutable std::shared_mutex chat_mu_;
    std::string chat_url_;
};

// Reads `response` as server-sent events: each "data:" line's JSON value goes to `on_event`;
// empty payloads, "[DONE]", comments and other fields are skipped, and a last line without a
// line feed is dropped. Calls `stop` at least every 250 ms, also while nothing arrives. Returns
// true when `stop` ended the read, false when the body ended. Fails with `Http` when receiving
// broke off, and with `Other` "bad stream chunk: …" at a payload that is not JSON.
Result<bool> read_sse(http::Stream& response, const StopTest& stop,
                      const std::function<void(const nlohmann::json&)>& on_event);

}  // namespace llm
