// Internals of the indexer shared by its files (and its tests): the queue, batch collection and
// merging, the shared status, and the worker that owns the thread's state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "db.hpp"
#include "error.hpp"
#include "extract.hpp"
#include "indexer.hpp"
#include "runtime.hpp"

namespace watcher {
class Watcher;
}  // namespace watcher

namespace indexer {

using JobQueue = runtime::Channel<Job>;

// The status and its reader-writer lock, plus the thread's end, which `shutdown` waits for.
struct SharedStatus {
    mutable std::shared_mutex mu;
    IndexStatus value;

    std::mutex ended_mu;
    std::condition_variable ended_cv;
    bool ended = false;
    std::weak_ptr<JobQueue> queue;

    void mark_ended();
};

// The handles' share of the queue: the last one to go closes it.
struct QueueSender {
    explicit QueueSender(std::shared_ptr<JobQueue> q) : queue(std::move(q)) {}
    ~QueueSender() { queue->close(); }
    QueueSender(const QueueSender&) = delete;
    QueueSender& operator=(const QueueSender&) = delete;
    std::shared_ptr<JobQueue> queue;
};

namespace detail {

std::shared_ptr<spdlog::logger> log();

struct Debounce {
    std::chrono::milliseconds quiet{1500};
    std::chrono::milliseconds max{10'000};
    std::chrono::milliseconds poll{10};
};

// True for the jobs whose sender is waiting: they end a debounce wait at once.
bool ends_wait(const Job& job);

// The jobs of one batch beginning with `first`: a batch that begins with changed files waits
// (on `clocks::get()`) for more until `quiet` passes without a job or `max` after the first;
// then everything already queued joins without waiting.
std::vector<Job> collect_batch(JobQueue& queue, Job first, const Debounce& debounce);

// One batch's jobs merged, in arrival order.
struct Batch {
    std::set<std::filesystem::path> paths;
    bool rescan = false;
    std::optional<std::filesystem::path> new_folder;  // the last asked for
    bool reindex = false;
    std::vector<std::promise<void>> barriers;
};

Batch merge(std::vector<Job> jobs);

// The notes work a batch asks for, in its order of precedence.
struct NotesWork {
    bool wipe = false;                           // delete every document first
    std::optional<std::filesystem::path> set_dir;
    bool full_scan = false;                      // when no new folder was asked for
    bool changed_paths = false;                  // only when none of the above
    bool operator==(const NotesWork&) const = default;
};

NotesWork notes_work(const Batch& batch);

}  // namespace detail

// The state owned by the indexer thread.
class Worker {
public:
    Worker(db::Connection conn, std::shared_ptr<SharedStatus> status, std::shared_ptr<JobQueue> queue,
           StatusCallback on_status, std::shared_ptr<llm::LlmClient> llm, IndexerConfig config,
           runtime::Runtime& runtime);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // The thread's whole life: start-up, then the batch loop until the queue closes.
    void run();
    // One merged batch.
    void handle(detail::Batch batch);
    // Ends a batch: counts, idle state and lastError, then the callback.
    void finish(const Status& notes_result);
    // Applies one change to the status under the write lock, then calls the callback.
    void update(const std::function<void(IndexStatus&)>& change);

    Status set_dir(const std::filesystem::path& folder);
    Status full_scan();
    Status index_files(const std::vector<std::filesystem::path>& files);
    Status index_file(const std::filesystem::path& path);
    Status index_changed(const std::set<std::filesystem::path>& paths);
    Result<std::unique_ptr<watcher::Watcher>> watch_notes(const std::filesystem::path& folder);

private:
    Status wipe_documents();
    void rebuild_people();

    db::Connection conn_;
    std::shared_ptr<SharedStatus> status_;
    std::shared_ptr<JobQueue> queue_;
    StatusCallback on_status_;
    std::shared_ptr<llm::LlmClient> llm_;
    IndexerConfig config_;
    runtime::Runtime& runtime_;
    extract::Extractor extractor_;
    std::optional<std::filesystem::path> notes_dir_;
    std::unique_ptr<watcher::Watcher> notes_watcher_;
};

}  // namespace indexer
