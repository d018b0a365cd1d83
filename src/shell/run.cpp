#include "run.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include "assets.hpp"
#include "commands.hpp"
#include "home.hpp"
#include "logging.hpp"
#include "loginlock.hpp"
#include "platform/password_dialog.hpp"
#include "platform/window.hpp"

namespace shell {

namespace {

// Everything the signal handlers of the loop share; lives on `run`'s stack.
struct Loop {
    RunOptions options;
    GtkApplication* gapp = nullptr;
    std::unique_ptr<startup::App> app;
    std::unique_ptr<commands::Dispatcher> dispatcher;
    window::Window* window = nullptr;
    int status = 0;
    bool exiting = false;
    bool exited = false;
    bool clean = true;
    std::chrono::steady_clock::time_point exit_started;
};

// The exit's overall limit; the process is gone within it. The page gets the first part to run
// its unload handlers, WebKit's processes the next to write the page's storage out; the
// background work has what is left, and never less than `kWorkMinimum`.
constexpr std::chrono::milliseconds kExitDeadline{4'000};
constexpr std::chrono::milliseconds kPageLimit{1'000};
constexpr std::chrono::milliseconds kWebKitLimit{1'500};
constexpr std::chrono::milliseconds kWorkMinimum{1'500};

struct SinkHolder {
    std::mutex mu;
    startup::BroadcastSink target;
};

SinkHolder& holder() {
    static auto* h = new SinkHolder();  // never destroyed: background threads may still broadcast at exit
    return *h;
}

// Says that another copy runs for this account: on standard error, and in a dialog on the display.
void say_already_running() {
    const std::string text(startup::kAlreadyRunning);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_CLOSE, "%s",
                                               text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Quillet");
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

void on_startup(GApplication* gapp, gpointer data) {
    auto* loop = static_cast<Loop*>(data);
    // Only the first instance on this session bus gets here (a second start on the same bus
    // hands its activation to the first and ends). A copy on another bus with the same home
    // would share the store and the page's storage: the lock in the data folder keeps it out
    // before anything there is touched.
    if (auto data_dir = home::data_dir()) {
        auto lock = startup::lock_instance(*data_dir);
        if (!lock && lock.error().kind() == error::Kind::Other) {
            say_already_running();
            loop->status = 1;
            return;
        }
        if (!lock) std::fprintf(stderr, "quillet: the instance lock: %s\n", lock.error().display().c_str());
        startup::clean_server_records(*data_dir);
    }
    startup::SetupOptions options;
    options.sink = broadcast_sink();
    const auto began = std::chrono::steady_clock::now();
    auto app = startup::set_up(options);
    // Start-up's own share of the time to the first painted screen, beside the window's marks.
    logging::get("vantel_lib::window")
        ->info("set-up finished at {} ms since the epoch, after {} ms",
               std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count(),
               std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().display().c_str());
        loop->status = 1;
        return;  // nothing held: the loop ends at once
    }
    loop->app = std::move(*app);
    loop->dispatcher = std::make_unique<commands::Dispatcher>(*loop->app->state);
    // Held until the window exists.
    g_application_hold(gapp);
}

// The one road out, however it was taken: the page closes, the window goes, WebKit ends, then
// the loop quits and "shutdown" stops the background work.
void begin_exit(Loop* loop) {
    if (loop->exiting) return;
    loop->exiting = true;
    loop->exit_started = std::chrono::steady_clock::now();
    logging::get("vantel_lib::window")->info("exit: the window closes");
    if (loop->window == nullptr) {
        g_application_quit(G_APPLICATION(loop->gapp));
        return;
    }
    // A prompt modal to the window answers cancelled before the window goes.
    password::cancel_dialogs();
    // Held while the window goes, so the application does not end on its own before WebKit did.
    g_application_hold(G_APPLICATION(loop->gapp));
    set_broadcast_target({});
    window::close(loop->window, kPageLimit, kWebKitLimit, [loop] {
        set_main_window(nullptr);
        g_application_quit(G_APPLICATION(loop->gapp));
    });
}

// The interface's file for a request path, from the table built into the program.
std::optional<window::Resource> serve_interface(std::string_view path) {
    auto r = assets::serve(assets::embedded(), path);
    if (!r) return std::nullopt;
    return window::Resource{std::move(r->body), std::move(r->media_type), std::move(r->policy)};
}

// The window's icons, copied beside the executable by the build.
std::vector<std::string> icon_paths() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::vector<std::string> out;
    if (ec) return out;
    for (const char* name : {"32x32.png", "128x128.png", "128x128@2x.png"}) {
        out.push_back((exe.parent_path() / "icons" / name).string());
    }
    return out;
}

// Development runs load the interface from a loopback development server; only Debug builds
// read the variable.
std::string dev_origin() {
#ifdef NDEBUG
    return {};
#else
    const char* v = std::getenv("QUILLET_DEV_SERVER");
    if (v == nullptr) return {};
    std::string origin(v);
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    for (const char* loopback : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"}) {
        const std::string_view prefix(loopback);
        if (origin.starts_with(prefix) && origin.size() > prefix.size() &&
            origin.find_first_not_of("0123456789", prefix.size()) == std::string::npos) {
            return origin;
        }
    }
    std::fprintf(stderr, "quillet: QUILLET_DEV_SERVER must be a loopback http address with a port; ignored\n");
    return {};
#endif
}

void on_activate(GApplication* gapp, gpointer data) {
    auto* loop = static_cast<Loop*>(data);
    if (!loop->app || loop->exiting) return;
    if (loop->window != nullptr) {
        window::present(loop->window);  // a second start
        return;
    }
    window::Options options;
    options.serve = serve_interface;
    commands::Dispatcher* dispatcher = loop->dispatcher.get();
    options.command = [dispatcher](std::string_view cmd, std::string_view args, page_channel::ChannelLookup lookup,
                                   page_channel::ReplyFn reply) {
        dispatcher->dispatch(cmd, args, std::move(lookup), std::move(reply));
    };
    options.automation = loop->options.automation;
    if (auto home = home::dir()) options.data_dir = (*home / "Library/WebKit" / home::kBundleId).string();
    options.icon_paths = icon_paths();
    options.dev_origin = dev_origin();
    options.close_requested = [loop] { begin_exit(loop); };
    loop->window = window::create(GTK_APPLICATION(gapp), std::move(options));
    set_main_window(window::gtk_window(loop->window));
    window::Window* w = loop->window;
    set_broadcast_target([w](std::string_view name, std::string json) { window::broadcast(w, name, std::move(json)); });
    // The window keeps the application alive from now on.
    g_application_release(gapp);
}

void on_shutdown(GApplication*, gpointer data) {
    auto* loop = static_cast<Loop*>(data);
    // A password prompt still open answers cancelled, so its unlock ends before the exit waits.
    password::cancel_dialogs();
    set_broadcast_target({});
    if (loop->window != nullptr && !window::closing(loop->window)) {
        // Ended by a road that did not pass `begin_exit` (the session's end): close here.
        loop->exiting = true;
        loop->exit_started = std::chrono::steady_clock::now();
        bool closed = false;
        window::close(loop->window, kPageLimit, kWebKitLimit, [&closed] { closed = true; });
        while (!closed) g_main_context_iteration(nullptr, TRUE);
        set_main_window(nullptr);
    }
    if (loop->exited || !loop->app) return;
    loop->exited = true;
    auto left = kExitDeadline;
    if (loop->exiting) {
        left -= std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - loop->exit_started);
    } else {
        loop->exit_started = std::chrono::steady_clock::now();
    }
    loop->clean = loop->app->exit(std::max(left, kWorkMinimum));
    // The exit's length on the program's own clock, beside its limit: a clock outside the process
    // would also count the wait for the signal to reach the loop and the process's teardown,
    // which on a busy machine say more about the machine than about the exit.
    const auto took = std::chrono::steady_clock::now() - loop->exit_started;
    logging::get("vantel_lib::window")
        ->info("exit: finished in {} ms (limit {} ms)",
               std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), kExitDeadline.count());
}

gboolean on_signal(gpointer data) {
    begin_exit(static_cast<Loop*>(data));
    return G_SOURCE_CONTINUE;
}

}  // namespace

std::shared_ptr<startup::BroadcastSink> broadcast_sink() {
    static auto sink = std::make_shared<startup::BroadcastSink>([](std::string_view name, std::string json) {
        SinkHolder& h = holder();
        std::lock_guard lock(h.mu);
        if (h.target) h.target(name, std::move(json));
    });
    return sink;
}

namespace {
GtkWindow* g_main_window = nullptr;
}  // namespace

GtkWindow* main_window() { return g_main_window; }

void set_main_window(GtkWindow* window) { g_main_window = window; }

void set_broadcast_target(startup::BroadcastSink target) {
    SinkHolder& h = holder();
    std::lock_guard lock(h.mu);
    h.target = std::move(target);
}

int run(const RunOptions& options) {
    // The server records are cleaned once this copy holds the instance lock (`on_startup`).
    if (auto home = home::dir()) startup::move_legacy_folders(*home);
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fputs("quillet: no display to open the window on (is DISPLAY or WAYLAND_DISPLAY set?)\n", stderr);
        return 1;
    }
    loginlock::set_prompt(std::make_shared<password::DialogPrompt>(&main_window));
    Loop loop;
    loop.options = options;
    const std::string id(home::kBundleId);
    GtkApplication* gapp = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    loop.gapp = gapp;
    g_signal_connect(gapp, "startup", G_CALLBACK(on_startup), &loop);
    g_signal_connect(gapp, "activate", G_CALLBACK(on_activate), &loop);
    g_signal_connect(gapp, "shutdown", G_CALLBACK(on_shutdown), &loop);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_signal, &loop);
    const int rc = g_application_run(G_APPLICATION(gapp), 0, nullptr);
    if (loop.status != 0) {
        logging::flush();
        return loop.status;
    }
    if (!loop.clean) {
        // A thread is still at work: no destructor may run under it.
        logging::flush();
        std::fflush(stderr);
        ::_exit(0);
    }
    loop.dispatcher.reset();
    loop.app.reset();
    g_object_unref(gapp);
    logging::flush();
    return rc;
}

}  // namespace shell
