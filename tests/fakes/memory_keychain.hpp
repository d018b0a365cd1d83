// An in-memory key store that answers as the system's does (a duplicate `add`, a missing item)
// and can be told to fail any call, as a locked or absent keyring fails.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/keychain.hpp"

namespace fakes {

class MemoryKeyStore final : public keychain::KeyStore {
public:
    enum class Op { Add, Update, Copy, Remove };

    keychain::Reply add(const keychain::Item& item, std::string_view secret) override;
    keychain::Reply update(const keychain::Item& item, std::string_view secret) override;
    keychain::Reply copy(const keychain::Item& item) override;
    keychain::Reply remove(const keychain::Item& item) override;

    // Every later call of `op` answers `code` with `message` (without touching the items) until
    // `clear_failure`.
    void fail(Op op, keychain::Code code, std::string message);
    void clear_failure(Op op);

    // Puts an item in place (or replaces its bytes) without counting as a call.
    void put(const keychain::Item& item, std::string secret);
    // The item's bytes; nothing when there is no such item.
    std::optional<std::string> get(const keychain::Item& item) const;
    // How many times `op` was called.
    int calls(Op op) const;

private:
    using Key = std::pair<std::string, std::string>;
    std::optional<keychain::Reply> injected_locked(Op op);

    mutable std::mutex mu_;
    std::map<Key, std::string> items_;
    std::map<Op, keychain::Reply> failures_;
    std::map<Op, int> calls_;
};

}  // namespace fakes
