/*
 * Tests the embedder module, which finds, starts and records an embedding server. The health probe
 * is checked against RawServer, a loopback socket that replays scripted bytes, and against the
 * FakeLlama HTTP fake. Record files are checked for how they are written and parsed, and
 * recorded() is checked for when it accepts one. The start and ensure_at cases run the fake-llama
 * binary, steered by FAKE_LLAMA_* variables, and the llama-standin binary. Each EmbedderTest gets
 * its own temporary root, with HOME pointed inside it and a model file at kModelFile.
 */
#include "embedder.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_llama.hpp"
#include "platform/lease.hpp"
#include "platform/process.hpp"
#include "support/env.hpp"
#include "support/loopback.hpp"
#include "support/odd_files.hpp"
#include "support/waits.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing_support::kHang;
using testing_support::ScopedEnv;
using testing_support::unused_address;
using testing_support::unused_port;

namespace {

// EmbedderTest::SetUp asserts this binary exists, so every fixture test fails early when the
// fake_llama_server target was not built.
const fs::path kFakeServer = fs::path(QUILLET_BINARY_DIR) / "fake-llama" / "llama-server";

// Returns the whole file as raw bytes. A file that cannot be opened yields an empty string, so
// fake_pid's stoi throws in that case.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates the parent folders first, so a test can write a record into a data folder that does not
// exist yet. Any earlier content is truncated.
void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Any errno other than ESRCH, such as EPERM, counts as existing. An unreaped zombie also counts,
// which is why running() reads /proc instead.
bool process_exists(int pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

const fs::path kStandin = fs::path(QUILLET_BINARY_DIR) / "llama-standin";

// Whether `pid` runs; a zombie not yet reaped has ended.
bool running(int pid) {
    // A vanished pid leaves the stream unopened, so the text read is empty and the pid counts as
    // not running.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    if (stat.empty()) return false;
    // The state field follows the last ')', because the command name in parentheses may itself
    // contain ')'. In "42 (a) b) Z 1", rfind finds the second ')', and stat[close + 2] is 'Z'.
    // Text with no ')' or too short to hold a state counts as running.
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// Waits for `pid` to end, with a guard only a hang reaches: the stand-in ends when it sees its
// last user go, not at a time.
bool ends(int pid) { return testing_support::eventually([&] { return !running(pid); }, kHang, 20ms); }

// A TCP server on loopback that answers every connection with scripted raw bytes: for the
// health probe's view of status lines that no HTTP library would send.
class RawServer {
public:
    // One connection is sent every step in order, each after waiting its delay_before. A step with
    // a kHang delay is cut short when the server is destroyed.
    struct Step {
        std::string bytes;
        std::chrono::milliseconds delay_before{0};
    };

    // `hold_open`: after the script, keep the connection open and silent until destroyed.
    explicit RawServer(std::vector<Step> script, bool hold_open = false)
        : script_(std::move(script)), hold_open_(hold_open) {
        // sin_port is left at zero, so bind lets the kernel choose a free loopback port, which
        // getsockname reads back below.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The constructor has no way to report failure, so a bind or listen error aborts the test
        // binary at once.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0)
            std::abort();
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // The thread starts last, so fd_ and port_ are already set when serve() first reads them.
        thread_ = std::thread([this] { serve(); });
    }
    // stop_ must be set before join. serve() polls in 20 ms slices and pause() sleeps in 5 ms
    // slices, so the join returns soon even during a kHang delay or hold_open.
    ~RawServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    int port() const { return port_; }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Returns a copy under the lock, because the serve thread may append while a test reads.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    // Returns false both on a time-out and on a poll error, and callers just loop again.
    bool wait_readable(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }

    // Sleeps in 5 ms slices and stops early once stop_ is set. Without this, destroying a server
    // mid-script would block for the full delay.
    void pause(std::chrono::milliseconds d) {
        auto until = std::chrono::steady_clock::now() + d;
        while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    }

    // Handles one connection at a time, and every accepted connection gets the whole script again.
    void serve() {
        while (!stop_) {
            // The short poll time-out is what lets the loop notice stop_ when no client connects.
            if (!wait_readable(fd_, 20)) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string request;
            char buf[256];
            // However late the request comes; a closed connection or the server's end stops the wait.
            while (request.find("\r\n\r\n") == std::string::npos && !stop_) {
                if (!wait_readable(c, 20)) continue;
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                // Zero means the peer closed and a negative value means an error. Either ends the
                // wait, and the partial request is still recorded.
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lock(mu_);
                requests_.push_back(request);
            }
            // Every step is sent even if the probe has already gone. MSG_NOSIGNAL turns a write to
            // a closed peer into an error return instead of SIGPIPE.
            for (const auto& step : script_) {
                pause(step.delay_before);
                ::send(c, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
            }
            // Held open up to the hang guard: a reader without a time-out of its own waits that long.
            if (hold_open_) pause(kHang);
            ::close(c);
        }
    }

    // Fixed at construction and only read by the serve thread afterwards.
    std::vector<Step> script_;
    bool hold_open_;
    int fd_ = -1;
    int port_ = 0;
    // Atomic because the destructor writes it while the serve thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Mutable so that the const requests() can lock it.
    mutable std::mutex mu_;
    std::vector<std::string> requests_;
};

// Each test gets a fresh root_ with home, data and models folders.
class EmbedderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kFakeServer)) << "build the fake_llama_server target";
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The pid and the test name keep parallel runs and separate tests from sharing a folder,
        // and remove_all clears any leftover from an aborted run.
        root_ = fs::temp_directory_path() /
                ("quillet-embedder-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "home");
        // Held in an optional so HOME can be set once root_ is known. It is restored when the
        // fixture is destroyed.
        home_.emplace("HOME", (root_ / "home").c_str());
        data_ = root_ / "data";
        // The model file is created at kModelFile, the name start and ensure_at look for. Tests
        // that need it absent remove or replace it and then write it back.
        model_ = root_ / "models" / std::string(embedder::kModelFile);
        write_file(model_, "GGUF not really");
    }
    void TearDown() override { fs::remove_all(root_); }

    // The fake server started by the manager itself, in `mode`.
    // Started within the hang guard unless a test sets the bound it checks.
    Result<embedder::EmbedServer> start_fake(const char* mode, std::chrono::milliseconds timeout = kHang,
                                             std::string label = "embedding server") {
        // These variables live only for the duration of the start call. The fake leaves its pid
        // and argv in root_, where fake_pid and the argv test read them.
        ScopedEnv m("FAKE_LLAMA_MODE", mode);
        ScopedEnv pid("FAKE_LLAMA_PID_FILE", (root_ / "fake.pid").c_str());
        ScopedEnv args("FAKE_LLAMA_ARGV_FILE", (root_ / "fake.argv").c_str());
        // The record always goes to data_/embed.json, the same name ensure_at and recorded() are
        // pointed at in the later tests.
        return embedder::start(kFakeServer, model_, embedder::kEmbeddingArgs, data_ / "embed.json", label,
                               timeout);
    }
    // Throws if the fake never wrote its pid file. StartFailures checks fs::exists before calling
    // it.
    int fake_pid() { return std::stoi(read_file(root_ / "fake.pid")); }


    fs::path root_;
    fs::path data_;
    fs::path model_;
    std::optional<ScopedEnv> home_;
    // Sets VANTEL_EMBED_URL to a null value for every test, so an override from the outer
    // environment cannot take precedence in ensure_at.
    ScopedEnv embed_url_{"VANTEL_EMBED_URL", nullptr};
};

// ---- The health probe ----

TEST(Healthy, ReadsOnlyTheFirstStatusLineOfOneRead) {
    struct Case {
        const char* name;
        std::vector<RawServer::Step> script;
        bool healthy;
    };
    // The probe is healthy only when its first read holds at least 12 bytes matching "HTTP/1.x
    // 200". "HTTP/1.1 200" is exactly 12 bytes and passes, while "HTTP/1.1 20" is 11 bytes and
    // fails. In the split case the probe sees only the 8 bytes of "HTTP/1.1", because the rest
    // waits kHang.
    const std::vector<Case> cases = {
        {"HTTP/1.1 200", {{"HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n{\"status\":\"ok\"}"}}, true},
        {"HTTP/1.0 200", {{"HTTP/1.0 200 OK\r\n\r\n"}}, true},
        {"exactly twelve bytes", {{"HTTP/1.1 200"}}, true},
        {"anything after the code", {{"HTTP/1.1 200whatever"}}, true},
        {"503 while loading", {{"HTTP/1.1 503 Service Unavailable\r\n\r\n{\"error\":{}}"}}, false},
        {"HTTP/2", {{"HTTP/2 200 \r\n\r\n"}}, false},
        {"HTTP/2.0", {{"HTTP/2.0 200 OK\r\n\r\n"}}, false},
        {"fewer than 12 bytes", {{"HTTP/1.1 20"}}, false},
        // The rest comes long after the probe's first read, however late that read is made (the
        // server's wait ends with the test).
        {"first read shorter than 12 bytes", {{"HTTP/1.1"}, {" 200 OK\r\n\r\n", kHang}}, false},
        {"closed without a reply", {}, false},
        {"not HTTP", {{"SSH-2.0-OpenSSH_9.2\r\n"}}, false},
    };
    // A new server is made for each case and destroyed at the end of the iteration, which also
    // cuts short the kHang step.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer server(c.script);
        // Each case creates a fresh RawServer, so the probe gets a brand-new connection and port
        // each time.
        EXPECT_EQ(embedder::healthy(server.address()), c.healthy);
    }
}

TEST(Healthy, SendsTheExactRequest) {
    // The script only has to satisfy the probe, because the point of this test is the request
    // bytes that RawServer recorded.
    RawServer server({{"HTTP/1.1 200 OK\r\n\r\n"}});
    ASSERT_TRUE(embedder::healthy(server.address()));
    ASSERT_EQ(server.requests().size(), 1u);
    // The probe sends an HTTP/1.0 GET with only a Host header naming the numeric loopback address
    // and port, then the blank line.
    EXPECT_EQ(server.requests()[0],
              "GET /health HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n");
}

TEST(Healthy, SilentSocketIsNotHealthyAfterTheReadTimeOut) {
    // With an empty script and hold_open, the connection neither answers nor closes, so the probe
    // can end only through its own read time-out.
    RawServer server({}, /*hold_open=*/true);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(embedder::healthy(server.address()));
    // The socket stays silent up to the hang guard: only a probe without its read time-out waits
    // that long.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kHang);
}

TEST(Healthy, AddressMustBeSchemeHostAndPortOnly) {
    RawServer server({{"HTTP/1.1 200 OK\r\n\r\n"}});
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string address;
        bool healthy;
    };
    // Only scheme, host and port are accepted. A trailing slash or a path is rejected, as is
    // https, a missing scheme or port, the out-of-range port 99999, and a port where nothing
    // listens.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:" + port, true},
        {"http://127.0.0.1:" + port + "/", false},
        {"http://127.0.0.1:" + port + "/health", false},
        {"https://127.0.0.1:" + port, false},
        {"127.0.0.1:" + port, false},
        {"http://127.0.0.1", false},
        {"http://", false},
        {"http:/", false},
        {"", false},
        {"http://127.0.0.1:99999", false},
        {"http://127.0.0.1:" + std::to_string(unused_port()), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(embedder::healthy(c.address), c.healthy);
    }
}

// health_status 503 makes the fake's /health answer 503, so the probe must read the status code
// and not just connect.
TEST(Healthy, AnswersAnHttpServerOnHealth) {
    fakes::FakeLlamaConfig loading;
    loading.health_status = 503;
    fakes::FakeLlama ok, busy(loading);
    EXPECT_TRUE(embedder::healthy(ok.url()));
    EXPECT_FALSE(embedder::healthy(busy.url()));
}

// ---- Records ----

TEST(Record, WrittenCompactlyUrlFirst) {
    // The output is compact, with url before pid. The second case shows a pid of 2^32 − 1 written
    // in full, with no sign or exponent.
    EXPECT_EQ(embedder::record_json({"http://127.0.0.1:41234", 4242}),
              R"({"url":"http://127.0.0.1:41234","pid":4242})");
    EXPECT_EQ(embedder::record_json({"http://127.0.0.1:1", 4294967295u}),
              R"({"url":"http://127.0.0.1:1","pid":4294967295})");
}

TEST(Record, ReadsBothMembersInAnyOrder) {
    struct Case {
        const char* name;
        const char* text;
        bool valid;
    };
    // The url must be a string and the pid a whole number from 0 to 2^32 − 1, each given once. A
    // pid of 4294967296 is one past that range and is rejected, as is a repeated member, a
    // non-object or cut-off text.
    const std::vector<Case> cases = {
        {"as written", R"({"url":"http://h:1","pid":7})", true},
        {"other order, spaces", "{ \"pid\": 7,\n \"url\": \"http://h:1\" }\n", true},
        {"extra members", R"({"url":"http://h:1","pid":7,"model":"x"})", true},
        {"no pid", R"({"url":"http://h:1"})", false},
        {"no url", R"({"pid":7})", false},
        {"pid negative", R"({"url":"http://h:1","pid":-7})", false},
        {"pid beyond 32 bits", R"({"url":"http://h:1","pid":4294967296})", false},
        {"pid fraction", R"({"url":"http://h:1","pid":7.5})", false},
        {"pid text", R"({"url":"http://h:1","pid":"7"})", false},
        {"url not text", R"({"url":1,"pid":7})", false},
        {"duplicate member", R"({"url":"http://h:1","url":"http://h:2","pid":7})", false},
        {"array", R"(["http://h:1",7])", false},
        {"truncated", R"({"url":"http://h:1","pid")", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = embedder::parse_record(c.text);
        // ASSERT ends the loop on the first case that parses when it should not, or fails when it
        // should parse.
        ASSERT_EQ(r.has_value(), c.valid);
        if (r) {
            EXPECT_EQ(r->url, "http://h:1");
            EXPECT_EQ(r->pid, 7u);
        }
    }
}

// recorded() accepts a record only when its pid is alive, belongs to the server program, and its
// url answers the probe.
TEST_F(EmbedderTest, RecordedNeedsALiveServerProgramAndHealth) {
    auto owner = start_fake("ok");
    ASSERT_TRUE(owner) << owner.error().display();
    const int pid = fake_pid();
    const std::string url = owner->address();

    // A pid that surely ended: a child we started and reaped.
    process::Command quick;
    quick.argv = {"/bin/true"};
    auto gone = process::system_runner().spawn(quick);
    ASSERT_TRUE(gone);
    // The pid is read before kill, because it is used as a number afterwards, once the process is
    // gone.
    const int dead_pid = (*gone)->pid();
    (*gone)->kill();

    // Something healthy on another port that our server never was.
    fakes::FakeLlama stranger;

    struct Case {
        const char* name;
        std::string url;
        // long holds both fake_pid's int and getpid, and it is narrowed to uint32 only when the
        // record is written.
        long pid;
        bool reused;
    };
    // Each failing case breaks exactly one condition. One has a dead pid, two have a pid of a
    // different program (the test itself), and one has the right pid with a silent address.
    const std::vector<Case> cases = {
        {"our running server", url, pid, true},
        {"process ended, port answers", url, dead_pid, false},
        {"process is another program", stranger.url(), ::getpid(), false},
        {"process is another program, port answers", url, ::getpid(), false},
        {"server program alive, address silent", unused_address(), pid, false},
    };
    const fs::path file = root_ / "records" / "chat.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The record is rewritten for every case, and the file must survive both a rejected record
        // and an accepted one.
        write_file(file, embedder::record_json({c.url, static_cast<std::uint32_t>(c.pid)}));
        auto got = embedder::recorded(file);
        EXPECT_EQ(got.has_value(), c.reused);
        if (got) {
            EXPECT_EQ(*got, c.url);
        }
        EXPECT_TRUE(fs::exists(file));  // never deleted here
    }

    // A missing file and a non-JSON file both give no result, and the bad file is kept.
    EXPECT_FALSE(embedder::recorded(root_ / "records" / "missing.json"));
    write_file(file, "not json");
    EXPECT_FALSE(embedder::recorded(file));
    EXPECT_TRUE(fs::exists(file));
}

// A record's name holding anything but a record file: no record, found at once, and never
// taken for one even when it names a running server. The program then goes on to the fixed
// address, and a server it started and stops leaves that name alone.
TEST_F(EmbedderTest, ARecordThatIsNoRegularFileWithinItsBoundIsNoRecord) {
    auto owner = start_fake("ok");
    ASSERT_TRUE(owner) << owner.error().display();
    const int pid = fake_pid();
    const fs::path file = data_ / "embed.json";
    // A record of the running server, made larger than a record is read.
    const std::string large = testing_support::padded(read_file(file), embedder::kMaxRecordBytes + 1);
    // This confirms the real record is accepted before it is replaced, so each rejection below
    // comes from the odd kind alone.
    ASSERT_TRUE(embedder::recorded(file));
    fakes::FakeLlama fixed;
    // make_odd replaces the record name with each odd kind in turn. The oversized text is what it
    // gets for a kind that needs content.
    for (const auto& c : testing_support::kOddCases) {
        SCOPED_TRACE(c.name);
        testing_support::make_odd(file, c.kind, large);
        std::optional<std::string> found;
        std::optional<Result<embedder::EmbedServer>> used;
        // Fails if the body blocks opening a FIFO that has no writer.
        EXPECT_TRUE(testing_support::returns_without_a_writer(file, [&] {
            found = embedder::recorded(file);
            // With no server or model passed, ensure_at cannot start a server. Once the odd record
            // is passed over, its only way to succeed is the healthy fixed address.
            used.emplace(embedder::ensure_at(fixed.url(), data_, std::nullopt, std::nullopt));
        })) << "the reader waited on the FIFO";
        EXPECT_EQ(found, std::nullopt);
        ASSERT_TRUE(used.has_value() && used->ok()) << (used ? used->error().display() : "");
        EXPECT_EQ((*used)->address(), fixed.url());
    }

    // The server's own record is not at its name any more: stopping it leaves the name alone.
    testing_support::make_odd(file, testing_support::Odd::Fifo);
    // Moving owner into a local that ends with the lambda destroys it there, which stops the
    // server while a FIFO sits at its record name.
    EXPECT_TRUE(testing_support::returns_without_a_writer(file, [&] { auto gone = std::move(*owner); }))
        << "stopping the server waited on the FIFO";
    EXPECT_FALSE(process_exists(pid));
    // symlink_status does not follow a symlink, so this checks the name itself and confirms the
    // FIFO was neither removed nor replaced.
    EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::fifo);
}

// ---- Starting ----

TEST_F(EmbedderTest, StartRecordsTheServerAndDropKillsIt) {
    // A folder three levels down that does not exist yet. Start must create it before writing the
    // record.
    data_ = root_ / "data" / "not" / "yet";  // the record's folder is created
    auto server = start_fake("ok");
    ASSERT_TRUE(server) << server.error().display();
    const int pid = fake_pid();

    ASSERT_NE(server->child(), nullptr);
    EXPECT_EQ(server->child()->pid(), pid);
    EXPECT_THAT(server->address(), ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+"));
    // Takes the digits after the prefix, which the regex above shows are only the port.
    const std::string port = server->address().substr(std::string("http://127.0.0.1:").size());
    // The exact bytes match record_json's format, with this server's address and the fake's pid.
    EXPECT_EQ(read_file(data_ / "embed.json"),
              R"({"url":")" + server->address() + R"(","pid":)" + std::to_string(pid) + "}");

    std::vector<std::string> argv;
    // The fake writes one argument per line. The expected list is the model path, then
    // kEmbeddingArgs, then host and port.
    std::istringstream lines(read_file(root_ / "fake.argv"));
    for (std::string line; std::getline(lines, line);) argv.push_back(line);
    const std::vector<std::string> expected = {"-m",
                                               model_.string(),
                                               "--embeddings",
                                               "--pooling",
                                               "mean",
                                               "--n-gpu-layers",
                                               "99",
                                               "--ctx-size",
                                               "2048",
                                               "--batch-size",
                                               "2048",
                                               "--ubatch-size",
                                               "2048",
                                               "--parallel",
                                               "2",
                                               "--host",
                                               "127.0.0.1",
                                               "--port",
                                               port};
    EXPECT_EQ(argv, expected);

    { auto dropped = std::move(*server); }
    EXPECT_FALSE(process_exists(pid));
    EXPECT_FALSE(fs::exists(data_ / "embed.json"));
}

TEST_F(EmbedderTest, StartFailuresNameTheServerAndLeaveNoRecord) {
    struct Case {
        const char* name;
        const char* mode;
        std::string label;
        std::chrono::milliseconds timeout;
        bool missing_model;
        std::string error;
    };
    // A reply that never becomes healthy fails only at the time-out, so those cases get short
    // bounds. The 1500 ms case still reads "within 1 s", so the message shows whole seconds
    // rounded down.
    const std::vector<Case> cases = {
        // Short only where the wait is the case: a server that exits must be seen exiting, however
        // slowly a loaded machine starts it.
        {"exits at once", "exit", "embedding server", kHang, false,
         "embedding server exited during start-up (exit status 3)"},
        {"killed by a signal", "signal", "embedding server", kHang, false,
         "embedding server exited during start-up (signal 9)"},
        {"model file missing", "ok", "chat server", kHang, true,
         "chat server exited during start-up (exit status 1)"},
        {"never listens", "never-healthy", "embedding server", 1s, false,
         "embedding server didn't start within 1 s"},
        {"health stays 503", "503", "embedding server", 1500ms, false,
         "embedding server didn't start within 1 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the pid file first, so a pid left by the previous case is not checked again.
        fs::remove(root_ / "fake.pid");
        if (c.missing_model) fs::remove(model_);
        auto r = start_fake(c.mode, c.timeout, c.label);
        // The model is restored at once, so later cases start with the file in place.
        if (c.missing_model) write_file(model_, "GGUF not really");
        ASSERT_FALSE(r);
        ASSERT_TRUE(r.error().is(error::Kind::Other));
        EXPECT_EQ(r.error().display(), c.error);
        EXPECT_FALSE(fs::exists(data_ / "embed.json"));
        // The fake may fail before writing its pid. Only a pid it did write is checked as ended.
        if (fs::exists(root_ / "fake.pid")) {
            EXPECT_FALSE(process_exists(fake_pid()));
        }
    }
}

TEST_F(EmbedderTest, StartWaitsForALateServer) {
    // The 700 ms delay is well inside the kHang bound, so start must keep probing instead of
    // failing on its first refusal.
    ScopedEnv late("FAKE_LLAMA_LATE_MS", "700");
    auto server = start_fake("late");
    ASSERT_TRUE(server) << server.error().display();
    EXPECT_TRUE(embedder::healthy(server->address()));
}

// A program that cannot be run is reported as Kind::Io, unlike the Kind::Other errors of a server
// that runs and then fails.
TEST_F(EmbedderTest, StartOfAMissingProgramIsAnIoFailure) {
    auto r =
        embedder::start(root_ / "no-such-server", model_, {}, data_ / "embed.json", "embedding server", 1s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(error::Kind::Io));
}

// ---- Finding a server ----

TEST_F(EmbedderTest, EnvironmentAddressIsUsedUncheckedAndUnchanged) {
    auto owner = start_fake("ok");  // a healthy recorded server that must not win
    ASSERT_TRUE(owner);
    // Even an empty value or one that is no address is returned as given, with no child and no
    // record file. This happens despite a healthy recorded server.
    for (const char* value : {"", "http://127.0.0.1:1", "not an address/"}) {
        SCOPED_TRACE(value);
        ScopedEnv env("VANTEL_EMBED_URL", value);
        auto r = embedder::ensure_at(unused_address(), data_, std::nullopt, std::nullopt);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->address(), value);
        EXPECT_EQ(r->child(), nullptr);
        EXPECT_FALSE(r->record_file());
    }

    // A value that is not valid UTF-8 is ignored, so the search goes on to the record and finds
    // owner.
    ScopedEnv not_text("VANTEL_EMBED_URL", "http://127.0.0.1:1\xff");  // not valid UTF-8: as if unset
    auto r = embedder::ensure_at(unused_address(), data_, std::nullopt, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->address(), owner->address());
}

TEST_F(EmbedderTest, RecordedServerIsReusedAndNotStoppedOnDrop) {
    auto owner = start_fake("ok");
    ASSERT_TRUE(owner);
    const int pid = fake_pid();
    // Both the record and the fixed address are healthy, and the record is chosen.
    fakes::FakeLlama fixed;  // a healthy fixed port comes after the record

    {
        auto reused = embedder::ensure_at(fixed.url(), data_, std::nullopt, std::nullopt);
        ASSERT_TRUE(reused);
        EXPECT_EQ(reused->address(), owner->address());
        // No child means dropping reused cannot stop the process. The checks after the block
        // confirm the server and its record survive.
        EXPECT_EQ(reused->child(), nullptr);
    }
    EXPECT_TRUE(process_exists(pid));
    EXPECT_TRUE(embedder::healthy(owner->address()));
    EXPECT_TRUE(fs::exists(data_ / "embed.json"));
}

// The stand-in started through the manager and a second user that reuses it: it serves while
// either holds it, whichever leaves first, and does not outlive the last.
TEST_F(EmbedderTest, AStandInServesWhileAnyOfItsUsersHoldsIt) {
    ASSERT_TRUE(fs::exists(kStandin)) << "build the llama-standin target";
    for (bool starter_leaves_first : {true, false}) {
        SCOPED_TRACE(starter_leaves_first ? "the starter leaves first" : "the starter leaves last");
        // The starter owns the child and holds a lease.
        auto starter = embedder::start_standin(kStandin, data_);
        ASSERT_TRUE(starter) << starter.error().display();
        ASSERT_NE(starter->child(), nullptr);
        EXPECT_TRUE(starter->holds_lease());
        const int pid = starter->child()->pid();
        const std::string url = starter->address();

        // With an unused fixed address and no server or model, success can come only from the
        // record, and it must take a lease too.
        auto user = embedder::ensure_at(unused_address(), data_, std::nullopt, std::nullopt);
        ASSERT_TRUE(user) << user.error().display();
        EXPECT_EQ(user->address(), url);
        EXPECT_EQ(user->child(), nullptr);
        EXPECT_TRUE(user->holds_lease());

        if (starter_leaves_first) {
            { auto gone = std::move(*starter); }
            // The other user holds it still: serving, and recorded for the next.
            EXPECT_TRUE(running(pid));
            EXPECT_TRUE(embedder::healthy(url));
            EXPECT_EQ(embedder::recorded(data_ / "embed.json"), url);
            { auto gone = std::move(*user); }
            const bool ended = ends(pid);
            if (!ended) ::kill(pid, SIGKILL);
            EXPECT_TRUE(ended) << "the stand-in outlived its last user";
            // Once the last user has gone, the record no longer passes recorded().
            EXPECT_FALSE(embedder::recorded(data_ / "embed.json"));
        } else {
            { auto gone = std::move(*user); }
            EXPECT_TRUE(embedder::healthy(url));
            // The starter is the last user: the stand-in is stopped with it, its record gone.
            { auto gone = std::move(*starter); }
            // When the starter is last, dropping it ends the process at once and deletes the
            // record.
            EXPECT_FALSE(process_exists(pid));
            EXPECT_FALSE(fs::exists(data_ / "embed.json"));
        }
    }
}

// A program that looks for a server while another program is starting one waits for it, then
// uses the server the other recorded instead of starting one of its own.
TEST_F(EmbedderTest, AProgramThatComesWhileAnotherStartsOneWaitsAndReusesIt) {
    fs::create_directories(data_);
    ScopedEnv mode("FAKE_LLAMA_MODE", "ok");
    // A 0 ms bound makes the test take the start lock at once. Holding it makes the comer wait
    // instead of starting its own server.
    auto starting = lease::StartLock::take(data_ / embedder::kStartLockFile, 0ms);
    ASSERT_TRUE(starting) << starting.error().display();
    std::optional<Result<embedder::EmbedServer>> came;
    // The comer is given a server and model, so it could start one. Getting a nullptr child later
    // proves it reused the record instead.
    std::thread comer([&] { came.emplace(embedder::ensure_at(unused_address(), data_, kFakeServer, model_)); });
    // Runs while the comer waits, and writes the record the comer will find.
    auto started = embedder::start(kFakeServer, model_, embedder::kEmbeddingArgs, data_ / "embed.json",
                                   "embedding server", kHang);
    { auto done = std::move(*starting); }
    comer.join();
    ASSERT_TRUE(started) << started.error().display();
    ASSERT_TRUE(came && *came) << (came ? came->error().display() : "");
    EXPECT_EQ((*came)->address(), started->address());
    EXPECT_EQ((*came)->child(), nullptr) << "a second server was started";
}

TEST_F(EmbedderTest, StaleRecordFallsBackToTheFixedAddress) {
    // The pid is this test process, alive but no server program, and the address is silent, so
    // recorded() rejects the record twice over.
    write_file(data_ / "embed.json",
               embedder::record_json({unused_address(), static_cast<std::uint32_t>(::getpid())}));
    fakes::FakeLlama fixed;
    auto r = embedder::ensure_at(fixed.url(), data_, std::nullopt, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->address(), fixed.url());
    EXPECT_EQ(r->child(), nullptr);
}

TEST_F(EmbedderTest, StaleRecordAndNoFixedServerStartsOneAndOverwritesTheRecord) {
    // Pid 1 with a silent address makes a record that recorded() rejects.
    const std::string stale = embedder::record_json({unused_address(), 1});
    write_file(data_ / "embed.json", stale);
    ScopedEnv pid_file("FAKE_LLAMA_PID_FILE", (root_ / "fake.pid").c_str());
    // No healthy fixed server exists, so ensure_at starts the fake and writes a new record over
    // the stale one.
    auto r = embedder::ensure_at(unused_address(), data_, kFakeServer, model_);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_NE(r->child(), nullptr);
    EXPECT_EQ(read_file(data_ / "embed.json"),
              embedder::record_json({r->address(), static_cast<std::uint32_t>(fake_pid())}));
    EXPECT_EQ(embedder::recorded(data_ / "embed.json"), r->address());
}

TEST_F(EmbedderTest, MissingShippedFilesNameTheServerFirst) {
    // A folder passed as the server must be rejected just like a missing path.
    const fs::path folder = root_ / "models";  // exists, but is no regular file
    struct Case {
        const char* name;
        std::optional<fs::path> server;
        std::optional<fs::path> model;
        const char* error;
    };
    // The server is checked before the model, so "neither passed" names llama-server.
    const std::vector<Case> cases = {
        {"neither passed", std::nullopt, std::nullopt, "bundled llama-server not found"},
        {"server missing, model present", root_ / "nope", model_, "bundled llama-server not found"},
        {"server is a folder", folder, model_, "bundled llama-server not found"},
        {"model not passed", kFakeServer, std::nullopt, "bundled nomic-embed-text-v1.5.Q8_0.gguf not found"},
        {"model missing", kFakeServer, root_ / "nope.gguf",
         "bundled nomic-embed-text-v1.5.Q8_0.gguf not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = embedder::ensure_at(unused_address(), data_, c.server, c.model);
        ASSERT_FALSE(r);
        ASSERT_TRUE(r.error().is(error::Kind::Other));
        EXPECT_EQ(r.error().display(), c.error);
    }
}

TEST_F(EmbedderTest, SlotStopsTheServerItHolds) {
    auto first = start_fake("ok");
    ASSERT_TRUE(first);
    const int first_pid = fake_pid();
    embedder::ServerSlot slot;
    slot.put(std::move(*first));
    EXPECT_TRUE(process_exists(first_pid));

    // An EmbedServer built from an address alone has no child. Putting it stops the held one.
    slot.put(embedder::EmbedServer("http://127.0.0.1:8081"));  // replacing stops the one held
    EXPECT_FALSE(process_exists(first_pid));
    EXPECT_EQ(slot.address(), "http://127.0.0.1:8081");
    // A second clear with nothing held is expected to do nothing and not fail.
    slot.clear();
    slot.clear();
    EXPECT_FALSE(slot.address());
}

// ---- Shipped files ----

TEST_F(EmbedderTest, BundledModelTakesTheFirstCandidate) {
    // Candidates are searched in order: res/resources/models before res/models.
    const fs::path res = root_ / "res";
    const fs::path second = res / "models" / std::string(embedder::kModelFile);
    const fs::path first = res / "resources" / "models" / std::string(embedder::kModelFile);

    // With no files under res, any result must come from a location outside it.
    auto none = embedder::bundled_model(res);
    if (none) {
        EXPECT_THAT(none->string(), ::testing::Not(HasSubstr(res.string())));
    }
    write_file(second, "x");
    EXPECT_EQ(embedder::bundled_model(res), second);
    write_file(first, "x");
    EXPECT_EQ(embedder::bundled_model(res), first);
    fs::remove(first);
    // A folder at the first candidate's name is skipped, so the search falls back to the second.
    fs::create_directories(first);  // a folder is no candidate
    EXPECT_EQ(embedder::bundled_model(res), second);
}

// Finding no server is allowed. When one is found, it must be a regular file named llama-server.
TEST(BundledServer, IsBesideTheExecutableOrInTheSourceTree) {
    auto found = embedder::bundled_server();
    if (found) {
        EXPECT_EQ(found->filename(), "llama-server");
        EXPECT_TRUE(fs::is_regular_file(*found));
    }
}

// ---- The real llama-server, when scripts/build-llama-server has built it ----

TEST_F(EmbedderTest, RealServerAnswersTheProbeAndRefusesAMissingModel) {
    const fs::path real = fs::path(QUILLET_SOURCE_DIR) / "binaries" / "llama-server";
    if (!fs::exists(real)) GTEST_SKIP() << "no " << real << " (scripts/build-llama-server builds it)";

    const int port = unused_port();
    process::Command cmd;
    // Started without a model. The probe must still get a 200 from its /health.
    cmd.argv = {real.string(), "--host", "127.0.0.1", "--port", std::to_string(port)};
    auto router = process::system_runner().spawn(cmd);
    ASSERT_TRUE(router) << router.error().display();
    const std::string address = "http://127.0.0.1:" + std::to_string(port);
    // The wait ends early if the process dies. The next check then reports that it never became
    // healthy.
    EXPECT_TRUE(testing_support::eventually(
        [&] { return embedder::healthy(address) || !(*router)->alive(); }, kHang, 100ms));
    EXPECT_TRUE(embedder::healthy(address));

    // Only the message prefix is checked, because the real server's exit status or signal is not
    // fixed here.
    auto r = embedder::start(real, root_ / "missing.gguf", embedder::kEmbeddingArgs, data_ / "embed.json",
                             "embedding server", kHang);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().display(), HasSubstr("embedding server exited during start-up ("));
    EXPECT_FALSE(fs::exists(data_ / "embed.json"));
}

}  // namespace
