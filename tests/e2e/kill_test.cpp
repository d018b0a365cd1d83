// Killed mid-write: the kill-worker program runs the library's real background work with a
// temporary HOME and is SIGKILLed at seeded moments; the store and the settings files must come
// through whole, and a restart must finish the job without redoing what was done.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connectors/whatsapp.hpp"
#include "db/store_fixture.hpp"
#include "fakes/fake_llama.hpp"
#include "fakes/fake_providers.hpp"
#include "connectors/people.hpp"
#include "platform/feature_hash.hpp"
#include "privacy.hpp"
#include "support/app_dbs.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;

const fs::path kWorker = fs::path(QUILLET_BINARY_DIR) / "kill-worker";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One run of the kill-worker with HOME set to `home`; its standard output is read line by line.
class Worker {
public:
    Worker(const std::vector<std::string>& args, const fs::path& home) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::vector<std::string> env_strings = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "TZ=UTC"};
        std::vector<char*> env;
        for (auto& s : env_strings) env.push_back(s.data());
        env.push_back(nullptr);
        std::vector<std::string> argv_strings = {kWorker.string()};
        argv_strings.insert(argv_strings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : argv_strings) argv.push_back(s.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, kWorker.c_str(), &actions, nullptr, argv.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
        if (rc != 0) throw std::runtime_error("posix_spawn: " + std::to_string(rc));
    }
    ~Worker() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Waits until the worker prints `word` on a line of its own; false when it ends or the hang
    // guard (times the sanitizer's slowdown) runs out first.
    bool wait_for(const std::string& word, std::chrono::milliseconds limit = testing_support::kHang) {
        const auto deadline = std::chrono::steady_clock::now() + limit * testing_support::kSanitizerSlowdown;
        for (;;) {
            for (std::size_t lf; (lf = buffer_.find('\n')) != std::string::npos;) {
                const std::string line = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                if (line == word) return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return false;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char chunk[256];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // SIGKILLs the worker (a no-op when it has ended) and reaps it. True when the kill found it
    // still running, false when it had already exited.
    bool kill() {
        const bool running = ::waitpid(pid_, nullptr, WNOHANG) == 0;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return running;
    }

    // Waits for the worker to exit by itself; its exit status, or minus the signal's number when
    // a signal ended it (-SIGKILL when it reached its kill point).
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1000;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// Every check of a store that a kill may have interrupted, through SQLite and the store's own
// tables: the file and the keyword index are intact, chunks and vectors pair up one to one,
// every document has its chunks, and no link points at a missing row.
void expect_consistent(const fs::path& store) {
    store_test::expect_intact(store);
    store_test::RawDb raw(store);
    struct Orphans {
        const char* what;
        const char* sql;
    };
    const Orphans checks[] = {
        {"chunks without a vector",
         "SELECT count(*) FROM chunks c WHERE NOT EXISTS (SELECT 1 FROM vec_chunks v WHERE v.chunk_id = c.id)"},
        {"vectors without a chunk",
         "SELECT count(*) FROM vec_chunks v WHERE NOT EXISTS (SELECT 1 FROM chunks c WHERE c.id = v.chunk_id)"},
        {"documents without chunks",
         "SELECT count(*) FROM documents d WHERE NOT EXISTS (SELECT 1 FROM chunks c WHERE c.doc_id = d.id)"},
        {"chunks without a document",
         "SELECT count(*) FROM chunks c WHERE NOT EXISTS (SELECT 1 FROM documents d WHERE d.id = c.doc_id)"},
        {"plan links without a plan",
         "SELECT count(*) FROM topic_items i WHERE NOT EXISTS (SELECT 1 FROM topics t WHERE t.id = i.topic_id)"},
        {"conversations of no person",
         "SELECT count(*) FROM person_conversations c WHERE NOT EXISTS (SELECT 1 FROM persons p WHERE p.key = c.person_key)"},
        {"mentions of no person",
         "SELECT count(*) FROM mentions m WHERE NOT EXISTS (SELECT 1 FROM persons p WHERE p.key = m.person_key)"},
    };
    for (const auto& c : checks) EXPECT_EQ(raw.integer(c.sql), 0) << c.what;
}

// The texts the indexer embeds for the chunks now stored.
std::set<std::string> stored_inputs(const fs::path& store) {
    store_test::RawDb raw(store);
    const auto rows = raw.column("SELECT 'search_document: ' || heading || char(10) || char(10) || content FROM chunks");
    return {rows.begin(), rows.end()};
}

// The texts of every embedding request the fake answered from the `from`-th request on.
std::vector<std::string> embedded_since(const fakes::FakeLlama& fake, std::size_t from, std::size_t* count = nullptr) {
    std::vector<std::string> out;
    const auto requests = fake.requests();
    std::size_t n = 0;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (requests[i].path != "/v1/embeddings") continue;
        if (n++ < from) continue;
        // The parsed body is held by name: a range over a member of a temporary outlives it.
        const auto body = nlohmann::json::parse(requests[i].body);
        for (const auto& input : body.at("input")) out.push_back(input.get<std::string>());
    }
    if (count) *count = n;
    return out;
}

// A last run of the worker to its end: it embeds only what is missing, and leaves the store
// consistent.
std::set<std::string> inputs_still_listed(const fs::path& store, const fs::path& home);

void finish_without_embedding_again(const std::vector<std::string>& args, const fs::path& home, const fs::path& store,
                                    const fakes::FakeLlama& fake) {
    const auto before = inputs_still_listed(store, home);
    std::size_t seen_requests = 0;
    embedded_since(fake, 0, &seen_requests);
    {
        Worker worker(args, home);
        ASSERT_TRUE(worker.wait_for("done"));
        EXPECT_EQ(worker.wait(), 0);
    }
    for (const auto& input : embedded_since(fake, seen_requests)) {
        EXPECT_EQ(before.count(input), 0u) << "embedded again: " << input.substr(0, 80);
    }
    expect_consistent(store);
}

// A notes folder of `count` files in a few sub-folders, each with text of its own; every tenth
// note is long enough for several chunks.
void write_notes(const fs::path& folder, int count) {
    std::mt19937 rng(7);
    for (int i = 0; i < count; ++i) {
        const fs::path dir = folder / ("area-" + std::to_string(i % 12));
        fs::create_directories(dir);
        std::ofstream out(dir / ("note-" + std::to_string(i) + ".md"));
        out << "# Note " << i << "\n\nNote number " << i << " mentions item " << rng() << ".\n";
        if (i % 10 == 0) {
            for (int p = 0; p < 8; ++p) {
                out << "\n## Part " << p << "\n\n";
                for (int w = 0; w < 60; ++w) out << "word" << i << "x" << p << "y" << w << ' ';
                out << '\n';
            }
        }
    }
}

// A WhatsApp database of `chats` chats with `per_chat` messages each, an hour and a half apart so
// that every message opens a window. `version` changes the text of every third chat and leaves
// out every fifth, so a sync after a change replaces and deletes windows.
void write_whatsapp(const fs::path& home, int chats, int per_chat, int version) {
    const fs::path path = testing_support::WhatsAppDb::path_in(home);
    fs::remove(path);
    fs::remove(path.string() + "-wal");
    fs::remove(path.string() + "-shm");
    testing_support::WhatsAppDb db(home);
    db.begin();
    for (int c = 0; c < chats; ++c) {
        const auto chat = db.add_chat("Friend " + std::to_string(c), std::to_string(1000 + c) + "@s.whatsapp.net");
        if (version == 1 && c % 5 == 0) continue;
        for (int m = 0; m < per_chat; ++m) {
            testing_support::WhatsAppDb::Message msg;
            msg.date = static_cast<double>(testing_support::apple_seconds(1'760'000'000 + m * 5400 + c));
            msg.from_me = std::int64_t{m % 2};
            msg.text = "Message " + std::to_string(m) + " of chat " + std::to_string(c) +
                       (version == 1 && c % 3 == 0 ? " (edited)" : "") + ", long enough to keep.";
            db.add_message(chat, msg);
        }
    }
    db.commit();
}

// The windows the WhatsApp source lists now, by id, with their cursor.
std::pair<std::set<std::string>, std::int64_t> whatsapp_now(const fs::path& home) {
    whatsapp::WhatsAppConnector connector(testing_support::WhatsAppDb::path_in(home));
    auto groups = connector.collect(std::nullopt, people::People());
    auto cursor = connector.cursor();
    EXPECT_TRUE(groups.ok() && cursor.ok());
    std::set<std::string> ids;
    if (groups) {
        for (const auto& g : *groups) {
            for (const auto& w : g.windows) ids.insert(w.id);
        }
    }
    return {ids, cursor ? *cursor : -1};
}

// The stored texts of the notes and of the chat windows the source still lists. After the source
// changes, a window whose messages were written again comes back under a new id with the same
// text: a new document, rightly embedded, while the old one waits for the sync to remove it.
std::set<std::string> inputs_still_listed(const fs::path& store, const fs::path& home) {
    const bool chats = fs::exists(testing_support::WhatsAppDb::path_in(home));
    const auto listed = chats ? whatsapp_now(home).first : std::set<std::string>();
    store_test::RawDb raw(store);
    const auto rows = raw.column(
        "SELECT d.source || char(30) || d.path || char(30) || 'search_document: ' || c.heading || char(10) || "
        "char(10) || c.content FROM chunks c JOIN documents d ON d.id = c.doc_id");
    std::set<std::string> out;
    for (const auto& row : rows) {
        const auto first = row.find('\x1e');
        const auto second = row.find('\x1e', first + 1);
        const std::string source = row.substr(0, first);
        const std::string path = row.substr(first + 1, second - first - 1);
        if (source != "whatsapp" || listed.count(path) > 0) out.insert(row.substr(second + 1));
    }
    return out;
}

// A source's stored cursor never runs ahead of its stored windows: when it names the source's
// present state, every window the source lists is stored and no other.
void expect_cursor_not_ahead(const fs::path& store, const fs::path& home) {
    store_test::RawDb raw(store);
    const auto stored_cursor = raw.text("SELECT value FROM meta WHERE key = 'whatsapp_last_pk'");
    const auto [ids, cursor] = whatsapp_now(home);
    if (!stored_cursor || *stored_cursor != std::to_string(cursor)) return;
    const auto paths = raw.column("SELECT path FROM documents WHERE source = 'whatsapp'");
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), ids) << "cursor stored ahead of the windows";
}

TEST(KillIndexer, StoreSurvivesKillsAndARestartFinishesWithoutEmbeddingAgain) {
    TempDir dir;
    const fs::path home = dir / "home", notes = dir / "notes", store = dir / "store.db";
    fs::create_directories(home);
    constexpr int kNotes = 2500;
    write_notes(notes, kNotes);
    write_whatsapp(home, 30, 24, 0);
    // A model takes its time: at 1 ms a note the whole pass takes seconds however quick the
    // machine, longer than the first four rounds' waits (about a second in all), so that most
    // kills land while the pass runs.
    fakes::FakeLlamaConfig config;
    config.embed_delay = std::chrono::milliseconds(1);
    fakes::FakeLlama fake(config);
    ASSERT_GT(fake.port(), 0);
    const std::vector<std::string> args = {"index", store.string(), notes.string(), fake.url(),
                                           testing_support::WhatsAppDb::path_in(home).string()};

    std::mt19937 rng(20261213);
    int killed_running = 0;
    std::size_t seen_requests = 0;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Halfway the source changes, so that later syncs delete and replace windows.
        if (round == 4) write_whatsapp(home, 30, 24, 1);
        const auto before = fs::exists(store) ? inputs_still_listed(store, home) : std::set<std::string>();
        embedded_since(fake, 0, &seen_requests);

        Worker worker(args, home);
        ASSERT_TRUE(worker.wait_for("ready"));
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 400)(rng)));
        if (worker.kill()) ++killed_running;

        // What was stored before this run was not embedded again.
        for (const auto& input : embedded_since(fake, seen_requests)) {
            EXPECT_EQ(before.count(input), 0u) << "embedded again: " << input.substr(0, 80);
        }
        expect_consistent(store);
        expect_cursor_not_ahead(store, home);
    }
    EXPECT_GT(killed_running, 3) << "most kills should land while the worker is busy";

    // A last run finishes the job, embedding only what is missing.
    ASSERT_NO_FATAL_FAILURE(finish_without_embedding_again(args, home, store, fake));
    store_test::RawDb raw(store);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM documents WHERE source = 'notes'"), kNotes);
    const auto paths = raw.column("SELECT path FROM documents WHERE source = 'whatsapp'");
    const auto [ids, cursor] = whatsapp_now(home);
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), ids);
    EXPECT_EQ(raw.text("SELECT value FROM meta WHERE key = 'whatsapp_last_pk'"), std::to_string(cursor));
}

// Conversation windows, each ending with the user's promise to send report i, newest first.
void seed_windows(const fs::path& store, int count, std::int64_t now_s) {
    auto conn = db::open(store);
    ASSERT_TRUE(conn) << conn.error().display();
    for (int i = 0; i < count; ++i) {
        const std::string path = "whatsapp://chat/" + std::to_string(100 + i % 7) + "@s.whatsapp.net/" + std::to_string(i);
        const std::string content = "[10:00] Ana: can you send the report " + std::to_string(i) +
                                    "?\n[10:01] Me: I'll send you the report " + std::to_string(i) + " tomorrow";
        const db::DocumentRow row{path, "whatsapp", "WhatsApp with Ana", "hash-" + std::to_string(i), now_s - i * 60, 2};
        const db::Chunk chunk{"WhatsApp with Ana", content};
        const std::vector<float> vector = feature_hash::embed("search_document: " + content);
        ASSERT_TRUE(db::replace_document(*conn, row, std::span<const db::Chunk>(&chunk, 1),
                                         std::span<const std::vector<float>>(&vector, 1)));
    }
}

// The local model's answer to a window: the user's promise, quoted from the window.
std::optional<fakes::ChatScript> promise_reply(const nlohmann::json& request) {
    const std::string prompt = request.dump();
    const std::string marker = "I'll send you the report ";
    const auto at = prompt.find(marker);
    if (at == std::string::npos) return std::nullopt;
    const auto end = prompt.find(" tomorrow", at);
    if (end == std::string::npos) return std::nullopt;
    const std::string quote = prompt.substr(at, end + 9 - at);
    const std::string what = "send the report " + prompt.substr(at + marker.size(), end - at - marker.size());
    const nlohmann::json reply = {
        {"promises", {{{"from", "me"}, {"to", "Ana"}, {"what", what}, {"due", nullptr}, {"quote", quote}}}}};
    // A model takes its time: at 10 ms a window the pass outlasts the first kills on a quick machine.
    auto script = fakes::ChatScript::text(reply.dump());
    script.delay = std::chrono::milliseconds(10);
    return script;
}

// A window is read with its findings stored, or not read at all.
void expect_windows_whole(const fs::path& store, int count, bool all_read) {
    store_test::RawDb raw(store);
    for (int i = 0; i < count; ++i) {
        const std::string path = "whatsapp://chat/" + std::to_string(100 + i % 7) + "@s.whatsapp.net/" + std::to_string(i);
        const auto read = raw.integer("SELECT count(*) FROM extracted WHERE path = '" + path + "'");
        const auto facts = raw.integer("SELECT count(*) FROM facts WHERE path = '" + path + "'");
        EXPECT_EQ(facts, read) << path << (read ? " was read but its promise is missing or doubled"
                                                 : " has findings but is not marked read");
        if (all_read) {
            EXPECT_EQ(read, 1) << path;
        }
    }
}

TEST(KillExtractor, AWindowIsReadWithItsFindingsOrNotAtAllAndNoneIsReadTwice) {
    TempDir dir;
    const fs::path store = dir / "store.db", data = dir / "data";
    fs::create_directories(data);
    constexpr int kWindows = 120;
    seed_windows(store, kWindows, std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
    fakes::FakeLlamaConfig config;
    config.chat_chooser = promise_reply;
    fakes::FakeLlama fake(config);
    ASSERT_GT(fake.port(), 0);
    const std::vector<std::string> args = {"extract", store.string(), fake.url(), data.string()};

    auto asked_since = [&](std::size_t from, std::size_t* count) {
        std::vector<std::string> prompts;
        std::size_t n = 0;
        for (const auto& r : fake.requests()) {
            if (r.path != "/v1/chat/completions") continue;
            if (n++ >= from) prompts.push_back(r.body);
        }
        *count = n;
        return prompts;
    };

    std::mt19937 rng(1214);
    int killed_running = 0;
    std::size_t seen = 0;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::set<std::string> read_before;
        {
            store_test::RawDb raw(store);
            for (const auto& p : raw.column("SELECT path FROM extracted")) read_before.insert(p);
        }
        asked_since(0, &seen);
        Worker worker(args, dir.path());
        ASSERT_TRUE(worker.wait_for("ready"));
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 300)(rng)));
        if (worker.kill()) ++killed_running;
        std::size_t ignored = 0;
        for (const auto& prompt : asked_since(seen, &ignored)) {
            for (const auto& path : read_before) {
                const std::string n = path.substr(path.rfind('/') + 1);
                EXPECT_EQ(prompt.find("report " + n + " tomorrow"), std::string::npos) << "window read again: " << path;
            }
        }
        expect_consistent(store);
        expect_windows_whole(store, kWindows, false);
    }
    EXPECT_GT(killed_running, 2);

    Worker worker(args, dir.path());
    ASSERT_TRUE(worker.wait_for("done"));
    EXPECT_EQ(worker.wait(), 0);
    expect_consistent(store);
    expect_windows_whole(store, kWindows, true);
}

// A notes folder of `count` notes; note i at `revision[i]` (0 when absent) has that revision
// in every line, so a new revision changes every chunk's text. Every fifth note has several
// chunks.
void write_revised_notes(const fs::path& folder, int count, const std::map<int, int>& revision) {
    for (int i = 0; i < count; ++i) {
        const auto it = revision.find(i);
        const int rev = it == revision.end() ? 0 : it->second;
        const fs::path path = folder / ("area-" + std::to_string(i % 5)) / ("note-" + std::to_string(i) + ".md");
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::trunc);
        out << "# Note " << i << " revision " << rev << "\n\nNote " << i << " at revision " << rev << ".\n";
        if (i % 5 == 0) {
            for (int p = 0; p < 5; ++p) {
                out << "\n## Part " << p << " of revision " << rev << "\n\n";
                for (int w = 0; w < 60; ++w) out << "word" << i << "r" << rev << "p" << p << "w" << w << ' ';
                out << '\n';
            }
        }
    }
}

// Kills at exact points between the statements of `db::replace_document` while notes that
// changed are replaced: during the old document's deletion, between a chunk and its vector,
// just before and just after the commit. The old or the new document stays whole, and a
// restart embeds only what was not stored.
TEST(KillReplaceDocument, AKillBetweenItsStatementsLeavesTheOldOrTheNewDocumentWhole) {
    TempDir dir;
    const fs::path home = dir / "home", notes = dir / "notes", store = dir / "store.db";
    fs::create_directories(home);
    constexpr int kNotes = 60;
    std::map<int, int> revision;
    write_revised_notes(notes, kNotes, revision);
    write_whatsapp(home, 3, 4, 0);
    fakes::FakeLlama fake;
    ASSERT_GT(fake.port(), 0);
    const std::vector<std::string> args = {"index", store.string(), notes.string(), fake.url(),
                                           testing_support::WhatsAppDb::path_in(home).string()};
    {
        Worker first(args, home);
        ASSERT_TRUE(first.wait_for("done"));
        EXPECT_EQ(first.wait(), 0);
    }

    // Where in the replacement of the n-th changed document to die (n is seeded below), counted
    // in statements from the start of the old document's deletion or of the new row's insert,
    // or around the commit that ends the replacement.
    const std::vector<std::string> points = {
        "SAVEPOINT delete_docs;+1",                           // the old chunks' ids being read
        "SAVEPOINT delete_docs;+2",                           // the first old vector being deleted
        "DELETE FROM documents WHERE path;+0",                // old vectors gone, the old rows not
        "DELETE FROM documents WHERE path;+1",                // inside the old rows' deletion
        "INSERT INTO documents;+0",                           // the old document gone, the new not in
        "INSERT INTO documents;+2",                           // the first chunk in, its keyword row not
        "INSERT INTO documents;1:INSERT INTO vec_chunks;+0",  // the first chunk in, its vector not
        "INSERT INTO documents;1:INSERT INTO vec_chunks;+1",  // inside the first vector's write
        "INSERT INTO documents;1:COMMIT;+0",                  // everything written, not committed
        "INSERT INTO documents;1:COMMIT;+1",                  // committed, the next statement starting
    };
    std::mt19937 rng(20261214);
    std::size_t seen_requests = 0;
    for (std::size_t round = 0; round < points.size(); ++round) {
        const std::string& point = points[round];
        SCOPED_TRACE("round " + std::to_string(round) + ", " + point);
        // Six notes change, the long ones among them; the kill lands in the n-th replacement.
        for (int k = 0; k < 6; ++k) {
            const int i = k < 2 ? 5 * std::uniform_int_distribution<int>(0, kNotes / 5 - 1)(rng)
                                : std::uniform_int_distribution<int>(0, kNotes - 1)(rng);
            revision[i] = static_cast<int>(round) + 1;
        }
        write_revised_notes(notes, kNotes, revision);
        const int n = std::uniform_int_distribution<int>(1, 3)(rng);
        const std::string kill_at = std::to_string(n) + ":" + point;
        const auto before = stored_inputs(store);
        embedded_since(fake, 0, &seen_requests);

        auto killed_args = args;
        killed_args.push_back(kill_at);
        Worker worker(killed_args, home);
        ASSERT_TRUE(worker.wait_for("ready"));
        ASSERT_EQ(worker.wait(), -SIGKILL) << "the worker never reached its kill point";

        for (const auto& input : embedded_since(fake, seen_requests)) {
            EXPECT_EQ(before.count(input), 0u) << "embedded again: " << input.substr(0, 80);
        }
        expect_consistent(store);
    }

    ASSERT_NO_FATAL_FAILURE(finish_without_embedding_again(args, home, store, fake));
    // Every note is stored at its latest revision.
    store_test::RawDb raw(store);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM documents WHERE source = 'notes'"), kNotes);
    for (const auto& [i, rev] : revision) {
        EXPECT_EQ(raw.integer("SELECT count(*) FROM chunks WHERE content LIKE '%Note " + std::to_string(i) +
                              " at revision " + std::to_string(rev) + ".%'"),
                  1)
            << "note " << i;
    }
}

// The plan rebuild's documents: two plans' worth of conversations (as the rebuild's own tests
// use), dated around `now`.
void seed_plan_documents(const fs::path& store, std::int64_t now) {
    constexpr std::int64_t day = 86'400;
    auto conn = db::open(store);
    ASSERT_TRUE(conn) << conn.error().display();
    const std::string big(400, 'z');
    struct Doc {
        const char* path;
        const char* title;
        std::int64_t age;
        std::string content;
    };
    const std::vector<Doc> docs = {
        {"whatsapp/ana/w1", "Chat with Ana", 2, "[10:00] Ana: Lisbon flights booked for June"},
        {"whatsapp/bo/w1", "Chat with Bo", 3, "[11:00] Bo: Lisbon flights are pricey " + big},
        {"whatsapp/cy/w1", "Chat with Cy", 4, "[12:00] Cy: Lisbon flights with kids?"},
        {"whatsapp/dee/w1", "Chat with Dee", 1, "[09:00] Dee: sofa from ikea arrives"},
        {"whatsapp/eve/w1", "Chat with Eve", 2, "[09:00] Eve: which sofa at ikea"},
        {"whatsapp/dee/w2", "Chat with Dee", 3, "[09:00] Dee: ikea sofa colour"},
    };
    for (const auto& d : docs) {
        const db::DocumentRow row{d.path, "whatsapp", d.title, "h", now - d.age * day, 1};
        const db::Chunk chunk{"", d.content};
        const std::vector<float> vector = feature_hash::embed("search_document: " + d.content);
        ASSERT_TRUE(db::replace_document(*conn, row, std::span<const db::Chunk>(&chunk, 1),
                                         std::span<const std::vector<float>>(&vector, 1)));
    }
}

// The Anthropic replies of one rebuild: the plans request names two plans whose titles carry
// `round`, the merge request keeps them apart.
std::deque<fakes::ProviderReply> plan_replies(int round) {
    auto message = [](const nlohmann::json& reply) {
        const nlohmann::json body = {{"id", "msg_fake"},
                                     {"type", "message"},
                                     {"role", "assistant"},
                                     {"model", "vendor/sonnet-test"},
                                     {"content", {{{"type", "text"}, {"text", reply.dump()}}}},
                                     {"stop_reason", "end_turn"},
                                     {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}};
        return fakes::ProviderReply{200, body.dump()};
    };
    const std::string r = std::to_string(round);
    const nlohmann::json plans = {{"plans",
                                   {{{"group", 1}, {"title", "Lisbon flights, round " + r}, {"excerpts", {1, 2, 3}}},
                                    {{"group", 2}, {"title", "Sofa from IKEA, round " + r}, {"excerpts", {4, 5}}}}}};
    const nlohmann::json merge = {{"plans", {{{"title", "a"}, {"ids", {1}}}, {{"title", "b"}, {"ids", {2}}}}}};
    return {message(plans), message(merge)};
}

std::vector<std::string> plan_titles(int round) {
    const std::string r = std::to_string(round);
    return {"Lisbon flights, round " + r, "Sofa from IKEA, round " + r};
}

// Kills while a rebuild replaces the stored plans, at seeded statements of its write from the
// first deletion to the statement after the commit: the store keeps the old plans or the new
// ones with all their links, and a restart asks the model again only when the new ones were not
// stored.
TEST(KillPlans, TheOldOrTheNewPlansStayAndARestartAsksOnlyWhenTheyWereNotStored) {
    TempDir dir;
    const fs::path store = dir / "store.db", data = dir / "data";
    fs::create_directories(data);
    seed_plan_documents(store, std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
    auto titles = [&] {
        store_test::RawDb raw(store);
        return raw.column("SELECT title FROM topics ORDER BY title");
    };
    auto run = [&](int round, std::optional<std::string> point, std::size_t* asked) {
        fakes::FakeProviderConfig config;
        config.scripted = plan_replies(round);
        fakes::FakeProvider fake(fakes::ProviderApi::Anthropic, std::move(config));
        std::vector<std::string> worker_args = {"plans", store.string(), data.string(), fake.url()};
        if (point) worker_args.push_back(*point);
        Worker worker(worker_args, dir.path());
        EXPECT_TRUE(worker.wait_for("ready"));
        const int status = worker.wait();
        *asked = fake.requests().size();
        return status;
    };

    // The first deletion, the start of the commit and the statement after it, and seeded
    // statements between (the write of two plans with six links is 12 statements before its
    // commit).
    const std::string write = "1:DELETE FROM topic_items;";
    std::vector<std::string> points = {write + "1:COMMIT;+1", write + "1:COMMIT;+0", write + "+0"};
    std::mt19937 rng(14122026);
    for (int k = 0; k < 4; ++k) points.push_back(write + "+" + std::to_string(std::uniform_int_distribution<int>(1, 11)(rng)));

    std::vector<std::string> stored;  // the plans stored before the round
    for (std::size_t round = 0; round < points.size(); ++round) {
        const int r = static_cast<int>(round);
        SCOPED_TRACE("round " + std::to_string(round) + ", " + points[round]);
        if (round > 0) {
            store_test::RawDb raw(store);
            raw.exec("UPDATE meta SET value = '1' WHERE key = 'topics_requested'");
        }
        std::size_t asked = 0;
        ASSERT_EQ(run(r, points[round], &asked), -SIGKILL)
            << "the rebuild never reached its kill point";
        EXPECT_EQ(asked, 2u);
        expect_consistent(store);
        const auto now = titles();
        const bool committed = now == plan_titles(r);
        EXPECT_TRUE(committed || now == stored) << "plans torn: " << nlohmann::json(now).dump();
        // After the commit, a kill leaves nothing for the next start to redo.
        if (points[round].ends_with("COMMIT;+1")) {
            EXPECT_TRUE(committed);
        }

        ASSERT_EQ(run(r, std::nullopt, &asked), 0);
        EXPECT_EQ(asked, committed ? 0u : 2u) << "the restart asked the model for plans already stored";
        expect_consistent(store);
        EXPECT_EQ(titles(), plan_titles(r));
        store_test::RawDb raw(store);
        EXPECT_EQ(raw.integer("SELECT count(*) FROM topic_items"), 6);
        EXPECT_EQ(raw.text("SELECT value FROM meta WHERE key = 'topics_requested'"), "0");
        stored = titles();
    }
}

TEST(KillSettings, EverySettingsFileIsOldOrNewAndTheSharingLogKeepsWholeLines) {
    std::mt19937 rng(1213);
    for (const std::string name : {"cloud.json", "sharing.json", "ai.json", "profile.json", "chat.json"}) {
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(name + ", round " + std::to_string(round));
            TempDir dir;
            const fs::path data = dir / "data";
            fs::create_directories(data);
            Worker worker({"settings", data.string(), name}, dir.path());
            ASSERT_TRUE(worker.wait_for("ready"));
            std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(100, 30'000)(rng)));
            ASSERT_TRUE(worker.kill()) << "the settings worker never ends by itself";

            const std::string now = read_file(data / name);
            const std::string v0 = read_file(data / "expected" / "0" / name);
            const std::string v1 = read_file(data / "expected" / "1" / name);
            ASSERT_FALSE(v0.empty());
            EXPECT_TRUE(now == v0 || now == v1) << "torn file: " << now.size() << " bytes";
            EXPECT_TRUE(nlohmann::json::accept(now));
        }
    }
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("shared-log.jsonl, round " + std::to_string(round));
        TempDir dir;
        const fs::path data = dir / "data", log_path = data / "shared-log.jsonl";
        fs::create_directories(data);
        Worker worker({"settings", data.string(), "shared-log.jsonl"}, dir.path());
        ASSERT_TRUE(worker.wait_for("ready"));
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(100, 30'000)(rng)));
        ASSERT_TRUE(worker.kill());
        // The next start appends again: a line the kill cut goes, and every line is whole and
        // readable, the new entry the newest.
        privacy::SharedEntry next;
        next.at = 1'765'100'000;
        next.to = "Anthropic";
        next.question = "after the kill";
        ASSERT_TRUE(privacy::append_log(log_path, next));
        ASSERT_EQ(privacy::read_log(log_path, 1).size(), 1u);
        EXPECT_EQ(privacy::read_log(log_path, 1)[0], next);
        const std::string log = read_file(log_path);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), '\n') << "the last line of the sharing log is cut";
        const auto lines = std::count(log.begin(), log.end(), '\n');
        EXPECT_EQ(static_cast<std::ptrdiff_t>(privacy::read_log(log_path, 1'000'000).size()), lines);
    }
}

}  // namespace
