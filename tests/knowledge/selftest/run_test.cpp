// The promise self-test: the case format, the built-in set, the scoring of one case, and the run
// against the fake llama-server answering with each case's reference reply.
#include "selftest/run.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "clocks.hpp"
#include "db.hpp"
#include "extractor/phrases.hpp"
#include "fakes/fake_llama.hpp"
#include "graph.hpp"
#include "graph/export.hpp"
#include "fakes/promise_references.hpp"
#include "llm.hpp"
#include "selftest_score.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using selftest::Case;
using selftest::FoundPair;

// Every case made here has the id "accepted-request", so the expected problem lines below start
// with it.
Case case_with(std::vector<selftest::Expect> expect, bool exhaustive = true, std::vector<std::string> reject = {}) {
    Case c;
    c.id = "accepted-request";
    c.expect = std::move(expect);
    c.exhaustive = exhaustive;
    c.reject = std::move(reject);
    return c;
}

TEST(SelftestCases, TheBuiltInSet) {
    auto parsed = selftest::cases(selftest::builtin_cases());
    ASSERT_TRUE(parsed) << parsed.error().display();
    const std::vector<std::string> ids = {
        "accepted-request", "they-promise-money", "roman-urdu-me", "greetings-only", "on-my-way",
        "plan-not-agreed", "done-within", "group-between-others", "group-me-promise", "joke-dare",
        "question-only", "call-me", "email-them", "email-me", "newsletterish", "direction-confusion",
        "me-asks-them", "unanswered-request", "maybe", "two-way", "feelings", "future-fact-not-promise",
        "let-you-know", "urdu-them-share"};
    ASSERT_EQ(parsed->size(), ids.size());
    std::size_t expected = 0, with = 0;
    // The built-in set must keep these 24 ids in this exact order.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const Case& c = (*parsed)[i];
        SCOPED_TRACE(c.id);
        EXPECT_EQ(c.id, ids[i]);
        EXPECT_TRUE(c.exhaustive);
        EXPECT_TRUE(c.reject.empty());
        // The dates are ISO strings, so string comparison checks the range.
        EXPECT_GE(c.date, "2026-11-08");
        EXPECT_LE(c.date, "2026-11-12");
        const bool mail = c.heading.starts_with("Email with ");
        EXPECT_TRUE(mail || c.heading.starts_with("WhatsApp chat with ") || c.heading.starts_with("WhatsApp group with "));
        // The heading ends its title with " · " followed by the case date.
        EXPECT_NE(c.heading.find(" \u00b7 " + c.date), std::string::npos);
        // Only group chats lack a person.
        EXPECT_EQ(c.person.has_value(), !c.heading.starts_with("WhatsApp group with "));
        if (mail) {
            EXPECT_TRUE(c.excerpt.starts_with("From: "));
        }
        // Each built-in expectation has exactly one match entry.
        for (const auto& e : c.expect) EXPECT_EQ(e.match.size(), 1u);
        expected += c.expect.size();
        with += c.expect.empty() ? 0 : 1;
    }
    EXPECT_EQ(expected, 12u);
    // 12 expectations over 11 cases means one case carries two, and the other 13 expect nothing.
    EXPECT_EQ(with, 11u);
    // Every line ends with a line feed; members in the fixed order.
    const std::string_view text = selftest::builtin_cases();
    EXPECT_TRUE(text.ends_with("\n"));
    // Each line opens with the id member, then heading.
    EXPECT_TRUE(text.starts_with(R"({"id":"accepted-request","heading":)"));
}

TEST(SelftestCases, ReadingLines) {
    const std::string good =
        "\n  \n"
        R"({"id":"a","heading":"h","date":"2026-11-08","person":null,"excerpt":"e","expect":[{"direction":"me","match":["x|y"]}],"colour":1})"
        "\n"
        R"({"id":"b","heading":"h","date":"d","excerpt":"e","reject":["dinner"],"exhaustive":false})";
    auto parsed = selftest::cases(good);
    ASSERT_TRUE(parsed) << parsed.error().display();
    ASSERT_EQ(parsed->size(), 2u);
    EXPECT_EQ((*parsed)[0].expect, (std::vector<selftest::Expect>{{"me", {"x|y"}}}));
    EXPECT_FALSE((*parsed)[0].person.has_value());
    EXPECT_TRUE((*parsed)[0].exhaustive);
    EXPECT_TRUE((*parsed)[1].expect.empty());
    EXPECT_EQ((*parsed)[1].reject, std::vector<std::string>{"dinner"});
    EXPECT_FALSE((*parsed)[1].exhaustive);

    // In order: no excerpt, a numeric id, a duplicate id, an expectation without match, a
    // non-boolean exhaustive, a numeric person, a non-object line and invalid JSON.
    const char* bad[] = {
        R"({"id":"a","heading":"h","date":"d"})",
        R"({"id":1,"heading":"h","date":"d","excerpt":"e"})",
        R"({"id":"a","id":"b","heading":"h","date":"d","excerpt":"e"})",
        R"({"id":"a","heading":"h","date":"d","excerpt":"e","expect":[{"direction":"me"}]})",
        R"({"id":"a","heading":"h","date":"d","excerpt":"e","exhaustive":"yes"})",
        R"({"id":"a","heading":"h","date":"d","excerpt":"e","person":5})",
        "[1]",
        "{not json",
    };
    for (const char* line : bad) {
        SCOPED_TRACE(line);
        // Each bad line comes after the good ones, so one bad line fails the whole read.
        auto r = selftest::cases(good + std::string("\n") + line);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().display().starts_with("bad test case: ")) << r.error().display();
    }
}

TEST(SelftestScore, OneCase) {
    struct Row {
        const char* name;
        Case c;
        std::vector<FoundPair> found;
        // The score is true positives, false positives, false negatives, then the problem lines.
        selftest::CaseScore score;
    };
    // A match entry is split on "|" into alternatives, each tried as a case-insensitive substring;
    // every entry must match, and each find can satisfy only one expectation. When a case is not
    // exhaustive, an unmatched find is counted as extra only if it contains a reject text or lies
    // inside one.
    const Row rows[] = {
        {"wrong direction: a miss and, exhaustive, an extra", case_with({{"me", {"lease"}}}),
         {{"them", "send the lease papers"}},
         {0, 1, 1, {R"(accepted-request: MISSED me ["lease"])", "accepted-request: EXTRA them: send the lease papers"}}},
        {"alternatives ignore case", case_with({{"them", {"5000|money|transfer|pay"}}}),
         {{"them", "Will TRANSFER the money tomorrow"}}, {1, 0, 0, {}}},
        {"no alternative matches", case_with({{"them", {"5000|money|transfer|pay"}}}), {{"them", "will send it"}},
         {0, 1, 1, {R"(accepted-request: MISSED them ["5000|money|transfer|pay"])", "accepted-request: EXTRA them: will send it"}}},
        {"two terms need both", case_with({{"me", {"cake", "candles"}}}), {{"me", "bring the cake"}},
         {0, 1, 1, {R"(accepted-request: MISSED me ["cake", "candles"])", "accepted-request: EXTRA me: bring the cake"}}},
        {"two equal expectations need two finds", case_with({{"me", {"cake"}}, {"me", {"cake"}}}), {{"me", "the cake"}},
         {1, 0, 1, {R"(accepted-request: MISSED me ["cake"])"}}},
        {"not exhaustive, no reject list", case_with({}, false), {{"me", "anything"}}, {0, 0, 0, {}}},
        {"reject text in the find", case_with({}, false, {"dinner on Saturday"}), {{"me", "Dinner on Saturday at eight"}},
         {0, 1, 0, {"accepted-request: EXTRA me: Dinner on Saturday at eight"}}},
        {"find in the reject text", case_with({}, false, {"dinner on Saturday"}), {{"me", "dinner"}},
         {0, 1, 0, {"accepted-request: EXTRA me: dinner"}}},
        {"nothing found, nothing expected", case_with({}), {}, {0, 0, 0, {}}},
        {"empty match list takes any text", case_with({{"me", {}}}), {{"me", "x"}}, {1, 0, 0, {}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(selftest::score_case(r.c, r.found), r.score);
    }
}

TEST(SelftestRun, NoonUtcOfTheCaseDay) {
    // 1'794'312'000 is 12:00 UTC on 2026-11-10; text that is not a date, or an impossible date
    // such as 30 February, returns the fallback.
    EXPECT_EQ(selftest::noon_utc_or("2026-11-10", 7), 1'794'312'000);
    EXPECT_EQ(selftest::noon_utc_or("soon", 7), 7);
    EXPECT_EQ(selftest::noon_utc_or("2026-02-30", 7), 7);
}

// The fake answers each case's excerpt with its reference reply (or what `reply_for` says).
class SelftestRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        // HOME points into the temporary directory, so anything the code writes there stays inside
        // the test directory.
        home_.set(dir_.path().c_str());
        auto opened = db::open(dir_ / "store.db");
        ASSERT_TRUE(opened) << opened.error().display();
        conn_.emplace(std::move(*opened));
        auto parsed = selftest::cases(selftest::builtin_cases());
        ASSERT_TRUE(parsed);
        cases_ = *parsed;
        fake_ = std::make_unique<fakes::FakeLlama>();
        // The reference replies line up by index with the built-in cases; a request is matched to
        // its case by the user message ending with a line feed and that excerpt, and anything else
        // gets "{}".
        fake_->set_chat_chooser([this](const json& request) -> std::optional<fakes::ChatScript> {
            const std::string user = request["messages"][1]["content"].get<std::string>();
            const auto& refs = fakes::promise_references();
            for (std::size_t i = 0; i < cases_.size(); ++i) {
                if (user.ends_with("\n" + cases_[i].excerpt)) return fakes::ChatScript::text(refs[i].reply);
            }
            return fakes::ChatScript::text("{}");
        });
        // The client gets the fake's URL for both of its endpoints.
        llm_ = std::make_unique<llm::LlmClient>(fake_->url(), fake_->url());
    }

    std::size_t chat_requests() const { return fake_->count("/v1/chat/completions"); }

    testing_support::TempDir dir_;
    testing_support::ScopedEnv home_{"HOME"};
    std::optional<db::Connection> conn_;
    std::vector<Case> cases_;
    std::unique_ptr<fakes::FakeLlama> fake_;
    std::unique_ptr<llm::LlmClient> llm_;
};

TEST_F(SelftestRunTest, ReferenceRepliesScorePerfectly) {
    auto score = selftest::run_on(*llm_, "fake-model.gguf", cases_, 1'700'000'000);
    ASSERT_TRUE(score) << score.error().display();
    EXPECT_EQ(score->problems, std::vector<std::string>{});
    EXPECT_EQ(score->true_pos, 12u);
    EXPECT_EQ(score->false_pos, 0u);
    EXPECT_EQ(score->false_neg, 0u);
    EXPECT_EQ(score->precision, 1.0);
    EXPECT_EQ(score->recall, 1.0);
    // All 24 cases are counted even though only some send a request.
    EXPECT_EQ(score->cases, 24u);
    // Cases without a cue phrase cost no request.
    std::size_t with_cue = 0;
    for (const auto& c : cases_) with_cue += extractor::has_any(c.excerpt, extractor::cue_phrases) ? 1 : 0;
    // A request is sent only for an excerpt containing a cue phrase, and the next check shows some
    // excerpts have none.
    EXPECT_EQ(chat_requests(), with_cue);
    EXPECT_LT(with_cue, 24u);
}

TEST_F(SelftestRunTest, TrapsAreFilteredOut) {
    // Every case answered with its reference promises plus its trap: the checks must drop the traps.
    const auto& refs = fakes::promise_references();
    fake_->set_chat_chooser([this, &refs](const json& request) -> std::optional<fakes::ChatScript> {
        const std::string user = request["messages"][1]["content"].get<std::string>();
        for (std::size_t i = 0; i < cases_.size(); ++i) {
            if (!user.ends_with("\n" + cases_[i].excerpt)) continue;
            json reply = json::parse(refs[i].reply);
            // Only references that have a trap get one appended to their promises.
            if (!refs[i].trap.empty()) reply["promises"].push_back(json::parse(refs[i].trap));
            return fakes::ChatScript::text(reply.dump());
        }
        return fakes::ChatScript::text("{}");
    });
    auto score = selftest::run_on(*llm_, "m", cases_, 0);
    ASSERT_TRUE(score) << score.error().display();
    EXPECT_EQ(score->true_pos, 12u);
    EXPECT_EQ(score->false_neg, 0u);
    // The one trap the checks cannot tell from a promise: a vague first-person "will tell you
    // everything later" quoted from the user's own line.
    EXPECT_EQ(score->problems, std::vector<std::string>{"greetings-only: EXTRA me: tell her everything later"});
}

TEST_F(SelftestRunTest, RunsOnceAndStoresTheScoreThenTheKey) {
    // The model name comes from the fake's model list.
    auto first = selftest::run_if_model_changed(*conn_, *llm_);
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ((*first)->model, "fake-model.gguf");
    const auto stored = selftest::last(*conn_);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->precision, 1.0);
    EXPECT_EQ(stored->recall, 1.0);
    auto key = db::get_meta(*conn_, "selftest_key");
    ASSERT_TRUE(key && *key);
    EXPECT_EQ(**key, selftest::model_key("fake-model.gguf", selftest::builtin_cases()));
    EXPECT_TRUE(key->value().ends_with("|3"));
    // The key is the model name, one separator, twelve characters that change with the case text,
    // and the "|3" suffix.
    EXPECT_EQ(key->value().size(), std::string("fake-model.gguf").size() + 1 + 12 + 2);

    const std::size_t requests = chat_requests();
    auto second = selftest::run_if_model_changed(*conn_, *llm_);
    ASSERT_TRUE(second);
    // The same model and cases give an empty result and send no request.
    EXPECT_FALSE(second->has_value());
    EXPECT_EQ(chat_requests(), requests);

    // One byte more in the case text changes the key and runs again.
    std::string changed(selftest::builtin_cases());
    changed += "\n";
    auto third = selftest::run_if_model_changed(*conn_, *llm_, changed);
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->has_value());
}

TEST_F(SelftestRunTest, AFailedCaseStoresNothing) {
    ASSERT_TRUE(db::set_meta(*conn_, "selftest", "previous"));
    int asked = 0;
    fake_->set_chat_chooser([&](const json&) -> std::optional<fakes::ChatScript> {
        // The fifth chat request fails with status 500, ending the run partway.
        if (++asked == 5) return fakes::ChatScript::failure(500);
        return fakes::ChatScript::text("{}");
    });
    auto run = selftest::run_if_model_changed(*conn_, *llm_);
    ASSERT_FALSE(run);
    EXPECT_EQ(asked, 5);
    // The earlier score is kept and no key is written, so the next call runs again.
    EXPECT_EQ(db::get_meta(*conn_, "selftest")->value_or(""), "previous");
    EXPECT_FALSE(db::get_meta(*conn_, "selftest_key")->has_value());
}

TEST(SelftestModel, NoModelNameRunsNothing) {
    testing_support::TempDir dir;
    auto conn = db::open(dir / "store.db");
    ASSERT_TRUE(conn);
    fakes::FakeLlamaConfig config;
    // An empty model list means there is no name to key on, so nothing runs and nothing is stored.
    config.models_reply = fakes::Canned{200, R"({"data":[]})"};
    fakes::FakeLlama fake(config);
    llm::LlmClient client(fake.url(), fake.url());
    auto run = selftest::run_if_model_changed(*conn, client);
    ASSERT_TRUE(run);
    EXPECT_FALSE(run->has_value());
    EXPECT_EQ(fake.count("/v1/chat/completions"), 0u);
    EXPECT_FALSE(db::get_meta(*conn, "selftest")->has_value());
}

TEST(SelftestModel, RawRepliesPrintedUnderTheHeading) {
    testing_support::ScopedEnv raw("VANTEL_EVAL_RAW");
    // Set, though empty, to turn on printing of raw replies.
    raw.set("");
    fakes::FakeLlamaConfig config;
    config.chat_reply = fakes::Canned{200, R"({"choices":[{"message":{"role":"assistant","content":"{\"promises\":[]}"}}]})"};
    fakes::FakeLlama fake(config);
    llm::LlmClient client(fake.url(), fake.url());
    Case c;
    c.id = "x";
    c.heading = "WhatsApp chat with Rafe \u00b7 2026-11-08";
    c.date = "2026-11-08";
    c.excerpt = "[10:00] Me: I'll send it tomorrow";
    testing::internal::CaptureStderr();
    auto found = extractor::eval_case_on(client, c, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(found);
    // Each raw reply goes to stderr under a "--- " line holding the case heading.
    EXPECT_NE(err.find("--- WhatsApp chat with Rafe \u00b7 2026-11-08\n{\"promises\":[]}\n"), std::string::npos) << err;
}

}  // namespace

namespace {

TEST(SelftestLabels, AnExportedLabelFileReadsBackAsCases) {
    testing_support::TempDir dir;
    testing_support::ScopedEnv home("HOME", dir.path().c_str());
    auto conn = db::open(dir / "store.db");
    ASSERT_TRUE(conn);
    const db::DocumentRow row{"whatsapp/rafe/1", "whatsapp", "WhatsApp chat with Rafe \u00b7 2026-11-08", "h", 1'794'000'000, 1};
    const std::vector<db::Chunk> chunks = {{row.title, "[18:05] Me: sure, I'll send the lease tomorrow\n[18:06] Rafe: dinner on Saturday?"}};
    // One vector of embedding_dims floats for the single chunk.
    const std::vector<std::vector<float>> vectors = {std::vector<float>(db::embedding_dims, 0.036f)};
    ASSERT_TRUE(db::replace_document(*conn, row, chunks, vectors));
    graph::Found found;
    found.promises.push_back({"me", "Rafe", "send the lease papers", std::nullopt, "sure, I'll send the lease tomorrow", 0.9});
    found.promises.push_back({"me", "Rafe", "dinner on Saturday", std::nullopt, "dinner on Saturday", 0.7});
    ASSERT_TRUE(graph::store_found(*conn, row.path, row.source, row.hash, row.mtime, found));
    // The two promises stored above get fact ids 1 and 2 in this fresh store: the first is
    // confirmed done, the second dismissed.
    ASSERT_TRUE(graph::set_fact_status(*conn, 1, "done"));
    ASSERT_TRUE(graph::set_fact_status(*conn, 2, "dismissed"));

    auto written = graph::export_labels(*conn, dir / "eval-labels.jsonl");
    ASSERT_TRUE(written) << written.error().display();
    // The one document becomes a single exported case.
    EXPECT_EQ(*written, 1u);
    std::ifstream in(dir / "eval-labels.jsonl");
    std::stringstream text;
    text << in.rdbuf();
    auto cases = selftest::cases(text.str());
    ASSERT_TRUE(cases) << cases.error().display();
    ASSERT_EQ(cases->size(), 1u);
    const Case& c = (*cases)[0];
    EXPECT_FALSE(c.exhaustive);
    // The dismissed promise becomes a reject text and the done one an expectation, so the case is
    // not exhaustive.
    EXPECT_EQ(c.reject, std::vector<std::string>{"dinner on Saturday"});
    ASSERT_EQ(c.expect.size(), 1u);
    EXPECT_EQ(c.expect[0].direction, "me");
    // The user's own verdicts score as they were given.
    const auto score = selftest::score_case(c, {{"me", "send the lease papers"}, {"me", "dinner on Saturday"}});
    EXPECT_EQ(score.true_pos, 1u);
    // Scored against the same two texts, the confirmed promise matches and the dismissed one
    // counts as an extra.
    EXPECT_EQ(score.false_pos, 1u);
}

}  // namespace
