// The local chat model: the one model file that this program downloads once into the data
// folder, verifies by its SHA-256 digest and serves with llama-server on loopback. `ChatModel`
// owns that lifecycle (finding a server at start, download and verification, launch, stop) and
// a status that every change pushes to the interface; `cloud_only` tells whether this machine is
// too small for a local model at all.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace embedder {
class EmbedServer;
}  // namespace embedder
namespace llm {
class LlmClient;
}  // namespace llm
namespace runtime {
class Runtime;
}  // namespace runtime

namespace chatmodel {

// The model file, as the hub publishes it, and its partial download, both in "models" of the
// data folder.
inline constexpr std::string_view kModelFile = "Qwen3.5-9B-Q5_K_M.gguf";
inline constexpr std::string_view kPartialFile = "Qwen3.5-9B-Q5_K_M.gguf.part";
inline constexpr std::string_view kModelsFolder = "models";
inline constexpr std::string_view kRecordFile = "chat.json";
// The model file's size in bytes.
inline constexpr std::uint64_t kModelBytes = 6'577'841'376;
// Room kept free beyond the model while it downloads.
inline constexpr std::uint64_t kHeadroomBytes = 2'147'483'648;
// The SHA-256 digest of the published model file (64 lower-case hexadecimal characters). It is
// not known to this build: with it empty, set-up refuses to download or accept any file, since
// an unverified model could be anything.
inline constexpr std::string_view kModelSha256 = "";
// The public model hub, and the file at a fixed revision of its repository.
inline constexpr std::string_view kHubBase = "https://huggingface.co";
inline constexpr std::string_view kModelPath =
    "/unsloth/Qwen3.5-9B-GGUF/resolve/3885219b6810b007914f3a7950a8d1b469d598a5/Qwen3.5-9B-Q5_K_M.gguf";
// Where a chat server of the user's own is looked for at start.
inline constexpr std::string_view kFixedAddress = "http://127.0.0.1:8080";
// Below this much memory a machine answers with a cloud model.
inline constexpr std::uint64_t kLocalModelMinMemoryBytes = 17'179'869'184;

// The chat server's arguments between the model and the address.
extern const std::vector<std::string> kChatArgs;

// The user-facing sentences of this module.
inline constexpr std::string_view kCloudOnlyText =
    "This Mac has less than 16 GB of memory, so Quillet answers with a cloud model.";
inline constexpr std::string_view kServerMissingText =
    "The bundled llama-server is missing. Reinstall Quillet.";
inline constexpr std::string_view kStoppedText = "Download stopped.";
inline constexpr std::string_view kCutOffText = "The download was cut off. Press Download to resume.";
inline constexpr std::string_view kDamagedText =
    "The downloaded model was damaged, so it was deleted. Try again.";
inline constexpr std::string_view kNoChecksumText =
    "The chat model's checksum is not configured in this build of Quillet, so the model can't be "
    "downloaded or checked.";

enum class State { CloudOnly, Missing, Downloading, Verifying, Starting, Ready, Failed };

// "cloudOnly", "missing", "downloading", "verifying", "starting", "ready", "failed".
std::string_view state_text(State s);

// What the interface shows of the local chat model.
struct ChatModelStatus {
    State state = State::Missing;
    // Installed memory in GiB, rounded half away from zero; 0 when it cannot be read.
    std::uint32_t memory_gb = 0;
    // Bytes of the model file downloaded so far.
    std::uint64_t downloaded = 0;
    // The model file's size.
    std::uint64_t total = kModelBytes;
    // The last failure's sentence for the user.
    std::optional<std::string> error;
    // The server in use is one this program did not start ("VANTEL_CHAT_URL" or the fixed port).
    bool external = false;
    // The model can be downloaded at all: false while this build lacks the file's digest, so the
    // interface can say so before anyone presses Download.
    bool downloadable = true;

    bool operator==(const ChatModelStatus&) const = default;
};

// {"state", "memoryGb", "downloaded", "total", "error", "external", "downloadable"}, in that
// order: the payload of the "chat-model" event and the result of "chat_model_status".
nlohmann::ordered_json to_json(const ChatModelStatus& s);

// Whether a machine with `memory_bytes` installed is cloud-only, given the value of
// `VANTEL_CLOUD_ONLY` (none when unset): "1" yes, "0" no, anything else by memory, where an
// unreadable or zero size counts as large enough.
bool cloud_only_rule(std::optional<std::string_view> env_value, std::optional<std::uint64_t> memory_bytes);
// Whether this machine is cloud-only, read anew on each call. Thread-safe.
bool cloud_only();
// `memory_bytes` in whole GiB, rounded half away from zero; 0 for none.
std::uint32_t memory_gb(std::optional<std::uint64_t> memory_bytes);

// Whether `s` is a SHA-256 digest in 64 lower-case hexadecimal characters.
bool is_sha256_hex(std::string_view s);

// The free bytes on the volume of `path`; the largest 64-bit value when that cannot be read.
std::uint64_t free_disk_bytes(const std::filesystem::path& path);

// Where the model comes from and what it must be. Production uses the defaults; tests point it
// at a loopback hub serving a small file of their own.
struct Source {
    // Scheme and host, no trailing slash. The first request may use this scheme; redirects are
    // followed to https addresses only.
    std::string hub_base = std::string(kHubBase);
    std::string path = std::string(kModelPath);
    std::uint64_t size = kModelBytes;
    std::string sha256 = std::string(kModelSha256);
};

struct Options {
    Source source;
    // The address probed at start for a chat server of the user's own.
    std::string fixed_address = std::string(kFixedAddress);
    // The server program; none: the shipped one (`embedder::bundled_server`).
    std::optional<std::filesystem::path> server_program;
    std::chrono::milliseconds launch_timeout{180'000};
    std::chrono::milliseconds connect_timeout{15'000};
    // A transfer slower than this many bytes per second for `low_speed_time` ends as a network
    // failure, keeping its partial file for a resume.
    long low_speed_bytes_per_s = 1024;
    std::chrono::seconds low_speed_time{60};
};

using StatusCallback = std::function<void(const ChatModelStatus&)>;

// The local chat model. Shared by reference count (the set-up task and the launch thread hold
// it too). Thread-safe: every member may be called from any thread. `launch` blocks for up to
// the launch time-out and must not run on the window's main thread or a runtime worker.
class ChatModel : public std::enable_shared_from_this<ChatModel> {
public:
    // The chat model over `data_dir`, the shared client (whose chat address it replaces), the
    // callback that receives every status change (thread-safe, called without locks held) and
    // the runtime its set-up task runs on, which must outlive every task. The first status is
    // "cloudOnly" or "missing"; the callback is not called.
    static std::shared_ptr<ChatModel> create(std::filesystem::path data_dir,
                                             std::shared_ptr<llm::LlmClient> client, StatusCallback on_status,
                                             runtime::Runtime& rt, Options options = {});
    ~ChatModel();
    ChatModel(const ChatModel&) = delete;
    ChatModel& operator=(const ChatModel&) = delete;

    ChatModelStatus status() const;
    // Applies `change` under the write lock, then hands a copy to the callback after releasing it.
    void set(const std::function<void(ChatModelStatus&)>& change);

    // Once at start: the environment's server, a server of the user's own on the fixed port, a
    // recorded server of an earlier run, or, when the model file is present, a launch on a thread
    // of its own. Blocks only for health probes. Never fails.
    void start_up();
    // Starts the download, verification and launch as a task and returns at once. Fails on a
    // cloud-only machine, and when the model file is missing and this build cannot download it;
    // does nothing while a set-up task runs; every later failure goes into the status.
    Status set_up();
    // Asks a running download to stop; it ends with the state "missing" and no error.
    void cancel();
    // Whether a set-up task is running.
    bool busy() const;
    // Starts the local chat server, stopping the one this process runs first. Blocks.
    void launch();
    // Stops the server this process started (kills it and deletes its record); a found server
    // keeps running. Idempotent.
    void stop();

    // Transfers and verifies the model file into place. Blocks; runs inside the set-up task.
    Status download();

    std::filesystem::path model_file() const;
    std::filesystem::path partial_file() const;

private:
    ChatModel(std::filesystem::path data_dir, std::shared_ptr<llm::LlmClient> client,
              StatusCallback on_status, runtime::Runtime& rt, Options options);
    void run_set_up();
    Status verify_and_install();

    const std::filesystem::path data_dir_;
    const std::shared_ptr<llm::LlmClient> client_;
    const StatusCallback on_status_;
    runtime::Runtime& runtime_;
    const Options options_;

    mutable std::shared_mutex status_mu_;
    ChatModelStatus status_;

    std::mutex launch_mu_;  // one launch at a time, so two servers never run side by side
    std::mutex server_mu_;
    std::unique_ptr<embedder::EmbedServer> server_;

    std::atomic<bool> busy_{false};
    std::atomic<bool> cancel_{false};
};

}  // namespace chatmodel
