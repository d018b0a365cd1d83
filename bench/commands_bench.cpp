// The command layer's own cost: the round trip of an invocation through the test driver's
// interface (dispatch, argument reading, the command thread, the reply) for commands with no
// store or network work, what a 50-passage reply costs to write, and the time a question takes to
// its first piece of answer on the local and the cloud road, beside retrieval and the engine alone.
//
// Usage: commands_bench [--rounds N] [--ask-rounds N]. Runs in a private temporary HOME.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "cloud.hpp"
#include "commands.hpp"
#include "commands/args.hpp"
#include "commands/ask_detail.hpp"
#include "db.hpp"
#include "engine.hpp"
#include "fakes/fake_llama.hpp"
#include "fakes/fake_providers.hpp"
#include "llm.hpp"
#include "platform/feature_hash.hpp"
#include "jsonutil.hpp"
#include "rag.hpp"
#include "support/command_driver.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double us_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Figures {
    double median = 0;
    double p99 = 0;
};

// Picks index floor(q·n), capped at n − 1. For example, 20,000 samples give the median at 10,000
// and p99 at 19,800; a single sample is both.
Figures figures(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[std::min(samples.size() - 1, std::size_t(q * double(samples.size())))]; };
    return {at(0.5), at(0.99)};
}

// Calls f rounds times back to back and returns the median in microseconds. The p99 is dropped.
template <class F>
double median_us(int rounds, F&& f) {
    std::vector<double> samples;
    samples.reserve(rounds);
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        f();
        samples.push_back(us_since(start));
    }
    return figures(std::move(samples)).median;
}

// Median and 95th percentile, in milliseconds.
struct Spread {
    double median = 0;
    double p95 = 0;
};

// Uses the same indexing as figures, but at 0.5 and 0.95, and converts microseconds to
// milliseconds.
Spread spread_ms(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, std::size_t(q * double(us.size())))] / 1000.0; };
    return {at(0.5), at(0.95)};
}

void print_spread(const char* label, const Spread& s) {
    std::printf("  %-44s median %7.2f ms  p95 %7.2f ms\n", label, s.median, s.p95);
}

// One "ask" through the dispatcher: the microseconds to its first "token" event, or -1 when the
// question failed or none came.
double ask_to_first_token(testing_support::CommandDriver& driver, const std::string& payload) {
    // The event and reply callbacks below set first and replied under mu, and this thread reads
    // them under the same lock after the wait.
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Clock::time_point> first;
    bool replied = false;
    const auto start = Clock::now();
    driver.dispatcher().dispatch(
        "ask", payload,
        [&](const nlohmann::json&) -> std::optional<commands::EventSender> {
            return commands::EventSender([&](const std::string& e) {
                // rfind at position 0 is a prefix test. Only events whose JSON text begins exactly
                // with {"event":"token" count, so a different key order would not be seen.
                if (e.rfind(R"({"event":"token")", 0) == 0) {
                    std::lock_guard lock(mu);
                    // Keeps the time of the first token only; later tokens change nothing.
                    if (!first) first = Clock::now();
                }
                return true;
            });
        },
        [&](bool, std::string) {
            std::lock_guard lock(mu);
            replied = true;
            cv.notify_all();
        });
    std::unique_lock lock(mu);
    // Waits at most 30 s for the reply. Without a reply, or with no token seen before it, the
    // result is -1.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return replied; });
    if (!replied || !first) return -1;
    return std::chrono::duration<double, std::micro>(*first - start).count();
}

// The time to the first appended piece of `engine`'s answer, called directly.
template <class E>
double engine_to_first_piece(const E& engine, const engine::Question& q) {
    std::optional<Clock::time_point> first;
    const auto start = Clock::now();
    // Runs the engine directly on all of the question's hits. Only Delta events mark the first
    // piece.
    auto answer = engine.answer(q, engine::Fitted::all(q.hits),
                                [&](const engine::TextEvent& e) {
                                    if (e.kind == engine::TextEvent::Kind::Delta && !first) first = Clock::now();
                                },
                                [] { return false; });
    if (!answer || !first) return -1;
    return std::chrono::duration<double, std::micro>(*first - start).count();
}

// Time to the first piece of answer on the local and the cloud road, with retrieval and the
// engine alone measured beside it. A small seeded store; fakes that stream at once.
int bench_ask(int rounds) {
    fakes::FakeLlama embed;
    fakes::FakeLlama chat;
    fakes::FakeProviderConfig pc;
    // The cloud fake streams one OpenAI-style delta followed by the [DONE] line, so the cloud
    // answer has exactly one piece.
    pc.stream = {{fakes::FakeProvider::openai_delta({{"content", "The key is under the pot."}})}, {"data: [DONE]\n\n"}};
    fakes::FakeProvider provider(fakes::ProviderApi::OpenAI, pc);
    testing_support::CommandDriver::Options o;
    o.embed_url = embed.url();
    o.chat_url = chat.url();
    testing_support::CommandDriver driver(o);
    auto& state = driver.state();
    {
        // The store is written directly, so its mutex is held as commands would hold it.
        std::lock_guard lock(state.store->mu);
        // Forty near-identical notes, whose door number cycles through 0 to 6, so retrieval has
        // many close candidates to rank.
        for (int i = 0; i < 40; ++i) {
            const std::string text = "Note " + std::to_string(i) + ": the spare key is under the blue flowerpot by door " +
                                     std::to_string(i % 7) + ", and the shed key hangs in the hall.";
            db::DocumentRow row{"/notes/n" + std::to_string(i) + ".md", "notes", "Note " + std::to_string(i),
                                "h" + std::to_string(i), 1'780'000'000 + i, 1};
            std::vector<db::Chunk> chunks{{"Keys", text}};
            // Stores vectors computed by feature_hash with the "search_document: " prefix, rather
            // than vectors from the embed server.
            std::vector<std::vector<float>> vectors{feature_hash::embed("search_document: " + text)};
            if (!db::replace_document(state.store->conn, row, chunks, vectors)) return 1;
        }
    }
    // Switches to the OpenAI provider only in memory and points its endpoint at the fake
    // provider's "/v1".
    state.change_cloud_in_memory([&](cloud::CloudSettings& s) {
        s.provider = cloud::Provider::OpenAI;
        s.api_key = "test-key";
        s.model = "gpt-bench";
        state.cloud_endpoints.openai = provider.url() + "/v1";
    });
    const std::string question = "Where is the spare key?";
    // Retrieves once to build the question used for the engine-alone timing. A failure, or no
    // hits, ends the bench with 1 before any road is timed.
    auto hits = commands::detail::retrieve(state, question, 4, {});
    if (!hits || hits->empty()) {
        std::fprintf(stderr, "commands_bench: retrieval failed\n");
        return 1;
    }
    const std::vector<rag::Turn> none;
    const engine::Question q{question, question, *hits, none, hits->size(), false};
    auto backend = state.cloud();
    if (!backend) return 1;

    // Each road pairs the "ask" payload sent through the dispatcher with a direct call to the
    // matching engine, over the same question and hits.
    struct Road {
        const char* name;
        std::string payload;
        std::function<double()> engine_alone;
    } roads[] = {
        {"local", nlohmann::json{{"question", question}, {"onEvent", 0}}.dump(),
         [&] { return engine_to_first_piece(engine::LocalEngine(*state.llm), q); }},
        {"cloud (log write included)", nlohmann::json{{"question", question}, {"engine", "cloud"}, {"onEvent", 0}}.dump(),
         [&] { return engine_to_first_piece(engine::CloudEngine(*backend), q); }},
    };
    std::printf("commands_bench: %d questions per road, time to the first \"token\" (fake servers streaming at once)\n",
                rounds);
    // Retrieval alone is timed first; its median is later subtracted from each road's ask median.
    std::vector<double> retrieval;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        (void)commands::detail::retrieve(state, question, 4, {});
        retrieval.push_back(us_since(start));
    }
    const Spread r = spread_ms(retrieval);
    print_spread("retrieval alone (embedding + selection)", r);
    for (auto& road : roads) {
        std::vector<double> via_ask;
        std::vector<double> alone;
        for (int i = 0; i < rounds; ++i) {
            // Each round does one ask, then one direct engine call, so machine load falls on both
            // alike. Any -1 ends the bench with 1.
            const double a = ask_to_first_token(driver, road.payload);
            const double e = road.engine_alone();
            if (a < 0 || e < 0) {
                std::fprintf(stderr, "commands_bench: the %s road failed\n", road.name);
                return 1;
            }
            via_ask.push_back(a);
            alone.push_back(e);
        }
        const Spread a = spread_ms(via_ask);
        const Spread e = spread_ms(alone);
        std::printf("  %s road\n", road.name);
        print_spread("  \"ask\" through the driver", a);
        print_spread("  the engine alone", e);
        // Loopback requests sometimes wait for a delayed acknowledgement (~40 ms) on one side and
        // not the other, so the difference can come out negative; "ask - retrieval" bounds the
        // engine and the road together.
        std::printf("    median ask - retrieval = %.2f ms (engine and road); - engine alone = %.2f ms (road)\n",
                    a.median - r.median, a.median - r.median - e.median);
    }
    return 0;
}

// A command case: the payload sent through the driver, plus the argument reading and reply writing
// of that invocation repeated standalone.
struct Case {
    const char* label;
    const char* command;
    const char* payload;
    // The argument reading and reply writing of the same invocation, measured alone.
    std::function<void()> read_args;
    std::function<void()> write_reply;
};

}  // namespace

int main(int argc, char** argv) {
    // Defaults are 20,000 rounds per command case and 300 questions per ask road.
    int rounds = 20'000;
    int ask_rounds = 300;
    // An unknown flag, or a flag with no value after it, prints the usage line and exits with 2.
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--rounds" && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (std::string(argv[i]) == "--ask-rounds" && i + 1 < argc) {
            ask_rounds = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: commands_bench [--rounds N] [--ask-rounds N]\n");
            return 2;
        }
    }
    // A private temporary HOME, so whatever the driver writes under HOME lands in a directory
    // removed at the end.
    std::string pattern = (std::filesystem::temp_directory_path() / "quillet-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    ::setenv("HOME", pattern.c_str(), 1);

    int status = 0;
    {
        testing_support::CommandDriver driver;
        // Fill the Apple status cache once; later reads within 19 s reuse it.
        (void)driver.call("ai_status", "{}");
        // A snapshot of the status, taken after the warm-up call, whose JSON the ai_status case
        // writes as its reply.
        const commands::AiStatus cached = commands::ai_status_of(driver.state(), false);

        std::vector<Case> cases = {
            {"search, blank query", "search", R"({"query":"   ","k":5})",
             [] {
                 // Reads the same keys from the same payload as the timed invocation, through the
                 // same reader.
                 commands::args::Reader r("search", R"({"query":"   ","k":5})");
                 (void)r.text("query");
                 (void)r.opt_count("k");
                 (void)r.opt_record("scope", rag::Scope::from_json);
             },
             [] { (void)jsonutil::dump(nlohmann::ordered_json::array()); }},
            {"ai_status, status cached", "ai_status", R"({"refresh":false})",
             [] {
                 commands::args::Reader r("ai_status", R"({"refresh":false})");
                 (void)r.opt_boolean("refresh");
             },
             [&] { (void)jsonutil::dump(cached.to_json()); }},
            {"argument error", "search", R"({"k":-1})",
             [] {
                 commands::args::Reader r("search", R"({"k":-1})");
                 (void)r.text("query");
             },
             [] {
                 (void)jsonutil::dump(nlohmann::json(
                     "invalid args `query` for command `search`: command search missing required key query"));
             }},
        };

        std::printf("commands_bench: %d rounds each, round trip through the driver (dispatch, command thread, reply)\n",
                    rounds);
        for (const auto& c : cases) {
            // 200 untimed calls per case before the timed rounds.
            for (int i = 0; i < 200; ++i) (void)driver.call(c.command, c.payload);  // warm up
            std::vector<double> samples;
            samples.reserve(rounds);
            for (int i = 0; i < rounds; ++i) {
                const auto start = Clock::now();
                const auto reply = driver.call(c.command, c.payload);
                samples.push_back(us_since(start));
                // A timed-out reply ends the bench with 1 at once.
                if (reply.timed_out) {
                    std::fprintf(stderr, "commands_bench: %s timed out\n", c.command);
                    return 1;
                }
            }
            const Figures f = figures(std::move(samples));
            // Reading and writing are timed apart from the round trip, and shown as a share of its
            // median.
            const double read = median_us(rounds, c.read_args);
            const double write = median_us(rounds, c.write_reply);
            std::printf("  %-26s median %7.1f us  p99 %7.1f us  reading arguments %5.1f us + writing the reply %5.1f us "
                        "= %4.1f %% of the median\n",
                        c.label, f.median, f.p99, read, write, 100.0 * (read + write) / f.median);
        }

        // A 50-passage reply as "search" writes it: typical passages of ~700 characters.
        std::vector<db::SearchHit> hits;
        for (int i = 0; i < 50; ++i) {
            db::SearchHit h;
            h.chunk_id = 1000 + i;
            h.path = "/notes/projects/garden-" + std::to_string(i) + ".md";
            h.source = "notes";
            h.title = "Garden plan " + std::to_string(i);
            h.heading = "Spring planting";
            h.content.reserve(720);
            while (h.content.size() < 700) h.content += "The raised beds get compost in March, \"tomatoes\" in May. ";
            h.distance = 0.1234 + i * 0.001;
            hits.push_back(std::move(h));
        }
        std::size_t bytes = 0;
        // Times building the JSON from the 50 hits on each call.
        const double build = median_us(2000, [&] { (void)nlohmann::ordered_json(hits); });
        const double dump = median_us(2000, [&] {
            // Built once on the first call, so this timing covers only writing the text. bytes
            // holds the length of the last dump.
            static const nlohmann::ordered_json j(hits);
            bytes = jsonutil::dump(j).size();
        });
        std::printf("  50-passage reply: %zu bytes; building the JSON %.1f us, writing it %.1f us, together %.1f us\n",
                    bytes, build, dump, build + dump);
    }
    // The ask roads run after the command cases. --ask-rounds 0 skips them.
    if (status == 0 && ask_rounds > 0) status = bench_ask(ask_rounds);
    std::error_code ec;
    // Removal errors are collected in ec and ignored.
    std::filesystem::remove_all(pattern, ec);
    return status;
}
