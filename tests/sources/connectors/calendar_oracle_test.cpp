// Repeating rules checked against libical: the same frequency, interval, count and end given to
// libical's recurrence iterator with a floating first start must give the same wall-clock times
// as the expansion's starts read on the local clock. Skipped hours and the 5,000-step bound
// differ from RFC 5545 on purpose and are tested by table in calendar_test.
#include "calendar.hpp"

#include <libical/ical.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tz.hpp"
#include "timefmt.hpp"

namespace {

using ZoneScope = testing_support::ScopedTz;

struct WallTime {
    int year, month, day, hour, minute, second;
};

std::string ical_text(const WallTime& w) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d%02d%02dT%02d%02d%02d", w.year, w.month, w.day, w.hour, w.minute,
                  w.second);
    return buffer;
}

// One generated rule: what Recurrence would hold.
struct Rule {
    WallTime first;
    int frequency;                         // 1 daily … 4 yearly
    std::optional<std::int64_t> interval;  // nullopt: NULL
    std::optional<std::int64_t> count;
    std::optional<WallTime> until;

    std::string describe() const {
        return "first " + ical_text(first) + " frequency " + std::to_string(frequency) + " interval " +
               (interval ? std::to_string(*interval) : "NULL") + " count " + (count ? std::to_string(*count) : "-") +
               " until " + (until ? ical_text(*until) : "-");
    }
};

// libical's wall-clock times for the rule, as "YYYYMMDDTHHMMSS".
std::vector<std::string> libical_times(const Rule& rule) {
    static const char* kFrequencies[] = {"", "DAILY", "WEEKLY", "MONTHLY", "YEARLY"};
    std::string text = std::string("FREQ=") + kFrequencies[rule.frequency];
    // NULL, 0 and negative intervals read as 1, which is also RFC 5545's default.
    if (rule.interval && *rule.interval > 1) text += ";INTERVAL=" + std::to_string(*rule.interval);
    // RFC 5545 allows COUNT or UNTIL, not both: with both, libical is given the count and its
    // times are cut at the end here.
    if (rule.count) {
        text += ";COUNT=" + std::to_string(*rule.count);
    } else if (rule.until) {
        text += ";UNTIL=" + ical_text(*rule.until);
    }

    std::vector<std::string> out;
    struct icalrecurrencetype recurrence = icalrecurrencetype_from_string(text.c_str());
    struct icaltimetype start = icaltime_from_string(ical_text(rule.first).c_str());
    icalrecur_iterator* it = icalrecur_iterator_new(recurrence, start);
    if (it == nullptr) return out;
    // Every generated rule ends by its count or its end; the bound only guards the test.
    for (int i = 0; i < 10000; ++i) {
        struct icaltimetype t = icalrecur_iterator_next(it);
        if (icaltime_is_null_time(t)) break;
        std::string time = ical_text({t.year, t.month, t.day, t.hour, t.minute, t.second});
        if (rule.until && time > ical_text(*rule.until)) break;
        out.push_back(std::move(time));
    }
    icalrecur_iterator_free(it);
    return out;
}

// The expansion's starts, as the local clock shows them.
std::vector<std::string> expanded_times(const Rule& rule) {
    const WallTime& f = rule.first;
    const auto first = timefmt::from_local(f.year, f.month, f.day, f.hour, f.minute, f.second);
    EXPECT_TRUE(first.has_value()) << rule.describe();
    if (!first) return {};
    std::int64_t until = std::numeric_limits<std::int64_t>::max();
    if (rule.until) {
        const WallTime& u = *rule.until;
        until = timefmt::from_local(u.year, u.month, u.day, u.hour, u.minute, u.second).value();
    }
    // The reader's reading of the row: interval above 1 or else 1, a count above 0 or none.
    const std::int64_t interval = rule.interval.value_or(1);
    std::vector<std::string> out;
    for (std::int64_t t : calendar::expand(*first, rule.frequency, interval, rule.count, until)) {
        const auto p = timefmt::local_parts(t);
        out.push_back(ical_text({p.year, p.month, p.day, p.hour, p.minute, p.second}));
    }
    return out;
}

// Every frequency, the intervals 1 to 5 with 0 and NULL, counts and ends, and first starts on
// the 28th to the 31st and on 29 February, at `hour`:`minute`.
std::vector<Rule> generated_rules(int hour, int minute) {
    const WallTime firsts[] = {
        {2026, 1, 28, hour, minute, 0}, {2026, 1, 29, hour, minute, 0}, {2026, 1, 30, hour, minute, 0},
        {2026, 1, 31, hour, minute, 0}, {2024, 2, 29, hour, minute, 0}, {2025, 3, 31, hour, minute, 0},
        {2026, 8, 30, hour, minute, 0}, {2025, 12, 31, hour, minute, 0},
    };
    const std::optional<std::int64_t> intervals[] = {std::nullopt, 0, 1, 2, 3, 4, 5};
    std::vector<Rule> rules;
    for (const WallTime& first : firsts) {
        for (int frequency = 1; frequency <= 4; ++frequency) {
            for (const auto& interval : intervals) {
                for (std::int64_t count : {1, 3, 7, 12}) {
                    rules.push_back({first, frequency, interval, count, std::nullopt});
                }
                // Ends a while after the first start, some on an occurrence itself.
                const int span = frequency == 4 ? 20 : 40;
                WallTime until = first;
                switch (frequency) {
                    case 1: until.month += 1; until.day = 15; break;
                    case 2: until.month += 6; until.day = 1; break;
                    case 3: until.year += 3; break;
                    case 4: until.year += span; break;
                }
                if (until.month > 12) {
                    until.month -= 12;
                    until.year += 1;
                }
                if (until.day > 28) until.day = 28;
                rules.push_back({first, frequency, interval, std::nullopt, until});
                // An end exactly on the first start's clock time some intervals later.
                WallTime exact = first;
                exact.year += 2;
                exact.month = 3;
                exact.day = first.day > 28 ? 31 : first.day;
                rules.push_back({first, frequency, interval, std::nullopt, exact});
                // Both a count and an end.
                rules.push_back({first, frequency, interval, 5, until});
            }
        }
    }
    return rules;
}

void compare_all(int hour, int minute) {
    const auto rules = generated_rules(hour, minute);
    int compared = 0;
    for (const Rule& rule : rules) {
        const auto expected = libical_times(rule);
        const auto actual = expanded_times(rule);
        EXPECT_EQ(actual, expected) << rule.describe();
        ++compared;
    }
    EXPECT_GT(compared, 1000);
}

// Daily and weekly rules without a count that began long before the window, expanded from the
// window's start: the starts from there on are libical's, though the window lies more than 5,000
// steps after the first start.
void compare_from_window(int hour, int minute) {
    const WallTime firsts[] = {{1999, 12, 31, hour, minute, 0}, {2000, 2, 29, hour, minute, 0},
                               {1900, 1, 3, hour, minute, 0}};
    const WallTime window_start{2026, 6, 1, 0, 0, 0};
    const WallTime window_end{2026, 9, 30, 23, 0, 0};
    const std::optional<std::int64_t> intervals[] = {std::nullopt, 1, 2, 3};
    const auto instant = [](const WallTime& w) {
        return timefmt::from_local(w.year, w.month, w.day, w.hour, w.minute, w.second).value();
    };
    int compared = 0;
    for (const WallTime& first : firsts) {
        for (int frequency = 1; frequency <= 2; ++frequency) {
            // libical is read up to 10,000 starts: a daily rule from 1900 would need more.
            if (frequency == 1 && first.year < 1999) continue;
            for (const auto& interval : intervals) {
                const Rule rule{first, frequency, interval, std::nullopt, window_end};
                std::vector<std::string> expected;
                for (auto& t : libical_times(rule)) {
                    if (t >= ical_text(window_start)) expected.push_back(std::move(t));
                }
                std::vector<std::string> actual;
                for (std::int64_t t : calendar::expand(instant(first), frequency, interval.value_or(1), std::nullopt,
                                                       instant(window_end), instant(window_start))) {
                    if (t < instant(window_start)) continue;
                    const auto p = timefmt::local_parts(t);
                    actual.push_back(ical_text({p.year, p.month, p.day, p.hour, p.minute, p.second}));
                }
                EXPECT_FALSE(expected.empty()) << rule.describe();
                EXPECT_EQ(actual, expected) << rule.describe();
                ++compared;
            }
        }
    }
    EXPECT_EQ(compared, 20);
}

TEST(RecurrenceOracle, LongRunningRulesAgreeWithLibicalFromTheWindowsStart) {
    {
        ZoneScope utc("UTC");
        compare_from_window(9, 0);
        compare_from_window(23, 59);
    }
    if (std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin")) {
        ZoneScope berlin("Europe/Berlin");
        compare_from_window(12, 0);
    }
}

TEST(RecurrenceOracle, AgreesWithLibicalInUtc) {
    ZoneScope utc("UTC");
    compare_all(9, 0);
    compare_all(0, 0);
    compare_all(23, 59);
}

TEST(RecurrenceOracle, AgreesWithLibicalInBerlinAwayFromClockChanges) {
    if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin")) GTEST_SKIP() << "Europe/Berlin not installed";
    ZoneScope berlin("Europe/Berlin");
    compare_all(12, 0);
    compare_all(18, 30);
}

}  // namespace
