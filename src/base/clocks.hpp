// The program's view of time, behind a seam tests can replace: wall-clock "now", a monotonic
// clock and sleeping. Production code reads `clocks::get()`; tests install a `clocks::FakeClock`
// with `clocks::ScopedOverride` and move it forward by hand (virtual time).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace clocks {

using Millis = std::chrono::milliseconds;

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time as milliseconds since the Unix epoch.
    virtual std::int64_t now_ms() const = 0;
    // Monotonic time for durations and deadlines.
    virtual std::chrono::steady_clock::time_point steady_now() const = 0;
    // Sleeps for `d`, or until `stop` returns true (checked at least every `poll`). Returns true
    // when the full time elapsed (at once when `d` is not positive), false when `stop` ended it.
    // `stop` runs on the sleeping thread and may read the clock.
    virtual bool sleep_for(Millis d, const std::function<bool()>& stop = {}, Millis poll = Millis(50)) = 0;

    std::int64_t now_s() const { return now_ms() / 1000; }
};

// The real clock.
class SystemClock final : public Clock {
public:
    std::int64_t now_ms() const override;
    std::chrono::steady_clock::time_point steady_now() const override;
    bool sleep_for(Millis d, const std::function<bool()>& stop, Millis poll) override;
};

// Virtual time: `now` only moves through `advance`/`set_now_ms`; a `sleep_for` blocks until
// another thread advances the clock past its deadline (or `stop` turns true). Thread-safe.
class FakeClock final : public Clock {
public:
    explicit FakeClock(std::int64_t start_ms = 1'700'000'000'000);
    std::int64_t now_ms() const override;
    std::chrono::steady_clock::time_point steady_now() const override;
    bool sleep_for(Millis d, const std::function<bool()>& stop, Millis poll) override;

    // Moves both clocks forward by `d` and wakes the sleepers whose deadline passed. A negative
    // `d` moves only the wall clock back; monotonic time never runs backwards.
    void advance(Millis d);
    // Sets the wall clock; moving it forward moves monotonic time by as much (waking sleepers).
    void set_now_ms(std::int64_t ms);
    // Number of threads currently inside sleep_for, for tests that wait for a sleeper.
    int sleepers() const;

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::int64_t now_ms_;
    std::int64_t steady_offset_ms_ = 0;
    int sleepers_ = 0;
};

// The clock in force: the system clock unless a test installed another.
Clock& get();

// Installs `c` for its lifetime (tests only; not thread-safe against concurrent installs).
class ScopedOverride {
public:
    explicit ScopedOverride(Clock& c);
    ~ScopedOverride();
    ScopedOverride(const ScopedOverride&) = delete;
    ScopedOverride& operator=(const ScopedOverride&) = delete;

private:
    Clock* previous_;
};

}  // namespace clocks
