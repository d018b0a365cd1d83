#include "platform/lease.hpp"

#include <fcntl.h>

#include <cerrno>

#include "clocks.hpp"

namespace lease {
namespace {

constexpr std::chrono::milliseconds kRetry{20};

error::Error failure(const std::filesystem::path& file, int err, const char* what) {
    auto f = error::IoFailure::from_errno(err);
    f.message = std::string(what) + " " + file.string() + ": " + f.message;
    return f;
}

// The whole file, as a lock of `type` (F_RDLCK, F_WRLCK).
struct flock whole(short type) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = 0;
    l.l_pid = 0;  // required to be 0 for open-file-description locks
    return l;
}

int open_file(const std::filesystem::path& file) {
    int fd;
    do {
        fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// `file` opened and locked as `type`, waiting up to `wait` while a conflicting lock is held.
Result<descriptor::Owned> lock_within(const std::filesystem::path& file, short type, std::chrono::milliseconds wait) {
    descriptor::Owned fd(open_file(file));
    if (!fd.open()) return failure(file, errno, "cannot open");
    auto& clock = clocks::get();
    const auto deadline = clock.steady_now() + wait;
    for (;;) {
        struct flock l = whole(type);
        if (::fcntl(fd.get(), F_OFD_SETLK, &l) == 0) return fd;
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EACCES) return failure(file, err, "cannot lock");
        if (clock.steady_now() >= deadline) return failure(file, ETIMEDOUT, "cannot lock");
        clock.sleep_for(kRetry);
    }
}

}  // namespace

Result<Lease> Lease::take(const std::filesystem::path& file, std::chrono::milliseconds wait) {
    // The helper holds the file alone only between deciding to end and ending.
    auto fd = lock_within(file, F_RDLCK, wait);
    if (!fd) return fd.take_error();
    return Lease(std::move(*fd));
}

Result<StartLock> StartLock::take(const std::filesystem::path& file, std::chrono::milliseconds wait) {
    auto fd = lock_within(file, F_WRLCK, wait);
    if (!fd) return fd.take_error();
    return StartLock(std::move(*fd));
}

bool Lease::make_sole() {
    // Changing a held read lock into a write lock checks for other locks first and leaves the
    // read lock in place when there are any: nobody can slip in between.
    struct flock l = whole(F_WRLCK);
    int rc;
    do {
        rc = ::fcntl(fd_.get(), F_OFD_SETLK, &l);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

Result<descriptor::Owned> wait_until_unused(const std::filesystem::path& file) {
    descriptor::Owned fd(open_file(file));
    if (!fd.open()) return failure(file, errno, "cannot open");
    struct flock l = whole(F_WRLCK);
    int rc;
    do {
        rc = ::fcntl(fd.get(), F_OFD_SETLKW, &l);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return failure(file, errno, "cannot wait on");
    return fd;
}

}  // namespace lease
