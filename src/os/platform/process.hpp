// Child processes: run a program to completion and collect what it wrote, or start a long-lived
// one (a model server) and keep a handle to it. Programs are always given as an argument vector,
// never as a shell string. Behind `process::Runner` so tests can substitute a fake.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace process {

// How long `Child::kill` and a stopped run wait after SIGTERM before sending SIGKILL.
inline constexpr std::chrono::milliseconds kKillGrace{2000};
// The default bound on the standard error kept by `run`.
inline constexpr std::size_t kDefaultStderrMaxBytes = 64 * 1024;
// The default bounds on standard output: what `run` collects, and one line handed to
// `Command::on_line`. The largest real ones are a converted document (which sets its own bound)
// and the Claude Code tool's last line, which carries the whole answer (a few hundred KB at most).
inline constexpr std::size_t kDefaultStdoutMaxBytes = 64u << 20;
inline constexpr std::size_t kDefaultLineMaxBytes = 1u << 20;

// What to run and how.
struct Command {
    // argv[0] is the program: a path when it contains '/', otherwise looked up on this process's
    // PATH (not on a PATH given in `env`). Must not be empty.
    std::vector<std::string> argv{};
    // The child's working folder; this process's own when unset.
    std::optional<std::filesystem::path> working_dir{};
    // Variables added to, or replacing, this process's environment in the child.
    std::vector<std::pair<std::string, std::string>> env{};
    // Variables removed from the child's environment.
    std::vector<std::string> env_unset{};

    // The rest applies to `run` only; `spawn` ignores it.

    // Bytes written to the child's standard input, which is then closed. Unset: /dev/null.
    std::optional<std::string> stdin_data{};
    // A bound on the whole run; when it passes, the child (and its process group) is killed and
    // `Output::timed_out` is set.
    std::optional<std::chrono::milliseconds> time_limit{};
    // When set, standard output is handed over line by line (without its "\n" or "\r\n"; a
    // final line without one is delivered at the end) on the calling thread instead of being
    // collected in `Output::out`. An exception it throws ends the run (the child is killed and
    // reaped) and reaches the caller of `run`.
    std::function<void(std::string_view line)> on_line{};
    // Polled between lines and at least every 200 ms while the child is silent; when it returns
    // true, the child is ended (SIGTERM, then SIGKILL after `kKillGrace`) and `Output::stopped`
    // is set.
    std::function<bool()> stop{};
    // Standard error beyond this is dropped from the front: the LAST `stderr_max_bytes` are kept,
    // since a failing program's final words are the useful ones.
    std::size_t stderr_max_bytes = kDefaultStderrMaxBytes;
    // A bound on the standard output, collected in `Output::out` or handed over in lines: once
    // the child has written more, it is killed, `out` holds the first `stdout_max_bytes` (no line
    // past the bound is handed over) and `Output::out_cut` is set.
    std::size_t stdout_max_bytes = kDefaultStdoutMaxBytes;
    // With `on_line`: a line longer than this (its end not yet seen) kills the child and sets
    // `Output::out_cut`; the lines before it were handed over.
    std::size_t line_max_bytes = kDefaultLineMaxBytes;
    // With `on_line`: the longest wait for the next line. When it passes, the child is killed and
    // `Output::timed_out` is set. Unset: `time_limit` alone bounds the run.
    std::optional<std::chrono::milliseconds> line_wait_limit{};
    // Standard output and error go to /dev/null and the run ends when the program itself has
    // ended. For tools that leave a child behind holding their descriptors (the clipboard tools
    // keep serving the selection): waiting for end-of-file on a pipe that child holds would never
    // return. `Output::out` and `Output::err` stay empty; `on_line` is not called.
    bool discard_output = false;
};

// How a child ended: one of the two is set, or neither when someone else reaped the child
// (SIGCHLD ignored) and its status is unknown.
struct ExitStatus {
    std::optional<int> code;    // it exited with this code
    std::optional<int> signal;  // a signal ended it

    bool success() const { return code && *code == 0; }
    // "exit code 3", "signal 9 (SIGKILL)", "unknown status".
    std::string describe() const;
};

// What a completed `run` produced. A run that was timed out or stopped still has an Output.
struct Output {
    ExitStatus status;
    std::string out;                // standard output; empty when `Command::on_line` was set
    std::string err;                // the last `stderr_max_bytes` of standard error
    bool err_truncated = false;     // earlier standard error was dropped
    bool timed_out = false;         // `time_limit` passed and the child was killed
    bool stopped = false;           // `stop` returned true and the child was ended
    bool out_cut = false;           // output passed `stdout_max_bytes` and the child was killed

    // Exit code 0, neither timed out, stopped nor cut off.
    bool success() const { return status.success() && !timed_out && !stopped && !out_cut; }
    // One line for logs and error messages: the status, "timed out", "stopped" or "too much
    // output", and the tail
    // of standard error when there is any.
    std::string describe() const;
};

// A long-lived child whose three standard streams are /dev/null and which has no time limit.
// It runs in its own process group; signals go to the whole group. Destroying the handle kills
// the child (as `kill`, so it may wait up to `kKillGrace`) and reaps it, so no zombie is left. Not copyable; hold it by
// `std::unique_ptr` to move it. Not thread-safe: one owner calls it at a time.
class Child {
public:
    Child() = default;
    virtual ~Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    virtual int pid() const = 0;
    // True until the child has ended (reaps it when it has).
    virtual bool alive() = 0;
    // The exit status once the child has ended, without blocking; nothing while it runs.
    virtual std::optional<ExitStatus> try_wait() = 0;
    // Ends the child: SIGTERM, then SIGKILL when it has not ended after `kKillGrace`; reaps it.
    // Harmless when it already ended. Returns how it ended.
    virtual ExitStatus kill() = 0;
};

// Runs and starts programs. Implementations are thread-safe.
class Runner {
public:
    virtual ~Runner() = default;
    // Runs `cmd` to completion. Standard input is written while standard output and error are
    // read, so neither side can block the other. Failure (`Io`, naming the program) only when the
    // child could not be started: missing or non-executable program, missing working folder,
    // no pipes or processes left. A non-zero exit, a timeout or a stop is an `Output`.
    virtual Result<Output> run(const Command& cmd) = 0;
    // Starts `cmd` as a long-lived child (see `Child`). Fails as `run` does.
    virtual Result<std::unique_ptr<Child>> spawn(const Command& cmd) = 0;
};

// Takes over a started child that nobody waits for (an opener handing a link to the desktop):
// it is reaped in the background once it ends, so no zombie is left, and it is never killed,
// not even when the program exits. Thread-safe.
void reap_in_background(std::unique_ptr<Child> child);

// The real runner, backed by posix_spawn. Lives for the whole program.
Runner& system_runner();

// Makes SIGPIPE ignored process-wide, so writing to a closed pipe or socket fails with EPIPE
// instead of killing the program. Idempotent and thread-safe; the runner calls it itself.
// Children get the default disposition back.
void ignore_sigpipe();

}  // namespace process
