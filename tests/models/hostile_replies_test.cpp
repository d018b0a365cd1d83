// Every road to a model against a server (or tool) gone wrong: nesting past the limit, an endless
// body, an endless line, one huge event, a trickle of bytes, a lying Content-Length. Each ends
// with an error that says what happened, never a crash, a hang or unbounded memory, and the next
// request on the same road is answered. The bounds are set small through the roads' own limits.
#include "claude.hpp"
#include "cloud.hpp"
#include "llm.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/hostile_server.hpp"
#include "platform/http.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

namespace {

using namespace std::chrono_literals;
using fakes::Hostile;
using fakes::HostileServer;
using llm::ChatMessage;

const std::vector<ChatMessage> kMessages = {ChatMessage::system("rules"), ChatMessage::user("hello")};

fakes::HostileOptions small_options() {
    fakes::HostileOptions o;
    o.huge_bytes = 3u << 20;  // past every bound set below
    o.trickle_every = 1200ms;
    return o;
}

// The time bounds are `wait` (one-shot) and twice that (streams): small for the trickle, which only
// they end; the hang guard for the other faults, so that a loaded machine's slow server is not
// taken for the fault a size or nesting bound must catch.
llm::Limits small_llm_limits(std::chrono::milliseconds wait = 500ms) {
    llm::Limits l;
    l.complete = wait;
    l.complete_json = wait;
    l.embed = wait;
    l.stream_low_speed = std::chrono::duration_cast<std::chrono::seconds>(2 * wait);
    l.max_reply_bytes = 2u << 20;
    return l;
}

cloud::Limits small_cloud_limits(std::chrono::milliseconds wait = 500ms) {
    cloud::Limits l;
    l.one_shot_base = wait;
    l.one_shot_per_token = 0ms;
    l.stream_low_speed = std::chrono::duration_cast<std::chrono::seconds>(2 * wait);
    l.max_reply_bytes = 2u << 20;
    return l;
}

// One road: runs one request and gives its error text, or nothing when it succeeded. `who` is
// the server its errors name.
struct Road {
    std::string name;
    std::string who;
    std::function<std::optional<std::string>()> run;
};

template <class T>
std::optional<std::string> outcome(const Result<T>& r) {
    if (r) return std::nullopt;
    return r.error().display();
}

std::vector<Road> roads(const std::string& url, const std::filesystem::path& sandbox,
                        std::chrono::milliseconds wait = 500ms) {
    auto client = std::make_shared<llm::LlmClient>(url, url, small_llm_limits(wait));
    std::vector<Road> out;
    out.push_back({"local stream", "the local chat server", [client] {
                       return outcome(client->chat_stream_until(kMessages, false, {}, {}, [] { return false; }));
                   }});
    out.push_back({"local one-shot", "the local chat server",
                   [client] { return outcome(client->complete(kMessages, 10, 0.0f)); }});
    out.push_back({"embedding", "the embedding server", [client] { return outcome(client->embed({"search_query: x"})); }});
    for (const auto provider : {cloud::Provider::Anthropic, cloud::Provider::OpenAI, cloud::Provider::Gemini}) {
        cloud::CloudSettings settings;
        settings.provider = provider;
        settings.api_key = "key";
        settings.model = "m";
        auto made = cloud::Cloud::create(settings, sandbox, cloud::Endpoints{url, url, url}, small_cloud_limits(wait));
        auto backend = std::make_shared<cloud::Cloud>(std::move(*made));
        const std::string name(cloud::display_name(provider));
        out.push_back({name + " stream", name,
                       [backend] { return outcome(backend->stream(kMessages, {}, {}, [] { return false; })); }});
        out.push_back({name + " one-shot", name, [backend] { return outcome(backend->complete(kMessages, 10)); }});
    }
    return out;
}

struct Fault {
    Hostile mode;
    // Words every road's error holds for this fault; empty: any error.
    std::vector<std::string> any_of;
};

TEST(HostileReplies, EveryHttpRoadEndsWithAClearErrorAndAnswersTheNextRequest) {
    testing_support::TempDir dir;
    HostileServer server(small_options());
    const auto quick = roads(server.url(), dir.path());
    const auto patient = roads(server.url(), dir.path(), testing_support::kHang);
    const std::vector<Fault> faults = {
        {Hostile::Deep, {"nested deeper than 128 levels"}},
        {Hostile::EndlessBody, {"larger than the 2 MB allowed", "longer than 1 MB"}},
        {Hostile::EndlessLine, {"larger than the 2 MB allowed", "longer than 1 MB"}},
        {Hostile::HugeEvent, {"larger than the 2 MB allowed", "longer than 1 MB"}},
        {Hostile::Trickle, {"did not answer within 500 ms", "stopped answering"}},
        {Hostile::LyingLength, {"larger than the 2 MB allowed"}},
    };
    for (const auto& fault : faults) {
        for (const auto& road : fault.mode == Hostile::Trickle ? quick : patient) {
            SCOPED_TRACE(road.name + " / " + std::string(fakes::hostile_name(fault.mode)));
            server.set(fault.mode);
            const auto error = road.run();
            ASSERT_TRUE(error.has_value()) << "the road took the reply";
            bool named = false;
            for (const auto& words : fault.any_of) named = named || error->find(words) != std::string::npos;
            EXPECT_TRUE(named) << *error;
            // A bound passed says which server went wrong.
            if (fault.mode == Hostile::Trickle || fault.mode == Hostile::LyingLength) {
                EXPECT_NE(error->find(road.who + " "), std::string::npos) << *error;
            }
            server.set(Hostile::Fine);
            const auto next = road.run();
            EXPECT_FALSE(next.has_value()) << *next;
        }
    }
}

TEST(HostileReplies, StopEndsEveryWaitOfAQuestion) {
    testing_support::TempDir dir;
    HostileServer server(small_options());
    server.set(Hostile::Trickle);
    // Bounds far beyond the test's life: only the stop can end these requests.
    llm::Limits long_llm;
    auto client = std::make_shared<llm::LlmClient>(server.url(), server.url(), long_llm);
    cloud::CloudSettings settings;
    settings.provider = cloud::Provider::OpenAI;
    settings.api_key = "key";
    settings.model = "m";
    auto backend = cloud::Cloud::create(settings, dir.path(), cloud::Endpoints{server.url(), server.url(), server.url()});
    ASSERT_TRUE(backend.ok());

    const std::vector<std::pair<std::string, std::function<error::Error(const llm::StopTest&)>>> waits = {
        {"rewrite (local)", [&](const llm::StopTest& s) { return client->complete(kMessages, 80, 0.0f, s).take_error(); }},
        {"rewrite (cloud)", [&](const llm::StopTest& s) { return backend->complete(kMessages, 120, s).take_error(); }},
        {"embedding", [&](const llm::StopTest& s) { return client->embed({"search_query: x"}, s).take_error(); }},
    };
    for (const auto& [name, wait] : waits) {
        SCOPED_TRACE(name);
        std::atomic<bool> stopped{false};
        std::thread press([&] {
            std::this_thread::sleep_for(300ms);
            stopped = true;
        });
        const auto error = wait([&] { return stopped.load(); });
        press.join();
        EXPECT_EQ(http::bound_of(error), http::Bound::Stopped) << error.display();
    }
}

TEST(HostileReplies, TheClaudeToolsOutputIsBounded) {
    testing_support::TempDir dir;
    fakes::HostileOptions options = small_options();
    options.trickle_every = 700ms;
    options.depth = 1000;  // a short line, so that its depth is what is refused
    const std::string tool = (dir.path() / "claude").string();
    claude::Claude runner{tool, dir.path() / "claude-sandbox"};
    runner.max_line_bytes = 64u << 10;
    runner.max_stream_bytes = 1u << 20;
    runner.max_output_bytes = 1u << 20;

    const std::vector<std::pair<Hostile, std::string>> faults = {
        {Hostile::Deep, "nested deeper than 128 levels"},
        {Hostile::EndlessBody, "in all"},
        {Hostile::EndlessLine, "in one line"},
        {Hostile::HugeEvent, "in one line"},
        {Hostile::Trickle, "stopped answering"},
    };
    for (const auto& [mode, words] : faults) {
        SCOPED_TRACE(std::string(fakes::hostile_name(mode)));
        fakes::write_hostile_tool(tool, mode, options);
        // As for the servers: the wait for a line is small only for the trickle, which only it
        // ends; for the other faults it is generous, so that a tool slow to start on a loaded
        // machine is not taken for the fault a size or nesting bound must catch.
        runner.line_wait = mode == Hostile::Trickle ? std::chrono::milliseconds(1000) : testing_support::kHang;
        auto streamed = runner.stream(process::system_runner(), "m", "rules", "hello", {}, {}, [] { return false; });
        ASSERT_FALSE(streamed.ok());
        EXPECT_NE(streamed.error().display().find(words), std::string::npos) << streamed.error().display();
    }
    runner.line_wait = testing_support::kHang;
    for (const auto mode : {Hostile::Deep, Hostile::EndlessLine, Hostile::HugeEvent}) {
        SCOPED_TRACE(std::string("one-shot ") + std::string(fakes::hostile_name(mode)));
        fakes::write_hostile_tool(tool, mode, options);
        auto answer = runner.complete(process::system_runner(), "m", "rules", "hello", testing_support::kHang);
        ASSERT_FALSE(answer.ok());
        EXPECT_LT(answer.error().display().size(), 400u) << "the error carries the reply";
    }
    fakes::write_hostile_tool(tool, Hostile::Fine, options);
    auto fine = runner.stream(process::system_runner(), "m", "rules", "hello", {}, {}, [] { return false; });
    ASSERT_TRUE(fine.ok()) << fine.error().display();
    EXPECT_EQ(fine->text, "ok");
}

// The event reader over pieces of every size: lines cut anywhere come out once, whole; a line
// past the bound fails however it arrives.
TEST(EventReader, LinesCutAnywhereAndTheLineBound) {
    const std::string body = "event: x\r\ndata: {\"a\":1}\r\n\r\n: comment\ndata: [DONE]\ndata:\ndata: {\"a\":2}\n";
    for (std::size_t piece = 1; piece <= body.size(); ++piece) {
        SCOPED_TRACE(piece);
        llm::EventReader reader;
        std::vector<int> seen;
        for (std::size_t at = 0; at < body.size(); at += piece) {
            ASSERT_TRUE(reader.feed(std::string_view(body).substr(at, piece),
                                    [&](const nlohmann::json& v) { seen.push_back(v["a"].get<int>()); }));
        }
        EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    }
    for (const std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(5000)}) {
        SCOPED_TRACE(piece);
        llm::EventReader reader(100);
        const std::string line = "data: \"" + std::string(200, 'x') + "\"\n";
        Status fed;
        for (std::size_t at = 0; at < line.size() && fed; at += piece) {
            fed = reader.feed(std::string_view(line).substr(at, piece), [](const nlohmann::json&) {});
        }
        ASSERT_FALSE(fed);
        EXPECT_EQ(fed.error().display(), "bad stream chunk: a line longer than 100 bytes");
    }
}

}  // namespace
