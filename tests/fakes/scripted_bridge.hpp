// A stand-in for the Apple model bridge behind the client's entry-point seam
// (`apple::ffi::set_entry_point`): it speaks the bridge's JSON protocol on the calling thread,
// records every request, and answers with what a test scripts — counts, readability and status
// replies, a queue of generations (each may be held until its "cancel" arrives, as the bridge
// holds a running generation), or raw event texts chosen per request (malformed, missing and
// late events).
//
// One bridge is installed at a time (the seam is process-wide). Thread-safe: calls may arrive
// from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "apple/client.hpp"

namespace fakes {

// One generation as the bridge answers it: its events in order, the last one final unless
// `hold` keeps the request running until a "cancel" for its id arrives (then it ends with the
// "cancelled" error, as the bridge does) or `end_held` runs.
struct BridgeGeneration {
    std::vector<nlohmann::json> events;
    bool hold = false;
};

// Events of the bridge's protocol.
nlohmann::json bridge_delta(std::string text);
nlohmann::json bridge_replace(std::string text);
nlohmann::json bridge_error(std::string kind, std::string message = "failed");
// A "done" event with a structured reply (sent as the JSON text in "json"), or with plain text.
nlohmann::json bridge_done_json(const nlohmann::json& reply, std::uint64_t duration_ms = 120);
nlohmann::json bridge_done_text(std::string text, std::uint64_t duration_ms = 80);

class ScriptedBridge {
public:
    // Raw events: each text and whether it is the call's final one.
    using RawEvents = std::vector<std::pair<std::string, bool>>;

    ScriptedBridge() = default;
    ~ScriptedBridge();  // uninstalls when installed
    ScriptedBridge(const ScriptedBridge&) = delete;
    ScriptedBridge& operator=(const ScriptedBridge&) = delete;

    // When set, answers every call alone: the events it gives, on the calling thread; a call it
    // gives none for is held until `end_held`. The request is null when its text is not JSON.
    std::function<RawEvents(const nlohmann::json& request)> raw;
    // Replies to "tokenCount" (given the texts; null ends the call with an error instead) and to
    // "readable" (all readable by default), and to "status" (a status of nothing built).
    std::function<nlohmann::json(const std::vector<std::string>&)> counts;
    std::function<nlohmann::json(const std::vector<std::string>&)> readable;
    std::function<nlohmann::json()> status;
    // Runs for every request as it arrives, on the calling thread, before it is answered (null
    // for a text that is not JSON): what a test checks at that moment.
    std::function<void(const nlohmann::json& request)> on_request;

    // Makes calls go through this bridge; `uninstall` ends every held call and restores the
    // real entry point.
    void install();
    void uninstall();

    // Queues the answer to the next "generate"; with none queued a generation fails ("other").
    void add(BridgeGeneration g);

    // Every request so far (null for a text that is not JSON), or those of one "op".
    std::vector<nlohmann::json> requests() const;
    std::vector<nlohmann::json> requests(const std::string& op) const;
    std::size_t request_count() const;
    // The request texts as they arrived.
    std::vector<std::string> raw_requests() const;
    // Generations still running (held).
    std::size_t held_count() const;

    // Ends every held call with the "cancelled" error, as the bridge always does in the end.
    void end_held();

private:
    struct Held {
        std::string id;
        void* context;
        apple::ffi::EventCallback on_event;
    };

    static ScriptedBridge*& current();
    static void entry(const char* text, void* context, apple::ffi::EventCallback on_event);
    void handle(const char* text, void* context, apple::ffi::EventCallback on_event);

    mutable std::mutex mu_;
    bool installed_ = false;
    std::vector<nlohmann::json> requests_;
    std::vector<std::string> raw_requests_;
    std::deque<BridgeGeneration> generations_;
    std::vector<Held> held_;
};

}  // namespace fakes
