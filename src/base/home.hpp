// The user's home folder: the one place that decides it. Every path under the home folder goes
// through here, so no path is ever taken relative to the working folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "error.hpp"

namespace home {

// `HOME` when set, non-empty and absolute; otherwise the password database's home for the
// current user; otherwise an `Other` failure saying the home folder is unknown. Thread-safe.
Result<std::filesystem::path> dir();

// The application's bundle identifier; it names the data folder (and the key store's service).
inline constexpr std::string_view kBundleId = "app.quillet.Quillet";

// The data folder: the home folder joined with "Library/Application Support" and `kBundleId`.
// Fails as `dir` does; never a path relative to the working folder. Creates nothing. Thread-safe.
Result<std::filesystem::path> data_dir();

// Creates `dir` and every missing folder above it, each 0700 whatever the umask, so that no
// other account can write where this program keeps or runs things. Folders that already exist
// are left as they are. Fails (`Io`) when a level cannot be created or is not a folder.
// Thread-safe; another process creating a level at the same time is not an error.
Status create_private_dirs(const std::filesystem::path& dir);

}  // namespace home
