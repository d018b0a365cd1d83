// The stored self-test score: its JSON text and `selftest::last` over a real store.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "db.hpp"
#include "db/store_fixture.hpp"
#include "selftest_score.hpp"
#include "support/env.hpp"

namespace {

using store_test::RawDb;
using store_test::TempDir;

// Every member is set, with quotes and a non-ASCII character inside the problem texts, so the
// round trip in the first test goes through string escaping; precision 9.0 / 11.0 has no short
// decimal form, so equality after reading back needs the written number to restore the same
// double.
selftest::Score sample() {
    selftest::Score s;
    s.model = "qwen3-4b";
    s.cases = 24;
    s.true_pos = 9;
    s.false_pos = 2;
    s.false_neg = 3;
    s.precision = 9.0 / 11.0;
    s.recall = 0.75;
    s.at = 1'790'000'000;
    s.problems = {"accepted-request: MISSED me [\"lease\"]", "maybe: EXTRA me: I\u2019ll try"};
    return s;
}

// The literal fixes the written form: no spaces, camel-case keys such as truePos, members in the
// order model, counts, precision, recall, at, problems, and 0.5 and the time written as plain
// numbers.
TEST(Score, JsonIsCompactInMemberOrderAndReadsBack) {
    selftest::Score s = sample();
    s.precision = 0.5;
    s.problems = {"x"};
    EXPECT_EQ(selftest::dump_score(s),
              R"({"model":"qwen3-4b","cases":24,"truePos":9,"falsePos":2,"falseNeg":3,"precision":0.5,"recall":0.75,)"
              R"("at":1790000000,"problems":["x"]})");
    const auto full = sample();
    EXPECT_EQ(selftest::read_score(selftest::dump_score(full)), full);
}

// Reading succeeds with problems absent, with unknown members and with a negative time; a missing
// required member, a negative or fractional count, a text or null precision, a fractional time, a
// malformed problems member, a repeated key or text that is not a JSON object each make read_score
// return nothing.
TEST(Score, ReadingRequiresEveryMemberButProblems) {
    const std::string base =
        R"("model":"m","cases":24,"truePos":0,"falsePos":0,"falseNeg":0,"precision":1,"recall":1.0,"at":5)";
    struct Case {
        const char* name;
        std::string text;
        bool readable;
    };
    const Case cases[] = {
        {"no problems member", "{" + base + "}", true},
        {"unknown member", "{" + base + R"(,"extra":true})", true},
        {"negative time", R"({"model":"m","cases":1,"truePos":0,"falsePos":0,"falseNeg":0,"precision":1,"recall":1,"at":-5})", true},
        {"missing model", R"({"cases":24,"truePos":0,"falsePos":0,"falseNeg":0,"precision":1,"recall":1,"at":5})", false},
        {"missing at", R"({"model":"m","cases":24,"truePos":0,"falsePos":0,"falseNeg":0,"precision":1,"recall":1})", false},
        {"missing recall", R"({"model":"m","cases":24,"truePos":0,"falsePos":0,"falseNeg":0,"precision":1,"at":5})", false},
        {"negative count", R"({"model":"m","cases":-1,"truePos":0,"falsePos":0,"falseNeg":0,"precision":1,"recall":1,"at":5})", false},
        {"fractional count", R"({"model":"m","cases":2.5,"truePos":0,"falsePos":0,"falseNeg":0,"precision":1,"recall":1,"at":5})", false},
        {"text precision", R"({"model":"m","cases":1,"truePos":0,"falsePos":0,"falseNeg":0,"precision":"1","recall":1,"at":5})", false},
        {"null precision", R"({"model":"m","cases":1,"truePos":0,"falsePos":0,"falseNeg":0,"precision":null,"recall":1,"at":5})", false},
        {"fractional time", R"({"model":"m","cases":1,"truePos":0,"falsePos":0,"falseNeg":0,"precision":1,"recall":1,"at":5.5})", false},
        {"problems not a list", "{" + base + R"(,"problems":"x"})", false},
        {"problem not a text", "{" + base + R"(,"problems":[1]})", false},
        {"duplicate member", "{" + base + R"(,"model":"n"})", false},
        {"not an object", "[1]", false},
        {"not JSON", "{", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(selftest::read_score(c.text).has_value(), c.readable);
    }
    // An absent problems member reads as an empty list, and the integer 1 written for precision
    // reads back as the double 1.0.
    const auto read = selftest::read_score("{" + base + "}");
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->problems.empty());
    EXPECT_EQ(read->precision, 1.0);
}

// SetUp points HOME at the temporary directory before opening the store there; the connection sits
// in an optional because it exists only once db::open succeeds, and being declared last it is
// destroyed before the directory.
class Last : public ::testing::Test {
protected:
    void SetUp() override {
        home.set(dir.path().c_str());
        auto opened = db::open(dir / "store.db");
        ASSERT_TRUE(opened) << opened.error().display();
        conn.emplace(std::move(*opened));
    }
    TempDir dir;
    testing_support::ScopedEnv home{"HOME"};
    std::optional<db::Connection> conn;
};

TEST_F(Last, GivesTheStoredScoreOrNothing) {
    EXPECT_FALSE(selftest::last(*conn));  // never run

    // last reads the meta key selftest through read_score: a score written with dump_score comes
    // back equal, while a partial object or non-JSON text gives nothing rather than a default
    // score.
    ASSERT_TRUE(db::set_meta(*conn, "selftest", selftest::dump_score(sample())));
    EXPECT_EQ(selftest::last(*conn), sample());

    ASSERT_TRUE(db::set_meta(*conn, "selftest", R"({"model":"m","cases":24})"));
    EXPECT_FALSE(selftest::last(*conn));  // incomplete

    ASSERT_TRUE(db::set_meta(*conn, "selftest", "not json"));
    EXPECT_FALSE(selftest::last(*conn));

    // RawDb writes past set_meta with a hex blob literal, so the stored value has blob type rather
    // than text.
    RawDb(dir / "store.db").exec("UPDATE meta SET value = x'7b7d' WHERE key = 'selftest'");
    EXPECT_FALSE(selftest::last(*conn));  // a blob cannot be read as text
}

}  // namespace
