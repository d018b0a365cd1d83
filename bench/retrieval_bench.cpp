// Retrieval quality and speed.
//
// Quality: the fixture corpus (notes, conversation windows, mail, calendar, reminders) is stored
// with feature-hash vectors (the stand-in embedding server's, so no model is needed) and every
// fixture question is answered by `rag::select` and, as a baseline, by full-text search alone
// and by vector search alone; Recall@k, MRR and nDCG@10 are printed for each.
//
// Speed: stores of generated notes and conversations are built, and the store work of one
// question (`rag::select`, without embedding) is timed for a plain question, one naming a person
// with a conversation and one naming a source: median and 95th percentile, then the time of each
// store search the question makes, largest first.
//
//   retrieval_bench [--fixture FILE] [--dir FOLDER] [--runs N] [--quality-only] [CHUNKS...]
//                   (default: the fixture beside the sources, 10000 100000 chunks, 15 runs)
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_store.hpp"
#include "db.hpp"
#include "platform/feature_hash.hpp"
#include "rag.hpp"

#ifndef QUILLET_BENCH_FIXTURE
#define QUILLET_BENCH_FIXTURE "bench/fixtures/retrieval_corpus.json"
#endif

namespace {

using bench::die;
using bench::need;

using bench::Clock;
using bench::Figures;
using bench::ms_since;
using bench::unit_vector;
using bench::Words;
using Hits = std::vector<db::SearchHit>;

// Runs SQL on a second, raw SQLite handle beside the open db::Connection, so rows go straight into
// the store's tables outside db::. The 5000 ms busy timeout makes it wait out a lock the other
// connection still holds instead of failing at once. Any open or exec failure ends the bench
// through die.
void exec_raw(const std::filesystem::path& path, const std::string& sql) {
    sqlite3* raw = nullptr;
    if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK) die("raw open");
    sqlite3_busy_timeout(raw, 5000);
    char* msg = nullptr;
    if (sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) die(std::string("raw exec: ") + msg);
    sqlite3_close(raw);
}

// Deletes the database with its -wal and -shm companions, so each run starts from an empty store
// rather than reopening old pages; files that do not exist are passed over.
std::filesystem::path fresh_store(const std::filesystem::path& path) {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
    return path;
}

// ---------------------------------------------------------------------------------------------
// Quality

struct Metrics {
    // Running sums, one per question; print divides each by questions to give the mean.
    double recall1 = 0, recall3 = 0, recall5 = 0, recall10 = 0, mrr = 0, ndcg10 = 0;
    int questions = 0;

    // Adds one question's scores. Ids in ranked are unique (see ranked_ids), so found never
    // exceeds relevant.size(). Example: relevant {a, b}, ranked [c, a, d, b] gives Recall@1 0, @3
    // 0.5, @5 1.0, MRR 1/2, DCG 1/log2(3) + 1/log2(5) = 1.062, ideal 1 + 1/log2(3) = 1.631, so
    // nDCG@10 0.651.
    void add(const std::vector<std::string>& ranked, const std::set<std::string>& relevant) {
        const auto recall_at = [&](std::size_t k) {
            std::size_t found = 0;
            for (std::size_t i = 0; i < std::min(k, ranked.size()); ++i) found += relevant.count(ranked[i]);
            return double(found) / double(relevant.size());
        };
        recall1 += recall_at(1);
        recall3 += recall_at(3);
        recall5 += recall_at(5);
        recall10 += recall_at(10);
        // Only the first relevant id inside the top 10 counts; a question with none there adds 0
        // to MRR.
        for (std::size_t i = 0; i < std::min<std::size_t>(10, ranked.size()); ++i) {
            if (relevant.count(ranked[i])) {
                mrr += 1.0 / double(i + 1);
                break;
            }
        }
        double dcg = 0, ideal = 0;
        for (std::size_t i = 0; i < std::min<std::size_t>(10, ranked.size()); ++i) {
            if (relevant.count(ranked[i])) dcg += 1.0 / std::log2(double(i) + 2);
        }
        // The ideal DCG puts every relevant document at the top, with at most 10 of them counted.
        for (std::size_t i = 0; i < std::min<std::size_t>(10, relevant.size()); ++i) ideal += 1.0 / std::log2(double(i) + 2);
        ndcg10 += dcg / ideal;
        ++questions;
    }

    void print(const char* name) const {
        const double n = questions;
        std::printf("  %-28s Recall@1 %.3f  @3 %.3f  @5 %.3f  @10 %.3f  MRR %.3f  nDCG@10 %.3f\n", name, recall1 / n,
                    recall3 / n, recall5 / n, recall10 / n, mrr / n, ndcg10 / n);
    }
};

// Document ids in ranked order, each once (a document may have several chunks).
std::vector<std::string> ranked_ids(const Hits& hits, const std::map<std::string, std::string>& id_of_path) {
    // Hits arrive best first. The set keeps each document at its best rank and drops its later
    // chunks. A path missing from id_of_path stands as its own id.
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& h : hits) {
        auto it = id_of_path.find(h.path);
        const std::string id = it == id_of_path.end() ? h.path : it->second;
        if (seen.insert(id).second) out.push_back(id);
    }
    return out;
}

// Loads the fixture into a new quality.db and inserts its promises as facts. Each question is then
// scored three ways against its answer ids.
void quality(const std::filesystem::path& fixture, const std::filesystem::path& folder) {
    std::ifstream in(fixture);
    if (!in) die("cannot read the fixture " + fixture.string());
    const auto corpus = nlohmann::json::parse(in);
    // now is in seconds. Notes are stored with millisecond mtimes and all other sources with
    // seconds, the same split the speed store uses.
    const std::int64_t now = corpus.at("now").get<std::int64_t>();

    const auto path = fresh_store(folder / "quality.db");
    auto conn = need(db::open(path), "open");
    std::map<std::string, std::string> id_of_path, path_of_id;
    // The pre-increment gives the first note 90 days minus one hour before now. Each later note,
    // in fixture order, is one hour newer.
    std::int64_t note_ms = (now - 90 * 86400) * 1000;
    for (const auto& d : corpus.at("documents")) {
        const std::string text = d.at("text");
        const std::string source = d.at("source");
        std::int64_t mtime = 0;
        if (source == "notes") {
            mtime = (note_ms += 3'600'000);
        } else {
            mtime = now - std::int64_t(std::llround(d.at("hours_ago").get<double>() * 3600));
        }
        db::DocumentRow row{d.at("path"), source, d.at("title"), "fixture", mtime, std::int64_t(text.size())};
        std::vector<db::Chunk> chunks{{d.at("title").get<std::string>(), text}};
        std::vector<std::vector<float>> vectors{feature_hash::embed("search_document: " + text)};
        need(db::replace_document(conn, row, chunks, vectors), "store a fixture document");
        id_of_path[d.at("path")] = d.at("id");
        path_of_id[d.at("id")] = d.at("path");
    }
    // Each promise becomes a facts row pointing at its document's path. path_of_id.at throws if a
    // promise names an id that no document has.
    std::string facts;
    for (const auto& p : corpus.at("promises")) {
        const std::int64_t ts = now - std::int64_t(p.at("hours_ago").get<double>() * 3600);
        facts += "INSERT INTO facts (path, source, kind, text, ts) VALUES ('" + path_of_id.at(p.at("document")) +
                 "', 'whatsapp', 'promise', 'a promise', " + std::to_string(ts) + ");";
    }
    // Runs only after every document is stored, so each path the facts refer to is already in the
    // store.
    exec_raw(path, facts);

    constexpr std::size_t k = 10;
    Metrics selected, keyword, vector;
    std::printf("Quality: %zu documents, %zu questions, k = %zu (feature-hash vectors)\n",
                corpus.at("documents").size(), corpus.at("questions").size(), k);
    for (const auto& q : corpus.at("questions")) {
        const std::string question = q.at("question");
        std::set<std::string> relevant;
        for (const auto& a : q.at("answers")) relevant.insert(a.get<std::string>());
        const auto query = feature_hash::embed("search_query: " + question);
        const auto intent = rag::Intent::parse(question);

        // The full pipeline with default options. The two lines below are baselines built from the
        // same query vector and parsed intent.
        const auto chosen = ranked_ids(need(rag::select(conn, query, intent, k, now, {}), "select"), id_of_path);
        selected.add(chosen, relevant);
        const auto words = rag::keyword_words(intent.words);
        // The keyword baseline searches the whole store (no chat restriction) with
        // rag::keyword_words directly, not with the distinctive_terms step that searches_of times.
        keyword.add(ranked_ids(need(db::keyword_search(conn, query, words, std::nullopt, k), "keyword search"),
                               id_of_path),
                    relevant);
        vector.add(ranked_ids(need(db::search(conn, query, k), "vector search"), id_of_path), relevant);
        // Prints each question whose top document is not an answer, including when select returned
        // nothing.
        if (!relevant.count(chosen.empty() ? "" : chosen.front())) {
            std::printf("    first answer missed: %-52s got %s\n", question.c_str(),
                        chosen.empty() ? "nothing" : chosen.front().c_str());
        }
    }
    selected.print("rag::select");
    keyword.print("keyword search alone");
    vector.print("vector search alone");
    std::printf("\n");
}

// ---------------------------------------------------------------------------------------------
// Speed

Figures figures(std::vector<double> ms) {
    // Nearest-rank percentiles on the sorted times. With 15 runs the median is index round(0.5·14)
    // = 7 and p95 index int(13.3 + 0.5) = 13, the 8th and 14th values. main keeps runs at least 1,
    // so ms is never empty.
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, std::size_t(q * double(ms.size() - 1) + 0.5))]; };
    return {at(0.5), at(0.95)};
}

// The store searches `rag::select` makes for one question, in its order and with its sizes,
// each timed on its own.
std::vector<std::pair<std::string, double>> searches_of(db::Connection& conn, std::span<const float> query,
                                                        const rag::Intent& intent, std::size_t k, std::int64_t now) {
    // Results are thrown away; only each search's time is kept, under a name that includes its
    // size, e.g. "search 40" for k = 10.
    std::vector<std::pair<std::string, double>> out;
    const auto timed = [&](std::string name, const std::function<void()>& run) {
        const auto start = Clock::now();
        run();
        out.emplace_back(std::move(name), ms_since(start));
    };
    std::vector<std::string> chats;
    // At most six conversations whose name the intent mentions are kept. Their prefixes scope the
    // per-chat searches below.
    timed("conversations", [&] {
        for (const auto& c : need(db::conversations(conn), "conversations")) {
            if (chats.size() < 6 && intent.names_chat(c.name)) chats.push_back(c.prefix);
        }
    });
    timed("search " + std::to_string(4 * k), [&] { (void)need(db::search(conn, query, 4 * k), "search"); });
    for (const auto& chat : chats) {
        timed("search_under nearest " + std::to_string(3 * k),
              [&] { (void)need(db::search_under(conn, query, chat, 3 * k, false), "search_under"); });
        // Asks for the 3 newest passages when the question wants the latest, otherwise 1.
        timed("search_under newest", [&] {
            (void)need(db::search_under(conn, query, chat, intent.latest ? 3 : 1, true), "search_under");
        });
    }
    for (const auto& source : intent.sources) {
        timed("search_source nearest " + std::to_string(3 * k),
              [&] { (void)need(db::search_source(conn, query, source, 3 * k, false), "search_source"); });
        if (intent.latest) {
            // A source gets a newest search only for a question asking for the latest.
            timed("search_source newest", [&] { (void)need(db::search_source(conn, query, source, 3, true), "s"); });
        }
    }
    std::vector<std::string> terms;
    const auto words = rag::keyword_words(intent.words);
    // Must run before the keyword searches, which search with the terms it returns rather than the
    // raw words.
    timed("distinctive_terms", [&] { terms = need(db::distinctive_terms(conn, words), "distinctive_terms"); });
    timed("keyword_search " + std::to_string(3 * k),
          [&] { (void)need(db::keyword_search(conn, query, terms, std::nullopt, 3 * k), "keyword_search"); });
    // With two matching chats the same name is timed twice per run. speed averages per search, not
    // per question.
    for (const auto& chat : chats) {
        timed("keyword_search in chat", [&] {
            (void)need(db::keyword_search(conn, query, terms, std::string_view(chat), k), "keyword_search");
        });
    }
    // The newest-5 pass happens only for a latest question with no chat or source to narrow it.
    if (chats.empty() && intent.sources.empty() && intent.latest) {
        timed("newest 5", [&] { (void)need(db::newest(conn, query, 5, now), "newest"); });
    }
    return out;
}

// Builds a store of exactly total chunks with random unit vectors and times rag::select for three
// kinds of question.
void speed(std::size_t total, const std::filesystem::path& folder, int runs) {
    const auto path = fresh_store(folder / ("retrieval-" + std::to_string(total) + ".db"));
    auto conn = need(db::open(path), "open");
    const Words words(6000);
    // Seeding with total makes a given size produce the same store and the same query vectors on
    // every run of the bench.
    std::mt19937_64 rng(total);
    const std::int64_t now = 1'765'368'000;
    const auto build_start = Clock::now();

    // Chunks: 40 % notes (five per document), 35 % WhatsApp, 10 % Messages, 10 % mail, 3 %
    // calendar, 2 % reminders; conversation windows of one chunk, about 40 per conversation.
    const std::size_t note_docs = total * 40 / 100 / 5;
    const std::size_t whatsapp = total * 35 / 100, imessage = total / 10, mail = total / 10;
    // Reminders take whatever is left, so rounding never changes the total. For 10000: 800 note
    // documents (4000 chunks), 3500 WhatsApp, 1000 Messages, 1000 mail, 300 calendar, 200
    // reminders.
    const std::size_t calendar = total * 3 / 100, reminders = total - note_docs * 5 - whatsapp - imessage - mail - calendar;
    static const char* first_names[] = {"Anselm", "Berit", "Caspar", "Dorit", "Emrys", "Fenna", "Gideon", "Hester",
                                        "Ilse", "Joris", "Katell", "Lieve", "Maarten", "Noor", "Oskar", "Pien"};
    // 1 + chat % 15 picks indexes 1 to 15, so "Anselm" appears only in chat 0's titles.
    const auto person = [&](std::size_t chat) {
        // Chat 0 is the Anselm the person question names; no other conversation uses that name.
        if (chat == 0) return std::string("Anselm Varga");
        return std::string(first_names[1 + chat % 15]) + " " + words.rank(2000 + chat % 3000);
    };
    std::string facts;
    std::size_t doc_count = 0;
    // Every chunk gets a 120-long sentence from words and its own random unit vector. The row
    // records the chunk count.
    const auto put = [&](const std::string& doc_path, const std::string& source, const std::string& title,
                         std::int64_t mtime, std::size_t n_chunks) {
        std::vector<db::Chunk> chunks;
        std::vector<std::vector<float>> vectors;
        for (std::size_t c = 0; c < n_chunks; ++c) {
            chunks.push_back({title, words.sentence(rng, 120)});
            vectors.push_back(unit_vector(rng));
        }
        db::DocumentRow row{doc_path, source, title, "hash", mtime, std::int64_t(n_chunks)};
        need(db::replace_document(conn, row, chunks, vectors), "write");
        ++doc_count;
    };
    // Notes sit in folders of 100. Their millisecond mtimes step back 10 minutes per note from
    // now.
    for (std::size_t i = 0; i < note_docs; ++i) {
        put("/notes/" + std::to_string(i / 100) + "/" + std::to_string(i) + ".md", "notes", "Note " + std::to_string(i),
            (now - std::int64_t(i) * 600) * 1000, 5);
    }
    // Forty windows form one conversation. chat_base offsets keep WhatsApp, Messages and mail chat
    // ids apart. Each window's mtime is 1 minute to 120 days before now, in seconds.
    const auto windows = [&](const char* scheme, const char* source, const char* kind, std::size_t count,
                             std::size_t chat_base) {
        const std::size_t per_chat = 40;
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t chat = chat_base + i / per_chat;
            const std::string doc_path = std::string(scheme) + std::to_string(chat) + "/" + std::to_string(i);
            const std::int64_t mtime = now - std::int64_t(std::uniform_int_distribution<int>(60, 120 * 86400)(rng));
            put(doc_path, source, std::string(kind) + " with " + person(chat) + " \u00b7 12 messages", mtime, 1);
            // Every 50th window gets a promise fact, with the window's own mtime as its time.
            if (i % 50 == 7) {
                facts += "INSERT INTO facts (path, source, kind, text, ts) VALUES ('" + doc_path + "', '" + source +
                         "', 'promise', 'a promise', " + std::to_string(mtime) + ");";
            }
        }
    };
    windows("whatsapp://chat/", "whatsapp", "WhatsApp", whatsapp, 0);
    windows("imessage://chat/", "imessage", "Messages", imessage, 100000);
    windows("mail://thread/", "mail", "Mail", mail, 200000);
    // Calendar events fall within 60 days either side of now; reminders, below, within 30.
    for (std::size_t i = 0; i < calendar; ++i) {
        put("calendar://event/" + std::to_string(i), "calendar", "Event " + std::to_string(i),
            now + std::int64_t(std::uniform_int_distribution<int>(-60 * 86400, 60 * 86400)(rng)), 1);
    }
    for (std::size_t i = 0; i < reminders; ++i) {
        put("reminders://item/" + std::to_string(i), "reminders", "Reminder " + std::to_string(i),
            now + std::int64_t(std::uniform_int_distribution<int>(-30 * 86400, 30 * 86400)(rng)), 1);
    }
    exec_raw(path, facts);
    // The build time printed includes the fact inserts.
    std::printf("Speed: %zu chunks in %zu documents, built in %.1f s\n", total, doc_count, ms_since(build_start) / 1000);

    struct Question {
        const char* kind;
        std::string text;
    };
    // The person question names Anselm, the only name given to chat 0's windows, so the per-chat
    // searches have a conversation to find.
    const Question questions[] = {
        {"plain", "what did we decide about the " + words.rank(900) + " and the " + words.rank(1500)},
        {"person with a conversation", "what did Anselm say about the " + words.rank(1200)},
        {"source", "any emails about the " + words.rank(700)},
    };
    constexpr std::size_t k = 10;
    for (const auto& q : questions) {
        const auto intent = rag::Intent::parse(q.text);
        std::vector<double> ms;
        std::map<std::string, std::vector<double>> parts;
        std::size_t found = 0;
        // Run −1 only warms the caches and is not recorded. Every run uses a fresh random query
        // vector. The first five recorded runs also time the single searches, after select's time
        // is taken.
        for (int r = -1; r < runs; ++r) {  // the first run warms the caches
            const auto query = unit_vector(rng);
            const auto start = Clock::now();
            // Keeps the passage count of the last run only.
            found = need(rag::select(conn, query, intent, k, now, {}), "select").size();
            if (r >= 0) ms.push_back(ms_since(start));
            if (r >= 0 && r < 5) {
                for (auto& [name, t] : searches_of(conn, query, intent, k, now)) parts[name].push_back(t);
            }
        }
        const auto f = figures(ms);
        std::printf("  %-28s median %8.1f ms  p95 %8.1f ms  (%zu passages)\n", q.kind, f.median, f.p95, found);
        std::vector<std::pair<double, std::string>> by_cost;
        // Mean time per search name, over every time that name was recorded.
        for (auto& [name, t] : parts) {
            double sum = 0;
            for (double x : t) sum += x;
            by_cost.emplace_back(sum / double(t.size()), name);
        }
        // Reverse iterators sort largest mean first; ties fall back to the name, also descending.
        std::sort(by_cost.rbegin(), by_cost.rend());
        std::printf("    searches (mean of 5, largest first):");
        for (std::size_t i = 0; i < by_cost.size(); ++i) {
            std::printf("%s %s %.1f ms", i == 0 ? "" : ",", by_cost[i].second.c_str(), by_cost[i].first);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    std::printf("\n");
}

}  // namespace

// Any argument that is not a flag is read as a chunk count; std::stoul throws on one that is not a
// number. Quality always runs first, even when sizes are given.
int main(int argc, char** argv) {
    std::filesystem::path fixture = QUILLET_BENCH_FIXTURE;
    std::filesystem::path folder;
    int runs = 15;
    bool quality_only = false;
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--fixture" && i + 1 < argc) {
            fixture = argv[++i];
        } else if (arg == "--dir" && i + 1 < argc) {
            folder = argv[++i];
        } else if (arg == "--runs" && i + 1 < argc) {
            // A zero, negative or unreadable count becomes 1 run.
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--quality-only") {
            quality_only = true;
        } else {
            sizes.push_back(std::stoul(arg));
        }
    }
    if (sizes.empty()) sizes = {10'000, 100'000};
    bool remove_folder = false;
    // With no --dir, a temporary folder is made and deleted at the end. A folder named with --dir
    // is kept, stores included.
    if (folder.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "retrieval-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) die("cannot make a temporary folder");
        folder = pattern;
        remove_folder = true;
    }
    std::filesystem::create_directories(folder);

    quality(fixture, folder);
    if (!quality_only) {
        for (const auto n : sizes) speed(n, folder, runs);
    }
    if (remove_folder) std::filesystem::remove_all(folder);
    return 0;
}
