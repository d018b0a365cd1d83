// The commitment tables and their migration.
#include <string>

#include "db/internal.hpp"
#include "db/schemas.hpp"

namespace graph {
namespace {

// IF NOT EXISTS lets this run on every open without harm. The primary keys give each conversation
// prefix one person, record each person at most once per path in mentions, and keep one extraction
// hash per path.
constexpr const char* table_batch = R"sql(
CREATE TABLE IF NOT EXISTS persons (
    key  TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    kind TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS person_conversations (
    person_key TEXT NOT NULL,
    prefix     TEXT NOT NULL PRIMARY KEY,
    source     TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS person_conversations_key ON person_conversations(person_key);
CREATE TABLE IF NOT EXISTS facts (
    id          INTEGER PRIMARY KEY,
    path        TEXT NOT NULL,
    source      TEXT NOT NULL,
    kind        TEXT NOT NULL,
    direction   TEXT,
    person_key  TEXT,
    person_name TEXT,
    text        TEXT NOT NULL,
    due         INTEGER,
    ts          INTEGER NOT NULL,
    status      TEXT NOT NULL DEFAULT 'open'
);
CREATE INDEX IF NOT EXISTS facts_path ON facts(path);
CREATE INDEX IF NOT EXISTS facts_person ON facts(person_key);
CREATE TABLE IF NOT EXISTS mentions (
    path       TEXT NOT NULL,
    person_key TEXT NOT NULL,
    PRIMARY KEY (path, person_key)
);
CREATE INDEX IF NOT EXISTS mentions_person ON mentions(person_key);
CREATE TABLE IF NOT EXISTS extracted (
    path TEXT PRIMARY KEY,
    hash TEXT NOT NULL,
    at   INTEGER NOT NULL
);
)sql";

// Columns that came after the first layout of facts, in table order.
constexpr db::detail::AddedColumn added_columns[] = {
    {"quote", "TEXT"},        {"confidence", "REAL"},     {"resolved_at", "INTEGER"},
    {"resolved_by", "TEXT"},  {"resolved_quote", "TEXT"}, {"reminder_id", "TEXT"},
};

}  // namespace

// The tables must exist before the missing facts columns are added to them. Running inside the
// opener's write transaction, a failure leaves the file unchanged.
Status create_schema(db::Connection& conn) {
    QL_TRY(db::detail::exec(conn, table_batch));
    QL_TRY(db::detail::add_missing_columns(conn, "facts", added_columns));
    return {};
}

}  // namespace graph
