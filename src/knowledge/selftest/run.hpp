// The promise self-test run: the local model over a case set with the extractor's own prompt,
// model call and checks, scored and (from the idle cycle) stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "selftest_score.hpp"
#include "selftest/cases.hpp"

namespace db {
class Connection;
}
namespace llm {
class LlmClient;
}

namespace selftest {

// "{model}|{first 12 hex digits of the BLAKE3 digest of the case text}|{rules' version}". Pure.
std::string model_key(std::string_view model, std::string_view cases_text);

// Noon UTC of a "YYYY-MM-DD" day in Unix seconds; `fallback` when the text is no such day. Pure.
std::int64_t noon_utc_or(std::string_view date, std::int64_t fallback);

// Runs every case in order on the local chat server and sums their scores; `at` is the run's
// start (Unix seconds). The first failed model call ends the run with its failure. Blocking.
Result<Score> run_on(const llm::LlmClient& llm, const std::string& model, const std::vector<Case>& cases,
                     std::int64_t at);

// The idle cycle's check: when the chat server names a model and the key of that model and
// `cases_text` differs from meta "selftest_key", runs the cases, logs the figures and stores the
// score in meta "selftest" and then the key. Gives the stored score, nothing when nothing ran (no
// model name, or the key unchanged), or the failure (nothing is stored then). Blocking.
Result<std::optional<Score>> run_if_model_changed(db::Connection& conn, const llm::LlmClient& llm,
                                                  std::string_view cases_text = builtin_cases());

}  // namespace selftest

namespace extractor {

// One case through the extractor: the promises (direction, text) that the local model's reply
// yields for the case's excerpt, dated at noon UTC of the case's day (`at` when that day cannot
// be read); no model call when the excerpt has no promise cue. With VANTEL_EVAL_RAW set, the
// raw reply is printed on standard error under the case's heading. Blocking.
Result<std::vector<selftest::FoundPair>> eval_case_on(const llm::LlmClient& llm, const selftest::Case& c,
                                                      std::int64_t at);

}  // namespace extractor
