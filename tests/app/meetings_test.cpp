// Meeting reminders: the notification's title and body, one notification per event over many
// passes, the 10 to 16 minute window, a refusing service, and the markup escaping.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "brief/brief_fixture.hpp"
#include "meetings.hpp"
#include "platform/notify.hpp"
#include "support/tz.hpp"

namespace {

using brief_test::occurrence;

// Fake notifier that records every call and can be set to refuse; the mutex guards the record
// because meetings::spawn calls show from its own thread.
class Recorder final : public notify::Notifier {
public:
    // The call is recorded before the refusal is returned, so a refused notification still counts
    // in shown.
    Status show(const std::string& title, const std::string& body) override {
        std::lock_guard lock(mu);
        shown.emplace_back(title, body);
        if (refuse) return error::Error::other("refused");
        return {};
    }
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> shown;
    bool refuse = false;
};

// Only start, title, place and people are set; every other event field keeps its default.
brief::BriefEvent event(std::int64_t start, std::string title, std::vector<brief::PersonContext> people,
                        std::optional<std::string> place = std::nullopt) {
    brief::BriefEvent e;
    e.event.start = start;
    e.event.title = std::move(title);
    e.event.place = std::move(place);
    e.people = std::move(people);
    return e;
}

brief::PersonContext person(std::string name, std::vector<std::string> open, std::optional<std::string> last = std::nullopt) {
    brief::PersonContext p;
    p.name = std::move(name);
    p.open = std::move(open);
    p.last_message = std::move(last);
    return p;
}

TEST(MeetingNotification, TitleAndBodyLines) {
    testing_support::ScopedTz tz("UTC");
    const std::int64_t nine_oh_five = 1'781'168'700;  // 09:05 UTC
    const std::string long_msg(200, 'a');
    const std::string eighty(80, 'b');
    // 78 bytes of 'c' then "é" (2 bytes): byte 79 falls inside it.
    const std::string split = std::string(78, 'c') + "\u00e9" + "tail";
    struct Case {
        brief::BriefEvent e;
        std::string body;
    };
    // Expected bodies: three open items give two lines; a 200-byte last message is cut to 79 bytes
    // plus an ellipsis, while an 80-byte one stays whole; when byte 79 falls inside "é" the cut
    // moves back to 78; a person with nothing open and no message adds nothing; a place alone
    // gives "at Room 4"; no people gives an empty body.
    const std::vector<Case> cases = {
        {event(nine_oh_five, "Standup", {person("Ana", {"p1", "p2", "p3"}), person("Bo", {}, long_msg)}),
         "p1\np2\nBo last said: " + std::string(79, 'a') + "\u2026"},
        {event(nine_oh_five, "Standup", {person("Bo", {}, eighty)}), "Bo last said: " + eighty},
        {event(nine_oh_five, "Standup", {person("Bo", {}, split)}), "Bo last said: " + std::string(78, 'c') + "\u2026"},
        {event(nine_oh_five, "Standup", {person("Cy", {})}, "Room 4"), "at Room 4"},
        {event(nine_oh_five, "Standup", {}), ""},
    };
    // The title is always the start time as HH:MM in the pinned zone, then " · " and the event
    // title, whatever the body.
    for (const auto& c : cases) {
        auto [title, body] = meetings::notification_for(c.e);
        EXPECT_EQ(title, "09:05 \u00b7 Standup");
        EXPECT_EQ(body, c.body);
    }
}

TEST(MeetingNotification, BodyEscapedOnlyForMarkupServers) {
    const std::string body = "Bo last said: <b>A & B</b>";
    EXPECT_EQ(notify::body_for_server(body, false), body);
    EXPECT_EQ(notify::body_for_server(body, true), "Bo last said: &lt;b&gt;A &amp; B&lt;/b&gt;");
}

// With one pass per minute, an event qualifies while it is 10 to 16 minutes ahead. "Soon" is 9
// minutes ahead, so never. The first "Twelve" is in the window for passes 0 to 2 but is shown
// once. "Edge" is exactly 16 minutes ahead at pass 0. The later "Twelve" (1500 s) enters at pass
// 9, since 1500 - 540 = 960.
TEST(MeetingPasses, OneNotificationPerEventInsideTheWindow) {
    testing_support::ScopedTz tz("UTC");
    brief_test::Store store;
    const std::int64_t now = 1'781'100'000;
    store.calendar({occurrence(1, "Work", "Soon", now + 540), occurrence(1, "Work", "Twelve", now + 720),
                    occurrence(1, "Work", "Edge", now + 960), occurrence(1, "Work", "Twelve", now + 1500)});
    Recorder rec;
    // Keyed by start and title, so the two "Twelve" events count as separate entries.
    std::set<std::pair<std::int64_t, std::string>> notified;
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(meetings::pass(store.c(), now + 60 * i, notified, rec));
    std::vector<std::string> titles;
    for (const auto& [t, b] : rec.shown) titles.push_back(t);
    // "Edge" (16 minutes ahead) in the first pass; "Soon" never; the later "Twelve" at its own start.
    const std::string dot = " \u00b7 ";
    EXPECT_EQ(titles, (std::vector<std::string>{connectors::fmt_time(now + 720, "%H:%M") + dot + "Twelve",
                                                connectors::fmt_time(now + 960, "%H:%M") + dot + "Edge",
                                                connectors::fmt_time(now + 1500, "%H:%M") + dot + "Twelve"}));
}

TEST(MeetingPasses, ARefusingServiceLeavesTheEventNotified) {
    brief_test::Store store;
    const std::int64_t now = 1'781'100'000;
    store.calendar({occurrence(1, "Work", "Review", now + 700)});
    Recorder rec;
    rec.refuse = true;
    std::set<std::pair<std::int64_t, std::string>> notified;
    // A refusal still counts as a successful pass, and the event is recorded in notified, so the
    // next pass does not retry it.
    ASSERT_TRUE(meetings::pass(store.c(), now, notified, rec));
    ASSERT_TRUE(meetings::pass(store.c(), now + 60, notified, rec));
    EXPECT_EQ(rec.shown.size(), 1u);
    EXPECT_EQ(notified.size(), 1u);
}

TEST(MeetingThread, AStoreThatCannotBeOpenedEndsTheThreadQuietly) {
    testing_support::TempDir dir;
    // A directory where the store file should be cannot be opened. spawn still returns a handle,
    // and stop returns without anything being shown.
    std::filesystem::create_directories(dir / "store.db");
    auto rec = std::make_shared<Recorder>();
    auto prep = meetings::spawn(dir / "store.db", rec);
    ASSERT_NE(prep, nullptr);
    prep->stop();
    EXPECT_TRUE(rec->shown.empty());
}

}  // namespace
