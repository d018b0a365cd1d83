// Start-up and exit: the older build's folders moved, stale server records deleted, set-up's
// stops and private folders, and the executable ended by a signal or started a second time.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>
#include <map>
#include <set>
#include <sstream>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "chatmodel.hpp"
#include "db.hpp"
#include "db/store_fixture.hpp"
#include "embedder.hpp"
#include "jsonutil.hpp"
#include "privacy.hpp"
#include "profile.hpp"
#include "router.hpp"
#include "cloud.hpp"
#include "run.hpp"
#include "home.hpp"
#include "startup.hpp"
#include "support/env.hpp"
#include "support/child.hpp"
#include "support/private_bus.hpp"
#include "support/odd_files.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

namespace {

using testing_support::eventually;
using testing_support::kHang;
using testing_support::wait_for;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// "http://127.0.0.1:{port}" of the TCP socket `pid` listens on, from /proc; empty when none yet.
std::string listening_url(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, st, queues, timer, retr, uid, timeout, inode;
        in >> slot >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
        if (st == "0A" && inodes.count(inode) != 0) {
            const int port = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
            return "http://127.0.0.1:" + std::to_string(port);
        }
    }
    return "";
}

class Startup : public ::testing::Test {
protected:
    fs::path data() const { return home_.path() / "Library/Application Support" / home::kBundleId; }

    testing_support::TempDir home_;
    testing_support::ScopedEnv home_env_{"HOME", home_.path().string()};
    // No server of the user's is asked, and nothing is launched.
    testing_support::ScopedEnv embed_{"VANTEL_EMBED_URL", "http://127.0.0.1:9"};
    testing_support::ScopedEnv cloud_only_{"VANTEL_CLOUD_ONLY", "1"};
};

TEST_F(Startup, LegacyFoldersMoveOnlyWhenTheCurrentOnesAreMissing) {
    const fs::path old_data = home_.path() / "Library/Application Support" / startup::kLegacyId;
    const fs::path old_web = home_.path() / "Library/WebKit" / startup::kLegacyId;
    const fs::path new_web = home_.path() / "Library/WebKit" / home::kBundleId;
    fs::create_directories(old_data);
    std::ofstream(old_data / "vantel.db") << "x";
    fs::create_directories(old_web);
    fs::create_directories(new_web);  // already there: the old one stays

    testing::internal::CaptureStderr();
    startup::move_legacy_folders(home_.path());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "moved " + old_data.string() + " to " + data().string() + "\n");
    EXPECT_EQ(read(data() / "vantel.db"), "x");
    EXPECT_TRUE(fs::exists(old_web));
}

TEST_F(Startup, GarbageServerRecordsAreDeleted) {
    fs::create_directories(data());
    std::ofstream(data() / "embed.json") << "garbage";
    std::ofstream(data() / "chat.json") << R"({"url":"http://127.0.0.1:9","pid":1})";
    std::ofstream(data() / "other.json") << "garbage";
    startup::clean_server_records(data());
    EXPECT_FALSE(fs::exists(data() / "embed.json"));
    EXPECT_FALSE(fs::exists(data() / "chat.json"));
    EXPECT_TRUE(fs::exists(data() / "other.json"));
}

// A record's name that holds no record file is cleared like a record that does not parse: the
// name itself, never what a link there points to, and a folder only when it is empty.
TEST_F(Startup, ServerRecordNamesHoldingNoRecordFileAreCleared) {
    fs::create_directories(data());
    const fs::path elsewhere = home_.path() / "elsewhere.json";
    std::ofstream(elsewhere) << "the user's own file";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool stays;
    };
    const Case cases[] = {
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
        {"an empty folder", [](const fs::path& p) { fs::create_directory(p); }, false},
        {"a folder with something in it",
         [](const fs::path& p) {
             fs::create_directory(p);
             std::ofstream(p / "kept") << "x";
         },
         true},
        {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, false},
        {"a link to another file", [&](const fs::path& p) { fs::create_symlink(elsewhere, p); }, false},
        {"a record too large to be one",
         [](const fs::path& p) {
             std::ofstream(p) << testing_support::padded(R"({"url":"http://127.0.0.1:9","pid":1})",
                                                         embedder::kMaxRecordBytes + 1);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : {"embed.json", "chat.json"}) {
            fs::remove_all(data() / name);
            c.make(data() / name);
        }
        EXPECT_TRUE(testing_support::returns_without_a_writer(std::vector<fs::path>{data() / "embed.json", data() / "chat.json"},
                                                              [&] { startup::clean_server_records(data()); }));
        for (const char* name : {"embed.json", "chat.json"}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(fs::symlink_status(data() / name).type() != fs::file_type::not_found, c.stays);
        }
        EXPECT_EQ(read(elsewhere), "the user's own file");
        EXPECT_TRUE(fs::exists("/dev/zero"));
    }
}

// Settings files that are no regular file within their bound count as unreadable, as a corrupt
// one does: the cloud settings and the sharing rules are the defaults and their files stay as
// they are; the answer-engine settings are rebuilt and saved in the file's place when that can
// be done (a folder there stays, and the rebuilt settings are used all the same).
TEST_F(Startup, SettingsFilesThatAreNoRegularFilesCountAsUnreadable) {
    fs::create_directories(data());
    const std::map<std::string, std::string> large = {
        {"cloud.json", testing_support::padded(R"({"provider":"openai","model":"gpt-x"})", profile::kMaxSettingsBytes + 1)},
        {"sharing.json", testing_support::padded(R"({"confirmBeforeSending":true,"sharedSources":["mail"]})",
                                                 profile::kMaxSettingsBytes + 1)},
        {"ai.json", testing_support::padded(R"({"choice":"local","privateCloudConsent":true})",
                                            profile::kMaxSettingsBytes + 1)},
    };
    for (const auto& c : testing_support::kOddCases) {
        SCOPED_TRACE(c.name);
        std::vector<fs::path> files;
        for (const auto& [name, text] : large) {
            testing_support::make_odd(data() / name, c.kind, text);
            files.push_back(data() / name);
        }
        std::optional<Result<std::unique_ptr<startup::App>>> app;
        startup::SetupOptions options;
        options.embed_fixed_address = "http://127.0.0.1:9";
        EXPECT_TRUE(testing_support::returns_without_a_writer(files, [&] { app.emplace(startup::set_up(options)); }))
            << "set-up waited on a FIFO";
        ASSERT_TRUE(app.has_value() && app->ok()) << (app ? app->error().display() : "");
        const auto& state = *(**app)->state;
        EXPECT_EQ(state.cloud_copy(), cloud::CloudSettings{});
        EXPECT_EQ(state.sharing_copy(), privacy::SharingRules::defaults());
        // Rebuilt: no provider named, no model file, so no choice, and no consent carried over.
        EXPECT_EQ(state.ai_copy(), router::Settings{});
        EXPECT_TRUE((**app)->exit(kHang));

        if (c.kind == testing_support::Odd::Folder) {
            EXPECT_TRUE(fs::is_directory(data() / "ai.json"));
        } else {
            EXPECT_EQ(router::Settings::read(data() / "ai.json"), router::Settings{});
        }
        for (const char* name : {"cloud.json", "sharing.json"}) {
            SCOPED_TRACE(name);
            const auto type = fs::symlink_status(data() / name).type();
            switch (c.kind) {
                case testing_support::Odd::Fifo: EXPECT_EQ(type, fs::file_type::fifo); break;
                case testing_support::Odd::Folder: EXPECT_EQ(type, fs::file_type::directory); break;
                case testing_support::Odd::EndlessLink: EXPECT_EQ(type, fs::file_type::symlink); break;
                case testing_support::Odd::TooLarge: EXPECT_EQ(read(data() / name), large.at(name)); break;
            }
        }
    }
}

TEST_F(Startup, SetUpMakesPrivateFoldersAndExitsWithinItsDeadline) {
    fs::create_directories(data());
    ::chmod(data().c_str(), 0755);
    startup::SetupOptions options;
    options.embed_fixed_address = "http://127.0.0.1:9";
    auto app = startup::set_up(options);
    ASSERT_TRUE(app.ok()) << app.error().display();
    struct stat st{};
    ASSERT_EQ(::stat(data().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::exists(data() / "profile.json"));
    const std::string log = read(home_.path() / "Library/Logs" / home::kBundleId / "quillet.log");
    EXPECT_NE(log.find("database: " + (data() / "vantel.db").string()), std::string::npos);
    // The state holds the extractor set-up started ("extraction_status" reads it).
    ASSERT_TRUE((*app)->state->extractor.has_value());
    EXPECT_EQ((*app)->state->extractor->status(), (*app)->extractor->status());
    EXPECT_TRUE((*app)->exit(kHang));
}

TEST_F(Startup, WhatsAppOverrideWinsOverTheStoredSetting) {
    fs::create_directories(data());
    {
        auto conn = db::open(data() / "vantel.db");
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE(db::set_meta(*conn, "whatsapp_enabled", "0").ok());
    }
    testing_support::ScopedEnv on{"VANTEL_WHATSAPP", "1"};
    startup::SetupOptions options;
    options.embed_fixed_address = "http://127.0.0.1:9";
    auto app = startup::set_up(options);
    ASSERT_TRUE(app.ok()) << app.error().display();
    EXPECT_TRUE(eventually([&] {
        for (const auto& s : (*app)->state->indexer->status().sources)
            if (s.id == "whatsapp" && s.enabled) return true;
        return false;
    }));
    EXPECT_TRUE((*app)->exit(kHang));
}

// The overrides read at set-up, and an embedding server that cannot be had: the store's WhatsApp
// setting "1" stays stored while "true" keeps the source off for this run (its documents kept);
// an empty chat address is used as given; without an embedding server set-up goes on at the
// fixed address after one Error record.
TEST_F(Startup, OverridesAndNoEmbeddingServer) {
    if (embedder::bundled_server()) GTEST_SKIP() << "a shipped server is present in this tree";
    if (embedder::healthy("http://127.0.0.1:8081")) GTEST_SKIP() << "a server already listens on 127.0.0.1:8081";
    fs::create_directories(data());
    {
        auto conn = db::open(data() / "vantel.db");
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE(db::set_meta(*conn, "whatsapp_enabled", "1").ok());
    }
    {
        store_test::RawDb raw(data() / "vantel.db");
        raw.exec("INSERT INTO documents (path, source, title, hash, mtime, size, indexed_at) VALUES "
                 "('whatsapp://chat/1/0', 'whatsapp', 'Ann', 'h', 1, 1, '2026-01-01')");
    }
    testing_support::ScopedEnv no_embed{"VANTEL_EMBED_URL", nullptr};
    testing_support::ScopedEnv chat{"VANTEL_CHAT_URL", ""};
    testing_support::ScopedEnv whatsapp{"VANTEL_WHATSAPP", "true"};
    auto app = startup::set_up(startup::SetupOptions{});
    ASSERT_TRUE(app.ok()) << app.error().display();
    auto& state = *(*app)->state;
    EXPECT_EQ(state.llm->chat_url(), "");
    EXPECT_EQ(state.llm->embed_url(), "http://127.0.0.1:8081");
    // Let the indexer settle: its sources reported and idle.
    EXPECT_TRUE(eventually([&] {
        const auto st = state.indexer->status();
        return !st.sources.empty() && st.state == indexer::IndexState::Idle;
    }));
    for (const auto& src : state.indexer->status().sources) {
        if (src.id == "whatsapp") {
            EXPECT_FALSE(src.enabled);
        }
    }
    EXPECT_TRUE((*app)->exit(kHang));
    {
        store_test::RawDb raw(data() / "vantel.db");
        EXPECT_EQ(raw.text("SELECT value FROM meta WHERE key = 'whatsapp_enabled'"), "1");
        EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM documents WHERE source = 'whatsapp'"), 1);
    }
    // One Error record, naming the embedding server.
    const std::string log = read(home_.path() / "Library/Logs" / home::kBundleId / "quillet.log");
    std::size_t errors = 0;
    std::string error_line;
    for (std::size_t at = 0, end; at < log.size(); at = end + 1) {
        end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(at, end - at);
        if (line.find("[error]") != std::string::npos) {
            ++errors;
            error_line = line;
        }
    }
    EXPECT_EQ(errors, 1u) << log;
    EXPECT_NE(error_line.find("embedding server: "), std::string::npos) << error_line;
}

// A record "embed.json" of a running, healthy server (the fake llama-server as the shipped program
// name) is kept at start and its server used, and left running at exit.
TEST_F(Startup, ALiveEmbeddingServerRecordIsReused) {
    const fs::path program = fs::path(QUILLET_BINARY_DIR) / "fake-llama/llama-server";
    const pid_t server = ::fork();
    if (server == 0) {
        // Gone with the test, whatever happens to it, and off the test runner's output.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(program.c_str(), program.c_str(), "--host", "127.0.0.1", "--port", "0", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The fake on port 0 takes a free port; find it through the process's listening socket.
    std::string url;
    ASSERT_TRUE(eventually([&] {
        url = listening_url(server);
        return !url.empty();
    }));
    fs::create_directories(data());
    const std::string record = embedder::record_json({url, static_cast<std::uint32_t>(server)});
    std::ofstream(data() / "embed.json") << record;
    startup::clean_server_records(data());
    EXPECT_EQ(read(data() / "embed.json"), record);
    testing_support::ScopedEnv no_embed{"VANTEL_EMBED_URL", nullptr};
    startup::SetupOptions options;
    options.embed_fixed_address = "http://127.0.0.1:9";
    auto app = startup::set_up(options);
    ASSERT_TRUE(app.ok()) << app.error().display();
    EXPECT_EQ((*app)->state->llm->embed_url(), url);
    EXPECT_TRUE((*app)->exit(kHang));
    EXPECT_EQ(read(data() / "embed.json"), record);
    EXPECT_TRUE(embedder::healthy(url));
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
}

TEST_F(Startup, BroadcastsCarryTheCommandsPayloads) {
    std::mutex mu;
    std::map<std::string, std::string> last;
    startup::SetupOptions options;
    options.embed_fixed_address = "http://127.0.0.1:9";
    options.sink = std::make_shared<startup::BroadcastSink>([&](std::string_view name, std::string json) {
        std::lock_guard lock(mu);
        last[std::string(name)] = std::move(json);
    });
    auto app = startup::set_up(options);
    ASSERT_TRUE(app.ok()) << app.error().display();
    auto& state = *(*app)->state;
    // The indexer thread reports as it settles; once its reports stop changing, the last one is
    // what "index_status" answers.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        return !last["index-status"].empty() &&
               last["index-status"] == jsonutil::dump(indexer::to_json(state.indexer->status()));
    }));
    state.chat_model->set([](chatmodel::ChatModelStatus& s) { s.error = "first"; });
    state.chat_model->set([](chatmodel::ChatModelStatus& s) { s.error = "second"; });
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(last["chat-model"], jsonutil::dump(chatmodel::to_json(state.chat_model->status())));
        EXPECT_NE(last["chat-model"].find("second"), std::string::npos);
    }
    EXPECT_TRUE((*app)->exit(kHang));
    // Without a window the shell's sink drops what it is given and returns.
    (*shell::broadcast_sink())("index-status", "{}");
}

TEST_F(Startup, ADirectoryInTheStoresPlaceStopsSetUp) {
    fs::create_directories(data() / "vantel.db");
    startup::SetupOptions options;
    options.embed_fixed_address = "http://127.0.0.1:9";
    auto app = startup::set_up(options);
    EXPECT_FALSE(app.ok());
}

TEST_F(Startup, OneCopyPerAccountHoldsTheInstanceLock) {
    auto first = startup::lock_instance(data());
    ASSERT_TRUE(first.ok()) << first.error().display();
    struct stat st {};
    ASSERT_EQ(::stat((data() / startup::kLockFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(data().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A child process started by the holder (a model server) does not keep the lock.
    EXPECT_NE(::fcntl(*first, F_GETFD) & FD_CLOEXEC, 0);

    // Another open of the file, as another process makes it, cannot take it.
    auto second = startup::lock_instance(data());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().display(), "Quillet is already running for this account.");
    EXPECT_FALSE(fs::exists(data() / "vantel.db"));

    // The holder's end frees it.
    ::close(*first);
    auto third = startup::lock_instance(data());
    ASSERT_TRUE(third.ok()) << third.error().display();
    ::close(*third);
}

// The executable under the test's display and a private session bus.
// The program on a session bus of its own: GtkApplication's one-instance rule would otherwise
// hand one test's program over to another's running beside it on the shared bus.
pid_t start_app(const fs::path& home, const std::string& bus) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
        ::setenv("VANTEL_EMBED_URL", "http://127.0.0.1:9", 1);
        ::setenv("VANTEL_CLOUD_ONLY", "1", 1);
        const std::string exe = std::string(QUILLET_BINARY_DIR) + "/quillet";
        ::execlp(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

TEST_F(Startup, TheExecutableEndsCleanlyOnSigtermAndRunsOnce) {
    if (std::getenv("DISPLAY") == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
        GTEST_SKIP() << "needs a display and a session bus (xvfb-run, dbus-run-session)";
    const std::string own_bus = testing_support::start_private_bus();
    const pid_t first = start_app(home_.path(), own_bus);
    // However the test ends, the first program does not outlive it (ctest would wait on it).
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (::waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reaper{first};
    const fs::path log = home_.path() / "Library/Logs" / home::kBundleId / "quillet.log";
    ASSERT_TRUE(eventually([&] { return read(log).find("database: ") != std::string::npos; })) << read(log);
    // A second start hands over to the first and ends.
    EXPECT_EQ(wait_for(start_app(home_.path(), own_bus), kHang), 0);
    EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0);  // the first runs on
    ::kill(first, SIGTERM);
    EXPECT_EQ(wait_for(first, kHang), 0);
    // The exit's own bound, on the program's own measure of it.
    const auto exit = testing_support::last_exit(read(log));
    ASSERT_TRUE(exit.has_value()) << read(log);
    EXPECT_LE(exit->took_ms, exit->limit_ms + testing_support::kExitSlack.count());
    auto conn = db::open(data() / "vantel.db");
    ASSERT_TRUE(conn.ok());
}

// A second copy on another session bus (another login of the same account, a second desktop
// session) with the same home says that one runs, and ends without opening the store; the MCP
// server, which only reads, still runs beside the application.
TEST_F(Startup, ASecondCopyOnAnotherBusSaysSoAndLeavesTheStoreAlone) {
    if (std::getenv("DISPLAY") == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
        GTEST_SKIP() << "needs a display and a session bus (xvfb-run, dbus-run-session)";
    const pid_t first = start_app(home_.path(), testing_support::start_private_bus());
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reap_first{first};
    const fs::path log = home_.path() / "Library/Logs" / home::kBundleId / "quillet.log";
    ASSERT_TRUE(eventually([&] { return read(log).find("database: ") != std::string::npos; })) << read(log);

    const std::string bus = testing_support::start_private_bus();
    const fs::path err = home_.path() / "second-stderr.txt";
    const pid_t second = ::fork();
    if (second == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) ::dup2(fd, 2);
        ::setenv("HOME", home_.path().c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
        ::setenv("VANTEL_EMBED_URL", "http://127.0.0.1:9", 1);
        ::setenv("VANTEL_CLOUD_ONLY", "1", 1);
        const std::string exe = std::string(QUILLET_BINARY_DIR) + "/quillet";
        ::execlp(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    Reaper reap_second{second};
    ASSERT_TRUE(eventually([&] {
        return read(err).find("Quillet is already running for this account.\n") != std::string::npos;
    })) << read(err);
    // It waits in its dialog: nothing of the store is open in it, and it never reached set-up
    // (which names the store in the log).
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(second) + "/fd", ec)) {
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        EXPECT_EQ(target.find("vantel.db"), std::string::npos) << target;
    }
    const std::string text = read(log);
    std::size_t set_ups = 0;
    for (auto at = text.find("database: "); at != std::string::npos; at = text.find("database: ", at + 1)) ++set_ups;
    EXPECT_EQ(set_ups, 1u);
    ::kill(second, SIGKILL);
    ::waitpid(second, nullptr, 0);
    reap_second.pid = 0;
    EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0);  // the first runs on

    // The MCP server takes no lock: it answers while the application holds it.
    const fs::path mcp_out = home_.path() / "mcp-out.txt";
    const fs::path mcp_in = home_.path() / "mcp-in.txt";
    std::ofstream(mcp_in) << R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
                          << "\n";
    const pid_t mcp = ::fork();
    if (mcp == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int in = ::open(mcp_in.c_str(), O_RDONLY);
        const int out = ::open(mcp_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in >= 0) ::dup2(in, 0);
        if (out >= 0) ::dup2(out, 1);
        ::setenv("HOME", home_.path().c_str(), 1);
        ::setenv("VANTEL_EMBED_URL", "http://127.0.0.1:9", 1);
        const std::string exe = std::string(QUILLET_BINARY_DIR) + "/quillet";
        ::execlp(exe.c_str(), exe.c_str(), "--mcp", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    EXPECT_EQ(wait_for(mcp, kHang), 0);
    EXPECT_NE(read(mcp_out).find(R"("id":1)"), std::string::npos) << read(mcp_out);

    ::kill(first, SIGTERM);
    EXPECT_EQ(wait_for(first, kHang), 0);
    reap_first.pid = 0;
}

}  // namespace
