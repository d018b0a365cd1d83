// What leaves this computer, road by road. A store holds canary words only in a chat marked
// private and in a source the rules do not share; every road that can reach a cloud model is
// driven through the command driver, the real extractor thread and the real plan rebuild, with
// each cloud back-end in turn: the loopback provider fakes and the fake Claude Code tool, which
// records its command line, environment and standard input. No canary may reach any of them,
// nothing of the user's may be on the tool's command line or in its environment, and every
// stored passage, quote or promise line that a fake received must be in the sharing log, except
// on the two roads that are not logged (a follow-up's rewrite and a suggested action).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud.hpp"
#include "db.hpp"
#include "db/store_fixture.hpp"
#include "extractor/thread.hpp"
#include "fakes/fake_llama.hpp"
#include "fakes/fake_providers.hpp"
#include "fakes/memory_keychain.hpp"
#include "graph/people.hpp"
#include "home.hpp"
#include "idle.hpp"
#include "llm.hpp"
#include "platform/feature_hash.hpp"
#include "privacy.hpp"
#include "support/command_driver.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::CommandDriver;
using testing_support::CommandReply;
namespace fs = std::filesystem;

const fs::path kFakeTool = fs::path(QUILLET_BINARY_DIR) / "fake-claude" / "claude";

// Words that occur only where the rules keep them on this computer.
const std::vector<std::string> kCanaries = {"zebrafinch", "quokkamoon", "narwhalfig", "wombatluxe"};

// Every string a JSON value holds, keys included, one per line.
void strings_of(const json& v, std::string& out) {
    if (v.is_string()) {
        out += v.get<std::string>();
        out += '\n';
    } else if (v.is_object()) {
        for (const auto& [key, value] : v.items()) {
            out += key;
            out += '\n';
            strings_of(value, out);
        }
    } else if (v.is_array()) {
        for (const auto& e : v) strings_of(e, out);
    }
}

// One thing a cloud back-end received, as text, and the road that sent it.
struct Received {
    std::string road;
    std::string text;
    bool on_command_line = false;  // the tool's arguments and environment
};

struct Back {
    const char* name;
    cloud::Provider provider;
    const char* model;
};

class Canary : public ::testing::TestWithParam<Back> {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::is_regular_file(kFakeTool)) << "build the fake_claude target";
        CommandDriver::Options o;
        o.embed_url = embed_.url();  // the local chat model is not running
        o.key_store = &keys_;
        driver_ = std::make_unique<CommandDriver>(o);
        data_ = *home::data_dir();
        seed();
        connect();
    }
    void TearDown() override {
        if (extractor_) {
            EXPECT_TRUE(extractor_->shutdown(30s));
        }
    }

    const Back& back() const { return GetParam(); }
    bool tool() const { return back().provider == cloud::Provider::ClaudeCode; }

    void put(const std::string& path, const std::string& source, const std::string& title, const std::string& text,
             std::int64_t mtime) {
        auto& store = *driver_->state().store;
        std::lock_guard lock(store.mu);
        db::DocumentRow row{path, source, title, "hash-" + path, mtime, 1};
        std::vector<db::Chunk> chunks{{title, text}};
        std::vector<std::vector<float>> vectors{feature_hash::embed("search_document: " + text)};
        auto done = db::replace_document(store.conn, row, chunks, vectors);
        ASSERT_TRUE(done) << done.error().display();
        pieces_.push_back(text);
    }
    void seed() {
        const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
        const std::int64_t at = now - 3600;
        // Shared: a note and Ana's WhatsApp chat, found together with the private chats by the
        // plan clustering (they share "garden", "party" and "lanterns").
        put("/notes/garden.md", "notes", "Garden party", "Garden party on Sunday: lanterns, cake and garden chairs.", at);
        put("whatsapp/ana/w1", "whatsapp", "Chat with Ana Lima \u00b7 March",
            "[10:00] Ana: are we still on for the garden party on Sunday? Bring lanterns please\n"
            "[10:01] Me: I'll bring the lanterns, will do",
            at);
        // A chat marked private, and Messages, which the rules do not share.
        put("whatsapp/secret/w1", "whatsapp", "Chat with Cy Stone \u00b7 March",
            "[11:00] Cy: the zebrafinch will sing at the garden party\n[11:01] Me: I'll bring quokkamoon lanterns",
            at);
        put("whatsapp/secret/w2", "whatsapp", "Chat with Cy Stone \u00b7 March",
            "[12:00] Cy: zebrafinch garden party lanterns, will you bring them?", at);
        put("imessage/bo/w1", "imessage", "Chat with Bo Reed \u00b7 March",
            "[13:00] Bo: narwhalfig and zebrafinch at the garden party, bring lanterns", at);
        put("/notes/bread.md", "notes", "Bread", "Flour, water, salt and yeast; bake for forty minutes.", at);
        put("/notes/bike.md", "notes", "Bike", "Pump the tyres and oil the chain before the trip.", at);
        put("/notes/taxes.md", "notes", "Taxes", "Receipts go in the blue folder until April.", at);
        {
            auto& store = *driver_->state().store;
            std::lock_guard lock(store.mu);
            ASSERT_TRUE(graph::rebuild_people(store.conn));
            // The extractor keeps the facts below only under its current rules' version.
            ASSERT_TRUE(db::set_meta(store.conn, "extractor_version", std::string(extractor::kVersion)));
        }
        // Ana's open promises come from her shared chat, the private chat and Messages; dismissed
        // quotes from all three.
        const std::string ts = std::to_string(at - 600);
        facts_sql_ =
            "INSERT INTO facts (path, source, kind, direction, person_key, person_name, text, ts, status, quote) VALUES "
            "('whatsapp/ana/w0', 'whatsapp', 'promise', 'me', 'ana lima', 'Ana Lima', 'book the table', " + ts +
            ", 'open', NULL),"
            "('whatsapp/secret/w0', 'whatsapp', 'promise', 'them', 'ana lima', 'Ana Lima', 'feed the quokkamoon', " + ts +
            ", 'open', NULL),"
            "('imessage/bo/w0', 'imessage', 'promise', 'me', 'ana lima', 'Ana Lima', 'return the narwhalfig', " + ts +
            ", 'open', NULL),"
            "('whatsapp/ana/w0', 'whatsapp', 'promise', 'me', 'ana lima', 'Ana Lima', 'x', " + ts +
            ", 'dismissed', 'I will walk the dog'),"
            "('whatsapp/secret/w0', 'whatsapp', 'promise', 'me', 'cy stone', 'Cy Stone', 'x', " + ts +
            ", 'dismissed', 'I will polish the wombatluxe'),"
            "('imessage/bo/w0', 'imessage', 'promise', 'me', 'bo reed', 'Bo Reed', 'x', " + ts +
            ", 'dismissed', 'I will hide the narwhalfig')";
        for (const char* piece : {"book the table", "feed the quokkamoon", "return the narwhalfig",
                                  "I will walk the dog", "I will polish the wombatluxe", "I will hide the narwhalfig"}) {
            pieces_.emplace_back(piece);
        }
    }

    void connect() {
        auto& state = driver_->state();
        cloud::CloudSettings settings;
        settings.provider = back().provider;
        settings.model = back().model;
        if (!tool()) settings.api_key = "test-key";
        ASSERT_TRUE(settings.save(data_ / "cloud.json", keys_));
        state.cloud_endpoints = fakes::endpoints_of(provider_);
        state.change_cloud_in_memory([&](cloud::CloudSettings& s) { s = settings; });
        rules_.shared_sources = {"notes", "whatsapp"};
        rules_.private_chats = {"whatsapp/secret"};
        set_rules(false);
    }
    void set_rules(bool confirm) {
        rules_.confirm_before_sending = confirm;
        ASSERT_TRUE(rules_.save(data_ / "sharing.json"));
        driver_->state().replace_sharing(rules_);
    }

    // Everything the cloud back-end has received so far, oldest first.
    std::vector<Received> received_now() {
        std::vector<Received> out;
        if (tool()) {
            std::ifstream in(record_);
            for (std::string line; std::getline(in, line);) {
                const json r = json::parse(line);
                Received got{"", r["stdin"].get<std::string>(), false};
                Received line_of_command{"", "", true};
                strings_of(r["argv"], line_of_command.text);
                strings_of(r["env"], line_of_command.text);
                out.push_back(std::move(got));
                out.push_back(std::move(line_of_command));
            }
        } else {
            for (const auto& r : provider_.requests()) {
                Received got{"", r.target + "\n", false};
                for (const auto& [name, value] : r.headers) got.text += name + ": " + value + "\n";
                const json body = r.json();
                if (body.is_discarded()) {
                    got.text += r.body;
                } else {
                    strings_of(body, got.text);
                }
                out.push_back(std::move(got));
            }
        }
        return out;
    }
    // Drives one road and files what reached the back-end under its name.
    template <class F>
    void road(const std::string& name, bool logged, F drive) {
        SCOPED_TRACE(name);
        const std::size_t before = received_now().size();
        drive();
        auto now = received_now();
        for (std::size_t i = before; i < now.size(); ++i) {
            now[i].road = name;
            seen_.push_back({now[i], logged});
        }
    }

    // Every stored passage is a candidate, so the private ones are always among the matches.
    CommandReply ask(json args) {
        args["k"] = 8;
        const int ch = driver_->open_channel();
        args["onEvent"] = ch;
        const CommandReply r = driver_->call("ask", args.dump());
        EXPECT_FALSE(r.timed_out);
        return r;
    }
    // Asks with confirmation switched on and answers "confirmShare" with `decision`.
    CommandReply ask_confirmed(json args, const std::string& decision) {
        args["k"] = 8;
        const int ch = driver_->open_channel();
        args["onEvent"] = ch;
        auto reply = driver_->send("ask", args.dump());
        const auto end = std::chrono::steady_clock::now() + 20s;
        std::optional<std::uint64_t> request;
        while (!request && std::chrono::steady_clock::now() < end) {
            for (const auto& e : driver_->events(ch)) {
                const auto j = json::parse(e);
                if (j["event"] == "confirmShare") request = j["data"]["request"].get<std::uint64_t>();
            }
            if (!request) std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(request.has_value()) << "no confirmShare";
        if (request) {
            EXPECT_TRUE(driver_->call("confirm_share", json{{"request", *request}, {"decision", decision}}.dump()).ok);
        }
        const CommandReply r = CommandDriver::wait(reply);
        EXPECT_FALSE(r.timed_out);
        return r;
    }

    // The extractor thread, cloud-only, on the driver's store and data folder, until the plan
    // rebuild has sent its request.
    void run_extractor() {
        extractor::Options o;
        o.data_dir = data_;
        o.key_store = &keys_;
        o.cloud_endpoints = fakes::endpoints_of(provider_);
        o.reminders_sync = [](db::Connection&) -> Result<extractor::RemindersReport> {
            return extractor::RemindersReport{};
        };
        o.battery_text = [] { return std::optional<std::string>(); };
        o.cloud_only = [] { return true; };
        o.start_delay = 0ms;
        idle::compose(o);
        auto llm = std::make_shared<llm::LlmClient>("http://127.0.0.1:9", embed_.url());
        auto h = extractor::spawn(data_ / "vantel.db", llm, o);
        ASSERT_TRUE(h) << h.error().display();
        extractor_.emplace(std::move(*h));
        const auto end = std::chrono::steady_clock::now() + 60s;
        auto plans_sent = [&] {
            for (const auto& r : received_now()) {
                if (r.text.find("## Group") != std::string::npos) return true;
            }
            return false;
        };
        while (!plans_sent() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(plans_sent()) << "the plan rebuild sent nothing";
        EXPECT_TRUE(extractor_->shutdown(30s));
        extractor_.reset();
    }

    testing_support::TempDir home_;
    testing_support::ScopedEnv home_env_{"HOME", home_.path().string()};
    testing_support::ScopedEnv cloud_only_{"VANTEL_CLOUD_ONLY", "0"};
    testing_support::ScopedEnv bin_{"VANTEL_CLAUDE_BIN", kFakeTool.string()};
    fs::path record_ = home_.path() / "claude-runs.jsonl";
    testing_support::ScopedEnv record_env_{"FAKE_CLAUDE_RECORD", record_.string()};
    testing_support::ScopedEnv mode_{"FAKE_CLAUDE_MODE", std::nullopt};
    testing_support::ScopedEnv cwd_{"FAKE_CLAUDE_CWD", std::nullopt};
    fakes::FakeLlama embed_;
    fakes::FakeProvider provider_{fakes::api_of(GetParam().provider), [] {
                                      fakes::FakeProviderConfig c;
                                      c.answer = R"({"promises": [], "decisions": []})";
                                      return c;
                                  }()};
    fakes::MemoryKeyStore keys_;
    std::unique_ptr<CommandDriver> driver_;
    std::optional<extractor::ExtractorHandle> extractor_;
    fs::path data_;
    privacy::SharingRules rules_;
    std::string facts_sql_;
    std::vector<std::string> pieces_;  // every stored text of the user's that a road may send
    std::vector<std::pair<Received, bool>> seen_;  // with whether the road is logged
};

TEST_P(Canary, NoRoadSendsWhatTheRulesKeepAndEverySentPassageIsLogged) {
    store_test::RawDb(data_ / "vantel.db").exec(facts_sql_);
    const std::string question = "Who brings the lanterns to the garden party?";
    // An earlier turn answered here and one that was shared; only the second may go again.
    const json history = json::array({{{"question", "Did Cy mention the wombatluxe?"}, {"answer", "Yes, quokkamoon."}},
                                      {{"question", "Is the party on Sunday?"}, {"answer", "Yes."}, {"shared", true}}});

    road("ask, cloud", true, [&] { EXPECT_TRUE(ask({{"question", question}, {"engine", "cloud"}}).ok); });
    road("ask, local", true, [&] { ask({{"question", question}, {"engine", "local"}}); });
    // The rewrite of a follow-up is one of the two roads that are not logged.
    road("ask, cloud, follow-up", false,
         [&] { EXPECT_TRUE(ask({{"question", "and who brings the cake?"}, {"engine", "cloud"}, {"history", history}}).ok); });
    set_rules(true);
    road("ask, confirmation, cancelled", true, [&] {
        const std::size_t before = received_now().size();
        ask_confirmed({{"question", "and who brings the cake?"}, {"engine", "cloud"}, {"history", history}}, "cancel");
        EXPECT_EQ(received_now().size(), before) << "something left before the user's decision";
    });
    road("ask, confirmation, shared", true, [&] {
        EXPECT_TRUE(
            ask_confirmed({{"question", "and who brings the cake?"}, {"engine", "cloud"}, {"history", history}}, "share")
                .ok);
    });
    set_rules(false);
    road("suggest_action", false, [&] {
        driver_->call("suggest_action", json{{"question", "Remind me to bring the lanterns to the garden party"},
                                             {"answer", "Ana asked you to bring them."},
                                             {"engine", "cloud"}}
                                            .dump());
    });
    road("suggest_followups", true, [&] {
        driver_->call("suggest_followups", json{{"question", question},
                                                {"answer", "Ana asked you to bring them."},
                                                {"sources", json::array({"Garden party"})},
                                                {"engine", "cloud"}}
                                               .dump());
    });
    road("draft_message", true, [&] {
        const CommandReply r = driver_->call("draft_message", R"({"key":"ana lima"})");
        EXPECT_TRUE(r.ok) << r.text;
    });
    road("extractor and plan rebuild", true, [&] { run_extractor(); });

    const auto log = privacy::read_log(data_ / "shared-log.jsonl", 1000);
    std::vector<std::string> logged;
    for (const auto& entry : log) {
        for (const auto& p : entry.passages) logged.push_back(p.text);
    }
    std::set<std::string> roads;
    for (const auto& [got, is_logged] : seen_) {
        SCOPED_TRACE(got.road);
        roads.insert(got.road);
        for (const auto& canary : kCanaries) {
            EXPECT_EQ(got.text.find(canary), std::string::npos) << canary << " reached the back-end:\n" << got.text;
        }
        for (const auto& piece : pieces_) {
            const bool sent = got.text.find(piece) != std::string::npos;
            if (got.on_command_line) {
                EXPECT_FALSE(sent) << "on the tool's command line: " << piece;
                continue;
            }
            if (!sent || !is_logged) continue;
            const bool in_log = std::any_of(logged.begin(), logged.end(),
                                            [&](const std::string& t) { return t.find(piece) != std::string::npos; });
            EXPECT_TRUE(in_log) << "sent but not logged: " << piece;
        }
    }
    // Each road that must reach the back-end did.
    for (const char* name : {"ask, cloud", "ask, cloud, follow-up", "ask, confirmation, shared", "suggest_action",
                             "draft_message", "extractor and plan rebuild"}) {
        EXPECT_TRUE(roads.contains(name)) << name << " sent nothing";
    }
    // The shared passages did go, so the checks above had something to check.
    const auto all = std::accumulate(seen_.begin(), seen_.end(), std::string(),
                                     [](std::string acc, const auto& s) { return acc + s.first.text; });
    for (const char* shared : {"book the table", "I will walk the dog", "Garden party on Sunday"}) {
        EXPECT_NE(all.find(shared), std::string::npos) << shared;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryBackEnd, Canary,
                         ::testing::Values(Back{"Anthropic", cloud::Provider::Anthropic, "claude-test"},
                                           Back{"OpenAI", cloud::Provider::OpenAI, "gpt-test"},
                                           Back{"Gemini", cloud::Provider::Gemini, "gemini-test"},
                                           Back{"ClaudeCode", cloud::Provider::ClaudeCode, "sonnet"}),
                         [](const ::testing::TestParamInfo<Back>& info) { return std::string(info.param.name); });

}  // namespace
