// The Claude Code command-line tool as an answer back-end: finding it, running it once for a
// JSON answer or streamed line by line, turning its failures into advice for the user, and the
// splitter that holds back streamed text which may begin the follow-up marker.
//
// The tool runs with no tools of its own, no session and in a folder of its own: the prompts
// carry other people's text, which must never drive a tool that can act. Nothing of the user's
// is ever on its command line, which any local user can read.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "llm.hpp"
#include "platform/process.hpp"

namespace claude {

// ---- Finding the tool ----

// Where to look for the tool when `VANTEL_CLAUDE_BIN` is not set.
struct CliSearch {
    // Checked in order; the first existing file wins.
    std::vector<std::filesystem::path> candidates;
    // Asked "command -v claude" as a login shell when no candidate exists; skipped when empty.
    std::filesystem::path shell;
};

// The usual install places under the user's home folder (`home::dir`; left out when it is
// unknown) and the system's, in the order they are tried, and "/bin/zsh".
CliSearch default_search();

// The tool's absolute path, or none. `VANTEL_CLAUDE_BIN`, when set, is the only candidate (a
// relative or missing path: none). Otherwise the search's candidates, then the login shell's
// answer when that is an existing absolute path. Blocks (the shell may take a while): run it on
// a blocking thread. Thread-safe.
std::optional<std::filesystem::path> find_cli(const CliSearch& search, process::Runner& runner);
std::optional<std::filesystem::path> find_cli();

// ---- Runs ----

// What a streamed run gathered.
struct Outcome {
    // The answer text as streamed.
    std::string text;
    // The run's final "result" object, when one arrived.
    std::optional<nlohmann::json> result;
    // The stop test ended the run.
    bool stopped = false;
};

// The tool and the folder it runs in ("claude-sandbox" in the data folder). Runs are
// independent child processes: calls may overlap from any thread. Every call blocks until the
// child has ended (a run on a blocking thread); the child never outlives the call.
struct Claude {
    std::filesystem::path bin;
    std::filesystem::path work_dir;
    // A streamed run fails once the tool has written no line for this long: it writes one for
    // every few tokens, and while it thinks; a model still reading a long prompt starts well
    // within it.
    std::chrono::milliseconds line_wait{120'000};
    // The longest line of a streamed run: the last one carries the whole answer.
    std::size_t max_line_bytes = process::kDefaultLineMaxBytes;
    // All a one-shot run may write: one JSON object with the answer.
    std::size_t max_output_bytes = 4u << 20;
    // All a streamed run may write: a line of a few hundred bytes for every few tokens of a long
    // answer comes to about 4 MB.
    std::size_t max_stream_bytes = 16u << 20;

    // One run, creating the working folder first (`Io` when it cannot be made). The command
    // line holds only the tool's fixed options and the model; the system prompt and the prompt
    // both go on standard input (`stdin_message`), so nothing of the user's is an argument.
    Result<process::Command> command(std::string_view model, std::string_view system_prompt, std::string_view prompt,
                                     bool stream) const;

    // One run with JSON output: the answer, trimmed. `timeout` bounds the whole run, writing the
    // prompt included; past it the tool is killed and the run fails with "Claude took too long to
    // answer". The tool's own failures are `friendly` sentences; `Io` when it cannot be started.
    // `stop` ends the tool and the run fails with "Claude Code was stopped".
    Result<std::string> complete(process::Runner& runner, std::string_view model, std::string_view system_prompt,
                                 std::string_view prompt, std::chrono::milliseconds timeout,
                                 const llm::StopTest& stop = {}) const;

    // One run with streamed output: answer text goes to `on_text` and reasoning to `on_reasoning`
    // as it arrives, on the calling thread. `stop` is asked between lines and while the tool is
    // silent; when it says so the tool is ended and the run succeeds with what it gathered. The
    // tool's own failures are `friendly` sentences; `Io` when it cannot be started. A line past
    // `max_line_bytes` or nested deeper than `jsonutil::kMaxDepth`, or no line for `line_wait`,
    // ends the tool and fails the run with a sentence saying so.
    Result<Outcome> stream(process::Runner& runner, std::string_view model, std::string_view system_prompt,
                           std::string_view prompt, const llm::TextHandler& on_text,
                           const llm::TextHandler& on_reasoning, const llm::StopTest& stop) const;
};

// What a run writes to the tool's standard input: the system prompt between "<instructions>"
// and "</instructions>" lines, a blank line, then the prompt. Pure.
std::string stdin_message(std::string_view system_prompt, std::string_view prompt);

// The tool's error text as an `Other` failure with advice for the user: sign in, usage limit,
// outdated tool, or "Claude: {text}".
error::Error friendly(std::string_view text);

// ---- Follow-up marker ----

// Holds back streamed text that may be the start of `marker`, and gathers what follows the
// marker once it has been seen. Lives for one answer; not thread-safe.
struct MarkerSplit {
    // Streamed text not yet released.
    std::string pending;
    // Everything streamed after the marker, once it has been seen.
    std::optional<std::string> after;
    std::string marker;

    explicit MarkerSplit(std::string marker_text) : marker(std::move(marker_text)) {}

    // Takes the next piece of streamed text and returns the text that may be shown now.
    std::string push(std::string_view piece);
};

}  // namespace claude
