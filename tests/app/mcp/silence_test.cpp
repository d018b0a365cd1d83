// Silencing is for the rest of the process, so it has a test program of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <spdlog/logger.h>

#include "logging.hpp"
#include "support/temp_dir.hpp"

namespace {

// Everything written to file descriptor `fd` while `fn` runs.
template <class F>
std::string captured(int fd, F fn) {
    testing_support::TempDir dir;
    const auto path = dir / "captured";
    std::fflush(nullptr);
    const int saved = ::dup(fd);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, fd);
    ::close(file);
    fn();
    std::fflush(nullptr);
    ::dup2(saved, fd);
    ::close(saved);
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LoggingSilence, NoLoggerWritesAnywhereAfterward) {
    auto before = logging::get("vantel_lib::mcp_test_before");
    EXPECT_NE(captured(STDERR_FILENO, [&] { before->error("visible"); }).find("visible"), std::string::npos);

    logging::silence();
    const auto err = captured(STDERR_FILENO, [&] {
        const auto out = captured(STDOUT_FILENO, [&] {
            before->error("made before");
            logging::get("vantel_lib::mcp_test_after")->error("made after");
        });
        EXPECT_EQ(out, "");
    });
    EXPECT_EQ(err, "");
    EXPECT_TRUE(logging::get("vantel_lib::mcp_test_after")->sinks().empty());
}

}  // namespace
