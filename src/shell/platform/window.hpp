// The application's one window: a GTK window holding the web view that shows the embedded
// interface from quillet://app/, the channel between its page and the program, the theme, the
// file dialogs and, for tests only, WebKit automation. Everything here runs on the main loop
// unless a function says otherwise.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/page_channel.hpp"
#include "version.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;

namespace window {

// The product's version, answered by the shell's version query.
inline constexpr std::string_view kVersion = version::kVersion;
inline constexpr std::string_view kTitle = "Quillet";
inline constexpr int kWidth = 1100;
inline constexpr int kHeight = 760;
inline constexpr int kMinWidth = 640;
inline constexpr int kMinHeight = 480;

// One file of the interface as the scheme handler answers it: the body decoded, its media type,
// and the content security policy for HTML pages.
struct Resource {
    std::string body;
    std::string media_type;
    std::optional<std::string> policy;
};

// The scheme handler's answer for a request to quillet://app/: none for a request of another
// host, else what `serve` gives for the path (none: not found).
struct Request {
    std::string host;
    std::string path;
};

struct Options {
    // The interface's files by request path (as sent, escapes included); none: not found.
    std::function<std::optional<Resource>(std::string_view path)> serve;
    // The command layer; see `page_channel::Handlers::command`.
    std::function<void(std::string_view cmd, std::string_view args, page_channel::ChannelLookup lookup,
                       page_channel::ReplyFn reply)>
        command;
    // WebKit automation for a WebDriver session (the "--automation" switch).
    bool automation = false;
    // Where WebKit keeps the page's storage and caches; made 0700.
    std::string data_dir;
    // The PNG icons, smallest first; those that cannot be read are skipped.
    std::vector<std::string> icon_paths;
    // The user closed the window (or the page asked to close): the exit should begin. Without
    // it, closing does nothing.
    std::function<void()> close_requested;
    // Development runs (Debug builds only): a loopback server the page is loaded from instead.
    std::string dev_origin;
};

class Window;

// Creates and shows the window on `app`. The page starts loading at once.
Window* create(GtkApplication* app, Options options);
void present(Window* w);
GtkWindow* gtk_window(Window* w);

// A broadcast for the page. Any thread.
void broadcast(Window* w, std::string_view name, std::string payload_json);

// Asks the page to close (its beforeunload handlers run), waiting at most `page_limit`; then
// destroys the window (the page's pagehide and unload handlers run) and gives WebKit's web
// processes up to `webkit_limit` to end, so what the page stored reaches the network process and
// the disk; then calls `done`. A second call while closing does nothing.
void close(Window* w, std::chrono::milliseconds page_limit, std::chrono::milliseconds webkit_limit,
           std::function<void()> done);
// Whether `close` has begun.
bool closing(const Window* w);

// One process's name, state letter and parent, from its open /proc/<pid>/stat. None when it
// cannot be read (the process ended after the file was opened: the read then fails with "No
// such process") or does not parse. Never throws.
struct ProcStat {
    std::string comm;
    char state = 0;
    long ppid = 0;
};
std::optional<ProcStat> read_proc_stat(int fd);

// The request's host and path from a quillet: address; none for anything else. Pure.
std::optional<Request> app_request(std::string_view uri);

// The page's theme: "light" or "dark", or none to follow the desktop. Pure parse of the shell
// call's arguments {"theme": "light" | "dark" | null}; fails on anything else.
Result<std::optional<bool>> parse_theme(std::string_view args);

}  // namespace window
