// The scriptable fake behind llama-server's command line, for tests that start a server child.
//
// FAKE_LLAMA_MODE picks the behaviour:
//   ok (default)   serves like llama-server
//   exit           exits at once with FAKE_LLAMA_EXIT_CODE (default 3)
//   signal         kills itself with SIGKILL at once
//   never-healthy  runs but never listens
//   503            listens; "/health" always answers 503 "Loading model"
//   late           "/health" answers 503 for FAKE_LLAMA_LATE_MS (default 600), then 200
//   wrong-width    embeddings of FAKE_LLAMA_DIMS numbers (default 767)
//   shuffled       embedding items with their indexes out of order
//   fewer          one embedding item fewer than inputs
//   silent-stream  a chat stream sends one piece, then nothing while the connection stays open
//   split-line     a chat stream's "data:" line arrives in two chunks
//   answer         a chat stream of FAKE_LLAMA_ANSWER, word by word, each word after
//                  FAKE_LLAMA_STEP_MS (default 0); replies without "stream" are FAKE_LLAMA_REPLY
//                  when it is set; a request whose last message holds FAKE_LLAMA_SLOW_WHEN streams
//                  FAKE_LLAMA_SLOW_ANSWER (default: the answer) a word every FAKE_LLAMA_SLOW_STEP_MS
//                  (default 500)
// FAKE_LLAMA_ARGV_FILE, when set, receives the arguments, one per line, and FAKE_LLAMA_PID_FILE
// the process id. GET /fake/requests
// answers the number of requests per path so far.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/fake_llama.hpp"

namespace {

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : fallback;
}

// `text` as a chat stream: one content piece per word (its following space kept with it), then a
// final event with timings and "[DONE]".
std::vector<fakes::StreamStep> answer_stream(const std::string& text, std::chrono::milliseconds step) {
    using nlohmann::json;
    auto event = [](const json& delta, const json& finish) {
        return "data: " +
               json{{"choices", {{{"finish_reason", finish}, {"index", 0}, {"delta", delta}}}},
                    {"object", "chat.completion.chunk"}}
                   .dump() +
               "\n\n";
    };
    std::vector<fakes::StreamStep> steps;
    steps.push_back({event({{"role", "assistant"}, {"content", nullptr}}, nullptr), {}});
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        end = end == std::string::npos ? text.size() : end + 1;
        steps.push_back({event({{"content", text.substr(start, end - start)}}, nullptr), step});
        start = end;
    }
    json last = json::parse(event(json::object(), "stop").substr(6));
    last["timings"] = {{"prompt_n", 12}, {"predicted_n", steps.size()}, {"predicted_per_second", 40.0}};
    steps.push_back({"data: " + last.dump() + "\n\n", {}});
    steps.push_back({"data: [DONE]\n\n", {}});
    return steps;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = env_or("FAKE_LLAMA_MODE", "ok");
    if (const char* file = std::getenv("FAKE_LLAMA_PID_FILE")) {
        std::ofstream(file, std::ios::trunc) << ::getpid();
    }
    if (const char* file = std::getenv("FAKE_LLAMA_ARGV_FILE")) {
        std::ofstream out(file, std::ios::trunc);
        for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
    }

    // llama-server's options that take a value, and those that do not.
    static const std::set<std::string_view> kWithValue = {
        "-m",         "--model",    "--host", "--port",       "--pooling", "-ngl",          "--n-gpu-layers",
        "-c",         "--ctx-size", "-b",     "--batch-size", "-ub",       "--ubatch-size", "-np",
        "--parallel", "-a",         "--alias",
        // the chat server's
        "--flash-attn", "--cache-type-k", "--cache-type-v", "--chat-template-kwargs", "--reasoning-budget"};
    static const std::set<std::string_view> kFlags = {"--embeddings", "--embedding", "--jinja"};
    std::string model, host = "127.0.0.1";
    int port = 8080;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (kFlags.count(arg) != 0) continue;
        if (kWithValue.count(arg) == 0 || i + 1 >= argc) {
            std::fprintf(stderr, "error: invalid argument: %s\n", argv[i]);
            return 1;
        }
        std::string value = argv[++i];
        if (arg == "-m" || arg == "--model") model = value;
        if (arg == "--host") host = value;
        if (arg == "--port") port = std::atoi(value.c_str());
    }

    if (mode == "exit") return std::atoi(env_or("FAKE_LLAMA_EXIT_CODE", "3").c_str());
    if (mode == "signal") ::kill(::getpid(), SIGKILL);
    std::error_code ec;
    if (!model.empty() && !std::filesystem::is_regular_file(model, ec)) {
        std::fprintf(stderr, "error: failed to load model '%s'\n", model.c_str());
        return 1;
    }
    if (mode == "never-healthy") {
        for (;;) ::pause();
    }

    fakes::FakeLlamaConfig config;
    if (mode == "503") config.health_status = 503;
    if (mode == "late")
        config.healthy_after =
            std::chrono::milliseconds(std::atoi(env_or("FAKE_LLAMA_LATE_MS", "600").c_str()));
    if (mode == "wrong-width")
        config.dims = static_cast<std::size_t>(std::atoi(env_or("FAKE_LLAMA_DIMS", "767").c_str()));
    if (mode == "shuffled") config.shuffle = true;
    if (mode == "fewer") config.fewer = true;
    if (mode == "silent-stream") {
        config.stream = {
            {"data: {\"choices\":[{\"delta\":{\"content\":\"Hello\"}}],\"timings\":{\"n\":1}}\n\n", {}}};
        config.stream_silent = true;
    }
    if (mode == "split-line") {
        config.stream = {{"data: {\"choices\":[{\"delta\":{\"content\":\"Hel", {}},
                         {"lo\"}}]}\n\n", std::chrono::milliseconds(50)},
                         {"data: [DONE]\n\n", {}}};
    }

    if (mode == "answer") {
        config.stream = answer_stream(env_or("FAKE_LLAMA_ANSWER", "A fake answer."),
                                      std::chrono::milliseconds(std::atoi(env_or("FAKE_LLAMA_STEP_MS", "0").c_str())));
        if (const char* reply = std::getenv("FAKE_LLAMA_REPLY")) config.answer = reply;
        if (const char* when = std::getenv("FAKE_LLAMA_SLOW_WHEN"); when != nullptr && when[0] != '\0') {
            auto slow = answer_stream(
                env_or("FAKE_LLAMA_SLOW_ANSWER", env_or("FAKE_LLAMA_ANSWER", "A fake answer.").c_str()),
                std::chrono::milliseconds(std::atoi(env_or("FAKE_LLAMA_SLOW_STEP_MS", "500").c_str())));
            config.stream_chooser = [slow, word = std::string(when)](
                                        const nlohmann::json& request) -> std::optional<std::vector<fakes::StreamStep>> {
                const auto& messages = request.at("messages");
                if (messages.empty()) return std::nullopt;
                const auto& content = messages.back().value("content", nlohmann::json());
                if (content.is_string() && content.get<std::string>().find(word) != std::string::npos) return slow;
                return std::nullopt;
            };
        }
    }

    fakes::FakeLlama server(config, host, port);
    if (server.port() < 0) {
        std::fprintf(stderr, "error: couldn't bind HTTP server socket, hostname: %s, port: %d\n",
                     host.c_str(), port);
        return 1;
    }
    std::fprintf(stderr, "fake llama-server listening on %s (mode %s)\n", server.url().c_str(), mode.c_str());
    server.wait();
    return 0;
}
