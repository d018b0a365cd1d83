// The status's JSON form and the thread's end, which `shutdown` waits for.
#include <utility>

#include "indexer/internal.hpp"

namespace indexer {
namespace {

// An absent value becomes JSON null, not an empty string, so readers can tell "none" apart from
// "".
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

const char* state_text(IndexState state) {
    switch (state) {
        case IndexState::Idle: return "idle";
        case IndexState::Scanning: return "scanning";
        case IndexState::Indexing: return "indexing";
    }
    // Reached only for a value outside the listed enumerators, which is then reported as idle.
    return "idle";
}

// ordered_json keeps insertion order, so the keys come out in exactly the order they are set here.
nlohmann::ordered_json to_json(const SourceStatus& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = s.id;
    j["name"] = s.name;
    j["enabled"] = s.enabled;
    j["chunks"] = s.chunks;
    j["lastSync"] = optional_text(s.last_sync);
    j["error"] = optional_text(s.error);
    return j;
}

// Each source goes through the SourceStatus overload, and optional texts become null when unset.
nlohmann::ordered_json to_json(const IndexStatus& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["notesDir"] = optional_text(s.notes_dir);
    j["state"] = state_text(s.state);
    j["docs"] = s.docs;
    j["chunks"] = s.chunks;
    auto sources = nlohmann::ordered_json::array();
    for (const auto& source : s.sources) sources.push_back(to_json(source));
    j["sources"] = std::move(sources);
    j["whatsappEnabled"] = s.whatsapp_enabled;
    j["whatsappChunks"] = s.whatsapp_chunks;
    j["whatsappLastSync"] = optional_text(s.whatsapp_last_sync);
    j["progressDone"] = s.progress_done;
    j["progressTotal"] = s.progress_total;
    j["currentFile"] = optional_text(s.current_file);
    j["lastError"] = optional_text(s.last_error);
    j["notesDirError"] = optional_text(s.notes_dir_error);
    j["embeddingOffline"] = s.embedding_offline;
    auto failed = nlohmann::ordered_json::array();
    // Each failed file becomes an object of the form {"path", "reason"}, in the order failed_files
    // holds them.
    for (const auto& f : s.failed_files) {
        nlohmann::ordered_json one = nlohmann::ordered_json::object();
        one["path"] = f.path;
        one["reason"] = f.reason;
        failed.push_back(std::move(one));
    }
    j["failedFiles"] = std::move(failed);
    return j;
}

void SharedStatus::mark_ended() {
    // Later sends must fail rather than queue work nobody will do.
    if (auto q = queue.lock()) q->close();
    {
        // The flag is set under ended_mu, so a waiter checking it under the same mutex cannot miss
        // it between its check and its wait.
        std::lock_guard lock(ended_mu);
        ended = true;
    }
    // Notified after the lock is released, so woken waiters do not block on it again.
    ended_cv.notify_all();
}

}  // namespace indexer
