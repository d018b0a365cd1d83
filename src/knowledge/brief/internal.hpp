// Small helpers the brief's files share.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

namespace brief::detail {

inline std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (!__builtin_add_overflow(a, b, &out)) return out;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

inline std::int64_t mul_saturating(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (!__builtin_mul_overflow(a, b, &out)) return out;
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

// Division rounding toward minus infinity, so that days before 1970 get their own numbers.
inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// The day number of a Unix time: days since 1970-01-01 UTC.
inline std::int64_t day_number(std::int64_t unix_s) { return floor_div(unix_s, 86400); }

// The conversation key of a window path: the path up to its last "/"; nothing without one.
inline bool conversation_key(std::string_view path, std::string_view& key) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return false;
    key = path.substr(0, slash);
    return true;
}

// The lines of a stored text, split at "\n" with a trailing "\r" removed; a final line break
// ends the last line rather than starting an empty one.
inline std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto end = text.find('\n', begin);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(begin, end - begin);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        begin = end + 1;
    }
    return lines;
}

}  // namespace brief::detail
