// The user profile and its files.
#pragma once

#include <filesystem>
#include <string_view>

#include "error.hpp"

namespace profile {

// Writes `bytes` to `target` privately: a temporary file beside it (the target's extension
// replaced by "tmp"; ".tmp" appended when it has none) is created fresh with mode 0600, written
// and renamed over the target. A temporary file left by an earlier failure is removed first.
// Adds nothing to the bytes. Failures are `Io`; the target is then unchanged.
Status write_private(const std::filesystem::path& target, std::string_view bytes);

}  // namespace profile
