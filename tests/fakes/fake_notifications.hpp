// A notification service of our own on a private session bus: real GDBus code answering the
// freedesktop notification interface (GetCapabilities, Notify, CloseNotification,
// GetServerInformation) and recording every Notify. It advertises "body-markup" or not, and can
// refuse Notify with a D-Bus error, as a service that has been switched off does.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fakes {

class FakeNotifications {
public:
    struct Shown {
        std::string app_name;
        std::string summary;
        std::string body;
    };

    // Starts a private bus (its address becomes this process's DBUS_SESSION_BUS_ADDRESS) and
    // owns the service's name on it. One per process: GIO and libnotify keep the first session
    // bus they meet. Throws when the bus or the name cannot be had.
    static FakeNotifications& instance();

    void set_markup(bool on);
    void set_refuse(bool on);
    std::vector<Shown> shown() const;
    void clear();

    struct Impl;

private:
    FakeNotifications();
    std::shared_ptr<Impl> impl_;
};

}  // namespace fakes
