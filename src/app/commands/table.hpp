// The command layer's inside: one row of the command table and the bodies the rows call. Each
// body reads its arguments in the table's order through the reader, does its work and answers
// its result as JSON or its failure. Nothing outside src/app/commands includes it.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "commands/args.hpp"
#include "error.hpp"

namespace commands::table {

// One invocation as a body sees it.
struct Call {
    AppState& state;
    args::Reader& args;
    const std::string& name;
};

using Reply = Result<nlohmann::ordered_json>;
using Body = Reply (*)(Call&);

// Where a command runs: to completion in the window's command handler, or as a task on a
// command thread. The commands that read and write the profile file are tasks of one lane: they
// run one at a time, in the order they came, as they did on the window's loop, so two preference
// saves in flight never land older last.
enum class Runs { Handler, Task, ProfileTask };

struct Row {
    std::string_view name;
    Runs runs;
    Body body;
};

// The failure of a command whose body this build does not have yet; its arguments were read.
error::Error not_built(const Call& call);

// The 70 rows, in table order.
const std::vector<Row>& rows();
// The row of `name` (compared exactly), or null.
const Row* find(std::string_view name);

}  // namespace commands::table

// The bodies, one per row, named as the commands are.
namespace commands::bodies {
using table::Call;
using table::Reply;
#define QL_BODY(name) Reply name(Call& call);
QL_BODY(ask) QL_BODY(cancel_ask) QL_BODY(confirm_share) QL_BODY(search) QL_BODY(suggest_followups)
QL_BODY(suggest_action) QL_BODY(draft_message) QL_BODY(ai_status) QL_BODY(set_ai_settings) QL_BODY(llm_health)
QL_BODY(chat_model_status) QL_BODY(set_up_chat_model) QL_BODY(cancel_chat_model) QL_BODY(cloud_status)
QL_BODY(cloud_connect) QL_BODY(cloud_set_model) QL_BODY(cloud_disconnect) QL_BODY(open_url) QL_BODY(index_status)
QL_BODY(reindex) QL_BODY(set_source_enabled) QL_BODY(set_whatsapp_enabled) QL_BODY(set_notes_dir)
QL_BODY(list_chats) QL_BODY(open_note) QL_BODY(sharing_rules) QL_BODY(set_sharing_rules) QL_BODY(shared_log)
QL_BODY(clear_shared_log) QL_BODY(forget_shared_conversation) QL_BODY(daily_brief) QL_BODY(dismiss_drift)
QL_BODY(topics_list) QL_BODY(topic_detail) QL_BODY(refresh_topics) QL_BODY(plans_health) QL_BODY(plan_feedback)
QL_BODY(people_list) QL_BODY(person_detail) QL_BODY(promises_list) QL_BODY(set_promise_status)
QL_BODY(track_record) QL_BODY(promise_quality) QL_BODY(export_labels) QL_BODY(extraction_status)
QL_BODY(set_extraction_days) QL_BODY(set_extraction_stopped) QL_BODY(add_reminder) QL_BODY(promise_to_reminder)
QL_BODY(sync_reminders) QL_BODY(set_reminders_auto) QL_BODY(reminders_auto) QL_BODY(set_reminder_completed)
QL_BODY(add_event) QL_BODY(calendars_list) QL_BODY(calendar_range) QL_BODY(message_channel) QL_BODY(open_message)
QL_BODY(open_system_settings) QL_BODY(open_full_disk_access) QL_BODY(open_login_items_settings)
QL_BODY(profile_get) QL_BODY(profile_set) QL_BODY(prefs_set) QL_BODY(backup_export) QL_BODY(backup_import)
QL_BODY(set_login_item) QL_BODY(login_item_status) QL_BODY(app_unlock) QL_BODY(app_lock_available)
#undef QL_BODY
}  // namespace commands::bodies
