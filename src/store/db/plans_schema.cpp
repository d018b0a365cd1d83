// The plan tables, their migration and the reset of older plan generations.
#include <string>

#include "db/internal.hpp"
#include "db/schemas.hpp"

namespace topics {
namespace {

// All the plan tables in one batch; IF NOT EXISTS lets it run on every open, and plan_feedback is
// created here but never emptied by the reset below.
constexpr const char* table_batch =
    "\n"
    "        CREATE TABLE IF NOT EXISTS topics (\n"
    "            id      INTEGER PRIMARY KEY,\n"
    "            title   TEXT NOT NULL,\n"
    "            built   INTEGER NOT NULL\n"
    "        );\n"
    "        CREATE TABLE IF NOT EXISTS topic_items (\n"
    "            topic_id INTEGER NOT NULL,\n"
    "            path     TEXT NOT NULL,\n"
    "            PRIMARY KEY (topic_id, path)\n"
    "        );\n"
    "        CREATE INDEX IF NOT EXISTS topic_items_path ON topic_items(path);\n"
    "\n"
    "        -- The user's corrections, kept across rebuilds and version changes:\n"
    "        -- 'not_plan' (this isn't a plan) or 'not_in_plan' (this conversation isn't part of it).\n"
    "        CREATE TABLE IF NOT EXISTS plan_feedback (\n"
    "            id     INTEGER PRIMARY KEY,\n"
    "            kind   TEXT NOT NULL,\n"
    "            title  TEXT NOT NULL,\n"
    "            words  TEXT NOT NULL,   -- JSON array: the plan's own words when the user corrected it\n"
    "            prefix TEXT,            -- for 'not_in_plan': the conversation\n"
    "            at     INTEGER NOT NULL\n"
    "        );\n"
    "        ";

// Columns that came after the first layout of topics, in table order.
constexpr db::detail::AddedColumn added_columns[] = {
    {"summary", "TEXT"}, {"status", "TEXT"},           {"decided", "TEXT"},   {"open", "TEXT"},
    {"next_ts", "INTEGER"}, {"next_all_day", "INTEGER"}, {"next_what", "TEXT"},
};

// The generation of the plan tables; plans of any other generation are dropped once.
constexpr std::string_view current_version = "plans-2";

}  // namespace

Status create_schema(db::Connection& conn) {
    QL_TRY(db::detail::exec(conn, table_batch));
    // The tables must exist before this, since it adds the missing columns of topics to the table
    // just created or to an older one.
    QL_TRY(db::detail::add_missing_columns(conn, "topics", added_columns));

    auto version = db::get_meta(conn, "topics_version");
    if (!version) return version.take_error();
    // Only an exact "plans-2" skips the reset; a missing key or any other stored value empties the
    // plans.
    if (*version && **version == current_version) return {};
    // The links and the plans go together, so that no topic_items row points at a removed topic.
    QL_TRY(db::detail::exec(conn, "DELETE FROM topic_items; DELETE FROM topics;"));
    QL_TRY(db::set_meta(conn, "topics_built", "0"));
    // The version is written last: if any earlier step fails, the next open still sees the old
    // version and repeats the reset.
    return db::set_meta(conn, "topics_version", current_version);
}

}  // namespace topics
