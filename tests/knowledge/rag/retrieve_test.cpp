// Question retrieval against a real store file and the loopback embedding server fake, called
// the way the MCP server calls it: from plain threads outside the runtime.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "db.hpp"
#include "db/store_fixture.hpp"
#include "fakes/fake_llama.hpp"
#include "llm.hpp"
#include "platform/feature_hash.hpp"
#include "rag.hpp"
#include "runtime.hpp"
#include "support/waits.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::kHang;
using fakes::FakeLlama;
using fakes::FakeLlamaConfig;
using Hits = std::vector<db::SearchHit>;

// Only a hang fails these waits.
constexpr auto kPatience = kHang;

// Uses a store file in a temporary directory holding three notes, and a multi-threaded runtime
// that runs the retrieval tasks.
class Retrieval : public ::testing::Test {
protected:
    void SetUp() override {
        auto conn = db::open(dir_ / "vantel.db");
        ASSERT_TRUE(conn) << conn.error().display();
        store_ = std::make_shared<db::SharedConnection>(std::move(*conn));
        // Stored as the indexer stores them: document-side embeddings of the same model.
        put("/notes/keys.md", "The spare key is under the blue flowerpot by the back door.");
        put("/notes/boiler.md", "The boiler service is booked with Hendrik's plumbing for March.");
        put("/notes/recipes.md", "Grandmother's plum cake needs two eggs and a cup of sugar.");
    }

    void put(const std::string& path, const std::string& text) {
        // Each document gets a single chunk, so a path match identifies the passage.
        db::DocumentRow row{path, "notes", path, "hash", 1'700'000'000'000, 1};
        std::vector<db::Chunk> chunks{{"Heading", text}};
        // Vectors are stored with the document prefix, as the indexer stores them. The query side
        // carries its own prefix, checked below.
        std::vector<std::vector<float>> vectors{feature_hash::embed("search_document: " + text)};
        auto done = db::replace_document(store_->conn, row, chunks, vectors);
        ASSERT_TRUE(done) << done.error().display();
    }

    std::shared_ptr<const llm::LlmClient> client_for(const std::string& embed_url) {
        return std::make_shared<llm::LlmClient>("http://127.0.0.1:9", embed_url);
    }

    // Waits for the future only up to `kPatience`. A hang becomes a reported failure and an error,
    // not a test that never ends.
    Result<Hits> retrieve(const std::string& url, const std::string& question, std::size_t k = 2,
                          rag::Scope scope = {}) {
        auto f = rag::retrieve_scoped(*rt_, store_, client_for(url), question, k, std::move(scope));
        if (f.wait_for(kPatience) != std::future_status::ready) {
            ADD_FAILURE() << "retrieval did not finish";
            return error::Error::other("hung");
        }
        return f.get();
    }

    store_test::TempDir dir_;
    std::shared_ptr<db::SharedConnection> store_;
    // Declared last, so it is destroyed first, before the store connection and the temporary
    // directory.
    std::unique_ptr<runtime::Runtime> rt_ = runtime::Runtime::multi_threaded("retr", 2, 2);
};

TEST_F(Retrieval, FindsThePassageFromAPlainThread) {
    FakeLlama server;
    Result<Hits> got = error::Error::other("not run");
    // Called from a plain thread that is not part of the runtime, the way the server calls it.
    std::thread caller([&] { got = retrieve(server.url(), "  where is the spare key?\n", 2); });
    caller.join();
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_FALSE(got->empty());
    EXPECT_EQ(got->front().path, "/notes/keys.md");
    EXPECT_LE(got->size(), 2u);

    // One request, for the trimmed question with the query prefix.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/embeddings");
    const auto body = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(body["input"], nlohmann::json::array({"search_query: where is the spare key?"}));
    EXPECT_EQ(body["model"], "nomic-embed-text-v1.5");

    // A scope reaches selection.
    auto scoped = retrieve(server.url(), "where is the spare key?", 5, rag::Scope{"mail", std::nullopt});
    ASSERT_TRUE(scoped) << scoped.error().display();
    EXPECT_TRUE(scoped->empty());
}

// A pasted text is read by its start: the embedding request and the selection see its first
// characters only, however long the rest.
TEST_F(Retrieval, APastedTextIsReadByItsStart) {
    FakeLlama server;
    std::string pasted = "  where is the spare key?";
    // The padding takes the text past the limit, so the cut falls inside white space that is then
    // dropped.
    pasted += std::string(rag::kMaxRetrievalChars, ' ');
    for (int i = 0; pasted.size() < 1'000'000; ++i) pasted += " word" + std::to_string(i % 5000);
    auto got = retrieve(server.url(), pasted, 2);
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_FALSE(got->empty());
    EXPECT_EQ(got->front().path, "/notes/keys.md");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto body = nlohmann::json::parse(requests[0].body);
    // The white space at the cut goes too.
    EXPECT_EQ(body["input"], nlohmann::json::array({"search_query: where is the spare key?"}));

    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // One character short of the limit. The first extra character fills the limit, and the rest
    // are cut.
    const std::string wide(rag::kMaxRetrievalChars - 1, 'w');
    const Case cases[] = {
        {"short as it is", "a question", "a question"},
        {"cut on a character", wide + "\u00e9\u00e9\u00e9", wide + "\u00e9"},
        {"white space at the cut dropped", wide + "   tail", wide},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rag::retrieval_text(c.in), c.out);
    }
}

// Blank includes Unicode spaces. The future is ready at once with an empty result, and no
// embedding request is sent.
TEST_F(Retrieval, ABlankQuestionAsksNobody) {
    FakeLlama server;
    for (const char* q : {"", "   ", " \n\t\r\n ", "\u3000\u00a0\u2003"}) {
        SCOPED_TRACE(testing::PrintToString(q));
        auto f = rag::retrieve_scoped(*rt_, store_, client_for(server.url()), q, 5, {});
        ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
        auto got = f.get();
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->empty());
    }
    EXPECT_EQ(server.count("/v1/embeddings"), 0u);
}

TEST_F(Retrieval, EmbeddingFailuresComeBackUnchanged) {
    // A port held bound but never listening refuses every connection, and no other test's server
    // can take it meanwhile.
    const int held_port = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(held_port, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Binding to port 0 lets the system choose a free port, and `getsockname` reads which one it
    // was. The socket never listens, so connections are refused.
    ASSERT_EQ(::bind(held_port, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(held_port, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string down_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{held_port};
    FakeLlamaConfig narrow;
    narrow.dims = 384;
    FakeLlamaConfig empty;
    empty.embeddings_reply = fakes::Canned{200, R"({"data": []})"};
    FakeLlamaConfig broken;
    broken.embeddings_reply = fakes::Canned{500, R"({"error": {"message": "boom"}})"};
    FakeLlama narrow_server(narrow), empty_server(empty), broken_server(broken);

    struct Case {
        const char* name;
        std::string url;
        error::Kind kind;
        std::string message;  // the display text, when it is fixed
    };
    const Case cases[] = {
        {"server down", down_url, error::Kind::Http, ""},
        {"error status", broken_server.url(), error::Kind::Http, ""},
        {"another width", narrow_server.url(), error::Kind::Other,
         "embedding server returned 384 dims, expected 768; is nomic-embed-text-v1.5 loaded on " +
             narrow_server.url() + "?"},
        {"no vector", empty_server.url(), error::Kind::Other, "embedding server returned no vector"},
    };
    // Holding the store's lock proves that a failed embedding makes no store query.
    std::lock_guard held(store_->mu);
    // The store lock is held for the whole loop. Any store query after a failed embedding would
    // block, and the hang check would fail.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = retrieve(c.url, "where is the spare key?");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), c.kind) << got.error().display();
        if (!c.message.empty()) {
            EXPECT_EQ(got.error().display(), c.message);
        }
        // Calling `embed_query` directly must give the same error text as retrieval, apart from
        // the elapsed time.
        auto direct = rag::embed_query(*client_for(c.url), "x");
        ASSERT_FALSE(direct);
        // libcurl puts the time it spent into its text ("after 0 ms"), which may differ by a tick.
        const std::regex elapsed("after [0-9]+ ms");
        EXPECT_EQ(std::regex_replace(direct.error().display(), elapsed, "after … ms"),
                  std::regex_replace(got.error().display(), elapsed, "after … ms"));
    }
}

// The reply lists index 1 first. The result must be the vector for index 1, not the last one
// listed.
TEST_F(Retrieval, EmbedQueryTakesTheLastVector) {
    std::vector<float> first(768, 0.0f), second(768, 0.0f);
    first[0] = 1.0f;
    second[1] = 1.0f;
    // Items out of order: the client orders them by index, and the last one is index 1.
    nlohmann::json reply{{"data",
                          {{{"index", 1}, {"embedding", second}}, {{"index", 0}, {"embedding", first}}}}};
    FakeLlamaConfig config;
    config.embeddings_reply = fakes::Canned{200, reply.dump()};
    FakeLlama server(config);
    auto v = rag::embed_query(*client_for(server.url()), "hello");
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_EQ(*v, second);
}

// While another holder keeps the store lock, the embedding request still goes out, but selection
// cannot finish until the lock is released.
TEST_F(Retrieval, TheStoreLockIsHeldOnlyForSelection) {
    FakeLlama server;
    std::future<Result<Hits>> f;
    {
        std::unique_lock held(store_->mu);
        f = rag::retrieve_scoped(*rt_, store_, client_for(server.url()), "plum cake", 1, {});
        // The embedding request goes out while another holder has the store...
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        // Polls every 5 ms until the request is seen or the patience runs out.
        while (server.count("/v1/embeddings") == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(server.count("/v1/embeddings"), 1u);
        // ...and selection waits for it.
        EXPECT_NE(f.wait_for(50ms), std::future_status::ready);
    }
    ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
    auto got = f.get();
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front().path, "/notes/recipes.md");
}

// Twelve plain threads run three questions in turn. Each must get the note matching its question
// as the single top hit.
TEST_F(Retrieval, ManyCallersAtOnceAllGetTheirAnswers) {
    FakeLlama server;
    const char* questions[] = {"where is the spare key", "boiler service plumbing", "plum cake eggs sugar"};
    const char* want[] = {"/notes/keys.md", "/notes/boiler.md", "/notes/recipes.md"};
    std::vector<std::thread> callers;
    std::atomic<int> right{0};
    for (int i = 0; i < 12; ++i) {
        callers.emplace_back([&, i] {
            auto got = retrieve(server.url(), questions[i % 3], 1);
            if (got && got->size() == 1 && got->front().path == want[i % 3]) ++right;
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(right.load(), 12);
}

// After `stop`, a new retrieval returns a ready future holding an error, rather than throwing or
// hanging.
TEST_F(Retrieval, AStoppedRuntimeIsAnErrorNotAnException) {
    FakeLlama server;
    rt_->stop();
    auto f = rag::retrieve_scoped(*rt_, store_, client_for(server.url()), "spare key", 1, {});
    ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
    auto got = f.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "retrieval task was cancelled");
}

}  // namespace
