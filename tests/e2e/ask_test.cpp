// "ask", "cancel_ask" and "confirm_share" through the command driver, against a real store
// seeded as the indexer stores it, the fake llama-server, the provider fakes and a temporary data
// folder. Each question's events are compared as exact texts, in order; only the measured
// "duration_ms" of a cloud answer's statistics is set to 0 before comparing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "bridge/fake_framework.hpp"
#include "clocks.hpp"
#include "commands.hpp"
#include "db.hpp"
#include "fakes/fake_llama.hpp"
#include "fakes/fake_providers.hpp"
#include "fakes/memory_keychain.hpp"
#include "home.hpp"
#include "jsonutil.hpp"
#include "logging.hpp"
#include "platform/feature_hash.hpp"
#include "privacy.hpp"
#include "support/command_driver.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ojson = nlohmann::ordered_json;
using testing_support::CommandDriver;
using testing_support::CommandReply;
using testing_support::eventually;

// Frames one server-sent event as the fakes stream it: "data: ", the compact JSON, then a blank
// line. For example, sse(delta({{"content","Hel"}})) is the frame of one chunk whose text piece is
// "Hel".
std::string sse(const json& j) { return "data: " + j.dump() + "\n\n"; }
// Wraps `d` as a streamed chat chunk: a "choices" array of one entry at index 0 whose "delta" is
// `d`. The tests pass {"content", ...} to give text pieces to the fake local server.
json delta(const json& d) { return json{{"choices", {{{"index", 0}, {"delta", d}}}}}; }

// The warnings the command layer logs, captured for one test.
class Warnings {
public:
    // The ring buffer keeps at most the 64 latest lines, and the "%v" pattern keeps only the
    // message text, with no time or level. That is why tests can match a warning by its start with
    // rfind(prefix, 0). Only lines logged after construction are caught, so tests build it after
    // start() and seeding.
    Warnings() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
        sink_->set_pattern("%v");
        logging::get("commands")->sinks().push_back(sink_);
    }
    // The sink is removed by pointer equality. Without this, the shared "commands" logger would
    // keep the sink alive and keep filling it in every later test.
    ~Warnings() {
        auto& sinks = logging::get("commands")->sinks();
        std::erase(sinks, sink_);
    }
    // Every line still held, up to the 64 kept. Tests assert the exact count to prove a fallback
    // warned once and not once per attempt.
    std::vector<std::string> lines() const { return sink_->last_formatted(); }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// The fixture gives each test its own HOME, VANTEL_CLOUD_ONLY set to "0", a fake embedding server
// and a default OpenAI-style provider. It also holds an in-memory key store, with the driver built
// by start(). Members are destroyed in reverse order, so driver_, declared last, goes before the
// fakes and the HOME it uses.
class Ask : public ::testing::Test {
protected:
    // Starts the chat server with `chat` and the driver over it.
    void start(fakes::FakeLlamaConfig chat = {}, bool chat_up = true) {
        if (chat_up) chat_ = std::make_unique<fakes::FakeLlama>(std::move(chat));
        // Keys go to keys_ through key_store, so cloud settings never reach a system keychain
        // through this driver. The assignment below builds the new driver before the old one is
        // destroyed, so tests that restart call driver_.reset() first.
        CommandDriver::Options o;
        o.embed_url = embed_.url();
        o.chat_url = chat_up ? chat_->url() : "http://127.0.0.1:9";
        o.key_store = &keys_;
        driver_ = std::make_unique<CommandDriver>(o);
    }

    // Writes one document with a single chunk under the "Heading" heading, holding the store's
    // mutex as other writers must. Its hash is "hash-" plus the path and its mtime defaults to a
    // fixed value. Its vector is the feature hash of the text with "search_document: " in front,
    // so searches over the seeded store find it by the same hashing. A failed write stops the test
    // with the store's error text.
    void put(const std::string& path, const std::string& source, const std::string& title, const std::string& text,
             std::int64_t mtime = 1'780'000'000) {
        auto& store = *driver_->state().store;
        std::lock_guard lock(store.mu);
        db::DocumentRow row{path, source, title, "hash-" + path, mtime, 1};
        std::vector<db::Chunk> chunks{{"Heading", text}};
        std::vector<std::vector<float>> vectors{feature_hash::embed("search_document: " + text)};
        auto done = db::replace_document(store.conn, row, chunks, vectors);
        ASSERT_TRUE(done) << done.error().display();
    }
    // Seeds `n` notes at /notes/key0.md, /notes/key1.md and so on. Each note mentions the spare
    // key, so every spare-key question matches all of them, and the number of passages comes from
    // k alone (with 12 notes, up to the clamp of 10).
    void seed_notes(int n) {
        for (int i = 0; i < n; ++i) {
            put("/notes/key" + std::to_string(i) + ".md", "notes", "Key " + std::to_string(i),
                "The spare key number " + std::to_string(i) + " is under the blue flowerpot.");
        }
    }
    // Notes, and a WhatsApp chat with Ana that is shared as a source but may be marked private.
    void seed_mixed() {
        put("/notes/key.md", "notes", "Key", "The spare key is under the blue flowerpot.");
        put("whatsapp://chat/ana/2026-02", "whatsapp", "WhatsApp with Ana", "Ana has the spare key for the flowerpot.");
    }
    // Connects OpenAI in memory only, with the key "test-key" and the model "gpt-test". The
    // endpoint is set inside the same change, so cloud answers and rewrites go to provider_. The
    // route label this gives is "OpenAI · gpt-test".
    void connect_openai() {
        driver_->state().change_cloud_in_memory([&](cloud::CloudSettings& s) {
            s.provider = cloud::Provider::OpenAI;
            s.api_key = "test-key";
            s.model = "gpt-test";
            driver_->state().cloud_endpoints.openai = provider_.url() + "/v1";
        });
    }
    // Replaces the whole rule set: any field not set in `rules` takes its default.
    void set_rules(const privacy::SharingRules& rules) { driver_->state().replace_sharing(rules); }

    // The passages a search for `query` gives, as "sources" would carry them.
    std::string sources_of(const std::string& query, int k) {
        // The search command's reply text is the bare hits array. Wrapped as below, it must equal
        // the "sources" event byte for byte, so ask and search have to serialise hits the same
        // way. Tests pass the trimmed question, which shows ask searches with the trimmed text.
        const CommandReply r =
            driver_->call("search", json{{"query", query}, {"k", k}}.dump());
        EXPECT_TRUE(r.ok) << r.text;
        return R"({"event":"sources","data":{"hits":)" + r.text + "}}";
    }

    // The channel number goes in as "onEvent", the field the ask command reads to find where to
    // send its events.
    std::string payload(json args, int channel) {
        args["onEvent"] = channel;
        return args.dump();
    }
    // Asks and waits for the reply; the channel's events are in `events`.
    CommandReply ask(json args, std::vector<std::string>* events = nullptr) {
        const int ch = driver_->open_channel();
        const CommandReply r = driver_->call("ask", payload(std::move(args), ch));
        EXPECT_FALSE(r.timed_out);
        if (events) *events = normalised(driver_->events(ch));
        return r;
    }
    // The events with a cloud answer's measured duration set to 0.
    static std::vector<std::string> normalised(std::vector<std::string> events) {
        for (auto& e : events) {
            auto j = nlohmann::ordered_json::parse(e);
            if (j["event"] == "done" && j["data"]["timings"].is_object() &&
                j["data"]["timings"].contains("duration_ms")) {
                j["data"]["timings"]["duration_ms"] = 0;
                e = jsonutil::dump(j);
            }
        }
        return events;
    }
    // The size of the first "sources" event's hits; 0 when no such event came.
    static std::size_t hit_count(const std::vector<std::string>& events) {
        for (const auto& e : events) {
            const auto j = json::parse(e);
            if (j["event"] == "sources") return j["data"]["hits"].size();
        }
        return 0;
    }
    // Reads at most 100 entries of the shared-sending log. Tests that ask more than once clear it
    // first or count from the newest entry.
    std::vector<privacy::SharedEntry> log() {
        return privacy::read_log(driver_->state().shared_log_file, 100);
    }
    // Only POSTs count as questions to the model: any other requests the provider fake records are
    // left out. Rewrites and answers both count, and the "stream" flag of the body tells them
    // apart.
    std::vector<fakes::ProviderRequest> chat_requests() {
        std::vector<fakes::ProviderRequest> out;
        for (auto& r : provider_.requests()) {
            if (r.method == "POST") out.push_back(r);
        }
        return out;
    }

    // The TempDir is declared before the ScopedEnv that points HOME at it, so HOME is restored
    // before the folder is removed.
    testing_support::TempDir home_;
    testing_support::ScopedEnv home_env_{"HOME", home_.path().string()};
    // Each test starts with cloud-only off; tests that need it on set their own ScopedEnv, which
    // the command layer reads at each question.
    testing_support::ScopedEnv cloud_only_{"VANTEL_CLOUD_ONLY", "0"};
    fakes::FakeLlama embed_;
    std::unique_ptr<fakes::FakeLlama> chat_;
    // A non-streamed request, such as a rewrite, gets "answer". The stream splits the
    // "<<FOLLOWUPS>>" marker over two chunks: "…pot.\n<<FOLLOW" and "UPS>>\nWho has a copy?\n".
    // The tokens shown are then "The key is " and "under the pot.\n", and the lines after the
    // marker become the follow-ups "Who has a copy?" and "When was it moved?".
    fakes::FakeProvider provider_{fakes::ProviderApi::OpenAI, [] {
                                      fakes::FakeProviderConfig c;
                                      c.answer = "Where is the spare key for the shed?";
                                      c.stream = {
                                          {fakes::FakeProvider::openai_delta({{"content", "The key is "}})},
                                          {fakes::FakeProvider::openai_delta({{"content", "under the pot.\n<<FOLLOW"}})},
                                          {fakes::FakeProvider::openai_delta({{"content", "UPS>>\nWho has a copy?\n"}})},
                                          {fakes::FakeProvider::openai_delta({{"content", "When was it moved?"}})},
                                          {"data: [DONE]\n\n"},
                                      };
                                      return c;
                                  }()};
    // Keys saved through the driver land here and are gone with the test.
    fakes::MemoryKeyStore keys_;
    // Declared last so it is destroyed first, while the fakes it talks to and the HOME it writes
    // into still exist.
    std::unique_ptr<CommandDriver> driver_;
};

// The local fake's statistics, with "stopped" false. Tests compare the last event with it to show
// that a question ran to its end and was not stopped.
constexpr const char* kLocalDone =
    // The client reads the server's statistics into a sorted object.
    R"({"event":"done","data":{"timings":{"predicted_n":5,"predicted_per_second":42.5,"prompt_n":12},"stopped":false}})";

// ---- The local road ----

TEST_F(Ask, LocalAnswerStreamsReasoningAndTextThenTheServersTimings) {
    // No "k" is given, so the default of 4 passages applies; sources_of is called with the same 4
    // and the trimmed question.
    start();
    seed_notes(6);
    std::vector<std::string> events;
    // The surrounding spaces show the question is trimmed before it is searched: the expected
    // "sources" is the search for the trimmed text.
    const CommandReply r = ask({{"question", "  Where is the spare key?  "}, {"think", true}}, &events);
    ASSERT_TRUE(r.ok) << r.text;
    // The reply itself is JSON null; the answer arrives only as channel events.
    EXPECT_EQ(r.text, "null");
    const std::vector<std::string> expected = {
        sources_of("Where is the spare key?", 4),
        R"({"event":"route","data":{"engine":"local","label":null,"shared":0,"note":null}})",
        R"({"event":"thinking","data":{"text":"Thinking."}})",
        R"({"event":"token","data":{"text":"Hello"}})",
        R"({"event":"token","data":{"text":" world."}})",
        kLocalDone,
    };
    EXPECT_EQ(events, expected);
    // "think" reaches the local request; no follow-up rule is added to it.
    const auto req = json::parse(chat_->requests().back().body);
    EXPECT_EQ(req["max_tokens"], 3000);
    EXPECT_EQ(req["chat_template_kwargs"], (json{{"enable_thinking", true}}));
    EXPECT_EQ(req["temperature"], 0.2);
    // The follow-up marker rule is sent to cloud models only (see the cloud-road test); the local
    // request's first message must not mention it.
    EXPECT_EQ(req["messages"][0]["content"].get<std::string>().find("<<FOLLOWUPS>>"), std::string::npos);
}

// The cases trace the rule for k: missing gives 4, 0 rises to 1, 25 falls to 10, and 7 stays 7. So
// k is clamped to 1 through 10. Twelve notes are seeded, so the clamp and not the store decides
// the count.
TEST_F(Ask, KIsDefaultedAndClamped) {
    start();
    seed_notes(12);
    struct Case {
        json k;
        std::size_t passages;
    } cases[] = {{nullptr, 4}, {0, 1}, {25, 10}, {7, 7}};
    // The same driver serves every case, so requests().back() is always the answer of the case
    // just asked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.k.dump());
        std::vector<std::string> events;
        ASSERT_TRUE(ask({{"question", "Where is the spare key?"}, {"k", c.k}}, &events).ok);
        EXPECT_EQ(hit_count(events), c.passages);
        const auto req = json::parse(chat_->requests().back().body);
        EXPECT_EQ(req["max_tokens"], 800);
        EXPECT_EQ(req["chat_template_kwargs"], (json{{"enable_thinking", false}}));
    }
}

// Nothing is seeded, so every scope finds no hits. An unscoped question gets the "nothing indexed"
// sentence, while a source or chat scope gets the sentence pointing to a wider search.
TEST_F(Ask, NothingFoundGivesTheSentenceOfItsScope) {
    start();
    struct Case {
        json scope;
        const char* sentence;
    } cases[] = {
        {nullptr, "Nothing is indexed yet. Add a documents folder or connect a source in Settings."},
        {json{{"source", "notes"}}, "Nothing in this source matches yet. Try searching everything."},
        {json{{"chat", "whatsapp://chat/ana"}}, "Nothing in this source matches yet. Try searching everything."},
    };
    // Each case has three events: empty hits, the sentence as one token, and a "done" with null
    // timings. The check after the loop shows no model was asked in any case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scope.dump());
        std::vector<std::string> events;
        ASSERT_TRUE(ask({{"question", "Where is the spare key?"}, {"scope", c.scope}}, &events).ok);
        const std::vector<std::string> expected = {
            R"({"event":"sources","data":{"hits":[]}})",
            ojson{{"event", "token"}, {"data", {{"text", c.sentence}}}}.dump(),
            R"({"event":"done","data":{"timings":null,"stopped":false}})",
        };
        EXPECT_EQ(events, expected);
    }
    EXPECT_EQ(chat_->count("/v1/chat/completions"), 0u);
}

// Both failures come after the piece "Hel" was shown. The call fails with a JSON string whose
// start names the kind: a cut connection gives "network: ", and an unparsable chunk gives "bad
// stream chunk: ". No "done" follows.
TEST_F(Ask, ABrokenOrMalformedStreamFailsTheCallWithoutDone) {
    struct Case {
        const char* name;
        fakes::FakeLlamaConfig config;
        const char* error_start;
    };
    std::vector<Case> cases;
    {
        fakes::FakeLlamaConfig c;
        c.stream = {{sse(delta({{"content", "Hel"}}))}};
        c.stream_break_off = true;
        cases.push_back({"break-off", c, "network: "});
    }
    {
        fakes::FakeLlamaConfig c;
        c.stream = {{sse(delta({{"content", "Hel"}}))}, {"data: {not json\n\n"}};
        cases.push_back({"bad chunk", c, "bad stream chunk: "});
    }
    // Each case gets its own HOME and driver. driver_.reset() at the end of the body runs before
    // the loop's TempDir and ScopedEnv are destroyed, so the driver never outlives its data
    // folder.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir home;
        testing_support::ScopedEnv env{"HOME", home.path().string()};
        start(c.config);
        seed_notes(2);
        std::vector<std::string> events;
        const CommandReply r = ask({{"question", "Where is the spare key?"}}, &events);
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(json::parse(r.text).get<std::string>().rfind(c.error_start, 0), 0u) << r.text;
        // Sources, route, then the one token; a fourth event would mean a "done" came after the
        // failure.
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(events[2], R"({"event":"token","data":{"text":"Hel"}})");
        driver_.reset();
    }
}

// ---- Rewriting ----

TEST_F(Ask, AFollowUpIsRewrittenAndQuerySentOnlyWhenItDiffers) {
    // The fake's non-streamed answer is what the rewrite returns; the stream of the answer keeps
    // its default.
    fakes::FakeLlamaConfig c;
    c.answer = "Where is the spare key for the shed?";
    start(c);
    seed_notes(2);
    const json history = json::array({{{"question", "Is there a shed?"}, {"answer", "Yes, behind the house."}}});
    std::vector<std::string> events;
    ASSERT_TRUE(ask({{"question", "and its key?"}, {"history", history}}, &events).ok);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0], R"({"event":"query","data":{"text":"Where is the spare key for the shed?"}})");
    // The rewrite was asked once of the local server, with at most 80 tokens at temperature 0.
    const auto reqs = chat_->requests();
    const auto rewrite = json::parse(reqs.at(reqs.size() - 2).body);
    EXPECT_EQ(rewrite["max_tokens"], 80);
    EXPECT_EQ(rewrite["temperature"], 0.0);
    EXPECT_EQ(rewrite["messages"].size(), 2u);

    // A rewrite equal to the trimmed question sends no "query".
    driver_.reset();
    testing_support::TempDir home;
    testing_support::ScopedEnv env{"HOME", home.path().string()};
    c.answer = "Where is the spare key?";
    start(c);
    seed_notes(2);
    // The rewrite returns "Where is the spare key?", which equals the question once trimmed, so no
    // "query" event is sent and "sources" comes first.
    ASSERT_TRUE(ask({{"question", " Where is the spare key? "}, {"history", history}}, &events).ok);
    EXPECT_EQ(json::parse(events.at(0))["event"], "sources");
}

// The local engine is the default, and on that road the cloud model is not used to rewrite, even
// though OpenAI is connected and the turn was shared. The local rewrite fails, one warning is
// logged, and the trimmed question is searched.
TEST_F(Ask, RewritingFallsBackToTheTrimmedQuestionWithOneWarning) {
    // The local chat server is down; engine "local" passes no cloud model.
    start({}, false);
    seed_notes(2);
    connect_openai();
    Warnings warnings;
    const json history = json::array({{{"question", "Is there a shed?"}, {"answer", "Yes."}, {"shared", true}}});
    std::vector<std::string> events;
    const CommandReply r = ask({{"question", " Where is the spare key? "}, {"history", history}}, &events);
    // The answer too needs the local server, which is down, so the call fails after "sources".
    EXPECT_FALSE(r.ok);  // the local answer cannot be streamed either
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(json::parse(events[0])["event"], "sources");
    const auto lines = warnings.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("local condense failed: ", 0), 0u) << lines[0];
    EXPECT_TRUE(provider_.requests().empty());

    // Engine "cloud" without a shared turn: the cloud model is not asked to rewrite.
    const json local_turns = json::array({{{"question", "Is there a shed?"}, {"answer", "Yes."}}});
    ASSERT_TRUE(ask({{"question", "Where is the spare key?"}, {"history", local_turns}, {"engine", "cloud"}}).ok);
    const auto reqs = chat_requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(reqs[0].json()["stream"].get<bool>());
}

// With cloud-only on, the local chat server stays unasked even though it is up. The cloud model
// rewrites, but only from the turns marked shared, and the answer's history holds the same turns.
TEST_F(Ask, OnACloudOnlyMacOnlySharedTurnsAreSentForRewriting) {
    testing_support::ScopedEnv cloud_only{"VANTEL_CLOUD_ONLY", "1"};
    start();
    seed_notes(2);
    connect_openai();
    const json history = json::array({{{"question", "Local turn?"}, {"answer", "Kept here."}},
                                       {{"question", "Is there a shed?"}, {"answer", "Yes."}, {"shared", true}}});
    ASSERT_TRUE(ask({{"question", "and its key?"}, {"history", history}}).ok);
    EXPECT_EQ(chat_->count("/v1/chat/completions"), 0u);
    const auto reqs = chat_requests();
    // Two POSTs: the rewrite first, then the answer. Neither body holds the turn answered here.
    ASSERT_EQ(reqs.size(), 2u);
    const std::string rewrite = reqs[0].body;
    EXPECT_NE(rewrite.find("Is there a shed?"), std::string::npos);
    EXPECT_EQ(rewrite.find("Local turn?"), std::string::npos);
    // The answer too carries only the shared turn.
    EXPECT_EQ(reqs[1].body.find("Local turn?"), std::string::npos);
    EXPECT_NE(reqs[1].body.find("Is there a shed?"), std::string::npos);
}

// What the cloud model reads of a follow-up, and what the log says it read: the local model
// rewrites from every turn, but the context line may carry only what was shared.
TEST_F(Ask, ACloudFollowUpCarriesTheLocalRewriteOnlyWhenEveryTurnWasShared) {
    // The local model's rewrite names the zebrafinch, drawn from the unshared turn. Retrieval here
    // uses the full rewrite, but the cloud's question line may add "(In context: …)" only when
    // every turn was shared. Otherwise the raw question goes alone.
    fakes::FakeLlamaConfig c;
    c.answer = "When will the zebrafinch sing at the garden party?";
    start(c);
    seed_notes(2);
    connect_openai();
    const json shared_turn = {{"question", "Is the party on Sunday?"}, {"answer", "Yes."}, {"shared", true}};
    const json bird_turn = {{"question", "What did Cy say?"}, {"answer", "The zebrafinch will sing."}};
    json bird_shared = bird_turn;
    bird_shared["shared"] = true;
    const struct Case {
        const char* name;
        json history;
        std::string sent;
    } cases[] = {
        {"a turn answered here", json::array({shared_turn, bird_turn}), "When will it sing?"},
        {"every turn shared", json::array({shared_turn, bird_shared}),
         "When will it sing?\n(In context: When will the zebrafinch sing at the garden party?)"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Cleared per case, so each case's log has exactly the entry of its own question.
        ASSERT_TRUE(privacy::clear_log(driver_->state().shared_log_file));
        // The count before this case, so the check below sees exactly one new cloud request, the
        // answer; with a local model up, nothing else goes to the cloud.
        const std::size_t before = chat_requests().size();
        std::vector<std::string> events;
        ASSERT_TRUE(ask({{"question", "When will it sing?"}, {"engine", "cloud"}, {"history", k.history}}, &events).ok);
        // Retrieval here used the whole rewrite either way.
        EXPECT_EQ(events.at(0),
                  R"({"event":"query","data":{"text":"When will the zebrafinch sing at the garden party?"}})");
        const auto reqs = chat_requests();
        ASSERT_EQ(reqs.size(), before + 1);
        const json messages = reqs.back().json()["messages"];
        const std::string last = messages.back()["content"];
        EXPECT_NE(last.find("Question: " + k.sent), std::string::npos) << last;
        // The bird turn is the only place "zebrafinch" comes from, so the body holds the word
        // exactly when that turn was shared, through the turn itself or the context line.
        const bool bird_went = k.history[1].value("shared", false);
        EXPECT_EQ(reqs.back().body.find("zebrafinch") != std::string::npos, bird_went) << reqs.back().body;
        const auto entries = log();
        ASSERT_EQ(entries.size(), 1u);
        // The log records the question exactly as the cloud read it, context line included.
        EXPECT_EQ(entries[0].question, k.sent);
    }
}

// On a cloud-only Mac the cloud model rewrites from the shared turns; checking the rewrite's time
// meaning may add the previous question, which for the cloud is the last shared one.
TEST_F(Ask, ACloudOnlyRewriteNeverAddsAnUnsharedQuestion) {
    // The cloud's rewrite, "Where is the spare key for the shed?", drops "upcoming". The code then
    // uses the question plus the previous question in brackets. For local retrieval that is the
    // last question overall ("…quokkamoon?"). For the cloud it is the last shared one, giving
    // "Anything upcoming? (Is the shed open?)".
    testing_support::ScopedEnv cloud_only{"VANTEL_CLOUD_ONLY", "1"};
    start();
    seed_notes(2);
    connect_openai();  // its rewrite, "Where is the spare key for the shed?", loses "upcoming"
    const json history = json::array({{{"question", "Is the shed open?"}, {"answer", "Yes."}, {"shared", true}},
                                      {{"question", "Did Cy hide the quokkamoon?"}, {"answer", "Yes."}}});
    std::vector<std::string> events;
    ASSERT_TRUE(ask({{"question", "Anything upcoming?"}, {"history", history}}, &events).ok);
    EXPECT_EQ(events.at(0),
              R"j({"event":"query","data":{"text":"Anything upcoming? (Did Cy hide the quokkamoon?)"}})j");
    const auto reqs = chat_requests();
    ASSERT_EQ(reqs.size(), 2u);
    const std::string sent = "Anything upcoming?\n(In context: Anything upcoming? (Is the shed open?))";
    const std::string last = reqs[1].json()["messages"].back()["content"];
    EXPECT_NE(last.find("Question: " + sent), std::string::npos) << last;
    // Neither the rewrite nor the answer may carry the unshared question.
    for (const auto& r : reqs) EXPECT_EQ(r.body.find("quokkamoon"), std::string::npos) << r.body;
    const auto entries = log();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].question, sent);
}

// ---- The cloud road ----

TEST_F(Ask, CloudAnswerNamesItsRouteLogsFirstAndTakesFollowUpsFromTheMarker) {
    // Three notes match, so the default k of 4 gives three passages, and the route reports 3
    // shared.
    start();
    seed_notes(3);
    connect_openai();
    std::vector<std::string> events;
    ASSERT_TRUE(ask({{"question", " Where is the spare key? "}, {"engine", "cloud"}, {"conversation", "c-1"}}, &events)
                    .ok);
    // The label joins provider and model with a middle dot (U+00B7); the route, the done timings
    // and the log entry all carry this same text.
    const std::string label = "OpenAI \u00b7 gpt-test";
    const std::vector<std::string> expected = {
        sources_of("Where is the spare key?", 4),
        ojson{{"event", "route"}, {"data", {{"engine", "cloud"}, {"label", label}, {"shared", 3}, {"note", nullptr}}}}
            .dump(),
        R"({"event":"token","data":{"text":"The key is "}})",
        R"({"event":"token","data":{"text":"under the pot.\n"}})",
        R"({"event":"followups","data":{"questions":["Who has a copy?","When was it moved?"]}})",
        ojson{{"event", "done"},
             {"data", {{"timings", {{"duration_ms", 0}, {"engine", "cloud"}, {"label", label}}}, {"stopped", false}}}}
            .dump(),
    };
    EXPECT_EQ(events, expected);
    // One entry, with the trimmed question, the given conversation id and all three passages sent.
    const auto entries = log();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].to, label);
    EXPECT_EQ(entries[0].question, "Where is the spare key?");
    EXPECT_EQ(entries[0].conversation, "c-1");
    EXPECT_EQ(entries[0].passages.size(), 3u);
    // The follow-up rule went with the request.
    EXPECT_NE(chat_requests().at(0).body.find("<<FOLLOWUPS>>"), std::string::npos);
}

TEST_F(Ask, EveryProviderAnswersWithOnlyTheSharedTurns) {
    // Claude Code is run through the fake tool named by VANTEL_CLAUDE_BIN, in its answering mode,
    // and needs no API key. The two HTTP providers each get a fake of their own API.
    const std::filesystem::path tool = std::filesystem::path(QUILLET_BINARY_DIR) / "fake-claude" / "claude";
    testing_support::ScopedEnv bin{"VANTEL_CLAUDE_BIN", tool.string()};
    testing_support::ScopedEnv mode{"FAKE_CLAUDE_MODE", "answer"};
    start({}, false);  // the local model is down: its rewrite fails and nothing is rewritten
    seed_notes(2);
    fakes::FakeProvider anthropic(fakes::ProviderApi::Anthropic);
    fakes::FakeProvider gemini(fakes::ProviderApi::Gemini);
    struct Case {
        cloud::Provider provider;
        const fakes::FakeProvider* fake;
        const char* label;
        const char* text;
    } cases[] = {
        {cloud::Provider::Anthropic, &anthropic, "Claude \u00b7 m-1", "Hello world."},
        {cloud::Provider::Gemini, &gemini, "Gemini \u00b7 m-1", "Hello world."},
        {cloud::Provider::ClaudeCode, nullptr, "Claude Code \u00b7 m-1", "The fake answer."},
    };
    // Only the second turn is shared. With the local model down, the cloud model rewrites from it:
    // "query" is the first event, so the route comes third.
    const json history = json::array({{{"question", "Kept turn?"}, {"answer", "Kept."}},
                                       {{"question", "Shared turn?"}, {"answer", "Sent."}, {"shared", true}}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case switches provider and model in memory. The Anthropic and Gemini endpoints are
        // set only for the cases with a fake. Claude Code gets no key, so its answer can only come
        // from the tool.
        driver_->state().change_cloud_in_memory([&](cloud::CloudSettings& settings) {
            settings.provider = c.provider;
            settings.api_key = c.fake ? std::optional<std::string>("test-key") : std::nullopt;
            settings.model = "m-1";
            if (c.fake) {
                driver_->state().cloud_endpoints.anthropic = anthropic.url() + "/v1";
                driver_->state().cloud_endpoints.gemini = gemini.url() + "/v1beta/openai";
            }
        });
        std::vector<std::string> events;
        const CommandReply r = ask({{"question", "Where is the spare key?"}, {"engine", "cloud"}, {"history", history}},
                                   &events);
        ASSERT_TRUE(r.ok) << r.text;
        // The local model being down, the cloud model rewrote the follow-up from the shared turn.
        ASSERT_GE(events.size(), 4u);
        EXPECT_EQ(json::parse(events[0])["event"], "query");
        EXPECT_EQ(events[2], ojson({{"event", "route"},
                                    {"data", {{"engine", "cloud"}, {"label", c.label}, {"shared", 2}, {"note", nullptr}}}})
                                 .dump());
        // All token texts are joined, because the providers split their answer into pieces
        // differently.
        std::string shown;
        for (const auto& e : events) {
            const auto j = json::parse(e);
            if (j["event"] == "token") shown += j["data"]["text"].get<std::string>();
        }
        EXPECT_EQ(shown, c.text);
        const auto done = json::parse(events.back());
        EXPECT_EQ(done["event"], "done");
        EXPECT_EQ(done["data"]["timings"]["label"], c.label);
        if (c.fake) {
            const std::string body = c.fake->last().body;
            EXPECT_NE(body.find("Shared turn?"), std::string::npos);
            EXPECT_EQ(body.find("Kept turn?"), std::string::npos);
        }
        // The log is not cleared between cases, so entries[0], the newest entry, belongs to the
        // case just asked.
        const auto entries = log();
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries[0].to, c.label);
    }
    // The default OpenAI fake got nothing: every case sent to the provider it had switched to.
    EXPECT_TRUE(provider_.requests().empty());
}

TEST_F(Ask, ACloudStreamEndingInsideTheMarkerStillShowsItsText) {
    start();
    seed_notes(1);
    connect_openai();
    // A second provider whose answer ends with the marker's first characters.
    fakes::FakeProviderConfig c;
    c.stream = {{fakes::FakeProvider::openai_delta({{"content", "Under the pot. <<FOLL"}})}, {"data: [DONE]\n\n"}};
    fakes::FakeProvider cut(fakes::ProviderApi::OpenAI, c);
    driver_->state().change_cloud_in_memory(
        [&](cloud::CloudSettings&) { driver_->state().cloud_endpoints.openai = cut.url() + "/v1"; });
    std::vector<std::string> events;
    ASSERT_TRUE(ask({{"question", "Where is the spare key?"}, {"engine", "cloud"}}, &events).ok);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[2], R"({"event":"token","data":{"text":"Under the pot. "}})");
    EXPECT_EQ(events[3], R"({"event":"token","data":{"text":"<<FOLL"}})");
    EXPECT_EQ(json::parse(events[4])["event"], "done");
}

TEST_F(Ask, AnUnwritableLogIsWarnedAboutAndTheAnswerStillComes) {
    start();
    seed_notes(1);
    connect_openai();
    // With a folder at the log's path, appending fails. The answer still streams and the one
    // request is still sent, and the failure is logged once as a warning starting "shared log: ".
    std::filesystem::create_directories(driver_->state().shared_log_file);  // a folder cannot be appended to
    Warnings warnings;
    std::vector<std::string> events;
    ASSERT_TRUE(ask({{"question", "Where is the spare key?"}, {"engine", "cloud"}}, &events).ok);
    EXPECT_EQ(json::parse(events.back())["event"], "done");
    const auto lines = warnings.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("shared log: ", 0), 0u) << lines[0];
    EXPECT_EQ(chat_requests().size(), 1u);
}

TEST_F(Ask, CloudChoiceFailuresComeBeforeAnyEvent) {
    start();
    seed_notes(1);
    std::vector<std::string> events;
    // Nothing connected: engine "cloud" fails with the back-end's sentence.
    CommandReply r = ask({{"question", "Where is the spare key?"}, {"engine", "cloud"}}, &events);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(events.empty());
    // A cloud-only Mac fails with its own sentence, whatever the engine.
    testing_support::ScopedEnv cloud_only{"VANTEL_CLOUD_ONLY", "1"};
    r = ask({{"question", "Where is the spare key?"}, {"engine", "local"}}, &events);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, R"("This computer answers with a cloud model. Connect one in Settings → Answer with.")");
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(chat_->count("/v1/chat/completions"), 0u);
}

// ---- Sharing rules ----

TEST_F(Ask, PrivatePassagesStayHereWhenTheLocalModelRuns) {
    // The local model is running, and the match the question needs is in a private chat, so the
    // answer stays here with note "private". Nothing leaves, so no "confirmShare" is asked even
    // though confirmation is on. The provider and the log stay empty.
    start();
    seed_mixed();
    connect_openai();
    privacy::SharingRules rules;
    rules.shared_sources = {"notes", "whatsapp"};
    rules.private_chats = {"whatsapp://chat/ana"};
    rules.confirm_before_sending = true;  // not asked: nothing leaves
    set_rules(rules);
    std::vector<std::string> events;
    ASSERT_TRUE(ask({{"question", "Who has the spare key?"}, {"engine", "cloud"}}, &events).ok);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[1], R"({"event":"route","data":{"engine":"local","label":null,"shared":0,"note":"private"}})");
    EXPECT_TRUE(provider_.requests().empty());
    EXPECT_TRUE(log().empty());
}

TEST_F(Ask, WithoutTheLocalModelOnlyShareablePassagesLeave) {
    // With the local model down, the answer goes to the cloud with only what may leave. The note
    // passage is sent, the private chat's passage is not, and the route says "partial" with 1
    // shared. The "sources" shown list only the shareable hit.
    start({}, false);
    seed_mixed();
    connect_openai();
    privacy::SharingRules rules;
    rules.shared_sources = {"notes", "whatsapp"};
    rules.private_chats = {"whatsapp://chat/ana"};
    set_rules(rules);
    std::vector<std::string> events;
    ASSERT_TRUE(ask({{"question", "Who has the spare key?"}, {"engine", "cloud"}}, &events).ok);
    ASSERT_GE(events.size(), 2u);
    const auto sources = json::parse(events[0]);
    ASSERT_EQ(sources["data"]["hits"].size(), 1u);
    EXPECT_EQ(sources["data"]["hits"][0]["source"], "notes");
    EXPECT_EQ(json::parse(events[1])["data"]["note"], "partial");
    EXPECT_EQ(json::parse(events[1])["data"]["shared"], 1);
    const auto reqs = chat_requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body.find("Ana has the spare key"), std::string::npos);
    EXPECT_NE(reqs[0].body.find("under the blue flowerpot"), std::string::npos);
    const auto entries = log();
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_EQ(entries[0].passages.size(), 1u);
    EXPECT_EQ(entries[0].passages[0].source, "notes");
}

// No source is shared, so every passage is private and, with no local model, nothing can answer.
// Both cloud-only values give four events: sources, a local "private" route, a refusal whose
// wording depends on the value, and done.
TEST_F(Ask, EveryPassagePrivateAndNoLocalModelIsRefused) {
    start({}, false);
    seed_mixed();
    connect_openai();
    privacy::SharingRules rules;
    rules.shared_sources = {};
    set_rules(rules);
    for (const char* cloud_only : {"0", "1"}) {
        SCOPED_TRACE(cloud_only);
        testing_support::ScopedEnv env{"VANTEL_CLOUD_ONLY", cloud_only};
        std::vector<std::string> events;
        ASSERT_TRUE(ask({{"question", "Who has the spare key?"}, {"engine", "cloud"}}, &events).ok);
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(events[1], R"({"event":"route","data":{"engine":"local","label":null,"shared":0,"note":"private"}})");
        const std::string refusal =
            std::string(cloud_only) == "1"
                ? "The matches for this question are private to this computer, and this computer answers with a cloud model. "
                  "Allow that source in Settings → Privacy, or ask about something else."
                : "The matches for this question are private to this computer, and the local model isn't running. Start "
                  "it in Settings, or change what the cloud can read.";
        EXPECT_EQ(events[2], ojson({{"event", "token"}, {"data", {{"text", refusal}}}}).dump());
        EXPECT_EQ(events[3], R"({"event":"done","data":{"timings":null,"stopped":false}})");
    }
    EXPECT_TRUE(chat_requests().empty());
    EXPECT_TRUE(log().empty());
}

// A private chat written with a trailing "/", on each road the rules come in by, is read as paths
// name its conversation: the rules say so back and store it so, and its passages stay here.
TEST_F(Ask, APrivateChatWrittenWithATrailingSlashKeepsItsPassagesHereOnEveryRoadIn) {
    enum class Road { Command, File, Backup };
    struct Case {
        const char* name;
        Road road;
        const char* chat;
    };
    const Case cases[] = {
        {"set_sharing_rules", Road::Command, "whatsapp://chat/ana/"},
        {"set_sharing_rules, two slashes", Road::Command, "whatsapp://chat/ana//"},
        {"sharing.json at start-up", Road::File, "whatsapp://chat/ana/"},
        {"backup_import", Road::Backup, "whatsapp://chat/ana/"},
        {"backup_import, as paths name it", Road::Backup, "whatsapp://chat/ana"},
    };
    // Reads the file as it is on disk, to tell what was written apart from what the driver
    // reports.
    const auto text_of = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir home;
        testing_support::ScopedEnv home_env{"HOME", home.path().string()};
        // The driver goes before its data folder, however the case ends.
        struct Stop {
            std::unique_ptr<CommandDriver>& driver;
            ~Stop() { driver.reset(); }
        } stop{driver_};
        // The data folder under the loop's HOME; it is made before start() so that the File road's
        // sharing.json is there when the driver reads it.
        const std::filesystem::path data = *home::data_dir();
        std::filesystem::create_directories(data);
        const json given = {{"sharedSources", {"notes", "whatsapp"}}, {"privateChats", {c.chat}},
                            {"confirmBeforeSending", false}};
        const json stored = {{"sharedSources", {"notes", "whatsapp"}}, {"privateChats", {"whatsapp://chat/ana"}},
                             {"confirmBeforeSending", false}};
        if (c.road == Road::File) std::ofstream(data / "sharing.json") << given.dump(2);
        start({}, false);
        seed_mixed();
        connect_openai();
        if (c.road == Road::Command) {
            // The command replies with the rules as stored, trailing slash gone.
            const CommandReply r = driver_->call("set_sharing_rules", json{{"rules", given}}.dump());
            ASSERT_TRUE(r.ok) << r.text;
            EXPECT_EQ(json::parse(r.text), stored);
        }
        if (c.road == Road::Backup) {
            const auto file = home.path() / "backup.json";
            // The smallest backup the import takes here: the format name, version 1, an export
            // time, a profile id and the sharing rules to bring in.
            std::ofstream(file) << json{{"format", "vantel-backup"}, {"version", 1}, {"exportedAt", 1},
                                        {"profile", {{"id", "p"}}}, {"sharing", given}}
                                       .dump();
            const CommandReply r = driver_->call("backup_import", json{{"path", file.string()}}.dump());
            ASSERT_TRUE(r.ok) << r.text;
        }
        // Whatever the road, the rules the driver now holds are the stored form.
        EXPECT_EQ(json::parse(driver_->call("sharing_rules").text), stored);
        // Reading the file never writes it.
        EXPECT_EQ(json::parse(text_of(data / "sharing.json")), c.road == Road::File ? given : stored);

        // The Ana passage lies under the private chat, so the one new request carries only the
        // note passage, and the route says "partial".
        const std::size_t sent_before = chat_requests().size();
        std::vector<std::string> events;
        ASSERT_TRUE(ask({{"question", "Who has the spare key?"}, {"engine", "cloud"}}, &events).ok);
        const auto sent = chat_requests();
        ASSERT_EQ(sent.size(), sent_before + 1);
        EXPECT_EQ(sent.back().body.find("Ana has the spare key"), std::string::npos) << sent.back().body;
        EXPECT_NE(sent.back().body.find("under the blue flowerpot"), std::string::npos);
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(json::parse(events[1])["data"]["note"], "partial");
        const auto entries = log();
        ASSERT_EQ(entries.size(), 1u);
        for (const auto& p : entries[0].passages) EXPECT_EQ(p.text.find("Ana has"), std::string::npos) << p.text;
    }
}

// ---- Confirmation ----

class Confirm : public Ask {
protected:
    // Each Confirm test starts with the local model down, both passages seeded, OpenAI connected
    // and confirmation on. Only the note passage may leave, so every cloud question stops to ask
    // before sending.
    void SetUp() override {
        start({}, false);
        seed_mixed();
        connect_openai();
        privacy::SharingRules rules;
        rules.shared_sources = {"notes", "whatsapp"};
        rules.private_chats = {"whatsapp://chat/ana"};
        rules.confirm_before_sending = true;
        set_rules(rules);
    }
    // Starts a cloud question and waits until it asks to confirm; its request number.
    std::uint64_t ask_until_confirm(const json& history = json::array()) {
        // Sent without waiting, since the question now blocks on the decision; reply_ and channel_
        // are kept for finish().
        channel_ = driver_->open_channel();
        reply_ = driver_->send(
            "ask", payload({{"question", "Who has the spare key?"}, {"engine", "cloud"}, {"history", history}}, channel_));
        // The decision is registered before its event goes out: wait for both.
        EXPECT_TRUE(eventually([&] { return waiting() && driver_->events(channel_).size() >= 2; }));
        const auto events = driver_->events(channel_);
        EXPECT_EQ(events.size(), 2u);
        const auto confirm = json::parse(events.at(1));
        EXPECT_EQ(confirm["event"], "confirmShare");
        EXPECT_EQ(confirm["data"]["count"], 1);
        EXPECT_EQ(confirm["data"]["label"], "OpenAI \u00b7 gpt-test");
        return confirm["data"]["request"].get<std::uint64_t>();
    }
    bool waiting() {
        // True while any question waits on a decision; after every end a test checks it is false.
        return driver_->state().has_pending_decisions();
    }
    std::vector<std::string> finish() {
        // Waits for the reply of the question ask_until_confirm started and expects it to succeed;
        // events are normalised as in ask().
        const CommandReply r = CommandDriver::wait(reply_);
        EXPECT_TRUE(r.ok) << r.text;
        return normalised(driver_->events(channel_));
    }
    int channel_ = 0;
    std::shared_future<CommandReply> reply_;
};

TEST_F(Confirm, ShareSendsTheShareablePassagesAfterSourcesAgain) {
    const auto request = ask_until_confirm();
    ASSERT_TRUE(driver_->call("confirm_share", json{{"request", request}, {"decision", "share"}}.dump()).ok);
    const auto events = finish();
    ASSERT_GE(events.size(), 4u);
    // After "share" the shareable hits are sent again as "sources", so events[2] repeats
    // events[0], and the cloud route follows.
    EXPECT_EQ(events[0], events[2]);  // "sources" again after the decision
    EXPECT_EQ(json::parse(events[3])["data"]["engine"], "cloud");
    EXPECT_EQ(log().size(), 1u);
}

TEST_F(Confirm, ADecisionGivenAtOnceIsNotLost) {
    // The page answers while the "confirmShare" event is still being delivered.
    std::mutex mu;
    std::vector<std::string> events;
    std::promise<CommandReply> replied;
    auto& dispatcher = driver_->dispatcher();
    // The sender answers from inside the delivery of "confirmShare", before the ask can start
    // waiting. This passes only if the decision is registered before its event goes out.
    const auto sender = commands::EventSender([&](const std::string& e) {
        {
            std::lock_guard lock(mu);
            events.push_back(e);
        }
        const auto j = json::parse(e);
        if (j["event"] == "confirmShare") {
            dispatcher.dispatch("confirm_share", json{{"request", j["data"]["request"]}, {"decision", "share"}}.dump(),
                                {}, [](bool, std::string) {});
        }
        return true;
    });
    // The channel lambda ignores what it is given and returns the sender, so every event of this
    // question goes through it.
    dispatcher.dispatch(
        "ask", R"({"question":"Who has the spare key?","engine":"cloud","onEvent":1})",
        [&](const json&) { return std::optional<commands::EventSender>(sender); },
        [&](bool ok, std::string text) { replied.set_value(CommandReply{ok, std::move(text), false}); });
    auto future = replied.get_future();
    // The hang guard is short of the 600 s a lost decision would wait.
    ASSERT_EQ(future.wait_for(testing_support::kHang), std::future_status::ready);
    EXPECT_TRUE(future.get().ok);
    std::lock_guard lock(mu);
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(json::parse(events[3])["data"]["engine"], "cloud");
}

TEST_F(Confirm, LocalKeepsEveryPassageHere) {
    const auto request = ask_until_confirm();
    // "local" keeps the question here. All passages are sent as "sources" again, private ones
    // included (2 hits), and the route says "kept". The local model is down, so the call then
    // fails with four events and nothing sent or logged.
    ASSERT_TRUE(driver_->call("confirm_share", json{{"request", request}, {"decision", "local"}}.dump()).ok);
    const CommandReply r = CommandDriver::wait(reply_);
    EXPECT_FALSE(r.ok);  // the local model is not running, so its stream fails
    const auto events = driver_->events(channel_);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(json::parse(events[2])["data"]["hits"].size(), 2u);
    EXPECT_EQ(events[3], R"({"event":"route","data":{"engine":"local","label":null,"shared":0,"note":"kept"}})");
    EXPECT_TRUE(chat_requests().empty());
    EXPECT_TRUE(log().empty());
}

TEST_F(Confirm, AnyOtherEndStopsTheQuestionAndNothingLeaves) {
    // Each end below leaves three events: sources, confirmShare, and this stopped "done".
    const std::string stopped = R"({"event":"done","data":{"timings":null,"stopped":true}})";
    {
        SCOPED_TRACE("another word");
        const auto request = ask_until_confirm();
        // Decisions are matched exactly: "Share" with a capital letter is not "share", and it
        // stops the question like a cancel.
        ASSERT_TRUE(driver_->call("confirm_share", json{{"request", request}, {"decision", "Share"}}.dump()).ok);
        const auto events = finish();
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(events[2], stopped);
    }
    {
        SCOPED_TRACE("cancel_ask");
        ask_until_confirm();
        ASSERT_EQ(driver_->call("cancel_ask").text, "null");
        const auto events = finish();
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(events[2], stopped);
    }
    {
        SCOPED_TRACE("600 seconds without a decision");
        // The fake clock drives the decision's 600 s limit. At 599 s the question must still wait;
        // the real 300 ms sleep gives the waiting thread time to wake and act if it wrongly would.
        // Two more seconds pass the limit.
        clocks::FakeClock clock;
        clocks::ScopedOverride use(clock);
        ask_until_confirm();
        clock.advance(599s);
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(waiting());
        clock.advance(2s);
        const auto events = finish();
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(events[2], stopped);
    }
    EXPECT_FALSE(waiting());
    EXPECT_TRUE(chat_requests().empty());
    EXPECT_TRUE(log().empty());
    // A decision for a question that is not waiting changes nothing and succeeds.
    EXPECT_EQ(driver_->call("confirm_share", R"({"request":999,"decision":"share"})").text, "null");
}

TEST_F(Confirm, AFollowUpGoesNowhereBeforeTheDecisionAndIsAskedAsTyped) {
    // The local model is not running: the rewrite would once have gone to the cloud model, with
    // the earlier shared turn, before the user was asked.
    const json history = json::array({{{"question", "Is there a shed?"}, {"answer", "Yes, by the barn."}, {"shared", true}}});
    {
        SCOPED_TRACE("cancelled");
        const auto request = ask_until_confirm(history);
        EXPECT_TRUE(chat_requests().empty());
        ASSERT_TRUE(driver_->call("confirm_share", json{{"request", request}, {"decision", "cancel"}}.dump()).ok);
        const auto events = finish();
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(json::parse(events[2])["data"]["stopped"], true);
        EXPECT_TRUE(chat_requests().empty());
        EXPECT_TRUE(log().empty());
    }
    {
        SCOPED_TRACE("shared");
        const auto request = ask_until_confirm(history);
        EXPECT_TRUE(chat_requests().empty());
        ASSERT_TRUE(driver_->call("confirm_share", json{{"request", request}, {"decision", "share"}}.dump()).ok);
        // After "share" the question goes as typed: no "query" event, and exactly one request, the
        // streamed answer.
        const auto events = finish();
        for (const auto& e : events) EXPECT_NE(json::parse(e)["event"], "query") << e;
        const auto reqs = chat_requests();
        ASSERT_EQ(reqs.size(), 1u);  // the answer alone, after the decision
        EXPECT_TRUE(reqs[0].json()["stream"].get<bool>());
        EXPECT_EQ(log().size(), 1u);
    }
}

// ---- Stopping ----

TEST_F(Ask, CancelAskStopsASilentLocalStream) {
    // The fake sends "Hel" and then goes silent without ending, so only cancel_ask can end the
    // answer before the stream's silence limit.
    fakes::FakeLlamaConfig c;
    c.stream = {{sse(delta({{"content", "Hel"}}))}};
    c.stream_silent = true;
    start(c);
    seed_notes(1);
    const int ch = driver_->open_channel();
    auto reply = driver_->send("ask", payload({{"question", "Where is the spare key?"}}, ch));
    // Three events (sources, route, the "Hel" token) show the stream is open before the cancel is
    // sent.
    ASSERT_TRUE(eventually([&] { return driver_->events(ch).size() == 3; }));
    ASSERT_EQ(driver_->call("cancel_ask").text, "null");
    // A guard only: an unnoticed stop ends at the stream's silence limit, as a failure.
    const CommandReply r = CommandDriver::wait(reply);
    ASSERT_TRUE(r.ok) << r.text;
    const auto events = driver_->events(ch);
    EXPECT_EQ(events.back(), R"({"event":"done","data":{"timings":null,"stopped":true}})");
}

TEST_F(Ask, CancelAskStopsASilentCloudStream) {
    start();
    seed_notes(1);
    connect_openai();
    // The provider goes silent after "Under", which stays open until a cancel arrives.
    fakes::FakeProviderConfig c;
    c.stream = {{fakes::FakeProvider::openai_delta({{"content", "Under"}})}};
    c.stream_silent = true;
    fakes::FakeProvider silent(fakes::ProviderApi::OpenAI, c);
    driver_->state().change_cloud_in_memory(
        [&](cloud::CloudSettings&) { driver_->state().cloud_endpoints.openai = silent.url() + "/v1"; });
    const int ch = driver_->open_channel();
    auto reply = driver_->send("ask", payload({{"question", "Where is the spare key?"}, {"engine", "cloud"}}, ch));
    // "Under" may be held back as a possible start of the marker; wait for the request instead.
    ASSERT_TRUE(eventually([&] { return !silent.requests().empty() && driver_->events(ch).size() >= 2; }));
    ASSERT_EQ(driver_->call("cancel_ask").text, "null");
    // A guard only: an unnoticed stop ends at the stream's silence limit, as a failure.
    const CommandReply r = CommandDriver::wait(reply);
    ASSERT_TRUE(r.ok) << r.text;
    const auto events = normalised(driver_->events(ch));
    const auto last = json::parse(events.back());
    EXPECT_EQ(last["event"], "done");
    EXPECT_EQ(last["data"]["stopped"], true);
    // A stopped cloud answer offers no follow-ups.
    for (const auto& e : events) EXPECT_NE(json::parse(e)["event"], "followups");
}

TEST_F(Ask, ANewQuestionStopsTheRunningOne) {
    fakes::FakeLlamaConfig c;
    // The first answer's second piece would come only after two minutes, so that only the new
    // question can end it, however long that takes; the second answer's comes at once.
    auto streams = std::make_shared<std::atomic<int>>(0);
    c.stream_chooser = [streams](const json&) -> std::optional<std::vector<fakes::StreamStep>> {
        const auto pause = ++*streams == 1 ? std::chrono::milliseconds(120s) : 10ms;
        return std::vector<fakes::StreamStep>{{sse(delta({{"content", "Hel"}}))}, {sse(delta({{"content", "lo"}})), pause}};
    };
    start(c);
    seed_notes(1);
    const int first = driver_->open_channel();
    auto first_reply = driver_->send("ask", payload({{"question", "Where is the spare key?"}}, first));
    // The first question has shown "Hel" before the second is sent.
    ASSERT_TRUE(eventually([&] { return driver_->events(first).size() == 3; }));
    const int second = driver_->open_channel();
    auto second_reply = driver_->send("ask", payload({{"question", "Where is the spare key?"}}, second));
    // Unstopped, the first answer would fail at the stream's silence limit, long before the pause ends.
    ASSERT_TRUE(CommandDriver::wait(first_reply).ok);
    EXPECT_EQ(driver_->events(first).back(), R"({"event":"done","data":{"timings":null,"stopped":true}})");
    // The second question runs to its end: "done" not stopped, with its own "Hel" and "lo" after
    // sources and route.
    ASSERT_TRUE(CommandDriver::wait(second_reply).ok);
    const auto events = driver_->events(second);
    EXPECT_EQ(json::parse(events.back())["data"]["stopped"], false);
    EXPECT_EQ(events[2], R"({"event":"token","data":{"text":"Hel"}})");
    EXPECT_EQ(events[3], R"({"event":"token","data":{"text":"lo"}})");
}

TEST_F(Ask, CancelWithNothingRunningOnlyMovesTheCounter) {
    start();
    seed_notes(1);
    // A cancel with nothing running still moves the counter by exactly one, and the next question
    // is not stopped by it: it ends with kLocalDone.
    const auto before = driver_->state().ask_counter->load();
    ASSERT_EQ(driver_->call("cancel_ask").text, "null");
    EXPECT_EQ(driver_->state().ask_counter->load(), before + 1);
    std::vector<std::string> events;
    ASSERT_TRUE(ask({{"question", "Where is the spare key?"}}, &events).ok);
    EXPECT_EQ(events.back(), kLocalDone);
}

// ---- Apple's models ----

namespace qf = quillet_ai::fake;

// Each text becomes one snapshot {"text": t} of the fake generation. answer_of({"Under", "Under
// the pot."}) gives two token events, the first of them "Under".
qf::Generation answer_of(std::vector<std::string> texts) {
    qf::Generation g;
    for (auto& t : texts) g.snapshots.push_back({json{{"text", t}}});
    return g;
}

class AppleAsk : public Ask {
protected:
    // macOS 27 with both models available and an on-device answer queued.
    void SetUp() override {
        // macOS 27.0.0 with the Private Cloud context size and languages set; the tests queue the
        // generations they need.
        qf::Script s;
        s.os = {27, 0, 0};
        s.pcc_context_size = 32000;
        s.pcc_languages = std::vector<std::string>{"en-US"};
        script(s);
    }
    void script(const qf::Script& s) {
        // Replacing the fake releases the previous one first, and the new one is installed for
        // every later call.
        if (framework_) framework_->release();
        framework_ = std::make_shared<qf::FakeFramework>(s);
        quillet_ai::install_framework(framework_);
    }
    void TearDown() override {
        // Uninstalled at the end, so no Apple fake stays installed for the tests after this one.
        framework_->release();
        quillet_ai::install_framework(nullptr);
    }
    void queue(qf::Generation g) {
        // Generations are taken in the order queued: a test that queues a rewrite and then an
        // answer sees the on-device call first and the Private Cloud call second.
        framework_->update([&](qf::Script& s) { s.generations.push_back(g); });
    }
    void consent_given() {
        // Consent set in memory only, so Private Cloud questions skip the "consent" event.
        driver_->state().change_ai_in_memory([](router::Settings& s) { s.private_cloud_consent = true; });
    }
    static std::vector<std::string> kinds(const std::vector<std::string>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(json::parse(e)["event"]);
        return out;
    }
    // The nth event of `kind`, counting from 0; empty when there are fewer. The decrement runs
    // only for events of that kind.
    static std::string find(const std::vector<std::string>& events, const std::string& kind, int nth = 0) {
        for (const auto& e : events) {
            if (json::parse(e)["event"] == kind && nth-- == 0) return e;
        }
        return "";
    }
    std::vector<std::string> models() {
        std::vector<std::string> out;
        // The model of each framework call, in call order, such as "onDevice" or "pcc".
        for (const auto& c : framework_->calls()) out.push_back(c.model);
        return out;
    }
    std::shared_ptr<qf::FakeFramework> framework_;
};

TEST_F(AppleAsk, OnDeviceAnswerNamesItsRouteAndEndsWithTheEnginesSummary) {
    start();
    seed_notes(3);
    queue(answer_of({"Under", "Under the pot."}));
    std::vector<std::string> events;
    ASSERT_TRUE(ask({{"question", "Where is the spare key?"}, {"engine", "apple"}}, &events).ok);
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"sources", "route", "token", "token", "done"}));
    EXPECT_EQ(events[1],
              R"({"event":"route","data":{"engine":"apple","label":"Apple on-device","shared":0,"note":null}})");
    EXPECT_EQ(events[2], R"({"event":"token","data":{"text":"Under"}})");
    const auto done = json::parse(events.back())["data"];
    EXPECT_EQ(done["stopped"], false);
    EXPECT_EQ(done["timings"]["engine"], "apple");
    EXPECT_EQ(done["timings"]["passages"], 3);
    // One on-device call and no local chat request.
    EXPECT_EQ(models(), (std::vector<std::string>{"onDevice"}));
    EXPECT_EQ(chat_->count("/v1/chat/completions"), 0u);
    // A first question sends no "query"; nothing went to Private Cloud, so nothing is logged.
    EXPECT_TRUE(log().empty());
}

// This script sets none of the Private Cloud fields, and on 26.4 Private Cloud is not offered. A
// "privateCloud" question is answered on device, with a notice after the route.
TEST_F(AppleAsk, PrivateCloudOnMacOS26IsAnsweredOnThisMacWithANotice) {
    qf::Script s;
    s.os = {26, 4, 0};
    script(s);
    start();
    seed_notes(2);
    queue(answer_of({"Under the pot."}));
    std::vector<std::string> events;
    ASSERT_TRUE(ask({{"question", "Where is the spare key?"}, {"engine", "privateCloud"}}, &events).ok);
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"sources", "route", "notice", "token", "done"}));
    EXPECT_EQ(events[2],
              R"({"event":"notice","data":{"text":"Apple Private Cloud isn't available right now, so this was answered on this Mac."}})");
    EXPECT_EQ(models(), (std::vector<std::string>{"onDevice"}));
    EXPECT_TRUE(log().empty());
}

TEST_F(AppleAsk, QuotaReachedWithoutTheOnDeviceModelGivesTheFixedAnswer) {
    qf::Script s;
    s.os = {27, 0, 0};
    // The on-device model is not ready and the Private Cloud quota is used up, so nothing can
    // answer. The fixed sentence is the one token between sources and done, and no framework call
    // is made.
    s.on_device = quillet_ai::Availability::no(quillet_ai::UnavailableReason::ModelNotReady);
    s.quota.is_limit_reached = true;
    s.quota.below_limit = false;
    script(s);
    start();
    seed_notes(1);
    std::vector<std::string> events;
    ASSERT_TRUE(ask({{"question", "Where is the spare key?"}, {"engine", "pcc"}}, &events).ok);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1],
              R"({"event":"token","data":{"text":"Today's Apple Private Cloud limit is reached, and Apple's on-device model isn't available either."}})");
    EXPECT_TRUE(framework_->calls().empty());
}

TEST_F(AppleAsk, ConsentIsAskedOnceSavedAndThenPrivateCloudAnswersAndIsLogged) {
    start();
    seed_notes(2);
    queue(answer_of({"Under the pot."}));
    const int ch = driver_->open_channel();
    auto reply = driver_->send(
        "ask", payload({{"question", "Where is the spare key?"}, {"engine", "pcc"}, {"conversation", "c-9"}}, ch));
    // The second event is "consent"; its request number is the one confirm_share must name.
    ASSERT_TRUE(eventually([&] { return driver_->events(ch).size() == 2; }));
    const auto consent = json::parse(driver_->events(ch)[1]);
    ASSERT_EQ(consent["event"], "consent");
    ASSERT_TRUE(eventually([&] {
        return driver_->state().has_pending_decisions();
    }));
    ASSERT_TRUE(driver_->call("confirm_share", json{{"request", consent["data"]["request"]}, {"decision", "share"}}.dump()).ok);
    ASSERT_TRUE(CommandDriver::wait(reply).ok);
    const auto events = driver_->events(ch);
    // After consent the shareable passages are sent as "sources" again before the Private Cloud
    // route.
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"sources", "consent", "sources", "route", "token", "done"}));
    EXPECT_EQ(events[3],
              R"({"event":"route","data":{"engine":"privateCloud","label":"Apple Private Cloud","shared":2,"note":null}})");
    EXPECT_EQ(models(), (std::vector<std::string>{"pcc"}));
    // The consent is kept both in memory and in ai_file; the next question is not asked again.
    EXPECT_TRUE(driver_->state().ai_copy().private_cloud_consent);
    EXPECT_TRUE(router::Settings::read(driver_->state().ai_file)->private_cloud_consent);
    const auto entries = log();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].to, "Apple Private Cloud");
    EXPECT_EQ(entries[0].conversation, "c-9");
    EXPECT_EQ(entries[0].passages.size(), 2u);

    // The next question is not asked again.
    queue(answer_of({"Still under the pot."}));
    std::vector<std::string> again;
    ASSERT_TRUE(ask({{"question", "Where is the spare key?"}, {"engine", "pcc"}}, &again).ok);
    EXPECT_EQ(kinds(again), (std::vector<std::string>{"sources", "route", "token", "done"}));
}

TEST_F(AppleAsk, AFailedConsentWriteFailsTheQuestionButIsNotAskedAgain) {
    start();
    seed_notes(1);
    // A folder at the settings path, with something inside, stops ai.json from being replaced. The
    // consent write then fails, the question fails before any framework call, and the consent held
    // in memory still spares the next question its prompt.
    std::filesystem::create_directories(driver_->state().ai_file / "blocked");  // "ai.json" cannot be replaced
    const int ch = driver_->open_channel();
    auto reply = driver_->send("ask", payload({{"question", "Where is the spare key?"}, {"engine", "pcc"}}, ch));
    // The decision is opened before the question is put, so the event is what to wait for.
    ASSERT_TRUE(eventually([&] { return driver_->events(ch).size() >= 2; }));
    ASSERT_TRUE(eventually([&] {
        return driver_->state().has_pending_decisions();
    }));
    const auto request = json::parse(driver_->events(ch).at(1))["data"]["request"];
    ASSERT_TRUE(driver_->call("confirm_share", json{{"request", request}, {"decision", "share"}}.dump()).ok);
    EXPECT_FALSE(CommandDriver::wait(reply).ok);
    EXPECT_TRUE(framework_->calls().empty());
    queue(answer_of({"Under the pot."}));
    std::vector<std::string> events;
    ASSERT_TRUE(ask({{"question", "Where is the spare key?"}, {"engine", "pcc"}}, &events).ok);
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"sources", "route", "token", "done"}));
}

// "local" answers on device with note "kept", saves no consent and sends nothing to log.
TEST_F(AppleAsk, LocalDecisionKeepsTheQuestionOnThisMac) {
    start();
    seed_notes(2);
    queue(answer_of({"Under the pot."}));
    const int ch = driver_->open_channel();
    auto reply = driver_->send("ask", payload({{"question", "Where is the spare key?"}, {"engine", "pcc"}}, ch));
    // The decision is opened before the question is put, so the event is what to wait for.
    ASSERT_TRUE(eventually([&] { return driver_->events(ch).size() >= 2; }));
    ASSERT_TRUE(eventually([&] {
        return driver_->state().has_pending_decisions();
    }));
    const auto request = json::parse(driver_->events(ch).at(1))["data"]["request"];
    ASSERT_TRUE(driver_->call("confirm_share", json{{"request", request}, {"decision", "local"}}.dump()).ok);
    ASSERT_TRUE(CommandDriver::wait(reply).ok);
    const auto events = driver_->events(ch);
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"sources", "consent", "sources", "route", "token", "done"}));
    EXPECT_EQ(events[3],
              R"({"event":"route","data":{"engine":"apple","label":"Apple on-device","shared":0,"note":"kept"}})");
    EXPECT_EQ(models(), (std::vector<std::string>{"onDevice"}));
    EXPECT_FALSE(driver_->state().ai_copy().private_cloud_consent);
    EXPECT_TRUE(log().empty());
}

// Notes are not shared and Ana's chat is private, so no match may leave. Even with consent given,
// the question is answered on device with note "private" and a notice.
TEST_F(AppleAsk, PrivateMatchesNeverReachPrivateCloud) {
    start();
    seed_mixed();
    consent_given();
    privacy::SharingRules rules;
    rules.shared_sources = {"whatsapp"};
    rules.private_chats = {"whatsapp://chat/ana"};
    set_rules(rules);
    queue(answer_of({"Ana has it."}));
    std::vector<std::string> events;
    ASSERT_TRUE(ask({{"question", "Who has the spare key?"}, {"engine", "pcc"}}, &events).ok);
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"sources", "route", "notice", "token", "done"}));
    EXPECT_EQ(events[1],
              R"({"event":"route","data":{"engine":"apple","label":"Apple on-device","shared":0,"note":"private"}})");
    EXPECT_EQ(events[2],
              R"({"event":"notice","data":{"text":"These matches are private to this Mac, so they weren't sent to Apple Private Cloud. Answered on this Mac instead."}})");
    EXPECT_EQ(models(), (std::vector<std::string>{"onDevice"}));
    EXPECT_TRUE(log().empty());
}

// Only the note may leave: Private Cloud gets the flowerpot note and not Ana's passage, and the
// log holds that one passage from "notes".
TEST_F(AppleAsk, PartialSendsOnlyTheShareablePassages) {
    start();
    seed_mixed();
    consent_given();
    privacy::SharingRules rules;
    rules.shared_sources = {"notes", "whatsapp"};
    rules.private_chats = {"whatsapp://chat/ana"};
    set_rules(rules);
    queue(answer_of({"Under the pot."}));
    std::vector<std::string> events;
    ASSERT_TRUE(ask({{"question", "Who has the spare key?"}, {"engine", "pcc"}}, &events).ok);
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"sources", "route", "token", "done"}));
    EXPECT_EQ(json::parse(events[1])["data"]["note"], "partial");
    const auto calls = framework_->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].model, "pcc");
    EXPECT_EQ(calls[0].request.prompt.find("Ana has the spare key"), std::string::npos);
    EXPECT_NE(calls[0].request.prompt.find("under the blue flowerpot"), std::string::npos);
    const auto entries = log();
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_EQ(entries[0].passages.size(), 1u);
    EXPECT_EQ(entries[0].passages[0].source, "notes");
}

TEST_F(AppleAsk, AQuotaFailureAfterSomeTextFallsBackOnDeviceAndForgetsTheStatus) {
    start();
    seed_notes(2);
    consent_given();
    // The failing generation shows "Partly" and then fails with the quota error at index 1. The
    // shown text is cleared by a "replace" with "" and the question is answered again on device,
    // with fresh sources, route and notice.
    qf::Generation failing = answer_of({"Partly"});
    quillet_ai::PrivateCloudError quota;
    quota.kind = quillet_ai::PrivateCloudError::Case::QuotaLimitReached;
    failing.error = quillet_ai::Failure(quota);
    failing.error_at = 1;
    queue(failing);
    queue(answer_of({"Under the pot."}));
    const auto reads_before = framework_->os_reads().size();
    std::vector<std::string> events;
    ASSERT_TRUE(ask({{"question", "Where is the spare key?"}, {"engine", "pcc"}}, &events).ok);
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"sources", "route", "token", "replace", "sources", "route",
                                                       "notice", "token", "done"}));
    EXPECT_EQ(events[3], R"({"event":"replace","data":{"text":""}})");
    EXPECT_EQ(json::parse(events[5])["data"]["engine"], "apple");
    EXPECT_EQ(events[6],
              R"({"event":"notice","data":{"text":"Today's Apple Private Cloud limit is reached, so this was answered on this Mac."}})");
    EXPECT_EQ(models(), (std::vector<std::string>{"pcc", "onDevice"}));
    // The emptied cache makes the next status request ask the bridge again.
    const auto reads_after = framework_->os_reads().size();
    ASSERT_TRUE(driver_->call("ai_status").ok);
    EXPECT_GT(framework_->os_reads().size(), reads_after);
    EXPECT_GT(reads_after, reads_before);
}

TEST_F(AppleAsk, ARefusalOnPrivateCloudFailsTheQuestion) {
    start();
    seed_notes(1);
    consent_given();
    // A refusal is not a quota failure: the question fails after its one Private Cloud call, with
    // no fallback and no "done".
    qf::Generation refused;
    quillet_ai::LanguageModelError refusal;
    refusal.kind = quillet_ai::LanguageModelError::Case::Refusal;
    refused.error = quillet_ai::Failure(refusal);
    queue(refused);
    std::vector<std::string> events;
    EXPECT_FALSE(ask({{"question", "Where is the spare key?"}, {"engine", "pcc"}}, &events).ok);
    EXPECT_EQ(models(), (std::vector<std::string>{"pcc"}));
    for (const auto& e : events) EXPECT_NE(json::parse(e)["event"], "done");
}

TEST_F(AppleAsk, UnreadableBestMatchesAreAnsweredByTheLocalModel) {
    qf::Script s;
    s.os = {27, 0, 0};
    // The passage's dominant language, "de", is not among the on-device model's languages. The
    // question goes to the local model, whose fake stream gives the thinking and two tokens, and
    // the framework is never called.
    s.on_device_languages = {"en-US"};
    s.dominant_languages = {{"Der Ersatzschlüssel liegt unter dem blauen Blumentopf.", "de"}};
    script(s);
    start();
    put("/notes/de.md", "notes", "Schlüssel", "Der Ersatzschlüssel liegt unter dem blauen Blumentopf.");
    std::vector<std::string> events;
    ASSERT_TRUE(ask({{"question", "Ersatzschlüssel Blumentopf"}, {"engine", "apple"}}, &events).ok);
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"sources", "route", "notice", "thinking", "token", "token", "done"}));
    EXPECT_EQ(events[1],
              R"({"event":"route","data":{"engine":"local","label":"Quillet's model","shared":0,"note":null}})");
    EXPECT_EQ(events[2],
              R"({"event":"notice","data":{"text":"These messages are in a language Apple's on-device model can't read yet. Quillet's model answered instead."}})");
    EXPECT_TRUE(framework_->calls().empty());
}

TEST_F(AppleAsk, UnreadableMatchesWithoutTheLocalModelGetAFixedAnswer) {
    qf::Script s;
    s.os = {27, 0, 0};
    s.on_device_languages = {"en-US"};
    s.dominant_languages = {{"Der Ersatzschlüssel liegt unter dem blauen Blumentopf.", "de"}};
    script(s);
    start({}, false);
    put("/notes/de.md", "notes", "Schlüssel", "Der Ersatzschlüssel liegt unter dem blauen Blumentopf.");
    // With the local model down too, the fixed answer's second sentence depends on cloud-only: "0"
    // points to downloading the model, "1" to an API key.
    const struct {
        const char* cloud_only;
        const char* then;
    } cases[] = {
        {"0", "Quillet's model can: download it in Settings → Models."},
        {"1", "Choose your own API key in Settings → Models to ask about these."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cloud_only);
        testing_support::ScopedEnv env{"VANTEL_CLOUD_ONLY", c.cloud_only};
        std::vector<std::string> events;
        ASSERT_TRUE(ask({{"question", "Ersatzschlüssel Blumentopf"}, {"engine", "apple"}}, &events).ok);
        ASSERT_EQ(events.size(), 3u);
        const std::string text =
            std::string("These messages are in a language Apple's on-device model can't read yet. ") + c.then;
        EXPECT_EQ(events[1], ojson({{"event", "token"}, {"data", {{"text", text}}}}).dump());
        EXPECT_EQ(events[2], R"({"event":"done","data":{"timings":null,"stopped":false}})");
    }
    EXPECT_TRUE(framework_->calls().empty());
}

TEST_F(AppleAsk, AnUnavailableOnDeviceModelSaysWhy) {
    qf::Script s;
    s.os = {27, 0, 0};
    // An on-device model that is not ready gives a fixed sentence as the only token, between
    // sources and done.
    s.on_device = quillet_ai::Availability::no(quillet_ai::UnavailableReason::ModelNotReady);
    script(s);
    start();
    seed_notes(1);
    std::vector<std::string> events;
    ASSERT_TRUE(ask({{"question", "Where is the spare key?"}, {"engine", "apple"}}, &events).ok);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1],
              R"({"event":"token","data":{"text":"Apple Intelligence is still getting ready on this Mac. Choose another way to answer in Settings → Models."}})");
    EXPECT_TRUE(framework_->calls().empty());
}

// Off macOS (the bridge names no system version) a question reaches Apple's road only because
// nothing else was chosen: the answer says what can answer here, not what macOS needs.
TEST_F(AppleAsk, OffMacosNothingChosenSaysWhatCanAnswerHere) {
    qf::Script s;
    // A zero system version stands for "off macOS" here. The sentence must not mention macOS or
    // Apple, and must point to connecting a cloud model.
    s.os = {0, 0, 0};
    s.on_device = quillet_ai::Availability::no(quillet_ai::UnavailableReason::DeviceNotEligible);
    script(s);
    start();
    seed_notes(1);
    std::vector<std::string> events;
    ASSERT_TRUE(ask({{"question", "Where is the spare key?"}, {"engine", "apple"}}, &events).ok);
    ASSERT_EQ(events.size(), 3u);
    const std::string text = json::parse(events[1])["data"]["text"];
    EXPECT_EQ(text.find("macOS"), std::string::npos) << text;
    EXPECT_EQ(text.find("Apple"), std::string::npos) << text;
    EXPECT_NE(text.find("connect a cloud model with your API key in Settings \u2192 Models"), std::string::npos) << text;
    EXPECT_TRUE(framework_->calls().empty());
}

TEST_F(AppleAsk, BestPassagesTooBigForTheDeviceGoUpToPrivateCloudWhenAllowed) {
    // Each note is at least 6000 characters against a device context of 1024, so the best passages
    // cannot fit on device. With automatic Private Cloud and consent in the settings the driver is
    // built with, they go up when the quota allows.
    const std::string long_text = [] {
        std::string t;
        while (t.size() < 6000) t += "The spare key is under the blue flowerpot next to the shed door. ";
        return t;
    }();
    for (const bool quota_reached : {false, true}) {
        SCOPED_TRACE(quota_reached ? "quota reached" : "within quota");
        testing_support::TempDir home;
        testing_support::ScopedEnv env{"HOME", home.path().string()};
        qf::Script s;
        s.os = {27, 0, 0};
        s.context_size = 1024;
        s.pcc_context_size = 64000;
        s.pcc_languages = std::vector<std::string>{"en-US"};
        s.quota.is_limit_reached = quota_reached;
        s.quota.below_limit = !quota_reached;
        script(s);
        router::Settings ai;
        ai.auto_private_cloud = true;
        ai.private_cloud_consent = true;
        // The driver is rebuilt per case to take the AI settings, under this case's HOME. It is
        // reset again at the end of the body, before that HOME goes.
        driver_.reset();
        chat_ = std::make_unique<fakes::FakeLlama>();
        CommandDriver::Options o;
        o.embed_url = embed_.url();
        o.chat_url = chat_->url();
        o.ai_settings = ai;
        driver_ = std::make_unique<CommandDriver>(o);
        // The number after each text makes the three notes differ.
        for (int i = 0; i < 3; ++i) put("/notes/long" + std::to_string(i) + ".md", "notes", "Long", long_text + std::to_string(i));
        queue(answer_of({"Under the pot."}));
        std::vector<std::string> events;
        ASSERT_TRUE(ask({{"question", "Where is the spare key?"}, {"engine", "apple"}}, &events).ok);
        const std::string route = find(events, "route");
        // Within quota the route is Private Cloud and is logged. At the limit the answer falls
        // back on device with the quota notice, and nothing is logged.
        if (!quota_reached) {
            EXPECT_EQ(json::parse(route)["data"]["engine"], "privateCloud");
            EXPECT_EQ(models(), (std::vector<std::string>{"pcc"}));
            EXPECT_EQ(log().size(), 1u);
        } else {
            EXPECT_EQ(json::parse(route)["data"]["engine"], "apple");
            EXPECT_EQ(find(events, "notice"),
                      R"({"event":"notice","data":{"text":"Today's Apple Private Cloud limit is reached, so this was answered on this Mac."}})");
            EXPECT_EQ(models(), (std::vector<std::string>{"onDevice"}));
            EXPECT_TRUE(log().empty());
        }
        driver_.reset();
    }
}

TEST_F(AppleAsk, FollowUpsAreRewrittenHereAndOnlySharedTurnsReachPrivateCloud) {
    // The local model is down, so the on-device model rewrites. The rewrite is queued before the
    // answer, and the first call is on device, the second to Private Cloud.
    start({}, false);
    seed_notes(2);
    consent_given();
    const json barn = {{"question", "Is there a shed behind the barn?"}, {"answer", "Yes."}};
    json barn_shared = barn;
    barn_shared["shared"] = true;
    const struct Case {
        const char* name;
        json history;
        std::string sent;
    } cases[] = {
        // The earlier turn was answered on this Mac: Private Cloud gets neither the turn nor the
        // rewrite drawn from it.
        {"answered here", json::array({barn}), "and its key?"},
        {"shared", json::array({barn_shared}), "and its key?\n(In context: Where is the spare key for the shed?)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(privacy::clear_log(driver_->state().shared_log_file));
        qf::Generation rewrite;
        rewrite.snapshots = {{json("Where is the spare key for the shed?")}};
        rewrite.response = "Where is the spare key for the shed?";
        queue(rewrite);
        queue(answer_of({"Under the pot."}));
        const std::size_t before = framework_->calls().size();
        std::vector<std::string> events;
        ASSERT_TRUE(ask({{"question", "and its key?"}, {"engine", "pcc"}, {"history", c.history}}, &events).ok);
        EXPECT_EQ(events.at(0), R"({"event":"query","data":{"text":"Where is the spare key for the shed?"}})");
        const auto calls = framework_->calls();
        ASSERT_EQ(calls.size(), before + 2);
        EXPECT_EQ(calls[before].model, "onDevice");
        const auto& pcc = calls[before + 1];
        EXPECT_EQ(pcc.model, "pcc");
        const bool shared = c.history[0].value("shared", false);
        EXPECT_EQ(pcc.request.prompt.find("behind the barn") != std::string::npos, shared);
        EXPECT_EQ(pcc.request.prompt.find("shed") != std::string::npos, shared) << pcc.request.prompt;
        EXPECT_EQ(pcc.instructions.find("shed"), std::string::npos);
        EXPECT_NE(pcc.request.prompt.find("Question: " + c.sent), std::string::npos) << pcc.request.prompt;
        const auto entries = log();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].question, c.sent);
    }
}

TEST_F(AppleAsk, WithoutTheOnDeviceModelOnlyTheLocalModelMayRewrite) {
    // Neither the on-device model nor the local server can rewrite. The connected OpenAI model is
    // not asked either (provider_ gets nothing), and Private Cloud gets only the answer. One
    // "local condense failed" warning is logged and the trimmed question is searched.
    qf::Script s;
    s.os = {27, 0, 0};
    s.on_device = quillet_ai::Availability::no(quillet_ai::UnavailableReason::ModelNotReady);
    s.pcc_context_size = 32000;
    s.pcc_languages = std::vector<std::string>{"en-US"};
    script(s);
    start({}, false);
    seed_notes(1);
    connect_openai();
    consent_given();
    queue(answer_of({"Under the pot."}));
    Warnings warnings;
    const json history = json::array({{{"question", "Is there a shed?"}, {"answer", "Yes."}, {"shared", true}}});
    std::vector<std::string> events;
    ASSERT_TRUE(ask({{"question", " Where is the spare key? "}, {"engine", "pcc"}, {"history", history}}, &events).ok);
    EXPECT_EQ(json::parse(events.at(0))["event"], "sources");
    const auto lines = warnings.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("local condense failed: ", 0), 0u) << lines[0];
    EXPECT_TRUE(provider_.requests().empty());
    EXPECT_EQ(models(), (std::vector<std::string>{"pcc"}));
}

TEST_F(AppleAsk, CancelAskStopsAHeldGeneration) {
    start();
    seed_notes(1);
    qf::Generation held;
    // The second snapshot is held, so the generation does not end by itself; only cancel_ask ends
    // it, after sources, route and the "Under" token.
    held.snapshots = {{json{{"text", "Under"}}}, {json{{"text", "Under the pot."}}, 0ms, false, true}};
    queue(held);
    const int ch = driver_->open_channel();
    auto reply = driver_->send("ask", payload({{"question", "Where is the spare key?"}, {"engine", "apple"}}, ch));
    ASSERT_TRUE(eventually([&] { return driver_->events(ch).size() == 3; }));
    ASSERT_EQ(driver_->call("cancel_ask").text, "null");
    // A guard only: the held generation never ends by itself.
    const CommandReply r = CommandDriver::wait(reply);
    ASSERT_TRUE(r.ok) << r.text;
    const auto last = json::parse(driver_->events(ch).back());
    EXPECT_EQ(last["event"], "done");
    EXPECT_EQ(last["data"]["stopped"], true);
}

// The status is read once and serves both questions and ai_status. After the first question the
// script reports 26.4, yet ai_status still reports "27.0.0".
TEST_F(AppleAsk, OneStatusRequestServesQuestionsAndTheStatusCommand) {
    start();
    seed_notes(1);
    queue(answer_of({"One."}));
    queue(answer_of({"Two."}));
    ASSERT_TRUE(ask({{"question", "Where is the spare key?"}, {"engine", "apple"}}).ok);
    // A status read from now on would report macOS 26.
    framework_->update([](qf::Script& s) { s.os = {26, 4, 0}; });
    ASSERT_TRUE(ask({{"question", "Where is the spare key?"}, {"engine", "apple"}}).ok);
    const CommandReply status = driver_->call("ai_status");
    ASSERT_TRUE(status.ok) << status.text;
    EXPECT_EQ(json::parse(status.text)["os"], "27.0.0");
}

}  // namespace
