// A stand-in for the Claude Code command-line tool: it takes the tool's print-mode command line,
// reads the prompt from standard input and answers in the tool's "json" or "stream-json" output
// form. It refuses any other command line the way the real tool does (a message on standard
// error, exit status 1), and it can misbehave as the tool does.
//
// Driven by its environment, which the tests set:
//   FAKE_CLAUDE_MODE   answer (default): noise lines, then the result line
//                      echo: the result is a JSON text of the model, system prompt, prompt and
//                            working folder it was given
//                      error: a result with "is_error" true and FAKE_CLAUDE_TEXT as its reason
//                      nojson: no JSON at all, a line on standard error, exit status 1
//                      result-only: in stream-json form, the result line without deltas
//                      sleep: with stream-json one text delta first; then sleeps
//                      fail-silent: exits with status 1 and writes nothing
//   FAKE_CLAUDE_TEXT   the answer text (default "The fake answer.")
//   FAKE_CLAUDE_CWD    the working folder the tool must be started in
//   FAKE_CLAUDE_PID_FILE  where to write its process id
//   FAKE_CLAUDE_SLEEP_MS  how long "sleep" sleeps (default 30000)
//   FAKE_CLAUDE_WRITE_FIRST  bytes of noise to write on standard output before reading the prompt
//   FAKE_CLAUDE_FLOOD_STDERR bytes to write on standard error before reading the prompt
//   FAKE_CLAUDE_RECORD  a file to which each run appends one JSON line of everything it was
//                       given: {"argv", "env" (every variable, "NAME=value"), "stdin"}, and with
//                       FAKE_CLAUDE_WATCH "watched_lines"; written whole under flock(LOCK_EX),
//                       which a reader takes shared
//   FAKE_CLAUDE_WATCH   a file whose complete lines, once the prompt has arrived, the record
//                       counts (0 for a missing file): what the caller had written before sending

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : fallback;
}

long env_number(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) std::exit(3);
        done += static_cast<std::size_t>(n);
    }
}

void out_line(const std::string& line) { write_all(STDOUT_FILENO, line + "\n"); }

// Appends one record whole: under an exclusive lock, which a reader of the record takes shared,
// so that runs at once neither interleave nor cut each other's lines and a reader never sees half
// of one, however large.
void append_record(const char* path, const std::string& line) {
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) std::exit(4);
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) std::exit(4);
    }
    write_all(fd, line);
    ::close(fd);
}

struct Args {
    std::string model;
    std::string system;
    bool stream = false;
};

// The one command line the program may use; anything else is refused as the tool refuses it.
bool parse_args(int argc, char** argv, Args& args) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() < 11) return false;
    if (a[0] != "-p" || a[1] != "--model" || a[3] != "--system-prompt" || a[5] != "--tools" || !a[6].empty() ||
        a[7] != "--strict-mcp-config" || a[8] != "--no-session-persistence" || a[9] != "--output-format") {
        return false;
    }
    args.model = a[2];
    args.system = a[4];
    if (a.size() == 11 && a[10] == "json") return true;
    if (a.size() == 13 && a[10] == "stream-json" && a[11] == "--verbose" && a[12] == "--include-partial-messages") {
        args.stream = true;
        return true;
    }
    return false;
}

std::string read_stdin() {
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

json result_line(const std::string& text, bool is_error) {
    return json{{"type", "result"}, {"subtype", is_error ? "error" : "success"}, {"is_error", is_error},
                {"duration_ms", 12}, {"result", text}, {"session_id", "fake"}};
}

json delta_line(const char* type, const char* field, const std::string& text) {
    return json{{"type", "stream_event"},
                {"event", {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", type}, {field, text}}}}}};
}

// The answer in words, each with the space after it, as the tool streams it.
std::vector<std::string> pieces_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t sp = text.find(' ', start);
        std::size_t end = sp == std::string::npos ? text.size() : sp + 1;
        out.push_back(text.substr(start, end - start));
        start = end;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    if (const char* pid_file = std::getenv("FAKE_CLAUDE_PID_FILE")) {
        std::ofstream(pid_file) << ::getpid();
    }

    Args args;
    if (!parse_args(argc, argv, args)) {
        std::string line = "error: unknown option in:";
        for (int i = 1; i < argc; ++i) line += std::string(" [") + argv[i] + "]";
        write_all(STDERR_FILENO, line + "\n");
        return 1;
    }

    const std::string cwd = std::filesystem::current_path().string();
    if (const char* expected = std::getenv("FAKE_CLAUDE_CWD"); expected && cwd != expected) {
        write_all(STDERR_FILENO, "fake claude: started in " + cwd + " instead of " + expected + "\n");
        return 2;
    }

    // Written before the prompt is read, so a caller that writes the whole prompt first would
    // wait on a full pipe for ever.
    if (long n = env_number("FAKE_CLAUDE_FLOOD_STDERR", 0); n > 0) {
        write_all(STDERR_FILENO, std::string(static_cast<std::size_t>(n), 'e'));
    }
    if (long n = env_number("FAKE_CLAUDE_WRITE_FIRST", 0); n > 0) {
        std::string noise;
        while (noise.size() < static_cast<std::size_t>(n)) noise += "loading the fake model ........................\n";
        write_all(STDOUT_FILENO, noise);
    }

    const std::string mode = env_or("FAKE_CLAUDE_MODE", "answer");
    const std::string text = env_or("FAKE_CLAUDE_TEXT", "The fake answer.");
    if (mode == "fail-silent") return 1;

    const std::string prompt = read_stdin();
    if (const char* record = std::getenv("FAKE_CLAUDE_RECORD")) {
        json line{{"argv", std::vector<std::string>(argv, argv + argc)}, {"env", json::array()}, {"stdin", prompt}};
        for (char** e = environ; *e != nullptr; ++e) line["env"].push_back(*e);
        if (const char* watched = std::getenv("FAKE_CLAUDE_WATCH")) {
            std::ifstream in(watched, std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            line["watched_lines"] = std::count(text.begin(), text.end(), '\n');
        }
        append_record(record, line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
    }

    if (mode == "nojson") {
        out_line("Welcome to the fake tool");
        out_line("something went wrong");
        write_all(STDERR_FILENO, "fake failure details\n");
        return 1;
    }

    if (args.stream) out_line(json{{"type", "system"}, {"subtype", "init"}, {"model", args.model}}.dump());

    if (mode == "sleep") {
        if (args.stream) out_line(delta_line("text_delta", "text", "Thinking about it").dump());
        std::this_thread::sleep_for(std::chrono::milliseconds(env_number("FAKE_CLAUDE_SLEEP_MS", 30000)));
        out_line(result_line(text, false).dump());
        return 0;
    }
    if (mode == "error") {
        out_line(result_line(text, true).dump());
        return 1;
    }

    std::string answer = text;
    if (mode == "echo") {
        answer = json{{"model", args.model}, {"system", args.system}, {"prompt", prompt}, {"cwd", cwd}}.dump();
    }

    if (!args.stream) {
        // Earlier lines the reader must pass over: the answer is on the last JSON line.
        write_all(STDOUT_FILENO, "warming up\r\n");
        write_all(STDOUT_FILENO, json{{"result", "not this one"}, {"is_error", false}}.dump() + "\r\n");
        write_all(STDOUT_FILENO, "  " + result_line("  " + answer + "\n", false).dump() + "  \r\n\r\n   \n");
        return 0;
    }

    if (mode != "result-only") {
        out_line(delta_line("thinking_delta", "thinking", "Let me think.").dump());
        out_line("this line is not JSON");
        out_line(json{{"type", "stream_event"}, {"event", {{"type", "message_start"}}}}.dump());
        for (const auto& piece : pieces_of(answer)) out_line(delta_line("text_delta", "text", piece).dump());
        out_line(json{{"type", "assistant"}, {"message", {{"content", json::array()}}}}.dump());
    }
    out_line(result_line(answer, false).dump());
    return 0;
}
