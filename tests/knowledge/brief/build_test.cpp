// The daily brief over a real store at a fixed moment: a golden brief covering the edge cases,
// then the cases that need their own store or clock.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <tuple>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brief.hpp"
#include "brief/brief_fixture.hpp"
#include "clocks.hpp"
#include "jsonutil.hpp"
#include "support/tz.hpp"

namespace {

using brief_test::Fact;
using brief_test::occurrence;
using brief_test::Store;
using testing_support::local;
using testing_support::ScopedTz;

// Tests brief::build, which turns a fixture store into the daily brief, with the time zone pinned
// by ScopedTz and the clock by FakeClock through ScopedOverride, so "now" and the local days are
// fixed. The helpers below seed people, chat windows, promises and decisions. GoldenBrief seeds
// one Berlin afternoon full of edge cases and compares the JSON with a checked-in golden file. The
// other tests build small stores of their own for cases that need a different clock or zone, such
// as a cap on read windows, the shown-days setting, and days that lack or repeat a midnight.
constexpr std::int64_t kHour = 3600, kDay = 86400;

// Lowercases byte by byte, e.g. "Dovrin Joren" becomes "dovrin joren"; the cast to unsigned char
// keeps std::tolower defined for bytes above 127.
std::string key_of(const std::string& name) {
    std::string key = name;
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

// A person with one chat conversation of `source` and its windows (id, time, content).
void chat(Store& store, const std::string& name, const std::string& source,
          const std::vector<std::tuple<std::string, std::int64_t, std::string>>& windows, const std::string& kind = "person") {
    // A group's key gets a "group:" prefix, so "Crew" becomes "group:crew" and cannot collide with
    // a person of the same name.
    const std::string key = kind == "group" ? "group:" + key_of(name) : key_of(name);
    // Window paths are this prefix plus the window id, e.g. "whatsapp/dovrin joren/w2", which is
    // how the person row links to its windows.
    const std::string prefix = source + "/" + key;
    store.person(key, name, kind, {{prefix, source}});
    for (const auto& [id, ts, content] : windows) {
        store.window(prefix + "/" + id, source, "Chat with " + name, ts, content);
    }
}

// Without a person the fact carries no person key or name, and its path falls under "unknown"; the
// confidence is always 0.9.
Fact promise(const std::string& text, const std::string& direction, std::optional<std::string> person,
             std::optional<std::int64_t> due, std::int64_t ts, const std::string& status = "open") {
    Fact f;
    f.path = "whatsapp/" + person.value_or("unknown") + "/w1";
    f.direction = direction;
    if (person) {
        f.person_key = key_of(*person);
        f.person_name = person;
    }
    f.text = text;
    f.due = due;
    f.ts = ts;
    f.status = status;
    f.confidence = 0.9;
    return f;
}

// Every decision is filed under Dovrin Joren's first window and has no direction.
Fact decision(const std::string& text, std::int64_t ts, const std::string& status = "open") {
    Fact f;
    f.path = "whatsapp/dovrin joren/w1";
    f.kind = "decision";
    f.direction = std::nullopt;
    f.text = text;
    f.ts = ts;
    f.status = status;
    return f;
}

using testing_support::utc;

// Binary mode keeps line endings byte for byte; if the file cannot be opened, the result is an
// empty string and the golden comparison fails.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test gets a fresh Store, so seeds never leak between tests.
class Build : public ::testing::Test {
protected:
    Store store;
};

// Wednesday 10 June 2026, 15:00 in Berlin.
class GoldenBrief : public Build {
protected:
    void SetUp() override {
        // Thirty shown days, wide enough that only the brief's own limits decide what appears.
        store.meta("extraction_shown_days", "30");
        // People, in the order the name cache lists them.
        chat(store, "Dovrin Joren", "whatsapp",
             {{"w1", now - 2 * kDay, "[09:00] Dovrin Joren: are you coming?"},
              {"w2", now - kHour, "[14:00] Dovrin Joren: lunch tomorrow?\n[14:05] Me: yes, see you"}});
        chat(store, "Ines Lind", "imessage", {{"w1", now - 6 * kDay, "[09:00] Ines Lind: did you get the file?"}});
        chat(store, "Kira Sato", "whatsapp", {{"w1", now - 4 * kDay, "[09:00] Kira Sato: the file is on the drive"}});
        chat(store, "Mara Costa", "whatsapp", {{"w1", now - kDay, "[09:00] Mara Costa: call me?\n\n"}});
        chat(store, "Pia Hale", "whatsapp", {{"w1", now - 2 * kHour, "[13:00] Pia Hale: running late\r\n"}});
        chat(store, "Rosa Ferro", "whatsapp", {{"w1", now - 8 * kDay, "[09:00] Rosa Ferro: anyone?"}});
        chat(store, "Crew", "whatsapp", {{"w1", now - 3 * kHour, "[12:00] Ana: who's in?"}}, "group");
        std::vector<std::tuple<std::string, std::int64_t, std::string>> femi;
        // Eleven weekly windows, from 140 down to 70 days ago: steady contact that then stopped,
        // which the test expects to be the only going-quiet entry.
        for (int d = 140; d >= 70; d -= 7) {
            femi.emplace_back("w" + std::to_string(d), now - d * kDay, "[09:00] Femi Okafor: hi\n[09:05] Me: hello");
        }
        chat(store, "Femi Okafor", "whatsapp", femi);

        // The events are mixed on purpose: some already past today (Planning ended at 14:00, Quick
        // call at 14:59 with no end), one all-day, one later today, one crossing midnight, plus
        // tomorrow, the day after and yesterday.
        store.calendar({
            occurrence(1, "Work", "Planning", local(2026, 6, 10, 10), local(2026, 6, 10, 14)),
            occurrence(1, "Work", "Company holiday", local(2026, 6, 10), std::nullopt, true),
            occurrence(1, "Work", "Quick call", local(2026, 6, 10, 14, 59)),
            occurrence(1, "Work", "Review with Dovrin Joren", local(2026, 6, 10, 16), local(2026, 6, 10, 17)),
            occurrence(2, "Home", "Late show", local(2026, 6, 10, 23), local(2026, 6, 11, 1)),
            occurrence(1, "Work", "Lunch with Pia Hale and Rosa Ferro", local(2026, 6, 11, 12), local(2026, 6, 11, 13),
                       false, "Cafe Lune", "Ines Lind, Kira Sato and Mara Costa come too"),
            occurrence(1, "Work", "Day after", local(2026, 6, 12, 9)),
            occurrence(1, "Work", "Yesterday", local(2026, 6, 9, 18)),
        });

        // 350 open promises of the user without a due time, older than the due ones below.
        for (int i = 0; i < 350; ++i) {
            // All 350 carry the same timestamp, 20 days old, and have no due time, so they only
            // affect the open-promise count.
            store.fact(promise("errand " + std::to_string(i), "me", std::nullopt, std::nullopt, now - 20 * kDay));
        }
        store.fact(promise("send the contract", "me", "Dovrin Joren", local(2026, 6, 9, 10), now - 3 * kDay));
        store.fact(promise("bring the keys", "them", "Pia Hale", local(2026, 6, 10, 18), now - kDay));
        store.fact(promise("book the table", "me", "Pia Hale", local(2026, 6, 11), now - kDay));
        // Due tonight but already done, so it must stay out of the due list.
        store.fact(promise("water the plants", "me", std::nullopt, local(2026, 6, 10, 20), now - kDay, "done"));
        store.fact(decision("move the launch to May", now - 2 * kDay));
        // Four days old, like the dismissed one below; the test expects neither among the
        // decisions.
        store.fact(decision("too old to show", now - 4 * kDay));
        store.fact(decision("dismissed one", now - kDay, "dismissed"));
        store.fact(decision("newest decision", now - kHour));
    }

    // Members are initialised in declaration order: the zone must come before `now`, since local()
    // reads it, and the clock takes milliseconds, hence now * 1000.
    ScopedTz zone{"Europe/Berlin"};
    std::int64_t now = local(2026, 6, 10, 15);
    clocks::FakeClock clock{now * 1000};
    clocks::ScopedOverride pinned{clock};
};

TEST_F(GoldenBrief, MatchesTheGoldenFile) {
    auto got = brief::build(store.c(), now);
    ASSERT_TRUE(got) << got.error().display();
    nlohmann::ordered_json j = *got;
    // The trailing newline makes the dumped text match a golden file that ends in a newline.
    const std::string pretty = jsonutil::dump(j, 2) + "\n";
    const std::string golden_path = std::string(QUILLET_SOURCE_DIR) + "/tests/knowledge/brief/golden_brief.json";
    // With QUILLET_UPDATE_GOLDEN set, the golden file is rewritten before the comparison, so the
    // comparison then passes by construction.
    if (std::getenv("QUILLET_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(golden_path, std::ios::binary) << pretty;
    }
    EXPECT_EQ(pretty, read_file(golden_path));
    // The interface receives it compact, with the same keys in the same order.
    EXPECT_EQ(jsonutil::dump(j), jsonutil::dump(nlohmann::ordered_json::parse(read_file(golden_path))));

    // Spelled out, the edge cases the golden file holds.
    std::vector<std::string> today, tomorrow;
    for (const auto& e : got->today) today.push_back(e.event.title);
    for (const auto& e : got->tomorrow) tomorrow.push_back(e.event.title);
    // Planning and Quick call are past and drop out; Late show stays in today although it ends
    // tomorrow; Yesterday and Day after fall outside both days.
    EXPECT_EQ(today, (std::vector<std::string>{"Company holiday", "Review with Dovrin Joren", "Late show"}));
    EXPECT_EQ(tomorrow, (std::vector<std::string>{"Lunch with Pia Hale and Rosa Ferro"}));
    std::vector<std::string> lunch_people;
    for (const auto& p : got->tomorrow[0].people) lunch_people.push_back(p.name);
    // Four people, listed in the order the chats were added rather than the order of the text;
    // Rosa Ferro, named in the title, is not among them.
    EXPECT_EQ(lunch_people, (std::vector<std::string>{"Ines Lind", "Kira Sato", "Mara Costa", "Pia Hale"}));
    ASSERT_EQ(got->due.size(), 2u);
    EXPECT_EQ(got->due[0].text, "send the contract");
    EXPECT_EQ(got->due[1].text, "bring the keys");
    // 300, though 352 open promises of the user were seeded.
    EXPECT_EQ(got->open_promises, 300);
    ASSERT_EQ(got->waiting_on_you.size(), 2u);
    EXPECT_EQ(got->waiting_on_you[0].key, "ines lind");
    // Ines Lind's last line ends in a question mark, and she leads the list.
    EXPECT_TRUE(got->waiting_on_you[0].question);
    EXPECT_EQ(got->waiting_on_you[1].key, "pia hale");
    // The text is Pia Hale's line without its "[13:00] Pia Hale: " prefix and its "\r\n".
    EXPECT_EQ(got->waiting_on_you[1].text, "running late");
    ASSERT_EQ(got->decisions.size(), 2u);
    EXPECT_EQ(got->decisions[0].text, "newest decision");
    ASSERT_EQ(got->going_quiet.size(), 1u);
    EXPECT_EQ(got->going_quiet[0].key, "femi okafor");

    // Built afresh on every call: the same data gives the same brief.
    auto again = brief::build(store.c(), now);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *got);
}

TEST_F(GoldenBrief, StoreErrorPartwayGivesNoBrief) {
    // The calendar and the promises read well; the waiting-on-you rows then meet a bad time.
    store.exec("UPDATE documents SET mtime = 'later' WHERE path = 'whatsapp/pia hale/w1'");
    auto got = brief::build(store.c(), now);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(error::Kind::Db)) << got.error().display();
}

TEST_F(Build, WaitingOnYouReadsTwelveAndShowsEight) {
    ScopedTz zone("UTC");
    const std::int64_t now = 1781100000;
    clocks::FakeClock clock(now * 1000);
    clocks::ScopedOverride pinned(clock);
    // P01..P13, each window i hours old; odd i is on WhatsApp and even i on iMessage, and
    // questions are at 3, 7, 11 and 13.
    for (int i = 1; i <= 13; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "P%02d", i);
        const bool question = i == 3 || i == 7 || i == 11 || i == 13;
        chat(store, name, i % 2 ? "whatsapp" : "imessage",
             {{"w", now - i * kHour, std::string("[09:00] ") + name + (question ? ": free later?" : ": done")}});
    }
    auto got = brief::build(store.c(), now);
    ASSERT_TRUE(got) << got.error().display();
    std::vector<std::string> keys;
    for (const auto& u : got->waiting_on_you) keys.push_back(u.key);
    // The thirteenth, oldest window is never read, though it holds a question.
    EXPECT_EQ(keys, (std::vector<std::string>{"p03", "p07", "p11", "p01", "p02", "p04", "p05", "p06"}));
    // p07 is odd-numbered, so its source is whatsapp.
    EXPECT_EQ(got->waiting_on_you[1].source, "whatsapp");
    EXPECT_EQ(got->waiting_on_you[3].ts, now - kHour);
}

TEST_F(Build, DecisionsAndDueUnderTheViewWindow) {
    ScopedTz zone("UTC");
    const std::int64_t now = 1781100000;
    clocks::FakeClock clock(now * 1000);
    clocks::ScopedOverride pinned(clock);
    // The decision is 47 hours old, and the promise was due a day ago.
    store.fact(decision("two days ago", now - 2 * kDay + kHour));
    store.fact(promise("overdue", "me", std::nullopt, now - kDay, now - kHour));
    struct Case {
        const char* shown_days;
        std::size_t decisions;
        std::size_t due;
        std::int64_t open;
    };
    // With 2 shown days, both show; with 1, the 47-hour decision falls out but the overdue promise
    // stays; with 0, nothing shows and the open count is 0.
    const Case cases[] = {{"2", 1, 1, 1}, {"1", 0, 1, 1}, {"0", 0, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown_days);
        store.meta("extraction_shown_days", c.shown_days);
        auto got = brief::build(store.c(), now);
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(got->decisions.size(), c.decisions);
        EXPECT_EQ(got->due.size(), c.due);
        EXPECT_EQ(got->open_promises, c.open);
    }
}

// A zone whose clocks jump from 00:00 to 01:00 on 8 March 2026 and fall back from 01:00 to
// 00:00 on 1 November 2026.
class MidnightZone : public Build {
protected:
    std::vector<std::string> titles(const std::vector<brief::BriefEvent>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.event.title);
        return out;
    }
    // In POSIX TZ form: standard time 5 hours behind UTC, with daylight time from the second
    // Sunday of March at 00:00 to the first Sunday of November at 01:00.
    ScopedTz zone{"XST5XDT,M3.2.0/0,M11.1.0/1"};
};

TEST_F(MidnightZone, DayWithoutMidnight) {
    // 23:00 on 8 March (03:00 UTC on the 9th). The day began at 01:00 (05:00 UTC), and tomorrow
    // begins a fixed 24 hours later, at 01:00 on the 9th.
    const std::int64_t now = utc(2026, 3, 9, 3);
    clocks::FakeClock clock(now * 1000);
    clocks::ScopedOverride pinned(clock);
    store.calendar({
        occurrence(1, "Work", "Gap day", utc(2026, 3, 8, 5), std::nullopt, true),
        occurrence(1, "Work", "Morning", utc(2026, 3, 8, 13)),
        occurrence(1, "Work", "Late evening", utc(2026, 3, 9, 3, 30), utc(2026, 3, 9, 4, 30)),
        // 00:00 and 00:30 on the 9th come before tomorrow's 24 hours begin.
        occurrence(1, "Work", "Monday", utc(2026, 3, 9, 4), std::nullopt, true),
        occurrence(1, "Work", "Just past midnight", utc(2026, 3, 9, 4, 30)),
        occurrence(1, "Work", "Breakfast", utc(2026, 3, 9, 13)),
    });
    auto got = brief::build(store.c(), now);
    ASSERT_TRUE(got) << got.error().display();
    // Morning, at 09:00 local with no end, is already past at 23:00 and is dropped; the all-day
    // Gap day stays.
    EXPECT_EQ(titles(got->today),
              (std::vector<std::string>{"Gap day", "Late evening", "Monday", "Just past midnight"}));
    EXPECT_EQ(titles(got->tomorrow), (std::vector<std::string>{"Breakfast"}));
}

TEST_F(MidnightZone, DayWithMidnightTwice) {
    // 22:00 on 1 November (03:00 UTC on the 2nd). The day began at the first midnight (04:00
    // UTC) and lasts 25 hours; tomorrow begins 24 hours later, at 23:00 on the 1st.
    const std::int64_t now = utc(2026, 11, 2, 3);
    clocks::FakeClock clock(now * 1000);
    clocks::ScopedOverride pinned(clock);
    store.calendar({
        occurrence(1, "Work", "Back to standard time", utc(2026, 11, 1, 4), std::nullopt, true),
        occurrence(1, "Work", "Early", utc(2026, 11, 1, 4, 30)),
        occurrence(1, "Work", "Evening", utc(2026, 11, 2, 3, 30), utc(2026, 11, 2, 4, 30)),
        occurrence(1, "Work", "Night", utc(2026, 11, 2, 4, 30)),
        occurrence(1, "Work", "Monday", utc(2026, 11, 2, 5), std::nullopt, true),
    });
    auto got = brief::build(store.c(), now);
    ASSERT_TRUE(got) << got.error().display();
    // Early, at 00:30 local on the 1st, is past. Night starts at 23:30 on the 1st, and Monday's
    // all-day event starts on the 2nd; both fall in tomorrow's 24 hours, which began at 23:00.
    EXPECT_EQ(titles(got->today), (std::vector<std::string>{"Back to standard time", "Evening"}));
    EXPECT_EQ(titles(got->tomorrow), (std::vector<std::string>{"Night", "Monday"}));
}

}  // namespace
