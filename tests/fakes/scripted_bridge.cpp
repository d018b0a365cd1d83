/*
 * Replaces the bridge's entry point with a static function that forwards each call to the one
 * bridge registered in a process-wide pointer. `handle` parses and records the request under
 * `mu_`, then picks an answer in a fixed order. A `raw` hook, when set, answers everything;
 * otherwise the reply is chosen by "op": token counts, readability, status, cancel, or the next
 * queued generation. Calls that must stay open are parked in `held_` with their callback until a
 * matching "cancel", `end_held` or `uninstall` ends them. Events are always sent after the lock is
 * released, so callbacks may call back into the bridge without deadlocking.
 */
#include "fakes/scripted_bridge.hpp"

#include <optional>

namespace fakes {

using nlohmann::json;

json bridge_delta(std::string text) { return {{"type", "delta"}, {"text", std::move(text)}}; }
json bridge_replace(std::string text) { return {{"type", "replace"}, {"text", std::move(text)}}; }
json bridge_error(std::string kind, std::string message) {
    return {{"type", "error"}, {"kind", std::move(kind)}, {"message", std::move(message)}};
}
json bridge_done_json(const json& reply, std::uint64_t duration_ms) {
    // The usage counts are fixed at 900 input and 40 output tokens. The reply is serialized into a
    // string, so "json" carries JSON text rather than a nested object.
    return {{"type", "done"},
            {"durationMs", duration_ms},
            {"usage", {{"inputTokens", 900}, {"outputTokens", 40}}},
            {"json", reply.dump()}};
}
json bridge_done_text(std::string text, std::uint64_t duration_ms) {
    return {{"type", "done"}, {"durationMs", duration_ms}, {"usage", json::object()}, {"text", std::move(text)}};
}

namespace {

// The dumped string is a temporary that dies when this call returns, so a callback that keeps the
// text must copy it.
void send(void* context, apple::ffi::EventCallback on_event, const json& event, bool final) {
    on_event(context, event.dump().c_str(), final);
}

}  // namespace

ScriptedBridge::~ScriptedBridge() {
    if (installed_) uninstall();
}

// A function-local static avoids a separate definition of the pointer, and `install`, `uninstall`
// and `entry` all share it.
ScriptedBridge*& ScriptedBridge::current() {
    static ScriptedBridge* bridge = nullptr;
    return bridge;
}

void ScriptedBridge::install() {
    current() = this;
    installed_ = true;
    // The pointer is set before the entry point, so a call arriving right after the swap already
    // finds this bridge.
    apple::ffi::set_entry_point(&ScriptedBridge::entry);
}

void ScriptedBridge::uninstall() {
    // Held calls are ended before the entry point is reset, so each open callback receives its
    // final "cancelled" event while the bridge is still in place.
    end_held();
    apple::ffi::set_entry_point(nullptr);
    if (current() == this) current() = nullptr;
    installed_ = false;
}

void ScriptedBridge::add(BridgeGeneration g) {
    std::lock_guard lock(mu_);
    generations_.push_back(std::move(g));
}

std::vector<json> ScriptedBridge::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::vector<json> ScriptedBridge::requests(const std::string& op) const {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const auto& r : requests_) {
        if (r.is_object() && r.value("op", "") == op) out.push_back(r);
    }
    return out;
}

std::size_t ScriptedBridge::request_count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
}

std::vector<std::string> ScriptedBridge::raw_requests() const {
    std::lock_guard lock(mu_);
    return raw_requests_;
}

std::size_t ScriptedBridge::held_count() const {
    std::lock_guard lock(mu_);
    return held_.size();
}

// The list is swapped out under the lock and sent outside it. `mu_` is not recursive, and a
// callback that calls back into the bridge would otherwise deadlock.
void ScriptedBridge::end_held() {
    std::vector<Held> held;
    {
        std::lock_guard lock(mu_);
        held.swap(held_);
    }
    for (auto& h : held) send(h.context, h.on_event, bridge_error("cancelled", "Stopped."), true);
}

// This is static so that it can be passed as a plain function pointer. With no bridge installed,
// the call still gets a final error event, so the caller is never left waiting.
void ScriptedBridge::entry(const char* text, void* context, apple::ffi::EventCallback on_event) {
    ScriptedBridge* self = current();
    if (self == nullptr) {
        send(context, on_event, bridge_error("other", "no scripted bridge"), true);
        return;
    }
    self->handle(text, context, on_event);
}

void ScriptedBridge::handle(const char* text, void* context, apple::ffi::EventCallback on_event) {
    // Exceptions are off, so text that is not JSON yields a discarded value. That value is turned
    // into null, which `requests()` then reports.
    json request = json::parse(text, nullptr, false);
    if (request.is_discarded()) request = nullptr;
    const std::string op = request.is_object() ? request.value("op", "") : "";
    const std::string id = request.is_object() ? request.value("id", "") : "";
    // `on_request` runs before the lock is taken, so it may call `requests()` or `held_count()`
    // itself.
    if (on_request) on_request(request);
    std::unique_lock lock(mu_);
    raw_requests_.emplace_back(text);
    requests_.push_back(request);

    if (raw) {
        RawEvents replies = raw(request);
        if (replies.empty()) {
            // The id is "" when the request carries none. A later "cancel" with no id would
            // therefore match this held call.
            held_.push_back(Held{id, context, on_event});
            return;
        }
        lock.unlock();
        for (const auto& [event, final] : replies) on_event(context, event.c_str(), final);
        return;
    }

    if (op == "tokenCount" || op == "readable") {
        std::vector<std::string> texts;
        if (request.contains("texts") && request["texts"].is_array()) {
            // A non-string entry becomes "" so that the list keeps one text per input position.
            for (const auto& t : request["texts"]) texts.push_back(t.is_string() ? t.get<std::string>() : "");
        }
        json reply;
        if (op == "tokenCount") {
            reply = counts ? counts(texts)
                           : json{{"type", "counts"}, {"counts", json(std::vector<json>(texts.size(), nullptr))}};
        } else {
            reply = readable ? readable(texts)
                             : json{{"type", "readable"}, {"readable", std::vector<bool>(texts.size(), true)}};
        }
        lock.unlock();
        // A null reply stands for a bridge that ends the call without an answer.
        send(context, on_event, reply.is_null() ? bridge_error("other") : reply, true);
        return;
    }
    if (op == "status") {
        const json reply = status ? status() : json{{"type", "status"}};
        lock.unlock();
        send(context, on_event, reply, true);
        return;
    }
    if (op == "cancel") {
        std::optional<Held> held;
        // Only the first held call with a matching id is ended. A cancel for an unknown id still
        // gets "ok".
        for (auto it = held_.begin(); it != held_.end(); ++it) {
            if (it->id == id) {
                held = *it;
                held_.erase(it);
                break;
            }
        }
        lock.unlock();
        send(context, on_event, json{{"type", "ok"}}, true);
        // The canceller gets its "ok" before the held call gets its final "cancelled" error.
        if (held) send(held->context, held->on_event, bridge_error("cancelled", "Stopped."), true);
        return;
    }
    if (op == "generate") {
        BridgeGeneration g;
        if (!generations_.empty()) {
            g = std::move(generations_.front());
            generations_.pop_front();
        } else {
            // An empty queue gives a single event, which is final because `hold` is false.
            g.events = {bridge_error("other")};
        }
        // The call is parked before any event is sent, so a "cancel" that arrives mid-stream can
        // find it.
        if (g.hold) held_.push_back(Held{id, context, on_event});
        lock.unlock();
        for (std::size_t i = 0; i < g.events.size(); ++i) {
            // When `hold` is false, only the last event is final: three events are flagged false,
            // false, true. When `hold` is true, none is final, and the "cancelled" error later
            // ends the call.
            send(context, on_event, g.events[i], !g.hold && i + 1 == g.events.size());
        }
        return;
    }
    lock.unlock();
    send(context, on_event, bridge_error("other"), true);
}

}  // namespace fakes
