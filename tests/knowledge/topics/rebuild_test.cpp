// The plan rebuild over a real store, against the loopback provider fake, in virtual time.
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clocks.hpp"
#include "cloud.hpp"
#include "fakes/fake_providers.hpp"
#include "fakes/memory_keychain.hpp"
#include "privacy.hpp"
#include "topics.hpp"
#include "topics/plan_store.hpp"

namespace {

using nlohmann::json;
using plan_store::PlanStore;

// A fixed virtual now in seconds; the fixture's clock is set to it in milliseconds.
constexpr std::int64_t now_s = 1'780'000'000;
constexpr std::int64_t day = 86'400;
// How the configured provider and model show in the sharing log and in health messages.
const std::string label = "Claude \u00b7 sonnet-test";

// A status-200 provider reply whose content is one text block holding text, with the model name
// and token usage the fake serves back.
fakes::ProviderReply anthropic(const std::string& text) {
    const json body = {{"id", "msg_fake"},
                       {"type", "message"},
                       {"role", "assistant"},
                       {"model", "vendor/sonnet-test"},
                       {"content", {{{"type", "text"}, {"text", text}}}},
                       {"stop_reason", "end_turn"},
                       {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}};
    return {200, body.dump()};
}

// A status-500 reply with an error body, which the rebuild treats as a failed model call.
fakes::ProviderReply failure() {
    return {500, json{{"type", "error"}, {"error", {{"type", "api_error"}, {"message", "overloaded"}}}}.dump()};
}

// Plans for groups 1 and 2 citing excerpt numbers 1 to 3 and 4 to 5; the second gives no status.
const std::string plans_reply = json{{"plans",
                                      {{{"group", 1},
                                        {"title", "Lisbon flights in June"},
                                        {"outcome", "You fly to Lisbon in June."},
                                        {"status", "decided"},
                                        {"excerpts", {1, 2, 3}}},
                                       {{"group", 2},
                                        {"title", "New sofa from IKEA"},
                                        {"outcome", "You buy a sofa."},
                                        {"excerpts", {4, 5}}}}}}
                                    .dump();
// The merge answer lists the sofa plan first, and each merged plan refers to exactly one plan by
// its number in the plan reply.
const std::string merge_reply =
    json{{"plans", {{{"title", "New sofa from IKEA"}, {"ids", {2}}}, {{"title", "Lisbon flights"}, {"ids", {1}}}}}}.dump();

// SetUp stores provider settings with the key in the in-memory keychain, shares notes and
// whatsapp, and writes eight documents: Lisbon flights in three chats two to four days old, a sofa
// in three chats across two conversations, a mail from an unshared source, and a chat 61 days old.
// The second chat's text is over 400 bytes, so the prompt shortens it.
class TopicsRebuild : public PlanStore {
protected:
    void SetUp() override {
        PlanStore::SetUp();
        clock.set_now_ms(now_s * 1000);
        cloud::CloudSettings settings;
        settings.provider = cloud::Provider::Anthropic;
        settings.api_key = "test-key";
        settings.model = "vendor/sonnet-test";
        ASSERT_TRUE(settings.save(dir / "cloud.json", keys));
        share({"notes", "whatsapp"});

        const std::string big(400, 'z');
        doc("whatsapp/ana/w1", "whatsapp", "Chat with Ana", now_s - 2 * day, {"[10:00] Ana: Lisbon flights booked for June"});
        doc("whatsapp/bo/w1", "whatsapp", "Chat with Bo", now_s - 3 * day, {"[11:00] Bo: Lisbon flights are pricey " + big});
        doc("whatsapp/cy/w1", "whatsapp", "Chat with Cy", now_s - 4 * day, {"[12:00] Cy: Lisbon flights with kids?"});
        doc("whatsapp/dee/w1", "whatsapp", "Chat with Dee", now_s - 1 * day, {"[09:00] Dee: sofa from ikea arrives"});
        doc("whatsapp/eve/w1", "whatsapp", "Chat with Eve", now_s - 2 * day, {"[09:00] Eve: which sofa at ikea"});
        doc("whatsapp/dee/w2", "whatsapp", "Chat with Dee", now_s - 3 * day, {"[09:00] Dee: ikea sofa colour"});
        doc("mail/x/1", "mail", "Weather", now_s - 1 * day, {"weather report"});
        doc("whatsapp/old/w1", "whatsapp", "Old", now_s - 61 * day, {"Lisbon flights long ago"});
    }

    // Rewrites sharing.json, so a test can change what may be shared before it runs the rebuild.
    void share(std::vector<std::string> sources) {
        privacy::SharingRules rules;
        rules.shared_sources = std::move(sources);
        ASSERT_TRUE(rules.save(dir / "sharing.json"));
    }

    // Plans stored before the rebuild, linked to existing documents.
    void previous(int n) {
        std::string batch;
        for (int i = 1; i <= n; ++i) {
            batch += "INSERT INTO topics (id, title, status, decided, open, built) VALUES (" + std::to_string(i) +
                     ", 'Old " + std::to_string(i) + "', 'planning', '[]', '[]', 1);"
                     "INSERT INTO topic_items (topic_id, path) VALUES (" + std::to_string(i) + ", 'whatsapp/ana/w1');";
        }
        sql(batch);
    }

    // Plan titles as another connection sees them.
    std::vector<std::string> titles() { return column("SELECT title FROM topics ORDER BY id"); }

    // Builds a fresh fake that answers with the scripted replies in order, then rebuilds once;
    // request counts start again from zero.
    void run(std::deque<fakes::ProviderReply> replies) {
        fakes::FakeProviderConfig config;
        config.scripted = std::move(replies);
        fake = std::make_unique<fakes::FakeProvider>(fakes::ProviderApi::Anthropic, std::move(config));
        again();
    }
    // Rebuilds against the current fake, so request counts keep adding up; every progress text
    // passed to the callback is kept in published.
    void again() {
        topics::rebuild(*conn, topics::namer_source(dir.path(), keys, fakes::endpoints_of(*fake)),
                        [this](std::string_view text) { published.emplace_back(text); });
    }
    std::size_t requests() const { return fake ? fake->requests().size() : 0; }
    std::vector<privacy::SharedEntry> shared() { return privacy::read_log(dir / "shared-log.jsonl", 100); }

    clocks::FakeClock clock;
    clocks::ScopedOverride use_clock{clock};
    fakes::MemoryKeyStore keys;
    std::unique_ptr<fakes::FakeProvider> fake;
    std::vector<std::string> published;
};

// A rebuild is due when never built, when built more than 43,200 seconds (twelve hours) ago, when
// the build time is unreadable, or when topics_requested is exactly "1"; a due rebuild stamps
// topics_built with now and resets topics_requested to "0", otherwise both stay untouched. Times
// at the int64 limits must compare without overflow: the far future is not due, the far past is.
TEST_F(TopicsRebuild, DueTest) {
    struct Case {
        const char* name;
        std::optional<std::string> built;
        std::optional<std::string> requested;
        bool due;
    };
    const std::vector<Case> cases = {
        {"never built", std::nullopt, std::nullopt, true},
        {"43,200 seconds ago", std::to_string(now_s - 43'200), "0", false},
        {"43,201 seconds ago", std::to_string(now_s - 43'201), "0", true},
        {"requested", std::to_string(now_s), "1", true},
        {"requested as a word", std::to_string(now_s), "true", false},
        {"requested with a space", std::to_string(now_s), "1 ", false},
        {"unreadable time", "soon", std::nullopt, true},
        {"in the far future", "9223372036854775807", std::nullopt, false},
        {"in the far past", "-9223372036854775808", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from cleared keys, so an earlier case's stamps do not carry over.
        sql("DELETE FROM meta WHERE key IN ('topics_built', 'topics_requested', 'plans_health')");
        if (c.built) {
            ASSERT_TRUE(db::set_meta(*conn, "topics_built", *c.built));
        }
        if (c.requested) {
            ASSERT_TRUE(db::set_meta(*conn, "topics_requested", *c.requested));
        }
        share({});  // nothing shareable: a due rebuild clears the plans without asking
        run({});
        EXPECT_EQ(requests(), 0u);
        if (c.due) {
            EXPECT_EQ(meta("topics_built"), std::to_string(now_s));
            EXPECT_EQ(meta("topics_requested"), "0");
        } else {
            EXPECT_EQ(meta("topics_built"), c.built);
            EXPECT_EQ(meta("topics_requested"), c.requested);
        }
    }
}

// Without cloud.json there is no provider: previous plans and links are cleared and the build time
// stamped, but health is kept and nothing is asked, published or logged.
TEST_F(TopicsRebuild, NoProviderClearsThePlans) {
    previous(3);
    ASSERT_TRUE(db::set_meta(*conn, "plans_health", "earlier"));
    std::filesystem::remove(dir / "cloud.json");
    run({anthropic(plans_reply)});
    EXPECT_TRUE(titles().empty());
    EXPECT_TRUE(column("SELECT path FROM topic_items").empty());
    EXPECT_EQ(meta("topics_built"), std::to_string(now_s));
    EXPECT_EQ(meta("plans_health"), "earlier");
    EXPECT_EQ(meta("topics_requested"), "0");
    EXPECT_EQ(requests(), 0u);
    EXPECT_TRUE(published.empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "shared-log.jsonl"));
}

// Only notes are shared and no note documents exist, so nothing is shareable; unlike the
// no-provider case, the progress text is published once.
TEST_F(TopicsRebuild, NothingShareableClearsWithoutAsking) {
    previous(3);
    ASSERT_TRUE(db::set_meta(*conn, "plans_health", "earlier"));
    share({"notes"});
    run({anthropic(plans_reply)});
    EXPECT_TRUE(titles().empty());
    EXPECT_EQ(meta("topics_built"), std::to_string(now_s));
    EXPECT_EQ(meta("plans_health"), "earlier");
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(published, std::vector<std::string>{"Finding plans"});
    EXPECT_TRUE(shared().empty());
}

TEST_F(TopicsRebuild, PlansFoundReplaceThePrevious) {
    previous(3);
    ASSERT_TRUE(db::set_meta(*conn, "plans_health", "earlier"));
    // topics_built is now, so only the explicit request makes this rebuild due.
    ASSERT_TRUE(db::set_meta(*conn, "topics_requested", "1"));
    ASSERT_TRUE(db::set_meta(*conn, "topics_built", std::to_string(now_s)));
    sql("INSERT INTO plan_feedback (kind, title, words, prefix, at) VALUES ('not_plan', 'Gym at six', '[\"gym\",\"six\"]', NULL, 0)");
    // The plan reply is preceded by other text and must still be read.
    run({anthropic("Sure! " + plans_reply), anthropic(merge_reply)});

    // Single references keep their plans unchanged; equal item counts keep the merge answer's order.
    EXPECT_EQ(titles(), (std::vector<std::string>{"New sofa from IKEA", "Lisbon flights in June"}));
    // The sofa plan links all three of its documents although the reply cites excerpts 4 and 5
    // only.
    EXPECT_EQ(column("SELECT path FROM topic_items ORDER BY topic_id, path"),
              (std::vector<std::string>{"whatsapp/dee/w1", "whatsapp/dee/w2", "whatsapp/eve/w1", "whatsapp/ana/w1",
                                        "whatsapp/bo/w1", "whatsapp/cy/w1"}));
    EXPECT_EQ(meta("plans_health"), "");
    EXPECT_EQ(meta("topics_built"), std::to_string(now_s));
    EXPECT_EQ(meta("topics_requested"), "0");
    EXPECT_EQ(published, std::vector<std::string>{"Finding plans"});

    const auto sent = fake->requests();
    ASSERT_EQ(sent.size(), 2u);
    const json plan_body = sent[0].json();
    EXPECT_EQ(plan_body["system"], topics::plan_instructions());
    EXPECT_EQ(plan_body["max_tokens"], 32'000);
    const std::string user = plan_body["messages"][0]["content"];
    // The stored not_plan correction appears as a line just before the first group.
    EXPECT_TRUE(user.find("The user said these are NOT plans; leave out anything like them: Gym at six.\n\n## Group 1\n") !=
                std::string::npos)
        << user;
    EXPECT_EQ(user.find("long ago"), std::string::npos);  // older than 60 days
    const json merge_body = sent[1].json();
    EXPECT_EQ(merge_body["system"], topics::merge_instructions());
    EXPECT_EQ(merge_body["max_tokens"], 16'000);
    // The merge request numbers the plans in the order of the plan reply, with title and outcome
    // on one line.
    EXPECT_EQ(merge_body["messages"][0]["content"],
              "1. Lisbon flights in June \u2014 You fly to Lisbon in June.\n2. New sofa from IKEA \u2014 You buy a sofa.");

    // One sharing-log entry, with the passages as the prompt shortened them.
    const auto log = shared();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].to, label);
    EXPECT_EQ(log[0].question, "Find plans in recent conversations");
    EXPECT_EQ(log[0].at, now_s);
    ASSERT_EQ(log[0].passages.size(), 6u);
    for (const auto& p : log[0].passages) {
        EXPECT_EQ(p.source, "whatsapp");
        EXPECT_NE(user.find(p.text), std::string::npos) << p.text;
        // 359 bytes plus the three-byte ellipsis make 362; only the long chat's passage exceeds
        // 360 bytes, so only it ends shortened.
        EXPECT_LE(p.text.size(), 362u);
    }
    EXPECT_TRUE(log[0].passages[1].text.ends_with("\u2026"));
}

// Each case starts with no plans, no build stamp and no log, stores the given number of old plans
// and sets health to "earlier". A failed call keeps plans and health; an unreadable reply or one
// without excerpt references keeps the plans with a health message; an empty answer keeps three
// stored plans but clears two; a failed merge keeps the unmerged plans; a single plan needs no
// merge call.
TEST_F(TopicsRebuild, OutcomesThatKeepThePreviousPlans) {
    struct Case {
        const char* name;
        int stored;
        std::deque<fakes::ProviderReply> replies;
        std::size_t requests;
        std::string health;
        std::vector<std::string> titles;
    };
    const std::vector<std::string> three = {"Old 1", "Old 2", "Old 3"};
    const std::vector<Case> cases = {
        {"model call failed", 3, {failure()}, 1, "earlier", three},
        {"reply unreadable", 3, {anthropic("No plans, sorry.")}, 1, label + ": no plans in the expected format", three},
        {"three objects without references", 3,
         {anthropic(R"({"plans": [{"group": 1}, {"group": 2}, {"excerpts": "x"}]})")}, 1,
         label + ": plans without readable excerpt references", three},
        {"none found, three stored", 3, {anthropic(R"({"plans": [ ]})")}, 1,
         "The last refresh found no plans; showing the previous ones.", three},
        {"none found, two stored", 2, {anthropic(R"({"plans": []})")}, 1, "", {}},
        {"merge failed", 0, {anthropic(plans_reply), failure()}, 2, "",
         {"Lisbon flights in June", "New sofa from IKEA"}},
        {"only one plan: no merge", 0,
         {anthropic(R"({"plans": [{"group": 2, "title": "Sofa", "outcome": "A sofa from ikea.", "excerpts": [4]}]})")},
         1, "", {"Sofa"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sql("DELETE FROM topic_items; DELETE FROM topics; DELETE FROM meta WHERE key = 'topics_built';");
        std::filesystem::remove(dir / "shared-log.jsonl");
        previous(c.stored);
        ASSERT_TRUE(db::set_meta(*conn, "plans_health", "earlier"));
        run(c.replies);
        EXPECT_EQ(requests(), c.requests);
        EXPECT_EQ(meta("plans_health"), c.health);
        EXPECT_EQ(titles(), c.titles);
        EXPECT_EQ(meta("topics_built"), std::to_string(now_s));
        EXPECT_EQ(meta("topics_requested"), "0");
        EXPECT_EQ(shared().size(), 1u);

        // Whatever the outcome, the next attempt waits 12 hours.
        clock.advance(std::chrono::seconds(60));
        again();
        EXPECT_EQ(requests(), c.requests);
        // Resetting the clock gives the next case the same now as the first.
        clock.set_now_ms(now_s * 1000);
    }
}

TEST_F(TopicsRebuild, StoreErrors) {
    // Before the call: the rebuild stays due and nothing was sent.
    previous(3);
    // Renaming facts makes reading the store fail before any model call.
    sql("ALTER TABLE facts RENAME TO facts_elsewhere");
    run({anthropic(plans_reply), anthropic(merge_reply)});
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(titles(), (std::vector<std::string>{"Old 1", "Old 2", "Old 3"}));
    EXPECT_EQ(meta("topics_built"), "0");  // as the new store set it
    EXPECT_EQ(meta("topics_requested"), "0");
    sql("ALTER TABLE facts_elsewhere RENAME TO facts");

    // In the final store, after the model answered: the previous plans stay whole, and the
    // next idle cycle does not ask again.
    ASSERT_TRUE(db::set_meta(*conn, "plans_health", "earlier"));
    // The trigger aborts every insert into topic_items, so the final write fails after both model
    // calls.
    sql("CREATE TRIGGER fail_links BEFORE INSERT ON topic_items BEGIN SELECT RAISE(ABORT, 'injected'); END");
    run({anthropic(plans_reply), anthropic(merge_reply)});
    EXPECT_EQ(requests(), 2u);
    EXPECT_EQ(titles(), (std::vector<std::string>{"Old 1", "Old 2", "Old 3"}));
    // Three links remain, one per previous plan, so the failed write left none of the new plans or
    // links behind.
    EXPECT_EQ(column("SELECT count(*) FROM topic_items"), std::vector<std::string>{"3"});
    // The command layer's connection shows the previous plans too.
    auto viewer = other();
    auto listed = topics::summaries(viewer, std::nullopt);
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_EQ(listed->size(), 3u);
    // Health is cleared and the build stamped even though the write failed.
    EXPECT_EQ(meta("plans_health"), "");
    EXPECT_EQ(meta("topics_built"), std::to_string(now_s));
    clock.advance(std::chrono::seconds(60));
    again();
    EXPECT_EQ(requests(), 2u);
    // After the aborted write the store file must still pass the fixture's integrity check.
    store_test::expect_intact(path());
}

TEST_F(TopicsRebuild, SharingLogFailureDoesNotStopTheRequest) {
    // A directory where the log file should be makes writing the sharing-log entry fail.
    std::filesystem::create_directory(dir / "shared-log.jsonl");
    run({anthropic(plans_reply), anthropic(merge_reply)});
    EXPECT_EQ(requests(), 2u);
    EXPECT_EQ(titles().size(), 2u);
}

}  // namespace
