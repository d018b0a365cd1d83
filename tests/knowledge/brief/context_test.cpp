// Person context and the people an event names, over a real store with a pinned clock.
#include <cctype>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "brief.hpp"
#include "brief/brief_fixture.hpp"
#include "clocks.hpp"
#include "extractor/names.hpp"
#include "support/tz.hpp"

namespace {

using brief_test::Fact;
using brief_test::occurrence;
using brief_test::Store;

// Tests the per-person queries of brief: person_context, name_map, people_in and upcoming_events.
// They run over a fixture store in Berlin with the clock pinned at kNow. The fixture's helpers add
// people with WhatsApp chats and promise facts. person_context and people_in are passed the time
// 30 days before kNow, which matches the 30 shown days set in SetUp.
constexpr std::int64_t kNow = 1781100000;
constexpr std::int64_t kHour = 3600, kDay = 86400;

class Context : public ::testing::Test {
protected:
    void SetUp() override { store.meta("extraction_shown_days", "30"); }

    // A person with one chat conversation and its windows (path suffix, time, content).
    void person(const std::string& key, const std::string& name,
                const std::vector<std::tuple<std::string, std::int64_t, std::string>>& windows = {},
                const std::string& kind = "person") {
        // The key is used as given, so the windows land under "whatsapp/<key>/<id>".
        const std::string prefix = "whatsapp/" + key;
        store.person(key, name, kind, {{prefix, "whatsapp"}});
        for (const auto& [id, ts, content] : windows) {
            store.window(prefix + "/" + id, "whatsapp", "Chat with " + name, ts, content);
        }
    }

    void promise(const std::string& key, const std::string& name, const std::string& direction, const std::string& text,
                 std::int64_t ts, const std::string& status = "open") {
        Fact f;
        // Every promise points at the person's window w1, whether or not that window exists.
        f.path = "whatsapp/" + key + "/w1";
        f.direction = direction;
        f.person_key = key;
        f.person_name = name;
        f.text = text;
        f.ts = ts;
        f.status = status;
        // Every promise gets a due time five days after it was made.
        f.due = ts + 5 * kDay;
        store.fact(f);
    }

    // On error this records a failure and returns an empty PersonContext, so the test carries on
    // to its other checks.
    brief::PersonContext context(const std::string& key, const std::string& name) {
        auto got = brief::person_context(store.c(), key, name, kNow - 30 * kDay);
        EXPECT_TRUE(got) << got.error().display();
        return got ? *got : brief::PersonContext{};
    }

    testing_support::ScopedTz zone{"Europe/Berlin"};
    clocks::FakeClock clock{kNow * 1000};
    clocks::ScopedOverride pinned{clock};
    Store store;
};

TEST_F(Context, OpenLinesAndLastMessage) {
    person("odelia quade", "Odelia Quade",
           {{"w1", kNow - 3 * kDay, "[09:00] Odelia Quade: older words\n[09:05] Me: ok"},
            {"w2", kNow - 2 * kDay, "[10:00] Odelia Quade: see you at 5\n[10:01] Me: great\n[10:02] Me: bye\n"},
            {"w3", kNow - kHour, "[11:00] Me: are we on?\n\n[11:01] Me: hello?"}});
    promise("odelia quade", "Odelia Quade", "me", "send the slides", kNow - 5 * kDay);
    promise("odelia quade", "Odelia Quade", "them", "book the room", kNow - 4 * kDay);
    promise("odelia quade", "Odelia Quade", "me", "call the landlord", kNow - 3 * kDay);
    promise("odelia quade", "Odelia Quade", "them", "bring the keys", kNow - 2 * kDay);
    promise("odelia quade", "Odelia Quade", "me", "pay her back", kNow - kDay, "done");

    const auto got = context("odelia quade", "Odelia Quade");
    EXPECT_EQ(got.key, "odelia quade");
    EXPECT_EQ(got.name, "Odelia Quade");
    // Newest first, labelled with the first name or "You". Only three of the four open promises
    // appear: "send the slides", the oldest, is left out, and so is the done one.
    EXPECT_EQ(got.open, (std::vector<std::string>{"Odelia promised: bring the keys", "You promised: call the landlord",
                                                  "Odelia promised: book the room"}));
    // The newest window holds only the user's lines: the message comes from the one before.
    EXPECT_EQ(got.last_message, "see you at 5");
    // last_ts is the time of the window the message came from, not of the newest window.
    EXPECT_EQ(got.last_ts, kNow - 2 * kDay);
}

TEST_F(Context, LastMessageSkipsMentionsAndOtherLines) {
    person("ines lind", "Ines Lind",
           {{"w1", kNow - 2 * kDay, "[09:00] Ines Lind: from her own chat\n[09:05]Ines: no space\n[09:06] Ines no colon"}});
    // A newer window of someone else's chat that mentions her is not hers to quote.
    person("bram", "Bram", {{"w1", kNow - kHour, "[10:00] Bram: Ines Lind said hello"}});
    // The mention row ties Bram's newer window to her key, yet the expected message still comes
    // from her own chat.
    store.exec("INSERT INTO mentions (path, person_key) VALUES ('whatsapp/bram/w1', 'ines lind')");
    const auto got = context("ines lind", "Ines Lind");
    EXPECT_EQ(got.last_message, "from her own chat");
    EXPECT_EQ(got.last_ts, kNow - 2 * kDay);
    EXPECT_TRUE(got.open.empty());
}

TEST_F(Context, UnknownKeyGivesAnEmptyContext) {
    const auto got = context("nobody", "No Body");
    // An unknown key keeps the given key and name, with no open lines and no message or time.
    EXPECT_EQ(got, (brief::PersonContext{"nobody", "No Body", {}, std::nullopt, std::nullopt}));
}

TEST_F(Context, NamesakesAndGroupsInTheNameMap) {
    // Two people called Sam Lee: the one contacted longest ago wins the name.
    person("sam lee", "Sam Lee", {{"w1", kNow - kHour, "[09:00] Sam Lee: recent"}});
    store.person("sam lee work", "Sam Lee", "person", {{"mail/sam", "mail"}});
    // The mail window is 20 days old, against one hour for the WhatsApp Sam Lee, so the mail
    // contact wins the name.
    store.window("mail/sam/m1", "mail", "Mail with Sam Lee", kNow - 20 * kDay, "From: Sam Lee\nTo: Me\n\nSubject: x\n\nold");
    // Mara Costa is a person and, contacted longer ago, also the name of a group.
    person("mara costa", "Mara Costa", {{"w1", kNow - kHour, "[09:00] Mara Costa: hi"}});
    store.person("group:mara costa", "Mara Costa", "group", {{"whatsapp/maragroup", "whatsapp"}});
    // The group's window is 40 days old, older than the person's, so the group takes the name.
    store.window("whatsapp/maragroup/w1", "whatsapp", "Mara Costa group with Ana", kNow - 40 * kDay, "[09:00] Ana: hi");
    for (const char* n : {"Kira Sato", "Pia Hale", "Rosa Ferro", "Tove Nyberg"}) {
        std::string key = n;
        for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        person(key, n, {{"w1", kNow - 2 * kHour, std::string("[09:00] ") + n + ": hello"}});
    }

    auto map = brief::name_map(store.c());
    ASSERT_TRUE(map) << map.error().display();
    EXPECT_EQ(map->at("Sam Lee").key, "sam lee work");
    EXPECT_EQ(map->at("Mara Costa").key, "group:mara costa");
    EXPECT_EQ(map->at("Mara Costa").kind, "group");

    extractor::Names names;
    // Names is loaded from the store before people_in uses it to spot names in text.
    names.refresh(store.c());
    auto keys = [&](std::string_view text, std::size_t limit) {
        auto got = brief::people_in(store.c(), names, *map, text, limit, kNow - 30 * kDay);
        EXPECT_TRUE(got) << got.error().display();
        std::vector<std::string> out;
        if (got) {
            // A person with no last message is shown with "-".
            for (const auto& p : *got) out.push_back(p.key + " (" + p.last_message.value_or("-") + ")");
        }
        return out;
    };
    // The mail Sam Lee, who won the name, has no last message to show.
    EXPECT_EQ(keys("Lunch with Sam Lee", 4), (std::vector<std::string>{"sam lee work (-)"}));
    // The group's name uses up one of the four places.
    EXPECT_EQ(keys("Mara Costa, Kira Sato, Pia Hale, Rosa Ferro and Tove Nyberg", 4),
              (std::vector<std::string>{"kira sato (hello)", "pia hale (hello)", "rosa ferro (hello)"}));
    // Text that names no known person gives an empty list, not an error.
    EXPECT_TRUE(keys("nobody known", 4).empty());
}

TEST_F(Context, UpcomingEvents) {
    for (const char* n : {"Kira Sato", "Pia Hale", "Rosa Ferro", "Tove Nyberg", "Ugo Varga"}) {
        std::string key = n;
        for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        person(key, n, {{"w1", kNow - 2 * kHour, std::string("[09:00] ") + n + ": hello"}});
    }
    // Limit 6 covers from up to from + 360 seconds, i.e. six minutes: "At the edge" is in, "Too
    // late" at +420 is out, and "Before", a minute early, is out.
    const std::int64_t from = kNow + 600;
    store.calendar({
        occurrence(1, "Work", "Before", from - 60),
        occurrence(1, "Work", "Sync with Kira Sato", from, from + 1800, false, "Pia Hale's office",
                   "Rosa Ferro, Tove Nyberg and Ugo Varga join"),
        occurrence(1, "Work", "At the edge", from + 360),
        occurrence(1, "Work", "Too late", from + 420),
        occurrence(1, "Work", "All day", testing_support::local(2026, 6, 11), std::nullopt, true),
    });
    auto got = brief::upcoming_events(store.c(), from, 6);
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].event.title, "Sync with Kira Sato");
    std::vector<std::string> people;
    for (const auto& p : (*got)[0].people) people.push_back(p.key);
    // At most three, from the title and the notes; the place is not searched.
    EXPECT_EQ(people, (std::vector<std::string>{"kira sato", "rosa ferro", "tove nyberg"}));
    EXPECT_EQ((*got)[1].event.title, "At the edge");
    EXPECT_TRUE((*got)[1].people.empty());

    // A clock far out of range does not overflow.
    auto far = brief::upcoming_events(store.c(), from, std::numeric_limits<std::int64_t>::max());
    ASSERT_TRUE(far) << far.error().display();
    // With an unbounded limit, Too late joins, but Before and the all-day event still do not.
    EXPECT_EQ(far->size(), 3u);

    // An all-day event is never upcoming, even at the start of the window.
    auto midnight = brief::upcoming_events(store.c(), testing_support::local(2026, 6, 11), 6);
    ASSERT_TRUE(midnight) << midnight.error().display();
    EXPECT_TRUE(midnight->empty());
}

}  // namespace
