// What the Calendar and Reminders readers share inside the module.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace calendar::detail {

// The "vantel_lib::calendar" logger.
std::shared_ptr<spdlog::logger> log();

// The words of `text` (split at Unicode white space) joined by single spaces.
std::string squash_spaces(std::string_view text);

// Floor division by a positive divisor, for times before 1970.
inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

// The days since 1970-01-01 that the civil-date arithmetic can hold (years -32767 to 32767).
bool civil_day_in_range(std::int64_t days);

}  // namespace calendar::detail
