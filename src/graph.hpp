// Commitments: the graph of people and facts (promises and decisions) kept in the store.
#pragma once

#include "error.hpp"

namespace db {
class Connection;
}

namespace graph {

// Creates the commitment tables (persons, person_conversations, facts, mentions, extracted) and
// their indexes when missing, and adds the facts columns that older stores lack. Idempotent;
// `db::open` runs it on every connection. The first failing statement ends it (`Db`); what was
// done before stays.
Status create_schema(db::Connection& conn);

}  // namespace graph
