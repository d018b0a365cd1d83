/*
 * Tests the local model client against an in-process fake llama server, plus one raw httplib
 * server for the health check. The tests cover the exact request bodies, how one-shot replies and
 * embeddings are read, health and model-name lookups, how streamed events are parsed, how a stop
 * ends a wait, changes of address and concurrent use. Each test builds its own server from a
 * FakeLlamaConfig and points a client's chat and embedding addresses at it or at an unused
 * address. It then checks the returned Result or the requests the fake recorded. Collected keeps
 * streamed pieces in arrival order so that one vector shows both what was handed on and in what
 * order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_llama.hpp"
#include "llm.hpp"
#include "platform/feature_hash.hpp"
#include "support/loopback.hpp"
#include "support/waits.hpp"

using namespace std::chrono_literals;
using fakes::Canned;
using fakes::FakeLlama;
using fakes::FakeLlamaConfig;
using fakes::StreamStep;
using llm::ChatMessage;
using llm::LlmClient;
using nlohmann::json;
using testing_support::kHang;
using testing_support::unused_address;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// The user text holds a quoted word, so the body test also checks that the client escapes quotes;
// kMessagesJson is the serialized form every chat body must contain.
const std::vector<ChatMessage> kMessages = {ChatMessage::system("Be brief."),
                                            ChatMessage::user("Hi \"there\"")};
const std::string kMessagesJson =
    R"([{"role":"system","content":"Be brief."},{"role":"user","content":"Hi \"there\""}])";

// A "data:" line of one streamed event.
std::string data(const json& event) { return "data: " + event.dump() + "\n\n"; }
// Wraps a delta object in a single choice at index 0, which is the event shape the stream reader
// takes text from.
json delta(json d) { return json{{"choices", {{{"index", 0}, {"delta", std::move(d)}}}}}; }

// What a stream handed on, in order: "r:" reasoning, "t:" answer text.
struct Collected {
    // Both handlers push into this one vector, so a test can tell whether reasoning came before
    // answer text and not just what each produced.
    std::vector<std::string> pieces;
    // The handlers capture this, so the Collected must outlive the stream call it is passed to.
    llm::TextHandler text() {
        return [this](std::string_view s) { pieces.push_back("t:" + std::string(s)); };
    }
    llm::TextHandler reasoning() {
        return [this](std::string_view s) { pieces.push_back("r:" + std::string(s)); };
    }
};

// The width defaults to kEmbedDims so vectors pass the client's width check; the wrong-width test
// asks for 767 explicitly.
std::vector<float> filled(float x, std::size_t n = llm::kEmbedDims) { return std::vector<float>(n, x); }

// One entry of an embeddings reply's "data" list, with its position given by "index" instead of by
// list order.
json item(std::uint64_t index, const std::vector<float>& v) {
    return json{{"index", index}, {"embedding", v}};
}

// ---- Request bodies ----

TEST(LlmClient, SendsTheExactRequestBodies) {
    FakeLlama server;
    // Chat and embedding share the one fake, so all five requests land in a single recorded list.
    LlmClient client(server.url(), server.url());

    // The order of these calls matters: the recorded requests are compared to the expected list by
    // position.
    ASSERT_TRUE(client.complete(kMessages, 120, 0.6f));
    ASSERT_TRUE(client.complete_json(kMessages, 500));
    ASSERT_TRUE(client.chat_stream_until(kMessages, true, {}, {}, {}));
    ASSERT_TRUE(client.chat_stream_until(kMessages, false, {}, {}, {}));
    ASSERT_TRUE(client.embed({"search_document: one", "two"}));

    const std::string head = R"({"model":"local","messages":)" + kMessagesJson;
    struct Expected {
        const char* name;
        const char* path;
        std::string body;
    };
    // 0.6f is a float, so it reaches the JSON widened to double as 0.6000000238418579. A stream
    // with reasoning asks for 3000 tokens and enable_thinking true; without reasoning it asks for
    // 800 and false. Only complete_json adds a response_format.
    const std::vector<Expected> expected = {
        {"complete", "/v1/chat/completions",
         head +
             R"(,"stream":false,"temperature":0.6000000238418579,"max_tokens":120,"chat_template_kwargs":{"enable_thinking":false}})"},
        {"complete_json", "/v1/chat/completions",
         head +
             R"(,"stream":false,"temperature":0.0,"max_tokens":500,"chat_template_kwargs":{"enable_thinking":false},"response_format":{"type":"json_object"}})"},
        {"stream, reasoning", "/v1/chat/completions",
         head +
             R"(,"stream":true,"temperature":0.2,"max_tokens":3000,"chat_template_kwargs":{"enable_thinking":true}})"},
        {"stream, no reasoning", "/v1/chat/completions",
         head +
             R"(,"stream":true,"temperature":0.2,"max_tokens":800,"chat_template_kwargs":{"enable_thinking":false}})"},
        {"embed", "/v1/embeddings",
         R"({"input":["search_document: one","two"],"model":"nomic-embed-text-v1.5"})"},
    };
    auto got = server.requests();
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(got[i].method, "POST");
        EXPECT_EQ(got[i].path, expected[i].path);
        EXPECT_EQ(got[i].content_type, "application/json");
        EXPECT_EQ(got[i].body, expected[i].body);
    }
}

// ---- One-shot completions ----

TEST(LlmClient, CompleteReadsTheFirstChoiceTrimmed) {
    struct Case {
        const char* name;
        Canned reply;
        // The remaining members come after this one, so a case can leave status at 0 when it
        // expects success.
        std::optional<std::string> text;  // none: fails with Http
        int status = 0;
    };
    // Every 200 reply that parses as JSON succeeds, and a missing, null or non-text content gives
    // empty text. Only text that is not JSON or a status outside 2xx makes the call fail.
    const std::vector<Case> cases = {
        {"blank lines around",
         {200, R"({"choices":[{"message":{"content":"\n\n  Hello.\n\n"}}]})"},
         "Hello."},
        {"no choices", {200, R"({"choices":[]})"}, ""},
        {"content null", {200, R"({"choices":[{"message":{"role":"assistant","content":null}}]})"}, ""},
        {"content not text", {200, R"({"choices":[{"message":{"content":42}}]})"}, ""},
        {"no message", {200, R"({"id":"x"})"}, ""},
        {"JSON but not an object", {200, R"([1,2])"}, ""},
        {"not JSON", {200, "<html>oops</html>"}, std::nullopt, 200},
        {"server error", {500, R"({"error":{"code":500,"message":"boom"}})"}, std::nullopt, 500},
        {"loading", {503, R"({"error":{"code":503,"message":"Loading model"}})"}, std::nullopt, 503},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLlamaConfig config;
        config.chat_reply = c.reply;
        FakeLlama server(config);
        LlmClient client(server.url(), server.url());
        // complete and complete_json must read replies in the same way, so both run against each
        // canned reply.
        for (auto r : {client.complete(kMessages, 10, 0.6f), client.complete_json(kMessages, 10)}) {
            ASSERT_EQ(r.ok(), c.text.has_value());
            if (r) {
                EXPECT_EQ(*r, *c.text);
            } else {
                ASSERT_TRUE(r.error().is(error::Kind::Http));
                // A body that is not JSON is reported as an Http failure that still carries the
                // 200 status.
                EXPECT_EQ(r.error().http()->status, c.status);
            }
        }
    }
}

TEST(LlmClient, UnreachableServerIsAnHttpFailure) {
    LlmClient client(unused_address(), unused_address());
    auto r = client.complete(kMessages, 10, 0.6f);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is(error::Kind::Http));
    // A nonzero curl code shows the failure came from the transport and not from an HTTP status.
    EXPECT_NE(r.error().http()->curl_code, 0);
    // The chat failure must not name the embedding server, because the display text alone tells
    // the two loopback servers apart.
    EXPECT_THAT(r.error().display(), Not(HasSubstr("embedding")));
    auto e = client.embed({"x"});
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().is(error::Kind::Http));
    // Both servers are on loopback: only the text tells which one is gone.
    EXPECT_TRUE(e.error().http()->connection_refused);
    EXPECT_THAT(e.error().display(), StartsWith("network: "));
    EXPECT_THAT(e.error().display(), EndsWith(" (embedding server)"));
    auto s = client.chat_stream_until(kMessages, false, {}, {}, {});
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(error::Kind::Http));
}

// ---- Embeddings ----

TEST(LlmClient, EmbedOrdersByIndexAndChecksTheWidth) {
    // Three distinct fills, so any reordering shows up in the comparison.
    const auto a = filled(0.1f), b = filled(0.2f), c = filled(0.3f);
    struct Case {
        const char* name;
        json items;
        std::vector<std::vector<float>> vectors;
    };
    // The client sorts by index stably: the two items with index 1 keep the server's order (b,
    // then c). Fewer items than texts are returned as they are, without padding or an error.
    const std::vector<Case> cases = {
        {"arrives 2, 0, 1", json{item(2, c), item(0, a), item(1, b)}, {a, b, c}},
        {"equal indexes keep the server's order", json{item(1, b), item(0, a), item(1, c)}, {a, b, c}},
        {"fewer items than texts, unchanged", json{item(0, a)}, {a}},
        {"no items", json::array(), {}},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        FakeLlamaConfig config;
        config.embeddings_reply = Canned{200, json{{"model", "m"}, {"data", cs.items}, {"usage", {}}}.dump()};
        FakeLlama server(config);
        // Port 0 cannot be reached, which is harmless here because only the embedding address is
        // used.
        LlmClient client("http://127.0.0.1:0", server.url());
        auto r = client.embed({"x", "y", "z"});
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(*r, cs.vectors);
    }
}

TEST(LlmClient, EmbedFailsOnAVectorOfTheWrongWidth) {
    FakeLlamaConfig config;
    // Only one of the two items has the wrong width. The expected error names that width, the
    // expected 768, the model and the server address, and it is of Kind Other, not Http.
    config.embeddings_reply =
        Canned{200, json{{"data", {item(1, filled(0.1f, 767)), item(0, filled(0.1f, 768))}}}.dump()};
    FakeLlama server(config);
    LlmClient client("http://127.0.0.1:0", server.url());
    auto r = client.embed({"x", "y"});
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is(error::Kind::Other));
    EXPECT_EQ(r.error().display(),
              "embedding server returned 767 dims, expected 768; is nomic-embed-text-v1.5 loaded on " +
                  server.url() + "?");
}

// In shuffled mode the fake returns items out of order, and in fewer mode it returns two of three.
// The vectors come from feature_hash::embed, so comparing each result to the hash of the text at
// the same position proves the index ordering.
TEST(LlmClient, EmbedAgainstTheFakeServersModes) {
    struct Case {
        const char* name;
        FakeLlamaConfig config;
        std::size_t vectors;
    };
    FakeLlamaConfig shuffled, fewer;
    shuffled.shuffle = true;
    fewer.fewer = true;
    const std::vector<Case> cases = {{"in order", {}, 3}, {"shuffled", shuffled, 3}, {"fewer", fewer, 2}};
    const std::vector<std::string> texts = {"alpha beta", "gamma delta", "epsilon zeta"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLlama server(c.config);
        LlmClient client("http://127.0.0.1:0", server.url());
        auto r = client.embed(texts);
        ASSERT_TRUE(r) << r.error().display();
        ASSERT_EQ(r->size(), c.vectors);
        // The fake embeds with the stand-in's hashing; item i must be text i's vector.
        for (std::size_t i = 0; i < r->size(); ++i)
            EXPECT_EQ((*r)[i], feature_hash::embed(texts[i])) << "vector " << i;
    }
}

TEST(LlmClient, EmbedRepliesOfAnotherShapeAreDecodingFailures) {
    const std::string v = json(filled(0.5f)).dump();
    struct Case {
        const char* name;
        Canned reply;
    };
    // Each reply has the wrong shape in a single way: a missing or wrongly typed field, or an
    // index that is negative or fractional. Each must fail as an Http error whose message starts
    // with "error decoding response body".
    const std::vector<Case> cases = {
        {"not JSON", {200, "nope"}},
        {"no data", {200, R"({"object":"list"})"}},
        {"data not a list", {200, R"({"data":{}})"}},
        {"item without index", {200, R"({"data":[{"embedding":)" + v + "}]}"}},
        {"item without embedding", {200, R"({"data":[{"index":0}]})"}},
        {"negative index", {200, R"({"data":[{"index":-1,"embedding":)" + v + "}]}"}},
        {"fractional index", {200, R"({"data":[{"index":0.5,"embedding":)" + v + "}]}"}},
        {"number as text", {200, R"({"data":[{"index":0,"embedding":["0.1"]}]})"}},
        {"item not an object", {200, R"({"data":[[0]]})"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLlamaConfig config;
        config.embeddings_reply = c.reply;
        FakeLlama server(config);
        LlmClient client("http://127.0.0.1:0", server.url());
        auto r = client.embed({"x"});
        ASSERT_FALSE(r);
        ASSERT_TRUE(r.error().is(error::Kind::Http));
        EXPECT_THAT(r.error().http()->message, StartsWith("error decoding response body"));
    }

    // A well-formed refusal keeps its status, so a caller can tell an input-too-large 400 from a
    // decoding failure.
    FakeLlamaConfig refused;
    refused.embeddings_reply = Canned{400, R"({"error":{"code":400,"message":"input is too large"}})"};
    FakeLlama server(refused);
    auto r = LlmClient("http://127.0.0.1:0", server.url()).embed({"x"});
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is(error::Kind::Http));
    EXPECT_EQ(r.error().http()->status, 400);
}

// ---- Health and model name ----

TEST(LlmClient, HealthOfBothServers) {
    FakeLlamaConfig loading, slow;
    loading.health_status = 503;
    slow.health_delay = 2500ms;  // beyond the 2 s time-out
    FakeLlama up, busy(loading), late(slow);
    const std::string down = unused_address();
    struct Case {
        const char* name;
        std::string chat, embed;
        bool chat_ok, embed_ok;
    };
    // Each case breaks at most one server. The other flag must stay true, which shows the two
    // servers are checked independently.
    const std::vector<Case> cases = {
        {"both up", up.url(), up.url(), true, true},
        {"chat down", down, up.url(), false, true},
        {"embedding server loading", up.url(), busy.url(), true, false},
        {"chat too slow", late.url(), up.url(), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // health() returns one flag per server instead of failing as a whole.
        auto h = LlmClient(c.chat, c.embed).health();
        EXPECT_EQ(h.chat, c.chat_ok);
        EXPECT_EQ(h.embed, c.embed_ok);
    }
}

// The threads of the process called `name` (a thread starts with its creator's name).
std::size_t threads_named(const std::string& name) {
    // Reads each thread's name from /proc/self/task/<id>/comm, so this helper works only on Linux.
    // Linux cuts names to 15 characters, and "health-probe" fits.
    std::size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++n;
    }
    return n;
}

// A flood of health checks must not cost a thread each: both requests of one check go out at
// once from the caller's thread. The server holds each request until the other has come and
// counts the caller's threads then, while both are in flight.
// Each check has 2 s: on a machine too slow to bring both requests in within that, the check
// fails whole and says nothing, so it is tried again (each try under its own path, so that a
// late request of an earlier try is told apart). A check that was answered on both servers was
// in flight when the threads were counted.
TEST(LlmClient, HealthAsksBothServersAtOnceFromTheCallersThread) {
    // One record per numbered try: how many of its requests arrived, and the count of caller-named
    // threads taken when the second one came in.
    struct Try {
        int arrived = 0;
        std::size_t probing_threads = 0;
    };
    std::mutex mu;
    std::condition_variable both;
    std::map<int, Try> tries;
    int current = 0;  // the try under way: a held request of an earlier one is let go
    bool ending = false;
    httplib::Server server;
    // The number in the path picks the try. A late request from an earlier try lands in its own
    // record and cannot push a newer try's count to 2.
    server.Get(R"(/try(\d+)/health)", [&](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(mu);
        const int n = std::stoi(req.matches[1].str());
        Try& t = tries[n];
        // The count is taken only when the second request arrives, while both requests are held
        // open. If health used a helper thread for the second request, that thread would still
        // exist at this point and would be counted.
        if (++t.arrived == 2) {
            t.probing_threads = threads_named("health-probe");
            both.notify_all();
        }
        // A held request is let go when its partner has arrived, when the test ends, or when a
        // newer try has begun. kHang caps the wait so that a lost partner cannot block the server.
        both.wait_for(lock, kHang, [&] { return t.arrived >= 2 || ending || current != n; });
        res.set_content(R"({"status":"ok"})", "application/json");
    });
    // Binding first gives the port before the listening thread starts, so the URLs can be built
    // right away.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });

    std::optional<Try> answered;
    for (int n = 0; n < 20 && !answered; ++n) {
        {
            std::lock_guard lock(mu);
            current = n;
            both.notify_all();
        }
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/try" + std::to_string(n);
        llm::Health h;
        std::thread caller([&] {
            // Threads created by this caller inherit its name. A count of exactly one
            // "health-probe" thread therefore means health() made no extra thread of its own.
            pthread_setname_np(pthread_self(), "health-probe");
            h = LlmClient(url, url).health();
        });
        caller.join();
        std::lock_guard lock(mu);
        // The record is copied under the lock, because handler threads write to it.
        if (h.chat && h.embed) answered = tries[n];
    }
    {
        std::lock_guard lock(mu);
        // Releases any handler still waiting, so server.stop() and the join do not sit out kHang.
        ending = true;
        both.notify_all();
    }
    server.stop();
    serving.join();
    ASSERT_TRUE(answered) << "no check was answered on both servers in 20 tries";
    EXPECT_EQ(answered->arrived, 2);
    EXPECT_EQ(answered->probing_threads, 1u);
}

// The id comes from the first "data" entry's text "id", or else from the first "models" entry's
// "model". The reply's status is not checked, and a reply that is not JSON or that has neither
// field gives no id.
TEST(LlmClient, ModelIdFromDataElseModels) {
    struct Case {
        const char* name;
        std::optional<Canned> reply;
        std::optional<std::string> id;
    };
    const std::vector<Case> cases = {
        {"llama-server's list", std::nullopt, "fake-model.gguf"},
        {"only models", Canned{200, R"({"models":[{"model":"m.gguf","name":"m"}]})"}, "m.gguf"},
        {"data id not text", Canned{200, R"({"data":[{"id":1}],"models":[{"model":"m.gguf"}]})"}, "m.gguf"},
        {"empty data", Canned{200, R"({"data":[],"models":[{"model":"m.gguf"}]})"}, "m.gguf"},
        {"status not looked at", Canned{500, R"({"data":[{"id":"x"}]})"}, "x"},
        {"neither", Canned{200, R"({"object":"list"})"}, std::nullopt},
        {"not JSON", Canned{200, "<html>"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLlamaConfig config;
        config.models_reply = c.reply;
        FakeLlama server(config);
        EXPECT_EQ(LlmClient(server.url(), server.url()).model_id(), c.id);
    }
    // An unreachable server also gives no id rather than an error.
    EXPECT_EQ(LlmClient(unused_address(), unused_address()).model_id(), std::nullopt);
}

// ---- Streams ----

TEST(LlmClient, StreamHandsOnTextAndKeepsTheLastTimings) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> pieces;
        // The timings the stream returned: absent when no event carried "timings", otherwise the
        // value from the last event that did, whatever its type.
        std::optional<json> timings;
    };
    // Points to note: "[DONE]" does not stop reading, a final line with no line feed is never
    // handed on, and the incomplete byte 0xC3 comes out as U+FFFD (EF BF BD).
    const std::vector<Case> cases = {
        {"reasoning before answer in one event",
         {data(delta({{"reasoning_content", "Hmm."}, {"content", "Yes."}}))},
         {"r:Hmm.", "t:Yes."},
         std::nullopt},
        {"reasoning_content wins over reasoning",
         {data(delta({{"reasoning", "B"}, {"reasoning_content", "A"}}))},
         {"r:A"},
         std::nullopt},
        {"only reasoning", {data(delta({{"reasoning", "B"}}))}, {"r:B"}, std::nullopt},
        {"reasoning_content not text falls to reasoning",
         {data(delta({{"reasoning_content", nullptr}, {"reasoning", "B"}}))},
         {"r:B"},
         std::nullopt},
        {"empty texts are handed on", {data(delta({{"content", ""}}))}, {"t:"}, std::nullopt},
        {"last timings win",
         {data(json{{"timings", {{"n", 1}}}}), data(delta({{"content", "a"}})),
          data(json{{"timings", {{"n", 2}}}})},
         {"t:a"},
         json{{"n", 2}}},
        {"timings of any type", {data(json{{"timings", nullptr}})}, {}, json(nullptr)},
        {"events without choices or delta",
         {data(json{{"choices", json::array()}}), data(json{{"choices", {{{"index", 0}}}}}), data(json(7))},
         {},
         std::nullopt},
        {"[DONE] does not end the read",
         {data(delta({{"content", "a"}})), "data: [DONE]\n\n", data(delta({{"content", "b"}}))},
         {"t:a", "t:b"},
         std::nullopt},
        {"other lines are skipped",
         {": keep-alive\n\n", "event: message\n", "data:\n\n", "data:   \n", "id: 4\n", "retry: 100\n",
          "dat: {}\n", "data:" + delta({{"content", "no space"}}).dump() + "\n"},
         {"t:no space"},
         std::nullopt},
        {"carriage returns",
         {"data: " + delta({{"content", "crlf"}}).dump() + "\r\n\r\n"},
         {"t:crlf"},
         std::nullopt},
        {"several lines in one chunk",
         {data(delta({{"content", "a"}})) + data(delta({{"content", "b"}}))},
         {"t:a", "t:b"},
         std::nullopt},
        {"a last line without a line feed is dropped",
         {data(delta({{"content", "a"}})), "data: " + delta({{"content", "lost"}}).dump()},
         {"t:a"},
         std::nullopt},
        {"invalid UTF-8 is replaced",
         {"data: {\"choices\":[{\"delta\":{\"content\":\"caf\xC3\"}}]}\n"},
         {"t:caf\xEF\xBF\xBD"},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLlamaConfig config;
        // Each chunk goes out as a separate write with a 10 ms pause, so the client reads them as
        // separate pieces instead of one buffer.
        for (const auto& chunk : c.chunks) config.stream.push_back({chunk, 10ms});
        FakeLlama server(config);
        LlmClient client(server.url(), server.url());
        Collected got;
        auto r =
            client.chat_stream_until(kMessages, false, got.text(), got.reasoning(), [] { return false; });
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(got.pieces, c.pieces);
        EXPECT_EQ(*r, c.timings);
    }
}

TEST(LlmClient, StreamLineCutAcrossChunksIsHandledOnceComplete) {
    const std::string line = data(delta({{"content", "whole"}}));
    FakeLlamaConfig config;
    // The cuts fall inside the prefix, inside the JSON, just before the first "\n" and between the
    // two "\n". The last two cuts check that an event is handed on only once its line is complete,
    // and exactly once.
    for (std::size_t cut : {std::size_t{3}, std::size_t{9}, line.size() - 2, line.size() - 1}) {
        config.stream.push_back({line.substr(0, cut), 20ms});
        config.stream.push_back({line.substr(cut), 60ms});
    }
    FakeLlama server(config);
    Collected got;
    auto r = LlmClient(server.url(), server.url())
                 .chat_stream_until(kMessages, true, got.text(), got.reasoning(), {});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(got.pieces, std::vector<std::string>(4, "t:whole"));
}

TEST(LlmClient, StreamDefaultScriptOfTheFake) {
    FakeLlama server;
    Collected got;
    auto r = LlmClient(server.url(), server.url())
                 .chat_stream_until(kMessages, true, got.text(), got.reasoning(), {});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(got.pieces, (std::vector<std::string>{"r:Thinking.", "t:Hello", "t: world."}));
    ASSERT_TRUE(r->has_value());
    // The fake's default script ends with timings whose predicted_n is 5, and those are what the
    // stream returns.
    EXPECT_EQ((**r)["predicted_n"], 5);
}

TEST(LlmClient, StreamFailures) {
    struct Case {
        const char* name;
        FakeLlamaConfig config;
        error::Kind kind;
        std::string message_start;
        std::vector<std::string> pieces;  // handed on before the failure
    };
    FakeLlamaConfig bad_chunk, broken, refused;
    // After the bad line comes a good one. The expected pieces hold only "t:a", because the first
    // bad chunk ends the stream with an error.
    bad_chunk.stream = {
        {data(delta({{"content", "a"}}))}, {"data: {not json\n\n"}, {data(delta({{"content", "b"}}))}};
    broken.stream = {{data(delta({{"content", "a"}}))}};
    // The fake cuts the connection after the one event, so the failure comes from the transport
    // (Http), after the text already handed on.
    broken.stream_break_off = true;
    refused.stream_status = 503;
    const std::vector<Case> cases = {
        {"bad stream chunk", bad_chunk, error::Kind::Other, "bad stream chunk: ", {"t:a"}},
        {"body breaks off", broken, error::Kind::Http, "", {"t:a"}},
        {"status outside 2xx", refused, error::Kind::Http, "HTTP status 503", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLlama server(c.config);
        Collected got;
        auto r = LlmClient(server.url(), server.url())
                     .chat_stream_until(kMessages, false, got.text(), got.reasoning(), {});
        ASSERT_FALSE(r);
        ASSERT_TRUE(r.error().is(c.kind)) << r.error().debug();
        EXPECT_THAT(r.error().display(), HasSubstr(c.message_start));
        EXPECT_EQ(got.pieces, c.pieces) << r.error().debug();
    }
}

TEST(LlmClient, StopEndsASilentStreamPromptly) {
    FakeLlamaConfig config;
    config.stream = {
        {data(json{{"choices", {{{"delta", {{"content", "first"}}}}}}, {"timings", {{"n", 1}}}})}};
    // After its steps the fake holds the connection open and sends nothing, so only the stop can
    // end the read within the test.
    config.stream_silent = true;
    FakeLlama server(config);
    LlmClient client(server.url(), server.url());

    std::atomic<bool> stop{false};
    std::thread stopper;
    Collected got;
    auto on_text = [&](std::string_view s) {
        got.pieces.push_back("t:" + std::string(s));
        // Ask to stop a while after the last text, while the server says nothing.
        stopper = std::thread([&] {
            std::this_thread::sleep_for(300ms);
            stop = true;
        });
    };
    auto r = client.chat_stream_until(kMessages, false, on_text, {}, [&] { return stop.load(); });
    stopper.join();
    // Unstopped, the stream would end after 60 s without a byte, as a failure: the outcome tells
    // the two apart, not how long it took.
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(got.pieces, std::vector<std::string>{"t:first"});
    // A stopped stream counts as success and returns the timings read before the stop.
    EXPECT_EQ(*r, json({{"n", 1}}));
}

TEST(LlmClient, StopEndsTheWaitForAServerThatHasNotAnsweredYet) {
    FakeLlamaConfig config;
    // Past the hang guard below: an unnoticed stop would wait for these headers (or fail at the
    // stream's silence limit).
    config.stream_headers_after = 2 * kHang;
    FakeLlama server(config);
    LlmClient client(server.url(), server.url());

    const auto started = std::chrono::steady_clock::now();
    auto r = client.chat_stream_until(kMessages, false, {}, {},
                                      [&] { return std::chrono::steady_clock::now() - started > 100ms; });
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(r) << r.error().display();
    // Stopped before any event, so the stream has no timings to return.
    EXPECT_EQ(*r, std::nullopt);
    EXPECT_LT(waited, kHang);
}

TEST(LlmClient, ChatAddressChangesOnlyLaterRequests) {
    FakeLlamaConfig config;
    // The second event is sent 100 ms after the first, so it arrives after on_text has already
    // changed the address.
    config.stream = {{data(delta({{"content", "one"}}))}, {data(delta({{"content", "two"}})), 100ms}};
    FakeLlama first(config), second;
    LlmClient client(first.url(), "http://127.0.0.1:0");
    EXPECT_EQ(client.chat_url(), first.url());

    Collected got;
    auto on_text = [&](std::string_view s) {
        got.pieces.push_back("t:" + std::string(s));
        // The change happens mid-stream. The running stream keeps reading from the first server,
        // and only later requests go to the second, as the counts below show.
        client.set_chat_url(second.url());
    };
    auto r = client.chat_stream_until(kMessages, false, on_text, {}, {});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(got.pieces, (std::vector<std::string>{"t:one", "t:two"}));
    EXPECT_EQ(client.chat_url(), second.url());

    ASSERT_TRUE(client.complete(kMessages, 10, 0.6f));
    EXPECT_EQ(first.count("/v1/chat/completions"), 1u);
    EXPECT_EQ(second.count("/v1/chat/completions"), 1u);
}

// One client shared by 8 threads, each doing 5 rounds of embed and complete. A round counts only
// if both calls succeed with the fake's answers, so all 40 rounds must pass.
TEST(LlmClient, ConcurrentCallsShareOneClient) {
    FakeLlama server;
    LlmClient client(server.url(), server.url());
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            for (int j = 0; j < 5; ++j) {
                auto e = client.embed({"text " + std::to_string(i * 10 + j)});
                auto c = client.complete(kMessages, 10, 0.5f);
                if (e && e->size() == 1 && c && *c == "A fake answer.") ++ok;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 40);
}

}  // namespace
