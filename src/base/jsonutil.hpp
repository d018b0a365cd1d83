// JSON helpers shared by the settings files and every JSON writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace jsonutil {

// Serialises without ever throwing: invalid UTF-8 is replaced by U+FFFD.
// `indent` < 0 is compact; 2 is the settings files' pretty form.
std::string dump(const nlohmann::json& v, int indent = -1);
std::string dump(const nlohmann::ordered_json& v, int indent = -1);

// How deep arrays and objects may nest in any JSON this program reads from outside. Copying,
// comparing and writing a value recurse once a level, so a deeper value could end the program
// on its stack; no file, message or reply it reads needs a tenth of this.
inline constexpr std::size_t kMaxDepth = 128;

// Whether `text` opens more than `max_depth` arrays or objects inside one another, counting
// brackets outside strings only. Judges any text, JSON or not, in one pass without allocating,
// so a reader can refuse the text before parsing it.
bool nested_deeper_than(std::string_view text, std::size_t max_depth = kMaxDepth);

// Reading a reply, an event or a line that another program sent: nesting deeper than `kMaxDepth`
// is refused before parsing, so no later copy or dump of the value can recurse past the stack.
// Duplicate keys are allowed (the last one counts). Fails with `Other` holding a short phrase
// ("nested deeper than 128 levels", or the parser's own words) for the caller to frame. Never throws.
Result<nlohmann::json> parse_reply(std::string_view text);

// Strict reading for settings files: parse failures, nesting deeper than `kMaxDepth` and
// duplicate keys (at any depth) are `Other` failures naming the problem. Never throws.
Result<nlohmann::json> parse_strict(std::string_view text);
Result<nlohmann::ordered_json> parse_strict_ordered(std::string_view text);

// A whole, non-negative number: an unsigned or non-negative signed integer. Negative numbers,
// fractions, floats written with a point or exponent, and non-numbers give nothing.
std::optional<std::uint64_t> whole_number(const nlohmann::json& v);

// Readers of one optional field of a JSON object, for the files and events read into typed
// structs. Each is true when `key` is absent (leaving `out` as it was) or holds a value of the
// field's type, and false when it holds a value of another type. Null counts as absent where
// `out` is optional, and as another type elsewhere. `obj` must be an object.
bool read_text(const nlohmann::json& obj, const char* key, std::string& out);
bool read_text(const nlohmann::json& obj, const char* key, std::optional<std::string>& out);
// An array of strings, appended to `out`; false at the first item that is not a string, with
// the items before it appended.
bool read_texts(const nlohmann::json& obj, const char* key, std::vector<std::string>& out);
bool read_flag(const nlohmann::json& obj, const char* key, bool& out);
bool read_flag(const nlohmann::json& obj, const char* key, std::optional<bool>& out);
// A `whole_number`; any other value leaves `out` empty.
bool read_count(const nlohmann::json& obj, const char* key, std::optional<std::uint64_t>& out);
// Any number, integers included.
bool read_number(const nlohmann::json& obj, const char* key, std::optional<double>& out);
// An integer that fits 64 signed bits; floats are another type.
bool read_i64(const nlohmann::json& obj, const char* key, std::int64_t& out);

}  // namespace jsonutil
