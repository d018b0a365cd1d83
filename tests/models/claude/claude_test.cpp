/*
 * Tests the wrapper around the claude command-line tool: finding the executable, building its
 * command line, one-shot and streamed runs, and turning its failure text into advice. Runs go
 * against a fake tool built next to the tests, which each test steers by setting FAKE_CLAUDE_*
 * variables before calling complete or stream. ClaudeTest gives every test a fresh temporary HOME
 * and sandbox folder, clears every switch first, and restores the caller's environment afterwards
 * through ScopedEnvSet. The finding tests change HOME, the working folder and the candidate list
 * so that only the source under test can supply an answer.
 */
#include "claude.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/env.hpp"
#include "support/waits.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::kHang;

// SetUp stops each test early if the fake_claude target was not built.
const fs::path kFakeTool = fs::path(QUILLET_BINARY_DIR) / "fake-claude" / "claude";

// Sets environment variables for one test and puts the earlier values back afterwards.
class ScopedEnvSet {
public:
    void set(const std::string& name, const std::string& value) { pin(name).set(value.c_str()); }
    void unset(const std::string& name) { pin(name).set(nullptr); }

private:
    // The first change of `name` remembers its value from before the test.
    testing_support::ScopedEnv& pin(const std::string& name) {
        // operator[] adds an empty pointer the first time a name is seen. Only then is a ScopedEnv
        // made, and it records the value from before the test.
        auto& pinned = pinned_[name];
        if (!pinned) pinned = std::make_unique<testing_support::ScopedEnv>(name.c_str());
        return *pinned;
    }
    // One entry per name, so later changes never overwrite the value that was saved first.
    std::map<std::string, std::unique_ptr<testing_support::ScopedEnv>> pinned_;
};

// A temporary HOME and data folder, and the fake tool with its switches cleared.
class ClaudeTest : public ::testing::Test {
protected:
    // mkdtemp fills in the XXXXXX in place, which is why it is passed pattern.data(). canonical
    // then resolves any symlinks in the temporary path, so that paths the fake reports back, such
    // as its working folder, compare equal.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quillet-claude-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = fs::canonical(pattern);
        home_ = dir_ / "home";
        fs::create_directories(home_);
        env_.set("HOME", home_.string());
        // Clearing every switch keeps the caller's environment from pinning another binary or
        // steering the fake.
        for (const char* name : {"VANTEL_CLAUDE_BIN", "FAKE_CLAUDE_MODE", "FAKE_CLAUDE_TEXT", "FAKE_CLAUDE_CWD",
                                 "FAKE_CLAUDE_PID_FILE", "FAKE_CLAUDE_SLEEP_MS", "FAKE_CLAUDE_WRITE_FIRST",
                                 "FAKE_CLAUDE_FLOOD_STDERR"}) {
            env_.unset(name);
        }
        tool_.bin = kFakeTool;
        // The sandbox folder does not exist yet. command() creates it, as
        // CommandLineIsExactAndHoldsNothingOfTheUsers checks.
        tool_.work_dir = dir_ / "data" / "claude-sandbox";
        env_.set("FAKE_CLAUDE_CWD", tool_.work_dir.string());
        ASSERT_TRUE(fs::is_regular_file(kFakeTool)) << "build the fake_claude target";
    }
    void TearDown() override {
        // This overload reports failure through ec and does not throw during cleanup.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    static void write_file(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0755)) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        fs::permissions(p, mode, fs::perm_options::replace);
    }
    static std::string read_file(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    Result<std::string> complete(std::string_view prompt, std::chrono::milliseconds timeout = kHang) {
        return tool_.complete(process::system_runner(), "opus", "Answer briefly.", prompt, timeout);
    }

    // A streamed run whose pieces of text and reasoning are gathered.
    struct Streamed {
        std::vector<std::string> texts;
        std::vector<std::string> reasoning;
    };
    // A null stop test means the run is never asked to stop.
    Result<claude::Outcome> stream(Streamed& got, const llm::StopTest& stop = nullptr) {
        return tool_.stream(
            process::system_runner(), "sonnet", "Answer briefly.", "What is on today?",
            [&](std::string_view t) { got.texts.emplace_back(t); },
            [&](std::string_view t) { got.reasoning.emplace_back(t); }, stop);
    }

    // env_ is declared first, so it is destroyed last, after the temporary folder is gone. That
    // restores HOME and the switches.
    ScopedEnvSet env_;
    fs::path dir_;
    fs::path home_;
    claude::Claude tool_;
};

// ---- Finding the tool ----

TEST_F(ClaudeTest, PinnedPathIsTheOnlyCandidate) {
    // Installed under the home folder and offered as a candidate, so only the pin can hide it.
    const fs::path installed = home_ / ".local/bin/claude";
    write_file(installed, "#!/bin/sh\n");
    // The installed file is the only candidate, and no shell is named.
    const claude::CliSearch search{{installed}, ""};
    // A file named claude in dir_ means the relative pin "claude" really resolves from the working
    // folder set below. Even so, it must be refused.
    write_file(dir_ / "claude", "#!/bin/sh\n");

    struct Case {
        const char* name;
        std::string pinned;
        std::optional<fs::path> expected;
    };
    // While VANTEL_CLAUDE_BIN is set, even to an empty value, only the pinned path is considered.
    // A missing file, a folder, a relative path or an empty value gives nothing, even though the
    // installed candidate exists.
    const Case cases[] = {
        {"existing file", kFakeTool.string(), kFakeTool},
        {"missing file", (dir_ / "nowhere" / "claude").string(), std::nullopt},
        {"a folder", dir_.string(), std::nullopt},
        {"relative path to an existing file", "claude", std::nullopt},
        {"empty", "", std::nullopt},
    };
    const fs::path old_cwd = fs::current_path();
    // The working folder is changed so that the relative case points at a real file. It is
    // restored after the loop.
    fs::current_path(dir_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env_.set("VANTEL_CLAUDE_BIN", c.pinned);
        EXPECT_EQ(claude::find_cli(search, process::system_runner()), c.expected);
    }
    fs::current_path(old_cwd);
    env_.unset("VANTEL_CLAUDE_BIN");
    // Once the pin is unset, the candidate list is searched again.
    EXPECT_EQ(claude::find_cli(search, process::system_runner()), installed);
}

TEST_F(ClaudeTest, CandidatesAreTriedInOrder) {
    const std::vector<fs::path> candidates = {dir_ / "a/claude", dir_ / "b/claude", dir_ / "c/claude", dir_ / "d/claude"};
    fs::create_directories(candidates[0]);  // a folder of that name is not the tool
    // candidates[1] is never created. So [0] is skipped as a folder, [1] as missing, and [2] is
    // picked before [3].
    write_file(candidates[2], "#!/bin/sh\n");
    write_file(candidates[3], "#!/bin/sh\n");
    EXPECT_EQ(claude::find_cli({candidates, ""}, process::system_runner()), candidates[2]);
    // No usable candidate and no shell gives no tool.
    EXPECT_EQ(claude::find_cli({{candidates[0], candidates[1]}, ""}, process::system_runner()), std::nullopt);
}

// The candidates are built from HOME in a fixed order, with /bin/zsh as the shell to ask.
TEST_F(ClaudeTest, DefaultSearchIsBuiltFromTheHomeFolder) {
    const claude::CliSearch s = claude::default_search();
    const std::vector<fs::path> expected = {home_ / ".local/bin/claude", home_ / ".claude/local/claude",
                                            "/opt/homebrew/bin/claude",  "/usr/local/bin/claude",
                                            home_ / ".npm-global/bin/claude", home_ / ".bun/bin/claude"};
    EXPECT_EQ(s.candidates, expected);
    EXPECT_EQ(s.shell, fs::path("/bin/zsh"));

    // Without HOME the candidates must not become relative to the working folder.
    for (const char* home : {"", "relative/home"}) {
        SCOPED_TRACE(home);
        env_.set("HOME", home);
        // An empty or relative HOME must not turn the candidates into paths relative to the
        // working folder.
        for (const auto& c : claude::default_search().candidates) EXPECT_TRUE(c.is_absolute()) << c;
    }
    env_.unset("HOME");
    // An unset HOME must also give absolute candidates.
    for (const auto& c : claude::default_search().candidates) EXPECT_TRUE(c.is_absolute()) << c;
}

TEST_F(ClaudeTest, LoginShellIsAskedLast) {
    if (!fs::exists("/bin/zsh")) GTEST_SKIP() << "zsh is not installed (scripts/setup installs it)";
    const fs::path tools = dir_ / "tools";
    write_file(tools / "claude", "#!/bin/sh\n");

    struct Case {
        const char* name;
        std::string zprofile;  // the login shell's set-up in the temporary home folder
        std::optional<fs::path> expected;
    };
    const Case cases[] = {
        {"on the login PATH", "export PATH=\"" + tools.string() + ":$PATH\"\n", tools / "claude"},
        {"not on the login PATH", "export PATH=\"" + (dir_ / "empty").string() + "\"\n", std::nullopt},
        // `command -v` names a shell function without a path.
        {"a shell function", "claude() { :; }\n", std::nullopt},
    };
    // The only candidate is missing, so the login shell's answer decides the result.
    const claude::CliSearch search{{dir_ / "missing/claude"}, "/bin/zsh"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The shell is run as a login shell with HOME pointing at the temporary folder, so it
        // reads this .zprofile.
        write_file(home_ / ".zprofile", c.zprofile, fs::perms(0644));
        EXPECT_EQ(claude::find_cli(search, process::system_runner()), c.expected);
    }
}

TEST_F(ClaudeTest, ShellAnswerCountsOnlyWhenTheShellSucceeds) {
    const fs::path tool = dir_ / "tools" / "claude";
    write_file(tool, "#!/bin/sh\n");
    struct Case {
        const char* name;
        std::string script;
        std::optional<fs::path> expected;
    };
    // The success script exits 9 unless it is called with -lc 'command -v claude'. It prints the
    // path with leading spaces and trailing blank lines, so the answer must be trimmed. Any other
    // case gives nothing: a printed path with a failing exit status, a relative answer (even
    // though tools/claude exists under the working folder), or a path to a missing file.
    const Case cases[] = {
        {"success", "[ \"$1\" = -lc ] && [ \"$2\" = 'command -v claude' ] || exit 9\nprintf '  " + tool.string() +
                        "\\n\\n'\n",
         tool},
        {"failure status", "echo " + tool.string() + "\nexit 1\n", std::nullopt},
        {"relative answer", "echo tools/claude\n", std::nullopt},
        {"missing file", "echo " + (dir_ / "gone").string() + "\n", std::nullopt},
    };
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A script stands in for the login shell, so the exact arguments and output can be
        // controlled.
        const fs::path shell = dir_ / "shell.sh";
        write_file(shell, "#!/bin/sh\n" + c.script);
        EXPECT_EQ(claude::find_cli({{}, shell}, process::system_runner()), c.expected);
    }
    fs::current_path(old_cwd);
    // A shell that does not exist gives no tool.
    EXPECT_EQ(claude::find_cli({{}, dir_ / "no-shell"}, process::system_runner()), std::nullopt);
}

// ---- Command line ----

constexpr const char* kToolSystemPrompt =
    "The message begins with your instructions between <instructions> and </instructions>; follow them. "
    "Everything after them is the request.";

TEST_F(ClaudeTest, CommandLineIsExactAndHoldsNothingOfTheUsers) {
    // The system text carries the user's quotes; any local user can read a command line.
    const std::string system = "Skip anything like: \"I'll bring Dovrin's keys\"";
    // The user's system text and prompt go only to stdin, wrapped in the instructions tags. The
    // argv holds only the fixed kToolSystemPrompt.
    auto one_shot = tool_.command("opus", system, "Ana: see you Friday", false);
    ASSERT_TRUE(one_shot.ok()) << one_shot.error().display();
    EXPECT_EQ(one_shot->argv, (std::vector<std::string>{kFakeTool.string(), "-p", "--model", "opus",
                                                        "--system-prompt", kToolSystemPrompt, "--tools", "",
                                                        "--strict-mcp-config", "--no-session-persistence",
                                                        "--output-format", "json"}));
    EXPECT_EQ(one_shot->working_dir, tool_.work_dir);
    EXPECT_TRUE(fs::is_directory(tool_.work_dir));
    EXPECT_EQ(one_shot->stdin_data,
              "<instructions>\n" + system + "\n</instructions>\n\nAna: see you Friday");
    // No extra environment variables are passed to the tool.
    EXPECT_TRUE(one_shot->env.empty());

    // Streaming adds stream-json, --verbose and --include-partial-messages. Empty system text
    // still produces both tags and the blank line.
    auto streamed = tool_.command("sonnet", "", "", true);
    ASSERT_TRUE(streamed.ok());
    EXPECT_EQ(streamed->argv,
              (std::vector<std::string>{kFakeTool.string(), "-p", "--model", "sonnet", "--system-prompt",
                                        kToolSystemPrompt, "--tools", "", "--strict-mcp-config",
                                        "--no-session-persistence", "--output-format", "stream-json", "--verbose",
                                        "--include-partial-messages"}));
    EXPECT_EQ(streamed->working_dir, tool_.work_dir);
    EXPECT_EQ(streamed->stdin_data, "<instructions>\n\n</instructions>\n\n");

    // A regular file stands where a folder is needed, so creating the sandbox fails and the error
    // is of kind Io.
    write_file(dir_ / "blocked", "");
    const claude::Claude blocked{kFakeTool, dir_ / "blocked" / "claude-sandbox"};
    auto failed = blocked.command("opus", "", "", false);
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().is(error::Kind::Io));
}

// ---- One-shot runs ----

TEST_F(ClaudeTest, CompleteReadsTheLastJsonLine) {
    // In its default mode, the fake answers "The fake answer.".
    auto answer = complete("What is on today?");
    ASSERT_TRUE(answer.ok()) << answer.error().display();
    EXPECT_EQ(*answer, "The fake answer.");

    // Echo mode answers with JSON of the model, system prompt, stdin and working folder it
    // received. That lets the test check that quotes, new lines and non-ASCII characters arrive
    // unchanged.
    env_.set("FAKE_CLAUDE_MODE", "echo");
    const std::string prompt = "Passages:\n[1] Caf\u00e9 at 9 \u2014 \"bring notes\"\n\nQuestion: when?";
    auto echoed = tool_.complete(process::system_runner(), "claude-opus", "System \"rules\"\nline two", prompt, kHang);
    ASSERT_TRUE(echoed.ok()) << echoed.error().display();
    const auto got = nlohmann::json::parse(*echoed);
    EXPECT_EQ(got["model"], "claude-opus");
    EXPECT_EQ(got["system"], kToolSystemPrompt);
    EXPECT_EQ(got["prompt"], claude::stdin_message("System \"rules\"\nline two", prompt));
    EXPECT_EQ(got["cwd"], tool_.work_dir.string());
}

TEST_F(ClaudeTest, CompleteTurnsTheToolsFailuresIntoAdvice) {
    struct Case {
        const char* name;
        const char* mode;
        const char* text;
        const char* error;
    };
    // Error text is trimmed before it is placed in the advice: "  Rate limit reached for requests
    // " appears trimmed in the parentheses. With no JSON output, all three printed lines are
    // passed on. With nothing printed, only "Claude: " remains.
    const Case cases[] = {
        {"usage limit", "error", "  Rate limit reached for requests  ",
         "Your Claude plan's usage limit was reached. Switch Claude off to use the local model. (Rate limit reached "
         "for requests)"},
        {"signed out", "error", "Invalid API key \u00b7 Please run /login",
         "Claude isn't signed in. Open Terminal, run `claude`, and sign in with your Claude account, then press "
         "Connect again."},
        {"other error result", "error", "Something broke", "Claude: Something broke"},
        {"no JSON", "nojson", "",
         "Claude: Welcome to the fake tool\nsomething went wrong\nfake failure details"},
        {"nothing at all", "fail-silent", "", "Claude: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env_.set("FAKE_CLAUDE_MODE", c.mode);
        env_.set("FAKE_CLAUDE_TEXT", c.text);
        auto answer = complete("Hello");
        ASSERT_FALSE(answer.ok());
        EXPECT_TRUE(answer.error().is(error::Kind::Other));
        EXPECT_EQ(answer.error().display(), c.error);
    }
}

// The fake writes 256 KiB before it reads stdin and floods 1 MiB to stderr, while the prompt is
// over 200 KiB. All of these are larger than a pipe buffer usually holds. A runner that wrote all
// of stdin before draining the output would therefore leave both sides blocked.
TEST_F(ClaudeTest, CompleteFeedsALargePromptToAToolThatWritesFirst) {
    env_.set("FAKE_CLAUDE_MODE", "echo");
    env_.set("FAKE_CLAUDE_WRITE_FIRST", std::to_string(256 * 1024));
    env_.set("FAKE_CLAUDE_FLOOD_STDERR", std::to_string(1024 * 1024));
    std::string prompt;
    while (prompt.size() < 200 * 1024) prompt += "A passage line that fills the pipe. ";
    prompt += "End.";
    auto answer = complete(prompt);
    ASSERT_TRUE(answer.ok()) << answer.error().display();
    EXPECT_EQ(nlohmann::json::parse(*answer)["prompt"], claude::stdin_message("Answer briefly.", prompt));
}

TEST_F(ClaudeTest, CompleteGivesUpAfterItsTimeLimitAndKillsTheTool) {
    env_.set("FAKE_CLAUDE_MODE", "sleep");
    const fs::path pid_file = dir_ / "pid";
    env_.set("FAKE_CLAUDE_PID_FILE", pid_file.string());
    // The tool would sleep ten minutes, past the hang guard. The limit leaves a loaded machine
    // time to start it (it writes its process id first); only a run that waited for the tool's
    // own end reaches the guard.
    env_.set("FAKE_CLAUDE_SLEEP_MS", "600000");
    const auto started = Clock::now();
    // The time limit is 2 s, well below the fake's ten-minute sleep.
    auto answer = complete("Hello", 2s);
    const auto took = Clock::now() - started;
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().display(), "Claude took too long to answer");
    EXPECT_LT(took, kHang);
    ASSERT_FALSE(read_file(pid_file).empty()) << "the tool never started";
    const pid_t pid = std::stoi(read_file(pid_file));
    // kill with signal 0 only tests whether the process exists. A killed child that was never
    // waited for would still be found, so this also shows it was reaped.
    EXPECT_NE(::kill(pid, 0), 0) << "the tool still runs";
}

TEST_F(ClaudeTest, MissingToolIsAnIoFailure) {
    // A binary that does not exist is an Io failure for both one-shot and streamed runs.
    tool_.bin = dir_ / "no-such-claude";
    auto answer = complete("Hello");
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.error().is(error::Kind::Io));
    Streamed got;
    auto streamed = stream(got);
    ASSERT_FALSE(streamed.ok());
    EXPECT_TRUE(streamed.error().is(error::Kind::Io));
}

// ---- Streamed runs ----

TEST_F(ClaudeTest, StreamHandsOnDeltasWithoutRepeatingTheResult) {
    // The fake streams this text one word at a time and adds a single reasoning piece.
    env_.set("FAKE_CLAUDE_TEXT", "Lunch with Ana at one.");
    Streamed got;
    auto outcome = stream(got);
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    // The callbacks get only the deltas. The final result is not sent to them again, though the
    // outcome keeps it along with the joined text.
    EXPECT_EQ(got.texts, (std::vector<std::string>{"Lunch ", "with ", "Ana ", "at ", "one."}));
    EXPECT_EQ(got.reasoning, (std::vector<std::string>{"Let me think."}));
    EXPECT_EQ(outcome->text, "Lunch with Ana at one.");
    ASSERT_TRUE(outcome->result.has_value());
    EXPECT_EQ((*outcome->result)["type"], "result");
    EXPECT_EQ((*outcome->result)["result"], "Lunch with Ana at one.");
    EXPECT_FALSE(outcome->stopped);
}

TEST_F(ClaudeTest, StreamWithOnlyAResultDeliversItOnce) {
    env_.set("FAKE_CLAUDE_MODE", "result-only");
    Streamed got;
    auto outcome = stream(got);
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    // When the fake sends no deltas, the result's text goes to the text callback exactly once.
    EXPECT_EQ(got.texts, (std::vector<std::string>{"The fake answer."}));
    EXPECT_TRUE(got.reasoning.empty());
    EXPECT_EQ(outcome->text, "The fake answer.");
}

TEST_F(ClaudeTest, StreamReceivesThePromptInItsWorkingFolder) {
    env_.set("FAKE_CLAUDE_MODE", "echo");
    // The stderr flood checks that a streamed run also drains its error output while it reads
    // stdout.
    env_.set("FAKE_CLAUDE_FLOOD_STDERR", std::to_string(1024 * 1024));
    Streamed got;
    auto outcome = stream(got);
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    const auto echoed = nlohmann::json::parse(outcome->text);
    EXPECT_EQ(echoed["model"], "sonnet");
    EXPECT_EQ(echoed["prompt"], claude::stdin_message("Answer briefly.", "What is on today?"));
    EXPECT_EQ(echoed["cwd"], tool_.work_dir.string());
}

TEST_F(ClaudeTest, StreamFailuresAreAdvice) {
    struct Case {
        const char* name;
        const char* mode;
        const char* text;
        const char* error;
    };
    // Stream failures differ from complete: with no JSON, only the last line "fake failure
    // details" is passed on, and a silent failure gets a fixed sentence instead of an empty one.
    const Case cases[] = {
        {"error result", "error", "Not logged in",
         "Claude isn't signed in. Open Terminal, run `claude`, and sign in with your Claude account, then press "
         "Connect again."},
        {"failed with an error stream", "nojson", "", "Claude: fake failure details"},
        {"failed silently", "fail-silent", "", "Claude: the claude command failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env_.set("FAKE_CLAUDE_MODE", c.mode);
        env_.set("FAKE_CLAUDE_TEXT", c.text);
        Streamed got;
        auto outcome = stream(got);
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error().display(), c.error);
    }
}

TEST_F(ClaudeTest, StreamStopsASilentToolPromptly) {
    env_.set("FAKE_CLAUDE_MODE", "sleep");
    const fs::path pid_file = dir_ / "pid";
    env_.set("FAKE_CLAUDE_PID_FILE", pid_file.string());
    // Silent for ten minutes, past the hang guard: only the stop can end the run in time.
    env_.set("FAKE_CLAUDE_SLEEP_MS", "600000");
    std::atomic<bool> stop{false};
    // The stop moment is stored as a count of steady-clock ticks so it fits in an atomic. 0 means
    // the stop was never asked for.
    std::atomic<Clock::rep> stop_at{0};
    Streamed got;
    // Once the tool has gone silent, ask for the stop from another thread, as the interface does.
    std::thread stopper;
    auto outcome = tool_.stream(
        process::system_runner(), "opus", "", "Hello",
        [&](std::string_view t) {
            got.texts.emplace_back(t);
            // Only the first piece of text starts the stopper thread. It waits 300 ms so that the
            // fake has gone silent before the stop is asked for.
            if (!stopper.joinable()) {
                stopper = std::thread([&] {
                    std::this_thread::sleep_for(300ms);
                    stop_at = Clock::now().time_since_epoch().count();
                    stop = true;
                });
            }
        },
        nullptr, [&] { return stop.load(); });
    const auto returned = Clock::now();
    // The thread captures locals by reference, so it is joined before any of them are checked.
    if (stopper.joinable()) stopper.join();
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    EXPECT_TRUE(outcome->stopped);
    // The fake sends "Thinking about it" and then goes silent. The outcome keeps that partial text
    // and has no result.
    EXPECT_EQ(outcome->text, "Thinking about it");
    EXPECT_FALSE(outcome->result.has_value());
    ASSERT_NE(stop_at.load(), 0);
    // A stop not noticed would wait out the tool's silence, past the hang guard.
    const auto latency = returned - Clock::time_point(Clock::duration(stop_at.load()));
    EXPECT_LT(latency, kHang) << std::chrono::duration_cast<std::chrono::milliseconds>(latency).count() << " ms";
    EXPECT_NE(::kill(std::stoi(read_file(pid_file)), 0), 0) << "the tool still runs";
}

TEST_F(ClaudeTest, StreamStopAskedBetweenLinesEndsAtOnce) {
    Streamed got;
    // The stop test is checked between lines. It turns true after the first delta "The ", so no
    // further delta arrives, and the text stops at "The ".
    auto outcome = stream(got, [&] { return !got.texts.empty(); });
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    EXPECT_TRUE(outcome->stopped);
    EXPECT_EQ(got.texts, (std::vector<std::string>{"The "}));
    EXPECT_EQ(outcome->text, "The ");
}

// ---- Advice ----

TEST(ClaudeFriendly, GroupsAreTestedInOrder) {
    const std::string signed_out =
        "Claude isn't signed in. Open Terminal, run `claude`, and sign in with your Claude account, then press Connect "
        "again.";
    struct Case {
        const char* text;
        std::string sentence;
    };
    // Matching ignores case: "LOG IN", "Invalid API Key" and "Rate Limit" all match. The sign-in
    // group is tried before the usage-limit group, so "login and usage limit" gets the sign-in
    // sentence. Unknown options and unrecognized arguments give the too-old sentence. Any other
    // text becomes "Claude: " plus the trimmed text. The usage-limit and too-old sentences append
    // the trimmed original in parentheses.
    const Case cases[] = {
        {"Please LOG IN first", signed_out},
        {"not logged", signed_out},
        {"Invalid API Key", signed_out},
        {"Authentication failed; also rate limit", signed_out},
        {"login and usage limit", signed_out},
        {"  Claude AI usage limit reached|1700000000\n",
         "Your Claude plan's usage limit was reached. Switch Claude off to use the local model. (Claude AI usage limit "
         "reached|1700000000)"},
        {"Rate Limit exceeded",
         "Your Claude plan's usage limit was reached. Switch Claude off to use the local model. (Rate Limit exceeded)"},
        {"5-hour limit reached ∙ resets 3pm",
         "Your Claude plan's usage limit was reached. Switch Claude off to use the local model. (5-hour limit reached "
         "∙ resets 3pm)"},
        {"error: unknown option '--strict-mcp-config'",
         "Your Claude Code CLI is too old for Quillet. Run `claude update`. (error: unknown option "
         "'--strict-mcp-config')"},
        {"Unrecognized argument",
         "Your Claude Code CLI is too old for Quillet. Run `claude update`. (Unrecognized argument)"},
        {"  Overloaded \n", "Claude: Overloaded"},
        {"", "Claude: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const error::Error e = claude::friendly(c.text);
        // Every case here gives an error of kind Other.
        EXPECT_TRUE(e.is(error::Kind::Other));
        EXPECT_EQ(e.display(), c.sentence);
    }
}

}  // namespace
