#include "profile.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/descriptor.hpp"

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

namespace {

// `path` opened for reading, when it is a regular file; `st` is then its status.
Result<descriptor::Owned> open_regular(const std::filesystem::path& path, struct stat& st) {
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
    descriptor::Owned fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.open()) return io_failure(errno);
    if (::fstat(fd.get(), &st) != 0) return io_failure(errno);
    if (!S_ISREG(st.st_mode) || st.st_size < 0) return io_failure(EINVAL);
    return fd;
}

// Reads from `fd` at `offset` into `bytes` until the end of the file, or until `bytes` holds more
// than `max_bytes`. False, with errno set, when a read fails.
bool read_to_end(int fd, std::uint64_t offset, std::size_t max_bytes, std::string& bytes) {
    char buf[1 << 16];
    while (bytes.size() <= max_bytes) {
        // One byte past the bound is enough to tell a file that grew since it was looked at.
        const std::size_t want = std::min(sizeof buf, max_bytes + 1 - bytes.size());
        const ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(offset + bytes.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

Result<std::string> read_regular(const std::filesystem::path& path, std::size_t max_bytes) {
    struct stat st {};
    auto fd = open_regular(path, st);
    if (!fd) return fd.take_error();
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return io_failure(EFBIG);
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    if (!read_to_end(fd->get(), 0, max_bytes, bytes)) return io_failure(errno);
    if (bytes.size() > max_bytes) return io_failure(EFBIG);
    return bytes;
}

Result<Tail> read_regular_tail(const std::filesystem::path& path, std::size_t max_bytes) {
    struct stat st {};
    auto fd = open_regular(path, st);
    if (!fd) return fd.take_error();
    const auto size = static_cast<std::uint64_t>(st.st_size);
    Tail tail;
    tail.offset = size > max_bytes ? size - max_bytes : 0;
    tail.bytes.reserve(static_cast<std::size_t>(size - tail.offset));
    if (!read_to_end(fd->get(), tail.offset, max_bytes, tail.bytes)) return io_failure(errno);
    // What was appended since the file was looked at waits for the next read.
    if (tail.bytes.size() > max_bytes) tail.bytes.resize(max_bytes);
    return tail;
}

}  // namespace profile
