/*
 * Turns error events from the model bridge into `AppleError` values and renders them for users and
 * logs. `from_event` reads "kind", "message", "resetDate" and "reason" from a JSON object and maps
 * each known kind to one alternative, with everything else becoming `Other`. `user_message` and
 * `debug` visit the variant with an `Overload` of lambdas, one per alternative, so an alternative
 * left without a lambda fails to compile.
 */
#include "apple/apple_error.hpp"

#include <nlohmann/json.hpp>

namespace apple {
namespace {

// Merges the lambdas' call operators into one overload set for std::visit.
template <class... Fs> struct Overload : Fs... { using Fs::operator()...; };
// The deduction guide lets `Overload{...}` be written without naming the lambda types.
template <class... Fs> Overload(Fs...) -> Overload<Fs...>;

// Serialises as a JSON string with quotes and escapes, so a message containing a quote comes out
// as "a\"b". ensure_ascii is off, so non-ASCII stays as is, and invalid UTF-8 is replaced rather
// than thrown on.
std::string quoted(const std::string& s) { return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// Renders an optional as None or Some(value), e.g. Some(12.5).
std::string optional_number(const std::optional<double>& v) {
    if (!v) return "None";
    return "Some(" + nlohmann::json(*v).dump() + ")";
}

}  // namespace

// A non-object event, or one without a string "kind", yields `Other` with whatever message was
// read, possibly empty.
AppleError AppleError::from_event(const nlohmann::json& event) {
    std::string message;
    std::optional<double> reset_at;
    std::string kind;
    bool has_kind = false;
    if (event.is_object()) {
        // Fields of the wrong JSON type are ignored as if they were absent.
        if (auto it = event.find("message"); it != event.end() && it->is_string()) message = it->get<std::string>();
        if (auto it = event.find("resetDate"); it != event.end() && it->is_number()) reset_at = it->get<double>();
        if (auto it = event.find("kind"); it != event.end() && it->is_string()) {
            kind = it->get<std::string>();
            has_kind = true;
        }
    }
    if (!has_kind) return Other{std::move(message)};
    if (kind == "unavailable") {
        // A missing or non-string "reason" becomes "unknown", which `unavailable_text` maps to its
        // generic sentence.
        std::string reason = "unknown";
        if (auto it = event.find("reason"); it != event.end() && it->is_string()) reason = it->get<std::string>();
        return Unavailable{std::move(reason)};
    }
    if (kind == "contextExceeded") return ContextExceeded{};
    // "resetDate" is read for every kind, but only `RateLimited` and `Quota` keep it.
    if (kind == "rateLimited") return RateLimited{reset_at};
    if (kind == "quota") return Quota{reset_at};
    if (kind == "guardrail") return Guardrail{};
    if (kind == "refusal") return Refusal{};
    if (kind == "unsupportedLanguage") return UnsupportedLanguage{};
    if (kind == "network") return Network{std::move(message)};
    if (kind == "serviceUnavailable") return ServiceUnavailable{std::move(message)};
    if (kind == "busy") return Busy{};
    if (kind == "decoding") return Decoding{};
    if (kind == "cancelled") return Cancelled{};
    // An unrecognised kind keeps the message, so it still reaches the user through `Other`.
    return Other{std::move(message)};
}

std::string AppleError::user_message() const {
    // `Guardrail` and `Refusal` share one sentence. `Unavailable` takes its sentence from
    // `unavailable_text`.
    return std::visit(
        Overload{
            [](const Unavailable& e) { return unavailable_text(e.reason); },
            [](const ContextExceeded&) { return std::string("That was too much for Apple's model to read at once."); },
            [](const RateLimited&) { return std::string("Apple's model is busy. Try again in a moment."); },
            [](const Quota&) { return std::string("Today's Apple Private Cloud limit is reached."); },
            [](const Guardrail&) { return std::string("Apple's model declined to answer this one."); },
            [](const Refusal&) { return std::string("Apple's model declined to answer this one."); },
            [](const UnsupportedLanguage&) { return std::string("Apple's model doesn't support this language yet."); },
            [](const Network&) { return std::string("Couldn't reach Apple Private Cloud. Check your connection."); },
            [](const ServiceUnavailable&) { return std::string("Apple Private Cloud isn't available right now."); },
            [](const Busy&) { return std::string("Apple's model is busy with another request."); },
            [](const Decoding&) { return std::string("Apple's model returned a reply Quillet couldn't read."); },
            [](const Cancelled&) { return std::string("Stopped."); },
            [](const Other& e) { return "Apple's model: " + e.message; },
        },
        v_);
}

std::string AppleError::debug() const {
    // Names the alternative and adds its payload, e.g. Network("timed out") or RateLimited(None).
    return std::visit(
        Overload{
            [](const Unavailable& e) { return "Unavailable(" + quoted(e.reason) + ")"; },
            [](const ContextExceeded&) { return std::string("ContextExceeded"); },
            [](const RateLimited& e) { return "RateLimited(" + optional_number(e.reset_at) + ")"; },
            [](const Quota& e) { return "Quota(" + optional_number(e.reset_at) + ")"; },
            [](const Guardrail&) { return std::string("Guardrail"); },
            [](const Refusal&) { return std::string("Refusal"); },
            [](const UnsupportedLanguage&) { return std::string("UnsupportedLanguage"); },
            [](const Network& e) { return "Network(" + quoted(e.message) + ")"; },
            [](const ServiceUnavailable& e) { return "ServiceUnavailable(" + quoted(e.message) + ")"; },
            [](const Busy&) { return std::string("Busy"); },
            [](const Decoding&) { return std::string("Decoding"); },
            [](const Cancelled&) { return std::string("Cancelled"); },
            [](const Other& e) { return "Other(" + quoted(e.message) + ")"; },
        },
        v_);
}

std::string unavailable_text(std::string_view reason) {
    if (reason == "osTooOld") return "Apple's built-in model needs macOS 26 or later.";
    if (reason == "notBuilt") return "This copy of Quillet was built without Apple's models.";
    if (reason == "modelNotReady") return "Apple Intelligence is still getting ready on this Mac.";
    if (reason == "systemNotReady") return "Apple Private Cloud isn't ready on this Mac yet.";
    if (reason == "deviceNotEligible") return "This Mac can't run Apple Intelligence.";
    if (reason == "appleIntelligenceNotEnabled") return "Apple Intelligence is turned off.";
    // Any reason not listed, including an empty one, gets this generic sentence.
    return "Apple's model isn't available right now.";
}

}  // namespace apple
