// Turning a provider's refusal into a sentence the user can act on, and the helpers every
// request of the cloud back-end shares.
#include <algorithm>
#include <array>
#include <utility>

#include "cloud.hpp"
#include "cloud/internal.hpp"
#include "jsonutil.hpp"
#include "unicode.hpp"

namespace cloud {
namespace {

using nlohmann::json;

// One row of the status table that `reason_phrase` searches.
struct Phrase {
    long status;
    std::string_view text;
};

// The standard reason phrases (the IANA HTTP status code registry); libcurl knows none of them.
constexpr auto kPhrases = std::to_array<Phrase>({
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
});

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// The provider's own words from an error body: {"error": {"message"}}, {"error": "…"}, Gemini's
// [{"error": {"message"}}], or else the whole body.
std::string detail_of(const std::string& body) {
    // A body that does not parse as JSON skips every shape below and is returned whole, so a
    // plain-text or HTML error page still reaches the user.
    if (auto parsed = jsonutil::parse_reply(body)) {
        const json& value = *parsed;
        // Each `detail` helper returns null for a missing member or a value of the wrong type, so
        // these chains need no checks between steps.
        const json* error = detail::member(&value, "error");
        if (const std::string* m = detail::text(detail::member(error, "message"))) return *m;
        // The form where "error" is itself the message text rather than an object.
        if (const std::string* e = detail::text(error)) return *e;
        if (value.is_array()) {
            // Only the first element of Gemini's array is read; later ones are ignored.
            if (const std::string* m = detail::text(detail::member(detail::member(detail::first(&value), "error"), "message"))) {
                return *m;
            }
        }
    }
    return body;
}

// The model exists but is not one for chat (Gemini's Interactions-only and non-generating models).
bool model_not_for_chat(std::string_view detail, std::string_view lower) {
    // "Interactions API" is matched in the provider's own casing, the generateContent phrase in
    // the lowered copy, so its capitals do not matter.
    return contains(detail, "Interactions API") || contains(lower, "not supported for generatecontent");
}

}  // namespace

// A linear search over the table; a code without a row, such as 299, gives nothing.
std::optional<std::string_view> reason_phrase(long status) {
    for (const auto& p : kPhrases) {
        if (p.status == status) return p.text;
    }
    return std::nullopt;
}

Result<http::Response> check(http::Response response, Provider provider) {
    if (response.success()) return response;

    const long status = response.status;
    // The body is made valid UTF-8 before it is lowered and quoted in sentences meant for display.
    const std::string detail = detail_of(unicode::to_valid_utf8(response.body));
    const std::string lower = unicode::lower(detail);
    const std::string name(display_name(provider));
    // Each specific sentence ends with the provider's own words in parentheses, so the detail
    // stays visible.
    const std::string tail = " (" + detail + ")";

    const std::string not_for_chat = "This " + name + " model can't be used for chat in Quillet. Pick another model in Settings." + tail;
    // A 400 or 404 that matches none of its tests breaks out to the generic sentence below. For
    // example, a 400 from Gemini whose message holds "API key not valid" lowers to "api key not
    // valid" and gives "Gemini rejected the key…".
    switch (status) {
        case 400:
            if (model_not_for_chat(detail, lower)) return error::Error::other(not_for_chat);
            if (contains(lower, "api key")) return error::Error::other(name + " rejected the key. Check it and try again." + tail);
            break;
        case 401:
        case 403:
            return error::Error::other(name + " rejected the sign-in or key. Reconnect it in Settings." + tail);
        case 402:
            return error::Error::other("Your " + name + " account is out of credit." + tail);
        case 404:
            if (model_not_for_chat(detail, lower)) return error::Error::other(not_for_chat);
            break;
        case 429:
            return error::Error::other(name + " rate limit reached. Wait a moment, or switch to the local model." + tail);
        default:
            break;
    }
    // The generic sentence, e.g. OpenAI, 500, body "boom": "OpenAI error 500 Internal Server
    // Error: boom"; a code with no phrase shows "<unknown status code>".
    const auto phrase = reason_phrase(status);
    return error::Error::other(name + " error " + std::to_string(status) + " " +
                               std::string(phrase ? *phrase : std::string_view("<unknown status code>")) + ": " +
                               detail);
}

namespace detail {

std::string header(std::string_view name, std::string_view value) {
    std::string line(name);
    line += ": ";
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        // Drops every byte below 0x20 and DEL, tabs included; bytes of 0x80 and above are kept, so
        // UTF-8 in the value survives. "ab\ncd" gives "Name: abcd".
        if (u < 0x20 || u == 0x7f) continue;
        line += c;
    }
    return line;
}

const json* member(const json* v, const char* key) {
    if (v == nullptr || !v->is_object()) return nullptr;
    const auto it = v->find(key);
    return it == v->end() ? nullptr : &*it;
}

const json* first(const json* v) {
    if (v == nullptr || !v->is_array() || v->empty()) return nullptr;
    return &v->front();
}

// The pointer refers into `v`'s own string and is valid only while that JSON value lives.
const std::string* text(const json* v) { return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr; }

error::Error decoding_failure(long status, std::string_view what) {
    // The reply's status goes into the failure as an int, beside the reader's message.
    return error::HttpFailure{0, static_cast<int>(status), "error decoding response body: " + std::string(what)};
}

Result<json> read_reply(const http::Response& reply) {
    auto parsed = jsonutil::parse_reply(reply.body);
    if (!parsed) return decoding_failure(reply.status, parsed.error().display());
    return parsed;
}

Result<json> send_checked(const http::Client& client, const http::Request& req, Provider provider,
                          const std::function<bool()>& stop) {
    auto reply = client.send(req, stop);
    // A failure to send or a bound passed is renamed with the provider, so the user sees who did
    // not answer.
    if (!reply) return http::named(reply.take_error(), display_name(provider));
    auto checked = check(std::move(*reply), provider);
    // A refusal returns `check`'s sentence; only a 2xx body is read as JSON.
    if (!checked) return checked.take_error();
    return read_reply(*checked);
}

}  // namespace detail
}  // namespace cloud
