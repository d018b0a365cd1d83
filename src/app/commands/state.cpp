// The application state: building it at set-up, the guarded values' readers and writers (the
// cloud settings' are beside the cloud commands), the answer-engine settings' one writer and the
// short-lived cache of the Apple model status.
#include <chrono>
#include <utility>

#include "chatmodel.hpp"
#include "clocks.hpp"
#include "commands.hpp"
#include "db.hpp"
#include "home.hpp"
#include "llm.hpp"
#include "platform/keychain.hpp"
#include "runtime.hpp"

namespace commands {
namespace {

// A status taken this many whole seconds ago or less is still good.
constexpr std::chrono::seconds kAppleStatusFresh{19};

}  // namespace

privacy::SharingRules AppState::sharing_copy() const {
    std::lock_guard lock(sharing_mu_);
    return sharing_rules_;
}

void AppState::replace_sharing(privacy::SharingRules rules) {
    std::lock_guard lock(sharing_mu_);
    sharing_rules_ = std::move(rules);
}

void AppState::put_decision(std::uint64_t request, DecisionSender decisions) {
    std::lock_guard lock(pending_mu_);
    pending_decisions_[request] = std::move(decisions);
}

DecisionSender AppState::take_decision(std::uint64_t request) {
    std::lock_guard lock(pending_mu_);
    const auto it = pending_decisions_.find(request);
    if (it == pending_decisions_.end()) return nullptr;
    DecisionSender sender = std::move(it->second);
    pending_decisions_.erase(it);
    return sender;
}

void AppState::drop_decision(std::uint64_t request, const DecisionSender& decisions) {
    std::lock_guard lock(pending_mu_);
    const auto it = pending_decisions_.find(request);
    if (it != pending_decisions_.end() && it->second == decisions) pending_decisions_.erase(it);
}

bool AppState::has_pending_decisions() const {
    std::lock_guard lock(pending_mu_);
    return !pending_decisions_.empty();
}

profile::ProfileFile AppState::profile_copy() const {
    std::lock_guard lock(profile_mu_);
    return profile_;
}

router::Settings AppState::ai_copy() const {
    std::lock_guard lock(ai_mu_);
    return ai_settings_;
}

Result<router::Settings> AppState::save_ai(const AiChange& change) {
    // Taken before the settings lock and held through the write: two saves through the private
    // writer would otherwise share its temporary file.
    std::lock_guard saving(ai_save_mu_);
    router::Settings copy;
    {
        std::lock_guard lock(ai_mu_);
        change(ai_settings_);
        copy = ai_settings_;
    }
    QL_TRY(router::Settings::save(copy, ai_file));
    return copy;
}

void AppState::change_ai_in_memory(const AiChange& change) {
    std::lock_guard lock(ai_mu_);
    change(ai_settings_);
}

apple::Status AppState::apple_status(bool refresh) {
    std::lock_guard lock(apple_mu_);
    const auto now = clocks::get().steady_now();
    if (apple_cache_ && !refresh &&
        std::chrono::duration_cast<std::chrono::seconds>(now - apple_cache_->first) <= kAppleStatusFresh) {
        return apple_cache_->second;
    }
    apple::Status status = apple::status();
    apple_cache_.emplace(clocks::get().steady_now(), status);
    return status;
}

void AppState::forget_apple_status() {
    std::lock_guard lock(apple_mu_);
    apple_cache_.reset();
}

Result<std::unique_ptr<AppState>> make_state(Components c) {
    auto data = home::data_dir();
    if (!data) return data.take_error();
    const std::filesystem::path& dir = *data;

    auto state = std::make_unique<AppState>();
    state->store = std::move(c.store);
    state->llm = std::move(c.llm);
    state->indexer = std::move(c.indexer);
    state->extractor = std::move(c.extractor);
    state->chat_model = std::move(c.chat_model);
    state->runtime = c.runtime;
    state->key_store = c.key_store;

    // Set-up's order: store, counter, cloud, sharing, decisions, profile, engine settings, cache.
    state->ask_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    state->cloud_file = dir / "cloud.json";
    state->claude_sandbox = dir / "claude-sandbox";
    keychain::KeyStore& keys = c.key_store != nullptr ? *c.key_store : keychain::system_store();
    state->cloud_settings_ = cloud::CloudSettings::load(state->cloud_file, keys);
    state->sharing_file = dir / "sharing.json";
    state->shared_log_file = dir / "shared-log.jsonl";
    state->sharing_rules_ = privacy::SharingRules::load(state->sharing_file);
    state->profile_file = dir / "profile.json";
    state->profile_ = profile::ProfileFile::load(state->profile_file);
    state->ai_settings_ = c.ai_settings;
    state->ai_file = dir / "ai.json";
    return state;
}

}  // namespace commands
