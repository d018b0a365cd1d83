/*
 * Watches a folder with inotify and hands each burst of changes to a handler as one batch, on a
 * thread of its own. In recursive mode every folder below gets a watch: new folders are added and
 * their contents reported as they appear, and folders moved away are dropped. In prefix mode only
 * the top folder is watched, and only names starting with the prefix are reported. `start` opens
 * inotify and an eventfd, adds the first watches and launches the thread that runs `run`.
 * `Watcher::stop` sets `stopping`, writes the eventfd to wake the thread's poll, then joins the
 * thread, or detaches it when called from the handler itself.
 */
#include "platform/watcher.hpp"
#include "logging.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/thread.hpp"

namespace watcher {

namespace {

using std::filesystem::path;

std::shared_ptr<spdlog::logger> log() {
    // The static is initialised once, even when several threads log at the same time.
    static const auto logger = logging::get("vantel_lib::watcher");
    return logger;
}

// Changes only: IN_ACCESS, IN_OPEN and IN_CLOSE_NOWRITE are left out on purpose.
constexpr std::uint32_t kChangeMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                      IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

error::WatchFailure add_failure(int err, const path& folder) {
    // ENOSPC from inotify_add_watch means the per-user watch limit was reached, so the message
    // names the setting to raise.
    if (err == ENOSPC) {
        return {"the system's limit on inotify watches was reached while watching " + folder.string() +
                " (raise fs.inotify.max_user_watches)"};
    }
    return {"cannot watch " + folder.string() + ": " + std::strerror(err)};
}

// Compares whole path components, not just characters: "/a/b" is under "/a", and "/a" is under
// itself, but "/a/bc" is not, because the character after the prefix must be '/'.
bool is_under(const path& p, const path& folder) {
    const std::string& s = p.native();
    const std::string& f = folder.native();
    if (!s.starts_with(f)) return false;
    return s.size() == f.size() || s[f.size()] == '/' || (!f.empty() && f.back() == '/');
}

// Collects a batch's paths once each, in the order first seen.
class BatchBuilder {
public:
    void add(path p) {
        // Paths are compared by their native strings, so the same path reported by several events
        // appears once, at its first position.
        if (seen_.insert(p.native()).second) batch_.paths.push_back(std::move(p));
    }
    void rescan() { batch_.rescan = true; }
    void fail(error::Error e) {
        // Only the first error of a batch is kept.
        if (!batch_.error) batch_.error = std::move(e);
    }
    bool empty() const { return batch_.paths.empty() && !batch_.rescan && !batch_.error; }
    Batch take() {
        // Clearing `seen_` lets the next batch report a path again.
        seen_.clear();
        return std::exchange(batch_, Batch{});
    }

private:
    Batch batch_;
    std::unordered_set<std::string> seen_;
};

}  // namespace

struct Watcher::Impl {
    path folder;
    bool recursive = true;
    std::string prefix;
    Handler handler;
    // When set, it is called with the same arguments instead of inotify_add_watch.
    std::function<int(int, const char*, std::uint32_t)> add_watch;

    int inotify_fd = -1;
    int wake_fd = -1;
    // Watched folders by watch descriptor. Filled before the thread starts, then the thread's.
    std::unordered_map<int, path> folders;

    std::thread thread;
    // Atomic because `stop` sets it from another thread while `run` reads it.
    std::atomic<bool> stopping{false};

    ~Impl() {
        if (inotify_fd >= 0) ::close(inotify_fd);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    int add(const path& p, std::uint32_t extra) {
        // IN_ONLYDIR makes the call fail on a path that is no longer a folder, instead of watching
        // a file.
        const std::uint32_t mask = kChangeMask | IN_ONLYDIR | extra;
        return add_watch ? add_watch(inotify_fd, p.c_str(), mask) : inotify_add_watch(inotify_fd, p.c_str(), mask);
    }

    // Watches `dir` and the folders below it. With `report`, every path found under `dir` joins
    // the batch: what was created before its watch existed would otherwise go unseen. The
    // watch limit is the one failure returned; folders that vanished or cannot be read are
    // skipped.
    Status add_tree(const path& dir, BatchBuilder* report) {
        // Depth-first, with an explicit stack rather than recursion.
        std::vector<path> pending{dir};
        std::optional<error::Error> limit;
        while (!pending.empty()) {
            const path current = std::move(pending.back());
            pending.pop_back();
            // IN_DONT_FOLLOW keeps a link below the top from being followed.
            const int wd = add(current, IN_DONT_FOLLOW);
            if (wd >= 0) {
                folders[wd] = current;
            } else if (errno == ENOSPC || errno == ENOMEM) {
                // After hitting the limit, a walk with a report goes on listing, so the files
                // below still reach the handler even though they get no watch.
                if (!limit) limit = error::Error(add_failure(errno, current));
                // Without a report there is nobody to tell about the files below.
                if (!report) return *limit;
            }
            std::error_code ec;
            // The error_code form turns a folder that vanished or cannot be read into an empty
            // listing instead of an exception.
            std::filesystem::directory_iterator it(current, ec);
            for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
                const path& child = it->path();
                if (report) report->add(child);
                std::error_code type_ec;
                // Links to folders are reported but never descended into.
                if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) pending.push_back(child);
            }
        }
        if (limit) return *limit;
        return {};
    }

    void forget_tree(const path& dir) {
        // Scans every watch; for `dir` = "/w/a" it removes "/w/a" and "/w/a/x" but keeps "/w/ab".
        for (auto it = folders.begin(); it != folders.end();) {
            if (is_under(it->second, dir)) {
                inotify_rm_watch(inotify_fd, it->first);
                it = folders.erase(it);
            } else {
                ++it;
            }
        }
    }

    void on_event(const inotify_event& ev, BatchBuilder& batch) {
        if (ev.mask & IN_Q_OVERFLOW) {
            // Events were lost, so the batch only tells the handler to rescan; the re-walk is made
            // without a report.
            batch.rescan();
            // Folders created while events were lost have no watch yet; adding one twice only
            // gives back the watch it already has.
            if (recursive) {
                Status added = add_tree(folder, nullptr);
                if (!added) batch.fail(added.take_error());
            }
            return;
        }
        const auto found = folders.find(ev.wd);
        // Events for a watch already dropped by `forget_tree` may still be queued; they are
        // ignored.
        if (found == folders.end()) return;
        if (ev.mask & IN_IGNORED) {
            // IN_IGNORED follows the removal of a watch, whether its folder was deleted or
            // `inotify_rm_watch` was called, so the entry goes.
            folders.erase(found);
            return;
        }
        const path dir = found->second;
        const std::string_view name(ev.len > 0 ? ev.name : "");
        // inotify pads the name with NULs up to `len`.
        const std::string_view trimmed = name.substr(0, name.find('\0'));
        if (trimmed.empty()) {
            // The watched folder itself; below the top its parent's watch reports it already.
            if ((ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) && dir == folder && recursive) batch.add(dir);
            return;
        }
        if (!recursive) {
            // An empty prefix matches every name. Folders below are neither watched nor reported
            // further.
            if (trimmed.starts_with(prefix)) batch.add(dir / trimmed);
            return;
        }
        const path p = dir / trimmed;
        batch.add(p);
        if (!(ev.mask & IN_ISDIR)) return;
        // A folder moved away takes its watches and those below it along; its old path is
        // reported, but nothing under it is watched any more.
        if (ev.mask & IN_MOVED_FROM) forget_tree(p);
        if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
            // Files may have been created before the new folder's watch existed, so the walk
            // reports everything it finds.
            Status added = add_tree(p, &batch);
            if (!added) batch.fail(added.take_error());
        }
    }

    void deliver(BatchBuilder& batch) {
        // Once stopping, the batch is dropped rather than handed over.
        if (batch.empty() || stopping.load()) return;
        // A throwing handler is logged and the thread keeps watching.
        try {
            handler(batch.take());
        } catch (const std::exception& e) {
            log()->error("file watcher handler for {} failed: {}", folder.string(), e.what());
        } catch (...) {
            log()->error("file watcher handler for {} failed", folder.string());
        }
    }

    void run() {
        thread::set_current_thread_name("vantel-watcher");
        // Aligned so that each record can be read in place as an inotify_event.
        alignas(inotify_event) std::array<char, 64 * 1024> buf;
        BatchBuilder batch;
        std::array<pollfd, 2> fds{pollfd{inotify_fd, POLLIN, 0}, pollfd{wake_fd, POLLIN, 0}};
        while (!stopping.load()) {
            // A timeout of -1 blocks until an event arrives or the eventfd wakes it.
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                fail_and_end(batch, std::string("poll failed: ") + std::strerror(errno));
                return;
            }
            // A wake ends the thread without reading the events still queued.
            if (fds[1].revents != 0 || stopping.load()) return;
            // Everything queued now forms one batch.
            for (;;) {
                const ssize_t n = ::read(inotify_fd, buf.data(), buf.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                if (n <= 0) {
                    fail_and_end(batch, std::string("reading events failed: ") +
                                            (n < 0 ? std::strerror(errno) : "end of stream"));
                    return;
                }
                for (ssize_t off = 0; off < n;) {
                    const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + off);
                    on_event(*ev, batch);
                    // Each record is the fixed header followed by `len` name bytes.
                    off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                }
            }
            // At most one handler call per wake-up.
            deliver(batch);
        }
    }

    static Result<std::shared_ptr<Impl>> start(std::shared_ptr<Impl> impl);

    // The watch cannot go on: whoever follows the folder hears that events may be missing.
    void fail_and_end(BatchBuilder& batch, const std::string& why) {
        log()->error("file watcher for {} stopped: {}", folder.string(), why);
        // The batch carries both the rescan flag and the error; `deliver` still skips it when
        // stopping.
        batch.rescan();
        batch.fail(error::WatchFailure{why});
        deliver(batch);
    }
};

Result<std::shared_ptr<Watcher::Impl>> Watcher::Impl::start(std::shared_ptr<Impl> impl) {
    // Non-blocking for the drain loop in `run`; close-on-exec keeps children from inheriting it.
    impl->inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (impl->inotify_fd < 0) {
        const int err = errno;
        if (err == EMFILE) {
            return error::WatchFailure{"the system's limit on inotify instances was reached "
                                       "(raise fs.inotify.max_user_instances)"};
        }
        return error::WatchFailure{std::string("cannot start an inotify watch: ") + std::strerror(err)};
    }
    impl->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wake_fd < 0) return error::WatchFailure{std::string("cannot start a watch: ") + std::strerror(errno)};

    // The top folder may itself be reached through a link; below it, links are not followed.
    const int wd = impl->add(impl->folder, 0);
    // Only a failure on the top folder is reported with its own errno; below it, `add_tree`
    // decides.
    if (wd < 0) return add_failure(errno, impl->folder);
    impl->folders[wd] = impl->folder;
    if (impl->recursive) {
        std::error_code ec;
        // Only the subfolders are walked, since the top already has its watch; a failure here ends
        // `start`, and dropping `impl` closes both descriptors.
        for (std::filesystem::directory_iterator it(impl->folder, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            std::error_code type_ec;
            if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
            Status added = impl->add_tree(it->path(), nullptr);
            if (!added) return added.take_error();
        }
    }

    // The thread shares the state, so a stop from inside the handler can let it finish alone.
    impl->thread = std::thread([impl]() {
        // Nothing escapes the thread function, which would otherwise end the program.
        try {
            impl->run();
        } catch (const std::exception& e) {
            log()->error("file watcher for {} ended: {}", impl->folder.string(), e.what());
        } catch (...) {
            log()->error("file watcher for {} ended", impl->folder.string());
        }
    });
    return impl;
}

Watcher::Watcher(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Watcher::~Watcher() { stop(); }

void Watcher::stop() {
    // The exchange makes `stop` run once; a second call, such as the destructor's after an
    // explicit stop, returns at once.
    if (impl_->stopping.exchange(true)) return;
    const std::uint64_t one = 1;
    // The eventfd cannot be full after a single write; poll sees it readable.
    [[maybe_unused]] const ssize_t n = ::write(impl_->wake_fd, &one, sizeof one);
    if (!impl_->thread.joinable()) return;
    // Called from the handler, the thread cannot join itself: it is detached, sees `stopping` once
    // the handler returns, and ends alone.
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
        impl_->thread.detach();
    } else {
        impl_->thread.join();
    }
}

const std::filesystem::path& Watcher::folder() const { return impl_->folder; }

Result<std::unique_ptr<Watcher>> watch_recursive(const std::filesystem::path& folder, Handler handler,
                                                 Options options) {
    // Recursive mode needs no prefix; every path below `folder` is reported.
    auto impl = std::make_shared<Watcher::Impl>();
    impl->folder = folder;
    impl->recursive = true;
    impl->handler = std::move(handler);
    impl->add_watch = std::move(options.add_watch);
    Result<std::shared_ptr<Watcher::Impl>> started = Watcher::Impl::start(std::move(impl));
    if (!started) return started.take_error();
    return std::unique_ptr<Watcher>(new Watcher(std::move(*started)));
}

Result<std::unique_ptr<Watcher>> watch_prefix(const std::filesystem::path& folder, std::string prefix,
                                              Handler handler, Options options) {
    // Prefix mode watches only `folder` itself, without its subfolders.
    auto impl = std::make_shared<Watcher::Impl>();
    impl->folder = folder;
    impl->recursive = false;
    impl->prefix = std::move(prefix);
    impl->handler = std::move(handler);
    impl->add_watch = std::move(options.add_watch);
    Result<std::shared_ptr<Watcher::Impl>> started = Watcher::Impl::start(std::move(impl));
    if (!started) return started.take_error();
    return std::unique_ptr<Watcher>(new Watcher(std::move(*started)));
}

}  // namespace watcher
