/*
 * Turns upcoming calendar events into desktop notifications on a background thread. `spawn` starts
 * a detached thread that opens its own store connection and calls `pass` every `kPassSeconds` on
 * the program clock until `stop` is asked for. `pass` reads the events in the lead window and
 * announces each one through `notification_for`, at most once per (start, title) key, using a set
 * the thread keeps for its whole life. The handle and the thread share only a `Shared` block, held
 * by both through shared_ptr so it outlives whichever ends first.
 */
#include "meetings.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "clocks.hpp"
#include "connectors.hpp"
#include "db.hpp"
#include "platform/thread.hpp"
#include "unicode.hpp"

namespace meetings {

namespace {

// At most 80 bytes whole; longer: the first 79 bytes, back to a character boundary, and "…".
std::string shorten(const std::string& text) {
    // The limit is in bytes, not characters, so multibyte text of 80 bytes passes whole.
    if (text.size() <= 80) return text;
    // The cut starts at byte 79 and steps back until `unicode::is_char_boundary` accepts it, so
    // the result, with the three-byte ellipsis, is at most 82 bytes.
    std::size_t cut = 79;
    while (cut > 0 && !unicode::is_char_boundary(text, cut)) --cut;
    return text.substr(0, cut) + "\u2026";
}

}  // namespace

std::pair<std::string, std::string> notification_for(const brief::BriefEvent& e) {
    // The title is the local start time and the event title, e.g. "09:30 · Standup".
    std::string title = connectors::fmt_time(e.event.start, "%H:%M") + " \u00b7 " + e.event.title;
    std::vector<std::string> lines;
    // Each person adds up to two open items. Only a person with none falls back to the last
    // message, shortened.
    for (const auto& p : e.people) {
        if (!p.open.empty()) {
            for (std::size_t i = 0; i < p.open.size() && i < 2; ++i) lines.push_back(p.open[i]);
        } else if (p.last_message) {
            lines.push_back(p.name + " last said: " + shorten(*p.last_message));
        }
    }
    // The place is shown only when no person added a line.
    if (lines.empty() && e.event.place) lines.push_back("at " + *e.event.place);
    std::string body;
    // Lines are joined by newlines with none at the end. The body is empty when nothing applied.
    for (std::size_t i = 0; i < lines.size(); ++i) body += (i == 0 ? "" : "\n") + lines[i];
    return {std::move(title), std::move(body)};
}

bool pass(db::Connection& conn, std::int64_t now, std::set<std::pair<std::int64_t, std::string>>& notified,
          notify::Notifier& notifier) {
    // The window starts kLeadSeconds after `now` and spans kWindowMinutes, so the same event turns
    // up on several passes a minute apart. The `notified` set keeps it to one notification.
    auto events = brief::upcoming_events(conn, now + kLeadSeconds, kWindowMinutes);
    if (!events) return false;
    for (const auto& e : *events) {
        // `insert` reports false for a (start, title) pair already announced, so two events with
        // the same start and title count as one.
        if (!notified.insert({e.event.start, e.event.title}).second) continue;
        auto [title, body] = notification_for(e);
        (void)notifier.show(title, body);
    }
    // True even when showing a notification failed.
    return true;
}

// `stopping` is polled by the thread without the mutex. `ended` is read and written only under
// `mu`, and `cv` announces its change.
struct MeetingPrep::Shared {
    std::atomic<bool> stopping{false};
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
};

// Dropping the handle can block for up to two seconds while the thread winds down.
MeetingPrep::~MeetingPrep() { stop(); }

void MeetingPrep::stop() {
    // A handle that `spawn` never gave shared state has nothing to stop.
    if (!shared_) return;
    shared_->stopping.store(true);
    std::unique_lock lock(shared_->mu);
    // Waits at most two seconds. On timeout it returns anyway, and the detached thread finishes
    // later on its own copy of `shared`. Once `ended` is set, further calls return at once.
    shared_->cv.wait_for(lock, std::chrono::seconds(2), [&] { return shared_->ended; });
}

std::unique_ptr<MeetingPrep> spawn(const std::filesystem::path& store_path, std::shared_ptr<notify::Notifier> notifier) {
    auto prep = std::unique_ptr<MeetingPrep>(new MeetingPrep());
    auto shared = std::make_shared<MeetingPrep::Shared>();
    prep->shared_ = shared;
    // The thread captures `shared`, the path and the notifier by value, so all three stay valid
    // after the handle is gone.
    auto body = [shared, store_path, notifier] {
        ::thread::set_current_thread_name("vantel-meeting-prep");
        // Runs on both exits, so `stop` never waits out the full two seconds for a thread that
        // already ended.
        auto finish = [&] {
            std::lock_guard lock(shared->mu);
            shared->ended = true;
            shared->cv.notify_all();
        };
        auto conn = db::open(store_path);
        // When the store cannot be opened, the thread ends without running any pass.
        if (!conn) return finish();
        std::set<std::pair<std::int64_t, std::string>> notified;
        auto& clock = clocks::get();
        while (!shared->stopping.load()) {
            (void)pass(*conn, clock.now_s(), notified, *notifier);
            // Checks the stop flag during the sleep, so a stop is noticed within the clock's poll
            // interval rather than after a full minute. A failed pass is simply tried again on the
            // next round.
            clock.sleep_for(std::chrono::seconds(kPassSeconds), [&] { return shared->stopping.load(); });
        }
        finish();
    };
    try {
        // The std::thread constructor throws std::system_error when no thread can be started.
        std::thread(body).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    return prep;
}

}  // namespace meetings
