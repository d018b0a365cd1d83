// The promise extractor's thread: started once by the application's set-up, it reads the user's
// recent WhatsApp, Messages and Mail windows newest first with a language model, stores the
// promises, decisions and fulfilments found, does the idle work when nothing is left to read,
// and publishes its progress.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cloud.hpp"
#include "error.hpp"
#include "graph/extraction_status.hpp"

namespace db {
class Connection;
}
namespace keychain {
class KeyStore;
}
namespace llm {
class LlmClient;
}

namespace extractor {

// The rules' version kept in meta "extractor_version"; a store with another one is read again
// from the start. It is also the third part of the self-test key.
inline constexpr std::string_view kVersion = "3";

// Publishes the extraction status: running, and the paused text or none. Given to the plan
// rebuild step, which publishes "Finding plans" while it names plans with a cloud model.
using StatusWriter = std::function<void(bool running, std::optional<std::string> paused)>;

// The plan rebuild step of the idle cycle: it decides itself whether a rebuild is due, runs it on
// the extractor's connection, logs its failures and resets the request marker.
using PlanStep = std::function<void(db::Connection& conn, const StatusWriter& write_status)>;

// What one Reminders sync changed.
struct RemindersReport {
    std::uint64_t added = 0;
    std::uint64_t closed = 0;
    std::uint64_t ticked = 0;
    std::string debug;  // the report as the log shows it
};
// One sync of the user's promises with the Reminders list, on the extractor's connection.
using RemindersSync = std::function<Result<RemindersReport>(db::Connection& conn)>;

// The self-test of the promise reader, run when the chat model changed; it logs its own failures.
using SelfTest = std::function<void(db::Connection& conn, llm::LlmClient& llm)>;

// What the thread uses of its surroundings; the defaults are the real ones.
struct Options {
    // Where "ai.json", "cloud.json", "sharing.json", "shared-log.jsonl" and "claude-sandbox" are;
    // unset: `home::data_dir()`.
    std::optional<std::filesystem::path> data_dir;
    // The key store holding the cloud API key; null: the system's.
    keychain::KeyStore* key_store = nullptr;
    // Where the cloud providers' APIs live (tests point them at loopback fakes).
    cloud::Endpoints cloud_endpoints;
    // The idle cycle's work, which belongs to the modules that use the promises: the plan rebuild,
    // the Reminders sync and the self-test. Start-up composes the real ones (`idle::compose`); an
    // unset slot is skipped.
    PlanStep plan_step;
    RemindersSync reminders_sync;
    SelfTest self_test;
    // The power source as `pmset -g batt` prints it; nothing when it cannot be read. Unset: the
    // machine's (`power::pmset_batt_text`).
    std::function<std::optional<std::string>()> battery_text;
    // Whether this Mac is cloud-only; unset: `chatmodel::cloud_only`.
    std::function<bool()> cloud_only;
    // The wait before the first cycle.
    std::chrono::milliseconds start_delay{20'000};
};

struct Shared;

// The application's side of the extractor: the shared status. Copies share it. Thread-safe.
class ExtractorHandle {
public:
    explicit ExtractorHandle(std::shared_ptr<Shared> shared);

    // A copy of the current status, taken under the read lock; never waits for the extractor's
    // work.
    graph::ExtractionStatus status() const;
    // Asks the thread to end: a wait ends at once, a window in hand ends when its model call
    // does (within that call's time limit), stored whole or not at all. Waits up to `deadline`
    // for the thread to end; true when it has. Idempotent. The program never calls it (the
    // extractor lives as long as the process); tests and tools do.
    bool shutdown(std::chrono::milliseconds deadline) const;

private:
    std::shared_ptr<Shared> shared_;
};

// Opens the extractor's own store connection, applies the rules' version change, creates the
// status and starts the thread "vantel-extractor" at background priority. A store failure is
// returned and nothing starts; a thread that cannot be started is an `Io` failure.
Result<ExtractorHandle> spawn(const std::filesystem::path& store_path, std::shared_ptr<llm::LlmClient> llm);
Result<ExtractorHandle> spawn(const std::filesystem::path& store_path, std::shared_ptr<llm::LlmClient> llm,
                              Options options);

// The version change: when meta "extractor_version" is not `kVersion`, forgets every read mark,
// every mention and every open fact without a reminder link, then resets the first pass and the
// shown days and records the version, all in one write transaction. Done, dismissed and linked
// facts stay.
Status apply_version(db::Connection& conn);

// The pause text for a `pmset -g batt` output: "Paused on battery (N%)" when the Mac runs on
// battery at 39 % or less; nothing on AC power, at 40 % or more, or for text without a charge.
std::optional<std::string> power_pause_text(const std::optional<std::string>& pmset_output);
// The same for this machine's power source.
std::optional<std::string> power_pause();

// The throttled Reminders sync: runs `sync` when `forced` or when `last_sync` is unset or 120
// seconds or more ago (monotonic time), setting `last_sync` first; logs what it changed or its
// failure. An unset `sync` does nothing but move `last_sync`.
void reminders_sync(db::Connection& conn, std::optional<std::chrono::steady_clock::time_point>& last_sync,
                    bool forced, const RemindersSync& sync);

}  // namespace extractor
