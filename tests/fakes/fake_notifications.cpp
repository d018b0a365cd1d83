/*
 * Runs a minimal org.freedesktop.Notifications service on a private D-Bus bus for tests. The
 * constructor starts the bus, points DBUS_SESSION_BUS_ADDRESS at it and launches a detached thread
 * that connects, registers the object and claims the well-known name. It then blocks on a
 * condition variable until that thread reports ready or a failure message. The method callback
 * reads and updates the shared Impl under its mutex, records each Notify call and answers with
 * rising ids unless refusal is on. Tests switch behaviour and read the record through the single
 * instance.
 */
#include "fakes/fake_notifications.hpp"

#include <condition_variable>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <gio/gio.h>

#include "support/private_bus.hpp"

namespace fakes {

namespace {

// The argument types here must match what on_call unpacks, since GDBus checks incoming calls
// against this interface description.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg direction="out" type="as"/></method>
    <method name="Notify">
      <arg direction="in" type="s"/><arg direction="in" type="u"/><arg direction="in" type="s"/>
      <arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="in" type="as"/>
      <arg direction="in" type="a{sv}"/><arg direction="in" type="i"/>
      <arg direction="out" type="u"/>
    </method>
    <method name="CloseNotification"><arg direction="in" type="u"/></method>
    <method name="GetServerInformation">
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

}  // namespace

// State shared between test threads and the service thread; every field except thread is accessed
// under mu, and cv signals the change of ready or failure.
struct FakeNotifications::Impl {
    mutable std::mutex mu;
    std::condition_variable cv;
    bool markup = false;
    bool refuse = false;
    std::vector<Shown> shown;
    // Starts at 1 and rises on every Notify, refused or not, so an id is never 0.
    guint32 next_id = 1;
    bool ready = false;
    std::string failure;

    std::thread thread;
};

namespace {

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer data) {
    // data is the Impl pointer passed when the object was registered.
    auto* impl = static_cast<FakeNotifications::Impl*>(data);
    const std::string m = method;
    if (m == "GetCapabilities") {
        GVariantBuilder caps;
        g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
        // Always advertises "body", and "body-markup" only while markup is on.
        g_variant_builder_add(&caps, "s", "body");
        {
            std::lock_guard lock(impl->mu);
            if (impl->markup) g_variant_builder_add(&caps, "s", "body-markup");
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
    } else if (m == "Notify") {
        const gchar* app = nullptr;
        guint32 replaces = 0;
        const gchar* icon = nullptr;
        const gchar* summary = nullptr;
        const gchar* body = nullptr;
        // The & forms borrow strings from params, valid only during this call; the actions, hints
        // and timeout are skipped by passing null, and only app, summary and body are kept.
        g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr,
                      nullptr);
        guint32 id = 0;
        bool refuse = false;
        {
            std::lock_guard lock(impl->mu);
            // Recorded even when refused, so a test can see the attempts the service turned down.
            impl->shown.push_back({app, summary, body});
            refuse = impl->refuse;
            id = impl->next_id++;
        }
        if (refuse) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                       "Notifications are switched off");
        } else {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
        }
    } else if (m == "CloseNotification") {
        // Accepted with an empty reply; no NotificationClosed signal is emitted.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (m == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "quillet-tests", "1", "1.2"));
    } else {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
}

// The service's own thread: its connection, object and name live in its own main context.
void serve(FakeNotifications::Impl* impl, std::string address) {
    // The context is made thread-default before connecting, so the connection's dispatch runs on
    // this thread's loop rather than the global default one.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    auto fail = [&](const std::string& why) {
        std::lock_guard lock(impl->mu);
        impl->failure = why;
        impl->cv.notify_all();
    };
    GError* err = nullptr;
    // MESSAGE_BUS_CONNECTION performs the bus handshake, which gives the connection a unique name
    // so that it can own well-known names.
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (conn == nullptr) {
        fail(err != nullptr ? err->message : "no connection");
        return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // Static because GDBus keeps the vtable pointer for as long as the object stays registered.
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, impl,
                                      nullptr, nullptr);
    // With do-not-queue, RequestName fails at once instead of waiting in line; a reply of 1 means
    // this connection became the primary owner.
    GVariant* reply = g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    guint32 answer = 0;
    if (reply != nullptr) {
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
    }
    // Any other answer, or a failed call that left answer at 0, counts as a failure.
    if (answer != 1) {
        fail(err != nullptr ? err->message : "the name is taken");
        return;
    }
    {
        std::lock_guard lock(impl->mu);
        // ready is set only after the object and the name are both in place, so once the
        // constructor returns, calls can be served.
        impl->ready = true;
        impl->cv.notify_all();
    }
    // Serves for the life of the process.
    for (;;) g_main_context_iteration(context, TRUE);
}

}  // namespace

// The address is set before the thread starts, so code under test finds the private bus. The
// thread gets a raw Impl pointer, which impl_ keeps alive.
FakeNotifications::FakeNotifications() : impl_(std::make_shared<Impl>()) {
    const std::string address = testing_support::start_private_bus();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    impl_->thread = std::thread(serve, impl_.get(), address);
    impl_->thread.detach();
    std::unique_lock lock(impl_->mu);
    // Waits for either outcome; a failure message throws, and by then the detached thread has
    // returned.
    impl_->cv.wait(lock, [&] { return impl_->ready || !impl_->failure.empty(); });
    if (!impl_->ready) throw std::runtime_error("fake notification service: " + impl_->failure);
}

FakeNotifications& FakeNotifications::instance() {
    // Never destroyed: its thread serves until the process ends.
    static auto* one = new FakeNotifications();
    return *one;
}

// Takes effect from the next GetCapabilities answer.
void FakeNotifications::set_markup(bool on) {
    std::lock_guard lock(impl_->mu);
    impl_->markup = on;
}

// Applies to Notify calls from now on; each refused call is still recorded.
void FakeNotifications::set_refuse(bool on) {
    std::lock_guard lock(impl_->mu);
    impl_->refuse = on;
}

std::vector<FakeNotifications::Shown> FakeNotifications::shown() const {
    std::lock_guard lock(impl_->mu);
    return impl_->shown;
}

// Empties the record but leaves next_id as it is, so ids keep rising across tests.
void FakeNotifications::clear() {
    std::lock_guard lock(impl_->mu);
    impl_->shown.clear();
}

}  // namespace fakes
