/*
 * Implements the login item as an XDG autostart desktop entry, and the app lock as a PAM check
 * asked through a process-wide prompt. `status` always reads the entry file afresh, and `set` ends
 * by calling it, so the answered state is what is on disk. The prompt sits in a holder under a
 * mutex; `unlock` and `lock_available` copy the shared pointer under the lock and use it outside,
 * so a prompt replaced by `set_prompt` mid-check stays alive until that check ends.
 */
#include "loginlock.hpp"

#include <cstdlib>
#include <mutex>
#include <system_error>

#include <glib.h>

#include "home.hpp"
#include "platform/password.hpp"
#include "profile.hpp"

namespace loginlock {

namespace fs = std::filesystem;

std::string_view to_text(LoginItem item) {
    switch (item) {
        case LoginItem::On: return "on";
        case LoginItem::Off: return "off";
        case LoginItem::NeedsApproval: return "needsApproval";
        // Unavailable breaks out to the final return, which also covers any value outside the
        // enumerators.
        case LoginItem::Unavailable: break;
    }
    return "unavailable";
}

LoginItem from_status_number(long status) {
    switch (status) {
        case 0: return LoginItem::Off;
        case 1: return LoginItem::On;
        case 2: return LoginItem::NeedsApproval;
        default: return LoginItem::Unavailable;
    }
}

Autostart autostart_here() {
    Autostart a;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // Only an absolute XDG_CONFIG_HOME counts. With neither it nor a home directory, the folder
    // stays unset and the status is Unavailable.
    if (xdg != nullptr && *xdg == '/') a.folder = fs::path(xdg) / "autostart";
    else if (auto home = home::dir()) a.folder = *home / ".config/autostart";
    std::error_code ec;
    // When the link cannot be read or is relative, the program stays unset.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && self.is_absolute()) a.program = self;
    return a;
}

// Worked example: /a$b%c becomes "/a\$b%%c" after quoting, then "/a\\$b%%c" once backslashes are
// doubled. `entry_program` undoes these layers in reverse.
std::string exec_value(const fs::path& program) {
    // Inside double quotes, `"`, backquote, `$` and backslash take a backslash; "%" is doubled
    // for the field codes; then the string value's own escaping doubles every backslash.
    std::string quoted = "\"";
    for (char c : program.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '\\') out += "\\\\";
        else out += c;
    }
    return out;
}

std::string entry_text(const fs::path& program) {
    return "[Desktop Entry]\nType=Application\nName=Quillet\nExec=" + exec_value(program) +
           "\nX-GNOME-Autostart-enabled=true\n";
}

namespace {

// The program an entry's Exec names, read as the session reads it.
std::optional<std::string> entry_program(GKeyFile* kf) {
    // The key file's string reading removes the backslash doubling, and the shell parse then
    // removes the quotes and escapes.
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    if (exec == nullptr) return std::nullopt;
    gint argc = 0;
    gchar** argv = nullptr;
    const bool ok = g_shell_parse_argv(exec, &argc, &argv, nullptr);
    g_free(exec);
    if (!ok || argc < 1) {
        g_strfreev(argv);
        return std::nullopt;
    }
    std::string first;
    // Collapses each "%%" to "%", the inverse of the doubling in `exec_value`.
    for (const char* p = argv[0]; *p != 0; ++p) {
        first += *p;
        if (*p == '%' && p[1] == '%') ++p;
    }
    g_strfreev(argv);
    return first;
}

}  // namespace

LoginItem status(const Autostart& where) {
    if (!where.folder || !where.program) return LoginItem::Unavailable;
    GKeyFile* kf = g_key_file_new();
    const fs::path entry = *where.folder / kEntryName;
    LoginItem out = LoginItem::Off;
    // A missing or unreadable entry leaves the state Off.
    if (g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
        const bool hidden = g_key_file_get_boolean(kf, "Desktop Entry", "Hidden", nullptr);
        GError* err = nullptr;
        // A missing key sets `err`, so only an explicit false disables the entry. A missing Hidden
        // key reads as false, that is, not hidden.
        const bool enabled = g_key_file_get_boolean(kf, "Desktop Entry", "X-GNOME-Autostart-enabled", &err);
        const bool disabled = err == nullptr && !enabled;
        if (err != nullptr) g_error_free(err);
        const auto program = entry_program(kf);
        // The program must match exactly, so an entry naming another executable reads as Off.
        if (!hidden && !disabled && program && *program == where.program->string()) out = LoginItem::On;
    }
    g_key_file_free(kf);
    return out;
}

Result<LoginItem> set(const Autostart& where, bool on) {
    auto failed = [](const std::string& why) {
        return error::Error::other("Couldn't change Login Items: " + why);
    };
    if (!where.folder || !where.program) return failed("there is no autostart folder for this account");
    const fs::path entry = *where.folder / kEntryName;
    std::error_code ec;
    if (on) {
        // Private at every level it creates: a folder others could write would let them add an
        // entry that runs at this user's next login.
        if (auto made = home::create_private_dirs(*where.folder); !made) return failed(made.error().display());
        auto written = profile::write_private(entry, entry_text(*where.program));
        if (!written) return failed(written.error().display());
    } else {
        // A removal error is reported only when the entry still does not read as Off.
        fs::remove(entry, ec);
        if (ec && status(where) != LoginItem::Off) return failed(ec.message());
    }
    // A write that succeeded but still reads as Off answers Off rather than an error.
    return status(where);
}

// ---- App lock ----

namespace {

struct PromptHolder {
    std::mutex mu;
    std::shared_ptr<password::Prompt> prompt;
};

PromptHolder& prompt_holder() {
    static auto* h = new PromptHolder();  // never destroyed: an unlock may still wait at exit
    return *h;
}

std::shared_ptr<password::Prompt> installed_prompt() {
    PromptHolder& h = prompt_holder();
    std::lock_guard lock(h.mu);
    return h.prompt;
}

}  // namespace

void set_prompt(std::shared_ptr<password::Prompt> prompt) {
    PromptHolder& h = prompt_holder();
    std::lock_guard lock(h.mu);
    h.prompt = std::move(prompt);
}

Result<bool> unlock(const std::string& reason) {
    auto prompt = installed_prompt();
    if (!prompt) return error::Error::other(std::string(kUnconfirmed));
    // Blocks until the prompt is answered.
    const password::Check check = password::check(kPamService, reason, *prompt);
    switch (check.outcome) {
        case password::Outcome::Confirmed: return true;
        case password::Outcome::Cancelled: return false;
        case password::Outcome::Failed: break;
    }
    // An empty PAM message is replaced by the stock sentence.
    return error::Error::other(check.message.empty() ? std::string(kUnconfirmed) : check.message);
}

bool lock_available() {
    auto prompt = installed_prompt();
    // `can_start` is tried only when a prompt is installed and can be shown.
    return prompt && prompt->available() && password::can_start(kPamService);
}

}  // namespace loginlock
