// The Apple promise reader through the scripted bridge: readability, the promise generation, the
// permissive fallback and the failures handed back to the cycle.
#include "extractor/apple_reader.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/scripted_bridge.hpp"

namespace {

using nlohmann::json;
using fakes::BridgeGeneration;

// The tests expect the system text as the generate request's instructions, and the user text as
// both its prompt and the text checked for readability.
const std::vector<llm::ChatMessage> kMessages = {llm::ChatMessage::system("SYSTEM"), llm::ChatMessage::user("USER")};
// One promise; a successful read is expected to return exactly this object's dump.
const json kReply = {{"promises", json::array({{{"from", "me"}, {"to", "Ana"}, {"what", "send it"}, {"quote", "q"}}})}};

class AppleReader : public ::testing::Test {
protected:
    // Each test starts with the scripted bridge installed and removes it at the end.
    void SetUp() override { bridge_.install(); }
    void TearDown() override { bridge_.uninstall(); }

    // The pcc and with_fulfilled flags are passed through as given; the last argument is a
    // callback that always returns false.
    Result<std::string> read(bool pcc = false, bool with_fulfilled = false) {
        return extractor::apple_extract(kMessages, pcc, with_fulfilled, [] { return false; });
    }
    void readable_reply(json event) {
        bridge_.readable = [event](const std::vector<std::string>&) { return event; };
    }

    fakes::ScriptedBridge bridge_;
};

TEST_F(AppleReader, AsksForPromisesInTheBackgroundAndReturnsTheStructuredReply) {
    bridge_.add(BridgeGeneration{{fakes::bridge_delta("x"), fakes::bridge_done_json(kReply)}});
    auto r = read(false, true);
    ASSERT_TRUE(r) << r.error().display();
    // The result is the done event's JSON, dumped; the streamed delta "x" is not part of it.
    EXPECT_EQ(*r, kReply.dump());
    const auto readable = bridge_.requests("readable");
    ASSERT_EQ(readable.size(), 1u);
    EXPECT_EQ(readable[0], (json{{"op", "readable"}, {"model", "onDevice"}, {"texts", {"USER"}}}));
    auto generate = bridge_.requests("generate");
    ASSERT_EQ(generate.size(), 1u);
    // Each generate carries a 36-character id; it is checked by length, then erased so the rest of
    // the request can be compared whole.
    EXPECT_EQ(generate[0]["id"].get<std::string>().size(), 36u);
    generate[0].erase("id");
    EXPECT_EQ(generate[0], (json{{"op", "generate"}, {"model", "onDevice"}, {"mode", "promises"}, {"instructions", "SYSTEM"},
                                 {"prompt", "USER"}, {"passageCount", 0}, {"withFulfilled", true},
                                 {"permissive", false}, {"background", true}, {"maxTokens", 500},
                                 {"temperature", 0.0}}));
}

// Only a reply holding exactly one false flag skips generation and gives an empty result. Two
// flags, an error event, or a non-boolean flag all go on to generate.
TEST_F(AppleReader, Readability) {
    struct Case {
        const char* name;
        json event;
        bool generates;
    };
    const Case cases[] = {
        {"not readable", {{"type", "readable"}, {"readable", {false}}}, false},
        {"two flags for one text", {{"type", "readable"}, {"readable", {false, false}}}, true},
        {"an error instead", {{"type", "error"}, {"kind", "other"}, {"message", "m"}}, true},
        {"not a boolean", {{"type", "readable"}, {"readable", {"no"}}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses its own bridge so its request counts start empty; afterwards the
        // fixture's bridge is installed again for TearDown.
        fakes::ScriptedBridge bridge;
        bridge.install();
        bridge.readable = [event = c.event](const std::vector<std::string>&) { return event; };
        bridge.add(BridgeGeneration{{fakes::bridge_done_json(kReply)}});
        auto r = read();
        ASSERT_TRUE(r);
        EXPECT_EQ(bridge.requests("generate").size(), c.generates ? 1u : 0u);
        EXPECT_EQ(*r, c.generates ? kReply.dump() : "");
        bridge.uninstall();
        bridge_.install();
    }
}

// A guardrail error on the first generate leads to exactly one more request: complete mode,
// permissive set, and a different id.
TEST_F(AppleReader, ARefusalOnDeviceFallsBackOnceToAPermissiveCompletion) {
    bridge_.add(BridgeGeneration{{fakes::bridge_error("guardrail")}});
    bridge_.add(BridgeGeneration{{fakes::bridge_done_text(R"({"promises": []})")}});
    auto r = read();
    ASSERT_TRUE(r) << r.error().display();
    // The fallback's plain text is the reply, read like any other.
    EXPECT_EQ(*r, R"({"promises": []})");
    const auto generate = bridge_.requests("generate");
    ASSERT_EQ(generate.size(), 2u);
    EXPECT_EQ(generate[1]["mode"], "complete");
    EXPECT_EQ(generate[1]["permissive"], true);
    EXPECT_NE(generate[0]["id"], generate[1]["id"]);
}

// Each error must come back with the Apple kind, and the request count shows whether a fallback
// was tried. A refusal on Private Cloud, busy, and context exceeded get no fallback, and a refused
// fallback stops at two requests.
TEST_F(AppleReader, FailuresReturnedUnchanged) {
    struct Case {
        const char* name;
        bool pcc;
        std::vector<BridgeGeneration> generations;
        std::size_t requests;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"refusal on Private Cloud", true, {BridgeGeneration{{fakes::bridge_error("refusal")}}}, 1u, ""},
        {"busy", false, {BridgeGeneration{{fakes::bridge_error("busy")}}}, 1u, ""},
        {"context exceeded", false, {BridgeGeneration{{fakes::bridge_error("contextExceeded")}}}, 1u, ""},
        {"the fallback refused too: no third request", false,
         {BridgeGeneration{{fakes::bridge_error("refusal")}}, BridgeGeneration{{fakes::bridge_error("guardrail")}}}, 2u, ""},
        {"closed without a final event", false, {BridgeGeneration{{fakes::bridge_delta("x")}}}, 1u,
         "Apple's model: the Apple model bridge closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::ScriptedBridge bridge;
        bridge.install();
        for (const auto& g : c.generations) bridge.add(g);
        auto r = read(c.pcc);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(error::Kind::Apple));
        // An empty message means only the kind and the request count are checked.
        if (!c.message.empty()) {
            EXPECT_EQ(r.error().display(), c.message);
        }
        EXPECT_EQ(bridge.requests("generate").size(), c.requests);
        bridge.uninstall();
        bridge_.install();
    }
}

// A done event carrying only text, and one whose json field isn't valid JSON, each give a
// successful empty reply rather than an error.
TEST_F(AppleReader, ADoneEventWithoutUsableJsonGivesTheEmptyReply) {
    json bad = fakes::bridge_done_text("some text");
    bridge_.add(BridgeGeneration{{bad}});
    bad["json"] = "{not json";
    bridge_.add(BridgeGeneration{{bad}});
    // The two reads take the two queued generations in the order they were added.
    EXPECT_EQ(read().value(), "");
    EXPECT_EQ(read().value(), "");
}

}  // namespace
