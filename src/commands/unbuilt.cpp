// The rows whose bodies this build does not have yet: each reads its arguments exactly as its
// command will, so the interface gets the real argument errors, then answers that the command
// is not built yet. A body that lands replaces its function here with the real one.
#include "commands/table.hpp"
#include "privacy.hpp"

namespace commands::bodies {
namespace {

using table::not_built;

}  // namespace

// ---- Run in the handler ----

Reply chat_model_status(Call& c) { return not_built(c); }
Reply set_up_chat_model(Call& c) { return not_built(c); }
Reply cancel_chat_model(Call& c) { return not_built(c); }

Reply open_url(Call& c) {
    QL_ARG(url, c.args.text("url"));
    return not_built(c);
}

Reply index_status(Call& c) { return not_built(c); }
Reply reindex(Call& c) { return not_built(c); }

Reply set_source_enabled(Call& c) {
    QL_ARG(id, c.args.text("id"));
    QL_ARG(enabled, c.args.boolean("enabled"));
    return not_built(c);
}

Reply set_whatsapp_enabled(Call& c) {
    QL_ARG(enabled, c.args.boolean("enabled"));
    return not_built(c);
}

Reply set_notes_dir(Call& c) {
    QL_ARG(path, c.args.text("path"));
    return not_built(c);
}

Reply sharing_rules(Call& c) { return not_built(c); }

Reply set_sharing_rules(Call& c) {
    QL_ARG(rules, c.args.record("rules", privacy::SharingRules::from_json));
    return not_built(c);
}

Reply shared_log(Call& c) {
    QL_ARG(limit, c.args.opt_count("limit"));
    return not_built(c);
}

Reply clear_shared_log(Call& c) { return not_built(c); }

Reply forget_shared_conversation(Call& c) {
    QL_ARG(conversation, c.args.text("conversation"));
    return not_built(c);
}

Reply extraction_status(Call& c) { return not_built(c); }

Reply open_system_settings(Call& c) {
    QL_ARG(pane, c.args.text("pane"));
    return not_built(c);
}

Reply open_full_disk_access(Call& c) { return not_built(c); }
Reply open_login_items_settings(Call& c) { return not_built(c); }
Reply profile_get(Call& c) { return not_built(c); }

Reply profile_set(Call& c) {
    QL_ARG(name, c.args.text("name"));
    QL_ARG(emails, c.args.text_list("emails"));
    return not_built(c);
}

Reply prefs_set(Call& c) {
    QL_ARG(prefs, c.args.object("prefs"));
    return not_built(c);
}

Reply backup_export(Call& c) {
    QL_ARG(path, c.args.text("path"));
    QL_ARG(conversations, c.args.value("conversations"));
    return not_built(c);
}

Reply backup_import(Call& c) {
    QL_ARG(path, c.args.text("path"));
    return not_built(c);
}

Reply set_login_item(Call& c) {
    QL_ARG(on, c.args.boolean("on"));
    return not_built(c);
}

Reply login_item_status(Call& c) { return not_built(c); }
Reply app_lock_available(Call& c) { return not_built(c); }

Reply app_unlock(Call& c) {
    QL_ARG(reason, c.args.text("reason"));
    return not_built(c);
}

}  // namespace commands::bodies
