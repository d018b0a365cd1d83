#include "llm.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <system_error>

#include "jsonutil.hpp"
#include "platform/http.hpp"
#include "unicode.hpp"

namespace llm {

namespace {

using std::chrono::milliseconds;
using ojson = nlohmann::ordered_json;

constexpr milliseconds kConnectTimeout{3000};
constexpr milliseconds kCompleteTimeout{60'000};
constexpr milliseconds kCompleteJsonTimeout{120'000};
constexpr milliseconds kHealthTimeout{2000};
constexpr milliseconds kModelsTimeout{3000};
constexpr milliseconds kStreamPoll{250};

http::Request post_json(std::string url, const ojson& body, std::optional<milliseconds> timeout) {
    http::Request req;
    req.method = "POST";
    req.url = std::move(url);
    req.headers = {"Content-Type: application/json"};
    req.body = jsonutil::dump(body);
    req.timeout = timeout;
    return req;
}

http::Request get(std::string url, milliseconds timeout) {
    http::Request req;
    req.url = std::move(url);
    req.timeout = timeout;
    return req;
}

error::Error status_failure(long status, const std::string& url) {
    return error::HttpFailure{0, static_cast<int>(status),
                              "HTTP status " + std::to_string(status) + " for url (" + url + ")"};
}

error::Error decoding_failure(long status, const std::string& what) {
    return error::HttpFailure{0, static_cast<int>(status), "error decoding response body: " + what};
}

// The member `key` of `v` when `v` is an object holding it; null otherwise.
const nlohmann::json* member(const nlohmann::json* v, const char* key) {
    if (v == nullptr || !v->is_object()) return nullptr;
    auto it = v->find(key);
    return it == v->end() ? nullptr : &*it;
}

const nlohmann::json* first(const nlohmann::json* v) {
    if (v == nullptr || !v->is_array() || v->empty()) return nullptr;
    return &v->front();
}

const std::string* text(const nlohmann::json* v) {
    return v != nullptr && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

ojson chat_body(const std::vector<ChatMessage>& messages, bool stream, double temperature,
                std::uint32_t max_tokens, bool thinking) {
    ojson body;
    body["model"] = "local";
    body["messages"] = messages;
    body["stream"] = stream;
    body["temperature"] = temperature;
    body["max_tokens"] = max_tokens;
    body["chat_template_kwargs"] = ojson{{"enable_thinking", thinking}};
    return body;
}

struct Item {
    std::uint64_t index;
    Embedding vector;
};

// The embeddings reply: {"data": [{"index": n, "embedding": [numbers]}, …]}, other members ignored.
std::optional<std::vector<Item>> parse_embeddings(const nlohmann::json& reply, std::string& why) {
    const auto* data = member(&reply, "data");
    if (data == nullptr || !data->is_array()) {
        why = "missing list \"data\"";
        return std::nullopt;
    }
    std::vector<Item> items;
    items.reserve(data->size());
    for (const auto& entry : *data) {
        const auto* index = member(&entry, "index");
        const auto* values = member(&entry, "embedding");
        auto n = index != nullptr ? jsonutil::whole_number(*index) : std::nullopt;
        if (!n || values == nullptr || !values->is_array()) {
            why = "an item without a whole \"index\" and a list \"embedding\"";
            return std::nullopt;
        }
        Item item{*n, {}};
        item.vector.reserve(values->size());
        for (const auto& x : *values) {
            if (!x.is_number()) {
                why = "a value of \"embedding\" that is not a number";
                return std::nullopt;
            }
            item.vector.push_back(x.get<float>());
        }
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace

LlmClient::LlmClient(std::string chat_url, std::string embed_url)
    : embed_url_(std::move(embed_url)),
      http_(std::make_unique<http::Client>(kConnectTimeout)),
      chat_url_(std::move(chat_url)) {}

LlmClient::~LlmClient() = default;

std::string LlmClient::chat_url() const {
    std::shared_lock lock(chat_mu_);
    return chat_url_;
}

void LlmClient::set_chat_url(std::string url) {
    std::unique_lock lock(chat_mu_);
    chat_url_ = std::move(url);
}

namespace {

Result<std::string> one_shot(const http::Client& client, const std::string& url, const ojson& body,
                             milliseconds timeout) {
    auto reply = client.send(post_json(url, body, timeout));
    if (!reply) return reply.take_error();
    if (!reply->success()) return status_failure(reply->status, url);
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(reply->body);
    } catch (const nlohmann::json::exception& e) {
        return decoding_failure(reply->status, e.what());
    }
    const auto* content = text(member(member(first(member(&value, "choices")), "message"), "content"));
    return content != nullptr ? unicode::trim(*content) : std::string();
}

}  // namespace

Result<std::string> LlmClient::complete(const std::vector<ChatMessage>& messages, std::uint32_t max_tokens,
                                        float temperature) const {
    auto body = chat_body(messages, false, static_cast<double>(temperature), max_tokens, false);
    return one_shot(*http_, chat_url() + "/v1/chat/completions", body, kCompleteTimeout);
}

Result<std::string> LlmClient::complete_json(const std::vector<ChatMessage>& messages,
                                             std::uint32_t max_tokens) const {
    auto body = chat_body(messages, false, 0.0, max_tokens, false);
    body["response_format"] = ojson{{"type", "json_object"}};
    return one_shot(*http_, chat_url() + "/v1/chat/completions", body, kCompleteJsonTimeout);
}

Result<std::optional<nlohmann::json>> LlmClient::chat_stream_until(const std::vector<ChatMessage>& messages,
                                                                   bool think, const TextHandler& on_text,
                                                                   const TextHandler& on_reasoning,
                                                                   const StopTest& stop) const {
    const std::string url = chat_url() + "/v1/chat/completions";
    auto body = chat_body(messages, true, 0.2, think ? 3000 : 800, think);
    auto stream = http_->open(post_json(url, body, std::nullopt), stop);
    if (!stream) return stream.take_error();
    if (!*stream) return std::optional<nlohmann::json>();  // stopped before the server answered
    if (long status = (*stream)->status(); status < 200 || status > 299) return status_failure(status, url);

    std::optional<nlohmann::json> timings;
    auto read = read_sse(**stream, stop, [&](const nlohmann::json& event) {
        const auto* delta = member(first(member(&event, "choices")), "delta");
        if (const auto* r = text(member(delta, "reasoning_content"))) {
            if (on_reasoning) on_reasoning(*r);
        } else if (const auto* r2 = text(member(delta, "reasoning"))) {
            if (on_reasoning) on_reasoning(*r2);
        }
        if (const auto* c = text(member(delta, "content"))) {
            if (on_text) on_text(*c);
        }
        if (const auto* t = member(&event, "timings")) timings = *t;
    });
    if (!read) return read.take_error();
    return timings;
}

Result<std::vector<Embedding>> LlmClient::embed(const std::vector<std::string>& texts) const {
    const std::string url = embed_url_ + "/v1/embeddings";
    ojson body;
    body["input"] = texts;
    body["model"] = kEmbedModel;
    auto reply = http_->send(post_json(url, body, std::nullopt));
    if (!reply) {
        // The transport's text names only a host and port; say which server did not answer, so
        // that the reader (and the interface's hint) can tell it from the chat server.
        auto failure = reply.take_error();
        if (const auto* http = failure.http()) {
            auto named = *http;
            named.message += " (embedding server)";
            return error::Error(std::move(named));
        }
        return failure;
    }
    if (!reply->success()) return status_failure(reply->status, url);

    std::string why;
    std::optional<std::vector<Item>> items;
    try {
        items = parse_embeddings(nlohmann::json::parse(reply->body), why);
    } catch (const nlohmann::json::exception& e) {
        why = e.what();
    }
    if (!items) return decoding_failure(reply->status, why);

    std::stable_sort(items->begin(), items->end(),
                     [](const Item& a, const Item& b) { return a.index < b.index; });
    std::vector<Embedding> vectors;
    vectors.reserve(items->size());
    for (auto& item : *items) {
        if (item.vector.size() != kEmbedDims) {
            return error::Error::other("embedding server returned " + std::to_string(item.vector.size()) +
                                       " dims, expected " + std::to_string(kEmbedDims) + "; is " +
                                       std::string(kEmbedModel) + " loaded on " + embed_url_ + "?");
        }
        vectors.push_back(std::move(item.vector));
    }
    return vectors;
}

Health LlmClient::health() const {
    auto probe = [this](std::string url) {
        auto reply = http_->send(get(std::move(url) + "/health", kHealthTimeout));
        return reply.ok() && reply->success();
    };
    Health h;
    std::future<bool> chat;
    try {
        chat = std::async(std::launch::async, probe, chat_url());
    } catch (const std::system_error&) {
        // No thread to spare: ask one after the other.
    }
    h.embed = probe(embed_url_);
    h.chat = chat.valid() ? chat.get() : probe(chat_url());
    return h;
}

std::optional<std::string> LlmClient::model_id() const {
    auto reply = http_->send(get(chat_url() + "/v1/models", kModelsTimeout));
    if (!reply) return std::nullopt;
    nlohmann::json value = nlohmann::json::parse(reply->body, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    if (const auto* id = text(member(first(member(&value, "data")), "id"))) return *id;
    if (const auto* model = text(member(first(member(&value, "models")), "model"))) return *model;
    return std::nullopt;
}

Result<bool> read_sse(http::Stream& response, const StopTest& stop,
                      const std::function<void(const nlohmann::json&)>& on_event) {
    std::string buffer;
    for (;;) {
        if (stop && stop()) return true;
        auto piece = response.next(kStreamPoll);
        if (!piece) return piece.take_error();
        if (piece->state == http::Stream::State::Idle) continue;
        if (piece->state == http::Stream::State::End) return false;

        buffer += piece->bytes;
        std::size_t start = 0;
        for (std::size_t lf; (lf = buffer.find('\n', start)) != std::string::npos; start = lf + 1) {
            std::string line =
                unicode::trim(unicode::to_valid_utf8(std::string_view(buffer).substr(start, lf + 1 - start)));
            if (line.size() < 5 || line.compare(0, 5, "data:") != 0) continue;
            std::string payload = unicode::trim(std::string_view(line).substr(5));
            if (payload.empty() || payload == "[DONE]") continue;
            nlohmann::json value;
            try {
                value = nlohmann::json::parse(payload);
            } catch (const nlohmann::json::exception& e) {
                return error::Error::other(std::string("bad stream chunk: ") + e.what());
            }
            on_event(value);
        }
        buffer.erase(0, start);
    }
}

}  // namespace llm
