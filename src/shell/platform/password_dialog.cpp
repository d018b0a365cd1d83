#include "platform/password_dialog.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>

#include <gtk/gtk.h>

namespace password {

namespace {

// One dialog's request, shared by the asking thread and the main loop.
struct Request {
    std::string reason;
    bool retry = false;
    DialogPrompt::Parent parent = nullptr;
    std::promise<std::optional<Secret>> answer;
    bool answered = false;
    GtkWidget* dialog = nullptr;
    GtkWidget* entry = nullptr;
};

std::atomic<bool> g_quitting{false};
// The open dialogs' requests; touched only on the main loop.
std::set<std::shared_ptr<Request>>& open_requests() {
    static auto* requests = new std::set<std::shared_ptr<Request>>();
    return *requests;
}

void answer(Request& r, std::optional<Secret> secret) {
    if (r.answered) return;
    r.answered = true;
    r.answer.set_value(std::move(secret));
}

std::shared_ptr<Request> find(Request* raw) {
    for (const auto& r : open_requests())
        if (r.get() == raw) return r;
    return nullptr;
}

void on_response(GtkDialog*, gint response, gpointer data) {
    auto r = find(static_cast<Request*>(data));
    if (!r) return;
    std::optional<Secret> secret;
    if (response == GTK_RESPONSE_OK && r->entry != nullptr) {
        secret.emplace(gtk_entry_get_text(GTK_ENTRY(r->entry)));
    }
    if (r->entry != nullptr) gtk_entry_set_text(GTK_ENTRY(r->entry), "");
    answer(*r, std::move(secret));
    gtk_widget_destroy(r->dialog);
}

// Closing the dialog any other way (its window's end, the exit) answers cancelled.
void on_destroy(GtkWidget*, gpointer data) {
    auto r = find(static_cast<Request*>(data));
    if (!r) return;
    answer(*r, std::nullopt);
    r->dialog = nullptr;
    r->entry = nullptr;
    open_requests().erase(r);
}

// The application's dark palette, for a GTK theme that has no dark form of its own or is pinned
// to its light one (GTK_THEME): the page follows the dark preference while such a theme would
// draw the dialog light beside it. Scoped to this dialog by its name.
constexpr const char* kDarkCss = R"css(
#quillet-password.quillet-dark,
#quillet-password.quillet-dark box,
#quillet-password.quillet-dark .dialog-action-area { background-color: #222120; background-image: none; color: #f2f0ed; }
#quillet-password.quillet-dark label { color: #f2f0ed; }
#quillet-password.quillet-dark label.quillet-password-hint { color: #d6d2cc; }
#quillet-password.quillet-dark entry { background-color: #161514; background-image: none; color: #f2f0ed;
  caret-color: #f2f0ed; border: 1px solid #423e3a; box-shadow: none; }
#quillet-password.quillet-dark entry:focus { border-color: #6fc39a; }
#quillet-password.quillet-dark button { background-color: #2a2826; background-image: none; color: #f2f0ed;
  border: 1px solid #423e3a; box-shadow: none; text-shadow: none; -gtk-icon-shadow: none; }
#quillet-password.quillet-dark button:hover { background-color: #33302d; }
#quillet-password.quillet-dark button:focus { border-color: #6fc39a; }
#quillet-password.quillet-dark button label { color: #f2f0ed; }
)css";

// The dark palette, installed once for the screen (main loop only).
void install_dark_css() {
    static bool installed = false;
    GdkScreen* screen = gdk_screen_get_default();
    if (installed || screen == nullptr) return;
    installed = true;
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kDarkCss, -1, nullptr);
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

// The window's theme choice, which it keeps in the toolkit's dark preference (light when the
// page follows a light system).
bool prefers_dark() {
    GtkSettings* settings = gtk_settings_get_default();
    gboolean dark = FALSE;
    if (settings != nullptr) g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark != FALSE;
}

void follow_theme(GtkWidget* dialog) {
    GtkStyleContext* style = gtk_widget_get_style_context(dialog);
    if (prefers_dark())
        gtk_style_context_add_class(style, "quillet-dark");
    else
        gtk_style_context_remove_class(style, "quillet-dark");
}

// The theme changed while the dialog is open.
void on_theme_changed(GObject*, GParamSpec*, gpointer dialog) { follow_theme(GTK_WIDGET(dialog)); }

gboolean show(gpointer data) {
    auto r = *static_cast<std::shared_ptr<Request>*>(data);
    if (g_quitting.load()) {
        answer(*r, std::nullopt);
        return G_SOURCE_REMOVE;
    }
    GtkWindow* parent = r->parent != nullptr ? r->parent() : nullptr;
    GtkWidget* dialog = gtk_dialog_new_with_buttons(
        "Quillet", parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), "_Cancel",
        GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_OK, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
    if (parent == nullptr) gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_widget_set_name(dialog, "quillet-password");
    install_dark_css();
    follow_theme(dialog);
    // Disconnected with the dialog.
    if (GtkSettings* settings = gtk_settings_get_default())
        g_signal_connect_object(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_theme_changed), dialog,
                                static_cast<GConnectFlags>(0));
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(area), 12);
    gtk_box_set_spacing(GTK_BOX(area), 8);
    // Plain labels: the reason is never read as markup.
    GtkWidget* text = gtk_label_new(("Quillet is trying to " + r->reason + ".").c_str());
    gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
    gtk_label_set_xalign(GTK_LABEL(text), 0);
    gtk_container_add(GTK_CONTAINER(area), text);
    if (r->retry) {
        GtkWidget* again = gtk_label_new("That password wasn't right. Try again.");
        gtk_label_set_xalign(GTK_LABEL(again), 0);
        gtk_container_add(GTK_CONTAINER(area), again);
    }
    // Which password: the one PAM checks, the user's own login password.
    GtkWidget* hint = gtk_label_new("Enter the password you use to log in to this computer.");
    gtk_label_set_line_wrap(GTK_LABEL(hint), TRUE);
    gtk_label_set_xalign(GTK_LABEL(hint), 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(hint), "quillet-password-hint");
    gtk_container_add(GTK_CONTAINER(area), hint);
    // The field's own label, which also names it to assistive technology.
    std::string user;
    for (char c : current_user()) user += c == '_' ? std::string("__") : std::string(1, c);  // not a mnemonic
    GtkWidget* label = gtk_label_new_with_mnemonic(user.empty() ? "_Password:" : ("_Password for " + user + ":").c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_label_set_mnemonic_widget(GTK_LABEL(label), entry);
    gtk_container_add(GTK_CONTAINER(area), label);
    gtk_container_add(GTK_CONTAINER(area), entry);
    r->dialog = dialog;
    r->entry = entry;
    open_requests().insert(r);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), r.get());
    g_signal_connect(dialog, "destroy", G_CALLBACK(on_destroy), r.get());
    gtk_widget_show_all(dialog);
    gtk_widget_grab_focus(entry);
    gtk_window_present(GTK_WINDOW(dialog));
    return G_SOURCE_REMOVE;
}

}  // namespace

std::optional<Secret> DialogPrompt::ask(const std::string& reason, bool retry) {
    if (g_quitting.load()) return std::nullopt;
    auto r = std::make_shared<Request>();
    r->reason = reason;
    r->retry = retry;
    r->parent = parent_;
    auto reply = r->answer.get_future();
    // Always through the loop, never run here, even when nobody holds the loop right now.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, show, new std::shared_ptr<Request>(r),
                          [](gpointer p) { delete static_cast<std::shared_ptr<Request>*>(p); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
    // The loop may end before it shows the dialog: the exit's flag ends the wait then.
    while (reply.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (g_quitting.load()) return std::nullopt;
    }
    return reply.get();
}

bool DialogPrompt::available() { return gdk_display_get_default() != nullptr; }

void cancel_dialogs() {
    g_quitting.store(true);
    // Destroying answers each one (see on_destroy).
    auto requests = open_requests();
    for (const auto& r : requests)
        if (r->dialog != nullptr) gtk_widget_destroy(r->dialog);
}

}  // namespace password
