// The store's speed: builds stores of random unit vectors and generated text and times every
// search beside a bare vec0 k-nearest query on the same file and a plain in-memory scan of the
// same vectors (the memory-bandwidth floor), so ratios can be read from one run.
//
//   store_bench [--dir FOLDER] [--queries N] [CHUNKS...]     (default: 10000 100000)
//
// The stores are written to FOLDER (default: a new folder under the temporary folder, removed
// afterwards). Figures go to standard output, one per line.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_store.hpp"
#include "db.hpp"

namespace {

using bench::die;
using bench::need;

using bench::Clock;
using bench::Figures;
using bench::ms_since;
using bench::unit_vector;
using bench::Words;

// Calls run once untimed to warm up, then times runs calls with indices 0 to runs-1 and returns
// two entries of the sorted times: the median and the 95th percentile.
Figures time_it(int runs, const std::function<void(int)>& run) {
    run(0);  // warm the caches and the statement cache
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        run(i);
        ms.push_back(ms_since(start));
    }
    std::sort(ms.begin(), ms.end());
    // Picks the entry at index round(q × (n - 1)), capped at the last entry. With 40 runs the
    // median is entry 20, since 19.5 rounds up, and p95 is entry 37.
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, std::size_t(q * (ms.size() - 1) + 0.5))]; };
    return {at(0.5), at(0.95)};
}

// Prints one aligned line per figure. The ratio to the bare vec0 median is added only when a base
// is passed and its median is above zero, so a zero median never divides.
void report(std::size_t chunks, const std::string& name, Figures f, const Figures* base = nullptr) {
    std::printf("%7zu chunks  %-52s median %8.2f ms  p95 %8.2f ms", chunks, name.c_str(), f.median, f.p95);
    if (base != nullptr && base->median > 0) std::printf("  (%.2fx bare vec0)", f.median / base->median);
    std::printf("\n");
    std::fflush(stdout);
}

// What the store holds, for a total of `chunks` chunks: fixed-size candidate sets of a few
// thousand chunks (a notes folder, the calendar, the windows with promises), the rest spread
// over notes and conversations.
void run(std::size_t total, const std::filesystem::path& folder, int queries) {
    // Removes the database and its WAL and shared-memory files first, so each run starts from an
    // empty store with no journal files left beside it.
    const auto path = folder / ("vantel-" + std::to_string(total) + ".db");
    std::filesystem::remove(path);
    std::filesystem::remove(path.string() + "-wal");
    std::filesystem::remove(path.string() + "-shm");
    auto conn = need(db::open(path), "open");

    const Words words(6000);
    // Seeded with the size, so a given chunk count always draws the same random stream for
    // documents, vectors and queries.
    std::mt19937_64 rng(total);
    std::vector<float> all_vectors;  // every stored vector, for the in-memory scan
    all_vectors.reserve(total * db::embedding_dims);
    std::size_t stored = 0, documents = 0;
    // Fake modification time in seconds. Each document adds 37, so every later document is newer
    // and the last one written holds the largest time.
    std::int64_t clock = 1'700'000'000;
    double write_ms = 0;

    // Writes one document through the store's own write path and copies each of its vectors into
    // all_vectors in write order. The r-th chunk written therefore sits at offset r ×
    // embedding_dims there. Only the replace_document call counts toward write_ms; building text
    // and vectors does not.
    const auto put = [&](const std::string& doc_path, const std::string& source, std::size_t n_chunks) {
        std::vector<db::Chunk> chunks;
        std::vector<std::vector<float>> vectors;
        for (std::size_t c = 0; c < n_chunks; ++c) {
            chunks.push_back({"Title > Section " + std::to_string(c), words.sentence(rng, 140)});
            vectors.push_back(unit_vector(rng));
            all_vectors.insert(all_vectors.end(), vectors.back().begin(), vectors.back().end());
        }
        clock += 37;
        // Notes get their time in milliseconds and every other source in seconds.
        const std::int64_t mtime = source == "notes" ? clock * 1000 : clock;
        db::DocumentRow doc{doc_path, source, "Title of " + doc_path, "hash", mtime, std::int64_t(n_chunks)};
        const auto start = Clock::now();
        if (auto done = db::replace_document(conn, doc, chunks, vectors); !done) die("write: " + done.error().display());
        write_ms += ms_since(start);
        stored += n_chunks;
        ++documents;
    };

    // The fixed part always writes 1,000 three-chunk notes, 3,000 calendar chunks and 1,000
    // reminder chunks, 7,000 chunks in all. So stored is at least 7,000 even when a smaller total
    // is asked for.
    const std::size_t fixed = 3000;
    for (std::size_t i = 0; i < fixed / 3; ++i) put("/notes/work/n" + std::to_string(i) + ".md", "notes", 3);
    for (std::size_t i = 0; i < fixed; ++i) put("calendar://cal/e" + std::to_string(i), "calendar", 1);
    for (std::size_t i = 0; i < 1000; ++i) put("reminders://list/r" + std::to_string(i), "reminders", 1);
    // Cycles through notes, mail and two chat sources until stored reaches total. A put adds up to
    // three chunks, so stored can pass total by two, and every figure reports stored. The moduli
    // 40, 300 and 500 put many documents under the same folder or chat.
    for (std::size_t i = 0; stored < total; ++i) {
        switch (i % 5) {
            case 0: put("/notes/misc/" + std::to_string(i % 40) + "/n" + std::to_string(i) + ".md", "notes", 3); break;
            case 1: put("mail://thread/" + std::to_string(i) + "/m", "mail", 2); break;
            case 2: put("imessage://chat/" + std::to_string(i % 300) + "/" + std::to_string(i), "imessage", 1); break;
            default: put("whatsapp://chat/" + std::to_string(i % 500) + "/" + std::to_string(i), "whatsapp", 1); break;
        }
    }
    // Rates count only the time spent inside replace_document.
    std::printf("%7zu chunks  replace_document: %zu documents in %.1f s: %.0f documents/s, %.0f chunks/s\n", stored,
                documents, write_ms / 1000, documents / (write_ms / 1000), stored / (write_ms / 1000));
    std::fflush(stdout);

    // Raw access for the bare vec0 query and the facts.
    sqlite3* raw = nullptr;
    // A plain second connection, opened after all writes. The busy timeout waits up to 5,000 ms
    // for any lock the store's own connection holds.
    if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK) die("raw open");
    sqlite3_busy_timeout(raw, 5000);
    // The same memory-mapped reads as the store's own connections, so the ratios compare the
    // queries, not the settings.
    sqlite3_exec(raw, "PRAGMA mmap_size = 2147483648", nullptr, nullptr, nullptr);
    // Promises in the 3,000 newest WhatsApp windows.
    sqlite3_exec(raw,
                 "INSERT INTO facts (path, source, kind, text, ts) SELECT path, source, 'promise', 'call back', mtime "
                 "FROM documents WHERE source = 'whatsapp' ORDER BY mtime DESC LIMIT 3000",
                 nullptr, nullptr, nullptr);

    // Alternates random directions (even i) with points near a stored chunk (odd i). Adding half
    // of a unit noise vector leaves the odd queries off unit length, which the in-memory scan
    // corrects before comparing.
    std::vector<std::vector<float>> query_vectors;
    for (int i = 0; i < queries; ++i) {
        if (i % 2 == 0) {
            query_vectors.push_back(unit_vector(rng));
        } else {
            // Near a stored chunk, as a real question near its answer.
            const std::size_t at = std::uniform_int_distribution<std::size_t>(0, stored - 1)(rng);
            std::vector<float> q(all_vectors.begin() + at * db::embedding_dims,
                                 all_vectors.begin() + (at + 1) * db::embedding_dims);
            const auto noise = unit_vector(rng);
            for (std::size_t d = 0; d < q.size(); ++d) q[d] += 0.5f * noise[d];
            query_vectors.push_back(q);
        }
    }
    // Wraps the index onto the prepared queries, so the warm-up call and timed run 0 both use the
    // first query.
    const auto q = [&](int i) -> const std::vector<float>& { return query_vectors[std::size_t(i) % query_vectors.size()]; };
    // Results are only checked for failure and then dropped; any error ends the program with its
    // message.
    const auto expect_hits = [](Result<std::vector<db::SearchHit>> r, const char* what) {
        if (!r) die(std::string(what) + ": " + r.error().display());
    };

    sqlite3_stmt* bare = nullptr;
    sqlite3_prepare_v2(raw, "SELECT chunk_id, distance FROM vec_chunks WHERE embedding MATCH ?1 AND k = 20", -1, &bare,
                       nullptr);
    const Figures vec0 = time_it(queries, [&](int i) {
        // SQLITE_STATIC holds because query_vectors stays alive and unchanged while the statement
        // runs. The blob is the raw floats, sizeof(float) bytes per dimension.
        sqlite3_bind_blob(bare, 1, q(i).data(), int(q(i).size() * sizeof(float)), SQLITE_STATIC);
        // Steps through every row so vec0 completes the whole search; the rows themselves are
        // never read. Reset then frees the statement for the next bind.
        while (sqlite3_step(bare) == SQLITE_ROW) {
        }
        sqlite3_reset(bare);
    });
    sqlite3_finalize(bare);
    report(stored, "bare vec0 k-nearest (k = 20)", vec0);

    // The stored vectors are unit vectors, so with the query scaled to unit length the cosine
    // distance is 1 - dot: one pass over memory, the floor any scan of these vectors meets.
    report(stored, "in-memory scan of the same vectors (k = 20)", time_it(queries, [&](int i) {
               std::vector<float> query = q(i);
               double qn = 0;
               for (const float x : query) qn += double(x) * x;
               for (auto& x : query) x = float(x / std::sqrt(qn));
               // One distance per stored vector, paired with its index. partial_sort orders only
               // the 20 smallest, matching k = 20 above. stored is at least 7,000, so begin() + 20
               // stays in range.
               std::vector<std::pair<float, std::size_t>> d(stored);
               for (std::size_t r = 0; r < stored; ++r) {
                   const float* v = all_vectors.data() + r * db::embedding_dims;
                   // Eight lanes, so that the compiler keeps the sums in vector registers.
                   float dot[8] = {};
                   // Reads eight floats per step, so embedding_dims must be a multiple of eight.
                   for (std::size_t k = 0; k < db::embedding_dims; k += 8) {
                       for (std::size_t l = 0; l < 8; ++l) dot[l] += v[k + l] * query[k + l];
                   }
                   float sum = 0;
                   for (const float x : dot) sum += x;
                   d[r] = {1.0f - sum, r};
               }
               std::partial_sort(d.begin(), d.begin() + 20, d.end());
           }));

    // Each store search is printed with its ratio to the bare vec0 median; the in-memory scan and
    // the keyword searches are not.
    report(stored, "db::search (k = 20)",
           time_it(queries, [&](int i) { expect_hits(db::search(conn, q(i), 20), "search"); }), &vec0);
    // The /notes/work prefix holds the 1,000 fixed three-chunk notes, the 3,000 chunks in the
    // label. false and true select the nearest and newest variants that the labels name.
    report(stored, "db::search_under 3,000 chunks, nearest 20", time_it(queries, [&](int i) {
               expect_hits(db::search_under(conn, q(i), "/notes/work", 20, false), "search_under");
           }), &vec0);
    report(stored, "db::search_under 3,000 chunks, newest 20", time_it(queries, [&](int i) {
               expect_hits(db::search_under(conn, q(i), "/notes/work", 20, true), "search_under");
           }), &vec0);
    // The calendar source holds exactly the 3,000 fixed single-chunk events.
    report(stored, "db::search_source 3,000 chunks, nearest 20", time_it(queries, [&](int i) {
               expect_hits(db::search_source(conn, q(i), "calendar", 20, false), "search_source");
           }), &vec0);
    report(stored, "db::search_source 3,000 chunks, newest 20", time_it(queries, [&](int i) {
               expect_hits(db::search_source(conn, q(i), "calendar", 20, true), "search_source");
           }), &vec0);
    report(stored, "db::search_under a conversation (few chunks), nearest 20", time_it(queries, [&](int i) {
               expect_hits(db::search_under(conn, q(i), "whatsapp://chat/8", 20, false), "search_under");
           }), &vec0);
    // clock still holds its value after the last document, the largest time in seconds given to
    // any document.
    report(stored, "db::newest 3,000 documents (all their chunks)", time_it(queries, [&](int i) {
               expect_hits(db::newest(conn, q(i), 3000, clock), "newest");
           }), &vec0);
    report(stored, "db::upcoming calendar + reminders, 20 each", time_it(queries, [&](int i) {
               expect_hits(db::upcoming(conn, q(i), std::vector<std::string>{"calendar", "reminders"}, 0, 20),
                           "upcoming");
           }), &vec0);
    // Reads the promise rows inserted above through the raw connection.
    report(stored, "db::promise_windows 3,000 windows, 20", time_it(queries, [&](int i) {
               expect_hits(db::promise_windows(conn, q(i), 0, 20), "promise_windows");
           }), &vec0);

    // Terms by how many chunks hold them.
    struct Term {
        std::string word;
        std::int64_t chunks;
    };
    std::vector<Term> terms;
    // Five ranks from the 6,000-word vocabulary. Each term's chunk count is read straight from
    // chunks_fts, using the term form db::fts_term gives, so each label states the measured count.
    for (const std::size_t r : {30, 300, 1500, 4000, 5900}) {
        const std::string word = words.rank(r);
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(raw, "SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH ?1", -1, &s, nullptr);
        const std::string fts = db::fts_term(word);
        sqlite3_bind_text(s, 1, fts.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(s);
        terms.push_back({word, sqlite3_column_int64(s, 0)});
        sqlite3_finalize(s);
    }
    for (const auto& t : terms) {
        const std::vector<std::string> one = {t.word};
        report(stored, "db::keyword_search, term in " + std::to_string(t.chunks) + " chunks, 20",
               time_it(queries, [&](int i) { expect_hits(db::keyword_search(conn, q(i), one, std::nullopt, 20), "keyword"); }));
    }
    std::vector<std::string> asked;
    for (const auto& t : terms) asked.push_back(t.word);
    // All five terms in one call; any failure ends the program.
    report(stored, "db::distinctive_terms (5 terms)", time_it(queries, [&](int) {
               if (auto kept = db::distinctive_terms(conn, asked); !kept) die(kept.error().display());
           }));
    sqlite3_close(raw);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes;
    std::filesystem::path folder;
    int queries = 40;
    // Options consume the following argument. A bare argument starting with a digit is a chunk
    // count, and anything else prints usage and exits with status 2.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dir" && i + 1 < argc) {
            folder = argv[++i];
        } else if (arg == "--queries" && i + 1 < argc) {
            // atoi gives 0 for text that is not a number, so that value, like any count below 1,
            // becomes 1.
            queries = std::max(1, std::atoi(argv[++i]));
        } else if (!arg.empty() && std::isdigit(static_cast<unsigned char>(arg[0]))) {
            sizes.push_back(std::stoul(arg));
        } else {
            std::fprintf(stderr, "usage: store_bench [--dir FOLDER] [--queries N] [CHUNKS...]\n");
            return 2;
        }
    }
    // With no counts given, two stores are built, of 10,000 and 100,000 chunks.
    if (sizes.empty()) sizes = {10000, 100000};
    bool remove_folder = false;
    if (folder.empty()) {
        // mkdtemp replaces the trailing XXXXXX in place, so the string's own buffer is passed.
        // Only a folder made here is removed at the end; a folder given with --dir is kept.
        std::string tmpl = (std::filesystem::temp_directory_path() / "quillet-bench-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) die("cannot create a temporary folder");
        folder = tmpl;
        remove_folder = true;
    }
    // Makes a given --dir if it is absent and does nothing when it exists.
    std::filesystem::create_directories(folder);
    for (const auto n : sizes) run(n, folder, queries);
    if (remove_folder) std::filesystem::remove_all(folder);
    return 0;
}
