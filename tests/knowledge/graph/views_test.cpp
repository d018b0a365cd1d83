// The people, person, promise and quality views over one fixture store: people and a group on
// two sources, calendar weeks, facts of every status and direction, the view-window keys and a
// stored self-test score.
#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clocks.hpp"
#include "graph/graph_fixture.hpp"
#include "graph/views.hpp"
#include "support/tz.hpp"

namespace {

using graph_test::RawDb;
using graph_test::Row;
using Strings = std::vector<std::string>;

// The fixed current time in seconds; the fake clock is set from it and every fixture time is an
// offset from it.
constexpr std::int64_t now = 1'800'000'000;
constexpr std::int64_t day = 86'400;

// Fixture store for the view tests: six conversations whose newest windows fall on distinct days,
// four calendar weeks of which three lie ahead, one person with no documents, and meta giving 30
// extraction days and 7 shown days.
class Views : public graph_test::Store {
protected:
    void SetUp() override {
        Store::SetUp();
        // The clock takes milliseconds, hence the factor; views that read the clock then see the
        // same now as the tests.
        clock.set_now_ms(now * 1000);
        // Ana on WhatsApp and Messages; a family group she speaks in; Bo by mail; Al (a name of
        // two letters) and a group named "Book club".
        doc("whatsapp/ana/w1", "whatsapp", "WhatsApp chat with Ana Ruiz \u00b7 2027-01-14", now - 3 * day,
            "[10:00] Ana Ruiz: lunch?\n[10:01] Me: sure");
        // Her newest window, two days old, so it sets her last contact; her WhatsApp window is a
        // day older.
        doc("imessage/ana/w1", "imessage", "Messages chat with Ana Ruiz \u00b7 2027-01-15", now - 2 * day, "[09:00] Ana Ruiz: hi");
        // The newest window of all, one day old, which puts this group first in the people list;
        // its line spoken under her name makes it one of her groups.
        doc("whatsapp/fam/w1", "whatsapp", "WhatsApp group with Family \u00b7 2027-01-15", now - 1 * day,
            "[11:00] Ana Ruiz: dinner at 8\n[11:05] Bo Lind: ok");
        doc("whatsapp/book/w1", "whatsapp", "WhatsApp group with Book club \u00b7 2027-01-10", now - 9 * day,
            "[11:00] Cy: chapter 3");
        doc("mail/bo/m1", "mail", "Email with Bo Lind \u00b7 2027-01-16 10:00 \u00b7 Deck", now - 5 * day,
            "From: Bo Lind\nSubject: Deck\n\nAna Ruiz asked for it");
        // Its person's first name has only two letters, which the calendar lookup does not search
        // for.
        doc("mail/al/m1", "mail", "Email with Al Vo \u00b7 2027-01-16 10:00 \u00b7 Hi", now - 6 * day, "From: Al Vo\n\nhi");
        // Calendar weeks: a week's time is its last event's start.
        doc("calendar/work/2027-w03", "calendar", "Calendar week", now + 2 * day + 2 * 3600,
            "Sun 17 Jan 2027 10:00\u201311:00 \u00b7 Lunch with ANA Ruiz");
        // A week ahead whose only event names no one from the fixture.
        doc("calendar/work/2027-w04", "calendar", "Calendar week", now + 9 * day + 3600, "Sun 24 Jan 2027 09:00 \u00b7 Standup");
        // A week already past, so its event naming her never shows as upcoming.
        doc("calendar/work/2027-w01", "calendar", "Calendar week", now - 9 * day + 2 * 3600,
            "Wed 6 Jan 2027 10:00 \u00b7 Coffee with Ana");
        // The only week naming the book club, found through the group's first word; the two-letter
        // name it also holds is not searched for.
        doc("calendar/home/2027-w05", "calendar", "Calendar week", now + 16 * day + 10 * 3600,
            "Sun 31 Jan 2027 18:00 \u00b7 Al birthday; book club");
        // People come from document titles; the person written by hand below is added after this
        // rebuild so the rebuild does not wipe it.
        rebuild();
        // A person whose conversations hold no stored document.
        RawDb raw(file());
        // A conversation with no stored document: no last contact, listed last.
        raw.exec("INSERT INTO persons (key, name, kind) VALUES ('zed', 'Zed', 'person')");
        raw.exec("INSERT INTO person_conversations (person_key, prefix, source) VALUES ('zed', 'mail/zed', 'mail')");
        // The open-promise counts read these two windows, and the extraction_stopped flag chooses
        // between them.
        ASSERT_TRUE(db::set_meta(*conn, "extraction_days", "30"));
        ASSERT_TRUE(db::set_meta(*conn, "extraction_shown_days", "7"));
    }

    // On a store error the expectation fails and an empty list comes back, so callers' own checks
    // then fail instead of reading a missing value.
    std::vector<graph::PersonSummary> list(const std::string& query, std::int64_t limit = 500) {
        auto got = graph::people(*conn, query, limit);
        EXPECT_TRUE(got) << got.error().display();
        return got ? *got : std::vector<graph::PersonSummary>{};
    }
    Strings keys(const std::string& query, std::int64_t limit = 500) {
        Strings out;
        for (const auto& p : list(query, limit)) out.push_back(p.key);
        return out;
    }
    // Returns -1 for a key not in the list, so a missing entry is told apart from one with no open
    // promises.
    std::int64_t open_of(const std::string& key) {
        for (const auto& p : list("")) {
            if (p.key == key) return p.open_promises;
        }
        return -1;
    }
    // since defaults to the start of a 7-day view window; an error or a missing page fails the
    // test and yields a default-built detail.
    graph::PersonDetail page(const std::string& key, std::int64_t since = now - 7 * day) {
        auto got = graph::person_detail(*conn, key, now, since);
        EXPECT_TRUE(got) << got.error().display();
        EXPECT_TRUE(got && *got) << key;
        return got && *got ? **got : graph::PersonDetail{};
    }
    Strings texts(const std::vector<graph::Fact>& facts) {
        Strings out;
        for (const auto& f : facts) out.push_back(f.text);
        return out;
    }
    // Texts of the listed promises in the order the view returns them.
    Strings listed(const std::optional<std::string>& direction, bool include_done, std::int64_t since = now - 7 * day) {
        auto got = graph::promises(*conn, direction, include_done, since);
        EXPECT_TRUE(got) << got.error().display();
        return got ? texts(*got) : Strings{};
    }
    // Six user dismissals at confidence 0.5 on a path with no document; these verdicts raise the
    // confidence floor, after which open promises at 0.7 or 0.79 are hidden while ones without a
    // confidence stay.
    void floor_high() {
        for (int i = 0; i < 6; ++i) fact({.path = "x/old/1", .status = "dismissed", .confidence = 0.5, .resolved_by = "user"});
    }

    // The calendar lines are read in local time; `now` is Fri 15 Jan 2027 08:00 here.
    testing_support::ScopedTz tz{"UTC"};
    // Declared before the override so it is built before being installed; the override lasts as
    // long as the fixture.
    clocks::FakeClock clock;
    clocks::ScopedOverride use{clock};
};

// Recency order: the group one day old, her two days, the mail people five and six days, the book
// club nine, and Zed last; her calendar week ahead does not change her last contact.
TEST_F(Views, PeopleListMatchesKeysAnywhereMostRecentFirst) {
    const auto all = list("");
    Strings names;
    for (const auto& p : all) names.push_back(p.name);
    EXPECT_EQ(names, (Strings{"Family", "Ana Ruiz", "Bo Lind", "Al Vo", "Book club", "Zed"}));
    const auto& ana = all[1];
    EXPECT_EQ(ana.key, "ana ruiz");
    EXPECT_EQ(ana.kind, "person");
    auto sources = ana.sources;
    std::sort(sources.begin(), sources.end());
    EXPECT_EQ(sources, (Strings{"imessage", "whatsapp"}));
    EXPECT_EQ(ana.last_contact, now - 2 * day);
    EXPECT_EQ(all[0].key, "group:family");
    EXPECT_FALSE(all.back().last_contact);  // no stored document: listed last, null

    // The query matches anywhere in the key, the group: prefix included, so both groups match "o";
    // the order stays by recency.
    EXPECT_EQ(keys("o"), (Strings{"group:family", "bo lind", "al vo", "group:book club"}));
    EXPECT_EQ(keys("  B\u00d6OK-Club!"), Strings{});  // ö is kept, so nothing matches
    // Case, the doubled space and the trailing ! do not stop the match with the group's key.
    EXPECT_EQ(keys("BOOK  club!"), Strings{"group:book club"});
    EXPECT_EQ(keys("book-club"), Strings{});  // "bookclub"
    EXPECT_EQ(keys("group"), (Strings{"group:family", "group:book club"}));
    // The limit keeps the first entries of the recency order.
    EXPECT_EQ(keys("", 2), (Strings{"group:family", "ana ruiz"}));
    EXPECT_EQ(keys("nobody"), Strings{});

    // Field names and order of the JSON form; a person without documents still lists its
    // conversation's source, and its last contact is null.
    nlohmann::ordered_json j = all.back();
    EXPECT_EQ(j.dump(), R"({"key":"zed","name":"Zed","kind":"person","sources":["mail"],"lastContact":null,"openPromises":0})");
}

// Of these five facts, the 3-day-old open one and the low-confidence one fall in a 7-day window;
// the 20-day-old one needs the 30-day window, and done and decision facts never count.
TEST_F(Views, OpenPromiseCountsFollowTheViewWindow) {
    fact({.path = "whatsapp/ana/w1", .person_key = "ana ruiz", .ts = now - 3 * day});
    fact({.path = "whatsapp/ana/w1", .person_key = "ana ruiz", .ts = now - 20 * day});
    fact({.path = "whatsapp/ana/w1", .person_key = "ana ruiz", .ts = now - 1 * day, .status = "done"});
    fact({.path = "whatsapp/ana/w1", .kind = "decision", .person_key = "ana ruiz", .ts = now - 1 * day});
    // The confidence floor does not apply to the count.
    fact({.path = "whatsapp/ana/w1", .person_key = "ana ruiz", .ts = now - 1 * day, .confidence = 0.1});
    // Raises the floor so the count can be shown not to use it.
    floor_high();

    EXPECT_EQ(open_of("ana ruiz"), 2);  // shown days 7
    ASSERT_TRUE(db::set_meta(*conn, "extraction_shown_days", "0"));
    EXPECT_EQ(open_of("ana ruiz"), 0);  // before the first pass nothing counts
    // Once stopped, the window is the 30 extraction days, which reaches the 20-day-old fact as
    // well.
    ASSERT_TRUE(db::set_meta(*conn, "extraction_stopped", "1"));
    EXPECT_EQ(open_of("ana ruiz"), 3);  // stopped: the extraction days (30)
    // The largest int64 day count: its length in seconds would overflow, yet the window covers
    // every fact.
    ASSERT_TRUE(db::set_meta(*conn, "extraction_days", "9223372036854775807"));
    EXPECT_EQ(open_of("ana ruiz"), 3);  // an absurd day count saturates to everything
    // The smallest int64 day count leaves an empty window, so nothing counts.
    ASSERT_TRUE(db::set_meta(*conn, "extraction_days", "-9223372036854775808"));
    EXPECT_EQ(open_of("ana ruiz"), 0);
}

TEST_F(Views, PersonPageGathersEverything) {
    // Ana's own windows, a window that mentions her, and one of hers that also mentions her.
    RawDb(file()).exec("INSERT INTO mentions (path, person_key) VALUES ('mail/bo/m1', 'ana ruiz'), "
                       "('whatsapp/ana/w1', 'ana ruiz'), ('gone/doc/1', 'ana ruiz')");
    // The page starts seven days back: open promises younger than that show, the eight-day-old
    // open one does not, dismissed ones never do, and done ones show at any age, all newest first.
    const auto open_recent = fact({.path = "whatsapp/ana/w1", .direction = "them", .person_key = "ana ruiz",
                                   .text = "bring cake", .ts = now - 2 * day, .confidence = 0.9});
    fact({.path = "whatsapp/ana/w1", .person_key = "ana ruiz", .text = "open but old", .ts = now - 8 * day});
    fact({.path = "whatsapp/ana/w1", .person_key = "ana ruiz", .text = "done long ago", .ts = now - 300 * day, .status = "done"});
    fact({.path = "whatsapp/ana/w1", .person_key = "ana ruiz", .text = "never shown", .ts = now - day, .status = "dismissed"});
    fact({.path = "whatsapp/ana/w1", .person_key = "ana ruiz", .text = "unsure", .ts = now - day, .confidence = 0.7});
    fact({.path = "whatsapp/ana/w1", .kind = "decision", .direction = std::nullopt, .person_key = "ana ruiz",
          .text = "dinner at 8", .ts = now - day});
    // Outside the period the reliability counts use, unlike the 300-day-old done one, though both
    // are listed among the promises.
    fact({.path = "whatsapp/ana/w1", .person_key = "ana ruiz", .text = "before the year", .ts = now - 400 * day,
          .status = "done"});

    auto p = page("ana ruiz");
    EXPECT_EQ(p.person.name, "Ana Ruiz");
    auto conversations = p.conversations;
    std::sort(conversations.begin(), conversations.end());
    // Only her own conversations, as prefix and source pairs; the mail window that mentions her is
    // not one of them.
    EXPECT_EQ(conversations, (std::vector<std::pair<std::string, std::string>>{{"imessage/ana", "imessage"},
                                                                               {"whatsapp/ana", "whatsapp"}}));
    Strings timeline;
    for (const auto& t : p.timeline) timeline.push_back(t.path + (t.mention ? " (mention)" : ""));
    // Newest first across her windows and mentions; her own window that is also mentioned appears
    // once, unmarked, and the mention of a path with no document is dropped.
    EXPECT_EQ(timeline, (Strings{"imessage/ana/w1", "whatsapp/ana/w1", "mail/bo/m1 (mention)"}));
    EXPECT_EQ(texts(p.promises), (Strings{"unsure", "bring cake", "done long ago", "before the year"}));
    EXPECT_EQ(texts(p.decisions), Strings{"dinner at 8"});
    // The page carries the id that fact() returned for that row.
    EXPECT_EQ(p.promises[1].id, open_recent);

    // Upcoming weeks from now on that name her first word, in any case; soonest first.
    Strings upcoming;
    for (const auto& t : p.upcoming) upcoming.push_back(t.path + (t.mention ? " (mention)" : ""));
    EXPECT_EQ(upcoming, Strings{"calendar/work/2027-w03 (mention)"});
    // Family is listed because a line in it is spoken under her name; the book club is not.
    EXPECT_EQ(p.groups, Strings{"Family"});
    // She kept 1 of 3 of her own promises in the period, the dismissed one and the 400-day-old one
    // not counted, and 0 of the 1 owed to her was kept.
    EXPECT_EQ(p.reliability, (graph::Reliability{1, 3, 0, 1}));

    // With the floor at 0.8 the unsure open promise is hidden; closed facts are not.
    floor_high();
    EXPECT_EQ(texts(page("ana ruiz").promises), (Strings{"bring cake", "done long ago", "before the year"}));

    nlohmann::ordered_json j = p;
    Strings keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    // Top-level keys in the order the detail declares them.
    EXPECT_EQ(keys, (Strings{"person", "conversations", "timeline", "promises", "decisions", "upcoming", "groups", "reliability"}));
    EXPECT_EQ(j["reliability"].dump(), R"({"youKept":1,"youTotal":3,"theyKept":0,"theyTotal":1})");
    // Each conversation pair is written as a two-element array, not an object.
    EXPECT_TRUE(j["conversations"][0].is_array());
    // A timeline entry holds the window's chunk heading and content and the document time; mention
    // is true for a window that is not her own.
    EXPECT_EQ(j["timeline"][2].dump(),
              R"({"path":"mail/bo/m1","source":"mail","heading":"Email with Bo Lind · 2027-01-16 10:00 · Deck",)"
              R"("content":"From: Bo Lind\nSubject: Deck\n\nAna Ruiz asked for it","ts":)" +
                  std::to_string(now - 5 * day) + R"(,"mention":true})");
}

// For every list entry, group and document-less person included, the page's summary equals the
// list entry once sources are sorted; the two facts make the open counts non-zero for her and the
// family group.
TEST_F(Views, APageShowsTheEntryAsTheListDoes) {
    fact({.path = "whatsapp/ana/w1", .person_key = "ana ruiz", .ts = now - 3 * day});
    fact({.path = "whatsapp/fam/w1", .person_key = "group:family", .ts = now - 3 * day});
    const auto all = list("");
    ASSERT_EQ(all.size(), 6u);
    for (const auto& entry : all) {
        SCOPED_TRACE(entry.key);
        auto p = page(entry.key);
        std::sort(p.person.sources.begin(), p.person.sources.end());
        auto expected = entry;
        std::sort(expected.sources.begin(), expected.sources.end());
        EXPECT_EQ(p.person, expected);
    }
}

TEST_F(Views, GroupPagesShortNamesAndMissingPeople) {
    // A group page lists no groups of its own.
    auto g = page("group:book club");
    EXPECT_EQ(g.person.kind, "group");
    EXPECT_TRUE(g.groups.empty());
    Strings upcoming;
    for (const auto& t : g.upcoming) upcoming.push_back(t.path);
    EXPECT_EQ(upcoming, Strings{"calendar/home/2027-w05"});  // looked up by "book"

    EXPECT_TRUE(page("al vo").upcoming.empty());  // "al" is too short to look for

    // Pages are looked up by exact stored key: an unknown key, a display name and a key's first
    // word each give a successful empty result.
    for (const char* key : {"nobody", "Ana Ruiz", "ana"}) {
        auto none = graph::person_detail(*conn, key, now, now);
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none) << key;
    }
}

// A week still ahead holds events already past, and names a person in some of its events only:
// each event that names her and is still to come is listed at its own start, soonest first.
TEST_F(Views, ComingUpListsEachEventStillAheadThatNamesThePerson) {
    // Local times built from January day numbers; days past its end are used for February events,
    // so at(39, 12) stands for the Monday line.
    const auto at = [](int d, int h, int m = 0) { return testing_support::local(2027, 1, d, h, m); };
    // The week's time is its last event's start; of its lines only the all-day event today, listed
    // at midnight, and the Saturday run both lie ahead and name her.
    doc("calendar/work/2027-w02", "calendar", "Calendar: Work \u00b7 week of 11 Jan 2027", at(17, 15),
        "Thu 14 Jan 2027 15:00\u201316:00 \u00b7 Review with Ana\n"       // yesterday
        "Fri 15 Jan 2027 07:30\u201308:30 \u00b7 Breakfast with Ana\n"    // begun before now
        "Fri 15 Jan 2027 (all day) \u00b7 Ana's birthday\n"                // today, all day
        "Fri 15 Jan 2027 14:00\u201315:00 \u00b7 Call Bo\n"               // not hers
        "Sat 16 Jan 2027 09:00 \u00b7 Run with ana \u00b7 at the park\r\n"
        "no event line naming Ana\n"
        "Sun 17 Jan 2027 15:00 \u00b7 Demo");
    doc("calendar/home/2027-w02", "calendar", "Calendar: Home \u00b7 week of 11 Jan 2027", at(16, 9),
        "Sat 16 Jan 2027 09:00 \u00b7 Run with ana \u00b7 at the park");  // the same event, kept twice
    // Both events of this week are listed, each at its own start rather than at the week's time.
    doc("calendar/home/2027-w06", "calendar", "Calendar: Home \u00b7 week of 8 Feb 2027", at(40, 12),
        "Mon 8 Feb 2027 12:00 \u00b7 Lunch with Ana\nTue 9 Feb 2027 12:00 \u00b7 Lunch with Ana again");
    rebuild();

    const auto p = page("ana ruiz");
    struct Shown {
        std::string content;
        std::int64_t ts;
        std::string path;
        bool operator==(const Shown&) const = default;
    };
    std::vector<Shown> shown;
    for (const auto& t : p.upcoming) {
        // Every upcoming item is marked as a mention.
        EXPECT_TRUE(t.mention);
        shown.push_back({t.content, t.ts, t.path});
    }
    const std::vector<Shown> expected = {
        {"Fri 15 Jan 2027 (all day) \u00b7 Ana's birthday", at(15, 0), "calendar/work/2027-w02"},
        // The copy in the week read first (the sooner week) stands for both.
        {"Sat 16 Jan 2027 09:00 \u00b7 Run with ana \u00b7 at the park", at(16, 9), "calendar/home/2027-w02"},
        {"Sun 17 Jan 2027 10:00\u201311:00 \u00b7 Lunch with ANA Ruiz", at(17, 10), "calendar/work/2027-w03"},
        {"Mon 8 Feb 2027 12:00 \u00b7 Lunch with Ana", at(39, 12), "calendar/home/2027-w06"},
        {"Tue 9 Feb 2027 12:00 \u00b7 Lunch with Ana again", at(40, 12), "calendar/home/2027-w06"},
    };
    ASSERT_EQ(shown.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].content);
        EXPECT_EQ(shown[i], expected[i]);
    }

    // At most five, the soonest: one more event ahead of them all pushes the last out.
    doc("calendar/home/2027-w03", "calendar", "Calendar: Home", at(15, 20), "Fri 15 Jan 2027 20:00 \u00b7 Ana's party");
    const auto more = page("ana ruiz");
    ASSERT_EQ(more.upcoming.size(), 5u);
    EXPECT_EQ(more.upcoming[1].content, "Fri 15 Jan 2027 20:00 \u00b7 Ana's party");
    EXPECT_EQ(more.upcoming.back().content, "Mon 8 Feb 2027 12:00 \u00b7 Lunch with Ana");
}

// Ninety extra windows over three conversations, a new mail one among them, at now - 100 days plus
// w*3 + c, which covers each offset from 0 to 89 exactly once.
TEST_F(Views, TimelineKeepsTheNewestFortyAcrossConversations) {
    for (int c = 0; c < 3; ++c) {
        for (int w = 0; w < 30; ++w) {
            const std::string prefix = c == 0 ? "whatsapp/ana" : c == 1 ? "imessage/ana" : "mail/ana";
            // The source is the prefix's first segment for the two chat prefixes and mail for the
            // third.
            doc(prefix + "/t" + std::to_string(w), c == 2 ? "mail" : prefix.substr(0, prefix.find('/')),
                "Chat with Ana Ruiz", now - 100 * day + w * 3 + c);
        }
    }
    // Rebuild so the new mail/ana conversation is linked to her key.
    rebuild();
    const auto p = page("ana ruiz");
    // Her two fixture windows plus the 38 newest generated ones, offsets 89 down to 52.
    ASSERT_EQ(p.timeline.size(), 40u);
    // The two first windows of the fixture are the newest; then the generated ones, newest first.
    EXPECT_EQ(p.timeline[0].path, "imessage/ana/w1");
    EXPECT_EQ(p.timeline[1].path, "whatsapp/ana/w1");
    for (std::size_t i = 2; i < p.timeline.size(); ++i) {
        EXPECT_GT(p.timeline[i - 1].ts, p.timeline[i].ts);
        // No mentions are written in this test, so none is marked.
        EXPECT_FALSE(p.timeline[i].mention);
    }
    EXPECT_EQ(p.timeline.back().ts, now - 100 * day + 17 * 3 + 1);  // 38 of 90: down to w = 17, c = 1
}

TEST_F(Views, NamesWithLikeWildcardsAreMatchedLiterally) {
    // A person called "50%_Off X" speaks in one group only; another group has lines that the
    // unescaped pattern would take for theirs.
    doc("mail/deal/m1", "mail", "Email with 50%_Off X \u00b7 2027-01-16 10:00 \u00b7 Deal", now - day, "deal");
    // The real group: a line spoken exactly under the name.
    doc("whatsapp/g1/w1", "whatsapp", "WhatsApp group with Real \u00b7 2027-01-10", now - 4 * day, "[10:00] 50%_Off X: hi");
    // Read as a LIKE pattern the name would match here, % taking " cents" and _ the following
    // space.
    doc("whatsapp/g2/w1", "whatsapp", "WhatsApp group with Decoy \u00b7 2027-01-10", now - 4 * day, "[10:00] 50 cents Off X: hi");
    // Here an unescaped % would take the literal % and _ the a.
    doc("whatsapp/g3/w1", "whatsapp", "WhatsApp group with Decoy two \u00b7 2027-01-10", now - 4 * day, "[10:00] 50%aOff X: hi");
    // An unescaped pattern from the first word would match, _ taking the x.
    doc("calendar/work/2027-w06", "calendar", "Calendar week", now + 3 * day, "Mon 18 Jan 2027 (all day) \u00b7 Sale 50%xoff");
    // Matches the first word literally, in another case.
    doc("calendar/work/2027-w07", "calendar", "Calendar week", now + 4 * day,
        "Tue 19 Jan 2027 (all day) \u00b7 Sale 50%_OFF today");
    rebuild();
    // The key is computed with graph::person_key rather than written out.
    const auto p = page(graph::person_key("50%_Off X"));
    EXPECT_EQ(p.person.name, "50%_Off X");
    EXPECT_EQ(p.groups, Strings{"Real"});
    Strings upcoming;
    for (const auto& t : p.upcoming) upcoming.push_back(t.path);
    EXPECT_EQ(upcoming, Strings{"calendar/work/2027-w07"});
}

// Each added person has one document at now - i, newer than every fixture window; a page is only
// found among the first 10,000 recency-ordered entries, so Zed, without documents, gets none while
// p0, the newest, keeps its page.
TEST_F(Views, TheTenThousandAndFirstEntryHasNoPage) {
    RawDb raw(file());
    // One transaction, so the thirty thousand inserts are committed once.
    raw.exec("BEGIN");
    for (int i = 0; i < 10'000; ++i) {
        const std::string key = "p" + std::to_string(i);
        // Each exec carries three statements: the person, its conversation, and one document under
        // that prefix.
        raw.exec("INSERT INTO persons (key, name, kind) VALUES ('" + key + "', 'P', 'person');"
                 "INSERT INTO person_conversations (person_key, prefix, source) VALUES ('" + key + "', 'm/" + key + "', 'mail');"
                 "INSERT INTO documents (path, source, title, hash, mtime, size, indexed_at) VALUES ('m/" + key +
                 "/1', 'mail', 'x', 'h', " + std::to_string(now - i) + ", 1, '')");
    }
    raw.exec("COMMIT");
    auto zed = graph::person_detail(*conn, "zed", now, now);  // no documents: last of 10,007
    ASSERT_TRUE(zed);
    EXPECT_FALSE(*zed);
    auto first = graph::person_detail(*conn, "p0", now, now);
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first);
}

// Eight facts with no person; the list's window starts seven days back.
TEST_F(Views, PromiseListFiltersByStateDirectionWindowAndFloor) {
    fact({.path = "a/1", .text = "mine recent", .ts = now - 2 * day});
    fact({.path = "a/1", .direction = "them", .text = "theirs recent", .ts = now - 3 * day, .due = now + day});
    fact({.path = "a/1", .text = "mine old", .ts = now - 30 * day});
    fact({.path = "a/1", .text = "done old", .ts = now - 300 * day, .status = "done", .confidence = 0.1});
    fact({.path = "a/1", .text = "dismissed", .ts = now - day, .status = "dismissed"});
    fact({.path = "a/1", .text = "unsure", .ts = now - day, .confidence = 0.79});
    fact({.path = "a/1", .text = "no confidence", .ts = now - 4 * day});
    fact({.path = "a/1", .kind = "decision", .direction = std::nullopt, .text = "a decision", .ts = now - day});

    // Open promises in the window, latest due time or else creation time first: due tomorrow, then
    // one, two and four days old; the 30-day-old, dismissed and decision facts are left out.
    EXPECT_EQ(listed(std::nullopt, false), (Strings{"theirs recent", "unsure", "mine recent", "no confidence"}));
    // Done promises are listed whatever their age or confidence.
    EXPECT_EQ(listed(std::nullopt, true), (Strings{"theirs recent", "unsure", "mine recent", "no confidence", "done old"}));
    EXPECT_EQ(listed("them", true), Strings{"theirs recent"});
    EXPECT_EQ(listed("me", false), (Strings{"unsure", "mine recent", "no confidence"}));
    // An unknown direction matches nothing rather than failing.
    EXPECT_EQ(listed("nobody's", true), Strings{});
    // The view window's start as the commands pass it: shown days 0 shows no open promise.
    EXPECT_EQ(listed(std::nullopt, false, now), Strings{});
    EXPECT_EQ(listed(std::nullopt, true, now), Strings{"done old"});

    floor_high();
    // The 0.79 promise is now below the floor; the one without a confidence stays.
    EXPECT_EQ(listed(std::nullopt, false), (Strings{"theirs recent", "mine recent", "no confidence"}));
    auto quality = graph::promise_quality(*conn);
    ASSERT_TRUE(quality) << quality.error().display();
    EXPECT_TRUE(quality->hiding_unsure);
    // hidden counts the open promises the floor removes from the list, here only the 0.79 one.
    EXPECT_EQ(quality->hidden, 1);
}

TEST_F(Views, PromiseListKeepsTheLatestThreeHundred) {
    RawDb raw(file());
    raw.exec("BEGIN");
    // Even i get due now + i with ts five days back; odd i get no due and ts now - 6 days + i; all
    // lie in the window.
    for (int i = 0; i < 320; ++i) {
        // Half with a due time, half without; COALESCE(due, ts) orders them all.
        const std::string due = i % 2 == 0 ? std::to_string(now + i) : "NULL";
        const std::string ts = std::to_string(i % 2 == 0 ? now - 5 * day : now - 6 * day + i);
        raw.exec("INSERT INTO facts (path, source, kind, direction, text, due, ts) VALUES ('a/1', 'w', 'promise', 'me', 'p" +
                 std::to_string(i) + "', " + due + ", " + ts + ")");
    }
    raw.exec("COMMIT");
    auto got = graph::promises(*conn, std::nullopt, false, now - 7 * day);
    ASSERT_TRUE(got);
    // The list stops at 300.
    ASSERT_EQ(got->size(), 300u);
    auto key = [](const graph::Fact& f) { return f.due.value_or(f.ts); };
    EXPECT_TRUE(std::is_sorted(got->begin(), got->end(), [&](const auto& a, const auto& b) { return key(a) > key(b); }));
    // All 160 even keys, now + 0 to now + 318, rank above every odd key, leaving 140 of the 160
    // odd ones; dropping odd i = 1 to 39 leaves i = 41 last.
    EXPECT_EQ(key(got->back()), now - 6 * day + 41);  // the 20 without due and with the earliest times are left out
}

TEST_F(Views, TrackRecordCounts) {
    const std::int64_t due = now - 10 * day;
    // Closed five hours after its due this counts on time, while the next, closed at seven hours,
    // does not; with the one lacking a resolution time onTime is 2.
    fact({.path = "a/1", .ts = now - 20 * day, .status = "done", .due = due, .resolved_at = due + 5 * 3600, .resolved_by = "user"});
    fact({.path = "a/1", .ts = now - 20 * day, .status = "done", .due = due, .resolved_at = due + 7 * 3600, .resolved_by = "auto"});
    fact({.path = "a/1", .ts = now - 20 * day, .status = "done", .due = due});  // no resolution time: on time
    // closedForYou counts promises closed by auto or reminders: this one, the auto one above and
    // the owed one below, 3 in all; user closes and ones without a closer are not counted.
    fact({.path = "a/1", .ts = now - 20 * day, .status = "done", .resolved_by = "reminders"});
    // Open with its due just passed, the only overdue one; the dismissed one below with the same
    // due counts nowhere.
    fact({.path = "a/1", .ts = now - 20 * day, .status = "open", .due = now - 1});
    fact({.path = "a/1", .ts = now - 20 * day, .status = "open", .due = now + day});
    fact({.path = "a/1", .ts = now - 20 * day, .status = "dismissed", .due = now - 1});
    fact({.path = "a/1", .direction = "them", .ts = now - 2 * day, .status = "done", .resolved_by = "reminders"});
    fact({.path = "a/1", .direction = "them", .ts = now - 2 * day, .status = "open"});
    fact({.path = "a/1", .direction = "them", .ts = now - 200 * day, .status = "open"});  // before the period
    fact({.path = "a/1", .kind = "decision", .direction = std::nullopt, .ts = now - 2 * day, .status = "done"});

    auto t = graph::track_record(*conn, now, 90);
    ASSERT_TRUE(t) << t.error().display();
    EXPECT_EQ(*t, (graph::TrackRecord{4, 3, 2, 2, 1, 3, 1, 1, 90}));
    nlohmann::ordered_json j = *t;
    EXPECT_EQ(j.dump(), R"({"kept":4,"keptWithDue":3,"onTime":2,"open":2,"overdue":1,"closedForYou":3,"owedKept":1,"owedOpen":1,"days":90})");

    // A day count at the int64 maximum also takes in the 200-day-old owed promise.
    auto everything = graph::track_record(*conn, now, std::numeric_limits<std::int64_t>::max());
    ASSERT_TRUE(everything);
    EXPECT_EQ(everything->owed_open, 2);
}

// Verdicts are dismissals and done promises not closed by auto or reminders; each verdicts() call
// starts from an empty facts table and also adds ten program-closed facts that never count.
TEST_F(Views, QualityWarnings) {
    const auto verdicts = [&](int dismissed, int done) {
        RawDb(file()).exec("DELETE FROM facts");
        for (int i = 0; i < dismissed; ++i) fact({.path = "a/1", .status = "dismissed", .confidence = 0.9});
        for (int i = 0; i < done; ++i) fact({.path = "a/1", .status = "done", .resolved_by = "user"});
        // Closed by the program: no verdicts.
        for (int i = 0; i < 5; ++i) fact({.path = "a/1", .status = "done", .resolved_by = "auto"});
        for (int i = 0; i < 5; ++i) fact({.path = "a/1", .status = "done", .resolved_by = "reminders"});
    };
    const auto quality = [&] {
        auto q = graph::promise_quality(*conn);
        EXPECT_TRUE(q) << q.error().display();
        return q ? *q : graph::PromiseQuality{};
    };
    const auto score = [&](double precision, double recall) {
        selftest::Score s;
        s.model = "qwen3-4b";
        s.cases = 24;
        s.precision = precision;
        s.recall = recall;
        s.at = now;
        ASSERT_TRUE(db::set_meta(*conn, "selftest", selftest::dump_score(s)));
    };

    // 6 dismissed out of 15 verdicts gives a rate of 0.4 and a warning.
    verdicts(6, 9);
    auto q = quality();
    EXPECT_EQ(q.verdicts, 15);
    EXPECT_DOUBLE_EQ(q.dismiss_rate, 0.4);
    EXPECT_FALSE(q.selftest);
    EXPECT_EQ(q.warning, "You dismissed 40% of recent promises. Quillet is learning from that; a stronger local model would also help.");

    // All 14 dismissed still gives no warning: 14 verdicts are too few, while 15 were enough
    // above.
    verdicts(14, 0);
    q = quality();
    EXPECT_EQ(q.verdicts, 14);
    EXPECT_FALSE(q.warning);

    // With no verdicts the rate is 0 rather than a division by zero, and nothing is hidden.
    verdicts(0, 0);
    q = quality();
    EXPECT_EQ(q.verdicts, 0);
    EXPECT_EQ(q.dismiss_rate, 0.0);
    EXPECT_FALSE(q.hiding_unsure);

    // A self-test recall of 0.5 draws the model warning in place of the 100% dismissal one.
    verdicts(15, 0);
    score(0.9, 0.5);
    q = quality();
    ASSERT_TRUE(q.selftest);
    EXPECT_EQ(q.warning, "The model on this computer (qwen3-4b) scored 90% precision and 50% recall on Quillet's promise test, so "
                         "expect some wrong or missed promises. A stronger model is recommended.");
    // 0.85 precision with 0.6 recall draws no model warning, so the dismissal warning comes back.
    score(0.85, 0.6);
    q = quality();
    EXPECT_EQ(q.warning, "You dismissed 100% of recent promises. Quillet is learning from that; a stronger local model would also help.");
    // 0.846 shows as 85% yet still draws the model warning that 0.85 did not, so the comparison
    // uses the unrounded score.
    score(0.846, 0.994);
    EXPECT_EQ(quality().warning, "The model on this computer (qwen3-4b) scored 85% precision and 99% recall on Quillet's promise "
                                 "test, so expect some wrong or missed promises. A stronger model is recommended.");

    // Only the latest 100 verdicts count.
    verdicts(0, 0);
    RawDb(file()).exec("DELETE FROM meta WHERE key = 'selftest'");
    // Verdicts are taken latest first by insertion: the 100 done rows, closed by no one, push out
    // the 50 older dismissals, so the rate is 0.
    for (int i = 0; i < 50; ++i) fact({.path = "a/1", .status = "dismissed"});
    for (int i = 0; i < 100; ++i) fact({.path = "a/1", .status = "done"});
    q = quality();
    EXPECT_EQ(q.verdicts, 100);
    EXPECT_EQ(q.dismiss_rate, 0.0);
    nlohmann::ordered_json j = q;
    // With no stored self-test both the selftest field and the warning are null.
    EXPECT_EQ(j.dump(), R"({"hidingUnsure":false,"hidden":0,"dismissRate":0.0,"verdicts":100,"selftest":null,"warning":null})");
}

TEST(Percent, WritesAsPrintfDoes) {
    EXPECT_EQ(graph::percent(0.4), "40");
    EXPECT_EQ(graph::percent(0.125), "12");  // an exact half goes to the even neighbour
    EXPECT_EQ(graph::percent(0.0), "0");
    EXPECT_EQ(graph::percent(1.0), "100");
    // 0.996 rounds up to 100 rather than being cut to 99.
    EXPECT_EQ(graph::percent(0.996), "100");
}

// With the facts table gone every view fails, and the error is of the store kind.
TEST_F(Views, FailuresAreStoreErrors) {
    RawDb(file()).exec("DROP TABLE facts");
    EXPECT_FALSE(graph::people(*conn, "", 10));
    EXPECT_FALSE(graph::person_detail(*conn, "ana ruiz", now, now));
    EXPECT_FALSE(graph::promises(*conn, std::nullopt, true, now));
    EXPECT_FALSE(graph::track_record(*conn, now, 5));
    auto q = graph::promise_quality(*conn);
    ASSERT_FALSE(q);
    EXPECT_TRUE(q.error().is(error::Kind::Db));
}

}  // namespace
