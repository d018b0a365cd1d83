// Helpers shared by the question-answering sources; not part of the module's interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rag::detail {

// The pieces of already lower-cased text between characters that are not Unicode letters or
// numbers; empty pieces dropped.
std::vector<std::string> split_words(std::string_view lowered);

// Dates are counted as days since 1970-01-01 on the proleptic Gregorian calendar.

// Whether `t` (Unix seconds) lies on the calendar that dates are computed and printed for.
bool on_calendar(std::int64_t t);

// The local date of `t`; nothing off the calendar.
std::optional<std::int64_t> local_day(std::int64_t t);

// Whether the local wall-clock time of `t` is before 05:00:00, where the day of a user who has
// not yet slept ends.
bool before_five(std::int64_t t);

// The first instant of local 00:00:00 on `day`; nothing when that midnight does not occur or
// lies off the calendar.
std::optional<std::int64_t> local_midnight(std::int64_t day);

// `day` printed with a strftime pattern that uses only date fields (names in English).
std::string format_day(std::int64_t day, std::string_view pattern);

}  // namespace rag::detail
