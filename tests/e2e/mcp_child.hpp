// The built program as an MCP server of its own over pipes, in a temporary HOME with a seeded
// store and no embedding server named in its environment, so it finds or starts one as it would
// on a user's machine; and the embedding stand-ins that serve one HOME.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db.hpp"
#include "embedder.hpp"
#include "mcp/seed.hpp"
#include "platform/lease.hpp"
#include "platform/process.hpp"
#include "support/child.hpp"
#include "support/waits.hpp"

namespace mcp_e2e {

namespace fs = std::filesystem;

inline const fs::path kQuillet = fs::path(QUILLET_BINARY_DIR) / "quillet";

inline constexpr const char* kTamsin = "Note: Flights (path: /notes/Trip.md)\nTamsin flies back on Friday from Lisbon.";

inline fs::path data_dir_of(const fs::path& home) {
    return home / "Library" / "Application Support" / "app.quillet.Quillet";
}

inline void seed_home(const fs::path& home) {
    fs::create_directories(data_dir_of(home));
    auto conn = db::open(data_dir_of(home) / "vantel.db");
    ASSERT_TRUE(conn.ok()) << conn.error().display();
    mcp_test::seed(*conn);
}

// One line from `fd`, without its "\n"; nothing when the stream ends first or nothing comes
// within the hang guard.
inline std::optional<std::string> read_line(int fd, std::string& pending) {
    for (;;) {
        if (auto nl = pending.find('\n'); nl != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return line;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(testing_support::kHang.count()) * testing_support::kSanitizerSlowdown) <= 0)
            return std::nullopt;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        pending.append(buf, static_cast<std::size_t>(n));
    }
}

// Whether `pid` runs; a zombie that nobody reaped counts as ended.
inline bool alive(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    if (stat.empty()) return false;
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// Waits for `pid` to end, with a guard only a hang reaches: the stand-in ends when it sees its last
// user go, not at a time.
inline bool ends(std::uint32_t pid) {
    const auto guard = std::chrono::steady_clock::now() + testing_support::kHang * testing_support::kSanitizerSlowdown;
    while (alive(pid) && std::chrono::steady_clock::now() < guard) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !alive(pid);
}

// The program `pid` runs, by its file's name.
inline std::string program_of(std::uint32_t pid) {
    std::error_code ec;
    std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
    if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
    return exe;
}

// The running stand-ins that serve the programs of `home`: those watching its data folder's
// lease file, whether recorded or not.
inline std::vector<std::uint32_t> standins_of(const fs::path& home) {
    const std::string watch =
        std::string(lease::kWatchEnv) + "=" + (data_dir_of(home) / embedder::kLeaseFile).string();
    std::vector<std::uint32_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (program_of(static_cast<std::uint32_t>(std::stoul(name))) != embedder::kStandinProgram) continue;
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        const std::string env((std::istreambuf_iterator<char>(in)), {});
        std::size_t at = 0;
        for (std::size_t end; at < env.size(); at = end + 1) {
            end = env.find('\0', at);
            if (end == std::string::npos) end = env.size();
            if (env.compare(at, end - at, watch) == 0) break;
        }
        const auto pid = static_cast<std::uint32_t>(std::stoul(name));
        if (at < env.size() && alive(pid)) found.push_back(pid);
    }
    return found;
}

// Ends the stand-ins of `home` that outlived the test's programs; the test has failed already.
inline void kill_standins_of(const fs::path& home) {
    for (auto pid : standins_of(home)) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// One `quillet --mcp` with `home` as its HOME and standard error appended to `err_file`. Killed
// and reaped when the test lets go of it.
class McpChild {
public:
    McpChild(const fs::path& home, const fs::path& err_file) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        const std::string home_var = "HOME=" + home.string();
        char* const argv[] = {const_cast<char*>(kQuillet.c_str()), const_cast<char*>("--mcp"), nullptr};
        char* const envp[] = {const_cast<char*>(home_var.c_str()), const_cast<char*>("TZ=UTC"), nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err, 2);
            ::execve(kQuillet.c_str(), argv, envp);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
        process::ignore_sigpipe();
    }
    ~McpChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (in_ >= 0) ::close(in_);
        if (out_ >= 0) ::close(out_);
    }
    McpChild(const McpChild&) = delete;
    McpChild& operator=(const McpChild&) = delete;

    bool started() const { return pid_ > 0; }

    // Whether it answers a ping: it has started and reads its input.
    bool ready() {
        const std::string ping = "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"ping\"}\n";
        if (::write(in_, ping.data(), ping.size()) != static_cast<ssize_t>(ping.size())) return false;
        return read_line(out_, pending_).has_value();
    }

    // Sends a search; `reply` reads its answer.
    bool send_search(const std::string& query) {
        const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)"
                                    R"("search_personal_context","arguments":{"query":")" +
                                    query + "\"}}}\n";
        return ::write(in_, request.data(), request.size()) == static_cast<ssize_t>(request.size());
    }

    // The search's reply text, or a description of what went wrong instead.
    std::string reply() {
        const auto line = read_line(out_, pending_);
        if (!line) return "no reply";
        auto reply = nlohmann::json::parse(*line, nullptr, false);
        if (reply.is_discarded() || !reply.contains("result") || !reply["result"].contains("content")) return *line;
        if (reply["result"].contains("isError"))
            return "error: " + reply["result"]["content"][0]["text"].get<std::string>();
        return reply["result"]["content"][0]["text"];
    }

    std::string search(const std::string& query) { return send_search(query) ? reply() : "not sent"; }

    // Ends the input, as a client that is done does; the exit status (-1: it did not end).
    int finish() {
        ::close(in_);
        in_ = -1;
        const int status = testing_support::wait_for(pid_, testing_support::kHang);
        pid_ = -1;
        return status;
    }

    // Ends the program as a crash would: no clean-up of any kind.
    void crash() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
};

}  // namespace mcp_e2e
