/*
 * Builds JSON requests, passes each to a C entry point together with a heap-allocated Sender and
 * the callback `ffi::on_event`, and receives the bridge's event texts through a channel wrapped by
 * `Events`. The status, token-count, readability and generation operations each open one such call
 * and read its events as JSON. The entry point is the one piece of process-wide state: an atomic
 * that tests can swap and that each call loads once. The channel is closed by whichever end
 * finishes first: the final event on the bridge's side, or the `Events` destructor on the
 * program's side.
 */
#include "apple/client.hpp"

#include <atomic>
#include <charconv>
#include <cstring>
#include <limits>

#include "hash.hpp"
#include "jsonutil.hpp"
#include "platform/process.hpp"
#include "runtime.hpp"
#include "unicode.hpp"

// The bridge's entry point (bridge/quillet_ai.h), linked into the program.
extern "C" void quillet_ai_call(const char* request, void* context, void (*on_event)(void*, const char*, bool));

namespace apple {

namespace {

using Channel = runtime::Channel<std::string>;
using nlohmann::json;

// How long `generate` waits for an event before it asks the stop test again.
constexpr std::chrono::milliseconds kStopPoll{200};
constexpr const char* kBridgeClosed = "the Apple model bridge closed";

// A function-local static, so the atomic exists before first use whatever the order of static
// initialization.
std::atomic<ffi::EntryPoint>& entry_point() {
    static std::atomic<ffi::EntryPoint> entry{&quillet_ai_call};
    return entry;
}

// The channel's sending end, in an allocation of its own that the bridge call owns until its
// final event.
struct Sender {
    std::shared_ptr<Channel> channel;
};

// With exceptions off, nlohmann returns a discarded value instead of throwing, so malformed text
// never throws out of `recv`.
json parse_event(const std::string& text) {
    json event = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (event.is_discarded()) return json{{"type", "error"}, {"kind", "other"}, {"message", text}};
    return event;
}

// Checks the value is an object and that "type" is a string before comparing, so arrays, numbers
// or a non-string "type" give false instead of throwing.
bool is_type(const json& event, std::string_view type) {
    if (!event.is_object()) return false;
    auto it = event.find("type");
    return it != event.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

// The status event's fields: null counts as absent for the optional ones only.
using jsonutil::read_count;
using jsonutil::read_flag;
using jsonutil::read_number;
using jsonutil::read_text;

// The && chain stops at the first field of the wrong type; earlier fields are already written to
// `out`, but `from_json` then discards the whole Status.
bool read_on_device(const json& obj, OnDevice& out) {
    if (!obj.is_object()) return false;
    return read_flag(obj, "available", out.available) && read_text(obj, "reason", out.reason) &&
           read_count(obj, "contextSize", out.context_size) && read_flag(obj, "tokenCounting", out.token_counting) &&
           read_count(obj, "answerSchemaTokens", out.answer_schema_tokens) &&
           read_count(obj, "promiseSchemaTokens", out.promise_schema_tokens) &&
           read_flag(obj, "supportsLocale", out.supports_locale);
}

bool read_pcc(const json& obj, Pcc& out) {
    if (!obj.is_object()) return false;
    return read_flag(obj, "available", out.available) && read_text(obj, "reason", out.reason) &&
           read_count(obj, "contextSize", out.context_size) && read_flag(obj, "quotaReached", out.quota_reached) &&
           read_flag(obj, "approachingLimit", out.approaching_limit) && read_number(obj, "resetDate", out.reset_date) &&
           read_flag(obj, "reasoning", out.reasoning);
}

// `Complete` and any out-of-range value share the fallback return, giving "complete".
const char* mode_text(Mode mode) {
    switch (mode) {
    case Mode::Answer: return "answer";
    case Mode::Text: return "text";
    case Mode::Promises: return "promises";
    case Mode::Complete: break;
    }
    return "complete";
}

// `Moderate` and any out-of-range value fall through to "moderate".
const char* reasoning_text(Reasoning r) {
    switch (r) {
    case Reasoning::Light: return "light";
    case Reasoning::Deep: return "deep";
    case Reasoning::Moderate: break;
    }
    return "moderate";
}

// The digit loop rejects pieces such as "4-beta" or " 4" that `from_chars` would cut short or
// refuse, and overflow ("4294967296") comes back as an error code. Examples: "+26" gives 26; ""
// and "+" give nothing.
std::optional<std::uint32_t> parse_u32(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

Result<Finished> bridge_failure(apple::AppleError e) { return error::Error::apple(std::move(e)); }

}  // namespace

// ---- The bridge call ----

namespace ffi {

// The swap is atomic, and null maps back to the linked default.
EntryPoint set_entry_point(EntryPoint entry) {
    return entry_point().exchange(entry ? entry : &quillet_ai_call);
}

void call(const std::string& request, std::shared_ptr<Channel> sender) {
    // The bridge reads up to the first NUL; a cut request could mean something else.
    const std::string text = request.find('\0') == std::string::npos ? request : std::string();
    // Ownership of this allocation passes to the bridge; only `on_event`, on the final event,
    // deletes it.
    auto* context = new Sender{std::move(sender)};
    // The bridge may already have sent the final event and freed `context` when this returns.
    entry_point().load()(text.c_str(), context, &on_event);
}

// The close and delete sit outside the try, so a send that throws still ends the call on its final
// event.
void on_event(void* context, const char* event, bool final) {
    auto* sender = static_cast<Sender*>(context);
    try {
        // A closed channel means the receiver is gone; the text is dropped.
        sender->channel->send(unicode::to_valid_utf8(std::string_view(event, std::strlen(event))));
    } catch (...) {
        // Nothing may unwind into the bridge; a lost event ends the call as a closed channel.
    }
    // Closing lets `recv` return nothing once the queue drains; deleting the Sender drops its
    // reference to the channel.
    if (final) {
        sender->channel->close();
        delete sender;
    }
}

}  // namespace ffi

Events::Events(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

// Closing tells the bridge side to drop later events; a moved-from object holds null and closes
// nothing.
Events::~Events() {
    if (channel_) channel_->close();
}

Events::Events(Events&& other) noexcept : channel_(std::move(other.channel_)) {}

// The old call's channel is closed before this object takes over another.
Events& Events::operator=(Events&& other) noexcept {
    if (this != &other) {
        if (channel_) channel_->close();
        channel_ = std::move(other.channel_);
    }
    return *this;
}

std::optional<json> Events::recv() {
    auto text = channel_->recv();
    if (!text) return std::nullopt;
    return parse_event(*text);
}

std::optional<json> Events::recv_for(std::chrono::milliseconds timeout) {
    auto text = channel_->recv_for(timeout);
    if (!text) return std::nullopt;
    return parse_event(*text);
}

// Both conditions matter: a closed channel may still hold unread events.
bool Events::ended() const { return channel_->closed() && channel_->size() == 0; }

// The channel is shared by the returned `Events` and the Sender, so it lives until both have let
// go.
Events call(const json& request) {
    auto channel = std::make_shared<Channel>();
    ffi::call(jsonutil::dump(request), channel);
    return Events(std::move(channel));
}

// ---- Status ----

std::optional<Status> Status::from_json(const json& event) {
    // The three top-level keys are read first; `onDevice` or `pcc` present but not an object also
    // fails, because the readers check for an object.
    if (!event.is_object()) return std::nullopt;
    Status s;
    if (!read_text(event, "os", s.os) || !read_flag(event, "built", s.built) || !read_flag(event, "sdk27", s.sdk27))
        return std::nullopt;
    if (auto it = event.find("onDevice"); it != event.end() && !read_on_device(*it, s.on_device)) return std::nullopt;
    if (auto it = event.find("pcc"); it != event.end() && !read_pcc(*it, s.pcc)) return std::nullopt;
    return s;
}

Status Status::not_built() {
    Status s;
    process::Command command;
    command.argv = {"/usr/bin/sw_vers", "-productVersion"};
    // Only the printed version matters, not how the program ended.
    if (auto out = process::system_runner().run(command); out.ok()) {
        s.os = unicode::trim(unicode::to_valid_utf8(out->out));
    }
    s.on_device.reason = "notBuilt";
    s.pcc.reason = "notBuilt";
    return s;
}

// Examples: "26.4.1" is macOS; "0.0.0" or an empty `os` (sw_vers failed) gives major 0, so not
// macOS.
bool Status::macos() const { return parse_version(os).first > 0; }

Status status() {
    Events events = call(json{{"op", "status"}});
    // Only the first event is read; anything but a readable "status" event falls back to the
    // not-built status.
    const auto event = events.recv();
    if (!event || !is_type(*event, "status")) return Status::not_built();
    if (auto s = Status::from_json(*event)) return std::move(*s);
    return Status::not_built();
}

// ---- Token counts and readability ----

std::vector<std::optional<std::uint64_t>> token_counts(const std::vector<std::string>& texts) {
    if (texts.empty()) return {};
    std::vector<std::optional<std::uint64_t>> counts;
    {
        Events events = call(json{{"op", "tokenCount"}, {"texts", texts}});
        if (auto event = events.recv(); event && is_type(*event, "counts")) {
            const json& list = (*event)["counts"];
            if (list.is_array()) {
                for (const auto& entry : list) counts.push_back(jsonutil::whole_number(entry));
            }
        }
    }
    // Any length mismatch discards every count: 3 texts with 2 counts give three absent entries.
    if (counts.size() != texts.size()) return std::vector<std::optional<std::uint64_t>>(texts.size());
    return counts;
}

std::vector<bool> readable(bool pcc, const std::vector<std::string>& texts) {
    if (texts.empty()) return {};
    std::vector<bool> flags;
    {
        Events events = call(json{{"op", "readable"}, {"model", pcc ? "pcc" : "onDevice"}, {"texts", texts}});
        if (auto event = events.recv(); event && is_type(*event, "readable")) {
            const json& list = (*event)["readable"];
            if (list.is_array()) {
                // A non-boolean entry counts as readable.
                for (const auto& entry : list) flags.push_back(entry.is_boolean() ? entry.get<bool>() : true);
            }
        }
    }
    // A mismatch reads every text as readable, matching the non-boolean case above.
    if (flags.size() != texts.size()) return std::vector<bool>(texts.size(), true);
    return flags;
}

// ---- Generation ----

Result<Finished> generate(const Generate& request, const StopTest& stop, const TextSink& on_text) {
    // The id lets the later cancel request name this generation.
    const std::string id = hash::uuid_v4();
    json body = {{"op", "generate"},
                 {"id", id},
                 {"model", request.pcc ? "pcc" : "onDevice"},
                 {"mode", mode_text(request.mode)},
                 {"instructions", request.instructions},
                 {"prompt", request.prompt},
                 {"passageCount", request.passage_count},
                 {"withFulfilled", request.with_fulfilled},
                 {"permissive", request.permissive},
                 {"background", request.background}};
    // Optional fields are sent only when set; otherwise the key is left out of the request.
    if (request.max_tokens) body["maxTokens"] = *request.max_tokens;
    if (request.temperature) body["temperature"] = *request.temperature;
    if (request.reasoning) body["reasoning"] = reasoning_text(*request.reasoning);
    // Every way out drops `events`, so whatever the bridge sends later is discarded.
    Events events = call(body);

    // The stop test runs before each wait, so right after sending and after each event or timeout.
    for (;;) {
        if (stop && stop()) {
            // The cancel's own reply is never read.
            (void)call(json{{"op", "cancel"}, {"id", id}});
            Finished stopped;
            stopped.stopped = true;
            return stopped;
        }
        auto event = events.recv_for(kStopPoll);
        // Nothing from `recv_for` is either a timeout (keep polling) or a call that ended without
        // "done" or "error".
        if (!event) {
            if (events.ended()) return bridge_failure(AppleError::Other{kBridgeClosed});
            continue;
        }
        // Events that are not objects or lack a string "type", and unknown types, are skipped
        // without ending the loop.
        if (!event->is_object()) continue;
        const json& e = *event;
        const auto type_it = e.find("type");
        if (type_it == e.end() || !type_it->is_string()) continue;
        const std::string& type = type_it->get_ref<const std::string&>();
        auto text_of = [&]() -> std::string {
            auto it = e.find("text");
            return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
        };

        if (type == "delta") {
            // false appends to earlier text; true replaces it.
            if (on_text) on_text(text_of(), false);
        } else if (type == "replace") {
            if (on_text) on_text(text_of(), true);
        } else if (type == "error") {
            return bridge_failure(AppleError::from_event(e));
        } else if (type == "done") {
            Finished finished;
            if (auto it = e.find("json"); it != e.end() && it->is_string()) {
                // A "json" string that does not parse leaves `structured` absent rather than
                // failing the generation.
                json parsed = json::parse(it->get_ref<const std::string&>(), nullptr, /*allow_exceptions=*/false);
                if (!parsed.is_discarded()) finished.structured = std::move(parsed);
            }
            finished.text = text_of();
            // A duration that is not a whole number reads as 0.
            if (auto it = e.find("durationMs"); it != e.end()) finished.duration_ms = jsonutil::whole_number(*it).value_or(0);
            if (auto it = e.find("usage"); it != e.end()) finished.usage = *it;
            return finished;
        }
    }
}

// ---- Versions ----

std::pair<std::uint32_t, std::uint32_t> parse_version(std::string_view text) {
    // Examples: "15" gives (15, 0) since there is no dot; "x.3" gives (0, 3); "" gives (0, 0).
    const auto dot = text.find('.');
    const std::string_view major = text.substr(0, dot);
    std::string_view minor;
    if (dot != std::string_view::npos) {
        minor = text.substr(dot + 1);
        minor = minor.substr(0, minor.find('.'));
    }
    return {parse_u32(major).value_or(0), parse_u32(minor).value_or(0)};
}

}  // namespace apple
