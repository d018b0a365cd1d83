// The one failure type of the program, and `Result<T>`, the value-or-failure that fallible
// operations return.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "apple/apple_error.hpp"

namespace error {

// SQLite's failure: its result code and message.
struct DbFailure {
    int code = 0;
    std::string message;
};

// A failed HTTP request: curl's code (0 when the transfer itself succeeded), the HTTP status
// (0 when none was received) and the message. `connection_refused`: no connection to the server
// could be made at all (nothing listens there any more), as opposed to a time-out, a broken
// transfer or an error status from a server that is there.
struct HttpFailure {
    int curl_code = 0;
    int status = 0;
    std::string message;
    bool connection_refused = false;
};

// An operating-system failure: its error code and the system's message for it.
struct IoFailure {
    std::error_code code;
    std::string message;

    static IoFailure from(std::error_code ec) { return {ec, ec.message()}; }
    static IoFailure from_errno(int err) { return from(std::error_code(err, std::generic_category())); }
};

// The file watcher's failure message.
struct WatchFailure {
    std::string message;
};

enum class Kind { Db, Http, Io, Watch, Apple, Other };

// A failure value. The library failures convert implicitly; `Apple` and `Other` are built
// explicitly. Safe to move between threads.
class Error {
public:
    Error(DbFailure f) : v_(std::move(f)) {}      // NOLINT: implicit by design
    Error(HttpFailure f) : v_(std::move(f)) {}    // NOLINT
    Error(IoFailure f) : v_(std::move(f)) {}      // NOLINT
    Error(WatchFailure f) : v_(std::move(f)) {}   // NOLINT
    Error(std::error_code ec) : v_(IoFailure::from(ec)) {}  // NOLINT

    static Error apple(apple::AppleError e) { return Error(Payload(std::in_place_index<4>, std::move(e))); }
    // A finished sentence for the user, shown unchanged.
    static Error other(std::string text) { return Error(Payload(std::in_place_index<5>, std::move(text))); }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is(Kind k) const { return kind() == k; }

    // The text the user sees: "database: …", "network: …", "io: …", "file watcher: …", the Apple
    // sentence, or the text of `Other` unchanged. Never fails.
    std::string display() const;
    // The variant name and its payload, for logs.
    std::string debug() const;
    // The JSON form: a JSON string of the display text.
    nlohmann::json to_json() const;
    // The interface error: the JSON form, serialised.
    std::string to_json_string() const;
    // The wrapped library failure's own text, for logs; nothing for `Apple` and `Other`.
    std::optional<std::string> cause() const;

    const DbFailure* db() const { return std::get_if<0>(&v_); }
    const HttpFailure* http() const { return std::get_if<1>(&v_); }
    const IoFailure* io() const { return std::get_if<2>(&v_); }
    const WatchFailure* watch() const { return std::get_if<3>(&v_); }
    const apple::AppleError* apple_error() const { return std::get_if<4>(&v_); }
    const std::string* other_text() const { return std::get_if<5>(&v_); }

private:
    using Payload = std::variant<DbFailure, HttpFailure, IoFailure, WatchFailure, apple::AppleError, std::string>;
    explicit Error(Payload p) : v_(std::move(p)) {}
    Payload v_;
};

}  // namespace error

// The value of a fallible operation, or its failure.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    Result(error::Error e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT
    template <class F, class = std::enable_if_t<std::is_constructible_v<error::Error, F> &&
                                                !std::is_constructible_v<T, F>>>
    Result(F failure) : v_(std::in_place_index<1>, error::Error(std::move(failure))) {}  // NOLINT

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const error::Error& error() const& { assert(!ok()); return std::get<1>(v_); }
    error::Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }
    error::Error take_error() { assert(!ok()); return std::get<1>(std::move(v_)); }

    T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

private:
    std::variant<T, error::Error> v_;
};

// Success without a value, or a failure.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(error::Error e) : e_(std::move(e)) {}  // NOLINT: implicit by design
    template <class F, class = std::enable_if_t<std::is_constructible_v<error::Error, F>>>
    Result(F failure) : e_(error::Error(std::move(failure))) {}  // NOLINT

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    const error::Error& error() const& { assert(!ok()); return *e_; }
    error::Error&& error() && { assert(!ok()); return std::move(*e_); }
    error::Error take_error() { assert(!ok()); return std::move(*e_); }

private:
    std::optional<error::Error> e_;
};

using Status = Result<void>;

// Returns the failure of a `Result` expression from the enclosing function.
#define QL_TRY(expr)                                              \
    do {                                                          \
        auto&& ql_try_result_ = (expr);                           \
        if (!ql_try_result_.ok()) return ql_try_result_.take_error(); \
    } while (0)
