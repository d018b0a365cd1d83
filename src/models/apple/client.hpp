// The program's side of the Apple model bridge: one JSON request handed to the bridge's entry
// point `quillet_ai_call`, its events received through a channel, and four operations on top:
// the models' status, token counts, readability of texts, and a generation with streamed text
// and cancellation.
//
// Every operation blocks its thread until the bridge has answered (run it on a runtime's
// blocking pool) and may run on any thread at the same time as any other; none holds a lock or
// shares state. Status, token counts and readability never fail: they fall back to the
// not-built status, absent counts and readable texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace runtime {
template <class T>
class Channel;
}  // namespace runtime

namespace apple {

namespace ffi {

// The bridge's callback: the context it was given, a NUL-terminated event text valid only during
// the call, and whether it is the call's last event. May come from any thread.
using EventCallback = void (*)(void* context, const char* event, bool final);
// The bridge's entry point: the request as NUL-terminated UTF-8, the context and the callback.
using EntryPoint = void (*)(const char* request, void* context, EventCallback on_event);

// Replaces the function that calls go through (the bridge's `quillet_ai_call` by default; null
// restores it) and returns the one it replaces. For tests; thread-safe, and a call already under
// way keeps the function it started with.
EntryPoint set_entry_point(EntryPoint entry);

// Hands `request` to the entry point with a new allocation holding `sender` as context and
// `on_event` as callback. A text with an embedded NUL byte is sent as the empty text.
void call(const std::string& request, std::shared_ptr<runtime::Channel<std::string>> sender);

// Copies the event text (invalid UTF-8 repaired) into the channel, or drops it when the
// receiver is gone; on the final event, closes the channel and frees the allocation.
void on_event(void* context, const char* event, bool final);

}  // namespace ffi

// The receiving end of one bridge call. Dropping it discards the call's later events; the bridge
// still finishes its work.
class Events {
public:
    explicit Events(std::shared_ptr<runtime::Channel<std::string>> channel);
    ~Events();
    Events(Events&& other) noexcept;
    Events& operator=(Events&& other) noexcept;
    Events(const Events&) = delete;
    Events& operator=(const Events&) = delete;

    // The next event, waiting without a time limit; nothing once the call has ended and every
    // event was read. A text that is not JSON arrives as {"type": "error", "kind": "other",
    // "message": the text}.
    std::optional<nlohmann::json> recv();
    // As `recv`, waiting at most `timeout`; nothing also when the time passes (`ended` tells).
    std::optional<nlohmann::json> recv_for(std::chrono::milliseconds timeout);
    // The call has ended and every event was read.
    bool ended() const;

private:
    std::shared_ptr<runtime::Channel<std::string>> channel_;
};

// Sends `request` to the bridge. Never fails.
Events call(const nlohmann::json& request);

// The on-device model, as the bridge reports it.
struct OnDevice {
    bool available = false;
    std::optional<std::string> reason;
    std::optional<std::uint64_t> context_size;
    bool token_counting = false;
    std::optional<std::uint64_t> answer_schema_tokens;
    std::optional<std::uint64_t> promise_schema_tokens;
    std::optional<bool> supports_locale;

    bool operator==(const OnDevice&) const = default;
};

// Apple's Private Cloud model, as the bridge reports it.
struct Pcc {
    bool available = false;
    std::optional<std::string> reason;
    std::optional<std::uint64_t> context_size;
    bool quota_reached = false;
    bool approaching_limit = false;
    std::optional<double> reset_date;  // seconds since 1970
    bool reasoning = false;

    bool operator==(const Pcc&) const = default;
};

// What the bridge reports about Apple's models. A plain value.
struct Status {
    std::string os;  // the macOS version text, "major.minor.patch" from the bridge
    bool built = false;
    bool sdk27 = false;
    OnDevice on_device;
    Pcc pcc;

    // Reads a "status" event: missing keys take their defaults, unknown keys are ignored; a key
    // of another type (null only where optional) makes the whole event unreadable (nothing).
    static std::optional<Status> from_json(const nlohmann::json& event);
    // The status when the bridge gives none: the system version from /usr/bin/sw_vers (empty
    // when it cannot run), not built, both models unavailable with the reason "notBuilt".
    static Status not_built();
    // Whether the system is macOS: it names a macOS version. The bridge's layer for other systems
    // reports 0.0.0, and without the bridge there is no sw_vers to ask.
    bool macos() const;

    bool operator==(const Status&) const = default;
};

// The bridge's generation modes.
enum class Mode { Answer, Text, Promises, Complete };
// Reasoning levels of Private Cloud and macOS 27.
enum class Reasoning { Light, Moderate, Deep };

// One generation request.
struct Generate {
    // Private Cloud when `pcc`, otherwise the on-device model; the rest at its defaults.
    Generate(bool pcc, Mode mode, std::string instructions, std::string prompt)
        : pcc(pcc), mode(mode), instructions(std::move(instructions)), prompt(std::move(prompt)) {}

    bool pcc;
    Mode mode;
    std::string instructions;
    std::string prompt;
    std::uint64_t passage_count = 0;
    bool with_fulfilled = false;
    bool permissive = false;
    bool background = false;
    std::optional<std::uint32_t> max_tokens;
    std::optional<double> temperature;
    std::optional<Reasoning> reasoning;
};

// A generation that did not fail.
struct Finished {
    std::optional<nlohmann::json> structured;  // modes "answer" and "promises"
    std::string text;
    std::uint64_t duration_ms = 0;
    nlohmann::json usage;  // as the bridge sent it; null when it sent none
    bool stopped = false;  // the stop test ended it
};

// Asked whether to stop now: right after the request is sent, after every event, and at least
// every 200 ms while the bridge is silent.
using StopTest = std::function<bool()>;
// Receives streamed text: appended to what came before, or replacing all of it when `replace`.
using TextSink = std::function<void(std::string_view text, bool replace)>;

Status status();
// One count per text, in order; nothing for a text that could not be counted. No bridge call
// for an empty list.
std::vector<std::optional<std::uint64_t>> token_counts(const std::vector<std::string>& texts);
// One flag per text, in order: whether the chosen model reads its language. No bridge call for
// an empty list.
std::vector<bool> readable(bool pcc, const std::vector<std::string>& texts);
// Runs one generation. Its failure is always an `Apple` error: the bridge's error event, or
// Other("the Apple model bridge closed") when the call ends without a result. A stop sends the
// bridge a cancel and returns at once with `stopped` set.
Result<Finished> generate(const Generate& request, const StopTest& stop, const TextSink& on_text);

// The major and minor numbers of a version text ("26.4.1" → 26, 4); a piece that is missing or
// not an unsigned 32-bit decimal number reads as 0.
std::pair<std::uint32_t, std::uint32_t> parse_version(std::string_view text);

}  // namespace apple
