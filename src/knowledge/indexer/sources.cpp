// The personal-data sources: switching them on and off, noticing their changes (watcher, poll,
// deferred sync) and syncing their conversation windows into the store.
#include <algorithm>
#include <exception>
#include <span>
#include <unordered_set>
#include <utility>

#include <spdlog/spdlog.h>

#include "clocks.hpp"
#include "hash.hpp"
#include "indexer/internal.hpp"
#include "llm.hpp"
#include "platform/watcher.hpp"
#include "timefmt.hpp"

namespace fs = std::filesystem;

namespace indexer {
namespace {

using detail::log;

constexpr std::size_t kEmbedBatch = 32;
// A contacts lookup older than this is read again.
constexpr auto kPeopleMaxAge = std::chrono::seconds(600);

std::string enabled_key(const Source& s) { return s.id + "_enabled"; }
std::string cursor_key(const Source& s) { return s.id + "_last_pk"; }

// "{digits}ms" below a second, else seconds with two decimals.
std::string elapsed_text(std::chrono::steady_clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms < 1000) return std::to_string(ms) + "ms";
    return fmt::format("{:.2f}s", double(ms) / 1000.0);
}

std::chrono::milliseconds at_least_1ms(std::chrono::steady_clock::duration d) {
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(d), std::chrono::milliseconds(1));
}

// The operations a connector runs on the indexer thread are not ours: an exception they throw
// becomes that source's failure instead of costing the whole batch.
template <class F>
Status guarded(F&& fn) {
    try {
        return fn();
    } catch (const std::exception& e) {
        return error::Error::other(e.what());
    } catch (...) {
        return error::Error::other("unknown failure");
    }
}

}  // namespace

void Worker::handle_sources(const detail::Batch& batch) {
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        auto& s = sources_[i];
        if (batch.due.count(s.id) != 0) s.pending = false;
        std::optional<bool> wish;
        for (const auto& [id, on] : batch.wishes) {
            if (id == s.id) wish = on;
        }
        if (wish && !*wish) {
            if (s.enabled) record(i, guarded([&] { return disable_source(i); }));
            continue;
        }
        // Switching on a source that holds an error runs the whole enable path again.
        if (wish && (!s.enabled || s.last_error)) {
            record(i, guarded([&] { return enable_source(i); }));
            continue;
        }
        if (!s.enabled) continue;
        const bool touched = batch.reindex || batch.due.count(s.id) != 0 || batch.changed.count(s.id) != 0;
        if (s.enabling && touched) {
            // An enabling that failed part-way (a locked or replaced database, access granted a
            // minute later) is tried again at each poll or change until it completes.
            record(i, guarded([&] { return complete_enable(i); }));
        } else if (batch.reindex) {
            record(i, guarded([&] { return sync_source(i, true); }));
        } else if (batch.due.count(s.id) != 0) {
            record(i, guarded([&] { return sync_source(i, false); }));
        } else if (batch.changed.count(s.id) != 0) {
            record(i, guarded([&] { return source_changed(i); }));
        }
    }
}

void Worker::record(std::size_t index, const Status& result) {
    auto& s = sources_[index];
    if (result) {
        s.last_error.reset();
        return;
    }
    auto error = result.error().display();
    // A source that stays unreadable is tried at every poll; its failure is told once.
    if (s.last_error == error) {
        log()->debug("{}: {}", s.id, error);
        return;
    }
    s.last_error = std::move(error);
    log()->warn("{}: {}", s.id, *s.last_error);
}

Status Worker::enable_source(std::size_t index) {
    auto& s = sources_[index];
    QL_TRY(db::set_meta(conn_, enabled_key(s), "1"));
    s.enabled = true;
    s.enabling = true;
    // Watched and polled before the first check: a check that fails now may pass in a minute.
    auto watch = watch_source(index);
    if (watch) {
        s.watcher = std::move(*watch);
    } else {
        log()->warn("watch {}: {}", s.id, watch.error().display());
        s.watcher.reset();
    }
    if (!s.poll.active()) {
        auto queue = queue_;
        s.poll = runtime_.every(config_.poll_interval, [queue, id = s.id] {
            // A failed send means the indexer has stopped; the worker's end cancels this timer.
            (void)queue->send(Job::SourceChanged{id});
        });
    }
    return complete_enable(index);
}

Status Worker::complete_enable(std::size_t index) {
    auto& s = sources_[index];
    QL_TRY(s.connector->check());
    QL_TRY(sync_source(index, true));
    s.enabling = false;
    return {};
}

Status Worker::disable_source(std::size_t index) {
    auto& s = sources_[index];
    s.enabled = false;
    s.enabling = false;
    s.watcher.reset();
    s.last_error.reset();
    s.last_sync.reset();
    s.poll.cancel();
    QL_TRY(db::set_meta(conn_, enabled_key(s), "0"));
    QL_TRY(db::set_meta(conn_, cursor_key(s), "0"));
    auto removed = db::delete_docs(conn_, db::DeleteFilter::Source, s.id);
    if (!removed) return removed.take_error();
    log()->info("{} disconnected; removed {} windows from the index", s.id, *removed);
    return {};
}

Result<std::unique_ptr<watcher::Watcher>> Worker::watch_source(std::size_t index) {
    const auto& s = sources_[index];
    const auto watched = s.connector->watch();
    if (!watched) return std::unique_ptr<watcher::Watcher>{};
    std::error_code ec;
    const auto folder = fs::canonical(watched->folder, ec);
    if (ec) return error::IoFailure::from(ec);
    auto queue = queue_;
    return watcher::watch_prefix(folder, watched->prefix, [queue, id = s.id, prefix = watched->prefix](watcher::Batch batch) {
        // Failed sends mean the indexer has stopped: nobody is left to tell.
        if (batch.rescan) {
            (void)queue->send(Job::SourceChanged{id});
            return;
        }
        const bool matches = std::any_of(batch.paths.begin(), batch.paths.end(), [&](const fs::path& p) {
            return p.filename().native().rfind(prefix, 0) == 0;
        });
        if (matches) (void)queue->send(Job::SourceChanged{id});
    });
}

Status Worker::source_changed(std::size_t index) {
    auto& s = sources_[index];
    const auto now = clocks::get().steady_now();
    if (!s.last_check || now - *s.last_check >= config_.min_sync_interval) return sync_source(index, false);
    if (!s.pending) {
        s.pending = true;
        auto queue = queue_;
        const auto rest = at_least_1ms(config_.min_sync_interval - (now - *s.last_check));
        s.deferred = runtime_.after(rest, [queue, id = s.id] { (void)queue->send(Job::SourceDue{id}); });
    }
    return {};
}

std::shared_ptr<const people::People> Worker::people() {
    const auto now = clocks::get().steady_now();
    if (people_) {
        const auto& [loaded, lookup] = *people_;
        const bool filled = lookup->phone_count() + lookup->email_count() > 0;
        if (filled && now - loaded <= kPeopleMaxAge) return lookup;
    }
    // The old lookup goes first, so two are never held at once by the worker.
    people_.reset();
    people_.emplace(now, std::make_shared<const people::People>(people::People::load()));
    return people_->second;
}

Result<std::vector<connectors::Group>> Worker::collect(std::size_t index, std::optional<std::int64_t> since) {
    using Groups = Result<std::vector<connectors::Group>>;
    auto& s = sources_[index];
    std::shared_ptr<const people::People> lookup = people();
    // Both sides hold the slot, so the connector comes back however the task ends, even when it
    // never ran; the placeholder only keeps the list whole meanwhile.
    auto slot = std::make_shared<std::unique_ptr<connectors::Connector>>(std::move(s.connector));
    s.connector = std::make_unique<Placeholder>(s.id, s.name);
    Groups groups = error::Error::other("collection did not run");
    try {
        auto task = runtime_.spawn_blocking([slot, since, lookup]() -> Groups {
            try {
                return (*slot)->collect(since, *lookup);
            } catch (const std::exception& e) {
                return error::Error::other(e.what());
            } catch (...) {
                return error::Error::other("collection failed");
            }
        });
        groups = task.get();
    } catch (const std::exception& e) {
        groups = error::Error::other(e.what());
    }
    s.connector = std::move(*slot);
    return groups;
}

Status Worker::sync_source(std::size_t index, bool all) {
    auto& clock = clocks::get();
    const auto started = clock.steady_now();
    auto& s = sources_[index];
    update([&](IndexStatus& st) {
        st.state = IndexState::Scanning;
        st.current_file = s.name;
    });

    auto cursor = s.connector->cursor();
    if (!cursor) return cursor.take_error();
    auto stored = db::get_meta(conn_, cursor_key(s));
    if (!stored) return stored.take_error();
    const std::int64_t stored_cursor = *stored ? detail::parse_cursor(**stored) : 0;
    const bool full = all || stored_cursor == 0;
    if (!full && stored_cursor == *cursor) {
        s.last_check = clock.steady_now();
        return {};
    }

    auto groups = collect(index, full ? std::nullopt : std::optional<std::int64_t>(stored_cursor));
    if (!groups) return groups.take_error();

    struct Pending {
        const connectors::Window* window;
        std::string digest;
    };
    std::vector<Pending> to_store;
    std::unordered_set<std::string> seen;
    for (const auto& group : *groups) {
        // A returned group is its whole conversation: windows it no longer lists are gone, in
        // either mode.
        std::unordered_set<std::string> ids;
        for (const auto& w : group.windows) ids.insert(w.id);
        auto under = db::paths_under(conn_, group.key);
        if (!under) return under.take_error();
        for (const auto& path : *under) {
            if (ids.count(path) == 0) QL_TRY(db::delete_docs(conn_, db::DeleteFilter::PathAndUnder, path));
        }
        for (const auto& w : group.windows) {
            auto digest = hash::blake3_hex(w.title + "\n" + w.text);
            if (full) seen.insert(w.id);
            auto fp = db::fingerprint(conn_, w.id);
            if (!fp) return fp.take_error();
            if (*fp && (*fp)->hash == digest) continue;
            to_store.push_back({&w, std::move(digest)});
        }
    }
    if (full) {
        auto paths = db::all_paths(conn_, s.id);
        if (!paths) return paths.take_error();
        for (const auto& path : *paths) {
            if (seen.count(path) == 0) QL_TRY(db::delete_docs(conn_, db::DeleteFilter::PathAndUnder, path));
        }
    }

    const auto total = to_store.size();
    update([&](IndexStatus& st) {
        st.state = IndexState::Indexing;
        st.progress_done = 0;
        st.progress_total = total;
    });
    for (std::size_t start = 0, b = 0; start < total; start += kEmbedBatch, ++b) {
        const auto end = std::min(total, start + kEmbedBatch);
        std::vector<chunker::Chunk> chunks;
        chunks.reserve(end - start);
        for (auto k = start; k < end; ++k) chunks.push_back({to_store[k].window->title, to_store[k].window->text});
        auto vectors = llm_->embed(embed_inputs(chunks));
        if (!vectors) return vectors.take_error();
        // Pairing a short reply in order could put a vector on the wrong window, and completing
        // the sync would store the cursor past windows that were never stored.
        if (vectors->size() != chunks.size()) {
            return error::Error::other("embedding server returned " + std::to_string(vectors->size()) +
                                       " vectors for " + std::to_string(chunks.size()) + " windows");
        }
        for (auto k = start; k < end; ++k) {
            const auto& w = *to_store[k].window;
            const db::DocumentRow doc{w.id, s.id, w.title, to_store[k].digest, w.ts, std::int64_t(w.count)};
            const db::Chunk chunk{w.title, w.text};
            QL_TRY(db::replace_document(conn_, doc, std::span<const db::Chunk>(&chunk, 1),
                                        std::span<const std::vector<float>>(&(*vectors)[k - start], 1)));
        }
        update([&](IndexStatus& st) { st.progress_done = std::min((b + 1) * kEmbedBatch, total); });
    }

    QL_TRY(db::set_meta(conn_, cursor_key(s), std::to_string(*cursor)));
    s.last_check = clock.steady_now();
    s.last_sync = timefmt::format(clock.now_s(), "%Y-%m-%d %H:%M");
    log()->info("{} sync ({}): embedded {} windows in {}", s.id, full ? "full" : "incremental", total,
                elapsed_text(clock.steady_now() - started));
    return {};
}

}  // namespace indexer
