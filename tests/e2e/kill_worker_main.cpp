// The program the kill tests run and SIGKILL: the library's real background work in a process of
// its own, started with a temporary HOME. Each mode prints "ready" once its work is under way and
// "done" when it has finished; a mode that never finishes saves until it is killed.
//
//   kill-worker index <store> <notes folder> <embedding server URL> <WhatsApp database> [kill point]
//   kill-worker extract <store> <chat server URL> <data folder>
//   kill-worker plans <store> <data folder> <cloud provider URL> [kill point]
//   kill-worker settings <data folder> <settings file name>
//
// A kill point makes the worker SIGKILL itself at an exact place among the statements SQLite
// runs on any of its connections: "n:PREFIX;m:PREFIX;+k" waits for the n-th statement whose text
// starts with the first prefix, then for the m-th one with the next, and so on, and dies as the
// k-th statement after the last of them starts (k = 0: as that one starts, before it runs).
// Statements SQLite runs for the store's own virtual tables and triggers count too.
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud.hpp"
#include "connectors/whatsapp.hpp"
#include "db.hpp"
#include "embedder.hpp"
#include "extractor/thread.hpp"
#include "fakes/memory_keychain.hpp"
#include "indexer.hpp"
#include "llm.hpp"
#include "privacy.hpp"
#include "profile/file.hpp"
#include "router.hpp"
#include "support/indexer_timings.hpp"
#include "support/waits.hpp"
#include "topics.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void say(const char* word) {
    std::printf("%s\n", word);
    std::fflush(stdout);
}

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "kill-worker: %s\n", why.c_str());
    std::_Exit(2);
}

void check(const Status& st, const char* what) {
    if (!st.ok()) fail(std::string(what) + ": " + st.error().display());
}

// ---- Kill points ----

struct KillPoint {
    std::vector<std::pair<long, std::string>> marks;  // (count, statement prefix), in turn
    long after = 0;
};

std::mutex kill_mu;
KillPoint kill_point;
std::size_t kill_stage = 0;  // the mark being waited for
long kill_seen = 0;          // its matches so far, then the statements since the last mark

KillPoint parse_kill_point(const std::string& text) {
    KillPoint point;
    std::size_t at = 0;
    while (at <= text.size()) {
        const auto end = std::min(text.find(';', at), text.size());
        const std::string part = text.substr(at, end - at);
        at = end + 1;
        if (part.starts_with("+")) {
            point.after = std::stol(part.substr(1));
            break;
        }
        const auto colon = part.find(':');
        if (colon == std::string::npos) fail("bad kill point " + text);
        point.marks.emplace_back(std::stol(part.substr(0, colon)), part.substr(colon + 1));
    }
    if (point.marks.empty()) fail("bad kill point " + text);
    return point;
}

int on_statement(unsigned, void*, void*, void* text) {
    const std::string_view sql = text ? static_cast<const char*>(text) : "";
    std::lock_guard lock(kill_mu);
    if (kill_stage < kill_point.marks.size()) {
        const auto& [count, prefix] = kill_point.marks[kill_stage];
        if (!sql.starts_with(prefix) || ++kill_seen < count) return 0;
        ++kill_stage;
        kill_seen = 0;
        if (kill_stage < kill_point.marks.size() || kill_point.after > 0) return 0;
    } else if (++kill_seen < kill_point.after) {
        return 0;
    }
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
}

int trace_connection(sqlite3* db, const char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, on_statement, nullptr);
    return SQLITE_OK;
}

// Arms `text` on every connection opened from now on.
void arm(const std::string& text) {
    kill_point = parse_kill_point(text);
    if (sqlite3_auto_extension(reinterpret_cast<void (*)()>(trace_connection)) != SQLITE_OK) fail("auto extension");
}

// ---- Modes ----

// Sends `job` and waits for the batch that holds it to finish.
void run(indexer::IndexerHandle& handle, indexer::Job job) {
    check(handle.send(std::move(job)), "send");
    std::promise<void> done;
    auto finished = done.get_future();
    check(handle.send(indexer::Job::Barrier{std::move(done)}), "send");
    finished.get();
}

int index(const fs::path& store, const fs::path& notes, const std::string& embed_url, const fs::path& whatsapp_db) {
    auto llm = std::make_shared<llm::LlmClient>(embed_url, embed_url);
    indexer::IndexerConfig config;
    config.connectors.push_back(std::make_unique<whatsapp::WhatsAppConnector>(whatsapp_db));
    support::use_quick_timings(config);
    config.poll_interval = 3'600'000ms;
    auto handle = indexer::spawn(store, llm, {}, std::move(config));
    if (!handle) fail("spawn: " + handle.error().display());
    say("ready");
    run(*handle, indexer::Job::SetSourceEnabled{"whatsapp", true});
    run(*handle, indexer::Job::SetNotesDir{notes});
    const auto status = handle->status();
    if (status.last_error) fail("indexer: " + *status.last_error);
    for (const auto& s : status.sources) {
        if (s.error) fail("source " + s.id + ": " + *s.error);
    }
    say("done");
    std::_Exit(0);
}

// The promise extractor reading every window of the store with the local model, until its first
// pass is done. The plan step and the Reminders sync are left out: they have kill tests of their
// own or none to make.
int extract(const fs::path& store, const std::string& chat_url, const fs::path& data_dir) {
    // A failed health check pauses the extractor a minute: the fake answers at once, so only a
    // loaded machine would fail the usual 2 s, and only a hang this.
    llm::Limits limits;
    limits.health = testing_support::kHang;
    auto llm = std::make_shared<llm::LlmClient>(chat_url, chat_url, limits);
    extractor::Options options;
    options.data_dir = data_dir;
    options.plan_step = [](db::Connection&, const extractor::StatusWriter&) {};
    options.reminders_sync = [](db::Connection&) -> Result<extractor::RemindersReport> {
        return extractor::RemindersReport{};
    };
    options.battery_text = []() -> std::optional<std::string> { return std::nullopt; };
    options.cloud_only = [] { return false; };
    options.start_delay = 0ms;
    auto handle = extractor::spawn(store, llm, options);
    if (!handle) fail("spawn: " + handle.error().display());
    say("ready");
    while (!handle->status().first_pass_done) std::this_thread::sleep_for(5ms);
    say("done");
    std::_Exit(0);
}

// One due plan rebuild against the cloud provider at `provider_url` (an Anthropic fake), with
// every source shared.
int plans(const fs::path& store, const fs::path& data_dir, const std::string& provider_url) {
    // The key lives in this process only; the settings are written afresh at every start.
    fakes::MemoryKeyStore keys;
    cloud::CloudSettings settings;
    settings.provider = cloud::Provider::Anthropic;
    settings.api_key = "test-key";
    settings.model = "vendor/sonnet-test";
    check(settings.save(data_dir / "cloud.json", keys), "cloud.json");
    privacy::SharingRules rules;
    rules.shared_sources = {"notes", "whatsapp"};
    check(rules.save(data_dir / "sharing.json"), "sharing.json");
    const cloud::Endpoints endpoints{provider_url + "/v1", provider_url + "/v1beta/openai", provider_url + "/v1"};

    auto conn = db::open(store);
    if (!conn) fail("open: " + conn.error().display());
    say("ready");
    topics::rebuild(*conn, topics::namer_source(data_dir, keys, endpoints), [](std::string_view) {});
    say("done");
    std::_Exit(0);
}

// Version `v` (0 or 1) of the settings file `name`, written by the library's own writer; for
// the sharing log, entry `round` appended.
void save_setting(const fs::path& dir, const std::string& name, int v, long round) {
    if (name == "cloud.json") {
        cloud::CloudSettings cloud;
        cloud.provider = v == 0 ? cloud::Provider::Anthropic : cloud::Provider::OpenAI;
        cloud.model = v == 0 ? "model-zero" : "model-one";
        cloud.models = {"model-zero", "model-one"};
        check(cloud.write_file(dir / name), "cloud.json");
    } else if (name == "sharing.json") {
        auto rules = privacy::SharingRules::defaults();
        rules.confirm_before_sending = v == 1;
        if (v == 1) rules.private_chats = {"whatsapp://chat/secret", "imessage://chat/other"};
        check(rules.save(dir / name), "sharing.json");
    } else if (name == "ai.json") {
        router::Settings ai;
        ai.choice = v == 0 ? router::Level::Local : router::Level::Cloud;
        ai.auto_private_cloud = v == 1;
        check(router::Settings::save(ai, dir / name), "ai.json");
    } else if (name == "profile.json") {
        profile::ProfileFile file;
        file.profile.id = "6f1c1f5e-8a61-4a53-9d1e-2b8a4a0c0d0" + std::to_string(v);
        file.profile.name = v == 0 ? "Ana" : "Ana Lima";
        file.profile.emails = {"ana@example.com"};
        file.profile.created_at = 1'765'000'000;
        file.prefs = nlohmann::json{{"theme", v == 0 ? "light" : "dark"}, {"notes", std::string(4000 * v, 'x')}};
        check(profile::ProfileFile::save(file, dir / name), "profile.json");
    } else if (name == "chat.json") {
        check(embedder::write_record(dir / name, {"http://127.0.0.1:" + std::to_string(40000 + v), 4242u + v}),
              "chat.json");
    } else if (name == "shared-log.jsonl") {
        privacy::SharedEntry entry;
        entry.at = 1'765'000'000 + round;
        entry.to = "Anthropic \xC2\xB7 model-zero";
        entry.question = "question " + std::to_string(round);
        // Long enough that a line spans several pages of the file.
        entry.passages = {{"notes", "Trip", std::string(20'000, static_cast<char>('a' + round % 26))}};
        check(privacy::append_log(dir / name, entry), "shared-log.jsonl");
    } else {
        fail("no settings file " + name);
    }
}

// Saves one settings file over and over, the two versions in turn, until killed; first the two
// versions go to "expected/0" and "expected/1" for the test to compare with.
int settings(const fs::path& dir, const std::string& name) {
    for (int v : {0, 1}) {
        const fs::path expected = dir / "expected" / std::to_string(v);
        fs::create_directories(expected);
        save_setting(expected, name, v, v);
    }
    for (long round = 0;; ++round) {
        save_setting(dir, name, static_cast<int>(round % 2), round);
        if (round == 0) say("ready");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if ((args.size() == 6 && args[0] == "index") || (args.size() == 5 && args[0] == "plans")) arm(args.back());
    if ((args.size() == 5 || args.size() == 6) && args[0] == "index") return index(args[1], args[2], args[3], args[4]);
    if (args.size() == 4 && args[0] == "extract") return extract(args[1], args[2], args[3]);
    if ((args.size() == 4 || args.size() == 5) && args[0] == "plans") return plans(args[1], args[2], args[3]);
    if (args.size() == 3 && args[0] == "settings") return settings(args[1], args[2]);
    std::fprintf(stderr, "usage: kill-worker index|extract|plans|settings …\n");
    return 2;
}
