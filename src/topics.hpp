// Insights: the plans found in recent conversations, kept in the store.
#pragma once

#include "error.hpp"

namespace db {
class Connection;
}

namespace topics {

// Creates the plan tables (topics, topic_items, plan_feedback) when missing and adds the topics
// columns that older stores lack. When the meta key "topics_version" is not "plans-2" it empties
// the plans and their links once (corrections are kept), and sets "topics_built" to "0" and
// "topics_version" to "plans-2". Idempotent; `db::open` runs it on every connection, after the
// commitment tables. The first failing statement ends it (`Db`); what was done before stays.
Status create_schema(db::Connection& conn);

}  // namespace topics
