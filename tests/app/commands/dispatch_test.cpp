// The dispatcher's command threads under a flood of commands that stall: the threads stay
// within the pool's bound, the flood takes no more than its share of them so a fast command of
// another kind is still answered, every invocation is answered once the stall ends, and the
// threads beyond the idle floor end when the work runs out.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands.hpp"
#include "fakes/fake_desktop.hpp"
#include "platform/desktop.hpp"
#include "support/command_driver.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::CommandDriver;
using testing_support::CommandReply;
using testing_support::kHang;

// The command threads of every dispatcher in the process, by their name.
std::size_t command_threads() {
    std::size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "quillet-cmd") ++n;
    }
    return n;
}

// Every script run of the desktop waits here until the test opens the gate.
class Gate {
public:
    fakes::FakeDesktop::Reply stall() {
        std::unique_lock lock(mu_);
        ++entered_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
        return {0, "reminder-id", "", false};
    }
    bool wait_entered(int n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, kHang, [&] { return entered_ >= n; });
    }
    int entered() {
        std::lock_guard lock(mu_);
        return entered_;
    }
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int entered_ = 0;
    bool open_ = false;
};

std::shared_future<CommandReply> send(commands::Dispatcher& d, std::string_view name, std::string_view payload) {
    auto promise = std::make_shared<std::promise<CommandReply>>();
    std::shared_future<CommandReply> reply = promise->get_future().share();
    d.dispatch(
        name, payload, [](const nlohmann::json&) { return std::optional<commands::EventSender>(); },
        [promise](bool ok, std::string text) { promise->set_value(CommandReply{ok, std::move(text), false}); });
    return reply;
}

class Dispatch : public ::testing::Test {
protected:
    testing_support::TempDir home_;
    testing_support::ScopedEnv home_env_{"HOME", home_.path().string()};
    CommandDriver driver_;
};

TEST_F(Dispatch, AFloodOfStalledCommandsWaitsInTheQueueAndItsThreadsEndAfter) {
    fakes::FakeDesktop desktop;
    desktop::ScopedOverride use_desktop{desktop};
    Gate gate;
    desktop.set_handler([&](const std::string&, const std::vector<std::string>&) { return gate.stall(); });

    const commands::DispatchLimits limits{.max_threads = 6, .per_command = 2, .idle_threads = 1, .idle_end = 20ms};
    commands::Dispatcher dispatcher(driver_.state(), limits);
    const std::size_t before = command_threads();

    std::vector<std::shared_future<CommandReply>> flood;
    for (int i = 0; i < 300; ++i) flood.push_back(send(dispatcher, "add_reminder", R"({"reminder":{"title":"Call Ana"}})"));
    EXPECT_LE(command_threads(), before + limits.max_threads);
    ASSERT_TRUE(gate.wait_entered(2));

    // The flood holds its share of the threads; a command of another kind runs beside it.
    const auto fast = send(dispatcher, "people_list", "{}");
    ASSERT_EQ(fast.wait_for(kHang), std::future_status::ready);
    EXPECT_TRUE(fast.get().ok) << fast.get().text;
    EXPECT_EQ(gate.entered(), 2);
    EXPECT_LE(command_threads(), before + limits.max_threads);

    gate.open();
    for (const auto& reply : flood) {
        ASSERT_EQ(reply.wait_for(kHang), std::future_status::ready);
        EXPECT_EQ(reply.get().text, R"("reminder-id")");
    }
    EXPECT_EQ(gate.entered(), 300);

    // Out of work, the threads beyond the idle floor end.
    const auto guard = std::chrono::steady_clock::now() + kHang;
    while (command_threads() > before + limits.idle_threads && std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(10ms);
    EXPECT_LE(command_threads(), before + limits.idle_threads);

    // What is left still serves.
    const auto again = send(dispatcher, "people_list", "{}");
    ASSERT_EQ(again.wait_for(kHang), std::future_status::ready);
    EXPECT_TRUE(again.get().ok);
}

TEST_F(Dispatch, ProfileCommandsRunOneAtATimeInTheOrderTheyCame) {
    // The page saves its preferences a moment after each change; saves sent back to back must
    // leave the last one, however many threads the pool has free.
    commands::Dispatcher dispatcher(driver_.state(), commands::DispatchLimits{.max_threads = 16, .per_command = 8});
    std::vector<std::shared_future<CommandReply>> saves;
    for (int i = 0; i < 40; ++i)
        saves.push_back(send(dispatcher, "prefs_set", nlohmann::json{{"prefs", {{"step", i}}}}.dump()));
    const auto read = send(dispatcher, "profile_get", "{}");
    for (const auto& reply : saves) {
        ASSERT_EQ(reply.wait_for(kHang), std::future_status::ready);
        EXPECT_TRUE(reply.get().ok) << reply.get().text;
    }
    ASSERT_EQ(read.wait_for(kHang), std::future_status::ready);
    ASSERT_TRUE(read.get().ok) << read.get().text;
    const auto profile = nlohmann::json::parse(read.get().text);
    EXPECT_EQ(profile["prefs"]["step"], 39) << read.get().text;
}

}  // namespace
