/*
 * Reads a backup file's JSON strictly into a `Backup`, checking each field's presence and type and
 * turning every shape problem into the single not-a-backup failure, then writes one back with its
 * keys in a fixed order. The marker and the version are compared only after every field has been
 * read, so a newer backup that is also malformed still gets the not-a-backup message.
 * `write_backup_file` puts the text in place through a uniquely named temporary file in the
 * target's folder, created with mkostemp and renamed over the target.
 */
#include "profile/backup.hpp"

#include <cerrno>
#include <exception>
#include <limits>
#include <string>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "jsonutil.hpp"

namespace profile {

namespace {

using nlohmann::json;

error::Error not_a_backup() { return error::Error::other(std::string(kNotABackup)); }

}  // namespace

Result<Backup> Backup::parse(std::string_view bytes) {
    auto parsed = jsonutil::parse_strict(bytes);
    if (!parsed.ok() || !parsed->is_object()) return not_a_backup();
    const json& root = *parsed;
    Backup b;

    const auto format = root.find("format");
    if (format == root.end() || !format->is_string()) return not_a_backup();
    b.format = format->get<std::string>();

    const auto version = root.find("version");
    // Only a non-negative integer is accepted; a negative number, a real or a string is refused,
    // as is anything above 2^32 − 1.
    if (version == root.end() || !version->is_number_unsigned()) return not_a_backup();
    const auto v = version->get<std::uint64_t>();
    if (v > std::numeric_limits<std::uint32_t>::max()) return not_a_backup();
    b.version = static_cast<std::uint32_t>(v);

    const auto exported = root.find("exportedAt");
    if (exported == root.end() || !exported->is_number_integer()) return not_a_backup();
    // Both signed and unsigned JSON integers pass the check above; an unsigned value above 2^63 −
    // 1, such as 2^63, is refused before the signed read. Negative times are accepted.
    if (exported->is_number_unsigned() &&
        exported->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return not_a_backup();
    b.exported_at = exported->get<std::int64_t>();

    const auto prof = root.find("profile");
    if (prof == root.end()) return not_a_backup();
    auto p = Profile::from_json(*prof);
    if (!p) return not_a_backup();
    b.profile = std::move(*p);

    if (auto it = root.find("prefs"); it != root.end() && !it->is_null()) {
        if (!it->is_object()) return not_a_backup();
        b.prefs = *it;
    }
    if (auto it = root.find("sharing"); it != root.end() && !it->is_null()) b.sharing = *it;
    if (auto it = root.find("conversations"); it != root.end()) b.conversations = *it;

    if (b.format != kBackupFormat) return not_a_backup();
    // Example: a well-formed file with the right marker and version 2 gets this sentence, while
    // version 1 or 0 is read.
    if (b.version > kBackupVersion)
        return error::Error::other("This backup is from a newer version of Quillet. Update Quillet, then try again.");
    return b;
}

Result<std::string> Backup::to_file_text() const {
    try {
        // `ordered_json` keeps keys in insertion order, which gives the file its fixed key order.
        nlohmann::ordered_json root;
        root["format"] = format;
        root["version"] = version;
        root["exportedAt"] = exported_at;
        root["profile"] = profile.to_json();
        root["prefs"] = prefs ? nlohmann::ordered_json(*prefs) : nlohmann::ordered_json();
        root["sharing"] = sharing ? nlohmann::ordered_json(*sharing) : nlohmann::ordered_json();
        root["conversations"] = nlohmann::ordered_json(conversations);
        return jsonutil::dump(root, 2);
    } catch (const std::exception& e) {
        return error::Error::other(e.what());
    }
}

Status write_backup_file(const std::filesystem::path& target, std::string_view bytes) {
    // A bare file name keeps its temporary file in the current folder. The temporary file always
    // shares the target's folder, since a rename across file systems fails.
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    std::string tmpl = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    // mkstemp creates the file exclusively with mode 0600 under a name no other file has.
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return error::IoFailure::from_errno(errno);
    // Closes the descriptor and removes the temporary file before reporting, so a failure never
    // leaves a partial file behind.
    auto fail = [&](int err) -> Status {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return error::IoFailure::from_errno(err);
    };
    if (::fchmod(fd, 0600) != 0) return fail(errno);
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmpl.c_str());
        return error::IoFailure::from_errno(err);
    }
    if (::rename(tmpl.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmpl.c_str());
        return error::IoFailure::from_errno(err);
    }
    return {};
}

}  // namespace profile
