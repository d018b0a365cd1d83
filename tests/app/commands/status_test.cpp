// The engine and model status commands through the driver: the Apple status cache over the
// scripted bridge with a fake clock, the answer-engine status and settings, the model servers'
// health, and the Apple model sentences.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "apple/client.hpp"
#include "chatmodel.hpp"
#include "clocks.hpp"
#include "commands.hpp"
#include "fakes/fake_llama.hpp"
#include "fakes/scripted_bridge.hpp"
#include "home.hpp"
#include "llm.hpp"
#include "router.hpp"
#include "runtime.hpp"
#include "support/command_driver.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::CommandDriver;
using testing_support::CommandReply;

// The bridge's status event for a macOS 27 Mac whose on-device model is ready and whose Private
// Cloud is not eligible, near its quota.
json status_event() {
    return json{{"type", "status"},
                {"os", "27.1.0"},
                {"built", true},
                {"sdk27", true},
                {"onDevice", {{"available", true}, {"contextSize", 4096}, {"tokenCounting", true}}},
                {"pcc", {{"available", false}, {"reason", "deviceNotEligible"}, {"quotaReached", false},
                         {"approachingLimit", true}}}};
}

// Members are built in declaration order, so HOME, the cloud-only switch, the fake clock and its
// override, and the scripted bridge are all in place before driver_ is built. They are torn down
// in reverse, so the driver goes first.
class Status : public ::testing::Test {
protected:
    void SetUp() override {
        // Every status request gets this same canned event unless a test replaces bridge_.raw. The
        // script is set before install() so it answers from the first call on.
        bridge_.status = [] { return status_event(); };
        bridge_.install();
    }

    // Only "status" requests are counted. The cache tests use this count to tell a reused answer
    // from a fresh ask.
    std::size_t bridge_calls() const { return bridge_.requests("status").size(); }

    // A timeout is flagged with the command's name. The reply is still returned, so the caller can
    // make its own checks.
    CommandReply call(const char* name, const std::string& payload = "{}") {
        CommandReply r = driver_.call(name, payload);
        EXPECT_FALSE(r.timed_out) << name;
        return r;
    }
    // The reply text is parsed even when ok is false. A non-JSON error text would therefore make
    // json::parse throw, not give a later mismatch.
    json status(const std::string& payload = "{}") {
        CommandReply r = call("ai_status", payload);
        EXPECT_TRUE(r.ok) << r.text;
        return json::parse(r.text);
    }

    testing_support::TempDir home_;
    testing_support::ScopedEnv home_env_{"HOME", home_.path().string()};
    // Pinned to "0" so the engine plan does not depend on the machine's own environment.
    testing_support::ScopedEnv cloud_only_{"VANTEL_CLOUD_ONLY", "0"};
    // The fake clock moves only when a test calls advance(). The status cache's age is measured
    // against it.
    clocks::FakeClock clock_{1'780'000'000'000};
    clocks::ScopedOverride clock_override_{clock_};
    fakes::ScriptedBridge bridge_;
    CommandDriver driver_;
};

// Six ai_status commands are sent at once. The test then checks that a single bridge request
// serves all of them.
TEST_F(Status, ConcurrentReadsMakeOneBridgeRequest) {
    // The bridge holds the first status request while the other readers arrive.
    bridge_.raw = [](const json&) { return fakes::ScriptedBridge::RawEvents{}; };
    std::vector<std::shared_future<CommandReply>> replies;
    for (int i = 0; i < 6; ++i) replies.push_back(driver_.send("ai_status", "{}"));
    while (bridge_.request_count() == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // room for a wrongly unserialised reader to ask too
    EXPECT_EQ(bridge_.request_count(), 1u);
    bridge_.end_held();  // the bridge's error: every reader shares the not-built status
    for (auto& r : replies) {
        const CommandReply got = CommandDriver::wait(r);
        ASSERT_FALSE(got.timed_out);
        EXPECT_TRUE(got.ok) << got.text;
    }
    // Even after every reader has been answered, no follow-up request was made for the shared
    // result.
    EXPECT_EQ(bridge_.request_count(), 1u);
}

// A status 19,900 ms old is reused and one 20,000 ms old is not, so the cache's cut-off lies
// between those two ages. "refresh":false behaves like no refresh field, and forget_apple_status
// drops the cached answer.
TEST_F(Status, CachedForNineteenWholeSecondsRefreshAndForgetAskAgain) {
    status();
    EXPECT_EQ(bridge_calls(), 1u);
    clock_.advance(19'900ms);
    status();
    EXPECT_EQ(bridge_calls(), 1u) << "19.9 s old is reused";
    clock_.advance(100ms);
    status();
    EXPECT_EQ(bridge_calls(), 2u) << "20 s old is asked again";
    status(R"({"refresh":true})");
    EXPECT_EQ(bridge_calls(), 3u) << "refresh always asks";
    status(R"({"refresh":false})");
    EXPECT_EQ(bridge_calls(), 3u);
    driver_.state().forget_apple_status();
    status();
    EXPECT_EQ(bridge_calls(), 4u) << "forgotten";
}

TEST_F(Status, AiStatusCarriesTheBridgeStatusThePlanAndTheSettings) {
    const json s = status();
    // The parsed value sorts its keys; the text keeps the written order.
    const std::string text = call("ai_status").text;
    // A find result of 0 means the text must start with exactly these keys in this order. The
    // privateCloud whyNot is the deviceNotEligible sentence from the bridge's reason.
    EXPECT_EQ(text.find("{\"os\":\"27.1.0\",\"apple\":{\"available\":true,\"whyNot\":null,\"reason\":null},"
                        "\"privateCloud\":{\"available\":false,\"whyNot\":\"This Mac can't run Apple Intelligence.\","
                        "\"reason\":\"deviceNotEligible\"},\"privateCloudLimitReached\":false,"
                        "\"privateCloudLimitNear\":true,\"plan\":"),
              0u)
        << text;
    // A fresh home's settings are written last, with no choice, no auto Private Cloud and no
    // consent.
    EXPECT_NE(text.find(",\"settings\":{\"choice\":null,\"autoPrivateCloud\":false,\"privateCloudConsent\":false}}"),
              std::string::npos)
        << text;
    // With the on-device model available and no choice stored, the plan picks the apple engine.
    EXPECT_EQ(s["plan"]["engine"], "apple");
}

TEST_F(Status, SetAiSettingsStoresTheChoiceAndNeverGrantsConsent) {
    struct Case {
        const char* name;
        bool stored_consent;
        std::string given;
        std::string settings;
    };
    // The cases run in order on one driver. The withdrawn-consent case gets a null choice back
    // although the case before stored "cloud". So the given settings replace the stored ones, and
    // any field left out returns to its default.
    const std::vector<Case> cases = {
        {"privateCloud is stored as apple", false, R"({"choice":"privateCloud","autoPrivateCloud":true})",
         R"({"choice":"apple","autoPrivateCloud":true,"privateCloudConsent":false})"},
        {"consent cannot be granted", false, R"({"choice":"local","privateCloudConsent":true})",
         R"({"choice":"local","autoPrivateCloud":false,"privateCloudConsent":false})"},
        {"consent can be kept", true, R"({"choice":"cloud","privateCloudConsent":true})",
         R"({"choice":"cloud","autoPrivateCloud":false,"privateCloudConsent":true})"},
        {"consent can be withdrawn", true, R"({"privateCloudConsent":false})",
         R"({"choice":null,"autoPrivateCloud":false,"privateCloudConsent":false})"},
        {"empty object", true, R"({})", R"({"choice":null,"autoPrivateCloud":false,"privateCloudConsent":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The stored consent is set in memory before each call. That makes keeping or dropping
        // consent depend only on the case's own starting value, not on the case before.
        driver_.state().change_ai_in_memory([&](router::Settings& s) { s.private_cloud_consent = c.stored_consent; });
        const CommandReply r = call("set_ai_settings", R"({"settings":)" + c.given + "}");
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_EQ(json::parse(r.text)["settings"].dump(), json::parse(c.settings).dump());
        // After every save, the settings read back from disk must equal the in-memory copy.
        auto file = router::Settings::read(driver_.state().ai_file);
        ASSERT_TRUE(file.has_value());
        EXPECT_EQ(*file, driver_.state().ai_copy());
    }
}

TEST_F(Status, SetAiSettingsReportsAFailedSaveAndKeepsTheChange) {
    std::filesystem::create_directories(driver_.state().ai_file);  // a folder where the file goes
    const CommandReply r = call("set_ai_settings", R"({"settings":{"choice":"local"}})");
    EXPECT_FALSE(r.ok);
    // rfind at position 0 is a starts-with test: the error is a JSON string whose text begins with
    // "io: ".
    EXPECT_EQ(r.text.rfind("\"io: ", 0), 0u) << r.text;
    // The in-memory settings hold the new choice even though writing the file failed.
    EXPECT_EQ(driver_.state().ai_copy().choice, router::Level::Local);
}

// Where this build cannot download the local model, nothing offers it and asking for it changes
// nothing: the plan's notice has no download button and names no page, a choice of that model is
// not honoured, and the set-up command says why at once, leaving the model's state as it was.
TEST(ModelStatus, AModelThisBuildCannotDownloadIsNeitherOfferedNorChosen) {
    testing_support::TempDir home;
    testing_support::ScopedEnv home_env{"HOME", home.path().string()};
    testing_support::ScopedEnv cloud_only{"VANTEL_CLOUD_ONLY", "0"};
    fakes::ScriptedBridge bridge;
    bridge.status = [] {
        json s = status_event();
        s["os"] = "0.0.0";  // not macOS: Apple's models cannot exist here
        s["onDevice"] = {{"available", false}, {"reason", "notBuilt"}};
        return s;
    };
    bridge.install();
    auto rt = runtime::Runtime::multi_threaded("cm", 1, 1);
    auto data = home::data_dir();
    ASSERT_TRUE(data);
    // The build's own source: no digest is known, so the model cannot be downloaded.
    auto model = chatmodel::ChatModel::create(
        *data, std::make_shared<llm::LlmClient>("http://127.0.0.1:9", "http://127.0.0.1:9"), nullptr, *rt);
    // A precondition: the model built here must report that it cannot be downloaded, or the rest
    // of the test proves nothing.
    ASSERT_FALSE(model->status().downloadable);
    CommandDriver::Options o;
    o.chat_model = model;
    // Local is chosen on purpose. This is the choice the plan must refuse to honour.
    o.ai_settings.choice = router::Level::Local;
    CommandDriver driver(o);

    const CommandReply r = driver.call("ai_status");
    ASSERT_TRUE(r.ok) << r.text;
    const json plan = json::parse(r.text)["plan"];
    // The plan has no engine. The Local choice is refused, and the on-device model reports
    // notBuilt.
    EXPECT_TRUE(plan["engine"].is_null()) << plan.dump();
    ASSERT_TRUE(plan["notice"].is_object()) << plan.dump();
    const std::string text = plan["notice"]["text"];
    EXPECT_NE(text.find("run a chat server of your own"), std::string::npos) << text;
    EXPECT_EQ(text.find("Settings"), std::string::npos) << text;
    // No action in the notice may offer the model download.
    for (const json& action : plan["notice"]["actions"]) EXPECT_NE(action["id"], "downloadModel") << plan.dump();

    const auto before = model->status();
    const CommandReply set_up = driver.call("set_up_chat_model");
    EXPECT_FALSE(set_up.ok);
    EXPECT_EQ(set_up.text, json(std::string(chatmodel::kNoChecksumText)).dump());
    // A refused set-up leaves the model's status unchanged and the model not busy. The stored
    // choice is still Local.
    EXPECT_EQ(model->status(), before);
    EXPECT_FALSE(model->busy());
    EXPECT_EQ(driver.state().ai_copy().choice, router::Level::Local);
}

TEST(Health, ChatIsFalseOnACloudOnlyMac) {
    testing_support::TempDir home;
    testing_support::ScopedEnv home_env{"HOME", home.path().string()};
    testing_support::ScopedEnv cloud_only{"VANTEL_CLOUD_ONLY", "0"};
    fakes::FakeLlama chat, embed;
    CommandDriver::Options o;
    o.chat_url = chat.url();
    o.embed_url = embed.url();
    CommandDriver driver(o);
    EXPECT_EQ(driver.call("llm_health").text, R"({"chat":true,"embed":true,"cloudOnly":false})");
    // llm_health reads the cloud-only switch on each call. Once it is "1", chat is false even
    // though its server is healthy. The "garbage" payload is still answered, so the command does
    // not depend on its payload.
    cloud_only.set("1");
    EXPECT_EQ(driver.call("llm_health", "garbage").text, R"({"chat":false,"embed":true,"cloudOnly":true})");
    cloud_only.set("0");
    fakes::FakeLlamaConfig sick;
    // A health status of 503 makes chat false. Embed points at an address no fake serves, so it is
    // false too.
    sick.health_status = 503;
    fakes::FakeLlama loading(sick);
    CommandDriver::Options o2;
    o2.chat_url = loading.url();
    o2.embed_url = "http://127.0.0.1:9";
    CommandDriver down(o2);
    EXPECT_EQ(down.call("llm_health").text, R"({"chat":false,"embed":false,"cloudOnly":false})");
}

// Sentences are picked by exact reason code. "OSTOOOLD" differs only in case, yet it gets the
// generic sentence, as a missing reason does. Whenever available is true, whyNot is null whatever
// the reason.
TEST(AppleModelStatus, SentencesByReasonCode) {
    struct Case {
        bool available;
        std::optional<std::string> reason;
        const char* json;
    };
    const std::vector<Case> cases = {
        {false, "osTooOld", R"({"available":false,"whyNot":"Apple's built-in model needs macOS 26 or later.","reason":"osTooOld"})"},
        {false, "notBuilt", R"({"available":false,"whyNot":"This copy of Quillet was built without Apple's models.","reason":"notBuilt"})"},
        {false, "modelNotReady", R"({"available":false,"whyNot":"Apple Intelligence is still getting ready on this Mac.","reason":"modelNotReady"})"},
        {false, "systemNotReady", R"({"available":false,"whyNot":"Apple Private Cloud isn't ready on this Mac yet.","reason":"systemNotReady"})"},
        {false, "deviceNotEligible", R"({"available":false,"whyNot":"This Mac can't run Apple Intelligence.","reason":"deviceNotEligible"})"},
        {false, "appleIntelligenceNotEnabled", R"({"available":false,"whyNot":"Apple Intelligence is turned off.","reason":"appleIntelligenceNotEnabled"})"},
        {false, "OSTOOOLD", R"({"available":false,"whyNot":"Apple's model isn't available right now.","reason":"OSTOOOLD"})"},
        {false, std::nullopt, R"({"available":false,"whyNot":"Apple's model isn't available right now.","reason":null})"},
        {true, "modelNotReady", R"({"available":true,"whyNot":null,"reason":"modelNotReady"})"},
        {true, std::nullopt, R"({"available":true,"whyNot":null,"reason":null})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(commands::apple_model_status(c.available, c.reason).to_json().dump(), c.json);
    }
}

TEST(Records, EveryMemberIsWrittenInOrderWithNulls) {
    // Defaults are written out in full: false flags, empty arrays and null for unset errors, in
    // member order.
    EXPECT_EQ(commands::Health{}.to_json().dump(), R"({"chat":false,"embed":false,"cloudOnly":false})");
    EXPECT_EQ((commands::Draft{"Hi", "Claude · opus"}).to_json().dump(), R"({"text":"Hi","draftedBy":"Claude · opus"})");
    EXPECT_EQ(commands::CalendarRange{}.to_json().dump(),
              R"({"events":[],"reminders":[],"calendarError":null,"remindersError":null})");
    commands::CalendarRange half;
    half.calendar_error = "no access";
    half.reminders.push_back(nlohmann::ordered_json{{"title", "x"}});
    EXPECT_EQ(half.to_json().dump(),
              R"({"events":[],"reminders":[{"title":"x"}],"calendarError":"no access","remindersError":null})");
    const std::string ai = commands::AiStatus{}.to_json().dump();
    // Only the start of the AiStatus text is checked, up to where plan begins. An empty os and
    // both engines unavailable with null sentences are its defaults.
    EXPECT_EQ(ai.rfind(R"({"os":"","apple":{"available":false,"whyNot":null,"reason":null},)"
                       R"("privateCloud":{"available":false,"whyNot":null,"reason":null},)"
                       R"("privateCloudLimitReached":false,"privateCloudLimitNear":false,"plan":{)",
                       0),
              0u)
        << ai;
}

}  // namespace
