// The command layer: the records the commands of the interface answer with and the command
// functions, over the application state of commands/state.hpp. The functions take typed
// arguments and return typed records; turning the interface's JSON into them is the command
// table's job.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud.hpp"
#include "commands/channel.hpp"
#include "commands/state.hpp"
#include "error.hpp"
#include "privacy.hpp"
#include "profile/file.hpp"
#include "rag.hpp"
#include "router.hpp"

namespace db {
class Connection;
struct SearchHit;
struct Conversation;
}  // namespace db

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

// The availability of one of Apple's models, as the interface shows it.
struct AppleModelStatus {
    bool available = false;
    // The sentence for the user when the model is not available.
    std::optional<std::string> why_not;
    // The bridge's reason code, passed through unchanged (also when available).
    std::optional<std::string> reason;

    // {"available", "whyNot", "reason"}, absent values as null.
    nlohmann::ordered_json to_json() const;
    bool operator==(const AppleModelStatus&) const = default;
};

// The answer-engine status: the reply of "ai_status" and "set_ai_settings".
struct AiStatus {
    std::string os;
    AppleModelStatus apple;
    AppleModelStatus private_cloud;
    bool private_cloud_limit_reached = false;
    bool private_cloud_limit_near = false;
    router::Plan plan;
    router::Settings settings;

    // {"os", "apple", "privateCloud", "privateCloudLimitReached", "privateCloudLimitNear",
    // "plan", "settings"}.
    nlohmann::ordered_json to_json() const;
};

// The model servers' health: the reply of "llm_health".
struct Health {
    bool chat = false;
    bool embed = false;
    bool cloud_only = false;

    // {"chat", "embed", "cloudOnly"}.
    nlohmann::ordered_json to_json() const;
    bool operator==(const Health&) const = default;
};

// A drafted message: the reply of "draft_message".
struct Draft {
    std::string text;
    // Which model wrote it; for a cloud model "{display name} · {model}".
    std::string drafted_by;

    // {"text", "draftedBy"}.
    nlohmann::ordered_json to_json() const;
    bool operator==(const Draft&) const = default;
};

// The calendar screen's data: the reply of "calendar_range". The two sides fail independently.
// The events and reminders are held in the JSON form their connector writes.
struct CalendarRange {
    std::vector<nlohmann::ordered_json> events;
    std::vector<nlohmann::ordered_json> reminders;
    std::optional<std::string> calendar_error;
    std::optional<std::string> reminders_error;

    // {"events", "reminders", "calendarError", "remindersError"}.
    nlohmann::ordered_json to_json() const;
};

// The argument "reminder" of "add_reminder": read, never written.
struct ReminderDraft {
    std::string title;
    std::optional<std::string> due;
    std::optional<std::string> notes;

    // From {"title", "due", "notes"} (other members ignored) or from [title, due, notes]. Fails
    // with the argument reader's description: "missing field `title`", "duplicate field `{}`",
    // a member of the wrong type, a list of another length. Duplicate keys are seen only when
    // reading from text.
    static Result<ReminderDraft> from_json(const nlohmann::json& value);
    static Result<ReminderDraft> from_json_text(std::string_view text);

    bool operator==(const ReminderDraft&) const = default;
};

// The record for one of Apple's models: the sentence for an unavailable model chosen by the
// exact reason code, and the code passed through. Pure.
AppleModelStatus apple_model_status(bool available, const std::optional<std::string>& reason);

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

// ---- Profile, preferences and backups ----
// Each does file work (a user's chosen file among them): run it as a task on a command thread,
// never in the window's handler. All are thread-safe.

// "profile_get": a copy of the profile file.
profile::ProfileFile profile_get(const AppState& state);
// "profile_set": cleans the name and addresses (their sentence on refusal, nothing changed),
// puts them in the profile and saves "profile.json" under the profile mutex. A file that would be
// larger than `profile::kMaxFileBytes` is refused with `profile::kFileTooLarge`, nothing changed;
// a failed save is the result, the new values then staying in memory.
Result<profile::Profile> profile_set(AppState& state, std::string_view name, const std::vector<std::string>& emails);
// "prefs_set": replaces the preferences whole and saves, as `profile_set`.
Status prefs_set(AppState& state, const nlohmann::json& prefs);
// The largest backup file "backup_import" reads, and so the largest "backup_export" writes.
inline constexpr std::uintmax_t kMaxBackupBytes = 64u * 1024 * 1024;
// "backup_export": the profile, preferences, sharing rules and `conversations` as a backup file
// at `path`, written privately beside it and renamed over it. Fails with `Io`, or with a sentence
// saying so when the file would be larger than `kMaxBackupBytes` (nothing is written).
Status backup_export(AppState& state, const std::filesystem::path& path, nlohmann::json conversations);
// "backup_import": a regular file of at most `kMaxBackupBytes`, opened without waiting and
// looked at before it is read, read whole and checked; its sharing rules (when they read as
// rules, older flags converted) saved and applied, then its profile (a new id when it has none)
// and its preferences (when present) applied and saved. Answers the backup's conversations. A
// file that cannot be read, is not a regular file, is larger than the bound, is no backup or
// holds a profile too large to keep changes nothing, each with its own sentence; a failed rules
// save restores nothing; a failed profile save leaves the restored values in memory.
Result<nlohmann::json> backup_import(AppState& state, const std::filesystem::path& path);

// ---- Sharing rules, links and settings pages ----

// "sharing_rules": a copy of the rules.
privacy::SharingRules sharing_rules(const AppState& state);
// "set_sharing_rules": saves the rules to "sharing.json", then puts them in memory; a failed save
// changes neither. Answers the rules given.
Result<privacy::SharingRules> set_sharing_rules(AppState& state, const privacy::SharingRules& rules);
// "forget_shared_conversation": removes the conversation's entries from the shared log.
Result<std::size_t> forget_shared_conversation(const AppState& state, std::string_view conversation);
// The hosts whose https pages "open_url" opens: where the cloud providers hand out API keys.
inline constexpr std::string_view kLinkHosts[] = {"console.anthropic.com", "platform.claude.com",
                                                  "aistudio.google.com", "platform.openai.com"};
// "open_url": opens an https link on one of `kLinkHosts`, scheme and host lower-cased, through
// the desktop's opener (not waited for). Only a link that every parser reads alike is opened:
// printable ASCII without blanks or backslashes, "https://" then the host (an optional numeric
// port after it) and nothing else before the path, query or fragment: no user information, no
// percent escapes, no trailing dot. Fails with the URL parser's description, "not an allowed
// link", or the opener's failure.
Status open_url(std::string_view url);
// "open_system_settings": "unknown settings pane" for a pane other than "softwareUpdate" and
// "appleIntelligence" (compared exactly); those have no page on this system.
Status open_system_settings(std::string_view pane);
// "open_full_disk_access": no such page on this system.
Status open_full_disk_access();

// ---- Store work ----

namespace detail {
// Runs `step` on the runtime's blocking pool while holding the store's mutex, and waits for it.
// Store steps queue in arrival order and at most one blocking thread serves them at a time, so
// steps waiting for the store never take the blocking threads that other work needs. A
// transaction that a failing step left open is rolled back before the mutex is released. An
// exception thrown by the step is rethrown here; a step dropped by a stopping runtime throws
// `std::runtime_error`. Call it from a command thread, never from a blocking thread.
void run_store_step(AppState& state, const std::function<void(db::Connection&)>& step);
}  // namespace detail

// Runs one store step with the shared connection on a blocking thread, holding its mutex for
// that step only, and hands back the step's result unchanged. Blocks the calling command thread
// meanwhile; a throwing step rethrows (the dispatcher answers "{command} failed: {what}").
template <class T>
Result<T> with_reader(AppState& state, const std::function<Result<T>(db::Connection&)>& step) {
    std::optional<Result<T>> out;
    detail::run_store_step(state, [&](db::Connection& conn) { out.emplace(step(conn)); });
    return std::move(*out);
}

// The start of the window the promise views show, in Unix seconds: the current time
// (`clocks::get()`) minus the extraction days while the extractor is stopped, else minus the
// shown days, × 86,400, saturated. Reads the extraction settings through `conn`: call it inside
// a store step. Never fails.
std::int64_t shown_since(db::Connection& conn);

// ---- Engine and model status ----
// Each blocks its thread (bridge, servers, file): run it on a command thread.

// The answer-engine status from the Apple status (`refresh` passed on), the settings, the
// local chat model and the cloud connection. Never fails.
AiStatus ai_status_of(AppState& state, bool refresh);
// "set_ai_settings": stores autoPrivateCloud and the choice ("privateCloud" stored as
// "apple"), keeps the Private Cloud consent only when it was given before and is given again,
// saves "ai.json" and answers the status without refresh. Fails only when saving fails; the
// change then stays in memory.
Result<AiStatus> set_ai_settings(AppState& state, const router::Settings& settings);
// "llm_health": both servers' health at once; chat is false on a cloud-only Mac. Never fails.
Health llm_health(const AppState& state);

// ---- Search and conversations ----

// "search": at most `k` passages (absent 5, 0 taken as 1, at most 50) for the trimmed query,
// or none for a blank one without asking the embedding server or the store.
Result<std::vector<db::SearchHit>> search(AppState& state, const std::string& query, std::optional<std::uint64_t> k,
                                          const std::optional<rag::Scope>& scope);
// "suggest_followups": follow-up questions from Apple's on-device model for the engines
// "apple", "privateCloud" and "pcc" (none when it fails), none on a cloud-only Mac, else from
// the local chat model (its failure is the result). Never asks a cloud model.
Result<std::vector<std::string>> suggest_followups(AppState& state, const std::string& question,
                                                   const std::string& answer, const std::vector<std::string>& sources,
                                                   const std::optional<std::string>& engine);
// "list_chats": the stored conversations, newest first.
Result<std::vector<db::Conversation>> list_chats(AppState& state);
// The conversations as "list_chats" answers: each as `db::Conversation` writes it, followed by
// "address", which tells conversations of the same name apart (the number, handle or e-mail
// address `address_of` finds for the key) and is null for a name that no other entry has.
nlohmann::ordered_json chats_json(const std::vector<db::Conversation>& chats,
                                  const std::function<std::optional<std::string>(std::string_view)>& address_of);
// "open_note": a path beginning "whatsapp://", "imessage://", "mail://", "calendar://" or
// "reminders://" opens that application ("open -a") without asking the store; any other path
// is opened only when the store holds a document at exactly that path, else fails with "not an
// indexed note". Opens through `desktop::get()`; its failure to start is the result. Blocks.
Status open_note(AppState& state, const std::string& path);

// ---- Dispatch ----

// The names of the 70 commands, in table order.
std::vector<std::string_view> command_names();

// The interface's way in: a command name, its arguments as the JSON text the window sends, the
// channel lookup and the reply. Every invocation is answered exactly once: "Command {} not
// found" for an unknown name; the argument error; the result; the command's error text; or
// "{command} failed: {what}" when its body throws or the dispatcher stops before it ran.
// Handler commands reply before `dispatch` returns; task commands run on a bounded pool of
// command threads of the dispatcher's own and reach the store through `with_reader`. No one
// command runs on more than `per_command` threads at once, so commands that wait long leave
// threads for the others; past the bounds an invocation waits its turn in the queue.
//
// Thread-safe. The state and its runtime must outlive the dispatcher; destroying it waits for
// the running tasks and answers the queued ones as failed.
struct DispatchLimits {
    std::size_t max_threads = 32;
    std::size_t per_command = 4;
    // Threads kept while idle; the others end after `idle_end` without work.
    std::size_t idle_threads = 2;
    std::chrono::milliseconds idle_end{10'000};
};

class Dispatcher {
public:
    explicit Dispatcher(AppState& state, DispatchLimits limits = {});
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    void dispatch(std::string_view name, std::string_view args_json, ChannelLookup lookup, ReplyFn reply);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace commands
