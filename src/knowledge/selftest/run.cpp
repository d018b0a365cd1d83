/*
 * Runs the promise self-test. Each case's date becomes a reference time, the model is asked for
 * the promises in the excerpt, and each case is scored with `score_case`. The counts are then
 * summed into precision and recall. `run_if_model_changed` runs the test only when a key built
 * from the model id, the case text's digest and the extractor version differs from the key stored
 * in meta. It stores the score before the key, so a failure in between leaves the old key and the
 * next call tests again. `eval_case_on` skips the model for excerpts with no cue phrase.
 */
#include "selftest/run.hpp"

#include <cstdio>
#include <cstdlib>

#include "clocks.hpp"
#include "db.hpp"
#include "extractor/parse.hpp"
#include "extractor/phrases.hpp"
#include "extractor/prompt.hpp"
#include "extractor/thread.hpp"
#include "hash.hpp"
#include "llm.hpp"
#include "logging.hpp"

namespace selftest {

namespace {

auto log() { return logging::get("vantel_lib::selftest"); }

// Noon UTC of a "YYYY-MM-DD" day.
std::optional<std::int64_t> noon_utc(std::string_view date) {
    // Only the exact "YYYY-MM-DD" shape passes. "2026-11-8" or "2026/11/08" gives nullopt, and the
    // caller then uses its fallback.
    if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
    int parts[3] = {0, 0, 0};
    const std::string_view pieces[3] = {date.substr(0, 4), date.substr(5, 2), date.substr(8, 2)};
    for (int i = 0; i < 3; ++i) {
        for (const char c : pieces[i]) {
            if (c < '0' || c > '9') return std::nullopt;
            parts[i] = parts[i] * 10 + (c - '0');
        }
    }
    const int y = parts[0], m = parts[1], d = parts[2];
    static constexpr int days_in[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The day is checked against the month's length: 2026-02-29 is refused because 2026 is not a
    // leap year, while 2024-02-29 passes.
    if (m < 1 || m > 12 || d < 1) return std::nullopt;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > days_in[m - 1] + (m == 2 && leap ? 1 : 0)) return std::nullopt;
    // Days from the civil date (Howard Hinnant's algorithm).
    const int yy = y - (m <= 2 ? 1 : 0);
    const int era = (yy >= 0 ? yy : yy - 399) / 400;
    const int yoe = yy - era * 400;
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
    // Noon rather than midnight keeps the same calendar date for local zones less than twelve
    // hours from UTC.
    return days * 86400 + 43200;
}

}  // namespace

std::int64_t noon_utc_or(std::string_view date, std::int64_t fallback) { return noon_utc(date).value_or(fallback); }

// The result reads "model|<first 12 hex digits of the BLAKE3 digest>|version". Changing any one of
// the three, even a single byte of the case text, changes the key.
std::string model_key(std::string_view model, std::string_view cases_text) {
    return std::string(model) + "|" + hash::blake3_hex(cases_text).substr(0, 12) + "|" +
           std::string(extractor::kVersion);
}

// The first model failure ends the run, and no partial score is returned. A zero denominator gives
// 1.0. For example, 3 true, 1 false and 2 missed finds give precision 0.75 and recall 0.6.
Result<Score> run_on(const llm::LlmClient& llm, const std::string& model, const std::vector<Case>& cases,
                     std::int64_t at) {
    Score score;
    score.model = model;
    score.cases = cases.size();
    score.at = at;
    for (const auto& c : cases) {
        auto found = extractor::eval_case_on(llm, c, at);
        if (!found) return found.take_error();
        auto s = score_case(c, *found);
        score.true_pos += s.true_pos;
        score.false_pos += s.false_pos;
        score.false_neg += s.false_neg;
        for (auto& p : s.problems) score.problems.push_back(std::move(p));
    }
    const auto tp = static_cast<double>(score.true_pos);
    score.precision = score.true_pos + score.false_pos == 0 ? 1.0 : tp / static_cast<double>(score.true_pos + score.false_pos);
    score.recall = score.true_pos + score.false_neg == 0 ? 1.0 : tp / static_cast<double>(score.true_pos + score.false_neg);
    return score;
}

Result<std::optional<Score>> run_if_model_changed(db::Connection& conn, const llm::LlmClient& llm,
                                                  std::string_view cases_text) {
    const auto model = llm.model_id();
    // With no model id, nothing runs and the stored key is left as it is.
    if (!model) return std::optional<Score>();
    const std::string key = model_key(*model, cases_text);
    auto stored = db::get_meta(conn, "selftest_key");
    if (!stored) return stored.take_error();
    // Only an equal stored key skips the run. A missing key runs the test.
    if (*stored && **stored == key) return std::optional<Score>();

    log()->info("self-test: checking {} on the promise test set", *model);
    // The cases are parsed only once a run is due, so a bad case file fails only then.
    auto parsed = cases(cases_text);
    if (!parsed) return parsed.take_error();
    auto score = run_on(llm, *model, *parsed, clocks::get().now_s());
    if (!score) return score.take_error();
    log()->info("self-test: {} precision {:.0f}% recall {:.0f}%", *model, score->precision * 100.0,
                score->recall * 100.0);
    // If storing the key fails after the score is stored, the key stays stale and the next call
    // runs the test again.
    QL_TRY(db::set_meta(conn, "selftest", dump_score(*score)));
    QL_TRY(db::set_meta(conn, "selftest_key", key));
    return std::optional<Score>(std::move(*score));
}

}  // namespace selftest

namespace extractor {

Result<std::vector<selftest::FoundPair>> eval_case_on(const llm::LlmClient& llm, const selftest::Case& c,
                                                      std::int64_t at) {
    // A malformed case date falls back to `at`, the run's own time.
    const std::int64_t time = selftest::noon_utc_or(c.date, at);
    std::vector<selftest::FoundPair> out;
    // An excerpt with no cue phrase makes no model call and returns no finds, so its expectations
    // all count as misses.
    if (!has_any(c.excerpt, cue_phrases)) return out;
    const auto msgs = messages(c.heading, c.excerpt, time, {}, {});
    auto reply = llm.complete_json(msgs, 500);
    if (!reply) return reply.take_error();
    // The raw reply is written to stderr when the variable is set to any value, even an empty one.
    if (std::getenv("VANTEL_EVAL_RAW") != nullptr) {
        std::fprintf(stderr, "--- %s\n%s\n", c.heading.c_str(), reply->c_str());
        std::fflush(stderr);
    }
    // The reply is parsed against the same excerpt, time and person. Only each promise's direction
    // and text are kept for scoring.
    const auto found = parse(*reply, c.excerpt, time, c.person, {}, {});
    for (const auto& p : found.promises) out.emplace_back(p.direction, p.text);
    return out;
}

}  // namespace extractor
