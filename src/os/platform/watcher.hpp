// File-system change notification over inotify. Two shapes: a recursive watch of a whole folder
// tree (the notes folder), and a flat watch of one folder that reports only the files whose
// names begin with a prefix (a source's database and its "-wal" and "-shm" companions).
//
// Only changes are watched for: creation, writing, closing after a write, deletion, moves and
// attribute changes. Reads, opens and closes without a write never wake anyone, so reading a
// note cannot trigger its own re-indexing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"

namespace watcher {

// What changed since the previous batch. Never empty: it holds paths, a rescan or an error.
struct Batch {
    // Changed paths, each once, in the order first seen, built from the watched folder as given
    // (so absolute when it was). A recursive watch reports files and folders that were created,
    // written, deleted, moved in or out, or whose attributes changed; a folder that appears
    // (created or moved in) brings every path under it. A prefix watch reports only the entries
    // of its folder whose names begin with the prefix.
    std::vector<std::filesystem::path> paths;
    // Events were lost (the kernel's event queue overflowed): the receiver must compare
    // everything it follows again.
    bool rescan = false;
    // Watching went wrong after the start, for instance a new folder could not be watched
    // because the system's watch limit was reached: the first such failure of the batch
    // (`Watch`). The batch's paths are still good.
    std::optional<error::Error> error;
};

// Called on the watcher's own thread, one batch at a time; it should only hand the batch on
// (queue a job). An exception it throws is logged and the watcher carries on.
using Handler = std::function<void(Batch batch)>;

struct Options {
    // Stands in for inotify_add_watch(2), with its contract (a watch descriptor, or -1 with
    // errno set), so tests can make adding a watch fail. Unset: the system call.
    std::function<int(int fd, const char* path, std::uint32_t mask)> add_watch;
};

class Watcher;

// Watches `folder` and every folder below it (symbolic links are not followed below the top),
// adding watches for folders as they appear. Fails (`Watch`) when `folder` cannot be watched,
// or when the system's limit on watches (fs.inotify.max_user_watches) or on inotify instances is
// reached while watching the tree. Folders below that cannot be read are left out.
Result<std::unique_ptr<Watcher>> watch_recursive(const std::filesystem::path& folder, Handler handler,
                                                 Options options = {});

// Watches the entries of `folder` itself, not of its subfolders, and reports those whose file
// names begin with `prefix` ("chat.db" matches "chat.db-wal"; an empty prefix matches all).
// Fails (`Watch`) as `watch_recursive` does.
Result<std::unique_ptr<Watcher>> watch_prefix(const std::filesystem::path& folder, std::string prefix,
                                              Handler handler, Options options = {});

// A running watch with its thread. Destroying it stops it.
class Watcher {
public:
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Ends the watch: after it returns the handler is not called again (a call under way is
    // waited for, so the wait is bounded by the handler). Idempotent; thread-safe; harmless from
    // inside the handler.
    void stop();

    const std::filesystem::path& folder() const;

private:
    struct Impl;
    explicit Watcher(std::shared_ptr<Impl> impl);
    friend Result<std::unique_ptr<Watcher>> watch_recursive(const std::filesystem::path&, Handler, Options);
    friend Result<std::unique_ptr<Watcher>> watch_prefix(const std::filesystem::path&, std::string, Handler,
                                                         Options);
    std::shared_ptr<Impl> impl_;
};

}  // namespace watcher
