// The inotify watcher against real folders. Waits are for events, bounded at 5 seconds; that
// nothing was reported is shown by a later "marker" change arriving without it, since events
// of one watch are delivered in order.
#include "platform/watcher.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A guard on waits for events that come within milliseconds: only a hang reaches it.
constexpr auto kWait = testing_support::kHang;

using testing_support::TempDir;

// Opens in append mode, so writing to an existing file is a modification rather than a recreation.
// The default content just makes the write non-empty.
void write_file(const fs::path& file, const std::string& data = "text") {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << data;
}

// Gathers every batch the watcher hands over.
class Collector {
public:
    watcher::Handler handler() {
        // Runs on the watcher's thread. It merges paths into a set across batches, latches
        // `rescan_` once true, and keeps only the first error. It also records the delivering
        // thread's name in a 16-byte buffer, 15 characters plus the terminator. It notifies under
        // the lock so waiters recheck at once.
        return [this](watcher::Batch batch) {
            std::lock_guard lock(mu_);
            for (const fs::path& p : batch.paths) paths_.insert(p);
            rescan_ = rescan_ || batch.rescan;
            if (batch.error && !error_) error_ = batch.error;
            batches_.push_back(std::move(batch));
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            thread_name_ = name;
            cv_.notify_all();
        };
    }

    // Whether every path of `expected` was reported within the bound.
    bool wait_for(const std::vector<fs::path>& expected) {
        std::unique_lock lock(mu_);
        // The predicate is rechecked on each notify against every path seen so far in any batch.
        // It is false only if kWait passes first.
        return cv_.wait_for(lock, kWait, [&] {
            for (const fs::path& p : expected) {
                if (!paths_.contains(p)) return false;
            }
            return true;
        });
    }
    bool wait_for_rescan() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, kWait, [&] { return rescan_; });
    }

    bool seen(const fs::path& p) {
        std::lock_guard lock(mu_);
        return paths_.contains(p);
    }
    std::optional<error::Error> error() {
        std::lock_guard lock(mu_);
        return error_;
    }
    // Returns a copy made under the lock, so callers can iterate without holding `mu_` while the
    // watcher keeps delivering.
    std::vector<watcher::Batch> batches() {
        std::lock_guard lock(mu_);
        return batches_;
    }
    std::string thread_name() {
        std::lock_guard lock(mu_);
        return thread_name_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::set<fs::path> paths_;
    std::vector<watcher::Batch> batches_;
    bool rescan_ = false;
    std::optional<error::Error> error_;
    std::string thread_name_;
};

std::unique_ptr<watcher::Watcher> start_recursive(const fs::path& folder, Collector& collector,
                                                  watcher::Options options = {}) {
    Result<std::unique_ptr<watcher::Watcher>> w = watcher::watch_recursive(folder, collector.handler(), options);
    // Throws rather than using ASSERT, because gtest's ASSERT macros only work in functions
    // returning void. The exception still fails the test with the watcher's message.
    if (!w) throw std::runtime_error(w.error().display());
    return std::move(w).value();
}

TEST(Watcher, ReportsChangesAtAnyDepth) {
    TempDir root;
    fs::create_directories(root / "old/deeper");
    write_file(root / "old/deeper/kept.md");
    write_file(root / "old/gone.md");
    write_file(root / "old/renamed.md");
    write_file(root / "old/touched.md");
    Collector seen;
    // Everything above exists before the watch starts, so only the changes below should be
    // reported.
    auto w = start_recursive(root.path(), seen);

    write_file(root / "top.md");
    write_file(root / "old/deeper/kept.md", " more");
    fs::remove(root / "old/gone.md");
    fs::rename(root / "old/renamed.md", root / "old/deeper/moved.md");
    // This only changes a permission bit without touching the contents, yet it must still be
    // reported.
    fs::permissions(root / "old/touched.md", fs::perms::owner_exec, fs::perm_options::add);
    // A new tree whose files are written before any watch can exist for its folders.
    fs::create_directories(root / "new/a/b");
    write_file(root / "new/a/b/fresh.md");

    // A rename is reported under both the old and the new name. `fresh.md` is expected even though
    // it was written before its folders could be watched, so new folders must be scanned when they
    // appear.
    EXPECT_TRUE(seen.wait_for({root / "top.md", root / "old/deeper/kept.md", root / "old/gone.md",
                               root / "old/renamed.md", root / "old/deeper/moved.md", root / "old/touched.md",
                               root / "new", root / "new/a/b/fresh.md"}));

    // The new folders are watched too.
    write_file(root / "new/a/b/later.md");
    EXPECT_TRUE(seen.wait_for({root / "new/a/b/later.md"}));
    // Shows that batches are delivered on the watcher's own named thread, not on the test's.
    EXPECT_EQ(seen.thread_name(), "vantel-watcher");

    // Each batch carries at least one path, a rescan or an error, and never the same path twice.
    for (const watcher::Batch& b : seen.batches()) {
        EXPECT_FALSE(b.paths.empty() && !b.rescan && !b.error) << "empty batch";
        std::set<fs::path> once(b.paths.begin(), b.paths.end());
        EXPECT_EQ(once.size(), b.paths.size()) << "a path twice in one batch";
    }
}

TEST(Watcher, ReadingAFileReportsNothing) {
    TempDir root;
    write_file(root / "read.md", "contents");
    Collector seen;
    auto w = start_recursive(root.path(), seen);

    {
        std::ifstream in(root / "read.md");
        std::string text;
        std::getline(in, text);
        ASSERT_EQ(text, "contents");
    }
    // A stat and a directory listing join the read above. None of them change anything, so none
    // may be reported.
    std::error_code ec;
    (void)fs::last_write_time(root / "read.md", ec);
    (void)fs::directory_iterator(root.path());
    write_file(root / "marker.md");

    ASSERT_TRUE(seen.wait_for({root / "marker.md"}));
    // Events of one watch arrive in order, so once the marker is in, any event for `read.md` would
    // already have been seen.
    EXPECT_FALSE(seen.seen(root / "read.md"));
}

TEST(Watcher, FoldersMovedInAndOut) {
    TempDir root;
    TempDir outside;
    fs::create_directories(outside / "incoming/sub");
    write_file(outside / "incoming/one.md");
    write_file(outside / "incoming/sub/two.md");
    fs::create_directories(root / "leaving/inner");
    Collector seen;
    auto w = start_recursive(root.path(), seen);

    // The incoming folder and its files existed before the move, so they are reported only if the
    // watcher scans what moves in. The leaving folder is reported once, under its name inside the
    // tree.
    fs::rename(outside / "incoming", root / "incoming");
    fs::rename(root / "leaving", outside / "leaving");
    EXPECT_TRUE(seen.wait_for({root / "incoming", root / "incoming/one.md", root / "incoming/sub/two.md",
                               root / "leaving"}));

    // What moved in is watched; what moved out is not, under either name.
    write_file(outside / "leaving/inner/away.md");
    write_file(root / "incoming/sub/three.md");
    ASSERT_TRUE(seen.wait_for({root / "incoming/sub/three.md"}));
    EXPECT_FALSE(seen.seen(root / "leaving/inner/away.md"));
    EXPECT_FALSE(seen.seen(outside / "leaving/inner/away.md"));

    // A folder moved about inside the tree is followed under its new name.
    fs::rename(root / "incoming", root / "renamed");
    write_file(root / "renamed/sub/four.md");
    EXPECT_TRUE(seen.wait_for({root / "incoming", root / "renamed", root / "renamed/sub/four.md"}));
    // Paths follow the folder's current name, so the write appears only under `renamed`.
    EXPECT_FALSE(seen.seen(root / "incoming/sub/four.md"));
}

TEST(Watcher, DeletedFolderAndRootAreReported) {
    TempDir parent;
    const fs::path root = parent / "notes";
    fs::create_directories(root / "project/sub");
    write_file(root / "project/sub/a.md");
    Collector seen;
    auto w = start_recursive(root, seen);

    fs::remove_all(root / "project");
    // Removing a folder reports both the folder and the files inside it. Removing the root itself
    // is reported under the root's own path.
    EXPECT_TRUE(seen.wait_for({root / "project", root / "project/sub/a.md"}));
    fs::remove_all(root);
    EXPECT_TRUE(seen.wait_for({root}));
}

TEST(Watcher, LostEventsAskForARescan) {
    int queue_limit = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_limit;
    // The limit comes from the kernel. A missing or huge value skips the test, which keeps the
    // write loop below bounded.
    if (queue_limit <= 0 || queue_limit > 200'000) GTEST_SKIP() << "event queue limit " << queue_limit;

    TempDir root;
    std::mutex mu;
    std::condition_variable cv;
    bool in_handler = false;
    bool release = false;
    Collector seen;
    watcher::Handler collect = seen.handler();
    // The handler blocks the watcher's only thread until `release` is set. While it is blocked, no
    // events are read and the kernel queue fills.
    auto w = watcher::watch_recursive(
        root.path(), [&](watcher::Batch batch) {
            {
                std::unique_lock lock(mu);
                in_handler = true;
                cv.notify_all();
                cv.wait(lock, [&] { return release; });
            }
            collect(std::move(batch));
        });
    ASSERT_TRUE(w.ok());

    write_file(root / "first.md");
    {
        std::unique_lock lock(mu);
        // Waits until the handler is blocked inside `first.md`'s batch, so the flood below cannot
        // be drained as it arrives.
        ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return in_handler; }));
    }
    // While the handler holds the watcher's thread, more events than the kernel queues.
    // Alternating files keeps the kernel from merging repeated events into one.
    const int a = ::open((root / "a.md").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const int b = ::open((root / "b.md").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // Writes about limit + 200 events. For example, a limit of 16384 gives 8292 rounds of two
    // writes, 16584 events, which overflows the queue.
    for (int i = 0; i < queue_limit / 2 + 100; ++i) {
        ASSERT_EQ(::write(a, "x", 1), 1);
        ASSERT_EQ(::write(b, "y", 1), 1);
    }
    ::close(a);
    ::close(b);
    {
        // `release` is set under the lock and checked by a predicate wait, so the handler cannot
        // miss the wake-up.
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    // The overflow shows up as a batch asking for a rescan, not as an error or as silence.
    EXPECT_TRUE(seen.wait_for_rescan());
    // It goes on watching afterwards.
    write_file(root / "after.md");
    EXPECT_TRUE(seen.wait_for({root / "after.md"}));
}

// Stands in for inotify_add_watch, failing with `err` for folders named `name`.
watcher::Options failing_for(std::string name, int err) {
    watcher::Options options;
    // Replaces the add-watch call. For folders named `name` it fails the way the real call does,
    // setting errno before returning -1. For every other folder it calls inotify_add_watch.
    options.add_watch = [name = std::move(name), err](int fd, const char* path, std::uint32_t mask) {
        if (fs::path(path).filename() == name) {
            errno = err;
            return -1;
        }
        return inotify_add_watch(fd, path, mask);
    };
    return options;
}

TEST(Watcher, StartFailuresAreWatchFailures) {
    TempDir root;
    fs::create_directories(root / "a/deep/deeper");
    fs::create_directories(root / "locked");
    write_file(root / "file.md");

    struct Case {
        const char* name;
        fs::path folder;
        watcher::Options options;
        std::string message_part;
    };
    // Running out of watches fails the start whether it happens at the top folder or deep below.
    // The message then names the sysctl to raise. A missing path and a plain file fail with the
    // system's own wording.
    const Case cases[] = {
        {"watch limit below the top", root.path(), failing_for("deep", ENOSPC), "fs.inotify.max_user_watches"},
        {"watch limit at the top", root / "a", failing_for("a", ENOSPC), "fs.inotify.max_user_watches"},
        {"missing folder", root / "missing", {}, "No such file or directory"},
        {"a file, not a folder", root / "file.md", {}, "Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Collector seen;
        auto w = watcher::watch_recursive(c.folder, seen.handler(), c.options);
        ASSERT_FALSE(w.ok());
        ASSERT_TRUE(w.error().is(error::Kind::Watch));
        EXPECT_NE(w.error().display().find(c.message_part), std::string::npos) << w.error().display();
        // rfind from position 0 is a prefix check: every start failure message begins with "file
        // watcher: ".
        EXPECT_EQ(w.error().display().rfind("file watcher: ", 0), 0u);
    }

    // A folder below that cannot be watched for another reason is left out, not fatal.
    Collector seen;
    auto w = watcher::watch_recursive(root.path(), seen.handler(), failing_for("locked", EACCES));
    EXPECT_TRUE(w.ok());
}

TEST(Watcher, WatchLimitAfterStartIsReportedWithThePaths) {
    TempDir root;
    Collector seen;
    // The start succeeds. Only folders named "full" that appear later fail to get a watch.
    auto w = start_recursive(root.path(), seen, failing_for("full", ENOSPC));

    fs::create_directories(root / "full");
    write_file(root / "full/note.md");
    // The new folder is still reported, and the watch limit arrives as an error in a batch.
    ASSERT_TRUE(seen.wait_for({root / "full"}));
    const std::optional<error::Error> error = seen.error();
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->is(error::Kind::Watch));
    EXPECT_NE(error->display().find("fs.inotify.max_user_watches"), std::string::npos);
}

TEST(Watcher, PrefixWatchReportsOnlyMatchingEntriesOfItsFolder) {
    TempDir root;
    fs::create_directories(root / "sub");
    write_file(root / "chat.db");
    Collector seen;
    // Only entries directly in `root` whose names begin with "chat.db" count. "chat.d" is shorter
    // than the prefix, and `sub` and its contents lie below the folder.
    Result<std::unique_ptr<watcher::Watcher>> w = watcher::watch_prefix(root.path(), "chat.db", seen.handler());
    ASSERT_TRUE(w.ok()) << w.error().display();

    write_file(root / "other.txt");
    write_file(root / "sub/chat.db");
    write_file(root / "chat.d");
    write_file(root / "chat.db-wal");
    write_file(root / "chat.db-shm");
    write_file(root / "chat.db");
    ASSERT_TRUE(seen.wait_for({root / "chat.db", root / "chat.db-wal", root / "chat.db-shm"}));
    EXPECT_FALSE(seen.seen(root / "other.txt"));
    EXPECT_FALSE(seen.seen(root / "chat.d"));
    EXPECT_FALSE(seen.seen(root / "sub/chat.db"));
    EXPECT_FALSE(seen.seen(root / "sub"));

    Collector missing;
    // A folder that does not exist fails at once with a Watch error.
    Result<std::unique_ptr<watcher::Watcher>> none = watcher::watch_prefix(root / "nope", "x", missing.handler());
    ASSERT_FALSE(none.ok());
    EXPECT_TRUE(none.error().is(error::Kind::Watch));
}

TEST(Watcher, StopIsIdempotentAndEndsDelivery) {
    TempDir root;
    std::atomic<int> calls{0};
    auto w = watcher::watch_recursive(root.path(), [&](watcher::Batch) { ++calls; });
    ASSERT_TRUE(w.ok());
    (*w)->stop();
    (*w)->stop();
    // Taken after the second stop, so any call counted later would be a delivery after stop.
    const int before = calls.load();
    write_file(root / "after-stop.md");

    // A second watch of the same folder sees the change; the stopped one stays silent.
    Collector second;
    // The second watcher's marker gives time for any late delivery to the stopped one.
    auto w2 = start_recursive(root.path(), second);
    write_file(root / "marker.md");
    ASSERT_TRUE(second.wait_for({root / "marker.md"}));
    EXPECT_EQ(calls.load(), before);
    w->reset();  // destroying a stopped watcher is harmless
}

TEST(Watcher, StopFromInsideTheHandler) {
    TempDir root;
    std::mutex mu;
    std::condition_variable cv;
    watcher::Watcher* self = nullptr;
    bool stopped = false;
    auto w = watcher::watch_recursive(root.path(), [&](watcher::Batch) {
        std::unique_lock lock(mu);
        // The handler waits until the test publishes the watcher's address, so it never uses a
        // null `self`.
        cv.wait(lock, [&] { return self != nullptr; });
        // Stops the watcher from inside its own thread's callback. This must return rather than
        // wait on the thread it runs on.
        self->stop();
        stopped = true;
        cv.notify_all();
    });
    ASSERT_TRUE(w.ok());
    {
        std::lock_guard lock(mu);
        self = w->get();
    }
    cv.notify_all();
    write_file(root / "trigger.md");
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return stopped; }));
    lock.unlock();
    // Destroys a watcher that was stopped from its own handler.
    w->reset();
}

}  // namespace
