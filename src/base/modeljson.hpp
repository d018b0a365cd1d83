// Lenient reading of the JSON that language models write: wrapped in prose or code fences,
// cut off at the token limit, numbers given as strings, null written as a word.
//
// No reader fails, logs or throws: a reply or value that does not fit gives null, an empty
// list or no value, and every reader given null gives nothing. All functions are pure and may
// be called from any thread at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace modeljson {

// A calendar date without a time zone; month 1-12, day 1-31.
struct Date {
    int year = 0;
    int month = 0;
    int day = 0;

    bool operator==(const Date&) const = default;
};

// A time of day without a time zone, in whole seconds; hour 0-23.
struct TimeOfDay {
    int hour = 0;
    int minute = 0;
    int second = 0;

    bool operator==(const TimeOfDay&) const = default;
};

// The first JSON object in `reply`, ignoring what stands before it. When the reply does not
// parse from that brace through its last "}", one cut off mid-way is repaired: it is kept up
// to its last closed inner list or object and the brackets still open there are closed.
// Null when no object can be read, and for an object nested deeper than `jsonutil::kMaxDepth`.
nlohmann::json object(std::string_view reply);

// The elements of `value` when it is an array; otherwise those of the first member named in
// `keys` (in order) that is an array, even an empty one. Empty when there is none. The view
// borrows from `value` and is valid while `value` is alive and unchanged.
std::span<const nlohmann::json> list(const nlohmann::json& value,
                                     std::initializer_list<std::string_view> keys);

// A string trimmed of white space, "true"/"false", or a number's JSON text. Nothing for null,
// arrays, objects, empty texts and the words null, none and n/a in any letter case.
std::optional<std::string> text(const nlohmann::json& value);

// A whole number, saturating at the signed 64-bit range's ends for floats and large unsigned
// numbers; a float with a fraction gives nothing. A string gives its first run of ASCII
// digits when that starts within its first 7 bytes (signs and fractions are not read), and
// nothing when the run is too large.
std::optional<std::int64_t> integer(const nlohmann::json& value);

// A date written as 2025-03-14 or 2025/03/14 (also at the start of a date-time), or with an
// English month name: "14 Mar 2025", "14 March 2025", "Mar 14, 2025", "March 14, 2025",
// "Fri 14 Mar 2025", "Friday 14 March 2025". Impossible dates give nothing; a weekday name is
// not checked against the date.
std::optional<Date> date(const nlohmann::json& value);

// A time written as 18:30, 18:30:00, 6:30 pm, 6:30pm, 6 pm or 6pm (am/pm in any case); for a
// text holding a capital T, only what follows the first T is read.
std::optional<TimeOfDay> time(const nlohmann::json& value);

// At most `n` short texts (160 bytes or fewer; longer ones are dropped, not shortened): from
// each element of an array, or from a single value, its `text`, or else that of its member
// "text", "what", "item" or "note", the first that gives one. Elements giving none are skipped.
std::vector<std::string> strings(const nlohmann::json& value, std::size_t n);

}  // namespace modeljson
