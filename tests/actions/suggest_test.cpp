/*
 * Tests `actions::sounds_like_action` against a table of phrases. Also checks that
 * `actions::to_json` writes each action kind with "kind" first, fields in a fixed order and absent
 * optionals as null.
 */
#include <gtest/gtest.h>

#include "actions.hpp"

namespace {

TEST(SoundsLikeAction, Phrases) {
    struct Case {
        const char* text;
        bool want;
    };
    // Requests to act, including upper-case and one-word ones, are mixed with requests to read
    // something back; the empty text must give false.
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
        // Each failure is tagged with the phrase that caused it.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(actions::sounds_like_action(c.text), c.want);
    }
}

TEST(ActionJson, KeysInOrderWithNulls) {
    // Comparing dump() text checks key order and nulls, not only content.
    EXPECT_EQ(actions::to_json(actions::MessageAction{"ana", "Ana Li", ""}).dump(),
              R"({"kind":"message","personKey":"ana","personName":"Ana Li","instruction":""})");
    EXPECT_EQ(actions::to_json(actions::ReminderAction{"Call Bo", std::nullopt, std::nullopt}).dump(),
              R"({"kind":"reminder","title":"Call Bo","due":null,"notes":null})");
    EXPECT_EQ(actions::to_json(actions::ReminderAction{"Call Bo", "2025-03-07T19:30", "one line"}).dump(),
              R"({"kind":"reminder","title":"Call Bo","due":"2025-03-07T19:30","notes":"one line"})");
    EXPECT_EQ(actions::to_json(actions::EventAction{"Lunch", "2025-03-07", true, 60, std::nullopt}).dump(),
              R"({"kind":"event","title":"Lunch","start":"2025-03-07","allDay":true,"durationMinutes":60,"notes":null})");
}

}  // namespace
