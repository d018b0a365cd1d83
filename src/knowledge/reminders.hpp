// Keeping the user's promises in step with one list, "Quillet", of the Reminders application:
// reminders made for promises (on request, or automatically for the user's own recent confident
// promises), promises closed when their reminder is ticked off, reminders ticked off when their
// promise is closed, and links forgotten when a reminder or the list is gone. Reminders is only
// reached through AppleScript run by `desktop::get()`; no value is ever placed in script text.
//
// Everything here blocks while the script runs: call it on a blocking thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace db {
class Connection;
}
namespace graph {
struct Fact;
}

namespace reminders {

// The list every reminder goes to, and its former name, renamed on first use.
inline constexpr std::string_view kListName = "Quillet";
inline constexpr std::string_view kFormerListName = "Vantel";

extern const std::string_view kAddScript;
extern const std::string_view kCompleteScript;
extern const std::string_view kStatusScript;

// The result of one sync.
struct SyncReport {
    std::uint64_t added = 0;   // reminders requested by the automatic mode
    std::uint64_t closed = 0;  // promises closed because their reminder is completed
    std::uint64_t ticked = 0;  // reminders completed because their promise is no longer open

    bool operator==(const SyncReport&) const = default;
    nlohmann::ordered_json to_json() const;
    // "SyncReport { added: 1, closed: 0, ticked: 2 }", for logs.
    std::string to_string() const;
};

// One sync: the automatic mode's reminders for the user's recent confident promises (when the
// meta key "reminders_auto" is "1"), then every linked promise compared with the list's open
// and completed reminders. Runs no script when nothing is to be added or checked. The first
// failure ends the sync; what was done before it stays. Serialised with `add_fact` in the
// process, so two syncs never make two reminders for one promise.
Result<SyncReport> sync(db::Connection& conn);

// The reminder of the fact `fact_id`: its existing link (not checked with Reminders), or a new
// reminder linked to it. "That promise is gone." when there is no such fact.
Result<std::string> add_fact(db::Connection& conn, std::int64_t fact_id);

// A promise's reminder title and notes.
std::string title_for(const graph::Fact& fact);
std::string notes_for(const graph::Fact& fact);

// Makes a reminder in the list, with `due` (Unix seconds) as its local due and alert time to
// the minute. The new reminder's id. A blank title fails with "The reminder needs a title."
// before anything runs.
Result<std::string> add(const std::string& title, const std::string& notes, std::optional<std::int64_t> due);

// Marks the reminder completed or not.
Status set_completed(const std::string& reminder_id, bool completed);

// Runs a Reminders script with each argument passed separately: its trimmed output, or a
// failure: `Io` when osascript cannot start; the Automation sentence when macOS refuses control
// of Reminders; otherwise the script's trimmed standard error.
Result<std::string> osascript(std::string_view script, const std::vector<std::string>& args);

// A promise's reminder title from its direction, person name and text: "Follow up with Ana: …"
// for another's promise, the text with its first character upper-cased for the user's own.
std::string title_text(const std::optional<std::string>& direction, const std::optional<std::string>& person_name,
                       std::string_view text);

}  // namespace reminders
