// Finding a chat server at start, launching the local one, and stopping what this run started.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chat_fixture.hpp"
#include "embedder.hpp"
#include "fakes/fake_llama.hpp"

namespace {

using namespace chat_test;
using chatmodel::State;
using ::testing::MatchesRegex;

using StartUp = ChatModelTest;

// The environment address wins even though nothing listens there: the fixed server, which would
// answer, is never asked for /health.
TEST_F(StartUp, EnvironmentAddressIsUsedEvenWhenNothingAnswers) {
    ScopedEnv env("VANTEL_CHAT_URL", unused_address().c_str());
    fakes::FakeLlama fixed;  // would win the next step
    write_file(model_path(), "GGUF");
    auto o = options();
    o.fixed_address = fixed.url();
    auto model = make(o);
    model->start_up();

    const auto s = model->status();
    EXPECT_EQ(s.state, State::Ready);
    EXPECT_TRUE(s.external);
    EXPECT_EQ(client_->chat_url(), initial_chat_url_);  // the set-up already gave it the address
    EXPECT_EQ(fixed.count("/health"), 0u);
}

// A server answering at the fixed address makes the model external and Ready, with no launch and
// no chat.json record written.
TEST_F(StartUp, ServerOnTheFixedPortIsExternalAndNothingIsLaunched) {
    fakes::FakeLlama fixed;
    write_file(model_path(), "GGUF");
    auto o = options();
    o.fixed_address = fixed.url();
    auto model = make(o);
    model->start_up();

    const auto s = model->status();
    EXPECT_EQ(s.state, State::Ready);
    EXPECT_TRUE(s.external);
    EXPECT_EQ(client_->chat_url(), fixed.url());
    std::this_thread::sleep_for(300ms);  // a launch would have spawned the fake by now
    // Exactly one Ready, with no Missing or Starting before it.
    EXPECT_EQ(recorder_->states(), std::vector<State>{State::Ready});
    EXPECT_FALSE(fs::exists(tmp_.path() / "fake.argv"));
    EXPECT_FALSE(fs::exists(data_ / "chat.json"));
}

// The fake writes fake.argv when started, so deleting it after this earlier launch lets the last
// check catch any second launch.
TEST_F(StartUp, RecordedServerIsReusedAndKeepsRunningAtStop) {
    write_file(model_path(), "GGUF");
    auto earlier = embedder::start(kFakeServer, model_path(), chatmodel::kChatArgs, data_ / "chat.json",
                                   "chat server", kHang);
    ASSERT_TRUE(earlier) << earlier.error().display();
    const int pid = fake_pid();
    fs::remove(tmp_.path() / "fake.argv");

    auto model = make(options());
    model->start_up();
    const auto s = model->status();
    EXPECT_EQ(s.state, State::Ready);
    // Reused from the record, so not external, yet stop leaves it running and keeps its record
    // because this run did not start it.
    EXPECT_FALSE(s.external);
    EXPECT_EQ(client_->chat_url(), earlier->address());

    model->stop();
    EXPECT_TRUE(process_exists(pid));
    EXPECT_TRUE(embedder::healthy(earlier->address()));
    EXPECT_TRUE(fs::exists(data_ / "chat.json"));
    EXPECT_FALSE(fs::exists(tmp_.path() / "fake.argv"));  // no second server
}

// Each case also leaves a record naming an address where nothing answers; with no model file the
// state is Missing and downloaded is the partial file's size, or 0 without one.
TEST_F(StartUp, MissingModelReportsThePartialDownloadAndLaunchesNothing) {
    struct Case {
        const char* name;
        std::optional<std::size_t> partial;
        std::uint64_t downloaded;
    };
    const std::vector<Case> cases = {
        {"partial file of 1,000,000 bytes", 1'000'000, 1'000'000},
        {"no partial file", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's partial file so its size cannot leak into this case.
        fs::remove_all(models_dir());
        if (c.partial) write_file(partial_path(), std::string(*c.partial, 'x'));
        // A stale record names a server that is gone.
        write_file(data_ / "chat.json", embedder::record_json({unused_address(), 1}));
        auto model = make(options());
        model->start_up();
        const auto s = model->status();
        EXPECT_EQ(s.state, State::Missing);
        EXPECT_EQ(s.downloaded, c.downloaded);
        EXPECT_FALSE(s.external);
    }
    // After both cases, a pause long enough for a launch to show; the missing argv file shows
    // neither case launched.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(tmp_.path() / "fake.argv"));
}

TEST_F(StartUp, PresentModelIsLaunchedWithTheChatCommandLine) {
    write_file(model_path(), "GGUF");
    write_file(partial_path(), std::string(10, 'x'));
    auto model = make(options());
    model->start_up();
    ASSERT_TRUE(recorder_->wait_state(State::Ready)) << model->status().error.value_or("");

    EXPECT_EQ(recorder_->states(), (std::vector<State>{State::Missing, State::Starting, State::Ready}));
    // The first status, Missing, already reports the 10-byte partial file even though the model
    // file is present.
    EXPECT_EQ(recorder_->seen().front().downloaded, 10u);
    const std::string address = client_->chat_url();
    ASSERT_THAT(address, MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+"));
    // The port is taken from the client's new address, which must also be the server's last
    // argument.
    const std::string port = address.substr(std::string("http://127.0.0.1:").size());
    // The fake records its arguments without the program name, so the list starts at "-m".
    const std::vector<std::string> expected = {
        "-m",
        model_path().string(),
        "--n-gpu-layers",
        "99",
        "--flash-attn",
        "on",
        "--ctx-size",
        "16384",
        "--cache-type-k",
        "q8_0",
        "--cache-type-v",
        "q8_0",
        "--jinja",
        "--chat-template-kwargs",
        R"({"enable_thinking":false})",
        "--reasoning-budget",
        "512",
        "--host",
        "127.0.0.1",
        "--port",
        port,
    };
    EXPECT_EQ(read_lines(tmp_.path() / "fake.argv"), expected);
    const int pid = fake_pid();
    // The record holds the launched server's address and the pid the fake wrote.
    EXPECT_EQ(read_file(data_ / "chat.json"),
              embedder::record_json({address, static_cast<std::uint32_t>(pid)}));

    // At exit the server this run started is stopped and its record deleted.
    model->stop();
    EXPECT_FALSE(process_exists(pid));
    EXPECT_FALSE(fs::exists(data_ / "chat.json"));
    // A second stop, after the server and record are gone, is allowed; TearDown calls stop again
    // as well.
    model->stop();
}

using Launch = ChatModelTest;

// Every failing case ends Failed with its message, writes no record and leaves the client's
// address as it was.
TEST_F(Launch, FailuresAreReportedAndAFurtherSetUpRetries) {
    write_file(model_path(), "GGUF");
    struct Case {
        const char* name;
        std::optional<fs::path> program;
        const char* mode;
        std::string error;
        // Short only where the wait is the case: a server that exits must be seen exiting, however
        // slowly a loaded machine (or a sanitizer build) starts it.
        std::chrono::milliseconds launch_timeout = kHang;
    };
    // A folder counts as a missing program; only the never-healthy case shortens the timeout, to 1
    // s, which its message names.
    const std::vector<Case> cases = {
        {"no server program", tmp_.path() / "no-such-llama-server", nullptr,
         "The bundled llama-server is missing. Reinstall Quillet."},
        {"server program is a folder", tmp_.path(), nullptr,
         "The bundled llama-server is missing. Reinstall Quillet."},
        {"server exits at once", kFakeServer, "exit", "chat server exited during start-up (exit status 3)"},
        {"server never answers", kFakeServer, "never-healthy", "chat server didn't start within 1 s", 1s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null mode for the first two cases, so the fake runs normally if it is ever started.
        ScopedEnv mode("FAKE_LLAMA_MODE", c.mode);
        auto o = options();
        o.server_program = c.program;
        o.launch_timeout = c.launch_timeout;
        auto model = make(o);
        ASSERT_TRUE(model->set_up());
        ASSERT_TRUE(wait_idle(*model));
        const auto s = model->status();
        EXPECT_EQ(s.state, State::Failed);
        EXPECT_EQ(s.error, c.error);
        EXPECT_FALSE(fs::exists(data_ / "chat.json"));
        EXPECT_EQ(client_->chat_url(), initial_chat_url_);
    }

    // The model file is present, so the retry launches again, and now succeeds.
    auto model = make(options());
    ASSERT_TRUE(model->set_up());
    ASSERT_TRUE(wait_idle(*model));
    EXPECT_EQ(model->status().state, State::Ready);
    EXPECT_FALSE(model->status().error);
    EXPECT_NE(client_->chat_url(), initial_chat_url_);
}

TEST_F(Launch, RelaunchStopsTheOldServerFirstAndKeepsTheNewRecord) {
    write_file(model_path(), "GGUF");
    auto model = make(options());
    ASSERT_TRUE(model->set_up());
    ASSERT_TRUE(wait_idle(*model));
    ASSERT_EQ(model->status().state, State::Ready);
    const int first_pid = fake_pid();
    const std::string first_address = client_->chat_url();

    // A set-up while Ready launches again; the first pid is then gone and the client moved to the
    // new address.
    ASSERT_TRUE(model->set_up());
    ASSERT_TRUE(wait_idle(*model));
    ASSERT_EQ(model->status().state, State::Ready);
    const int second_pid = fake_pid();
    ASSERT_NE(second_pid, first_pid);

    EXPECT_FALSE(process_exists(first_pid));
    EXPECT_TRUE(process_exists(second_pid));
    EXPECT_NE(client_->chat_url(), first_address);
    // The record names the running server, so the next start reuses it.
    EXPECT_EQ(read_file(data_ / "chat.json"),
              embedder::record_json({client_->chat_url(), static_cast<std::uint32_t>(second_pid)}));
    // embedder::recorded reads back the address now in the record.
    EXPECT_EQ(embedder::recorded(data_ / "chat.json"), client_->chat_url());
}

// Both servers share one record path and the second launch overwrote it, so dropping the first
// stops its process but leaves the second's record, and dropping the second deletes it.
TEST_F(Launch, AServerDeletesOnlyItsOwnRecord) {
    write_file(model_path(), "GGUF");
    const fs::path record = data_ / "chat.json";
    auto first = embedder::start(kFakeServer, model_path(), chatmodel::kChatArgs, record, "chat server", kHang);
    ASSERT_TRUE(first) << first.error().display();
    const int first_pid = fake_pid();
    auto second =
        embedder::start(kFakeServer, model_path(), chatmodel::kChatArgs, record, "chat server", kHang);
    ASSERT_TRUE(second) << second.error().display();
    const std::string second_record = read_file(record);

    { auto dropped = std::move(*first); }
    EXPECT_FALSE(process_exists(first_pid));
    EXPECT_EQ(read_file(record), second_record);

    { auto dropped = std::move(*second); }
    EXPECT_FALSE(fs::exists(record));
}

TEST_F(Launch, SetUpWithTheModelPresentSkipsTheDownload) {
    write_file(model_path(), "GGUF");
    auto o = options();
    // Nothing to fetch from, so any download attempt would fail; the states show none began.
    o.source.hub_base = unused_address();  // nothing to fetch from
    auto model = make(o);
    ASSERT_TRUE(model->set_up());
    ASSERT_TRUE(wait_idle(*model));
    EXPECT_EQ(recorder_->states(), (std::vector<State>{State::Starting, State::Ready}));
    EXPECT_FALSE(model->status().external);
}

}  // namespace
