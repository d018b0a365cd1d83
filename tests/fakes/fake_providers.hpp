// Loopback stand-ins for the cloud providers' web APIs, speaking their wire formats: the
// Anthropic Messages API ("/v1/messages", "/v1/models"), OpenAI's chat completions
// ("/v1/chat/completions", "/v1/models") and Gemini's OpenAI-compatible endpoint
// ("/v1beta/openai/chat/completions") with its own model list ("/v1beta/models"). Each records
// every request with its headers, refuses a wrong key the way its provider does, and can answer
// scripted statuses, model lists and event streams that end, fall silent or break off.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_llama.hpp"

namespace httplib {
class Server;
}  // namespace httplib

namespace cloud {
class Cloud;
enum class Provider;
struct Endpoints;
}  // namespace cloud

namespace fakes {

enum class ProviderApi { Anthropic, OpenAI, Gemini };

// One scripted reply.
struct ProviderReply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string content_type = "application/json";
};

struct ProviderRequest;

struct FakeProviderConfig {
    // The only key the fake accepts.
    std::string key = "test-key";
    // Every POST to the chat path (streamed or not) takes the first of these while any is left.
    std::deque<ProviderReply> scripted;
    // Otherwise a non-streamed POST answers this text in the provider's reply shape.
    std::string answer = "A fake answer.";
    // A streamed POST writes these steps (default: the provider's usual stream of "Hello world."),
    // then ends the body; or, with `stream_silent`, keeps the connection open saying nothing until
    // the fake stops; or, with `stream_break_off`, drops the connection before the body's end.
    std::vector<StreamStep> stream;
    bool stream_silent = false;
    bool stream_break_off = false;
    // How long a streamed POST waits before its status line and headers go out.
    std::chrono::milliseconds stream_headers_after{0};
    // The model list: these ids in the provider's list shape (Gemini's with "models/" names and
    // "generateContent" among their methods), unless `models_reply` replaces the whole reply.
    std::vector<std::string> model_ids;
    std::optional<ProviderReply> models_reply;
    // Runs for every request as it arrives, on the server's thread, before its reply is chosen:
    // what a test checks at that moment (what the caller must have done before sending).
    std::function<void(const ProviderRequest&)> on_request;
};

struct ProviderRequest {
    std::string method;
    std::string path;
    // The path with its query, as sent.
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of the header `name` (any case); none when it was not sent.
    std::optional<std::string> header(std::string_view name) const;
    // The body as JSON; a discarded value when it is not JSON.
    nlohmann::json json() const;
};

// The server runs on its own thread from construction until destruction. Thread-safe.
class FakeProvider {
public:
    explicit FakeProvider(ProviderApi api, FakeProviderConfig config = {});
    ~FakeProvider();
    FakeProvider(const FakeProvider&) = delete;
    FakeProvider& operator=(const FakeProvider&) = delete;

    // "http://127.0.0.1:<port>".
    std::string url() const;
    // Every request so far, in arrival order (recorded before its reply goes out).
    std::vector<ProviderRequest> requests() const;
    // The last request so far; fails the test when there is none.
    ProviderRequest last() const;

    // Server-sent event framing: "event: {name}\ndata: {json}\n\n" (Anthropic names its events),
    // and "data: {json}\n\n".
    static std::string event(std::string_view name, const nlohmann::json& data);
    static std::string data(const nlohmann::json& data);
    // An Anthropic content-block delta of `type` ("text_delta", "thinking_delta") carrying
    // `field` = `text`, framed.
    static std::string anthropic_delta(std::string_view type, std::string_view field, std::string_view text);
    // A chat-completions chunk whose first choice's delta is `delta`, framed.
    static std::string openai_delta(const nlohmann::json& delta);
    // The provider's usual stream of the answer "Hello world." with some reasoning first.
    static std::vector<StreamStep> default_stream(ProviderApi api);

private:
    void install();
    bool pause(std::chrono::milliseconds d) const;

    ProviderApi api_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = -1;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mu_;
    FakeProviderConfig config_;
    std::vector<ProviderRequest> requests_;
};

// Every provider's cloud address pointed at `fake`, whichever provider it stands in for.
cloud::Endpoints endpoints_of(const FakeProvider& fake);
// The wire format a fake speaks to stand in for `provider` (Claude Code has none: OpenAI's).
ProviderApi api_of(cloud::Provider provider);
// A cloud back-end for `provider` with `model` and `key`, sending to `fake`; fails the test when
// the back-end cannot be made.
cloud::Cloud cloud_back_end(const FakeProvider& fake, cloud::Provider provider, std::optional<std::string> model,
                            std::string key = "test-key");

}  // namespace fakes
