// A day's work at a quickened pace on one store, measured: the application's background work
// started as set-up starts it (the stand-in embedder, the fake chat server and a fake cloud
// provider on loopback), a private home with a notes folder and fixture Messages, Mail, Calendar
// and Reminders databases, and drivers that edit notes, add messages, change events, ask
// questions from four callers and poll as the screens do. Every 10 s it samples this process's
// memory, descriptors and threads, the store and its write-ahead log, and the polling latencies;
// at the end it checks the store's integrity, that every command was answered once, and that
// every note and message is indexed at its latest content.
//
// RSS also holds the store's pages, which the connections map (so it grows with the store), and
// free memory the allocator keeps; the anonymous part and the heap in use tell those apart.
//
// Usage: soak [--minutes N] [--faults]. N defaults to 10. With --faults the embedding server is
// killed and started again, the chat server refuses connections and then stalls for a minute,
// the notes folder is removed and put back, and the data folder's disk fills up and is freed
// again; each case is checked after it clears. The full disk is a size-limited tmpfs mounted on
// the data folder in a mount namespace of this process's own, so it needs root; without root
// that one case is skipped and the report says why.
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "cloud.hpp"
#include "commands.hpp"
#include "embedder.hpp"
#include "fakes/fake_providers.hpp"
#include "home.hpp"
#include "platform/process.hpp"
#include "startup.hpp"
#include "support/app_dbs.hpp"
#include "support/loopback.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;
namespace ts = testing_support;

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---- This process, sampled ----

long status_kb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    return -1;
}

long pss_kb() {
    std::ifstream in("/proc/self/smaps_rollup");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
    return -1;
}

// The heap's bytes in use, as the allocator counts them: what RSS holds beyond it is free memory
// the allocator keeps, not something still referenced.
long heap_kb() {
    const struct mallinfo2 mi = ::mallinfo2();
    return static_cast<long>((mi.uordblks + mi.hblkhd) / 1024);
}

long open_fds() {
    long n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
}

long file_kb(const fs::path& p) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    return ec ? 0 : static_cast<long>(size / 1024);
}

struct Sample {
    double minute = 0;
    long rss_kb = 0, anon_kb = 0, pss_kb = 0, heap_kb = 0, sqlite_kb = 0, fds = 0, threads = 0, store_kb = 0, wal_kb = 0;
    double poll_p50_ms = 0, poll_p99_ms = 0, load1 = 0;
    long asks = 0, polls = 0;
};

// One poll's time, kept for the whole run's figures per command: small, as it counts in the
// memory measured.
struct PollTime {
    std::uint8_t command;
    float minute;
    float ms;
};

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// Least-squares slope of y over x.
double slope(const std::vector<double>& x, const std::vector<double>& y) {
    const double n = static_cast<double>(x.size());
    if (n < 2) return 0;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sx += x[i];
        sy += y[i];
        sxx += x[i] * x[i];
        sxy += x[i] * y[i];
    }
    const double d = n * sxx - sx * sx;
    return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

// ---- The servers on loopback ----

bool wait_healthy(const std::string& url, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (embedder::healthy(url)) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// A server child on a fixed port, which can be killed, started again, stopped and continued.
class ServerChild {
public:
    ServerChild(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env)
        : argv_(std::move(argv)), env_(std::move(env)) {}
    bool start() {
        process::Command cmd;
        cmd.argv = argv_;
        cmd.env = env_;
        auto spawned = process::system_runner().spawn(cmd);
        if (!spawned) {
            std::fprintf(stderr, "soak: %s: %s\n", argv_[0].c_str(), spawned.error().display().c_str());
            return false;
        }
        child_ = std::move(*spawned);
        return true;
    }
    void kill_hard() {
        if (child_) ::kill(child_->pid(), SIGKILL);
        child_.reset();
    }
    void pause() {
        if (child_) ::kill(child_->pid(), SIGSTOP);
    }
    void resume() {
        if (child_) ::kill(child_->pid(), SIGCONT);
    }

private:
    std::vector<std::string> argv_;
    std::vector<std::pair<std::string, std::string>> env_;
    std::unique_ptr<process::Child> child_;
};

// The fake cloud provider runs in a forked process, so that the requests it keeps never count
// as this process's memory. Returns its pid and port.
std::pair<pid_t, int> fork_provider() {
    int fds[2];
    if (::pipe(fds) != 0) return {-1, -1};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        fakes::FakeProviderConfig pc;
        pc.stream = {{fakes::FakeProvider::openai_delta({{"content", "The key is under the blue pot."}})},
                     {"data: [DONE]\n\n"}};
        fakes::FakeProvider provider(fakes::ProviderApi::OpenAI, pc);
        const std::string url = provider.url();
        const int port = std::atoi(url.substr(url.rfind(':') + 1).c_str());
        (void)::write(fds[1], &port, sizeof port);
        ::close(fds[1]);
        for (;;) ::pause();
    }
    ::close(fds[1]);
    int port = -1;
    if (::read(fds[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) port = -1;
    ::close(fds[0]);
    return {pid, port};
}

// ---- The small disk ----

// A mount namespace of this process's own, so that what it mounts is seen by no other process
// and goes away with it however it ends. Only while the process has one thread. Empty when
// done, else why not.
std::string private_mounts() {
    if (::geteuid() != 0) return "not running as root";
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("private mounts: ") + std::strerror(errno);
    return {};
}

// A tmpfs of `size_mb` on `dir`. Empty when done, else why not.
std::string mount_small_disk(const fs::path& dir, int size_mb) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    const std::string options = "size=" + std::to_string(size_mb) + "m,mode=0700";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        return std::string("mount tmpfs: ") + std::strerror(errno);
    return {};
}

// Writes `file` until the disk refuses another byte; the bytes written.
long long fill_disk(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    static const std::string block(1 << 20, 'x');
    long long total = 0;
    for (std::size_t chunk : {std::size_t(1) << 20, std::size_t(4096), std::size_t(1)}) {
        for (;;) {
            const ssize_t n = ::write(fd, block.data(), chunk);
            if (n > 0) {
                total += n;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;
        }
    }
    ::close(fd);
    return total;
}

long long free_bytes(const fs::path& dir) {
    std::error_code ec;
    const auto space = fs::space(dir, ec);
    return ec ? -1 : static_cast<long long>(space.available);
}

// ---- The commands, counted ----

class Commands {
public:
    explicit Commands(commands::AppState& state) : dispatcher_(state) {}

    // Sends and waits up to `limit` for the one reply; the milliseconds it took, or nothing.
    std::optional<double> call(const std::string& name, const json& args, bool* ok = nullptr,
                               std::chrono::seconds limit = 120s, std::string* reply = nullptr) {
        const std::size_t id = sent_.fetch_add(1);
        auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
        auto answered = std::make_shared<bool>(false);
        auto good = std::make_shared<bool>(false);
        auto text = std::make_shared<std::string>();
        const auto start = Clock::now();
        dispatcher_.dispatch(
            name, args.dump(),
            [](const json&) -> std::optional<commands::EventSender> {
                return commands::EventSender([](const std::string&) { return true; });
            },
            [this, id, done, answered, good, text](bool reply_ok, std::string body) {
                {
                    std::lock_guard lock(mu_);
                    ++replies_[id];
                }
                std::lock_guard lock(done->first);
                *answered = true;
                *good = reply_ok;
                *text = std::move(body);
                done->second.notify_all();
            });
        std::unique_lock lock(done->first);
        if (!done->second.wait_for(lock, limit, [&] { return *answered; })) return std::nullopt;
        if (ok) *ok = *good;
        if (reply) *reply = *text;
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }

    // Invocations without a reply and with more than one.
    std::pair<std::size_t, std::size_t> unanswered_and_doubled() {
        std::lock_guard lock(mu_);
        std::size_t missing = 0, doubled = 0;
        for (std::size_t id = 0; id < sent_.load(); ++id) {
            auto it = replies_.find(id);
            if (it == replies_.end()) ++missing;
            else if (it->second > 1) ++doubled;
        }
        return {missing, doubled};
    }
    std::size_t sent() const { return sent_.load(); }

private:
    commands::Dispatcher dispatcher_;
    std::atomic<std::size_t> sent_{0};
    std::mutex mu_;
    std::map<std::size_t, int> replies_;
};

// ---- What was written, to check at the end ----

struct Expected {
    std::mutex mu;
    std::map<std::string, std::string> notes;  // file name -> the token of its latest content
    std::set<std::string> deleted;              // file names deleted since
    std::vector<std::string> messages;          // a token per message
};

// What had been written at one moment: each live note's token, the deleted notes, the messages.
struct Snapshot {
    std::map<std::string, std::string> notes;
    std::set<std::string> deleted;
    std::vector<std::string> messages;
};

Snapshot snapshot(Expected& e) {
    std::lock_guard lock(e.mu);
    return {e.notes, e.deleted, e.messages};
}

// What of `then` is not in the store: a note's token (unless it has been edited or deleted
// since), a deleted note still there (unless made again), a message; by name.
std::vector<std::string> not_indexed(const fs::path& store, const Snapshot& then, Expected& now_expected,
                                     const fs::path& notes_dir) {
    const Snapshot now = snapshot(now_expected);
    std::vector<std::string> missing;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return {"the store"};
    }
    sqlite3_busy_timeout(db, 5000);
    auto count = [&](const char* sql, const std::string& value) {
        sqlite3_stmt* st = nullptr;
        long n = -1;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, value.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
        }
        sqlite3_finalize(st);
        return n;
    };
    for (const auto& [name, token] : then.notes) {
        auto it = now.notes.find(name);
        if (it == now.notes.end() || it->second != token) continue;
        if (count("SELECT count(*) FROM chunks WHERE instr(content, ?1) > 0", token) < 1) missing.push_back("note " + name);
    }
    for (const auto& name : then.deleted) {
        if (now.notes.count(name)) continue;
        if (count("SELECT count(*) FROM documents WHERE path = ?1", (notes_dir / name).string()) != 0)
            missing.push_back("deleted note " + name + " still indexed");
    }
    for (const auto& token : then.messages)
        if (count("SELECT count(*) FROM chunks WHERE instr(content, ?1) > 0", token) < 1) missing.push_back("message " + token);
    sqlite3_close(db);
    return missing;
}

std::string integrity(const fs::path& store) {
    sqlite3* db = nullptr;
    std::string result = "could not open";
    if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 10000);
        result.clear();
        for (const char* sql : {"PRAGMA integrity_check", "INSERT INTO chunks_fts(chunks_fts) VALUES('integrity-check')"}) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
                result += std::string(sql) + ": " + sqlite3_errmsg(db) + "; ";
                continue;
            }
            int rc;
            while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
                if (text && std::string(text) != "ok") result += std::string(text) + "; ";
            }
            if (rc != SQLITE_DONE) result += std::string(sql) + ": " + sqlite3_errmsg(db) + "; ";
            sqlite3_finalize(st);
        }
    }
    sqlite3_close(db);
    return result.empty() ? "ok" : result;
}

void write_text(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Sleeps up to `d`, waking early when `stop` is set; false when it was.
bool nap(const std::atomic<bool>& stop, std::chrono::milliseconds d) {
    const auto until = Clock::now() + d;
    while (!stop.load() && Clock::now() < until) std::this_thread::sleep_for(std::min<Clock::duration>(200ms, until - Clock::now()));
    return !stop.load();
}

const char* kWords[] = {"garden", "invoice", "harbour", "violin", "lantern", "orchard", "tram", "ledger",
                        "cobalt", "meadow", "pepper", "quarry", "saddle", "thimble", "walnut", "zephyr"};

std::string sentence(std::mt19937& rng, int words) {
    std::string s;
    for (int i = 0; i < words; ++i) s += std::string(i ? " " : "") + kWords[rng() % std::size(kWords)];
    return s + ".";
}

}  // namespace

int main(int argc, char** argv) {
    int minutes = 10;
    bool faults = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--minutes" && i + 1 < argc) {
            minutes = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--faults") {
            faults = true;
        } else {
            std::fprintf(stderr, "usage: soak [--minutes N] [--faults]\n");
            return 2;
        }
    }
    // Before any thread: a namespace can only be left behind while the process has one.
    std::string no_small_disk = faults ? private_mounts() : std::string("faults not asked for");
    // Before any thread: the provider's process is a copy of this one.
    const auto [provider_pid, provider_port] = fork_provider();
    if (provider_port <= 0) {
        std::fprintf(stderr, "soak: the fake provider did not start\n");
        return 1;
    }

    std::string pattern = (fs::temp_directory_path() / "quillet-soak-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    const fs::path home = pattern;
    ::setenv("HOME", home.c_str(), 1);
    const fs::path notes_dir = home / "Notes";
    fs::create_directories(notes_dir);

    const int embed_port = ts::unused_port(), chat_port = ts::unused_port();
    const std::string embed_url = "http://127.0.0.1:" + std::to_string(embed_port);
    const std::string chat_url = "http://127.0.0.1:" + std::to_string(chat_port);
    ServerChild embed_server({QUILLET_STANDIN, "--host", "127.0.0.1", "--port", std::to_string(embed_port)}, {});
    // The fake chat server, like llama-server, refuses to start without its model file.
    write_text(home / "model.gguf", "GGUF");
    ServerChild chat_server({QUILLET_FAKE_LLAMA, "-m", (home / "model.gguf").string(), "--host", "127.0.0.1", "--port", std::to_string(chat_port)},
                            {{"FAKE_LLAMA_MODE", "answer"},
                             {"FAKE_LLAMA_ANSWER", "The spare key is under the blue pot by the door."},
                             {"FAKE_LLAMA_REPLY", R"({"items":[]})"}});
    if (!embed_server.start() || !chat_server.start() || !wait_healthy(embed_url, 30s) || !wait_healthy(chat_url, 30s)) {
        std::fprintf(stderr, "soak: the loopback servers did not start\n");
        ::kill(provider_pid, SIGKILL);
        return 1;
    }
    ::setenv("VANTEL_EMBED_URL", embed_url.c_str(), 1);
    ::setenv("VANTEL_CHAT_URL", chat_url.c_str(), 1);
    ::setenv("VANTEL_NOTES_DIR", notes_dir.c_str(), 1);
    ::setenv("VANTEL_WHATSAPP", "0", 1);

    Expected expected;
    std::mt19937 rng(43);
    // The fixtures: notes, a Messages chat, a mailbox, a calendar and a Reminders list.
    for (int i = 0; i < 150; ++i) {
        const std::string name = "note-" + std::to_string(i) + ".md";
        const std::string token = "tok" + std::to_string(i) + "v0";
        write_text(notes_dir / name, "# Note " + std::to_string(i) + "\n\n" + token + " " + sentence(rng, 40) + "\n");
        expected.notes[name] = token;
    }
    const std::int64_t now = unix_now();
    // Held open for the writers: the builders create their tables when they open a file.
    auto messages_db = std::make_unique<ts::MessagesDb>(home);
    auto calendar_db = std::make_unique<ts::CalendarDb>(ts::CalendarDb::group_path(home));
    {
        auto& m = *messages_db;
        const auto ana = m.add_handle(std::string("+15550100"));
        const auto chat = m.add_chat(std::string("+15550100"));
        m.add_member(chat, ana);
        for (int i = 0; i < 100; ++i) {
            const std::string token = "msg" + std::to_string(i);
            m.add_message(chat, {std::string(token + " " + sentence(rng, 12)), ts::kNull, ana,
                                 std::int64_t{ts::apple_seconds(now - 86400 + i * 60)},
                                 std::int64_t{i % 2}, std::int64_t{0}});
            expected.messages.push_back(token);
        }
    }
    {
        ts::MailDb mail(home);
        const auto box = mail.add_mailbox(std::string("imap://me@example.com/INBOX"));
        const auto from = mail.add_address(std::string("ana@example.com"), std::string("Ana"));
        for (int i = 0; i < 60; ++i)
            mail.add_email({from, std::string("Mail " + std::to_string(i)), std::string(sentence(rng, 30)),
                            std::int64_t{now - 86400 * 3 + i * 600}, box});
    }
    const auto data_dir = home::data_dir();
    if (!data_dir) {
        ::kill(provider_pid, SIGKILL);
        return 1;
    }
    // The data folder on a disk of its own, small enough to fill in a moment and large enough
    // for a day's store.
    constexpr int kSmallDiskMb = 256;
    if (no_small_disk.empty()) no_small_disk = mount_small_disk(*data_dir, kSmallDiskMb);
    fs::create_directories(*data_dir);
    ts::write_profile(*data_dir / "profile.json", {"me@example.com"});
    {
        auto& cal = *calendar_db;
        cal.add_calendar(std::string("Work"), std::string("#3366ff"));
        for (int i = 0; i < 20; ++i)
            cal.add_event({std::string("Meeting " + std::to_string(i)), std::int64_t{ts::apple_seconds(now + i * 3600)},
                           std::int64_t{ts::apple_seconds(now + i * 3600 + 1800)}});
    }
    {
        ts::RemindersDb rem(home, "Data-A.sqlite");
        const auto list = rem.add_list(std::string("Inbox"));
        for (int i = 0; i < 10; ++i) {
            ts::RemindersDb::Reminder r;
            r.title = std::string("Reminder " + std::to_string(i));
            r.list = list;
            rem.add_reminder(r);
        }
    }

    startup::SetupOptions options;
    options.embed_fixed_address = embed_url;
    auto set_up = startup::set_up(options);
    if (!set_up) {
        std::fprintf(stderr, "soak: set-up failed: %s\n", set_up.error().display().c_str());
        ::kill(provider_pid, SIGKILL);
        return 1;
    }
    std::unique_ptr<startup::App> app = std::move(*set_up);
    auto& state = *app->state;
    const fs::path store = *data_dir / "vantel.db";
    state.change_cloud_in_memory([&](cloud::CloudSettings& s) {
        s.provider = cloud::Provider::OpenAI;
        s.api_key = "soak-key";
        s.model = "gpt-soak";
        state.cloud_endpoints.openai = "http://127.0.0.1:" + std::to_string(provider_port) + "/v1";
    });

    auto cmds = std::make_unique<Commands>(state);
    for (const char* id : {"imessage", "mail", "calendar", "reminders"})
        (void)cmds->call("set_source_enabled", {{"id", id}, {"enabled", true}});

    std::atomic<bool> stop{false};
    std::atomic<bool> notes_paused{false};
    std::mutex lat_mu;
    std::vector<double> poll_ms;
    std::vector<PollTime> poll_times;
    poll_times.reserve(static_cast<std::size_t>(minutes) * 100);
    const auto run_start = Clock::now();
    std::atomic<long> asks{0}, ask_failures{0}, polls{0}, poll_timeouts{0};
    std::vector<std::thread> threads;

    // Notes: one created, edited or deleted every two seconds.
    threads.emplace_back([&] {
        std::mt19937 r(1);
        int next = 150, version = 1;
        while (nap(stop, 2s)) {
            if (notes_paused.load()) continue;
            std::lock_guard lock(expected.mu);
            const int what = static_cast<int>(r() % 10);
            if (what < 2) {
                const std::string name = "note-" + std::to_string(next++) + ".md";
                const std::string token = "tok" + std::to_string(next) + "v" + std::to_string(version++);
                write_text(notes_dir / name, "# New\n\n" + token + " " + sentence(r, 30) + "\n");
                expected.notes[name] = token;
                expected.deleted.erase(name);
            } else if (what < 3 && expected.notes.size() > 50) {
                auto it = std::next(expected.notes.begin(), static_cast<long>(r() % expected.notes.size()));
                std::error_code ec;
                fs::remove(notes_dir / it->first, ec);
                expected.deleted.insert(it->first);
                expected.notes.erase(it);
            } else {
                auto it = std::next(expected.notes.begin(), static_cast<long>(r() % expected.notes.size()));
                const std::string token = "tok" + std::to_string(r() % 100000) + "v" + std::to_string(version++);
                write_text(notes_dir / it->first, "# Edited\n\n" + token + " " + sentence(r, 30) + "\n");
                it->second = token;
            }
        }
    });
    // Messages: one every three seconds; calendar: an event moved or added every ten.
    threads.emplace_back([&] {
        std::mt19937 r(2);
        int n = 100, tick = 0;
        while (nap(stop, 3s)) {
            try {
                auto& m = *messages_db;
                const std::string token = "msg" + std::to_string(n++);
                m.add_message(1, {std::string(token + " " + sentence(r, 12)), ts::kNull, std::int64_t{1},
                                  std::int64_t{ts::apple_seconds(unix_now())}, std::int64_t{n % 2},
                                  std::int64_t{0}});
                std::lock_guard lock(expected.mu);
                expected.messages.push_back(token);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "soak: message: %s\n", e.what());
            }
            if (++tick % 3 == 0) {
                try {
                    auto& cal = *calendar_db;
                    cal.exec("UPDATE CalendarItem SET start_date = start_date + 300, end_date = end_date + 300 WHERE ROWID = " +
                             std::to_string(1 + r() % 20));
                    const std::int64_t at = ts::apple_seconds(unix_now() + 600 + static_cast<std::int64_t>(r() % 7200));
                    cal.add_event({std::string("Call " + std::to_string(tick)), at, at + 900});
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "soak: calendar: %s\n", e.what());
                }
            }
        }
    });
    // Four callers asking: local and cloud, follow-ups in one conversation, a stop now and then.
    for (int caller = 0; caller < 4; ++caller) {
        threads.emplace_back([&, caller] {
            std::mt19937 r(100 + caller);
            int turn = 0;
            while (nap(stop, std::chrono::milliseconds(2000 + r() % 3000))) {
                const bool cloud = (caller + turn) % 3 == 0;
                json args = {{"question", "Where is the " + std::string(kWords[r() % std::size(kWords)]) + "?"},
                             {"onEvent", 0},
                             {"conversation", "soak-" + std::to_string(caller) + "-" + std::to_string(turn / 4)}};
                if (cloud) args["engine"] = "cloud";
                if (turn % 4 != 0)
                    args["history"] = json::array({{{"question", "Where is the garden?"}, {"answer", "By the tram."}}});
                ++turn;
                std::thread stopper;
                if (r() % 10 == 0)
                    stopper = std::thread([&] {
                        std::this_thread::sleep_for(50ms);
                        (void)cmds->call("cancel_ask", json::object());
                    });
                bool ok = false;
                if (!cmds->call("ask", args, &ok, 180s) || !ok) ++ask_failures;
                ++asks;
                if (stopper.joinable()) stopper.join();
            }
        });
    }
    // The screens' polling, at the interface's own intervals.
    struct Poll {
        const char* name;
        json args;
        std::chrono::milliseconds every;
    };
    const std::vector<Poll> polls_list = {
        {"index_status", json::object(), 2000ms},
        {"extraction_status", json::object(), 3000ms},
        {"promises_list", {{"direction", nullptr}, {"includeDone", false}}, 3000ms},
        {"llm_health", json::object(), 15000ms},
        {"daily_brief", json::object(), 60000ms},
        {"topics_list", json::object(), 60000ms},
        {"chat_model_status", json::object(), 15000ms},
    };
    for (std::size_t index = 0; index < polls_list.size(); ++index) {
        const Poll p = polls_list[index];
        threads.emplace_back([&, p, index] {
            while (nap(stop, p.every)) {
                const auto ms = cmds->call(p.name, p.args, nullptr, 60s);
                ++polls;
                if (!ms) {
                    ++poll_timeouts;
                    continue;
                }
                std::lock_guard lock(lat_mu);
                poll_ms.push_back(*ms);
                poll_times.push_back({static_cast<std::uint8_t>(index),
                                      static_cast<float>(std::chrono::duration<double>(Clock::now() - run_start).count() / 60.0),
                                      static_cast<float>(*ms)});
            }
        });
    }
    // A plan rebuild every five minutes and a Reminders sync every two.
    threads.emplace_back([&] {
        int tick = 0;
        while (nap(stop, 60s)) {
            ++tick;
            if (tick % 2 == 0) (void)cmds->call("sync_reminders", json::object());
            if (tick % 5 == 0) (void)cmds->call("refresh_topics", json::object());
        }
    });

    // Faults, each checked after it clears.
    std::vector<std::string> fault_report;
    std::thread fault_thread;
    if (faults) {
        fault_thread = std::thread([&] {
            const auto total = std::chrono::minutes(minutes);
            auto at = [&](double share) { return nap(stop, std::chrono::duration_cast<std::chrono::milliseconds>(total * share)); };
            auto resumed = [&](const std::string& what, std::chrono::seconds limit) {
                const auto start = Clock::now();
                const Snapshot then = snapshot(expected);
                while (Clock::now() - start < limit && !stop.load()) {
                    if (not_indexed(store, then, expected, notes_dir).empty()) {
                        fault_report.push_back(what + ": recovered, everything indexed " +
                                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()) +
                                               " s after it cleared");
                        return;
                    }
                    std::this_thread::sleep_for(5s);
                }
                const auto left = not_indexed(store, then, expected, notes_dir);
                fault_report.push_back(what + ": " + (left.empty() ? "recovered" : std::to_string(left.size()) + " items not indexed within " + std::to_string(limit.count()) + " s (first: " + left.front() + ")"));
            };
            if (!at(0.2)) return;
            embed_server.kill_hard();
            if (!nap(stop, 30s)) return;
            embed_server.start();
            resumed("embedding server killed for 30 s", 240s);

            const long failed_before = ask_failures.load();
            chat_server.kill_hard();
            if (!nap(stop, 60s)) return;
            chat_server.start();
            const long failed_down = ask_failures.load() - failed_before;
            (void)wait_healthy(chat_url, 30s);
            bool ok = false;
            (void)cmds->call("ask", {{"question", "Where is the key?"}, {"onEvent", 0}}, &ok, 60s);
            fault_report.push_back("chat server down for 60 s: " + std::to_string(failed_down) +
                                   " questions failed meanwhile; a question after it came back " + (ok ? "answered" : "FAILED"));

            chat_server.pause();
            if (!nap(stop, 60s)) return;
            chat_server.resume();
            ok = false;
            (void)cmds->call("ask", {{"question", "Where is the key?"}, {"onEvent", 0}}, &ok, 120s);
            fault_report.push_back(std::string("chat server stalled for 60 s: a question after it ") + (ok ? "answered" : "FAILED"));

            notes_paused = true;
            {
                std::lock_guard lock(expected.mu);
                std::error_code ec;
                fs::rename(notes_dir, home / "Notes.away", ec);
            }
            if (!nap(stop, 20s)) return;
            {
                std::lock_guard lock(expected.mu);
                std::error_code ec;
                fs::rename(home / "Notes.away", notes_dir, ec);
            }
            notes_paused = false;
            resumed("notes folder removed for 20 s and put back", 240s);

            if (!no_small_disk.empty()) {
                fault_report.push_back("data folder's disk full: skipped (" + no_small_disk + ")");
                return;
            }
            if (!nap(stop, 30s)) return;
            // Notes are edited and messages arrive all along: what comes in while the disk is
            // full is indexed once it has room again.
            const fs::path filler = *data_dir / "filler";
            const long long filled = fill_disk(filler);
            const long long left = free_bytes(*data_dir);
            // A store rewrites pages it already has for a long while; a burst of new notes makes
            // it need more room, as a day's new mail does.
            {
                std::lock_guard lock(expected.mu);
                std::mt19937 r(7);
                for (int i = 0; i < 40; ++i) {
                    const std::string name = "burst-" + std::to_string(i) + ".md";
                    const std::string token = "burst" + std::to_string(i) + "tok";
                    std::string text = "# Burst " + std::to_string(i) + "\n\n" + token + "\n";
                    for (int para = 0; para < 8; ++para) text += "\n## Part " + std::to_string(para) + "\n\n" + sentence(r, 250) + "\n";
                    write_text(notes_dir / name, text);
                    expected.notes[name] = token;
                    expected.deleted.erase(name);
                }
            }
            // What the screens show meanwhile: the indexer's errors, read once the next batch ran.
            if (!nap(stop, 45s)) return;
            std::string status_text;
            (void)cmds->call("index_status", json::object(), nullptr, 60s, &status_text);
            if (!nap(stop, 15s)) return;
            std::error_code ec;
            fs::remove(filler, ec);
            std::string shown = "nothing";
            try {
                const auto st = json::parse(status_text);
                std::vector<std::string> errors;
                if (st.value("lastError", json()).is_string()) errors.push_back("notes: " + st["lastError"].get<std::string>());
                for (const auto& src : st.value("sources", json::array()))
                    if (src.value("error", json()).is_string())
                        errors.push_back(src.value("id", std::string("?")) + ": " + src["error"].get<std::string>());
                if (!errors.empty()) {
                    shown.clear();
                    for (const auto& e : errors) shown += (shown.empty() ? "" : " | ") + e;
                }
            } catch (const std::exception& e) {
                shown = std::string("an unreadable status (") + e.what() + ")";
            }
            fault_report.push_back("data folder's disk full for 60 s (" + std::to_string(filled / (1024 * 1024)) +
                                   " MB of filler, " + std::to_string(left) + " bytes left): the index status showed " + shown);
            resumed("data folder's disk full for 60 s and freed", 240s);
        });
    }

    // Sampling every 10 s.
    std::vector<Sample> samples;
    const auto started = Clock::now();
    const auto end = started + std::chrono::minutes(minutes);
    std::printf("soak: %d minutes%s, home %s, data folder %s\n", minutes, faults ? " with faults" : "", home.c_str(),
                no_small_disk.empty() ? ("on a " + std::to_string(kSmallDiskMb) + " MB tmpfs of its own").c_str()
                                      : ("on the home's disk (" + no_small_disk + ")").c_str());
    std::printf("%7s %9s %9s %9s %9s %9s %5s %7s %9s %8s %9s %9s %6s %6s %5s\n", "minute", "rss_kB", "anon_kB", "pss_kB", "heap_kB",
                "sqlite_kB", "fds", "threads", "store_kB", "wal_kB", "poll_p50", "poll_p99", "asks", "polls", "load");
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::min<Clock::duration>(10s, end - Clock::now()));
        Sample s;
        s.minute = std::chrono::duration<double>(Clock::now() - started).count() / 60.0;
        s.rss_kb = status_kb("VmRSS");
        s.anon_kb = status_kb("RssAnon");
        s.pss_kb = pss_kb();
        s.heap_kb = heap_kb();
        s.sqlite_kb = static_cast<long>(sqlite3_memory_used() / 1024);
        s.fds = open_fds();
        s.threads = status_kb("Threads");
        s.store_kb = file_kb(store);
        s.wal_kb = file_kb(store.string() + "-wal");
        {
            std::lock_guard lock(lat_mu);
            s.poll_p50_ms = percentile(poll_ms, 0.5);
            s.poll_p99_ms = percentile(poll_ms, 0.99);
            poll_ms.clear();
        }
        s.asks = asks.load();
        s.polls = polls.load();
        double load[1] = {0};
        if (::getloadavg(load, 1) == 1) s.load1 = load[0];
        samples.push_back(s);
        std::printf("%7.2f %9ld %9ld %9ld %9ld %9ld %5ld %7ld %9ld %8ld %9.2f %9.2f %6ld %6ld %5.1f\n", s.minute, s.rss_kb, s.anon_kb, s.pss_kb,
                    s.heap_kb, s.sqlite_kb, s.fds, s.threads, s.store_kb, s.wal_kb, s.poll_p50_ms, s.poll_p99_ms, s.asks, s.polls, s.load1);
        std::fflush(stdout);
    }
    stop = true;
    for (auto& t : threads) t.join();
    if (fault_thread.joinable()) fault_thread.join();

    // The slopes after a warm-up of a fifth of the run (at least two minutes, when there is more).
    const double warm = std::min(std::max(2.0, minutes / 5.0), minutes / 2.0);
    std::vector<double> x, rss, anon, pss, heap, sqlite_mem, fds, thr, wal;
    std::vector<double> all_p99;
    long max_wal = 0;
    for (const auto& s : samples) {
        max_wal = std::max(max_wal, s.wal_kb);
        if (s.minute < warm) continue;
        x.push_back(s.minute / 60.0);
        rss.push_back(s.rss_kb / 1024.0);
        anon.push_back(s.anon_kb / 1024.0);
        pss.push_back(s.pss_kb / 1024.0);
        heap.push_back(s.heap_kb / 1024.0);
        sqlite_mem.push_back(s.sqlite_kb / 1024.0);
        fds.push_back(static_cast<double>(s.fds));
        thr.push_back(static_cast<double>(s.threads));
        wal.push_back(s.wal_kb / 1024.0);
        all_p99.push_back(s.poll_p99_ms);
    }
    std::printf("\nslopes after %.1f minutes of warm-up (per hour): rss %+.1f MB (anonymous %+.1f MB), pss %+.1f MB, heap in use %+.1f MB "
                "(SQLite's %+.1f MB), fds %+.1f, threads %+.1f, wal %+.1f MB; largest wal %ld kB; worst 10-s poll p99 %.1f ms\n",
                warm, slope(x, rss), slope(x, anon), slope(x, pss), slope(x, heap), slope(x, sqlite_mem), slope(x, fds), slope(x, thr), slope(x, wal), max_wal,
                all_p99.empty() ? 0.0 : *std::max_element(all_p99.begin(), all_p99.end()));
    // Each polling command over the whole run after the warm-up, beside the machine's load.
    {
        double load_sum = 0;
        for (const auto& s : samples) load_sum += s.load1;
        std::printf("polling after the warm-up (machine's load average %.1f on %u cores):\n",
                    samples.empty() ? 0.0 : load_sum / static_cast<double>(samples.size()), std::thread::hardware_concurrency());
        for (std::size_t index = 0; index < polls_list.size(); ++index) {
            std::vector<double> ms;
            for (const auto& t : poll_times)
                if (t.command == index && t.minute >= warm) ms.push_back(t.ms);
            std::printf("  %-18s %5zu calls  p50 %7.2f ms  p99 %8.2f ms  max %8.2f ms\n", polls_list[index].name, ms.size(),
                        percentile(ms, 0.5), percentile(ms, 0.99), ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()));
        }
    }
    std::printf("commands: %zu sent, %ld questions (%ld failed or stopped), %ld polls (%ld unanswered within 60 s)\n",
                cmds->sent(), asks.load(), ask_failures.load(), polls.load(), poll_timeouts.load());
    for (const auto& f : fault_report) std::printf("fault: %s\n", f.c_str());

    // Everything indexed at its latest content: the sources sync at most once a minute and poll
    // every two, so this waits up to four minutes.
    int status = 0;
    std::vector<std::string> left;
    const auto settle = Clock::now();
    const Snapshot last = snapshot(expected);
    while (Clock::now() - settle < 240s) {
        left = not_indexed(store, last, expected, notes_dir);
        if (left.empty()) break;
        std::this_thread::sleep_for(5s);
    }
    {
        std::lock_guard lock(expected.mu);
        std::printf("indexed at the latest content: %zu notes, %zu deletions, %zu messages: %s (%.0f s after the end)\n",
                    expected.notes.size(), expected.deleted.size(), expected.messages.size(),
                    left.empty() ? "all" : (std::to_string(left.size()) + " missing, first " + left.front()).c_str(),
                    std::chrono::duration<double>(Clock::now() - settle).count());
    }
    if (!left.empty()) status = 1;

    const auto [missing, doubled] = cmds->unanswered_and_doubled();
    std::printf("replies: %zu commands without a reply, %zu answered more than once\n", missing, doubled);
    if (missing || doubled) status = 1;

    cmds.reset();
    const bool exited = app->exit(10s);
    if (exited) app.reset();
    const std::string check = integrity(store);
    std::printf("exit within 10 s: %s; store integrity: %s\n", exited ? "yes" : "NO", check.c_str());
    if (!exited || check != "ok") status = 1;

    embed_server.kill_hard();
    chat_server.kill_hard();
    ::kill(provider_pid, SIGKILL);
    ::waitpid(provider_pid, nullptr, 0);
    if (no_small_disk.empty()) (void)::umount2(data_dir->c_str(), MNT_DETACH);
    std::error_code ec;
    if (exited) fs::remove_all(home, ec);
    return status;
}
