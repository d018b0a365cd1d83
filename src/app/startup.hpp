// The desktop application's life outside the window: the folder moves and server-record clean-up
// before anything starts, the set-up that starts the store, model servers, indexer and extractor
// and fills the application state, and the bounded exit that stops them.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands.hpp"
#include "error.hpp"
#include "extractor/thread.hpp"
#include "indexer.hpp"
#include "runtime.hpp"

namespace startup {

// The reverse-DNS identifier of the builds before this one; their folders are moved at start.
inline constexpr std::string_view kLegacyId = "com.vantel.app";

// Where the status broadcasts go: (event name, compact JSON). Called on any thread; must not
// block. Empty: dropped.
using BroadcastSink = std::function<void(std::string_view name, std::string json)>;

// For "Library/Application Support" and then "Library/WebKit" under `home`: when the legacy
// folder is a folder and the current one does not exist, renames it, writing "moved {} to {}\n"
// or "couldn't move {}: {}\n" to standard error.
void move_legacy_folders(const std::filesystem::path& home);

// Deletes "embed.json" and "chat.json" in `data_dir` when they do not name a running, healthy
// server: also when they are no regular file of a record's size. Whatever holds the name goes
// (a link itself, never its target; a folder only when empty). Failures ignored.
void clean_server_records(const std::filesystem::path& data_dir);

// The folders set-up makes private: created 0700, an existing wider one narrowed to 0700.
Status make_private_dir(const std::filesystem::path& dir);

// The lock file in the data folder that one running copy of the application holds.
inline constexpr std::string_view kLockFile = "quillet.lock";
// What a second start says when another copy holds the lock.
inline constexpr std::string_view kAlreadyRunning = "Quillet is already running for this account.";

// Takes the exclusive lock on `kLockFile` in `data_dir` (the folder created 0700 and the file
// 0600 when missing), without waiting. Returns the open descriptor, which holds the lock until
// the process ends (it is closed on exec, so child processes do not keep it). Fails with `Other`
// `kAlreadyRunning` when another process holds the lock, with `Io` when the folder or the file
// cannot be made or opened. The MCP server, which only reads, never takes it.
Result<int> lock_instance(const std::filesystem::path& data_dir);

// What set-up has started. Destroy it only after `exit` ran.
struct App {
    std::unique_ptr<runtime::Runtime> runtime;
    std::unique_ptr<commands::AppState> state;
    std::optional<extractor::ExtractorHandle> extractor;
    std::function<void()> stop_meetings;  // wakes and stops the meeting-reminder thread, when there is one

    // Stops the background work within `deadline`: the ask counter moved on, a chat-model
    // download cancelled, the indexer and the extractor shut down, the runtime stopped; then the
    // embedding server slot emptied and the chat model stopped. True when every thread ended in
    // time (then the state may be released).
    bool exit(std::chrono::milliseconds deadline);
};

struct SetupOptions {
    // Where the broadcasts go; read at every broadcast.
    std::shared_ptr<BroadcastSink> sink;
    // The embedding server's fixed address (tests use another).
    std::string embed_fixed_address = "http://127.0.0.1:8081";
};

// Set-up in its fixed order: data folder (0700), log file, embedding server, model client, chat
// model, store, connectors, indexer (and its sources switched on), extractor, settings and the
// application state. Fails on the data folder, the store, the indexer or the extractor.
Result<std::unique_ptr<App>> set_up(const SetupOptions& options);

}  // namespace startup
