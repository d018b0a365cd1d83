// The indexer: one long-lived thread that keeps the store in step with the notes folder and
// with every enabled personal-data source. It is the only writer of documents, chunks and vectors. Work reaches it as jobs on an unbounded
// queue; the thread gathers them into batches, handles each batch, and publishes its progress
// through a shared status.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "chunker.hpp"
#include "connectors.hpp"
#include "error.hpp"

namespace llm {
class LlmClient;
}  // namespace llm

namespace indexer {

// One queued request.
struct Job {
    // Paths the notes-folder watcher saw change.
    struct FilesChanged {
        std::vector<std::filesystem::path> paths;
    };
    // The watcher lost events: compare the whole folder again.
    struct Rescan {};
    // The user chose a notes folder.
    struct SetNotesDir {
        std::filesystem::path folder;
    };
    // Drop every stored document and index again.
    struct Reindex {};
    // The user switched a personal-data source on or off (also sent at start for each source
    // that is to be on).
    struct SetSourceEnabled {
        std::string id;
        bool enabled = false;
    };
    // A source's watcher or poll noticed that the source may have changed.
    struct SourceChanged {
        std::string id;
    };
    // A source's deferred sync is due.
    struct SourceDue {
        std::string id;
    };
    // Answered after the batch that holds it has finished; ends any debounce wait at once.
    struct Barrier {
        std::promise<void> done;
    };

    using Kind = std::variant<FilesChanged, Rescan, SetNotesDir, Reindex, SetSourceEnabled, SourceChanged, SourceDue,
                              Barrier>;

    Job(FilesChanged j) : kind(std::move(j)) {}  // NOLINT: implicit by design
    Job(Rescan j) : kind(j) {}                   // NOLINT
    Job(SetNotesDir j) : kind(std::move(j)) {}   // NOLINT
    Job(Reindex j) : kind(j) {}                  // NOLINT
    Job(SetSourceEnabled j) : kind(std::move(j)) {}  // NOLINT
    Job(SourceChanged j) : kind(std::move(j)) {}     // NOLINT
    Job(SourceDue j) : kind(std::move(j)) {}         // NOLINT
    Job(Barrier j) : kind(std::move(j)) {}       // NOLINT

    Kind kind;
};

enum class IndexState { Idle, Scanning, Indexing };

// "idle", "scanning" or "indexing".
const char* state_text(IndexState state);

// One personal-data source as the status shows it.
struct SourceStatus {
    std::string id;
    std::string name;
    bool enabled = false;
    std::int64_t chunks = 0;
    std::optional<std::string> last_sync;  // local time, "%Y-%m-%d %H:%M"
    std::optional<std::string> error;
    bool operator==(const SourceStatus&) const = default;
};

// A notes file the indexer could not read, with the sentence it logged for it.
struct FailedFile {
    std::string path;
    std::string reason;
    bool operator==(const FailedFile&) const = default;
};

struct IndexStatus {
    std::optional<std::string> notes_dir;
    IndexState state = IndexState::Idle;
    std::int64_t docs = 0;
    std::int64_t chunks = 0;
    std::vector<SourceStatus> sources;
    bool whatsapp_enabled = false;
    std::int64_t whatsapp_chunks = 0;
    std::optional<std::string> whatsapp_last_sync;
    std::uint64_t progress_done = 0;
    std::uint64_t progress_total = 0;
    std::optional<std::string> current_file;
    std::optional<std::string> last_error;
    // Why the chosen notes folder cannot be read ("No such file or directory", "Permission
    // denied", "is not a folder"); `notes_dir` then holds the folder as chosen, and the indexer
    // takes it up again once it can be read.
    std::optional<std::string> notes_dir_error;
    // The embedding server does not answer: notes indexing waits for it.
    bool embedding_offline = false;
    // Every notes file whose last attempt failed, by path; a file leaves the list once it is
    // read, removed, or no longer in the notes folder. Unlike `last_error`, the list outlives
    // the batch that found the failure.
    std::vector<FailedFile> failed_files;
    bool operator==(const IndexStatus&) const = default;
};

// The notes side's result while the embedding server does not answer.
inline constexpr std::string_view kEmbeddingOffline =
    "Embedding model offline. Indexing goes on when it answers again.";

// {"id", "name", "enabled", "chunks", "lastSync", "error"}.
nlohmann::ordered_json to_json(const SourceStatus& s);
// {"notesDir", "state", "docs", "chunks", "sources", "whatsappEnabled", "whatsappChunks",
// "whatsappLastSync", "progressDone", "progressTotal", "currentFile", "lastError",
// "notesDirError", "embeddingOffline", "failedFiles" (each {"path", "reason"})}: the shape of the
// "index-status" event and of the "index_status" command.
nlohmann::ordered_json to_json(const IndexStatus& s);

// Receives a copy of the status after every change, on the indexer thread, with no lock held;
// it must not block for long.
using StatusCallback = std::function<void(const IndexStatus&)>;

// Move-only (it owns the connectors).
struct IndexerConfig {
    // The personal-data sources, in the order the status lists them; the indexer owns them and
    // calls them from its own thread (and `collect` from a blocking thread), one call at a time.
    // Every source starts disabled: `Job::SetSourceEnabled` switches it on.
    std::vector<std::unique_ptr<connectors::Connector>> connectors;
    // A source is synced through change events at most once per this interval; later changes
    // within it are folded into one deferred sync.
    std::chrono::milliseconds min_sync_interval{60'000};
    // Every enabled source is asked for changes this often, in case its watcher misses them;
    // the notes folder is scanned again this often while some of it could not be indexed or
    // the chosen folder cannot be read.
    std::chrono::milliseconds poll_interval{120'000};
    // How often the embedding server is asked whether it answers again, while notes indexing
    // waits for it.
    std::chrono::milliseconds embed_retry{5'000};
    // From VANTEL_NOTES_DIR: used instead of the stored "notes_dir" at start.
    std::optional<std::string> notes_dir_override;
    // A batch that begins with changed files waits for this much quiet after its newest job…
    std::chrono::milliseconds debounce_quiet{1500};
    // …and never longer than this after its first.
    std::chrono::milliseconds debounce_max{10'000};
    // How often a debounce wait looks at the queue (the clock seam sleeps in steps).
    std::chrono::milliseconds queue_poll{10};
    // The word-processor converter; unset: `extract::default_textutil()`.
    std::optional<std::filesystem::path> textutil;
    // The PDF reader; unset: `extract::default_pdf_reader()`.
    std::optional<std::filesystem::path> pdf_reader;
};

struct SharedStatus;
struct QueueSender;

// The application's side of the indexer: the queue's sender and the shared status. Copies share
// both. Thread-safe.
class IndexerHandle {
public:
    IndexerHandle(std::shared_ptr<QueueSender> sender, std::shared_ptr<SharedStatus> status);

    // Queues `job` without blocking. Fails with `Other` "indexer thread has stopped" once the
    // thread has ended (or `shutdown` ran).
    Status send(Job job) const;
    // A copy of the status, taken under the read lock.
    IndexStatus status() const;
    // Closes the queue (later sends fail), lets the thread finish the batch in hand and the jobs
    // already queued, and waits up to `deadline` for it to end. True when it ended. Idempotent;
    // the program never calls it (its indexer lives as long as the process), tests and tools do.
    bool shutdown(std::chrono::milliseconds deadline) const;

private:
    // The last copy to go closes the queue, which ends the thread once the queue is drained.
    std::shared_ptr<QueueSender> sender_;
    std::shared_ptr<SharedStatus> status_;
};

// Opens the indexer's own store connection at `store_path` (its failure is returned and nothing
// starts), then starts the detached thread "vantel-indexer" (`Io` when it cannot be started).
Result<IndexerHandle> spawn(const std::filesystem::path& store_path, std::shared_ptr<llm::LlmClient> llm,
                            StatusCallback on_status, IndexerConfig config);

// The indexable files under `folder`, in the walk's order. Symbolic links are neither followed
// nor listed; below `folder`, entries whose names begin with "." and folders named
// "node_modules" are skipped; unreadable entries are ignored. Blocking.
std::vector<std::filesystem::path> walk_markdown(const std::filesystem::path& folder);

// True when `path` does not lie under `folder` (by components), or when a component of it below
// `folder` begins with ".". Pure.
bool is_hidden(const std::filesystem::path& path, const std::filesystem::path& folder);

// The texts embedded for `chunks`: "search_document: " + heading + "\n\n" + content. Pure.
std::vector<std::string> embed_inputs(const std::vector<chunker::Chunk>& chunks);

}  // namespace indexer
