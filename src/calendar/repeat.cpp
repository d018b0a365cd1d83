// Repeating events: expanding a rule into its occurrences on the local wall clock.
#include <date/date.h>

#include <algorithm>

#include "calendar.hpp"
#include "calendar/internal.hpp"
#include "timefmt.hpp"

namespace calendar {

namespace {

constexpr int kMaxSteps = 5000;

// One step of a rule: a wall-clock date, nothing at this step (no such day in that month), or
// beyond the calendar's range (and so is every later step, since steps only move forward).
struct Step {
    enum class Kind { Date, Nothing, Beyond } kind = Kind::Beyond;
    date::year_month_day date{};
};

bool checked_mul(std::int64_t a, std::int64_t b, std::int64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool checked_add(std::int64_t a, std::int64_t b, std::int64_t& out) { return !__builtin_add_overflow(a, b, &out); }

// `days` on from the day number `first_day`.
Step add_days(std::int64_t first_day, std::int64_t days) {
    std::int64_t day = 0;
    if (!checked_add(first_day, days, day) || !detail::civil_day_in_range(day)) return {};
    return {Step::Kind::Date, date::year_month_day{date::sys_days{date::days{static_cast<int>(day)}}}};
}

// `months` calendar months on from `first`. The day is clamped to the target month's length, and
// the candidate counts only when that leaves the day of the month as it was: an event on the
// 31st has no occurrence in a 30-day month, one on 29 February none in a common year.
Step add_months(const date::year_month_day& first, std::int64_t months) {
    const std::int64_t first_index =
        std::int64_t{static_cast<int>(first.year())} * 12 + static_cast<unsigned>(first.month()) - 1;
    std::int64_t index = 0;
    if (!checked_add(first_index, months, index)) return {};
    const std::int64_t year = detail::floor_div(index, 12);
    if (year > static_cast<int>(date::year::max())) return {};
    const date::year y{static_cast<int>(year)};
    const date::month m{static_cast<unsigned>(index - year * 12 + 1)};
    const date::day last = date::year_month_day_last{y, date::month_day_last{m}}.day();
    if (std::min(first.day(), last) != first.day()) return {Step::Kind::Nothing, {}};
    return {Step::Kind::Date, date::year_month_day{y, m, first.day()}};
}

}  // namespace

std::vector<std::int64_t> expand(std::int64_t first_s, std::int64_t frequency, std::int64_t interval,
                                 std::optional<std::int64_t> count, std::int64_t until_s) {
    std::vector<std::int64_t> starts;
    if (!detail::civil_day_in_range(detail::floor_div(first_s, 86400))) return starts;
    // The first start's reading on the local clock; every step keeps its time of day.
    const timefmt::Parts p = timefmt::local_parts(first_s);
    if (p.month == 0 || p.year < static_cast<int>(date::year::min()) || p.year > static_cast<int>(date::year::max())) {
        return starts;
    }
    const date::year_month_day first_date = date::year{p.year} / p.month / p.day;
    const std::int64_t first_day = date::sys_days(first_date).time_since_epoch().count();
    const std::int64_t interval_steps = std::max<std::int64_t>(interval, 1);

    for (std::int64_t k = 0; k < kMaxSteps; ++k) {
        if (count && static_cast<std::int64_t>(starts.size()) >= *count) break;
        // k × interval in the rule's unit, checked: a product that does not fit is a step
        // beyond the calendar.
        std::int64_t units = 0;
        Step step;
        switch (frequency) {
            case 1:
            case 2:
                if (checked_mul(k, interval_steps, units) && checked_mul(units, frequency == 2 ? 7 : 1, units)) {
                    step = add_days(first_day, units);
                }
                break;
            case 3:
            case 4:
                if (checked_mul(k, interval_steps, units) && checked_mul(units, frequency == 4 ? 12 : 1, units)) {
                    step = add_months(first_date, units);
                }
                break;
            default:
                return starts;
        }
        if (step.kind == Step::Kind::Beyond) break;
        if (step.kind == Step::Kind::Nothing) continue;
        const auto instant = timefmt::from_local(static_cast<int>(step.date.year()),
                                                 static_cast<int>(static_cast<unsigned>(step.date.month())),
                                                 static_cast<int>(static_cast<unsigned>(step.date.day())), p.hour,
                                                 p.minute, p.second);
        if (!instant) continue;  // a skipped local time
        if (*instant > until_s) break;
        starts.push_back(*instant);
    }
    return starts;
}

}  // namespace calendar
