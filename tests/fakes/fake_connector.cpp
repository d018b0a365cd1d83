/*
 * Serves scripted answers from a shared ConnectorScript: the test's setters and the connector's
 * calls all lock the script's one mutex, and every call the connector gets is counted or logged
 * there before it answers. `collect` looks up the content published under the current marker and
 * compares it, group by group, with the content published under `since`. Faults are checked only
 * after a call has been logged, so failed calls still show in the counts.
 */
#include "fakes/fake_connector.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace fakes {

// A second publish under the same marker replaces that marker's content, and the current marker
// becomes `cursor` even if it is lower than before.
void ConnectorScript::publish(std::int64_t cursor, std::vector<connectors::Group> groups) {
    std::lock_guard lock(mu_);
    cursor_ = cursor;
    history_[cursor] = std::move(groups);
}

void ConnectorScript::fail_check(std::optional<std::string> why) {
    std::lock_guard lock(mu_);
    check_error_ = std::move(why);
}

void ConnectorScript::fail_cursor(std::optional<std::string> why) {
    std::lock_guard lock(mu_);
    cursor_error_ = std::move(why);
}

void ConnectorScript::fault_collect(CollectFault fault, std::string why) {
    std::lock_guard lock(mu_);
    fault_ = fault;
    fault_why_ = std::move(why);
}

void ConnectorScript::set_watch(std::optional<connectors::WatchSpec> watch) {
    std::lock_guard lock(mu_);
    watch_ = std::move(watch);
}

int ConnectorScript::checks() const {
    std::lock_guard lock(mu_);
    return checks_;
}

int ConnectorScript::cursors() const {
    std::lock_guard lock(mu_);
    return cursors_;
}

std::vector<std::optional<std::int64_t>> ConnectorScript::collects() const {
    std::lock_guard lock(mu_);
    return collects_;
}

std::vector<std::chrono::steady_clock::time_point> ConnectorScript::collect_times() const {
    std::lock_guard lock(mu_);
    return collect_times_;
}

FakeConnector::FakeConnector(std::string id, std::string name, std::shared_ptr<ConnectorScript> script)
    : id_(std::move(id)), name_(std::move(name)), script_(std::move(script)) {}

std::optional<connectors::WatchSpec> FakeConnector::watch() const {
    std::lock_guard lock(script_->mu_);
    return script_->watch_;
}

Status FakeConnector::check() {
    std::lock_guard lock(script_->mu_);
    ++script_->checks_;
    if (script_->check_error_) return error::Error::other(*script_->check_error_);
    return {};
}

Result<std::int64_t> FakeConnector::cursor() {
    std::lock_guard lock(script_->mu_);
    ++script_->cursors_;
    if (script_->cursor_error_) return error::Error::other(*script_->cursor_error_);
    return script_->cursor_;
}

Result<std::vector<connectors::Group>> FakeConnector::collect(std::optional<std::int64_t> since,
                                                              const people::People&) {
    std::lock_guard lock(script_->mu_);
    auto& s = *script_;
    // Logged before the fault checks, so failing and throwing collections appear in `collects()`
    // and `collect_times()` too.
    s.collects_.push_back(since);
    s.collect_times_.push_back(std::chrono::steady_clock::now());
    if (s.fault_ == ConnectorScript::CollectFault::Fail) return error::Error::other(s.fault_why_);
    if (s.fault_ == ConnectorScript::CollectFault::Throw) throw std::runtime_error(s.fault_why_);

    // With nothing published under the current marker (for instance before any publish, when the
    // marker is 0), the answer is an empty list, not an error.
    const auto now = s.history_.find(s.cursor_);
    if (now == s.history_.end()) return std::vector<connectors::Group>{};
    const auto before = since ? s.history_.find(*since) : s.history_.end();
    // An unknown `since` is treated like a full collection and gets the whole current content.
    if (!since || before == s.history_.end()) return now->second;

    std::vector<connectors::Group> changed;
    for (const auto& group : now->second) {
        const auto& old = before->second;
        // A group counts as unchanged only if an equal group exists under `since`; for example,
        // with {A,B} published at 1 and {A,B'} at 2, collect(1) gives {B'}.
        const auto same = std::find(old.begin(), old.end(), group);
        if (same == old.end()) changed.push_back(group);
    }
    return changed;
}

}  // namespace fakes
