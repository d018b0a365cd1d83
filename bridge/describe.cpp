// Turns a generation's failure into its final error event: the kind the client reads, a message,
// and the fields the kind carries.
#include "bridge/bridge.hpp"

namespace quillet_ai {

namespace {

// Builds the extra fields for errorEvent: an empty object when no reset date is known, so the
// event gains no key; otherwise only "resetDate", carrying the number unchanged.
nlohmann::json with_reset(const std::optional<double>& reset_date) {
    nlohmann::json extra = nlohmann::json::object();
    if (reset_date) extra["resetDate"] = *reset_date;
    return extra;
}

// Network and service-unavailable failures carry the debug description as their message, quota
// gets a fixed message plus any reset date, and every other case falls to "other" with the
// localized description.
nlohmann::json describe_pcc(const PrivateCloudError& e) {
    switch (e.kind) {
    case PrivateCloudError::Case::NetworkFailure: return errorEvent("network", e.debug_description);
    case PrivateCloudError::Case::QuotaLimitReached:
        return errorEvent("quota", "Today's Apple Private Cloud limit is reached.", with_reset(e.reset_date));
    case PrivateCloudError::Case::ServiceUnavailable: return errorEvent("serviceUnavailable", e.debug_description);
    default: return errorEvent("other", e.localized_description);
    }
}

nlohmann::json describe_language_model(const LanguageModelError& e) {
    switch (e.kind) {
    // Each size field is added only when known; a context size of 4096 with no token count gives
    // extra {"contextSize": 4096} and no "tokenCount" key.
    case LanguageModelError::Case::ContextSizeExceeded: {
        nlohmann::json extra = nlohmann::json::object();
        if (e.context_size) extra["contextSize"] = *e.context_size;
        if (e.token_count) extra["tokenCount"] = *e.token_count;
        return errorEvent("contextExceeded", e.debug_description, extra);
    }
    case LanguageModelError::Case::RateLimited:
        return errorEvent("rateLimited", e.debug_description, with_reset(e.reset_date));
    case LanguageModelError::Case::GuardrailViolation: return errorEvent("guardrail", e.debug_description);
    // Refusal, unsupported language and timeout show the localized description, while the cases
    // above show the debug description.
    case LanguageModelError::Case::Refusal: return errorEvent("refusal", e.localized_description);
    case LanguageModelError::Case::UnsupportedLanguageOrLocale:
        return errorEvent("unsupportedLanguage", e.localized_description);
    case LanguageModelError::Case::Timeout: return errorEvent("timeout", e.localized_description);
    default: return errorEvent("other", e.localized_description);
    }
}

nlohmann::json describe_generation(const GenerationError& e) {
    // Every case below uses this one message: the error's own description when present, else the
    // localized one.
    const std::string& message = e.error_description ? *e.error_description : e.localized_description;
    // Only the assets-unavailable case attaches this reason, the same one the newer system-model
    // case sends.
    const nlohmann::json not_ready = {{"reason", "modelNotReady"}};
    switch (e.kind) {
    case GenerationError::Case::ExceededContextWindowSize: return errorEvent("contextExceeded", message);
    case GenerationError::Case::AssetsUnavailable: return errorEvent("unavailable", message, not_ready);
    case GenerationError::Case::GuardrailViolation: return errorEvent("guardrail", message);
    // An unsupported guide has no kind of its own and reads as "other" to the client.
    case GenerationError::Case::UnsupportedGuide: return errorEvent("other", message);
    case GenerationError::Case::UnsupportedLanguageOrLocale: return errorEvent("unsupportedLanguage", message);
    case GenerationError::Case::DecodingFailure: return errorEvent("decoding", message);
    case GenerationError::Case::RateLimited: return errorEvent("rateLimited", message);
    case GenerationError::Case::ConcurrentRequests: return errorEvent("busy", message);
    case GenerationError::Case::Refusal: return errorEvent("refusal", message);
    default: return errorEvent("other", message);
    }
}

// Every failure's localized description, for the last step.
std::string localized(const Failure& failure) {
    // std::visit requires the visitor to accept every alternative of Failure. The texts for
    // Cancelled and BridgeError match the messages describe sends for them first.
    struct {
        std::string operator()(const Cancelled&) const { return "Stopped."; }
        std::string operator()(const BridgeError&) const { return "Apple's model isn't available."; }
        std::string operator()(const PrivateCloudError& e) const { return e.localized_description; }
        std::string operator()(const LanguageModelError& e) const { return e.localized_description; }
        std::string operator()(const SystemModelError& e) const { return e.localized_description; }
        std::string operator()(const GenerationError& e) const { return e.localized_description; }
        std::string operator()(const OtherError& e) const { return e.localized_description; }
    } visitor;
    return std::visit(visitor, failure);
}

}  // namespace

nlohmann::json describe(const Failure& failure, const OsVersion& os) {
    // Cancellation and bridge errors are checked before any version test, so they map the same way
    // on every system.
    if (std::holds_alternative<Cancelled>(failure)) return errorEvent("cancelled", "Stopped.");
    if (const auto* e = std::get_if<BridgeError>(&failure)) {
        // Only the unavailable case forwards the bridge's own reason; any other bridge error kind
        // reads as "returned nothing".
        if (e->kind == BridgeError::Case::Unavailable)
            return errorEvent("unavailable", "Apple's model isn't available.", {{"reason", e->reason}});
        return errorEvent("other", "Apple's model returned nothing.");
    }
    // These error types exist only from 27.0; on earlier systems nothing is one of them.
    if (os.at_least(27, 0)) {
        if (const auto* e = std::get_if<PrivateCloudError>(&failure)) return describe_pcc(*e);
        if (const auto* e = std::get_if<LanguageModelError>(&failure)) return describe_language_model(*e);
        // A system-model error of any kind other than assets-unavailable is not matched here and
        // reaches the final "other".
        if (const auto* e = std::get_if<SystemModelError>(&failure)) {
            if (e->kind == SystemModelError::Case::AssetsUnavailable)
                return errorEvent("unavailable", e->localized_description, {{"reason", "modelNotReady"}});
        }
    }
    if (os.at_least(26, 0)) {
        if (const auto* e = std::get_if<GenerationError>(&failure)) return describe_generation(*e);
    }
    // The fallback for everything unmatched, including a newer error type met on an older system,
    // gives "other" with that failure's localized description.
    return errorEvent("other", localized(failure));
}

}  // namespace quillet_ai
