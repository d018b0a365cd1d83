// A scriptable stand-in for llama-server on loopback, speaking its HTTP API: "/health",
// "/v1/models", "/v1/embeddings" and "/v1/chat/completions" (JSON and server-sent events), with
// switches for the ways the real server misbehaves. Tests run it in-process; the program
// fake_llama_main.cpp wraps it behind llama-server's command line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
struct Response;
}  // namespace httplib

namespace fakes {

// A canned reply: status and body (JSON unless the test says otherwise).
struct Canned {
    int status = 200;
    std::string body;
};

// One write of a scripted event stream, after an optional pause.
struct StreamStep {
    std::string bytes;
    std::chrono::milliseconds delay_before{0};
};

// How a scripted event stream ends: the body ends, or the connection stays open and silent until
// the fake stops, or it is dropped before the body's end.
enum class StreamEnding { Done, Silent, BreakOff };

// Sets `res` to a chunked "text/event-stream" body of `steps`, each after its pause. `pause`
// waits and says false when the fake is stopping; `stopping` ends a silent stream.
void set_event_stream(httplib::Response& res, std::vector<StreamStep> steps, StreamEnding ending,
                      std::function<bool(std::chrono::milliseconds)> pause, const std::atomic<bool>& stopping);

// One scripted reply to a POST /v1/chat/completions without "stream": after `delay`, a completion
// whose message content is `content` with `finish_reason` ("length" is a reply cut off at the
// token limit), or, when `status` is not 200 or `body` is given, that status and body as they
// are (an error status gets an OpenAI-style error body unless `body` says otherwise).
struct ChatScript {
    std::string content;
    std::string finish_reason = "stop";
    int status = 200;
    std::optional<std::string> body;
    std::chrono::milliseconds delay{0};

    // A completion with this content.
    static ChatScript text(std::string content) {
        ChatScript s;
        s.content = std::move(content);
        return s;
    }
    // An error status with an OpenAI-style body.
    static ChatScript failure(int status) {
        ChatScript s;
        s.status = status;
        return s;
    }
};

// Chooses the reply to a chat request from its JSON body; nothing leaves it to the defaults.
using ChatChooser = std::function<std::optional<ChatScript>(const nlohmann::json& request)>;

struct FakeLlamaConfig {
    // GET /health: this status always, or 503 ("Loading model") until `healthy_after` has passed
    // since the start; answered after `health_delay`.
    int health_status = 200;
    std::chrono::milliseconds healthy_after{0};
    std::chrono::milliseconds health_delay{0};

    // POST /v1/embeddings: `dims` numbers per input; items rotated so the last input comes first
    // (indexes n-1, 0, 1, …); the last item left out, except in the first `fewer_after` replies.
    // `embeddings_reply` replaces the whole reply. Each reply goes out after `embed_delay`, as a
    // model takes its time.
    std::size_t dims = 768;
    bool shuffle = false;
    bool fewer = false;
    std::size_t fewer_after = 0;
    std::optional<Canned> embeddings_reply;
    std::chrono::milliseconds embed_delay{0};

    // POST /v1/chat/completions without "stream": the next queued script (`push_chat`), else what
    // `chat_chooser` picks, else `chat_reply`, else a completion of `answer`.
    ChatChooser chat_chooser;
    std::optional<Canned> chat_reply;
    std::string answer = "A fake answer.";
    // With "stream": true: `stream_status`, then the steps as body chunks (default: reasoning,
    // answer, timings and "[DONE]"); then the body ends, or with `stream_silent` the connection
    // stays open and nothing more is sent until the fake stops, or with `stream_break_off` the
    // connection is dropped before the body's end.
    int stream_status = 200;
    std::vector<StreamStep> stream;
    // When set and it returns steps for a streamed request's body, those steps replace `stream`.
    std::function<std::optional<std::vector<StreamStep>>(const nlohmann::json& request)> stream_chooser;
    bool stream_silent = false;
    bool stream_break_off = false;
    // How long a streamed request waits before its status line and headers go out.
    std::chrono::milliseconds stream_headers_after{0};

    // GET /v1/models: `models_reply`, or a list naming `model_id`.
    std::optional<Canned> models_reply;
    std::string model_id = "fake-model.gguf";
};

struct Captured {
    std::string method;
    std::string path;
    std::string content_type;
    std::string body;
};

// The server runs on its own threads from construction until destruction. Thread-safe.
class FakeLlama {
public:
    // Binds `host`:`port` (0: a free port). A failed bind leaves `port()` at -1.
    explicit FakeLlama(FakeLlamaConfig config = {}, const std::string& host = "127.0.0.1", int port = 0);
    ~FakeLlama();
    FakeLlama(const FakeLlama&) = delete;
    FakeLlama& operator=(const FakeLlama&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>".
    std::string url() const;
    // Every request so far, in arrival order.
    std::vector<Captured> requests() const;
    // Requests so far to `path` (also served as JSON at GET /fake/requests).
    std::size_t count(const std::string& path) const;
    // Queues the reply to a later chat request (first in, first out). Thread-safe.
    void push_chat(ChatScript script);
    // Replaces the chooser of chat replies. Thread-safe.
    void set_chat_chooser(ChatChooser chooser);
    // From now on GET /health answers this status (the server goes down or comes back).
    void set_health_status(int status);
    // The JSON bodies of the chat requests so far, in arrival order.
    std::vector<nlohmann::json> chat_requests() const;
    // Blocks until the server stops (for the program).
    void wait();

    // The default stream: reasoning, then answer text in two pieces, then a final event with
    // "timings", then "[DONE]".
    static std::vector<StreamStep> default_stream();

private:
    void install();
    bool pause(std::chrono::milliseconds d) const;  // false when stopping cut it short

    FakeLlamaConfig config_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = -1;
    std::string host_;
    std::chrono::steady_clock::time_point started_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mu_;
    std::vector<Captured> requests_;
    std::map<std::string, std::size_t> counts_;
    std::vector<ChatScript> chat_queue_;
    std::atomic<int> health_override_{0};
};

}  // namespace fakes
