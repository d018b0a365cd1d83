// The Apple model client: against the real bridge with the scripted framework layer, and
// against the shared scripted bridge answering with whatever a test gives it (malformed, missing
// and late events).
#include "apple/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "bridge/fake_framework.hpp"
#include "fakes/scripted_bridge.hpp"
#include "runtime.hpp"
#include "support/env.hpp"
#include "support/waits.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using quillet_ai::fake::Generation;
using quillet_ai::fake::Script;

// A private HOME per test; the bridge's entry point and framework layer restored afterwards.
class Client : public ::testing::Test {
protected:
    // mkdtemp rewrites the XXXXXX in place, hence pattern.data(); the new directory becomes HOME
    // for this test only.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quillet-apple-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        home_ = pattern;
        home_env_.set(home_.c_str());
    }
    // The scripted bridge is uninstalled after every test. A fake framework, if one was installed,
    // is released and its slot cleared with nullptr. The directory is removed with an error code,
    // so a failed removal does not throw.
    void TearDown() override {
        scripted_.uninstall();
        if (fake_) {
            fake_->release();
            quillet_ai::install_framework(nullptr);
        }
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    // Answers every call with these events, the last one final.
    void script(std::function<std::vector<std::string>(const json&)> events) {
        // Each reply line is paired with a final flag, set only on the last one. An empty list
        // sets none, which leaves the request held with no final event; the cancel and
        // dropped-receiver tests rely on this.
        scripted_.raw = [events](const json& request) {
            fakes::ScriptedBridge::RawEvents replies;
            for (auto& e : events(request)) replies.emplace_back(std::move(e), false);
            if (!replies.empty()) replies.back().second = true;
            return replies;
        };
        scripted_.install();
    }
    void script_events(std::vector<std::string> events) {
        // The same lines answer every request, whatever it asks.
        script([events](const json&) { return events; });
    }

    quillet_ai::fake::FakeFramework& fake_bridge(Script s) {
        // The shared pointer is kept so TearDown can release and uninstall it; the returned
        // reference lets a test read the calls the framework saw.
        fake_ = std::make_shared<quillet_ai::fake::FakeFramework>(std::move(s));
        quillet_ai::install_framework(fake_);
        return *fake_;
    }

    fs::path home_;
    testing_support::ScopedEnv home_env_{"HOME"};
    fakes::ScriptedBridge scripted_;
    std::shared_ptr<quillet_ai::fake::FakeFramework> fake_;
};

// Starts from a default Status and applies one change, for cases that differ from the default in a
// field or two.
apple::Status status_with(std::function<void(apple::Status&)> change) {
    apple::Status s;
    change(s);
    return s;
}

// ---- Status ----

TEST_F(Client, StatusReadsTheBridgesReport) {
    // These scripted facts are what the status report is expected to carry over: the OS triple,
    // context size, schema token counts, the Private Cloud availability and quota, and reasoning
    // support.
    Script s;
    s.os = {27, 1, 0};
    s.context_size = 8192;
    s.answer_schema_tokens = 300;
    s.promise_schema_tokens = 250;
    s.pcc = quillet_ai::Availability::no(quillet_ai::UnavailableReason::SystemNotReady);
    s.quota = {false, true, true, 1767225600.5};
    s.pcc_reasoning = true;
    fake_bridge(s);

    apple::Status expected;
    // The OS triple is joined with dots.
    expected.os = "27.1.0";
    expected.built = true;
    expected.sdk27 = true;
    expected.on_device = {true, std::nullopt, 8192, true, 300, 250, true};
    // The SystemNotReady reason reaches the status as the text "systemNotReady", and the reset
    // date keeps its fraction.
    expected.pcc = {false, "systemNotReady", std::nullopt, false, true, 1767225600.5, true};
    EXPECT_EQ(apple::status(), expected);
}

// A status event with nothing but its type yields a default Status, not not_built. The whole
// report becomes not_built for any of these: a null or wrongly typed onDevice, built or pcc; a
// fractional or negative context size; a wrongly typed reason; an error or other event; or a line
// that is not a JSON object. Nulls for optional fields inside, a null reset date and unknown keys
// are all accepted. An integer reset date reads as a double.
TEST_F(Client, StatusFallsBackToNotBuilt) {
    const apple::Status not_built = apple::Status::not_built();
    struct Case {
        const char* name;
        std::string event;
        apple::Status status;
    };
    const Case cases[] = {
        {"nothing but the type", R"({"type":"status"})", apple::Status{}},
        {"onDevice null", R"({"type":"status","onDevice":null})", not_built},
        {"built null", R"({"type":"status","built":null})", not_built},
        {"pcc not an object", R"({"type":"status","pcc":true})", not_built},
        {"fractional context size", R"({"type":"status","onDevice":{"contextSize":4096.5}})", not_built},
        {"negative context size", R"({"type":"status","onDevice":{"contextSize":-1}})", not_built},
        {"reason of the wrong type", R"({"type":"status","pcc":{"reason":3}})", not_built},
        {"an error event", R"({"type":"error","kind":"other","message":"no"})", not_built},
        {"another event type", R"({"type":"counts","counts":[]})", not_built},
        {"not JSON", "not json", not_built},
        {"not an object", "[1]", not_built},
        {"integer reset date reads as seconds", R"({"type":"status","pcc":{"resetDate":1767225600}})",
         status_with([](apple::Status& s) { s.pcc.reset_date = 1767225600.0; })},
        {"null optionals and unknown keys", R"({"type":"status","os":"26.4.1","colour":"red","onDevice":{"reason":null,
          "contextSize":null,"supportsLocale":null,"extra":[1]},"pcc":{"resetDate":null}})",
         status_with([](apple::Status& s) { s.os = "26.4.1"; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script_events({c.event});
        EXPECT_EQ(apple::status(), c.status);
    }
}

TEST_F(Client, NotBuiltStatusHasNoModels) {
    const apple::Status s = apple::Status::not_built();
    // This system has no sw_vers: the version is the empty text.
    if (!fs::exists("/usr/bin/sw_vers")) {
        EXPECT_EQ(s.os, "");
    }
    EXPECT_FALSE(s.built);
    EXPECT_FALSE(s.sdk27);
    // Both model entries carry the reason "notBuilt"; every other field is false or empty.
    EXPECT_EQ(s.on_device, (apple::OnDevice{false, "notBuilt", std::nullopt, false, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(s.pcc, (apple::Pcc{false, "notBuilt", std::nullopt, false, false, std::nullopt, false}));
    EXPECT_EQ(apple::parse_version(s.os), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
}

// ---- Token counts and readability ----

TEST_F(Client, TokenCountsReadEachEntry) {
    using Counts = std::vector<std::optional<std::uint64_t>>;
    // Each entry is read on its own. A non-negative integer, zero included, is kept; null, a
    // negative, a fraction or a text gives nothing. A list of the wrong length, a non-list, an
    // error event or a non-JSON line gives one empty entry per text asked, here three.
    struct Case {
        const char* name;
        std::string event;
        Counts counts;
    };
    const Case cases[] = {
        {"counts, null and negative", R"({"type":"counts","counts":[12,null,-1]})", {12, std::nullopt, std::nullopt}},
        {"fraction and text", R"({"type":"counts","counts":[1.5,"7",0]})", {std::nullopt, std::nullopt, 0}},
        {"too few entries", R"({"type":"counts","counts":[1,2]})", Counts(3)},
        {"not a list", R"({"type":"counts","counts":{"a":1}})", Counts(3)},
        {"an error event", R"({"type":"error","kind":"other","message":"x"})", Counts(3)},
        {"not JSON", "garbage", Counts(3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script_events({c.event});
        EXPECT_EQ(apple::token_counts({"a", "b", "c"}), c.counts);
        // The request names the tokenCount op and passes the texts through in order.
        EXPECT_EQ(scripted_.requests().back(), (json{{"op", "tokenCount"}, {"texts", {"a", "b", "c"}}}));
    }
}

TEST_F(Client, ReadabilityCountsAnythingButFalseAsReadable) {
    // Only a literal false marks a text unreadable; true, null and a text all read as readable.
    // When the reply cannot be used, whether from an error, a wrong length or a non-list, every
    // text reads as readable.
    struct Case {
        const char* name;
        std::string event;
        std::vector<bool> flags;
    };
    const Case cases[] = {
        {"false and a text", R"({"type":"readable","readable":[false,"x"]})", {false, true}},
        {"true and null", R"({"type":"readable","readable":[true,null]})", {true, true}},
        {"an error event", R"({"type":"error","kind":"other","message":"x"})", {true, true}},
        {"too many entries", R"({"type":"readable","readable":[false,false,false]})", {true, true}},
        {"not a list", R"({"type":"readable","readable":false})", {true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script_events({c.event});
        EXPECT_EQ(apple::readable(true, {"Hej", "Hi"}), c.flags);
        // readable(true, ...) asks for the "pcc" model; the false call below asks for "onDevice".
        EXPECT_EQ(scripted_.requests().back(), (json{{"op", "readable"}, {"model", "pcc"}, {"texts", {"Hej", "Hi"}}}));
    }
    apple::readable(false, {"x"});
    EXPECT_EQ(scripted_.requests().back()["model"], "onDevice");
}

// Empty inputs return empty results without any request reaching the bridge, even though a reply
// is scripted.
TEST_F(Client, EmptyListsMakeNoBridgeCall) {
    script_events({R"({"type":"ok"})"});
    EXPECT_TRUE(apple::token_counts({}).empty());
    EXPECT_TRUE(apple::readable(true, {}).empty());
    EXPECT_TRUE(scripted_.requests().empty());
}

// With the fake framework, a text missing from its token table ("nope") counts as nothing. Of the
// texts with a scripted language, "Hallo" reads as readable on device and "Ciao" does not. The
// empty text, which has no scripted language, reads as readable.
TEST_F(Client, CountsAndReadabilityThroughTheBridge) {
    Script s;
    s.os = {26, 4, 0};
    s.token_counts = {{"one", 1}, {"two words", 2}};
    s.dominant_languages = {{"Hallo", "de"}, {"Ciao", "it"}};
    fake_bridge(s);
    EXPECT_EQ(apple::token_counts({"one", "nope", "two words"}),
              (std::vector<std::optional<std::uint64_t>>{1, std::nullopt, 2}));
    EXPECT_EQ(apple::readable(false, {"Hallo", "Ciao", ""}), (std::vector<bool>{true, false, true}));
}

// ---- Generation ----

struct Received {
    // Records every sink call in order, with its replace flag.
    std::vector<std::pair<std::string, bool>> pieces;
    apple::TextSink sink() {
        return [this](std::string_view text, bool replace) { pieces.emplace_back(std::string(text), replace); };
    }
};

// Snapshots stream as edits. "Rome" is sent whole. "Milan" does not extend "Rome", so it comes
// with replace set. "Milan, then Rome" extends "Milan", so only ", then Rome" is sent. The last
// snapshot becomes the structured result and text stays empty. The four usage numbers map in order
// to inputTokens, cachedTokens, outputTokens and reasoningTokens.
TEST_F(Client, GenerationStreamsAndFinishesThroughTheBridge) {
    Script s;
    s.os = {27, 0, 0};
    Generation g;
    g.snapshots = {{json{{"text", "Rome"}}}, {json{{"text", "Milan"}}}, {json{{"text", "Milan, then Rome"}}}};
    g.usage = {10, 2, 5, 1};
    s.generations.push_back(g);
    auto& fake = fake_bridge(s);

    // The false first argument picks the on-device model, as the request test below shows.
    apple::Generate request(false, apple::Mode::Answer, "Cite.", "Where?");
    request.passage_count = 3;
    request.temperature = 0.5;
    request.max_tokens = 200;
    request.reasoning = apple::Reasoning::Deep;
    Received got;
    auto result = apple::generate(request, [] { return false; }, got.sink());
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(got.pieces, (std::vector<std::pair<std::string, bool>>{{"Rome", false}, {"Milan", true}, {", then Rome", false}}));
    EXPECT_EQ(result->structured, (json{{"text", "Milan, then Rome"}}));
    EXPECT_EQ(result->text, "");
    EXPECT_EQ(result->usage, (json{{"inputTokens", 10}, {"cachedTokens", 2}, {"outputTokens", 5}, {"reasoningTokens", 1}}));
    EXPECT_FALSE(result->stopped);

    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].instructions, "Cite.");
    EXPECT_EQ(calls[0].request.prompt, "Where?");
    EXPECT_EQ(calls[0].request.options.temperature, 0.5);
    EXPECT_EQ(calls[0].request.options.maximum_response_tokens, 200);
    ASSERT_TRUE(calls[0].request.context_options.has_value());
    EXPECT_EQ(calls[0].request.context_options->reasoning_level, quillet_ai::ReasoningLevel::Deep);
    // In Answer mode the passage count becomes the maximum element count of the schema's second
    // property.
    EXPECT_EQ(calls[0].request.schema->root.properties[1].schema.maximum_elements, 3);
}

// Each request carries a fresh 36-character id with '4' at index 14, the version digit of a random
// UUID. maxTokens, temperature and reasoning appear only when set. passageCount, withFulfilled,
// permissive and background are sent in both requests, as 0 and false by default. true picks "pcc"
// and false picks "onDevice".
TEST_F(Client, GenerationRequestCarriesEveryFieldItShould) {
    script([](const json& r) -> std::vector<std::string> {
        if (r["op"] == "generate") return {R"({"type":"done","text":"x","durationMs":1,"usage":{}})"};
        return {R"({"type":"ok"})"};
    });
    apple::Generate plain(true, apple::Mode::Promises, "I", "P");
    ASSERT_TRUE(apple::generate(plain, [] { return false; }, {}).ok());
    apple::Generate full(false, apple::Mode::Text, "I", "P");
    full.passage_count = 4;
    full.with_fulfilled = true;
    full.permissive = true;
    full.background = true;
    full.max_tokens = 99;
    full.temperature = 0.7;
    full.reasoning = apple::Reasoning::Light;
    ASSERT_TRUE(apple::generate(full, [] { return false; }, {}).ok());

    auto seen = scripted_.requests();
    ASSERT_EQ(seen.size(), 2u);
    for (auto& r : seen) {
        const std::string id = r["id"].get<std::string>();
        EXPECT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '4');
        r.erase("id");
    }
    // The ids are compared on fresh copies, because seen had its ids erased.
    EXPECT_NE(scripted_.requests()[0]["id"], scripted_.requests()[1]["id"]);
    EXPECT_EQ(seen[0], (json{{"op", "generate"}, {"model", "pcc"}, {"mode", "promises"}, {"instructions", "I"},
                             {"prompt", "P"}, {"passageCount", 0}, {"withFulfilled", false}, {"permissive", false},
                             {"background", false}}));
    EXPECT_EQ(seen[1], (json{{"op", "generate"}, {"model", "onDevice"}, {"mode", "text"}, {"instructions", "I"},
                             {"prompt", "P"}, {"passageCount", 4}, {"withFulfilled", true}, {"permissive", true},
                             {"background", true}, {"maxTokens", 99}, {"temperature", 0.7}, {"reasoning", "light"}}));
}

// With stop true at once, generate sends a cancel carrying the generation's id and returns a
// stopped, empty result: no text, zero duration, null usage and no structured reply.
TEST_F(Client, AStopAtOnceCancelsWithoutWaitingForTheBridge) {
    // The generation is never answered; only the cancel is.
    script([](const json& r) -> std::vector<std::string> {
        if (r["op"] == "cancel") return {R"({"type":"ok"})"};
        return {};
    });
    Received got;
    auto result = apple::generate(apple::Generate(false, apple::Mode::Complete, "", "p"), [] { return true; }, got.sink());
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(result->stopped);
    EXPECT_EQ(result->text, "");
    EXPECT_EQ(result->duration_ms, 0u);
    EXPECT_TRUE(result->usage.is_null());
    EXPECT_FALSE(result->structured.has_value());
    EXPECT_TRUE(got.pieces.empty());

    const auto seen = scripted_.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["op"], "generate");
    EXPECT_EQ(seen[1], (json{{"op", "cancel"}, {"id", seen[0]["id"]}}));
}

TEST_F(Client, TheStopTestIsAskedWhileTheBridgeIsSilent) {
    Script s;
    Generation g;
    // "Hel" arrives, then comes a snapshot the fake holds open, so no further event ever arrives.
    g.snapshots = {{json("Hel")}, {json(), {}, false, true}};
    s.generations.push_back(g);
    auto& fake = fake_bridge(s);

    Received got;
    std::atomic<int> asked_after_text{0};
    auto stop = [&] {
        if (got.pieces.empty()) return false;
        // Stops on the third question after the text came, which only the 200 ms polls can ask.
        return ++asked_after_text >= 3;
    };
    const auto start = std::chrono::steady_clock::now();
    auto result = apple::generate(apple::Generate(false, apple::Mode::Text, "", "p"), stop, got.sink());
    // With no events after the text, the count can only reach three through repeated 200 ms polls,
    // and the elapsed time shows those waits.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(result->stopped);
    EXPECT_EQ(got.pieces, (std::vector<std::pair<std::string, bool>>{{"Hel", false}}));
    // Only the polls can have asked: no event came after the text, and the held stream would
    // never end by itself.
    EXPECT_GE(elapsed, 300ms);
    // The cancel reached the bridge: the framework's held stream ended.
    EXPECT_TRUE(fake.wait_for_holding(0, testing_support::kHang));
}

// A done event is read field by field and never fails the call. A json text that parses becomes
// the structured reply; one that does not is dropped. json given as an object is ignored. A
// fractional or negative duration reads as 0, and a text that is not a string reads as empty.
// usage is kept whatever its type, and is null when missing.
TEST_F(Client, DoneEventsAreReadLeniently) {
    struct Case {
        const char* name;
        std::string done;
        std::optional<json> structured;
        std::string text;
        std::uint64_t duration_ms;
        json usage;
    };
    const Case cases[] = {
        {"structured reply", R"({"type":"done","json":"{\"a\":[1]}","durationMs":42,"usage":{"inputTokens":3}})",
         json{{"a", {1}}}, "", 42, {{"inputTokens", 3}}},
        {"json that does not parse", R"({"type":"done","json":"{oops","durationMs":1})", std::nullopt, "", 1, nullptr},
        {"json as an object", R"({"type":"done","json":{"a":1},"text":"t"})", std::nullopt, "t", 0, nullptr},
        {"fractional duration", R"({"type":"done","durationMs":12.5,"usage":{}})", std::nullopt, "", 0, json::object()},
        {"negative duration", R"({"type":"done","durationMs":-3})", std::nullopt, "", 0, nullptr},
        {"text not a text", R"({"type":"done","text":5,"usage":[1]})", std::nullopt, "", 0, json::array({1})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script_events({c.done});
        auto result = apple::generate(apple::Generate(false, apple::Mode::Answer, "", ""), [] { return false; }, {});
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(result->structured, c.structured);
        EXPECT_EQ(result->text, c.text);
        EXPECT_EQ(result->duration_ms, c.duration_ms);
        EXPECT_EQ(result->usage, c.usage);
        EXPECT_FALSE(result->stopped);
    }
}

// Pieces received before the failure are still delivered. A final line that is not JSON fails with
// its own text, and a stream that ends after a delta with no final event fails as a closed bridge.
// Unknown, untyped and non-object events are skipped, but a delta or replace with no usable text
// still reaches the sink as an empty piece. An error event fails with the sentence AppleError
// gives its kind.
TEST_F(Client, MalformedAndMissingEventsFailTheGeneration) {
    struct Case {
        const char* name;
        std::vector<std::string> events;  // the last is final
        std::vector<std::pair<std::string, bool>> pieces;
        std::string message;  // the failure's display text
    };
    const Case cases[] = {
        {"not JSON", {R"({"type":"delta","text":"a"})", "not json"}, {{"a", false}}, "Apple's model: not json"},
        {"closed after a delta", {R"({"type":"delta","text":"a"})"}, {{"a", false}},
         "Apple's model: the Apple model bridge closed"},
        {"unknown, untyped and non-object events are skipped",
         {R"({"type":"thinking"})", R"({"text":"x"})", "[1,2]", R"({"type":"delta"})", R"({"type":"replace","text":7})",
          R"({"type":"error","kind":"unavailable","message":"m","reason":"modelNotReady"})"},
         {{"", false}, {"", true}}, "Apple Intelligence is still getting ready on this Mac."},
        {"quota with its reset time", {R"({"type":"error","kind":"quota","message":"m","resetDate":5})"}, {},
         "Today's Apple Private Cloud limit is reached."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script_events(c.events);
        Received got;
        auto result = apple::generate(apple::Generate(false, apple::Mode::Text, "", ""), [] { return false; }, got.sink());
        ASSERT_FALSE(result.ok());
        ASSERT_TRUE(result.error().is(error::Kind::Apple));
        EXPECT_EQ(result.error().display(), c.message);
        EXPECT_EQ(got.pieces, c.pieces);
    }
}

// ---- The call itself ----

TEST_F(Client, EventsAreRepairedParsedAndEndWithTheFinalOne) {
    // The byte 0xff is not valid UTF-8 and becomes U+FFFD (EF BF BD). The non-JSON line becomes an
    // error event of kind "other", with the line as its message. After the final ok, recv returns
    // nothing and the stream reports ended.
    script_events({"{\"type\":\"delta\",\"text\":\"a\xff\"}", "two words", R"({"type":"ok"})"});
    apple::Events events = apple::call(json{{"op", "status"}});
    EXPECT_EQ(events.recv(), (json{{"type", "delta"}, {"text", "a\xEF\xBF\xBD"}}));
    EXPECT_EQ(events.recv(), (json{{"type", "error"}, {"kind", "other"}, {"message", "two words"}}));
    EXPECT_EQ(events.recv(), (json{{"type", "ok"}}));
    EXPECT_FALSE(events.recv().has_value());
    EXPECT_TRUE(events.ended());
}

TEST_F(Client, EventsAfterTheReceiverIsGoneAreDropped) {
    // The held request keeps the stream open while the Events goes out of scope.
    script([](const json&) { return std::vector<std::string>{}; });  // held
    { apple::Events events = apple::call(json{{"op", "status"}}); }
    // The bridge's late events and its final one find no receiver; nothing breaks.
    scripted_.end_held();
    // Passing means nothing crashed or hung when the late events found no receiver.
    SUCCEED();
}

TEST_F(Client, ARequestWithAnEmbeddedNulIsSentEmpty) {
    // The real bridge answers the empty text as a bad request.
    std::string text = R"({"op":"status"})";
    text.push_back('\0');
    text += "tail";
    // ffi::call is driven directly with a channel, so the text with its NUL reaches it.
    auto channel = std::make_shared<runtime::Channel<std::string>>();
    apple::ffi::call(text, channel);
    apple::Events events(channel);
    EXPECT_EQ(events.recv(),
              (json{{"type", "error"}, {"kind", "other"}, {"message", "Bad request to the Apple model bridge."}}));
    EXPECT_FALSE(events.recv().has_value());

    // With the scripted bridge installed, the raw request it receives is the empty text.
    script_events({R"({"type":"ok"})"});
    auto channel2 = std::make_shared<runtime::Channel<std::string>>();
    // The explicit length 3 keeps the NUL; a plain literal would end the string at it.
    apple::ffi::call(std::string("a\0b", 3), channel2);
    EXPECT_EQ(scripted_.raw_requests(), std::vector<std::string>{""});
}

// The text is split at dots and the first two pieces are read as unsigned 32-bit numbers. A piece
// that is empty, not a number, negative, above 4294967295 or holding a blank reads as 0 without
// affecting the other piece. A leading plus is accepted, a missing minor reads as 0, and a third
// piece is ignored.
TEST(ParseVersion, ReadsMajorAndMinor) {
    struct Case {
        const char* name;
        std::string text;
        std::uint32_t major, minor;
    };
    const Case cases[] = {
        {"two pieces", "15.7", 15, 7},
        {"three pieces", "26.4.1", 26, 4},
        {"not a number", "x.4", 0, 4},
        {"negative", "-1.2", 0, 2},
        {"one piece", "26", 26, 0},
        {"empty", "", 0, 0},
        {"out of range", "4294967296.1", 0, 1},
        {"largest", "4294967295.0", 4294967295u, 0},
        {"leading plus", "+26.+3", 26, 3},
        {"plus alone", "+.1", 0, 1},
        {"blank inside", "26 .4", 0, 4},
        {"empty minor", "27.", 27, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(apple::parse_version(c.text), (std::pair<std::uint32_t, std::uint32_t>{c.major, c.minor}));
    }
}

}  // namespace
