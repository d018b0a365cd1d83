// The promise extractor's self-test: the score of a run over the built-in promise cases, kept in
// the store's `meta` table under "selftest".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace db {
class Connection;
}

namespace selftest {

// The result of one complete run.
struct Score {
    std::string model;                  // the local chat server's model name
    std::uint64_t cases = 0;            // cases run
    std::uint64_t true_pos = 0;         // expected promises found
    std::uint64_t false_pos = 0;        // found promises that count as false finds
    std::uint64_t false_neg = 0;        // expected promises missed
    double precision = 1.0;             // true_pos / (true_pos + false_pos), 1 when that sum is 0
    double recall = 1.0;                // true_pos / (true_pos + false_neg), 1 when that sum is 0
    std::int64_t at = 0;                // when the run started, Unix seconds
    std::vector<std::string> problems;  // one line per miss and per false find

    bool operator==(const Score&) const = default;
};

// The compact JSON text stored under "selftest": {"model", "cases", "truePos", "falsePos",
// "falseNeg", "precision", "recall", "at", "problems"} in this order. Never fails.
std::string dump_score(const Score& s);

// Reads a stored score. Every member but "problems" (an empty list when missing) is required,
// with its type; unknown members are ignored. Anything else gives nothing. Never throws.
std::optional<Score> read_score(std::string_view text);

// The last stored score; nothing when the key is missing, unreadable or incomplete, or the store
// read fails. Runs on the caller's thread and connection.
std::optional<Score> last(db::Connection& conn);

// The JSON form (keys as in `dump_score`).
template <class Json>
void to_json(Json& j, const Score& s) {
    j = Json::object();
    j["model"] = s.model;
    j["cases"] = s.cases;
    j["truePos"] = s.true_pos;
    j["falsePos"] = s.false_pos;
    j["falseNeg"] = s.false_neg;
    j["precision"] = s.precision;
    j["recall"] = s.recall;
    j["at"] = s.at;
    j["problems"] = s.problems;
}

}  // namespace selftest
