// The channel between the window's page and the program, without a window: the message format,
// the receipt rules, and the delivery queue's order with the real command dispatcher behind it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "fakes/fake_llama.hpp"
#include "platform/page_channel.hpp"
#include "support/command_driver.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using namespace page_channel;
using namespace std::chrono_literals;

constexpr const char* kPage = "quillet://app/index.html";

TEST(PageChannelParse, AcceptsOnlyTheTwoMessageForms) {
    struct Case {
        const char* name;
        const char* text;
        bool ok;
    } cases[] = {
        {"command", R"({"id":1,"cmd":"ask","args":"{\"question\":\"x\"}"})", true},
        {"shell", R"({"id":0,"shell":"version","args":"{}"})", true},
        {"largest id", R"({"id":9007199254740992,"cmd":"x","args":"{}"})", true},
        {"not JSON", R"({"id":1,"cmd":)", false},
        {"two texts", R"({"id":1,"cmd":"a","args":"{}"} {})", false},
        {"array", R"([1,"ask","{}"])", false},
        {"string", R"("ask")", false},
        {"no id", R"({"cmd":"ask","args":"{}"})", false},
        {"negative id", R"({"id":-1,"cmd":"ask","args":"{}"})", false},
        {"fractional id", R"({"id":1.5,"cmd":"ask","args":"{}"})", false},
        {"id beyond 2^53", R"({"id":9007199254740993,"cmd":"ask","args":"{}"})", false},
        {"string id", R"({"id":"1","cmd":"ask","args":"{}"})", false},
        {"args as an object", R"({"id":1,"cmd":"ask","args":{}})", false},
        {"no args", R"({"id":1,"cmd":"ask"})", false},
        {"both cmd and shell", R"({"id":1,"cmd":"ask","shell":"version","args":"{}"})", false},
        {"extra member", R"({"id":1,"cmd":"ask","args":"{}","x":1})", false},
        {"duplicate key", R"({"id":1,"cmd":"ask","cmd":"search","args":"{}"})", false},
        {"name not a string", R"({"id":1,"cmd":7,"args":"{}"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.text).ok(), c.ok);
    }
    auto m = parse(R"({"id":7,"cmd":"set_notes_dir","args":"{\"path\":\"/a\",\"path\":\"/b\"}"})");
    ASSERT_TRUE(m.ok());
    const auto& call = std::get<CommandCall>(*m);
    EXPECT_EQ(call.id, 7u);
    EXPECT_EQ(call.cmd, "set_notes_dir");
    EXPECT_EQ(call.args, R"({"path":"/a","path":"/b"})");  // unchanged: the command's reader sees the duplicate

    const std::string deep =
        R"({"id":1,"cmd":"ask","args":)" + std::string(100'000, '[') + "\"{}\"" + std::string(100'000, ']') + "}";
    auto refused = parse(deep);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "not JSON: The JSON text is not valid: it nests deeper than 128 levels.");
}

// A NUL byte after a well-formed message does not end it: the bytes after it (here not even
// UTF-8) make the whole text malformed, and the link drops it without running or answering.
TEST(PageChannelParse, ANulByteMakesTheMessageMalformed) {
    using namespace std::string_literals;
    const std::string text = R"({"id":0,"cmd":"ask","args":"{}"})"s + "\0\0\xDC\xDC junk"s;
    EXPECT_FALSE(parse(text));
    auto q = std::make_shared<DeliveryQueue>();
    bool ran = false;
    Handlers h;
    h.command = [&](std::string_view, std::string_view, ChannelLookup, ReplyFn reply) {
        ran = true;
        reply(true, "null");
    };
    Link link(q, std::move(h));
    EXPECT_FALSE(link.receive(kPage, text));
    EXPECT_FALSE(ran);
    EXPECT_EQ(q->take_batch(), std::nullopt);
}

TEST(PageChannelOrigin, OnlyTheApplicationsOwnDocuments) {
    struct Case {
        const char* uri;
        const char* dev;
        bool ok;
    } cases[] = {
        {"quillet://app/", "", true},
        {"quillet://app/index.html?x=1#y", "", true},
        {"quillet://app", "", false},
        {"quillet://app.evil/", "", false},
        {"quillet://app@evil/", "", false},
        {"quillet://other/", "", false},
        {"QUILLET://app/", "", false},
        {"https://app/", "", false},
        {"file:///tmp/quillet://app/", "", false},
        {"about:blank", "", false},
        {"", "", false},
        {"http://127.0.0.1:5173/", "http://127.0.0.1:5173", true},
        {"http://127.0.0.1:51730/", "http://127.0.0.1:5173", false},
        {"http://127.0.0.1:5173/", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.uri) + " dev=" + c.dev);
        EXPECT_EQ(is_app_document(c.uri, c.dev), c.ok);
    }
}

TEST(PageChannelMessages, AreWrittenAroundTheValuesUnchanged) {
    EXPECT_EQ(reply_ok(3, "null"), R"({"reply":3,"ok":true,"value":null})");
    EXPECT_EQ(reply_error(4, R"("Command Ask not found")"), R"({"reply":4,"ok":false,"error":"Command Ask not found"})");
    EXPECT_EQ(channel_message(2, R"({"event":"done","data":{}})"), R"({"channel":2,"message":{"event":"done","data":{}}})");
    EXPECT_EQ(event_message("index-status", R"({"state":"idle"})"), R"({"event":"index-status","payload":{"state":"idle"}})");
    EXPECT_EQ(event_message("a\"b", "1"), R"({"event":"a\"b","payload":1})");
}

TEST(DeliveryQueue, BatchesInOrderWakesOnceAndForgetsAGonePage) {
    int wakes = 0;
    DeliveryQueue q([&] { ++wakes; });
    EXPECT_FALSE(q.take_batch().has_value());
    const auto page = q.page();
    q.mark_ready(page);
    EXPECT_TRUE(q.push(page, "1"));
    EXPECT_TRUE(q.push(page, "2"));
    q.push_broadcast("3");
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(q.take_batch(), std::optional<std::string>("[1,2,3]"));
    EXPECT_TRUE(q.push(page, "4"));
    EXPECT_EQ(wakes, 2);
    q.new_page();  // the waiting message belonged to the old page
    EXPECT_FALSE(q.take_batch().has_value());
    EXPECT_FALSE(q.push(page, "5"));
    q.push_broadcast("6");  // broadcasts go to whatever page is there
    EXPECT_TRUE(q.push(q.page(), "7"));
    q.mark_ready(q.page());
    EXPECT_EQ(q.take_batch(), std::optional<std::string>("[6,7]"));
}

// Messages sent before a page can take them (the window's first, empty document; a new document
// whose script has not run) wait for it instead of going to a document without a receiver.
TEST(DeliveryQueue, MessagesWaitUntilThePageCanTakeThem) {
    int wakes = 0;
    DeliveryQueue q([&] { ++wakes; });
    // Start-up's broadcasts come before any document exists.
    q.push_broadcast("1");
    EXPECT_EQ(wakes, 0);
    EXPECT_FALSE(q.take_batch().has_value());
    // The application's document arrives: what waited for the empty one is dropped, and the new
    // one is not ready until its receiver is.
    q.new_page();
    const auto page = q.page();
    q.push_broadcast("2");
    EXPECT_TRUE(q.push(page, "3"));
    EXPECT_EQ(wakes, 0);
    EXPECT_FALSE(q.take_batch().has_value());
    q.mark_ready(page - 1);  // a page already gone changes nothing
    EXPECT_FALSE(q.take_batch().has_value());
    q.mark_ready(page);
    EXPECT_EQ(wakes, 1);  // the drain is woken for what waited
    EXPECT_EQ(q.take_batch(), std::optional<std::string>("[2,3]"));
    q.mark_ready(page);  // again: nothing waits, nobody is woken
    EXPECT_EQ(wakes, 1);
    q.push_broadcast("4");
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(q.discard(), 1u);
    EXPECT_FALSE(q.take_batch().has_value());

    // While no page takes them, only the newest broadcasts are kept.
    q.new_page();
    for (std::size_t i = 0; i < DeliveryQueue::kMaxWaiting + 10; ++i) q.push_broadcast(std::to_string(i));
    q.mark_ready(q.page());
    const auto batch = q.take_batch();
    ASSERT_TRUE(batch.has_value());
    const auto waited = json::parse(*batch);
    ASSERT_EQ(waited.size(), DeliveryQueue::kMaxWaiting);
    EXPECT_EQ(waited.front(), 10);
    EXPECT_EQ(waited.back(), DeliveryQueue::kMaxWaiting + 9);
}

// A message posted by the page proves its script, and so its receiver, is in place: the reply
// goes out even when the window has not yet seen the load finish.
TEST(PageChannelLink, APostedMessageMakesItsPageReady) {
    auto q = std::make_shared<DeliveryQueue>();
    q->new_page();
    q->push_broadcast(R"({"event":"index-status","payload":{}})");
    Handlers h;
    h.command = [](std::string_view, std::string_view, ChannelLookup, ReplyFn reply) { reply(true, "null"); };
    Link link(q, std::move(h));
    EXPECT_FALSE(link.receive("about:blank", R"({"id":1,"cmd":"index_status","args":"{}"})"));
    EXPECT_FALSE(q->take_batch().has_value());  // another document's message proves nothing
    EXPECT_TRUE(link.receive(kPage, R"({"id":2,"cmd":"index_status","args":"{}"})"));
    EXPECT_EQ(q->take_batch(),
              std::optional<std::string>(R"([{"event":"index-status","payload":{}},{"reply":2,"ok":true,"value":null}])"));
}

// A link with recording handlers.
struct Recorded {
    std::vector<std::string> commands;
    std::vector<std::string> shells;
    ChannelLookup lookup;
};

Link recording_link(std::shared_ptr<DeliveryQueue> q, Recorded& r) {
    Handlers h;
    h.command = [&r](std::string_view cmd, std::string_view args, ChannelLookup lookup, ReplyFn reply) {
        r.commands.push_back(std::string(cmd) + " " + std::string(args));
        r.lookup = lookup;
        reply(true, "null");
    };
    h.shell = [&r](std::string_view name, std::string_view args, ReplyFn reply) {
        r.shells.push_back(std::string(name) + " " + std::string(args));
        reply(true, R"("1.0.0")");
    };
    return Link(std::move(q), std::move(h));
}

TEST(PageChannelLink, RefusesForeignDocumentsMalformedMessagesAndUnlistedFacilities) {
    auto q = std::make_shared<DeliveryQueue>();
    Recorded r;
    Link link = recording_link(q, r);

    // Nothing runs and nothing is answered.
    EXPECT_FALSE(link.receive("https://example.com/", R"({"id":1,"cmd":"ask","args":"{}"})"));
    EXPECT_FALSE(link.receive("file:///tmp/x.html", R"({"id":1,"shell":"version","args":"{}"})"));
    EXPECT_FALSE(link.receive(kPage, R"({"id":1,"cmd":"ask"})"));
    EXPECT_FALSE(link.receive(kPage, "not json"));
    EXPECT_TRUE(r.commands.empty());
    EXPECT_TRUE(r.shells.empty());
    EXPECT_FALSE(q->take_batch().has_value());

    // Facilities outside the list are answered "not allowed" and never reach the shell.
    for (const char* name : {"setSize", "close", "log", "setTitle", "__proto__", "Version", ""}) {
        SCOPED_TRACE(name);
        const std::string msg = json{{"id", 9}, {"shell", name}, {"args", "{}"}}.dump();
        EXPECT_TRUE(link.receive(kPage, msg));
        EXPECT_EQ(q->take_batch(), std::optional<std::string>(R"([{"reply":9,"ok":false,"error":"not allowed"}])"));
    }
    EXPECT_TRUE(r.shells.empty());

    EXPECT_TRUE(link.receive(kPage, R"({"id":2,"shell":"version","args":"{}"})"));
    EXPECT_EQ(r.shells, std::vector<std::string>{"version {}"});
    EXPECT_EQ(q->take_batch(), std::optional<std::string>(R"([{"reply":2,"ok":true,"value":"1.0.0"}])"));
}

TEST(PageChannelLink, ChannelsAreOnlyWhatTheArgumentsNameAndDieWithTheirPage) {
    auto q = std::make_shared<DeliveryQueue>();
    Recorded r;
    Link link = recording_link(q, r);
    ASSERT_TRUE(link.receive(kPage, R"({"id":1,"cmd":"ask","args":"{\"onEvent\":{\"__channel\":5}}"})"));
    ASSERT_TRUE(r.lookup);
    for (const json& bad : {json(5), json{{"__channel", -1}}, json{{"__channel", "5"}}, json{{"__channel", 5}, {"x", 1}},
                            json(nullptr), json::array({5})}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_FALSE(r.lookup(bad).has_value());
    }
    auto sender = r.lookup(json{{"__channel", 5}});
    ASSERT_TRUE(sender.has_value());
    EXPECT_TRUE((*sender)(R"({"event":"done"})"));
    EXPECT_EQ(q->take_batch(),
              std::optional<std::string>(R"([{"reply":1,"ok":true,"value":null},{"channel":5,"message":{"event":"done"}}])"));
    q->new_page();
    EXPECT_FALSE((*sender)(R"({"event":"token"})"));
    EXPECT_FALSE(q->take_batch().has_value());
}

// The real dispatcher behind the link: a question runs on a command thread of its own while the
// main thread drains the queue as the window's main loop does.
class PageChannelDispatch : public ::testing::Test {
protected:
    testing_support::TempDir home_;
    testing_support::ScopedEnv home_env_{"HOME", home_.path().string()};
    fakes::FakeLlama embed_;
};

TEST_F(PageChannelDispatch, AQuestionsEventsFromItsThreadReachThePageBeforeItsReply) {
    testing_support::CommandDriver::Options o;
    o.embed_url = embed_.url();
    testing_support::CommandDriver driver(o);
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    auto q = std::make_shared<DeliveryQueue>([&] {
        std::lock_guard lock(mu);
        woken = true;
        cv.notify_all();
    });
    Handlers h;
    h.command = [&driver](std::string_view cmd, std::string_view args, ChannelLookup lookup, ReplyFn reply) {
        driver.dispatcher().dispatch(cmd, args, std::move(lookup), std::move(reply));
    };
    Link link(q, std::move(h));
    const auto main_thread = std::this_thread::get_id();

    ASSERT_TRUE(link.receive(kPage, R"({"id":1,"cmd":"ask","args":"{\"question\":\"Where is the key?\",\"onEvent\":{\"__channel\":3}}"})"));
    ASSERT_TRUE(link.receive(kPage, R"({"id":2,"cmd":"Ask","args":"{}"})"));
    ASSERT_TRUE(link.receive(kPage, R"({"id":3,"cmd":"search","args":"{}"})"));
    link.broadcast("index-status", R"({"state":"idle"})");

    // Drain until both replies came.
    std::vector<json> delivered;
    const auto deadline = std::chrono::steady_clock::now() + testing_support::kHang;
    auto replies = [&] {
        int n = 0;
        for (const auto& m : delivered) n += m.contains("reply") ? 1 : 0;
        return n;
    };
    while (replies() < 3 && std::chrono::steady_clock::now() < deadline) {
        {
            std::unique_lock lock(mu);
            cv.wait_for(lock, 100ms, [&] { return woken; });
            woken = false;
        }
        EXPECT_EQ(std::this_thread::get_id(), main_thread);
        if (auto batch = q->take_batch()) {
            for (auto& m : json::parse(*batch)) delivered.push_back(m);
        }
    }
    ASSERT_EQ(replies(), 3) << json(delivered).dump();

    // The question's own messages, in the order the page sees them.
    std::vector<std::string> question;
    for (const auto& m : delivered) {
        if (m.value("channel", 0) == 3) question.push_back(m["message"]["event"].get<std::string>());
        if (m.value("reply", 0) == 1) question.push_back("reply " + m["value"].dump());
    }
    EXPECT_EQ(question, (std::vector<std::string>{"sources", "token", "done", "reply null"}));
    for (const auto& m : delivered) {
        if (m.value("reply", 0) == 2) {
            EXPECT_EQ(m, json::parse(R"({"reply":2,"ok":false,"error":"Command Ask not found"})"));
        }
        if (m.value("reply", 0) == 3) {
            EXPECT_FALSE(m["ok"].get<bool>());
            EXPECT_TRUE(m["error"].is_string()) << m.dump();
        }
    }
    // The broadcast keeps its place among what was pushed: after the unknown command's reply,
    // which the dispatcher gave at once.
    std::ptrdiff_t at_reply = -1, at_broadcast = -1;
    for (std::size_t i = 0; i < delivered.size(); ++i) {
        if (delivered[i].value("reply", 0) == 2) at_reply = static_cast<std::ptrdiff_t>(i);
        if (delivered[i].contains("event")) at_broadcast = static_cast<std::ptrdiff_t>(i);
    }
    EXPECT_GE(at_reply, 0);
    EXPECT_GT(at_broadcast, at_reply);
}

}  // namespace
