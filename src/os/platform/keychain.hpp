// The system's store of secrets: generic-password items named by a service and an account,
// behind `keychain::KeyStore` so tests can substitute an in-memory store. On Linux the store is
// the Secret Service (GNOME Keyring, KeePassXC, …) reached over D-Bus through libsecret.
//
// Secrets travel only through these calls: never log a `Reply::data` or a secret argument.
#pragma once

#include <string>
#include <string_view>

namespace keychain {

// How a call ended. The codes are those the callers act on; everything else is `Failed`.
enum class Code {
    Ok,
    DuplicateItem,  // `add` found an item with the same service and account
    NotFound,       // no item with that service and account
    Failed,         // the store refused or did not answer; `Reply::message` says why
};

// One item's name.
struct Item {
    std::string service;
    std::string account;
};

struct Reply {
    Code code = Code::Ok;
    // The store's text for any code other than `Ok`, or "error code {n}" when it has none.
    std::string message;
    // The secret's bytes, after a successful `copy` only.
    std::string data;

    bool ok() const { return code == Code::Ok; }
};

// A store of secrets. Implementations are thread-safe; every call blocks until the store has
// answered (run it on a blocking thread) and never throws.
class KeyStore {
public:
    virtual ~KeyStore() = default;
    // Creates the item with `secret` as its bytes; `DuplicateItem` when it exists already (the
    // item is then left as it was).
    virtual Reply add(const Item& item, std::string_view secret) = 0;
    // Replaces the bytes of an existing item; `NotFound` when there is none.
    virtual Reply update(const Item& item, std::string_view secret) = 0;
    // The item's bytes in `Reply::data`; `NotFound` when there is none.
    virtual Reply copy(const Item& item) = 0;
    // Deletes the item; `NotFound` when there is none.
    virtual Reply remove(const Item& item) = 0;
};

// The user's Secret Service through libsecret, in its default collection. With no Secret
// Service on the session bus (or no session bus) every call is `Failed` with the reason; there
// is no fallback to a plain file. Lives for the whole program.
KeyStore& system_store();

}  // namespace keychain
