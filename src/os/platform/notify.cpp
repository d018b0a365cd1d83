/*
 * Shows desktop notifications through libnotify, initialising it on first use under
 * home::kBundleId. The body is escaped when the server reports the "body-markup" capability. One
 * mutex serialises initialisation, the capability query and the show across threads.
 */
#include "platform/notify.hpp"

#include <algorithm>
#include <mutex>

#include <glib.h>
#include <libnotify/notify.h>

#include "home.hpp"

namespace notify {

std::string body_for_server(const std::string& body, bool server_reads_markup) {
    if (!server_reads_markup) return body;
    // g_markup_escape_text returns new memory, which is copied and freed with g_free. For example,
    // "a < b & c" becomes "a &lt; b &amp; c".
    gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
    std::string out = escaped;
    g_free(escaped);
    return out;
}

namespace {

std::mutex g_mu;

bool server_reads_markup() {
    GList* caps = notify_get_server_caps();
    bool markup = false;
    for (GList* c = caps; c != nullptr; c = c->next)
        if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
    // The list and each capability string in it belong to the caller; both are freed here.
    g_list_free_full(caps, g_free);
    return markup;
}

}  // namespace

Status DesktopNotifier::show(const std::string& title, const std::string& body) {
    std::lock_guard lock(g_mu);
    if (!notify_is_initted()) {
        const std::string id(home::kBundleId);
        if (!notify_init(id.c_str())) return error::Error::other("Notifications aren't available.");
    }
    // The capabilities are asked for anew on every show, not cached.
    const std::string text = body_for_server(body, server_reads_markup());
    // An empty body goes to libnotify as null rather than as an empty string.
    NotifyNotification* n = notify_notification_new(title.c_str(), text.empty() ? nullptr : text.c_str(), nullptr);
    GError* err = nullptr;
    const bool ok = notify_notification_show(n, &err);
    g_object_unref(n);
    if (!ok) {
        // A failed show may leave err null, and a fixed message stands in then.
        std::string why = err != nullptr ? err->message : "Notifications aren't available.";
        if (err != nullptr) g_error_free(err);
        return error::Error::other(why);
    }
    return {};
}

}  // namespace notify
