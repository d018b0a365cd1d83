// Internals of the indexer shared by its files (and its tests): the queue, batch collection and
// merging, the shared status, the sources' records, and the worker that owns the thread's state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "connectors.hpp"
#include "db.hpp"
#include "error.hpp"
#include "extract.hpp"
#include "indexer.hpp"
#include "connectors/people.hpp"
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
    // (source id, enabled), in arrival order: the last one of an id decides.
    std::vector<std::pair<std::string, bool>> wishes;
    std::set<std::string> changed;
    std::set<std::string> due;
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

// Why `folder` cannot be the notes folder, or nothing when it can: the system's text for a path
// that cannot be resolved or opened ("No such file or directory", "Permission denied"), or "is
// not a folder". Blocking.
std::optional<std::string> folder_problem(const std::filesystem::path& folder);

// A stored cursor as the number it holds; text that does not read as a signed 64-bit decimal
// counts as 0. Pure.
std::int64_t parse_cursor(std::string_view text);

}  // namespace detail

// Holds a source's place while its connector is away collecting on a blocking thread: the id and
// display name only, with nothing to watch, a cursor of 0 and nothing to collect. Nothing may
// store a cursor or delete windows on its answers.
class Placeholder final : public connectors::Connector {
public:
    Placeholder(std::string id, std::string name) : id_(std::move(id)), name_(std::move(name)) {}
    std::string id() const override { return id_; }
    std::string name() const override { return name_; }
    std::optional<connectors::WatchSpec> watch() const override { return std::nullopt; }
    Status check() override { return {}; }
    Result<std::int64_t> cursor() override { return std::int64_t{0}; }
    Result<std::vector<connectors::Group>> collect(std::optional<std::int64_t>, const people::People&) override {
        return std::vector<connectors::Group>{};
    }

private:
    std::string id_;
    std::string name_;
};

// The indexer's record of one personal-data source. Owned by the worker; touched only on the
// indexer thread.
struct Source {
    std::unique_ptr<connectors::Connector> connector;
    // The connector's id and display name, read once: they are fixed for the source.
    std::string id;
    std::string name;
    bool enabled = false;
    // Switched on, but its check or first whole sync has not passed yet.
    bool enabling = false;
    bool pending = false;  // a deferred sync is on its way
    std::unique_ptr<watcher::Watcher> watcher;
    runtime::Timer poll;      // while active, sends `Job::SourceChanged` every poll interval
    runtime::Timer deferred;  // sends `Job::SourceDue` once
    std::optional<std::chrono::steady_clock::time_point> last_check;  // of the last successful sync check
    std::optional<std::string> last_sync;  // local time of the last sync that collected
    std::optional<std::string> last_error;
};

// When a notes file was last seen: its modification time in milliseconds and its length.
struct FileStamp {
    std::int64_t mtime_ms = 0;
    std::int64_t size = 0;
    bool operator==(const FileStamp&) const = default;
};

// Why a notes file's last attempt failed. A failure of the file's own making (it is too large,
// too slow or not readable in its format) also holds the stamp of the file it was: reading it
// again only repeats the failure, so it waits for the file to change.
struct FailedNote {
    std::string reason;
    std::optional<FileStamp> own_fault_at;
};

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
    // `set_dir`, and when the folder cannot be read, `hold_dir` on it.
    Status take_dir(const std::filesystem::path& folder);
    // Keeps `folder`, which cannot be read (`reason`), as the chosen notes folder: shown in the
    // status, logged when the reason is new, and tried again at each rescan.
    void hold_dir(const std::filesystem::path& folder, const std::string& reason, const error::Error& failure);
    // A rescan while the chosen folder is held: takes it up when it can be read again.
    Status retry_held_dir();
    Status full_scan();
    Status index_files(const std::vector<std::filesystem::path>& files);
    Status index_file(const std::filesystem::path& path);
    Status index_changed(const std::set<std::filesystem::path>& paths);
    Result<std::unique_ptr<watcher::Watcher>> watch_notes(const std::filesystem::path& folder);

    // The personal-data sources, each given its index in the source list.
    Status enable_source(std::size_t index);
    // The rest of enabling once the source is watched and polled: its check, then a sync of
    // every window.
    Status complete_enable(std::size_t index);
    Status disable_source(std::size_t index);
    // `all`: collect every window; otherwise only the changes since the stored cursor.
    Status sync_source(std::size_t index, bool all);
    Status source_changed(std::size_t index);
    // The source's watcher, or none when the connector watches nothing.
    Result<std::unique_ptr<watcher::Watcher>> watch_source(std::size_t index);
    // Stores a source's outcome: its error text, or no error on success.
    void record(std::size_t index, const Status& result);
    // The contacts lookup, loaded again when empty or older than ten minutes; each collect shares
    // it rather than copying it.
    std::shared_ptr<const people::People> people();

    // The embedding server stopped answering: notes indexing waits, and a timer asks for a
    // rescan once it answers again. Returns the notes side's result for the wait.
    error::Error wait_for_embeddings();
    // Whether notes indexing may go on: the server answers again (or never stopped).
    bool embeddings_back();
    // After a batch: the notes folder is polled while something of it is left to do.
    void schedule_notes_poll(const Status& notes_result);

private:
    Status wipe_documents();
    // Forgets the failures of `path` and of every file below it.
    void forget_failures_under(const std::string& path);
    // Whether `path` (stored as `name`) failed for its own content and has not changed since.
    bool unchanged_since_its_failure(const std::filesystem::path& path, const std::string& name) const;
    void rebuild_people();
    void handle_sources(const detail::Batch& batch);
    // Runs the connector's `collect` on a blocking thread and always puts the connector back.
    Result<std::vector<connectors::Group>> collect(std::size_t index, std::optional<std::int64_t> since);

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
    // The chosen folder while it cannot be read (see `hold_dir`), and the reason last logged.
    std::optional<std::filesystem::path> held_dir_;
    std::string held_reason_;
    bool notes_pending_ = false;  // some notes work failed since the last whole scan that did not
    runtime::Timer notes_poll_;   // while active, sends `Job::Rescan` every poll interval
    bool embeddings_offline_ = false;
    runtime::Timer embed_wait_;  // while offline, sends `Job::Rescan` once the server answers
    // Notes path → why its last attempt failed; published as `IndexStatus::failed_files`.
    std::map<std::string, FailedNote> failed_files_;
    // Set by `index_file` when the file it was given failed for its own content.
    std::optional<FileStamp> own_fault_at_;
    std::vector<Source> sources_;
    std::optional<std::pair<std::chrono::steady_clock::time_point, std::shared_ptr<const people::People>>> people_;
};

}  // namespace indexer
