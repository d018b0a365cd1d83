// The answer engine: the user's choice kept in "ai.json", and the plan that decides, each time
// the interface asks, which engine answers now and what the interface tells the user about it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace router {

// One engine choice. JSON texts: "apple", "privateCloud", "local", "cloud".
enum class Level { Apple, PrivateCloud, Local, Cloud };

std::string_view level_text(Level level);
// Exactly the four texts; anything else is nothing.
std::optional<Level> level_from_text(std::string_view text);

// What the older settings files say, asked only when "ai.json" has to be rebuilt. Set-up
// supplies them from the cloud settings and the local chat model.
struct LegacyFacts {
    // "cloud.json" in the data folder names a provider (unreadable: no provider).
    std::function<bool()> cloud_configured;
    // This Mac is cloud-only.
    std::function<bool()> cloud_only;
};

// The user's engine settings, in "ai.json" and in the interface's status. A plain value.
struct Settings {
    std::optional<Level> choice;           // null: no choice yet
    bool auto_private_cloud = false;       // Private Cloud for questions the on-device model can't fit
    bool private_cloud_consent = false;    // agreed once to send passages to Private Cloud

    // Reads the settings' JSON form: missing members take their defaults, unknown ones are
    // ignored; a member of the wrong type or an unknown choice gives nothing.
    static std::optional<Settings> from_json(const nlohmann::json& value);
    // Reads "ai.json"; nothing when it cannot be read or parsed, or is no regular file of at most
    // `profile::kMaxSettingsBytes` (opened without waiting, so a FIFO there holds nobody).
    static std::optional<Settings> read(const std::filesystem::path& path);
    // Writes the settings to "ai.json" through the private writer: `Io` on a file failure.
    static Status save(const Settings& settings, const std::filesystem::path& path);
    // "ai.json" as it is, or, when it cannot be read, settings rebuilt from the older files in
    // `data_dir` and saved (a failure to save is logged). Never fails.
    static Settings load_or_migrate(const std::filesystem::path& path, const std::filesystem::path& data_dir,
                                    const LegacyFacts& facts);

    // The members in order, pretty-printed with two-space indentation, no final line break.
    std::string to_file_text() const;

    bool operator==(const Settings&) const = default;
};

// How ready the local chat model is.
enum class LocalModel { Ready, Preparing, NeedsDownload, CloudOnly };

// The local chat model's state text ("ready", "downloading", …) as a `LocalModel`; nothing for an
// unknown state.
std::optional<LocalModel> local_model_for(std::string_view chat_model_state);
// Whether set-up can give this machine the local chat model, from its state text and whether this
// build can download the model file: only a "missing" model needs the download.
bool local_obtainable(std::string_view chat_model_state, bool downloadable);

// The facts the plan decides from, gathered by the command layer.
struct Inputs {
    bool apple_available = false;
    std::optional<std::string> apple_reason;
    bool pcc_available = false;
    std::uint32_t macos_major = 0;  // 0 when the version cannot be read
    bool cloud_configured = false;
    bool auto_private_cloud = false;
    LocalModel local = LocalModel::NeedsDownload;
    // Whether set-up can get the local model here (`local_obtainable`). When it can't, no notice
    // offers to download it, and a choice of it is not honoured: it could never answer.
    bool local_obtainable = true;
    std::optional<Level> choice;
    // Whether this system is macOS, the only one where Apple's models can exist. Elsewhere no
    // notice speaks of them: the user is told what can answer here instead.
    bool macos = true;
};

enum class NoticeKind { DeeperNeedsUpdate, AppleUnavailable };
enum class ActionId { UpdateMacos, TurnOnAppleIntelligence, Retry, DownloadModel, UseKey };

// A button of a notice.
struct Action {
    ActionId id;
    std::string label;

    bool operator==(const Action&) const = default;
};

struct Notice {
    NoticeKind kind;
    std::string text;
    std::vector<Action> actions;
    bool blocking = false;  // no engine can answer until the user acts

    bool operator==(const Notice&) const = default;
};

// Which engine answers now and what the interface shows. Computed afresh, never stored.
struct Plan {
    std::optional<Level> engine;  // Apple, Local or Cloud; nothing when no engine can answer
    bool deeper = false;
    bool auto_private_cloud = false;
    std::optional<Notice> notice;

    bool operator==(const Plan&) const = default;
};

// Pure; cannot fail.
Plan plan(const Inputs& inputs);

// Where a sentence is shown: in the plan's notice, whose buttons lead to what it names (and which
// Settings → Models shows too, so it names no page), or alone in an answer, naming the page.
enum class Place { Notice, Answer };

// Off macOS, when nothing chosen can answer: what the user can do here, by the local model's
// state (connect a cloud model, wait for Quillet's model, set it up, or, when this build cannot
// get it, run a chat server of their own).
std::string nothing_answers_here(LocalModel local, bool local_obtainable, Place place);

// JSON writers (members in declaration order) and readers.
void to_json(nlohmann::ordered_json& j, Level level);
void to_json(nlohmann::ordered_json& j, NoticeKind kind);
void to_json(nlohmann::ordered_json& j, ActionId id);
void to_json(nlohmann::ordered_json& j, const Action& action);
void to_json(nlohmann::ordered_json& j, const Notice& notice);
void to_json(nlohmann::ordered_json& j, const Plan& plan);
void to_json(nlohmann::ordered_json& j, const Settings& settings);

}  // namespace router
