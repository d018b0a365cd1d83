// The answer events' wire form and the senders every answering road shares.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/ask.hpp"
#include "db.hpp"

namespace {

using commands::AskChannel;
using commands::AskEvent;

// Keeps every event text the channel is handed and answers each send as accepted, so a test can
// compare the exact sequence of wire strings a sender produced. The lambda captures this, so the
// channel writes into this object's own vector; each test builds its Recorder in place.
struct Recorder {
    std::vector<std::string> events;
    AskChannel channel{[this](const std::string& e) {
        events.push_back(e);
        return true;
    }};
};

// Each case pairs a constructor with its whole expected text, so field order, null for an absent
// optional and the order of nested members all count. The done timings keep their insertion order,
// z before a. The request number written is the largest 64-bit unsigned value, and it must come
// out with every digit.
TEST(AskEvents, EveryVariantIsWrittenWithAllItsFieldsInOrder) {
    db::SearchHit hit;
    hit.chunk_id = 7;
    hit.path = "/notes/a.md";
    hit.source = "notes";
    hit.title = "A";
    hit.heading = "H";
    hit.content = "text";
    hit.distance = 0.5;
    const struct {
        AskEvent event;
        const char* text;
    } cases[] = {
        {AskEvent::query("q"), R"({"event":"query","data":{"text":"q"}})"},
        {AskEvent::sources({hit}),
         R"({"event":"sources","data":{"hits":[{"chunkId":7,"path":"/notes/a.md","source":"notes","title":"A",)"
         R"("heading":"H","content":"text","distance":0.5,"timestamp":null}]}})"},
        {AskEvent::followups({"a", "b"}), R"({"event":"followups","data":{"questions":["a","b"]}})"},
        {AskEvent::thinking(""), R"({"event":"thinking","data":{"text":""}})"},
        {AskEvent::token("Hel"), R"({"event":"token","data":{"text":"Hel"}})"},
        {AskEvent::route("local", std::nullopt, 0, std::nullopt),
         R"({"event":"route","data":{"engine":"local","label":null,"shared":0,"note":null}})"},
        {AskEvent::route("cloud", std::string("OpenAI · m"), 3, std::string("partial")),
         R"({"event":"route","data":{"engine":"cloud","label":"OpenAI · m","shared":3,"note":"partial"}})"},
        {AskEvent::confirm_share(18446744073709551615ull, 2, "Apple Private Cloud"),
         R"({"event":"confirmShare","data":{"request":18446744073709551615,"count":2,"label":"Apple Private Cloud"}})"},
        {AskEvent::consent(4), R"({"event":"consent","data":{"request":4}})"},
        {AskEvent::notice("n"), R"({"event":"notice","data":{"text":"n"}})"},
        {AskEvent::replace(""), R"({"event":"replace","data":{"text":""}})"},
        {AskEvent::done(std::nullopt, false), R"({"event":"done","data":{"timings":null,"stopped":false}})"},
        {AskEvent::done(nlohmann::ordered_json{{"z", 1}, {"a", 2}}, true),
         R"({"event":"done","data":{"timings":{"z":1,"a":2},"stopped":true}})"},
        // Invalid UTF-8 from a model is replaced, never sent raw.
        {AskEvent::token("a\xff"), "{\"event\":\"token\",\"data\":{\"text\":\"a\xef\xbf\xbd\"}}"},
    };
    // SCOPED_TRACE tags a failure with the expected text, so the failing one of the fourteen cases
    // is named.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.event.text(), c.text);
    }
}

// With no hits, say sends three events in order: an empty sources list, the whole text as one
// token, and a done with null timings that is not stopped.
TEST(AskEvents, SayAndFinishAnswer) {
    {
        Recorder r;
        commands::say(r.channel, {}, "Nothing here.");
        EXPECT_EQ(r.events, (std::vector<std::string>{R"({"event":"sources","data":{"hits":[]}})",
                                                      R"({"event":"token","data":{"text":"Nothing here."}})",
                                                      R"({"event":"done","data":{"timings":null,"stopped":false}})"}));
    }
    struct Case {
        const char* name;
        engine::Answer answer;
        std::vector<std::string> events;
    };
    // The three answers take finish_answer's separate roads. A stopped answer sends only done,
    // even though it has follow-ups. A default answer sends only done. A replacing answer sends
    // its text as replace, then its follow-ups, then done with its stats as the timings.
    engine::Answer stopped;
    stopped.followups = {"Next?"};
    stopped.stopped = true;
    engine::Answer none;
    engine::Answer replaced;
    replaced.text = "Whole answer.";
    replaced.replace = true;
    replaced.followups = {"Next?"};
    replaced.stats = nlohmann::ordered_json{{"duration_ms", 5}};
    const Case cases[] = {
        {"stopped with follow-ups", stopped, {R"({"event":"done","data":{"timings":null,"stopped":true}})"}},
        {"no follow-ups", none, {R"({"event":"done","data":{"timings":null,"stopped":false}})"}},
        {"replaced",
         replaced,
         {R"({"event":"replace","data":{"text":"Whole answer."}})",
          R"({"event":"followups","data":{"questions":["Next?"]}})",
          R"({"event":"done","data":{"timings":{"duration_ms":5},"stopped":false}})"}},
    };
    // A fresh Recorder for each case keeps one case's events out of the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        commands::finish_answer(r.channel, c.answer);
        EXPECT_EQ(r.events, c.events);
    }
}

TEST(AskEvents, TheSinkMapsPiecesAndAFailedSendIsDropped) {
    Recorder r;
    // The sink maps a delta to token, thinking to thinking and replace to replace. An empty delta
    // still goes out as an empty token.
    auto sink = commands::text_sink(r.channel);
    sink(engine::TextEvent::delta(""));
    sink(engine::TextEvent::thinking("hm"));
    sink(engine::TextEvent::replace("All"));
    EXPECT_EQ(r.events, (std::vector<std::string>{R"({"event":"token","data":{"text":""}})",
                                                  R"({"event":"thinking","data":{"text":"hm"}})",
                                                  R"({"event":"replace","data":{"text":"All"}})"}));
    int tries = 0;
    // The first send throws and every later one refuses, so the channel fails in both ways.
    AskChannel gone([&](const std::string&) -> bool {
        if (++tries == 1) throw std::runtime_error("window closed");
        return false;
    });
    commands::say(gone, {}, "x");  // neither a refusal nor a throw stops the senders
    // As the first block shows, say makes three sends. Three tries means neither the throw nor the
    // refusals cut the sequence short.
    EXPECT_EQ(tries, 3);
}

}  // namespace
