/*
 * Tests for the action side of replies. sounds_like_action decides from a phrase whether a request
 * asks for an action at all. to_json writes each of the three action kinds with its keys in a
 * fixed order and absent values as null. parse_action reads a reply that may wrap its JSON in
 * prose or a code fence, and turns it into a message, reminder or event. For messages, person
 * names are resolved against a store seeded with three conversations.
 */
#include <gtest/gtest.h>

#include "actions.hpp"
#include "graph/graph_fixture.hpp"

namespace {

// The rows show that matching ignores case, and that "tell" followed by a name counts while "tell
// me what" or "tell me when" does not. They also show that a bare "Draft" counts and "my emails"
// does not. Empty text is never an action.
TEST(SoundsLikeAction, Phrases) {
    struct Case {
        const char* text;
        bool want;
    };
    const Case cases[] = {
        {"Can you reply", true},
        {"What's on my calendar?", true},
        {"Tell me what she said", false},
        {"Tell me when to send it", false},
        {"Email the plumber", true},
        {"my emails", false},
        {"REMIND ME to call Ana", true},
        {"Put it on the to-do list", true},
        {"Schedule lunch with Bo", true},
        {"tell Ana I'm late", true},
        {"what did Ana say about the trip", false},
        {"block an hour tomorrow", true},
        {"Draft", true},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(actions::sounds_like_action(c.text), c.want);
    }
}

// Each object starts with "kind". An empty instruction stays an empty string, while a missing
// optional value is written as null.
TEST(ActionJson, KeysInOrderWithNulls) {
    EXPECT_EQ(actions::to_json(actions::MessageAction{"ana", "Ana Li", ""}).dump(),
              R"({"kind":"message","personKey":"ana","personName":"Ana Li","instruction":""})");
    EXPECT_EQ(actions::to_json(actions::ReminderAction{"Call Bo", std::nullopt, std::nullopt}).dump(),
              R"({"kind":"reminder","title":"Call Bo","due":null,"notes":null})");
    EXPECT_EQ(actions::to_json(actions::ReminderAction{"Call Bo", "2025-03-07T19:30", "one line"}).dump(),
              R"({"kind":"reminder","title":"Call Bo","due":"2025-03-07T19:30","notes":"one line"})");
    EXPECT_EQ(actions::to_json(actions::EventAction{"Lunch", "2025-03-07", true, 60, std::nullopt}).dump(),
              R"({"kind":"event","title":"Lunch","start":"2025-03-07","allDay":true,"durationMinutes":60,"notes":null})");
}

// Writes three conversations from different sources whose titles carry the names that are resolved
// later. rebuild() runs after all of them are written, so the names exist before any parse.
class ParseAction : public graph_test::Store {
protected:
    void SetUp() override {
        graph_test::Store::SetUp();
        doc("whatsapp://chat/1/w1", "whatsapp", "Chat with Ana \u00b7 May", 100);
        doc("mail://person/bo@example.org/w1", "mail", "Mail with Bo Berg \u00b7 May", 300);
        doc("imessage://chat/4/w1", "imessage", "Chat with Cy \u00b7 May", 200);
        rebuild();
    }
    // The action's JSON, or "null".
    std::string parse(const std::string& reply) {
        // The result can be an error, a reply with no action, or an action. The first two both
        // come out as "null", and an error is also reported as a test failure.
        auto r = actions::parse_action(*conn, reply);
        EXPECT_TRUE(r.ok()) << r.error().display();
        if (!r.ok() || !*r) return "null";
        return actions::to_json(**r).dump();
    }
};

// Event rows show that "kind" is trimmed and lower-cased, and that date and time merge into
// "start", so "7 Mar 2025" with "1 pm" gives 2025-03-07T13:00. With no time, allDay is true. A
// duration outside 5 to 1440 falls back to 60. A numeric string is accepted, and duration_minutes
// works as an alias.
TEST_F(ParseAction, Replies) {
    struct Case {
        const char* name;
        std::string reply;
        std::string want;
    };
    // Reminder rows show that a time without a date gives a null due, that seconds are dropped,
    // that slashes become dashes, and that "n/a" notes become null. Message rows show names found
    // by an exact match, by the first word or by a partial match. A reply cut off mid-string keeps
    // the fields that were complete.
    const Case cases[] = {
        {"all-day event, kind in capitals with spaces", R"({"kind": " Event ", "title": "Dentist", "date": "2025-03-07"})",
         R"({"kind":"event","title":"Dentist","start":"2025-03-07","allDay":true,"durationMinutes":60,"notes":null})"},
        {"timed event in prose", "Sure!\n```json\n{\"kind\":\"event\",\"title\":\"Lunch\",\"date\":\"7 Mar 2025\",\"time\":\"1 pm\",\"durationMinutes\":90,\"notes\":\"Bring the map\"}\n```",
         R"({"kind":"event","title":"Lunch","start":"2025-03-07T13:00","allDay":false,"durationMinutes":90,"notes":"Bring the map"})"},
        {"duration 4", R"({"kind":"event","title":"x","date":"2025-03-07","durationMinutes":4})", R"("durationMinutes":60)"},
        {"duration 1441", R"({"kind":"event","title":"x","date":"2025-03-07","durationMinutes":1441})", R"("durationMinutes":60)"},
        {"duration 5", R"({"kind":"event","title":"x","date":"2025-03-07","durationMinutes":5})", R"("durationMinutes":5)"},
        {"duration 1440", R"({"kind":"event","title":"x","date":"2025-03-07","durationMinutes":"1440"})", R"("durationMinutes":1440)"},
        {"only duration_minutes", R"({"kind":"event","title":"x","date":"2025-03-07","duration_minutes":45})", R"("durationMinutes":45)"},
        {"event without a date", R"({"kind":"event","title":"x","time":"10:00"})", "null"},
        {"event with an empty title", R"({"kind":"event","title":"  ","date":"2025-03-07"})", "null"},
        {"event on an impossible date", R"({"kind":"event","title":"x","date":"2025-02-30"})", "null"},
        {"reminder with a time but no date", R"({"kind":"reminder","title":"Call Bo","time":"18:00"})",
         R"({"kind":"reminder","title":"Call Bo","due":null,"notes":null})"},
        {"reminder with seconds", R"({"kind":"reminder","title":"Call Bo","date":"2025-03-07","time":"19:30:15","notes":"n/a"})",
         R"({"kind":"reminder","title":"Call Bo","due":"2025-03-07T19:30","notes":null})"},
        {"reminder with a date only", R"({"kind":"reminder","title":"Pay rent","date":"2025/03/07"})",
         R"({"kind":"reminder","title":"Pay rent","due":"2025-03-07","notes":null})"},
        {"reminder without a title", R"({"kind":"reminder","date":"2025-03-07"})", "null"},
        {"message to a known person", R"({"kind":"message","person":"Ana","instruction":"say I'm late"})",
         R"({"kind":"message","personKey":"ana","personName":"Ana","instruction":"say I'm late"})"},
        {"message found through the first word", R"({"kind":"message","person":"Cy Dorn"})",
         R"({"kind":"message","personKey":"cy","personName":"Cy","instruction":""})"},
        {"message to a partial name", R"({"kind":"message","person":"berg"})",
         R"({"kind":"message","personKey":"bo berg","personName":"Bo Berg","instruction":""})"},
        {"message to nobody known", R"({"kind":"message","person":"Zed Quill"})", "null"},
        {"message without a person", R"({"kind":"message","instruction":"hi"})", "null"},
        {"message to a name of punctuation", R"({"kind":"message","person":"!!!"})", "null"},
        {"message to an emoji", R"({"kind":"message","person":"\ud83d\ude42"})", "null"},
        {"message whose first word is punctuation", R"({"kind":"message","person":"- ?"})", "null"},
        {"kind none", R"({"kind": "none"})", "null"},
        {"no kind", R"({"title": "x"})", "null"},
        {"not JSON", "I can't help with that.", "null"},
        {"cut off after a closed list", R"({"kind":"reminder","title":"Water the plants","tags":["home"],"notes":"the big)",
         R"({"kind":"reminder","title":"Water the plants","due":null,"notes":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = parse(c.reply);
        // A wanted value that starts with a quote is a fragment looked for inside the output. Any
        // other value must equal the whole output.
        if (c.want.front() == '"') {
            EXPECT_NE(got.find(c.want), std::string::npos) << got;
        } else {
            EXPECT_EQ(got, c.want);
        }
    }
}

}  // namespace
