#include "profile.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace profile {

namespace {

std::filesystem::path temporary_path(const std::filesystem::path& target) {
    std::filesystem::path tmp = target;
    if (target.has_extension()) tmp.replace_extension("tmp");
    else tmp += ".tmp";
    return tmp;
}

// The system's message alone, as every other Io failure of the program carries it.
error::Error io_failure(int err) { return error::IoFailure::from_errno(err); }

}  // namespace

Status write_private(const std::filesystem::path& target, std::string_view bytes) {
    // On failure the temporary file is left as it is: it is private, the target is untouched, and
    // the next write removes it first.
    const std::filesystem::path tmp = temporary_path(target);

    // A file left by an earlier failure may be readable by others or be a link pointing elsewhere;
    // writing through it would expose the bytes, so it goes and the file is made anew with O_EXCL.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return io_failure(errno);

    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return io_failure(errno);

    // The umask can only take bits away from 0600, but some network and FUSE file systems ignore
    // the create mode altogether.
    if (::fchmod(fd, 0600) != 0) {
        int err = errno;
        ::close(fd);
        return io_failure(err);
    }

    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return io_failure(err);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }

    // Without this a crash shortly after the rename can leave an empty file in the target's place.
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return io_failure(err);
    }
    if (::close(fd) != 0) return io_failure(errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) return io_failure(errno);
    return {};
}

Result<std::string> read_regular(const std::filesystem::path& path, std::size_t max_bytes) {
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return io_failure(errno);
    auto fail = [fd](int err) -> Result<std::string> {
        ::close(fd);
        return io_failure(err);
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errno);
    if (!S_ISREG(st.st_mode)) return fail(EINVAL);
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes) return fail(EFBIG);
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        // One byte past the bound is enough to tell a file that grew since it was looked at.
        const std::size_t want = std::min(sizeof buf, max_bytes + 1 - bytes.size());
        const ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
        if (bytes.size() > max_bytes) return fail(EFBIG);
    }
    ::close(fd);
    return bytes;
}

}  // namespace profile
