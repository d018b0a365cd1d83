/*
 * Checks the clock module, mainly FakeClock's virtual time: sleep_for returns true once virtual
 * time reaches a sleeper's deadline and false when its stop test turns true, and sleepers() counts
 * the threads still waiting. Wall time can be set back freely, but steady_now() moves only on
 * forward steps. SystemClock is checked against real time, and ScopedOverride against
 * clocks::get(). The sleeper tests start threads with std::async and then wait for sleepers() to
 * count them before they move time, because a step taken before a thread sleeps would be missed.
 */
#include "clocks.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/waits.hpp"

namespace {

using clocks::FakeClock;
using clocks::Millis;
using namespace std::chrono_literals;
using testing_support::kHang;

// Waits (in real time, guarded against a hang only) until `n` threads sleep on `clock`.
void wait_for_sleepers(const FakeClock& clock, int n) {
    // Real time is bounded by kHang, so a sleeper that never registers fails the assertion below
    // instead of hanging the suite.
    const auto give_up = std::chrono::steady_clock::now() + kHang;
    while (clock.sleepers() < n && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    // An ASSERT inside this void helper returns only from the helper, so the calling test goes on
    // after a failure.
    ASSERT_EQ(clock.sleepers(), n);
}

TEST(FakeClock, SleepEndsOnlyWhenVirtualTimePassesTheDeadline) {
    // The clock starts at 5'000 ms, so early's deadline is 5'100 and late's is 5'300; the steps 99
    // + 1 + 500 end at the 5'600 checked at the end.
    FakeClock clock(5'000);
    auto early = std::async(std::launch::async, [&] { return clock.sleep_for(Millis(100), {}, Millis(5)); });
    auto late = std::async(std::launch::async, [&] { return clock.sleep_for(Millis(300), {}, Millis(5)); });
    wait_for_sleepers(clock, 2);

    // This is one millisecond short of early's deadline, so neither sleeper may wake.
    clock.advance(Millis(99));
    EXPECT_EQ(early.wait_for(50ms), std::future_status::timeout);

    // Reaching the deadline exactly, with no step past it, ends the sleep.
    clock.advance(Millis(1));
    ASSERT_EQ(early.wait_for(kHang), std::future_status::ready);
    EXPECT_TRUE(early.get());
    EXPECT_EQ(late.wait_for(50ms), std::future_status::timeout);
    // Early has left, so only late is still counted.
    wait_for_sleepers(clock, 1);

    clock.advance(Millis(500));
    ASSERT_EQ(late.wait_for(kHang), std::future_status::ready);
    EXPECT_TRUE(late.get());
    EXPECT_EQ(clock.sleepers(), 0);
    EXPECT_EQ(clock.now_ms(), 5'600);
}

TEST(FakeClock, StopEndsASleepWithoutTimeMoving) {
    FakeClock clock;
    std::atomic<bool> stop{false};
    // The stop test reads the clock itself, which must not deadlock against the sleeper.
    auto sleeper = std::async(std::launch::async, [&] {
        // The now_ms() call is there only to read the clock from inside the stop test; the stop
        // flag decides.
        return clock.sleep_for(Millis(1'000), [&] { return clock.now_ms() < 0 || stop.load(); }, Millis(5));
    });
    wait_for_sleepers(clock, 1);
    stop = true;
    ASSERT_EQ(sleeper.wait_for(kHang), std::future_status::ready);
    // False means the stop ended the sleep, not its length.
    EXPECT_FALSE(sleeper.get());
    EXPECT_EQ(clock.sleepers(), 0);
}

TEST(FakeClock, WallClockSettingMovesMonotonicTimeOnlyForward) {
    FakeClock clock(10'000);
    const auto steady0 = clock.steady_now();
    EXPECT_NE(steady0, std::chrono::steady_clock::time_point{});

    // Setting wall time back from 10'000 to 4'000 leaves steady time where it was.
    clock.set_now_ms(4'000);
    EXPECT_EQ(clock.now_ms(), 4'000);
    EXPECT_EQ(clock.steady_now(), steady0);

    clock.advance(Millis(-1'000));
    EXPECT_EQ(clock.now_ms(), 3'000);
    EXPECT_EQ(clock.steady_now(), steady0);

    // This runs from wall time 3'000, so the 2'000 ms sleep ends at 5'000.
    auto sleeper = std::async(std::launch::async, [&] { return clock.sleep_for(Millis(2'000), {}, Millis(5)); });
    wait_for_sleepers(clock, 1);
    clock.set_now_ms(5'000);
    ASSERT_EQ(sleeper.wait_for(kHang), std::future_status::ready);
    EXPECT_TRUE(sleeper.get());
    // Only the forward jump from 3'000 to 5'000 moved steady time; the two earlier backward moves
    // added nothing.
    EXPECT_EQ(clock.steady_now() - steady0, Millis(2'000));
    // 5'000 ms gives 5 whole seconds.
    EXPECT_EQ(clock.now_s(), 5);
}

TEST(FakeClock, NonPositiveSleepReturnsAtOnce) {
    FakeClock clock;
    EXPECT_TRUE(clock.sleep_for(Millis(0), {}, Millis(50)));
    // A negative length still reports a full sleep even though the stop test is already true.
    EXPECT_TRUE(clock.sleep_for(Millis(-5), [] { return true; }, Millis(50)));
}

TEST(SystemClock, SleepsTheFullTimeOrUntilStopped) {
    clocks::SystemClock clock;
    const auto t0 = std::chrono::steady_clock::now();
    // The stop test never fires, so the whole 30 ms passes and the call returns true.
    EXPECT_TRUE(clock.sleep_for(Millis(30), [] { return false; }, Millis(5)));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);

    std::atomic<bool> stop{false};
    std::thread flip([&] {
        std::this_thread::sleep_for(20ms);
        stop = true;
    });
    // Stopped, the sleep ends short of its length; it is the hang guard's, so only a sleep that
    // never looked at the stop would reach it.
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_FALSE(clock.sleep_for(kHang, [&] { return stop.load(); }, Millis(10)));
    EXPECT_LT(std::chrono::steady_clock::now() - t1, kHang);
    flip.join();

    const auto wall = clock.now_ms();
    EXPECT_GT(wall, 1'600'000'000'000);  // after 2020
}

TEST(ClockOverride, InstallsAndRestoresNested) {
    // The clock in place before any override is kept, so the check after both scopes can compare
    // against it.
    clocks::Clock* system = &clocks::get();
    {
        FakeClock outer(1'000);
        clocks::ScopedOverride o1(outer);
        EXPECT_EQ(clocks::get().now_ms(), 1'000);
        {
            FakeClock inner(2'000);
            clocks::ScopedOverride o2(inner);
            EXPECT_EQ(&clocks::get(), &inner);
        }
        // Closing the inner scope brings back the outer fake, not the system clock.
        EXPECT_EQ(&clocks::get(), &outer);
    }
    EXPECT_EQ(&clocks::get(), system);
}

}  // namespace
