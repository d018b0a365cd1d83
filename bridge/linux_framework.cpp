// The layer built for Linux, where Apple's model frameworks do not exist. It reports the system
// version 0.0.0 rather than the kernel's: the bridge's own version gates then answer every
// question as for a system too old for Apple's models, and none of the model calls below is
// reached by them. Those calls still answer the way a framework without models would.
#include "bridge/framework.hpp"

namespace quillet_ai {

namespace {

// The message carried by every OtherError this layer returns.
constexpr const char* kMissing = "Apple's model frameworks aren't available on this system.";

// Creating a stream succeeds; the stream's first next() fails. So in generate the error surfaces
// inside the streaming loop. Usage is all zeros.
class NoSession final : public Session {
public:
    std::unique_ptr<SnapshotStream> stream_response(const StreamCall&) override {
        struct Failing final : SnapshotStream {
            Outcome<std::optional<Snapshot>> next(const Cancellation&) override { return OtherError{kMissing}; }
        };
        return std::make_unique<Failing>();
    }
    Outcome<std::string> respond(const std::string&, const GenerationOptions&, const Cancellation&) override {
        return OtherError{kMissing};
    }
    Outcome<GeneratedContent> respond(const std::string&, const GenerationSchema&, bool, const GenerationOptions&,
                                      const Cancellation&) override {
        return OtherError{kMissing};
    }
    Usage usage() override { return {}; }
};

// Reports DeviceNotEligible, which would make makeSession fail with "deviceNotEligible". It has a
// context size of 0 and no locales or languages.
class NoSystemModel final : public SystemModel {
public:
    Availability availability() override { return Availability::no(UnavailableReason::DeviceNotEligible); }
    std::int64_t context_size() override { return 0; }
    Outcome<std::int64_t> token_count(const GenerationSchema&) override { return OtherError{kMissing}; }
    Outcome<std::int64_t> token_count(const std::string&) override { return OtherError{kMissing}; }
    bool supports_locale(const std::string&) override { return false; }
    std::vector<std::string> supported_languages() override { return {}; }
    std::unique_ptr<Session> session(const std::string&) override { return std::make_unique<NoSession>(); }
};

// context_size and supported_languages fail, so pccStatus leaves out contextSize and readable
// keeps the on-device list. Quota is default-valued.
class NoPrivateCloud final : public PrivateCloudModel {
public:
    Availability availability() override { return Availability::no(UnavailableReason::DeviceNotEligible); }
    QuotaUsage quota_usage() override { return {}; }
    bool can_reason() override { return false; }
    Outcome<std::int64_t> context_size() override { return OtherError{kMissing}; }
    Outcome<std::vector<std::string>> supported_languages() override { return OtherError{kMissing}; }
    std::unique_ptr<Session> session(const std::string&) override { return std::make_unique<NoSession>(); }
};

class LinuxFramework final : public Framework {
public:
    // 0.0.0 fails every at_least check the bridge makes.
    OsVersion os_version() override { return {0, 0, 0}; }
    // Each call builds a new model; no state is shared between calls.
    std::shared_ptr<SystemModel> default_model() override { return std::make_shared<NoSystemModel>(); }
    std::shared_ptr<SystemModel> system_model(Guardrails) override { return std::make_shared<NoSystemModel>(); }
    std::shared_ptr<PrivateCloudModel> private_cloud_model() override { return std::make_shared<NoPrivateCloud>(); }
    // Always succeeds, wrapping the root unchanged.
    Outcome<GenerationSchema> make_schema(SchemaNode root) override { return GenerationSchema{std::move(root)}; }
    std::string current_locale() override { return "en_US"; }
    // Returning nullopt would make readable count every text as readable.
    std::optional<std::string> dominant_language(const std::string&) override { return std::nullopt; }
    // Keeps the part before the first '-' or '_'. Example: "pt-BR" gives "pt", "zh_Hant_TW" gives
    // "zh", and "en" gives "en". "-x" or an empty identifier cut to an empty string, which gives
    // nullopt.
    std::optional<std::string> language_code(const std::string& identifier) override {
        const auto cut = identifier.find_first_of("-_");
        std::string code = identifier.substr(0, cut);
        if (code.empty()) return std::nullopt;
        return code;
    }
};

}  // namespace

// One LinuxFramework is made on the first call, with thread-safe static initialization, and every
// caller shares it.
std::shared_ptr<Framework> system_framework() {
    static const std::shared_ptr<Framework> fw = std::make_shared<LinuxFramework>();
    return fw;
}

}  // namespace quillet_ai
