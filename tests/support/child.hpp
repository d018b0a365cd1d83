// Waiting on a child program a test started.
#pragma once

#include <chrono>
#include <csignal>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

// How many times longer a program runs in this build: a sanitizer's runtime slows a process's
// start, its work and its exit several times over, while the tests' limits are set for an
// ordinary build. 1 in an ordinary build.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlowdown = 5;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kSanitizerSlowdown = 3;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

// The child's exit status (128 + signal when a signal ended it), or -1 when it did not end within
// `limit` (times `kSanitizerSlowdown`), in which case it is killed and reaped.
inline int wait_for(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit * kSanitizerSlowdown;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

}  // namespace testing_support
