// The daily brief on a store of a few hundred people with 180 days of chat and mail windows and a
// week of calendar windows naming some of them. Prints the median and 95th-percentile time of
// `brief::build`, and the shares of the going-quiet list and of the person contexts in it.
//
//   brief_bench [runs]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_store.hpp"
#include "brief.hpp"
#include "clocks.hpp"
#include "db.hpp"
#include "extractor/names.hpp"
#include "extraction_settings.hpp"
#include "timefmt.hpp"

namespace {

constexpr int kPeople = 300;
constexpr int kDays = 180;
constexpr std::int64_t kNow = 1796040000;  // a Monday at noon UTC

const char* kFirst[] = {"Ada",   "Bram",  "Cleo",  "Dovrin", "Elsa", "Femi",  "Gus",   "Hana",  "Ines", "Jonas",
                        "Kira",  "Lior",  "Mara",  "Nico",   "Odelia", "Pia", "Quinn", "Rosa",  "Sami", "Tove",
                        "Ugo",   "Vera",  "Wim",   "Xena",   "Yara", "Zeno"};
const char* kLast[] = {"Quade", "Joren", "Brandt", "Okafor", "Lind", "Moreau", "Sato", "Varga", "Hale", "Nyberg",
                       "Costa", "Ferro", "Ilves"};

// Runs SQL that has no bound parameters. Any failure prints SQLite's message, or "?" when there is
// none, and ends the bench with exit code 1, so a bad insert never leaves a half-filled store
// behind a timing.
void exec(sqlite3* db, const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
        std::fprintf(stderr, "sql failed: %s\n", msg ? msg : "?");
        std::exit(1);
    }
}

// Bulk inserter for chat, mail and calendar windows: each is one document row plus a single chunk.
// It writes into tables that main creates through db::open before calling fill, so the schema must
// exist first.
struct Writer {
    sqlite3* db = nullptr;
    sqlite3_stmt* doc = nullptr;
    sqlite3_stmt* chunk = nullptr;
    // Makes each document's hash distinct: the first window gets "h1", the next "h2", and so on.
    std::int64_t serial = 0;

    explicit Writer(const std::filesystem::path& path) {
        sqlite3_open(path.c_str(), &db);
        sqlite3_prepare_v2(db,
                           "INSERT INTO documents (path, source, title, hash, mtime, size, indexed_at) VALUES (?1, ?2, ?3, ?4, ?5, 1, '0')",
                           -1, &doc, nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO chunks (doc_id, ord, heading, content) VALUES (?1, 0, ?2, ?3)", -1, &chunk, nullptr);
        // Begins one transaction that the destructor commits. All of fill's inserts, including the
        // exec calls on w.db in between, then commit once instead of once per row.
        exec(db, "BEGIN");
    }
    // Commits before finalizing the statements and closing. The store is complete only once fill's
    // Writer has gone out of scope, that is, after fill returns.
    ~Writer() {
        exec(db, "COMMIT");
        sqlite3_finalize(doc);
        sqlite3_finalize(chunk);
        sqlite3_close(db);
    }
    // Inserts the document, then its chunk at ord 0. The chunk's doc_id is the rowid of the
    // document just inserted, so this order must hold. Size is always 1 and indexed_at always '0'.
    void window(const std::string& path, const char* source, const std::string& title, std::int64_t mtime,
                const std::string& content) {
        std::string hash = "h";
        hash += std::to_string(++serial);
        sqlite3_bind_text(doc, 1, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(doc, 2, source, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(doc, 3, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(doc, 4, hash.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(doc, 5, mtime);
        if (sqlite3_step(doc) != SQLITE_DONE) std::exit(1);
        // Resets after each step so the statement can be bound again on the next call. Every
        // parameter is rebound, so no binding from an earlier window carries over.
        sqlite3_reset(doc);
        sqlite3_bind_int64(chunk, 1, sqlite3_last_insert_rowid(db));
        sqlite3_bind_text(chunk, 2, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(chunk, 3, content.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(chunk) != SQLITE_DONE) std::exit(1);
        sqlite3_reset(chunk);
    }
};

// Makes an SQL string literal by doubling each single quote: it's becomes 'it''s'. The direct
// INSERTs in fill need this because names and generated sentences go into the SQL text.
std::string sql_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// Fills the store and returns the person names in the order they were created, because the
// calendar text indexes into that list. The fixed seed 21 makes every run build the same store.
std::vector<std::string> fill(const std::filesystem::path& path) {
    std::mt19937_64 rng(21);
    bench::Words words(2000);
    std::vector<std::string> names;
    Writer w(path);
    for (int p = 0; p < kPeople; ++p) {
        // Pairs first name p % 26 with last name (p / 26) % 13. For example, p = 27 gives the
        // second first name with the second last name. The 338 pairs are all distinct, so the "
        // II" suffix would only start at p = 338, beyond kPeople.
        const std::string name = std::string(kFirst[p % 26]) + " " + kLast[(p / 26) % 13] + (p >= 26 * 13 ? " II" : "");
        names.push_back(name);
        std::string key;
        for (char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Every third person chats on imessage and the rest on whatsapp. Each person also gets a
        // mail conversation, so there are two person_conversations rows per person.
        const char* source = p % 3 == 0 ? "imessage" : "whatsapp";
        const std::string prefix = std::string(source) + "/" + key;
        exec(w.db, "INSERT INTO persons (key, name, kind) VALUES (" + sql_quote(key) + ", " + sql_quote(name) + ", 'person')");
        exec(w.db, "INSERT INTO person_conversations (person_key, prefix, source) VALUES (" + sql_quote(key) + ", " +
                       sql_quote(prefix) + ", " + sql_quote(source) + ")");
        exec(w.db, "INSERT INTO person_conversations (person_key, prefix, source) VALUES (" + sql_quote(key) + ", " +
                       sql_quote("mail/" + key) + ", 'mail')");
        // Busy people every day or two, quiet ones every week or so; some stopped a while ago.
        const int step = 1 + p % 7;
        // Every fifth person stops between 20 and 79 days before now. For example, p = 10 gives
        // stopped = 30, so that person's windows end at day 30 and nothing newer exists for them.
        const int stopped = p % 5 == 0 ? 20 + p % 60 : 0;
        // Walks from day 180 toward now in steps of step days. For example, p = 3 has step 4 and
        // no stop, so its windows fall on days 180, 176, …, 4, 0.
        for (int d = kDays; d >= stopped; d -= step) {
            std::string content;
            for (int line = 0; line < 8; ++line) {
                // Eight lines per window, timed 10:00 to 17:00, with the person speaking on even
                // lines and "Me" on odd ones. For every fourth person the eighth line ends with a
                // question mark.
                content += "[1" + std::to_string(line) + ":00] " + (line % 2 ? std::string("Me") : kFirst[p % 26]) + ": " +
                           words.sentence(rng, 10) + (line == 7 && p % 4 == 0 ? "?" : "") + "\n";
            }
            // Even-numbered persons get one more line at 19:00. It has no trailing newline.
            if (p % 2 == 0) content += std::string("[19:00] ") + kFirst[p % 26] + ": " + words.sentence(rng, 6);
            // The mtime is d days before kNow plus p seconds, so windows of different people on
            // the same day never share a timestamp.
            w.window(prefix + "/" + std::to_string(d), source, "Chat with " + name, kNow - d * 86400 + p, content);
            if (d % 10 == 0) {
                std::string mail = d % 20 ? "From: Me\nTo: " : "From: ";
                mail += name;
                mail += d % 20 ? "" : "\nTo: Me";
                mail += "\n\nSubject: ";
                mail += words.sentence(rng, 4);
                mail += "\n\n";
                mail += words.sentence(rng, 40);
                w.window("mail/" + key + "/" + std::to_string(d), "mail", "Mail with " + name, kNow - d * 86400 + 3600, mail);
            }
        }
        // Six facts per person. f = 5 is a decision and the rest are promises; odd f are mine and
        // even f are theirs; f = 4 is done. Only f = 0 and f = 3 have a due date, 2 days before
        // and 1 day after kNow. ts steps back one day per fact.
        for (int f = 0; f < 6; ++f) {
            exec(w.db, "INSERT INTO facts (path, source, kind, direction, person_key, person_name, text, due, ts, status) VALUES (" +
                           sql_quote(prefix + "/" + std::to_string(f)) + ", " + sql_quote(source) + ", " +
                           (f == 5 ? "'decision'" : "'promise'") + ", " + (f % 2 ? "'me'" : "'them'") + ", " +
                           sql_quote(key) + ", " + sql_quote(name) + ", " + sql_quote(words.sentence(rng, 6)) + ", " +
                           (f % 3 == 0 ? std::to_string(kNow + (f - 2) * 86400) : std::string("NULL")) + ", " +
                           std::to_string(kNow - f * 86400) + ", " + (f == 4 ? "'done'" : "'open'") + ")");
        }
    }
    // A week of calendar: three calendars, six events a day, most naming one to three people.
    for (int cal = 1; cal <= 3; ++cal) {
        std::string content;
        for (int day = -3; day <= 3; ++day) {
            for (int e = 0; e < 6; ++e) {
                // Seven days centred on now, six half-hour events a day. They start hourly, from
                // two hours before kNow's time of day.
                const std::int64_t start = kNow + day * 86400 + (e - 2) * 3600;
                // The name indices can never go negative. The lowest possible values are 31 − 21 =
                // 10 and −9 + 150 = 141, so % kPeople stays valid. For example, cal 1, day 0,
                // event 0 names people 31, 17 and 150.
                content += timefmt::format(start, "%a %-d %b %Y %H:%M") + "\u2013" + timefmt::format(start + 1800, "%H:%M") +
                           " \u00b7 Meet " + names[(cal * 31 + day * 7 + e) % kPeople + 0] + " \u00b7 at Room " +
                           std::to_string(e) + " \u00b7 with " + names[(cal * 17 + e * 5) % kPeople] + " and " +
                           names[(day * 3 + e * 11 + 150) % kPeople] + "\n";
            }
        }
        // One window per calendar holding the whole week, dated three days after now.
        w.window("calendar://" + std::to_string(cal) + "/1", "calendar", "Calendar: Cal " + std::to_string(cal) + " \u00b7 week of now",
                 kNow + 3 * 86400, content);
    }
    return names;
}

// Sorts, then takes the median at index n/2 and p95 at index n*95/100, capped at n − 1. For
// example, 30 runs give indices 15 and 28. It needs at least one value, which main's runs ≥ 1
// ensures.
bench::Figures figures(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

std::vector<double> time_runs(int runs, const std::function<void()>& run) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = bench::Clock::now();
        run();
        ms.push_back(bench::ms_since(start));
    }
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    // Defaults to 30 rounds. A zero, negative or non-numeric argument becomes 1, because atoi
    // gives 0 for text.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    // Fixes the time zone so that local-day boundaries and the times written into the calendar
    // text come out the same on every machine. tzset makes the new TZ take effect.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    // The fake clock is built from kNow scaled by 1000, and the override guard lives until main
    // returns, so every brief call below sees the same now.
    clocks::FakeClock clock(kNow * 1000);
    clocks::ScopedOverride pinned(clock);

    // A writable array, because mkdtemp replaces the XXXXXX in place.
    char folder[] = "/tmp/quillet-brief-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;
    const std::filesystem::path path = std::filesystem::path(folder) / "store.db";
    {
        // Opening the store through db::open creates the schema, and the meta value is set here.
        // This connection closes at the end of the block, before fill opens its own raw
        // connection.
        auto conn = db::open(path);
        if (!conn) {
            std::fprintf(stderr, "%s\n", conn.error().display().c_str());
            return 1;
        }
        auto done = db::set_meta(*conn, "extraction_shown_days", "30");
        (void)done;
    }
    fill(path);
    auto conn = db::open(path);
    if (!conn) return 1;

    // The parts are timed in the same rounds as the whole, so that a busy machine weighs on all
    // of them alike. The person contexts are those of the brief's events, with the names and the
    // name map loaded once, as the brief does.
    const std::int64_t since = extractor::view_start(*conn, kNow);
    // Today is [start, start + 86399] in local time and tomorrow is the next 86400 seconds. This
    // mirrors the events the brief shows, so the contexts can be timed apart from it.
    const std::int64_t start = timefmt::start_of_local_day(kNow);
    auto today = brief::events(*conn, start, start + 86399);
    auto tomorrow = brief::events(*conn, start + 86400, start + 2 * 86400 - 1);
    if (!today || !tomorrow) return 1;
    std::vector<brief::Event> shown;
    for (const auto& e : *today) {
        // Keeps all-day events and any that have not ended by kNow. An event with no end counts as
        // ending at its start.
        if (e.all_day || e.end.value_or(e.start) >= kNow) shown.push_back(e);
    }
    shown.insert(shown.end(), tomorrow->begin(), tomorrow->end());
    // The names and the name map are loaded once, outside the timed rounds, so the contexts timing
    // measures only people_in.
    extractor::Names names;
    names.refresh(*conn);
    auto map = brief::name_map(*conn);
    if (!map) return 1;

    std::size_t today_events = 0, contexts_built = 0;
    std::vector<double> whole, quiet_ms, contexts_ms, listing_ms;
    for (int i = 0; i < runs; ++i) {
        // Each round times the whole brief, then each part, in turn. time_runs(1, …)[0] is that
        // single sample.
        whole.push_back(time_runs(1, [&] {
            auto b = brief::build(*conn, kNow);
            if (!b) {
                std::fprintf(stderr, "%s\n", b.error().display().c_str());
                std::exit(1);
            }
            // The counts are overwritten by every run, so the printout reports those of the last
            // one.
            today_events = b->today.size() + b->tomorrow.size();
            contexts_built = 0;
            for (const auto& e : b->today) contexts_built += e.people.size();
            for (const auto& e : b->tomorrow) contexts_built += e.people.size();
        })[0]);
        quiet_ms.push_back(time_runs(1, [&] { (void)brief::going_quiet(*conn, kNow); })[0]);
        contexts_ms.push_back(time_runs(1, [&] {
            for (const auto& e : shown) {
                (void)brief::people_in(*conn, names, *map, e.title + " " + e.place.value_or("") + " " + e.notes.value_or(""),
                                       4, since);
            }
        })[0]);
        listing_ms.push_back(time_runs(1, [&] { (void)brief::name_map(*conn); })[0]);
    }
    // Each part's median is shown as a share of the whole's median. Parts are timed separately, so
    // the shares need not add up to 100%.
    const auto total = figures(whole), quiet = figures(quiet_ms), contexts = figures(contexts_ms),
               listing = figures(listing_ms);

    std::printf("brief::build (%d people, %d days, %zu events today and tomorrow, %d runs): median %.1f ms, p95 %.1f ms\n",
                kPeople, kDays, today_events, runs, total.median, total.p95);
    std::printf("going_quiet: median %.1f ms (%.0f%% of the brief)\n", quiet.median, 100 * quiet.median / total.median);
    std::printf("person contexts (%zu): median %.1f ms (%.0f%% of the brief)\n", contexts_built, contexts.median,
                100 * contexts.median / total.median);
    std::printf("name map (graph::people of everyone): median %.1f ms (%.0f%% of the brief)\n", listing.median,
                100 * listing.median / total.median);
    // Removes the temporary store once the figures are printed. An early return above leaves it in
    // place.
    std::filesystem::remove_all(folder);
    return 0;
}
