// The Messages source: chat.db read into conversation windows, and the rule that turns SQLite's
// permission failures into the Full Disk Access message, which the other readers of Apple's
// databases share.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"

namespace imessage {

// "Quillet needs Full Disk Access to read {source}. Open System Settings → Privacy & Security →
// Full Disk Access, turn on Quillet, then press Connect again." Pure.
std::string full_disk_access_message(std::string_view source);

// `failure` when it is not a permission failure; otherwise (its display text, lower-cased, holds
// "authorization denied", "unable to open" or "not permitted") an `Other` failure with the Full
// Disk Access message for `source`, and a warning "{source}: open failed: {text}" in the log.
error::Error denied_or(const error::Error& failure, std::string_view source);

// The home folder joined with "Library/Messages/chat.db"; fails as `home::dir` does.
Result<std::filesystem::path> default_db_path();

}  // namespace imessage
