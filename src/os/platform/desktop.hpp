// What the program asks of other applications: running an AppleScript, putting text on the
// clipboard, opening a link or a file, and opening an application. Behind `desktop::Desktop` so
// tests can substitute a recording fake; production code reads `desktop::get()`.
//
// On this system the Linux form does what honestly can be done: no AppleScript runs (the run
// ends with status 1 and a sentence naming the application), the clipboard goes through wl-copy
// or xclip, and links and files go to xdg-open.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "platform/process.hpp"

namespace desktop {

// The time limit callers give a script run.
inline constexpr std::chrono::seconds kScriptTimeLimit{60};

// Implementations are thread-safe; every call blocks until its program has ended (`run`, `copy`)
// or has been started (`open`, `open_app`). Run them on blocking threads.
class Desktop {
public:
    virtual ~Desktop() = default;
    // Runs `script` as osascript does: "-e", the script, then one argument per value, each value
    // passed unchanged and never spliced into the script text. How the run ended, whatever its
    // status; `Io` only when it could not be started.
    virtual Result<process::Output> run(const std::string& script, const std::vector<std::string>& args,
                                        std::chrono::milliseconds time_limit) = 0;
    // Puts `text` on the clipboard, as pbcopy does. Fails with `Io` when the clipboard tool cannot
    // be started or fed, with the message "clipboard" when it reports a failure, or with a
    // sentence when there is no clipboard at all.
    virtual Status copy(const std::string& text) = 0;
    // Opens a link or a file in its default application; the opener is started, not waited for.
    // Fails with `Io` when it cannot be started, or with a sentence when nothing here can open
    // that kind of link.
    virtual Status open(const std::string& target) = 0;
    // Opens `app`, with `file` when given ("open -a"); started, not waited for. Fails as `open`.
    virtual Status open_app(const std::string& app, const std::optional<std::filesystem::path>& file) = 0;
};

// The programs the Linux form uses; tests point them at recording programs.
struct LinuxOptions {
    std::filesystem::path xdg_open = "/usr/bin/xdg-open";
    std::filesystem::path wl_copy = "/usr/bin/wl-copy";
    std::filesystem::path xclip = "/usr/bin/xclip";
    // The runner that starts them; the system's when null. Must outlive the desktop.
    process::Runner* runner = nullptr;
};

// The default form on this system. The clipboard tool is chosen per call: wl-copy in a Wayland
// session (`WAYLAND_DISPLAY` set), otherwise xclip when `DISPLAY` is set.
class LinuxDesktop final : public Desktop {
public:
    explicit LinuxDesktop(LinuxOptions options = {});
    Result<process::Output> run(const std::string& script, const std::vector<std::string>& args,
                                std::chrono::milliseconds time_limit) override;
    Status copy(const std::string& text) override;
    Status open(const std::string& target) override;
    Status open_app(const std::string& app, const std::optional<std::filesystem::path>& file) override;

private:
    Status start_opener(const std::string& argument);
    process::Runner& runner() const;

    LinuxOptions options_;
};

// The application a script addresses: the name in its first `application "…"`, or nothing.
std::optional<std::string> script_application(const std::string& script);

// "{App} isn't available on this system."
std::string unavailable(const std::string& app);

// The desktop in force: the system's unless a test installed another.
Desktop& get();

// Installs `d` for its lifetime (tests only; not thread-safe against concurrent installs).
class ScopedOverride {
public:
    explicit ScopedOverride(Desktop& d);
    ~ScopedOverride();
    ScopedOverride(const ScopedOverride&) = delete;
    ScopedOverride& operator=(const ScopedOverride&) = delete;

private:
    Desktop* previous_;
};

}  // namespace desktop
