// Waiting on a child program a test started, and what the application logs of its own exit.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "waits.hpp"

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

// The application's own measure of an exit, as its log states it ("exit: finished in {took} ms
// (limit {limit} ms)"): from the exit's start, once the loop has the signal or the window's close,
// to the background work stopped.
struct ExitRecord {
    std::int64_t took_ms = 0;
    std::int64_t limit_ms = 0;
};

// The last exit record in `log`; nothing when it holds none.
inline std::optional<ExitRecord> last_exit(const std::string& log) {
    constexpr std::string_view kMark = "exit: finished in ";
    const auto at = log.rfind(kMark);
    if (at == std::string::npos) return std::nullopt;
    long long took = 0;
    long long limit = 0;
    if (std::sscanf(log.c_str() + at + kMark.size(), "%lld ms (limit %lld ms)", &took, &limit) != 2) {
        return std::nullopt;
    }
    return ExitRecord{took, limit};
}

// How far past its limit an exit may end: the limit covers the window's close and the wait for
// the background work, not the steps after them (the servers stopped, the log written), and the
// background work always gets a least share, however long the window took.
inline constexpr std::chrono::milliseconds kExitSlack = std::chrono::seconds(1) * kSanitizerSlowdown;

}  // namespace testing_support
