// The stored self-test score.
#include "selftest_score.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "db.hpp"
#include "jsonutil.hpp"

namespace selftest {
namespace {

using Json = nlohmann::ordered_json;

// A missing key gives nothing; a present value is whatever jsonutil::whole_number makes of it.
std::optional<std::uint64_t> count(const Json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    return jsonutil::whole_number(*it);
}

// Any JSON number, integer or floating, is read as double; other types give nothing.
std::optional<double> real(const Json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// The library stores non-negative integers as unsigned, so those are checked against the int64
// maximum and larger ones give nothing instead of wrapping. Floating numbers and non-numbers also
// give nothing.
std::optional<std::int64_t> signed_integer(const Json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return std::int64_t(v);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

}  // namespace

std::string dump_score(const Score& s) {
    Json j;
    // to_json starts from a fresh object and writes every member in the order the header lists.
    to_json(j, s);
    return jsonutil::dump(j);
}

std::optional<Score> read_score(std::string_view text) {
    auto parsed = jsonutil::parse_strict_ordered(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& obj = *parsed;

    Score s;
    // "model" is required and must be a string.
    const auto model = obj.find("model");
    if (model == obj.end() || !model->is_string()) return std::nullopt;
    s.model = model->get<std::string>();

    const auto cases = count(obj, "cases");
    const auto true_pos = count(obj, "truePos");
    const auto false_pos = count(obj, "falsePos");
    const auto false_neg = count(obj, "falseNeg");
    const auto precision = real(obj, "precision");
    const auto recall = real(obj, "recall");
    const auto at = signed_integer(obj, "at");
    // All seven values are read first, and any missing or mistyped one rejects the whole score.
    if (!cases || !true_pos || !false_pos || !false_neg || !precision || !recall || !at) return std::nullopt;
    s.cases = *cases;
    s.true_pos = *true_pos;
    s.false_pos = *false_pos;
    s.false_neg = *false_neg;
    s.precision = *precision;
    s.recall = *recall;
    s.at = *at;

    // "problems" is optional, but a non-array or any non-string line rejects the score rather than
    // being skipped.
    if (const auto problems = obj.find("problems"); problems != obj.end()) {
        if (!problems->is_array()) return std::nullopt;
        for (const auto& line : *problems) {
            if (!line.is_string()) return std::nullopt;
            s.problems.push_back(line.get<std::string>());
        }
    }
    return s;
}

std::optional<Score> last(db::Connection& conn) {
    auto stored = db::get_meta(conn, "selftest");
    // A failed store read and an absent key both give nothing; otherwise the stored text is
    // parsed, and a parse failure also gives nothing.
    if (!stored || !*stored) return std::nullopt;
    return read_score(**stored);
}

}  // namespace selftest
