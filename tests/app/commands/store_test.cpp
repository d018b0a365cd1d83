// Store work of the commands: steps run one after another under the store's mutex, commands
// without store work answer meanwhile, steps waiting for the store never take the blocking
// threads other work needs, and a failed or dropped step is answered without spoiling the next.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands.hpp"
#include "db.hpp"
#include "db/sql.hpp"
#include "support/command_driver.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::CommandDriver;
using testing_support::CommandReply;

CommandDriver::Options few_threads() {
    CommandDriver::Options o;
    o.blocking_threads = 2;
    return o;
}

class Store : public ::testing::Test {
protected:
    testing_support::TempDir home_;
    testing_support::ScopedEnv home_env_{"HOME", home_.path().string()};
    testing_support::ScopedEnv tool_{"VANTEL_CLAUDE_BIN", "/nonexistent/claude"};
    CommandDriver driver_{few_threads()};
};

TEST_F(Store, StepsRunOneAfterAnotherWhileOtherCommandsAnswer) {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> entered{0};
    std::mutex gate;
    std::unique_lock closed(gate);
    auto slow_step = [&](db::Connection&) -> Result<int> {
        const int now = ++inside;
        most = std::max(most.load(), now);
        ++entered;
        { std::lock_guard wait(gate); }
        --inside;
        return 1;
    };
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i) {
        callers.emplace_back([&] {
            auto r = commands::with_reader<int>(driver_.state(), slow_step);
            EXPECT_TRUE(r);
        });
    }
    while (entered.load() == 0) std::this_thread::sleep_for(1ms);
    // A store step is held inside; a command without store work still answers.
    const CommandReply status = driver_.call("cloud_status");
    ASSERT_FALSE(status.timed_out);
    EXPECT_TRUE(status.ok);
    EXPECT_EQ(entered.load(), 1) << "the second step waited for the first";
    closed.unlock();
    for (auto& t : callers) t.join();
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(entered.load(), 2);
}

TEST_F(Store, StepsWaitingForTheStoreLeaveTheBlockingThreadsFree) {
    std::unique_lock hold(driver_.state().store->mu);
    std::vector<std::shared_future<CommandReply>> queued;
    for (int i = 0; i < 6; ++i) queued.push_back(driver_.send("list_chats"));
    // More store commands than blocking threads wait for the store; blocking work still runs.
    auto blocking = driver_.runtime().spawn_blocking([] { return 7; });
    ASSERT_EQ(blocking.wait_for(testing_support::kHang), std::future_status::ready);
    EXPECT_EQ(blocking.get(), 7);
    const CommandReply status = driver_.call("cloud_status");
    ASSERT_FALSE(status.timed_out);
    EXPECT_EQ(status.text,
              R"({"provider":null,"label":null,"model":null,"models":[],"keyHint":null,"claudeCodeInstalled":false})");
    hold.unlock();
    for (auto& q : queued) {
        const CommandReply r = CommandDriver::wait(q);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.text, "[]");
    }
}

TEST_F(Store, AThrowingStepFailsItsCallerAndLeavesNoTransactionOpen) {
    std::string caught;
    std::thread caller([&] {
        try {
            (void)commands::with_reader<int>(driver_.state(), [](db::Connection& conn) -> Result<int> {
                QL_TRY(db::detail::exec(conn, "BEGIN"));
                QL_TRY(db::set_meta(conn, "half_done", "1"));
                throw std::runtime_error("boom");
            });
        } catch (const std::exception& e) {
            caught = e.what();
        }
    });
    caller.join();
    EXPECT_EQ(caught, "boom");
    // The next store command works, and the half-done write was rolled back.
    EXPECT_EQ(driver_.call("list_chats").text, "[]");
    std::optional<std::string> meta = "unread";
    std::thread reader([&] {
        auto got = commands::with_reader<std::optional<std::string>>(
            driver_.state(), [](db::Connection& conn) { return db::get_meta(conn, "half_done"); });
        ASSERT_TRUE(got);
        meta = *got;
    });
    reader.join();
    EXPECT_EQ(meta, std::nullopt);
}

TEST_F(Store, AStepDroppedByAStoppingRuntimeIsAnsweredAsFailed) {
    driver_.runtime().stop();
    const CommandReply r = driver_.call("list_chats");
    ASSERT_FALSE(r.timed_out);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, R"("list_chats failed: the store step was dropped: the runtime is stopping")");
    // Commands without store work still answer.
    EXPECT_EQ(driver_.call("search", R"({"query":" "})").text, "[]");
    EXPECT_EQ(driver_.extra_replies(), 0);
}

}  // namespace
