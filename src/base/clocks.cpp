/*
 * Supplies the process-wide clock: real time by default, or a clock installed for tests. `get`
 * returns whichever clock the innermost live `ScopedOverride` installed, else a static system
 * clock. Overrides nest because each restores the pointer it replaced. `FakeClock` keeps wall time
 * and a separate monotonic offset under one mutex. `advance` and `set_now_ms` move them and wake
 * sleepers, whose `sleep_for` waits on a condition variable in poll-sized steps.
 */
#include "clocks.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace clocks {
namespace {

// Virtual monotonic time starts well away from the zero time point, which code may use to
// mean "never".
constexpr std::int64_t kFakeSteadyStartMs = 1'000'000;

// A function-local static, created on first use.
SystemClock& system_clock() {
    static SystemClock clock;
    return clock;
}

std::atomic<Clock*>& installed() {
    static std::atomic<Clock*> clock{nullptr};
    return clock;
}

// A zero or negative poll interval becomes 50 ms.
Millis sane_poll(Millis poll) { return poll > Millis(0) ? poll : Millis(50); }

}  // namespace

std::int64_t SystemClock::now_ms() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::chrono::steady_clock::time_point SystemClock::steady_now() const { return std::chrono::steady_clock::now(); }

// True when the whole duration passed, false when `stop` cut it short.
bool SystemClock::sleep_for(Millis d, const std::function<bool()>& stop, Millis poll) {
    if (d <= Millis(0)) return true;
    // Without a stop predicate, this is one uninterruptible sleep.
    if (!stop) {
        std::this_thread::sleep_for(d);
        return true;
    }
    poll = sane_poll(poll);
    const auto deadline = std::chrono::steady_clock::now() + d;
    for (;;) {
        if (stop()) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return true;
        // Sleeps in poll-sized steps, trimmed at the end. For 120 ms with a 50 ms poll, that is
        // 50, 50 and 20 ms.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(poll, deadline - now));
    }
}

FakeClock::FakeClock(std::int64_t start_ms) : now_ms_(start_ms), steady_offset_ms_(kFakeSteadyStartMs) {}

std::int64_t FakeClock::now_ms() const {
    std::lock_guard lock(mu_);
    return now_ms_;
}

std::chrono::steady_clock::time_point FakeClock::steady_now() const {
    std::lock_guard lock(mu_);
    // Built from the offset alone. It starts at 1,000,000 ms and has no relation to the real
    // steady clock.
    return std::chrono::steady_clock::time_point(Millis(steady_offset_ms_));
}

bool FakeClock::sleep_for(Millis d, const std::function<bool()>& stop, Millis poll) {
    if (d <= Millis(0)) return true;
    poll = sane_poll(poll);
    std::unique_lock lock(mu_);
    // The deadline is on monotonic time, so moving the wall clock back never lengthens a sleep.
    const std::int64_t deadline = steady_offset_ms_ + d.count();
    // The count lets a test see that a thread is waiting before it advances the clock.
    ++sleepers_;
    bool completed = false;
    for (;;) {
        if (steady_offset_ms_ >= deadline) {
            completed = true;
            break;
        }
        if (stop) {
            // `stop` may read this clock, so it must run without the lock.
            lock.unlock();
            const bool stopping = stop();
            lock.lock();
            if (stopping) break;
            if (steady_offset_ms_ >= deadline) {
                completed = true;
                break;
            }
        }
        // Woken early by `advance` or `set_now_ms` through `cv_`, or after one poll interval to
        // check `stop` again.
        cv_.wait_for(lock, poll);
    }
    --sleepers_;
    return completed;
}

void FakeClock::advance(Millis d) {
    {
        std::lock_guard lock(mu_);
        // A negative `d` moves wall time back, while monotonic time stays put.
        now_ms_ += d.count();
        // Monotonic time never runs backwards, whatever the caller passes.
        if (d > Millis(0)) steady_offset_ms_ += d.count();
    }
    cv_.notify_all();
}

void FakeClock::set_now_ms(std::int64_t ms) {
    {
        std::lock_guard lock(mu_);
        // Moving the wall clock forward moves monotonic time with it, so sleepers wake; moving it
        // back leaves monotonic time where it is.
        if (ms > now_ms_) steady_offset_ms_ += ms - now_ms_;
        now_ms_ = ms;
    }
    cv_.notify_all();
}

int FakeClock::sleepers() const {
    std::lock_guard lock(mu_);
    return sleepers_;
}

Clock& get() {
    Clock* c = installed().load(std::memory_order_acquire);
    return c ? *c : system_clock();
}

// `exchange` returns the clock it replaces, which the destructor puts back. Overrides must
// therefore end in reverse order.
ScopedOverride::ScopedOverride(Clock& c) : previous_(installed().exchange(&c, std::memory_order_acq_rel)) {}

ScopedOverride::~ScopedOverride() { installed().store(previous_, std::memory_order_release); }

}  // namespace clocks
