// The extraction settings kept in the store's `meta` table, and the view window they give. They
// belong to the extractor (hence the namespace) and are read by every promise view.
#pragma once

#include <cstdint>

namespace db {
class Connection;
}

namespace extractor {

// The user's extraction choices. No range is enforced: the commands clamp what they write, and a
// hand-edited value is taken as it is.
struct Settings {
    std::int64_t days = 5;        // meta "extraction_days": how far back the extractor reads
    std::int64_t shown_days = 0;  // meta "extraction_shown_days": how far back the views show
    bool stopped = false;         // meta "extraction_stopped" is exactly "1"
};

// Reads the three keys afresh. A missing key, a failed read, a text that is not a signed decimal
// number (optional "+" or "-", digits only, no blanks) or an overflow gives that field's default.
// Never fails; runs on the caller's thread and connection.
Settings settings(db::Connection& conn);

// The window the views show open promises from: `extraction_days` while the user has stopped
// the extractor, else `extraction_shown_days`.
std::int64_t view_days(const Settings& s);

// The start of the view window: `now` (Unix seconds) minus the window's days × 86,400,
// saturated to the 64-bit range (a hand-edited day count cannot overflow it). Pure.
std::int64_t view_start(const Settings& s, std::int64_t now);
// The same with the settings read from `conn`. Every view takes its window from here.
std::int64_t view_start(db::Connection& conn, std::int64_t now);

// `days` × 86,400 subtracted from `now`, saturated. Pure.
std::int64_t days_before(std::int64_t now, std::int64_t days);

}  // namespace extractor
