/*
 * Runs the Claude Code command-line tool as a child process to get completions. find_cli locates
 * the program from an environment pin, fixed candidate paths, then a login shell's `command -v`,
 * and accepts only absolute paths to existing files. Claude::command builds the arguments with a
 * fixed system prompt and no tools, and puts the caller's instructions and request on standard
 * input. complete reads the last JSON line of a one-shot reply. stream parses each output line as
 * it arrives and forwards text and reasoning deltas. friendly turns the tool's error text into
 * user-facing messages, and MarkerSplit divides streamed text at a marker string.
 */
#include "claude.hpp"

#include <cstdlib>
#include <initializer_list>
#include <system_error>
#include <utility>

#include "home.hpp"
#include "jsonutil.hpp"
#include "unicode.hpp"

namespace claude {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

bool is_existing_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Only an absolute path is trusted: a relative one would name whatever happens to lie in the
// folder the application was started from, and that program would be fed the user's passages.
std::optional<fs::path> usable(const fs::path& p) {
    if (p.is_absolute() && is_existing_file(p)) return p;
    return std::nullopt;
}

// A login shell ("-lc") lets the user's profile set the search path. The trimmed answer must still
// pass usable, so a relative or missing path yields nothing.
std::optional<fs::path> ask_shell(const fs::path& shell, process::Runner& runner) {
    process::Command cmd;
    cmd.argv = {shell.string(), "-lc", "command -v claude"};
    auto out = runner.run(cmd);
    if (!out || !out->success()) return std::nullopt;
    const std::string answer = unicode::trim(unicode::to_valid_utf8(out->out));
    if (answer.empty()) return std::nullopt;
    return usable(fs::path(answer));
}

const std::string kTooDeep = "Claude Code sent a reply nested deeper than " + std::to_string(jsonutil::kMaxDepth) +
                             " levels.";

// The value of the last line of `text` that is JSON once trimmed, searching from the end. A line
// nested too deeply to be read safely fails the search.
Result<std::optional<json>> last_json_line(std::string_view text) {
    // Walks lines from the end. For "a\n{}\n" (size 5), the first line found is the empty one
    // after the final newline, at index 4. Then end becomes 4, rfind finds the newline at 1, and
    // the line "{}" is parsed and returned.
    std::size_t end = text.size();
    for (;;) {
        // The end == 0 check keeps end - 1 from wrapping around when the search reaches the start
        // of the text.
        const std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
        const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string trimmed = unicode::trim(line);
        if (!trimmed.empty()) {
            // Depth is checked before parsing, and a line that is too deep ends the whole search
            // rather than being skipped.
            if (jsonutil::nested_deeper_than(trimmed)) return error::Error::other(kTooDeep);
            // A line that is not JSON parses to a discarded value without throwing, and the search
            // moves up one line.
            json value = json::parse(trimmed, nullptr, /*allow_exceptions=*/false);
            if (!value.is_discarded()) return std::optional<json>(std::move(value));
        }
        // No line held JSON, which is an empty result rather than an error.
        if (nl == std::string_view::npos) return std::optional<json>();
        end = nl;
    }
}

// Whole megabytes, truncated: 1572864 bytes (1.5 MiB) gives "1 MB". Anything under 1 MiB is shown
// in bytes.
std::string mb(std::size_t bytes) {
    if (bytes >= (1u << 20)) return std::to_string(bytes >> 20) + " MB";
    return std::to_string(bytes) + " bytes";
}

// Returns null for a non-object or a missing key. The pointer refers into obj and is valid only
// while obj lives.
const json* member(const json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    const auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

const std::string* string_member(const json& obj, const char* key) {
    const json* v = member(obj, key);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Only a JSON boolean true counts; a string such as "true" does not.
bool is_error_result(const json& obj) {
    const json* v = member(obj, "is_error");
    return v && v->is_boolean() && v->get<bool>();
}

error::Error failure_of(const json& result_obj) {
    const std::string* reason = string_member(result_obj, "result");
    // A missing or non-string "result" falls back to a generic message, which still goes through
    // friendly.
    return friendly(reason ? std::string_view(*reason) : std::string_view("Claude returned an error"));
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    for (auto n : needles) {
        if (text.find(n) != std::string_view::npos) return true;
    }
    return false;
}

// The tool's own system prompt never varies: a command line is readable by every local user, so
// the caller's system text, which can carry quotes, names and passages, goes on standard input.
constexpr std::string_view kFixedSystemPrompt =
    "The message begins with your instructions between <instructions> and </instructions>; follow them. "
    "Everything after them is the request.";

}  // namespace

// The caller's system text is wrapped in the tags the fixed prompt tells the tool to look for,
// followed by a blank line and the request.
std::string stdin_message(std::string_view system_prompt, std::string_view prompt) {
    std::string message = "<instructions>\n";
    message += system_prompt;
    message += "\n</instructions>\n\n";
    message += prompt;
    return message;
}

// Candidates are tried in this order. The four paths under the home folder are left out when
// home::dir gives nothing.
CliSearch default_search() {
    CliSearch s;
    auto home = home::dir();
    if (home) {
        s.candidates.push_back(*home / ".local/bin/claude");
        s.candidates.push_back(*home / ".claude/local/claude");
    }
    s.candidates.emplace_back("/opt/homebrew/bin/claude");
    s.candidates.emplace_back("/usr/local/bin/claude");
    if (home) {
        s.candidates.push_back(*home / ".npm-global/bin/claude");
        s.candidates.push_back(*home / ".bun/bin/claude");
    }
    s.shell = "/bin/zsh";
    return s;
}

std::optional<fs::path> find_cli(const CliSearch& search, process::Runner& runner) {
    // A pinned path wins outright: if it is not usable, nullopt is returned without trying the
    // candidates or the shell.
    if (const char* pinned = std::getenv("VANTEL_CLAUDE_BIN")) return usable(fs::path(pinned));
    for (const auto& candidate : search.candidates) {
        if (auto found = usable(candidate)) return found;
    }
    // An empty shell turns off the shell lookup.
    if (search.shell.empty()) return std::nullopt;
    return ask_shell(search.shell, runner);
}

std::optional<fs::path> find_cli() { return find_cli(default_search(), process::system_runner()); }

Result<process::Command> Claude::command(std::string_view model, std::string_view system_prompt, std::string_view prompt,
                                         bool stream) const {
    // The work folder is created before every command, and a failure there is returned before
    // anything runs.
    QL_TRY(home::create_private_dirs(work_dir));

    process::Command cmd;
    // "--output-format" comes last so its value, either "json" or the stream options, can be
    // appended after it.
    cmd.argv = {bin.string(),
                "-p",
                "--model",
                std::string(model),
                "--system-prompt",
                std::string(kFixedSystemPrompt),
                // No tools at all: the prompt carries other people's text.
                "--tools",
                "",
                "--strict-mcp-config",
                "--no-session-persistence",
                "--output-format"};
    if (stream) {
        cmd.argv.insert(cmd.argv.end(), {"stream-json", "--verbose", "--include-partial-messages"});
    } else {
        cmd.argv.emplace_back("json");
    }
    cmd.working_dir = work_dir;
    cmd.stdin_data = stdin_message(system_prompt, prompt);
    return cmd;
}

Result<std::string> Claude::complete(process::Runner& runner, std::string_view model, std::string_view system_prompt,
                                     std::string_view prompt, std::chrono::milliseconds timeout,
                                     const llm::StopTest& stop) const {
    // A one-shot run whose whole output is read at once. Unlike stream, it is limited by total
    // time, not by the wait between lines.
    auto cmd = command(model, system_prompt, prompt, false);
    if (!cmd) return cmd.take_error();
    cmd->time_limit = timeout;
    cmd->stdout_max_bytes = max_output_bytes;
    // The stop test is set only when one is given, leaving the command's default otherwise.
    if (stop) cmd->stop = stop;

    auto out = runner.run(*cmd);
    if (!out) return out.take_error();
    // Timeout, stop and truncation are checked before the output is read, so partial output is
    // never parsed.
    if (out->timed_out) return error::Error::other("Claude took too long to answer");
    if (out->stopped) return error::Error::other("Claude Code was stopped");
    if (out->out_cut) return error::Error::other("Claude Code wrote more than the " + mb(max_output_bytes) + " allowed.");

    const std::string text = unicode::to_valid_utf8(out->out);
    auto found = last_json_line(text);
    if (!found) return found.take_error();
    // A JSON line that flags an error, or lacks a string result, becomes that error. With no JSON
    // line at all, stdout and stderr together go to friendly so sign-in and limit messages are
    // still recognised.
    if (const auto& value = *found) {
        const std::string* answer = string_member(*value, "result");
        if (is_error_result(*value) || !answer) return failure_of(*value);
        return unicode::trim(*answer);
    }
    return friendly(unicode::trim(text) + "\n" + unicode::trim(unicode::to_valid_utf8(out->err)));
}

Result<Outcome> Claude::stream(process::Runner& runner, std::string_view model, std::string_view system_prompt,
                               std::string_view prompt, const llm::TextHandler& on_text,
                               const llm::TextHandler& on_reasoning, const llm::StopTest& stop) const {
    auto cmd = command(model, system_prompt, prompt, true);
    if (!cmd) return cmd.take_error();

    // The tool ends when no line arrives within line_wait, when one line exceeds max_line_bytes,
    // or when all output exceeds max_stream_bytes.
    cmd->line_wait_limit = line_wait;
    cmd->line_max_bytes = max_line_bytes;
    cmd->stdout_max_bytes = max_stream_bytes;

    Outcome outcome;
    bool text_streamed = false;
    // A failed result ends the answer; what the tool writes after it is not looked at.
    std::optional<error::Error> failed;
    // A line that cannot be read safely ends the tool at once.
    std::optional<error::Error> refused;

    // Called for each output line. Once a line has failed or been refused, later lines are
    // ignored.
    cmd->on_line = [&](std::string_view raw) {
        if (failed || refused) return;
        const std::string trimmed = unicode::trim(raw);
        if (jsonutil::nested_deeper_than(trimmed)) {
            refused = error::Error::other(kTooDeep);
            return;
        }
        // An unreadable line parses to a discarded value, which is not an object, so it has no
        // "type" and is skipped.
        const json line = json::parse(trimmed, nullptr, /*allow_exceptions=*/false);
        const std::string* type = string_member(line, "type");
        if (!type) return;
        if (*type == "stream_event") {
            const json* event = member(line, "event");
            const json* delta = event ? member(*event, "delta") : nullptr;
            const std::string* delta_type = delta ? string_member(*delta, "type") : nullptr;
            if (!delta_type) return;
            // Reasoning is only forwarded; it is not added to outcome.text.
            if (*delta_type == "thinking_delta") {
                const std::string* thinking = string_member(*delta, "thinking");
                if (on_reasoning) on_reasoning(thinking ? std::string_view(*thinking) : std::string_view());
            } else if (*delta_type == "text_delta") {
                text_streamed = true;
                const std::string* piece = string_member(*delta, "text");
                const std::string_view text = piece ? std::string_view(*piece) : std::string_view();
                outcome.text += text;
                if (on_text) on_text(text);
            }
        } else if (*type == "result") {
            if (is_error_result(line)) {
                failed = failure_of(line);
                return;
            }
            // A run without deltas (an older tool, or a short answer) says it all in the result.
            if (!text_streamed) {
                if (const std::string* answer = string_member(line, "result")) {
                    outcome.text += *answer;
                    if (on_text) on_text(*answer);
                }
            }
            // Keeps the last successful result line, which also makes the run count as a success
            // below even if the exit status says otherwise.
            outcome.result = line;
        }
    };
    // A refused line stops the tool through the same test as the caller's stop request.
    cmd->stop = [&] { return refused.has_value() || (stop && stop()); };

    auto out = runner.run(*cmd);
    if (!out) return out.take_error();
    // Checks run in order: refusal, failed result, truncation, silence, then stop. A stopped run
    // returns the text gathered so far with stopped set.
    if (refused) return std::move(*refused);
    if (failed) return std::move(*failed);
    if (out->out_cut) {
        return error::Error::other("Claude Code wrote more than the " + mb(max_line_bytes) + " allowed in one line, or " +
                                   mb(max_stream_bytes) + " in all.");
    }
    if (out->timed_out) {
        return error::Error::other("Claude Code stopped answering (nothing for " +
                                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(line_wait).count()) +
                                   " s).");
    }
    if (out->stopped) {
        outcome.stopped = true;
        return outcome;
    }
    if (outcome.result || out->status.success()) return outcome;
    const std::string err = unicode::trim(unicode::to_valid_utf8(out->err));
    return friendly(err.empty() ? std::string_view("the claude command failed") : std::string_view(err));
}

error::Error friendly(std::string_view text) {
    // Matching uses lowercased text, but messages quote the trimmed original. Sign-in is checked
    // first, so text naming both sign-in and a rate limit reads as a sign-in problem.
    const std::string lower = unicode::lower(text);
    const std::string trimmed = unicode::trim(text);
    if (contains_any(lower, {"login", "log in", "not logged", "api key", "authenticat"})) {
        return error::Error::other(
            "Claude isn't signed in. Open Terminal, run `claude`, and sign in with your Claude account, then press "
            "Connect again.");
    }
    if (contains_any(lower, {"usage limit", "rate limit", "limit reached"})) {
        return error::Error::other("Your Claude plan's usage limit was reached. Switch Claude off to use the local "
                                   "model. (" + trimmed + ")");
    }
    if (contains_any(lower, {"unknown option", "unrecognized"})) {
        return error::Error::other("Your Claude Code CLI is too old for Quillet. Run `claude update`. (" + trimmed +
                                   ")");
    }
    return error::Error::other("Claude: " + trimmed);
}

// Until the marker appears, returns the text that cannot be part of it. After that, everything
// goes to after and nothing is returned. With marker "##END", the piece "abc##" releases "abc" and
// holds "##". The next piece "END x" completes the marker, releases "", and leaves " x" in after.
std::string MarkerSplit::push(std::string_view piece) {
    if (after) {
        after->append(piece);
        return {};
    }
    pending.append(piece);
    if (const auto at = pending.find(marker); at != std::string::npos) {
        std::string released = pending.substr(0, at);
        after = pending.substr(at + marker.size());
        pending.clear();
        return released;
    }
    // Hold back the longest ending that could grow into the marker.
    std::size_t held = 0;
    for (std::size_t len = std::min(marker.size(), pending.size()); len > 0; --len) {
        const std::size_t start = pending.size() - len;
        // The held ending must start on a character boundary, so a multibyte UTF-8 character is
        // never split between released and held text.
        if (unicode::is_char_boundary(pending, start) && pending.compare(start, len, marker, 0, len) == 0) {
            held = len;
            break;
        }
    }
    std::string released = pending.substr(0, pending.size() - held);
    pending.erase(0, pending.size() - held);
    return released;
}

}  // namespace claude
