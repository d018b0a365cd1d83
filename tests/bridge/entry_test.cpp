// The bridge's entry point: reading requests, synchronous replies, one task per request, the
// table of running requests and cancellation, priorities, and the encoding-failure event.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "bridge/bridge.hpp"
#include "bridge/collector.hpp"
#include "support/waits.hpp"

namespace {

using namespace bridge_test;
using nlohmann::json;
using quillet_ai::Registry;
using quillet_ai::fake::Generation;
using quillet_ai::fake::Script;
using quillet_ai::fake::Step;

class Entry : public FakeBridge {};

// Polls the registry every 5 ms until kHang passes, since a request's entry may still be there for
// a moment after its final event has come.
bool wait_not_running(const std::string& id) {
    return testing_support::eventually([&] { return !Registry::shared().running(id); }, testing_support::kHang, 5ms);
}

// Each row is rejected while parsing: not JSON, not an object, op missing, null or not a text, or
// a known key of the wrong type, as in texts not an array of texts, a non-integer passageCount, or
// background and withFulfilled that are not booleans. All get the same fixed message.
TEST_F(Entry, UnreadableRequestsAreAnsweredBeforeTheCallReturns) {
    install({});
    struct Case {
        const char* name;
        std::string request;
    };
    const Case cases[] = {
        {"not JSON", "not json"},
        {"empty text", ""},
        {"array", "[1,2]"},
        {"no op", R"({"id":"x"})"},
        {"null op", R"({"op":null})"},
        {"op is a number", R"({"op":5})"},
        {"texts is a text", R"({"op":"tokenCount","texts":"a"})"},
        {"texts holds a number", R"({"op":"tokenCount","texts":["a",1]})"},
        {"passageCount is a text", R"({"op":"generate","passageCount":"3"})"},
        {"passageCount is fractional", R"({"op":"generate","passageCount":1.5})"},
        {"maxTokens beyond 64 bits", R"({"op":"generate","maxTokens":18446744073709551615})"},
        {"temperature is a text", R"({"op":"generate","temperature":"hot"})"},
        {"background is a number", R"({"op":"status","background":1})"},
        {"id is a number", R"({"op":"cancel","id":7})"},
        {"withFulfilled is a text", R"({"op":"generate","withFulfilled":"yes"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Collector col;
        send(c.request, col);
        // Synchronous: the event is there as soon as the call returns, from this very thread.
        const auto events = col.events();
        // Exactly one event has already come, final, and on the calling thread.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_TRUE(events[0].final);
        EXPECT_EQ(events[0].thread, std::this_thread::get_id());
        EXPECT_EQ(events[0].json,
                  (json{{"type", "error"}, {"kind", "other"}, {"message", "Bad request to the Apple model bridge."}}));
    }
}

// Null values count as absent, so null texts gives an empty counts array; the unknown "colour" key
// is ignored rather than rejected.
TEST_F(Entry, NullKeysCountAsAbsentAndUnknownKeysAreIgnored) {
    install({});
    const auto events = run(json{{"op", "tokenCount"}, {"texts", nullptr}, {"id", nullptr}, {"colour", "blue"}});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (json{{"type", "counts"}, {"counts", json::array()}}));
}

// Op names match case-sensitively, so "Status" is unknown, and the message quotes the op verbatim
// even when empty.
TEST_F(Entry, UnknownOpsNameTheOpAsSent) {
    install({});
    struct Case {
        const char* name;
        std::string op;
        std::string message;
    };
    const Case cases[] = {
        {"other case", "Status", "Unknown request Status."},
        {"empty op", "", "Unknown request ."},
        {"made up", "frobnicate", "Unknown request frobnicate."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto events = run(json{{"op", c.op}});
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], (json{{"type", "error"}, {"kind", "other"}, {"message", c.message}}));
    }
}

TEST_F(Entry, CancelWithoutARunningRequestStillAnswersOk) {
    install({});
    // A finished request leaves nothing behind to cancel.
    run(json{{"op", "status"}, {"id", "finished-one"}});
    // Waits until the entry is gone so the third cancel really targets a finished request.
    ASSERT_TRUE(wait_not_running("finished-one"));

    // Cancel with no id, an unknown id or a finished id all answer ok at once on the calling
    // thread.
    for (const json& request : {json{{"op", "cancel"}}, json{{"op", "cancel"}, {"id", "never-sent"}},
                                json{{"op", "cancel"}, {"id", "finished-one"}}}) {
        SCOPED_TRACE(request.dump());
        Collector col;
        send(request, col);
        const auto events = col.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_TRUE(events[0].final);
        EXPECT_EQ(events[0].thread, std::this_thread::get_id());
        EXPECT_EQ(events[0].json, (json{{"type", "ok"}}));
    }
}

TEST_F(Entry, CancelStopsARunningGenerationOnItsOwnCallback) {
    Script script;
    Generation g;
    // Two text snapshots, then a step that keeps the stream open until it is cancelled.
    g.snapshots = {{json("One")}, {json("One two")}, {json(), {}, false, true}};
    script.generations.push_back(g);
    auto& fake = install(script);

    Collector gen;
    send(json{{"op", "generate"}, {"id", "g-1"}, {"mode", "text"}}, gen);
    // Waits until the generation sits on its held step, so the cancel lands while it is running.
    ASSERT_TRUE(fake.wait_for_holding(1, testing_support::kHang));
    EXPECT_TRUE(Registry::shared().running("g-1"));

    Collector cancel;
    send(json{{"op", "cancel"}, {"id", "g-1"}}, cancel);
    ASSERT_EQ(cancel.events().size(), 1u);
    EXPECT_EQ(cancel.events()[0].json, (json{{"type", "ok"}}));
    // The entry is gone as soon as cancel returns, before the generation sends its own final
    // event.
    EXPECT_FALSE(Registry::shared().running("g-1"));

    ASSERT_TRUE(gen.wait_final());
    // Deltas already sent stay; the cancellation comes last, as the one final event.
    EXPECT_EQ(gen.jsons(), (std::vector<json>{
                               {{"type", "delta"}, {"text", "One"}},
                               {{"type", "delta"}, {"text", " two"}},
                               {{"type", "error"}, {"kind", "cancelled"}, {"message", "Stopped."}},
                           }));
    EXPECT_EQ(gen.finals(), 1u);
}

TEST_F(Entry, EveryRequestRunsAsATaskOfItsOwn) {
    Script script;
    for (int i = 0; i < 2; ++i) {
        Generation g;
        // A held step waits before its snapshot is given, so neither request sends a delta until
        // release.
        g.snapshots = {{json("held"), {}, true}};
        script.generations.push_back(g);
    }
    auto& fake = install(script);

    Collector a, b;
    send(json{{"op", "generate"}, {"mode", "text"}}, a);
    send(json{{"op", "generate"}, {"mode", "text"}}, b);
    // Both calls returned while both generations are still held, each in a task of its own.
    ASSERT_TRUE(fake.wait_for_holding(2, testing_support::kHang));
    EXPECT_TRUE(a.events().empty());
    EXPECT_TRUE(b.events().empty());
    fake.release();
    ASSERT_TRUE(a.wait_final());
    ASSERT_TRUE(b.wait_final());

    std::set<std::thread::id> threads;
    for (const auto* c : {&a, &b}) {
        for (const auto& e : c->events()) {
            EXPECT_NE(e.thread, std::this_thread::get_id());
            threads.insert(e.thread);
        }
        EXPECT_EQ(c->final_event()["type"], "done");
    }
    // Events came off the calling thread and on two different threads, one per request.
    EXPECT_EQ(threads.size(), 2u);
}

TEST_F(Entry, ALaterRequestWithTheSameIdTakesItsEntryOver) {
    Script script;
    Generation first;  // ends when the test lets it
    first.snapshots = {{json("first"), {}, true}};
    Generation second;  // runs until cancelled
    second.snapshots = {{json(), {}, false, true}};
    // The first generation ends on release; the second runs until cancelled.
    script.generations = {first, second};
    auto& fake = install(script);

    Collector a;
    send(json{{"op", "generate"}, {"id", "same"}, {"mode", "text"}}, a);
    ASSERT_TRUE(fake.wait_for_holding(1, testing_support::kHang));
    Collector b;
    // The second send under the same id replaces the first's registry entry.
    send(json{{"op", "generate"}, {"id", "same"}, {"mode", "text"}}, b);
    ASSERT_TRUE(fake.wait_for_holding(2, testing_support::kHang));

    // The first ends on its own; its end must not take the second's entry with it.
    fake.release();
    ASSERT_TRUE(a.wait_final());
    EXPECT_EQ(a.final_event()["type"], "done");
    // The entry now belongs to the second request; the first request's end must remove only its
    // own entry.
    EXPECT_TRUE(Registry::shared().running("same"));

    Collector cancel;
    // Cancel by id reaches the second request, the one now in the table.
    send(json{{"op", "cancel"}, {"id", "same"}}, cancel);
    ASSERT_TRUE(b.wait_final());
    EXPECT_EQ(b.final_event(), (json{{"type", "error"}, {"kind", "cancelled"}, {"message", "Stopped."}}));
}

TEST_F(Entry, AFinishedRequestLeavesNoEntry) {
    install({});
    // Status answers at once, so its task may well end before the caller gets control back.
    for (int i = 0; i < 20; ++i) {
        const std::string id = "quick-" + std::to_string(i);
        run(json{{"op", "status"}, {"id", id}});
        EXPECT_TRUE(wait_not_running(id)) << id;
    }
}

TEST_F(Entry, BackgroundRequestsRunAtUtilityPriority) {
    auto& fake = install({});
    // getpriority can return -1 as a real nice value, so only errno tells a failure apart.
    errno = 0;
    // Reads the nice value of the calling thread by its kernel thread id.
    const int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    ASSERT_EQ(errno, 0);

    const auto normal = run(json{{"op", "status"}});
    const auto background = run(json{{"op", "status"}, {"background", true}});
    // Handled alike, apart from the priority.
    EXPECT_EQ(normal, background);

    // The scripted framework records the nice value and thread of each OS version read, one per
    // request.
    const auto reads = fake.os_reads();
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].nice, base);
    // Background work gets 10 added to the base nice value, capped at 19: base 0 gives 10, base 15
    // gives 19.
    EXPECT_EQ(reads[1].nice, std::min(base + 10, 19));
    EXPECT_NE(reads[0].thread, std::this_thread::get_id());
}

TEST_F(Entry, AnEventThatCannotBeWrittenBecomesTheEncodingFailure) {
    Script script;
    Generation g;
    // The message holds a byte that is not valid UTF-8, so the error event cannot be serialized.
    g.error = quillet_ai::OtherError{"bad \xff bytes"};
    script.generations.push_back(g);
    install(script);

    Collector c;
    send(json{{"op", "generate"}}, c);
    ASSERT_TRUE(c.wait_final());
    const auto events = c.events();
    ASSERT_EQ(events.size(), 1u);
    // Compares the raw text, so the replacement event's key order is fixed too.
    EXPECT_EQ(events[0].text, R"({"type":"error","kind":"other","message":"Couldn't encode the reply."})");
    EXPECT_TRUE(events[0].final);
}

TEST_F(Entry, ConcurrentRequestsEachGetTheirOwnEvents) {
    // Answered on several threads at once, each request keeps to its own callback context.
    install({});
    // Collectors are held by pointer so each keeps its address while the vector grows and
    // callbacks still reach it.
    std::vector<std::unique_ptr<Collector>> collectors;
    for (int i = 0; i < 8; ++i) {
        collectors.push_back(std::make_unique<Collector>());
        // Eight requests go out back to back without waiting, so their tasks may overlap.
        send(json{{"op", "tokenCount"}, {"texts", json::array({"a", "b"})}}, *collectors.back());
    }
    for (auto& c : collectors) {
        ASSERT_TRUE(c->wait_final());
        EXPECT_EQ(c->events().size(), 1u);
        // The default script gives null for each text, so each reply holds two nulls.
        EXPECT_EQ(c->final_event()["counts"], json::array({nullptr, nullptr}));
    }
}

}  // namespace
