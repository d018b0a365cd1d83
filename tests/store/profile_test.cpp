/*
 * Checks profile::write_private, which must leave a target file holding exactly the given bytes
 * with mode 0600 and no other names in its folder. It also checks profile::read_regular and
 * read_regular_tail, which read only regular files up to a byte bound. Each test runs in the
 * ProfileWrite fixture's fresh temporary folder with the umask cleared, then inspects results
 * through the fixture's helpers: read for contents, mode_of for permission bits and names for
 * every entry left behind. Table-driven tests loop over cases under SCOPED_TRACE so a failure
 * names its case, and remove the target after each case so the next one starts from an empty
 * folder.
 */
#include "profile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A fresh folder per test under a permissive umask, so a mode of 0600 can only come from the
// writer itself; both are restored afterwards.
class ProfileWrite : public ::testing::Test {
protected:
    void SetUp() override {
        // Cleared so the file modes seen later come only from explicit choices; the previous mask
        // is kept for TearDown to restore.
        old_umask_ = ::umask(0);
        std::string pattern = (fs::temp_directory_path() / "quillet-profile-XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX in place, which is why the string's own buffer is
        // passed; a null result stops the test before dir_ is set.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        ::umask(old_umask_);
        std::error_code ec;
        // The error_code overload keeps cleanup from throwing when the folder is already gone or
        // was never made.
        fs::remove_all(dir_, ec);
    }

    static std::string read(const fs::path& path) {
        // Reads the whole file as raw bytes; a missing file yields an empty string rather than a
        // failure.
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void write_plain(const fs::path& path, const std::string& bytes, mode_t mode) {
        // The temporary stream is flushed and closed at the end of this statement, before the mode
        // is applied to the finished file.
        std::ofstream(path, std::ios::binary) << bytes;
        // The mode is set explicitly because creation under the cleared umask would leave 0666.
        fs::permissions(path, static_cast<fs::perms>(mode));
    }
    static mode_t mode_of(const fs::path& path) {
        struct stat st {};
        // lstat reports on a symlink itself rather than what it points to; the result is masked to
        // the nine permission bits so 0600 compares directly.
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 0777;
    }
    // Every name in the folder, so a left-over temporary file of any name shows.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename().string());
        // Sorted because directory order is unspecified, so expected lists must be written in
        // sorted order.
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path dir_;
    mode_t old_umask_ = 022;
};

TEST_F(ProfileWrite, WritesExactBytesPrivately) {
    struct Case {
        const char* name;
        const char* file;
        std::string bytes;
    };
    // Cases cover bytes that text-mode handling could alter (zero bytes, CR LF, 0xFF), an empty
    // write, a name with two dots and an uneven size just over three megabytes.
    const Case cases[] = {
        {"settings file", "profile.json", "{\n  \"a\": 1\n}"},
        {"no extension", "config", "plain"},
        {"empty", "empty.json", ""},
        {"binary with zero bytes", "blob.bin", std::string("a\0b\r\n\xFF", 6)},
        {"two dots keep the first", "archive.tar.gz", "x"},
        {"large", "large.json", std::string(3 * 1024 * 1024 + 7, 'q')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = dir_ / c.file;
        auto status = profile::write_private(target, c.bytes);
        ASSERT_TRUE(status.ok()) << status.error().debug();
        EXPECT_EQ(read(target), c.bytes);
        // 0600 is expected even though the umask is cleared, so the mode can only have been set by
        // write_private itself.
        EXPECT_EQ(mode_of(target), 0600u);
        // Only the target may remain, so any temporary file used on the way must be gone after a
        // successful write.
        EXPECT_EQ(names(), std::vector<std::string>{c.file});
        // Removed so the next case starts in an empty folder and its names check holds.
        fs::remove(target);
    }
}

TEST_F(ProfileWrite, OverwriteKeepsPrivateModeAndReplacesContent) {
    const fs::path target = dir_ / "cloud.json";
    // The old file is world-readable and longer than the new bytes, so the write must both drop
    // the old tail and tighten the mode.
    write_plain(target, "old content that is longer than the new one", 0644);
    ASSERT_TRUE(profile::write_private(target, "new").ok());
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(mode_of(target), 0600u);

    // A second overwrite, now starting from 0600, must give the same result as the one that
    // started from 0644.
    ASSERT_TRUE(profile::write_private(target, "newer").ok());
    EXPECT_EQ(read(target), "newer");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(names(), std::vector<std::string>{"cloud.json"});
}

TEST_F(ProfileWrite, StaleTemporaryFileIsReplacedNotReused) {
    struct Case {
        const char* name;
        const char* file;
        const char* temporary;
    };
    // The temporary name replaces the extension when there is one and appends .tmp otherwise, as
    // these two cases expect.
    const Case cases[] = {
        {"extension replaced", "ai.json", "ai.tmp"},
        {"extension appended", "settings", "settings.tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = dir_ / c.file;
        const fs::path stale = dir_ / c.temporary;
        // Readable by everyone and longer than the new bytes: reusing it would leak both ways.
        write_plain(stale, "stale bytes from a failed run, much longer", 0644);

        auto status = profile::write_private(target, "fresh");
        ASSERT_TRUE(status.ok()) << status.error().debug();
        EXPECT_EQ(read(target), "fresh");
        EXPECT_EQ(mode_of(target), 0600u);
        // symlink_status checks the name itself, so even a dangling link left at the temporary
        // name would count as present.
        EXPECT_FALSE(fs::exists(fs::symlink_status(stale)));
        fs::remove(target);
    }
}

TEST_F(ProfileWrite, StaleTemporarySymlinkIsNotFollowed) {
    const fs::path target = dir_ / "profile.json";
    const fs::path victim = dir_ / "victim.txt";
    write_plain(victim, "must stay", 0644);
    // The temporary name is a symlink to another file, so a writer that opened that name would
    // write through to the victim.
    fs::create_symlink(victim, dir_ / "profile.tmp");

    auto status = profile::write_private(target, "secret");
    ASSERT_TRUE(status.ok()) << status.error().debug();
    EXPECT_EQ(read(target), "secret");
    EXPECT_EQ(mode_of(target), 0600u);
    // The target must end up as a regular file of its own rather than the renamed link.
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read(victim), "must stay");
    EXPECT_EQ(mode_of(victim), 0644u);
    // The link at profile.tmp must be removed, not merely left unused.
    EXPECT_EQ(names(), (std::vector<std::string>{"profile.json", "victim.txt"}));
}

// Every failure here must be reported with error kind Io.
TEST_F(ProfileWrite, FailuresAreIoAndLeaveTargetAlone) {
    // A missing folder: nothing can be created anywhere.
    {
        SCOPED_TRACE("missing folder");
        const fs::path target = dir_ / "missing" / "profile.json";
        // The parent does not exist, so no temporary file can be created anywhere.
        auto status = profile::write_private(target, "x");
        ASSERT_FALSE(status.ok());
        EXPECT_TRUE(status.error().is(error::Kind::Io)) << status.error().debug();
        // Nothing may appear in the existing parent either.
        EXPECT_TRUE(names().empty());
    }
    // The target is a folder: the rename fails and the folder keeps what it held.
    {
        SCOPED_TRACE("target is a folder");
        const fs::path target = dir_ / "data.json";
        fs::create_directory(target);
        write_plain(target / "inside", "kept", 0644);
        // Renaming a file over a non-empty directory fails, so the write reports Io after its
        // temporary file was already written.
        auto status = profile::write_private(target, "x");
        ASSERT_FALSE(status.ok());
        EXPECT_TRUE(status.error().is(error::Kind::Io)) << status.error().debug();
        EXPECT_TRUE(fs::is_directory(target));
        EXPECT_EQ(read(target / "inside"), "kept");
        // A later write after the folder is gone succeeds over whatever the failure left.
        fs::remove_all(target);
        // Succeeds even if the failed attempt left its temporary file behind, since a stale
        // temporary is replaced.
        ASSERT_TRUE(profile::write_private(target, "y").ok());
        EXPECT_EQ(read(target), "y");
        // Only data.json remains, so no temporary file survives either attempt.
        EXPECT_EQ(names(), std::vector<std::string>{"data.json"});
    }
    // The temporary name is taken by a folder that cannot be unlinked: the existing target stays.
    {
        SCOPED_TRACE("temporary name is a folder");
        const fs::path target = dir_ / "kept.json";
        write_plain(target, "original", 0600);
        // A directory at kept.tmp cannot be removed as a file, so write_private fails and the
        // target must keep its bytes.
        fs::create_directory(dir_ / "kept.tmp");
        auto status = profile::write_private(target, "replacement");
        ASSERT_FALSE(status.ok());
        EXPECT_TRUE(status.error().is(error::Kind::Io)) << status.error().debug();
        EXPECT_EQ(read(target), "original");
    }
}

TEST_F(ProfileWrite, ReadRegularTakesOnlyRegularFilesWithinTheBound) {
    write_plain(dir_ / "four", "abcd", 0600);
    // Created once for the FIFO case below.
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        fs::path path;
        std::size_t max_bytes;
        int error;  // 0: read whole
    };
    // The bound is inclusive: the four-byte file is read whole with a bound of 4 but fails with
    // EFBIG at 3.
    const Case cases[] = {
        {"within the bound", dir_ / "four", 5, 0},
        {"at the bound", dir_ / "four", 4, 0},
        {"past the bound", dir_ / "four", 3, EFBIG},
        {"missing", dir_ / "none", 4, ENOENT},
        {"folder", dir_, 4, EINVAL},
        {"device", "/dev/zero", 4, EINVAL},
        // No writer: opened without waiting for one, and refused.
        {"FIFO", dir_ / "fifo", 4, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = profile::read_regular(c.path, c.max_bytes);
        if (c.error == 0) {
            ASSERT_TRUE(bytes.ok()) << bytes.error().debug();
            EXPECT_EQ(*bytes, "abcd");
        } else {
            ASSERT_FALSE(bytes.ok());
            ASSERT_NE(bytes.error().io(), nullptr) << bytes.error().debug();
            // Failures carry the operating system error number, compared here against errno
            // values.
            EXPECT_EQ(bytes.error().io()->code.value(), c.error);
        }
    }
}

TEST_F(ProfileWrite, ReadRegularTailTakesTheEndOfRegularFilesOnly) {
    write_plain(dir_ / "ten", "0123456789", 0600);
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        fs::path path;
        std::size_t max_bytes;
        int error;  // 0: read
        std::string bytes;
        std::uint64_t offset;
    };
    // Past the bound the last max_bytes bytes are returned with their starting offset: the
    // ten-byte file with bound 3 gives "789" at 10 - 3 = 7.
    const Case cases[] = {
        {"smaller than the bound", dir_ / "ten", 11, 0, "0123456789", 0},
        {"at the bound", dir_ / "ten", 10, 0, "0123456789", 0},
        {"past the bound: its end", dir_ / "ten", 3, 0, "789", 7},
        {"missing", dir_ / "none", 4, ENOENT, "", 0},
        {"folder", dir_, 4, EINVAL, "", 0},
        {"device", "/dev/zero", 4, EINVAL, "", 0},
        {"FIFO", dir_ / "fifo", 4, EINVAL, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tail = profile::read_regular_tail(c.path, c.max_bytes);
        if (c.error == 0) {
            ASSERT_TRUE(tail.ok()) << tail.error().debug();
            EXPECT_EQ(tail->bytes, c.bytes);
            // offset is where the returned bytes begin in the file, 0 when the whole file fits
            // within the bound.
            EXPECT_EQ(tail->offset, c.offset);
        } else {
            ASSERT_FALSE(tail.ok());
            ASSERT_NE(tail.error().io(), nullptr) << tail.error().debug();
            EXPECT_EQ(tail.error().io()->code.value(), c.error);
        }
    }
}

}  // namespace
