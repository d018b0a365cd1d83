// Opening at login: the login item's state as the interface sees it, and switching it. Here the
// login item is the desktop session's autostart entry for this executable.
//
// The app lock: confirming that the person at the computer is the account's owner, by the
// account password checked through PAM in a prompt of our own.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace password {
class Prompt;
}  // namespace password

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

// ---- App lock ----

// The PAM service the password is checked by; without a file of its own the system's default
// ("other", on Debian its common authentication) applies.
inline constexpr std::string_view kPamService = "quillet";
// The failure's text when PAM gives none.
inline constexpr std::string_view kUnconfirmed = "Couldn't confirm it's you.";

// Installs the prompt `unlock` asks through: the shell's dialog, or a test's. Null removes it.
// Thread-safe.
void set_prompt(std::shared_ptr<password::Prompt> prompt);

// Asks for the account password with `reason` and checks it: true when confirmed, false when the
// prompt was cancelled, closed or the application quits. A wrong password is asked again; the
// third fails with PAM's message, as does any other PAM failure ("Couldn't confirm it's you."
// when PAM gives none, or when no prompt is installed). Blocks its calling thread until the user
// answers: run it on a blocking thread, never on the main loop or a runtime worker.
Result<bool> unlock(const std::string& reason);

// A PAM transaction for the current user starts and the prompt can be shown (a display is
// open). Blocks briefly.
bool lock_available();

}  // namespace loginlock
