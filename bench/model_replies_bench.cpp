// Every road to a model against a server gone wrong: a loopback server of the project's own (and a
// stand-in Claude Code tool) answers in each hostile way, and each case runs in a fresh process
// that sends one request on one road, then one more once the server answers well again. Printed
// per case: the process's peak memory, the time to the error, the error's words and whether the
// next request was answered.
//
//   model_replies_bench [--real]
//
// By default the time bounds are shortened to 5 s (both the one-shot time-outs and the streams'
// low-speed windows) so the run takes minutes; --real keeps every road's own bounds (about half
// an hour, most of it in the trickle cases). The aim: every case under 200 MB and ended within
// its road's bound.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "claude.hpp"
#include "cloud.hpp"
#include "fakes/hostile_server.hpp"
#include "llm.hpp"
#include "platform/http.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using fakes::Hostile;

const std::vector<llm::ChatMessage> kMessages = {llm::ChatMessage::system("rules"), llm::ChatMessage::user("hello")};

struct Setup {
    std::string url;
    fs::path dir;
    bool real = false;
};

template <class T>
std::optional<std::string> outcome(const Result<T>& r) {
    if (r) return std::nullopt;
    return r.error().display();
}

// One request on the road named `road`, with the bounds of the run.
std::optional<std::string> run_road(const std::string& road, const Setup& s) {
    llm::Limits ll;
    cloud::Limits cl;
    if (!s.real) {
        ll.complete = ll.complete_json = ll.embed = 5000ms;
        ll.stream_low_speed = 5s;
        cl.one_shot_base = 5000ms;
        cl.one_shot_per_token = 0ms;
        cl.stream_low_speed = 5s;
        cl.tool_timeout = 5000ms;
    }
    if (road == "local stream" || road == "local one-shot" || road == "embedding") {
        llm::LlmClient client(s.url, s.url, ll);
        if (road == "local stream") return outcome(client.chat_stream_until(kMessages, false, {}, {}, [] { return false; }));
        if (road == "local one-shot") return outcome(client.complete(kMessages, 80, 0.0f));
        return outcome(client.embed({"search_query: x"}));
    }
    if (road.rfind("Claude Code", 0) == 0) {
        claude::Claude tool{s.dir / "claude", s.dir / "claude-sandbox"};
        if (!s.real) tool.line_wait = 5000ms;
        if (road == "Claude Code stream") {
            std::string text;
            return outcome(tool.stream(process::system_runner(), "m", "rules", "hello",
                                       [&](std::string_view t) { text += t; }, {}, [] { return false; }));
        }
        return outcome(tool.complete(process::system_runner(), "m", "rules", "hello", cl.tool_timeout));
    }
    cloud::CloudSettings settings;
    settings.provider = road.rfind("Claude", 0) == 0 ? cloud::Provider::Anthropic
                        : road.rfind("OpenAI", 0) == 0 ? cloud::Provider::OpenAI
                                                       : cloud::Provider::Gemini;
    settings.api_key = "key";
    settings.model = "m";
    auto backend = cloud::Cloud::create(settings, s.dir, cloud::Endpoints{s.url, s.url, s.url}, cl);
    if (!backend) return backend.error().display();
    if (road.find("stream") != std::string::npos) {
        // The answer is kept, as the answer engines keep it.
        std::string text;
        return outcome(backend->stream(kMessages, [&](std::string_view t) { text += t; }, {}, [] { return false; }));
    }
    return outcome(backend->complete(kMessages, 120));
}

void set_mode(const std::string& url, Hostile mode) {
    http::Client client(1000ms);
    http::Request req;
    req.url = url + "/hostile-mode/" + std::to_string(static_cast<int>(mode));
    (void)client.send(req);
}

struct Row {
    double peak_mb = 0;
    double seconds = 0;
    std::string words;
    bool next_ok = false;
};

// Runs the case in a fresh process; its report comes back through a pipe.
Row run_case(const std::string& road, Hostile mode, const Setup& s) {
    const bool tool = road.rfind("Claude Code", 0) == 0;
    if (tool) fakes::write_hostile_tool((s.dir / "claude").string(), mode);
    else set_mode(s.url, mode);
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const auto started = Clock::now();
        const auto error = run_road(road, s);
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        if (tool) fakes::write_hostile_tool((s.dir / "claude").string(), Hostile::Fine);
        else set_mode(s.url, Hostile::Fine);
        const auto next = run_road(road, s);
        std::string report = std::to_string(seconds) + "\n" + (next ? "no: " + *next : "yes") + "\n" +
                             error.value_or("(no error)");
        (void)!::write(fds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Row row;
    row.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    if (!WIFEXITED(status) || report.empty()) {
        row.words = "(the process died: " + std::string(WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "?") + ")";
        return row;
    }
    const auto a = report.find('\n');
    const auto b = report.find('\n', a + 1);
    row.seconds = std::stod(report.substr(0, a));
    row.next_ok = report.substr(a + 1, b - a - 1) == "yes";
    row.words = report.substr(b + 1);
    if (row.words.size() > 90) row.words = row.words.substr(0, 87) + "...";
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    Setup s;
    for (int i = 1; i < argc; ++i) s.real = s.real || std::strcmp(argv[i], "--real") == 0;
    s.dir = fs::temp_directory_path() / ("model-replies-bench-" + std::to_string(::getpid()));
    fs::create_directories(s.dir);

    // The server runs in a process of its own, so its own memory counts in no case.
    int ready[2];
    if (::pipe(ready) != 0) return 1;
    const pid_t server_pid = ::fork();
    if (server_pid == 0) {
        ::close(ready[0]);
        fakes::HostileServer server;
        const std::string url = server.url();
        (void)!::write(ready[1], url.data(), url.size());
        ::close(ready[1]);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char buf[256];
    const ssize_t n = ::read(ready[0], buf, sizeof buf);
    ::close(ready[0]);
    if (n <= 0) return 1;
    s.url.assign(buf, static_cast<std::size_t>(n));

    const std::vector<std::string> roads = {"local stream",    "local one-shot",  "embedding",
                                            "Claude stream",   "Claude one-shot", "OpenAI stream",
                                            "OpenAI one-shot", "Gemini stream",   "Gemini one-shot",
                                            "Claude Code stream", "Claude Code one-shot"};
    const std::vector<Hostile> modes = {Hostile::Deep,    Hostile::EndlessBody, Hostile::EndlessLine, Hostile::HugeEvent,
                                        Hostile::Trickle, Hostile::LyingLength, Hostile::BadUtf8};
    std::printf("bounds: %s\n", s.real ? "each road's own" : "time bounds shortened to 5 s");
    std::printf("| road | case | peak MB | s to error | next answered | error |\n|---|---|---|---|---|---|\n");
    for (const auto& road : roads) {
        for (const auto mode : modes) {
            if (mode == Hostile::LyingLength && road.rfind("Claude Code", 0) == 0) continue;
            const Row row = run_case(road, mode, s);
            std::printf("| %s | %s | %.0f | %.2f | %s | %s |\n", road.c_str(), std::string(fakes::hostile_name(mode)).c_str(),
                        row.peak_mb, row.seconds, row.next_ok ? "yes" : "no", row.words.c_str());
            std::fflush(stdout);
        }
    }
    ::kill(server_pid, SIGKILL);
    ::waitpid(server_pid, nullptr, 0);
    std::error_code ec;
    fs::remove_all(s.dir, ec);
    return 0;
}
