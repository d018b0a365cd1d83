// The client of the local chat and embedding servers, and the chat message every model
// back-end takes.
#pragma once

#include <chrono>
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

// The longest "data:" line an event stream may send, and the longest reply body the local
// servers may send. The largest real event is a few hundred bytes (a delta of some tokens, or
// the last one with llama-server's timings); the largest real body is a batch of 32 embeddings,
// about 0.4 MB of JSON.
inline constexpr std::size_t kMaxEventBytes = 1u << 20;
inline constexpr std::size_t kMaxReplyBytes = 16u << 20;

// How long each request to the local servers may take. A road whose server stops answering
// fails with a sentence naming that server; the indexer and the extractor treat that as a
// server out of reach.
struct Limits {
    // One-shot completions: a short answer of at most a few hundred tokens, and the JSON of a
    // conversation window read for promises (500 tokens, more prompt).
    std::chrono::milliseconds complete{60'000};
    std::chrono::milliseconds complete_json{120'000};
    // One batch of up to 32 passages of at most 2,048 tokens each; a few seconds on a Mac.
    std::chrono::milliseconds embed{120'000};
    // A streamed answer fails once it brings less than a byte a second for this long: the
    // server reads the whole prompt (passages and earlier turns) before its first token.
    std::chrono::seconds stream_low_speed{60};
    // Each server's "/health": a server on this machine that cannot answer in this time is
    // treated as down.
    std::chrono::milliseconds health{2'000};
    std::size_t max_reply_bytes = kMaxReplyBytes;
};

// Cuts a server-sent-event body into events as its bytes arrive in pieces of any size. Each
// search for a line end resumes where the last one stopped, so the cost grows with the body,
// not with its square. Not thread-safe: one reader.
class EventReader {
public:
    explicit EventReader(std::size_t max_line_bytes = kMaxEventBytes) : max_line_(max_line_bytes) {}

    // Takes the next bytes and hands the JSON value of each complete "data:" line to
    // `on_event`; empty payloads, "[DONE]", comments and other fields are skipped. Fails with
    // `Other` "bad stream chunk: …" at a payload that is not JSON or nests deeper than
    // `jsonutil::kMaxDepth`, and at a line longer than `max_line_bytes`; the events before it
    // were handed on.
    Status feed(std::string_view bytes, const std::function<void(const nlohmann::json&)>& on_event);

private:
    std::size_t max_line_;
    std::string buffer_;     // bytes after the last line end
    std::size_t scanned_ = 0;  // how much of `buffer_` holds no line end
};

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
    LlmClient(std::string chat_url, std::string embed_url, Limits limits = {});
    ~LlmClient();
    LlmClient(const LlmClient&) = delete;
    LlmClient& operator=(const LlmClient&) = delete;

    std::string chat_url() const;
    // A request already under way keeps the address it started with.
    void set_chat_url(std::string url);
    const std::string& embed_url() const { return embed_url_; }

    // A one-shot completion (60 s time-out): the reply text trimmed, or empty when the reply
    // carries none. Fails (`Http`) when the request fails, times out, answers a status outside
    // 2xx or a body that is not JSON, or when `stop` (asked every 100 ms) says so.
    Result<std::string> complete(const std::vector<ChatMessage>& messages, std::uint32_t max_tokens,
                                 float temperature, const StopTest& stop = {}) const;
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
    // `stop`, asked every 100 ms, abandons the request (`http::Bound::Stopped`).
    Result<std::vector<Embedding>> embed(const std::vector<std::string>& texts, const StopTest& stop = {}) const;

    // Both servers' "/health", concurrently on the calling thread, each within `Limits::health`
    // (2 s); any failure counts as not healthy.
    Health health() const;

    // The chat server's model name, or nothing on any failure.
    std::optional<std::string> model_id() const;

private:
    Limits limits_;
    std::string embed_url_;
    std::unique_ptr<http::Client> http_;
    mutable std::shared_mutex chat_mu_;
    std::string chat_url_;
};

// Reads `response` as server-sent events (`EventReader`): each "data:" line's JSON value goes to
// `on_event`, and a last line without a line feed is dropped. Calls `stop` at least every 250 ms,
// also while nothing arrives. Returns true when `stop` ended the read, false when the body ended.
// Fails with `Http` when receiving broke off or a bound of the request passed, and as
// `EventReader::feed` does.
Result<bool> read_sse(http::Stream& response, const StopTest& stop,
                      const std::function<void(const nlohmann::json&)>& on_event);

}  // namespace llm
