// The desktop application: start-up, the event loop and the one road out, however the program
// is ended.
#pragma once

#include <memory>

#include "startup.hpp"

typedef struct _GtkWindow GtkWindow;

namespace shell {

// Moves older folders, cleans stale server records, then runs the application's event loop
// (one instance per desktop session: a second start hands over and returns 0). Set-up runs when
// the application starts; the window's close, SIGTERM, SIGINT, SIGHUP and the session's end all
// go through the bounded exit. Returns the process's exit status; ends the process itself
// (`_exit`) when background work outlives the exit's deadline.
struct RunOptions {
    // WebKit automation for a WebDriver session ("--automation"); absent otherwise.
    bool automation = false;
};
int run(const RunOptions& options = {});

// Where the index and chat-model status broadcasts go. The window connects its page delivery
// queue here; until then they are dropped. Thread-safe to call through.
std::shared_ptr<startup::BroadcastSink> broadcast_sink();
// Connects the broadcasts to `target` (the window's page delivery queue, which must not block
// and must not call GTK off the main loop); an empty one drops them again. Thread-safe.
void set_broadcast_target(startup::BroadcastSink target);

// The application's one window once it exists (prompts are made modal to it), else null. Both
// only on the main loop.
GtkWindow* main_window();
void set_main_window(GtkWindow* window);

}  // namespace shell
