// The people and promise views on a store of 100,000 conversation windows with 1,000 people and
// groups and their facts: median and 95th percentile of `graph::people` (empty query, limit
// 500), `graph::person_detail` of a busy person, `graph::promises` and `graph::promise_quality`,
// and of the people statement with the plain prefix test for comparison.
//
// usage: graph_bench [--dir FOLDER] [--runs N] [--no-plain] [--reuse] [WINDOWS]
// --reuse keeps a store filled by an earlier run in FOLDER; --no-plain skips the slow comparison.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_store.hpp"
#include "db.hpp"
#include "graph.hpp"
#include "graph/people.hpp"
#include "graph/views.hpp"
#include "graph/views_sql.hpp"

namespace {

using bench::die;
using bench::need;

using bench::Clock;
using bench::Figures;
using bench::ms_since;

// Runs `run` once untimed when `warm` is set, then `runs` timed times. It sorts the times and
// returns the median and 95th percentile by nearest rank. Callers need at least one run; main
// clamps --runs to 1 or more, and the comparison calls pass 1.
Figures time_it(int runs, const std::function<void()>& run, bool warm = true) {
    if (warm) run();  // warm the caches and the statement cache
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        run();
        ms.push_back(ms_since(start));
    }
    std::sort(ms.begin(), ms.end());
    // Picks index q·(n−1) rounded half up, clamped to the last. With 30 runs the median is index
    // round(14.5) = 15 and p95 is round(27.55) = 28. With one run both figures are that single
    // time.
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, std::size_t(q * double(ms.size() - 1) + 0.5))]; };
    return {at(0.5), at(0.95)};
}

// Flushes after each line so results show while the later, slower measurements still run.
void report(const std::string& name, Figures f) {
    std::printf("  %-58s median %8.2f ms  p95 %8.2f ms\n", name.c_str(), f.median, f.p95);
    std::fflush(stdout);
}

// A bare SQLite connection beside the one db::open returns. It fills the store through prepared
// inserts and runs the comparison statements directly. Any failure to open, exec or prepare ends
// the program through die.
class Raw {
public:
    explicit Raw(const std::filesystem::path& path) {
        // The fill uses tables that db::open created on this path earlier in run, so a Raw must
        // only be made after that open.
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) die("raw open");
        // Waits up to 5 s on locks held by the other connection to the same file instead of
        // failing at once.
        sqlite3_busy_timeout(db_, 5000);
    }
    // close_v2 defers the real close while statements of this connection are still unfinalized.
    ~Raw() { sqlite3_close_v2(db_); }
    void exec(const char* sql) {
        char* msg = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) die(std::string("exec: ") + (msg ? msg : "?"));
    }
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) die(std::string("prepare: ") + sqlite3_errmsg(db_));
        return s;
    }
    sqlite3* get() { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// Steps until no more rows, discarding them, then resets the statement for its next use. A reset
// keeps the bindings, so each caller rebinds every parameter that changes, including the ones that
// become NULL.
void run_step(sqlite3_stmt* s) {
    while (sqlite3_step(s) == SQLITE_ROW) {
    }
    sqlite3_reset(s);
}

void run(std::size_t windows, const std::filesystem::path& folder, int runs, bool with_plain, bool keep) {
    // The store's name carries the window count, so --reuse only picks up a store filled with the
    // same WINDOWS.
    const auto path = folder / ("graph-" + std::to_string(windows) + ".db");
    // Reuse only with --reuse and an existing file. Otherwise the store and its WAL and
    // shared-memory files are deleted so the fill starts from the empty schema.
    const bool filled = keep && std::filesystem::exists(path);
    if (!filled) {
        std::filesystem::remove(path);
        std::filesystem::remove(path.string() + "-wal");
        std::filesystem::remove(path.string() + "-shm");
    }
    auto conn = need(db::open(path), "open");

    const bench::Words words(3000);
    // Seeded with the window count, so for one WINDOWS the owners, names and conversations below
    // come out the same on every run. A reused store relies on this, because `convs` and `names`
    // are rebuilt even when nothing is filled.
    std::mt19937_64 rng(windows);
    // A fixed clock in seconds, so the stored times and the 30-day span measured from it are the
    // same on every run.
    const std::int64_t now = 1'800'000'000;
    constexpr int owners = 1000;
    // Owners 900 to 999 are groups; 0 to 899 are people.
    constexpr int groups = 100;  // the last 100 owners are groups
    const char* sources[] = {"whatsapp", "imessage", "mail"};

    // Conversations: each owner has one to three (on different sources); owner 0 is the busy
    // person with a large share of the windows.
    struct Conv {
        // `prefix` is "source/owner-index". For example owner 5's first conversation is
        // "mail/5-0", since sources[(5+0)%3] is "mail". Window paths append "/w{i}" to it.
        std::string prefix, source, name;
        bool group;
    };
    std::vector<Conv> convs;
    std::vector<std::string> names;
    for (int o = 0; o < owners; ++o) {
        const bool group = o >= owners - groups;
        // Group names take one word of the list, person names two words, ranks o and o+1000.
        names.push_back(group ? "Group " + words.rank(o) : "Person " + words.rank(o) + " " + words.rank(o + 1000));
        // One to three conversations per owner. Because the source index is (o+c)%3, an owner's
        // conversations each get a different source.
        const int n = 1 + int(rng() % 3);
        for (int c = 0; c < n; ++c) {
            const std::string source = sources[(o + c) % 3];
            convs.push_back({source + "/" + std::to_string(o) + "-" + std::to_string(c), source, names.back(), group});
        }
    }

    // This time covers the fill (nothing on reuse), the people rebuild and the meta writes.
    const auto started = Clock::now();
    if (!filled) {
        // Scoped to this block, so this connection is closed before the people rebuild runs on
        // `conn`.
        Raw raw(path);
        // One transaction for all inserts; without it each insert would commit on its own.
        raw.exec("BEGIN");
        // Document ids are i+1 for windows. The calendar weeks continue after them, so no id
        // repeats.
        auto* doc = raw.prepare("INSERT INTO documents (id, path, source, title, hash, mtime, size, indexed_at) VALUES (?1, ?2, ?3, ?4, 'h', ?5, 1, '')");
        auto* chunk = raw.prepare("INSERT INTO chunks (doc_id, ord, heading, content) VALUES (?1, 0, ?2, ?3)");
        auto* fact = raw.prepare(
            "INSERT INTO facts (path, source, kind, direction, person_key, person_name, text, due, ts, status, confidence, resolved_at, resolved_by) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
        // OR IGNORE skips a row that breaks a constraint instead of failing the fill.
        auto* mention = raw.prepare("INSERT OR IGNORE INTO mentions (path, person_key) VALUES (?1, ?2)");
        // Open appears twice, so about half the facts are open, a quarter done and a quarter
        // dismissed.
        const char* statuses[] = {"open", "open", "done", "dismissed"};
        for (std::size_t i = 0; i < windows; ++i) {
            // A tenth of the windows belong to the busy person's conversations.
            const std::size_t c = (i % 10 == 0) ? rng() % 3 : rng() % convs.size();
            const auto& conv = convs[c];
            const std::string wpath = conv.prefix + "/w" + std::to_string(i);
            // Each window falls somewhere in the 400 days before `now`.
            const std::int64_t mtime = now - std::int64_t(rng() % (400 * 86'400));
            const std::string title =
                (conv.group ? "WhatsApp group with " : "WhatsApp chat with ") + conv.name + " \u00b7 2027-01-01";
            // In a group the speaking line names one of the 900 people. Otherwise it names the
            // conversation's owner. The "[10:00] Name: " shape is what the groups pattern near the
            // end of run matches.
            std::string content = "[10:00] " + (conv.group ? names[rng() % (owners - groups)] : conv.name) + ": " +
                                  words.sentence(rng, 12) + "\n[10:01] Me: " + words.sentence(rng, 10);
            sqlite3_bind_int64(doc, 1, std::int64_t(i + 1));
            sqlite3_bind_text(doc, 2, wpath.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(doc, 3, conv.source.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(doc, 4, title.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(doc, 5, mtime);
            run_step(doc);
            sqlite3_bind_int64(chunk, 1, std::int64_t(i + 1));
            sqlite3_bind_text(chunk, 2, title.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(chunk, 3, content.c_str(), -1, SQLITE_TRANSIENT);
            run_step(chunk);
            // Facts in a fifth of the windows, a mention in a tenth.
            if (i % 5 == 0) {
                const bool decision = i % 25 == 0;
                // Facts are keyed by the conversation name's person key, the same key the busy
                // person's page is looked up by.
                const std::string key = graph::person_key(conv.name);
                const std::string status = statuses[rng() % 4];
                const std::string text = words.sentence(rng, 6);
                sqlite3_bind_text(fact, 1, wpath.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(fact, 2, conv.source.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(fact, 3, decision ? "decision" : "promise", -1, SQLITE_STATIC);
                if (decision) {
                    sqlite3_bind_null(fact, 4);
                } else {
                    sqlite3_bind_text(fact, 4, rng() % 2 ? "me" : "them", -1, SQLITE_STATIC);
                }
                sqlite3_bind_text(fact, 5, key.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(fact, 6, conv.name.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(fact, 7, text.c_str(), -1, SQLITE_TRANSIENT);
                // Half the facts have a due time, one day after the window's time.
                if (rng() % 2) {
                    sqlite3_bind_int64(fact, 8, mtime + 86'400);
                } else {
                    sqlite3_bind_null(fact, 8);
                }
                sqlite3_bind_int64(fact, 9, mtime);
                sqlite3_bind_text(fact, 10, status.c_str(), -1, SQLITE_TRANSIENT);
                // Confidence runs from 0.00 to 0.99 in steps of 0.01.
                sqlite3_bind_double(fact, 11, double(rng() % 100) / 100.0);
                // Only done facts carry a resolution, one hour after the window, by "user" or
                // "auto". Open and dismissed facts get NULLs in both columns.
                if (status == "done") {
                    sqlite3_bind_int64(fact, 12, mtime + 3600);
                    sqlite3_bind_text(fact, 13, rng() % 2 ? "user" : "auto", -1, SQLITE_STATIC);
                } else {
                    sqlite3_bind_null(fact, 12);
                    sqlite3_bind_null(fact, 13);
                }
                run_step(fact);
            }
            if (i % 10 == 3) {
                // Mentions (i%10==3, a tenth of windows) and calendar entries name one of the
                // first 50 owners, all of them people.
                const std::string key = graph::person_key(names[rng() % 50]);
                sqlite3_bind_text(mention, 1, wpath.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(mention, 2, key.c_str(), -1, SQLITE_TRANSIENT);
                run_step(mention);
            }
        }
        // Calendar weeks, some naming people.
        for (int w = 0; w < 500; ++w) {
            const std::int64_t id = std::int64_t(windows) + 1 + w;
            const std::string wpath = "calendar/work/week-" + std::to_string(w);
            const std::string content = "Mon 10:00 Lunch with " + names[rng() % 50];
            sqlite3_bind_int64(doc, 1, id);
            sqlite3_bind_text(doc, 2, wpath.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(doc, 3, "calendar", -1, SQLITE_STATIC);
            sqlite3_bind_text(doc, 4, "Calendar week", -1, SQLITE_STATIC);
            sqlite3_bind_int64(doc, 5, now + (w - 250) * 7 * 86'400);
            run_step(doc);
            sqlite3_bind_int64(chunk, 1, id);
            sqlite3_bind_text(chunk, 2, "Calendar week", -1, SQLITE_STATIC);
            sqlite3_bind_text(chunk, 3, content.c_str(), -1, SQLITE_TRANSIENT);
            run_step(chunk);
        }
        // Statements are finalized before the commit and before the Raw connection closes.
        for (auto* s : {doc, chunk, fact, mention}) sqlite3_finalize(s);
        raw.exec("COMMIT");
        // Gathers planner statistics on the filled tables, so the timed statements are planned on
        // the real data. A reused store keeps the statistics from its own fill.
        raw.exec("ANALYZE");
    }
    // Runs on every start, reused or not, so the people table always matches the facts and
    // mentions now stored.
    need(graph::rebuild_people(conn), "people rebuild");
    need(db::set_meta(conn, "extraction_days", "30"), "meta");
    need(db::set_meta(conn, "extraction_shown_days", "30"), "meta");
    std::printf("%zu windows, %zu conversations, %d people and groups; %s in %.1f s\n", windows, convs.size(), owners,
                filled ? "reused" : "filled", ms_since(started) / 1000.0);

    // The busy person is owner 0. `start` is 30 days before the fixed `now`.
    const std::string busy = graph::person_key(names[0]);
    const auto start = now - 30 * 86'400;
    // One untimed call of each view, printed as sizes, shows the data is in place. The run stops
    // if the busy person has no page.
    const auto list = need(graph::people(conn, "", 500), "people");
    const auto page = need(graph::person_detail(conn, busy, now, start), "person_detail");
    if (!page) die("the busy person has no page");
    std::printf("  (people: %zu entries; busy page: %zu conversations, %zu timeline, %zu promises, %zu decisions, "
                "%zu upcoming, %zu groups)\n",
                list.size(), page->conversations.size(), page->timeline.size(), page->promises.size(),
                page->decisions.size(), page->upcoming.size(), page->groups.size());

    // Each lambda wraps the call in need, so a failing view ends the bench instead of timing an
    // error.
    report("graph::people (empty query, limit 500)", time_it(runs, [&] { need(graph::people(conn, "", 500), "people"); }));
    report("graph::person_detail (busy person)",
           time_it(runs, [&] { need(graph::person_detail(conn, busy, now, start), "person_detail"); }));
    report("graph::promises (both directions, with done)",
           time_it(runs, [&] { need(graph::promises(conn, std::nullopt, true, start), "promises"); }));
    report("graph::promises (open only, \"me\")",
           time_it(runs, [&] { need(graph::promises(conn, std::string("me"), false, start), "promises"); }));
    report("graph::promise_quality", time_it(runs, [&] { need(graph::promise_quality(conn), "quality"); }));

    // The statements as first written, with the prefix test the path index cannot serve.
    Raw raw(path);
    auto* plain = raw.prepare(graph::sql::people_prefix_test);
    // "%" for ?1, 500 for ?2 and `start` for ?3 mirror the empty query, limit 500 and the 30-day
    // start of the timed people call.
    sqlite3_bind_text(plain, 1, "%", -1, SQLITE_STATIC);
    sqlite3_bind_int64(plain, 2, 500);
    sqlite3_bind_int64(plain, 3, start);
    if (!with_plain) return;
    // A single run without warm-up, since this form is slow.
    report("people statement, plain prefix test (for comparison, one run)", time_it(1, [&] { run_step(plain); }, false));
    sqlite3_finalize(plain);
    auto* groups_plain = raw.prepare(graph::sql::groups_prefix_test);
    // Wraps "] Name: " of the busy person in % on both sides, matching the speaking lines written
    // into window content above.
    const std::string pattern = "%] " + names[0] + ": %";
    sqlite3_bind_text(groups_plain, 1, pattern.c_str(), -1, SQLITE_TRANSIENT);
    report("groups statement, plain prefix test (for comparison, one run)", time_it(1, [&] { run_step(groups_plain); }, false));
    sqlite3_finalize(groups_plain);
}

}  // namespace

// Parses the options; anything unknown prints the usage and exits with 2.
int main(int argc, char** argv) {
    std::filesystem::path folder;
    int runs = 30;
    bool with_plain = true;
    bool reuse = false;
    std::size_t windows = 100'000;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dir" && i + 1 < argc) {
            folder = argv[++i];
        } else if (arg == "--no-plain") {
            with_plain = false;
        } else if (arg == "--reuse") {
            reuse = true;
        } else if (arg == "--runs" && i + 1 < argc) {
            // A non-numeric count reads as 0 through atoi and is raised to 1.
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (!arg.empty() && arg[0] >= '0' && arg[0] <= '9') {
            // An argument starting with a digit is the window count.
            windows = std::stoul(arg);
        } else {
            std::fprintf(stderr, "usage: graph_bench [--dir FOLDER] [--runs N] [--no-plain] [--reuse] [WINDOWS]\n");
            return 2;
        }
    }
    bool remove_folder = false;
    // Without --dir, mkdtemp makes a new unique folder from the template, and it is removed after
    // the run. A folder given by --dir is kept, which --reuse needs.
    if (folder.empty()) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "quillet-bench-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) die("cannot create a temporary folder");
        folder = tmpl;
        remove_folder = true;
    }
    std::filesystem::create_directories(folder);
    run(windows, folder, runs, with_plain, reuse);
    if (remove_folder) std::filesystem::remove_all(folder);
    return 0;
}
