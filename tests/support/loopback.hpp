// Loopback addresses for tests that need a port with nothing listening, or a port to start a
// server program on.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace testing_support {

// A loopback port the kernel just handed out and that was released again, so nothing listens on
// it until someone binds it (another process could, but the kernel does not reuse it at once).
inline int unused_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// "http://127.0.0.1:<port>" on an `unused_port`.
inline std::string unused_address() { return "http://127.0.0.1:" + std::to_string(unused_port()); }

}  // namespace testing_support
