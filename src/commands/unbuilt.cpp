// The rows whose bodies this build does not have yet: each reads its arguments exactly as its
// command will, so the interface gets the real argument errors, then answers that the command
// is not built yet. A body that lands replaces its function here with the real one.
#include "commands/table.hpp"
#include "rag.hpp"
#include "privacy.hpp"

namespace commands::bodies {
namespace {

using table::not_built;

}  // namespace

// ---- The road of a question ----

Reply ask(Call& c) {
    QL_ARG(question, c.args.text("question"));
    QL_ARG(k, c.args.opt_count("k"));
    QL_ARG(think, c.args.opt_boolean("think"));
    QL_ARG(history, c.args.opt_record("history", rag::turns_from_json));
    QL_ARG(scope, c.args.opt_record("scope", rag::Scope::from_json));
    QL_ARG(engine, c.args.opt_text("engine"));
    QL_ARG(conversation, c.args.opt_text("conversation"));
    QL_ARG(on_event, c.args.channel("onEvent"));
    return not_built(c);
}

Reply cancel_ask(Call& c) { return not_built(c); }

Reply confirm_share(Call& c) {
    QL_ARG(request, c.args.count("request"));
    QL_ARG(decision, c.args.text("decision"));
    return not_built(c);
}

// ---- Suggested actions and drafting ----

Reply suggest_action(Call& c) {
    QL_ARG(question, c.args.text("question"));
    QL_ARG(answer, c.args.text("answer"));
    QL_ARG(engine, c.args.opt_text("engine"));
    return not_built(c);
}

Reply draft_message(Call& c) {
    QL_ARG(key, c.args.text("key"));
    QL_ARG(instruction, c.args.opt_text("instruction"));
    return not_built(c);
}

// ---- Run in the handler ----

Reply extraction_status(Call& c) { return not_built(c); }


Reply app_lock_available(Call& c) { return not_built(c); }

Reply app_unlock(Call& c) {
    QL_ARG(reason, c.args.text("reason"));
    return not_built(c);
}

// ---- Store-backed commands ----

Reply daily_brief(Call& c) { return not_built(c); }

Reply dismiss_drift(Call& c) {
    QL_ARG(key, c.args.text("key"));
    return not_built(c);
}

Reply topics_list(Call& c) { return not_built(c); }

Reply topic_detail(Call& c) {
    QL_ARG(id, c.args.integer("id"));
    return not_built(c);
}

Reply refresh_topics(Call& c) { return not_built(c); }
Reply plans_health(Call& c) { return not_built(c); }

Reply plan_feedback(Call& c) {
    QL_ARG(id, c.args.integer("id"));
    QL_ARG(kind, c.args.text("kind"));
    QL_ARG(path, c.args.opt_text("path"));
    return not_built(c);
}

Reply people_list(Call& c) {
    QL_ARG(query, c.args.opt_text("query"));
    return not_built(c);
}

Reply person_detail(Call& c) {
    QL_ARG(key, c.args.text("key"));
    return not_built(c);
}

Reply promises_list(Call& c) {
    QL_ARG(direction, c.args.opt_text("direction"));
    QL_ARG(include_done, c.args.opt_boolean("includeDone"));
    return not_built(c);
}

Reply set_promise_status(Call& c) {
    QL_ARG(id, c.args.integer("id"));
    QL_ARG(status, c.args.text("status"));
    return not_built(c);
}

Reply track_record(Call& c) {
    QL_ARG(days, c.args.opt_integer("days"));
    return not_built(c);
}

Reply promise_quality(Call& c) { return not_built(c); }
Reply export_labels(Call& c) { return not_built(c); }

Reply set_extraction_days(Call& c) {
    QL_ARG(days, c.args.integer("days"));
    return not_built(c);
}

Reply set_extraction_stopped(Call& c) {
    QL_ARG(stopped, c.args.boolean("stopped"));
    return not_built(c);
}

// ---- Reminders, calendar and messages ----

Reply add_reminder(Call& c) {
    QL_ARG(reminder, c.args.record("reminder", ReminderDraft::from_json));
    return not_built(c);
}

Reply promise_to_reminder(Call& c) {
    QL_ARG(id, c.args.integer("id"));
    return not_built(c);
}

Reply sync_reminders(Call& c) { return not_built(c); }

Reply set_reminders_auto(Call& c) {
    QL_ARG(on, c.args.boolean("on"));
    return not_built(c);
}

Reply reminders_auto(Call& c) { return not_built(c); }

Reply set_reminder_completed(Call& c) {
    QL_ARG(apple_id, c.args.text("appleId"));
    QL_ARG(completed, c.args.boolean("completed"));
    return not_built(c);
}

// Read as an object until the event draft's own reader lands with its command.
Reply add_event(Call& c) {
    QL_ARG(event, c.args.object("event"));
    return not_built(c);
}

Reply calendars_list(Call& c) { return not_built(c); }

Reply calendar_range(Call& c) {
    QL_ARG(from, c.args.integer("from"));
    QL_ARG(to, c.args.integer("to"));
    return not_built(c);
}

Reply message_channel(Call& c) {
    QL_ARG(key, c.args.text("key"));
    return not_built(c);
}

Reply open_message(Call& c) {
    QL_ARG(key, c.args.text("key"));
    QL_ARG(text, c.args.text("text"));
    QL_ARG(subject, c.args.opt_text("subject"));
    return not_built(c);
}

}  // namespace commands::bodies
