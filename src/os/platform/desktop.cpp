/*
 * Carries out the desktop requests for Linux, and lets a test install another desktop. A script
 * run is refused with a failing output that names the addressed application. Text for the
 * clipboard goes to a tool picked from the session's environment, and links and files go to an
 * opener that is started and left running. `get` reads an atomic pointer that `ScopedOverride`
 * swaps in and restores, falling back to one static LinuxDesktop.
 */
#include "platform/desktop.hpp"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <utility>

namespace desktop {
namespace {

// A function-local static, so the pointer is ready before any `get` or override, whatever the
// static initialisation order; null means no override.
std::atomic<Desktop*>& installed() {
    static std::atomic<Desktop*> desktop{nullptr};
    return desktop;
}

// An empty value counts as unset, so DISPLAY="" falls through to the no-clipboard error.
bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

// Only `text` is lower-cased, so `prefix` must already be in lower case: "WhatsApp:x" matches
// "whatsapp:".
bool starts_with_nocase(const std::string& text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

}  // namespace

// Takes the first occurrence: `tell application "Mail"` gives "Mail"; `application ""` gives
// nothing.
std::optional<std::string> script_application(const std::string& script) {
    static constexpr std::string_view kOpen = "application \"";
    const auto at = script.find(kOpen);
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + kOpen.size();
    const auto end = script.find('"', start);
    if (end == std::string::npos || end == start) return std::nullopt;
    return script.substr(start, end - start);
}

std::string unavailable(const std::string& app) { return app + " isn't available on this system."; }

LinuxDesktop::LinuxDesktop(LinuxOptions options) : options_(std::move(options)) {}

process::Runner& LinuxDesktop::runner() const {
    return options_.runner != nullptr ? *options_.runner : process::system_runner();
}

Result<process::Output> LinuxDesktop::run(const std::string& script, const std::vector<std::string>&,
                                          std::chrono::milliseconds) {
    // There is no AppleScript here: the run ends as a failing osascript would, with a sentence
    // the callers pass on.
    process::Output out;
    // A made-up failure; the caller sees a finished run, not an error result.
    out.status.code = 1;
    out.err = unavailable(script_application(script).value_or("AppleScript"));
    return out;
}

Status LinuxDesktop::copy(const std::string& text) {
    process::Command cmd;
    // Wayland is checked first, so a session that sets both variables uses wl-copy.
    if (env_set("WAYLAND_DISPLAY")) {
        cmd.argv = {options_.wl_copy.string()};
    } else if (env_set("DISPLAY")) {
        cmd.argv = {options_.xclip.string(), "-selection", "clipboard"};
    } else {
        return error::Error::other("No clipboard is available (no graphical session).");
    }
    cmd.stdin_data = text;
    // Both tools leave a child serving the selection, holding whatever descriptors they had.
    cmd.discard_output = true;
    auto r = runner().run(cmd);
    // Runner errors pass through unchanged; a tool that started but exited unsuccessfully gives
    // the message "clipboard".
    if (!r) return r.take_error();
    if (!r->success()) return error::Error::other("clipboard");
    return {};
}

Status LinuxDesktop::start_opener(const std::string& argument) {
    // One argument, never a shell string: a link may hold spaces, quotes or "$(…)".
    auto child = runner().spawn({.argv = {options_.xdg_open.string(), argument}});
    if (!child) return child.take_error();
    // The opener may stay until the application it started has ended; a handle would kill both.
    process::reap_in_background(std::move(*child));
    return {};
}

Status LinuxDesktop::open(const std::string& target) {
    // Messaging links are refused before any opener starts, with the application's name in the
    // sentence.
    if (starts_with_nocase(target, "whatsapp:")) return error::Error::other(unavailable("WhatsApp"));
    if (starts_with_nocase(target, "imessage:")) return error::Error::other(unavailable("Messages"));
    return start_opener(target);
}

Status LinuxDesktop::open_app(const std::string& app, const std::optional<std::filesystem::path>& file) {
    // With a file, the app name is ignored and the opener picks the file's default application;
    // Mail alone opens "mailto:".
    if (file) return start_opener(file->string());
    if (app == "Mail") return start_opener("mailto:");
    return error::Error::other(unavailable(app));
}

Desktop& get() {
    // The acquire load pairs with the override's exchange and store, so an installed desktop is
    // seen fully built.
    if (Desktop* d = installed().load(std::memory_order_acquire)) return *d;
    static LinuxDesktop system;
    return system;
}

// Keeps the pointer it replaced, so nested overrides restore in reverse order.
ScopedOverride::ScopedOverride(Desktop& d) : previous_(installed().exchange(&d, std::memory_order_acq_rel)) {}

ScopedOverride::~ScopedOverride() { installed().store(previous_, std::memory_order_release); }

}  // namespace desktop
