// The stand-in embedding server program, end to end through the model client.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "embedder.hpp"
#include "llm.hpp"
#include "platform/process.hpp"
#include "support/loopback.hpp"
#include "support/waits.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::unused_port;

namespace {

// Resolved under the build output folder given to the compiler, so SetUp reports a target that was
// never built instead of failing to spawn.
const fs::path kStandin = fs::path(QUILLET_BINARY_DIR) / "llama-standin";

// Sums the products in double over a's length only; callers pass vectors already asserted to have
// llm::kEmbedDims entries. On unit-length vectors, as the first test requires, this is their
// cosine similarity.
double dot(const std::vector<float>& a, const std::vector<float>& b) {
    double s = 0;
    for (std::size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i]) * b[i];
    return s;
}

class StandinTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kStandin)) << "build the llama-standin target";
        const int port = unused_port();
        url_ = "http://127.0.0.1:" + std::to_string(port);
        // The command line the real server gets from the manager.
        std::vector<std::string> argv = {kStandin.string()};
        argv.insert(argv.end(), embedder::kEmbeddingArgs.begin(), embedder::kEmbeddingArgs.end());
        argv.insert(argv.end(), {"--host", "127.0.0.1", "--port", std::to_string(port)});
        process::Command cmd;
        cmd.argv = argv;
        auto child = process::system_runner().spawn(cmd);
        ASSERT_TRUE(child) << child.error().display();
        child_ = std::move(*child);
        // However slowly a loaded machine starts it.
        ASSERT_TRUE(testing_support::eventually([&] { return embedder::healthy(url_); }, testing_support::kHang, 50ms));
    }

    std::string url_;
    std::unique_ptr<process::Child> child_;
};

// All four texts go in one request: the third differs in topic and the fourth repeats the second,
// so one call checks both the similarity order and determinism.
TEST_F(StandinTest, NearerToAParaphraseThanToAnUnrelatedText) {
    llm::LlmClient client(url_, url_);
    auto r = client.embed({
        "search_query: when is the dentist appointment for the kids",
        "search_document: The kids have their dentist appointment on Thursday at 4 pm.",
        "search_document: Quarterly revenue grew by twelve percent in Europe.",
        "search_document: The kids have their dentist appointment on Thursday at 4 pm.",
    });
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(r->size(), 4u);
    for (const auto& v : *r) {
        ASSERT_EQ(v.size(), llm::kEmbedDims);
        // Each vector must have length 1 within 1e-4, which makes the dot products below
        // comparable as similarities.
        EXPECT_NEAR(dot(v, v), 1.0, 1e-4);
    }
    const auto& query = (*r)[0];
    // The paraphrase must beat the unrelated text by a margin of 0.2, not merely score higher.
    EXPECT_GT(dot(query, (*r)[1]), dot(query, (*r)[2]) + 0.2);
    EXPECT_EQ((*r)[1], (*r)[3]);  // deterministic
}

TEST_F(StandinTest, AnswersTheModelListAndRefusesChat) {
    llm::LlmClient client(url_, url_);
    EXPECT_EQ(client.model_id(), "llama-standin");
    auto h = client.health();
    EXPECT_TRUE(h.chat);
    EXPECT_TRUE(h.embed);
    auto r = client.complete({llm::ChatMessage::user("hello")}, 10, 0.6f);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is(error::Kind::Http));
    EXPECT_EQ(r.error().http()->status, 501);
}

TEST(Standin, RefusesWhatLlamaServerRefuses) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"unknown option", {"--no-such-option"}},
        {"option without its value", {"--port"}},
        {"missing model file", {"-m", "/nonexistent/model.gguf"}},
        {"bad port", {"--port", "http"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {kStandin.string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        process::Command cmd;
        cmd.argv = argv;
        cmd.time_limit = testing_support::kHang;
        auto out = process::system_runner().run(cmd);
        ASSERT_TRUE(out) << out.error().display();
        EXPECT_EQ(out->status.code, 1) << out->describe();
    }
}

}  // namespace
