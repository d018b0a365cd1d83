// Names and scheduling priorities of the calling thread. Both are courtesies to the user's system
// monitor and scheduler, never requirements: every call here is best effort, thread-safe (it
// touches only the calling thread) and never fails the caller.
#pragma once

#include <cstddef>
#include <string_view>

namespace thread {

// Linux keeps at most this many bytes of a thread's name.
inline constexpr std::size_t kMaxNameBytes = 15;

// The two background classes of work. Utility work is what the user is waiting for in the
// background (indexing a note just saved); background work nobody waits for (fact extraction).
enum class Qos { Utility, Background };

// The nice values the classes map to; nice is per thread on Linux.
inline constexpr int kUtilityNice = 10;
inline constexpr int kBackgroundNice = 19;

// Names the calling thread, cut to `kMaxNameBytes` without splitting a UTF-8 character (and at a
// NUL, where the system's name would end anyway). Returns whether the system took the name.
bool set_current_thread_name(std::string_view name);

// Moves the calling thread to the nice value of `qos`. Returns whether the system agreed; it may
// refuse to lower a nice value that was raised earlier.
bool set_current_thread_qos(Qos qos);

}  // namespace thread
