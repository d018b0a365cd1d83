// The backup file the interface exports and imports: the profile, the preferences, the sharing
// rules and the interface's own conversations, under a marker and a version.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "profile/file.hpp"

namespace profile {

// The marker every backup carries, and the newest version this build reads and writes.
inline constexpr std::string_view kBackupFormat = "vantel-backup";
inline constexpr std::uint32_t kBackupVersion = 1;

// A backup file's contents. A plain value.
struct Backup {
    std::string format{kBackupFormat};
    std::uint32_t version = kBackupVersion;
    std::int64_t exported_at = 0;  // seconds since the Unix epoch
    Profile profile;
    std::optional<nlohmann::json> prefs;    // a JSON object
    std::optional<nlohmann::json> sharing;  // the sharing rules as written, any JSON value
    nlohmann::json conversations;           // the interface's value, stored and returned as is

    // Reads a backup: "format", "version", "exportedAt" and "profile" are required, "prefs" and
    // "sharing" may be missing or null, "conversations" missing reads as null; other keys are
    // ignored. Fails with "This isn't a Quillet backup file." (not JSON, a required field
    // missing, a wrong type, another marker) or with the newer-version sentence (version 2 on).
    static Result<Backup> parse(std::string_view bytes);

    // Pretty-printed with two-space indentation, keys in the order of the fields, absent values
    // as null, no final line break. Fails with the serialiser's message.
    Result<std::string> to_file_text() const;

    bool operator==(const Backup&) const = default;
};

// The text of a backup that cannot be read as one.
inline constexpr std::string_view kNotABackup = "This isn't a Quillet backup file.";

// Writes `bytes` to the user's chosen `target` through a uniquely named private temporary file
// (mode 0600, created exclusively) in the same folder, renamed over the target, so no other file
// of the folder is touched. The temporary file is removed on failure. Failures are `Io`; the
// target is then unchanged.
Status write_backup_file(const std::filesystem::path& target, std::string_view bytes);

}  // namespace profile
