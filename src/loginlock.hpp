// Opening at login: the login item's state as the interface sees it, and switching it. Here the
// login item is the desktop session's autostart entry for this executable.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace loginlock {

enum class LoginItem { On, Off, NeedsApproval, Unavailable };

// "on", "off", "needsApproval", "unavailable".
std::string_view to_text(LoginItem item);
// The service-management status number: 0 off, 1 on, 2 needsApproval, anything else unavailable.
LoginItem from_status_number(long status);

// The autostart entry's file name.
inline constexpr std::string_view kEntryName = "app.quillet.Quillet.desktop";

// Where the entry lives and what it must start; none when it cannot be known.
struct Autostart {
    std::optional<std::filesystem::path> folder;   // $XDG_CONFIG_HOME/autostart, else home/.config/autostart
    std::optional<std::filesystem::path> program;  // this executable's absolute path
};
// The session's autostart folder and this executable.
Autostart autostart_here();

// The Exec value for `program`: the path quoted and escaped by the Desktop Entry rules. Pure.
std::string exec_value(const std::filesystem::path& program);
// The entry's text for `program`. Pure.
std::string entry_text(const std::filesystem::path& program);

// On: an entry naming the program, neither hidden nor disabled. Off: none, or a hidden, disabled
// or foreign one. Unavailable: folder or program unknown. Never fails.
LoginItem status(const Autostart& where);
// Writes (creating a missing folder) or deletes the entry, then answers the state read afresh.
// Fails with "Couldn't change Login Items: {}".
Result<LoginItem> set(const Autostart& where, bool on);

}  // namespace loginlock
