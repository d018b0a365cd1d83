// The person-name cache.
#include "extractor/names.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "clocks.hpp"
#include "db/sql.hpp"
#include "extractor/phrases.hpp"
#include "graph.hpp"
#include "unicode.hpp"

namespace extractor {
namespace {

constexpr auto refresh_interval = std::chrono::seconds(600);

// Words that never stand for a person on their own.
constexpr std::array<std::string_view, 29> name_stop_words = {
    "the",  "and",   "you",  "mom",  "dad",  "home", "work",  "office", "team", "family",
    "group", "chat", "bhai", "baji", "api",  "uncle", "aunty", "ammi",  "abbu", "abu",
    "jaan", "sir",   "madam", "boss", "new", "old",  "my",    "our",    "me",
};

// The person names of the store, in the order SQLite gives them; none when the query fails.
std::vector<std::string> person_names(db::Connection& conn) {
    // Each statement failure or row read error returns an empty list, dropping any names already
    // read, so a partial list is never used.
    std::vector<std::string> names;
    auto stmt = db::detail::cached(conn, "SELECT name FROM persons WHERE kind = 'person'");
    if (!stmt) return {};
    const auto read = stmt->each([&](const db::detail::Stmt& row) -> Status {
        auto name = row.text(0);
        if (!name) return name.take_error();
        names.push_back(std::move(*name));
        return {};
    });
    if (!read) return {};
    return names;
}

// True for an empty word (`all_of` over nothing); `refresh` only calls it on first words of at
// least three characters.
bool all_alphabetic(std::string_view word) {
    const auto chars = unicode::decode(word);
    return std::all_of(chars.begin(), chars.end(), [](char32_t c) { return unicode::is_alphabetic(c); });
}

}  // namespace

void Names::refresh(db::Connection& conn) {
    const auto now = clocks::get().steady_now();
    // The elapsed time is truncated to whole seconds before the comparison, so 599.9 seconds still
    // counts as not yet due.
    if (refreshed_ && std::chrono::duration_cast<std::chrono::seconds>(now - *refreshed_) < refresh_interval) return;

    const auto names = person_names(conn);
    std::vector<std::string> normalised;
    std::vector<std::string> first_words;
    std::unordered_map<std::string, int> first_word_count;
    for (const auto& name : names) {
        // Tokens are built from the normalised name, so the matching in `matches` compares like
        // with like.
        normalised.push_back(normalize(name));
        const auto& n = normalised.back();
        first_words.push_back(n.substr(0, n.find(' ')));
        ++first_word_count[first_words.back()];
    }

    std::vector<Entry> entries;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& n = normalised[i];
        // A full name becomes a token only when it has at least two words and at least 5 bytes; a
        // one-word name can still get a token through the first-word rule below.
        if (n.find(' ') != std::string::npos && n.size() >= 5) entries.emplace_back(names[i], n);
        const auto& first = first_words[i];
        const bool stop = std::find(name_stop_words.begin(), name_stop_words.end(), first) != name_stop_words.end();
        // The first word is used only when no other person shares it. For example, with "Ali Khan"
        // and "Ali Raza" stored, "ali" counts 2 and gives no token, while a lone "Sara" gives
        // "sara".
        if (first_word_count[first] == 1 && unicode::char_count(first) >= 3 && !stop && all_alphabetic(first)) {
            entries.emplace_back(names[i], first);
        }
    }
    entries_ = std::move(entries);
    // Set even when the query failed, so an empty list stays until the next due refresh.
    refreshed_ = now;
}

std::vector<std::string> Names::matches(std::string_view text, const std::optional<std::string>& skip_key) const {
    // Padding with spaces, together with normalisation's single-space word gaps, makes the search
    // below match only whole words.
    const std::string haystack = " " + normalize(text) + " ";
    std::vector<std::string> found;
    for (const auto& [name, token] : entries_) {
        if (skip_key && graph::person_key(name) == *skip_key) continue;
        if (haystack.find(" " + token + " ") == std::string::npos) continue;
        // One name can have both a full-name and a first-word token, so the result is deduplicated
        // by display name.
        if (std::find(found.begin(), found.end(), name) == found.end()) found.push_back(name);
    }
    return found;
}

std::vector<std::string> Names::find(std::string_view text) const { return matches(text, std::nullopt); }

std::vector<std::string> Names::mentioned_in(std::string_view path, std::string_view text, db::Connection& conn) const {
    std::optional<std::string> owner_key;
    // Only a successful lookup that yields an owner sets the key to skip.
    if (auto owner = graph::owner_of(conn, path); owner && *owner) owner_key = (*owner)->key;
    return matches(text, owner_key);
}

}  // namespace extractor
