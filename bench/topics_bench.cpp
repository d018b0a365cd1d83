// The plan rebuild over a generated store, at half and full size: a few hundred conversations of
// windows over 60 days with about 5,000 promises and decisions, notes, calendar windows and 500
// stored corrections. A loopback provider fake answers at once, naming every group as a plan and
// combining nothing. Prints each step's time, the whole rebuild, and the plan views on the result.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_store.hpp"
#include "clocks.hpp"
#include "cloud.hpp"
#include "db.hpp"
#include "db/sql.hpp"
#include "fakes/fake_providers.hpp"
#include "fakes/memory_keychain.hpp"
#include "privacy.hpp"
#include "support/temp_dir.hpp"
#include "topics.hpp"

namespace {

using json = nlohmann::json;

// Seconds in a day. Store times here are in seconds, except note times, which are in milliseconds.
constexpr std::int64_t day = 86'400;

// Counts for one generated store: conversations × windows_each chat windows, facts spread over
// those windows, then notes, calendar events and stored corrections.
struct Size {
    int conversations;
    int windows_each;
    int facts;
    int notes;
    int calendar;
    int corrections;
};

// Builds a successful (HTTP 200) reply in the provider's message format for the fake to return.
// text is its only content block, and both token counts are one.
fakes::ProviderReply anthropic(const std::string& text) {
    const json body = {{"id", "msg_bench"},
                       {"type", "message"},
                       {"role", "assistant"},
                       {"model", "bench"},
                       {"content", {{{"type", "text"}, {"text", text}}}},
                       {"stop_reason", "end_turn"},
                       {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}};
    return {200, body.dump()};
}

// One window's text: a few chat lines of common words and the conversation's topic words.
std::string window_text(std::mt19937_64& rng, const bench::Words& words, const std::vector<std::string>& topic) {
    // Six lines alternating between two speakers, stamped [10:00] to [10:05]. Each line ends with
    // two topic words picked at random, possibly the same word twice.
    std::string out;
    for (int line = 0; line < 6; ++line) {
        out += "[10:0" + std::to_string(line) + "] " + (line % 2 ? "Me" : "Friend") + ": ";
        out += words.sentence(rng, 10);
        out += " " + topic[rng() % topic.size()] + " " + topic[rng() % topic.size()] + "\n";
    }
    return out;
}

void fill(const std::filesystem::path& store, const Size& size, std::int64_t now) {
    auto opened = db::open(store);
    if (!opened) {
        std::fprintf(stderr, "open: %s\n", opened.error().display().c_str());
        std::exit(1);
    }
    db::Connection conn = std::move(*opened);
    // Fixed seed, so both sizes are filled from the same random stream on every run.
    std::mt19937_64 rng(42);
    const bench::Words words(4000);
    // Topics shared by small sets of conversations, so that clustering finds candidates.
    const int topics_count = size.conversations / 4;
    // Three consecutive vocabulary ranks per topic, starting at 1000, so topics never share words:
    // topic 1 uses ranks 1003 to 1005.
    auto topic_words = [&](int t) {
        return std::vector<std::string>{words.rank(1000 + t * 3), words.rank(1001 + t * 3), words.rank(1002 + t * 3)};
    };
    // Every chunk in this store stores this same vector.
    const std::vector<float> vec = bench::unit_vector(rng);
    std::vector<std::string> windows;
    for (int c = 0; c < size.conversations; ++c) {
        const auto topic = topic_words(c % topics_count);
        for (int w = 0; w < size.windows_each; ++w) {
            const std::string path = "whatsapp/chat" + std::to_string(c) + "/w" + std::to_string(w);
            // A random time within the 60 days before now.
            const std::int64_t ts = now - static_cast<std::int64_t>(rng() % (60 * day));
            const db::DocumentRow row{path, "whatsapp", "Chat " + std::to_string(c), "h", ts, 1};
            const db::Chunk chunk{"", window_text(rng, words, topic)};
            (void)db::replace_document(conn, row, {&chunk, 1}, {&vec, 1});
            windows.push_back(path);
        }
    }
    for (int n = 0; n < size.notes; ++n) {
        const auto topic = topic_words(n % topics_count);
        const std::string path = "/home/u/notes/n" + std::to_string(n) + ".md";
        // Note times are in milliseconds and spread over the last 400 days.
        const db::DocumentRow row{path, "notes", "Note " + std::to_string(n), "h",
                                  (now - static_cast<std::int64_t>(rng() % (400 * day))) * 1000, 1};
        const db::Chunk chunk{"", words.sentence(rng, 40) + " " + topic[0] + " " + topic[1]};
        (void)db::replace_document(conn, row, {&chunk, 1}, {&vec, 1});
    }
    for (int e = 0; e < size.calendar; ++e) {
        const auto topic = topic_words(e % topics_count);
        const std::string path = "calendar/home/e" + std::to_string(e);
        const db::DocumentRow row{path, "calendar", "Meeting " + topic[0], "h",
                                  now - static_cast<std::int64_t>(rng() % (60 * day)), 1};
        const db::Chunk chunk{"", "Event " + topic[0] + " " + topic[2] + " " + words.sentence(rng, 8)};
        (void)db::replace_document(conn, row, {&chunk, 1}, {&vec, 1});
    }

    // Facts and corrections go in as one transaction of literal SQL.
    std::string batch = "BEGIN;";
    for (int f = 0; f < size.facts; ++f) {
        // About two thirds are promises (f % 3 nonzero) and three quarters are open (f % 4
        // nonzero). Each fact lands on a randomly chosen window, so at least one window must
        // exist.
        batch += "INSERT INTO facts (path, source, kind, text, ts, status) VALUES ('" + windows[rng() % windows.size()] +
                 "', 'whatsapp', '" + (f % 3 ? "promise" : "decision") + "', 'fact', " +
                 std::to_string(now - static_cast<std::int64_t>(rng() % (60 * day))) + ", '" +
                 (f % 4 ? "open" : "done") + "');";
    }
    for (int k = 0; k < size.corrections; ++k) {
        const auto topic = topic_words(k % topics_count);
        // Odd k give not_plan with a NULL prefix; even k give not_in_plan tied to one
        // conversation's prefix. words is a JSON array holding a topic word and one of the 500
        // lowest-ranked words.
        batch += "INSERT INTO plan_feedback (kind, title, words, prefix, at) VALUES ('" +
                 std::string(k % 2 ? "not_plan" : "not_in_plan") + "', 'Correction " + std::to_string(k) + "', '[\"" +
                 topic[0] + "\",\"" + words.rank(k % 500) + "\"]', " +
                 (k % 2 ? std::string("NULL") : "'whatsapp/chat" + std::to_string(k) + "'") + ", 0);";
    }
    batch += "COMMIT;";
    auto raw = db::open(store);
    // Plain SQL through a second connection: the fact and correction rows have no writer of their own here.
    (void)db::detail::exec(*raw, batch.c_str());
}

void run(const Size& size, const char* name) {
    testing_support::TempDir dir;
    const std::int64_t now = 1'780'000'000;
    // The fake clock counts milliseconds and is installed for the whole run, so every step sees
    // the same fixed now.
    clocks::FakeClock clock(now * 1000);
    clocks::ScopedOverride use_clock(clock);

    const auto store_path = dir / "vantel.db";
    auto start = bench::Clock::now();
    fill(store_path, size, now);
    const double fill_ms = bench::ms_since(start);
    auto conn = db::open(store_path).value();

    privacy::SharingRules rules;
    rules.shared_sources = {"notes", "whatsapp", "calendar"};
    (void)rules.save(dir / "sharing.json");

    // Each step on its own.
    start = bench::Clock::now();
    // Only items from the last 60 days are loaded.
    auto items = topics::load(conn, now - 60 * day).value();
    const double load_ms = bench::ms_since(start);

    start = bench::Clock::now();
    auto candidates = topics::cluster(items);
    // Keeps at most the first 45 candidates.
    if (candidates.size() > 45) candidates.resize(45);
    const double cluster_ms = bench::ms_since(start);

    start = bench::Clock::now();
    std::unordered_set<std::string> open_paths;  // as the rebuild reads them; timed with the choice
    {
        auto raw = db::open(store_path);
        auto s = db::detail::prepare(*raw, "SELECT DISTINCT path FROM facts WHERE status = 'open'").value();
        while (s.step().value_or(false)) open_paths.insert(s.text(0).value());
    }
    const auto groups = topics::groups_of(candidates, items, rules, open_paths);
    auto feedback = topics::load_feedback(conn).value();
    const auto request = topics::plan_request(now, feedback, candidates, groups, items);
    const double prompt_ms = bench::ms_since(start);

    // A reply naming every group as a plan with all its excerpts, titled from its keywords.
    json plans = json::array();
    // Excerpt numbers run from 1 across all groups in order, each group claiming one per item.
    // Group numbers are candidate indices plus one. A candidate with a single keyword uses it for
    // both title words.
    std::size_t e = 0;
    for (const auto& g : groups) {
        json refs = json::array();
        for (std::size_t k = 0; k < g.items.size(); ++k) refs.push_back(++e);
        const auto& kw = candidates[g.candidate].keywords;
        plans.push_back({{"group", g.candidate + 1},
                         {"title", kw[0] + " " + (kw.size() > 1 ? kw[1] : kw[0]) + " plan"},
                         {"outcome", "You arrange " + kw[0] + "."},
                         {"status", "planning"},
                         {"decided", {"You agreed on " + kw[0]}},
                         {"excerpts", refs}});
    }
    const std::string reply = json{{"plans", plans}}.dump();

    start = bench::Clock::now();
    auto read = topics::plans_from_reply(topics::topic_objects(reply), groups, request.excerpts, candidates, items);
    json merge = json::array();
    // Each plan is put alone under its own id, so the merge combines nothing and every plan
    // survives.
    for (std::size_t i = 0; i < read.size(); ++i) merge.push_back({{"title", read[i].title}, {"ids", {i + 1}}});
    const std::string merge_reply = json{{"plans", merge}}.dump();
    read = topics::apply_merge(std::move(read), topics::topic_objects(merge_reply), now);
    topics::apply_feedback(read, feedback, items);
    // Keeps at most the first 20 plans.
    if (read.size() > 20) read.resize(20);
    const double reply_ms = bench::ms_since(start);

    start = bench::Clock::now();
    (void)topics::store(conn, read, items, now);
    const double store_ms = bench::ms_since(start);

    // The whole rebuild, against the provider fake.
    fakes::FakeProviderConfig config;
    // The plan reply, then the merge reply: the same two texts the separate steps above used.
    config.scripted = {anthropic(reply), anthropic(merge_reply)};
    fakes::FakeProvider fake(fakes::ProviderApi::Anthropic, std::move(config));
    fakes::MemoryKeyStore keys;
    cloud::CloudSettings settings;
    settings.provider = cloud::Provider::Anthropic;
    settings.api_key = "test-key";
    settings.model = "bench";
    (void)settings.save(dir / "cloud.json", keys);
    (void)db::set_meta(conn, "topics_requested", "1");
    start = bench::Clock::now();
    // Progress messages are ignored. The printed request count shows how many model calls the
    // rebuild made to the fake.
    topics::rebuild(conn, topics::namer_source(dir.path(), keys, fakes::endpoints_of(fake)), [](std::string_view) {});
    const double rebuild_ms = bench::ms_since(start);

    start = bench::Clock::now();
    auto listed = topics::summaries(conn, std::nullopt).value();
    const double summaries_ms = bench::ms_since(start);
    double detail_ms = 0;
    // detail is timed only when the rebuild stored at least one plan; otherwise it prints 0 ms.
    if (!listed.empty()) {
        start = bench::Clock::now();
        (void)topics::detail(conn, listed.front().id, now - 5 * day);
        detail_ms = bench::ms_since(start);
    }

    std::printf("%s: %d conversations x %d windows, %d facts, %d notes, %d calendar, %d corrections (filled in %.0f ms)\n",
                name, size.conversations, size.windows_each, size.facts, size.notes, size.calendar, size.corrections,
                fill_ms);
    std::printf("  items %zu, candidates %zu, groups %zu, excerpts %zu, plans %zu (stored by rebuild: %zu)\n",
                items.size(), candidates.size(), groups.size(), request.excerpts.size(), read.size(), listed.size());
    std::printf("  load %.1f ms | clustering %.1f ms | excerpts and prompt %.1f ms | reply, merge, corrections %.1f ms | "
                "store %.1f ms\n",
                load_ms, cluster_ms, prompt_ms, reply_ms, store_ms);
    std::printf("  whole rebuild %.1f ms (model requests %zu) | summaries %.1f ms | detail %.1f ms\n", rebuild_ms,
                fake.requests().size(), summaries_ms, detail_ms);
}

}  // namespace

int main() {
    // Half size is exactly half of full in every count.
    run({150, 20, 2500, 250, 150, 250}, "half");
    run({300, 20, 5000, 500, 300, 500}, "full");
    return 0;
}
