// The indexer's speed on a notes folder, with the stand-in embedding server (feature-hashed
// vectors, so no model time is counted): the first full scan of a generated folder, a rescan
// when nothing changed, and the time from rewriting one note to its new text being found by a
// keyword search, through the real file watcher and the program's default debounce.
//
//   indexer_bench [--dir FOLDER] [--notes N] [--standin PROGRAM]     (default: 5000 notes)
//
// PROGRAM defaults to the llama-standin of this build.
// The notes, the store and a temporary HOME go to FOLDER (default: a new folder under the
// temporary folder, removed afterwards). Figures go to standard output, one per line.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_store.hpp"
#include "db.hpp"
#include "embedder.hpp"
#include "indexer.hpp"
#include "llm.hpp"

namespace {

using bench::die;
using bench::need;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Words made of syllables, so that they tokenise as real words; low ranks are the common ones.
std::string word(std::size_t rank) {
    static const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "te", "vi", "do", "fa", "gu", "ho",
                                      "ja", "be", "co", "di", "el", "pa", "qui", "ro", "su", "ta", "un", "wo"};
    constexpr std::size_t n = sizeof(syllables) / sizeof(*syllables);
    std::string w = syllables[rank % n];
    w += syllables[(rank / n) % n];
    if (rank >= n * n) w += syllables[(rank / (n * n)) % n];
    return w;
}

std::string paragraph(std::mt19937_64& rng, std::size_t words) {
    // Squaring a uniform draw skews the choice towards the common words.
    std::uniform_real_distribution<double> u(0, 1);
    std::string out;
    for (std::size_t i = 0; i < words; ++i) {
        if (i > 0) out += (i % 14 == 0) ? ". " : " ";
        const double x = u(rng);
        out += word(std::size_t(x * x * 8000));
    }
    return out + ".\n";
}

// A Markdown note (or plain text) of roughly `bytes` bytes, with headings every few paragraphs.
std::string note_text(std::mt19937_64& rng, std::size_t index, std::size_t bytes, bool markdown) {
    std::string out = markdown ? "# Note " + std::to_string(index) + "\n\n" : "Note " + std::to_string(index) + "\n\n";
    for (int section = 1; out.size() < bytes; ++section) {
        if (markdown && section % 3 == 0) out += "\n## Section " + std::to_string(section) + "\n\n";
        out += paragraph(rng, 20 + rng() % 60) + "\n";
    }
    return out;
}

void write(const fs::path& file, const std::string& data) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out) die("cannot write " + file.string());
}

// `count` notes in folders up to three deep: most a few hundred bytes to a few kilobytes, one in
// ten up to 20 KB, one in a hundred up to 100 KB. Returns every file written and the total bytes.
std::pair<std::vector<fs::path>, std::size_t> make_notes(const fs::path& root, std::size_t count) {
    std::mt19937_64 rng(42);
    std::vector<fs::path> files;
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        fs::path folder = root;
        const int depth = int(rng() % 4);
        for (int d = 0; d < depth; ++d) {
            std::string name = "f";
            name += std::to_string(d);
            name += '_';
            name += std::to_string(rng() % 6);
            folder /= name;
        }
        const std::size_t roll = rng() % 100;
        const std::size_t bytes = roll == 0 ? 20'000 + rng() % 80'000
                                  : roll < 10 ? 4'000 + rng() % 16'000
                                              : 200 + rng() % 3'800;
        const bool markdown = rng() % 5 != 0;
        const fs::path file = folder / ("note-" + std::to_string(i) + (markdown ? ".md" : ".txt"));
        const std::string text = note_text(rng, i, bytes, markdown);
        write(file, text);
        total += text.size();
        files.push_back(file);
    }
    return {files, total};
}

// Sends `job`, then waits for the batch that holds it (a barrier ends any debounce wait).
void run_to_end(const indexer::IndexerHandle& handle, indexer::Job job) {
    if (auto sent = handle.send(std::move(job)); !sent) die("send: " + sent.error().display());
    std::promise<void> done;
    auto finished = done.get_future();
    if (auto sent = handle.send(indexer::Job::Barrier{std::move(done)}); !sent) die("send: " + sent.error().display());
    finished.get();
}

fs::path own_folder() {
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : exe.parent_path();
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<fs::path> dir_arg;
    std::size_t count = 5000;
    fs::path standin = QUILLET_STANDIN;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--dir" && i + 1 < argc) {
            dir_arg = argv[++i];
        } else if (a == "--notes" && i + 1 < argc) {
            count = std::stoul(argv[++i]);
        } else if (a == "--standin" && i + 1 < argc) {
            standin = argv[++i];
        } else {
            die("usage: indexer_bench [--dir FOLDER] [--notes N] [--standin PROGRAM]");
        }
    }

    fs::path dir;
    if (dir_arg) {
        dir = *dir_arg;
        fs::create_directories(dir);
    } else {
        std::string pattern = (fs::temp_directory_path() / "indexer_bench.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) die("cannot make a temporary folder");
        dir = pattern;
    }
    dir = fs::canonical(dir);
    const fs::path home = dir / "home", data = dir / "data", notes = dir / "notes";
    fs::create_directories(home);
    fs::create_directories(data);
    setenv("HOME", home.c_str(), 1);
    db::set_vec_extension_path(own_folder() / "vec0.so");

    const auto [files, bytes] = make_notes(notes, count);
    std::printf("generated %zu notes, %.1f MB\n", files.size(), double(bytes) / 1e6);
    std::fflush(stdout);

    // The stand-in takes llama-server's command line; its model argument is only a name.
    write(data / "standin.gguf", "");
    auto server = need(embedder::start(standin, data / "standin.gguf", embedder::kEmbeddingArgs,
                                       data / "embed.json", "llama-standin", 30s),
                       "embedding server");
    auto llm = std::make_shared<llm::LlmClient>(server.address(), server.address());

    const fs::path store = data / "store.db";
    auto handle = need(indexer::spawn(store, llm, [](const indexer::IndexStatus&) {}, indexer::IndexerConfig{}),
                       "indexer");

    auto start = Clock::now();
    run_to_end(handle, indexer::Job::SetNotesDir{notes});
    const double scan_ms = ms_since(start);
    const auto after_scan = handle.status();
    if (after_scan.last_error) die("first scan: " + *after_scan.last_error);
    if (after_scan.docs != std::int64_t(count)) {
        die("first scan stored " + std::to_string(after_scan.docs) + " of " + std::to_string(count) + " notes");
    }
    std::printf("first full scan: %.1f notes/s (%zu notes, %lld chunks in %.2f s)\n",
                double(count) / (scan_ms / 1000.0), count, static_cast<long long>(after_scan.chunks),
                scan_ms / 1000.0);
    std::fflush(stdout);

    start = Clock::now();
    run_to_end(handle, indexer::Job::Rescan{});
    const double rescan_ms = ms_since(start);
    std::printf("rescan, nothing changed: %.1f ms\n", rescan_ms);
    std::fflush(stdout);

    // Rewrite one note in the middle of the tree with a word no note holds, and poll a keyword
    // search on a connection of our own, as a reader of the store would.
    auto reader = need(db::open(store), "open store");
    const std::string marker = "zyxquorblat";
    const std::vector<std::string> terms{marker};
    const auto query = need(llm->embed({"search_query: " + marker}), "embed query");
    if (query.empty()) die("embed query: no vector");
    const fs::path& touched = files[files.size() / 2];
    std::mt19937_64 rng(7);
    start = Clock::now();
    write(touched, note_text(rng, 0, 1'000, true) + "\nThe " + marker + " appears.\n");
    double touch_ms = -1;
    while (ms_since(start) < 30'000) {
        const auto hits = need(db::keyword_search(reader, query[0], terms, std::nullopt, 5), "keyword search");
        if (std::any_of(hits.begin(), hits.end(), [&](const db::SearchHit& h) { return h.path == touched.string(); })) {
            touch_ms = ms_since(start);
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    if (touch_ms < 0) die("the rewritten note was not searchable within 30 s");
    std::printf("touch to searchable: %.1f ms (watcher and %lld ms debounce included)\n", touch_ms,
                static_cast<long long>(indexer::IndexerConfig{}.debounce_quiet.count()));
    std::fflush(stdout);

    if (!handle.shutdown(30s)) std::fprintf(stderr, "indexer_bench: the indexer did not stop within 30 s\n");
    if (!dir_arg) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    return 0;
}
