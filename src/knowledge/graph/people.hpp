// The people tables (persons, person_conversations), derived again from the stored
// conversations on every rebuild.
#pragma once

#include <cstdint>

#include "error.hpp"

namespace db {
class Connection;
}  // namespace db

namespace graph {

// Deletes both people tables and writes them again from `db::conversations`: one owner per
// conversation of a messaging or mail source, a person or a group ("group:" key) keyed by the
// person key of the conversation's name; the most recently active conversation of a key names
// it. Returns the number of persons rows written. Reads happen first; the deletes and inserts
// are one transaction, so on failure (`Db`) readers keep the previous tables. Needs the
// connection for itself: it must not be inside a transaction.
Result<std::uint64_t> rebuild_people(db::Connection& conn);

}  // namespace graph
