/*
 * Manages a local chat model server and reports its state through a status record. The constructor
 * decides once whether the machine is cloud-only, from an environment override or too little
 * memory. start_up then looks for a server that is already reachable (an environment URL, the
 * fixed address, then the recorded address) before launching one from the model file on a detached
 * thread. set_up runs the download and the launch on the runtime's blocking pool, with busy_
 * letting only one such task run at a time. Every status change goes through set, which edits the
 * record under the status lock and then reports a copy to the callback.
 */
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "chatmodel.hpp"
#include "embedder.hpp"
#include "llm.hpp"
#include "logging.hpp"
#include "platform/machine.hpp"
#include "runtime.hpp"
#include "words.hpp"

namespace fs = std::filesystem;

namespace chatmodel {

// Passed unchanged to the server program on each launch. Entries are flag and value pairs, except
// --jinja, which stands alone.
const std::vector<std::string> kChatArgs = {
    "--n-gpu-layers",
    "99",
    "--flash-attn",
    "on",
    "--ctx-size",
    "16384",
    "--cache-type-k",
    "q8_0",
    "--cache-type-v",
    "q8_0",
    "--jinja",
    "--chat-template-kwargs",
    R"({"enable_thinking":false})",
    "--reasoning-budget",
    "512",
};

namespace {

constexpr std::uint64_t kGiB = 1ULL << 30;

// The logger is fetched once and cached in a function-local static, but callers still check it for
// null before use.
std::shared_ptr<spdlog::logger> log() {
    static const auto logger = logging::get("vantel_lib::chatmodel");
    return logger;
}

// The error_code overload makes a missing path or a permission error read as false instead of
// throwing.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Returns nullopt only when the variable is unset; a variable that is set but empty gives an empty
// view.
std::optional<std::string_view> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string_view(v);
}

}  // namespace

std::string_view state_text(State s) {
    switch (s) {
        case State::CloudOnly:
            return "cloudOnly";
        case State::Missing:
            return "missing";
        case State::Downloading:
            return "downloading";
        case State::Verifying:
            return "verifying";
        case State::Starting:
            return "starting";
        case State::Ready:
            return "ready";
        case State::Failed:
            return "failed";
    }
    // Reached only for a value outside the enumerators, which is reported as missing.
    return "missing";
}

nlohmann::ordered_json to_json(const ChatModelStatus& s) {
    nlohmann::ordered_json j;
    j["state"] = state_text(s.state);
    j["memoryGb"] = s.memory_gb;
    j["downloaded"] = s.downloaded;
    j["total"] = s.total;
    if (s.error) {
        j["error"] = *s.error;
    } else {
        // The key is always written, as JSON null when there is no error, so readers can rely on
        // every field being present in the same order.
        j["error"] = nullptr;
    }
    j["external"] = s.external;
    j["downloadable"] = s.downloadable;
    return j;
}

// "1" forces cloud-only and "0" forces local use. Any other value, or none, falls back to memory,
// where an unknown or zero size counts as enough for the local model.
bool cloud_only_rule(std::optional<std::string_view> env_value, std::optional<std::uint64_t> memory_bytes) {
    if (env_value == "1") return true;
    if (env_value == "0") return false;
    return memory_bytes && *memory_bytes > 0 && *memory_bytes < kLocalModelMinMemoryBytes;
}

bool cloud_only() { return cloud_only_rule(env("VANTEL_CLOUD_ONLY"), machine::installed_memory_bytes()); }

// Rounds half up to whole GiB: 7.5 GiB gives 7 from the division, and the 0.5 GiB remainder is at
// least kGiB / 2, so the result is 8. Unknown memory gives 0.
std::uint32_t memory_gb(std::optional<std::uint64_t> memory_bytes) {
    if (!memory_bytes) return 0;
    return static_cast<std::uint32_t>(*memory_bytes / kGiB + (*memory_bytes % kGiB >= kGiB / 2 ? 1 : 0));
}

std::uint64_t free_disk_bytes(const fs::path& path) { return machine::free_disk_bytes(path); }

// ---- ChatModel ----

std::shared_ptr<ChatModel> ChatModel::create(fs::path data_dir, std::shared_ptr<llm::LlmClient> client,
                                             StatusCallback on_status, runtime::Runtime& rt,
                                             Options options) {
    // The object always lives in a shared_ptr, because start_up and set_up call shared_from_this
    // to keep it alive on other threads.
    return std::shared_ptr<ChatModel>(
        new ChatModel(std::move(data_dir), std::move(client), std::move(on_status), rt, std::move(options)));
}

ChatModel::ChatModel(fs::path data_dir, std::shared_ptr<llm::LlmClient> client, StatusCallback on_status,
                     runtime::Runtime& rt, Options options)
    : data_dir_(std::move(data_dir)),
      client_(std::move(client)),
      on_status_(std::move(on_status)),
      runtime_(rt),
      options_(std::move(options)) {
    const auto memory = machine::installed_memory_bytes();
    status_.state = cloud_only_rule(env("VANTEL_CLOUD_ONLY"), memory) ? State::CloudOnly : State::Missing;
    status_.memory_gb = memory_gb(memory);
    status_.total = options_.source.size;
    // Only a well-formed checksum makes the model downloadable; without one, set_up refuses unless
    // the model file already exists.
    status_.downloadable = is_sha256_hex(options_.source.sha256);
}

ChatModel::~ChatModel() = default;

fs::path ChatModel::model_file() const { return data_dir_ / kModelsFolder / kModelFile; }
fs::path ChatModel::partial_file() const { return data_dir_ / kModelsFolder / kPartialFile; }

ChatModelStatus ChatModel::status() const {
    std::shared_lock lock(status_mu_);
    return status_;
}

// The change is applied under the exclusive lock. The callback runs after the lock is released,
// with a copy, so it may call status() without deadlocking.
void ChatModel::set(const std::function<void(ChatModelStatus&)>& change) {
    ChatModelStatus copy;
    {
        std::unique_lock lock(status_mu_);
        change(status_);
        copy = status_;
    }
    if (on_status_) on_status_(copy);
}

void ChatModel::start_up() {
    // Sources are tried in a fixed order, and the first one found wins. A server found by
    // environment URL or fixed address is marked external.
    if (status().state == State::CloudOnly) return;
    if (env("VANTEL_CHAT_URL")) {
        // The set-up already handed that address to the client.
        set([](ChatModelStatus& s) {
            s.external = true;
            s.state = State::Ready;
        });
        return;
    }
    if (embedder::healthy(options_.fixed_address)) {
        client_->set_chat_url(options_.fixed_address);
        set([](ChatModelStatus& s) {
            s.external = true;
            s.state = State::Ready;
        });
        return;
    }
    // A server found through the record file is treated as this model's own, so external stays
    // false.
    if (auto url = embedder::recorded(data_dir_ / kRecordFile)) {
        client_->set_chat_url(*url);
        set([](ChatModelStatus& s) { s.state = State::Ready; });
        return;
    }
    std::error_code ec;
    // The size of an unfinished download is reported so progress shows what is already on disk. A
    // missing partial file counts as 0.
    const auto partial = fs::file_size(partial_file(), ec);
    const std::uint64_t downloaded = ec ? 0 : static_cast<std::uint64_t>(partial);
    set([downloaded](ChatModelStatus& s) { s.downloaded = downloaded; });

    if (is_file(model_file())) {
        try {
            // The thread holds a shared_ptr to this object for as long as it runs. Failing to
            // create the thread ends the process.
            std::thread([self = shared_from_this()] {
                runtime::run_guarded("chat model launch", [&] { self->launch(); });
            }).detach();
        } catch (const std::exception& e) {
            if (auto logger = log())
                logger->critical("chat model: cannot start the launch thread: {}", e.what());
            std::abort();
        }
    }
}

Status ChatModel::set_up() {
    if (status().state == State::CloudOnly) return error::Error::other(words::here(kCloudOnlyText));
    // Known before any task starts, so the caller can say so where the user asked and change
    // nothing else; a task would only fail the same way a moment later.
    if (!is_sha256_hex(options_.source.sha256) && !is_file(model_file()))
        return error::Error::other(std::string(kNoChecksumText));
    // exchange returns the previous value, so a call made while a task is running returns success
    // without starting a second one.
    if (busy_.exchange(true)) return {};
    cancel_ = false;
    // The whole task blocks (the transfer, the digest and the launch), so it runs on the blocking
    // pool rather than on a worker.
    auto self = shared_from_this();
    auto queued = runtime_.spawn_blocking([self] {
        runtime::run_guarded("chat model set-up", [&] { self->run_set_up(); });
        self->busy_ = false;
    });
    // If the runtime has already stopped, busy_ is cleared here, so later calls are not turned
    // away for good.
    if (runtime_.stopped()) busy_ = false;
    (void)queued;
    return {};
}

void ChatModel::cancel() { cancel_ = true; }

bool ChatModel::busy() const { return busy_; }

void ChatModel::run_set_up() {
    if (!is_file(model_file())) {
        auto done = download();
        if (!done) {
            // A cancelled download leaves the error empty and logs nothing. Only a real failure is
            // shown and logged.
            const bool cancelled = cancel_;
            std::optional<std::string> text;
            if (!cancelled) text = done.error().display();
            if (auto logger = log(); logger && text) logger->warn("chat model download: {}", *text);
            set([&](ChatModelStatus& s) {
                s.state = State::Missing;
                s.error = text;
            });
            return;
        }
    }
    launch();
}

void ChatModel::launch() {
    // Serializes the launch thread from start_up with the set-up task, so only one launch runs at
    // a time.
    std::lock_guard launching(launch_mu_);
    set([](ChatModelStatus& s) {
        s.state = State::Starting;
        s.error.reset();
    });

    std::optional<fs::path> program = options_.server_program;
    if (!program) program = embedder::bundled_server();
    // A program path given in the options replaces the bundled server, and it must exist as a
    // regular file.
    if (!program || !is_file(*program)) {
        set([](ChatModelStatus& s) {
            s.state = State::Failed;
            s.error = std::string(kServerMissingText);
        });
        return;
    }

    // The old server goes before the new one starts: dropping it after would leave two servers
    // running for a while and race over the one record file.
    stop();

    auto started = embedder::start(*program, model_file(), kChatArgs, data_dir_ / kRecordFile, "chat server",
                                   options_.launch_timeout);
    if (!started) {
        const std::string text = started.error().display();
        if (auto logger = log()) logger->error("chat model: {}", text);
        set([&](ChatModelStatus& s) {
            s.state = State::Failed;
            s.error = text;
        });
        return;
    }
    // The client is pointed at the new address before the server is stored and the state becomes
    // Ready.
    client_->set_chat_url(started->address());
    {
        std::lock_guard lock(server_mu_);
        server_.reset();
        server_ = std::make_unique<embedder::EmbedServer>(std::move(*started));
    }
    set([](ChatModelStatus& s) {
        s.state = State::Ready;
        s.external = false;
    });
}

// Drops the held server under server_mu_. It does nothing when no server is held.
void ChatModel::stop() {
    std::lock_guard lock(server_mu_);
    server_.reset();
}

}  // namespace chatmodel
