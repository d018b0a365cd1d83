// The application ended by SIGTERM, as installed: the executable with the shipped embedding
// server beside it (the fake llama-server under that name) and a model file where the bundle
// keeps it. Ended while the indexer works through a few thousand notes, it exits 0 within its
// exit's limit, as it measures the exit itself, with an intact store that keeps what was
// committed, stops the server it started and deletes its record; a new start finishes without
// duplicates. A server adopted from an earlier run keeps running.
//
// Every wait here is a hang guard: how long a loaded machine takes to start the program, to
// deliver its signal or to index is not what is tested.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db/store_fixture.hpp"
#include "embedder.hpp"
#include "home.hpp"
#include "support/private_bus.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace {

using testing_support::kExitSlack;
using testing_support::kHang;
using testing_support::wait_for;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kNotes = 2500;

// Whether `pid` has its own handler for SIGTERM in place (the caught signals of its status).
bool catches_term(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("SigCgt:", 0) == 0)
            return ((std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1) != 0;
    }
    return false;
}

// The file's bytes; empty when it cannot be read, a process's /proc file included whose process
// ended while it was read (the read then fails, and the stream's buffer throws).
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    try {
        return std::string(std::istreambuf_iterator<char>(in), {});
    } catch (const std::exception&) {
        return {};
    }
}

bool alive(pid_t pid) {
    // A zombie that nobody reaped counts as ended.
    const std::string stat = read("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// Whether `done` holds within `limit` (times the sanitizer's slowdown: the program's work is
// what takes the time).
template <class F>
bool eventually(F done, std::chrono::milliseconds limit) {
    return testing_support::eventually(done, limit * testing_support::kSanitizerSlowdown, 50ms);
}

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

class AppExit : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
            GTEST_SKIP() << "needs a display and a session bus (xvfb-run, dbus-run-session)";
        // Set-up adopts a healthy server on the fixed port before it starts its own.
        if (embedder::healthy("http://127.0.0.1:8081")) GTEST_SKIP() << "a server already listens on 127.0.0.1:8081";
        // The installed layout: bin/quillet with its vector extension, bin/llama-server, Resources/resources/models/<model>.
        fs::create_directories(dir_ / "bin");
        fs::create_hard_link(fs::path(QUILLET_BINARY_DIR) / "quillet", exe());
        fs::copy_file(fs::path(QUILLET_BINARY_DIR) / "vec0.so", dir_ / "bin/vec0.so");
        fs::copy_file(fs::path(QUILLET_BINARY_DIR) / "fake-llama/llama-server", dir_ / "bin/llama-server");
        fs::create_directories(dir_ / "Resources/resources/models");
        std::ofstream(dir_ / "Resources/resources/models" / std::string(embedder::kModelFile)) << "model";
        fs::create_directories(home());
        fs::create_directories(notes());
    }

    fs::path exe() const { return dir_ / "bin/quillet"; }
    fs::path home() const { return dir_ / "home"; }
    fs::path notes() const { return dir_ / "notes"; }
    fs::path data() const { return home() / "Library/Application Support" / home::kBundleId; }
    fs::path log() const { return home() / "Library/Logs" / home::kBundleId / "quillet.log"; }

    pid_t start() {
        const std::string output = (dir_ / ("output-" + std::to_string(++starts_) + ".txt")).string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // A bus of this test's own: another test's instance on a shared bus would take this
            // start over as its second one.
            ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.c_str(), 1);
            // Its records (one line per indexed note) go to a file, not the test's output.
            const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::setenv("HOME", home().c_str(), 1);
            ::unsetenv("VANTEL_EMBED_URL");
            ::setenv("VANTEL_CLOUD_ONLY", "1", 1);
            ::setenv("VANTEL_CHAT_URL", "http://127.0.0.1:9", 1);
            ::setenv("VANTEL_NOTES_DIR", notes().c_str(), 1);
            ::execl(exe().c_str(), exe().c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        children_.push_back(pid);
        return pid;
    }

    // Whatever a failed test left running goes with it.
    void TearDown() override {
        for (const pid_t pid : children_) {
            if (::waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    }

    // The program's own measure of its last exit keeps its limit.
    void expect_exit_within_its_limit() {
        const std::string text = read(log());
        const auto exit = testing_support::last_exit(text);
        ASSERT_TRUE(exit.has_value()) << text;
        EXPECT_LE(exit->took_ms, exit->limit_ms + kExitSlack.count());
        // Informational: how close to its limit the exit came.
        std::printf("exit: %lld ms of its %lld ms\n", static_cast<long long>(exit->took_ms),
                    static_cast<long long>(exit->limit_ms));
    }

    std::int64_t count(const std::string& sql) {
        store_test::RawDb raw(data() / "vantel.db");
        return raw.integer(sql);
    }

    testing_support::TempDir dir_;
    std::string bus_ = testing_support::start_private_bus();
    int starts_ = 0;
    std::vector<pid_t> children_;
};

TEST_F(AppExit, SigtermWhileIndexingStopsCleanlyAndTheNextStartFinishes) {
    for (int i = 0; i < kNotes; ++i)
        std::ofstream(notes() / ("note-" + std::to_string(i) + ".md")) << "# Note " << i << "\n\nThe body of note " << i << ".\n";
    const pid_t first = start();
    // The server this run started, recorded in the data folder.
    std::optional<embedder::Record> record;
    ASSERT_TRUE(eventually(
        [&] {
            record = embedder::parse_record(read(data() / "embed.json"));
            return record.has_value();
        },
        kHang))
        << read(log());
    ASSERT_TRUE(alive(static_cast<pid_t>(record->pid)));
    // Some notes committed, not all.
    std::int64_t committed = 0;
    ASSERT_TRUE(eventually(
        [&] {
            // The file exists a moment before its tables do.
            const bool made = fs::exists(data() / "vantel.db") &&
                              count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'documents'") == 1;
            committed = made ? count("SELECT COUNT(*) FROM documents") : 0;
            return committed > 0;
        },
        kHang))
        << read(log());
    ::kill(first, SIGTERM);
    // The program bounds its own exit; the test's clock would count the signal's wait for the
    // program's loop and the process's teardown on a busy machine too.
    EXPECT_EQ(wait_for(first, kHang), 0);
    expect_exit_within_its_limit();

    EXPECT_FALSE(fs::exists(data() / "embed.json"));
    EXPECT_TRUE(eventually([&] { return !alive(static_cast<pid_t>(record->pid)); }, kHang));
    {
        store_test::RawDb raw(data() / "vantel.db");
        EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
        EXPECT_GE(raw.integer("SELECT COUNT(*) FROM documents"), committed);
        // Informational: how far the first run got (the second start does the rest).
        std::printf("notes indexed before SIGTERM: %lld of %d\n",
                    static_cast<long long>(raw.integer("SELECT COUNT(*) FROM documents WHERE source = 'notes'")), kNotes);
    }

    // The next start indexes the rest; every note once, one chunk each. Beside 8 busy loops on 8
    // cores that takes about 100 s: the guard leaves room for a 2-core machine as busy.
    const pid_t second = start();
    ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM documents WHERE source = 'notes'") == kNotes; },
                           3 * kHang))
        << count("SELECT COUNT(*) FROM documents");
    // On a quick machine the first run may have indexed everything; the stop below must still
    // find the second one with its signal handling in place.
    ASSERT_TRUE(eventually([&] { return catches_term(second); }, kHang));
    ::kill(second, SIGTERM);
    EXPECT_EQ(wait_for(second, kHang), 0);
    expect_exit_within_its_limit();
    store_test::RawDb raw(data() / "vantel.db");
    EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM documents WHERE source = 'notes'"), kNotes);
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM chunks c JOIN documents d ON d.id = c.doc_id WHERE d.source = 'notes'"),
              kNotes);
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM chunks_fts"), raw.integer("SELECT COUNT(*) FROM chunks"));
}

TEST_F(AppExit, AServerAdoptedFromAnEarlierRunKeepsRunning) {
    // A server an earlier run started and recorded.
    const int port = free_port();
    const pid_t server = ::fork();
    if (server == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        const std::string program = (dir_ / "bin/llama-server").string();
        const std::string port_text = std::to_string(port);
        ::execl(program.c_str(), program.c_str(), "--host", "127.0.0.1", "--port", port_text.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    children_.push_back(server);
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(eventually([&] { return embedder::healthy(url); }, kHang));
    fs::create_directories(data());
    const std::string record = embedder::record_json({url, static_cast<std::uint32_t>(server)});
    std::ofstream(data() / "embed.json") << record;

    const pid_t app = start();
    ASSERT_TRUE(eventually([&] { return read(log()).find("database: ") != std::string::npos; }, kHang));
    ::kill(app, SIGTERM);
    EXPECT_EQ(wait_for(app, kHang), 0);
    expect_exit_within_its_limit();
    EXPECT_TRUE(alive(server));
    EXPECT_TRUE(embedder::healthy(url));
    EXPECT_EQ(read(data() / "embed.json"), record);
    ::kill(server, SIGTERM);
    wait_for(server, 5s);
}

}  // namespace
