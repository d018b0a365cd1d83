/*
 * Decides which answer engine serves the user, and keeps the user's engine settings on disk.
 * Settings are read strictly from JSON. When the file cannot be read, they are rebuilt once from
 * older profile facts and saved. `plan` then combines the saved choice with the machine's facts
 * (Apple model availability, local model state, cloud key, OS version) into an engine, the deeper
 * and auto Private Cloud flags, and at most one notice with its buttons. The text helpers map
 * levels, model states and reasons to interface strings, and the `to_json` writers give each type
 * a fixed member order.
 */
#include "router.hpp"
#include "logging.hpp"

#include <memory>
#include <system_error>

#include <spdlog/spdlog.h>

#include "apple/apple_error.hpp"
#include "jsonutil.hpp"
#include "profile.hpp"
#include "profile/file.hpp"

namespace router {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// The local chat model's file, whose presence means the user set up Quillet's own model.
constexpr const char* kChatModelFile = "Qwen3.5-9B-Q5_K_M.gguf";

// A function-local static, so the logger is fetched once, on the first call, and every later call
// shares it.
std::shared_ptr<spdlog::logger> log() {
    static const auto logger = logging::get("vantel_lib::router");
    return logger;
}

// True only when prefs exist, are an object, and hold "useCloud" as a boolean true; a missing file
// or a string "true" gives false.
bool used_cloud(const profile::ProfileFile& file) {
    if (!file.prefs || !file.prefs->is_object()) return false;
    auto it = file.prefs->find("useCloud");
    return it != file.prefs->end() && it->is_boolean() && it->get<bool>();
}

// The buttons that offer another engine: Quillet's own model, then the user's API key.
void add_engine_actions(const Inputs& in, const std::optional<Level>& engine, std::vector<Action>& actions) {
    // An optional compared with a value is unequal when empty, so with no engine both the local
    // and the key buttons are offered.
    if (engine != Level::Local) {
        // Ready and NeedsDownload share the DownloadModel id and differ only in label; Preparing
        // and CloudOnly add no local button.
        if (in.local == LocalModel::Ready) actions.push_back({ActionId::DownloadModel, "Use Quillet's model"});
        else if (in.local == LocalModel::NeedsDownload && in.local_obtainable)
            actions.push_back({ActionId::DownloadModel, "Download Quillet's model"});
    }
    if (engine != Level::Cloud) {
        actions.push_back({ActionId::UseKey, in.cloud_configured ? "Use your API key" : "Use your own API key"});
    }
}

// Any other reason, "unknown" included, gives a notice with its text but no reason button.
std::optional<Action> reason_action(std::string_view reason) {
    if (reason == "osTooOld") return Action{ActionId::UpdateMacos, "Update macOS"};
    if (reason == "appleIntelligenceNotEnabled") return Action{ActionId::TurnOnAppleIntelligence, "Turn on Apple Intelligence"};
    if (reason == "modelNotReady") return Action{ActionId::Retry, "Try again"};
    return std::nullopt;
}

}  // namespace

// ---- Levels ----

std::string_view level_text(Level level) {
    // Cloud breaks out of the switch to the final return, so a value outside the four enumerators
    // also yields "cloud" instead of reaching the end without a return.
    switch (level) {
    case Level::Apple: return "apple";
    case Level::PrivateCloud: return "privateCloud";
    case Level::Local: return "local";
    case Level::Cloud: break;
    }
    return "cloud";
}

// An exact, case-sensitive match, so "Local" gives nothing.
std::optional<Level> level_from_text(std::string_view text) {
    if (text == "apple") return Level::Apple;
    if (text == "privateCloud") return Level::PrivateCloud;
    if (text == "local") return Level::Local;
    if (text == "cloud") return Level::Cloud;
    return std::nullopt;
}

// Several states collapse into one level; for example, "verifying" reads as Preparing and "failed"
// as NeedsDownload.
std::optional<LocalModel> local_model_for(std::string_view state) {
    if (state == "ready") return LocalModel::Ready;
    if (state == "downloading" || state == "verifying" || state == "starting") return LocalModel::Preparing;
    if (state == "missing" || state == "failed") return LocalModel::NeedsDownload;
    if (state == "cloudOnly") return LocalModel::CloudOnly;
    return std::nullopt;
}

// Only "missing" depends on `downloadable`: "failed" with downloadable false still counts as
// obtainable.
bool local_obtainable(std::string_view state, bool downloadable) { return state != "missing" || downloadable; }

// ---- Settings ----

std::optional<Settings> Settings::from_json(const json& value) {
    // A top level that is not an object, such as an array, rejects the whole file.
    if (!value.is_object()) return std::nullopt;
    Settings s;
    // An absent or null choice leaves it empty; a present choice must be one of the four level
    // texts or the settings are rejected.
    if (auto it = value.find("choice"); it != value.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        s.choice = level_from_text(it->get_ref<const std::string&>());
        if (!s.choice) return std::nullopt;
    }
    // Both booleans share one check through a table of key and member pointer; a wrong type
    // rejects everything rather than falling back to the default.
    for (auto [key, member] : {std::pair{"autoPrivateCloud", &s.auto_private_cloud},
                               std::pair{"privateCloudConsent", &s.private_cloud_consent}}) {
        auto it = value.find(key);
        if (it == value.end()) continue;
        if (!it->is_boolean()) return std::nullopt;
        *member = it->get<bool>();
    }
    return s;
}

std::optional<Settings> Settings::read(const fs::path& path) {
    // Any read failure, including the size cap, gives nothing, which `load_or_migrate` treats as
    // no file.
    auto bytes = profile::read_regular(path, profile::kMaxSettingsBytes);
    if (!bytes) return std::nullopt;
    auto parsed = jsonutil::parse_strict(*bytes);
    if (!parsed.ok()) return std::nullopt;
    return from_json(*parsed);
}

std::string Settings::to_file_text() const {
    // Goes through `to_json(ordered_json&, const Settings&)`, so the file keeps the order choice,
    // autoPrivateCloud, privateCloudConsent.
    ordered_json j = *this;
    return jsonutil::dump(j, 2);
}

Status Settings::save(const Settings& settings, const fs::path& path) {
    std::string text;
    // Any exception thrown while building the text is turned into an error status instead of
    // escaping `save`.
    try {
        text = settings.to_file_text();
    } catch (const std::exception& e) {
        return error::Error::other(e.what());
    }
    return profile::write_private(path, text);
}

Settings Settings::load_or_migrate(const fs::path& path, const fs::path& data_dir, const LegacyFacts& facts) {
    // A readable file wins. An unparsable or invalid one is replaced by the rebuilt settings
    // below.
    if (auto settings = read(path)) return *settings;

    // An empty std::function counts as false instead of being called, since calling it would
    // throw.
    const bool provider = facts.cloud_configured && facts.cloud_configured();
    const bool interface_used_cloud = used_cloud(profile::ProfileFile::load(data_dir / "profile.json"));
    const bool cloud_only = facts.cloud_only && facts.cloud_only();
    std::error_code ec;
    // The error_code overload makes an unreadable folder count as no model instead of throwing.
    const bool model_present = fs::is_regular_file(data_dir / "models" / kChatModelFile, ec);

    // Example: a provider is configured, the interface never used the cloud, the machine is not
    // cloud-only and there is no model file, so no branch sets a choice and it stays empty.
    Settings rebuilt;
    if (!provider) {
        if (model_present && !cloud_only) rebuilt.choice = Level::Local;
    } else if (interface_used_cloud || cloud_only) {
        rebuilt.choice = Level::Cloud;
    } else if (model_present) {
        rebuilt.choice = Level::Local;
    }
    // The rebuilt settings are returned even when saving fails, so the next load migrates again.
    if (auto saved = save(rebuilt, path); !saved.ok()) log()->warn("ai settings: {}", saved.error().display());
    return rebuilt;
}

// ---- Plan ----

Plan plan(const Inputs& in) {
    Plan p;
    // Preparing counts as possible; only a cloud-only machine, or a needed download this build
    // cannot get, rules the local model out.
    const bool local_possible =
        in.local != LocalModel::CloudOnly && (in.local != LocalModel::NeedsDownload || in.local_obtainable);
    // The order is: an honoured choice, then Apple, then a ready local model. A Cloud choice
    // without a key falls through to Apple. An Apple or PrivateCloud choice reaches the Apple
    // branch.
    if (in.choice == Level::Local && local_possible) p.engine = Level::Local;
    else if (in.choice == Level::Cloud && in.cloud_configured) p.engine = Level::Cloud;
    else if (in.apple_available) p.engine = Level::Apple;
    else if (in.local == LocalModel::Ready) p.engine = Level::Local;

    // A Cloud engine never gets deeper answers; the comparisons are false when `engine` is empty.
    p.deeper = in.pcc_available && in.macos_major > 26 && (p.engine == Level::Apple || p.engine == Level::Local);
    p.auto_private_cloud = p.deeper && p.engine == Level::Apple && in.auto_private_cloud;

    // Example: choice Cloud with a key gives engine Cloud and no notice. A notice is built only
    // with no choice, an Apple choice, or no engine at all.
    const bool considered = !in.choice || in.choice == Level::Apple || !p.engine;
    if (!considered) return p;

    // Off macOS, a working engine needs no notice; otherwise the notice blocks and says what could
    // answer here.
    if (!in.macos) {
        if (p.engine) return p;
        Notice n{NoticeKind::AppleUnavailable, nothing_answers_here(in.local, in.local_obtainable, Place::Notice), {}, true};
        add_engine_actions(in, p.engine, n.actions);
        p.notice = std::move(n);
        return p;
    }

    if (in.apple_available) {
        // Only major 26 gets the non-blocking update notice; 27 or an unreadable 0 get none.
        if (in.macos_major != 26) return p;
        Notice n{NoticeKind::DeeperNeedsUpdate, "For harder questions:", {}, false};
        n.actions.push_back({ActionId::UpdateMacos, "Update to macOS 27 for deeper answers"});
        add_engine_actions(in, p.engine, n.actions);
        p.notice = std::move(n);
        return p;
    }

    // Any major below 26, the unreadable 0 included, forces "osTooOld" whatever reason was
    // reported.
    const std::string reason = in.macos_major < 26 ? "osTooOld" : in.apple_reason.value_or("unknown");
    // The notice blocks only when no engine was found above.
    Notice n{NoticeKind::AppleUnavailable, apple::unavailable_text(reason), {}, !p.engine.has_value()};
    // Only a Local engine is mentioned; a Cloud engine leaves the text as it is.
    if (p.engine == Level::Local) n.text += " Quillet's model is answering instead.";
    // The reason's button comes first, then the engine buttons.
    if (auto action = reason_action(reason)) n.actions.push_back(std::move(*action));
    add_engine_actions(in, p.engine, n.actions);
    p.notice = std::move(n);
    return p;
}

std::string nothing_answers_here(LocalModel local, bool local_obtainable, Place place) {
    // Only a sentence shown alone in an answer names the settings page; notices rely on their
    // buttons.
    const std::string page = place == Place::Answer ? " in Settings \u2192 Models" : "";
    const std::string connect = "connect a cloud model with your API key" + page;
    switch (local) {
    case LocalModel::Ready: return "Quillet's model can answer: choose it" + page + ", or " + connect + ".";
    case LocalModel::Preparing: return "Quillet's model is still getting ready. Wait a moment, or " + connect + ".";
    // CloudOnly breaks out to the closing sentence, which offers only the API key.
    case LocalModel::CloudOnly: break;
    case LocalModel::NeedsDownload: {
        const std::string start = "No model is set up to answer on this computer yet. To get answers, " + connect;
        // This build cannot download the model, so what can answer here is a server of the user's own.
        if (!local_obtainable) {
            return start +
                   ", or run a chat server of your own (at the address in VANTEL_CHAT_URL, or on port 8080 of this "
                   "computer) and reopen Quillet.";
        }
        return start + (place == Place::Answer ? ", or set up Quillet's own model there." : ", or set up Quillet's own model.");
    }
    }
    // Reached for CloudOnly, and for any value outside the enum.
    return "To get answers, " + connect + ".";
}

// ---- JSON ----

void to_json(ordered_json& j, Level level) { j = level_text(level); }

void to_json(ordered_json& j, NoticeKind kind) {
    // Any kind other than DeeperNeedsUpdate is written as "appleUnavailable".
    j = kind == NoticeKind::DeeperNeedsUpdate ? "deeperNeedsUpdate" : "appleUnavailable";
}

void to_json(ordered_json& j, ActionId id) {
    // There is no default case, so a value outside the enum leaves `j` as it was.
    switch (id) {
    case ActionId::UpdateMacos: j = "updateMacos"; return;
    case ActionId::TurnOnAppleIntelligence: j = "turnOnAppleIntelligence"; return;
    case ActionId::Retry: j = "retry"; return;
    case ActionId::DownloadModel: j = "downloadModel"; return;
    case ActionId::UseKey: j = "useKey"; return;
    }
}

void to_json(ordered_json& j, const Action& action) {
    j = ordered_json::object();
    j["id"] = action.id;
    j["label"] = action.label;
}

void to_json(ordered_json& j, const Notice& notice) {
    j = ordered_json::object();
    j["kind"] = notice.kind;
    j["text"] = notice.text;
    j["actions"] = notice.actions;
    j["blocking"] = notice.blocking;
}

void to_json(ordered_json& j, const Plan& plan) {
    j = ordered_json::object();
    // An empty engine or notice is written as JSON null, not left out, so both keys are always
    // present.
    j["engine"] = plan.engine ? ordered_json(*plan.engine) : ordered_json();
    j["deeper"] = plan.deeper;
    j["autoPrivateCloud"] = plan.auto_private_cloud;
    j["notice"] = plan.notice ? ordered_json(*plan.notice) : ordered_json();
}

void to_json(ordered_json& j, const Settings& settings) {
    j = ordered_json::object();
    // A null choice is written out, and `from_json` reads null back as no choice.
    j["choice"] = settings.choice ? ordered_json(*settings.choice) : ordered_json();
    j["autoPrivateCloud"] = settings.auto_private_cloud;
    j["privateCloudConsent"] = settings.private_cloud_consent;
}

}  // namespace router
