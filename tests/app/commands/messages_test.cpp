// Writing to a person through the driver: the channel, the hand-over to the application after
// the store is released, and a draft by the local chat model with its exact request. Calendar's
// calendars and an added event go through the recording desktop.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "chatmodel.hpp"
#include "clocks.hpp"
#include "db.hpp"
#include "db/store_fixture.hpp"
#include "fakes/fake_desktop.hpp"
#include "fakes/fake_llama.hpp"
#include "fakes/fake_providers.hpp"
#include "graph/people.hpp"
#include "home.hpp"
#include "llm.hpp"
#include "platform/desktop.hpp"
#include "privacy.hpp"
#include "runtime.hpp"
#include "support/command_driver.hpp"
#include "support/env.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "support/tz.hpp"

namespace {

using namespace std::chrono_literals;
using fakes::FakeDesktop;
using store_test::RawDb;
using testing_support::CommandDriver;
using testing_support::CommandReply;

// Error replies come back as JSON strings, so quoting through nlohmann::json gives the same
// escaping the reply uses; for example, hi becomes "hi" with its quotes.
std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

// Saturday 14 March 2026, 12:00 in Berlin.
constexpr std::int64_t kNow = 1'773'486'000;

// Members are built in declaration order, and that order matters here. HOME, the environment
// variables, the time zone, the fake clock, the desktop override and the fake chat server all
// exist before driver_ is built, because options() reads llama_.url(). They are torn down in
// reverse order.
class Messages : public ::testing::Test {
protected:
    testing_support::TempDir home_;
    testing_support::ScopedEnv home_env_{"HOME", home_.path().string()};
    // The variable points at a path that does not exist, so no binary it names can run during a
    // test.
    testing_support::ScopedEnv tool_{"VANTEL_CLAUDE_BIN", "/nonexistent/claude"};
    // Cloud-only is off for every test unless a test sets its own ScopedEnv over it.
    testing_support::ScopedEnv cloud_only_{"VANTEL_CLOUD_ONLY", "0"};
    // The Berlin zone and the fake clock fix the date the prompt calls today, as well as how due
    // dates are written in it.
    testing_support::ScopedTz tz_{"Europe/Berlin"};
    clocks::FakeClock clock_{kNow * 1000};
    clocks::ScopedOverride use_clock_{clock_};
    FakeDesktop desktop_;
    desktop::ScopedOverride use_desktop_{desktop_};
    fakes::FakeLlama llama_;
    CommandDriver driver_{options()};

    CommandDriver::Options options() {
        CommandDriver::Options o;
        o.chat_url = llama_.url();
        return o;
    }

    // A timed-out command fails the test and names the command. The reply is still returned, so
    // the caller can go on checking it.
    CommandReply call(const std::string& name, const std::string& payload = "{}") {
        CommandReply r = driver_.call(name, payload);
        EXPECT_FALSE(r.timed_out) << name;
        return r;
    }

    // Ana's WhatsApp chat with one stored window.
    void seed_ana() {
        auto conn = db::open(*home::data_dir() / "vantel.db");
        ASSERT_TRUE(conn);
        // The document's path begins with the chat prefix that message_channel later reports. Its
        // timestamp is an hour before kNow.
        const db::DocumentRow row{"whatsapp/ana/w1", "whatsapp", "Chat with Ana Lima \u00b7 March", "h", kNow - 3600, 1};
        const std::vector<db::Chunk> chunks{{"", "Ana: are we still on for Friday?"}};
        // The single chunk gets one vector of the store's embedding size.
        const std::vector<std::vector<float>> vectors{std::vector<float>(db::embedding_dims, 0.01f)};
        ASSERT_TRUE(db::replace_document(*conn, row, chunks, vectors));
        // People are rebuilt after the document is stored, so the chat's contact exists before any
        // command looks the key up.
        ASSERT_TRUE(graph::rebuild_people(*conn));
    }
};

TEST_F(Messages, WithoutAConversationNothingIsHandedOver) {
    // An unknown key is not an error for message_channel, which answers null. open_message and
    // draft_message both fail with the same sentence, and neither the desktop nor the local model
    // is touched.
    EXPECT_EQ(call("message_channel", R"({"key":"nobody"})").text, "null");
    const CommandReply r = call("open_message", R"({"key":"nobody","text":"hi"})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, quoted("There's no conversation to reply in."));
    const CommandReply d = call("draft_message", R"({"key":"nobody"})");
    EXPECT_EQ(d.text, quoted("There's no conversation to reply in."));
    EXPECT_TRUE(desktop_.calls().empty());
    EXPECT_TRUE(llama_.chat_requests().empty());
}

TEST_F(Messages, OpenMessageCopiesThenOpensWithoutHoldingTheStore) {
    seed_ana();
    const CommandReply channel = call("message_channel", R"({"key":"ana lima"})");
    ASSERT_TRUE(channel.ok) << channel.text;
    EXPECT_EQ(nlohmann::json::parse(channel.text).at("prefix"), "whatsapp/ana");

    // hold_next blocks the next copy until release. wait_until_held returns once open_message is
    // inside that copy. list_chats answering while the copy is blocked shows the store is not held
    // during the hand-over.
    desktop_.hold_next(FakeDesktop::Kind::Copy);
    auto pending = driver_.send("open_message", R"({"key":"ana lima","text":"See you Friday"})");
    desktop_.wait_until_held();
    // The hand-over is held; another store command still answers.
    const CommandReply other = driver_.call("list_chats");
    EXPECT_FALSE(other.timed_out);
    EXPECT_TRUE(other.ok);
    desktop_.release();
    const CommandReply r = CommandDriver::wait(pending);
    EXPECT_TRUE(r.ok) << r.text;
    const auto calls = desktop_.calls();
    // The copy comes first, with the exact text. The call after it is of some other kind, which
    // opens the application; only the first two calls are checked.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, FakeDesktop::Kind::Copy);
    EXPECT_EQ(calls[0].text, "See you Friday");
    EXPECT_NE(calls[1].kind, FakeDesktop::Kind::Copy);
}

TEST_F(Messages, LocalDraftSendsTheExactRequestAndCleansTheReply) {
    seed_ana();
    RawDb raw(*home::data_dir() / "vantel.db");
    // Three facts are stored. The first is an open promise by me, due one day after kNow. The
    // second is an open promise by them with no due date. The third is done, so it must not reach
    // the prompt.
    raw.exec("INSERT INTO facts (path, source, kind, direction, person_key, text, due, ts, status) VALUES "
             "('whatsapp/ana/w1', 'whatsapp', 'promise', 'me', 'ana lima', 'book the table', " +
             std::to_string(kNow + 86'400) + ", 10, 'open'),"
             "('whatsapp/ana/w1', 'whatsapp', 'promise', 'them', 'ana lima', 'send the photos', NULL, 20, 'open'),"
             "('whatsapp/ana/w1', 'whatsapp', 'promise', 'me', 'ana lima', 'call the venue', NULL, 30, 'done')");
    // The reply is padded and wrapped in quotes, with quotes inside it. Cleaning trims the padding
    // and strips the outer quotes but keeps the inner ones.
    llama_.push_chat(fakes::ChatScript::text("  \" Sure, \"Friday\" works! \"  "));
    // The instruction is trimmed to "say yes" and put after the line with today's date.
    const CommandReply r = call("draft_message", R"({"key":"ana lima","instruction":"  say yes  "})");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, R"({"text":"Sure, \"Friday\" works!","draftedBy":"this Mac"})");

    const auto requests = llama_.chat_requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& messages = requests[0].at("messages");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].at("role"), "system");
    EXPECT_EQ(messages[0].at("content").get<std::string>().size(), 540u);
    // The due time, kNow plus 86,400 seconds, is written as Sun 15 Mar in Berlin. The done promise
    // is left out.
    EXPECT_EQ(messages[1].at("content"),
              "Chat with Ana Lima:\nAna: are we still on for Friday?\n\nStill open between you (not done yet):\n"
              "- Ana promised: send the photos\n- You promised: book the table (due Sun 15 Mar)\n\n"
              "Today is Saturday 14 March 2026. say yes");
    EXPECT_EQ(requests[0].at("max_tokens"), 400);

    // No instruction: the default one; a reply of quotes only is no draft. Nothing is logged.
    llama_.push_chat(fakes::ChatScript::text(" \"\" \" "));
    const CommandReply empty = call("draft_message", R"({"key":"ana lima","instruction":"   "})");
    EXPECT_FALSE(empty.ok);
    EXPECT_EQ(empty.text, quoted("The model didn't write anything. Try again."));
    const std::string second = llama_.chat_requests().back().at("messages")[1].at("content");
    EXPECT_TRUE(second.ends_with("Today is Saturday 14 March 2026. Reply to their latest message.")) << second;
    // A local draft writes nothing to the shared log.
    EXPECT_FALSE(std::filesystem::exists(driver_.state().shared_log_file));
}

TEST_F(Messages, CloudOnlyMacRefusesAConversationThatStaysHere) {
    seed_ana();
    testing_support::ScopedEnv cloud_only{"VANTEL_CLOUD_ONLY", "1"};
    // The default rules share only notes: the chat stays on this Mac.
    const CommandReply r = call("draft_message", R"({"key":"ana lima"})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, quoted("This conversation stays on this computer, and this computer drafts with a cloud model. Allow it "
                             "in Settings \u2192 Privacy to draft here."));
    {
        // Sharing the chat's source gets past the first refusal. The next check then fails because
        // no cloud model is connected.
        privacy::SharingRules rules = driver_.state().sharing_copy();
        rules.shared_sources.push_back("whatsapp");
        driver_.state().replace_sharing(rules);
    }
    const CommandReply unconnected = call("draft_message", R"({"key":"ana lima"})");
    EXPECT_EQ(unconnected.text, quoted("This computer drafts with a cloud model. Connect one in Settings \u2192 Answer with."));
    // Neither refusal reached the local model or wrote to the log.
    EXPECT_TRUE(llama_.chat_requests().empty());
    EXPECT_FALSE(std::filesystem::exists(driver_.state().shared_log_file));
}

TEST_F(Messages, WithoutALocalChatServerTheDraftNamesTheModelItNeeds) {
    seed_ana();
    // Nothing listens where the local chat server should be.
    driver_.state().llm->set_chat_url(testing_support::unused_address());
    struct Case {
        const char* name;
        bool shared;
        bool confirm;
        const char* text;
    };
    const Case cases[] = {
        {"a conversation that stays here", false, false,
         "Drafting this message needs Quillet's model on this computer, and it isn't running. Set it up in Settings "
         "\u2192 Models."},
        {"shared, but asked to confirm first", true, true,
         "Drafting this message needs Quillet's model on this computer, and it isn't running. Set it up in Settings "
         "\u2192 Models."},
        {"shared, and no cloud model connected", true, false,
         "Drafting this message needs a model: Quillet's model on this computer isn't running, and no cloud model is "
         "connected. Set one up in Settings \u2192 Models."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case replaces the whole rule set, so no setting carries over from the case before.
        privacy::SharingRules rules = driver_.state().sharing_copy();
        rules.shared_sources = c.shared ? std::vector<std::string>{"notes", "whatsapp"} : std::vector<std::string>{"notes"};
        rules.confirm_before_sending = c.confirm;
        driver_.state().replace_sharing(rules);
        const CommandReply r = call("draft_message", R"({"key":"ana lima"})");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.text, quoted(c.text));
    }
    EXPECT_FALSE(std::filesystem::exists(driver_.state().shared_log_file));
}

// Where this build cannot get Quillet's model, pointing to its set-up would lead nowhere: the
// draft says what can make one here instead, a chat server of the user's own, and for a
// conversation that may leave this computer a cloud model. A build that can set the model up
// keeps pointing there.
TEST_F(Messages, WhereThisBuildCannotGetTheModelTheDraftSaysWhatCanDraftHere) {
    seed_ana();
    const std::string server =
        "run a chat server of your own (at the address in VANTEL_CHAT_URL, or on port 8080 of this computer) and "
        "reopen Quillet.";
    const std::string stays = "Drafting this message needs a model on this computer, and none is running. To draft "
                              "here, " + server;
    const std::string may_leave =
        "Drafting this message needs a model: none is running on this computer, and no cloud model is connected. "
        "Connect a cloud model in Settings \u2192 Models, or " + server;
    const std::string set_up = "Drafting this message needs Quillet's model on this computer, and it isn't running. "
                               "Set it up in Settings \u2192 Models.";
    struct Case {
        const char* name;
        bool downloadable;
        bool shared;
        bool confirm;
        std::string text;
    };
    const Case cases[] = {
        {"a conversation that stays here", false, false, false, stays},
        {"shared, but asked to confirm first", false, true, true, stays},
        {"shared, and no cloud model connected", false, true, false, may_leave},
        {"a build that can download the model", true, false, false, set_up},
    };
    // One runtime serves every case's chat model.
    auto rt = runtime::Runtime::multi_threaded("cm", 1, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        chatmodel::Options model_options;
        // This build's own source knows no digest; a build that can download the model does.
        if (c.downloadable) model_options.source.sha256 = std::string(64, 'a');
        auto model = chatmodel::ChatModel::create(
            *home::data_dir(), std::make_shared<llm::LlmClient>("http://127.0.0.1:9", "http://127.0.0.1:9"), nullptr,
            *rt, model_options);
        // In the fresh data folder the model is Missing, so no case can draft with it.
        ASSERT_EQ(model->status().state, chatmodel::State::Missing);
        ASSERT_EQ(model->status().downloadable, c.downloadable);
        CommandDriver::Options o;
        // Nothing listens where the local chat server should be.
        o.chat_url = testing_support::unused_address();
        o.chat_model = model;
        // Each case gets a new driver, because the chat model is fixed by the driver's options.
        CommandDriver driver(o);
        privacy::SharingRules rules = driver.state().sharing_copy();
        rules.shared_sources = c.shared ? std::vector<std::string>{"notes", "whatsapp"} : std::vector<std::string>{"notes"};
        rules.confirm_before_sending = c.confirm;
        driver.state().replace_sharing(rules);
        const CommandReply r = driver.call("draft_message", R"({"key":"ana lima"})");
        EXPECT_FALSE(r.timed_out);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.text, quoted(c.text));
        EXPECT_FALSE(std::filesystem::exists(driver.state().shared_log_file));
    }
}

TEST_F(Messages, ConversationsOfTheSameNameAreToldApartByTheirAddress) {
    {
        auto conn = db::open(*home::data_dir() / "vantel.db");
        ASSERT_TRUE(conn);
        // All three documents share one chunk and one vector; only their paths, names and times
        // differ.
        const std::vector<std::vector<float>> vectors{std::vector<float>(db::embedding_dims, 0.01f)};
        const std::vector<db::Chunk> chunks{{"", "hello"}};
        const db::DocumentRow rows[] = {
            {"mail://person/ana@work.example/w1", "mail", "Mail with Ana Lima \u00b7 March", "a", kNow - 60, 1},
            {"mail://person/ana@home.example/w1", "mail", "Mail with Ana Lima \u00b7 March", "b", kNow - 120, 1},
            {"mail://person/ben@home.example/w1", "mail", "Mail with Ben Okafor \u00b7 March", "c", kNow - 180, 1},
        };
        for (const auto& row : rows) ASSERT_TRUE(db::replace_document(*conn, row, chunks, vectors));
    }
    const CommandReply r = call("list_chats");
    ASSERT_TRUE(r.ok) << r.text;
    const auto list = nlohmann::json::parse(r.text);
    // The list comes back newest first, so lastActive values of kNow−60, −120 and −180 land at
    // indexes 0, 1 and 2. The two conversations with the same name each carry their address.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].at("name"), "Ana Lima");
    EXPECT_EQ(list[0].at("address"), "ana@work.example");
    EXPECT_EQ(list[1].at("address"), "ana@home.example");
    // A name no other conversation has needs nothing to tell it apart.
    EXPECT_EQ(list[2].at("name"), "Ben Okafor");
    EXPECT_TRUE(list[2].at("address").is_null());
    // The members in the order the interface reads them, "address" last.
    const std::string ben = R"({"prefix":"mail://person/ben@home.example","name":"Ben Okafor","lastActive":)" +
                            std::to_string(kNow - 180) + R"(,"source":"mail","address":null})";
    EXPECT_NE(r.text.find(ben), std::string::npos) << r.text;
}

TEST_F(Messages, ASharedConversationIsDraftedByTheCloudModelAndLoggedOnce) {
    seed_ana();
    RawDb(*home::data_dir() / "vantel.db")
        .exec("INSERT INTO facts (path, source, kind, direction, person_key, text, ts, status) VALUES "
              "('whatsapp/ana/w1', 'whatsapp', 'promise', 'me', 'ana lima', 'book the table', 10, 'open')");
    fakes::FakeProviderConfig config;
    // The provider's answer is wrapped in quotes, and it is cleaned the same way as a local reply.
    config.answer = "\"Yes, Friday works.\"";
    fakes::FakeProvider provider(fakes::ProviderApi::OpenAI, config);
    auto& state = driver_.state();
    state.cloud_endpoints = fakes::endpoints_of(provider);
    state.change_cloud_in_memory([](cloud::CloudSettings& s) {
        s.provider = cloud::Provider::OpenAI;
        s.api_key = "test-key";
        s.model = "gpt-5";
    });
    privacy::SharingRules rules = state.sharing_copy();
    rules.shared_sources.push_back("whatsapp");
    // With confirmation asked for, the draft stays local: the provider receives nothing and no log
    // is written.
    rules.confirm_before_sending = true;
    state.replace_sharing(rules);
    // Confirmation asked for: drafted here, nothing logged.
    llama_.push_chat(fakes::ChatScript::text("Yes!"));
    EXPECT_EQ(call("draft_message", R"({"key":"ana lima"})").text, R"({"text":"Yes!","draftedBy":"this Mac"})");
    EXPECT_FALSE(std::filesystem::exists(state.shared_log_file));
    EXPECT_TRUE(provider.requests().empty());

    // With confirmation off, the shared chat goes to the cloud. draftedBy names the provider and
    // the model from the settings.
    rules.confirm_before_sending = false;
    state.replace_sharing(rules);
    const CommandReply r = call("draft_message", R"({"key":"ana lima"})");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, "{\"text\":\"Yes, Friday works.\",\"draftedBy\":\"OpenAI \u00b7 gpt-5\"}");
    ASSERT_EQ(provider.requests().size(), 1u);
    const std::string sent = provider.last().body;
    // The open promise is part of what the provider received.
    EXPECT_NE(sent.find("book the table"), std::string::npos);

    std::ifstream log(state.shared_log_file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    // The log holds one JSON line for each sharing, so this single draft leaves exactly one line.
    ASSERT_EQ(lines.size(), 1u);
    const auto entry = nlohmann::json::parse(lines[0]);
    const std::string text = entry.dump();
    EXPECT_NE(text.find("Draft a message to Ana Lima"), std::string::npos) << text;
    EXPECT_NE(text.find("Chat with Ana Lima"), std::string::npos) << text;
    EXPECT_NE(text.find("are we still on for Friday?"), std::string::npos) << text;
    // The open promise that went to the model is in the log too.
    EXPECT_NE(text.find("- You promised: book the table"), std::string::npos) << text;
    // The local model still has only the one request from the confirmed draft, so the cloud draft
    // did not use it.
    EXPECT_EQ(llama_.chat_requests().size(), 1u);
}

TEST_F(Messages, ACloudDraftCarriesOnlyPromisesWhoseOwnConversationMayLeaveAndLogsThem) {
    seed_ana();
    // Ana's promises come from three conversations: the shared chat replied in, a chat marked
    // private, and Messages, which the rules keep on this Mac.
    RawDb(*home::data_dir() / "vantel.db")
        .exec("INSERT INTO facts (path, source, kind, direction, person_key, text, ts, status) VALUES "
              "('whatsapp/ana/w1', 'whatsapp', 'promise', 'me', 'ana lima', 'book the table', 10, 'open'),"
              "('whatsapp/ana-secret/w1', 'whatsapp', 'promise', 'them', 'ana lima', 'bring the zebrafinch', 20, 'open'),"
              "('imessage/ana/w9', 'imessage', 'promise', 'me', 'ana lima', 'return the quokkabook', 30, 'open')");
    fakes::FakeProviderConfig config;
    config.answer = "Sure.";
    fakes::FakeProvider provider(fakes::ProviderApi::OpenAI, config);
    auto& state = driver_.state();
    state.cloud_endpoints = fakes::endpoints_of(provider);
    state.change_cloud_in_memory([](cloud::CloudSettings& s) {
        s.provider = cloud::Provider::OpenAI;
        s.api_key = "test-key";
        s.model = "gpt-5";
    });
    {
        privacy::SharingRules rules = state.sharing_copy();
        // Rules share the chat source but mark one chat prefix as private. The source of the third
        // conversation is not among the shared sources.
        rules.shared_sources = {"notes", "whatsapp"};
        rules.private_chats = {"whatsapp/ana-secret"};
        state.replace_sharing(rules);
    }
    const CommandReply r = call("draft_message", R"({"key":"ana lima"})");
    ASSERT_TRUE(r.ok) << r.text;
    ASSERT_EQ(provider.requests().size(), 1u);
    const std::string sent = provider.last().body;
    EXPECT_NE(sent.find("book the table"), std::string::npos) << sent;
    // The promise from the private chat and the one from the unshared source are both missing from
    // the request body.
    for (const char* kept : {"zebrafinch", "quokkabook"}) {
        SCOPED_TRACE(kept);
        EXPECT_EQ(sent.find(kept), std::string::npos) << sent;
    }

    const auto entries = privacy::read_log(state.shared_log_file, 10);
    ASSERT_EQ(entries.size(), 1u);
    std::vector<std::string> texts;
    for (const auto& p : entries[0].passages) texts.push_back(p.text);
    // The log holds the chat's text, then the one promise that was sent, tagged with its own
    // source.
    EXPECT_EQ(texts, (std::vector<std::string>{"Ana: are we still on for Friday?", "- You promised: book the table"}));
    EXPECT_EQ(entries[0].passages[1].source, "whatsapp");

    // Drafted here, every open promise is still offered to the local model.
    state.change_cloud_in_memory([](cloud::CloudSettings& s) { s = cloud::CloudSettings{}; });
    llama_.push_chat(fakes::ChatScript::text("Sure."));
    ASSERT_TRUE(call("draft_message", R"({"key":"ana lima"})").ok);
    const std::string local = llama_.chat_requests().back().at("messages")[1].at("content");
    for (const char* line : {"book the table", "zebrafinch", "quokkabook"}) {
        SCOPED_TRACE(line);
        EXPECT_NE(local.find(line), std::string::npos) << local;
    }
    EXPECT_EQ(privacy::read_log(state.shared_log_file, 10).size(), 1u);
}

TEST_F(Messages, CalendarsAndAddedEventsGoThroughTheDesktop) {
    // The desktop's reply lists the calendars separated by newlines.
    desktop_.push_reply(FakeDesktop::Reply{0, "Home\nWork", "", false});
    const CommandReply list = call("calendars_list");
    ASSERT_TRUE(list.ok) << list.text;

    // Calendar cannot be scripted: the event opens as a file from the data folder's "tmp".
    desktop_.push_reply(FakeDesktop::Reply{1, "", "Calendar got an error", false});
    const CommandReply added =
        call("add_event", R"({"event":{"title":"Dinner","start":"2026-03-20T19:00","allDay":false}})");
    ASSERT_TRUE(added.ok) << added.text;
    EXPECT_EQ(nlohmann::json::parse(added.text).at("via"), "file");
    const auto opened = desktop_.calls_of(FakeDesktop::Kind::OpenApp);
    // Exactly one open-app call was made, and it carried a file inside the data folder's tmp.
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_TRUE(opened[0].file);
    EXPECT_EQ(opened[0].file->parent_path(), *home::data_dir() / "tmp");
}

}  // namespace
