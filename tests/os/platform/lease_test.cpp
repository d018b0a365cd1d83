// Leases on a file between the users of a shared helper and the helper that waits for the last
// of them. Two openings of the file in this process stand for two processes: the locks belong to
// an opening, not to a process.
#include "platform/lease.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/waits.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Lease, TheHelperWaitsForTheLastUserAndNewcomersWaitForTheHelper) {
    testing_support::TempDir dir;
    const auto file = dir / "helper.lease";
    auto first = lease::Lease::take(file, 0ms);
    auto second = lease::Lease::take(file, 0ms);
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_TRUE(second) << second.error().display();
    // Neither is the only user while the other holds a lease, and trying changes nothing.
    EXPECT_FALSE(first->make_sole());
    EXPECT_FALSE(second->make_sole());

    std::atomic<bool> returned{false};
    std::optional<Result<descriptor::Owned>> held;
    std::thread helper([&] {
        held.emplace(lease::wait_until_unused(file));
        returned = true;
    });
    { auto gone = std::move(*first); }
    EXPECT_FALSE(returned) << "the helper stopped waiting while a user held a lease";
    { auto gone = std::move(*second); }
    helper.join();  // returns once no lease is left
    ASSERT_TRUE(held && *held) << (held ? held->error().display() : "");

    // While the helper holds the file alone, a newcomer cannot take a lease.
    auto late = lease::Lease::take(file, 0ms);
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().is(error::Kind::Io));
    (*held)->reset();  // the helper ends
    auto after = lease::Lease::take(file, 0ms);
    ASSERT_TRUE(after) << after.error().display();
}

TEST(Lease, TheOnlyUserKeepsNewcomersOutUntilItLeaves) {
    testing_support::TempDir dir;
    const auto file = dir / "helper.lease";
    auto only = lease::Lease::take(file, 0ms);
    ASSERT_TRUE(only) << only.error().display();
    ASSERT_TRUE(only->make_sole());
    EXPECT_FALSE(lease::Lease::take(file, 0ms));
    { auto gone = std::move(*only); }
    auto next = lease::Lease::take(file, 0ms);
    ASSERT_TRUE(next) << next.error().display();
    EXPECT_TRUE(next->make_sole());
}

TEST(Lease, OneProgramAtATimeHoldsTheStartLockAndTheNextWaitsForIt) {
    testing_support::TempDir dir;
    const auto file = dir / "helper.start";
    auto first = lease::StartLock::take(file, 0ms);
    ASSERT_TRUE(first) << first.error().display();
    auto impatient = lease::StartLock::take(file, 0ms);
    ASSERT_FALSE(impatient);
    EXPECT_TRUE(impatient.error().is(error::Kind::Io));
    // Users' leases are on a file of their own: holding the start lock keeps nobody from them.
    EXPECT_TRUE(lease::Lease::take(dir / "helper.lease", 0ms));

    std::atomic<bool> returned{false};
    std::optional<Result<lease::StartLock>> next;
    std::thread waiter([&] {
        // Far longer than the first holds it here: a limit that only a hang reaches.
        next.emplace(lease::StartLock::take(file, testing_support::kHang));
        returned = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(returned) << "the next took the lock while the first held it";
    { auto gone = std::move(*first); }
    waiter.join();
    ASSERT_TRUE(next && *next) << (next ? next->error().display() : "");
    EXPECT_FALSE(lease::StartLock::take(file, 0ms));
}

TEST(Lease, AFileThatCannotBeMadeIsAnIoFailure) {
    testing_support::TempDir dir;
    auto r = lease::Lease::take(dir / "missing" / "helper.lease", 0ms);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(error::Kind::Io));
    EXPECT_NE(r.error().display().find("helper.lease"), std::string::npos) << r.error().display();
}

}  // namespace
