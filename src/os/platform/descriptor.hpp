// An owned file descriptor: closed when its owner goes, so no early return leaks one. For the
// modules that talk to the kernel directly (pipes to children, sockets, files read whole).
#pragma once

#include <unistd.h>

#include <utility>

namespace descriptor {

// Owns one descriptor, or none (-1). Movable, not copyable; the close's own failure is ignored,
// since a descriptor that fails to close is gone all the same. Not thread-safe.
class Owned {
public:
    Owned() = default;
    explicit Owned(int fd) : fd_(fd) {}
    ~Owned() { reset(); }
    Owned(Owned&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Owned& operator=(Owned&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;

    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    // Closes the descriptor now.
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Hands the descriptor to the caller, who closes it.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

}  // namespace descriptor
