/*
 * Tests the timefmt module: strftime-style formatting in UTC and in the local zone, broken-down
 * local parts, conversion from a local wall-clock reading to a Unix time, and the start of the
 * local day. Each test sets the zone through ZoneScope, and tests that need zones from the tz
 * database name them in REQUIRE_ZONES. Cases include daylight-saving gaps and repeats, including
 * half-hour shifts and a day with no midnight. Other tests check that names stay English under a
 * German locale, that out-of-range times give empty text, and that formatting is consistent across
 * threads.
 */
#include "timefmt.hpp"
#include "support/env.hpp"
#include "support/tz.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using ZoneScope = testing_support::ScopedTz;

using testing_support::zone_installed;

// 2026-03-01 12:05:09 UTC, a Sunday; the day and month are single digits and the hour is noon.
constexpr std::int64_t kNoonMarch = 1772366709;

// kNoonMarch is 12 * 3600 + 5 * 60 + 9 = 43509 seconds past the midnight 1772323200, which is why
// the start-of-day tests below use that midnight.
TEST(TimeFormat, ConversionsInUtc) {
    struct Case {
        const char* name;
        std::int64_t unix_s;
        const char* pattern;
        const char* expected;
    };
    // The %j conversion is one-based: day 1 of month 3 in a common year prints 060, while
    // local_parts gives a yearday of 59. An unknown conversion and a trailing lone % are copied
    // unchanged.
    const Case cases[] = {
        {"epoch", 0, "%Y-%m-%d %H:%M:%S", "1970-01-01 00:00:00"},
        {"epoch names", 0, "%a %A %b %B", "Thu Thursday Jan January"},
        {"padded numbers", kNoonMarch, "%d|%e|%m|%H|%I|%M|%S|%y|%j", "01| 1|03|12|12|05|09|26|060"},
        {"unpadded numbers", kNoonMarch, "%-d|%-m|%-H|%-I", "1|3|12|12"},
        {"noon is PM", kNoonMarch, "%I %p", "12 PM"},
        {"midnight is 12 AM", 1797033600, "%-I %p", "12 AM"},
        {"afternoon", 1751306400, "%-I:%M %p %a", "6:00 PM Mon"},
        {"full date", 1797033600, "%A %-d %B %Y", "Saturday 12 December 2026"},
        {"short date", 1797033600, "%a %-d %b %Y", "Sat 12 Dec 2026"},
        {"zone", 0, "%Z %z", "UTC +0000"},
        {"percent and plain text", 0, "100%% at %H h", "100% at 00 h"},
        {"composites", kNoonMarch, "%F %T", "2026-03-01 12:05:09"},
        {"unknown conversion kept", 0, "%Q", "%Q"},
        {"lone percent at the end", 0, "50%", "50%"},
        {"empty pattern", 0, "", ""},
    };
    ZoneScope utc("UTC");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(timefmt::format_utc(c.unix_s, c.pattern), c.expected);
        // With the zone set to UTC, the local-time form must produce the same text as the UTC
        // form.
        EXPECT_EQ(timefmt::format(c.unix_s, c.pattern), c.expected);
    }
}

TEST(TimeFormat, LocalTimeInZones) {
    REQUIRE_ZONES("Europe/Berlin", "America/New_York", "Asia/Kolkata");
    struct Case {
        const char* zone;
        std::int64_t unix_s;
        const char* pattern;
        const char* expected;
    };
    const Case cases[] = {
        {"Europe/Berlin", 1735689600, "%a %-d %b %Y %H:%M %Z %z", "Wed 1 Jan 2025 01:00 CET +0100"},
        {"Europe/Berlin", 1743298200, "%Y-%m-%d %H:%M:%S %Z %z", "2025-03-30 03:30:00 CEST +0200"},
        {"America/New_York", 1751306400, "%A %-d %B %Y %-I:%M %p %Z %z",
         "Monday 30 June 2025 2:00 PM EDT -0400"},
        // New Year in UTC is still the old year, a leap year, in New York.
        {"America/New_York", 1735689600, "%A %-d %B %Y %-I:%M %p %Z %z %j %y",
         "Tuesday 31 December 2024 7:00 PM EST -0500 366 24"},
        {"Asia/Kolkata", 1735689600, "%Y-%m-%d %H:%M %Z %z", "2025-01-01 05:30 IST +0530"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.pattern);
        // Each case sets its own zone, so the offset and abbreviation come from that zone's rules
        // at that instant.
        ZoneScope zone(c.zone);
        EXPECT_EQ(timefmt::format(c.unix_s, c.pattern), c.expected);
        // The UTC form ignores the zone.
        EXPECT_EQ(timefmt::format_utc(0, "%H:%M %Z"), "00:00 UTC");
    }
}

TEST(TimeFormat, EnglishNamesUnderAGermanLocale) {
    // The locale is saved first so it can be restored whether or not the German one was installed.
    const std::string old_locale = std::setlocale(LC_ALL, nullptr);
    bool german = false;
    std::string formatted;
    {
        const testing_support::ScopedEnv lang("LANG", "de_DE.UTF-8");
        // An empty name makes setlocale take the locale from the environment, so LANG applies. A
        // null result, or a name that does not start with de_DE, means the locale is not
        // available.
        const char* installed = std::setlocale(LC_ALL, "");
        german = installed != nullptr && std::string(installed).rfind("de_DE", 0) == 0;
        if (german) {
            ZoneScope utc("UTC");
            formatted = timefmt::format(1797033600, "%a %A %b %B %p");
        }
        // The old locale is restored while LANG is still set, before GTEST_SKIP can return from
        // the test.
        std::setlocale(LC_ALL, old_locale.c_str());
    }

    if (!german) GTEST_SKIP() << "locale de_DE.UTF-8 not installed";
    EXPECT_EQ(formatted, "Sat Saturday Dec December AM");
}

TEST(TimeFormat, UnrepresentableTimeGivesEmptyText) {
    ZoneScope utc("UTC");
    // The largest and smallest int64 values have no broken-down year, so both forms return empty
    // text instead of failing.
    EXPECT_EQ(timefmt::format(std::numeric_limits<std::int64_t>::max(), "%Y"), "");
    EXPECT_EQ(timefmt::format_utc(std::numeric_limits<std::int64_t>::min(), "%Y"), "");
}

TEST(TimeFormat, SafeFromManyThreads) {
    ZoneScope zone(zone_installed("Europe/Berlin") ? "Europe/Berlin" : "UTC");
    // Expected strings are made once on this thread, one for each side of the zone's offset
    // change. The workers then alternate between the two instants to catch any shared state that
    // mixes them up.
    const std::string winter = timefmt::format(1735689600, "%F %T %Z");
    const std::string summer = timefmt::format(1751306400, "%F %T %Z");
    std::vector<std::thread> threads;
    // Each thread counts only in its own slot, so no lock is needed.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const bool even = (i + t) % 2 == 0;
                const auto got = timefmt::format(even ? 1735689600 : 1751306400, "%F %T %Z");
                if (got != (even ? winter : summer)) ++mismatches[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

TEST(LocalParts, BrokenDownInZones) {
    REQUIRE_ZONES("Europe/Berlin", "America/New_York");
    struct Case {
        const char* zone;
        std::int64_t unix_s;
        timefmt::Parts expected;
    };
    // yearday is zero-based: the thirtieth day of month 3 is 31 + 28 + 29 = 88. The offset is in
    // seconds east of UTC, for example 7200 for +0200.
    const Case cases[] = {
        {"UTC", kNoonMarch, {2026, 3, 1, 12, 5, 9, 0, 59, 0}},
        {"Europe/Berlin", 1743298200, {2025, 3, 30, 3, 30, 0, 0, 88, 7200}},
        {"Europe/Berlin", 1735689600, {2025, 1, 1, 1, 0, 0, 3, 0, 3600}},
        {"America/New_York", 1735689600, {2024, 12, 31, 19, 0, 0, 2, 365, -18000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.unix_s));
        ZoneScope zone(c.zone);
        const auto p = timefmt::local_parts(c.unix_s);
        const auto& e = c.expected;
        EXPECT_EQ(p.year, e.year);
        EXPECT_EQ(p.month, e.month);
        EXPECT_EQ(p.day, e.day);
        EXPECT_EQ(p.hour, e.hour);
        EXPECT_EQ(p.minute, e.minute);
        EXPECT_EQ(p.second, e.second);
        EXPECT_EQ(p.weekday, e.weekday);
        EXPECT_EQ(p.yearday, e.yearday);
        EXPECT_EQ(p.utc_offset_s, e.utc_offset_s);
    }
}

TEST(FromLocal, WallClockTimes) {
    REQUIRE_ZONES("Europe/Berlin", "America/New_York");
    struct Case {
        const char* name;
        const char* zone;
        int year, month, day, hour, minute, second;
        std::optional<std::int64_t> expected;
    };
    // The last second before Berlin's gap and the end of the gap are adjacent Unix seconds,
    // 1743296399 and 1743296400: 01:59:59 CET is followed at once by 03:00:00 CEST. Each reading
    // inside the gap, and each impossible date or field, gives nullopt.
    const Case cases[] = {
        {"epoch", "UTC", 1970, 1, 1, 0, 0, 0, 0},
        // mktime's failure value is also this real second.
        {"one second before the epoch", "UTC", 1969, 12, 31, 23, 59, 59, -1},
        {"last second before the gap", "Europe/Berlin", 2025, 3, 30, 1, 59, 59, 1743296399},
        {"inside the gap", "Europe/Berlin", 2025, 3, 30, 2, 30, 0, std::nullopt},
        {"start of the gap", "Europe/Berlin", 2025, 3, 30, 2, 0, 0, std::nullopt},
        {"end of the gap", "Europe/Berlin", 2025, 3, 30, 3, 0, 0, 1743296400},
        {"New York gap", "America/New_York", 2025, 3, 9, 2, 30, 0, std::nullopt},
        {"New York after the gap", "America/New_York", 2025, 3, 9, 3, 0, 0, 1741503600},
        {"thirtieth of February", "UTC", 2025, 2, 30, 12, 0, 0, std::nullopt},
        {"leap day", "UTC", 2024, 2, 29, 0, 0, 0, 1709164800},
        {"leap day in a common year", "UTC", 2025, 2, 29, 0, 0, 0, std::nullopt},
        {"month thirteen", "UTC", 2025, 13, 1, 0, 0, 0, std::nullopt},
        {"month zero", "UTC", 2025, 0, 1, 0, 0, 0, std::nullopt},
        {"hour 24", "UTC", 2025, 1, 1, 24, 0, 0, std::nullopt},
        {"negative minute", "UTC", 2025, 1, 1, 1, -1, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZoneScope zone(c.zone);
        // A result of -1 must come back as a value, because from_local cannot use mktime's -1
        // alone to detect failure.
        EXPECT_EQ(timefmt::from_local(c.year, c.month, c.day, c.hour, c.minute, c.second), c.expected);
    }
}

TEST(FromLocal, RepeatedTimesGiveTheEarlierInstantSkippedOnesNothing) {
    REQUIRE_ZONES("Europe/Berlin", "America/Havana", "Australia/Lord_Howe", "Asia/Kolkata");
    struct Case {
        const char* name;
        const char* zone;
        int year, month, day, hour, minute;
        std::optional<std::int64_t> expected;
    };
    // A repeated reading gives its first pass: Berlin's 02:30 and the later 1761442200 are 3600 s
    // apart, and Lord Howe's two passes are only 30 minutes apart. At +0530, local midnight at the
    // start of the epoch day is -19800 = -5.5 * 3600.
    const Case cases[] = {
        // 1761442200 shows the same reading an hour later.
        {"Berlin repeated hour", "Europe/Berlin", 2025, 10, 26, 2, 30, 1761438600},
        {"Berlin first repeated minute", "Europe/Berlin", 2025, 10, 26, 2, 0, 1761436800},
        {"Berlin after the repeated hour", "Europe/Berlin", 2025, 10, 26, 3, 0, 1761444000},
        // Havana's clocks go back at 01:00 to midnight, so midnight itself comes twice...
        {"Havana repeated midnight", "America/Havana", 2025, 11, 2, 0, 0, 1762056000},
        {"Havana repeated half past midnight", "America/Havana", 2025, 11, 2, 0, 30, 1762057800},
        // ...and go forward at midnight, so that day has no midnight at all.
        {"Havana skipped midnight", "America/Havana", 2025, 3, 9, 0, 0, std::nullopt},
        {"Havana skipped half past midnight", "America/Havana", 2025, 3, 9, 0, 30, std::nullopt},
        {"Havana first hour after the gap", "America/Havana", 2025, 3, 9, 1, 0, 1741496400},
        // Lord Howe moves by half an hour: 01:30 to 01:59 come twice, 02:00 to 02:29 never.
        {"Lord Howe repeated half hour", "Australia/Lord_Howe", 2025, 4, 6, 1, 45, 1743864300},
        {"Lord Howe start of the repeat", "Australia/Lord_Howe", 2025, 4, 6, 1, 30, 1743863400},
        {"Lord Howe skipped half hour", "Australia/Lord_Howe", 2025, 10, 5, 2, 15, std::nullopt},
        {"Lord Howe after the gap", "Australia/Lord_Howe", 2025, 10, 5, 2, 30, 1759591800},
        {"Kolkata half-hour offset", "Asia/Kolkata", 2025, 1, 1, 5, 30, 1735689600},
        {"Kolkata before the epoch", "Asia/Kolkata", 1970, 1, 1, 0, 0, -19800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZoneScope zone(c.zone);
        EXPECT_EQ(timefmt::from_local(c.year, c.month, c.day, c.hour, c.minute, 0), c.expected);
    }
}

TEST(FromLocal, RoundTripsEveryHourOfAYear) {
    REQUIRE_ZONES("Europe/Berlin", "America/New_York", "America/Havana", "Australia/Lord_Howe", "Asia/Kolkata");
    for (const char* name :
         {"UTC", "Europe/Berlin", "America/New_York", "America/Havana", "Australia/Lord_Howe", "Asia/Kolkata"}) {
        SCOPED_TRACE(name);
        // The loop covers 31536000 seconds, which is 365 days, in steps of one hour, starting 1234
        // seconds (20 min 34 s) into the first hour.
        ZoneScope zone(name);
        // Hourly plus an odd offset, so the minutes and seconds are not all zero.
        for (std::int64_t t = 1735689600 + 1234; t < 1767225600; t += 3600) {
            const auto p = timefmt::local_parts(t);
            const auto back = timefmt::from_local(p.year, p.month, p.day, p.hour, p.minute, p.second);
            // Each reading taken from a real instant must convert back to some instant.
            ASSERT_TRUE(back.has_value()) << t;
            // The later pass through a repeated time gives the first one, which reads the same.
            if (*back != t) {
                ASSERT_LT(*back, t) << t;
                ASSERT_LE(t - *back, 3600) << t;
                const auto q = timefmt::local_parts(*back);
                ASSERT_EQ(q.hour, p.hour) << t;
                ASSERT_EQ(q.minute, p.minute) << t;
                ASSERT_EQ(q.second, p.second) << t;
            }
        }
    }
}

TEST(StartOfLocalDay, DaysOfEveryLength) {
    REQUIRE_ZONES("Europe/Berlin", "America/New_York", "America/Santiago");
    struct Case {
        const char* name;
        const char* zone;
        std::int64_t unix_s;
        std::int64_t expected;
    };
    // Berlin's short day starts 9000 s (2.5 hours) before 03:30 local, because one hour is
    // skipped. The long days in Berlin and New York last 90000 s (25 hours). In Santiago the day
    // starts at 01:00, and the later case is 39600 s (11 hours) after that start.
    const Case cases[] = {
        {"UTC noon", "UTC", kNoonMarch, 1772323200},
        {"UTC midnight itself", "UTC", 1772323200, 1772323200},
        {"UTC last second of the day", "UTC", 1772323200 - 1, 1772323200 - 86400},
        {"short day, after the gap", "Europe/Berlin", 1743298200, 1743289200},
        {"day after the short day", "Europe/Berlin", 1743372000 + 60, 1743372000},
        {"long day, late", "Europe/Berlin", 1761519600 - 1, 1761429600},
        {"New York long day", "America/New_York", 1762146000 - 1, 1762056000},
        // There, 2024-09-08 has no midnight: the clock went from 23:59:59 to 01:00.
        {"midnight in the gap", "America/Santiago", 1725807600, 1725768000},
        {"first instant of a day without midnight", "America/Santiago", 1725768000, 1725768000},
        {"day before the missing midnight", "America/Santiago", 1725768000 - 1, 1725768000 - 86400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZoneScope zone(c.zone);
        // The result is the first instant of the local day, even when that instant is not
        // midnight.
        EXPECT_EQ(timefmt::start_of_local_day(c.unix_s), c.expected);
    }
}

}  // namespace
