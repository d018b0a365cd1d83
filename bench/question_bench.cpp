// Long questions: a pasted text of 1 KB, 100 KB, 1 MB and 15 MB (and an ordinary question beside
// them) through the command "search", the command "ask" on the local road and the MCP server's
// search tool, on a store of a few thousand notes, against the loopback fakes of the embedding
// and chat servers. Each run is a fresh process; the bench prints its time, its peak memory and
// the longest time the store's mutex was held while it ran (seen by a thread that takes the mutex
// every millisecond, as another command would).
//
//   question_bench [--notes N]
//
// Runs in a private temporary HOME, removed afterwards. The aim: a 1 MB question within twice an
// ordinary one, and the store never held for more than a fraction of a second.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "db.hpp"
#include "embedder.hpp"
#include "fakes/fake_llama.hpp"
#include "home.hpp"
#include "mcp.hpp"
#include "platform/feature_hash.hpp"
#include "support/command_driver.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "question_bench: %s\n", why.c_str());
    std::exit(2);
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Made-up words from syllables: a vocabulary of many thousand distinct words, so that a pasted
// text asks the full-text index about many different terms, as real prose does.
std::string word(std::mt19937& rng) {
    static const char* syllables[] = {"ka", "lo", "mi", "ren", "tas", "vo", "shi", "pel", "dor", "un",
                                      "bre", "gal", "hin", "jos", "qua", "ster", "wil", "zan", "fer", "ot"};
    std::uniform_int_distribution<int> count(1, 4), pick(0, 19);
    std::string w;
    for (int i = count(rng); i > 0; --i) w += syllables[pick(rng)];
    return w;
}

std::string prose(std::size_t bytes, unsigned seed) {
    std::mt19937 rng(seed);
    std::string text;
    while (text.size() < bytes) {
        text += word(rng);
        text += (rng() % 12 == 0) ? ".\n" : " ";
    }
    text.resize(bytes);
    return text;
}

void seed_store(const fs::path& store_file, int notes) {
    auto conn = db::open(store_file);
    if (!conn) die(conn.error().display());
    std::mt19937 rng(7);
    for (int i = 0; i < notes; ++i) {
        const std::string text = "Note " + std::to_string(i) + " about the spare key and " + prose(600, unsigned(i));
        db::DocumentRow row{"/notes/n" + std::to_string(i) + ".md", "notes", "Note " + std::to_string(i),
                            "hash" + std::to_string(i), 1'700'000'000'000 + i, 1};
        std::vector<db::Chunk> chunks{{"Heading", text}};
        std::vector<std::vector<float>> vectors{feature_hash::embed("search_document: " + text)};
        if (auto done = db::replace_document(*conn, row, chunks, vectors); !done) die(done.error().display());
    }
}

// Takes the store's mutex every millisecond and keeps the longest wait.
class HoldProbe {
public:
    explicit HoldProbe(std::mutex& mu) : mu_(mu), thread_([this] { run(); }) {}
    ~HoldProbe() { stop(); }
    double stop() {
        if (thread_.joinable()) {
            done_ = true;
            thread_.join();
        }
        return longest_ms_;
    }

private:
    void run() {
        while (!done_) {
            const auto start = Clock::now();
            { std::lock_guard lock(mu_); }
            longest_ms_ = std::max(longest_ms_, ms_since(start));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::mutex& mu_;
    std::atomic<bool> done_{false};
    double longest_ms_ = 0;
    std::thread thread_;
};

// Child mode: one question of `bytes` bytes (0: the ordinary question) through `road`; writes
// "{ms}\t{longest hold ms}\t{outcome}" to `result_file`.
int run_one(const std::string& road, std::size_t bytes, const fs::path& result_file) {
    const std::string question =
        bytes == 0 ? std::string("where is the spare key?") : "where is the spare key? " + prose(bytes, 99);
    fakes::FakeLlama embed;
    fakes::FakeLlama chat;
    std::string outcome;
    double ms = 0, held = 0;
    if (road == "mcp") {
        auto data = home::data_dir();
        if (!data) die(data.error().display());
        auto conn = db::open(*data / "vantel.db");
        if (!conn) die(conn.error().display());
        auto store = std::make_shared<db::SharedConnection>(std::move(*conn));
        auto server = mcp::Server::create(store, [&]() -> Result<embedder::EmbedServer> {
            return embedder::EmbedServer(embed.url());
        });
        if (!server) die(server.error().display());
        HoldProbe probe(store->mu);
        const auto start = Clock::now();
        auto reply = (*server)->handle(
            "tools/call", json{{"name", "search_personal_context"}, {"arguments", {{"query", question}}}});
        ms = ms_since(start);
        held = probe.stop();
        const json* result = std::get_if<json>(&reply);
        outcome = result == nullptr            ? "JSON-RPC error"
                  : result->contains("isError") ? "error: " + (*result)["content"][0]["text"].get<std::string>()
                                                : "passages";
    } else {
        testing_support::CommandDriver::Options o;
        o.embed_url = embed.url();
        o.chat_url = chat.url();
        testing_support::CommandDriver driver(o);
        HoldProbe probe(driver.state().store->mu);
        const auto start = Clock::now();
        testing_support::CommandReply reply;
        if (road == "search") {
            reply = driver.call("search", json{{"query", question}}.dump(), std::chrono::minutes(20));
        } else {
            reply = driver.call("ask", json{{"question", question}, {"onEvent", driver.open_channel()}}.dump(),
                                std::chrono::minutes(20));
        }
        ms = ms_since(start);
        held = probe.stop();
        outcome = reply.timed_out ? "timed out" : reply.ok ? "answered" : "error: " + reply.text;
    }
    if (outcome.size() > 60) outcome = outcome.substr(0, 57) + "...";
    std::ofstream(result_file) << ms << "\t" << held << "\t" << outcome;
    std::fflush(stdout);
    std::_Exit(0);
}

fs::path own_path() {
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) die("cannot find my own path");
    return exe;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--one") {
        db::set_vec_extension_path(own_path().parent_path() / "vec0.so");
        return run_one(argv[2], std::stoul(argv[3]), argv[4]);
    }
    int notes = 3000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--notes" && i + 1 < argc) notes = std::stoi(argv[++i]);
        else die("usage: question_bench [--notes N]");
    }
    db::set_vec_extension_path(own_path().parent_path() / "vec0.so");
    std::string pattern = (fs::temp_directory_path() / "question_bench.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) die("cannot make a temporary folder");
    const fs::path dir = pattern;
    setenv("HOME", (dir / "home").c_str(), 1);
    setenv("VANTEL_CLOUD_ONLY", "0", 1);
    auto data = home::data_dir();
    if (!data) die(data.error().display());
    fs::create_directories(*data);
    std::printf("seeding %d notes...\n", notes);
    std::fflush(stdout);
    seed_store(*data / "vantel.db", notes);

    struct Size {
        const char* label;
        std::size_t bytes;
    };
    const Size sizes[] = {{"ordinary", 0}, {"1 KB", 1u << 10}, {"100 KB", 100u << 10}, {"1 MB", 1u << 20},
                          {"15 MB", 15u << 20}};
    std::printf("\n%-7s %-9s %10s %9s %12s  %s\n", "road", "question", "time s", "peak MB", "store held ms",
                "outcome");
    bool within_aim = true;
    for (const char* road : {"search", "ask", "mcp"}) {
        double ordinary_ms = 0;
        for (const auto& size : sizes) {
            const fs::path result_file = dir / "result";
            fs::remove(result_file);
            const pid_t pid = ::fork();
            if (pid == 0) {
                const std::string self = own_path().string();
                const std::string bytes = std::to_string(size.bytes);
                ::execl(self.c_str(), self.c_str(), "--one", road, bytes.c_str(), result_file.c_str(),
                        static_cast<char*>(nullptr));
                ::_exit(127);
            }
            int status = 0;
            rusage usage{};
            ::wait4(pid, &status, 0, &usage);
            std::ifstream in(result_file);
            double ms = -1, held = -1;
            std::string outcome;
            if (!(in >> ms >> held) || !std::getline(in >> std::ws, outcome)) {
                outcome = "the process failed (status " + std::to_string(status) + ")";
            }
            if (size.bytes == 0) ordinary_ms = ms;
            if (size.bytes == (1u << 20) && ms > 2 * ordinary_ms + 50) within_aim = false;
            if (held > 250) within_aim = false;
            std::printf("%-7s %-9s %10.3f %9.1f %12.1f  %s\n", road, size.label, ms / 1000,
                        double(usage.ru_maxrss) / 1024, held, outcome.c_str());
            std::fflush(stdout);
        }
    }
    std::printf("\n%s\n", within_aim ? "a 1 MB question within twice an ordinary one, the store held under 250 ms"
                                     : "SOME RUN PAST THE AIM");
    fs::remove_all(dir);
    return within_aim ? 0 : 1;
}
