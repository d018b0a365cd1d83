// The command table and the dispatcher: which body each name runs, where it runs, and the one
// reply every invocation gets. Task commands run on a bounded pool of command threads of the
// dispatcher's own. No one command may hold more than its share of the pool, so commands that
// wait long (a share decision, a silent stream, a Reminders sync, a flood of health checks
// against a server that never answers) leave threads for the others; a flood waits its turn in
// the queue instead of adding threads, and threads beyond a few idle ones end when work runs out.
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "commands/table.hpp"
#include "jsonutil.hpp"
#include "logging.hpp"
#include "runtime.hpp"

namespace commands {
namespace table {

using R = Runs;

const std::vector<Row>& rows() {
    static const std::vector<Row> kRows = {
        {"ask", R::Task, bodies::ask},
        {"cancel_ask", R::Handler, bodies::cancel_ask},
        {"confirm_share", R::Handler, bodies::confirm_share},
        {"search", R::Task, bodies::search},
        {"suggest_followups", R::Task, bodies::suggest_followups},
        {"suggest_action", R::Task, bodies::suggest_action},
        {"draft_message", R::Task, bodies::draft_message},
        {"ai_status", R::Task, bodies::ai_status},
        {"set_ai_settings", R::Task, bodies::set_ai_settings},
        {"llm_health", R::Task, bodies::llm_health},
        {"chat_model_status", R::Handler, bodies::chat_model_status},
        {"set_up_chat_model", R::Handler, bodies::set_up_chat_model},
        {"cancel_chat_model", R::Handler, bodies::cancel_chat_model},
        {"cloud_status", R::Task, bodies::cloud_status},
        {"cloud_connect", R::Task, bodies::cloud_connect},
        {"cloud_set_model", R::Task, bodies::cloud_set_model},
        {"cloud_disconnect", R::Task, bodies::cloud_disconnect},
        {"open_url", R::Handler, bodies::open_url},
        {"index_status", R::Handler, bodies::index_status},
        {"reindex", R::Handler, bodies::reindex},
        {"set_source_enabled", R::Handler, bodies::set_source_enabled},
        {"set_whatsapp_enabled", R::Handler, bodies::set_whatsapp_enabled},
        {"set_notes_dir", R::Handler, bodies::set_notes_dir},
        {"list_chats", R::Task, bodies::list_chats},
        {"open_note", R::Task, bodies::open_note},
        {"sharing_rules", R::Handler, bodies::sharing_rules},
        {"set_sharing_rules", R::Handler, bodies::set_sharing_rules},
        {"shared_log", R::Handler, bodies::shared_log},
        {"clear_shared_log", R::Handler, bodies::clear_shared_log},
        {"forget_shared_conversation", R::Handler, bodies::forget_shared_conversation},
        {"daily_brief", R::Task, bodies::daily_brief},
        {"dismiss_drift", R::Task, bodies::dismiss_drift},
        {"topics_list", R::Task, bodies::topics_list},
        {"topic_detail", R::Task, bodies::topic_detail},
        {"refresh_topics", R::Task, bodies::refresh_topics},
        {"plans_health", R::Task, bodies::plans_health},
        {"plan_feedback", R::Task, bodies::plan_feedback},
        {"people_list", R::Task, bodies::people_list},
        {"person_detail", R::Task, bodies::person_detail},
        {"promises_list", R::Task, bodies::promises_list},
        {"set_promise_status", R::Task, bodies::set_promise_status},
        {"track_record", R::Task, bodies::track_record},
        {"promise_quality", R::Task, bodies::promise_quality},
        {"export_labels", R::Task, bodies::export_labels},
        {"extraction_status", R::Handler, bodies::extraction_status},
        {"set_extraction_days", R::Task, bodies::set_extraction_days},
        {"set_extraction_stopped", R::Task, bodies::set_extraction_stopped},
        {"add_reminder", R::Task, bodies::add_reminder},
        {"promise_to_reminder", R::Task, bodies::promise_to_reminder},
        {"sync_reminders", R::Task, bodies::sync_reminders},
        {"set_reminders_auto", R::Task, bodies::set_reminders_auto},
        {"reminders_auto", R::Task, bodies::reminders_auto},
        {"set_reminder_completed", R::Task, bodies::set_reminder_completed},
        {"add_event", R::Task, bodies::add_event},
        {"calendars_list", R::Task, bodies::calendars_list},
        {"calendar_range", R::Task, bodies::calendar_range},
        {"message_channel", R::Task, bodies::message_channel},
        {"open_message", R::Task, bodies::open_message},
        {"open_system_settings", R::Handler, bodies::open_system_settings},
        {"open_full_disk_access", R::Handler, bodies::open_full_disk_access},
        {"open_login_items_settings", R::Handler, bodies::open_login_items_settings},
        {"profile_get", R::ProfileTask, bodies::profile_get},
        {"profile_set", R::ProfileTask, bodies::profile_set},
        {"prefs_set", R::ProfileTask, bodies::prefs_set},
        {"backup_export", R::ProfileTask, bodies::backup_export},
        {"backup_import", R::ProfileTask, bodies::backup_import},
        {"set_login_item", R::Handler, bodies::set_login_item},
        {"login_item_status", R::Handler, bodies::login_item_status},
        {"app_unlock", R::Task, bodies::app_unlock},
        {"app_lock_available", R::Handler, bodies::app_lock_available},
    };
    return kRows;
}

const Row* find(std::string_view name) {
    static const std::unordered_map<std::string_view, const Row*> kByName = [] {
        std::unordered_map<std::string_view, const Row*> m;
        for (const auto& row : rows()) m.emplace(row.name, &row);
        return m;
    }();
    const auto it = kByName.find(name);
    return it == kByName.end() ? nullptr : it->second;
}

error::Error not_built(const Call& call) {
    return error::Error::other("Command " + call.name + " is not built yet");
}

}  // namespace table

std::vector<std::string_view> command_names() {
    std::vector<std::string_view> names;
    for (const auto& row : table::rows()) names.push_back(row.name);
    return names;
}

namespace {

std::string json_string(const std::string& text) { return jsonutil::dump(nlohmann::json(text)); }

// One invocation on its way to its row.
struct Invocation {
    const table::Row* row = nullptr;
    std::string name;
    std::string payload;
    ChannelLookup lookup;
    ReplyFn reply;
};

void answer(const Invocation& inv, bool ok, std::string text) {
    try {
        inv.reply(ok, std::move(text));
    } catch (const std::exception& e) {
        logging::get("commands")->error("reply to {} failed: {}", inv.name, e.what());
    } catch (...) {
        logging::get("commands")->error("reply to {} failed", inv.name);
    }
}

struct Outcome {
    bool ok = false;
    std::string text;
};

// Reads the arguments and runs the body, whatever happens inside: the reply to give.
Outcome compute(AppState& state, Invocation& inv) {
    Outcome out;
    try {
        args::Reader reader(inv.name, std::move(inv.payload), std::move(inv.lookup));
        table::Call call{state, reader, inv.name};
        auto result = inv.row->body(call);
        if (result) {
            out.ok = true;
            out.text = jsonutil::dump(*result);
        } else {
            out.text = json_string(result.error().display());
        }
    } catch (const std::exception& e) {
        out.text = json_string(inv.name + " failed: " + e.what());
    } catch (...) {
        out.text = json_string(inv.name + " failed: an unknown failure");
    }
    return out;
}

}  // namespace

struct Dispatcher::Impl {
    Impl(AppState& s, DispatchLimits l) : state(s), limits(l) {}

    AppState& state;
    const DispatchLimits limits;
    std::mutex mu;
    std::condition_variable wake;
    std::deque<Invocation> queue;
    // Invocations running, by lane: a command at its share waits even while threads are free.
    std::unordered_map<const void*, std::size_t> running;
    std::list<std::thread> threads;
    // Threads that ended for want of work, joined by the next caller.
    std::vector<std::thread> retired;
    std::size_t idle = 0;
    bool stopping = false;

    // The lane an invocation runs in and how many of that lane may run at once: the profile
    // commands share one lane of one, every other command is a lane of its own.
    std::pair<const void*, std::size_t> lane(const table::Row* row) const {
        static const char kProfileLane = 0;
        if (row->runs == table::Runs::ProfileTask) return {&kProfileLane, 1};
        return {row, limits.per_command};
    }

    // The oldest queued invocation whose lane is below its share of the threads.
    std::deque<Invocation>::iterator next_runnable() {
        for (auto it = queue.begin(); it != queue.end(); ++it) {
            const auto [key, share] = lane(it->row);
            const auto r = running.find(key);
            if (r == running.end() || r->second < share) return it;
        }
        return queue.end();
    }

    void work() {
        runtime::set_thread_name("quillet-cmd");
        std::unique_lock lock(mu);
        ++idle;
        for (;;) {
            auto next = queue.end();
            const bool found = wake.wait_for(lock, limits.idle_end, [&] {
                return stopping || (next = next_runnable()) != queue.end();
            });
            if (stopping) return;
            if (!found) {
                if (threads.size() <= limits.idle_threads) continue;
                retire();
                return;
            }
            --idle;
            Invocation inv = std::move(*next);
            queue.erase(next);
            const void* key = lane(inv.row).first;
            ++running[key];
            lock.unlock();
            Outcome out = compute(state, inv);
            // Counted as free before the reply goes out, so a caller that invokes again at once
            // finds this thread instead of starting another.
            lock.lock();
            if (--running[key] == 0) running.erase(key);
            ++idle;
            lock.unlock();
            answer(inv, out.ok, std::move(out.text));
            lock.lock();
        }
    }

    // Called with the lock held by a thread about to return from `work`.
    void retire() {
        --idle;
        const auto self = std::this_thread::get_id();
        for (auto it = threads.begin(); it != threads.end(); ++it) {
            if (it->get_id() != self) continue;
            retired.push_back(std::move(*it));
            threads.erase(it);
            return;
        }
    }

    void submit(Invocation inv) {
        std::vector<std::thread> ended;
        std::unique_lock lock(mu);
        if (stopping) {
            lock.unlock();
            answer(inv, false, json_string(inv.name + " failed: the application is stopping"));
            return;
        }
        ended.swap(retired);
        queue.push_back(std::move(inv));
        // A thread is added only while none waits and the pool is below its bound; past it the
        // invocation waits its turn in the queue.
        if (idle == 0 && threads.size() < limits.max_threads) {
            try {
                threads.emplace_back([this] { work(); });
            } catch (const std::exception& e) {
                // The invocation waits for a busy thread to come free.
                logging::get("commands")->error("no new command thread: {}", e.what());
            }
        }
        lock.unlock();
        wake.notify_one();
        for (auto& t : ended) t.join();
    }
};

Dispatcher::Dispatcher(AppState& state, DispatchLimits limits) : impl_(std::make_unique<Impl>(state, limits)) {}

Dispatcher::~Dispatcher() {
    std::deque<Invocation> dropped;
    std::list<std::thread> threads;
    std::vector<std::thread> retired;
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
        dropped.swap(impl_->queue);
        threads.swap(impl_->threads);
        retired.swap(impl_->retired);
    }
    impl_->wake.notify_all();
    for (auto& inv : dropped) answer(inv, false, json_string(inv.name + " failed: the application is stopping"));
    for (auto& t : threads) t.join();
    for (auto& t : retired) t.join();
}

void Dispatcher::dispatch(std::string_view name, std::string_view args_json, ChannelLookup lookup, ReplyFn reply) {
    Invocation inv{table::find(name), std::string(name), std::string(args_json), std::move(lookup), std::move(reply)};
    if (inv.row == nullptr) {
        answer(inv, false, json_string("Command " + inv.name + " not found"));
        return;
    }
    if (inv.row->runs == table::Runs::Handler) {
        Outcome out = compute(impl_->state, inv);
        answer(inv, out.ok, std::move(out.text));
        return;
    }
    impl_->submit(std::move(inv));
}

}  // namespace commands
