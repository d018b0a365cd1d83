// The application state every command works on: the shared components set once at set-up, and
// the settings, rules, profile and pending decisions that commands read and change, each behind
// its own mutex that only the state's methods take. commands.hpp includes it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "apple/client.hpp"
#include "cloud.hpp"
#include "error.hpp"
#include "extractor/thread.hpp"
#include "indexer.hpp"
#include "privacy.hpp"
#include "profile/file.hpp"
#include "router.hpp"

namespace keychain {
class KeyStore;
}  // namespace keychain
namespace db {
struct SharedConnection;
}  // namespace db
namespace llm {
class LlmClient;
}  // namespace llm
namespace chatmodel {
class ChatModel;
}  // namespace chatmodel
namespace runtime {
class Runtime;
template <class T>
class Channel;
}  // namespace runtime

namespace commands {

namespace detail {
// The queue of store steps waiting for the shared connection.
struct StoreQueue;
std::shared_ptr<StoreQueue> make_store_queue();
}  // namespace detail

// A change to the cloud settings, applied in place while their mutex is held: it must not block.
using CloudChange = std::function<void(cloud::CloudSettings&)>;
// A change to the answer-engine settings, applied in place while their mutex is held.
using AiChange = std::function<void(router::Settings&)>;

// The sending end of a question's pending share decision: one text, then the channel closes.
using DecisionSender = std::shared_ptr<runtime::Channel<std::string>>;

struct Components;

// The one value every command works on. Set-up fills the fields before it shares the value;
// afterwards nobody replaces a public field. What sits behind a lock is private and read or
// changed only through the methods below. Not copyable or movable (it holds mutexes): share it
// by reference or shared pointer.
struct AppState {
    AppState() = default;
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // -- Shared components (set once at set-up) --

    // The command layer's own store connection. Store work goes through `with_reader`.
    std::shared_ptr<db::SharedConnection> store;
    // The client of the local chat and embedding servers, shared with the background threads.
    std::shared_ptr<llm::LlmClient> llm;
    // The indexer's queue and status; none only in tests that run without an indexer.
    std::optional<indexer::IndexerHandle> indexer;
    // The extractor's shared status ("extraction_status" copies it); none only in tests that run
    // without an extractor.
    std::optional<extractor::ExtractorHandle> extractor;
    // Added to by every question when it starts and by "cancel_ask". Sequentially consistent.
    std::shared_ptr<std::atomic<std::uint64_t>> ask_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The local chat model; null only in tests that run without one.
    std::shared_ptr<chatmodel::ChatModel> chat_model;
    // The runtime whose blocking pool runs the store steps; outlives the state's users.
    runtime::Runtime* runtime = nullptr;
    // The store steps waiting for `store` (see `with_reader`).
    const std::shared_ptr<detail::StoreQueue> store_queue = detail::make_store_queue();

    // -- Cloud connection --

    // "cloud.json" in the data folder.
    std::filesystem::path cloud_file;
    // "claude-sandbox" in the data folder: the Claude Code tool's working folder.
    std::filesystem::path claude_sandbox;
    // Where the API key is kept; null: the system's key store.
    keychain::KeyStore* key_store = nullptr;
    // The providers' addresses (their public hosts unless a test points them elsewhere).
    cloud::Endpoints cloud_endpoints;
    cloud::ListEndpoints cloud_list_endpoints;

    // A copy of the cloud settings. Thread-safe.
    cloud::CloudSettings cloud_copy() const;

    // Applies `change` to the cloud settings in memory, then saves a copy of them (key store,
    // then "cloud.json"). The change stays in memory when the save fails; the save's failure is
    // the result (`Other` for the key store, `Io` for the file). Saves run one at a time, in the
    // order their changes were applied, so the file always ends with the last change; the
    // settings mutex is never held while the key store or the file is written. Thread-safe;
    // blocks on the key store and the file.
    Status save_cloud(const CloudChange& change);

    // Applies `change` to the cloud settings in memory only: nothing is saved. Commands change
    // the settings through `save_cloud`; this is for a harness that sets up a connection of its
    // own. Thread-safe.
    void change_cloud_in_memory(const CloudChange& change);

    // A ready cloud back-end for one task, built from the current settings. Fails with the
    // sentences of `cloud::Cloud::create` (nothing connected, Claude Code gone). Thread-safe;
    // may block while it looks for the Claude Code tool.
    Result<cloud::Cloud> cloud() const;

    // -- Sharing rules --

    // "sharing.json" and "shared-log.jsonl" in the data folder.
    std::filesystem::path sharing_file;
    std::filesystem::path shared_log_file;

    // A copy of the sharing rules. Thread-safe.
    privacy::SharingRules sharing_copy() const;
    // Puts `rules` in place of the rules in memory. The callers write "sharing.json" first, so
    // the file never lags behind memory. Thread-safe.
    void replace_sharing(privacy::SharingRules rules);

    // -- Pending share decisions --
    // Request number → where "confirm_share" sends the decision. A question puts its entry when
    // it starts to wait and removes it when the wait ends. All thread-safe.

    // Puts `decisions` as the entry of `request`, replacing one already there.
    void put_decision(std::uint64_t request, DecisionSender decisions);
    // Removes the entry of `request` and hands it back; null when there is none.
    DecisionSender take_decision(std::uint64_t request);
    // Removes the entry of `request` only while it is still `decisions`: a newer wait under the
    // same number keeps its own.
    void drop_decision(std::uint64_t request, const DecisionSender& decisions);
    // Whether any question waits for a decision.
    bool has_pending_decisions() const;

    // -- Profile --

    // "profile.json" in the data folder.
    std::filesystem::path profile_file;

    // A copy of the profile and the interface's preferences. Thread-safe.
    profile::ProfileFile profile_copy() const;
    // Runs `fn` on the profile while holding its mutex, and returns what `fn` returns (by value).
    // The profile commands change and save the file inside one call, so two of them never
    // interleave their changes and saves. Thread-safe; blocks for as long as `fn` does.
    template <class F>
    auto with_profile(F&& fn) {
        std::lock_guard lock(profile_mu_);
        return std::forward<F>(fn)(profile_);
    }

    // -- Answer-engine settings --

    // "ai.json" in the data folder.
    std::filesystem::path ai_file;

    // A copy of the answer-engine settings. Thread-safe.
    router::Settings ai_copy() const;

    // Applies `change` to the answer-engine settings in memory and saves a copy to "ai.json".
    // The change stays in memory when the save fails (`Io`). Saves run one at a time in the
    // order of their changes, so two writers never share the temporary file and the file ends
    // with the last change. Thread-safe; blocks on the file. Returns the settings as changed.
    Result<router::Settings> save_ai(const AiChange& change);

    // Applies `change` to the answer-engine settings in memory only, as `change_cloud_in_memory`
    // does for the cloud settings. Thread-safe.
    void change_ai_in_memory(const AiChange& change);

    // -- Apple model status --

    // The Apple model status: the cached one when it was taken at most 19 whole seconds ago and
    // no refresh is asked, otherwise a new one from the bridge, cached with the current
    // monotonic instant (`clocks::get()`). Concurrent callers wait for one bridge request and
    // share its answer. Never fails. Thread-safe; blocks on the bridge: run it on a command
    // thread or a blocking thread, never on a runtime worker.
    apple::Status apple_status(bool refresh);
    // Empties the cache, so that the next `apple_status` asks the bridge. Thread-safe; waits
    // for a status request under way.
    void forget_apple_status();

private:
    // Set-up fills the guarded values before it shares the state.
    friend Result<std::unique_ptr<AppState>> make_state(Components components);

    // The cloud settings as last loaded or changed; `cloud()` also reads `cloud_endpoints`
    // under `cloud_mu_`.
    cloud::CloudSettings cloud_settings_;
    mutable std::mutex cloud_mu_;
    // Serialises the saves of `save_cloud`; taken before `cloud_mu_`, never the other way round.
    std::mutex cloud_save_mu_;

    privacy::SharingRules sharing_rules_;
    mutable std::mutex sharing_mu_;

    std::map<std::uint64_t, DecisionSender> pending_decisions_;
    mutable std::mutex pending_mu_;

    profile::ProfileFile profile_;
    mutable std::mutex profile_mu_;

    router::Settings ai_settings_;
    mutable std::mutex ai_mu_;
    // The same for `save_ai` and `ai_mu_`.
    std::mutex ai_save_mu_;

    // Held across the bridge request, so concurrent readers make one request.
    std::mutex apple_mu_;
    std::optional<std::pair<std::chrono::steady_clock::time_point, apple::Status>> apple_cache_;
};

// What set-up has started before it builds the state.
struct Components {
    std::shared_ptr<db::SharedConnection> store;
    std::shared_ptr<llm::LlmClient> llm;
    std::optional<indexer::IndexerHandle> indexer;
    std::optional<extractor::ExtractorHandle> extractor;
    std::shared_ptr<chatmodel::ChatModel> chat_model;
    // Loaded by set-up from "ai.json" (`router::Settings::load_or_migrate`).
    router::Settings ai_settings;
    runtime::Runtime* runtime = nullptr;
    // Where the API key is kept; null: the system's key store.
    keychain::KeyStore* key_store = nullptr;
};

// The state over the started components and the settings files of `home::data_dir()`, built in
// set-up's order: the store, the ask counter, the cloud settings ("cloud.json",
// "claude-sandbox"), the sharing rules ("sharing.json", "shared-log.jsonl"), the pending
// decisions, the profile's path ("profile.json"), the answer-engine settings ("ai.json") and
// the empty Apple status cache. The settings readers fall back to defaults, so it fails only
// when the data folder cannot be named. Blocks on the files and the key store.
Result<std::unique_ptr<AppState>> make_state(Components components);

}  // namespace commands
