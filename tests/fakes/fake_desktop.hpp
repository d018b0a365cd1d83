// A desktop that records every call in order and answers with scripted replies: a script's
// status, output and error, a start failure, a clipboard or opener failure, and a call held until
// the test releases it. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.hpp"

namespace fakes {

class FakeDesktop final : public desktop::Desktop {
public:
    enum class Kind { Script, Copy, Open, OpenApp };

    // One recorded call; only the fields of its kind are filled.
    struct Call {
        Kind kind = Kind::Script;
        std::string script;                          // Script
        std::vector<std::string> args;               // Script
        std::chrono::milliseconds time_limit{0};     // Script
        std::string text;                            // Copy
        std::string target;                          // Open
        std::string app;                             // OpenApp
        std::optional<std::filesystem::path> file;   // OpenApp
    };

    // How a script run ends: as osascript would (a status, its output and error), or, with
    // `start_failure` set, not started at all (an `Io` failure, as a missing program gives).
    struct Reply {
        int status = 0;
        std::string out;
        std::string err;
        bool start_failure = false;
    };
    using ScriptHandler = std::function<Reply(const std::string& script, const std::vector<std::string>& args)>;

    Result<process::Output> run(const std::string& script, const std::vector<std::string>& args,
                                std::chrono::milliseconds time_limit) override;
    Status copy(const std::string& text) override;
    Status open(const std::string& target) override;
    Status open_app(const std::string& app, const std::optional<std::filesystem::path>& file) override;

    // Script replies are taken from the queue first, in order; then from the handler; then the
    // default (status 0, no output).
    void push_reply(Reply r);
    void set_handler(ScriptHandler h);
    void set_default_reply(Reply r);

    // Every later call of that kind fails with `e` (recorded all the same) until cleared.
    void fail_copy(std::optional<error::Error> e);
    void fail_open(std::optional<error::Error> e);

    // The next call of `kind` is recorded and then held until `release`.
    void hold_next(Kind kind);
    // Blocks until a call is being held.
    void wait_until_held();
    void release();

    std::vector<Call> calls() const;
    std::vector<Call> calls_of(Kind kind) const;

private:
    // Records `c` and, when it is the held kind, blocks until released. Called without the lock.
    void record(Call c);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Call> calls_;
    std::deque<Reply> replies_;
    ScriptHandler handler_;
    Reply default_reply_;
    std::optional<error::Error> copy_failure_;
    std::optional<error::Error> open_failure_;
    std::optional<Kind> hold_kind_;
    bool holding_ = false;
    bool released_ = false;
};

}  // namespace fakes
