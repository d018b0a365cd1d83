// The command layer's own cost: the round trip of an invocation through the test driver's
// interface (dispatch, argument reading, the command thread, the reply) for commands with no
// store or network work, and what a 50-passage reply costs to write.
//
// Usage: commands_bench [--rounds N]. Runs in a private temporary HOME.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "commands.hpp"
#include "commands/args.hpp"
#include "db.hpp"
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

Figures figures(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[std::min(samples.size() - 1, std::size_t(q * double(samples.size())))]; };
    return {at(0.5), at(0.99)};
}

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
    int rounds = 20'000;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--rounds" && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: commands_bench [--rounds N]\n");
            return 2;
        }
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "quillet-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    ::setenv("HOME", pattern.c_str(), 1);

    int status = 0;
    {
        testing_support::CommandDriver driver;
        // Fill the Apple status cache once; later reads within 19 s reuse it.
        (void)driver.call("ai_status", "{}");
        const commands::AiStatus cached = commands::ai_status_of(driver.state(), false);

        std::vector<Case> cases = {
            {"search, blank query", "search", R"({"query":"   ","k":5})",
             [] {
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
            for (int i = 0; i < 200; ++i) (void)driver.call(c.command, c.payload);  // warm up
            std::vector<double> samples;
            samples.reserve(rounds);
            for (int i = 0; i < rounds; ++i) {
                const auto start = Clock::now();
                const auto reply = driver.call(c.command, c.payload);
                samples.push_back(us_since(start));
                if (reply.timed_out) {
                    std::fprintf(stderr, "commands_bench: %s timed out\n", c.command);
                    return 1;
                }
            }
            const Figures f = figures(std::move(samples));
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
        const double build = median_us(2000, [&] { (void)nlohmann::ordered_json(hits); });
        const double dump = median_us(2000, [&] {
            static const nlohmann::ordered_json j(hits);
            bytes = jsonutil::dump(j).size();
        });
        std::printf("  50-passage reply: %zu bytes; building the JSON %.1f us, writing it %.1f us, together %.1f us\n",
                    bytes, build, dump, build + dump);
    }
    std::error_code ec;
    std::filesystem::remove_all(pattern, ec);
    return status;
}
