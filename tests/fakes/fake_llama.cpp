/*
 * Serves an imitation of llama-server's HTTP API from an httplib server that listens on a
 * background thread. The constructor installs the handlers, binds and starts the listening thread,
 * then waits until the loop runs. The destructor sets the stopping flag, stops the server and
 * joins the thread. Every handler except /fake/requests records its request under the mutex before
 * answering, and that mutex also guards the chat queue and the chooser. Delays go through pause,
 * which polls the stopping flag so a shutdown cuts them short. Streamed chat replies go to
 * set_event_stream as a chunked content provider.
 */
#include "fakes/fake_llama.hpp"

#include <httplib.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/feature_hash.hpp"
#include "support/waits.hpp"

namespace fakes {

namespace {

using nlohmann::json;

// Builds an OpenAI-style error body, {"error":{"code":…,"message":…,"type":…}}, as one serialized
// JSON string.
std::string openai_error(int code, const std::string& message, const std::string& type) {
    return json{{"error", {{"code", code}, {"message", message}, {"type", type}}}}.dump();
}

// Frames one JSON event as a server-sent-events record: a "data: " line followed by a blank line,
// which is how a client tells one event from the next.
std::string sse(const json& event) { return "data: " + event.dump() + "\n\n"; }

}  // namespace

std::vector<StreamStep> FakeLlama::default_stream() {
    // Wraps a delta in a chunk with a null finish_reason at choice index 0, the shape of every
    // event except the closing one.
    auto delta = [](json d) {
        return json{{"choices", {{{"finish_reason", nullptr}, {"index", 0}, {"delta", std::move(d)}}}},
                    {"object", "chat.completion.chunk"}};
    };
    // The closing chunk has finish_reason "stop", an empty delta and the timings object that
    // clients read the token counts from.
    json last{{"choices", {{{"finish_reason", "stop"}, {"index", 0}, {"delta", json::object()}}}},
              {"object", "chat.completion.chunk"},
              {"timings", {{"prompt_n", 12}, {"predicted_n", 5}, {"predicted_per_second", 42.5}}}};
    // Every step has zero delay, so the whole stream goes out as fast as the sink accepts it; the
    // first delta carries only the role, with null content.
    return {
        {sse(delta({{"role", "assistant"}, {"content", nullptr}})), {}},
        {sse(delta({{"reasoning_content", "Thinking."}})), {}},
        {sse(delta({{"content", "Hello"}})), {}},
        {sse(delta({{"content", " world."}})), {}},
        {sse(last), {}},
        {"data: [DONE]\n\n", {}},
    };
}

FakeLlama::FakeLlama(FakeLlamaConfig config, const std::string& host, int port)
    : config_(std::move(config)),
      server_(std::make_unique<httplib::Server>()),
      host_(host),
      started_(std::chrono::steady_clock::now()) {
    // Replies go out at once, as a real server's do: without this a small reply waits for the
    // client's delayed acknowledgement (about 40 ms a request).
    server_->set_tcp_nodelay(true);
    install();
    // bind_to_any_port returns the port it picked, and a fixed port that fails to bind maps to -1,
    // so a failed bind leaves port_ non-positive either way.
    if (port == 0) {
        port_ = server_->bind_to_any_port(host);
    } else {
        port_ = server_->bind_to_port(host, port) ? port : -1;
    }
    // Only a bound server gets a listening thread; otherwise thread_ stays unjoinable, which both
    // the destructor and wait() check for.
    if (port_ > 0) {
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // A stop() before the listening loop runs would be lost and the loop would never end.
        testing_support::eventually([this] { return server_->is_running(); }, testing_support::kHang,
                                    std::chrono::milliseconds(1));
    }
}

// stopping_ is set before stop() so that any handler sleeping in pause, and any silent stream,
// gives up; join then waits for listen_after_bind to return.
FakeLlama::~FakeLlama() {
    stopping_ = true;
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

// Built from the host as it was passed; after a failed bind the port shows as -1.
std::string FakeLlama::url() const { return "http://" + host_ + ":" + std::to_string(port_); }

// Returns a copy taken under the lock, so callers can keep it while handlers go on appending.
std::vector<Captured> FakeLlama::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

// Uses find rather than operator[], so asking about a path never requested returns 0 without
// adding an entry.
std::size_t FakeLlama::count(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
}

// A queued script is taken by the next non-streamed chat request before the chooser is consulted.
void FakeLlama::push_chat(ChatScript script) {
    std::lock_guard lock(mu_);
    chat_queue_.push_back(std::move(script));
}

// Written under mu_ because the chat handler copies the chooser under the same lock before calling
// it.
void FakeLlama::set_chat_chooser(ChatChooser chooser) {
    std::lock_guard lock(mu_);
    config_.chat_chooser = std::move(chooser);
}

// Atomic, so no lock is needed; 0 means no override. An override never shortens the 503 window of
// healthy_after.
void FakeLlama::set_health_status(int status) { health_override_ = status; }

// Parses each chat body without exceptions, so a body that is not valid JSON comes back as a
// discarded value instead of throwing.
std::vector<json> FakeLlama::chat_requests() const {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const auto& r : requests_) {
        if (r.path == "/v1/chat/completions") out.push_back(json::parse(r.body, nullptr, false));
    }
    return out;
}

// Returns at once when no thread was started (failed bind) or it has already been joined.
void FakeLlama::wait() {
    if (thread_.joinable()) thread_.join();
}

// Sleeps in slices of at most 5 ms and checks stopping_ between them, so a shutdown ends any delay
// within about 5 ms. For example, d = 12 ms sleeps 5, 5, then 2. A zero or negative d skips the
// loop and just reports !stopping_.
bool FakeLlama::pause(std::chrono::milliseconds d) const {
    const auto until = std::chrono::steady_clock::now() + d;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
        if (stopping_) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(5), until - now));
    }
    return !stopping_;
}

// Registers one handler per path; all of them share config_, the request log and the pause helper
// with the rest of the object.
void FakeLlama::install() {
    auto& s = *server_;
    // Every request is on record before its reply goes out, so a test that has its answer sees it.
    auto record = [this](const httplib::Request& req) {
        std::lock_guard lock(mu_);
        requests_.push_back({req.method, req.path, req.get_header_value("Content-Type"), req.body});
        ++counts_[req.path];
    };

    s.Get("/health", [this, record](const httplib::Request& req, httplib::Response& res) {
        record(req);
        pause(config_.health_delay);
        bool loading = std::chrono::steady_clock::now() - started_ < config_.healthy_after;
        const int override_status = health_override_;
        // The loading window wins over everything, then the override, then the configured status.
        // With healthy_after at 600 ms, a request at 200 ms gets 503 even after
        // set_health_status(200).
        int status = loading ? 503 : override_status != 0 ? override_status : config_.health_status;
        res.status = status;
        // Any status other than 200, including an overridden one, gets the loading-model error
        // body.
        if (status == 200) {
            res.set_content(R"({"status":"ok"})", "application/json");
        } else {
            res.set_content(openai_error(503, "Loading model", "unavailable_error"), "application/json");
        }
    });

    s.Get("/v1/models", [this, record](const httplib::Request& req, httplib::Response& res) {
        record(req);
        // A configured canned reply is sent unchanged with its status; otherwise the list names
        // model_id under both "models" and "data".
        if (config_.models_reply) {
            res.status = config_.models_reply->status;
            res.set_content(config_.models_reply->body, "application/json");
            return;
        }
        const auto& id = config_.model_id;
        json reply{{"models", {{{"name", id}, {"model", id}}}},
                   {"object", "list"},
                   {"data", {{{"id", id}, {"object", "model"}, {"created", 0}, {"owned_by", "llamacpp"}}}}};
        res.set_content(reply.dump(), "application/json");
    });

    // Not recorded, so polling it leaves the counts it reports unchanged; json(counts_) serializes
    // the map as an object from path to count.
    s.Get("/fake/requests", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mu_);
        res.set_content(json(counts_).dump(), "application/json");
    });

    s.Post("/v1/embeddings", [this, record](const httplib::Request& req, httplib::Response& res) {
        record(req);
        // If the delay is cut short by a shutdown, the handler returns without setting any
        // content.
        if (config_.embed_delay > std::chrono::milliseconds(0) && !pause(config_.embed_delay)) return;
        if (config_.embeddings_reply) {
            res.status = config_.embeddings_reply->status;
            res.set_content(config_.embeddings_reply->body, "application/json");
            return;
        }
        // Takes "input" as one string or as an array, and silently drops non-string items, so
        // ["a", 1] embeds only "a".
        json body = json::parse(req.body, nullptr, false);
        std::vector<std::string> inputs;
        const json* input = body.is_object() && body.contains("input") ? &body["input"] : nullptr;
        if (input != nullptr && input->is_string()) {
            inputs.push_back(input->get<std::string>());
        } else if (input != nullptr && input->is_array()) {
            for (const auto& x : *input) {
                if (x.is_string()) inputs.push_back(x.get<std::string>());
            }
        }
        // A missing input, an empty array and an array with no strings all get a 400.
        if (input == nullptr || inputs.empty()) {
            res.status = 400;
            res.set_content(openai_error(400, "\"input\" must be provided", "invalid_request_error"),
                            "application/json");
            return;
        }
        json data = json::array();
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            // resize pads with 0.01 or truncates, so each input yields exactly dims numbers
            // whatever length embed returned.
            auto v = feature_hash::embed(inputs[i]);
            v.resize(config_.dims, 0.01f);
            data.push_back({{"embedding", v}, {"index", i}, {"object", "embedding"}});
        }
        // Rotates right by one: items with indexes 0,1,2 come out in the order 2,0,1. Their index
        // fields keep their values, so a client has to sort by index.
        if (config_.shuffle && data.size() > 1) {
            std::rotate(data.begin(), data.end() - 1, data.end());
        }
        std::size_t served = 0;
        {
            std::lock_guard lock(mu_);
            served = counts_["/v1/embeddings"];  // this request included
        }
        // served includes this request, so with fewer_after 2 the first two replies are complete
        // and every later one drops its last item.
        if (config_.fewer && served > config_.fewer_after && !data.empty()) data.erase(data.end() - 1);
        // Usage counts one token per input, and "model" echoes the request's model, or "" when it
        // has none.
        json reply{{"model", body.value("model", "")},
                   {"object", "list"},
                   {"usage", {{"prompt_tokens", inputs.size()}, {"total_tokens", inputs.size()}}},
                   {"data", data}};
        res.set_content(reply.dump(), "application/json");
    });

    s.Post("/v1/chat/completions", [this, record](const httplib::Request& req, httplib::Response& res) {
        record(req);
        json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("messages")) {
            res.status = 400;
            res.set_content(openai_error(400, "'messages' is required", "invalid_request_error"),
                            "application/json");
            return;
        }
        if (!body.value("stream", false)) {
            // The front script is removed under the lock, so two concurrent requests never get the
            // same script; erasing from the front keeps first-in, first-out order.
            std::optional<ChatScript> script;
            {
                std::lock_guard lock(mu_);
                if (!chat_queue_.empty()) {
                    script = std::move(chat_queue_.front());
                    chat_queue_.erase(chat_queue_.begin());
                }
            }
            if (!script) {
                // The chooser is copied under the lock and called outside it, so a slow chooser
                // does not block other handlers or set_chat_chooser.
                ChatChooser chooser;
                {
                    std::lock_guard lock(mu_);
                    chooser = config_.chat_chooser;
                }
                if (chooser) script = chooser(body);
            }
            if (script) {
                // If the delay is cut short by a shutdown, the response is left unset.
                if (!pause(script->delay)) return;
                res.status = script->status;
                // An explicit body wins whatever the status. Without one, a non-200 status gets an
                // error body, and 200 gets a completion of content with the script's
                // finish_reason.
                if (script->body) {
                    res.set_content(*script->body, "application/json");
                } else if (script->status != 200) {
                    res.set_content(openai_error(script->status, "scripted failure", "server_error"), "application/json");
                } else {
                    json reply{{"choices",
                                {{{"finish_reason", script->finish_reason},
                                  {"index", 0},
                                  {"message", {{"role", "assistant"}, {"content", script->content}}}}}},
                               {"object", "chat.completion"},
                               {"model", config_.model_id}};
                    res.set_content(reply.dump(), "application/json");
                }
                return;
            }
            if (config_.chat_reply) {
                res.status = config_.chat_reply->status;
                res.set_content(config_.chat_reply->body, "application/json");
                return;
            }
            json reply{{"choices",
                        {{{"finish_reason", "stop"},
                          {"index", 0},
                          {"message", {{"role", "assistant"}, {"content", config_.answer}}}}}},
                       {"object", "chat.completion"},
                       {"model", config_.model_id}};
            res.set_content(reply.dump(), "application/json");
            return;
        }
        // A non-200 stream_status refuses with an error body before any event is sent.
        res.status = config_.stream_status;
        if (config_.stream_status != 200) {
            res.set_content(openai_error(config_.stream_status, "stream refused", "server_error"),
                            "application/json");
            return;
        }
        // A chooser result replaces the steps; when it returns nullopt, config_.stream stands, or
        // default_stream() if that is empty.
        auto steps = config_.stream.empty() ? default_stream() : config_.stream;
        if (config_.stream_chooser) {
            if (auto chosen = config_.stream_chooser(body)) steps = std::move(*chosen);
        }
        // When both stream_silent and stream_break_off are set, Silent wins.
        const auto ending = config_.stream_silent      ? StreamEnding::Silent
                            : config_.stream_break_off ? StreamEnding::BreakOff
                                                       : StreamEnding::Done;
        // The reply's headers go out only when this handler returns.
        if (!pause(config_.stream_headers_after)) return;
        set_event_stream(res, std::move(steps), ending, [this](std::chrono::milliseconds d) { return pause(d); },
                         stopping_);
    });
}

void set_event_stream(httplib::Response& res, std::vector<StreamStep> steps, StreamEnding ending,
                      std::function<bool(std::chrono::milliseconds)> pause, const std::atomic<bool>& stopping) {
    // stopping is captured by reference, so the atomic has to outlive the response; here it is the
    // FakeLlama member. The steps are moved into the provider, which writes each one once, in
    // order.
    res.set_chunked_content_provider(
        "text/event-stream", [steps = std::move(steps), ending, pause = std::move(pause),
                              &stopping](size_t, httplib::DataSink& sink) {
            for (const auto& step : steps) {
                // A pause cut short or a failed write returns false, and httplib then drops the
                // connection instead of finishing the body.
                if (!pause(step.delay_before)) return false;
                if (!sink.write(step.bytes.data(), step.bytes.size())) return false;
            }
            // Silent and BreakOff both return without sink.done(), so the client never receives
            // the terminating chunk; Silent first holds the connection open, polling every 2 ms.
            switch (ending) {
                case StreamEnding::Silent:
                    // Say nothing more; the connection ends when the fake stops.
                    while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    return false;
                case StreamEnding::BreakOff:
                    return false;
                case StreamEnding::Done:
                    break;
            }
            // done() sends the terminating chunk, which ends the body normally.
            sink.done();
            return true;
        });
}

}  // namespace fakes
