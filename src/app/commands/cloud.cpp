// The cloud connection commands: the status the interface shows, connecting a provider,
// choosing a model and disconnecting, and the one path by which commands change the settings.
#include <chrono>
#include <exception>
#include <utility>

#include "claude.hpp"
#include "commands.hpp"
#include "platform/keychain.hpp"
#include "platform/process.hpp"
#include "unicode.hpp"
#include "words.hpp"

namespace commands {
namespace {

using namespace std::chrono_literals;

// How long the connection check waits for the tool's completion before the check fails.
constexpr auto kToolCheckTimeout = 60s;

// An exception from the lookup reads as no tool found, so the status and connecting both report it
// as not installed instead of failing.
std::optional<std::filesystem::path> find_tool() {
    try {
        return claude::find_cli();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The part after the last slash, or the whole name when it has none: "vendor/model-x" gives
// "model-x", and "vendor/" gives an empty name.
std::string model_name(const std::string& model) {
    const auto slash = model.rfind('/');
    return slash == std::string::npos ? model : model.substr(slash + 1);
}

// An empty optional becomes JSON null rather than a missing key, so every status field is always
// present.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Proves the tool answers; its answer itself is not looked at.
Status check_tool(const AppState& state) {
    const auto bin = find_tool();
    if (!bin) return error::Error::other(words::here("Claude Code isn't installed on this Mac."));
    const claude::Claude tool{*bin, state.claude_sandbox};
    // A short fixed prompt on the "haiku" model; any failure of the run, including the timeout, is
    // returned as the check's error.
    auto answer = tool.complete(process::system_runner(), "haiku", "Reply with exactly: OK", "Connection check",
                                kToolCheckTimeout);
    if (!answer) return answer.take_error();
    return {};
}

}  // namespace

nlohmann::ordered_json CloudStatus::to_json() const {
    nlohmann::ordered_json j;
    j["provider"] = provider ? nlohmann::ordered_json(std::string(cloud::provider_text(*provider)))
                             : nlohmann::ordered_json(nullptr);
    j["label"] = or_null(label);
    j["model"] = or_null(model);
    j["models"] = models;
    j["keyHint"] = or_null(key_hint);
    j["claudeCodeInstalled"] = claude_code_installed;
    return j;
}

// A copy taken under the lock, so callers read the settings without holding cloud_mu_ afterwards.
cloud::CloudSettings AppState::cloud_copy() const {
    std::lock_guard lock(cloud_mu_);
    return cloud_settings_;
}

Status AppState::save_cloud(const CloudChange& change) {
    // Held across the save, taken before the settings lock: the saves then run in the order
    // their changes were applied, so an older copy can never overwrite a newer one.
    std::lock_guard saving(cloud_save_mu_);
    cloud::CloudSettings copy;
    {
        std::lock_guard lock(cloud_mu_);
        change(cloud_settings_);
        copy = cloud_settings_;
    }
    // With no key store set on the state, the system's store is used.
    keychain::KeyStore& store = key_store != nullptr ? *key_store : keychain::system_store();
    // The save runs outside cloud_mu_, so readers are not held up by the file and key store
    // writes, but still under cloud_save_mu_.
    return copy.save(cloud_file, store);
}

// Applies a change without saving it, taking only the settings lock and not the save lock.
void AppState::change_cloud_in_memory(const CloudChange& change) {
    std::lock_guard lock(cloud_mu_);
    change(cloud_settings_);
}

Result<cloud::Cloud> AppState::cloud() const {
    std::lock_guard lock(cloud_mu_);
    // Built from the live settings under the lock; an error from create is passed on.
    return cloud::Cloud::create(cloud_settings_, claude_sandbox, cloud_endpoints);
}

// All fields come from one copy, so a concurrent change cannot mix old and new values; with no
// provider, model and label stay empty and show as null.
CloudStatus cloud_status_of(const AppState& state) {
    const cloud::CloudSettings s = state.cloud_copy();
    CloudStatus status;
    status.claude_code_installed = find_tool().has_value();
    status.provider = s.provider;
    if (s.provider) {
        // Without a chosen model the provider's default from the listed models is shown, and the
        // label joins the provider's display name and the model's last part with a middle dot.
        status.model = s.model ? *s.model : cloud::default_model(*s.provider, s.models);
        status.label = std::string(cloud::display_name(*s.provider)) + " \u00b7 " + model_name(*status.model);
    }
    status.models = s.models;
    status.key_hint = s.key_hint();
    return status;
}

CloudStatus cloud_status(const AppState& state) { return cloud_status_of(state); }

// A key of only white space counts as no key, so another provider then fails with "Paste your API
// key first."
Result<CloudStatus> connect(AppState& state, cloud::Provider provider, const std::optional<std::string>& api_key) {
    std::optional<std::string> key;
    if (api_key) {
        std::string trimmed = unicode::trim(*api_key);
        if (!trimmed.empty()) key = std::move(trimmed);
    }

    std::vector<std::string> models;
    // Claude Code needs no key: the installed tool must answer, and the model list comes from the
    // provider alone; other providers get their list from validating the key.
    if (provider == cloud::Provider::ClaudeCode) {
        QL_TRY(check_tool(state));
        models = cloud::chat_models(provider, {});
    } else {
        if (!key) return error::Error::other("Paste your API key first.");
        auto listed = cloud::validate_key(provider, *key, state.cloud_list_endpoints);
        if (!listed) return listed.take_error();
        models = std::move(*listed);
    }

    // Settings are changed only after the check passed, and the provider's default replaces any
    // model chosen before.
    std::string model = cloud::default_model(provider, models);
    QL_TRY(state.save_cloud([&](cloud::CloudSettings& s) {
        s.provider = provider;
        s.api_key = key;
        s.model = model;
        s.models = models;
    }));
    return cloud_status_of(state);
}

Result<CloudStatus> cloud_set_model(AppState& state, const std::string& model) {
    // The model is saved as given, without checking it against the listed models.
    QL_TRY(state.save_cloud([&](cloud::CloudSettings& s) { s.model = model; }));
    return cloud_status_of(state);
}

Result<CloudStatus> cloud_disconnect(AppState& state) {
    // Resets every setting, the key included, to its default and saves that through the key store.
    QL_TRY(state.save_cloud([](cloud::CloudSettings& s) { s = cloud::CloudSettings{}; }));
    return cloud_status_of(state);
}

}  // namespace commands
