/*
 * Tests the Linux desktop layer by pointing it at small shell scripts written under the names
 * xdg-open, wl-copy and xclip, which record their arguments and input in a temporary directory.
 * Script runs must report the missing application without running anything. Opening links, files
 * and apps must pass the target as one intact argument and return without waiting for the opener.
 * Apps and schemes with no counterpart must fail before the opener starts. Copying must pick its
 * tool from WAYLAND_DISPLAY and DISPLAY and return even though a child of the tool keeps its
 * descriptors; the last test uses the real xclip and skips itself without an X display.
 */
#include "platform/desktop.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// A file that cannot be opened inserts nothing, so the result is an empty string rather than an
// exception.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes an executable shell script.
fs::path write_program(const fs::path& path, const std::string& body) {
    // The shebang line comes first so the kernel runs the body with /bin/sh; the temporary stream
    // is flushed and closed at the end of this statement, before chmod makes the file executable.
    std::ofstream(path, std::ios::binary) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
}

// Waits for a file the recording program writes last, guarded against a hang only.
bool wait_for_file(const fs::path& p) {
    return testing_support::eventually([&] { return fs::exists(p); });
}

// An opener that records its arguments only once the test lets it go on, so the caller must
// have returned without waiting for it, and it must still be alive to record anything.
fs::path recording_opener(const TempDir& dir) {
    const std::string d = dir.path().string();
    // The loop polls every 0.01 s for "go" and gives up after 3000 rounds, about 30 s, so a
    // failing test cannot leave the script running forever. The script then writes "done" last, so
    // once "done" exists, "argc" and "arg" are complete.
    return write_program(dir / "xdg-open",
                         "n=0\n"
                         "while [ ! -e '" + d + "/go' ]; do sleep 0.01; n=$((n+1)); [ $n -gt 3000 ] && break; done\n"
                         "printf '%s' \"$#\" > '" + d + "/argc'\n"
                         "printf '%s' \"$1\" > '" + d + "/arg'\n"
                         "touch '" + d + "/done'\n");
}

// Each case gives an AppleScript text and the message it must yield: the application the script
// addresses, or AppleScript itself when it names none.
TEST(LinuxDesktop, ScriptsDoNotRunAndNameTheirApplication) {
    desktop::LinuxDesktop d;
    struct Case {
        const char* script;
        const char* err;
    };
    const Case cases[] = {
        {"on run argv\n  tell application \"Reminders\" to set completed of reminder id rid to true\nend run",
         "Reminders isn't available on this system."},
        {"tell application \"Calendar\" to set ns to name of every calendar whose writable is true",
         "Calendar isn't available on this system."},
        {"return 1 + 1", "AppleScript isn't available on this system."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // If this argument were spliced into the script text, it would close a string and call a
        // shell command. The checks below accept only the fixed message and empty output.
        auto r = d.run(c.script, {"\" & (do shell script \"id\") & \""}, desktop::kScriptTimeLimit);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->status.code, 1);
        EXPECT_FALSE(r->success());
        EXPECT_EQ(r->err, c.err);
        EXPECT_EQ(r->out, "");
    }
}

TEST(LinuxDesktop, OpenerGetsOneIntactArgumentAndIsNeitherWaitedForNorKilled) {
    struct Case {
        const char* name;
        bool app;
        std::string target;
        std::string expected;
    };
    // The link holds a space, a semicolon, $( ), quotes and backticks. Split or evaluated by a
    // shell, it would give several arguments or create "pwned". An argument count of 1, the
    // unchanged text and no "pwned" file show it reached the opener as a single argv entry.
    const std::string link = "https://example.org/a b;c?x=$(touch pwned)&y='q\"`id`";
    const Case cases[] = {
        {"link", false, link, link},
        {"mailto", false, "mailto:a@b.org?subject=&body=hi%20there", "mailto:a@b.org?subject=&body=hi%20there"},
        {"file with a calendar", true, "/tmp/some folder/Quillet event.ics", "/tmp/some folder/Quillet event.ics"},
        {"Mail without a file", true, "", "mailto:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        desktop::LinuxDesktop d({.xdg_open = recording_opener(dir)});
        Status s;
        if (!c.app) s = d.open(c.target);
        else if (c.target.empty()) s = d.open_app("Mail", std::nullopt);
        else s = d.open_app("Calendar", fs::path(c.target));
        ASSERT_TRUE(s.ok()) << s.error().display();
        // Still waiting for us: open did not wait for it.
        EXPECT_FALSE(fs::exists(dir / "done"));
        std::ofstream(dir / "go") << "";
        ASSERT_TRUE(wait_for_file(dir / "done"));
        EXPECT_EQ(read_file(dir / "argc"), "1");
        EXPECT_EQ(read_file(dir / "arg"), c.expected);
        EXPECT_FALSE(fs::exists(dir / "pwned"));
        EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
    }
}

TEST(LinuxDesktop, WhatHasNoCounterpartHereSaysSo) {
    TempDir dir;
    desktop::LinuxDesktop d({.xdg_open = write_program(dir / "xdg-open", "touch '" + (dir / "ran").string() + "'\n")});
    struct Case {
        const char* name;
        Status result;
        const char* message;
    };
    // Every open and open_app call runs while this array is built, before the loop checks
    // anything. So the absence of "ran" after the loop covers all seven calls. The second case
    // shows the scheme is matched regardless of letter case.
    const Case cases[] = {
        {"whatsapp link", d.open("whatsapp://send?phone=4412345&text=hi"), "WhatsApp isn't available on this system."},
        {"whatsapp link in capitals", d.open("WhatsApp://send?phone=1"), "WhatsApp isn't available on this system."},
        {"imessage link", d.open("imessage://+4412345"), "Messages isn't available on this system."},
        {"WhatsApp app", d.open_app("WhatsApp", std::nullopt), "WhatsApp isn't available on this system."},
        {"Messages app", d.open_app("Messages", std::nullopt), "Messages isn't available on this system."},
        {"Reminders app", d.open_app("Reminders", std::nullopt), "Reminders isn't available on this system."},
        {"Calendar app", d.open_app("Calendar", std::nullopt), "Calendar isn't available on this system."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.result.ok());
        ASSERT_NE(c.result.error().other_text(), nullptr);
        EXPECT_EQ(*c.result.error().other_text(), c.message);
    }
    EXPECT_FALSE(fs::exists(dir / "ran"));

    // An opener path that does not exist gives an Io error, not the "isn't available" text error.
    desktop::LinuxDesktop missing({.xdg_open = dir / "no-such-opener"});
    auto s = missing.open("https://example.org");
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().is(error::Kind::Io));
}

TEST(LinuxDesktop, ClipboardToolIsChosenBySessionAndNotAwaitedThroughItsChild) {
    TempDir dir;
    const std::string d = dir.path().string();
    // Each tool records its input and arguments, then leaves a child behind holding every
    // descriptor it had, as the real tools do while they serve the selection.
    auto tool = [&](const char* name) {
        // The script stores its standard input and one argument per line, then starts "sleep 300"
        // in the background, inheriting the script's descriptors, and records its pid. If copy
        // waited for those pipes to close, it would block on that child.
        return write_program(dir / name, std::string("cat > '") + d + "/" + name + ".in'\n"
                                         "printf '%s\\n' \"$@\" > '" + d + "/" + name + ".args'\n"
                                         "sleep 300 &\n"
                                         "echo $! > '" + d + "/" + name + ".child'\n");
    };
    desktop::LinuxDesktop desk({.wl_copy = tool("wl-copy"), .xclip = tool("xclip")});
    const std::string text = "Hé ✓ \"$(id)\"\nsecond line";

    struct Case {
        const char* name;
        const char* wayland;
        const char* display;
        const char* tool;
        const char* args;
    };
    // A non-empty WAYLAND_DISPLAY selects wl-copy with no arguments. An unset or empty one falls
    // back to xclip with "-selection clipboard" while DISPLAY is set.
    const Case cases[] = {
        {"wayland", "wayland-0", ":5", "wl-copy", "\n"},  // printf prints one empty line for no arguments
        {"x11", nullptr, ":5", "xclip", "-selection\nclipboard\n"},
        {"empty wayland name", "", ":5", "xclip", "-selection\nclipboard\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
        ScopedEnv display("DISPLAY", c.display);
        // The same tool runs in two cases, so the previous input is removed to make the check
        // below see only this copy's input.
        fs::remove(dir / (std::string(c.tool) + ".in"));
        auto s = desk.copy(text);
        ASSERT_TRUE(s.ok()) << s.error().display();
        EXPECT_EQ(read_file(dir / (std::string(c.tool) + ".in")), text);
        EXPECT_EQ(read_file(dir / (std::string(c.tool) + ".args")), c.args);
        const int child = std::stoi(read_file(dir / (std::string(c.tool) + ".child")));
        // Signal 0 only tests that the process exists; the SIGKILL afterwards keeps it from
        // lingering for 300 s.
        EXPECT_EQ(::kill(child, 0), 0) << "the lingering child is still serving";
        ::kill(child, SIGKILL);
    }
}

TEST(LinuxDesktop, ClipboardFailures) {
    TempDir dir;
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    ScopedEnv display("DISPLAY", ":5");
    {
        // The tool reads its input and exits 1, which must surface as the "clipboard" text error.
        desktop::LinuxDesktop d({.xclip = write_program(dir / "xclip", "cat >/dev/null; exit 1\n")});
        auto s = d.copy("x");
        ASSERT_FALSE(s.ok());
        ASSERT_NE(s.error().other_text(), nullptr);
        EXPECT_EQ(*s.error().other_text(), "clipboard");
    }
    {
        desktop::LinuxDesktop d({.xclip = dir / "missing-xclip"});
        auto s = d.copy("x");
        ASSERT_FALSE(s.ok());
        EXPECT_TRUE(s.error().is(error::Kind::Io));
    }
    {
        // With both variables now unset, copy must report that there is no graphical session, even
        // though this xclip would exit 0.
        display.set(nullptr);
        desktop::LinuxDesktop d({.xclip = write_program(dir / "xclip2", "exit 0\n")});
        auto s = d.copy("x");
        ASSERT_FALSE(s.ok());
        ASSERT_NE(s.error().other_text(), nullptr);
        EXPECT_EQ(*s.error().other_text(), "No clipboard is available (no graphical session).");
    }
}

// Runs the real xclip against the display xvfb-run provides.
TEST(LinuxDesktop, MultiByteTextRoundTripsThroughXclip) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0' || !fs::exists("/usr/bin/xclip")) {
        GTEST_SKIP() << "needs an X display (run under xvfb-run) and xclip";
    }
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    desktop::LinuxDesktop d;
    const std::string text = "Grüße aus Köln ✓ 日本語 🙂\nzweite Zeile";
    auto s = d.copy(text);
    ASSERT_TRUE(s.ok()) << s.error().display();
    // The selection is claimed by the child xclip leaves serving it, which may come to it only
    // after the copy has returned: until then the clipboard has no owner.
    Result<process::Output> read = error::Error::other("not read");
    // Reading is retried only while xclip says the selection is not available. Any other outcome,
    // including failure to run, ends the wait, and the assertions below report whatever the last
    // attempt produced.
    testing_support::eventually([&] {
        read = process::system_runner().run(
            {.argv = {"/usr/bin/xclip", "-o", "-selection", "clipboard"}, .time_limit = testing_support::kHang});
        return !read || read->success() || read->err.find("not available") == std::string::npos;
    });
    ASSERT_TRUE(read.ok()) << read.error().display();
    ASSERT_TRUE(read->success()) << read->describe();
    EXPECT_EQ(read->out, text);
}

}  // namespace
