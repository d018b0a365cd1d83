// Which known people a text names: matching tokens built from the persons table, looked for as
// whole words in the normalised text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace db {
class Connection;
}

namespace extractor {

// The person-name cache. Belongs to one thread; not shared. Nothing here fails outward.
class Names {
public:
    // (display name as stored, token in normalised form); one name gives up to two entries.
    using Entry = std::pair<std::string, std::string>;

    // Reloads the names of the persons of kind "person" when never loaded or loaded 600 seconds
    // ago or more (monotonic clock of `clocks::get()`); otherwise does nothing. A failed query
    // leaves no entries until the next due refresh.
    void refresh(db::Connection& conn);

    // The display names whose token stands in the normalised text as whole words, in entry
    // order, each once.
    std::vector<std::string> find(std::string_view text) const;

    // The same over a conversation window's text, leaving out the person who owns the window's
    // conversation (`graph::owner_of` of `path`; a failed lookup counts as no owner).
    std::vector<std::string> mentioned_in(std::string_view path, std::string_view text, db::Connection& conn) const;

    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<std::string> matches(std::string_view text, const std::optional<std::string>& skip_key) const;

    std::vector<Entry> entries_;
    std::optional<std::chrono::steady_clock::time_point> refreshed_;
};

}  // namespace extractor
