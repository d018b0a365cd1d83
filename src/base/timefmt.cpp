#include "timefmt.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <mutex>

namespace timefmt {

namespace {

constexpr std::array<const char*, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths = {"January", "February", "March",     "April",
                                                 "May",     "June",     "July",      "August",
                                                 "September", "October", "November", "December"};

// localtime_r need not read TZ itself; reading it once here makes every call see the zone the
// process started with (or the one a later tzset() installed).
void ensure_tz() {
    static std::once_flag once;
    std::call_once(once, [] { tzset(); });
}

bool to_local(std::int64_t unix_s, std::tm& out) {
    ensure_tz();
    auto t = static_cast<std::time_t>(unix_s);
    return localtime_r(&t, &out) != nullptr;
}

// Days from 1970-01-01 to a proleptic Gregorian date (month 1-12); a day past the month's end
// simply runs on into the next month.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool to_utc(std::int64_t unix_s, std::tm& out) {
    auto t = static_cast<std::time_t>(unix_s);
    return gmtime_r(&t, &out) != nullptr;
}

void put_number(std::string& out, long long value, int width, char pad, char flag) {
    if (flag == '-') pad = '\0';
    else if (flag == '_') pad = ' ';
    else if (flag == '0') pad = '0';
    bool negative = value < 0;
    std::string digits = std::to_string(negative ? -value : value);
    if (negative) out += '-';
    if (pad != '\0') {
        for (int i = static_cast<int>(digits.size()) + (negative ? 1 : 0); i < width; ++i) out += pad;
    }
    out += digits;
}

void put_text(std::string& out, std::string_view text, char flag) {
    if (flag != '^') {
        out += text;
        return;
    }
    for (char c : text) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

int hour12(const std::tm& tm) { return tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12; }

struct Context {
    const std::tm& tm;
    std::int64_t unix_s;
    bool utc;
};

void format_into(std::string& out, const Context& ctx, std::string_view pattern);

// One conversion; `letter` is the conversion character and `flag` the GNU padding flag before it ('\0' if none).
void convert(std::string& out, const Context& ctx, char letter, char flag) {
    const std::tm& tm = ctx.tm;
    const long long year = static_cast<long long>(tm.tm_year) + 1900;
    switch (letter) {
        case 'Y': put_number(out, year, 1, '\0', flag == '-' ? '\0' : flag); break;
        case 'C': put_number(out, year >= 0 ? year / 100 : -((-year + 99) / 100), 2, '0', flag); break;
        case 'y': put_number(out, ((year % 100) + 100) % 100, 2, '0', flag); break;
        case 'm': put_number(out, tm.tm_mon + 1, 2, '0', flag); break;
        case 'd': put_number(out, tm.tm_mday, 2, '0', flag); break;
        case 'e': put_number(out, tm.tm_mday, 2, ' ', flag); break;
        case 'H': put_number(out, tm.tm_hour, 2, '0', flag); break;
        case 'k': put_number(out, tm.tm_hour, 2, ' ', flag); break;
        case 'I': put_number(out, hour12(tm), 2, '0', flag); break;
        case 'l': put_number(out, hour12(tm), 2, ' ', flag); break;
        case 'M': put_number(out, tm.tm_min, 2, '0', flag); break;
        case 'S': put_number(out, tm.tm_sec, 2, '0', flag); break;
        case 'j': put_number(out, tm.tm_yday + 1, 3, '0', flag); break;
        case 'u': put_number(out, tm.tm_wday == 0 ? 7 : tm.tm_wday, 1, '\0', flag); break;
        case 'w': put_number(out, tm.tm_wday, 1, '\0', flag); break;
        case 's': put_number(out, ctx.unix_s, 1, '\0', flag); break;
        case 'a': put_text(out, std::string_view(kDays[tm.tm_wday % 7]).substr(0, 3), flag); break;
        case 'A': put_text(out, kDays[tm.tm_wday % 7], flag); break;
        case 'b':
        case 'h': put_text(out, std::string_view(kMonths[tm.tm_mon % 12]).substr(0, 3), flag); break;
        case 'B': put_text(out, kMonths[tm.tm_mon % 12], flag); break;
        case 'p': out += tm.tm_hour < 12 ? "AM" : "PM"; break;
        case 'P': out += tm.tm_hour < 12 ? "am" : "pm"; break;
        case 'Z':
            if (ctx.utc) put_text(out, "UTC", flag);
            else if (tm.tm_zone != nullptr) put_text(out, tm.tm_zone, flag);
            break;
        case 'z': {
            long offset = ctx.utc ? 0 : tm.tm_gmtoff;
            out += offset < 0 ? '-' : '+';
            if (offset < 0) offset = -offset;
            put_number(out, offset / 3600, 2, '0', '\0');
            put_number(out, offset / 60 % 60, 2, '0', '\0');
            break;
        }
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case '%': out += '%'; break;
        // The composite forms, spelled as the C locale spells them.
        case 'F': format_into(out, ctx, "%Y-%m-%d"); break;
        case 'T': format_into(out, ctx, "%H:%M:%S"); break;
        case 'R': format_into(out, ctx, "%H:%M"); break;
        case 'D':
        case 'x': format_into(out, ctx, "%m/%d/%y"); break;
        case 'X': format_into(out, ctx, "%H:%M:%S"); break;
        case 'r': format_into(out, ctx, "%I:%M:%S %p"); break;
        case 'c': format_into(out, ctx, "%a %b %e %H:%M:%S %Y"); break;
        case 'U':
        case 'W':
        case 'V':
        case 'G':
        case 'g': {
            // Week numbers are numeric in every locale, so the C library's rules are used as they are.
            char buffer[32];
            const char letter_text[] = {'%', letter, '\0'};
            std::size_t n = std::strftime(buffer, sizeof buffer, letter_text, &tm);
            std::string_view text(buffer, n);
            if (flag == '-' && letter != 'G') {
                while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
            }
            out += text;
            break;
        }
        default:
            out += '%';
            if (flag != '\0') out += flag;
            out += letter;
            break;
    }
}

void format_into(std::string& out, const Context& ctx, std::string_view pattern) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c != '%' || i + 1 == pattern.size()) {
            out += c;
            continue;
        }
        ++i;
        char flag = '\0';
        if (pattern[i] == '-' || pattern[i] == '_' || pattern[i] == '0' || pattern[i] == '^') {
            flag = pattern[i];
            if (++i == pattern.size()) {
                out += '%';
                out += flag;
                break;
            }
        }
        // The E and O modifiers ask for a locale's alternative forms, which English does not have.
        if ((pattern[i] == 'E' || pattern[i] == 'O') && i + 1 < pattern.size()) ++i;
        convert(out, ctx, pattern[i], flag);
    }
}

}  // namespace

std::string format(std::int64_t unix_s, std::string_view pattern) {
    std::tm tm{};
    if (!to_local(unix_s, tm)) return {};
    std::string out;
    format_into(out, Context{tm, unix_s, false}, pattern);
    return out;
}

std::string format_utc(std::int64_t unix_s, std::string_view pattern) {
    std::tm tm{};
    if (!to_utc(unix_s, tm)) return {};
    std::string out;
    format_into(out, Context{tm, unix_s, true}, pattern);
    return out;
}

Parts local_parts(std::int64_t unix_s) {
    std::tm tm{};
    if (!to_local(unix_s, tm)) return Parts{};
    return Parts{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,  tm.tm_min,
                 tm.tm_sec,         tm.tm_wday,    tm.tm_yday, tm.tm_gmtoff};
}

std::int64_t start_of_local_day(std::int64_t unix_s) {
    std::tm tm{};
    if (!to_local(unix_s, tm)) return unix_s;
    if (auto midnight = from_local(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, 0, 0, 0)) return *midnight;

    // Midnight falls in a DST gap in some zones; the day then starts at the first instant that
    // shows its date. No day is longer than 25 hours, so two days back is surely the day before.
    auto day_key = [](const std::tm& t) { return (t.tm_year * 13 + t.tm_mon) * 32 + t.tm_mday; };
    const int target = day_key(tm);
    std::int64_t before = unix_s - 2 * 86400;
    std::int64_t within = unix_s;
    while (within - before > 1) {
        std::int64_t mid = before + (within - before) / 2;
        std::tm probe{};
        if (!to_local(mid, probe)) return unix_s;
        (day_key(probe) < target ? before : within) = mid;
    }
    return within;
}

std::optional<std::int64_t> from_local(int year, int month, int day, int hour, int minute, int second) {
    if (month < 1 || month > 12) return std::nullopt;
    // The wall-clock reading counted as if it were UTC. Every instant that shows it lies within
    // a day or so of this value, at this value minus one of the offsets in force around it.
    const std::int64_t wall = days_from_civil(year, month, day) * 86400 + std::int64_t{hour} * 3600 +
                              std::int64_t{minute} * 60 + second;
    // The offsets before, at and after the reading; a clock change between two of them gives the
    // two offsets of a repeated or skipped hour. Sampling two days out reaches past the largest
    // offsets there are.
    std::array<long, 3> offsets{};
    std::size_t n_offsets = 0;
    for (std::int64_t probe : {wall - 2 * 86400, wall, wall + 2 * 86400}) {
        std::tm tm{};
        if (!to_local(probe, tm)) continue;
        if (std::find(offsets.begin(), offsets.begin() + n_offsets, tm.tm_gmtoff) == offsets.begin() + n_offsets) {
            offsets[n_offsets++] = tm.tm_gmtoff;
        }
    }
    // A candidate counts only when the local clock really shows the fields asked for then: that
    // rules out offsets not in force at that moment, times inside a gap and impossible fields
    // such as 30 February or hour 24. Of two that count (a repeated hour), the earlier wins.
    std::optional<std::int64_t> best;
    for (std::size_t i = 0; i < n_offsets; ++i) {
        const std::int64_t candidate = wall - offsets[i];
        std::tm back{};
        if (!to_local(candidate, back)) continue;
        if (back.tm_year != year - 1900 || back.tm_mon != month - 1 || back.tm_mday != day ||
            back.tm_hour != hour || back.tm_min != minute || back.tm_sec != second) {
            continue;
        }
        if (!best || candidate < *best) best = candidate;
    }
    return best;
}

}  // namespace timefmt
