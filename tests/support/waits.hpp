// How long a test waits before it calls what it waits for hung.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

// The limit of a wait on a program, a child it starts or a piece of their work: to end, to start,
// to answer, to finish a pass. Far beyond what a busy 2-core machine needs, so only a hang reaches
// it; a passing test never waits it out, so its size costs nothing. What the program bounds
// itself (its exit's deadline, say) is checked on the program's own measure, never against this.
inline constexpr std::chrono::milliseconds kHang = std::chrono::minutes(5);

// Whether `done` holds before `limit` runs out, asked every `step`: for what a program, a child or
// a thread does in its own time (to start, to finish a pass, to end).
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = kHang,
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(step);
    }
    return done();
}

}  // namespace testing_support
