#include "run.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include "home.hpp"
#include "logging.hpp"
#include "loginlock.hpp"
#include "platform/password_dialog.hpp"

namespace shell {

namespace {

// Everything the signal handlers of the loop share; lives on `run`'s stack.
struct Loop {
    std::unique_ptr<startup::App> app;
    int status = 0;
    bool exited = false;
    bool clean = true;
};

// The exit's overall limit; the process is gone within it.
constexpr std::chrono::milliseconds kExitDeadline{4'000};

struct SinkHolder {
    std::mutex mu;
    startup::BroadcastSink target;
};

SinkHolder& holder() {
    static auto* h = new SinkHolder();  // never destroyed: background threads may still broadcast at exit
    return *h;
}

void on_startup(GApplication* gapp, gpointer data) {
    auto* loop = static_cast<Loop*>(data);
    startup::SetupOptions options;
    options.sink = broadcast_sink();
    auto app = startup::set_up(options);
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().display().c_str());
        loop->status = 1;
        return;  // nothing held: the loop ends at once
    }
    loop->app = std::move(*app);
    // Held until quit: the window that keeps the application alive comes with the window's own code.
    g_application_hold(gapp);
}

void on_activate(GApplication*, gpointer) {}

void on_shutdown(GApplication*, gpointer data) {
    auto* loop = static_cast<Loop*>(data);
    // A password prompt still open answers cancelled, so its unlock ends before the exit waits.
    password::cancel_dialogs();
    if (loop->exited || !loop->app) return;
    loop->exited = true;
    loop->clean = loop->app->exit(kExitDeadline);
}

gboolean on_signal(gpointer data) {
    g_application_quit(G_APPLICATION(data));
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

int run() {
    if (auto home = home::dir()) {
        startup::move_legacy_folders(*home);
        if (auto data = home::data_dir()) startup::clean_server_records(*data);
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fputs("quillet: no display to open the window on (is DISPLAY or WAYLAND_DISPLAY set?)\n", stderr);
        return 1;
    }
    loginlock::set_prompt(std::make_shared<password::DialogPrompt>(&main_window));
    Loop loop;
    const std::string id(home::kBundleId);
    GtkApplication* gapp = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(gapp, "startup", G_CALLBACK(on_startup), &loop);
    g_signal_connect(gapp, "activate", G_CALLBACK(on_activate), &loop);
    g_signal_connect(gapp, "shutdown", G_CALLBACK(on_shutdown), &loop);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_signal, gapp);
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
    loop.app.reset();
    g_object_unref(gapp);
    logging::flush();
    return rc;
}

}  // namespace shell
