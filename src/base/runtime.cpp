#include "runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <deque>
#include <exception>
#include <string>
#include <vector>

#include <asio.hpp>

namespace runtime {
namespace {

std::mutex& handler_mutex() {
    static std::mutex mu;
    return mu;
}

StrayExceptionHandler& handler_slot() {
    static StrayExceptionHandler handler;
    return handler;
}

void default_stray_handler(std::string_view where, std::string_view what) {
    // Standard output may carry a protocol (the MCP server), so never there.
    std::fprintf(stderr, "quillet: uncaught exception in %.*s: %.*s\n", static_cast<int>(where.size()), where.data(),
                 static_cast<int>(what.size()), what.data());
}

void report_stray(std::string_view where, std::string_view what) noexcept {
    StrayExceptionHandler handler;
    {
        std::lock_guard lock(handler_mutex());
        handler = handler_slot();
    }
    try {
        if (handler) {
            handler(where, what);
        } else {
            default_stray_handler(where, what);
        }
    } catch (...) {
        // A handler that throws has nowhere left to report to.
    }
}

// The longest prefix of `name` within `max_bytes` that does not end inside a UTF-8 character.
std::string_view utf8_prefix(std::string_view name, std::size_t max_bytes) {
    if (name.size() <= max_bytes) return name;
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return name.substr(0, cut);
}

// "<base><suffix>", the base shortened so the suffix keeps within the thread name limit.
std::string suffixed_name(std::string_view base, std::string_view suffix) {
    const std::size_t room = kMaxThreadNameBytes > suffix.size() ? kMaxThreadNameBytes - suffix.size() : 0;
    std::string name(utf8_prefix(base, room));
    name += suffix;
    return name;
}

}  // namespace

void set_thread_name(std::string_view name) {
    // The name may hold a NUL; the system name ends there anyway.
    std::string cut(utf8_prefix(name.substr(0, std::min(name.size(), name.find('\0'))), kMaxThreadNameBytes));
    pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
    char buf[kMaxThreadNameBytes + 1] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
    return buf;
}

void set_stray_exception_handler(StrayExceptionHandler handler) {
    std::lock_guard lock(handler_mutex());
    handler_slot() = std::move(handler);
}

void run_guarded(std::string_view where, const std::function<void()>& fn) noexcept {
    try {
        fn();
    } catch (const std::exception& e) {
        report_stray(where, e.what());
    } catch (...) {
        report_stray(where, "unknown exception");
    }
}

std::thread start_thread(std::string name, std::function<void()> fn) {
    return std::thread([name = std::move(name), fn = std::move(fn)] {
        set_thread_name(name);
        run_guarded(name, fn);
    });
}

// ---- Runtime ----

struct Runtime::Impl {
    std::string name;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    // Created with no threads of its own: ours attach to it, so they carry our names.
    std::unique_ptr<asio::thread_pool> blocking = std::make_unique<asio::thread_pool>(0);
    std::vector<std::thread> workers;
    std::vector<std::thread> blocking_threads;
    // Fixed once the constructor returns; read without a lock.
    std::vector<std::thread::id> worker_ids;
    std::vector<std::thread::id> blocking_ids;

    std::mutex mu;  // guards `stopping` against post/stop races, `tasks` and `blocking`
    // Set once, under `mu`; read without it by tasks about to start.
    std::atomic<bool> stopping{false};
    // Our own queue of worker tasks, so stop() can drop those that never ran (breaking their
    // futures' promises) at once; the io_context only carries a trampoline per task.
    std::deque<std::function<void()>> tasks;
    std::mutex stop_mu;  // one stop() at a time
    bool stopped = false;

    explicit Impl(std::string n) : name(std::move(n)), work(asio::make_work_guard(io)) {}
};

namespace {

void worker_loop(asio::io_context& io, const std::string& thread_name) {
    set_thread_name(thread_name);
    for (;;) {
        // A handler posted straight to the context (not through post()) may still throw; run()
        // then unwinds to here, and the worker simply goes back to work.
        try {
            io.run();
            return;
        } catch (const std::exception& e) {
            report_stray(thread_name, e.what());
        } catch (...) {
            report_stray(thread_name, "unknown exception");
        }
    }
}

void blocking_loop(asio::thread_pool& pool, const std::string& thread_name) {
    set_thread_name(thread_name);
    for (;;) {
        try {
            pool.attach();
            return;
        } catch (const std::exception& e) {
            report_stray(thread_name, e.what());
        } catch (...) {
            report_stray(thread_name, "unknown exception");
        }
    }
}

}  // namespace

Runtime::Runtime(Options options) {
    unsigned workers = options.single_threaded ? 1u : options.workers;
    if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
    const unsigned blocking = std::max(1u, options.blocking_threads);
    impl_ = std::make_unique<Impl>(options.name);

    for (unsigned i = 0; i < workers; ++i) {
        std::string thread_name = options.single_threaded ? std::string(utf8_prefix(options.name, kMaxThreadNameBytes))
                                                          : suffixed_name(options.name, "-" + std::to_string(i));
        impl_->workers.emplace_back(worker_loop, std::ref(impl_->io), std::move(thread_name));
        impl_->worker_ids.push_back(impl_->workers.back().get_id());
    }
    for (unsigned i = 0; i < blocking; ++i) {
        impl_->blocking_threads.emplace_back(blocking_loop, std::ref(*impl_->blocking),
                                             suffixed_name(options.name, "-b" + std::to_string(i)));
        impl_->blocking_ids.push_back(impl_->blocking_threads.back().get_id());
    }
}

Runtime::~Runtime() { stop(); }

std::unique_ptr<Runtime> Runtime::multi_threaded(std::string name, unsigned workers, unsigned blocking_threads) {
    return std::make_unique<Runtime>(Options{std::move(name), false, workers, blocking_threads});
}

std::unique_ptr<Runtime> Runtime::single_threaded(std::string name, unsigned blocking_threads) {
    return std::make_unique<Runtime>(Options{std::move(name), true, 1, blocking_threads});
}

asio::io_context& Runtime::context() { return impl_->io; }

bool Runtime::post(std::function<void()> fn) {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return false;
    impl_->tasks.push_back(std::move(fn));
    // Workers are joined before the Impl goes, so the raw pointer outlives every run.
    asio::post(impl_->io, [impl = impl_.get()] {
        std::function<void()> task;
        {
            std::lock_guard lock(impl->mu);
            // Once stopping, nothing new starts; stop() drops what is left.
            if (impl->stopping || impl->tasks.empty()) return;
            task = std::move(impl->tasks.front());
            impl->tasks.pop_front();
        }
        run_guarded("runtime task", task);
    });
    return true;
}

bool Runtime::post_blocking(std::function<void()> fn) {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping || !impl_->blocking) return false;
    asio::post(*impl_->blocking, [impl = impl_.get(), fn = std::move(fn)] {
        // Once stopping, nothing new starts; the job dies unrun with this handler.
        if (impl->stopping) return;
        run_guarded("blocking task", fn);
    });
    return true;
}

Timer Runtime::after(std::chrono::milliseconds delay, std::function<void()> fn) {
    return run_after(impl_->io, delay, std::move(fn));
}

Timer Runtime::every(std::chrono::milliseconds period, std::function<void()> fn,
                     std::optional<std::chrono::milliseconds> first_delay) {
    return run_every(impl_->io, period, std::move(fn), first_delay);
}

void Runtime::stop() {
    std::lock_guard stop_lock(impl_->stop_mu);
    if (impl_->stopped) return;
    assert(!on_worker_thread() && "a runtime cannot be stopped from its own worker");
    assert(std::find(impl_->blocking_ids.begin(), impl_->blocking_ids.end(), std::this_thread::get_id()) ==
               impl_->blocking_ids.end() &&
           "a runtime cannot be stopped from its own blocking thread");
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
    }
    impl_->work.reset();
    impl_->io.stop();
    for (auto& t : impl_->workers) t.join();
    impl_->workers.clear();
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(impl_->mu);
        dropped.swap(impl_->tasks);
    }
    // Destroyed outside the lock: a dropped task's destructor may post (and be refused).
    dropped.clear();

    impl_->blocking->stop();
    for (auto& t : impl_->blocking_threads) t.join();
    impl_->blocking_threads.clear();
    std::unique_ptr<asio::thread_pool> pool;
    {
        std::lock_guard lock(impl_->mu);
        pool = std::move(impl_->blocking);
    }
    // Destroying the pool destroys the jobs it never ran, which breaks their futures' promises.
    pool.reset();
    impl_->stopped = true;
}

bool Runtime::stopped() const {
    return impl_->stopping.load();
}

bool Runtime::on_worker_thread() const {
    const auto self = std::this_thread::get_id();
    return std::find(impl_->worker_ids.begin(), impl_->worker_ids.end(), self) != impl_->worker_ids.end();
}

// ---- Timers ----

struct TimerState {
    TimerState(asio::io_context& io, std::function<void()> f, std::optional<std::chrono::milliseconds> p)
        : strand(asio::make_strand(io)), timer(strand), fn(std::move(f)), period(p) {}

    // The timer is touched only on the strand, so cancel() from any thread is safe and runs of
    // one callback never overlap.
    asio::strand<asio::io_context::executor_type> strand;
    asio::steady_timer timer;
    std::function<void()> fn;
    std::optional<std::chrono::milliseconds> period;
    std::atomic<bool> cancelled{false};
};

namespace {

// The pending wait owns the state; once no wait is pending (fired once, or cancelled) the state
// goes and every handle's weak reference expires.
void arm(const std::shared_ptr<TimerState>& state, std::chrono::steady_clock::time_point when) {
    state->timer.expires_at(when);
    state->timer.async_wait([state](const std::error_code& ec) {
        if (ec || state->cancelled.load()) return;
        run_guarded("timer", state->fn);
        if (!state->period || state->cancelled.load()) return;
        auto next = state->timer.expiry() + *state->period;
        const auto now = std::chrono::steady_clock::now();
        if (next <= now) next = now + *state->period;
        arm(state, next);
    });
}

}  // namespace

Timer::~Timer() { cancel(); }

Timer& Timer::operator=(Timer&& other) noexcept {
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

void Timer::cancel() {
    auto state = state_.lock();
    state_.reset();
    if (!state) return;
    state->cancelled.store(true);
    asio::post(state->strand, [state] { state->timer.cancel(); });
}

bool Timer::active() const {
    auto state = state_.lock();
    return state && !state->cancelled.load();
}

Timer run_after(asio::io_context& io, std::chrono::milliseconds delay, std::function<void()> fn) {
    auto state = std::make_shared<TimerState>(io, std::move(fn), std::nullopt);
    arm(state, std::chrono::steady_clock::now() + delay);
    return Timer(state);
}

Timer run_every(asio::io_context& io, std::chrono::milliseconds period, std::function<void()> fn,
                std::optional<std::chrono::milliseconds> first_delay) {
    // A zero period would spin a worker.
    period = std::max(period, std::chrono::milliseconds(1));
    auto state = std::make_shared<TimerState>(io, std::move(fn), period);
    arm(state, std::chrono::steady_clock::now() + first_delay.value_or(period));
    return Timer(state);
}

}  // namespace runtime
