// Repeating events: Calendar's occurrence cache, or its recurrence rules expanded on the local
// wall clock less the exception dates.
#include <date/date.h>

#include <algorithm>
#include <utility>

#include <spdlog/spdlog.h>

#include "calendar.hpp"
#include "calendar/internal.hpp"
#include "timefmt.hpp"

namespace calendar {

namespace {

using connectors::appdb::Db;
using connectors::appdb::Stmt;

constexpr int kMaxSteps = 5000;
constexpr std::int64_t kDay_s = 86'400;

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// "{1: 4, 2: 11}", "{}".
std::string map_text(const std::map<std::int64_t, std::int64_t>& counts) {
    std::string out = "{";
    for (const auto& [frequency, rules] : counts) {
        if (out.size() > 1) out += ", ";
        out += std::to_string(frequency) + ": " + std::to_string(rules);
    }
    return out + "}";
}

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

// The first step of a daily or weekly rule worth expanding for starts at or after `from_s`: the
// last one at least two days of instants before it, as steps run on the local wall clock, whose
// offset moves by less than a day. 0 when none is skipped, or when a step's length does not fit.
std::int64_t first_step_near(std::int64_t first_s, std::int64_t step_days, std::int64_t from_s) {
    const std::int64_t ahead_s = detail::saturating_sub(detail::saturating_sub(from_s, first_s), 2 * kDay_s);
    std::int64_t step_s = 0;
    if (ahead_s <= 0 || !checked_mul(step_days, kDay_s, step_s) || step_s <= 0) return 0;
    return ahead_s / step_s;
}

}  // namespace

std::vector<std::int64_t> expand(std::int64_t first_s, std::int64_t frequency, std::int64_t interval,
                                 std::optional<std::int64_t> count, std::int64_t until_s,
                                 std::optional<std::int64_t> from_s) {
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

    // Steps before the wanted starts are skipped where nothing depends on them: without a count,
    // a daily or weekly step is the same length all along. So the step cap bounds the work, and
    // not how long ago an event began.
    std::int64_t first_k = 0;
    std::int64_t step_days = 0;
    if (from_s && !count && (frequency == 1 || frequency == 2) &&
        checked_mul(interval_steps, frequency == 2 ? 7 : 1, step_days)) {
        first_k = first_step_near(first_s, step_days, *from_s);
    }

    for (std::int64_t k = first_k; k < first_k + kMaxSteps; ++k) {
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

std::optional<std::vector<Occurrence>> occurrence_cache(Db& db, std::int64_t lo_s, std::int64_t hi_s) {
    const std::vector<std::string> names = calendar::columns(db, "OccurrenceCache");
    if (!contains(names, "event_id")) return std::nullopt;
    std::string date_column;
    for (const char* candidate : {"occurrence_start_date", "occurrence_date", "day"}) {
        if (contains(names, candidate)) {
            date_column = candidate;
            break;
        }
    }
    if (date_column.empty()) return std::nullopt;

    auto stmt = db.prepare("SELECT event_id, " + date_column + " FROM OccurrenceCache WHERE event_id IS NOT NULL");
    if (!stmt) return std::nullopt;
    std::vector<Occurrence> pairs;
    for (;;) {
        auto more = stmt->step();
        // A cache that fails half-way is read as far as it went.
        if (!more || !*more) break;
        auto event_id = stmt->int64(0);
        const std::optional<std::int64_t> time = stmt->apple_time(1);
        if (!event_id || !time) continue;
        if (*time >= lo_s && *time <= hi_s) pairs.emplace_back(*event_id, *time);
    }
    if (pairs.empty()) return std::nullopt;
    return pairs;
}

std::optional<std::vector<Occurrence>> recurrence_rules(Db& db, const std::map<std::int64_t, std::int64_t>& event_starts,
                                                        std::int64_t from_s, std::int64_t to_s) {
    const std::vector<std::string> names = calendar::columns(db, "Recurrence");
    if (!contains(names, "owner_id") || !contains(names, "frequency")) return std::nullopt;
    auto column_or_null = [&](const char* name) { return contains(names, name) ? std::string(name) : std::string("NULL"); };
    const std::string sql = "SELECT owner_id, frequency, " + column_or_null("interval") + ", " + column_or_null("count") +
                            ", " + column_or_null("end_date") + " FROM Recurrence";

    // (event, local date) of every exception.
    std::set<std::pair<std::int64_t, std::string>> exceptions;
    const std::vector<std::string> exception_columns = calendar::columns(db, "ExceptionDate");
    if (contains(exception_columns, "owner_id") && contains(exception_columns, "date")) {
        if (auto stmt = db.prepare("SELECT owner_id, date FROM ExceptionDate")) {
            for (;;) {
                auto more = stmt->step();
                if (!more || !*more) break;
                auto owner = stmt->int64(0);
                const std::optional<std::int64_t> date = stmt->apple_time(1);
                if (!owner || !date) continue;
                exceptions.emplace(*owner, connectors::fmt_time(*date, "%F"));
            }
        }
    }

    auto stmt = db.prepare(sql);
    if (!stmt) return std::nullopt;
    std::vector<Occurrence> pairs;
    for (;;) {
        auto more = stmt->step();
        if (!more || !*more) break;
        auto owner = stmt->int64(0);
        auto frequency = stmt->optional_int64(1);
        auto interval = stmt->optional_int64(2);
        auto count = stmt->optional_int64(3);
        if (!owner || !frequency || !interval || !count) continue;
        const std::optional<std::int64_t> end = stmt->apple_time(4);

        const auto first = event_starts.find(*owner);
        if (first == event_starts.end()) continue;
        const std::int64_t until = end && *end < to_s ? *end : to_s;
        const std::int64_t every = interval->value_or(1) > 1 ? **interval : 1;
        const std::optional<std::int64_t> limit = count->value_or(0) > 0 ? *count : std::nullopt;
        for (std::int64_t t : expand(first->second, frequency->value_or(0), every, limit, until, from_s)) {
            if (t < from_s) continue;
            if (exceptions.count({*owner, connectors::fmt_time(t, "%F")}) != 0) continue;
            pairs.emplace_back(*owner, t);
        }
    }
    return pairs;
}

std::map<std::int64_t, std::int64_t> frequency_counts(Db& db) {
    std::map<std::int64_t, std::int64_t> counts;
    auto read = db.each("SELECT frequency, count(*) FROM Recurrence GROUP BY frequency", [&](const Stmt& row) -> Status {
        auto frequency = row.optional_int64(0);
        if (!frequency) return frequency.take_error();
        auto rules = row.int64(1);
        if (!rules) return rules.take_error();
        counts[frequency->value_or(-1)] = *rules;
        return {};
    });
    if (!read) return {};
    return counts;
}

namespace detail {

void add_repeats(Db& db, const std::map<std::int64_t, EventRecord>& records, std::int64_t from_s, std::int64_t to_s,
                 std::set<Occurrence>& occurrences) {
    // A day of margin on each side: floating times move by up to a day when converted below.
    if (auto cached = occurrence_cache(db, saturating_sub(from_s, kDay_s), saturating_add(to_s, kDay_s))) {
        for (auto [rowid, t] : *cached) {
            const auto record = records.find(rowid);
            if (record == records.end()) continue;
            if (record->second.floating) t = unfloat(t);
            if (t >= from_s && t <= to_s) occurrences.emplace(rowid, t);
        }
        return;
    }

    std::map<std::int64_t, std::int64_t> starts;
    for (const auto& [rowid, record] : records) starts.emplace(rowid, record.start);
    auto computed = recurrence_rules(db, starts, from_s, to_s);
    if (!computed) {
        log()->warn("calendar: no occurrence cache or recurrence table; repeating events are listed once");
        return;
    }
    if (log()->should_log(spdlog::level::info)) {
        log()->info("calendar: repeats from recurrence rules (frequencies {})", map_text(frequency_counts(db)));
    }
    for (const auto& pair : *computed) {
        if (records.count(pair.first) != 0) occurrences.insert(pair);
    }
}

}  // namespace detail

}  // namespace calendar
