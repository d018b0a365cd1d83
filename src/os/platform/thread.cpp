#include "platform/thread.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

namespace thread {

namespace {

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

bool set_current_thread_name(std::string_view name) {
    name = name.substr(0, name.find('\0'));
    if (name.size() > kMaxNameBytes) {
        std::size_t cut = kMaxNameBytes;
        while (cut > 0 && is_continuation_byte(name[cut])) --cut;
        name = name.substr(0, cut);
    }
    const std::string terminated(name);
    return pthread_setname_np(pthread_self(), terminated.c_str()) == 0;
}

bool set_current_thread_qos(Qos qos) {
    const int nice_value = qos == Qos::Utility ? kUtilityNice : kBackgroundNice;
    // With PRIO_PROCESS, Linux reads a thread id as that one thread, not the whole process.
    return setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice_value) == 0;
}

}  // namespace thread
