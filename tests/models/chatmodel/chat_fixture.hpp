// What the chat model's tests share: a temporary data folder, a fixed memory size, a clean
// environment, a runtime, a status recorder and the fake llama-server program.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chatmodel.hpp"
#include "llm.hpp"
#include "platform/machine.hpp"
#include "runtime.hpp"
#include "support/env.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

namespace chat_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::kHang;
using testing_support::ScopedEnv;
using testing_support::unused_address;

// Built from the build folder's path, so the fake server must be built first; SetUp stops each
// test at once when it is absent.
inline const fs::path kFakeServer = fs::path(QUILLET_BINARY_DIR) / "fake-llama" / "llama-server";
// 2^30 = 1,073,741,824 bytes, so memory_ below is 34,359,738,368 bytes.
inline constexpr std::uint64_t kGiB = 1ULL << 30;

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string rather
// than an exception.
inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates the parent folders first, so a test can place a partial file before the models folder
// exists; any earlier content is truncated.
inline void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Splits on newlines with getline, so a trailing newline adds no empty last line; the fake's argv
// file is read this way, one argument per line.
inline std::vector<std::string> read_lines(const fs::path& p) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(p));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Signal 0 only checks the pid; any error other than ESRCH, such as a permission refusal, still
// counts as a live process.
inline bool process_exists(int pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Bytes that no two offsets of which repeat in a short run, so a misplaced piece changes the
// digest.
inline std::string model_bytes(std::size_t n, unsigned seed = 7) {
    std::string s(n, '\0');
    // The seed is folded into the start state, and the +1 keeps seed 0 from giving state 0, which
    // the xorshift steps would never leave.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        // One xorshift step (shifts 13, 17, 5) per byte, keeping the low 8 bits, so the same n and
        // seed always give the same bytes and seeds 99 or 3 give different ones.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xff);
    }
    return s;
}

// Every status the chat model pushed, in order. Held by the callback too, so it outlives any
// late push.
class Recorder {
public:
    // Appends under the lock and wakes every waiter, so each wait_for rechecks the whole history.
    void push(const chatmodel::ChatModelStatus& s) {
        std::lock_guard lock(mu_);
        seen_.push_back(s);
        cv_.notify_all();
    }
    // Returns a copy, so callers can iterate without holding the lock while pushes go on.
    std::vector<chatmodel::ChatModelStatus> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }
    // Waits until a pushed status satisfies `pred`; false after `timeout`.
    bool wait_for(const std::function<bool(const chatmodel::ChatModelStatus&)>& pred,
                  std::chrono::milliseconds timeout = kHang) {
        std::unique_lock lock(mu_);
        // Scans every status seen so far, not just the newest, so a state pushed before the wait
        // began counts and the wait returns at once.
        return cv_.wait_for(lock, timeout, [&] {
            for (const auto& s : seen_) {
                if (pred(s)) return true;
            }
            return false;
        });
    }
    bool wait_state(chatmodel::State state, std::chrono::milliseconds timeout = kHang) {
        return wait_for([state](const auto& s) { return s.state == state; }, timeout);
    }
    // Collapses consecutive repeats: Downloading, Downloading, Verifying gives Downloading,
    // Verifying, while a state that comes back after another appears twice.
    std::vector<chatmodel::State> states() const {
        std::vector<chatmodel::State> out;
        for (const auto& s : seen()) {
            if (out.empty() || out.back() != s.state) out.push_back(s.state);
        }
        return out;
    }

private:
    // Mutable so the const seen() can lock it.
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<chatmodel::ChatModelStatus> seen_;
};

class ChatModelTest : public ::testing::Test {
protected:
    // tmp_ is declared before data_, so the temporary folder exists when data_ is built from it.
    ChatModelTest() : data_(tmp_.path() / "data") {}

    void SetUp() override { ASSERT_TRUE(fs::exists(kFakeServer)) << "build the fake_llama_server target"; }

    // Models are waited on until idle and then stopped in creation order; a timed-out wait still
    // goes on to stop.
    void TearDown() override {
        for (auto& model : models_) {
            wait_idle(*model);
            model->stop();
        }
    }

    // Options that find nothing at the fixed address and start the fake server program, however
    // slowly a loaded machine starts it.
    chatmodel::Options options() {
        chatmodel::Options o;
        o.fixed_address = unused_address();
        o.server_program = kFakeServer;
        o.launch_timeout = kHang;
        return o;
    }

    std::shared_ptr<chatmodel::ChatModel> make(chatmodel::Options o) {
        // The callback holds its own shared_ptr to the Recorder, so a push arriving after the
        // fixture is gone still has a live target.
        auto recorder = recorder_;
        auto model = chatmodel::ChatModel::create(
            data_, client_, [recorder](const chatmodel::ChatModelStatus& s) { recorder->push(s); }, *rt_,
            std::move(o));
        // Kept so TearDown stops every model a test made.
        models_.push_back(model);
        return model;
    }

    // Polls busy() every 5 ms; false once the deadline passes with the model still busy.
    static bool wait_idle(const chatmodel::ChatModel& model, std::chrono::milliseconds timeout = kHang) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (model.busy()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    fs::path models_dir() const { return data_ / "models"; }
    fs::path model_path() const { return models_dir() / std::string(chatmodel::kModelFile); }
    fs::path partial_path() const { return models_dir() / std::string(chatmodel::kPartialFile); }
    // Reads the pid the fake writes to the FAKE_LLAMA_PID_FILE path; std::stoi throws if the file
    // is missing or empty.
    int fake_pid() const { return std::stoi(read_file(tmp_.path() / "fake.pid")); }

    testing_support::TempDir tmp_;
    fs::path data_;
    // A large machine unless a test says otherwise, whatever this one has.
    machine::ScopedMemory memory_{32 * kGiB};
    ScopedEnv cloud_only_{"VANTEL_CLOUD_ONLY", nullptr};
    ScopedEnv chat_url_{"VANTEL_CHAT_URL", nullptr};
    ScopedEnv fake_mode_{"FAKE_LLAMA_MODE", nullptr};
    // These paths point into tmp_, declared earlier, so each test's fake server writes where
    // fake_pid and the argv checks read.
    ScopedEnv fake_pid_{"FAKE_LLAMA_PID_FILE", (tmp_.path() / "fake.pid").c_str()};
    ScopedEnv fake_argv_{"FAKE_LLAMA_ARGV_FILE", (tmp_.path() / "fake.argv").c_str()};
    // Declared before client_ so it is set when client_ is built; tests compare chat_url() to it
    // to see whether the model moved the client.
    const std::string initial_chat_url_ = "http://127.0.0.1:9";
    std::shared_ptr<llm::LlmClient> client_ =
        std::make_shared<llm::LlmClient>(initial_chat_url_, "http://127.0.0.1:9");
    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
    // Members are destroyed in reverse order, so models_ goes before the runtime, recorder and
    // client it uses.
    std::unique_ptr<runtime::Runtime> rt_ = runtime::Runtime::multi_threaded("chat-test", 2, 2);
    std::vector<std::shared_ptr<chatmodel::ChatModel>> models_;
};

}  // namespace chat_test
