// The command layer: the application state every command of the interface works on, the records
// the commands answer with, and the command functions. The functions take typed arguments and
// return typed records; turning the interface's JSON into them is the command table's job.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud.hpp"
#include "error.hpp"

namespace keychain {
class KeyStore;
}  // namespace keychain

namespace commands {

// ---- Records ----

// The cloud connection as the interface shows it: the reply of "cloud_status", "cloud_connect",
// "cloud_set_model" and "cloud_disconnect". A plain value.
struct CloudStatus {
    std::optional<cloud::Provider> provider;
    // "{display name} · {model id after its last '/'}"; none without a provider.
    std::optional<std::string> label;
    // The chosen model, or the provider's default; none without a provider.
    std::optional<std::string> model;
    std::vector<std::string> models;
    // The masked key; none without a key.
    std::optional<std::string> key_hint;
    bool claude_code_installed = false;

    // {"provider", "label", "model", "models", "keyHint", "claudeCodeInstalled"} in that order,
    // absent values as null. Never throws.
    nlohmann::ordered_json to_json() const;

    bool operator==(const CloudStatus&) const = default;
};

// A change to the cloud settings, applied in place while their mutex is held: it must not block.
using CloudChange = std::function<void(cloud::CloudSettings&)>;

// ---- Application state ----

// The one value every command works on. Set-up fills the fields before it shares the value;
// afterwards nobody replaces a field, and what sits behind a lock changes only under that lock.
// Not copyable or movable (it holds mutexes): share it by reference or shared pointer.
struct AppState {
    AppState() = default;
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // -- Cloud connection --

    // The cloud settings as last loaded or changed. Guarded by `cloud_mu`; changed only through
    // `save_cloud`. Readers copy them under the lock.
    cloud::CloudSettings cloud_settings;
    mutable std::mutex cloud_mu;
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

    // A ready cloud back-end for one task, built from the current settings. Fails with the
    // sentences of `cloud::Cloud::create` (nothing connected, Claude Code gone). Thread-safe;
    // may block while it looks for the Claude Code tool.
    Result<cloud::Cloud> cloud() const;

private:
    // Serialises the saves of `save_cloud`; taken before `cloud_mu`, never the other way round.
    std::mutex cloud_save_mu_;
};

// ---- Cloud connection commands ----
// Each blocks its thread (tool lookup, key store, file, network): run it as a task on a blocking
// thread. All are thread-safe.

// The connection status for the current settings. Never fails.
CloudStatus cloud_status_of(const AppState& state);

// "cloud_status".
CloudStatus cloud_status(const AppState& state);

// "cloud_connect": proves the key by listing the provider's models (or the Claude Code tool by
// running it once), then saves the provider, the trimmed key, the default model and the offered
// models. A failed attempt leaves the earlier connection untouched. Fails with a sentence for the
// user: no key, tool missing, the provider's or the tool's refusal, a network failure, a save
// failure.
Result<CloudStatus> connect(AppState& state, cloud::Provider provider, const std::optional<std::string>& api_key);

// "cloud_set_model": saves `model` as the chosen model, whether or not it is in the offered list.
// Fails only when saving fails; the model is then chosen in memory all the same.
Result<CloudStatus> cloud_set_model(AppState& state, const std::string& model);

// "cloud_disconnect": forgets the provider, the key (removed from the key store), the model and
// the list. Fails only when saving fails; memory is cleared all the same.
Result<CloudStatus> cloud_disconnect(AppState& state);

}  // namespace commands
