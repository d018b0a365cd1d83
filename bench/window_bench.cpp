// Start-up and memory of the desktop application beside the floor under it: the same window and
// web context showing an empty page (this program started again with "--empty-window"). For each,
// over several starts with a fresh home folder (and for the application also with a store of
// 10,000 chunks): the time from exec to the page's first finished load (which the window logs
// at Info with the wall-clock time) and to the first paint, seen from outside by reading the
// screen until the window's area shows drawn content (several colours, not one empty surface);
// then, 30 s after the last start, the resident and proportional set sizes of the program and of
// each WebKit process it started. The machine's load average is printed beside, as loaded
// machines stretch every figure. Model servers are left out (the stand-in embedding server runs
// beside, not under, the program).
//
// Needs a display and a session bus of its own:
//   dbus-run-session -- xvfb-run -a build/bench/window_bench [starts] [idle seconds]
// QUILLET_BENCH_BINARY names another build of the program to measure instead.
#include <algorithm>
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

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "bench_store.hpp"
#include "db.hpp"
#include "home.hpp"
#include "platform/window.hpp"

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

// The wall-clock time of a mark the program logged ("... at N ms since the epoch"), once it is in
// `log`.
std::optional<std::int64_t> logged_at(const fs::path& log, const std::string& mark) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::regex re(mark + " at ([0-9]+) ms");
    std::smatch m;
    if (std::regex_search(text, m, re)) return std::stoll(m[1]);
    return std::nullopt;
}

std::optional<std::int64_t> loaded_at(const fs::path& log) { return logged_at(log, "first page load finished"); }

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Distinct colours in the window's area of the screen, sampled on a grid; black and white (the
// bare X root's weave) left out. An empty window is one colour; drawn text brings many.
int colours_on_screen() {
    GdkWindow* root = gdk_get_default_root_window();
    const int w = std::min(window::kWidth, gdk_window_get_width(root));
    const int h = std::min(window::kHeight, gdk_window_get_height(root));
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
    if (shot == nullptr) return 0;
    const int stride = gdk_pixbuf_get_rowstride(shot);
    const int channels = gdk_pixbuf_get_n_channels(shot);
    const guchar* px = gdk_pixbuf_read_pixels(shot);
    std::vector<std::uint32_t> seen;
    for (int y = 0; y < h; y += 4) {
        for (int x = 0; x < w; x += 4) {
            const guchar* p = px + y * stride + x * channels;
            const std::uint32_t rgb = (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
            if (rgb == 0 || rgb == 0xffffff) continue;
            if (std::find(seen.begin(), seen.end(), rgb) == seen.end()) seen.push_back(rgb);
            if (seen.size() >= 64) break;
        }
    }
    g_object_unref(shot);
    return static_cast<int>(seen.size());
}

constexpr int kPaintedColours = 8;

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
    std::printf("    sum of PSS: %.1f MB (target: under 200 MB; load average %s)\n", pss / 1024.0,
                load_average().c_str());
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

// The program measured: the build's, or another copy (an older build kept for a comparison).
std::string binary() {
    const char* other = std::getenv("QUILLET_BENCH_BINARY");
    return other != nullptr && *other != '\0' ? other : QUILLET_BINARY;
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// The number of the scenario running, which names its home folders.
int g_scenario = 0;

// `empty`: the floor, this program's empty window; otherwise the application.
void scenario(const char* name, bool empty, const fs::path& scratch, const std::string& embed_url, std::size_t chunks,
              int starts, int idle_s) {
    ++g_scenario;
    std::printf("%s (load average %s)\n", name, load_average().c_str());
    const fs::path store_template = scratch / ("store-" + std::to_string(chunks) + ".db");
    if (chunks > 0 && !fs::exists(store_template)) seed_store(store_template, chunks);
    std::vector<double> loads, paints, setups, commits;
    for (int i = 0; i < starts; ++i) {
        // A short plain folder name: WebKit's sandbox cannot bind paths with colons or blanks, and
        // its bus proxy's socket under ~/.cache must fit a socket address (107 bytes); the
        // scenario's name made it too long for the floor, whose web process then never started.
        const fs::path home = scratch / ("home-" + std::to_string(g_scenario) + "-" + std::to_string(i));
        const fs::path data = home / "Library/Application Support" / home::kBundleId;
        fs::create_directories(data);
        fs::create_directories(home / ".cache/webkitgtk");
        if (chunks > 0) fs::copy_file(store_template, data / "vantel.db");
        const fs::path log = home / "run.log";
        const std::int64_t t0 = epoch_ms();
        const std::vector<std::string> argv =
            empty ? std::vector<std::string>{"/proc/self/exe", "--empty-window", (home / "webkit").string()}
                  : std::vector<std::string>{binary()};
        const pid_t pid = start(argv, {{"HOME", home.string()}, {"VANTEL_EMBED_URL", embed_url},
                                       {"VANTEL_CLOUD_ONLY", "0"}, {"NO_AT_BRIDGE", "1"}},
                                log);
        std::optional<std::int64_t> at, painted;
        while ((!at || !painted) && epoch_ms() - t0 < 60'000) {
            if (!at) at = loaded_at(log);
            if (!painted && colours_on_screen() >= kPaintedColours) painted = epoch_ms();
            if (empty && at && !painted && epoch_ms() - *at > 2000) break;  // an empty page paints nothing
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!at) {
            stop(pid);
            if (!empty) bench::die(std::string("no finished load within 60 s; see ") + log.string());
            std::printf("  no finished load within 60 s; see %s\n", log.string().c_str());
            return;
        }
        loads.push_back(double(*at - t0));
        if (auto set_up = logged_at(log, "set-up finished")) setups.push_back(double(*set_up - t0));
        if (auto committed = logged_at(log, "first page committed")) commits.push_back(double(*committed - t0));
        if (painted) paints.push_back(double(*painted - t0));
        if (i == starts - 1) {
            std::this_thread::sleep_for(std::chrono::seconds(idle_s));
            std::printf("  memory %d s after the last start:\n", idle_s);
            memory(pid);
        }
        stop(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the screen empties
    }
    if (!setups.empty() || !commits.empty()) {
        std::printf("  where start-up goes (medians from exec): set-up finished %.0f ms, page committed %.0f ms\n",
                    median_of(setups), median_of(commits));
    }
    std::sort(loads.begin(), loads.end());
    std::printf("  start to first finished load over %d starts: median %.0f ms (min %.0f, max %.0f)\n", starts,
                median_of(loads), loads.front(), loads.back());
    if (!paints.empty()) {
        std::sort(paints.begin(), paints.end());
        std::printf("  start to first paint over %zu starts: median %.0f ms (min %.0f, max %.0f); load average %s\n",
                    paints.size(), median_of(paints), paints.front(), paints.back(), load_average().c_str());
    } else {
        std::printf("  nothing painted (load average %s)\n", load_average().c_str());
    }
}

// The floor: the application's window and web context showing an empty page.
std::string g_empty_data_dir;

void on_empty_loaded(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    static bool logged = false;
    if (event != WEBKIT_LOAD_FINISHED || logged) return;
    logged = true;
    std::printf("first page load finished at %lld ms since the epoch\n", static_cast<long long>(epoch_ms()));
    std::fflush(stdout);
}

void on_empty_activate(GtkApplication* app, gpointer) {
    window::Options options;
    options.data_dir = g_empty_data_dir;
    options.serve = [](std::string_view path) -> std::optional<window::Resource> {
        if (path != "/index.html") return std::nullopt;
        return window::Resource{"<!doctype html><html><head><meta charset=\"utf-8\"></head><body></body></html>",
                                "text/html", "default-src 'self'"};
    };
    window::Window* w = window::create(app, std::move(options));
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(window::gtk_window(w)));
    g_signal_connect(view, "load-changed", G_CALLBACK(on_empty_loaded), nullptr);
}

int empty_window(const std::string& data_dir) {
    g_empty_data_dir = data_dir;
    GtkApplication* app = gtk_application_new("app.quillet.bench.EmptyWindow", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(on_empty_activate), nullptr);
    return g_application_run(G_APPLICATION(app), 0, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--empty-window") return empty_window(argv[2]);
    const int starts = argc > 1 ? std::atoi(argv[1]) : 5;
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
    gdk_init(nullptr, nullptr);
    scenario("floor: the same window showing an empty page", true, scratch, embed_url, 0, starts, idle_s);
    scenario("interface, fresh home folder", false, scratch, embed_url, 0, starts, idle_s);
    scenario("interface, store of 10,000 chunks", false, scratch, embed_url, 10'000, starts, idle_s);
    stop(standin);
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return 0;
}
