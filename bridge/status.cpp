// The ops that ask about the models without generating: status, token counts, readability.
// Everything is asked afresh at every request.
#include <set>

#include "bridge/bridge.hpp"

namespace quillet_ai {

namespace {

// The context size reported below 26.4, where the model is not asked.
constexpr std::int64_t kEarlyContextSize = 4096;
// The passage count for the answer schema whose token cost status reports, allowing source IDs "1"
// to "8".
constexpr std::int64_t kStatusAnswerPassages = 8;

// The starting value for both models; it is replaced only when the OS passes that model's gate.
nlohmann::json too_old() { return {{"available", false}, {"reason", "osTooOld"}}; }

const char* on_device_reason(UnavailableReason r) {
    switch (r) {
    case UnavailableReason::DeviceNotEligible: return "deviceNotEligible";
    case UnavailableReason::AppleIntelligenceNotEnabled: return "appleIntelligenceNotEnabled";
    case UnavailableReason::ModelNotReady: return "modelNotReady";
    default: return "unknown";
    }
}

// ModelNotReady and AppleIntelligenceNotEnabled become "unknown" here, unlike in on_device_reason.
const char* pcc_reason(UnavailableReason r) {
    switch (r) {
    case UnavailableReason::DeviceNotEligible: return "deviceNotEligible";
    case UnavailableReason::SystemNotReady: return "systemNotReady";
    default: return "unknown";
    }
}

// An available model gets only the "available" key. Otherwise the given mapper names the reason.
nlohmann::json availability_map(const Availability& a, const char* (*reason)(UnavailableReason)) {
    if (a.available) return {{"available", true}};
    return {{"available", false}, {"reason", reason(a.reason)}};
}

}  // namespace

// On-device details start at 26.0, token counting at 26.4, and Private Cloud at 27.0. Example: on
// 26.2 onDevice has availability, contextSize 4096, tokenCounting false and supportsLocale, while
// pcc stays osTooOld. "built" and "sdk27" are always true here.
nlohmann::json status(Framework& fw) {
    const OsVersion os = fw.os_version();
    nlohmann::json event = {{"type", "status"}, {"os", os.text()}, {"built", true}, {"sdk27", true}};
    nlohmann::json on_device = too_old();
    nlohmann::json pcc = too_old();

    if (os.at_least(26, 0)) {
        auto model = fw.default_model();
        on_device = availability_map(model->availability(), on_device_reason);
        const bool counting = os.at_least(26, 4);
        // contextSize and tokenCounting are set even when the model is unavailable.
        on_device["contextSize"] = counting ? model->context_size() : kEarlyContextSize;
        on_device["tokenCounting"] = counting;
        if (counting) {
            // Each count is tried on its own; a failure only leaves its key out.
            if (auto schema = answerSchema(fw, kStatusAnswerPassages); schema.ok()) {
                if (auto n = model->token_count(schema.value()); n.ok()) on_device["answerSchemaTokens"] = n.value();
            }
            if (auto schema = promiseSchema(fw, true); schema.ok()) {
                if (auto n = model->token_count(schema.value()); n.ok()) on_device["promiseSchemaTokens"] = n.value();
            }
        }
        on_device["supportsLocale"] = model->supports_locale(fw.current_locale());
    }
    if (os.at_least(27, 0)) pcc = pccStatus(fw);

    event["onDevice"] = std::move(on_device);
    event["pcc"] = std::move(pcc);
    return event;
}

// approachingLimit appears only when below_limit is set. resetDate and contextSize appear only
// when present or successful.
nlohmann::json pccStatus(Framework& fw) {
    auto model = fw.private_cloud_model();
    nlohmann::json map = availability_map(model->availability(), pcc_reason);
    // The quota and capability keys are filled whether or not the model is available.
    const QuotaUsage quota = model->quota_usage();
    map["quotaReached"] = quota.is_limit_reached;
    if (quota.below_limit) map["approachingLimit"] = quota.is_approaching_limit;
    if (quota.reset_date) map["resetDate"] = *quota.reset_date;
    map["reasoning"] = model->can_reason();
    if (auto size = model->context_size(); size.ok()) map["contextSize"] = size.value();
    return map;
}

// One entry per text, in the same order. The entry is null when the OS is below 26.4 or a count
// fails. Empty input gives an empty array.
nlohmann::json tokenCounts(Framework& fw, const std::vector<std::string>& texts) {
    nlohmann::json counts = nlohmann::json::array();
    if (!fw.os_version().at_least(26, 4)) {
        for (std::size_t i = 0; i < texts.size(); ++i) counts.push_back(nullptr);
        return counts;
    }
    auto model = fw.default_model();
    for (const auto& text : texts) {
        auto n = model->token_count(text);
        if (n.ok()) counts.push_back(n.value());
        else counts.push_back(nullptr);
    }
    return counts;
}

// Gives one boolean per text. Below 26.0 every text is true. Example: languages "en-US" and
// "pt-BR" give codes {en, pt}, so a text detected as "pt_PT" is true and one detected as "de" is
// false.
nlohmann::json readable(Framework& fw, const std::vector<std::string>& texts, const std::optional<std::string>& model) {
    nlohmann::json out = nlohmann::json::array();
    const OsVersion os = fw.os_version();
    if (!os.at_least(26, 0)) {
        for (std::size_t i = 0; i < texts.size(); ++i) out.push_back(true);
        return out;
    }

    std::vector<std::string> languages = fw.default_model()->supported_languages();
    if (model && *model == "pcc" && os.at_least(27, 0)) {
        // Private Cloud's own list when it can give one; the on-device list otherwise.
        if (auto pcc = fw.private_cloud_model()->supported_languages(); pcc.ok()) languages = std::move(pcc.value());
    }
    // Language codes only, so that regional and script variants share one entry.
    std::set<std::string> codes;
    for (const auto& language : languages) {
        if (auto code = fw.language_code(language)) codes.insert(*code);
    }

    for (const auto& text : texts) {
        const auto dominant = fw.dominant_language(text);
        // A text whose language cannot be detected counts as readable.
        if (!dominant) {
            out.push_back(true);
            continue;
        }
        // When no code can be cut, the whole identifier is compared.
        const std::string code = fw.language_code(*dominant).value_or(*dominant);
        out.push_back(codes.count(code) != 0);
    }
    return out;
}

}  // namespace quillet_ai
