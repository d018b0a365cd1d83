// Gathering jobs into batches, and merging a batch into the work it asks for.
#include <algorithm>
#include <charconv>
#include <type_traits>
#include <utility>

#include "clocks.hpp"
#include "indexer/internal.hpp"

namespace indexer::detail {

// Jobs that change what the batch means end the debounce wait, so they are handled without waiting
// out the quiet period: a new notes folder, a reindex, a source switched on or off, or a barrier.
bool ends_wait(const Job& job) {
    return std::holds_alternative<Job::SetNotesDir>(job.kind) || std::holds_alternative<Job::Reindex>(job.kind) ||
           std::holds_alternative<Job::SetSourceEnabled>(job.kind) || std::holds_alternative<Job::Barrier>(job.kind);
}

// Only a file or source change waits. It keeps taking jobs until the queue stays quiet for
// `debounce.quiet`, until `debounce.max` has passed since the start, or until a job that ends the
// wait arrives. Whatever is already queued is then drained without waiting.
std::vector<Job> collect_batch(JobQueue& queue, Job first, const Debounce& debounce) {
    std::vector<Job> jobs;
    const bool debounced =
        std::holds_alternative<Job::FilesChanged>(first.kind) || std::holds_alternative<Job::SourceChanged>(first.kind);
    jobs.push_back(std::move(first));
    if (debounced) {
        auto& clock = clocks::get();
        const auto deadline = clock.steady_now() + debounce.max;
        for (;;) {
            const auto now = clock.steady_now();
            // Example: with quiet at 200ms and max at 2s, a job every 100ms keeps pushing `until`
            // forward, but never past start plus 2s, where `until <= now` ends the loop.
            const auto until = std::min(deadline, now + debounce.quiet);
            if (until <= now) break;
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
            // Rounding down could spin on a sub-millisecond rest; one more millisecond is harmless.
            clock.sleep_for(std::max(wait, std::chrono::milliseconds(1)),
                            [&] { return queue.size() > 0 || queue.closed(); }, debounce.poll);
            auto job = queue.try_recv();
            if (!job) break;  // quiet for long enough, past the deadline, or closed
            const bool stop = ends_wait(*job);
            jobs.push_back(std::move(*job));
            if (stop) break;
        }
    }
    while (auto job = queue.try_recv()) jobs.push_back(std::move(*job));
    return jobs;
}

// Folds the jobs in order into one Batch. Paths, changed sources and due sources are sets, so
// repeats collapse. A later SetNotesDir replaces an earlier folder. Wishes and barriers keep every
// entry in order, so the last wish for a source is the one handle_sources applies.
Batch merge(std::vector<Job> jobs) {
    Batch batch;
    for (auto& job : jobs) {
        std::visit(
            [&](auto& j) {
                using T = std::decay_t<decltype(j)>;
                if constexpr (std::is_same_v<T, Job::FilesChanged>) {
                    batch.paths.insert(j.paths.begin(), j.paths.end());
                } else if constexpr (std::is_same_v<T, Job::Rescan>) {
                    batch.rescan = true;
                } else if constexpr (std::is_same_v<T, Job::SetNotesDir>) {
                    batch.new_folder = std::move(j.folder);
                } else if constexpr (std::is_same_v<T, Job::Reindex>) {
                    batch.reindex = true;
                } else if constexpr (std::is_same_v<T, Job::SetSourceEnabled>) {
                    batch.wishes.emplace_back(std::move(j.id), j.enabled);
                } else if constexpr (std::is_same_v<T, Job::SourceChanged>) {
                    batch.changed.insert(std::move(j.id));
                } else if constexpr (std::is_same_v<T, Job::SourceDue>) {
                    batch.due.insert(std::move(j.id));
                } else if constexpr (std::is_same_v<T, Job::Barrier>) {
                    batch.barriers.push_back(std::move(j.done));
                }
            },
            job.kind);
    }
    return batch;
}

NotesWork notes_work(const Batch& batch) {
    NotesWork work;
    // Wipe follows reindex in every branch, so a reindex that comes with a new folder still wipes.
    work.wipe = batch.reindex;
    if (batch.new_folder) {
        work.set_dir = batch.new_folder;  // it scans the new folder itself
    } else if (batch.rescan || batch.reindex) {
        work.full_scan = true;
    } else {
        // Only a flag: the paths themselves stay in the batch.
        work.changed_paths = !batch.paths.empty();
    }
    return work;
}

// Returns 0 when the text is empty, is not a whole decimal integer (as "12x" or " 12"), or is out
// of range. sync_source treats a stored 0 as a full sync.
std::int64_t parse_cursor(std::string_view text) {
    std::int64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end) return 0;
    return value;
}

}  // namespace indexer::detail
