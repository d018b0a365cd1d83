// The application state: building it at set-up, the answer-engine settings' one writer and the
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

router::Settings AppState::ai_copy() const {
    std::lock_guard lock(ai_mu);
    return ai_settings;
}

Result<router::Settings> AppState::save_ai(const AiChange& change) {
    // Taken before the settings lock and held through the write: two saves through the private
    // writer would otherwise share its temporary file.
    std::lock_guard saving(ai_save_mu_);
    router::Settings copy;
    {
        std::lock_guard lock(ai_mu);
        change(ai_settings);
        copy = ai_settings;
    }
    QL_TRY(router::Settings::save(copy, ai_file));
    return copy;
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
    state->cloud_settings = cloud::CloudSettings::load(state->cloud_file, keys);
    state->sharing_file = dir / "sharing.json";
    state->shared_log_file = dir / "shared-log.jsonl";
    state->sharing_rules = privacy::SharingRules::load(state->sharing_file);
    state->profile_file = dir / "profile.json";
    state->profile = profile::ProfileFile::load(state->profile_file);
    state->ai_settings = c.ai_settings;
    state->ai_file = dir / "ai.json";
    return state;
}

}  // namespace commands
