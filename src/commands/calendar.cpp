// The calendar commands that drive Calendar: its writable calendars and adding an event, with an
// iCalendar file in the data folder's "tmp" when Calendar cannot be scripted. They never touch
// the store.
#include "actions.hpp"
#include "commands/table.hpp"
#include "home.hpp"
#include "runtime.hpp"

namespace commands::bodies {

Reply calendars_list(Call& c) {
    auto names = c.state.runtime->spawn_blocking([] { return actions::calendars(); }).get();
    if (!names) return names.take_error();
    return nlohmann::ordered_json(*names);
}

Reply add_event(Call& c) {
    QL_ARG(event, c.args.record("event", actions::EventDraft::from_json));
    auto data = home::data_dir();
    if (!data) return data.take_error();
    const std::filesystem::path tmp = *data / "tmp";
    auto added = c.state.runtime->spawn_blocking([&] { return actions::add_event(event, tmp); }).get();
    if (!added) return added.take_error();
    return added->to_json();
}

}  // namespace commands::bodies
