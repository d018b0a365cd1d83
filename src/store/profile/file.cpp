/*
 * Reads, writes and repairs the JSON profile file. `parse` and `to_file_text` convert between text
 * and a `ProfileFile`, and `save` refuses text longer than `kMaxFileBytes` before handing it to
 * `write_private`. `load` chains `read_file` and `parse`, and when no profile id results it stamps
 * a new id and creation time and saves. An unreadable regular file is first renamed aside; if that
 * rename fails, nothing is written. `emails` uses the same read and parse but never writes, and
 * `clean` normalises user input, failing on the first bad entry.
 */
#include "profile/file.hpp"

#include <algorithm>
#include <exception>

#include "clocks.hpp"
#include "hash.hpp"
#include "jsonutil.hpp"
#include "profile.hpp"
#include "unicode.hpp"

namespace profile {

namespace {

using nlohmann::json;

// Any failed read, including one refused under the `kMaxFileBytes` bound passed here, collapses to
// nothing, which callers treat like a missing file.
std::optional<std::string> read_file(const std::filesystem::path& path) {
    auto bytes = read_regular(path, kMaxFileBytes);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace

std::optional<Profile> Profile::from_json(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    Profile p;
    // Any reader reporting failure discards the whole profile; `||` stops at the first failing
    // field.
    if (!jsonutil::read_text(value, "id", p.id) || !jsonutil::read_text(value, "name", p.name) ||
        !jsonutil::read_texts(value, "emails", p.emails) || !jsonutil::read_i64(value, "createdAt", p.created_at))
        return std::nullopt;
    return p;
}

// ordered_json keeps insertion order, so the keys print as id, name, emails, createdAt.
nlohmann::ordered_json Profile::to_json() const {
    nlohmann::ordered_json p;
    p["id"] = id;
    p["name"] = name;
    p["emails"] = emails;
    p["createdAt"] = created_at;
    return p;
}

std::optional<ProfileFile> ProfileFile::parse(std::string_view text) {
    auto parsed = jsonutil::parse_strict(text);
    // A strict-parse failure and a non-object root both give nothing, which `load` treats as
    // unreadable.
    if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
    const json& root = *parsed;
    ProfileFile file;
    // An absent "profile" key leaves a default Profile with an empty id, which makes `load` create
    // one; a present but malformed profile rejects the whole file.
    if (auto it = root.find("profile"); it != root.end()) {
        auto p = Profile::from_json(*it);
        if (!p) return std::nullopt;
        file.profile = std::move(*p);
    }
    // A null "prefs" counts as absent, matching the null that `to_file_text` writes for empty
    // prefs, so a saved file parses back equal; any other non-object value rejects the file.
    if (auto it = root.find("prefs"); it != root.end() && !it->is_null()) {
        if (!it->is_object()) return std::nullopt;
        file.prefs = *it;
    }
    return file;
}

std::string ProfileFile::to_file_text() const {
    nlohmann::ordered_json root;
    root["profile"] = profile.to_json();
    root["prefs"] = prefs ? nlohmann::ordered_json(*prefs) : nlohmann::ordered_json();
    return jsonutil::dump(root, 2);
}

Result<std::string> ProfileFile::bounded_file_text() const {
    std::string text = to_file_text();
    // The bound is the same `kMaxFileBytes` that `read_file` passes, checked on the full
    // serialised text.
    if (text.size() > kMaxFileBytes) return error::Error::other(std::string(kFileTooLarge));
    return text;
}

Status ProfileFile::save(const ProfileFile& file, const std::filesystem::path& path) {
    auto text = file.bounded_file_text();
    // An oversized text returns before `write_private` runs, so the file on disk is untouched.
    if (!text) return text.take_error();
    return write_private(path, *text);
}

ProfileFile ProfileFile::load(const std::filesystem::path& path) {
    ProfileFile file;
    bool readable = false;
    // A read or parse failure leaves `file` default, with an empty id, and `readable` false.
    if (auto bytes = read_file(path)) {
        if (auto parsed = parse(*bytes)) {
            file = std::move(*parsed);
            readable = true;
        }
    }
    // A file with an id is returned without any write. A parsed file lacking one falls through but
    // keeps its name, emails and prefs.
    if (!file.profile.id.empty()) return file;
    const std::int64_t now = clocks::get().now_s();
    std::error_code ec;
    // Status checks report into `probe`, so only the rename's error reaches `ec`, which alone
    // decides whether to save.
    std::error_code probe;
    // Only a regular file that failed to read or parse is moved aside. A missing path, a symlink
    // (symlink_status does not follow it) or a readable file without an id is overwritten
    // directly.
    if (!readable && std::filesystem::symlink_status(path, probe).type() == std::filesystem::file_type::regular) {
        // The user's name, addresses and preferences may still be in there, readable by hand: the
        // file is moved aside before the new profile takes its place. Should that fail, the file
        // is not overwritten either.
        // Another unreadable file kept in the same second gets a counter, so none is lost.
        const std::string stem = "profile-unreadable-" + std::to_string(now);
        std::filesystem::path kept = path.parent_path() / (stem + ".json");
        // With now = T, the names tried are profile-unreadable-T.json, then -2, -3 and so on. If
        // all up to -999 exist, -999 is used anyway.
        for (int n = 2; std::filesystem::symlink_status(kept, probe).type() != std::filesystem::file_type::not_found &&
                        n < 1000;
             ++n)
            kept = path.parent_path() / (stem + "-" + std::to_string(n) + ".json");
        // The non-throwing overload puts a failure in `ec`.
        std::filesystem::rename(path, kept, ec);
    }
    file.profile.id = hash::uuid_v4();
    file.profile.created_at = now;
    // After a failed rename the new profile is returned unsaved, so the unreadable file stays for
    // the next load.
    if (ec) return file;
    // The profile lives in memory until a later save succeeds.
    (void)save(file, path);
    return file;
}

std::vector<std::string> emails(const std::filesystem::path& path) {
    try {
        if (auto bytes = read_file(path)) {
            // The addresses are moved out of the temporary parse result.
            if (auto parsed = ProfileFile::parse(*bytes)) return std::move(parsed->profile.emails);
        }
    } catch (const std::exception&) {
        // Allocation failure: no addresses, as for an unreadable file.
    }
    return {};
}

namespace {

bool is_valid_address(std::string_view a) {
    const auto at = a.find('@');
    if (at == std::string_view::npos || at == 0) return false;
    const std::string_view domain = a.substr(at + 1);
    if (domain.find('.') == std::string_view::npos) return false;
    // The previous check proves the domain non-empty, so front() has a character to read.
    if (domain.front() == '.') return false;
    if (a.back() == '.') return false;
    for (char32_t c : unicode::decode(a))
        if (unicode::is_white_space(c)) return false;
    return true;
}

}  // namespace

Result<std::pair<std::string, std::vector<std::string>>> clean(std::string_view name,
                                                               const std::vector<std::string>& emails) {
    std::u32string joined;
    bool pending_blank = false;
    // Leading blanks vanish because `pending_blank` stays false while `joined` is empty, and
    // trailing ones because a blank is written only before a later character. For example, "  Ana
    // \t Li " becomes "Ana Li".
    for (char32_t c : unicode::decode(name)) {
        if (unicode::is_white_space(c)) {
            pending_blank = !joined.empty();
            continue;
        }
        if (pending_blank) joined.push_back(U' ');
        pending_blank = false;
        joined.push_back(c);
    }
    // The count is in code points after collapsing, so 80 passes and 81 fails.
    if (joined.size() > 80) return error::Error::other("Keep the name under 80 characters.");

    std::vector<std::string> out;
    for (const auto& raw : emails) {
        std::string address = unicode::lower(unicode::trim(raw));
        if (address.empty()) continue;
        if (!is_valid_address(address)) return error::Error::other("\"" + address + "\" isn't an email address.");
        if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(std::move(address));
    }
    // The limit counts distinct, non-empty addresses, and is checked only after every address has
    // passed validation.
    if (out.size() > 20) return error::Error::other("Add at most 20 addresses.");
    return std::pair{unicode::encode(joined), std::move(out)};
}

}  // namespace profile
