// Passage selection on real store files whose vectors lie at chosen cosine distances from the
// question's vector, so that every score below can be worked out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db.hpp"
#include "db/store_fixture.hpp"
#include "rag.hpp"
#include "support/tz.hpp"

namespace {

using Hits = std::vector<db::SearchHit>;
using Names = std::vector<std::string>;
using testing_support::local;
using testing_support::ScopedTz;

// Tests rag::select and rag::plans_cutoff against real store files in temporary folders. Each
// Store opens a fresh database and writes one-chunk documents whose vectors lie at a chosen cosine
// distance from one fixed question vector. It can also add facts rows directly. Its select wrapper
// runs rag::select, checks that at most k passages and no repeated chunk come back, and returns
// their contents in order. The Selection fixture pins the time zone and a fixed noon, so times
// given as offsets from now_ fall on known local days, counted in Unix seconds.
constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86'400;

// One document of one chunk.
struct Doc {
    // Paths under one chat prefix are windows of one conversation; a chat scope matches on this
    // prefix, and the scope test expects chat/12 to stay apart from chat/1.
    std::string path;
    // put compares this with "notes" to choose a note's title and synthetic mtime; any other value
    // is treated as a dated source.
    std::string source;
    std::string content;       // unique: the tests name passages by it
    double distance = 0.5;     // cosine distance from the question's vector
    std::optional<std::int64_t> at;  // Unix seconds; none for notes
    std::string name = "Zora Quill";  // the conversation's display name
};

// A store in a folder of its own, with the question's vector fixed.
class Store {
public:
    // Opening can fail; the failure is recorded on the test and conn_ stays empty.
    Store() {
        auto opened = db::open(path_);
        if (!opened) {
            ADD_FAILURE() << opened.error().display();
            return;
        }
        conn_.emplace(std::move(*opened));
    }

    db::Connection& conn() { return *conn_; }
    const std::vector<float>& query() const { return query_; }

    // A vector at exactly `distance` from the query: the query's direction mixed with a direction
    // orthogonal to it.
    std::vector<float> at_distance(double distance) {
        // Bumping seed_ first gives every passage a direction from a seed of its own.
        auto other = store_test::unit_vector(++seed_);
        // dot is the component of other along the query; subtracting it below leaves other
        // orthogonal to the query.
        double dot = 0;
        for (std::size_t i = 0; i < other.size(); ++i) dot += double(other[i]) * query_[i];
        double norm = 0;
        // norm collects the squared length of the orthogonal part, used to make it unit length in
        // the final mix.
        for (std::size_t i = 0; i < other.size(); ++i) {
            other[i] = float(other[i] - dot * query_[i]);
            norm += double(other[i]) * other[i];
        }
        // With a unit query q and a unit orthogonal u, v = c·q + s·u has length one and cosine c
        // with q, so its distance is 1 − c. For example, distance 0.3 gives c = 0.7 and s = √0.51
        // ≈ 0.714. Distance 0.9 gives c = 0.1.
        const double c = 1.0 - distance;
        // max keeps sqrt off a slightly negative argument from rounding when c is near ±1.
        const double s = std::sqrt(std::max(0.0, 1.0 - c * c));
        std::vector<float> v(other.size());
        // Dividing by sqrt(norm) makes the orthogonal part unit length; the result is stored as
        // float, so the distance holds to single precision.
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = float(c * query_[i] + s * other[i] / std::sqrt(norm));
        return v;
    }

    void put(const Doc& d) {
        const bool note = d.source == "notes";
        // A note's mtime is a fixed base plus seed_, read before at_distance bumps it, so each
        // note's differs. Other sources store `at` as their mtime, or 0 when it is absent.
        const std::int64_t mtime = note ? 1'700'000'000'000 + std::int64_t(seed_) : d.at.value_or(0);
        const std::string title = note ? "Note " + d.content : "WhatsApp with " + d.name + " \u00b7 3 messages";
        db::DocumentRow row{d.path, d.source, title, "hash", mtime, 1};
        std::vector<db::Chunk> chunks{{"Heading", d.content}};
        std::vector<std::vector<float>> vectors{at_distance(d.distance)};
        // replace_document stores the row, its one chunk and its one vector together. A failing
        // ASSERT inside this void member only returns from put, so the test body keeps running.
        auto done = db::replace_document(conn(), row, chunks, vectors);
        ASSERT_TRUE(done) << done.error().display();
    }

    // Writes a promise fact for path at time ts through a second, raw connection to the same file,
    // bypassing the db API; status defaults to open.
    void fact(const std::string& path, std::int64_t ts, const std::string& status = "open") {
        store_test::RawDb raw(path_);
        raw.exec("INSERT INTO facts (path, source, kind, text, ts, status) VALUES ('" + path +
                 "', 'whatsapp', 'promise', 'I will send it', " + std::to_string(ts) + ", '" + status + "')");
    }

    // The selection's passages by content; fails the test on an error or a repeated chunk.
    Names select(const std::string& question, std::size_t k, std::int64_t now, const rag::Scope& scope = {}) {
        // The vector is always query_, whatever the question says, so the words steer only the
        // parsed intent and the stored distances steer similarity.
        auto hits = rag::select(conn(), query_, rag::Intent::parse(question), k, now, scope);
        if (!hits) {
            ADD_FAILURE() << hits.error().display();
            return {};
        }
        EXPECT_LE(hits->size(), k);
        std::set<std::int64_t> ids;
        Names out;
        for (const auto& h : *hits) {
            // set::insert returns false for a chunk_id seen before, failing the expectation while
            // the content is still collected.
            EXPECT_TRUE(ids.insert(h.chunk_id).second) << "chunk twice: " << h.content;
            out.push_back(h.content);
        }
        return out;
    }

private:
    // dir_ must stay declared before path_: members initialise in declaration order, and path_ is
    // built from dir_.
    store_test::TempDir dir_;
    std::filesystem::path path_ = dir_ / "vantel.db";
    std::optional<db::Connection> conn_;
    // A fixed seed, so the question's vector is identical in every Store.
    std::vector<float> query_ = store_test::unit_vector(424242);
    std::uint64_t seed_ = 1000;
};

// A note has no time of its own; put gives it a synthetic mtime instead.
Doc note(std::string path, std::string content, double distance) {
    return {std::move(path), "notes", std::move(content), distance, std::nullopt};
}

// Used where only the set of passages is checked, not their order.
Names sorted(Names v) {
    std::sort(v.begin(), v.end());
    return v;
}

class Selection : public ::testing::Test {
protected:
    // Pins the local zone so local() and any day-based windows agree on which day now_ falls in.
    ScopedTz zone_{"Europe/Berlin"};
    const std::int64_t now_ = local(2026, 12, 10, 12);  // a Thursday noon
};

TEST_F(Selection, ScopeWithAChatKeepsOnlyThatConversation) {
    Store s;
    // chat/12 shares the first characters of chat/1's prefix but is another conversation.
    s.put({"whatsapp://chat/1/1", "whatsapp", "club old close", 0.05, now_ - 3 * kDay, "Book Club"});
    s.put({"whatsapp://chat/1/2", "whatsapp", "club newest far", 0.9, now_ - kHour, "Book Club"});
    s.put({"whatsapp://chat/1/3", "whatsapp", "club middle", 0.5, now_ - 2 * kDay, "Book Club"});
    s.put({"whatsapp://chat/12/1", "whatsapp", "sibling very close", 0.01, now_ - kDay, "Other"});
    s.put(note("/notes/a.md", "note close", 0.02));
    s.put({"calendar://event/1", "calendar", "event ahead", 0.1, now_ + kDay});
    // No source filter, path prefix chat/1: the note, the calendar event and chat/12 all lie
    // outside it.
    const rag::Scope scope{std::nullopt, "whatsapp://chat/1"};

    struct Case {
        const char* name;
        const char* question;
        std::size_t k;
        Names want;
        bool ordered;
    };
    // By distance the chat ranks club old close (0.05), club middle (0.5) and club newest far
    // (0.9). With k = 2 the first two are kept, then the newest window takes club middle's place
    // and goes first.
    const Case cases[] = {
        {"a plain question", "what book did they pick", 10, {"club middle", "club newest far", "club old close"}, false},
        {"an upcoming question searches no calendar", "what is coming up next", 10,
         {"club middle", "club newest far", "club old close"}, false},
        // The newest window scores last, so it replaces the last kept passage and leads.
        {"latest with k 1 brings the newest window", "is it still on", 1, {"club newest far"}, true},
        {"latest with k 2 swaps out the weakest", "is it still on", 2, {"club newest far", "club old close"}, true},
        // Already among the k: nothing is removed, only the order changes (newest first).
        {"latest with the newest already kept", "is it still on", 3,
         {"club newest far", "club middle", "club old close"}, true},
    };
    // Unordered cases compare sorted copies, checking membership only; ordered ones compare the
    // exact sequence.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = s.select(c.question, c.k, now_, scope);
        EXPECT_EQ(c.ordered ? got : sorted(got), c.ordered ? c.want : sorted(c.want));
    }
}

TEST_F(Selection, NotesScopeAsksForTwelveTimesKAndKeepsOnlyNotes) {
    Store s;
    // Ten conversation passages nearer than the notes: a search for 4k = 8 would see no note.
    for (int i = 0; i < 10; ++i) {
        s.put({"whatsapp://chat/" + std::to_string(i) + "/1", "whatsapp", "window " + std::to_string(i), 0.1,
               now_ - kHour * (i + 1), "Quill " + std::to_string(i)});
    }
    s.put(note("/notes/a.md", "note one", 0.5));
    s.put(note("/notes/b.md", "note two", 0.6));
    // The promise fact marks chat 0's window, which the unscoped question below brings to the
    // front.
    s.fact("whatsapp://chat/0/1", now_ - kDay);
    // With k = 2, 12k = 24 candidates reach past all ten windows to both notes, and only the notes
    // pass the scope.
    const rag::Scope notes{"notes", std::nullopt};
    EXPECT_EQ(s.select("what did I promise lately", 2, now_, notes), (Names{"note one", "note two"}));
    // Without the scope the same question answers from the conversations.
    const auto open = s.select("what did I promise lately", 2, now_);
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open.front(), "window 0");  // the promise window leads a latest-state answer
}

TEST_F(Selection, ANamedConversationSurvivesOthersOnlyWhenClose) {
    Store s;
    s.put({"whatsapp://chat/1/1", "whatsapp", "club far", 0.8, now_ - kDay, "Book Club"});
    s.put({"whatsapp://chat/2/1", "whatsapp", "garden close", 0.30, now_ - kDay, "Garden Crew"});
    s.put({"whatsapp://chat/2/2", "whatsapp", "garden too far", 0.40, now_ - kDay, "Garden Crew"});
    s.put(note("/notes/a.md", "note far", 0.9));
    // The question names Book Club, which is kept even at 0.8. From Garden Crew the 0.30 window
    // stays and the 0.40 one is dropped, while the note at 0.9 is kept.
    EXPECT_EQ(sorted(s.select("what did the book club pick", 10, now_)),
              sorted({"club far", "garden close", "note far"}));
    // Named by no question word, nothing is filtered by distance.
    EXPECT_EQ(s.select("what did they pick", 10, now_).size(), 4u);
}

TEST_F(Selection, OnlySixNamedConversationsAreSelected) {
    Store s;
    const char* names[] = {"Anselm", "Berit", "Caspar", "Dorit", "Emrys", "Fenna", "Gideon"};
    for (int i = 0; i < 7; ++i) {
        // Anselm's conversation is the least recently active.
        s.put({"imessage://chat/" + std::to_string(i) + "/1", "imessage", "w" + std::to_string(i), 0.6,
               now_ - kDay + i * kHour, names[i]});
    }
    // All windows share one distance, so recency alone picks the six: i = 0 is a day old and i = 6
    // eighteen hours, which leaves w0 out.
    EXPECT_EQ(sorted(s.select("what did anselm berit caspar dorit emrys fenna gideon say", 10, now_)),
              sorted({"w1", "w2", "w3", "w4", "w5", "w6"}));
}

TEST_F(Selection, ALatestQuestionAboutNothingNamedReadsTheFiveNewestDocuments) {
    Store s;
    // 25 notes nearer than any conversation: a nearest search for 4k = 24 sees only notes.
    for (int i = 0; i < 25; ++i) {
        s.put(note("/notes/" + std::to_string(i) + ".md", "note " + std::to_string(i), 0.2 + 0.001 * i));
    }
    // With k = 6 the answer is the five newest past windows, newest first, then the nearest note.
    // The window an hour ahead is not among them, and hour 6 is not either.
    for (int i = 1; i <= 6; ++i) {
        s.put({"whatsapp://chat/" + std::to_string(i) + "/1", "whatsapp", "hour " + std::to_string(i), 0.5,
               now_ - i * kHour});
    }
    s.put({"whatsapp://chat/9/1", "whatsapp", "tomorrow's window", 0.5, now_ + kHour});
    EXPECT_EQ(s.select("what happened lately", 6, now_), (Names{"hour 1", "hour 2", "hour 3", "hour 4", "hour 5", "note 0"}));
}

TEST_F(Selection, DueTomorrowKeepsRecentPlansAndOrdersWhatLiesAhead) {
    // Builds the same store, once with and once without a conversation from yesterday.
    const auto fill = [&](Store& s, bool recent_talk) {
        s.put({"calendar://e/1", "calendar", "event in two hours", 0.7, now_ + 2 * kHour});
        s.put({"calendar://e/2", "calendar", "event tomorrow", 0.7, now_ + kDay});
        s.put({"reminders://r/1", "reminders", "reminder in five hours", 0.7, now_ + 5 * kHour});
        s.put({"calendar://e/3", "calendar", "event two days ago", 0.7, now_ - 2 * kDay});
        s.put({"whatsapp://chat/2/1", "whatsapp", "talk ten days ago", 0.3, now_ - 10 * kDay});
        s.put(note("/notes/a.md", "undated note", 0.5));
        if (recent_talk) s.put({"whatsapp://chat/1/1", "whatsapp", "talk yesterday", 0.6, now_ - kDay});
    };
    {
        SCOPED_TRACE("recent talk drops the older");
        Store s;
        fill(s, true);
        // Items ahead come first in time order (2 h, 5 h, one day), then the past newest first,
        // and the undated note last. Yesterday's talk displaces the ten-day-old one even though
        // that one is nearer (0.3 against 0.6).
        EXPECT_EQ(s.select("what's due tomorrow", 10, now_),
                  (Names{"event in two hours", "reminder in five hours", "event tomorrow", "talk yesterday",
                         "event two days ago", "undated note"}));
    }
    {
        SCOPED_TRACE("without recent talk nothing is dropped");
        Store s;
        fill(s, false);
        EXPECT_EQ(s.select("what's due tomorrow", 10, now_),
                  (Names{"event in two hours", "reminder in five hours", "event tomorrow", "event two days ago",
                         "talk ten days ago", "undated note"}));
    }
}

TEST_F(Selection, PromiseSearchReachesBackToTheWindowOrThirtyDays) {
    const std::int64_t week_start = local(2026, 12, 4);  // "this week": six days before today
    struct Case {
        const char* name;
        const char* question;
        std::int64_t fact_at;
        const char* status;
        const char* want;
    };
    // beta at 0.49 is nearer than alpha at 0.50, so with k = 1 alpha wins only through an open
    // promise on chat 5 inside the reach. The reach is thirty days for a plain question, or from
    // week_start inclusive when the question says this week.
    const Case cases[] = {
        {"twenty-nine days back", "what did I promise", now_ - 29 * kDay, "open", "alpha"},
        {"thirty-one days back", "what did I promise", now_ - 31 * kDay, "open", "beta"},
        {"dismissed", "what did I promise", now_ - kDay, "dismissed", "beta"},
        {"inside the week", "what did I promise this week", week_start, "open", "alpha"},
        {"before the week though within thirty days", "what did I promise this week", week_start - 1, "open",
         "beta"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh store per case keeps one case's fact out of the next.
        Store s;
        s.put({"whatsapp://chat/5/1", "whatsapp", "alpha", 0.50, now_ - kHour});
        s.put({"whatsapp://chat/6/1", "whatsapp", "beta", 0.49, now_ - kHour});
        s.fact("whatsapp://chat/5/1", c.fact_at, c.status);
        EXPECT_EQ(s.select(c.question, 1, now_), (Names{c.want}));
    }
}

TEST_F(Selection, ALatestAnswerPutsPromiseWindowsFirst) {
    Store s;
    s.put({"whatsapp://chat/5/1", "whatsapp", "promise two days ago", 0.5, now_ - 2 * kDay});
    s.put({"whatsapp://chat/6/1", "whatsapp", "talk an hour ago", 0.5, now_ - kHour});
    s.put({"whatsapp://chat/7/1", "whatsapp", "talk in a day", 0.5, now_ + kDay});
    s.put(note("/notes/n.md", "undated", 0.1));
    s.fact("whatsapp://chat/5/1", now_ - 2 * kDay);
    // The promise window leads, then the past window, then the one ahead; the undated note comes
    // last even though it is nearest at 0.1.
    EXPECT_EQ(s.select("what did I promise this week", 4, now_),
              (Names{"promise two days ago", "talk an hour ago", "talk in a day", "undated"}));
}

// Two candidates, one kept: each row shows one scoring term deciding.
TEST_F(Selection, ScoringTermsDecideBetweenTwoPassages) {
    struct Case {
        const char* name;
        const char* question;
        Doc a;
        Doc b;
        const char* want;
    };
    // In every case the winner is the farther passage, so the named term must outweigh the
    // distance gap: 0.45 against 0.6 − 0.3 = 0.3, or 0.15 against 0.6 − 0.5 = 0.1.
    const Case cases[] = {
        {"a named source weighs 0.45", "any emails about the invoice",
         {"mail://thread/1/1", "mail", "mail passage", 0.6, now_ - kDay},
         {"whatsapp://chat/2/1", "whatsapp", "chat passage", 0.3, now_ - kDay}, "mail passage"},
        {"inside the window beats closer but older", "what happened yesterday",
         {"whatsapp://chat/1/1", "whatsapp", "yesterday afternoon", 0.5, now_ - 20 * kHour},
         {"whatsapp://chat/2/1", "whatsapp", "two days ago", 0.3, now_ - 50 * kHour}, "yesterday afternoon"},
        {"a keyword match weighs 0.15", "where is order ZX4471",
         note("/notes/a.md", "shipment ZX4471 arrived", 0.6),
         note("/notes/b.md", "nothing here", 0.5), "shipment ZX4471 arrived"},
        {"what lies ahead beats the closer past", "what is coming up",
         {"calendar://e/1", "calendar", "event tomorrow", 0.6, now_ + kDay},
         {"whatsapp://chat/2/1", "whatsapp", "talk an hour ago", 0.4, now_ - kHour}, "event tomorrow"},
        {"the future earns nothing for the current state", "what is the current plan",
         {"whatsapp://chat/1/1", "whatsapp", "in two days", 0.4, now_ + 2 * kDay},
         {"whatsapp://chat/2/1", "whatsapp", "an hour ago", 0.5, now_ - kHour}, "an hour ago"},
        {"the current state favours the recent", "what is the current plan",
         {"whatsapp://chat/1/1", "whatsapp", "an hour ago", 0.5, now_ - kHour},
         {"whatsapp://chat/2/1", "whatsapp", "a month ago", 0.3, now_ - 30 * kDay}, "an hour ago"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store s;
        s.put(c.a);
        s.put(c.b);
        EXPECT_EQ(s.select(c.question, 1, now_), (Names{c.want}));
    }
}

TEST_F(Selection, NothingFoundIsAnEmptyListAndStoreFailuresAreReturned) {
    Store s;
    // An empty store gives an empty list, not an error, for each intent tried, including an empty
    // question.
    for (const char* q : {"what's due tomorrow", "what did I promise this week", "is it still on", "", "notes"}) {
        SCOPED_TRACE(q);
        EXPECT_TRUE(s.select(q, 5, now_).empty());
    }
    s.put(note("/notes/a.md", "a note", 0.1));
    s.put({"whatsapp://chat/1/1", "whatsapp", "a window", 0.1, now_ - kDay});
    // Nothing wanted is nothing given, even where the newest window of a chat is always added.
    EXPECT_TRUE(s.select("is it still on", 0, now_, rag::Scope{std::nullopt, "whatsapp://chat/1"}).empty());

    // A vector of the wrong width is refused by the vector index: the first search fails.
    const std::vector<float> narrow(3, 0.5f);
    // Each scope kind (none, a chat, notes) must surface the store's Db error rather than an empty
    // list.
    for (const auto& scope : {rag::Scope{}, rag::Scope{std::nullopt, "whatsapp://chat/1"}, rag::Scope{"notes", {}}}) {
        auto r = rag::select(s.conn(), narrow, rag::Intent::parse("is it still on"), 5, now_, scope);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(error::Kind::Db)) << r.error().display();
    }
}

TEST(PlansCutoff, SixDaysBeforeTheReferenceDay) {
    struct Case {
        const char* name;
        const char* zone;
        std::int64_t now;
        std::int64_t want;
    };
    std::vector<Case> cases;
    {
        ScopedTz z("Europe/Berlin");
        // The reference day starts at 05:00, so at 04:59:59 on the 12th it is still the 11th, and
        // six days before that gives the 6th.
        cases.push_back({"before five", "Europe/Berlin", local(2026, 12, 12, 4, 59, 59), local(2026, 12, 6)});
        cases.push_back({"from five", "Europe/Berlin", local(2026, 12, 12, 5), local(2026, 12, 7)});
        // Midnights come from the calendar, not from 86400-second steps, so across the clock
        // change the answer is still local midnight of 28 March.
        cases.push_back({"across the spring change", "Europe/Berlin", local(2024, 4, 2, 12), local(2024, 3, 28)});
    }
    // Havana's 3 November 2024 has its midnight twice; 10 March 2024 has none.
    cases.push_back({"repeated midnight gives the earlier", "America/Havana", 1731081600, 1730606400});
    cases.push_back({"missing midnight goes back seven days", "America/Havana", 1710511200, 1710511200 - 7 * kDay});
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // Past the last representable time the expected cutoff is now − 7 days; at the minimum value
    // now itself comes back.
    cases.push_back({"off the calendar above", "Europe/Berlin", kMax, kMax - 7 * kDay});
    cases.push_back({"off the calendar below", "Europe/Berlin", kMin, kMin});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sets its own zone; the Berlin ScopedTz above only served local() while the
        // first three cases were built.
        ScopedTz z(c.zone);
        EXPECT_EQ(rag::plans_cutoff(c.now), c.want);
    }
}

}  // namespace
