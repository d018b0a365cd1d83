#include "platform/window.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <sstream>
#include <utility>

#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "home.hpp"
#include "jsonutil.hpp"
#include "logging.hpp"
#include "platform/descriptor.hpp"

namespace window {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> wlog() { return logging::get("vantel_lib::window"); }

constexpr const char* kScheme = "quillet";
constexpr const char* kStartPage = "quillet://app/index.html";
// The web and network processes' memory limit, which only sets when they give back caches.
constexpr guint kMemoryLimitMb = 300;

std::string json_string(std::string_view text) { return jsonutil::dump(nlohmann::json(std::string(text))); }

std::int64_t epoch_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Lives until the process ends: GLib callbacks and other threads' wake-ups may still refer to it
// after the window itself is gone.
class Window {
public:
    Options options;
    GtkApplication* app = nullptr;
    GtkWidget* win = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    WebKitWebsiteDataManager* data = nullptr;
    std::shared_ptr<page_channel::DeliveryQueue> queue;
    std::unique_ptr<page_channel::Link> link;

    bool reloaded_after_crash = false;
    bool first_load_logged = false;
    bool first_commit_logged = false;
    bool load_failed = false;  // the load under way failed

    // Theme: what the page chose, what the portal says, what GTK had at start.
    std::optional<bool> theme_dark;
    std::optional<bool> portal_dark;
    bool start_dark = false;
    GDBusProxy* portal = nullptr;

    // Closing. Deliveries still on their way when the close begins are cancelled with this.
    bool closing = false;
    GCancellable* deliveries = nullptr;
    bool torn_down = false;
    guint close_timer = 0;
    std::chrono::steady_clock::time_point webkit_deadline;
    std::function<void()> done;
};

std::optional<ProcStat> read_proc_stat(int fd) {
    // The kernel writes the whole line in one read; the name is at most 16 bytes and the numbers
    // after it fit well within this.
    char buffer[4096];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    const std::string_view stat(buffer, static_cast<std::size_t>(n));
    // The name may itself hold spaces and parentheses: it runs to the last ')'.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open || close + 2 >= stat.size()) {
        return std::nullopt;
    }
    ProcStat out;
    out.comm = std::string(stat.substr(open + 1, close - open - 1));
    std::istringstream rest{std::string(stat.substr(close + 2))};
    if (!(rest >> out.state >> out.ppid)) return std::nullopt;
    return out;
}

namespace {

// ---- Delivery to the page ----

gboolean drain(gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (w->closing) {
        // The page is being closed: whatever it is sent now meets a document on its way out
        // (WebKit answers "Unsupported result type"), and nobody is left to read it.
        if (const auto dropped = w->queue->discard(); dropped > 0) {
            wlog()->debug("{} messages for the closing page dropped", dropped);
        }
        return G_SOURCE_REMOVE;
    }
    auto batch = w->queue->take_batch();
    if (!batch || w->view == nullptr) return G_SOURCE_REMOVE;
    if (!g_utf8_validate(batch->data(), static_cast<gssize>(batch->size()), nullptr)) {
        gchar* valid = g_utf8_make_valid(batch->data(), static_cast<gssize>(batch->size()));
        *batch = valid;
        g_free(valid);
    }
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "batch", "s", batch->c_str());
    GVariant* args = g_variant_dict_end(&dict);
    const std::string_view body = page_channel::kDeliverCall;
    // The callback holds its own reference to the cancellable: the close may begin before it runs.
    webkit_web_view_call_async_javascript_function(
        w->view, body.data(), static_cast<gssize>(body.size()), args, nullptr, nullptr, w->deliveries,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* deliveries = static_cast<GCancellable*>(data);
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (error != nullptr) {
                // A batch that was on its way when the close began meets a document on its way
                // out; like the batches dropped above, nobody is left to read it.
                if (g_cancellable_is_cancelled(deliveries)) {
                    wlog()->debug("delivery to the closing page ended: {}", error->message);
                } else {
                    wlog()->warn("delivery to the page failed: {}", error->message);
                }
                g_error_free(error);
            }
            if (value != nullptr) g_object_unref(value);
            g_object_unref(deliveries);
        },
        g_object_ref(w->deliveries));
    return G_SOURCE_REMOVE;
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // Taken while the window closes too: the page's last changes, sent from its beforeunload
    // handler as the shell asks it to close, still reach the commands.
    if (w->view == nullptr) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) {
        wlog()->warn("a message from the page that is not text dropped");
        return;
    }
    gchar* text = jsc_value_to_string(value);
    const gchar* uri = webkit_web_view_get_uri(w->view);
    w->link->receive(uri != nullptr ? uri : "", text != nullptr ? text : "");
    g_free(text);
}

// ---- The scheme handler ----

void finish_not_found(WebKitURISchemeRequest* request, const char* what) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", what);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* w = static_cast<Window*>(data);
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    auto req = app_request(uri != nullptr ? uri : "");
    if (!req || req->host != "app") {
        wlog()->warn("request for {} refused", uri != nullptr ? uri : "");
        finish_not_found(request, "not found");
        return;
    }
    std::optional<Resource> res;
    if (w->options.serve) res = w->options.serve(req->path);
    if (!res) {
        wlog()->warn("no interface file for {}", req->path);
        finish_not_found(request, "not found");
        return;
    }
    GBytes* bytes = g_bytes_new(res->body.data(), res->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(res->body.size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, res->media_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", res->media_type.c_str());
    if (res->policy) soup_message_headers_append(headers, "Content-Security-Policy", res->policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// ---- Navigation and the web process ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* w = static_cast<Window*>(data);
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri != nullptr && page_channel::is_app_document(uri, w->options.dev_origin)) {
            webkit_policy_decision_use(decision);
        } else {
            wlog()->info("navigation to {} refused", uri != nullptr ? uri : "");
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        wlog()->info("new window refused");
        webkit_policy_decision_ignore(decision);
        return TRUE;
    default:
        return FALSE;
    }
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        w->load_failed = false;
    } else if (event == WEBKIT_LOAD_COMMITTED) {
        // A new document: what was on its way to the old one is dropped, its channels with it.
        w->queue->new_page();
        if (!w->first_commit_logged) {
            w->first_commit_logged = true;
            wlog()->info("first page committed at {} ms since the epoch", epoch_ms());
        }
    } else if (event == WEBKIT_LOAD_FINISHED && !w->load_failed) {
        // The application's document has its receiver from its start: what waited may go now.
        const gchar* uri = webkit_web_view_get_uri(w->view);
        if (uri != nullptr && page_channel::is_app_document(uri, w->options.dev_origin)) {
            w->queue->mark_ready(w->queue->page());
        }
        if (!w->first_load_logged) {
            w->first_load_logged = true;
            wlog()->info("first page load finished at {} ms since the epoch", epoch_ms());
        }
    }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    static_cast<Window*>(data)->load_failed = true;
    wlog()->warn("loading {} failed: {}", uri != nullptr ? uri : "", error != nullptr ? error->message : "");
    return FALSE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<Window*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED             ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                       : "was terminated";
    if (w->closing) return;
    if (w->reloaded_after_crash) {
        wlog()->error("the page's web process {} again; not reloading", why);
        return;
    }
    w->reloaded_after_crash = true;
    wlog()->warn("the page's web process {}; reloading the page", why);
    webkit_web_view_reload(view);
}

// ---- Automation ----

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Window*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(kTitle).c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(std::string(kVersion).c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
    wlog()->info("automation session started");
}

// ---- Theme ----

void apply_theme(Window* w) {
    const bool dark = w->theme_dark.value_or(w->portal_dark.value_or(w->start_dark));
    GtkSettings* settings = gtk_settings_get_default();
    if (settings != nullptr) g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

// The portal's "color-scheme": 1 prefers dark, 2 prefers light, 0 (or anything else) no preference.
void take_color_scheme(Window* w, GVariant* value) {
    while (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    if (value == nullptr) return;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        const guint32 scheme = g_variant_get_uint32(value);
        w->portal_dark = scheme == 1 ? std::optional<bool>(true)
                         : scheme == 2 ? std::optional<bool>(false)
                                       : std::nullopt;
        apply_theme(w);
    }
    g_variant_unref(value);
}

void on_portal_signal(GDBusProxy*, gchar*, gchar* signal, GVariant* params, gpointer data) {
    if (g_strcmp0(signal, "SettingChanged") != 0 || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    g_variant_get(params, "(&s&sv)", &ns, &key, &value);
    if (g_strcmp0(ns, "org.freedesktop.appearance") == 0 && g_strcmp0(key, "color-scheme") == 0) {
        take_color_scheme(static_cast<Window*>(data), value);
    } else if (value != nullptr) {
        g_variant_unref(value);
    }
}

void on_portal_read(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, &error);
    if (reply == nullptr) {
        wlog()->debug("no settings portal: {}", error != nullptr ? error->message : "");
        if (error != nullptr) g_error_free(error);
        return;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    take_color_scheme(static_cast<Window*>(data), value);
}

void on_portal_proxy(GObject*, GAsyncResult* result, gpointer data) {
    auto* w = static_cast<Window*>(data);
    GError* error = nullptr;
    w->portal = g_dbus_proxy_new_for_bus_finish(result, &error);
    if (w->portal == nullptr) {
        if (error != nullptr) g_error_free(error);
        return;
    }
    g_signal_connect(w->portal, "g-signal", G_CALLBACK(on_portal_signal), w);
    g_dbus_proxy_call(w->portal, "ReadOne", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, on_portal_read, w);
}

// ---- Dialogs ----

struct DialogCall {
    page_channel::ReplyFn reply;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
    std::string answer = "null";
    if (response == GTK_RESPONSE_ACCEPT) {
        gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        if (path != nullptr) {
            answer = json_string(path);
            g_free(path);
        }
    }
    g_object_unref(dialog);
    call->reply(true, answer);
}

// Options: {"title": text, "filter": {"name": text, "extensions": [text…]}, "suggestedName": text};
// every member may be left out.
void file_dialog(Window* w, GtkFileChooserAction action, std::string_view args, page_channel::ReplyFn reply) {
    auto parsed = jsonutil::parse_strict(args);
    if (!parsed || !parsed->is_object()) {
        reply(false, json_string("the dialog's options are not an object"));
        return;
    }
    const nlohmann::json& o = *parsed;
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = o.find(key);
        if (it == o.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const char* fallback_title = action == GTK_FILE_CHOOSER_ACTION_SAVE            ? "Save"
                                 : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "Choose a folder"
                                                                                   : "Open";
    const std::string title = text("title").value_or(fallback_title);
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), w->win != nullptr ? GTK_WINDOW(w->win) : nullptr, action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    if (auto it = o.find("filter"); action != GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER && it != o.end() && it->is_object()) {
        GtkFileFilter* filter = gtk_file_filter_new();
        const std::string name = it->value("name", std::string());
        if (!name.empty()) gtk_file_filter_set_name(filter, name.c_str());
        if (auto ext = it->find("extensions"); ext != it->end() && ext->is_array()) {
            for (const auto& e : *ext) {
                if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
            }
        }
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // takes the filter
    }
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
        if (auto name = text("suggestedName")) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name->c_str());
    }
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), new DialogCall{std::move(reply)});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void shell_call(Window* w, std::string_view name, std::string_view args, page_channel::ReplyFn reply) {
    if (name == "version") {
        reply(true, json_string(kVersion));
    } else if (name == "setTheme") {
        auto theme = parse_theme(args);
        if (!theme) {
            reply(false, json_string(theme.error().display()));
            return;
        }
        w->theme_dark = *theme;
        apply_theme(w);
        reply(true, "null");
    } else if (name == "openFile") {
        file_dialog(w, GTK_FILE_CHOOSER_ACTION_OPEN, args, std::move(reply));
    } else if (name == "openFolder") {
        file_dialog(w, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, args, std::move(reply));
    } else if (name == "saveFile") {
        file_dialog(w, GTK_FILE_CHOOSER_ACTION_SAVE, args, std::move(reply));
    } else {
        reply(false, json_string(page_channel::kNotAllowed));
    }
}

// ---- Closing ----

// WebKit's helper processes that are still children of this one (model servers are not
// counted), the network process only when `network` asks for it. A zombie is gone. Processes
// that end while the list is read are skipped.
int webkit_children(bool network) {
    const pid_t self = ::getpid();
    int count = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const descriptor::Owned fd(::open((it->path() / "stat").c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.open()) continue;
        const auto stat = read_proc_stat(fd.get());
        if (!stat || stat->ppid != self || stat->state == 'Z') continue;
        if (stat->comm.starts_with("WebKitNetwork")) {
            if (network) ++count;
            continue;
        }
        if (!network && (stat->comm.starts_with("WebKit") || stat->comm == "bwrap" || stat->comm == "xdg-dbus-proxy")) {
            ++count;
        }
    }
    return count;
}

void finish(Window* w) {
    auto done = std::move(w->done);
    w->done = nullptr;
    if (done) done();
}

// Lets go of the web context and its data manager. The network process then closes the page's
// storage, writing out what is still pending, and ends.
void release_context(Window* w) {
    if (w->context != nullptr) g_object_unref(w->context);
    if (w->data != nullptr) g_object_unref(w->data);
    w->context = nullptr;
    w->data = nullptr;
}

gboolean poll_webkit(gpointer data) {
    auto* w = static_cast<Window*>(data);
    const bool late = std::chrono::steady_clock::now() >= w->webkit_deadline;
    if (w->context != nullptr) {
        // First the web processes: the closed page's unload handlers write to its storage
        // through the network process, so the context stays until they have run.
        const int left = webkit_children(false);
        if (left > 0 && !late) return G_SOURCE_CONTINUE;
        if (left > 0) wlog()->warn("{} WebKit processes still running at exit", left);
        release_context(w);
        if (late) {
            finish(w);
            return G_SOURCE_REMOVE;
        }
    }
    // Then the network process, which has the storage to write out.
    const int left = webkit_children(true);
    if (left > 0 && !late) return G_SOURCE_CONTINUE;
    if (left > 0) wlog()->warn("WebKit's network process still running at exit");
    finish(w);
    return G_SOURCE_REMOVE;
}

void tear_down(Window* w) {
    if (w->torn_down) return;
    w->torn_down = true;
    if (w->close_timer != 0) {
        g_source_remove(w->close_timer);
        w->close_timer = 0;
    }
    GtkWidget* win = w->win;
    // Destroying the view closes the page, which runs its pagehide and unload handlers in the
    // web process; their storage writes reach the network process while we wait below. (Ending
    // the web process here, or letting go of the context before it ends, would lose them.)
    w->view = nullptr;
    w->win = nullptr;
    if (win != nullptr) gtk_widget_destroy(win);
    g_timeout_add(20, poll_webkit, w);
}

void on_view_close(WebKitWebView*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!w->closing) {
        // Only the shell asks the page to close; a close from elsewhere takes the same road.
        gtk_window_close(GTK_WINDOW(w->win));
        return;
    }
    tear_down(w);
}

// Closing the window is the exit's business: it asks the page first.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!w->closing && w->options.close_requested) w->options.close_requested();
    return TRUE;
}

gboolean on_close_timeout(gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->close_timer = 0;
    wlog()->warn("the page did not close in time");
    tear_down(w);
    return G_SOURCE_REMOVE;
}

}  // namespace

// ---- Public ----

std::optional<Request> app_request(std::string_view uri) {
    constexpr std::string_view prefix = "quillet://";
    if (!uri.starts_with(prefix)) return std::nullopt;
    std::string_view rest = uri.substr(prefix.size());
    const auto slash = rest.find('/');
    Request r;
    r.host = std::string(rest.substr(0, slash));
    std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    path = path.substr(0, path.find_first_of("?#"));
    r.path = std::string(path);
    return r;
}

Result<std::optional<bool>> parse_theme(std::string_view args) {
    auto parsed = jsonutil::parse_strict(args);
    if (!parsed || !parsed->is_object() || !parsed->contains("theme")) {
        return error::Error::other("setTheme needs {\"theme\": \"light\", \"dark\" or null}");
    }
    const nlohmann::json& t = (*parsed)["theme"];
    if (t.is_null()) return std::optional<bool>();
    if (t == "dark") return std::optional<bool>(true);
    if (t == "light") return std::optional<bool>(false);
    return error::Error::other("unknown theme: " + t.dump());
}

Window* create(GtkApplication* app, Options options) {
    auto* w = new Window();
    w->options = std::move(options);
    w->app = app;
    w->deliveries = g_cancellable_new();
    w->queue = std::make_shared<page_channel::DeliveryQueue>([w] { g_idle_add(drain, w); });
    page_channel::Handlers handlers;
    handlers.command = w->options.command;
    handlers.shell = [w](std::string_view name, std::string_view args, page_channel::ReplyFn reply) {
        shell_call(w, name, args, std::move(reply));
    };
    w->link = std::make_unique<page_channel::Link>(w->queue, std::move(handlers), w->options.dev_origin);

    // Storage and caches of the page, private to the user.
    const fs::path data_dir = w->options.data_dir;
    (void)home::create_private_dirs(data_dir / "cache");
    ::chmod(data_dir.c_str(), 0700);
    w->data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                              (data_dir / "cache").c_str(), nullptr);
    // The page is a few hundred kilobytes of script and style sheets with small lists of text: the
    // web and network processes are asked to give back caches well before WebKit's defaults
    // would (which scale with the machine's memory), and are never ended for their size.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, kMemoryLimitMb);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.33);
    webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.5);
    webkit_memory_pressure_settings_set_kill_threshold(pressure, 0.0);
    webkit_memory_pressure_settings_set_poll_interval(pressure, 5.0);
    webkit_website_data_manager_set_memory_pressure_settings(pressure);
    w->context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", w->data,
                                                 "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    webkit_web_context_set_cache_model(w->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_set_spell_checking_enabled(w->context, FALSE);
    webkit_web_context_set_sandbox_enabled(w->context, TRUE);
    webkit_web_context_register_uri_scheme(w->context, kScheme, on_app_scheme, w, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(w->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    if (w->options.automation) {
        webkit_web_context_set_automation_allowed(w->context, TRUE);
        g_signal_connect(w->context, "automation-started", G_CALLBACK(on_automation_started), w);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string script(page_channel::user_script());
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    const std::string handler(page_channel::kHandlerName);
    g_signal_connect(content, ("script-message-received::" + handler).c_str(), G_CALLBACK(on_script_message), w);
    webkit_user_content_manager_register_script_message_handler(content, handler.c_str());

    WebKitSettings* settings = webkit_settings_new();
#ifdef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
    // What the page never uses costs memory and start-up in the web process: 3D, and compositing
    // through the GL libraries (on a machine without a GPU they render in software: about 110 MB
    // more in the web process and 1.2 s more before the first paint, for a page of flat panels
    // that draws as well without), audio and video, back and forward pages kept alive, and the
    // storage kinds it does not use.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
    webkit_settings_set_enable_media(settings, FALSE);
    webkit_settings_set_enable_mediasource(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);
    webkit_settings_set_enable_encrypted_media(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_webrtc(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_html5_database(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", w->context, "user-content-manager",
                                           content, "settings", settings, "is-controlled-by-automation",
                                           w->options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
    g_signal_connect(w->view, "load-failed", G_CALLBACK(on_load_failed), w);
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
    g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), w);

    // Theme: the desktop's until the page picks one.
    GtkSettings* gtk_settings = gtk_settings_get_default();
    gboolean start_dark = FALSE;
    if (gtk_settings != nullptr) g_object_get(gtk_settings, "gtk-application-prefer-dark-theme", &start_dark, nullptr);
    w->start_dark = start_dark != FALSE;
    g_dbus_proxy_new_for_bus(G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, nullptr,
                             "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                             "org.freedesktop.portal.Settings", nullptr, on_portal_proxy, w);

    w->win = gtk_application_window_new(app);
    GtkWindow* gw = GTK_WINDOW(w->win);
    gtk_window_set_title(gw, std::string(kTitle).c_str());
    gtk_window_set_default_size(gw, kWidth, kHeight);
    gtk_window_set_resizable(gw, TRUE);
    gtk_window_set_decorated(gw, TRUE);
    GdkGeometry hints{};
    hints.min_width = kMinWidth;
    hints.min_height = kMinHeight;
    gtk_window_set_geometry_hints(gw, nullptr, &hints, GDK_HINT_MIN_SIZE);
    GList* icons = nullptr;
    for (const auto& path : w->options.icon_paths) {
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
        if (pixbuf != nullptr) icons = g_list_append(icons, pixbuf);
    }
    if (icons != nullptr) {
        gtk_window_set_icon_list(gw, icons);
        g_list_free_full(icons, g_object_unref);
    }
    g_signal_connect(w->win, "delete-event", G_CALLBACK(on_delete_event), w);
    gtk_container_add(GTK_CONTAINER(w->win), GTK_WIDGET(w->view));
    gtk_widget_show_all(w->win);
    webkit_web_view_load_uri(w->view, w->options.dev_origin.empty() ? kStartPage
                                                                    : (w->options.dev_origin + "/").c_str());
    return w;
}

void present(Window* w) {
    if (w != nullptr && w->win != nullptr) gtk_window_present(GTK_WINDOW(w->win));
}

GtkWindow* gtk_window(Window* w) { return w != nullptr && w->win != nullptr ? GTK_WINDOW(w->win) : nullptr; }

void broadcast(Window* w, std::string_view name, std::string payload_json) {
    if (w != nullptr) w->link->broadcast(name, payload_json);
}

void close(Window* w, std::chrono::milliseconds page_limit, std::chrono::milliseconds webkit_limit,
           std::function<void()> done) {
    if (w->closing) return;
    w->closing = true;
    g_cancellable_cancel(w->deliveries);
    w->done = std::move(done);
    w->webkit_deadline = std::chrono::steady_clock::now() + page_limit + webkit_limit;
    if (w->view == nullptr) {
        tear_down(w);
        return;
    }
    w->close_timer = g_timeout_add(static_cast<guint>(page_limit.count()), on_close_timeout, w);
    webkit_web_view_try_close(w->view);
}

bool closing(const Window* w) { return w != nullptr && w->closing; }

}  // namespace window
