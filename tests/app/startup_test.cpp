// Start-up and exit: the older build's folders moved, stale server records deleted, set-up's
// stops and private folders, and the executable ended by a signal or started a second time.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <map>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "chatmodel.hpp"
#include "db.hpp"
#include "jsonutil.hpp"
#include "run.hpp"
#include "home.hpp"
#include "startup.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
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
    EXPECT_TRUE((*app)->exit(5s));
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
    bool enabled = false;
    for (int i = 0; i < 500 && !enabled; ++i) {
        for (const auto& s : (*app)->state->indexer->status().sources)
            if (s.id == "whatsapp" && s.enabled) enabled = true;
        if (!enabled) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(enabled);
    EXPECT_TRUE((*app)->exit(5s));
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
    std::string seen;
    for (int i = 0; i < 200; ++i) {
        std::this_thread::sleep_for(20ms);
        std::lock_guard lock(mu);
        if (!last["index-status"].empty() && last["index-status"] == jsonutil::dump(indexer::to_json(state.indexer->status()))) {
            seen = last["index-status"];
            break;
        }
    }
    EXPECT_FALSE(seen.empty());
    state.chat_model->set([](chatmodel::ChatModelStatus& s) { s.error = "first"; });
    state.chat_model->set([](chatmodel::ChatModelStatus& s) { s.error = "second"; });
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(last["chat-model"], jsonutil::dump(chatmodel::to_json(state.chat_model->status())));
        EXPECT_NE(last["chat-model"].find("second"), std::string::npos);
    }
    EXPECT_TRUE((*app)->exit(5s));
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

// The executable under the test's display and a private session bus.
pid_t start_app(const fs::path& home) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("VANTEL_EMBED_URL", "http://127.0.0.1:9", 1);
        ::setenv("VANTEL_CLOUD_ONLY", "1", 1);
        const std::string exe = std::string(QUILLET_BINARY_DIR) + "/quillet";
        ::execlp(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

int wait_for(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

TEST_F(Startup, TheExecutableEndsCleanlyOnSigtermAndRunsOnce) {
    if (std::getenv("DISPLAY") == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
        GTEST_SKIP() << "needs a display and a session bus (xvfb-run, dbus-run-session)";
    const pid_t first = start_app(home_.path());
    const fs::path log = home_.path() / "Library/Logs" / home::kBundleId / "quillet.log";
    for (int i = 0; i < 500 && read(log).find("database: ") == std::string::npos; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_NE(read(log).find("database: "), std::string::npos);
    // A second start hands over to the first and ends.
    EXPECT_EQ(wait_for(start_app(home_.path()), 10s), 0);
    EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0);  // the first runs on
    ::kill(first, SIGTERM);
    EXPECT_EQ(wait_for(first, 10s), 0);
    auto conn = db::open(data() / "vantel.db");
    ASSERT_TRUE(conn.ok());
}

}  // namespace
