/*
 * Keeps secrets in a map keyed by the (service, account) pair behind one mutex and answers the
 * four store calls as the system store does: a duplicate `add` gets its own reply, and an
 * `update`, `copy` or `remove` of a missing item gets the not-found reply. Each store call first
 * counts itself and checks for an injected failure. A failure set by `fail` answers every later
 * call of that kind, leaving the items untouched, until `clear_failure`. `put` and `get` reach the
 * items directly, neither counted nor subject to failures, so a test can seed and inspect state
 * around the calls under test.
 */
#include "fakes/memory_keychain.hpp"

namespace fakes {
namespace {

keychain::Reply reply(keychain::Code code, std::string message) {
    keychain::Reply r;
    r.code = code;
    r.message = std::move(message);
    return r;
}

keychain::Reply not_found() { return reply(keychain::Code::NotFound, "The specified item could not be found."); }

}  // namespace

// The caller must already hold `mu_`. The call is counted before the failure check, so a failed
// call still shows in `calls`. The stored reply is copied out rather than removed, so the failure
// keeps answering later calls.
std::optional<keychain::Reply> MemoryKeyStore::injected_locked(Op op) {
    ++calls_[op];
    const auto it = failures_.find(op);
    if (it == failures_.end()) return std::nullopt;
    return it->second;
}

keychain::Reply MemoryKeyStore::add(const keychain::Item& item, std::string_view secret) {
    std::lock_guard lock(mu_);
    if (auto f = injected_locked(Op::Add)) return *f;
    const Key key{item.service, item.account};
    // An existing pair is refused without touching its bytes; only `update` or `put` replace them.
    if (items_.count(key)) return reply(keychain::Code::DuplicateItem, "The specified item already exists.");
    items_[key] = std::string(secret);
    return {};
}

keychain::Reply MemoryKeyStore::update(const keychain::Item& item, std::string_view secret) {
    std::lock_guard lock(mu_);
    if (auto f = injected_locked(Op::Update)) return *f;
    const auto it = items_.find(Key{item.service, item.account});
    if (it == items_.end()) return not_found();
    it->second = std::string(secret);
    return {};
}

keychain::Reply MemoryKeyStore::copy(const keychain::Item& item) {
    std::lock_guard lock(mu_);
    if (auto f = injected_locked(Op::Copy)) return *f;
    const auto it = items_.find(Key{item.service, item.account});
    if (it == items_.end()) return not_found();
    // The secret travels in `data`; the other fields keep their default-constructed values.
    keychain::Reply r;
    r.data = it->second;
    return r;
}

keychain::Reply MemoryKeyStore::remove(const keychain::Item& item) {
    std::lock_guard lock(mu_);
    if (auto f = injected_locked(Op::Remove)) return *f;
    // `erase` on a map reports how many keys it removed, 0 or 1, so 0 means the pair was never
    // stored.
    if (items_.erase(Key{item.service, item.account}) == 0) return not_found();
    return {};
}

void MemoryKeyStore::fail(Op op, keychain::Code code, std::string message) {
    std::lock_guard lock(mu_);
    failures_[op] = reply(code, std::move(message));
}

void MemoryKeyStore::clear_failure(Op op) {
    std::lock_guard lock(mu_);
    failures_.erase(op);
}

void MemoryKeyStore::put(const keychain::Item& item, std::string secret) {
    std::lock_guard lock(mu_);
    items_[Key{item.service, item.account}] = std::move(secret);
}

std::optional<std::string> MemoryKeyStore::get(const keychain::Item& item) const {
    std::lock_guard lock(mu_);
    const auto it = items_.find(Key{item.service, item.account});
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

int MemoryKeyStore::calls(Op op) const {
    std::lock_guard lock(mu_);
    const auto it = calls_.find(op);
    // An op never called has no entry in `calls_`, so this answers 0 instead of inserting one,
    // which keeps the method const.
    return it == calls_.end() ? 0 : it->second;
}

}  // namespace fakes
