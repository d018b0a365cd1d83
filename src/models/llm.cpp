/*
 * Sends one-shot chat, streamed chat, embedding, health and model-name requests to two local
 * servers as JSON over HTTP, and turns the replies into strings, vectors or JSON values. Each
 * request is built by post_json or get and sent through the one http::Client the object owns.
 * Replies are checked in a fixed order: transport failure, then a status outside success, then
 * JSON parsing. After that the member, first and text helpers walk the value and yield null at any
 * missing or mistyped step. The chat address sits behind a shared mutex and each call reads it
 * once; streamed replies pass through read_sse, whose EventReader keeps partial lines between
 * received pieces.
 */
#include "llm.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "jsonutil.hpp"
#include "platform/http.hpp"
#include "unicode.hpp"

namespace llm {

namespace {

using std::chrono::milliseconds;
using ojson = nlohmann::ordered_json;

// Connect time-out handed to the shared client once; per-request time-outs come from Limits,
// except model_id's, which uses kModelsTimeout.
constexpr milliseconds kConnectTimeout{3000};
constexpr milliseconds kModelsTimeout{3000};
// How long read_sse waits for each piece before it asks the stop test again.
constexpr milliseconds kStreamPoll{250};

// Passed to http::named so that a transport failure's message says which server failed.
constexpr std::string_view kChatServer = "the local chat server";
constexpr std::string_view kEmbedServer = "the embedding server";

// A timeout of nullopt leaves the request without a total time limit, which the streaming call
// uses; max_body caps the reply body.
http::Request post_json(std::string url, const ojson& body, std::optional<milliseconds> timeout,
                        std::size_t max_body) {
    http::Request req;
    req.method = "POST";
    req.url = std::move(url);
    req.headers = {"Content-Type: application/json"};
    req.body = jsonutil::dump(body);
    req.timeout = timeout;
    req.max_body_bytes = max_body;
    return req;
}

// Leaves the method at http::Request's default and sends no body.
http::Request get(std::string url, milliseconds timeout) {
    http::Request req;
    req.url = std::move(url);
    req.timeout = timeout;
    return req;
}

// Both failure builders put 0 in the first field and the status in the second; status 503 for url
// U gives "HTTP status 503 for url (U)".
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

// Null for null, non-array or empty input, so chains such as member(first(member(...))) never
// throw on a reply of the wrong shape.
const nlohmann::json* first(const nlohmann::json* v) {
    if (v == nullptr || !v->is_array() || v->empty()) return nullptr;
    return &v->front();
}

// Points into v rather than copying; null when v is absent or not a string.
const std::string* text(const nlohmann::json* v) {
    return v != nullptr && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// The body shared by every chat request: the model is always "local", and the thinking flag
// reaches the server's chat template through chat_template_kwargs; ordered_json keeps insertion
// order in the dump.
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

// An embedding with the index the server gave it, kept so that embed can reorder the items.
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
    // The first bad item ends the parse with why set, so a partial list is never returned.
    std::vector<Item> items;
    items.reserve(data->size());
    for (const auto& entry : *data) {
        const auto* index = member(&entry, "index");
        const auto* values = member(&entry, "embedding");
        // An index that is present but not a whole number is treated like a missing one.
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
            // Every number is narrowed to float; integers pass is_number too.
            item.vector.push_back(x.get<float>());
        }
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace

LlmClient::LlmClient(std::string chat_url, std::string embed_url, Limits limits)
    : limits_(limits),
      embed_url_(std::move(embed_url)),
      http_(std::make_unique<http::Client>(kConnectTimeout)),
      chat_url_(std::move(chat_url)) {}

// Defaulted here, where http::Client is a complete type, as the unique_ptr member needs for its
// deletion.
LlmClient::~LlmClient() = default;

// Returns a copy under a shared lock, so a concurrent set_chat_url cannot tear the string a
// request reads.
std::string LlmClient::chat_url() const {
    std::shared_lock lock(chat_mu_);
    return chat_url_;
}

void LlmClient::set_chat_url(std::string url) {
    std::unique_lock lock(chat_mu_);
    chat_url_ = std::move(url);
}

namespace {

// Returns choices[0].message.content, trimmed. A reply without that path, or with non-string
// content, gives an empty string rather than a failure.
Result<std::string> one_shot(const http::Client& client, const std::string& url, const ojson& body,
                             milliseconds timeout, std::size_t max_body, const StopTest& stop) {
    auto reply = client.send(post_json(url, body, timeout, max_body), stop);
    if (!reply) return http::named(reply.take_error(), kChatServer);
    if (!reply->success()) return status_failure(reply->status, url);
    auto parsed = jsonutil::parse_reply(reply->body);
    if (!parsed) return decoding_failure(reply->status, parsed.error().display());
    const nlohmann::json& value = *parsed;
    const auto* content = text(member(member(first(member(&value, "choices")), "message"), "content"));
    return content != nullptr ? unicode::trim(*content) : std::string();
}

}  // namespace

// Thinking is always off for one-shot completions.
Result<std::string> LlmClient::complete(const std::vector<ChatMessage>& messages, std::uint32_t max_tokens,
                                        float temperature, const StopTest& stop) const {
    auto body = chat_body(messages, false, static_cast<double>(temperature), max_tokens, false);
    return one_shot(*http_, chat_url() + "/v1/chat/completions", body, limits_.complete, limits_.max_reply_bytes,
                    stop);
}

// Temperature 0 and no stop test, so only the complete_json time-out bounds this call.
Result<std::string> LlmClient::complete_json(const std::vector<ChatMessage>& messages,
                                             std::uint32_t max_tokens) const {
    auto body = chat_body(messages, false, 0.0, max_tokens, false);
    body["response_format"] = ojson{{"type", "json_object"}};
    return one_shot(*http_, chat_url() + "/v1/chat/completions", body, limits_.complete_json,
                    limits_.max_reply_bytes, {});
}

Result<std::optional<nlohmann::json>> LlmClient::chat_stream_until(const std::vector<ChatMessage>& messages,
                                                                   bool think, const TextHandler& on_text,
                                                                   const TextHandler& on_reasoning,
                                                                   const StopTest& stop) const {
    // Read once, so a status failure names the address this request actually used.
    const std::string url = chat_url() + "/v1/chat/completions";
    // Thinking raises the token cap from 800 to 3000; the temperature is fixed at 0.2.
    auto body = chat_body(messages, true, 0.2, think ? 3000 : 800, think);
    // No total time-out: the stream is bounded only by the low-speed window, so it fails only when
    // the server stalls.
    auto req = post_json(url, body, std::nullopt, limits_.max_reply_bytes);
    req.low_speed_window = limits_.stream_low_speed;
    auto stream = http_->open(req, stop);
    if (!stream) return http::named(stream.take_error(), kChatServer);
    // An empty stream means stop fired first; that counts as success with no timings.
    if (!*stream) return std::optional<nlohmann::json>();  // stopped before the server answered
    if (long status = (*stream)->status(); status < 200 || status > 299) return status_failure(status, url);

    std::optional<nlohmann::json> timings;
    auto read = read_sse(**stream, stop, [&](const nlohmann::json& event) {
        // When both reasoning fields are strings, reasoning_content wins, so each event hands on
        // at most one reasoning piece. Content is handed on separately, and a missing handler just
        // drops its text.
        const auto* delta = member(first(member(&event, "choices")), "delta");
        if (const auto* r = text(member(delta, "reasoning_content"))) {
            if (on_reasoning) on_reasoning(*r);
        } else if (const auto* r2 = text(member(delta, "reasoning"))) {
            if (on_reasoning) on_reasoning(*r2);
        }
        if (const auto* c = text(member(delta, "content"))) {
            if (on_text) on_text(*c);
        }
        // A copy recurses once a level; the reader has refused anything deeper than a few.
        if (const auto* t = member(&event, "timings")) timings = *t;
    });
    // A stop and the end of the body both return the timings gathered so far; the bool from read
    // is not consulted.
    if (!read) return http::named(read.take_error(), kChatServer);
    return timings;
}

Result<std::vector<Embedding>> LlmClient::embed(const std::vector<std::string>& texts, const StopTest& stop) const {
    const std::string url = embed_url_ + "/v1/embeddings";
    ojson body;
    body["input"] = texts;
    // All texts go as one batch in "input", always naming kEmbedModel.
    body["model"] = kEmbedModel;
    auto reply = http_->send(post_json(url, body, limits_.embed, limits_.max_reply_bytes), stop);
    if (!reply) {
        // The transport's text names only a host and port; say which server did not answer, so
        // that the reader (and the interface's hint) can tell it from the chat server.
        auto failure = reply.take_error();
        // A failure with a bound set is renamed with the embedding server's name.
        if (const auto bound = http::bound_of(failure); bound != http::Bound::None) {
            return http::named(std::move(failure), kEmbedServer);
        }
        // Other HTTP failures keep every field, connection_refused included, and only gain a
        // suffix on their message.
        if (const auto* http = failure.http()) {
            auto named = *http;
            named.message += " (embedding server)";
            return error::Error(std::move(named));
        }
        // Any other kind of failure passes through unchanged.
        return failure;
    }
    if (!reply->success()) return status_failure(reply->status, url);

    std::string why;
    std::optional<std::vector<Item>> items;
    // A parse failure and a wrong shape both end as decoding_failure, with why holding the
    // parser's text or parse_embeddings' reason.
    if (auto parsed = jsonutil::parse_reply(reply->body)) {
        items = parse_embeddings(*parsed, why);
    } else {
        why = parsed.error().display();
    }
    if (!items) return decoding_failure(reply->status, why);

    // Stable sort, so equal indices keep reply order; indices 2,0,1 give the vectors in the order
    // 0,1,2. Gaps and duplicates are not checked against texts.
    std::stable_sort(items->begin(), items->end(),
                     [](const Item& a, const Item& b) { return a.index < b.index; });
    std::vector<Embedding> vectors;
    vectors.reserve(items->size());
    for (auto& item : *items) {
        // The first vector of the wrong width fails the whole call, and the message points at the
        // model and the embedding address.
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
    // Both asked at once on this thread: a flood of checks costs no thread each.
    auto replies = http_->send_all(
        {get(chat_url() + "/health", limits_.health), get(embed_url_ + "/health", limits_.health)});
    // Healthy only when a reply arrived and its status is success; replies[0] is chat and
    // replies[1] is embedding, in the order they were sent.
    const auto healthy = [](const Result<http::Response>& reply) { return reply.ok() && reply->success(); };
    return Health{healthy(replies[0]), healthy(replies[1])};
}

std::optional<std::string> LlmClient::model_id() const {
    // No stop test and a fixed 3 s time-out; the reply's status is not looked at, only its body.
    auto reply = http_->send(get(chat_url() + "/v1/models", kModelsTimeout));
    if (!reply) return std::nullopt;
    auto parsed = jsonutil::parse_reply(reply->body);
    if (!parsed) return std::nullopt;
    const nlohmann::json& value = *parsed;
    // Two list shapes are tried in turn: data[0].id, then models[0].model.
    if (const auto* id = text(member(first(member(&value, "data")), "id"))) return *id;
    if (const auto* model = text(member(first(member(&value, "models")), "model"))) return *model;
    return std::nullopt;
}

// buffer_ holds the unfinished line between calls, and scanned_ records how much of it is known to
// hold no line feed. Each feed therefore searches only bytes it has not searched before.
Status EventReader::feed(std::string_view bytes, const std::function<void(const nlohmann::json&)>& on_event) {
    // Drops the buffer so the reader starts empty. From 1 MiB up the limit is shown in MB: the
    // default 1<<20 reads "1 MB", and 4096 reads "4096 bytes".
    const auto too_long = [this] {
        buffer_.clear();
        scanned_ = 0;
        const std::string size = max_line_ >= (1u << 20) ? std::to_string(max_line_ >> 20) + " MB"
                                                          : std::to_string(max_line_) + " bytes";
        return error::Error::other("bad stream chunk: a line longer than " + size);
    };
    buffer_.append(bytes);
    std::size_t start = 0;
    for (;;) {
        // With leftover "dat" (scanned_ 3) and a new piece "a: {}\n", the search starts at 3; once
        // start has moved past scanned_, start governs.
        const std::size_t lf = buffer_.find('\n', std::max(start, scanned_));
        if (lf == std::string::npos) break;
        // The line feed is not counted. A complete line of max_line_ bytes or more still fails,
        // and the events before it in this feed were already handed on.
        if (lf - start >= max_line_) return too_long();
        // The slice includes the line feed; invalid UTF-8 is repaired before trimming.
        std::string line = unicode::trim(unicode::to_valid_utf8(std::string_view(buffer_).substr(start, lf + 1 - start)));
        start = lf + 1;
        // Only lines beginning with "data:" carry events. Each such line is parsed on its own;
        // consecutive data lines are not joined.
        if (line.size() < 5 || line.compare(0, 5, "data:") != 0) continue;
        const std::string payload = unicode::trim(std::string_view(line).substr(5));
        // "[DONE]" is only skipped here; the read ends when the body does.
        if (payload.empty() || payload == "[DONE]") continue;
        auto value = jsonutil::parse_reply(payload);
        if (!value) {
            // A bad payload also clears the buffer, so a later feed does not resume inside the
            // broken line.
            buffer_.clear();
            scanned_ = 0;
            return error::Error::other("bad stream chunk: " + value.error().display());
        }
        on_event(*value);
    }
    // What is left is the start of a line: no line end in it, and none to look for there again.
    buffer_.erase(0, start);
    scanned_ = buffer_.size();
    // A partial line that already reaches the cap fails now, without waiting for its line feed, so
    // the buffer stays bounded.
    if (scanned_ >= max_line_) return too_long();
    return {};
}

// Stop is asked before each wait, so it is seen within one poll period even on a silent stream.
// The reader is local, so a partial last line is lost at End.
Result<bool> read_sse(http::Stream& response, const StopTest& stop,
                      const std::function<void(const nlohmann::json&)>& on_event) {
    EventReader events;
    for (;;) {
        if (stop && stop()) return true;
        auto piece = response.next(kStreamPoll);
        if (!piece) return piece.take_error();
        // Idle only means the poll period passed without bytes; the loop goes back to the stop
        // check.
        if (piece->state == http::Stream::State::Idle) continue;
        if (piece->state == http::Stream::State::End) return false;
        if (auto fed = events.feed(piece->bytes, on_event); !fed) return fed.take_error();
    }
}

}  // namespace llm
