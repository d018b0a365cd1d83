// "profile.json": the user's profile and the interface's free-form preferences.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace profile {

// The largest "profile.json" that `ProfileFile::load` and `emails` read, and so the largest that
// `ProfileFile::save` writes: a name, a few addresses and the interface's small preferences.
inline constexpr std::size_t kMaxFileBytes = 1u << 20;

// The sentence of a profile file refused for its size.
inline constexpr std::string_view kFileTooLarge = "The profile and preferences are too large to keep (1 MB at most).";

// The user profile. A plain value.
struct Profile {
    std::string id;                   // UUID v4, lower-case; empty only before the first load
    std::string name;
    std::vector<std::string> emails;
    std::int64_t created_at = 0;      // seconds since the Unix epoch

    // Reads a profile object: missing fields take their defaults, unknown keys are ignored; a
    // value of the wrong type, or not an object, gives nothing.
    static std::optional<Profile> from_json(const nlohmann::json& value);
    // {"id", "name", "emails", "createdAt"}.
    nlohmann::ordered_json to_json() const;

    bool operator==(const Profile&) const = default;
};

// The contents of "profile.json". A plain value.
struct ProfileFile {
    Profile profile;
    std::optional<nlohmann::json> prefs;  // a JSON object, as the interface stored it

    // The file as read; when it is missing or unreadable (larger than `kMaxFileBytes` included),
    // or holds no profile id yet, a new profile (new id, created now) is saved in its place (a
    // failure to save is ignored) and returned. A file that exists but cannot be read as a
    // profile is first kept, byte for byte, as "profile-unreadable-{unix seconds}.json" beside it.
    // Never fails.
    static ProfileFile load(const std::filesystem::path& path);
    // Writes `file` through the private writer. Fails with `kFileTooLarge`, writing nothing, when
    // its text is longer than `load` reads.
    static Status save(const ProfileFile& file, const std::filesystem::path& path);

    // Reads the file's JSON text: missing fields take their defaults, unknown keys are ignored; a
    // key given twice or a value of the wrong type gives nothing.
    static std::optional<ProfileFile> parse(std::string_view text);
    // Pretty-printed, two-space indentation, keys in declaration order, "prefs" null when absent,
    // no final line break.
    std::string to_file_text() const;
    // `to_file_text`, or `kFileTooLarge` when that is longer than `kMaxFileBytes`.
    Result<std::string> bounded_file_text() const;

    bool operator==(const ProfileFile&) const = default;
};

// The user's own addresses as the profile file at `path` stores them, read afresh at every call
// and never written (`ProfileFile::load` would create a profile); an empty list when the file is
// missing, unreadable or not a profile file. Never fails. Safe to call while the file is being
// saved: the private writer replaces it by a rename.
std::vector<std::string> emails(const std::filesystem::path& path);

// A name and a list of addresses made fit to store: the name's runs of white space become one
// blank and its ends are trimmed (at most 80 characters); each address is trimmed and lower-cased,
// empty ones are skipped, repeats dropped (the first keeps its place), at most 20. Fails with the
// sentence for the user naming the first fault.
Result<std::pair<std::string, std::vector<std::string>>> clean(std::string_view name,
                                                               const std::vector<std::string>& emails);

}  // namespace profile
