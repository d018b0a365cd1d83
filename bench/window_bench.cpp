// Start-up and memory of the desktop application: over 10 starts with a fresh home folder and 10
// with a store of 10,000 chunks, the time from exec to the page's first finished load (which the
// window logs at Info with the wall-clock time); then, 30 s after a start, the resident size of
// quillet and of each WebKit process it started, and the sum of their proportional set sizes.
// Model servers are left out (the stand-in embedding server runs beside, not under, the program).
//
// Needs a display and a session bus of its own:
//   dbus-run-session -- xvfb-run -a build/bench/window_bench [starts] [idle seconds]
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_store.hpp"
#include "db.hpp"
#include "home.hpp"

namespace fs = std::filesystem;
using bench::need;

namespace {

std::int64_t epoch_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        bench::die("no free port");
    }
    const int port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

pid_t start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& vars, const fs::path& log) {
    const pid_t pid = ::fork();
    if (pid < 0) bench::die("fork failed");
    if (pid == 0) {
        for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// The wall-clock time the window logged for its first finished load, once it is in `log`.
std::optional<std::int64_t> loaded_at(const fs::path& log) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    static const std::regex re("first page load finished at ([0-9]+) ms");
    std::smatch m;
    if (std::regex_search(text, m, re)) return std::stoll(m[1]);
    return std::nullopt;
}

struct Proc {
    pid_t pid;
    pid_t ppid;
    std::string comm;
};

std::vector<Proc> processes() {
    std::vector<Proc> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        out.push_back({std::stoi(name), static_cast<pid_t>(ppid), stat.substr(open + 1, close - open - 1)});
    }
    return out;
}

// kB of a "Name:   N kB" line of a /proc file.
long field_kb(const fs::path& file, const std::string& name) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
    return 0;
}

void memory(pid_t root) {
    const auto all = processes();
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& p : all) {
            if (p.ppid == tree[i]) tree.push_back(p.pid);
        }
    }
    long pss = 0;
    for (const auto& p : all) {
        if (std::find(tree.begin(), tree.end(), p.pid) == tree.end()) continue;
        if (p.pid != root && p.comm.rfind("WebKit", 0) != 0) continue;
        const fs::path dir = "/proc/" + std::to_string(p.pid);
        const long rss = field_kb(dir / "status", "VmRSS");
        const long p_pss = field_kb(dir / "smaps_rollup", "Pss");
        pss += p_pss;
        std::printf("    %-16s pid %-7d RSS %7.1f MB   PSS %7.1f MB\n", p.comm.c_str(), p.pid, rss / 1024.0, p_pss / 1024.0);
    }
    std::printf("    sum of PSS: %.1f MB (target: under 200 MB)\n", pss / 1024.0);
}

// A store of `chunks` chunks in five-chunk notes, as the indexer writes them.
void seed_store(const fs::path& path, std::size_t chunks) {
    auto conn = need(db::open(path), "open the store");
    const bench::Words words(4000);
    std::mt19937_64 rng(42);
    for (std::size_t d = 0; d < chunks / 5; ++d) {
        std::vector<db::Chunk> cs;
        std::vector<std::vector<float>> vs;
        for (int c = 0; c < 5; ++c) {
            cs.push_back({"Note " + std::to_string(d), words.sentence(rng, 120)});
            vs.push_back(bench::unit_vector(rng));
        }
        db::DocumentRow row{"/notes/" + std::to_string(d) + ".md", "notes", "Note " + std::to_string(d), "hash",
                            1'765'368'000'000 - std::int64_t(d) * 60'000, 5};
        need(db::replace_document(conn, row, cs, vs), "write a note");
    }
}

void scenario(const char* name, const fs::path& scratch, const std::string& embed_url, std::size_t chunks, int starts,
              int idle_s) {
    std::printf("%s\n", name);
    const fs::path store_template = scratch / ("store-" + std::to_string(chunks) + ".db");
    if (chunks > 0) seed_store(store_template, chunks);
    std::vector<double> times;
    for (int i = 0; i < starts; ++i) {
        const fs::path home = scratch / (std::string(name) + "-" + std::to_string(i));
        const fs::path data = home / "Library/Application Support" / home::kBundleId;
        fs::create_directories(data);
        if (chunks > 0) fs::copy_file(store_template, data / "vantel.db");
        const fs::path log = home / "run.log";
        const std::int64_t t0 = epoch_ms();
        const pid_t pid = start({QUILLET_BINARY}, {{"HOME", home.string()}, {"VANTEL_EMBED_URL", embed_url},
                                                   {"VANTEL_CLOUD_ONLY", "0"}, {"NO_AT_BRIDGE", "1"}},
                                log);
        std::optional<std::int64_t> at;
        while (!(at = loaded_at(log)) && epoch_ms() - t0 < 60'000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!at) {
            stop(pid);
            bench::die(std::string("no finished load within 60 s; see ") + log.string());
        }
        times.push_back(double(*at - t0));
        if (i == starts - 1) {
            std::this_thread::sleep_for(std::chrono::seconds(idle_s));
            std::printf("  memory %d s after the last start:\n", idle_s);
            memory(pid);
        }
        stop(pid);
    }
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    const double p95 = times[std::min(times.size() - 1, static_cast<std::size_t>(0.95 * double(times.size())))];
    std::printf("  start to first finished load over %d starts: median %.0f ms, p95 %.0f ms (min %.0f, max %.0f)\n",
                starts, median, p95, times.front(), times.back());
}

}  // namespace

int main(int argc, char** argv) {
    const int starts = argc > 1 ? std::atoi(argv[1]) : 10;
    const int idle_s = argc > 2 ? std::atoi(argv[2]) : 30;
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
        bench::die("needs a display: run it under xvfb-run (and dbus-run-session)");
    }
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) bench::die("needs a session bus of its own: dbus-run-session");
    char tmpl[] = "/tmp/quillet-window-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) bench::die("mkdtemp failed");
    const fs::path scratch = tmpl;
    const int port = free_port();
    const std::string embed_url = "http://127.0.0.1:" + std::to_string(port);
    const pid_t standin = start({QUILLET_STANDIN, "--host", "127.0.0.1", "--port", std::to_string(port)}, {},
                                scratch / "standin.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    scenario("fresh home folder", scratch, embed_url, 0, starts, idle_s);
    scenario("store of 10,000 chunks", scratch, embed_url, 10'000, starts, idle_s);
    stop(standin);
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return 0;
}
