/*
 * Finds the user's home folder and the application's data folder under it. `dir` tries HOME first
 * and falls back to the password-database entry for the current user id; both sources count only
 * when they give an absolute path. `data_dir` builds on `dir` and fails in the same way.
 */
#include "home.hpp"

#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace home {

namespace {

std::optional<std::filesystem::path> from_password_database() {
    // sysconf gives -1 when there is no set limit; 1024 bytes is the starting size then.
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit. The buffer doubles and the call is retried while it
        // is under 1 MiB; once that cap is reached, ERANGE falls through to failure.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A lookup error, no entry, or a missing or relative home all give none, so `dir` reports
        // the folder as unknown.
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
    // For example, "/home/u" gives "/home/u/Library/Application Support/" followed by the bundle
    // id.
    return *home / "Library" / "Application Support" / std::string(kBundleId);
}

}  // namespace home
