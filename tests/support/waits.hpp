// How long a test waits before it calls what it waits for hung.
#pragma once

#include <chrono>

namespace testing_support {

// The limit of a wait on a program, a child it starts or a piece of their work: to end, to start,
// to answer, to finish a pass. Far beyond what a busy 2-core machine needs, so only a hang reaches
// it; a passing test never waits it out, so its size costs nothing. What the program bounds
// itself (its exit's deadline, say) is checked on the program's own measure, never against this.
inline constexpr std::chrono::milliseconds kHang = std::chrono::minutes(5);

}  // namespace testing_support
