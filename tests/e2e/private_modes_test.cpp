// The application started as installed under a umask that takes nothing away (000): every
// folder it creates in the home folder is 0700, each level and not only the last, and every file
// it creates there is 0600, the log included. A folder that was there before keeps its mode.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db/store_fixture.hpp"
#include "embedder.hpp"
#include "home.hpp"
#include "support/child.hpp"
#include "support/private_bus.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

namespace {

using testing_support::eventually;
using testing_support::kHang;
using testing_support::wait_for;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the whole file as raw bytes. A file that is missing or unreadable yields an empty string,
// because the stream just fails. The failure message below can therefore print the log and the
// output even when one of them was never created.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets its own temporary folder in dir_, its own private bus and at most one child
// process, recorded in pid_.
class PrivateModes : public ::testing::Test {
protected:
    // The test is skipped rather than failed when there is no display or session bus, or when
    // something already answers at the address it checks. Otherwise it lays out a bin folder with
    // the program and its companion files, a placeholder model file, an empty home and a notes
    // folder holding one note. The test later waits for that one note to appear in the store.
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
            GTEST_SKIP() << "needs a display and a session bus (xvfb-run, dbus-run-session)";
        if (embedder::healthy("http://127.0.0.1:8081")) GTEST_SKIP() << "a server already listens on 127.0.0.1:8081";
        fs::create_directories(dir_ / "bin");
        // create_hard_link throws if dir_ is on a different filesystem from the build folder, so
        // the temporary folder has to share a device with it.
        fs::create_hard_link(fs::path(QUILLET_BINARY_DIR) / "quillet", dir_ / "bin/quillet");
        fs::copy_file(fs::path(QUILLET_BINARY_DIR) / "vec0.so", dir_ / "bin/vec0.so");
        fs::copy_file(fs::path(QUILLET_BINARY_DIR) / "fake-llama/llama-server", dir_ / "bin/llama-server");
        fs::create_directories(dir_ / "Resources/resources/models");
        std::ofstream(dir_ / "Resources/resources/models" / std::string(embedder::kModelFile)) << "model";
        fs::create_directories(home());
        fs::create_directories(notes());
        std::ofstream(notes() / "note.md") << "# A note\n\nSomething to index.\n";
    }

    // waitpid with WNOHANG returns 0 only while the child is still running, so only a live child
    // is killed and then reaped. When the test was skipped before start(), pid_ is still -1 and
    // nothing happens.
    void TearDown() override {
        if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    fs::path home() const { return dir_ / "home"; }
    fs::path notes() const { return dir_ / "notes"; }
    // These are the paths the program is expected to create, built from home::kBundleId. The test
    // never creates them itself.
    fs::path data() const { return home() / "Library/Application Support" / home::kBundleId; }
    fs::path log() const { return home() / "Library/Logs" / home::kBundleId / "quillet.log"; }

    // The child configures its environment and then execs. PR_SET_PDEATHSIG kills it if the test
    // process dies, so it cannot outlive a crashed run. umask(0) comes last before execl, so every
    // mode the program ends up with is exactly the one it asks for. _exit(127) runs only if execl
    // fails, and it skips the parent's exit handlers in the copied process. The parent does not
    // wait for readiness; callers poll instead.
    void start() {
        const std::string output = (dir_ / "output.txt").string();
        const std::string exe = (dir_ / "bin/quillet").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.c_str(), 1);
            // This file is opened before umask(0) and lives in dir_, outside home, so the walk
            // below never sees it. If open fails, the child keeps the inherited stdout and stderr.
            const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::setenv("HOME", home().c_str(), 1);
            ::unsetenv("VANTEL_EMBED_URL");
            ::setenv("VANTEL_CLOUD_ONLY", "1", 1);
            ::setenv("VANTEL_CHAT_URL", "http://127.0.0.1:9", 1);
            ::setenv("VANTEL_NOTES_DIR", notes().c_str(), 1);
            ::umask(0);
            ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }

    // Members are built before SetUp runs. The private bus is therefore started even for a test
    // that is then skipped. A pid_ of -1 means no child has been started.
    testing_support::TempDir dir_;
    std::string bus_ = testing_support::start_private_bus();
    pid_t pid_ = -1;
};

TEST_F(PrivateModes, EverythingCreatedUnderAnOpenUmaskIsPrivate) {
    // A folder of the user's that was there before: not the program's to change.
    fs::create_directories(home() / "Library");
    // The mode is set explicitly, so any change the program makes to this pre-existing folder
    // shows up in the check after the run.
    fs::permissions(home() / "Library", fs::perms(0755), fs::perm_options::replace);

    start();
    ASSERT_TRUE(eventually(
        [&] {
            // Polls in stages: first the file, then the documents table, then exactly one row from
            // the notes source. Each stage returns false until it holds.
            if (!fs::exists(data() / "vantel.db")) return false;
            store_test::RawDb raw(data() / "vantel.db");
            // The file exists a moment before its tables do.
            if (raw.integer("SELECT COUNT(*) FROM sqlite_master WHERE name = 'documents'") != 1) return false;
            return raw.integer("SELECT COUNT(*) FROM documents WHERE source = 'notes'") == 1;
        },
        kHang))
        << read(log()) << read(dir_ / "output.txt");
    ::kill(pid_, SIGTERM);
    // The program is stopped and must exit with 0 before any modes are read. This way the files
    // are inspected only after it has finished writing.
    EXPECT_EQ(wait_for(pid_, kHang), 0);

    EXPECT_EQ(fs::status(home() / "Library").permissions(), fs::perms(0755));
    // The walk alone would also pass on an empty tree. This list makes sure each path the program
    // should create actually exists.
    const std::vector<fs::path> expected = {home() / "Library/Application Support", data(), data() / "vantel.db",
                                            home() / "Library/Logs", log(),
                                            home() / "Library/WebKit" / home::kBundleId};
    for (const auto& p : expected) EXPECT_TRUE(fs::exists(p)) << p;

    int checked = 0;
    // By default recursive_directory_iterator does not descend into symlinked folders.
    for (auto it = fs::recursive_directory_iterator(home()); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& p = it->path();
        if (p == home() / "Library") continue;
        struct stat st {};
        // lstat is used instead of stat, so a symlink is seen as a link and skipped rather than
        // judged by the mode of its target.
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
        if (S_ISLNK(st.st_mode)) continue;
        // What WebKit writes itself inside the folders made for it follows the umask; those
        // folders are 0700 (checked as they are met), so no other account reaches what is below.
        const auto rel = p.lexically_relative(home()).generic_string();
        const auto webkit = "Library/WebKit/" + std::string(home::kBundleId) + "/";
        // rfind(prefix, 0) == 0 is a starts-with test. The WebKit folder itself gives a relative
        // path without the trailing slash, so it is still checked; only what lies inside it is
        // skipped. The same holds for .cache itself.
        if (rel.rfind(webkit, 0) == 0 || rel.rfind(".cache/", 0) == 0) continue;
        // Masking with 07777 keeps the setuid, setgid and sticky bits. A folder at 02700, for
        // example, fails the check.
        const mode_t want = S_ISDIR(st.st_mode) ? 0700 : 0600;
        EXPECT_EQ(st.st_mode & 07777, want) << p.lexically_relative(home());
        ++checked;
    }
    // All six expected paths fall outside the skipped prefixes, so at least six entries must have
    // been checked.
    EXPECT_GE(checked, static_cast<int>(expected.size()));
}

}  // namespace
