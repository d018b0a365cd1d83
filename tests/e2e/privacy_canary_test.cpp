// What leaves this computer, road by road. A store holds canary words only where the rules keep
// them on this computer (a chat marked private, with its title and its person's name, and a
// source the rules do not share, some of it in text trimmed before sending), and in earlier turns
// that were never shared. Every road that can reach a cloud model is driven through the command
// driver, the real extractor thread and the real plan rebuild, with each cloud back-end in turn
// (the loopback provider fakes and the fake Claude Code tool, which records its command line,
// environment and standard input) and Private Cloud through the scripted bridge, handed over to
// it or asked for, on a Mac with Apple's on-device model and without, with the user's consent to
// Private Cloud and its automatic hand-over given and not; with the local chat model running and
// not, on a cloud-only computer and not, with the rules asking before sharing and not. No canary
// may reach any of them, nothing of the user's may be on the tool's command line or in its
// environment, and no canary may be in the sharing log. Every stored passage, quote or
// promise line a road sent, and every context line of a question it sent, must be in the
// sharing-log entries that road itself had written when the request arrived (each back-end notes
// the log's length at that moment), except on the two roads that are not logged (a follow-up's
// rewrite, which carries no passage, and a suggested action).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud.hpp"
#include "db.hpp"
#include "db/store_fixture.hpp"
#include "extractor/thread.hpp"
#include "fakes/scripted_bridge.hpp"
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
#include "support/waits.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::CommandDriver;
using testing_support::CommandReply;
namespace fs = std::filesystem;

const fs::path kFakeTool = fs::path(QUILLET_BINARY_DIR) / "fake-claude" / "claude";

// Words that occur only where the rules keep them on this computer.
const std::vector<std::string> kCanaries = {"zebrafinch", "quokkamoon", "narwhalfig", "wombatluxe", "ibexquill",
                                            "lynxpebble"};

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

// One thing a cloud back-end received, as text, the road that sent it and the sharing-log
// entries that road had written when it arrived.
struct Received {
    std::string road;
    std::string text;
    bool on_command_line = false;  // the tool's arguments and environment
    bool logged = true;            // whether the road writes the sharing log
    std::size_t log_then = 0;      // entries in the sharing log when it arrived
    std::vector<privacy::SharedEntry> entries;
};

struct Back {
    const char* name;
    cloud::Provider provider;
    const char* model;
};

// What every back-end answers a request that is not streamed: no promises; and for the plan
// rebuild a plan for each of the first candidate groups under either title, of which the
// excerpts that are about it are kept, so that two plans go on to the merge request.
std::string fake_reply() {
    json plans = json::array();
    for (int group = 1; group <= 4; ++group) {
        plans.push_back({{"group", group},
                         {"title", "Garden party lanterns"},
                         {"outcome", "Lanterns for the garden party on Sunday"},
                         {"excerpts", {1, 2, 3, 4, 5, 6, 7, 8}}});
        plans.push_back({{"group", group},
                         {"title", "Lake picnic hamper"},
                         {"outcome", "Picnic hamper and blanket at the lake"},
                         {"excerpts", {1, 2, 3, 4, 5, 6, 7, 8}}});
    }
    // Over several lines: a rewrite reads the first line ("{"), which loses a question's time
    // meaning, so the previous question is added to it.
    return json{{"promises", json::array()}, {"decisions", json::array()}, {"plans", plans}}.dump(2);
}

// macOS 27 with Private Cloud ready, and the on-device model with `on_device_context` tokens,
// or none.
json bridge_status(std::optional<int> on_device_context = 4096) {
    json on_device = {{"available", false}, {"reason", "deviceNotEligible"}};
    if (on_device_context) {
        on_device = {{"available", true}, {"contextSize", *on_device_context}, {"tokenCounting", false}};
    }
    return json{{"type", "status"},
                {"os", "27.0.0"},
                {"built", true},
                {"sdk27", true},
                {"onDevice", on_device},
                {"pcc", {{"available", true}, {"contextSize", 32000}, {"quotaReached", false}}}};
}

class Canary : public ::testing::TestWithParam<Back> {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::is_regular_file(kFakeTool)) << "build the fake_claude target";
        bridge_.status = [this] {
            std::lock_guard lock(arrived_mu_);
            return apple_;
        };
        // Private Cloud's requests, each with the log's length when it arrived.
        bridge_.on_request = [this](const json& r) {
            if (!r.is_object() || r.value("op", "") != "generate" || r.value("model", "") != "pcc") return;
            Received got;
            strings_of(r, got.text);
            arrive(std::move(got));
        };
        bridge_.install();
        CommandDriver::Options o;
        o.embed_url = embed_.url();
        o.chat_url = kDown;  // the local chat model runs only where a road says so
        o.key_store = &keys_;
        driver_ = std::make_unique<CommandDriver>(o);
        driver_->state().change_ai_in_memory([](router::Settings& s) { s.private_cloud_consent = true; });
        data_ = *home::data_dir();
        {
            std::lock_guard lock(arrived_mu_);
            log_file_ = data_ / "shared-log.jsonl";
        }
        watch_.emplace("FAKE_CLAUDE_WATCH", log_file_.string());
        seed();
        connect();
    }
    void TearDown() override {
        if (extractor_) {
            EXPECT_TRUE(extractor_->shutdown(testing_support::kHang));
        }
        bridge_.uninstall();
    }

    const Back& back() const { return GetParam(); }
    bool tool() const { return back().provider == cloud::Provider::ClaudeCode; }
    void local_model(bool running) { driver_->state().llm->set_chat_url(running ? chat_.url() : kDown); }

    // `marker`: a word of the text that shows it was sent, even cut or trimmed; none for text
    // that the rules keep here.
    void put(const std::string& path, const std::string& source, const std::string& title, const std::string& text,
             std::int64_t mtime, const char* marker) {
        auto& store = *driver_->state().store;
        std::lock_guard lock(store.mu);
        db::DocumentRow row{path, source, title, "hash-" + path, mtime, 1};
        std::vector<db::Chunk> chunks{{title, text}};
        std::vector<std::vector<float>> vectors{feature_hash::embed("search_document: " + text)};
        auto done = db::replace_document(store.conn, row, chunks, vectors);
        ASSERT_TRUE(done) << done.error().display();
        if (marker != nullptr) markers_.emplace_back(marker);
    }
    void seed() {
        const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
        const std::int64_t at = now - 3600;
        // Shared: notes and Ana's WhatsApp chat, found together with the private chats by the
        // plan clustering (they share "garden", "party" and "lanterns").
        put("/notes/garden.md", "notes", "Garden party",
            "Garden party on Sunday: lanterns, cake and garden chairs. Ask about the tulipwise.", at, "tulipwise");
        put("whatsapp/ana/w1", "whatsapp", "Chat with Ana Lima \u00b7 March",
            "[10:00] Ana: are we still on for the garden party on Sunday? Bring lanterns please, the marigoldish ones\n"
            "[10:01] Me: I'll bring the lanterns, will do",
            at, "marigoldish");
        // A chat marked private, whose title names a canary person, with text that is trimmed
        // before any road could send it; and Messages, which the rules do not share.
        put("whatsapp/secret/w1", "whatsapp", "Chat with Cy Ibexquill \u00b7 March",
            "[11:00] Cy: the zebrafinch will sing at the garden party\n[11:01] Me: I'll bring quokkamoon lanterns", at,
            nullptr);
        put("whatsapp/secret/w2", "whatsapp", "Chat with Cy Ibexquill \u00b7 March",
            "  \n\t[12:00] Cy: zebrafinch garden party lanterns, will you bring them? lynxpebble  \n\n  ", at, nullptr);
        put("imessage/bo/w1", "imessage", "Chat with Bo Reed \u00b7 March",
            "[13:00] Bo: narwhalfig and zebrafinch at the garden party, bring lanterns", at, nullptr);
        // A second plan, shared throughout, so that the plan rebuild has two plans to merge.
        put("/notes/picnic.md", "notes", "Picnic", "Picnic at the lake: hamper, blanket and lemonade for the sunhatly.",
            at, "sunhatly");
        put("whatsapp/dee/w1", "whatsapp", "Chat with Dee Park \u00b7 March",
            "[09:00] Dee: picnic at the lake on Saturday? I'll pack the hamper and the driftmallow\n"
            "[09:01] Me: I'll bring the blanket",
            at, "driftmallow");
        put("whatsapp/dee/w2", "whatsapp", "Chat with Dee Park \u00b7 March",
            "[09:30] Dee: picnic hamper is packed, blanket too, see you at the lake with the reedwhistle", at,
            "reedwhistle");
        put("/notes/bread.md", "notes", "Bread", "Flour, water, salt and yeast; bake the ryeloaf for forty minutes.", at,
            "ryeloaf");
        put("/notes/bike.md", "notes", "Bike", "Pump the tyres and oil the chain of the cogwheeler before the trip.",
            at, "cogwheeler");
        put("/notes/taxes.md", "notes", "Taxes", "Receipts go in the blue folder until April, says the taxlark.", at,
            "taxlark");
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
            "('whatsapp/secret/w0', 'whatsapp', 'promise', 'me', 'cy ibexquill', 'Cy Ibexquill', 'x', " + ts +
            ", 'dismissed', 'I will polish the wombatluxe'),"
            "('imessage/bo/w0', 'imessage', 'promise', 'me', 'bo reed', 'Bo Reed', 'x', " + ts +
            ", 'dismissed', 'I will hide the narwhalfig')";
        for (const char* piece : {"book the table", "I will walk the dog"}) markers_.emplace_back(piece);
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

    // What a provider fake or Private Cloud received, as it arrives: the log's length then.
    void arrive(Received got) {
        std::lock_guard lock(arrived_mu_);
        got.log_then = privacy::read_log(log_file_, 100000).size();
        arrived_.push_back(std::move(got));
    }
    static Received received_of(const fakes::ProviderRequest& r) {
        Received got;
        got.text = r.target + "\n";
        for (const auto& [name, value] : r.headers) got.text += name + ": " + value + "\n";
        const json body = r.json();
        if (body.is_discarded()) {
            got.text += r.body;
        } else {
            strings_of(body, got.text);
        }
        return got;
    }

    // Everything the cloud back-ends and Private Cloud have received so far, each oldest first.
    std::vector<Received> received_now() {
        std::vector<Received> out = arrived_now();
        for (auto& r : tool_received()) out.push_back(std::move(r));
        return out;
    }
    // What the provider fakes and Private Cloud received.
    std::vector<Received> arrived_now() {
        std::lock_guard lock(arrived_mu_);
        return arrived_;
    }
    // What the Claude Code tool received, its standard input and, apart, its command line.
    std::vector<Received> tool_received() {
        std::vector<Received> out;
        if (!tool()) return out;
        const std::vector<std::string> lines = record_lines();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const json r = json::parse(lines[i], nullptr, false);
            if (!r.is_object() || !r.contains("stdin") || !r.contains("argv") || !r.contains("env")) {
                // Reported once: the record is read again and again while the extractor runs.
                if (i >= bad_records_reported_) {
                    ADD_FAILURE() << "the tool's record " << i << " is not one whole run: " << lines[i].substr(0, 200);
                    bad_records_reported_ = i + 1;
                }
                continue;
            }
            Received got;
            got.text = r["stdin"].get<std::string>();
            got.log_then = r.value("watched_lines", std::size_t{0});
            Received line_of_command;
            line_of_command.on_command_line = true;
            strings_of(r["argv"], line_of_command.text);
            strings_of(r["env"], line_of_command.text);
            out.push_back(std::move(got));
            out.push_back(std::move(line_of_command));
        }
        return out;
    }
    // The complete lines of the tool's record, read under the lock each run appends under.
    std::vector<std::string> record_lines() const {
        std::vector<std::string> lines;
        const int fd = ::open(record_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return lines;
        while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
        }
        std::string text;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
            lines.push_back(text.substr(start, nl - start));
        }
        return lines;
    }
    std::vector<privacy::SharedEntry> log_now() { return privacy::read_log(data_ / "shared-log.jsonl", 100000); }
    // What Apple's models offer from now on.
    void apple_offers(json status) {
        {
            std::lock_guard lock(arrived_mu_);
            apple_ = std::move(status);
        }
        driver_->state().forget_apple_status();
    }

    // Drives one road and files what reached a back-end under its name, each with the log
    // entries the road had written when it arrived. `must_send`: the road is expected to reach a
    // back-end. The log only grows meanwhile, so its length when a request arrived names them.
    template <class F>
    void road(const std::string& name, bool logged, bool must_send, F drive) {
        SCOPED_TRACE(name);
        const std::size_t arrived_before = arrived_now().size();
        const std::size_t tool_before = tool_received().size();
        const std::size_t logged_before = log_now().size();
        drive();
        auto log = log_now();
        std::reverse(log.begin(), log.end());  // oldest first
        const std::vector<privacy::SharedEntry> entries(log.begin() + static_cast<std::ptrdiff_t>(logged_before),
                                                        log.end());
        std::vector<Received> sent;
        auto arrived = arrived_now();
        auto by_tool = tool_received();
        sent.insert(sent.end(), arrived.begin() + static_cast<std::ptrdiff_t>(arrived_before), arrived.end());
        sent.insert(sent.end(), by_tool.begin() + static_cast<std::ptrdiff_t>(tool_before), by_tool.end());
        EXPECT_EQ(!sent.empty(), must_send) << name << (must_send ? " sent nothing" : " sent something");
        if (!logged) {
            EXPECT_TRUE(entries.empty()) << name << " wrote the sharing log";
        }
        if (sent.empty()) {
            EXPECT_TRUE(entries.empty()) << name << " logged what it never sent";
        }
        // The log records what was sent, never a passage that was kept here.
        for (const auto& entry : entries) {
            const std::string line = entry.to_json().dump();
            for (const auto& canary : kCanaries) {
                EXPECT_EQ(line.find(canary), std::string::npos) << canary << " is in the sharing log: " << line;
            }
        }
        for (auto& got : sent) {
            got.road = name;
            got.logged = logged;
            const std::size_t then = std::clamp(got.log_then, logged_before, log.size());
            got.entries.assign(log.begin() + static_cast<std::ptrdiff_t>(logged_before),
                               log.begin() + static_cast<std::ptrdiff_t>(then));
            seen_.push_back(std::move(got));
        }
    }

    // The most passages a question takes, so the private ones are always among the matches.
    CommandReply ask(json args) {
        args["k"] = 10;
        const int ch = driver_->open_channel();
        args["onEvent"] = ch;
        const CommandReply r = driver_->call("ask", args.dump());
        EXPECT_FALSE(r.timed_out);
        return r;
    }
    // Asks, waits for the question to ask the user (`asking`: "confirmShare" for the rules'
    // confirmation, "consent" for Private Cloud's) and answers with `decision`. A question that
    // ends without asking fails here; one that neither asks nor ends fails at the hang guard.
    CommandReply ask_confirmed(json args, const std::string& decision, const std::string& asking = "confirmShare") {
        args["k"] = 10;
        const int ch = driver_->open_channel();
        args["onEvent"] = ch;
        auto reply = driver_->send("ask", args.dump());
        const auto end = std::chrono::steady_clock::now() + testing_support::kHang;
        std::optional<std::uint64_t> request;
        for (;;) {
            // Read before the events, so that an event sent just before the reply is not missed.
            const bool ended = reply.wait_for(0s) == std::future_status::ready;
            for (const auto& e : driver_->events(ch)) {
                const auto j = json::parse(e);
                if (j["event"] == asking) request = j["data"]["request"].get<std::uint64_t>();
            }
            if (request || ended || std::chrono::steady_clock::now() >= end) break;
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(request.has_value()) << "the question never asked (" << asking << ")";
        if (request) {
            EXPECT_TRUE(driver_->call("confirm_share", json{{"request", *request}, {"decision", decision}}.dump()).ok);
        }
        const CommandReply r = CommandDriver::wait(reply);
        EXPECT_FALSE(r.timed_out);
        return r;
    }
    // Private Cloud's answer, queued for the next generation.
    void pcc_answers() { bridge_.add({{fakes::bridge_done_json({{"text", "Ana brings them."}})}}); }
    // The on-device model's answer, queued the same way.
    void on_device_answers() { pcc_answers(); }
    void change_ai(const std::function<void(router::Settings&)>& change) {
        driver_->state().change_ai_in_memory(change);
    }
    // The on-device model's rewrite of a follow-up, drawn from a turn that was never shared.
    void on_device_rewrites() {
        bridge_.add({{fakes::bridge_done_text("Will Cy's zebrafinch sing at the garden party?")}});
    }

    // The extractor thread, cloud-only, on the driver's store and data folder, until the plan
    // rebuild has sent its merge request (however long a loaded machine takes to get there), and
    // then its end.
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
        auto llm = std::make_shared<llm::LlmClient>(kDown, embed_.url());
        auto h = extractor::spawn(data_ / "vantel.db", llm, o);
        ASSERT_TRUE(h) << h.error().display();
        extractor_.emplace(std::move(*h));
        auto sent = [&](std::string_view text) {
            for (const auto& r : received_now()) {
                if (r.text.find(text) != std::string::npos) return true;
            }
            return false;
        };
        // The merge request follows the plan request once the reply names two plans.
        testing_support::eventually([&] { return sent(kMergeText); });
        EXPECT_TRUE(sent("## Group")) << "the plan rebuild sent nothing";
        EXPECT_TRUE(sent(kMergeText)) << "the plan merge request was never sent";
        EXPECT_TRUE(extractor_->shutdown(testing_support::kHang));
        extractor_.reset();
    }

    static constexpr const char* kDown = "http://127.0.0.1:9";
    // The on-device model's rewrite of a follow-up to a shared turn.
    static constexpr std::string_view kSharedRewrite = "Who brings the cake to the garden party on Sunday?";
    static constexpr std::string_view kMergeText = "These plans were found in the user's conversations.";
    testing_support::TempDir home_;
    testing_support::ScopedEnv home_env_{"HOME", home_.path().string()};
    testing_support::ScopedEnv cloud_only_{"VANTEL_CLOUD_ONLY", "0"};
    testing_support::ScopedEnv bin_{"VANTEL_CLAUDE_BIN", kFakeTool.string()};
    fs::path record_ = home_.path() / "claude-runs.jsonl";
    testing_support::ScopedEnv record_env_{"FAKE_CLAUDE_RECORD", record_.string()};
    testing_support::ScopedEnv mode_{"FAKE_CLAUDE_MODE", std::nullopt};
    testing_support::ScopedEnv cwd_{"FAKE_CLAUDE_CWD", std::nullopt};
    testing_support::ScopedEnv text_{"FAKE_CLAUDE_TEXT", fake_reply()};
    std::optional<testing_support::ScopedEnv> watch_;  // the sharing log, once its folder is known
    // What the provider fakes and Private Cloud received, and what Apple's models offer; the
    // sharing log, which each arrival measures.
    std::mutex arrived_mu_;
    std::vector<Received> arrived_;
    json apple_ = bridge_status();
    fs::path log_file_;
    fakes::FakeLlama embed_;
    // The local chat model; its rewrite of a follow-up draws on every turn, the unshared ones too.
    fakes::FakeLlama chat_{[] {
        fakes::FakeLlamaConfig c;
        c.answer = "When will Cy's zebrafinch sing at the garden party?";
        return c;
    }()};
    fakes::FakeProvider provider_{fakes::api_of(GetParam().provider), [this] {
                                      fakes::FakeProviderConfig c;
                                      c.answer = fake_reply();
                                      c.on_request = [this](const fakes::ProviderRequest& r) { arrive(received_of(r)); };
                                      return c;
                                  }()};
    fakes::ScriptedBridge bridge_;
    fakes::MemoryKeyStore keys_;
    std::unique_ptr<CommandDriver> driver_;
    std::optional<extractor::ExtractorHandle> extractor_;
    fs::path data_;
    privacy::SharingRules rules_;
    std::string facts_sql_;
    std::vector<std::string> markers_;  // a word of every stored text of the user's that a road may send
    std::vector<Received> seen_;
    std::size_t bad_records_reported_ = 0;
};

TEST_P(Canary, NoRoadSendsWhatTheRulesKeepAndEachRoadLogsWhatItSent) {
    store_test::RawDb(data_ / "vantel.db").exec(facts_sql_);
    const std::string question = "Who brings the lanterns to the garden party?";
    // An earlier turn answered here and one that was shared; only the second may go again.
    const json shared_turn = {{"question", "Is the party on Sunday?"}, {"answer", "Yes."}, {"shared", true}};
    const json kept_turn = {{"question", "Did Cy mention the wombatluxe?"}, {"answer", "Yes, quokkamoon."}};
    const json history = json::array({kept_turn, shared_turn});
    const json kept_last = json::array({shared_turn, kept_turn});
    const json shared_only = json::array({shared_turn});
    const json notes_only = {{"source", "notes"}};

    // The local model is not running: the shareable matches go, the private ones stay.
    road("ask, cloud", true, true, [&] { EXPECT_TRUE(ask({{"question", question}, {"engine", "cloud"}}).ok); });
    road("ask, local", true, false, [&] { ask({{"question", question}, {"engine", "local"}}); });
    // The cloud model rewrites the follow-up from the shared turn, then answers.
    road("ask, cloud, follow-up", true, true,
         [&] { EXPECT_TRUE(ask({{"question", "and who brings the cake?"}, {"engine", "cloud"}, {"history", history}}).ok); });

    // The local model runs: private matches are answered here; a follow-up is rewritten here
    // from every turn, and the rewrite may leave only when drawn from shared turns.
    local_model(true);
    road("ask, local model running, private matches", true, false,
         [&] { EXPECT_TRUE(ask({{"question", question}, {"engine", "cloud"}}).ok); });
    road("ask, local model running, follow-up", true, true, [&] {
        EXPECT_TRUE(ask({{"question", "and when does it sing?"}, {"engine", "cloud"}, {"history", history},
                         {"scope", notes_only}})
                        .ok);
    });
    road("ask, local model running, follow-up after a turn kept here", true, true, [&] {
        EXPECT_TRUE(ask({{"question", "and when does it sing?"}, {"engine", "cloud"}, {"history", kept_last},
                         {"scope", notes_only}})
                        .ok);
    });
    local_model(false);

    {
        // A cloud-only computer: every question and every rewrite goes to the cloud model.
        testing_support::ScopedEnv cloud_only{"VANTEL_CLOUD_ONLY", "1"};
        road("ask, cloud-only", true, true, [&] { EXPECT_TRUE(ask({{"question", question}}).ok); });
        // The cloud's rewrite loses "upcoming", so the previous question is added to it.
        road("ask, cloud-only, follow-up after a turn kept here", true, true,
             [&] { EXPECT_TRUE(ask({{"question", "Anything upcoming?"}, {"history", kept_last}}).ok); });
    }

    road("ask, Private Cloud", true, true, [&] {
        pcc_answers();
        EXPECT_TRUE(ask({{"question", question}, {"engine", "pcc"}}).ok);
    });
    road("ask, Private Cloud, follow-up after a turn kept here", true, true, [&] {
        on_device_rewrites();
        pcc_answers();
        EXPECT_TRUE(ask({{"question", "and when does it sing?"}, {"engine", "pcc"}, {"history", kept_last}}).ok);
    });
    // Every turn was shared: the rewrite goes too, as the question's context line.
    road("ask, Private Cloud, follow-up after a shared turn", true, true, [&] {
        bridge_.add({{fakes::bridge_done_text(std::string(kSharedRewrite))}});
        pcc_answers();
        EXPECT_TRUE(ask({{"question", "and who brings the cake?"}, {"engine", "pcc"}, {"history", shared_only}}).ok);
    });
    // Without Apple's on-device model, the local model rewrites the follow-up, from every turn.
    apple_offers(bridge_status(std::nullopt));
    local_model(true);
    road("ask, Private Cloud without the on-device model, follow-up after a turn kept here", true, true, [&] {
        pcc_answers();
        EXPECT_TRUE(ask({{"question", "and when does it sing?"}, {"engine", "pcc"}, {"history", kept_last}}).ok);
    });
    local_model(false);
    // The on-device model's context holds none of the best passages: Private Cloud takes the
    // question over, under the same rules.
    apple_offers(bridge_status(1000));
    change_ai([](router::Settings& s) { s.auto_private_cloud = true; });
    road("ask, Apple, handed over to Private Cloud", true, true, [&] {
        pcc_answers();
        EXPECT_TRUE(ask({{"question", question}, {"engine", "apple"}}).ok);
    });
    // Without the user's consent to Private Cloud the hand-over asks for it first; kept here.
    change_ai([](router::Settings& s) { s.private_cloud_consent = false; });
    road("ask, Apple, handed over to Private Cloud, no consent, answered on this Mac", true, false, [&] {
        on_device_answers();
        ask_confirmed({{"question", question}, {"engine", "apple"}}, "local", "consent");
    });
    // Automatic Private Cloud off: the on-device model answers with what fits.
    change_ai([](router::Settings& s) {
        s.private_cloud_consent = true;
        s.auto_private_cloud = false;
    });
    road("ask, Apple, too big for the device, automatic Private Cloud off", true, false, [&] {
        on_device_answers();
        EXPECT_TRUE(ask({{"question", question}, {"engine", "apple"}}).ok);
    });
    apple_offers(bridge_status());

    set_rules(true);
    road("ask, confirmation, cancelled", true, false, [&] {
        ask_confirmed({{"question", "and who brings the cake?"}, {"engine", "cloud"}, {"history", history}}, "cancel");
    });
    road("ask, confirmation, shared", true, true, [&] {
        EXPECT_TRUE(
            ask_confirmed({{"question", "and who brings the cake?"}, {"engine", "cloud"}, {"history", history}}, "share")
                .ok);
    });
    road("ask, confirmation, answered on this Mac", true, false, [&] {
        ask_confirmed({{"question", "and who brings the cake?"}, {"engine", "cloud"}, {"history", history}}, "local");
    });
    road("ask, Private Cloud, confirmation, answered on this Mac", true, false, [&] {
        bridge_.add({{fakes::bridge_done_json({{"text", "Ana brings them."}})}});  // on this Mac
        ask_confirmed({{"question", question}, {"engine", "pcc"}}, "local");
    });
    // The hand-over from the on-device model asks first too.
    apple_offers(bridge_status(1000));
    change_ai([](router::Settings& s) { s.auto_private_cloud = true; });
    road("ask, Apple, handed over to Private Cloud, confirmation, answered on this Mac", true, false, [&] {
        on_device_answers();
        ask_confirmed({{"question", question}, {"engine", "apple"}}, "local");
    });
    change_ai([](router::Settings& s) { s.auto_private_cloud = false; });
    apple_offers(bridge_status());
    // Drafting asks nobody: while the rules ask first, a draft is made here.
    local_model(true);
    road("draft_message, confirmation", true, false, [&] {
        const CommandReply r = driver_->call("draft_message", R"({"key":"ana lima"})");
        EXPECT_TRUE(r.ok) << r.text;
    });
    local_model(false);
    {
        // Answered here because every match is private: the suggestion must not go out unasked.
        testing_support::ScopedEnv cloud_only{"VANTEL_CLOUD_ONLY", "1"};
        road("suggest_action, confirmation, answered here", false, false, [&] {
            driver_->call("suggest_action", json{{"question", "Remind me to bring the lanterns to the garden party"},
                                                 {"answer", "The matches are private."},
                                                 {"engine", "local"}}
                                                .dump());
        });
    }
    set_rules(false);
    road("suggest_action", false, true, [&] {
        driver_->call("suggest_action", json{{"question", "Remind me to bring the lanterns to the garden party"},
                                             {"answer", "Ana asked you to bring them."},
                                             {"engine", "cloud"}}
                                            .dump());
    });
    // Answered by the local model on a computer that has one: the suggestion is made here too,
    // whatever its texts hold.
    local_model(true);
    road("suggest_action, local engine", false, false, [&] {
        driver_->call("suggest_action", json{{"question", "Remind me to feed the zebrafinch before the garden party"},
                                             {"answer", "Cy keeps the quokkamoon lanterns in the shed."},
                                             {"engine", "local"}}
                                            .dump());
    });
    local_model(false);
    road("suggest_followups", true, false, [&] {
        driver_->call("suggest_followups", json{{"question", question},
                                                {"answer", "Ana asked you to bring them."},
                                                {"sources", json::array({"Garden party"})},
                                                {"engine", "cloud"}}
                                               .dump());
    });
    road("draft_message", true, true, [&] {
        const CommandReply r = driver_->call("draft_message", R"({"key":"ana lima"})");
        EXPECT_TRUE(r.ok) << r.text;
    });
    local_model(true);
    for (const char* key : {"cy ibexquill", "bo reed"}) {
        road(std::string("draft_message, kept conversation, ") + key, true, false,
             [&] { driver_->call("draft_message", json{{"key", key}}.dump()); });
    }
    local_model(false);
    road("extractor and plan rebuild", true, true, [&] { run_extractor(); });

    for (const auto& got : seen_) {
        SCOPED_TRACE(got.road);
        for (const auto& canary : kCanaries) {
            EXPECT_EQ(got.text.find(canary), std::string::npos) << canary << " reached the back-end:\n" << got.text;
        }
        if (got.on_command_line) {
            for (const auto& marker : markers_) {
                EXPECT_EQ(got.text.find(marker), std::string::npos) << "on the tool's command line: " << marker;
            }
            continue;
        }
        if (!got.logged) continue;
        // What the road sent is in the entries that same road wrote.
        std::string written;
        for (const auto& entry : got.entries) {
            written += entry.question + "\n";
            for (const auto& p : entry.passages) written += p.heading + "\n" + p.text + "\n";
        }
        for (const auto& marker : markers_) {
            if (got.text.find(marker) == std::string::npos) continue;
            EXPECT_NE(written.find(marker), std::string::npos)
                << "sent before this road's log had it: " << marker << "\n" << got.text;
        }
        static constexpr std::string_view kContext = "(In context: ";
        for (std::size_t at = got.text.find(kContext); at != std::string::npos; at = got.text.find(kContext, at + 1)) {
            const std::string line = got.text.substr(at, got.text.find(')', at) + 1 - at);
            EXPECT_NE(written.find(line), std::string::npos)
                << "a question's context sent before this road's log had it: " << line;
        }
    }
    // The shared passages and a shared rewrite did go, so the checks above had something to check.
    std::string all;
    for (const auto& got : seen_) all += got.text;
    const std::string shared_context = "(In context: " + std::string(kSharedRewrite) + ")";
    for (const std::string& shared :
         {std::string("book the table"), std::string("I will walk the dog"), std::string("tulipwise"),
          std::string("marigoldish"), shared_context}) {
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
