// The command layer under load, reached as the page reaches it: one main-loop thread hands every
// invocation to the dispatcher in turn, and the replies come back from wherever the command ran.
// Phases, with a fast command sent every 20 ms throughout and timed from its sending to its reply:
//   waves   waves of 200 "llm_health" and 2 "ask" every 0.3 s against a chat server that accepts
//           connections and never answers;
//   flood   3,000 fast commands at once;
//   backup  "backup_export" of a large backup, then "backup_import" of it;
//   settle  nothing more sent: the threads while the backlog of slow commands drains.
// It reports, per phase, the peak of the process's threads and memory (VmHWM) and the worst
// wait of a fast command; the load runs in a child process, so a crash is reported, not suffered.
//
// `--stress` runs the many-threads check instead: threads calling one model client's health
// check (and the dispatcher's "llm_health") against servers that stall, refuse and answer, for
// a sanitizer build to watch.
//
// Usage: commands_load_bench [--seconds N] [--backup-mb N] [--settle N] [--stress]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands.hpp"
#include "fakes/fake_llama.hpp"
#include "llm.hpp"
#include "support/command_driver.hpp"
#include "support/loopback.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Accepts every connection and never answers: each stays open and silent until the end.
class StalledServer {
public:
    // Listens on loopback with port 0, so the kernel picks a free port, and getsockname reads it
    // back. The backlog of 4096 lets many connects queue at once.
    StalledServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4096);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Writing a byte to this pipe wakes the poll in run, which is how the destructor stops the
        // thread.
        if (::pipe(stop_) != 0) std::abort();
        // Started last, once the socket, port and pipe are ready.
        thread_ = std::thread([this] { run(); });
    }
    // Stops and joins the thread before closing the held connections, so held_ is no longer
    // touched while it is read. Clients see their connections close only here.
    ~StalledServer() {
        (void)!::write(stop_[1], "x", 1);
        thread_.join();
        for (int c : held_) ::close(c);
        ::close(fd_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    // Waits on the listener and the stop pipe. A failed poll is simply retried. When both are
    // ready, stop wins, so no connection is accepted after the stop byte.
    void run() {
        for (;;) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) continue;
            if (p[1].revents != 0) return;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c >= 0) held_.push_back(c);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    int stop_[2] = {-1, -1};
    std::vector<int> held_;
    std::thread thread_;
};

struct ProcStatus {
    long threads = 0;
    long hwm_kb = 0;
};

// Reads the Threads and VmHWM lines of /proc/self/status. atol skips the whitespace and stops at "
// kB": "VmHWM:\t  204800 kB" gives 204800. A missing file or line leaves 0.
ProcStatus proc_status() {
    ProcStatus s;
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Threads:", 0) == 0) s.threads = std::atol(line.c_str() + 8);
        if (line.rfind("VmHWM:", 0) == 0) s.hwm_kb = std::atol(line.c_str() + 6);
    }
    return s;
}

// The page's side: one main loop that hands invocations to the dispatcher one after another.
class Page {
public:
    using Done = std::function<void(bool, std::string)>;
    // loop_ is declared last, so the thread starts only after mu_, cv_ and queue_ exist.
    explicit Page(testing_support::CommandDriver& driver) : driver_(driver), loop_([this] { run(); }) {}
    // run returns only when the queue is empty, so invocations already sent are still dispatched
    // before the join.
    ~Page() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        loop_.join();
    }
    void send(std::string name, std::string payload, Done done = {}) {
        {
            std::lock_guard lock(mu_);
            queue_.push_back({std::move(name), std::move(payload), std::move(done)});
        }
        cv_.notify_all();
    }

private:
    struct Item {
        std::string name;
        std::string payload;
        Done done;
    };
    // The lock is released around dispatch, so senders never wait for a dispatch. Invocations are
    // dispatched one at a time, in the order they were sent.
    void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            Item item = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            // One shared completion that the reply callback calls from whichever thread replies.
            // An empty Done is skipped.
            auto done = std::make_shared<Done>(std::move(item.done));
            driver_.dispatcher().dispatch(
                item.name, item.payload,
                [](const nlohmann::json&) -> std::optional<commands::EventSender> {
                    // Event streams are accepted and discarded.
                    return commands::EventSender([](const std::string&) { return true; });
                },
                [done](bool ok, std::string text) {
                    if (*done) (*done)(ok, std::move(text));
                });
            lock.lock();
        }
    }
    testing_support::CommandDriver& driver_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Item> queue_;
    bool stopping_ = false;
    std::thread loop_;
};

struct PhaseFigures {
    std::string name;
    long peak_threads = 0;
    long peak_hwm_kb = 0;
    double worst_fast_ms = 0;
    int fast_answered = 0;
    std::string note;
};

// What every phase shares: the sampler of threads and memory and the fast prober. A fast
// command's wait counts in the phase it was sent in.
class Watch {
public:
    // Every 5 ms, the sampler raises the current phase's peaks of threads and VmHWM. Before the
    // first begin there is no phase, so samples are dropped.
    explicit Watch(Page& page) : page_(page) {
        sampler_ = std::thread([this] {
            while (!stop_) {
                const ProcStatus s = proc_status();
                {
                    std::lock_guard lock(mu_);
                    if (!phases_.empty()) {
                        auto& cur = phases_.back();
                        cur.peak_threads = std::max(cur.peak_threads, s.threads);
                        cur.peak_hwm_kb = std::max(cur.peak_hwm_kb, s.hwm_kb);
                    }
                }
                std::this_thread::sleep_for(5ms);
            }
        });
        prober_ = std::thread([this] {
            int n = 0;
            while (!stop_) {
                // A task command and a handler command in turn, each waited for before the next.
                const char* name = (n++ % 2 == 0) ? "people_list" : "index_status";
                auto done = std::make_shared<std::promise<void>>();
                auto fut = done->get_future();
                // The phase is captured at sending, so a probe sent late in one phase counts there
                // even if its reply comes in the next.
                std::size_t phase = 0;
                {
                    std::lock_guard lock(mu_);
                    if (phases_.empty()) {
                        std::this_thread::sleep_for(20ms);
                        continue;
                    }
                    phase = phases_.size() - 1;
                }
                const auto sent = Clock::now();
                page_.send(name, "{}", [done](bool, std::string) { done->set_value(); });
                for (;;) {
                    // Polls every 20 ms and raises the worst wait even before the reply comes, so
                    // a probe that is never answered still shows how long it has waited.
                    const auto ready = fut.wait_for(20ms);
                    const double waited = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
                    std::lock_guard lock(mu_);
                    auto& p = phases_[phase];
                    p.worst_fast_ms = std::max(p.worst_fast_ms, waited);
                    if (ready == std::future_status::ready) {
                        ++p.fast_answered;
                        break;
                    }
                    if (stop_) return;  // the driver's end answers it
                }
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    // finish checks joinable, so calling it again from the destructor after run_load's call does
    // nothing harmful.
    ~Watch() { (void)finish(); }
    // Stops the sampler and the prober; the figures of every phase.
    std::vector<PhaseFigures> finish() {
        stop_ = true;
        if (sampler_.joinable()) sampler_.join();
        if (prober_.joinable()) prober_.join();
        std::lock_guard lock(mu_);
        return phases_;
    }
    // The new phase becomes the target of the sampler and of probes sent from now on.
    void begin(std::string name) {
        std::lock_guard lock(mu_);
        phases_.emplace_back();
        phases_.back().name = std::move(name);
    }
    // Also prints the phase's figures so far, so that a run that dies later still shows them.
    void end(std::string note = {}) {
        const ProcStatus s = proc_status();
        std::lock_guard lock(mu_);
        auto& cur = phases_.back();
        cur.peak_threads = std::max(cur.peak_threads, s.threads);
        cur.peak_hwm_kb = std::max(cur.peak_hwm_kb, s.hwm_kb);
        cur.note = std::move(note);
        std::printf("  (%s done: peak threads %ld, VmHWM %.0f MB, worst fast so far %.0f ms)\n", cur.name.c_str(),
                    cur.peak_threads, double(cur.peak_hwm_kb) / 1024.0, cur.worst_fast_ms);
        std::fflush(stdout);
    }

private:
    Page& page_;
    std::mutex mu_;
    std::vector<PhaseFigures> phases_;
    std::atomic<bool> stop_{false};
    std::thread sampler_;
    std::thread prober_;
};

// Counts replies to invocations sent in bulk.
struct Tally {
    std::mutex mu;
    std::condition_variable cv;
    long sent = 0;
    long answered = 0;
    long failed = 0;
    Page::Done done() {
        {
            std::lock_guard lock(mu);
            ++sent;
        }
        return [this](bool ok, std::string) {
            std::lock_guard lock(mu);
            ++answered;
            if (!ok) ++failed;
            cv.notify_all();
        };
    }
    // Returns false if the limit passes first.
    bool wait_all(std::chrono::seconds limit) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, limit, [&] { return answered == sent; });
    }
};

// Chat goes to the stalled server, so "ask" and "llm_health" never get a chat answer, while
// embedding goes to a fake that answers.
int run_load(int seconds, int backup_mb, int settle_s) {
    StalledServer stalled;
    fakes::FakeLlama embed;
    testing_support::CommandDriver::Options o;
    o.chat_url = stalled.url();
    o.embed_url = embed.url();
    testing_support::CommandDriver driver(o);
    std::vector<PhaseFigures> rows;
    {
        Page page(driver);
        // Declared after page, so it is destroyed first and its prober stops before the page's
        // loop ends.
        Watch watch(page);
        const long threads_before = proc_status().threads;

        watch.begin("waves");
        Tally slow;
        const auto until = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < until) {
            // 202 slow commands every 300 ms, never waited for. Their backlog carries into the
            // later phases and into settle.
            for (int i = 0; i < 200; ++i) page.send("llm_health", "{}", slow.done());
            for (int i = 0; i < 2; ++i)
                page.send("ask", R"({"question":"Where is the spare key?","onEvent":1})", slow.done());
            std::this_thread::sleep_for(300ms);
        }
        watch.end(std::to_string(slow.sent) + " sent");

        watch.begin("flood");
        Tally fast;
        // 3,000 fast commands queued at once, alternating between two kinds, with up to 120 s for
        // all of them to be answered.
        for (int i = 0; i < 3000; ++i) page.send(i % 2 == 0 ? "people_list" : "topics_list", "{}", fast.done());
        const bool flood_done = fast.wait_all(120s);
        watch.end(std::to_string(fast.answered) + "/3000 answered" + (flood_done ? "" : " (gave up)"));

        watch.begin("backup");
        const auto dir = std::filesystem::temp_directory_path() / ("quillet-load-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        const std::string path = (dir / "backup.json").string();
        std::string note;
        {
            // Conversations of about `backup_mb` MB of text in 10 KB messages.
            nlohmann::json convs = nlohmann::json::array();
            const std::string text(10'000, 'x');
            // 100 messages of 10,000 characters per MB. The default 48 gives 4,800 conversations,
            // about 48 MB of text.
            const int count = backup_mb * 100;
            for (int i = 0; i < count; ++i)
                convs.push_back({{"id", "c" + std::to_string(i)}, {"messages", {{{"role", "user"}, {"text", text}}}}});
            const std::string payload = nlohmann::json{{"path", path}, {"conversations", std::move(convs)}}.dump();
            // The export reply is awaited through a shared promise, because the reply callback may
            // outlive this scope's locals. Reply texts are cut to 120 and 80 characters.
            auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
            auto f = done->get_future();
            const auto start = Clock::now();
            page.send("backup_export", payload,
                      [done](bool ok, std::string t) { done->set_value({ok, t.substr(0, 120)}); });
            f.wait();
            const auto exported = f.get();
            const double export_s = std::chrono::duration<double>(Clock::now() - start).count();
            std::error_code ec;
            // On error, ec is set and the size is reported as 0 MB.
            const auto size = std::filesystem::file_size(path, ec);
            auto done2 = std::make_shared<std::promise<std::pair<bool, std::string>>>();
            auto f2 = done2->get_future();
            const auto start2 = Clock::now();
            page.send("backup_import", nlohmann::json{{"path", path}}.dump(),
                      [done2](bool ok, std::string t) { done2->set_value({ok, t.substr(0, 80)}); });
            f2.wait();
            const auto imported = f2.get();
            const double import_s = std::chrono::duration<double>(Clock::now() - start2).count();
            char buf[400];
            std::snprintf(buf, sizeof buf, "%.0f MB written; export %s %.1f s, import %s %.1f s%s%s",
                          double(ec ? 0 : size) / 1e6, exported.first ? "ok" : "failed", export_s,
                          imported.first ? "ok" : "failed", import_s, imported.first ? "" : ": ",
                          imported.first ? "" : imported.second.c_str());
            note = buf;
        }
        std::filesystem::remove_all(dir);
        watch.end(note);

        watch.begin("settle");
        // Nothing more is sent; the backlog of slow commands drains as it can.
        std::this_thread::sleep_for(std::chrono::seconds(settle_s));
        const long after = proc_status().threads;
        long answered = 0;
        {
            // Read under the tally's lock, because slow replies may still be arriving.
            std::lock_guard lock(slow.mu);
            answered = slow.answered;
        }
        watch.end("threads " + std::to_string(threads_before) + " before the load, " + std::to_string(after) +
                  " after " + std::to_string(settle_s) + " s more; " + std::to_string(answered) + "/" +
                  std::to_string(slow.sent) + " slow commands answered by then");
        // Taken inside the block so the threads stop while page and driver are still alive.
        rows = watch.finish();
    }
    std::printf("  %-7s %12s %12s %16s  %s\n", "phase", "peak threads", "VmHWM (MB)", "worst fast (ms)", "");
    for (const auto& r : rows)
        std::printf("  %-7s %12ld %12.0f %16.0f  %d fast answered; %s\n", r.name.c_str(), r.peak_threads,
                    double(r.peak_hwm_kb) / 1024.0, r.worst_fast_ms, r.fast_answered, r.note.c_str());
    std::fflush(stdout);
    return 0;
}

// Many threads through one client and through the dispatcher, against servers that stall,
// refuse and answer, for `seconds`.
int run_stress(int seconds) {
    StalledServer stalled;
    fakes::FakeLlama answering;
    // An address nothing listens on, so connections to it are refused.
    const std::string refused = testing_support::unused_address();
    // Both clients use the answering server as their second address. They differ only in the
    // first: one stalls, the other refuses.
    llm::LlmClient stall_client(stalled.url(), answering.url());
    llm::LlmClient refuse_client(refused, answering.url());
    testing_support::CommandDriver::Options o;
    o.chat_url = stalled.url();
    o.embed_url = refused;
    testing_support::CommandDriver driver(o);

    std::atomic<bool> stop{false};
    std::atomic<long> checks{0};
    std::vector<std::thread> threads;
    // 48 threads loop on health checks, even ones through the stalling client and odd ones through
    // the refusing one.
    for (int i = 0; i < 48; ++i) {
        threads.emplace_back([&, i] {
            const llm::LlmClient& c = i % 2 == 0 ? stall_client : refuse_client;
            while (!stop) {
                (void)c.health();
                ++checks;
            }
        });
    }
    Tally tally;
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    long peak = 0;
    while (Clock::now() < until) {
        for (int i = 0; i < 200; ++i) {
            auto done = tally.done();
            // The event factory returns no sender, so these invocations get no event stream.
            driver.dispatcher().dispatch(
                "llm_health", "{}", [](const nlohmann::json&) { return std::optional<commands::EventSender>(); },
                [done](bool ok, std::string t) { done(ok, std::move(t)); });
        }
        // The thread peak is sampled once per 300 ms tick, so short spikes between ticks are not
        // seen.
        peak = std::max(peak, proc_status().threads);
        std::this_thread::sleep_for(300ms);
    }
    stop = true;
    for (auto& t : threads) t.join();
    // The direct callers are joined first, then dispatcher replies are awaited for up to 300 s.
    const bool all = tally.wait_all(std::chrono::seconds(300));
    std::printf("  stress: %ld direct health checks, %ld/%ld through the dispatcher%s; peak threads %ld\n",
                checks.load(), tally.answered, tally.sent, all ? "" : " (gave up waiting)", peak);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 15;
    int backup_mb = 48;
    int settle_s = 15;
    bool stress = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else if (a == "--backup-mb" && i + 1 < argc) {
            backup_mb = std::atoi(argv[++i]);
        } else if (a == "--settle" && i + 1 < argc) {
            settle_s = std::atoi(argv[++i]);
        } else if (a == "--stress") {
            stress = true;
        } else {
            std::fprintf(stderr, "usage: commands_load_bench [--seconds N] [--backup-mb N] [--settle N] [--stress]\n");
            return 2;
        }
    }
    std::string home = (std::filesystem::temp_directory_path() / "quillet-bench-XXXXXX").string();
    if (::mkdtemp(home.data()) == nullptr) return 1;
    ::setenv("HOME", home.c_str(), 1);

    std::printf("commands_load_bench: %s, %d s\n", stress ? "stress" : "load", seconds);
    // Flushed before fork, so the child does not inherit buffered text and print it twice.
    std::fflush(stdout);
    const auto start = Clock::now();
    const pid_t child = ::fork();
    // The child runs the load and leaves through _exit with the load's result, so the parent's
    // atexit handlers and stdio buffers do not run in the child.
    if (child == 0) ::_exit(stress ? run_stress(seconds) : run_load(seconds, backup_mb, settle_s));
    int status = 0;
    ::waitpid(child, &status, 0);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    // A child killed by a signal is reported, and is the only case that makes the bench exit with
    // 1.
    if (WIFSIGNALED(status)) {
        std::printf("  alive: no, killed by signal %d (%s) after %.0f s\n", WTERMSIG(status),
                    ::strsignal(WTERMSIG(status)), took);
    } else {
        std::printf("  alive: yes, exit %d after %.0f s\n", WEXITSTATUS(status), took);
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return WIFSIGNALED(status) ? 1 : 0;
}
