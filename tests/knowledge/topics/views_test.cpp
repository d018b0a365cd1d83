// The plan list, one plan's page and the user's corrections, on real store files.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clocks.hpp"
#include "topics.hpp"
#include "topics/plan_store.hpp"

namespace {

using plan_store::PlanStore;

// Fixed now in seconds; SetUp gives it to the fake clock in milliseconds, and every document, step
// and fact time below is an offset from it.
constexpr std::int64_t now_s = 1'780'000'000;
// Day and hour in seconds, for offsets such as now_s - 25 * hour.
constexpr std::int64_t day = 86'400;
constexpr std::int64_t hour = 3'600;

// Adds a clock pinned to now_s for the whole test to PlanStore, whose conn, sql, doc, value and
// column the tests use.
class TopicsViews : public PlanStore {
protected:
    void SetUp() override {
        PlanStore::SetUp();
        clock.set_now_ms(now_s * 1000);
    }

    // A stored plan linked to `paths`; next_ts NULL when `next` is none.
    void plan(std::int64_t id, const std::string& title, const std::string& status, std::optional<std::int64_t> next,
              const std::vector<std::string>& paths, const std::string& extra_columns = "",
              const std::string& extra_values = "") {
        // Values are spliced in unescaped, so titles and paths must hold no single quote.
        // extra_columns and extra_values each begin with a comma, as in ", summary" and ", 'You
        // fly.'". Every plan gets decided ["Booked"], open ["Which hotel"] and built 1.
        // next_all_day and next_what are 0 and 'Step' when there is a next time, and NULL when
        // there is none.
        std::string batch = "INSERT INTO topics (id, title, status, decided, open, next_ts, next_all_day, next_what, built" +
                            extra_columns + ") VALUES (" + std::to_string(id) + ", '" + title + "', '" + status +
                            "', '[\"Booked\"]', '[\"Which hotel\"]', " + (next ? std::to_string(*next) : "NULL") + ", " +
                            (next ? "0, 'Step'" : "NULL, NULL") + ", 1" + extra_values + ");";
        // A linked path need not have a document; such links count for nothing in the views.
        for (const auto& p : paths) {
            batch += "INSERT INTO topic_items (topic_id, path) VALUES (" + std::to_string(id) + ", '" + p + "');";
        }
        sql(batch);
    }

    // Returns all plans, as "title|status" in the order summaries gives them; on an error the
    // expectation fails and the list is empty.
    std::vector<std::string> listed() {
        auto all = topics::summaries(*conn, std::nullopt);
        EXPECT_TRUE(all) << all.error().display();
        std::vector<std::string> out;
        if (all) {
            for (const auto& s : *all) out.push_back(s.title + "|" + s.status);
        }
        return out;
    }

    clocks::FakeClock clock;
    // Declared after clock, so it is built after and destroyed before the clock it refers to.
    clocks::ScopedOverride use_clock{clock};
};

// Plan 1's fifth link has no document, so items is 4. People come from the person_conversations
// prefixes its paths fall under. firstTs is the note's time and lastTs is that of w2.
TEST_F(TopicsViews, SummaryFieldsAndJson) {
    doc("whatsapp/ana/w1", "whatsapp", "Chat with Ana", now_s - 2 * day, {"a"});
    doc("whatsapp/ana/w2", "whatsapp", "Chat with Ana", now_s - 1 * day, {"b"});
    // This time is in milliseconds, while the chat and mail times are in seconds; the expected
    // firstTs in seconds shows both are read on one scale.
    doc("/home/u/notes/trip.md", "notes", "Trip", (now_s - 5 * day) * 1000, {"c"});
    doc("mail/bo/1", "mail", "Hotel", now_s - 3 * day, {"d"});
    sql("INSERT INTO persons (key, name, kind) VALUES ('ana', 'Ana', 'person'), ('bo', 'Bo', 'person');"
        "INSERT INTO person_conversations (person_key, prefix, source) VALUES ('ana', 'whatsapp/ana', 'whatsapp'),"
        " ('bo', 'mail/bo', 'mail');");
    plan(1, "Lisbon", "decided", now_s + day,
         {"whatsapp/ana/w1", "whatsapp/ana/w2", "/home/u/notes/trip.md", "mail/bo/1", "whatsapp/gone/w1"},
         ", summary", ", 'You fly.'");
    sql("UPDATE topics SET next_all_day = 1 WHERE id = 1");
    plan(2, "Quiet", "planning", std::nullopt, {"whatsapp/ana/w2"});
    // A NULL status reads as "planning"; decided that is not JSON, or open that is NULL, reads as
    // an empty list.
    sql("UPDATE topics SET status = NULL, decided = 'not json', open = NULL WHERE id = 2");

    auto all = topics::summaries(*conn, std::nullopt);
    ASSERT_TRUE(all) << all.error().display();
    ASSERT_EQ(all->size(), 2u);
    // ordered_json keeps key order, so the dump comparison also checks the order in which to_json
    // writes its keys.
    const nlohmann::ordered_json want = nlohmann::ordered_json::parse(R"({
        "id": 1, "title": "Lisbon", "summary": "You fly.", "status": "decided", "decided": ["Booked"],
        "open": ["Which hotel"], "next": {"ts": )" + std::to_string(now_s + day) + R"(, "allDay": true, "what": "Step"},
        "items": 4, "sources": ["notes", "mail", "whatsapp"], "people": [["bo", "Bo"], ["ana", "Ana"]],
        "firstTs": )" + std::to_string(now_s - 5 * day) + R"(, "lastTs": )" + std::to_string(now_s - day) + "}");
    nlohmann::ordered_json got = (*all)[0].to_json();
    // The order of the distinct sources is the store's; compare them as a set.
    auto sources = got["sources"].get<std::vector<std::string>>();
    std::sort(sources.begin(), sources.end());
    EXPECT_EQ(sources, (std::vector<std::string>{"mail", "notes", "whatsapp"}));
    // Copying want's sources leaves the dump comparison to cover every other key.
    got["sources"] = want["sources"];
    EXPECT_EQ(got.dump(), want.dump());

    const auto quiet = (*all)[1].to_json();
    // Plan 2 has no summary and a NULL next_ts; its one link, w2, gives Ana as its only person.
    EXPECT_EQ(quiet["summary"], nullptr);
    EXPECT_EQ(quiet["next"], nullptr);
    EXPECT_EQ(quiet["status"], "planning");
    EXPECT_EQ(quiet["decided"], nlohmann::ordered_json::array());
    EXPECT_EQ(quiet["open"], nlohmann::ordered_json::array());
    EXPECT_EQ(quiet["people"], nlohmann::ordered_json::parse(R"([["ana", "Ana"]])"));

    auto one = topics::summaries(*conn, 2);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0].title, "Quiet");
}

// As this list reads, a plan shows as done when its newest document is over 20 days old (22 is, 20
// is not) and its next step is missing or more than a day past (25 hours is, 23 is not). A stored
// done stays done, even with a step ahead. Open plans lead: first those with a step under a day
// past or ahead, earliest first, then the rest by newest document. Done plans follow, newest
// document first.
TEST_F(TopicsViews, AgingAndSort) {
    struct Row {
        std::int64_t id;
        const char* title;
        const char* status;
        std::optional<std::int64_t> next;
        std::int64_t last;  // document time
    };
    const std::vector<Row> rows = {
        {1, "quiet 22 days", "planning", std::nullopt, now_s - 22 * day},
        {2, "quiet 20 days", "planning", std::nullopt, now_s - 20 * day},
        {3, "step 23 hours ago", "planning", now_s - 23 * hour, now_s - 30 * day},
        {4, "step 25 hours ago, recent", "decided", now_s - 25 * hour, now_s - 2 * day},
        {5, "step 25 hours ago, quiet", "decided", now_s - 25 * hour, now_s - 30 * day},
        {6, "step tomorrow", "planning", now_s + day, now_s - 40 * day},
        {7, "done long ago", "done", std::nullopt, now_s - 50 * day},
        {8, "done recently", "done", now_s + 2 * day, now_s - 1 * day},
        {9, "active yesterday", "planning", std::nullopt, now_s - 1 * day},
    };
    for (const auto& r : rows) {
        // Each plan has its own one-document path, so its newest document time is r.last.
        const std::string path = "whatsapp/p" + std::to_string(r.id) + "/w";
        doc(path, "whatsapp", "Chat", r.last, {"x"});
        plan(r.id, r.title, r.status, r.next, {path});
    }
    EXPECT_EQ(listed(), (std::vector<std::string>{
                            "step 23 hours ago|planning",
                            "step tomorrow|planning",
                            "active yesterday|planning",
                            "step 25 hours ago, recent|decided",
                            "quiet 20 days|planning",
                            "done recently|done",
                            "quiet 22 days|done",
                            "step 25 hours ago, quiet|done",
                            "done long ago|done",
                        }));
    auto all = topics::summaries(*conn, std::nullopt);
    ASSERT_TRUE(all);
    for (const auto& s : *all) {
        // Every plan stores open ["Which hotel"]; plans that read as done, whether aged or stored
        // that way, list none.
        const std::vector<std::string> open = s.status == "done" ? std::vector<std::string>{}
                                                                  : std::vector<std::string>{"Which hotel"};
        EXPECT_EQ(s.open, open) << s.title;
    }
    // Nothing is written back.
    EXPECT_EQ(value("SELECT status FROM topics WHERE id = 1"), "planning");
}

// A plan whose only link has no document drops out of the list. detail answers it with success and
// no page, just as it does for an id never stored.
TEST_F(TopicsViews, PlansWithoutDocumentsAreGone) {
    plan(1, "Gone", "planning", std::nullopt, {"whatsapp/gone/w1"});
    EXPECT_TRUE(listed().empty());
    auto d = topics::detail(*conn, 1, 0);
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->has_value());
    auto missing = topics::detail(*conn, 99, 0);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
}

// Window i is stamped now_s - (61 - i) hours, so w60 is the newest and w0 the oldest. The timeline
// keeps 60 entries, newest first, dropping w0, while items still counts all 61.
TEST_F(TopicsViews, DetailTimelineAndFacts) {
    std::vector<std::string> paths;
    for (int i = 0; i < 61; ++i) {
        paths.push_back("whatsapp/ana/w" + std::to_string(i));
        doc(paths.back(), "whatsapp", "Window " + std::to_string(i), now_s - (61 - i) * hour, {"text " + std::to_string(i)});
    }
    plan(1, "Lisbon", "planning", std::nullopt, paths);
    const std::int64_t since = now_s - 5 * day;
    auto fact = [&](int id, const std::string& path, const std::string& kind, std::int64_t ts, const std::string& status) {
        sql("INSERT INTO facts (id, path, source, kind, text, ts, status) VALUES (" + std::to_string(id) + ", '" + path +
            "', 'whatsapp', '" + kind + "', 'fact " + std::to_string(id) + "', " + std::to_string(ts) + ", '" + status + "')");
    };
    fact(1, paths[0], "promise", since, "open");         // at since: shown
    fact(2, paths[1], "promise", since - 1, "open");     // older than since: hidden
    // This promise is done and far older than since, yet it is shown; only the open promise older
    // than since is hidden.
    fact(3, paths[2], "promise", since - 100 * day, "done");
    fact(4, paths[3], "decision", now_s - day, "open");
    fact(5, paths[4], "promise", now_s, "dismissed");
    fact(6, "whatsapp/other/w1", "promise", now_s, "open");  // not in the plan

    auto d = topics::detail(*conn, 1, since);
    ASSERT_TRUE(d) << d.error().display();
    ASSERT_TRUE(d->has_value());
    const auto& page = **d;
    EXPECT_EQ(page.topic.title, "Lisbon");
    EXPECT_EQ(page.topic.items, 61);
    ASSERT_EQ(page.timeline.size(), 60u);
    EXPECT_EQ(page.timeline.front(),
              (graph::TimelineItem{"whatsapp/ana/w60", "whatsapp", "Window 60", "text 60", now_s - hour, false}));
    EXPECT_EQ(page.timeline.back().path, "whatsapp/ana/w1");
    std::vector<std::int64_t> promises, decisions;
    for (const auto& f : page.promises) promises.push_back(f.id);
    for (const auto& f : page.decisions) decisions.push_back(f.id);
    // Fact 5 is dismissed and fact 6 is linked to no path of the plan; the decision goes to its
    // own list.
    EXPECT_EQ(promises, (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(decisions, (std::vector<std::int64_t>{4}));

    const auto j = page.to_json();
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"topic", "timeline", "promises", "decisions"}));
    EXPECT_EQ(j["timeline"][0]["heading"], "Window 60");
    // With no persons rows stored, the person key is null.
    EXPECT_EQ(j["promises"][0]["personKey"], nullptr);
}

// Each case starts from plan 1 linked to all six documents and gives one correction. not_in_plan
// on a chat window drops its whole conversation, stored as the path without its last segment. On a
// note path it drops that note only. A path with no slash is stored whole but drops no link.
// not_plan removes every link and the plan, with a NULL prefix. An id with no stored plan accepts
// any kind and changes nothing. Otherwise an unknown kind, or not_in_plan without a path, fails
// and records nothing.
TEST_F(TopicsViews, Corrections) {
    doc("whatsapp/ana/w1", "whatsapp", "Chat", now_s - day, {"a"});
    doc("whatsapp/ana/w2", "whatsapp", "Chat", now_s - day, {"b"});
    doc("whatsapp/bo/w1", "whatsapp", "Chat", now_s - day, {"c"});
    doc("/home/u/notes/trips/lisbon.md", "notes", "Lisbon", now_s * 1000, {"d"});
    doc("/home/u/notes/trips/porto.md", "notes", "Porto", now_s * 1000, {"e"});
    doc("loose", "mail", "Loose", now_s - day, {"f"});
    // In byte order, as the checks sort what is left.
    const std::vector<std::string> all = {"/home/u/notes/trips/lisbon.md", "/home/u/notes/trips/porto.md", "loose",
                                          "whatsapp/ana/w1", "whatsapp/ana/w2", "whatsapp/bo/w1"};
    struct Case {
        const char* name;
        std::int64_t id;
        std::string kind;
        std::optional<std::string> path;
        bool ok;
        std::vector<std::string> links_left;  // of plan 1
        std::vector<std::string> stored;      // kind|prefix of the recorded correction
    };
    const std::vector<Case> cases = {
        {"conversation", 1, "not_in_plan", "whatsapp/ana/w2", true,
         {"/home/u/notes/trips/lisbon.md", "/home/u/notes/trips/porto.md", "loose", "whatsapp/bo/w1"},
         {"not_in_plan|whatsapp/ana"}},
        {"a note removes that note only", 1, "not_in_plan", "/home/u/notes/trips/lisbon.md", true,
         {"/home/u/notes/trips/porto.md", "loose", "whatsapp/ana/w1", "whatsapp/ana/w2", "whatsapp/bo/w1"},
         {"not_in_plan|/home/u/notes/trips/lisbon.md"}},
        {"path without a slash", 1, "not_in_plan", "loose", true,
         {"/home/u/notes/trips/lisbon.md", "/home/u/notes/trips/porto.md", "loose", "whatsapp/ana/w1", "whatsapp/ana/w2",
          "whatsapp/bo/w1"},
         {"not_in_plan|loose"}},
        {"not a plan ignores the path", 1, "not_plan", "whatsapp/ana/w2", true, {}, {"not_plan|<null>"}},
        {"plan not stored", 7, "not_plan", std::nullopt, true, all, {}},
        {"plan not stored, unknown kind", 7, "whatever", std::nullopt, true, all, {}},
        {"unknown kind", 1, "whatever", std::nullopt, false, all, {}},
        {"not in plan without a path", 1, "not_in_plan", std::nullopt, false, all, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sql("DELETE FROM topic_items; DELETE FROM topics; DELETE FROM plan_feedback;");
        plan(1, "Lisbon flights", "planning", std::nullopt, all, ", summary", ", 'You fly to Lisbon.'");
        auto done = topics::give_feedback(*conn, c.id, c.kind, c.path);
        EXPECT_EQ(done.ok(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(done.error().display(), "unknown correction " + c.kind);
        }
        auto links = column("SELECT path FROM topic_items WHERE topic_id = 1 ORDER BY path");
        std::sort(links.begin(), links.end());
        EXPECT_EQ(links, c.links_left);
        // The plan row goes with its last link.
        EXPECT_EQ(value("SELECT count(*) FROM topics"), c.links_left.empty() ? "0" : "1");
        EXPECT_EQ(column("SELECT kind || '|' || coalesce(prefix, '<null>') FROM plan_feedback"), c.stored);
        if (!c.stored.empty()) {
            // The recorded words come from the title and the decided entry "Booked", lowercased
            // and sorted; the summary adds none.
            EXPECT_EQ(value("SELECT title || '|' || words FROM plan_feedback"),
                      "Lisbon flights|[\"booked\",\"flights\",\"lisbon\"]");
        }
    }

    // The plan goes once its last conversation does.
    sql("DELETE FROM topic_items; DELETE FROM topics; DELETE FROM plan_feedback;");
    plan(1, "Lisbon flights", "planning", std::nullopt, {"whatsapp/ana/w1", "whatsapp/ana/w2"});
    // Both links are in the ana conversation, so this one correction removes both.
    ASSERT_TRUE(topics::give_feedback(*conn, 1, "not_in_plan", std::string("whatsapp/ana/w1")));
    EXPECT_EQ(value("SELECT count(*) FROM topics"), "0");

    // A stored note correction applies to later builds.
    auto feedback = topics::load_feedback(*conn);
    ASSERT_TRUE(feedback);
    ASSERT_EQ(feedback->size(), 1u);
    topics::Item note;
    note.path = note.conversation = "/home/u/notes/trips/lisbon.md";
    topics::Item other;
    other.path = other.conversation = "/home/u/notes/trips/porto.md";
    topics::Plan p;
    p.title = "Lisbon flights";
    p.decided = {"Booked"};
    // Item numbers index the list given to apply_feedback: 0 is the corrected note and 1 is the
    // other.
    p.items = {0, 1};
    std::vector<topics::Plan> plans = {p};
    // The words are those stored from the same title and decided list as p; the prefix is the
    // note's own path.
    std::vector<topics::Feedback> note_feedback = {{"not_in_plan", "x", (*feedback)[0].words, note.path}};
    topics::apply_feedback(plans, note_feedback, {note, other});
    ASSERT_EQ(plans.size(), 1u);
    // Only the corrected note leaves; the plan stays with item 1.
    EXPECT_EQ(plans[0].items, std::vector<std::size_t>{1});
}

}  // namespace
