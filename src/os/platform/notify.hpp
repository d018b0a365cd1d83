// Desktop notifications: the freedesktop notification service on the session bus, through
// libnotify. Behind `notify::Notifier` so tests can record what would be shown.
#pragma once

#include <string>

#include "error.hpp"

namespace notify {

class Notifier {
public:
    virtual ~Notifier() = default;
    // Shows one notification. `body` is plain text; a server that reads markup in bodies gets
    // it escaped. Fails with `Other` carrying the service's message. Blocks on the bus.
    virtual Status show(const std::string& title, const std::string& body) = 0;
};

// The session's notification service under the application's name. Thread-safe.
class DesktopNotifier final : public Notifier {
public:
    Status show(const std::string& title, const std::string& body) override;
};

// The body as a server with or without the "body-markup" capability must receive it. Pure.
std::string body_for_server(const std::string& body, bool server_reads_markup);

}  // namespace notify
