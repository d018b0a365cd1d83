// The window's pure pieces: which requests the scheme handler answers, the theme argument and the
// reading of a process's status line while closing. The window itself is driven end to end by
// tests/e2e/window.test.mjs.
#include <gtest/gtest.h>

#include <csignal>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/window.hpp"

namespace {

TEST(WindowRequest, HostAndPathOfAQuilletAddress) {
    struct Case {
        const char* uri;
        bool ok;
        const char* host;
        const char* path;
    } cases[] = {
        {"quillet://app/index.html", true, "app", "/index.html"},
        {"quillet://app/", true, "app", "/"},
        {"quillet://app", true, "app", "/"},
        {"quillet://app/assets/a.js?v=1#x", true, "app", "/assets/a.js"},
        {"quillet://app/%2e%2e/etc/passwd", true, "app", "/%2e%2e/etc/passwd"},  // decoded only by the table lookup
        {"quillet://evil/index.html", true, "evil", "/index.html"},              // answered not found
        {"https://app/index.html", false, "", ""},
        {"file:///index.html", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        const auto r = window::app_request(c.uri);
        ASSERT_EQ(r.has_value(), c.ok);
        if (!r) continue;
        EXPECT_EQ(r->host, c.host);
        EXPECT_EQ(r->path, c.path);
    }
}

TEST(WindowTheme, LightDarkOrNullAndNothingElse) {
    struct Case {
        const char* args;
        bool ok;
        std::optional<bool> dark;
    } cases[] = {
        {R"({"theme":"dark"})", true, true},
        {R"({"theme":"light"})", true, false},
        {R"({"theme":null})", true, std::nullopt},
        {R"({"theme":"Dark"})", false, std::nullopt},
        {R"({"theme":"purple"})", false, std::nullopt},
        {R"({"theme":1})", false, std::nullopt},
        {R"({})", false, std::nullopt},
        {R"("dark")", false, std::nullopt},
        {R"({"theme":"dark","theme":"light"})", false, std::nullopt},
        {"", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const auto r = window::parse_theme(c.args);
        ASSERT_EQ(r.ok(), c.ok);
        if (r) {
            EXPECT_EQ(*r, c.dark);
        }
    }
}

// While the window closes it counts WebKit's children by reading every process's status line; a
// process that ends between the file's opening and its reading makes the read fail ("No such
// process"), which must skip that process rather than end the program.
TEST(WindowProcStat, AProcessThatEndedAfterItsFileWasOpenedIsSkipped) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const std::string path = "/proc/" + std::to_string(child) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    const auto alive = window::read_proc_stat(fd);
    ASSERT_TRUE(alive.has_value());
    EXPECT_EQ(alive->ppid, ::getpid());
    EXPECT_NE(alive->state, 'Z');
    EXPECT_FALSE(alive->comm.empty());

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(window::read_proc_stat(fd).has_value());
    ::close(fd);

    // Not a status line at all.
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    EXPECT_FALSE(window::read_proc_stat(null_fd).has_value());
    ::close(null_fd);
}

}  // namespace
