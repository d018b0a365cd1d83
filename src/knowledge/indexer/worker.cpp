// The indexer thread: spawning it, its batch loop, and the status it publishes.
#include <exception>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

#include "db/sql.hpp"
#include "logging.hpp"
#include "graph/people.hpp"
#include "indexer/internal.hpp"
#include "llm.hpp"
#include "platform/thread.hpp"
#include "platform/watcher.hpp"

namespace indexer {

namespace detail {

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = logging::get("vantel_lib::indexer");
    return logger;
}

}  // namespace detail

using detail::log;

// ---- Handle ----

IndexerHandle::IndexerHandle(std::shared_ptr<QueueSender> sender, std::shared_ptr<SharedStatus> status)
    : sender_(std::move(sender)), status_(std::move(status)) {}

Status IndexerHandle::send(Job job) const {
    if (!sender_->queue->send(std::move(job))) return error::Error::other("indexer thread has stopped");
    return {};
}

IndexStatus IndexerHandle::status() const {
    std::shared_lock lock(status_->mu);
    return status_->value;
}

bool IndexerHandle::shutdown(std::chrono::milliseconds deadline) const {
    sender_->queue->close();
    std::unique_lock lock(status_->ended_mu);
    return status_->ended_cv.wait_for(lock, deadline, [&] { return status_->ended; });
}

// ---- Worker ----

Worker::Worker(db::Connection conn, std::shared_ptr<SharedStatus> status, std::shared_ptr<JobQueue> queue,
               StatusCallback on_status, std::shared_ptr<llm::LlmClient> llm, IndexerConfig config,
               runtime::Runtime& runtime)
    : conn_(std::move(conn)),
      status_(std::move(status)),
      queue_(std::move(queue)),
      on_status_(std::move(on_status)),
      llm_(std::move(llm)),
      config_(std::move(config)),
      runtime_(runtime),
      extractor_(config_.textutil ? *config_.textutil : extract::default_textutil(),
                 config_.pdf_reader ? *config_.pdf_reader : extract::default_pdf_reader()) {
    sources_.reserve(config_.connectors.size());
    for (auto& connector : config_.connectors) {
        if (!connector) continue;
        Source source;
        source.id = connector->id();
        source.name = connector->name();
        source.connector = std::move(connector);
        sources_.push_back(std::move(source));
    }
    config_.connectors.clear();
}

// Out of line: the watcher is an incomplete type in the header.
Worker::~Worker() = default;

void Worker::run() {
    Status started;
    std::optional<std::string> folder = config_.notes_dir_override;
    if (!folder) {
        // A failure to read the stored folder counts as no folder.
        if (auto stored = db::get_meta(conn_, "notes_dir"); stored && *stored) folder = **stored;
    }
    // A chosen folder that cannot be read now (a disk not mounted yet, a permission) stays the
    // chosen one and is taken up when it can be read.
    if (folder) started = take_dir(*folder);
    rebuild_people();
    finish(started);
    schedule_notes_poll(started);

    const detail::Debounce debounce{config_.debounce_quiet, config_.debounce_max, config_.queue_poll};
    while (auto job = queue_->recv()) {
        auto jobs = detail::collect_batch(*queue_, std::move(*job), debounce);
        try {
            handle(detail::merge(std::move(jobs)));
        } catch (const std::exception& e) {
            // A stray exception costs this batch (its barriers see a broken promise), not the thread.
            log()->error("batch failed: {}", e.what());
        } catch (...) {
            log()->error("batch failed: unknown exception");
        }
    }
}

void Worker::handle(detail::Batch batch) {
    const auto work = detail::notes_work(batch);
    const Status notes = [&]() -> Status {
        if (work.wipe) QL_TRY(wipe_documents());
        if (work.set_dir) return set_dir(*work.set_dir);
        if (work.full_scan && !notes_dir_ && held_dir_) return retry_held_dir();
        if (work.full_scan) return full_scan();
        if (work.changed_paths) return index_changed(batch.paths);
        return {};
    }();
    handle_sources(batch);
    rebuild_people();
    finish(notes);
    schedule_notes_poll(notes);
    for (auto& barrier : batch.barriers) {
        try {
            barrier.set_value();
        } catch (const std::future_error&) {
            // Nobody waits any more: nothing to tell.
        }
    }
}

Status Worker::wipe_documents() {
    // One transaction, so a failure cannot leave chunks whose vectors are gone.
    auto done = db::detail::exec(conn_, "BEGIN IMMEDIATE; DELETE FROM vec_chunks; DELETE FROM documents; COMMIT;");
    if (!done) {
        (void)db::detail::exec(conn_, "ROLLBACK");
        return done;
    }
    // Every file is read again, those that failed for their content too, and fails again if it
    // still cannot be read.
    failed_files_.clear();
    return {};
}

void Worker::rebuild_people() {
    if (auto rebuilt = graph::rebuild_people(conn_); !rebuilt) {
        log()->warn("people: {}", rebuilt.error().display());
    }
}

void Worker::finish(const Status& notes_result) {
    const auto notes = db::stats(conn_, "notes").value_or(db::SourceStats{});
    std::vector<SourceStatus> sources;
    sources.reserve(sources_.size());
    for (const auto& s : sources_) {
        const auto counts = db::stats(conn_, s.id).value_or(db::SourceStats{});
        sources.push_back({s.id, s.name, s.enabled, counts.chunks, s.last_sync, s.last_error});
    }
    const SourceStatus* whatsapp = nullptr;
    for (const auto& s : sources) {
        if (s.id == "whatsapp") {
            whatsapp = &s;
            break;
        }
    }
    IndexStatus copy;
    {
        std::unique_lock lock(status_->mu);
        auto& st = status_->value;
        st.state = IndexState::Idle;
        st.current_file.reset();
        st.docs = notes.documents;
        st.chunks = notes.chunks;
        st.whatsapp_enabled = whatsapp ? whatsapp->enabled : false;
        st.whatsapp_chunks = whatsapp ? whatsapp->chunks : 0;
        st.whatsapp_last_sync = whatsapp ? whatsapp->last_sync : std::nullopt;
        st.sources = std::move(sources);
        st.last_error = notes_result ? std::nullopt : std::optional<std::string>(notes_result.error().display());
        // A batch without notes work (a source's poll) must not hide why the notes still wait.
        if (notes_result && embeddings_offline_) st.last_error = std::string(kEmbeddingOffline);
        st.failed_files.clear();
        for (const auto& [path, failed] : failed_files_) st.failed_files.push_back({path, failed.reason});
        copy = st;
    }
    if (on_status_) on_status_(copy);
}

void Worker::update(const std::function<void(IndexStatus&)>& change) {
    IndexStatus copy;
    {
        std::unique_lock lock(status_->mu);
        change(status_->value);
        copy = status_->value;
    }
    if (on_status_) on_status_(copy);
}

// ---- Spawning ----

namespace {

void thread_main(db::Connection conn, std::shared_ptr<SharedStatus> status, std::shared_ptr<JobQueue> queue,
                 StatusCallback on_status, std::shared_ptr<llm::LlmClient> llm, IndexerConfig config) {
    thread::set_current_thread_name("vantel-indexer");
    thread::set_current_thread_qos(thread::Qos::Utility);
    try {
        std::unique_ptr<runtime::Runtime> rt;
        try {
            rt = runtime::Runtime::single_threaded("vantel-indexer", 1);
        } catch (const std::exception& e) {
            log()->error("indexer runtime: {}", e.what());
        }
        if (rt) {
            // The worker (its watcher and its connection) goes before the runtime it borrows.
            Worker worker(std::move(conn), status, queue, std::move(on_status), std::move(llm), std::move(config),
                          *rt);
            worker.run();
        }
    } catch (const std::exception& e) {
        log()->error("indexer thread ended: {}", e.what());
    } catch (...) {
        log()->error("indexer thread ended: unknown exception");
    }
    status->mark_ended();
}

}  // namespace

Result<IndexerHandle> spawn(const std::filesystem::path& store_path, std::shared_ptr<llm::LlmClient> llm,
                            StatusCallback on_status, IndexerConfig config) {
    auto queue = std::make_shared<JobQueue>();
    auto status = std::make_shared<SharedStatus>();
    status->queue = queue;
    auto conn = db::open(store_path);
    if (!conn) return conn.take_error();
    try {
        std::thread(thread_main, std::move(*conn), status, queue, std::move(on_status), std::move(llm),
                    std::move(config))
            .detach();
    } catch (const std::system_error& e) {
        return error::IoFailure{e.code(), e.what()};
    }
    return IndexerHandle(std::make_shared<QueueSender>(std::move(queue)), std::move(status));
}

}  // namespace indexer
