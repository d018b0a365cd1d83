// Writes one real reply of each record the interface reads, one answer event of each kind and
// one payload of each broadcast, as the back end serialises them, to a JSON file the interface's
// fixture check compares its hand-written fixtures with. Replies that an empty state can give
// come through the dispatcher; records that need stored data are filled in and serialised by
// their own writers, so lists have an element to compare.
//
// Usage: ui_real_replies <output file>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "actions.hpp"
#include "brief.hpp"
#include "calendar.hpp"
#include "chatmodel.hpp"
#include "commands.hpp"
#include "commands/ask.hpp"
#include "db.hpp"
#include "graph.hpp"
#include "graph/extraction_status.hpp"
#include "graph/views.hpp"
#include "indexer.hpp"
#include "privacy.hpp"
#include "reminders.hpp"
#include "selftest_score.hpp"
#include "support/command_driver.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "topics.hpp"

namespace {

using Json = nlohmann::ordered_json;

// The presence of `timestamp` picks the kind of hit: `hit(1765000000)` yields the chat path with
// source "imessage", `hit(std::nullopt)` yields "/notes/plan.md" with source "notes" and no
// timestamp, so the pair covers both shapes.
db::SearchHit hit(std::optional<std::int64_t> timestamp) {
    db::SearchHit h;
    h.chunk_id = 7;
    h.path = timestamp ? "imessage://chat/3/2026-12" : "/notes/plan.md";
    h.source = timestamp ? "imessage" : "notes";
    h.title = "Plan";
    h.heading = "Plan · trip";
    h.content = "We leave on Friday.";
    h.distance = 0.25;
    h.timestamp = timestamp;
    return h;
}

graph::Fact fact(bool full) {
    graph::Fact f;
    f.id = 4;
    f.path = "imessage://chat/3/2026-12";
    f.source = "imessage";
    f.kind = "promise";
    f.text = "Send the inventory";
    f.ts = 1765000000;
    f.status = full ? "done" : "open";
    // The optional fields are set only when `full` is true, so `fact(true)` and `fact(false)`
    // between them show each field both present and absent.
    if (full) {
        f.direction = "me";
        f.person_key = "maya";
        f.person_name = "Maya";
        f.due = 1765100000;
        f.quote = "I'll send it";
        f.confidence = 0.9;
        f.resolved_at = 1765200000;
        f.resolved_by = "user";
        f.resolved_quote = "sent";
        f.reminder_id = "x-apple-reminder://00000000-0000-0000-0000-000000000000";
    }
    return f;
}

graph::TimelineItem timeline_item() {
    return {"imessage://chat/3/2026-12", "imessage", "Maya", "[10:00] Maya: hi", 1765000000, false};
}

graph::PersonSummary person(bool with_contact) {
    graph::PersonSummary p;
    p.key = "maya";
    p.name = "Maya";
    p.kind = "person";
    p.sources = {"imessage"};
    // `last_contact` stays unset when `with_contact` is false, which gives the list a person
    // without it.
    if (with_contact) p.last_contact = 1765000000;
    p.open_promises = 2;
    return p;
}

topics::TopicSummary topic(bool full) {
    topics::TopicSummary t;
    t.id = 3;
    t.title = "Trip to Lisbon";
    t.status = "planning";
    t.decided = {"Fly on Friday"};
    t.open = {"Where to stay"};
    t.items = 4;
    t.sources = {"imessage"};
    t.people = {{"maya", "Maya"}};
    t.first_ts = 1764000000;
    t.last_ts = 1765000000;
    // `summary` and `next` are filled only for the full topic, so `topics_list` holds one topic
    // with them and one without.
    if (full) {
        t.summary = "Planning the trip.";
        t.next = topics::Next{1765300000, false, "Book the hotel"};
    }
    return t;
}

// The assignment to `Json` goes through the library's conversion for the value's type, so this
// works for any record that has a JSON conversion.
Json to(const auto& value) {
    Json j = value;
    return j;
}

// A reply that came through the dispatcher, parsed; nothing when the command failed here.
std::optional<Json> real(testing_support::CommandDriver& d, const char* name, const char* args = "{}") {
    auto r = d.call(name, args);
    // A timed-out or failed command is reported on stderr and gives nothing, so that name gets no
    // dispatcher sample and the run goes on.
    if (r.timed_out || !r.ok) {
        std::fprintf(stderr, "%s: %s\n", name, r.timed_out ? "timed out" : r.text.c_str());
        return std::nullopt;
    }
    // Text that is not JSON makes `parse` throw; the exception leaves `build` and reaches `main`,
    // which exits with 1.
    return Json::parse(r.text);
}

Json build(testing_support::CommandDriver& d) {
    // `ordered_json` keeps keys in insertion order, so the written file lists names in the order
    // they are added here.
    Json replies = Json::object();
    // `operator[]` on a missing name creates a null, and `push_back` turns it into an array, so
    // each name maps to a list of samples in the order they were added.
    auto add = [&](const char* name, Json value) { replies[name].push_back(std::move(value)); };
    auto add_real = [&](const char* name, const char* args = "{}") {
        if (auto v = real(d, name, args)) add(name, std::move(*v));
    };

    // These run first with empty arguments against the fresh state, so for a name that is also
    // filled by hand below, such as `index_status`, the dispatcher's reply is element 0 and the
    // filled record is element 1.
    for (const char* name : {"index_status", "cloud_status", "ai_status", "llm_health", "extraction_status",
                             "profile_get", "sharing_rules", "promise_quality", "track_record", "daily_brief",
                             "login_item_status", "app_lock_available", "reminders_auto", "plans_health"}) {
        add_real(name);
    }

    // Records that need stored data, filled and written by their own writers.
    indexer::IndexStatus index;
    index.notes_dir = "/home/sam/Notes";
    index.state = indexer::IndexState::Indexing;
    index.sources.push_back({"imessage", "Messages", true, 10, std::string("2026-12-13 09:00"), std::string("x")});
    index.whatsapp_last_sync = "2026-12-13 09:00";
    index.current_file = "/home/sam/Notes/a.md";
    index.last_error = "io: denied";
    index.failed_files.push_back({"/home/sam/Notes/broken.pdf", "PDF: not a PDF file"});
    add("index_status", indexer::to_json(index));

    commands::CloudStatus cloud;
    cloud.provider = cloud::Provider::OpenAI;
    cloud.label = "OpenAI · gpt";
    cloud.model = "gpt";
    cloud.models = {"gpt"};
    cloud.key_hint = "sk-…abcd";
    add("cloud_status", cloud.to_json());

    // The array holds one hit with a timestamp and one without.
    add("search", Json::array({to(hit(1765000000)), to(hit(std::nullopt))}));
    // The lookup passed here answers the same number for any key it gets.
    add("list_chats", commands::chats_json({db::Conversation{"imessage://chat/3", "Maya", 1765000000, "imessage"},
                                            db::Conversation{"whatsapp://chat/9", "Maya", 1764000000, "whatsapp"}},
                                           [](std::string_view) { return std::optional<std::string>("+4915112345"); }));
    add("promises_list", Json::array({to(fact(true)), to(fact(false))}));
    add("people_list", Json::array({to(person(true)), to(person(false))}));

    // Each list of the detail gets one element, so none of them serialises empty.
    graph::PersonDetail detail;
    detail.person = person(true);
    detail.conversations = {{"imessage://chat/3", "imessage"}};
    detail.timeline = {timeline_item()};
    detail.promises = {fact(true)};
    detail.decisions = {fact(false)};
    detail.upcoming = {timeline_item()};
    detail.groups = {"Climbing crew"};
    add("person_detail", to(detail));

    graph::PromiseQuality quality;
    // The score is built from its fields in declaration order; its JSON form comes from its own
    // writer through `to`.
    quality.selftest = selftest::Score{"local", 10, 8, 1, 2, 0.89, 0.8, 1765000000, {"missed one"}};
    quality.warning = "Unsure promises are hidden.";
    add("promise_quality", to(quality));

    graph::ExtractionStatus extraction;
    extraction.paused = "Waiting for the model";
    extraction.eta_seconds = 120;
    add("extraction_status", graph::to_json(extraction));

    brief::Brief b;
    // The optional members are given values explicitly, so they serialise with content rather than
    // as absent.
    brief::PersonContext ctx{"maya", "Maya", {"You promised: send it"}, std::string("See you"), 1765000000};
    brief::Event event{1765000000, 1765003600, false, "Lunch", std::string("Café"), std::string("notes"), "Home"};
    b.today = {brief::BriefEvent{event, {ctx}}};
    b.tomorrow = b.today;
    b.due = {fact(true)};
    b.waiting_on_you = {brief::Unreplied{"maya", "Maya", "imessage", "Are you coming?", 1765000000, true}};
    b.decisions = {fact(false)};
    b.open_promises = 3;
    b.going_quiet = {brief::Drift{"jonas", "Jonas", 3.0, 12, 1764000000}};
    add("daily_brief", to(b));

    add("topics_list", Json::array({topic(true).to_json(), topic(false).to_json()}));
    topics::TopicDetail td;
    td.topic = topic(true);
    td.timeline = {timeline_item()};
    td.promises = {fact(true)};
    td.decisions = {fact(false)};
    add("topic_detail", td.to_json());

    calendar::CalEvent ev;
    ev.id = "17-1765000000";
    ev.title = "Lunch";
    ev.start = 1765000000;
    ev.end = 1765003600;
    ev.calendar = "Home";
    ev.calendar_id = 2;
    ev.color = "#2f6b4f";
    ev.location = "Café";
    ev.notes = "Bring the map";
    calendar::CalReminder rem;
    rem.id = "0-42";
    rem.title = "Call Maya";
    rem.notes = "about the flat";
    rem.due = 1765000000;
    rem.completed = true;
    rem.completed_at = 1765001000;
    rem.priority = 1;
    rem.list = "Quillet";
    rem.apple_id = "x-apple-reminder://00000000-0000-0000-0000-000000000000";
    commands::CalendarRange range;
    range.events = {calendar::to_json(ev)};
    range.reminders = {calendar::to_json(rem)};
    range.calendar_error = "Quillet can't read your calendar.";
    range.reminders_error = "Quillet can't read your reminders.";
    add("calendar_range", range.to_json());

    // Three samples under one name, one per action type, so the fixture check sees each shape
    // `suggest_action` can reply with.
    add("suggest_action", actions::to_json(actions::MessageAction{"maya", "Maya", "Say yes"}));
    add("suggest_action", actions::to_json(actions::ReminderAction{"Call", std::string("2026-12-14"), std::string("n")}));
    add("suggest_action", actions::to_json(actions::EventAction{"Lunch", "2026-12-14T12:00", false, 60, std::string("n")}));
    actions::Channel channel;
    channel.kind = "mail";
    channel.prefix = "mail://person/maya@example.com";
    channel.address = "maya@example.com";
    channel.prefill = true;
    add("message_channel", channel.to_json());
    add("add_event", actions::Added{"calendar", std::string("Home")}.to_json());
    add("set_reminders_auto", reminders::SyncReport{1, 2, 3}.to_json());
    add("draft_message", commands::Draft{"Sounds good", "OpenAI · gpt"}.to_json());

    privacy::SharedEntry entry;
    entry.at = 1765000000;
    entry.to = "OpenAI · gpt";
    entry.question = "When do we leave?";
    entry.passages = {{"notes", "Plan", "We leave on Friday."}};
    entry.conversation = "abc";
    add("shared_log", Json::array({entry.to_json()}));

    chatmodel::ChatModelStatus model;
    model.error = "The download failed.";
    add("chat_model_status", chatmodel::to_json(model));

    // One event of each kind, in its wire form.
    using commands::AskEvent;
    Json events = Json::object();
    // One factory call per event kind; a second event with the same name would overwrite the first
    // in `events`.
    for (const auto& e : {AskEvent::query("q"), AskEvent::sources({hit(1765000000)}), AskEvent::followups({"a"}),
                          AskEvent::thinking("t"), AskEvent::token("Hel"),
                          AskEvent::route("cloud", std::string("OpenAI · gpt"), 2, std::string("partial")),
                          AskEvent::confirm_share(5, 2, "OpenAI · gpt"), AskEvent::consent(6), AskEvent::notice("n"),
                          AskEvent::replace("r"), AskEvent::done(Json{{"predicted_n", 3}}, false)}) {
        // The event's wire text is parsed and split: its "event" member becomes the key and its
        // "data" member the value. If "event" is not a string, the conversion throws.
        Json j = Json::parse(e.text());
        const std::string name = j["event"];
        events[name] = j["data"];
    }

    // The broadcasts reuse the very `index` and `model` records serialised as replies above, so a
    // reply and a broadcast of the same record come from one value.
    Json broadcasts = Json::object();
    broadcasts["index-status"] = indexer::to_json(index);
    broadcasts["chat-model"] = chatmodel::to_json(model);

    Json out = Json::object();
    out["replies"] = std::move(replies);
    out["events"] = std::move(events);
    out["broadcasts"] = std::move(broadcasts);
    return out;
}

}  // namespace

// Exit codes are 2 for wrong usage, 1 for any exception or failed write, and 0 when the file was
// written.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ui_real_replies <output file>\n");
        return 2;
    }
    try {
        // `home` is declared before the environment guards, so it is destroyed after them, once
        // the guards have ended.
        testing_support::TempDir home;
        // HOME points at the new, empty folder, so the dispatcher's replies come from an empty
        // state and not from the user's data.
        testing_support::ScopedEnv home_env{"HOME", home.path().string()};
        // The variable names a path where no program exists.
        testing_support::ScopedEnv tool{"VANTEL_CLAUDE_BIN", "/nonexistent/claude"};
        testing_support::ScopedEnv cloud_only{"VANTEL_CLOUD_ONLY", "0"};
        Json out;
        {
            testing_support::CommandDriver driver;
            out = build(driver);
        }
        const std::filesystem::path path = argv[1];
        // A bare file name has no parent path, so no folder is created for it.
        if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
        std::ofstream file(path);
        // The JSON is indented by two spaces and ends with a newline.
        file << out.dump(2) << '\n';
        // This one check covers both a file that could not be opened and a write that failed.
        if (!file) {
            std::fprintf(stderr, "cannot write %s\n", argv[1]);
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ui_real_replies: %s\n", e.what());
        return 1;
    }
}
