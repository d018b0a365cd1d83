// The extraction settings and the view window.
#include "extraction_settings.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <string_view>

#include "db.hpp"

namespace extractor {
namespace {

// A signed decimal 64-bit number: an optional sign, then one or more ASCII digits, nothing else.
std::optional<std::int64_t> signed_decimal(std::string_view text) {
    // For example, "-42" accumulates 0, −4, −42 and is returned as is; "+42" reaches −42 and is
    // negated to 42.
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Accumulate towards the negative side, which holds one more value than the positive side.
    std::int64_t value = 0;
    constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
    for (const char c : text) {
        const int digit = c - '0';
        // Refuses a digit that would carry `value * 10 - digit` below the 64-bit minimum.
        if (value < (lowest + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // "9223372036854775808" without a minus sign reaches the minimum, which has no positive
    // counterpart, so it is refused.
    if (value == lowest) return std::nullopt;
    return -value;
}

std::optional<std::string> meta(db::Connection& conn, std::string_view key) {
    auto value = db::get_meta(conn, key);
    // A failed read and a missing key both become no value, so the caller falls back to its
    // default.
    if (!value) return std::nullopt;
    return *value;
}

std::int64_t number_or(db::Connection& conn, std::string_view key, std::int64_t fallback) {
    const auto text = meta(conn, key);
    if (!text) return fallback;
    return signed_decimal(*text).value_or(fallback);
}

}  // namespace

Settings settings(db::Connection& conn) {
    Settings s;
    const auto stopped = meta(conn, "extraction_stopped");
    // Any value other than exactly "1", such as "true" or " 1", leaves the extractor running.
    s.stopped = stopped && *stopped == "1";
    s.days = number_or(conn, "extraction_days", 5);
    s.shown_days = number_or(conn, "extraction_shown_days", 0);
    return s;
}

std::int64_t view_days(const Settings& s) { return s.stopped ? s.days : s.shown_days; }

std::int64_t days_before(std::int64_t now, std::int64_t days) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    std::int64_t span = 0;
    // Example: now = 1,000,000 and days = 5 give a span of 432,000 and a start of 568,000. A
    // negative day count gives a start after `now`.
    if (__builtin_mul_overflow(days, std::int64_t{86'400}, &span)) return days > 0 ? min : max;
    std::int64_t start = 0;
    // An overflowing subtraction saturates away from `now`: a positive span gives the minimum, a
    // negative one the maximum.
    if (__builtin_sub_overflow(now, span, &start)) return span > 0 ? min : max;
    return start;
}

std::int64_t view_start(const Settings& s, std::int64_t now) { return days_before(now, view_days(s)); }

std::int64_t view_start(db::Connection& conn, std::int64_t now) { return view_start(settings(conn), now); }

}  // namespace extractor
