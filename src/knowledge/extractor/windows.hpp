// The conversation windows the promise extractor reads: which are left to read, newest first,
// and how many of the day window are read already.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"

namespace db {
class Connection;
}
namespace privacy {
struct SharingRules;
}

namespace extractor {

// One conversation window as stored: a document with one chunk.
struct Window {
    std::string path;
    std::string source;  // "whatsapp", "imessage" or "mail"
    std::string title;
    std::string content;
    std::int64_t mtime = 0;  // Unix seconds
    std::string hash;        // the digest of the content the indexer wrote

    bool operator==(const Window&) const = default;
};

// An extra SQL condition on the documents (aliased `d`) and its text parameters, numbered from
// ?2 on (?1 is the caller's cut-off).
struct SqlFilter {
    std::string sql;
    std::vector<std::string> params;

    bool operator==(const SqlFilter&) const = default;
};

// The cloud reader's limits: only shared sources, and no window of a private chat. Without rules
// (the local and Apple readers) nothing is added. Pure.
SqlFilter allowed_sql(const privacy::SharingRules* rules);

// The newest WhatsApp, Messages or Mail window of the last `extraction_days` days (the cut-off
// exact to the second) not yet read with its current content; nothing when none is left. A store
// failure (or a column of another type) is returned as it is. Runs on the caller's connection.
Result<std::optional<Window>> next_window(db::Connection& conn, const privacy::SharingRules* rules);

// Windows of the day window already read with their current content, and all of them.
struct Progress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool operator==(const Progress&) const = default;
};
Result<Progress> progress(db::Connection& conn, const privacy::SharingRules* rules);

// The same two answers as `next_window` and `progress`, for a reader that marks the windows it is
// given as read on this same connection and tells `read` so. Both queries above look at every
// window already read, so a pass over a large backlog would grow with the square of its size;
// this keeps the position reached in the pass (windows are read newest first, so nothing newer
// is left unread) and the counts, and adjusts the counts for the windows that leave or enter the
// day window as the clock moves. Anything another connection commits (the indexer adding or
// replacing windows, a command clearing marks) or other sharing rules start both afresh. Ties in
// time go to the later row. Not thread-safe: one per connection's owner; failures as above.
class Backlog {
public:
    Result<std::optional<Window>> next(db::Connection& conn, const privacy::SharingRules* rules);
    Result<Progress> progress(db::Connection& conn, const privacy::SharingRules* rules);
    // `window`, given by `next`, is now marked read with its current content.
    void read(const Window& window);

private:
    void follow(db::Connection& conn, const SqlFilter& filter);

    struct Position {
        std::int64_t mtime = 0;
        std::int64_t id = 0;
    };
    struct Counted {
        std::int64_t cutoff = 0;
        std::int64_t done = 0;
        std::int64_t total = 0;
    };
    std::optional<std::int64_t> data_version_;
    SqlFilter filter_;
    std::optional<Position> position_;
    std::optional<Counted> counted_;
    std::vector<std::int64_t> read_since_count_;  // the times of windows marked since the count
};

}  // namespace extractor
