#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using process::Command;
using testing_support::kHang;

Result<process::Output> run(Command cmd) { return process::system_runner().run(cmd); }

// A unique empty folder, removed afterwards.
using testing_support::TempDir;

std::string random_bytes(std::size_t n) {
    std::mt19937 gen(12345);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(byte(gen));
    return s;
}

bool reaped(int pid) {
    // Our child no longer: waitpid refuses, and no process of that id remains.
    return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD && ::kill(pid, 0) == -1 && errno == ESRCH;
}

TEST(ProcessRun, BigInputAndFloodedStandardErrorDoNotDeadlock) {
    const std::string input = random_bytes(3 * 1024 * 1024);
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::string expected_out_prefix;
    };
    const Case cases[] = {
        // Standard error floods while standard input is still being read.
        {"cat with a flood of stderr",
         {"sh", "-c", "head -c 4000000 /dev/zero | tr '\\000' e >&2 & cat; wait"},
         ""},
        // The child writes a megabyte before reading anything.
        {"child writes first", {"sh", "-c", "head -c 1048576 /dev/zero; cat"}, std::string(1048576, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run({.argv = c.argv, .stdin_data = input, .time_limit = kHang});
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_TRUE(r->success()) << r->describe();
        ASSERT_EQ(r->out.size(), c.expected_out_prefix.size() + input.size());
        EXPECT_TRUE(r->out == c.expected_out_prefix + input);
    }
}

TEST(ProcessRun, StandardErrorKeepsItsLastBytes) {
    // 4 MB of 'e' ending in a marker: only the end is kept.
    auto r = run({.argv = {"sh", "-c", "head -c 4000000 /dev/zero | tr '\\000' e >&2; printf END >&2"}});
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->err.size(), process::kDefaultStderrMaxBytes);
    EXPECT_TRUE(r->err_truncated);
    EXPECT_EQ(r->err.substr(r->err.size() - 4), "eEND");

    auto small = run({.argv = {"sh", "-c", "printf 'first line\\nlast line' >&2"}, .stderr_max_bytes = 9});
    ASSERT_TRUE(small.ok());
    EXPECT_EQ(small->err, "last line");
    EXPECT_TRUE(small->err_truncated);

    auto quiet = run({.argv = {"sh", "-c", "printf hi >&2"}});
    ASSERT_TRUE(quiet.ok());
    EXPECT_EQ(quiet->err, "hi");
    EXPECT_FALSE(quiet->err_truncated);
}

TEST(ProcessRun, StandardInputVariants) {
    struct Case {
        const char* name;
        std::optional<std::string> input;
        std::string expected;
    };
    const Case cases[] = {
        {"no input is /dev/null", std::nullopt, ""},
        {"empty input closes at once", std::string(), ""},
        {"small input", std::string("abc\n"), "abc\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run({.argv = {"cat"}, .stdin_data = c.input, .time_limit = kHang});
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_FALSE(r->timed_out);
        EXPECT_EQ(r->out, c.expected);
    }
}

TEST(ProcessRun, AChildClosingItsInputEarlyDoesNotKillUs) {
    // A fresh process, with SIGPIPE at its default as any program starts: the runner alone must
    // keep the early close from killing it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::signal(SIGPIPE, SIG_DFL);
            auto r = run({.argv = {"sh", "-c", "head -c 1 >/dev/null; sleep 0.2"},
                          .stdin_data = std::string(8 * 1024 * 1024, 'x'),
                          .time_limit = kHang});
            std::_Exit(r.ok() && r->success() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ProcessRun, ChildrenGetDefaultSignalDispositionsAndNoStrayDescriptors) {
    process::ignore_sigpipe();
    process::ignore_sigpipe();
    // A descriptor of ours opened without close-on-exec must not reach the child.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);
    const std::string fd = std::to_string(leaky);
    auto r = run({.argv = {"sh", "-c", "grep SigIgn /proc/self/status; test -e /proc/self/fd/" + fd + " && echo leaked || echo clean"}});
    ::close(leaky);
    ASSERT_TRUE(r.ok()) << r.error().display();
    // "SigIgn:\t<hex mask>\nclean\n". Only the classic signals 1..31 matter; the C library keeps
    // its own real-time ones.
    const auto tab = r->out.find('\t');
    const auto nl = r->out.find('\n');
    ASSERT_NE(tab, std::string::npos) << r->out;
    const unsigned long long ignored = std::stoull(r->out.substr(tab + 1, nl - tab - 1), nullptr, 16);
    EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << r->out;
    EXPECT_EQ(r->out.substr(nl + 1), "clean\n");

    // With SIGPIPE at its default, `yes` ends quietly when `head` is done.
    auto quiet = run({.argv = {"sh", "-c", "yes | head -c 4"}, .time_limit = kHang});
    ASSERT_TRUE(quiet.ok());
    EXPECT_EQ(quiet->out, "y\ny\n");
    EXPECT_EQ(quiet->err, "");
}

TEST(ProcessRun, ReportsExitCodesAndSignals) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::optional<int> code;
        std::optional<int> signal;
        std::string description;
    };
    const Case cases[] = {
        {"success", {"true"}, 0, std::nullopt, "exit code 0"},
        {"exit code", {"sh", "-c", "echo failed >&2; exit 3"}, 3, std::nullopt, "exit code 3: failed"},
        {"signal", {"sh", "-c", "kill -TERM $$"}, std::nullopt, SIGTERM, "signal 15 (SIGTERM)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run({.argv = c.argv, .time_limit = kHang});
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ(r->status.code, c.code);
        EXPECT_EQ(r->status.signal, c.signal);
        EXPECT_EQ(r->success(), c.code == 0);
        EXPECT_EQ(r->describe(), c.description);
    }
}

TEST(ProcessRun, ProgramsThatCannotStartAreIoFailures) {
    TempDir dir;
    const fs::path not_executable = dir.path() / "script.sh";
    std::ofstream(not_executable) << "#!/bin/sh\necho hi\n";
    ::chmod(not_executable.c_str(), 0644);

    struct Case {
        const char* name;
        Command cmd;
        int errno_value;
        std::string mentions;
    };
    const Case cases[] = {
        {"missing on PATH", {.argv = {"quillet-no-such-program"}}, ENOENT, "quillet-no-such-program"},
        {"missing path", {.argv = {"/nonexistent/quillet-tool", "--x"}}, ENOENT, "/nonexistent/quillet-tool"},
        {"not executable", {.argv = {not_executable.string()}}, EACCES, not_executable.string()},
        {"no program", {.argv = {}}, EINVAL, "no program"},
        {"missing working folder", {.argv = {"true"}, .working_dir = dir.path() / "absent"}, ENOENT, "absent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(c.cmd);
        ASSERT_FALSE(r.ok());
        ASSERT_TRUE(r.error().is(error::Kind::Io)) << r.error().debug();
        EXPECT_EQ(r.error().io()->code.value(), c.errno_value);
        EXPECT_NE(r.error().display().find(c.mentions), std::string::npos) << r.error().display();

        auto child = process::system_runner().spawn(c.cmd);
        ASSERT_FALSE(child.ok());
        EXPECT_TRUE(child.error().is(error::Kind::Io));
    }
}

TEST(ProcessRun, HonoursWorkingFolderAndEnvironment) {
    TempDir dir;
    auto pwd = run({.argv = {"pwd"}, .working_dir = dir.path()});
    ASSERT_TRUE(pwd.ok()) << pwd.error().display();
    EXPECT_EQ(pwd->out, fs::canonical(dir.path()).string() + "\n");

    ::setenv("QUILLET_PROCESS_KEPT", "kept", 1);
    ::setenv("QUILLET_PROCESS_REPLACED", "old", 1);
    ::setenv("QUILLET_PROCESS_REMOVED", "present", 1);
    auto env = run({.argv = {"sh", "-c",
                             "printf '%s|%s|%s|%s' \"$QUILLET_PROCESS_KEPT\" \"$QUILLET_PROCESS_REPLACED\" "
                             "\"${QUILLET_PROCESS_REMOVED-unset}\" \"$QUILLET_PROCESS_ADDED\""},
                    .env = {{"QUILLET_PROCESS_REPLACED", "new"}, {"QUILLET_PROCESS_ADDED", "added"}},
                    .env_unset = {"QUILLET_PROCESS_REMOVED"}});
    ::unsetenv("QUILLET_PROCESS_KEPT");
    ::unsetenv("QUILLET_PROCESS_REPLACED");
    ::unsetenv("QUILLET_PROCESS_REMOVED");
    ASSERT_TRUE(env.ok()) << env.error().display();
    EXPECT_EQ(env->out, "kept|new|unset|added");
}

TEST(ProcessRun, DeliversLinesAndStopsBetweenThem) {
    std::vector<std::string> lines;
    auto r = run({.argv = {"printf", "one\\ntwo\\r\\n\\nthree"},
                  .on_line = [&](std::string_view line) { lines.emplace_back(line); }});
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "three"}));
    EXPECT_EQ(r->out, "");
    EXPECT_TRUE(r->success());

    // Stop after the third of many lines that arrive in one burst.
    lines.clear();
    auto stopped = run({.argv = {"seq", "1", "100000"},
                        .on_line = [&](std::string_view line) { lines.emplace_back(line); },
                        .stop = [&] { return lines.size() >= 3; }});
    ASSERT_TRUE(stopped.ok());
    EXPECT_TRUE(stopped->stopped);
    EXPECT_FALSE(stopped->success());
    EXPECT_EQ(lines, (std::vector<std::string>{"1", "2", "3"}));
}

TEST(ProcessRun, StopReachesASilentChild) {
    std::atomic<bool> ready{false};
    std::atomic<bool> stop{false};
    // Asked to stop a moment after the child has spoken and gone quiet, however slowly it started.
    std::thread flip([&] {
        testing_support::eventually([&] { return ready.load(); }, kHang, 5ms);
        std::this_thread::sleep_for(100ms);
        stop = true;
    });
    std::vector<std::string> lines;
    auto r = run({.argv = {"sh", "-c", "echo ready; sleep 600; true"},
                  .on_line =
                      [&](std::string_view line) {
                          lines.emplace_back(line);
                          ready = true;
                      },
                  .stop = [&] { return stop.load(); }});
    flip.join();
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_TRUE(r->stopped);
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(lines, std::vector<std::string>{"ready"});
    // Ended by the stop's signal, not by its own end after its long silence: how it ended tells
    // the two apart, not how long it took.
    EXPECT_EQ(r->status.signal, SIGTERM);
    EXPECT_EQ(r->describe(), "stopped");
}

TEST(ProcessRun, TimeLimitKillsTheChildAndWhatItStarted) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::string out;
        std::chrono::milliseconds limit;
    };
    // The children would live on past the hang guard: a run that waited for them (or for the
    // pipes the grandchild holds) instead of ending them at the limit reaches it.
    const Case cases[] = {
        {"direct", {"sleep", "600"}, "", 200ms},
        // The shell's own child holds the pipes too; the whole group must go. What the shell
        // wrote before is kept: its limit leaves a loaded machine time to start it and write.
        {"grandchild", {"sh", "-c", "echo early; sleep 600; true"}, "early\n", 2s},
        // Streams closed, process still running.
        {"closed streams", {"sh", "-c", "exec >&- 2>&-; sleep 600"}, "", 200ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t0 = std::chrono::steady_clock::now();
        auto r = run({.argv = c.argv, .time_limit = c.limit});
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_TRUE(r->timed_out);
        EXPECT_FALSE(r->stopped);
        EXPECT_EQ(r->status.signal, SIGKILL);
        EXPECT_EQ(r->out, c.out);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, kHang);
        EXPECT_EQ(r->describe(), "timed out");
    }
}

TEST(ProcessRun, TimeLimitHoldsAgainstAnEndlessWriter) {
    // The time limit alone may end this run, however fast the machine writes: the output is
    // unbounded (its lines are counted, not kept). The limit leaves a loaded machine time to
    // start the writer and hand over its first lines.
    long long lines = 0;
    auto r = run({.argv = {"yes"},
                  .time_limit = 2s,
                  .on_line = [&](std::string_view) { ++lines; },
                  .stdout_max_bytes = std::numeric_limits<std::size_t>::max()});
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_TRUE(r->timed_out);
    EXPECT_FALSE(r->out_cut);
    EXPECT_EQ(r->describe(), "timed out");
    EXPECT_GT(lines, 0);
}

TEST(ProcessRun, OutputBoundKillsAnEndlessWriterAndKeepsTheFirstBytes) {
    // The time limit only guards the test: the bound must end the run long before it.
    auto r = run({.argv = {"yes", "0123456789"}, .time_limit = kHang, .stdout_max_bytes = 100'000});
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_TRUE(r->out_cut);
    EXPECT_FALSE(r->timed_out);
    EXPECT_FALSE(r->success());
    EXPECT_EQ(r->describe(), "too much output");
    ASSERT_EQ(r->out.size(), 100'000u);
    EXPECT_EQ(r->out.substr(0, 22), "0123456789\n0123456789\n");

    // Output of exactly the bound is all there is, not too much.
    auto exact = run({.argv = {"printf", "12345"}, .stdout_max_bytes = 5});
    ASSERT_TRUE(exact.ok()) << exact.error().display();
    EXPECT_FALSE(exact->out_cut);
    EXPECT_TRUE(exact->success());
    EXPECT_EQ(exact->out, "12345");
}

TEST(ProcessRun, AThrowingLineCallbackLeavesNoChildBehind) {
    int pid = 0;
    EXPECT_THROW(
        {
            auto r = run({.argv = {"sh", "-c", "echo $$; sleep 60"}, .on_line = [&](std::string_view line) {
                              pid = std::stoi(std::string(line));
                              throw std::runtime_error("callback failed");
                          }});
        },
        std::runtime_error);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(reaped(pid));
}

TEST(ProcessChild, KilledAndReapedOnDestruction) {
    int pid = 0;
    {
        auto child = process::system_runner().spawn({.argv = {"sleep", "60"}});
        ASSERT_TRUE(child.ok()) << child.error().display();
        pid = (*child)->pid();
        ASSERT_GT(pid, 0);
        EXPECT_TRUE((*child)->alive());
        EXPECT_EQ((*child)->try_wait(), std::nullopt);
        EXPECT_EQ(::kill(pid, 0), 0);
        // The handle moves with its owner.
        std::unique_ptr<process::Child> moved = std::move(*child);
        EXPECT_EQ(moved->pid(), pid);
    }
    EXPECT_TRUE(reaped(pid));
}

TEST(ProcessChild, ReportsHowItEnded) {
    auto exits = process::system_runner().spawn({.argv = {"sh", "-c", "exit 4"}});
    ASSERT_TRUE(exits.ok());
    auto& child = **exits;
    testing_support::eventually([&] { return !child.alive(); }, kHang, 5ms);
    ASSERT_FALSE(child.alive());
    ASSERT_TRUE(child.try_wait().has_value());
    EXPECT_EQ(child.try_wait()->code, 4);
    EXPECT_EQ(child.kill().code, 4);  // already over: nothing to kill

    auto sleeper = process::system_runner().spawn({.argv = {"sleep", "60"}});
    ASSERT_TRUE(sleeper.ok());
    const int pid = (*sleeper)->pid();
    const auto status = (*sleeper)->kill();
    EXPECT_EQ(status.signal, SIGTERM);
    EXPECT_FALSE((*sleeper)->alive());
    EXPECT_TRUE(reaped(pid));
}

TEST(ProcessChild, ATermIgnoringChildIsKilledAfterTheGrace) {
    TempDir dir;
    // Its streams are /dev/null and it runs where we say; it says it is ready through a file.
    auto spawned = process::system_runner().spawn(
        {.argv = {"sh", "-c", "trap '' TERM; ls -l /proc/$$/fd/ > fds; touch ready; sleep 600"}, .working_dir = dir.path()});
    ASSERT_TRUE(spawned.ok()) << spawned.error().display();
    auto& child = **spawned;
    testing_support::eventually([&] { return fs::exists(dir.path() / "ready"); }, kHang, 5ms);
    ASSERT_TRUE(fs::exists(dir.path() / "ready"));
    std::ifstream fds(dir.path() / "fds");
    std::string listing((std::istreambuf_iterator<char>(fds)), std::istreambuf_iterator<char>());
    EXPECT_NE(listing.find("0 -> /dev/null"), std::string::npos) << listing;
    EXPECT_NE(listing.find("2 -> /dev/null"), std::string::npos) << listing;

    const auto t0 = std::chrono::steady_clock::now();
    const auto status = child.kill();
    EXPECT_EQ(status.signal, SIGKILL);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, process::kKillGrace);
    // A guard: the child would outlive it, were it never killed.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, process::kKillGrace + kHang);
}

TEST(ProcessRun, DiscardedOutputEndsWithTheProgramNotWithItsLingeringChild) {
    TempDir dir;
    // The program reads its input, then leaves a child holding its standard streams, as the
    // clipboard tools do; waiting for end-of-file would take the child's whole life.
    const auto r = run({.argv = {"sh", "-c", "cat > got; echo noise; echo more >&2; sleep 900 & echo $! > child; exit 3"},
                        .working_dir = dir.path(),
                        .stdin_data = "h\xc3\xa9llo",
                        .time_limit = kHang,
                        .discard_output = true});
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->status.code, 3);
    EXPECT_EQ(r->out, "");
    EXPECT_EQ(r->err, "");
    std::ifstream got(dir.path() / "got");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(got)), std::istreambuf_iterator<char>()), "h\xc3\xa9llo");
    std::ifstream child_file(dir.path() / "child");
    int child = 0;
    child_file >> child;
    ASSERT_GT(child, 0);
    EXPECT_EQ(::kill(child, 0), 0) << "the run must not kill what the program left behind";
    ::kill(child, SIGKILL);
}

TEST(ProcessChild, BackgroundReaperNeitherWaitsNorKills) {
    TempDir dir;
    auto spawned = process::system_runner().spawn(
        {.argv = {"sh", "-c", "while [ ! -e go ]; do sleep 0.01; done; touch done"}, .working_dir = dir.path()});
    ASSERT_TRUE(spawned.ok()) << spawned.error().display();
    const int pid = (*spawned)->pid();
    process::reap_in_background(std::move(*spawned));
    EXPECT_EQ(::kill(pid, 0), 0);
    std::ofstream(dir.path() / "go") << "";
    // It finishes its work (nothing killed it) and is then reaped (no zombie left).
    testing_support::eventually([&] { return fs::exists(dir.path() / "done") && reaped(pid); });
    EXPECT_TRUE(fs::exists(dir.path() / "done"));
    EXPECT_TRUE(reaped(pid));
}

}  // namespace
