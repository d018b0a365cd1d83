// The user's verdicts on found promises written out as labelled promise test cases.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace db {
class Connection;
}

namespace graph {

// Writes one JSON line per stored window whose done promises (with a match word) or dismissed
// promises give an entry, in ascending path order, in the test-case format of the self-test
// (keys "date", "excerpt", "exhaustive" (false), "expect", "heading", "id", "person", "reject").
// The file is replaced privately (mode 0600; a symbolic link at `file` is replaced, not
// followed) and ends with a line feed; with no case it holds a single line feed. Returns the
// number of cases. A store failure (`Db`) writes nothing; a write failure is `Io`. Only reads
// the store, on the caller's thread and connection.
Result<std::size_t> export_labels(db::Connection& conn, const std::filesystem::path& file);

// The word a done promise's text must yield when found again: the longest (in bytes; the last
// of equal ones) lower-cased word of 4 bytes or more that is not a common filler word. Pure.
std::optional<std::string> match_word(std::string_view text);

}  // namespace graph
