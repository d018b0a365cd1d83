// The program's asynchronous runtime, standalone asio throughout: a `Runtime` owns an
// `asio::io_context` and the threads that run it, plus a pool of blocking threads for work that
// must not hold up the event loop (store queries, file reads). `Channel` passes values between
// threads; `run_after`/`run_every` schedule callbacks on an io_context.
//
// No task entry point lets an exception escape: a stray exception is handed to the stray
// exception handler (by default one line on standard error) and the thread carries on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace asio {
class io_context;
}  // namespace asio

namespace runtime {

// ---- Threads ----

// Linux keeps at most this many bytes of a thread's name.
inline constexpr std::size_t kMaxThreadNameBytes = 15;

// Names the calling thread, cut to `kMaxThreadNameBytes` without splitting a UTF-8 character.
void set_thread_name(std::string_view name);
// The calling thread's name as the system holds it.
std::string current_thread_name();

// Receives every exception that reached a task entry point: where it was caught and its text.
// Called on the thread that caught it, so it must be thread-safe and must not throw.
using StrayExceptionHandler = std::function<void(std::string_view where, std::string_view what)>;
// Replaces the handler (an empty one restores the default, which writes to standard error).
// Thread-safe.
void set_stray_exception_handler(StrayExceptionHandler handler);

// Runs `fn`, handing any exception it throws to the stray exception handler.
void run_guarded(std::string_view where, const std::function<void()>& fn) noexcept;

// Starts a thread named `name` that runs `fn` under `run_guarded`. The caller joins it.
std::thread start_thread(std::string name, std::function<void()> fn);

class Timer;

// ---- Runtime ----

// An owned io_context run by worker threads, and a blocking pool.
//
// Thread-safe: every member may be called from any thread, except that `stop` and the destructor
// must not run on one of the runtime's own threads (they join them).
class Runtime {
public:
    struct Options {
        // Thread name: the single thread gets it as is; workers get "<name>-<i>" and blocking
        // threads "<name>-b<i>", the name shortened so the suffix survives the length limit.
        std::string name = "quillet";
        // One thread, for a long-lived component that wants its work in order.
        bool single_threaded = false;
        // Worker threads of a multi-threaded runtime; 0 means one per hardware thread (at least 2).
        unsigned workers = 0;
        // Threads of the blocking pool. Blocking tasks beyond this wait their turn.
        unsigned blocking_threads = 4;
    };

    explicit Runtime(Options options);
    ~Runtime();  // stops
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    static std::unique_ptr<Runtime> multi_threaded(std::string name, unsigned workers = 0,
                                                   unsigned blocking_threads = 4);
    static std::unique_ptr<Runtime> single_threaded(std::string name, unsigned blocking_threads = 1);

    // For asio objects (timers, sockets) that live on this runtime. They must be destroyed before
    // the runtime.
    asio::io_context& context();

    // Queues `fn` on the workers. False (and `fn` dropped) once stopping has begun.
    bool post(std::function<void()> fn);

    // Runs `fn` on a worker; the future holds its result or its exception.
    template <class F>
    auto spawn(F fn) -> std::future<std::invoke_result_t<F&>> {
        return submit(std::move(fn), [this](std::function<void()> job) { return post(std::move(job)); });
    }

    // Runs `fn` on the blocking pool; the future holds its result or its exception.
    template <class F>
    auto spawn_blocking(F fn) -> std::future<std::invoke_result_t<F&>> {
        return submit(std::move(fn), [this](std::function<void()> job) { return post_blocking(std::move(job)); });
    }

    // `run_after` / `run_every` on this runtime's workers.
    [[nodiscard]] Timer after(std::chrono::milliseconds delay, std::function<void()> fn);
    [[nodiscard]] Timer every(std::chrono::milliseconds period, std::function<void()> fn,
                              std::optional<std::chrono::milliseconds> first_delay = std::nullopt);

    // Refuses new work, starts no queued task, lets every thread finish the task in hand and
    // joins them all. Queued tasks that never ran are dropped, so their futures end at once with
    // std::future_error (broken_promise). Idempotent. A task that never returns makes it wait
    // forever, so long tasks should honour their own stop signals.
    void stop();

    // True once stop() has begun.
    bool stopped() const;
    // True on one of this runtime's worker threads.
    bool on_worker_thread() const;

private:
    bool post_blocking(std::function<void()> fn);

    template <class F, class Post>
    static auto submit(F fn, Post post_job) -> std::future<std::invoke_result_t<F&>> {
        using R = std::invoke_result_t<F&>;
        // std::function needs a copyable callable; the task is move-only.
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto future = task->get_future();
        // When refused, `task` dies with the lambda and the future reports broken_promise.
        post_job([task] { (*task)(); });
        return future;
    }

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---- Channel ----

// A multi-producer, multi-consumer queue of values, unbounded or bounded. Every member is
// thread-safe. Closing lets receivers drain what was sent before, then tells them the channel has
// ended; sending to a closed channel fails and drops the value.
template <class T>
class Channel {
public:
    // `capacity` 0: unbounded; otherwise `send` waits while that many values are queued.
    explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Queues `value`, waiting for room when the channel is bounded and full. False when the channel
    // is (or becomes, while waiting) closed.
    bool send(T value) {
        std::unique_lock lock(mu_);
        not_full_.wait(lock, [&] { return closed_ || capacity_ == 0 || queue_.size() < capacity_; });
        if (closed_) return false;
        queue_.push_back(std::move(value));
        not_empty_.notify_one();
        return true;
    }

    // Queues `value` only if that needs no wait. False when full or closed (the value is dropped).
    bool try_send(T value) {
        std::lock_guard lock(mu_);
        if (closed_ || (capacity_ != 0 && queue_.size() >= capacity_)) return false;
        queue_.push_back(std::move(value));
        not_empty_.notify_one();
        return true;
    }

    // The next value, waiting for one; nothing once the channel is closed and drained.
    std::optional<T> recv() {
        std::unique_lock lock(mu_);
        not_empty_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        return pop_locked();
    }

    // The next value if one is queued; never waits.
    std::optional<T> try_recv() {
        std::lock_guard lock(mu_);
        return pop_locked();
    }

    // The next value, waiting at most `timeout` (real time); nothing on timeout or when closed and
    // drained (`closed()` tells the two apart).
    std::optional<T> recv_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        not_empty_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); });
        return pop_locked();
    }

    // Ends the channel: later sends fail; receivers get what is queued, then nothing. Idempotent.
    void close() {
        {
            std::lock_guard lock(mu_);
            closed_ = true;
        }
        not_empty_.notify_all();
        not_full_.notify_all();
    }

    bool closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }

    std::size_t size() const {
        std::lock_guard lock(mu_);
        return queue_.size();
    }

private:
    std::optional<T> pop_locked() {
        if (queue_.empty()) return std::nullopt;
        std::optional<T> value(std::move(queue_.front()));
        queue_.pop_front();
        not_full_.notify_one();
        return value;
    }

    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::deque<T> queue_;
    bool closed_ = false;
};

// ---- Timers ----

struct TimerState;

// The handle of a scheduled callback. Destroying it (or assigning over it) cancels the callback.
// `cancel` is thread-safe; after it returns the callback is not started again, though a run
// already under way finishes. A callback never overlaps itself. The handle may outlive its
// io_context (it then does nothing).
class Timer {
public:
    Timer() = default;
    ~Timer();
    Timer(Timer&& other) noexcept = default;
    Timer& operator=(Timer&& other) noexcept;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void cancel();
    // True while the callback is still due to run (again).
    bool active() const;

private:
    friend Timer run_after(asio::io_context&, std::chrono::milliseconds, std::function<void()>);
    friend Timer run_every(asio::io_context&, std::chrono::milliseconds, std::function<void()>,
                           std::optional<std::chrono::milliseconds>);
    explicit Timer(std::weak_ptr<TimerState> state) : state_(std::move(state)) {}
    std::weak_ptr<TimerState> state_;
};

// Runs `fn` once on `io` after `delay`.
[[nodiscard]] Timer run_after(asio::io_context& io, std::chrono::milliseconds delay, std::function<void()> fn);
// Runs `fn` on `io` every `period` (less than 1 ms counts as 1 ms), the first time after `first_delay`
// (default: one period). When a run overruns, the next one starts a full period after it ends
// rather than in a burst.
[[nodiscard]] Timer run_every(asio::io_context& io, std::chrono::milliseconds period, std::function<void()> fn,
                              std::optional<std::chrono::milliseconds> first_delay = std::nullopt);

}  // namespace runtime
