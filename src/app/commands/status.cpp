// The engine and model status commands: which engine answers now and why, the user's engine
// settings, and whether the local model servers answer.
#include <utility>

#include "chatmodel.hpp"
#include "commands.hpp"
#include "llm.hpp"

namespace commands {

// Reads the Apple bridge status (fresh only when `refresh` is set) and copies of the engine and
// cloud settings, turns them into router inputs, and returns the router's plan together with the
// fields the interface shows beside it.
AiStatus ai_status_of(AppState& state, bool refresh) {
    const apple::Status status = state.apple_status(refresh);
    const router::Settings settings = state.ai_copy();

    // With no chat model, or a state that `local_model_for` does not map, the router sees a model
    // that needs downloading and can be obtained.
    router::LocalModel local = router::LocalModel::NeedsDownload;
    bool local_obtainable = true;
    if (state.chat_model) {
        const chatmodel::ChatModelStatus chat = state.chat_model->status();
        if (auto mapped = router::local_model_for(chatmodel::state_text(chat.state))) local = *mapped;
        local_obtainable = router::local_obtainable(chatmodel::state_text(chat.state), chat.downloadable);
    }
    // Only the major version reaches the router; the minor part is parsed and dropped.
    const auto [major, minor] = apple::parse_version(status.os);
    (void)minor;
    // The cloud counts as configured whenever a provider is set, whether or not it answers.
    const bool cloud_connected = state.cloud_copy().provider.has_value();

    router::Inputs inputs;
    inputs.apple_available = status.on_device.available;
    inputs.apple_reason = status.on_device.reason;
    inputs.pcc_available = status.pcc.available;
    inputs.macos_major = major;
    inputs.cloud_configured = cloud_connected;
    inputs.auto_private_cloud = settings.auto_private_cloud;
    inputs.local = local;
    inputs.local_obtainable = local_obtainable;
    inputs.choice = settings.choice;
    inputs.macos = status.macos();

    AiStatus out;
    out.os = status.os;
    out.apple = apple_model_status(status.on_device.available, status.on_device.reason);
    out.private_cloud = apple_model_status(status.pcc.available, status.pcc.reason);
    out.private_cloud_limit_reached = status.pcc.quota_reached;
    out.private_cloud_limit_near = status.pcc.approaching_limit;
    out.plan = router::plan(inputs);
    out.settings = settings;
    return out;
}

// Only three fields are taken from `given`; every other saved setting keeps its stored value. A
// choice of PrivateCloud is stored as Apple. For example, given PrivateCloud, the saved choice
// becomes Apple. Consent is the AND of the stored and given flags, so stored false with given true
// stays false.
Result<AiStatus> set_ai_settings(AppState& state, const router::Settings& given) {
    auto saved = state.save_ai([&](router::Settings& s) {
        s.auto_private_cloud = given.auto_private_cloud;
        // The interface can withdraw the consent, never grant it: only the question road does.
        s.private_cloud_consent = s.private_cloud_consent && given.private_cloud_consent;
        s.choice = given.choice == router::Level::PrivateCloud ? std::optional(router::Level::Apple) : given.choice;
    });
    // A failed save returns its error without recomputing the status.
    if (!saved) return saved.take_error();
    // Uses the cached Apple status; saving settings does not query the bridge again.
    return ai_status_of(state, false);
}

// With no client in the state, the default health is reported. The chat flag is forced false on a
// cloud-only machine even if the server's chat answers; the embedding flag passes through
// unchanged.
Health llm_health(const AppState& state) {
    const bool cloud_only = chatmodel::cloud_only();
    llm::Health h;
    if (state.llm) h = state.llm->health();
    return Health{h.chat && !cloud_only, h.embed, cloud_only};
}

}  // namespace commands
