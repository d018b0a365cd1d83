#include "modeljson.hpp"

#include <array>
#include <cmath>
#include <limits>

#include <date/date.h>

#include "jsonutil.hpp"
#include "unicode.hpp"

namespace modeljson {
namespace {

using nlohmann::json;

constexpr std::size_t max_string_bytes = 160;
// A string's number is read only when its first digit stands this close to the start, so
// "about 3" gives 3 but a sentence that happens to hold a digit gives nothing.
constexpr std::size_t max_digit_offset = 7;

// The member `key` of an object; null for a missing key and for a value that is not an
// object (a const json's operator[] would be undefined there).
const json& member(const json& value, std::string_view key) {
    static const json null_value;
    if (!value.is_object()) return null_value;
    auto it = value.find(std::string(key));
    return it == value.end() ? null_value : *it;
}

json parse(std::string_view text) {
    // Deeper than any reply asked for, and dangerous to copy: as unreadable as broken JSON.
    if (jsonutil::nested_deeper_than(text)) return json();
    json v = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    return v.is_discarded() ? json() : v;
}

// One step of the bracket walk over a possibly cut-off object. Bracket kinds are not matched:
// a closing bracket removes whatever the innermost open one was.
class BracketWalk {
public:
    enum class Step { Pass, InnerClosed, Stop };

    Step step(char c) {
        if (in_string_) {
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                in_string_ = false;
            }
            return Step::Pass;
        }
        switch (c) {
        case '"': in_string_ = true; return Step::Pass;
        case '{': closers_.push_back('}'); return Step::Pass;
        case '[': closers_.push_back(']'); return Step::Pass;
        case '}':
        case ']':
            if (closers_.empty()) return Step::Stop;
            closers_.pop_back();
            return closers_.empty() ? Step::Stop : Step::InnerClosed;
        default: return Step::Pass;
        }
    }

    // The closing brackets still expected, innermost last.
    const std::string& closers() const { return closers_; }

private:
    bool in_string_ = false;
    bool escaped_ = false;
    std::string closers_;
};

// Keeps a cut-off object up to its last closed inner list or object and closes what is still
// open there. `candidate` starts at the object's first brace.
json repair(std::string_view candidate) {
    std::optional<std::size_t> cut;
    {
        BracketWalk walk;
        for (std::size_t i = 0; i < candidate.size(); ++i) {
            auto s = walk.step(candidate[i]);
            if (s == BracketWalk::Step::Stop) break;
            if (s == BracketWalk::Step::InnerClosed) cut = i;
        }
    }
    if (!cut) return json();
    // Walking again up to the cut recovers the open brackets there, rather than copying the
    // stack at every inner closing (quadratic on deeply nested replies).
    BracketWalk walk;
    for (std::size_t i = 0; i <= *cut; ++i) walk.step(candidate[i]);
    std::string repaired(candidate.substr(0, *cut + 1));
    repaired.append(walk.closers().rbegin(), walk.closers().rend());
    return parse(repaired);
}

// ASCII lower-casing is enough wherever this module compares against fixed words: no
// non-ASCII character lower-cases to the ASCII letters of null, none, n/a, am or pm.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// --- A small strptime for the fixed patterns below, with English names. ---

constexpr std::array<std::string_view, 12> month_names = {
    "january", "february", "march", "april", "may", "june",
    "july", "august", "september", "october", "november", "december"};
constexpr std::array<std::string_view, 7> weekday_names = {
    "sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};

struct Fields {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::optional<bool> pm;  // set by %p; `hour` then holds the 12-hour clock's hour
};

// Reads `min_digits` to `max_digits` ASCII digits within [lo, hi].
bool read_number(std::string_view& in, std::size_t min_digits, std::size_t max_digits, int lo,
                 int hi, int& out) {
    std::size_t n = 0;
    int value = 0;
    while (n < max_digits && n < in.size() && is_digit(in[n])) {
        value = value * 10 + (in[n] - '0');
        ++n;
    }
    if (n < min_digits || value < lo || value > hi) return false;
    in.remove_prefix(n);
    out = value;
    return true;
}

// Reads one of `names` (lower case), each cut to `length` bytes when `length` is not 0,
// ignoring letter case. Gives the name's index.
template <std::size_t N>
bool read_name(std::string_view& in, const std::array<std::string_view, N>& names,
               std::size_t length, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
        std::string_view name = length == 0 ? names[i] : names[i].substr(0, length);
        if (in.size() >= name.size() && ascii_lower(in.substr(0, name.size())) == name) {
            in.remove_prefix(name.size());
            index = static_cast<int>(i);
            return true;
        }
    }
    return false;
}

// Matches the whole of `in` against `pattern`; other bytes of the pattern match themselves.
std::optional<Fields> match(std::string_view in, std::string_view pattern) {
    Fields f;
    int ignored = 0;
    for (std::size_t p = 0; p < pattern.size(); ++p) {
        if (pattern[p] != '%' || p + 1 == pattern.size()) {
            if (in.empty() || in.front() != pattern[p]) return std::nullopt;
            in.remove_prefix(1);
            continue;
        }
        bool ok = false;
        switch (pattern[++p]) {
        case 'Y': ok = read_number(in, 4, 4, 0, 9999, f.year); break;
        case 'm': ok = read_number(in, 1, 2, 1, 12, f.month); break;
        case 'd': ok = read_number(in, 1, 2, 1, 31, f.day); break;
        case 'b':
        case 'B':
            ok = read_name(in, month_names, pattern[p] == 'b' ? 3 : 0, f.month);
            ++f.month;
            break;
        case 'a':
        case 'A': ok = read_name(in, weekday_names, pattern[p] == 'a' ? 3 : 0, ignored); break;
        case 'H': ok = read_number(in, 1, 2, 0, 23, f.hour); break;
        case 'I': ok = read_number(in, 1, 2, 1, 12, f.hour); break;
        case 'M': ok = read_number(in, 2, 2, 0, 59, f.minute); break;
        case 'S': ok = read_number(in, 2, 2, 0, 59, f.second); break;
        case 'p': {
            static constexpr std::array<std::string_view, 2> halves = {"am", "pm"};
            int half = 0;
            ok = read_name(in, halves, 0, half);
            f.pm = half == 1;
            break;
        }
        default: return std::nullopt;
        }
        if (!ok) return std::nullopt;
    }
    if (!in.empty()) return std::nullopt;
    return f;
}

std::optional<Date> match_date(std::string_view in, std::string_view pattern) {
    auto f = match(in, pattern);
    if (!f) return std::nullopt;
    date::year_month_day ymd{date::year{f->year}, date::month{static_cast<unsigned>(f->month)},
                             date::day{static_cast<unsigned>(f->day)}};
    if (!ymd.ok()) return std::nullopt;
    return Date{f->year, f->month, f->day};
}

std::optional<TimeOfDay> match_time(std::string_view in, std::string_view pattern) {
    auto f = match(in, pattern);
    if (!f) return std::nullopt;
    int hour = f->hour;
    if (f->pm) hour = hour % 12 + (*f->pm ? 12 : 0);
    return TimeOfDay{hour, f->minute, f->second};
}

// The text of one element for `strings`: its own, or that of its first telling member.
std::optional<std::string> element_text(const json& element) {
    if (auto t = text(element)) return t;
    for (std::string_view key : {"text", "what", "item", "note"}) {
        if (auto t = text(member(element, key))) return t;
    }
    return std::nullopt;
}

}  // namespace

json object(std::string_view reply) {
    auto first = reply.find('{');
    if (first == std::string_view::npos) return json();
    std::string_view candidate = reply.substr(first);
    // Only the widest cut is tried: an earlier "}" may close an inner object, and guessing
    // among them would read a part as the whole.
    auto last = candidate.rfind('}');
    if (last != std::string_view::npos) {
        json whole = parse(candidate.substr(0, last + 1));
        if (!whole.is_null()) return whole;
    }
    return repair(candidate);
}

std::span<const json> list(const json& value, std::initializer_list<std::string_view> keys) {
    if (value.is_array()) return value.get_ref<const json::array_t&>();
    for (std::string_view key : keys) {
        const json& m = member(value, key);
        if (m.is_array()) return m.get_ref<const json::array_t&>();
    }
    return {};
}

std::optional<std::string> text(const json& value) {
    std::string s;
    switch (value.type()) {
    case json::value_t::string:
        s = unicode::trim(value.get_ref<const std::string&>());
        if (s.empty()) return std::nullopt;
        break;
    case json::value_t::boolean: s = value.get<bool>() ? "true" : "false"; break;
    case json::value_t::number_integer: s = std::to_string(value.get<std::int64_t>()); break;
    case json::value_t::number_unsigned: s = std::to_string(value.get<std::uint64_t>()); break;
    // The JSON writer gives the shortest text that reads back as the same double.
    case json::value_t::number_float: s = value.dump(); break;
    default: return std::nullopt;
    }
    if (s.size() <= 4) {
        auto lower = ascii_lower(s);
        if (lower == "null" || lower == "none" || lower == "n/a") return std::nullopt;
    }
    return s;
}

std::optional<std::int64_t> integer(const json& value) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    switch (value.type()) {
    case json::value_t::number_integer: return value.get<std::int64_t>();
    case json::value_t::number_unsigned: {
        auto u = value.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(max) ? max : static_cast<std::int64_t>(u);
    }
    case json::value_t::number_float: {
        double d = value.get<double>();
        // NaN fails this test; the infinities pass and saturate below.
        if (std::trunc(d) != d) return std::nullopt;
        // 2^63 is exactly representable, so the comparisons below are exact.
        if (d >= 0x1p63) return max;
        if (d <= -0x1p63) return min;
        return static_cast<std::int64_t>(d);
    }
    case json::value_t::string: {
        std::string s = unicode::trim(value.get_ref<const std::string&>());
        std::size_t i = 0;
        while (i < s.size() && !is_digit(s[i])) ++i;
        if (i == s.size() || i >= max_digit_offset) return std::nullopt;
        std::int64_t n = 0;
        for (; i < s.size() && is_digit(s[i]); ++i) {
            int digit = s[i] - '0';
            if (n > (max - digit) / 10) return std::nullopt;
            n = n * 10 + digit;
        }
        return n;
    }
    default: return std::nullopt;
    }
}

std::optional<Date> date(const json& value) {
    auto t = text(value);
    if (!t) return std::nullopt;
    std::string_view s = *t;
    // A date-time such as 2025-03-14T09:30:00Z reads as its date.
    std::string_view numeric =
        s.size() > 10 && unicode::is_char_boundary(s, 10) ? s.substr(0, 10) : s;
    for (std::string_view pattern : {"%Y-%m-%d", "%Y/%m/%d"}) {
        if (auto d = match_date(numeric, pattern)) return d;
    }
    for (std::string_view pattern :
         {"%d %b %Y", "%d %B %Y", "%b %d, %Y", "%B %d, %Y", "%a %d %b %Y", "%A %d %B %Y"}) {
        if (auto d = match_date(s, pattern)) return d;
    }
    return std::nullopt;
}

std::optional<TimeOfDay> time(const json& value) {
    auto t = text(value);
    if (!t) return std::nullopt;
    std::string_view s = *t;
    // Only a capital T separates a date-time's parts; a lower-case t may belong to a word.
    if (auto cut = s.find('T'); cut != std::string_view::npos) s.remove_prefix(cut + 1);
    std::string lowered = unicode::trim(ascii_lower(s));
    for (std::string_view pattern :
         {"%H:%M", "%H:%M:%S", "%I:%M %p", "%I:%M%p", "%I %p", "%I%p"}) {
        if (auto tod = match_time(lowered, pattern)) return tod;
    }
    return std::nullopt;
}

std::vector<std::string> strings(const json& value, std::size_t n) {
    std::span<const json> elements =
        value.is_array() ? std::span<const json>(value.get_ref<const json::array_t&>())
                         : std::span<const json>(&value, 1);
    std::vector<std::string> out;
    for (const json& element : elements) {
        if (out.size() >= n) break;
        auto t = element_text(element);
        if (t && t->size() <= max_string_bytes) out.push_back(std::move(*t));
    }
    return out;
}

}  // namespace modeljson
