// Store work of the commands: one queue of store steps served by at most one blocking thread at
// a time, each step holding the shared connection's mutex, and the promise views' window.
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <sqlite3.h>

#include "clocks.hpp"
#include "commands.hpp"
#include "db.hpp"
#include "db/sql.hpp"
#include "extraction_settings.hpp"
#include "logging.hpp"
#include "runtime.hpp"

namespace commands {
namespace detail {

struct StoreQueue {
    // Finished by the serving thread, waited for by the caller. Not a promise: the caller takes
    // the failure out of the job, so the exception is released on the caller's thread alone
    // (a promise's shared state can drop it on the serving thread while the caller still reads it,
    // ordered only by the runtime library's own reference count).
    struct Job {
        std::function<void(db::Connection&)> step;
        std::mutex mu;
        std::condition_variable cv;
        bool finished = false;
        std::exception_ptr failure;

        void finish(std::exception_ptr why) {
            {
                std::lock_guard lock(mu);
                finished = true;
                failure = std::move(why);
            }
            cv.notify_all();
        }
        // Waits for the step's end; its failure, taken out of the job.
        std::exception_ptr wait() {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return finished; });
            return std::move(failure);
        }
    };
    std::mutex mu;
    std::deque<std::shared_ptr<Job>> jobs;
    bool serving = false;  // a blocking thread is draining the queue
};

std::shared_ptr<StoreQueue> make_store_queue() { return std::make_shared<StoreQueue>(); }

namespace {

// Leaves the connection out of any transaction a failed step left open, so the next step
// starts clean.
void roll_back_open_transaction(db::Connection& conn) { db::detail::rollback_open_transaction(conn); }

// Runs queued jobs one after another until the queue is empty. Runs on a blocking thread.
void serve(const std::shared_ptr<StoreQueue>& queue, const std::shared_ptr<db::SharedConnection>& store) {
    for (;;) {
        std::shared_ptr<StoreQueue::Job> job;
        {
            std::lock_guard lock(queue->mu);
            if (queue->jobs.empty()) {
                queue->serving = false;
                return;
            }
            job = std::move(queue->jobs.front());
            queue->jobs.pop_front();
        }
        std::exception_ptr failure;
        {
            std::lock_guard lock(store->mu);
            try {
                job->step(store->conn);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) roll_back_open_transaction(store->conn);
        }
        job->finish(std::move(failure));
    }
}

// Fails every queued job: the runtime would not run the thread that serves them.
void fail_all(StoreQueue& queue) {
    std::deque<std::shared_ptr<StoreQueue::Job>> jobs;
    {
        std::lock_guard lock(queue.mu);
        jobs.swap(queue.jobs);
        queue.serving = false;
    }
    for (auto& job : jobs) {
        job->finish(std::make_exception_ptr(std::runtime_error("the store step was dropped: the runtime is stopping")));
    }
}

}  // namespace

void run_store_step(AppState& state, const std::function<void(db::Connection&)>& step) {
    if (!state.store || state.runtime == nullptr) throw std::logic_error("the application state has no store");
    auto queue = state.store_queue;
    auto job = std::make_shared<StoreQueue::Job>();
    job->step = step;
    bool start = false;
    {
        std::lock_guard lock(queue->mu);
        queue->jobs.push_back(job);
        if (!queue->serving) {
            queue->serving = true;
            start = true;
        }
    }
    if (start) {
        // When a stopping runtime drops the serving task unrun, the guard's end fails the queue,
        // so no command waits for a step that will never run.
        struct Unserved {
            std::shared_ptr<StoreQueue> queue;
            bool ran = false;
            ~Unserved() {
                if (!ran) fail_all(*queue);
            }
        };
        auto guard = std::make_shared<Unserved>();
        guard->queue = queue;
        (void)state.runtime->spawn_blocking([guard, store = state.store]() noexcept {
            guard->ran = true;
            serve(guard->queue, store);
        });
    }
    if (auto failure = job->wait()) std::rethrow_exception(failure);
}

}  // namespace detail

std::int64_t shown_since(db::Connection& conn) {
    return extractor::view_start(conn, clocks::get().now_s());
}

}  // namespace commands
