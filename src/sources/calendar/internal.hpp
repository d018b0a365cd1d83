// What the Calendar and Reminders readers share inside the module.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "calendar.hpp"

namespace calendar::detail {

// The "vantel_lib::calendar" logger.
std::shared_ptr<spdlog::logger> log();

// The words of `text` (split at Unicode white space) joined by single spaces.
std::string squash_spaces(std::string_view text);

// Adds "\n" (unless `text` is empty) and `line` to a window's text that `connectors::truncate`
// will cut to `max_bytes`, but only as much as that cut can keep or needs to see: the text never
// grows past `max_bytes` + 2 bytes, however many lines follow, and the cut gives what it would
// give for the whole.
void append_line(std::string& text, std::string_view line, std::size_t max_bytes);

// Floor division by a positive divisor, for times before 1970.
inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

// The days since 1970-01-01 that the civil-date arithmetic can hold (years -32767 to 32767).
bool civil_day_in_range(std::int64_t days);

// 64-bit sums and differences of outside values, held at the ends of the range.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);

// A change-marker column: an integer as it is, a real (SQLite's integer arithmetic overflowed)
// clamped into 64 bits, NULL as 0; text or a blob fails.
Result<std::int64_t> marker_value(const connectors::appdb::Stmt& row, int col);

// One kept row of CalendarItem.
struct EventRecord {
    SharedText title;  // trimmed, not empty
    // Unix seconds; a floating start already converted to this machine's clock.
    std::int64_t start = 0;
    bool has_end = false;
    // End minus start as read, 0 when negative or without an end.
    std::int64_t duration = 0;
    bool all_day = false;
    bool floating = false;
    std::int64_t calendar_id = 0;
    std::optional<SharedText> notes;  // trimmed, never empty
    std::optional<std::int64_t> location_id;
};

// The repeat step of reading events: adds to `occurrences` the further occurrences in
// [from_s, to_s] of the events in `records`, from the occurrence cache when it has any near the
// window, else from the recurrence rules. Never fails.
void add_repeats(connectors::appdb::Db& db, const std::map<std::int64_t, EventRecord>& records, std::int64_t from_s,
                 std::int64_t to_s, std::set<Occurrence>& occurrences);

}  // namespace calendar::detail
