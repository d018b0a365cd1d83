// Meeting reminders: shortly before a calendar event begins, one notification with its start,
// its title and what is open with the people it concerns.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "brief.hpp"
#include "platform/notify.hpp"

namespace db {
class Connection;
}

namespace meetings {

// How far ahead an event must start to be announced: from 600 s, for 6 minutes.
inline constexpr std::int64_t kLeadSeconds = 600;
inline constexpr std::int64_t kWindowMinutes = 6;
inline constexpr std::int64_t kPassSeconds = 60;

// The notification's title and body for one event. Pure but for the local time zone.
std::pair<std::string, std::string> notification_for(const brief::BriefEvent& event);

// One pass at `now`: the events 10 to 16 minutes ahead not yet in `notified` are shown through
// `notifier` (its failures ignored) and added. False when the events could not be read.
bool pass(db::Connection& conn, std::int64_t now, std::set<std::pair<std::int64_t, std::string>>& notified,
          notify::Notifier& notifier);

// The running thread "vantel-meeting-prep"; `stop` wakes it and waits for it to end.
class MeetingPrep {
public:
    ~MeetingPrep();
    void stop();

private:
    friend std::unique_ptr<MeetingPrep> spawn(const std::filesystem::path&, std::shared_ptr<notify::Notifier>);
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// Starts the thread over the store at `store_path`, passing at once and then every 60 s on the
// program's clock (`clocks::get()`). A store that cannot be opened ends the thread quietly. Null
// when the thread cannot be started.
std::unique_ptr<MeetingPrep> spawn(const std::filesystem::path& store_path, std::shared_ptr<notify::Notifier> notifier);

}  // namespace meetings
