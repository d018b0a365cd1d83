/*
 * Finds the home and data folders and creates chains of private folders. `dir` prefers an absolute
 * HOME, falls back to the password database entry for the real user id, and otherwise fails;
 * `data_dir` appends the fixed Library path to it. `create_private_dirs` walks upward collecting
 * the levels that do not exist, then creates them top-down with mode 0700.
 */
#include "home.hpp"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace home {

Status create_private_dirs(const std::filesystem::path& dir) {
    // The missing levels, outermost last.
    std::vector<std::filesystem::path> missing;
    // Example: for /a/b/c where only /a exists, `missing` becomes [/a/b/c, /a/b] and the walk
    // stops at /a. The second loop then makes /a/b before /a/b/c.
    for (std::filesystem::path p = dir.lexically_normal(); !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return error::IoFailure::from_errno(ENOTDIR);
            break;
        }
        if (errno != ENOENT) return error::IoFailure::from_errno(errno);
        missing.push_back(p);
        // The root is its own parent, so this ends the walk there. A relative path ends instead
        // when `parent_path` becomes empty.
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0) {
            if (errno != EEXIST) return error::IoFailure::from_errno(errno);
            struct stat st {};
            if (::stat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return error::IoFailure::from_errno(ENOTDIR);
            continue;  // someone else's creation: not ours to change
        }
        // The umask may have taken the owner's own bits.
        if (::chmod(it->c_str(), 0700) != 0) return error::IoFailure::from_errno(errno);
    }
    return {};
}

namespace {

std::optional<std::filesystem::path> from_password_database() {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the buffer was too small for the entry. The buffer doubles until it reaches
        // 1 MiB; after that the failure falls through and gives nothing.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
            return std::nullopt;
        }
        return std::filesystem::path(found->pw_dir);
    }
}

}  // namespace

Result<std::filesystem::path> dir() {
    // A relative HOME would resolve against the working folder, which is exactly what this module
    // exists to prevent, so it counts as unset.
    const char* env = std::getenv("HOME");
    if (env != nullptr && env[0] == '/') return std::filesystem::path(env);
    if (auto from_db = from_password_database()) return *from_db;
    return error::Error::other(
        "The home folder is unknown: HOME is not set to an absolute path and the user has no home "
        "in the password database.");
}

Result<std::filesystem::path> data_dir() {
    auto home = dir();
    if (!home) return home.take_error();
    return *home / "Library" / "Application Support" / std::string(kBundleId);
}

}  // namespace home
