#include "timefmt.hpp"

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
    ensure_tz();
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    // mktime moves a time in a DST gap (or an impossible date) to a nearby one and gives -1 both
    // for failures and for one real second, so the answer is trusted only when it reads back as
    // exactly the fields asked for.
    std::tm back{};
    if (!to_local(static_cast<std::int64_t>(t), back)) return std::nullopt;
    if (back.tm_year != year - 1900 || back.tm_mon != month - 1 || back.tm_mday != day ||
        back.tm_hour != hour || back.tm_min != minute || back.tm_sec != second) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(t);
}

}  // namespace timefmt
