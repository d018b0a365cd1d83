// A session bus of the test process's own: a dbus-daemon with a minimal configuration (no service
// activation), its output kept away from the test runner's pipes, ended by the kernel when the
// test process ends however it ends, its folder removed at exit.
#pragma once

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace testing_support {

// Starts the daemon and answers its address ("unix:path=…,guid=…"). Throws when it cannot start.
inline std::string start_private_bus() {
    char pattern[] = "/tmp/quillet-bus-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("no folder for the private bus");
    const std::string dir = pattern;
    static std::string* dirs = new std::string();
    if (dirs->empty()) {
        std::atexit([] {
            std::error_code ec;
            std::size_t start = 0;
            while (start < dirs->size()) {
                const std::size_t end = dirs->find('\n', start);
                std::filesystem::remove_all(dirs->substr(start, end - start), ec);
                start = end + 1;
            }
        });
    }
    *dirs += dir + "\n";
    const std::string config = dir + "/bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << dir
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("no pipe for the private bus");
    const std::string config_arg = "--config-file=" + config;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(1);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(out[1], 1);
        ::dup2(null, 2);
        ::close(out[0]);
        ::execlp("dbus-daemon", "dbus-daemon", config_arg.c_str(), "--nofork", "--nopidfile", "--print-address=1",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    if (pid < 0) throw std::runtime_error("the private bus could not start");
    std::string address;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(out[0]);
    if (address.empty()) throw std::runtime_error("the private bus did not start");
    return address;
}

}  // namespace testing_support
