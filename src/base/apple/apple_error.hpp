// Failures of one request to Apple's models, and the sentences the user sees for them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace apple {

// One failure of a request to Apple's models. Its display text (`user_message`) is a finished
// sentence for the user. Safe to move between threads.
class AppleError {
public:
    struct Unavailable { std::string reason; };
    struct ContextExceeded {};
    struct RateLimited { std::optional<double> reset_at; };  // seconds since 1970
    struct Quota { std::optional<double> reset_at; };
    struct Guardrail {};
    struct Refusal {};
    struct UnsupportedLanguage {};
    struct Network { std::string message; };
    struct ServiceUnavailable { std::string message; };
    struct Busy {};
    struct Decoding {};
    struct Cancelled {};
    struct Other { std::string message; };

    using Variant = std::variant<Unavailable, ContextExceeded, RateLimited, Quota, Guardrail, Refusal,
                                 UnsupportedLanguage, Network, ServiceUnavailable, Busy, Decoding,
                                 Cancelled, Other>;

    AppleError(Variant v) : v_(std::move(v)) {}  // NOLINT: implicit by design
    template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T> &&
                                                !std::is_same_v<std::decay_t<T>, Variant> &&
                                                !std::is_same_v<std::decay_t<T>, AppleError>>>
    AppleError(T alternative) : v_(std::move(alternative)) {}  // NOLINT: implicit by design

    // Reads a bridge error event; any JSON value is accepted, never fails.
    static AppleError from_event(const nlohmann::json& event);

    std::string user_message() const;
    std::string debug() const;  // variant name with its payload, for logs

    const Variant& value() const { return v_; }
    template <class T> const T* get_if() const { return std::get_if<T>(&v_); }

private:
    Variant v_;
};

// The sentence for a reason word of the bridge's status and error events.
std::string unavailable_text(std::string_view reason);

}  // namespace apple
