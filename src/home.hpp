// The user's home folder: the one place that decides it. Every path under the home folder goes
// through here, so no path is ever taken relative to the working folder.
#pragma once

#include <filesystem>

#include "error.hpp"

namespace home {

// `HOME` when set, non-empty and absolute; otherwise the password database's home for the
// current user; otherwise an `Other` failure saying the home folder is unknown. Thread-safe.
Result<std::filesystem::path> dir();

}  // namespace home
