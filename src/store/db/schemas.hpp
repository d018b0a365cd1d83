// The tables of the promises and of the plans. Their users own what the rows mean; the store
// creates and migrates the tables on every open, with its own, so that the store needs nothing
// from the layers above it.
#pragma once

#include "db.hpp"
#include "error.hpp"

namespace graph {

// Creates the commitment tables (persons, person_conversations, facts, mentions, extracted) and
// their indexes when missing, and adds the facts columns that older stores lack. Idempotent;
// `db::open` runs it on every connection. The first failing statement ends it (`Db`); what was
// done before stays.
Status create_schema(db::Connection& conn);

}  // namespace graph

namespace topics {

// Creates the plan tables (topics, topic_items, plan_feedback) when missing and adds the columns
// of topics that older stores lack. When the stored "topics_version" is not the current one, empties
// the plans and their links once (corrections are kept), and sets "topics_built" to "0" and
// "topics_version" to "plans-2". Idempotent; `db::open` runs it on every connection, after the
// commitment tables. The first failing statement ends it (`Db`); what was done before stays.
Status create_schema(db::Connection& conn);

}  // namespace topics
