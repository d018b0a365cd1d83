#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_set>

#include "platform/descriptor.hpp"

extern char** environ;

namespace process {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kChunkBytes = 64 * 1024;
// The longest silence between two checks of `Command::stop`.
constexpr milliseconds kStopPollInterval{200};

std::string program_name(const Command& cmd) { return cmd.argv.empty() ? std::string() : cmd.argv.front(); }

error::Error start_failure(const Command& cmd, int err, const std::string& detail = {}) {
    auto f = error::IoFailure::from_errno(err);
    std::string message = "cannot start \"" + program_name(cmd) + "\": ";
    if (!detail.empty()) message += detail + ": ";
    f.message = message + f.message;
    return f;
}

struct PipePair {
    descriptor::Owned read;
    descriptor::Owned write;
};

Result<PipePair> make_pipe(const Command& cmd) {
    int fds[2];
    // Close-on-exec, so no other child started meanwhile by another thread keeps our pipe open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return start_failure(cmd, errno, "cannot create a pipe");
    return PipePair{descriptor::Owned(fds[0]), descriptor::Owned(fds[1])};
}

void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// This process's environment with the command's removals and overrides applied.
std::vector<std::string> child_environment(const Command& cmd) {
    std::unordered_set<std::string> replaced(cmd.env_unset.begin(), cmd.env_unset.end());
    for (const auto& [key, value] : cmd.env) replaced.insert(key);
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        if (replaced.count(std::string(entry.substr(0, eq)))) continue;
        env.emplace_back(entry);
    }
    // When a key is given twice, the last value wins.
    std::unordered_set<std::string> added;
    for (auto it = cmd.env.rbegin(); it != cmd.env.rend(); ++it) {
        if (added.insert(it->first).second) env.push_back(it->first + "=" + it->second);
    }
    return env;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Where each of the child's standard streams goes: a descriptor of ours, or /dev/null (-1).
struct Streams {
    int in = -1;
    int out = -1;
    int err = -1;
};

// Starts the child in a process group of its own. glibc's posix_spawn reports a failed exec
// (missing program, no permission) as its return value, through its own close-on-exec channel,
// so such a failure is an error here rather than exit code 127.
Result<pid_t> start_child(const Command& cmd, Streams streams) {
    if (cmd.argv.empty() || cmd.argv.front().empty()) return start_failure(cmd, EINVAL, "no program given");
    if (cmd.working_dir) {
        std::error_code ec;
        if (!std::filesystem::is_directory(*cmd.working_dir, ec)) {
            return start_failure(cmd, ec ? ec.value() : ENOTDIR,
                                 "working folder \"" + cmd.working_dir->string() + "\"");
        }
    }

    std::vector<std::string> argv_strings = cmd.argv;
    std::vector<std::string> env_strings = child_environment(cmd);
    std::vector<char*> argv = c_strings(argv_strings);
    std::vector<char*> envp = c_strings(env_strings);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);

    int rc = 0;
    const int targets[3] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    const int sources[3] = {streams.in, streams.out, streams.err};
    for (int i = 0; i < 3 && rc == 0; ++i) {
        rc = sources[i] >= 0 ? posix_spawn_file_actions_adddup2(&actions, sources[i], targets[i])
                             : posix_spawn_file_actions_addopen(&actions, targets[i], "/dev/null",
                                                                i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    // Anything else this process opened without close-on-exec stays ours.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (rc == 0 && cmd.working_dir) rc = posix_spawn_file_actions_addchdir_np(&actions, cmd.working_dir->c_str());

    sigset_t no_signals;
    sigset_t all_signals;
    sigemptyset(&no_signals);
    sigfillset(&all_signals);
    if (rc == 0) {
        // Own process group, so a kill reaches whatever the child starts; default dispositions, so
        // the child does not inherit our ignored SIGPIPE.
        rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &no_signals);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all_signals);

    pid_t pid = -1;
    if (rc == 0) {
        const bool has_path = cmd.argv.front().find('/') != std::string::npos;
        rc = has_path ? posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data())
                      : posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return start_failure(cmd, rc);
    return pid;
}

ExitStatus decode(int wstatus) {
    ExitStatus s;
    if (WIFEXITED(wstatus)) s.code = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus)) s.signal = WTERMSIG(wstatus);
    return s;
}

// Reaps `pid` if it has ended. Nothing while it runs; an unknown status when it was reaped
// elsewhere.
std::optional<ExitStatus> poll_exit(pid_t pid) {
    int wstatus = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &wstatus, WNOHANG);
        if (r == pid) return decode(wstatus);
        if (r == 0) return std::nullopt;
        if (errno == EINTR) continue;
        return ExitStatus{};
    }
}

ExitStatus wait_exit(pid_t pid) {
    int wstatus = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &wstatus, 0);
        if (r == pid) return decode(wstatus);
        if (r < 0 && errno == EINTR) continue;
        return ExitStatus{};
    }
}

// Waits up to `limit` for `pid` to end.
std::optional<ExitStatus> wait_exit_for(pid_t pid, milliseconds limit) {
    const auto give_up = Clock::now() + limit;
    for (;;) {
        if (auto s = poll_exit(pid)) return s;
        if (Clock::now() >= give_up) return std::nullopt;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

// Ends the group led by the unreaped `pid`: SIGTERM, then SIGKILL once `grace` has passed.
// The unreaped leader keeps the group's id from being reused, so the signal cannot go astray.
ExitStatus terminate(pid_t pid, milliseconds grace) {
    if (grace > milliseconds(0)) {
        ::kill(-pid, SIGTERM);
        if (auto s = wait_exit_for(pid, grace)) return *s;
    }
    ::kill(-pid, SIGKILL);
    return wait_exit(pid);
}

// Kills and reaps the child when `run` leaves early (an exception from a callback).
class Reaper {
public:
    explicit Reaper(pid_t pid) : pid_(pid) {}
    ~Reaper() {
        if (pid_ > 0) terminate(pid_, milliseconds(0));
    }
    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;
    pid_t release() { return std::exchange(pid_, -1); }

private:
    pid_t pid_;
};

// Keeps the last `max` bytes of what is appended.
void append_bounded(std::string& buf, std::string_view data, std::size_t max, bool& truncated) {
    buf.append(data);
    // Trim in large steps so a flood costs amortised constant time per byte.
    if (buf.size() > max + kChunkBytes) {
        buf.erase(0, buf.size() - max);
        truncated = true;
    }
}

// Hands each complete line of `pending` to `on_line`, checking `stop` after each. Returns false
// when `stop` asked to end. `scanned` is how much of `pending` is known to hold no line end, so a
// long line is searched once, not again with every chunk; `delivered` is set when a line went.
bool deliver_lines(std::string& pending, std::size_t& scanned, bool& delivered, const Command& cmd) {
    std::size_t start = 0;
    bool keep_going = true;
    for (;;) {
        const auto nl = pending.find('\n', std::max(start, scanned));
        if (nl == std::string::npos) break;
        delivered = true;
        std::size_t end = nl;
        if (end > start && pending[end - 1] == '\r') --end;
        cmd.on_line(std::string_view(pending).substr(start, end - start));
        start = nl + 1;
        if (cmd.stop && cmd.stop()) {
            keep_going = false;
            break;
        }
    }
    pending.erase(0, start);
    scanned = keep_going ? pending.size() : 0;
    return keep_going;
}

enum class ReadOutcome { Data, Again, Eof };

// Reads what `fd` has now, up to a bound so that a child writing without pause still lets the
// loop write its input and check the limits; `sink` receives each chunk.
template <class Sink>
ReadOutcome drain(int fd, char* buf, Sink&& sink) {
    constexpr int kMaxChunksPerCall = 16;
    for (int chunks = 0; chunks < kMaxChunksPerCall;) {
        const ssize_t n = ::read(fd, buf, kChunkBytes);
        if (n > 0) {
            ++chunks;
            if (!sink(std::string_view(buf, static_cast<std::size_t>(n)))) return ReadOutcome::Data;
            continue;
        }
        if (n == 0) return ReadOutcome::Eof;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadOutcome::Again;
        return ReadOutcome::Eof;  // a read error ends the stream like EOF
    }
    return ReadOutcome::Data;
}

class SystemChild final : public Child {
public:
    explicit SystemChild(pid_t pid) : pid_(pid) {}
    ~SystemChild() override { kill(); }

    int pid() const override { return pid_; }
    bool alive() override { return !try_wait().has_value(); }
    std::optional<ExitStatus> try_wait() override {
        if (!status_) status_ = poll_exit(pid_);
        return status_;
    }
    ExitStatus kill() override {
        if (!status_) status_ = terminate(pid_, kKillGrace);
        return *status_;
    }

private:
    pid_t pid_;
    std::optional<ExitStatus> status_;
};

Result<Output> run_command(const Command& cmd) {
    ignore_sigpipe();
    const auto started = Clock::now();

    PipePair out_pair;
    PipePair err_pair;
    if (!cmd.discard_output) {
        auto o = make_pipe(cmd);
        if (!o) return o.take_error();
        out_pair = std::move(*o);
        auto e = make_pipe(cmd);
        if (!e) return e.take_error();
        err_pair = std::move(*e);
    }
    PipePair* out_pipe = &out_pair;
    PipePair* err_pipe = &err_pair;
    PipePair in_pipe;
    if (cmd.stdin_data) {
        auto p = make_pipe(cmd);
        if (!p) return p.take_error();
        in_pipe = std::move(*p);
    }

    auto pid = start_child(cmd, Streams{in_pipe.read.get(), out_pipe->write.get(), err_pipe->write.get()});
    if (!pid) return pid.take_error();
    Reaper reaper(*pid);

    // Only the child may hold these ends, or we would never see end-of-file.
    in_pipe.read.reset();
    out_pipe->write.reset();
    err_pipe->write.reset();
    descriptor::Owned in = std::move(in_pipe.write);
    descriptor::Owned out = std::move(out_pipe->read);
    descriptor::Owned err = std::move(err_pipe->read);
    for (const descriptor::Owned* fd : {&in, &out, &err}) {
        if (fd->open()) set_nonblocking(fd->get());
    }

    Output result;
    std::string pending_line;
    std::size_t pending_scanned = 0;
    std::size_t out_seen = 0;  // standard output handed over in lines
    auto last_line_at = started;
    std::size_t written = 0;
    const std::string empty;
    const std::string& input = cmd.stdin_data ? *cmd.stdin_data : empty;
    if (in.open() && input.empty()) in.reset();

    std::optional<Clock::time_point> deadline;
    if (cmd.time_limit) deadline = started + *cmd.time_limit;
    std::vector<char> buffer(kChunkBytes);

    auto out_sink = [&](std::string_view chunk) {
        if (!cmd.on_line) {
            if (chunk.size() > cmd.stdout_max_bytes - result.out.size()) {
                result.out.append(chunk.substr(0, cmd.stdout_max_bytes - result.out.size()));
                result.out_cut = true;
                return false;
            }
            result.out.append(chunk);
            return true;
        }
        if (chunk.size() > cmd.stdout_max_bytes - out_seen) {
            result.out_cut = true;
            return false;
        }
        out_seen += chunk.size();
        pending_line.append(chunk);
        bool delivered = false;
        if (!deliver_lines(pending_line, pending_scanned, delivered, cmd)) {
            result.stopped = true;
            return false;
        }
        if (delivered) last_line_at = Clock::now();
        if (pending_line.size() > cmd.line_max_bytes) {
            result.out_cut = true;
            return false;
        }
        return true;
    };
    auto err_sink = [&](std::string_view chunk) {
        append_bounded(result.err, chunk, cmd.stderr_max_bytes, result.err_truncated);
        return true;
    };

    // Until the child has closed its output and we have written (or given up on) its input.
    while (!result.stopped && !result.out_cut && (in.open() || out.open() || err.open())) {
        if (cmd.stop && cmd.stop()) {
            result.stopped = true;
            break;
        }
        auto wait = kStopPollInterval;
        std::optional<Clock::time_point> line_deadline;
        if (cmd.on_line && cmd.line_wait_limit && out.open()) line_deadline = last_line_at + *cmd.line_wait_limit;
        for (const auto& limit : {deadline, line_deadline}) {
            if (!limit) continue;
            const auto now = Clock::now();
            if (now >= *limit) {
                result.timed_out = true;
                break;
            }
            wait = std::min(wait, std::chrono::ceil<milliseconds>(*limit - now));
        }
        if (result.timed_out) break;

        pollfd fds[3];
        nfds_t count = 0;
        int in_slot = -1, out_slot = -1, err_slot = -1;
        if (in.open()) {
            in_slot = static_cast<int>(count);
            fds[count++] = {in.get(), POLLOUT, 0};
        }
        if (out.open()) {
            out_slot = static_cast<int>(count);
            fds[count++] = {out.get(), POLLIN, 0};
        }
        if (err.open()) {
            err_slot = static_cast<int>(count);
            fds[count++] = {err.get(), POLLIN, 0};
        }
        const int ready = ::poll(fds, count, static_cast<int>(wait.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            // Not expected with valid descriptors; end the run rather than spin.
            result.stopped = true;
            break;
        }
        if (ready == 0) continue;

        if (in_slot >= 0 && fds[in_slot].revents != 0) {
            while (written < input.size()) {
                const std::size_t n = std::min(kChunkBytes, input.size() - written);
                const ssize_t w = ::write(in.get(), input.data() + written, n);
                if (w > 0) {
                    written += static_cast<std::size_t>(w);
                    continue;
                }
                if (w < 0 && errno == EINTR) continue;
                if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                // EPIPE: the child closed its input early. Its business; we stop writing.
                written = input.size();
            }
            if (written >= input.size()) in.reset();
        }
        if (out_slot >= 0 && fds[out_slot].revents != 0) {
            if (drain(out.get(), buffer.data(), out_sink) == ReadOutcome::Eof) out.reset();
        }
        if (err_slot >= 0 && fds[err_slot].revents != 0) {
            if (drain(err.get(), buffer.data(), err_sink) == ReadOutcome::Eof) err.reset();
        }
    }

    // The child may still run after closing its streams: wait for it under the same limits.
    std::optional<ExitStatus> status;
    while (!result.stopped && !result.timed_out && !result.out_cut) {
        if ((status = poll_exit(*pid))) break;
        if (cmd.stop && cmd.stop()) result.stopped = true;
        else if (deadline && Clock::now() >= *deadline) result.timed_out = true;
        else std::this_thread::sleep_for(milliseconds(5));
    }
    in.reset();
    out.reset();
    err.reset();
    reaper.release();
    // A child that overran its time or its output gets no grace: it has shown it will not stop.
    if (!status) status = terminate(*pid, result.timed_out || result.out_cut ? milliseconds(0) : kKillGrace);
    result.status = *status;

    if (cmd.on_line && !result.stopped && !result.out_cut && !pending_line.empty()) {
        if (pending_line.back() == '\r') pending_line.pop_back();
        cmd.on_line(pending_line);
    }
    if (result.err.size() > cmd.stderr_max_bytes) {
        result.err.erase(0, result.err.size() - cmd.stderr_max_bytes);
        result.err_truncated = true;
    }
    return result;
}

class SystemRunner final : public Runner {
public:
    Result<Output> run(const Command& cmd) override { return run_command(cmd); }

    Result<std::unique_ptr<Child>> spawn(const Command& cmd) override {
        ignore_sigpipe();
        auto pid = start_child(cmd, Streams{});
        if (!pid) return pid.take_error();
        return std::unique_ptr<Child>(std::make_unique<SystemChild>(*pid));
    }
};

// Children handed over by `reap_in_background`, polled by one thread of its own. The object is
// never destroyed: a child still running when the program exits is left to run, not killed by
// its handle's destructor.
class BackgroundReaper {
public:
    void add(std::unique_ptr<Child> child) {
        std::lock_guard lock(mu_);
        children_.push_back(std::move(child));
        if (!started_) {
            // Without a thread the child waits in the list (unkilled) until a later call starts one.
            try {
                std::thread([this] { loop(); }).detach();
                started_ = true;
            } catch (const std::system_error&) {
            }
        }
        cv_.notify_one();
    }

private:
    void loop() {
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [&] { return !children_.empty(); });
            // A child that has ended is reaped by try_wait; its handle then has nothing to kill.
            std::erase_if(children_, [](const std::unique_ptr<Child>& c) { return c->try_wait().has_value(); });
            if (children_.empty()) continue;
            cv_.wait_for(lock, milliseconds(100));
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<Child>> children_;
    bool started_ = false;
};

}  // namespace

void reap_in_background(std::unique_ptr<Child> child) {
    if (!child) return;
    static auto* reaper = new BackgroundReaper();
    reaper->add(std::move(child));
}

std::string ExitStatus::describe() const {
    if (code) return "exit code " + std::to_string(*code);
    if (signal) {
        std::string text = "signal " + std::to_string(*signal);
        if (const char* abbrev = sigabbrev_np(*signal)) text += std::string(" (SIG") + abbrev + ")";
        return text;
    }
    return "unknown status";
}

std::string Output::describe() const {
    std::string text = timed_out ? "timed out" : stopped ? "stopped" : out_cut ? "too much output" : status.describe();
    // The end of standard error usually says why; a few hundred bytes of it is enough for a log.
    constexpr std::size_t kTailBytes = 400;
    std::string_view tail(err);
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r' || tail.back() == ' ')) tail.remove_suffix(1);
    if (tail.size() > kTailBytes) {
        tail = tail.substr(tail.size() - kTailBytes);
        // Do not start inside a UTF-8 character.
        while (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) tail.remove_prefix(1);
    }
    if (!tail.empty()) {
        text += ": ";
        text += tail;
    }
    return text;
}

Runner& system_runner() {
    static SystemRunner runner;
    return runner;
}

void ignore_sigpipe() {
    // Set every time rather than once, so code that put the default back cannot leave a later
    // run exposed; setting the same disposition twice changes nothing.
    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace process
