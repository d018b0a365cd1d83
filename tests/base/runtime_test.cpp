/*
 * Tests the runtime module's thread naming, task runtime, channels and timers. Thread names are
 * cut to a byte limit without splitting UTF-8 characters. A Runtime runs spawn/post work on named
 * worker threads and spawn_blocking work on separately named blocking threads. Exceptions that
 * escape a task go to a process-wide stray-exception handler, which the StrayExceptions helper
 * captures while it is alive. Stopping a runtime refuses new work and breaks the promises of
 * queued tasks. Channel is checked for ordering, close and drain, bounded back-pressure and
 * many-thread delivery, and Timer for one-shot, cancelled, repeating and outliving-the-runtime
 * handles.
 */
#include "runtime.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <numeric>
#include <set>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "support/waits.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::kHang;

// Walks the string one character at a time: the lead byte gives the character's length, and each
// following byte must have the form 10xxxxxx. A lead byte of no known form, or a character running
// past the end, fails.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // For example, U+00E9 is encoded as 0xC3 0xA9: 0xC3 is not below 0x80, and 0xC3 >> 5 is
        // 0x6, so the length is 2, and 0xA9 & 0xC0 is 0x80, so the character passes.
        const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += len;
    }
    return true;
}

// Captures stray exceptions for the test's duration.
class StrayExceptions {
public:
    // The handler can be called from any worker or named thread, so each append happens under the
    // mutex. Each entry has the form "where: what", which lets tests search for the exception
    // text.
    StrayExceptions() {
        runtime::set_stray_exception_handler([this](std::string_view where, std::string_view what) {
            std::lock_guard lock(mu_);
            seen_.push_back(std::string(where) + ": " + std::string(what));
        });
    }
    // Installs an empty handler so that nothing calls back into this object after it is destroyed.
    ~StrayExceptions() { runtime::set_stray_exception_handler({}); }
    // Returns a copy taken under the lock, so the caller can read it while handlers keep
    // appending.
    std::vector<std::string> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    // Mutable so that the const seen() can lock it.
    mutable std::mutex mu_;
    std::vector<std::string> seen_;
};

TEST(ThreadName, CutToTheSystemLimitWithoutSplittingCharacters) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // The limit is 15 bytes: "abcdefghijklmno" is kept whole. Nine U+00E9 characters take 18
    // bytes, and seven of them take 14, which is the most that fits. "quillet-work" is 12 bytes
    // and the 4-byte character would end at byte 16, so it is dropped. Text after an embedded NUL
    // is cut off.
    const Case cases[] = {
        {"short", "indexer", "indexer"},
        {"exactly fifteen", "abcdefghijklmno", "abcdefghijklmno"},
        {"long ascii", "quillet-extractor-thread", "quillet-extract"},
        // 2-byte characters: byte 15 would split the eighth one.
        {"two-byte characters", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
        // A 4-byte character straddling the limit is dropped whole.
        {"four-byte character", "quillet-work\U0001F600x", "quillet-work"},
        {"embedded nul", std::string("abc\0def", 7), "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string seen;
        // Each case runs on a new thread, so the test thread's own name never changes.
        std::thread t([&] {
            runtime::set_thread_name(c.input);
            seen = runtime::current_thread_name();
        });
        t.join();
        EXPECT_EQ(seen, c.expected);
        EXPECT_LE(seen.size(), runtime::kMaxThreadNameBytes);
        EXPECT_TRUE(valid_utf8(seen));
    }
}

TEST(ThreadName, StartedThreadIsNamedAndSurvivesAThrow) {
    StrayExceptions strays;
    std::string seen;
    // The name is cut to its first 15 bytes, and the thrown exception must go to the stray handler
    // instead of ending the process.
    auto t = runtime::start_thread("quillet-meeting-prep", [&] {
        seen = runtime::current_thread_name();
        throw std::runtime_error("boom");
    });
    t.join();
    EXPECT_EQ(seen, "quillet-meeting");
    ASSERT_EQ(strays.seen().size(), 1u);
    EXPECT_NE(strays.seen()[0].find("boom"), std::string::npos);
}

TEST(Runtime, ThreadsCarryTheirNames) {
    {
        // Worker names are the runtime name cut to the limit. Blocking threads get a "-bN" suffix,
        // and the base is shortened so the whole name still fits: 12 bytes plus "-b0" gives 15.
        auto rt = runtime::Runtime::single_threaded("quillet-indexer-runtime");
        EXPECT_EQ(rt->spawn([] { return runtime::current_thread_name(); }).get(), "quillet-indexer");
        EXPECT_EQ(rt->spawn_blocking([] { return runtime::current_thread_name(); }).get(), "quillet-inde-b0");
    }
    {
        // With several workers, each worker gets a "-N" suffix: "quillet-comma" (13 bytes) plus
        // "-0" gives 15.
        runtime::Runtime rt({.name = "quillet-commands", .workers = 3, .blocking_threads = 2});
        std::set<std::string> names;
        std::mutex mu;
        std::vector<std::future<void>> done;
        // Each task waits for all three, so each runs on a different worker.
        std::atomic<int> arrived{0};
        for (int i = 0; i < 3; ++i) {
            done.push_back(rt.spawn([&] {
                {
                    std::lock_guard lock(mu);
                    names.insert(runtime::current_thread_name());
                }
                ++arrived;
                // If two tasks shared a worker, the first would sit here until the wait gave up
                // while the second could not start, and the set would then hold fewer than three
                // names.
                eventually([&] { return arrived.load() == 3; });
            }));
        }
        for (auto& f : done) f.get();
        EXPECT_EQ(names, (std::set<std::string>{"quillet-comma-0", "quillet-comma-1", "quillet-comma-2"}));
        const auto blocking = rt.spawn_blocking([] { return runtime::current_thread_name(); }).get();
        EXPECT_TRUE(blocking == "quillet-comm-b0" || blocking == "quillet-comm-b1") << blocking;
    }
}

TEST(Runtime, WorkersRunTasksAtTheSameTime) {
    // all_met only reaches 4 if each of the 4 tasks sees all four arrivals while it is still
    // running, which needs four workers running at once.
    auto rt = runtime::Runtime::multi_threaded("rt", 4);
    std::atomic<int> arrived{0};
    std::atomic<int> all_met{0};
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(rt->post([&] {
            ++arrived;
            if (eventually([&] { return arrived.load() == 4; })) ++all_met;
        }));
    }
    ASSERT_TRUE(eventually([&] { return all_met.load() == 4; }));
    // Only runtime workers count. The test thread does not, and neither do blocking-pool threads.
    EXPECT_FALSE(rt->on_worker_thread());
    EXPECT_TRUE(rt->spawn([&] { return rt->on_worker_thread(); }).get());
    EXPECT_FALSE(rt->spawn_blocking([&] { return rt->on_worker_thread(); }).get());
}

TEST(Runtime, AStrayExceptionDoesNotKillTheOnlyWorker) {
    StrayExceptions strays;
    auto rt = runtime::Runtime::single_threaded("solo");
    ASSERT_TRUE(rt->post([] { throw std::runtime_error("posted task failed"); }));
    // Straight onto the context, bypassing post()'s guard.
    asio::post(rt->context(), [] { throw 42; });
    // With one worker, this task is queued behind both throwing handlers. Getting 7 back shows the
    // worker survived both, and by then both had been reported.
    EXPECT_EQ(rt->spawn([] { return 7; }).get(), 7);
    const auto seen = strays.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].find("posted task failed"), std::string::npos);
    // A thrown value that is not a std::exception is reported as "unknown exception".
    EXPECT_NE(seen[1].find("unknown exception"), std::string::npos);

    // A spawned task's exception belongs to its future, not to the handler.
    auto failing = rt->spawn_blocking([]() -> int { throw std::logic_error("blocking failed"); });
    EXPECT_THROW(failing.get(), std::logic_error);
    EXPECT_EQ(rt->spawn_blocking([] { return 8; }).get(), 8);
    // The blocking task's exception did not reach the handler: the count is still the two from
    // above.
    EXPECT_EQ(strays.seen().size(), 2u);
}

TEST(Runtime, StopIsIdempotentAndRefusesNewWork) {
    auto rt = runtime::Runtime::multi_threaded("stopper", 2, 2);
    EXPECT_EQ(rt->spawn_blocking([] { return 1; }).get(), 1);
    rt->stop();
    rt->stop();
    EXPECT_TRUE(rt->stopped());
    // After stop, post returns false instead of queuing.
    EXPECT_FALSE(rt->post([] {}));

    // A refused spawn still returns a future, already ready, whose get throws broken_promise
    // instead of hanging.
    auto refused = rt->spawn_blocking([] { return 2; });
    ASSERT_EQ(refused.wait_for(kHang), std::future_status::ready);
    try {
        refused.get();
        ADD_FAILURE() << "a refused task returned a value";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
    auto refused_worker = rt->spawn([] { return 3; });
    EXPECT_EQ(refused_worker.wait_for(kHang), std::future_status::ready);
}

TEST(Runtime, StopDropsQueuedTasksAndBreaksTheirPromisesAtOnce) {
    // One worker and one blocking thread, so a single held task fills each pool and later tasks
    // stay queued.
    auto rt = runtime::Runtime::single_threaded("dropper", 1);
    std::atomic<int> started{0};
    std::atomic<bool> release{false};
    auto hold = [&] {
        ++started;
        eventually([&] { return release.load(); });
    };
    auto busy = rt->spawn(hold);
    auto busy_blocking = rt->spawn_blocking(hold);
    ASSERT_TRUE(eventually([&] { return started.load() == 2; }));
    std::atomic<bool> ran{false};
    auto queued = rt->spawn([&] { ran = true; });
    auto queued_blocking = rt->spawn_blocking([&] { ran = true; });

    // stop runs on another thread because it may wait for the held tasks. stopped() turns true
    // before they are released, which shows that refusing work comes first.
    std::thread stopper([&] { rt->stop(); });
    ASSERT_TRUE(eventually([&] { return rt->stopped(); }));
    release = true;
    stopper.join();
    busy.get();
    busy_blocking.get();

    // The runtime still exists: the promises broke during stop, not at destruction.
    for (auto* f : {&queued, &queued_blocking}) {
        ASSERT_EQ(f->wait_for(kHang), std::future_status::ready);
        try {
            f->get();
            ADD_FAILURE() << "a queued task ran after stop";
        } catch (const std::future_error& e) {
            EXPECT_EQ(e.code(), std::future_errc::broken_promise);
        }
    }
    EXPECT_FALSE(ran.load());
}

// ---- Channel ----

TEST(Channel, DeliversInOrderThenDrainsAfterClose) {
    // The default channel is unbounded here: three sends succeed with no receiver.
    runtime::Channel<std::string> ch;
    EXPECT_TRUE(ch.send("a"));
    EXPECT_TRUE(ch.send("b"));
    EXPECT_TRUE(ch.try_send("c"));
    EXPECT_EQ(ch.size(), 3u);
    EXPECT_EQ(ch.try_recv(), "a");
    // Closing twice is allowed. Sends fail after close, but values already buffered can still be
    // received.
    ch.close();
    ch.close();
    EXPECT_TRUE(ch.closed());
    EXPECT_FALSE(ch.send("late"));
    EXPECT_FALSE(ch.try_send("late"));
    EXPECT_EQ(ch.recv(), "b");
    EXPECT_EQ(ch.recv_for(10ms), "c");
    // Once the channel is closed and empty, each receive form returns nullopt.
    EXPECT_EQ(ch.recv(), std::nullopt);
    EXPECT_EQ(ch.try_recv(), std::nullopt);
    EXPECT_EQ(ch.recv_for(10s), std::nullopt);  // closed: returns at once, not after the timeout
}

TEST(Channel, TimedReceiveDistinguishesTimeoutFromClose) {
    runtime::Channel<int> ch;
    // A timeout also gives nullopt, but the channel is not closed, which is how a caller tells the
    // two cases apart.
    EXPECT_EQ(ch.recv_for(20ms), std::nullopt);
    EXPECT_FALSE(ch.closed());

    std::thread late_sender([&] {
        std::this_thread::sleep_for(20ms);
        ch.send(5);
    });
    EXPECT_EQ(ch.recv_for(kHang), 5);
    late_sender.join();

    // A plain recv on an empty, open channel blocks until close wakes it with nullopt.
    auto blocked = std::async(std::launch::async, [&] { return ch.recv(); });
    EXPECT_EQ(blocked.wait_for(20ms), std::future_status::timeout);
    ch.close();
    ASSERT_EQ(blocked.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(blocked.get(), std::nullopt);
}

TEST(Channel, BoundedSendWaitsForRoomOrClose) {
    // Capacity 2: a third value only fits once a receive frees a slot.
    runtime::Channel<int> ch(2);
    EXPECT_TRUE(ch.send(1));
    EXPECT_TRUE(ch.send(2));
    EXPECT_FALSE(ch.try_send(3));

    // This send blocks while the channel is full, and completes once recv takes 1.
    auto sender = std::async(std::launch::async, [&] { return ch.send(3); });
    EXPECT_EQ(sender.wait_for(20ms), std::future_status::timeout);
    EXPECT_EQ(ch.recv(), 1);
    ASSERT_EQ(sender.wait_for(kHang), std::future_status::ready);
    EXPECT_TRUE(sender.get());

    // A send still blocked at close returns false and enqueues nothing, so only 2 and 3 drain
    // afterwards.
    auto refused = std::async(std::launch::async, [&] { return ch.send(4); });
    EXPECT_EQ(refused.wait_for(20ms), std::future_status::timeout);
    ch.close();
    ASSERT_EQ(refused.wait_for(kHang), std::future_status::ready);
    EXPECT_FALSE(refused.get());
    EXPECT_EQ(ch.recv(), 2);
    EXPECT_EQ(ch.recv(), 3);
    EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(Channel, ManyProducersAndConsumersLoseAndDuplicateNothing) {
    // Both a capacity of 0 and a bounded capacity of 8 must lose and duplicate nothing.
    for (std::size_t capacity : {std::size_t(0), std::size_t(8)}) {
        SCOPED_TRACE(capacity);
        runtime::Channel<int> ch(capacity);
        constexpr int kProducers = 4, kConsumers = 4, kEach = 5000;
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&, p] {
                // Each value encodes its producer: producer 2's value 2 * 5000 + 7 = 10007 maps
                // back through 10007 / 5000 = 2.
                for (int i = 0; i < kEach; ++i) ch.send(p * kEach + i);
            });
        }
        std::vector<std::vector<int>> got(kConsumers);
        std::vector<std::thread> consumers;
        for (int c = 0; c < kConsumers; ++c) {
            consumers.emplace_back([&, c] {
                while (auto v = ch.recv()) got[c].push_back(*v);
            });
        }
        for (auto& t : producers) t.join();
        ch.close();
        for (auto& t : consumers) t.join();

        std::vector<int> all;
        for (const auto& g : got) {
            // One consumer sees one producer's values in the order they were sent.
            std::vector<int> last(kProducers, -1);
            for (int v : g) {
                // Within one consumer, values from the same producer must keep rising, because
                // each producer sends its values in increasing order.
                EXPECT_GT(v, last[v / kEach]);
                last[v / kEach] = v;
            }
            all.insert(all.end(), g.begin(), g.end());
        }
        std::sort(all.begin(), all.end());
        std::vector<int> expected(kProducers * kEach);
        std::iota(expected.begin(), expected.end(), 0);
        // After sorting, all consumers together must hold exactly 0 to 19999, once each.
        EXPECT_EQ(all, expected);
    }
}

TEST(Channel, CarriesMoveOnlyValues) {
    // unique_ptr checks that send and recv move values instead of copying them.
    runtime::Channel<std::unique_ptr<int>> ch;
    ch.send(std::make_unique<int>(9));
    auto v = ch.recv();
    ASSERT_TRUE(v && *v);
    EXPECT_EQ(**v, 9);
}

// ---- Timers ----

TEST(Timer, FiresOnceAfterTheDelay) {
    auto rt = runtime::Runtime::single_threaded("timers");
    std::atomic<int> fired{0};
    const auto t0 = std::chrono::steady_clock::now();
    std::atomic<std::chrono::steady_clock::duration> waited{};
    auto timer = rt->after(30ms, [&] {
        waited = std::chrono::steady_clock::now() - t0;
        ++fired;
    });
    EXPECT_TRUE(timer.active());
    ASSERT_TRUE(eventually([&] { return fired.load() == 1; }));
    // The callback must not run before the delay has passed on the steady clock.
    EXPECT_GE(waited.load(), 30ms);
    EXPECT_TRUE(eventually([&] { return !timer.active(); }));
    // Enough time for a second firing if the timer wrongly repeated.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(fired.load(), 1);
}

TEST(Timer, CancelledOrDroppedTimersNeverFire) {
    auto rt = runtime::Runtime::multi_threaded("timers", 2);
    // Both workers are held until every timer below is cancelled, so none can fire first however
    // long this thread is kept from running between a timer's start and its cancel.
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<int> holding{0};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(rt->post([&holding, released] {
            ++holding;
            released.wait();
        }));
    }
    ASSERT_TRUE(eventually([&] { return holding.load() == 2; }));
    std::atomic<int> fired{0};
    auto cancelled = rt->after(50ms, [&] { ++fired; });
    cancelled.cancel();
    cancelled.cancel();
    EXPECT_FALSE(cancelled.active());
    { auto dropped = rt->after(50ms, [&] { ++fired; }); }
    // Assigning a new handle cancels the timer the old one held, so only the 10 ms timer adds 100.
    auto replaced = rt->after(50ms, [&] { ++fired; });
    replaced = rt->after(10ms, [&] { fired += 100; });
    release.set_value();
    ASSERT_TRUE(eventually([&] { return fired.load() >= 100; }));
    // Time for a wrongly kept timer to fire; a right one never does, however long this takes.
    std::this_thread::sleep_for(150ms);
    // Each wrongly kept timer would add 1, so exactly 100 shows that the cancelled, dropped and
    // replaced timers never fired.
    EXPECT_EQ(fired.load(), 100);
}

TEST(Timer, RepeatsUntilCancelledAndSurvivesThrows) {
    StrayExceptions strays;
    auto rt = runtime::Runtime::multi_threaded("timers", 4);
    std::atomic<int> runs{0};
    std::atomic<int> inside{0};
    std::atomic<int> overlap{0};
    std::atomic<bool> cancel_returned{false};
    std::atomic<int> started_after_cancel{0};
    // The 3 ms body is longer than the 1 ms period, so four workers could run ticks over each
    // other unless the runtime waits for each run to end before starting the next.
    auto timer = rt->every(1ms, [&] {
        if (cancel_returned) ++started_after_cancel;
        if (++inside > 1) ++overlap;
        std::this_thread::sleep_for(3ms);
        --inside;
        // Every second run throws, so reaching 6 runs shows the timer keeps ticking after a throw,
        // and 6 runs give 3 reported exceptions.
        if (++runs % 2 == 0) throw std::runtime_error("tick failed");
    });
    ASSERT_TRUE(eventually([&] { return runs.load() >= 6; }));
    timer.cancel();
    cancel_returned = true;
    EXPECT_FALSE(timer.active());
    // A run already under way may finish, and may even enter the callback only now; none starts
    // after it, however slowly that run goes. The wait gives a wrongly kept timer time to tick.
    std::this_thread::sleep_for(100ms);
    EXPECT_LE(started_after_cancel.load(), 1);
    EXPECT_EQ(overlap.load(), 0);
    EXPECT_TRUE(eventually([&] { return strays.seen().size() >= 3u; }));
}

TEST(Timer, FirstDelayOverridesThePeriod) {
    auto rt = runtime::Runtime::single_threaded("timers");
    std::atomic<int> runs{0};
    // The third argument sets the first delay to 0 ms, so one run happens at once even though the
    // period is an hour.
    auto timer = rt->every(std::chrono::hours(1), [&] { ++runs; }, 0ms);
    ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
    EXPECT_TRUE(timer.active());
}

TEST(Timer, HandleOutlivingItsRuntimeIsHarmless) {
    // A default-constructed handle is inactive, and it can later be assigned a timer.
    runtime::Timer timer;
    {
        auto rt = runtime::Runtime::single_threaded("timers");
        timer = rt->every(1h, [] {});
        EXPECT_TRUE(timer.active());
    }
    // Once the runtime is destroyed, the handle reports inactive, and cancel does nothing harmful.
    EXPECT_FALSE(timer.active());
    timer.cancel();
}

}  // namespace
