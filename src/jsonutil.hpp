// JSON helpers shared by the settings files and every JSON writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace jsonutil {

// Serialises without ever throwing: invalid UTF-8 is replaced by U+FFFD.
// `indent` < 0 is compact; 2 is the settings files' pretty form.
std::string dump(const nlohmann::json& v, int indent = -1);
std::string dump(const nlohmann::ordered_json& v, int indent = -1);

// Strict reading for settings files: parse failures and duplicate keys (at any depth) are
// `Other` failures naming the problem. Never throws.
Result<nlohmann::json> parse_strict(std::string_view text);
Result<nlohmann::ordered_json> parse_strict_ordered(std::string_view text);

// A whole, non-negative number: an unsigned or non-negative signed integer. Negative numbers,
// fractions, floats written with a point or exponent, and non-numbers give nothing.
std::optional<std::uint64_t> whole_number(const nlohmann::json& v);

}  // namespace jsonutil
