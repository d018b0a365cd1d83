// The promise self-test's cases and their scoring: the test-case format (JSON lines, shared with
// the labelled promise export), the built-in set, and the score of one case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace selftest {

// One expected promise: who promised ("me" or "them") and the terms its text must hold, each
// term one or more "|"-separated alternatives.
struct Expect {
    std::string direction;
    std::vector<std::string> match;
    bool operator==(const Expect&) const = default;
};

// One test case: a window and the promises that must (and must not) be found in it.
struct Case {
    std::string id;
    std::string heading;
    std::string date;  // "YYYY-MM-DD"
    std::optional<std::string> person;
    std::string excerpt;
    std::vector<Expect> expect;
    std::vector<std::string> reject;
    bool exhaustive = true;  // anything found beyond `expect` is a false find
    bool operator==(const Case&) const = default;
};

// The built-in set's text, byte for byte (its digest enters the self-test key).
std::string_view builtin_cases();

// Reads a case file: one JSON object a line, lines empty after trimming skipped. A line that is
// not an object, lacks a required member, has a member of the wrong type or a member twice ends
// the reading with `Other` "bad test case: …". Unknown members are ignored. Pure.
Result<std::vector<Case>> cases(std::string_view text);

// One found promise: (direction, text).
using FoundPair = std::pair<std::string, std::string>;

// The score of one case.
struct CaseScore {
    std::uint64_t true_pos = 0;
    std::uint64_t false_pos = 0;
    std::uint64_t false_neg = 0;
    std::vector<std::string> problems;  // misses in expectation order, then false finds
    bool operator==(const CaseScore&) const = default;
};

// Matches each expectation in order with the first unclaimed found promise of its direction
// whose text holds every term (letter case ignored); the misses and, for an exhaustive case or a
// promise that meets a reject text, the unclaimed finds are the problems. Pure.
CaseScore score_case(const Case& c, const std::vector<FoundPair>& found);

}  // namespace selftest
