// The promise extractor on demand.
//
//   promise_bench eval [case-file [chat-url]]
//     Runs `selftest::run_on` over the case file (the built-in set by default; an
//     "eval-labels.jsonl" from the labelled export works too) against the chat server at
//     chat-url, or, without one, against the fake llama-server that answers each built-in case
//     with its reference reply plus the case's trap. Prints the score and the problems. With the
//     fake the figures measure the plumbing (prompt, reading, checks, scoring), not a model.
//
//   promise_bench cycle [windows...]
//     Fills a store with that many conversation windows in the day window (1 in 20 with a
//     promise cue) and runs the extraction cycle over them with the fake answering at once:
//     the whole pass, windows per second without and with a model call, and what choosing the
//     next window, the progress count and a whole turn cost early (5% read) and late (95% read)
//     in the pass. By default for 1,000, 5,000 and 20,000 windows.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clocks.hpp"
#include "db.hpp"
#include "extractor/cycle.hpp"
#include "extractor/windows.hpp"
#include "fakes/fake_llama.hpp"
#include "graph.hpp"
#include "idle.hpp"
#include "fakes/promise_references.hpp"
#include "llm.hpp"
#include "logging.hpp"
#include "selftest/run.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int eval(int argc, char** argv) {
    std::string text(selftest::builtin_cases());
    if (argc > 2) {
        std::ifstream in(argv[2]);
        if (!in) {
            std::cerr << "cannot read " << argv[2] << "\n";
            return 1;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    auto cases = selftest::cases(text);
    if (!cases) {
        std::cerr << cases.error().display() << "\n";
        return 1;
    }
    std::unique_ptr<fakes::FakeLlama> fake;
    std::string url;
    if (argc > 3) {
        url = argv[3];
    } else {
        fake = std::make_unique<fakes::FakeLlama>();
        const auto& refs = fakes::promise_references();
        auto builtin = selftest::cases(selftest::builtin_cases()).value();
        fake->set_chat_chooser([builtin, &refs](const json& request) -> std::optional<fakes::ChatScript> {
            const std::string user = request["messages"][1]["content"].get<std::string>();
            for (std::size_t i = 0; i < builtin.size(); ++i) {
                if (!user.ends_with("\n" + builtin[i].excerpt)) continue;
                json reply = json::parse(refs[i].reply);
                if (!refs[i].trap.empty()) reply["promises"].push_back(json::parse(refs[i].trap));
                return fakes::ChatScript::text(reply.dump());
            }
            return fakes::ChatScript::text("{}");
        });
        url = fake->url();
    }
    llm::LlmClient client(url, url);
    const std::string model = client.model_id().value_or("unknown");
    const auto start = Clock::now();
    auto score = selftest::run_on(client, model, *cases, clocks::get().now_s());
    if (!score) {
        std::cerr << score.error().display() << "\n";
        return 1;
    }
    std::printf("model %s, %llu cases, %.2f s\n", model.c_str(), static_cast<unsigned long long>(score->cases),
                seconds_since(start));
    std::printf("truePos %llu falsePos %llu falseNeg %llu precision %.3f recall %.3f\n",
                static_cast<unsigned long long>(score->true_pos), static_cast<unsigned long long>(score->false_pos),
                static_cast<unsigned long long>(score->false_neg), score->precision, score->recall);
    for (const auto& p : score->problems) std::printf("  %s\n", p.c_str());
    std::printf("%s\n", selftest::dump_score(*score).c_str());
    return 0;
}

void fill(const std::filesystem::path& store, std::size_t n, std::int64_t now) {
    sqlite3* db = nullptr;
    sqlite3_open(store.c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* doc = nullptr;
    sqlite3_stmt* chunk = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO documents (path, source, title, hash, mtime, size, indexed_at) VALUES (?1, 'whatsapp', ?2, ?3, ?4, 1, 'now')",
                       -1, &doc, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO chunks (doc_id, ord, heading, content) VALUES (?1, 0, ?2, ?3)", -1, &chunk, nullptr);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string path = "whatsapp/chat" + std::to_string(i % 300) + "/w" + std::to_string(i);
        const std::string title = "WhatsApp chat with Person " + std::to_string(i % 300);
        const std::string content = i % 20 == 0 ? "[10:02] Ana: can you send me the deck?\n[10:03] Me: ok will do"
                                                : "[09:00] Ana: nice photo\n[09:01] Me: thanks, lovely day";
        sqlite3_bind_text(doc, 1, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(doc, 2, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(doc, 3, ("h" + std::to_string(i)).c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(doc, 4, now - 3600 - static_cast<std::int64_t>(i) * 7);
        sqlite3_step(doc);
        sqlite3_reset(doc);
        sqlite3_bind_int64(chunk, 1, sqlite3_last_insert_rowid(db));
        sqlite3_bind_text(chunk, 2, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(chunk, 3, content.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(chunk) != SQLITE_DONE) {
            std::cerr << "insert failed: " << sqlite3_errmsg(db) << "\n";
            break;
        }
        sqlite3_reset(chunk);
    }
    sqlite3_finalize(doc);
    sqlite3_finalize(chunk);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// What one cycle spends on choosing the next window and on the progress count, measured over
// `reps` windows that are marked read as the cycle marks them (so the pass moves on by `reps`):
// with the pass kept between cycles as the cycle keeps it, and with the two queries as written.
struct StepCost {
    double progress_ms = 0;
    double next_ms = 0;
    double first_ms = 0;  // kept: the first call of both, which starts the pass afresh
};

StepCost kept_costs(db::Connection& conn, int reps) {
    StepCost cost;
    extractor::Backlog backlog;
    auto t = Clock::now();
    (void)backlog.progress(conn, nullptr);
    (void)backlog.next(conn, nullptr);
    cost.first_ms = seconds_since(t) * 1000;
    for (int i = 0; i < reps; ++i) {
        t = Clock::now();
        (void)backlog.progress(conn, nullptr);
        cost.progress_ms += seconds_since(t) * 1000;
        t = Clock::now();
        auto next = backlog.next(conn, nullptr);
        cost.next_ms += seconds_since(t) * 1000;
        if (!next || !*next) break;
        (void)graph::store_found(conn, (*next)->path, (*next)->source, (*next)->hash, (*next)->mtime, {});
        backlog.read(**next);
    }
    cost.progress_ms /= reps;
    cost.next_ms /= reps;
    return cost;
}

StepCost plain_costs(db::Connection& conn, int reps) {
    StepCost cost;
    for (int i = 0; i < reps; ++i) {
        auto t = Clock::now();
        (void)extractor::progress(conn, nullptr);
        cost.progress_ms += seconds_since(t) * 1000;
        t = Clock::now();
        auto next = extractor::next_window(conn, nullptr);
        cost.next_ms += seconds_since(t) * 1000;
        if (!next || !*next) break;
        (void)graph::store_found(conn, (*next)->path, (*next)->source, (*next)->hash, (*next)->mtime, {});
    }
    cost.progress_ms /= reps;
    cost.next_ms /= reps;
    return cost;
}

int cycle(std::size_t n) {
    testing_support::TempDir dir;
    const auto store = dir / "store.db";
    {
        auto conn = db::open(store);
        if (!conn) {
            std::cerr << conn.error().display() << "\n";
            return 1;
        }
    }
    const std::int64_t now = clocks::get().now_s();
    fill(store, n, now);
    auto opened = db::open(store);
    if (!opened) return 1;
    db::Connection conn = std::move(*opened);

    fakes::FakeLlama fake;
    fake.set_chat_chooser([](const json&) {
        return std::optional<fakes::ChatScript>(fakes::ChatScript::text(
            R"({"promises":[{"from":"me","to":"Ana","what":"send the deck","due":null,"quote":"can you send me the deck"}],"decisions":[]})"));
    });
    auto llm = std::make_shared<llm::LlmClient>(fake.url(), fake.url());
    (void)db::set_meta(conn, "selftest_key", selftest::model_key("fake-model.gguf", selftest::builtin_cases()));
    (void)db::set_meta(conn, "extractor_version", "3");

    const int reps = 20;
    auto t = Clock::now();
    for (int i = 0; i < reps; ++i) (void)llm->health();
    const double health_ms = seconds_since(t) * 1000 / reps;

    auto shared = std::make_shared<extractor::Shared>();
    extractor::Options options;
    options.data_dir = dir.path();
    options.battery_text = [] { return std::optional<std::string>(); };
    options.cloud_only = [] { return false; };
    idle::compose(options);
    extractor::Cycle c(conn, llm, shared, options);
    double quiet_s = 0, model_s = 0;
    std::size_t quiet = 0, modelled = 0;
    // Quiet turns (no model call) of the first and the last twentieth of the pass.
    double early_turn_s = 0, late_turn_s = 0;
    std::size_t early_turns = 0, late_turns = 0;
    StepCost early, late, plain_early, plain_late;
    const std::size_t early_at = n / 20, late_at = n - n / 20 - 2 * reps;
    std::size_t read = 0;
    double measured_s = 0;
    const auto all = Clock::now();
    for (;;) {
        if (read == early_at || read == late_at) {
            const auto m = Clock::now();
            (read == early_at ? early : late) = kept_costs(conn, reps);
            (read == early_at ? plain_early : plain_late) = plain_costs(conn, reps);
            read += 2 * reps;
            measured_s += seconds_since(m);
        }
        const auto before = fake.count("/v1/chat/completions");
        const auto t0 = Clock::now();
        const auto wait = c.turn();
        const double took = seconds_since(t0);
        if (wait.count() > 0) break;  // idle: every window read
        ++read;
        if (fake.count("/v1/chat/completions") > before) {
            model_s += took;
            ++modelled;
        } else {
            quiet_s += took;
            ++quiet;
            if (read <= n / 20) {
                early_turn_s += took;
                ++early_turns;
            } else if (read > n - n / 20) {
                late_turn_s += took;
                ++late_turns;
            }
        }
    }
    const double total_s = seconds_since(all) - measured_s;
    std::printf("%zu windows: whole pass %.1f s; %zu without a cue at %.0f windows/s; %zu read by the model at %.0f "
                "windows/s\n",
                n, total_s, quiet, quiet / std::max(quiet_s, 1e-9), modelled, modelled / std::max(model_s, 1e-9));
    auto line = [](const char* what, double e, double l) {
        std::printf("  %-44s %8.3f ms early, %8.3f ms late (late/early %.1f)\n", what, e, l, l / std::max(e, 1e-9));
    };
    line("choosing the next window, pass kept:", early.next_ms, late.next_ms);
    line("progress count, pass kept:", early.progress_ms, late.progress_ms);
    line("first call of both, pass started afresh:", early.first_ms, late.first_ms);
    line("choosing the next window, query as written:", plain_early.next_ms, plain_late.next_ms);
    line("progress count, query as written:", plain_early.progress_ms, plain_late.progress_ms);
    std::printf("  a whole turn without a cue: %.3f ms early, %.3f ms late; health check %.2f ms\n",
                early_turn_s * 1000 / std::max<double>(early_turns, 1), late_turn_s * 1000 / std::max<double>(late_turns, 1),
                health_ms);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    logging::silence();
    const std::string what = argc > 1 ? argv[1] : "eval";
    if (what == "eval") return eval(argc, argv);
    if (what == "cycle") {
        std::vector<std::size_t> sizes;
        for (int i = 2; i < argc; ++i) sizes.push_back(std::stoul(argv[i]));
        if (sizes.empty()) sizes = {1000, 5000, 20000};
        for (auto n : sizes) {
            if (int rc = cycle(n); rc != 0) return rc;
        }
        return 0;
    }
    std::cerr << "usage: promise_bench eval [case-file [chat-url]] | cycle [windows...]\n";
    return 2;
}
