// Search, follow-up suggestions and the conversation list through the driver, against a real
// store seeded as the indexer stores it, the fake llama-server, the provider fakes and the real
// Apple bridge over its scripted framework layer.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/fake_framework.hpp"
#include "commands.hpp"
#include "db.hpp"
#include "fakes/fake_llama.hpp"
#include "fakes/fake_providers.hpp"
#include "fakes/memory_keychain.hpp"
#include "platform/feature_hash.hpp"
#include "support/command_driver.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::CommandDriver;
using testing_support::CommandReply;

// Builds one driver whose embedding and chat URLs point at two separate fake servers and whose
// keys live in memory. Member order matters: HOME and the cloud-only variable are set and both
// fakes are running before the constructor body makes the driver.
class Search : public ::testing::Test {
protected:
    Search() {
        CommandDriver::Options o;
        o.embed_url = embed_.url();
        o.chat_url = chat_.url();
        o.key_store = &keys_;
        driver_ = std::make_unique<CommandDriver>(o);
    }

    // Stores one document with a single chunk and its feature-hash vector, holding the store's
    // mutex as the indexer would. The "search_document: " prefix matches how stored text is
    // embedded, and a failed replace stops the test with the database's message.
    void put(const std::string& path, const std::string& source, const std::string& title, const std::string& text,
             std::int64_t mtime) {
        auto& store = *driver_->state().store;
        std::lock_guard lock(store.mu);
        db::DocumentRow row{path, source, title, "hash-" + path, mtime, 1};
        std::vector<db::Chunk> chunks{{"Heading", text}};
        std::vector<std::vector<float>> vectors{feature_hash::embed("search_document: " + text)};
        auto done = db::replace_document(store.conn, row, chunks, vectors);
        ASSERT_TRUE(done) << done.error().display();
    }
    // Every seeded note mentions the spare key and the flowerpot, so each one matches the queries
    // below. Each gets its own path, title and mtime, the base plus its index.
    void seed_notes(int n) {
        for (int i = 0; i < n; ++i) {
            put("/notes/key" + std::to_string(i) + ".md", "notes", "Key " + std::to_string(i),
                "The spare key number " + std::to_string(i) + " is under the blue flowerpot.", 1'700'000'000'000 + i);
        }
    }
    // A timeout is recorded as a failure, but the reply is still returned so the caller can check
    // its text.
    CommandReply call(const char* name, const std::string& payload) {
        CommandReply r = driver_->call(name, payload);
        EXPECT_FALSE(r.timed_out) << name;
        return r;
    }
    // Returns the number of hits in the reply's JSON array, or 0 when the search failed, so a
    // failure shows up in both expectations.
    std::size_t hits(const std::string& payload) {
        const CommandReply r = call("search", payload);
        EXPECT_TRUE(r.ok) << r.text;
        return r.ok ? json::parse(r.text).size() : 0;
    }

    testing_support::TempDir home_;
    testing_support::ScopedEnv home_env_{"HOME", home_.path().string()};
    // Held as a member so a test can switch cloud-only mode on and off while the driver is live.
    testing_support::ScopedEnv cloud_only_{"VANTEL_CLOUD_ONLY", "0"};
    fakes::FakeLlama embed_;
    // The chat fake answers with a numbered list of three questions. The follow-up tests expect it
    // back as exactly these three strings.
    fakes::FakeLlama chat_{[] {
        fakes::FakeLlamaConfig c;
        c.answer = "1. Where is the other key?\n2. Who has a copy?\n3. When was it last used?";
        return c;
    }()};
    fakes::MemoryKeyStore keys_;
    std::unique_ptr<CommandDriver> driver_;
};

// Holding the store's mutex turns any touch of the store into a hang, so a reply of "[]" that does
// not time out shows blank queries return before reading the store. The zero count of embedding
// requests shows the embedding server was never asked either.
TEST_F(Search, ABlankQueryReachesNeitherTheEmbeddingServerNorTheStore) {
    // Holding the store's mutex: a search that touched the store could not answer.
    std::unique_lock hold(driver_->state().store->mu);
    // The cases are an empty query, one made only of blanks, a newline and a tab, and a single
    // blank sent with an explicit k.
    for (const char* q : {R"({"query":""})", R"({"query":"   \n\t"})", R"({"query":" ","k":3})"}) {
        const CommandReply r = driver_->call("search", q);
        ASSERT_FALSE(r.timed_out) << q;
        EXPECT_EQ(r.text, "[]");
        EXPECT_TRUE(r.ok);
    }
    EXPECT_EQ(embed_.count("/v1/embeddings"), 0u);
}

// Eight notes give more matches than the default, so each reply's size shows the k that was
// applied. A k of 0 still gives 1 hit, and a missing or null k gives the default of 5. A k of 500
// gives more than 5 but no more than 50; the test only bounds it from both sides.
TEST_F(Search, KIsDefaultedAndClamped) {
    seed_notes(8);
    EXPECT_EQ(hits(R"({"query":"where is the spare key?","k":0})"), 1u);
    EXPECT_EQ(hits(R"({"query":"where is the spare key?","k":2})"), 2u);
    const std::size_t absent = hits(R"({"query":"where is the spare key?"})");
    EXPECT_EQ(absent, 5u);
    EXPECT_EQ(hits(R"({"query":"where is the spare key?","k":null})"), absent);
    const std::size_t many = hits(R"({"query":"where is the spare key?","k":500})");
    EXPECT_GT(many, 5u);
    EXPECT_LE(many, 50u);
}

// The hit's JSON must open with its chunkId and carry path, source, title and heading in that
// order. The second half builds a separate driver whose embedding URL is expected to fail, and
// checks that the error, a JSON string, begins with "network: ".
TEST_F(Search, RepliesHitsInTheirRecordFormAndReportsServerFailures) {
    seed_notes(1);
    const CommandReply r = call("search", R"({"query":"spare key","k":1,"scope":{"source":"notes"}})");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text.rfind(R"([{"chunkId":)", 0), 0u) << r.text;
    EXPECT_NE(r.text.find(R"("path":"/notes/key0.md","source":"notes","title":"Key 0","heading":"Heading",)"),
              std::string::npos)
        << r.text;

    CommandDriver::Options o;
    o.embed_url = "http://127.0.0.1:9";
    // A second HOME keeps this driver's files apart from the fixture's own driver.
    testing_support::TempDir other_home;
    testing_support::ScopedEnv other{"HOME", other_home.path().string()};
    CommandDriver down(o);
    const CommandReply failed = down.call("search", R"({"query":"spare key"})");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.text.rfind("\"network: ", 0), 0u) << failed.text;
}

// A pasted document is searched by its start, on both roads that read the store for a question,
// and the model that answers still reads all of it.
TEST_F(Search, APastedDocumentIsSearchedByItsStartAndAnsweredWhole) {
    seed_notes(3);
    std::string pasted = "where is the spare key? ";
    for (int i = 0; pasted.size() < 300'000; ++i) pasted += "paragraph " + std::to_string(i) + " of the pasted mail. ";
    pasted += "SIGNED-AT-THE-END";
    // Collects the first input of every embeddings request made so far, so each case can pick out
    // the one it added.
    const auto embedded = [&] {
        std::vector<std::string> inputs;
        for (const auto& r : embed_.requests()) {
            if (r.path == "/v1/embeddings") inputs.push_back(json::parse(r.body)["input"][0].get<std::string>());
        }
        return inputs;
    };
    struct Case {
        const char* name;
        std::function<CommandReply()> call;
    };
    const Case cases[] = {
        {"search", [&] { return call("search", json{{"query", pasted}}.dump()); }},
        {"ask", [&] {
             // An ask needs an event channel to stream into; only its final reply is checked here.
             return call("ask", json{{"question", pasted}, {"onEvent", driver_->open_channel()}}.dump());
         }},
    };
    // Each road must send exactly one embedding. That input starts with the query prefix and the
    // question's beginning, is no longer than the prefix plus 4 * 2000 characters, and leaves out
    // the marker at the end of the roughly 300,000-character text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = embedded().size();
        const CommandReply r = c.call();
        ASSERT_TRUE(r.ok) << r.text.substr(0, 300);
        const auto inputs = embedded();
        ASSERT_EQ(inputs.size(), before + 1);
        const std::string& input = inputs.back();
        EXPECT_EQ(input.rfind("search_query: where is the spare key? paragraph 0", 0), 0u);
        EXPECT_LE(input.size(), std::string("search_query: ").size() + 4 * 2000);
        EXPECT_EQ(input.find("SIGNED-AT-THE-END"), std::string::npos);
    }
    // The chat request made by the ask still contains the end marker, so the model receives the
    // whole pasted text.
    const auto asked = chat_.chat_requests();
    ASSERT_FALSE(asked.empty());
    EXPECT_NE(asked.back().dump().find("SIGNED-AT-THE-END"), std::string::npos);
}

// An empty store lists nothing, and the note is never listed. The two monthly chat documents merge
// under one prefix, which is named for the contact and takes the later mtime, 1780100000. The
// merged chat sorts ahead of the mail thread at 1780050000.
TEST_F(Search, ListChatsAnswersTheConversationsNewestFirst) {
    EXPECT_EQ(call("list_chats", "{}").text, "[]");
    seed_notes(1);
    put("whatsapp://chat/ana/2026-01", "whatsapp", "WhatsApp with Ana · Jan", "see you", 1'780'000'000);
    put("whatsapp://chat/ana/2026-02", "whatsapp", "WhatsApp with Ana · Feb", "see you soon", 1'780'100'000);
    put("mail://thread/boiler/1", "mail", "Boiler service", "booked", 1'780'050'000);
    EXPECT_EQ(call("list_chats", "{}").text,
              R"([{"prefix":"whatsapp://chat/ana","name":"Ana","lastActive":1780100000,"source":"whatsapp","address":null},)"
              R"({"prefix":"mail://thread/boiler","name":"Boiler service","lastActive":1780050000,"source":"mail",)"
              R"("address":null}])");
}

// Adds a scripted on-device framework with one bullet-list generation and a connected cloud
// provider. TearDown checks the provider received no requests, so no follow-up path may fall
// through to the cloud.
class Followups : public Search {
protected:
    void SetUp() override {
        quillet_ai::fake::Script s;
        s.os = {27, 0, 0};
        quillet_ai::fake::Generation g;
        g.response = "- Where is the other key?\n- Who else has one?";
        s.generations.push_back(g);
        framework_ = std::make_shared<quillet_ai::fake::FakeFramework>(s);
        quillet_ai::install_framework(framework_);
        // A connected cloud model that must never be asked.
        driver_->state().change_cloud_in_memory([&](cloud::CloudSettings& s) {
            s.provider = cloud::Provider::OpenAI;
            s.api_key = "sk-test-000000";
            driver_->state().cloud_endpoints.openai = provider_.url() + "/v1";
        });
    }
    // The fake framework is released before it is uninstalled; the provider check runs after every
    // test in this group.
    void TearDown() override {
        framework_->release();
        quillet_ai::install_framework(nullptr);
        EXPECT_TRUE(provider_.requests().empty()) << "a cloud provider was asked";
    }

    // A null engine leaves the "engine" field out of the payload entirely.
    static std::string payload(const char* engine) {
        std::string p = R"({"question":"Where is the spare key?","answer":"Under the flowerpot.","sources":["Keys"])";
        if (engine != nullptr) p += std::string(R"(,"engine":")") + engine + "\"";
        return p + "}";
    }

    std::shared_ptr<quillet_ai::fake::FakeFramework> framework_;
    fakes::FakeProvider provider_{fakes::ProviderApi::OpenAI};
};

// Having no engine, "cloud", "local" or the capitalised "Apple" all go to the local chat server,
// so four completions are made. The matching is case-sensitive. Each reply is the chat fake's
// numbered list turned into three strings.
TEST_F(Followups, LocalModelForEveryEngineButApple) {
    for (const char* engine : {static_cast<const char*>(nullptr), "cloud", "local", "Apple"}) {
        SCOPED_TRACE(engine ? engine : "none");
        const CommandReply r = call("suggest_followups", payload(engine));
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_EQ(r.text, R"(["Where is the other key?","Who has a copy?","When was it last used?"])");
    }
    EXPECT_EQ(chat_.count("/v1/chat/completions"), 4u);
    EXPECT_TRUE(framework_->calls().empty());
}

// Each round scripts one more generation so every call has one to return. The bullet list becomes
// two strings, and all three engine names reach the framework's "onDevice" model without the local
// chat server.
TEST_F(Followups, AppleEnginesUseTheOnDeviceModel) {
    for (const char* engine : {"apple", "privateCloud", "pcc"}) {
        SCOPED_TRACE(engine);
        framework_->update([](quillet_ai::fake::Script& s) {
            quillet_ai::fake::Generation g;
            g.response = "- Where is the other key?\n- Who else has one?";
            s.generations.push_back(g);
        });
        const CommandReply r = call("suggest_followups", payload(engine));
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_EQ(r.text, R"(["Where is the other key?","Who else has one?"])");
    }
    const auto calls = framework_->calls();
    ASSERT_EQ(calls.size(), 3u);
    for (const auto& c : calls) EXPECT_EQ(c.model, "onDevice");
    EXPECT_EQ(chat_.count("/v1/chat/completions"), 0u);
}

// A refused on-device generation and a cloud engine in cloud-only mode both answer "[]" and make
// no local chat call. Pointing the local chat URL at an address expected to fail makes the default
// engine reply with a "network: " error instead.
TEST_F(Followups, AppleFailureAndCloudOnlyGiveNoneLocalFailureIsAnError) {
    framework_->update([](quillet_ai::fake::Script& s) {
        s.generations.clear();
        quillet_ai::fake::Generation g;
        g.error = quillet_ai::Failure(quillet_ai::OtherError{"The model refused."});
        s.generations.push_back(g);
    });
    EXPECT_EQ(call("suggest_followups", payload("apple")).text, "[]");

    cloud_only_.set("1");
    EXPECT_EQ(call("suggest_followups", payload("cloud")).text, "[]");
    EXPECT_EQ(chat_.count("/v1/chat/completions"), 0u);

    cloud_only_.set("0");
    driver_->state().llm->set_chat_url("http://127.0.0.1:9");
    const CommandReply r = call("suggest_followups", payload(nullptr));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text.rfind("\"network: ", 0), 0u) << r.text;
}

}  // namespace
