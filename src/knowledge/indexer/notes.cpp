// The notes folder: choosing it, walking it, indexing its files and following its changes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <unordered_set>
#include <utility>

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include "db/sql.hpp"
#include "hash.hpp"
#include "indexer/internal.hpp"
#include "llm.hpp"
#include "platform/http.hpp"
#include "platform/watcher.hpp"
#include "unicode.hpp"

namespace fs = std::filesystem;

namespace indexer {
namespace {

using detail::log;

constexpr std::size_t kEmbedBatch = 32;

// `bytes` with each byte of an invalid UTF-8 sequence as "\xHH" (upper-case hexadecimal) and each
// backslash doubled: readable, and different for different bytes.
std::string escape_invalid_utf8(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() + 8);
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t start = i;
        // The longest well-formed character at `start`, if there is one.
        std::size_t end = start + 1;
        while (end <= bytes.size() && end - start <= 4 && !unicode::is_valid_utf8(bytes.substr(start, end - start))) {
            ++end;
        }
        if (end <= bytes.size() && end - start <= 4) {
            if (bytes[start] == '\\') out += '\\';
            out.append(bytes.substr(start, end - start));
            i = end;
            continue;
        }
        const auto byte = static_cast<unsigned char>(bytes[start]);
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
        i = start + 1;
    }
    return out;
}

// The stored key and displayed name of a path: its text as it is when it is valid UTF-8, as
// stores in use hold it. A component that is not valid UTF-8 is written as "./" followed by the
// component with its stray bytes as "\xHH" and its backslashes doubled: readable, different for
// names that differ only in such bytes, and never the key of a valid path, since no path the
// indexer is given holds a "." component. Each component is written on its own, so a folder's
// key stays the start of the keys below it.
std::string path_text(const fs::path& p) {
    const std::string& bytes = p.native();
    if (unicode::is_valid_utf8(bytes)) return bytes;
    std::string out;
    out.reserve(bytes.size() + 16);
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = bytes.find('/', start);
        const std::string_view part =
            std::string_view(bytes).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (unicode::is_valid_utf8(part)) {
            out.append(part);
        } else {
            out += "./";
            out += escape_invalid_utf8(part);
        }
        if (slash == std::string::npos) break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

// Whether `path` is `folder` or lies below it, component by component.
bool under(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

// Whether what `path` names, with every link resolved, lies inside the notes folder: a link in
// the middle of a path must not carry a read outside it.
bool resolves_inside(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    const auto real = fs::canonical(path, ec);
    return !ec && under(real, folder);
}

FileStamp info_of(const struct stat& st) {
    const std::int64_t ms = std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    return {ms < 0 ? 0 : ms, std::int64_t(st.st_size)};
}

error::Error errno_failure() { return error::IoFailure::from_errno(errno); }

// The regular file at `path`, never through a final symbolic link: the whole of it, or one byte
// more than extraction accepts.
Result<std::string> read_regular(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno_failure();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = S_ISREG(st.st_mode) ? errno : EINVAL;
        ::close(fd);
        return error::IoFailure::from_errno(err);
    }
    // One byte past the largest file indexed is enough for extraction to refuse it; reading a
    // larger file whole would only cost its size in memory.
    constexpr std::size_t kMaxRead = extract::kMaxFileBytes + 1;
    std::string bytes;
    bytes.reserve(std::min(std::size_t(st.st_size), kMaxRead));
    char buf[1 << 16];
    while (bytes.size() < kMaxRead) {
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxRead - bytes.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return error::IoFailure::from_errno(err);
        }
        if (n == 0) break;
        bytes.append(buf, std::size_t(n));
    }
    ::close(fd);
    return bytes;
}

// Runs `work` inside one write transaction, rolled back when it fails.
Status in_transaction(db::Connection& conn, const std::function<Status()>& work) {
    QL_TRY(db::detail::exec(conn, "BEGIN IMMEDIATE"));
    auto done = work();
    if (done) done = db::detail::exec(conn, "COMMIT");
    if (!done) (void)db::detail::exec(conn, "ROLLBACK");
    return done;
}

// No connection to the embedding server could be made, or it stopped answering: it is not
// there (any more), or not usable until it answers its health check again.
bool server_gone(const error::Error& e) {
    return (e.http() != nullptr && e.http()->connection_refused) || http::bound_of(e) == http::Bound::Time;
}

// A transfer cut off before any reply, as when the server is killed in the middle of a request:
// whether the server has gone is then told by a new connection.
bool cut_off(const error::Error& e) {
    const auto* http = e.http();
    if (http == nullptr || http->status != 0) return false;
    return http->curl_code == CURLE_GOT_NOTHING || http->curl_code == CURLE_SEND_ERROR ||
           http->curl_code == CURLE_RECV_ERROR;
}

// Why the resolved folder cannot be listed, or nothing: a folder the walk cannot open would
// scan as empty and look up to date.
std::optional<std::string> unlistable(const fs::path& canonical) {
    const int fd = ::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::error_code(errno, std::generic_category()).message();
    ::close(fd);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> detail::folder_problem(const fs::path& folder) {
    std::error_code ec;
    const auto canonical = fs::canonical(folder, ec);
    if (ec) return ec.message();
    if (!fs::is_directory(canonical, ec)) return std::string("is not a folder");
    return unlistable(canonical);
}

// ---- Pure parts ----

std::vector<std::string> embed_inputs(const std::vector<chunker::Chunk>& chunks) {
    std::vector<std::string> out;
    out.reserve(chunks.size());
    for (const auto& c : chunks) out.push_back("search_document: " + c.heading + "\n\n" + c.content);
    return out;
}

bool is_hidden(const fs::path& path, const fs::path& folder) {
    const auto p = path.lexically_normal();
    const auto f = folder.lexically_normal();
    if (!under(p, f)) return true;
    for (const auto& part : p.lexically_relative(f)) {
        const auto text = part.native();
        if (!text.empty() && text[0] == '.' && text != ".") return true;
    }
    return false;
}

std::vector<fs::path> walk_markdown(const fs::path& folder) {
    std::vector<fs::path> files;
    std::vector<fs::path> pending{folder};
    // Depth first, in the order the folders list their entries; an explicit stack, so a deep
    // tree cannot exhaust the thread's stack.
    while (!pending.empty()) {
        const auto dir = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
        if (ec) continue;
        std::vector<fs::path> subfolders;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const auto& entry = *it;
            const auto name = entry.path().filename().native();
            if (!name.empty() && (name[0] == '.' || name == "node_modules")) continue;
            std::error_code type_ec;
            const auto type = entry.symlink_status(type_ec).type();
            if (type_ec) continue;
            if (type == fs::file_type::directory) {
                subfolders.push_back(entry.path());
            } else if (type == fs::file_type::regular && extract::kind(entry.path())) {
                files.push_back(entry.path());
            }
        }
        // Reversed onto the stack, so subfolders are walked in listing order.
        for (auto s = subfolders.rbegin(); s != subfolders.rend(); ++s) pending.push_back(std::move(*s));
    }
    return files;
}

// ---- Worker ----

Status Worker::set_dir(const fs::path& folder) {
    std::error_code ec;
    const auto canonical = fs::canonical(folder, ec);
    if (ec) return error::Error::other("notes folder " + path_text(folder) + ": " + ec.message());
    if (!fs::is_directory(canonical, ec)) return error::Error::other(path_text(canonical) + " is not a folder");
    if (auto why = unlistable(canonical)) return error::Error::other("notes folder " + path_text(folder) + ": " + *why);
    const auto text = path_text(canonical);

    auto stored = db::get_meta(conn_, "notes_dir");
    if (!stored) return stored.take_error();
    const bool same = *stored && **stored == text;

    // The new watcher comes first: when it cannot start, nothing has changed.
    auto watch = watch_notes(canonical);
    if (!watch) return watch.take_error();
    if (!same) {
        auto switched = in_transaction(conn_, [&]() -> Status {
            QL_TRY(db::delete_docs(conn_, db::DeleteFilter::Source, "notes"));
            return db::set_meta(conn_, "notes_dir", text);
        });
        // The new watcher goes with its folder; the old folder stays as it was.
        if (!switched) return switched;
        failed_files_.clear();
    }
    notes_watcher_ = std::move(*watch);
    notes_dir_ = canonical;
    if (held_dir_) log()->info("notes folder {} can be read again", text);
    held_dir_.reset();
    held_reason_.clear();
    update([&](IndexStatus& s) {
        s.notes_dir = text;
        s.notes_dir_error.reset();
    });
    return full_scan();
}

Status Worker::take_dir(const fs::path& folder) {
    auto done = set_dir(folder);
    if (!done && !notes_dir_) {
        if (auto why = detail::folder_problem(folder)) hold_dir(folder, *why, done.error());
    }
    return done;
}

void Worker::hold_dir(const fs::path& folder, const std::string& reason, const error::Error& failure) {
    // Logged once per reason, not at every poll.
    if (!held_dir_ || *held_dir_ != folder || held_reason_ != reason) log()->warn("{}", failure.display());
    held_dir_ = folder;
    held_reason_ = reason;
    update([&](IndexStatus& s) {
        s.notes_dir = path_text(folder);
        s.notes_dir_error = reason;
    });
}

Status Worker::retry_held_dir() {
    const auto folder = *held_dir_;
    return take_dir(folder);
}

error::Error Worker::wait_for_embeddings() {
    if (!embeddings_offline_) {
        embeddings_offline_ = true;
        log()->warn("the embedding server at {} does not answer: notes indexing waits for it", llm_->embed_url());
        update([](IndexStatus& s) { s.embedding_offline = true; });
        auto queue = queue_;
        auto llm = llm_;
        embed_wait_ = runtime_.every(config_.embed_retry, [queue, llm] {
            // A failed send means the indexer has stopped; the worker's end cancels this timer.
            if (llm->health().embed) (void)queue->send(Job::Rescan{});
        });
    }
    return error::Error::other(std::string(kEmbeddingOffline));
}

bool Worker::embeddings_back() {
    if (!embeddings_offline_) return true;
    // Asked with a request of the kind indexing makes: a server without a health page counts
    // once it takes connections again, and any other failure belongs to the files.
    auto probe = llm_->embed({"search_document: "});
    if (!probe && server_gone(probe.error())) return false;
    embeddings_offline_ = false;
    embed_wait_.cancel();
    log()->info("the embedding server at {} answers again", llm_->embed_url());
    update([](IndexStatus& s) {
        s.embedding_offline = false;
        // The waiting notes are read from here on; the batch's end writes the error it meets.
        if (s.last_error == std::optional<std::string>(kEmbeddingOffline)) s.last_error.reset();
    });
    return true;
}

void Worker::schedule_notes_poll(const Status& notes_result) {
    if (!notes_result) notes_pending_ = true;
    if (!held_dir_ && !notes_pending_) {
        notes_poll_.cancel();
        return;
    }
    if (notes_poll_.active()) return;
    auto queue = queue_;
    notes_poll_ = runtime_.every(config_.poll_interval, [queue] {
        // A failed send means the indexer has stopped; the worker's end cancels this timer.
        (void)queue->send(Job::Rescan{});
    });
}

Status Worker::full_scan() {
    if (!notes_dir_) return {};
    if (!embeddings_back()) return wait_for_embeddings();
    update([](IndexStatus& s) { s.state = IndexState::Scanning; });
    const auto files = walk_markdown(*notes_dir_);
    std::unordered_set<std::string> present;
    for (const auto& f : files) present.insert(path_text(f));
    auto stored = db::all_paths(conn_, "notes");
    if (!stored) return stored.take_error();
    for (const auto& path : *stored) {
        if (present.count(path) != 0) continue;
        QL_TRY(db::delete_docs(conn_, db::DeleteFilter::PathAndUnder, path));
    }
    std::erase_if(failed_files_, [&](const auto& failed) { return present.count(failed.first) == 0; });
    auto done = index_files(files);
    // A whole scan that went through leaves nothing behind for the poll to try again.
    if (done) notes_pending_ = false;
    return done;
}

Status Worker::index_changed(const std::set<fs::path>& paths) {
    if (!notes_dir_) return {};
    // The scan that follows the server's return covers these paths too.
    if (!embeddings_back()) return wait_for_embeddings();
    const auto& root = *notes_dir_;
    std::vector<fs::path> list;
    for (const auto& path : paths) {
        if (is_hidden(path, root)) continue;
        std::error_code ec;
        // Links are not followed: a link is neither a folder nor a file here.
        const auto type = fs::symlink_status(path, ec).type();
        if (type == fs::file_type::directory) {
            if (!resolves_inside(path, root)) continue;
            auto found = walk_markdown(path);
            list.insert(list.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
        } else if (type == fs::file_type::regular) {
            if (extract::kind(path) && resolves_inside(path, root)) list.push_back(path);
        } else {
            forget_failures_under(path_text(path));
            QL_TRY(db::delete_docs(conn_, db::DeleteFilter::PathAndUnder, path_text(path)));
        }
    }
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return index_files(list);
}

Status Worker::index_files(const std::vector<fs::path>& files) {
    update([&](IndexStatus& s) {
        s.progress_done = 0;
        s.progress_total = files.size();
    });
    std::vector<std::string> failures;
    for (std::size_t k = 0; k < files.size(); ++k) {
        const auto name = path_text(files[k]);
        if (unchanged_since_its_failure(files[k], name)) {
            // Still listed with its reason; reading it again would only cost the same failure.
        } else if (auto done = index_file(files[k]); !done) {
            const bool gone = server_gone(done.error()) || (cut_off(done.error()) && [&] {
                auto probe = llm_->embed({"search_document: "});
                return !probe && server_gone(probe.error());
            }());
            if (gone) {
                // Not this file's fault, nor the next ones': they wait, unmarked, for the server.
                return wait_for_embeddings();
            }
            const auto why = done.error().display();
            log()->warn("indexing {} failed: {}", name, why);
            failures.push_back(name + ": " + why);
            failed_files_.insert_or_assign(name, FailedNote{why, std::exchange(own_fault_at_, std::nullopt)});
        } else {
            failed_files_.erase(name);
        }
        std::unique_lock lock(status_->mu);
        status_->value.progress_done = k + 1;
    }
    if (failures.empty()) return {};
    if (failures.size() == 1) return error::Error::other(failures.front());
    return error::Error::other(failures.front() + " (and " + std::to_string(failures.size() - 1) +
                               " more failures)");
}

void Worker::forget_failures_under(const std::string& path) {
    std::erase_if(failed_files_, [&](const auto& failed) {
        const auto& p = failed.first;
        return p == path || (p.size() > path.size() && p.compare(0, path.size(), path) == 0 && p[path.size()] == '/');
    });
}

bool Worker::unchanged_since_its_failure(const fs::path& path, const std::string& name) const {
    const auto failed = failed_files_.find(name);
    if (failed == failed_files_.end() || !failed->second.own_fault_at) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return info_of(st) == *failed->second.own_fault_at;
}

Status Worker::index_file(const fs::path& path) {
    own_fault_at_.reset();
    const auto name = path_text(path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno_failure();
    const auto info = info_of(st);

    auto stored = db::fingerprint(conn_, name);
    if (!stored) return stored.take_error();
    const auto& fp = *stored;
    if (fp && fp->mtime == info.mtime_ms && fp->size == info.size) return {};

    auto bytes = read_regular(path);
    if (!bytes) return bytes.take_error();
    const auto digest = hash::blake3_hex(*bytes);

    if (fp && fp->hash == digest) {
        // Touched, not changed: only the times move.
        auto stmt = db::detail::cached(conn_, "UPDATE documents SET mtime = ?2, size = ?3 WHERE id = ?1");
        if (!stmt) return stmt.take_error();
        stmt->bind(1, fp->id).bind(2, info.mtime_ms).bind(3, info.size);
        return stmt->run();
    }

    update([&](IndexStatus& s) {
        s.state = IndexState::Indexing;
        s.current_file = name;
    });

    auto shared_bytes = std::make_shared<std::string>(std::move(*bytes));
    auto task = runtime_.spawn_blocking(
        [extractor = &extractor_, path, shared_bytes] { return extractor->extract(path, *shared_bytes); });
    Result<chunker::ParsedNote> parsed = error::Error::other("extraction did not run");
    try {
        parsed = task.get();
        // Extraction judged the file itself (too large, too slow, unreadable); a converter that
        // cannot be started is this computer's trouble, not the file's.
        if (!parsed && parsed.error().kind() != error::Kind::Io) own_fault_at_ = info;
    } catch (const std::exception& e) {
        parsed = error::Error::other(e.what());
    }
    if (!parsed) return parsed.take_error();
    shared_bytes.reset();

    const auto& chunks = parsed->chunks;
    if (chunks.empty()) log()->info("{}: no text to index", name);

    std::vector<std::vector<float>> vectors;
    vectors.reserve(chunks.size());
    for (std::size_t start = 0; start < chunks.size(); start += kEmbedBatch) {
        const auto end = std::min(chunks.size(), start + kEmbedBatch);
        const std::vector<chunker::Chunk> batch(chunks.begin() + std::ptrdiff_t(start),
                                                chunks.begin() + std::ptrdiff_t(end));
        auto embedded = llm_->embed(embed_inputs(batch));
        if (!embedded) return embedded.take_error();
        for (auto& v : *embedded) vectors.push_back(std::move(v));
    }

    std::vector<db::Chunk> rows;
    rows.reserve(chunks.size());
    for (const auto& c : chunks) rows.push_back({c.heading, c.content});
    const db::DocumentRow doc{name, "notes", parsed->title, digest, info.mtime_ms, info.size};
    QL_TRY(db::replace_document(conn_, doc, rows, vectors));
    log()->info("indexed {} ({} chunks)", name, chunks.size());
    return {};
}

Result<std::unique_ptr<watcher::Watcher>> Worker::watch_notes(const fs::path& folder) {
    auto queue = queue_;
    return watcher::watch_recursive(folder, [queue](watcher::Batch batch) {
        if (batch.error) log()->warn("notes watcher: {}", batch.error->display());
        // A failed send means the indexer has stopped: nobody is left to tell.
        if (batch.rescan) (void)queue->send(Job::Rescan{});
        std::vector<fs::path> kept;
        for (auto& p : batch.paths) {
            // No extension: a folder, or one that was deleted.
            if (extract::kind(p) || p.extension().empty()) kept.push_back(std::move(p));
        }
        if (!kept.empty()) (void)queue->send(Job::FilesChanged{std::move(kept)});
    });
}

}  // namespace indexer
