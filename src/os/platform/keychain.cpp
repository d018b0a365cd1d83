/*
 * Implements `KeyStore` over libsecret's synchronous password calls, with items matched by their
 * service and account attributes under one fixed schema. Each method makes one or two blocking
 * calls and turns a `GError` into a `Failed` reply carrying its text. `GError` and `SecretValue`
 * are held in `unique_ptr`s with custom deleters, so they are freed on every return path. `add`
 * and `update` first search for the item without reading its secret, then store it, which lets
 * them report `DuplicateItem` and `NotFound`. `system_store` hands out a single function-local
 * static instance.
 */
#include "platform/keychain.hpp"

#include <memory>
#include <string>

#include <libsecret/secret.h>

namespace keychain {
namespace {

// Items are found by these two attributes alone, like the generic passwords of other systems.
const SecretSchema* schema() {
    // Built once as a function-local static, so every call passes the same pointer; the attribute
    // list ends at the entry whose name is null.
    static const SecretSchema s = {
        "quillet.GenericPassword",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// `err` may be null, as when a store returns false without a `GError`; the message is then "error
// code 0".
Reply failed(const ErrorPtr& err) {
    Reply r;
    r.code = Code::Failed;
    if (err && err->message && *err->message) r.message = err->message;
    else r.message = "error code " + std::to_string(err ? err->code : 0);
    return r;
}

Reply with_code(Code code, std::string message) {
    Reply r;
    r.code = code;
    r.message = std::move(message);
    return r;
}

Reply not_found() { return with_code(Code::NotFound, "The item could not be found in the keyring."); }

std::string label_of(const Item& item) { return item.service + " (" + item.account + ")"; }

// Whether the item exists, without unlocking anything or reading its secret.
Reply exists(const Item& item, bool& found) {
    GError* raw = nullptr;
    GList* items = secret_password_search_sync(schema(), SECRET_SEARCH_NONE, nullptr, &raw, "service",
                                               item.service.c_str(), "account", item.account.c_str(), nullptr);
    ErrorPtr err(raw);
    // `found` is set even when the search failed, so callers must check the returned `Reply`
    // before using it.
    found = items != nullptr;
    g_list_free_full(items, g_object_unref);
    if (err) return failed(err);
    return {};
}

// Stores the bytes, replacing the bytes of an item with the same attributes in the default
// collection.
Reply store(const Item& item, std::string_view secret) {
    // The secret is passed with its explicit length, so embedded null bytes are kept.
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    GError* raw = nullptr;
    const std::string label = label_of(item);
    const gboolean stored =
        secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr,
                                          &raw, "service", item.service.c_str(), "account", item.account.c_str(),
                                          nullptr);
    ErrorPtr err(raw);
    // A false result with no `GError` still fails, with `failed`'s "error code 0".
    if (!stored || err) return failed(err);
    return {};
}

class SecretServiceStore final : public KeyStore {
public:
    Reply add(const Item& item, std::string_view secret) override {
        bool found = false;
        if (Reply r = exists(item, found); !r.ok()) return r;
        // The Secret Service replaces silently; callers rely on being told the item was there.
        if (found) return with_code(Code::DuplicateItem, "The item already exists in the keyring.");
        return store(item, secret);
    }

    Reply update(const Item& item, std::string_view secret) override {
        bool found = false;
        if (Reply r = exists(item, found); !r.ok()) return r;
        if (!found) return not_found();
        return store(item, secret);
    }

    Reply copy(const Item& item) override {
        GError* raw = nullptr;
        ValuePtr value(secret_password_lookup_binary_sync(schema(), nullptr, &raw, "service", item.service.c_str(),
                                                          "account", item.account.c_str(), nullptr));
        ErrorPtr err(raw);
        if (err) return failed(err);
        // No error and no value means that no item matched both attributes.
        if (!value) return not_found();
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        Reply r;
        // A null byte pointer leaves `data` empty while the code stays `Ok`.
        if (bytes) r.data.assign(bytes, length);
        return r;
    }

    Reply remove(const Item& item) override {
        GError* raw = nullptr;
        const gboolean removed = secret_password_clear_sync(schema(), nullptr, &raw, "service", item.service.c_str(),
                                                            "account", item.account.c_str(), nullptr);
        ErrorPtr err(raw);
        if (err) return failed(err);
        // No error and nothing cleared means that no item matched.
        if (!removed) return not_found();
        return {};
    }
};

}  // namespace

KeyStore& system_store() {
    // Built on the first call, and only once even with concurrent first callers, as C++ guarantees
    // for function-local statics.
    static SecretServiceStore store;
    return store;
}

}  // namespace keychain
