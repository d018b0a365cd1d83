/*
 * Runs each fake provider as an httplib server on a loopback port with its own listening thread,
 * and builds the wire formats the tests feed it. install() registers a model-list GET, a chat POST
 * and a catch-all. Every handler first records the request, then checks credentials through the
 * provider's own refusal, then answers from config_: scripted replies first, then body checks,
 * then a plain or streamed answer. mu_ guards both requests_ and config_, since the chat handler
 * pops scripted replies. The destructor sets stopping_ so that pause(), and with it any waiting
 * streamed reply, gives up before the server thread is joined.
 */
#include "fakes/fake_providers.hpp"

#include <httplib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "cloud.hpp"
#include "support/waits.hpp"

namespace fakes {
namespace {

using nlohmann::json;

// Compares header names without regard to case, as HTTP requires: "X-Api-Key" and "x-api-key"
// match, while a difference in length rejects at once. Each char is cast to unsigned char because
// std::tolower is undefined for negative values other than EOF.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The providers' own refusals.
ProviderReply anthropic_error(int status, const std::string& type, const std::string& message) {
    // The status travels with the body so that answer() can set both, e.g. 401 with
    // {"type":"error","error":{"type":"authentication_error",...}}.
    return {status, json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}}.dump()};
}
// This envelope always names "invalid_request_error" as its type with a null param; only the
// status, message and code vary.
ProviderReply openai_error(int status, const std::string& message, const std::string& code) {
    return {status, json{{"error", {{"message", message}, {"type", "invalid_request_error"}, {"param", nullptr},
                                    {"code", code}}}}
                        .dump()};
}
// Gemini's native API answers an object; its OpenAI-compatible endpoint wraps it in a list.
ProviderReply gemini_error(int status, const std::string& message, bool listed) {
    // With listed true the same object goes out inside a one-element array, [{"error":{...}}]; the
    // status appears both as the HTTP status and inside the body.
    json e{{"error", {{"code", status}, {"message", message}, {"status", "INVALID_ARGUMENT"}}}};
    return {status, (listed ? json::array({e}) : e).dump()};
}

// The scripted headers are set before the body, and content_type becomes the body's Content-Type.
void answer(httplib::Response& res, const ProviderReply& r) {
    res.status = r.status;
    for (const auto& [name, value] : r.headers) res.set_header(name, value);
    res.set_content(r.body, r.content_type);
}

}  // namespace

// When a name was sent more than once, the first matching header wins.
std::optional<std::string> ProviderRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (same_name(n, name)) return v;
    }
    return std::nullopt;
}

// With exceptions off, an empty or non-JSON body yields a discarded value instead of throwing,
// which a caller can test with is_discarded().
nlohmann::json ProviderRequest::json() const { return json::parse(body, nullptr, /*allow_exceptions=*/false); }

// A blank line ends each server-sent event, hence the trailing "\n\n".
std::string FakeProvider::event(std::string_view name, const nlohmann::json& data) {
    return "event: " + std::string(name) + "\ndata: " + data.dump() + "\n\n";
}

std::string FakeProvider::data(const nlohmann::json& data) { return "data: " + data.dump() + "\n\n"; }

// The delta always sits at block index 0, and `field` names the key that carries the text:
// ("text_delta", "text", "Hi") gives {"type":"text_delta","text":"Hi"}.
std::string FakeProvider::anthropic_delta(std::string_view type, std::string_view field, std::string_view text) {
    return event("content_block_delta", json{{"type", "content_block_delta"},
                                             {"index", 0},
                                             {"delta", {{"type", type}, {std::string(field), text}}}});
}

std::string FakeProvider::openai_delta(const nlohmann::json& delta) {
    // Every chunk carries the same fixed id and a null finish_reason, as the middle of a stream
    // does.
    return data(json{{"id", "chatcmpl-fake"},
                     {"object", "chat.completion.chunk"},
                     {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}}}}});
}

// Each string is one step. The Anthropic stream puts a ping between the thinking and the text
// deltas, which a client has to pass over.
std::vector<StreamStep> FakeProvider::default_stream(ProviderApi api) {
    if (api == ProviderApi::Anthropic) {
        return {
            {event("message_start", json{{"type", "message_start"},
                                         {"message", {{"id", "msg_fake"}, {"type", "message"}, {"role", "assistant"},
                                                      {"content", json::array()}}}})},
            {event("content_block_start", json{{"type", "content_block_start"}, {"index", 0},
                                               {"content_block", {{"type", "thinking"}, {"thinking", ""}}}})},
            {anthropic_delta("thinking_delta", "thinking", "Let me think.")},
            {event("ping", json{{"type", "ping"}})},
            {anthropic_delta("text_delta", "text", "Hello")},
            {anthropic_delta("text_delta", "text", " world.")},
            {event("content_block_stop", json{{"type", "content_block_stop"}, {"index", 1}})},
            {event("message_delta", json{{"type", "message_delta"},
                                         {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                         {"usage", {{"output_tokens", 12}}}})},
            {event("message_stop", json{{"type", "message_stop"}})},
        };
    }
    // Only the Gemini shape sends its reasoning under "reasoning_content"; the other
    // chat-completions shape uses "reasoning".
    const char* reasoning_key = api == ProviderApi::Gemini ? "reasoning_content" : "reasoning";
    return {
        {openai_delta({{"role", "assistant"}, {"content", ""}})},
        {openai_delta({{reasoning_key, "Let me think."}})},
        {openai_delta({{"content", "Hello"}})},
        {openai_delta({{"content", " world."}})},
        {data(json{{"object", "chat.completion.chunk"},
                   {"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}}})},
        // The usage chunk has no choices.
        {data(json{{"object", "chat.completion.chunk"}, {"choices", json::array()},
                   {"usage", {{"prompt_tokens", 20}, {"completion_tokens", 4}}}})},
        {"data: [DONE]\n\n"},
    };
}

FakeProvider::FakeProvider(ProviderApi api, FakeProviderConfig config)
    : api_(api), server_(std::make_unique<httplib::Server>()), config_(std::move(config)) {
    // Replies go out at once, as a real server's do: without this a small reply waits for the
    // client's delayed acknowledgement (about 40 ms a request).
    server_->set_tcp_nodelay(true);
    // Routes are installed before binding, so no request can arrive before its handler exists.
    install();
    // On a failed bind port_ holds the non-positive result, no thread starts, and url() carries
    // that value.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ > 0) {
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // A stop() before the listening loop runs would be lost and the loop would never end.
        testing_support::eventually([this] { return server_->is_running(); }, testing_support::kHang,
                                    std::chrono::milliseconds(1));
    }
}

// stopping_ is raised before stop() so that a streamed reply waiting in pause() ends instead of
// running on through its steps.
FakeProvider::~FakeProvider() {
    stopping_ = true;
    server_->stop();
    // thread_ is joinable only when binding succeeded.
    if (thread_.joinable()) thread_.join();
}

std::string FakeProvider::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<ProviderRequest> FakeProvider::requests() const {
    // The copy is taken under mu_, so the caller can read it while the server thread keeps
    // recording.
    std::lock_guard lock(mu_);
    return requests_;
}

ProviderRequest FakeProvider::last() const {
    std::lock_guard lock(mu_);
    // EXPECT is non-fatal: the test is marked failed but goes on, so an empty ProviderRequest is
    // returned instead of reading back() of an empty vector.
    EXPECT_FALSE(requests_.empty()) << "no request reached the fake provider";
    return requests_.empty() ? ProviderRequest{} : requests_.back();
}

// Sleeps in 2 ms steps, so a stop is noticed within about that much; a zero duration returns at
// once with !stopping_. False tells a streamed reply to give up.
bool FakeProvider::pause(std::chrono::milliseconds d) const {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
        if (stopping_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return !stopping_;
}

void FakeProvider::install() {
    // The record is built and on_request runs before mu_ is taken, so the callback can itself call
    // requests() or last() without deadlock. The request it is given is not yet among them.
    auto record = [this](const httplib::Request& req) {
        ProviderRequest r{req.method, req.path, req.target, {}, req.body};
        for (const auto& [name, value] : req.headers) r.headers.emplace_back(name, value);
        if (config_.on_request) config_.on_request(r);
        std::lock_guard lock(mu_);
        requests_.push_back(std::move(r));
    };
    // The provider's refusal of the request's credentials, or nothing when they are right.
    auto refusal = [this](const httplib::Request& req, bool list) -> std::optional<ProviderReply> {
        const std::string& key = config_.key;
        switch (api_) {
            case ProviderApi::Anthropic:
                // Anthropic checks the key before the version header, so a request wrong in both
                // gets the 401.
                if (req.get_header_value("x-api-key") != key) {
                    return anthropic_error(401, "authentication_error", "invalid x-api-key");
                }
                if (!req.has_header("anthropic-version")) {
                    return anthropic_error(400, "invalid_request_error", "anthropic-version: header is required");
                }
                return std::nullopt;
            case ProviderApi::OpenAI:
                // With the default key, the accepted header is "Authorization: Bearer test-key".
                if (req.get_header_value("Authorization") != "Bearer " + key) {
                    return openai_error(401, "Incorrect API key provided. You can find your API key at "
                                             "https://platform.openai.com/account/api-keys.",
                                        "invalid_api_key");
                }
                return std::nullopt;
            case ProviderApi::Gemini:
                // Gemini's model list takes the key in x-goog-api-key and its chat endpoint takes
                // it as a bearer token. Both refusals are 400, and only the chat refusal (list
                // false) is wrapped in an array.
                if (list ? req.get_header_value("x-goog-api-key") != key
                         : req.get_header_value("Authorization") != "Bearer " + key) {
                    return gemini_error(400, "API key not valid. Please pass a valid API key.", !list);
                }
                return std::nullopt;
        }
        // Reached only for a value outside the three enumerators.
        return std::nullopt;
    };

    // Both paths depend only on api_: Gemini gets "/v1beta/openai/chat/completions" and
    // "/v1beta/models".
    const std::string chat_path = api_ == ProviderApi::Anthropic ? "/v1/messages"
                                  : api_ == ProviderApi::OpenAI  ? "/v1/chat/completions"
                                                                 : "/v1beta/openai/chat/completions";
    const std::string list_path = api_ == ProviderApi::Gemini ? "/v1beta/models" : "/v1/models";

    server_->Get(list_path, [this, record, refusal](const httplib::Request& req, httplib::Response& res) {
        record(req);
        // A refused request is still recorded, since record ran first.
        if (auto refused = refusal(req, true)) return answer(res, *refused);
        // mu_ is held because config_ is shared with the chat handler, which pops scripted
        // replies.
        std::lock_guard lock(mu_);
        // models_reply replaces the whole reply, status included, and model_ids are then ignored.
        if (config_.models_reply) return answer(res, *config_.models_reply);
        json items = json::array();
        // An empty model_ids gives an empty list inside the provider's envelope.
        for (const auto& id : config_.model_ids) {
            if (api_ == ProviderApi::Gemini) {
                items.push_back({{"name", "models/" + id},
                                 {"displayName", id},
                                 {"supportedGenerationMethods", {"generateContent", "countTokens"}}});
            } else if (api_ == ProviderApi::Anthropic) {
                items.push_back({{"type", "model"}, {"id", id}, {"display_name", id}});
            } else {
                items.push_back({{"id", id}, {"object", "model"}, {"owned_by", "system"}});
            }
        }
        json reply = api_ == ProviderApi::Gemini ? json{{"models", items}}
                     : api_ == ProviderApi::Anthropic
                         ? json{{"data", items}, {"has_more", false}}
                         : json{{"object", "list"}, {"data", items}};
        answer(res, {200, reply.dump()});
    });

    server_->Post(chat_path, [this, record, refusal](const httplib::Request& req, httplib::Response& res) {
        record(req);
        if (auto refused = refusal(req, false)) return answer(res, *refused);
        std::unique_lock lock(mu_);
        // Scripted replies are served in order, one per POST. They apply to streamed requests too,
        // and come before any check of the body.
        if (!config_.scripted.empty()) {
            ProviderReply r = std::move(config_.scripted.front());
            config_.scripted.pop_front();
            return answer(res, r);
        }
        const json body = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
        // A body that is not a JSON object, or has no "messages", is refused in the provider's
        // error shape. Gemini gets the OpenAI shape.
        if (!body.is_object() || !body.contains("messages")) {
            return answer(res, api_ == ProviderApi::Anthropic
                                   ? anthropic_error(400, "invalid_request_error", "messages: Field required")
                                   : openai_error(400, "'messages' is a required property", "missing_required_parameter"));
        }
        // Only the Anthropic shape requires max_tokens.
        if (api_ == ProviderApi::Anthropic && !body.contains("max_tokens")) {
            return answer(res, anthropic_error(400, "invalid_request_error", "max_tokens: Field required"));
        }
        // The reply echoes the request's model, or an empty string when none was sent.
        const std::string model = body.value("model", "");
        // A missing or false "stream" selects the one-shot JSON reply.
        if (!body.value("stream", false)) {
            json reply;
            if (api_ == ProviderApi::Anthropic) {
                reply = {{"id", "msg_fake"},
                         {"type", "message"},
                         {"role", "assistant"},
                         {"model", model},
                         {"content", {{{"type", "text"}, {"text", config_.answer}}}},
                         {"stop_reason", "end_turn"},
                         {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}};
            } else {
                reply = {{"id", "chatcmpl-fake"},
                         {"object", "chat.completion"},
                         {"model", model},
                         {"choices",
                          {{{"index", 0},
                            {"message", {{"role", "assistant"}, {"content", config_.answer}}},
                            {"finish_reason", "stop"}}}}};
            }
            return answer(res, {200, reply.dump()});
        }
        // The steps are copied so that the lock can be released before streaming.
        auto steps = config_.stream.empty() ? default_stream(api_) : config_.stream;
        // When both flags are set, stream_silent wins over stream_break_off.
        const auto ending = config_.stream_silent      ? StreamEnding::Silent
                            : config_.stream_break_off ? StreamEnding::BreakOff
                                                       : StreamEnding::Done;
        const auto headers_after = config_.stream_headers_after;
        // Releasing mu_ here keeps requests_ and config_ available to other handlers and to
        // requests() while this reply waits and streams.
        lock.unlock();
        // The reply's headers go out only when this handler returns.
        if (!pause(headers_after)) return;
        // pause() and stopping_ are handed over, and both turn once the destructor begins.
        set_event_stream(res, std::move(steps), ending, [this](std::chrono::milliseconds d) { return pause(d); },
                         stopping_);
    });

    // Anything else, such as a redirect's target, is recorded and not found.
    auto elsewhere = [record](const httplib::Request& req, httplib::Response& res) {
        record(req);
        answer(res, {404, json{{"error", {{"message", "not found"}}}}.dump()});
    };
    // The catch-all is registered after the specific routes, and httplib tries handlers in
    // registration order, so these take only paths the others miss.
    server_->Get(R"(/.*)", elsewhere);
    server_->Post(R"(/.*)", elsewhere);
}

cloud::Endpoints endpoints_of(const FakeProvider& fake) {
    // Each base is the fake's URL with "/v1" or "/v1beta/openai" appended, the prefixes of the
    // chat and list paths installed above.
    return {fake.url() + "/v1", fake.url() + "/v1beta/openai", fake.url() + "/v1"};
}

ProviderApi api_of(cloud::Provider provider) {
    switch (provider) {
        case cloud::Provider::Anthropic: return ProviderApi::Anthropic;
        case cloud::Provider::Gemini: return ProviderApi::Gemini;
        // Any provider other than Anthropic and Gemini speaks the OpenAI format.
        default: return ProviderApi::OpenAI;
    }
}

cloud::Cloud cloud_back_end(const FakeProvider& fake, cloud::Provider provider, std::optional<std::string> model,
                            std::string key) {
    cloud::CloudSettings settings;
    settings.provider = provider;
    settings.api_key = std::move(key);
    settings.model = std::move(model);
    auto made = cloud::Cloud::create(settings, "/nonexistent", endpoints_of(fake));
    // The message after << is evaluated only when the check fails, so error() is read only for a
    // failed result.
    EXPECT_TRUE(made.ok()) << made.error().display();
    return std::move(made).value();
}

}  // namespace fakes
