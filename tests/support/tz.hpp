// Time-zone helpers for tests: pin TZ for a scope, and build local times in the pinned zone.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "support/env.hpp"

namespace testing_support {

// Sets TZ (and calls tzset) for its lifetime, then restores the previous value.
class ScopedTz {
public:
    explicit ScopedTz(const char* zone) {
        tz_.emplace("TZ", zone);
        tzset();
    }
    // The old TZ goes back before tzset reads it again.
    ~ScopedTz() {
        tz_.reset();
        tzset();
    }
    ScopedTz(const ScopedTz&) = delete;
    ScopedTz& operator=(const ScopedTz&) = delete;

private:
    std::optional<ScopedEnv> tz_;
};

// Unix seconds of a local wall-clock time in the current zone (mktime's choice in a gap or a
// repeated hour).
inline std::int64_t local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm));
}

// Unix seconds of a UTC wall-clock time, whatever the current zone.
inline std::int64_t utc(int y, int mo, int d, int h = 0, int mi = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    return static_cast<std::int64_t>(timegm(&tm));
}

// Whether the system's zone database holds `zone`.
inline bool zone_installed(const char* zone) {
    return std::filesystem::exists(std::filesystem::path("/usr/share/zoneinfo") / zone);
}

}  // namespace testing_support

// Skips the current test unless every named zone is installed.
#define REQUIRE_ZONES(...)                                                                \
    do {                                                                                  \
        for (const char* z : {__VA_ARGS__}) {                                             \
            if (!::testing_support::zone_installed(z)) {                                  \
                GTEST_SKIP() << "time zone " << z << " not installed";                    \
            }                                                                             \
        }                                                                                 \
    } while (0)
