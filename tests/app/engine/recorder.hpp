// What the engine tests share: the text events an engine hands its sink, recorded in order, and
// a note passage to answer from.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db.hpp"
#include "engine.hpp"

namespace engine_test {

struct Recorded {
    engine::TextEvent::Kind kind;
    std::string text;
    bool operator==(const Recorded&) const = default;
};

// "Delta(\"text\")", so a failed comparison shows the kind and the exact text.
inline std::ostream& operator<<(std::ostream& os, const Recorded& r) {
    const char* names[] = {"Delta", "Replace", "Thinking"};
    return os << names[static_cast<int>(r.kind)] << "(" << nlohmann::json(r.text).dump() << ")";
}

// Thread-safe: the engine may hand events from another thread than the test's. Read `seen()`
// while the engine may still be running; `events` directly once it has finished.
struct Recorder {
    std::mutex mu;
    std::vector<Recorded> events;

    engine::Sink sink() {
        return [this](const engine::TextEvent& e) {
            std::lock_guard lock(mu);
            events.push_back({e.kind, std::string(e.text)});
        };
    }
    std::vector<Recorded> seen() {
        std::lock_guard lock(mu);
        return events;
    }
};

// A passage of the note "Trip" holding `content`.
inline db::SearchHit note(std::string content) {
    db::SearchHit h;
    h.chunk_id = 1;
    h.path = "/notes/trip.md";
    h.source = "notes";
    h.title = "Trip";
    h.heading = "Trip";
    h.content = std::move(content);
    return h;
}

}  // namespace engine_test
