// Leases on a file, for a long-lived helper process shared by the programs that use it (the
// embedding stand-in, used by the window and the MCP process): each user holds a shared lease
// for as long as it uses the helper, and the helper waits until none is left, then ends. The
// kernel ends a lease with the process that held it, so a crash or `kill -9` of a user counts as
// leaving. Built on open-file-description locks, which belong to one opening of the file: never
// inherited by a started program, and not merged between two openings in one process.
#pragma once

#include <chrono>
#include <filesystem>

#include "error.hpp"
#include "platform/descriptor.hpp"

namespace lease {

// The environment variable that names the lease file to a helper that watches it.
inline constexpr const char* kWatchEnv = "QUILLET_LEASE_FILE";

// One user's shared lease; given up when destroyed. Movable, not copyable. Not thread-safe.
class Lease {
public:
    // A shared lease on `file`, made (mode 0600) when missing. While the helper is ending it
    // holds the file alone; this then waits, up to `wait`, until it has gone, so the caller finds
    // it gone rather than arriving as it leaves. Fails with `Io` when the file cannot be opened
    // or locked, or after `wait`.
    static Result<Lease> take(const std::filesystem::path& file, std::chrono::milliseconds wait);

    // Makes this lease the file's only one when no other opening of the file holds one: in one
    // step, so no user can take a lease in between. Until this lease is given up, new users then
    // wait (see `take`). True when it did; false (the lease unchanged) when others hold leases.
    bool make_sole();

private:
    explicit Lease(descriptor::Owned fd) : fd_(std::move(fd)) {}
    descriptor::Owned fd_;
};

// The right to look for the helper and start it when none answers, held by one program at a
// time: programs that start together then find the helper the first of them started instead of
// each starting one of its own. A lock on a file of its own, apart from the leases' file, so a
// program that holds a lease may wait for it without holding up the helper's end; like a lease
// it is never inherited by a started program and ends with the process that held it. Given up
// when destroyed. Movable, not copyable. Not thread-safe.
class StartLock {
public:
    // The lock on `file`, made (mode 0600) when missing, waiting up to `wait` while another
    // opening of the file holds it. Fails with `Io` when the file cannot be opened or locked, or
    // after `wait`.
    static Result<StartLock> take(const std::filesystem::path& file, std::chrono::milliseconds wait);

private:
    explicit StartLock(descriptor::Owned fd) : fd_(std::move(fd)) {}
    descriptor::Owned fd_;
};

// Blocks until no lease on `file` is left, then holds the file alone for as long as the returned
// descriptor stays open. The helper's side; call it on a thread of its own. Fails with `Io` when
// the file cannot be opened or waited on.
Result<descriptor::Owned> wait_until_unused(const std::filesystem::path& file);

}  // namespace lease
