// Thread names and nice values, each checked on a fresh thread so the test's own thread keeps
// its name and priority.
#include "platform/thread.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// The buffer is zero-filled and one byte longer than the longest name, so the result stays
// terminated even when the name fills the limit. The return value of pthread_getname_np is not
// checked.
std::string current_name() {
    char buf[thread::kMaxNameBytes + 1] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

// errno is cleared first because getpriority can return -1 as a real nice value. On Linux, passing
// a thread id with PRIO_PROCESS reads that one thread's value, not the whole process's.
int current_nice() {
    errno = 0;
    return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

TEST(Thread, NameIsCutToFifteenBytesAtACharacterBoundary) {
    struct Case {
        const char* name;
        std::string given;
        std::string expected;
    };
    // The UTF-8 cases show the cut. "abcdefghijklmn" plus é is 14 + 2 = 16 bytes, so the whole é
    // is dropped, leaving 14 bytes. The emoji case is 13 + 4 = 17 bytes, so 13 remain rather than
    // a split character.
    const Case cases[] = {
        {"fits", "vantel-indexer", "vantel-indexer"},
        {"exactly fifteen bytes", "vantel-extracto", "vantel-extracto"},
        {"long ASCII", "vantel-meeting-prep", "vantel-meeting-"},
        {"two-byte character across the limit", "abcdefghijklmn\u00e9", "abcdefghijklmn"},
        {"four-byte character across the limit", "abcdefghijklm\U0001F600", "abcdefghijklm"},
        {"NUL ends the name", std::string("ab\0cd", 5), "ab"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool accepted = false;
        std::string seen;
        // The join happens before the checks, so `accepted` and `seen` are fully written when they
        // are read.
        std::thread([&] {
            accepted = thread::set_current_thread_name(c.given);
            seen = current_name();
        }).join();
        EXPECT_TRUE(accepted);
        EXPECT_EQ(seen, c.expected);
    }
}

TEST(Thread, QosSetsTheCallingThreadsNiceValueOnly) {
    const int own_before = current_nice();
    int utility = 0;
    int background = 0;
    bool utility_ok = false;
    bool background_ok = false;
    // Both settings run in order on one new thread, and each value is read right after its own
    // call.
    std::thread([&] {
        utility_ok = thread::set_current_thread_qos(thread::Qos::Utility);
        utility = current_nice();
        background_ok = thread::set_current_thread_qos(thread::Qos::Background);
        background = current_nice();
    }).join();

    // Raising a nice value is always allowed; a thread that started above 10 may be refused.
    if (own_before <= thread::kUtilityNice) {
        EXPECT_TRUE(utility_ok);
        EXPECT_EQ(utility, thread::kUtilityNice);
    }
    EXPECT_TRUE(background_ok);
    EXPECT_EQ(background, thread::kBackgroundNice);
    // The test thread still has its starting value, which shows the setting reached only the new
    // thread.
    EXPECT_EQ(current_nice(), own_before);
}

}  // namespace
