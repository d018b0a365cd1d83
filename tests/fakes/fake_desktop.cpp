/*
 * Implements the desktop by logging each call into `calls_` and then answering from state the test
 * sets, all under one mutex. A script run takes its reply from the queue first, then from the
 * handler, then from the default reply. Copy and both open calls fail with whatever failure is set
 * at the time. A held call is parked inside `record` on the condition variable until `release`,
 * while `wait_until_held` lets the test learn that it is parked.
 */
#include "fakes/fake_desktop.hpp"

#include <cerrno>
#include <utility>

namespace fakes {

void FakeDesktop::record(Call c) {
    std::unique_lock lock(mu_);
    // The hold is one-shot: it matches only the first call of that kind, and it is cleared before
    // parking, so later calls pass straight through.
    const bool hold = hold_kind_ && *hold_kind_ == c.kind;
    calls_.push_back(std::move(c));
    if (!hold) return;
    hold_kind_.reset();
    holding_ = true;
    // Cleared here so that a `release()` made before this hold cannot free it at once.
    released_ = false;
    cv_.notify_all();
    // The wait gives up `mu_`, so other calls, the test's setters and `release` can all run while
    // this call is parked.
    cv_.wait(lock, [&] { return released_; });
    holding_ = false;
}

Result<process::Output> FakeDesktop::run(const std::string& script, const std::vector<std::string>& args,
                                         std::chrono::milliseconds time_limit) {
    // Logged and possibly held before a reply is taken, so the test can still queue or change the
    // reply while the call is held.
    record({.kind = Kind::Script, .script = script, .args = args, .time_limit = time_limit});
    Reply r;
    {
        std::unique_lock lock(mu_);
        if (!replies_.empty()) {
            r = std::move(replies_.front());
            replies_.pop_front();
        } else if (handler_) {
            // The handler is copied and the lock is dropped before it runs, so a handler may call
            // back into this fake without deadlocking.
            auto h = handler_;
            lock.unlock();
            r = h(script, args);
        } else {
            r = default_reply_;
        }
    }
    // Mimics a missing osascript binary: an Io failure with ENOENT, and no output at all.
    if (r.start_failure) {
        return error::IoFailure{std::error_code(ENOENT, std::generic_category()),
                                "osascript: No such file or directory"};
    }
    process::Output out;
    out.status.code = r.status;
    out.out = r.out;
    out.err = r.err;
    return out;
}

Status FakeDesktop::copy(const std::string& text) {
    // Logged before the failure check, so a failing copy is still recorded.
    record({.kind = Kind::Copy, .text = text});
    std::lock_guard lock(mu_);
    if (copy_failure_) return *copy_failure_;
    return {};
}

Status FakeDesktop::open(const std::string& target) {
    record({.kind = Kind::Open, .target = target});
    std::lock_guard lock(mu_);
    if (open_failure_) return *open_failure_;
    return {};
}

Status FakeDesktop::open_app(const std::string& app, const std::optional<std::filesystem::path>& file) {
    // Shares `open_failure_` with `open`, so `fail_open` affects both.
    record({.kind = Kind::OpenApp, .app = app, .file = file});
    std::lock_guard lock(mu_);
    if (open_failure_) return *open_failure_;
    return {};
}

void FakeDesktop::push_reply(Reply r) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(r));
}

void FakeDesktop::set_handler(ScriptHandler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
}

void FakeDesktop::set_default_reply(Reply r) {
    std::lock_guard lock(mu_);
    default_reply_ = std::move(r);
}

void FakeDesktop::fail_copy(std::optional<error::Error> e) {
    std::lock_guard lock(mu_);
    copy_failure_ = std::move(e);
}

void FakeDesktop::fail_open(std::optional<error::Error> e) {
    std::lock_guard lock(mu_);
    open_failure_ = std::move(e);
}

void FakeDesktop::hold_next(Kind kind) {
    std::lock_guard lock(mu_);
    hold_kind_ = kind;
}

void FakeDesktop::wait_until_held() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return holding_; });
}

void FakeDesktop::release() {
    std::lock_guard lock(mu_);
    // `released_` stays true until the next hold resets it.
    released_ = true;
    cv_.notify_all();
}

std::vector<FakeDesktop::Call> FakeDesktop::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

std::vector<FakeDesktop::Call> FakeDesktop::calls_of(Kind kind) const {
    std::lock_guard lock(mu_);
    std::vector<Call> out;
    for (const auto& c : calls_) {
        if (c.kind == kind) out.push_back(c);
    }
    return out;
}

}  // namespace fakes
