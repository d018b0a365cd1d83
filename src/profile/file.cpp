/*
 * Reads and writes the profile file, a JSON object that may hold a "profile" object (id, name,
 * emails, createdAt) and a "prefs" object. `parse` rejects the whole file when the root or a known
 * field has the wrong type, but a missing key keeps its default. `load` builds on `parse` and
 * falls back to a fresh profile when the file is missing, unreadable, invalid or has an empty id.
 * That fresh profile gets a new random id and the current time, and `load` tries once to save it.
 * `emails` reads only the address list and returns none when any std::exception is thrown.
 */
#include "profile/file.hpp"

#include <exception>
#include <fstream>
#include <iterator>
#include <limits>

#include "clocks.hpp"
#include "hash.hpp"
#include "jsonutil.hpp"
#include "profile.hpp"

namespace profile {

namespace {

using nlohmann::json;

// Nullopt when the file cannot be opened or a hard read error sets badbit. Reaching end of file
// sets only eofbit and failbit, so a normal read still returns its bytes.
std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// Each reader is false when its key is present with a value of another type.
bool read_text(const json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    // An absent key leaves `out` as it was and counts as success, so missing fields keep their
    // defaults.
    if (it == obj.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool read_texts(const json& obj, const char* key, std::vector<std::string>& out) {
    auto it = obj.find(key);
    if (it == obj.end()) return true;
    if (!it->is_array()) return false;
    for (const auto& item : *it) {
        // One non-string item rejects the whole list. Items before it are already appended, but
        // `parse` then discards the whole file.
        if (!item.is_string()) return false;
        out.push_back(item.get<std::string>());
    }
    return true;
}

bool read_i64(const json& obj, const char* key, std::int64_t& out) {
    auto it = obj.find(key);
    if (it == obj.end()) return true;
    // Unsigned JSON integers above INT64_MAX are rejected rather than wrapped: 9223372036854775808
    // fails, while 9223372036854775807 is kept. Floating values such as 1.5 fail the integer check
    // below.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out = static_cast<std::int64_t>(v);
        return true;
    }
    if (!it->is_number_integer()) return false;
    out = it->get<std::int64_t>();
    return true;
}

}  // namespace

std::optional<ProfileFile> ProfileFile::parse(std::string_view text) {
    auto parsed = jsonutil::parse_strict(text);
    // A root that parses but is not an object, such as an array or a number, is rejected like
    // malformed text.
    if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
    const json& root = *parsed;
    ProfileFile file;
    if (auto it = root.find("profile"); it != root.end()) {
        if (!it->is_object()) return std::nullopt;
        Profile& p = file.profile;
        if (!read_text(*it, "id", p.id) || !read_text(*it, "name", p.name) || !read_texts(*it, "emails", p.emails) ||
            !read_i64(*it, "createdAt", p.created_at))
            return std::nullopt;
    }
    // A "prefs" of null counts as absent, which is what `to_file_text` writes when there are no
    // prefs.
    if (auto it = root.find("prefs"); it != root.end() && !it->is_null()) {
        if (!it->is_object()) return std::nullopt;
        file.prefs = *it;
    }
    return file;
}

std::string ProfileFile::to_file_text() const {
    nlohmann::ordered_json p;
    p["id"] = profile.id;
    p["name"] = profile.name;
    p["emails"] = profile.emails;
    p["createdAt"] = profile.created_at;
    nlohmann::ordered_json root;
    root["profile"] = std::move(p);
    // Writing null when there are no prefs keeps the key present. `parse` reads that null back as
    // absent, so save and load round-trip.
    root["prefs"] = prefs ? nlohmann::ordered_json(*prefs) : nlohmann::ordered_json();
    return jsonutil::dump(root, 2);
}

Status ProfileFile::save(const ProfileFile& file, const std::filesystem::path& path) {
    return write_private(path, file.to_file_text());
}

ProfileFile ProfileFile::load(const std::filesystem::path& path) {
    ProfileFile file;
    if (auto bytes = read_file(path)) {
        if (auto parsed = parse(*bytes)) file = std::move(*parsed);
    }
    // An empty id covers three cases: no file, a file that failed to parse, and a file whose id is
    // absent or "". Only then is a new identity made.
    if (!file.profile.id.empty()) return file;
    file.profile.id = hash::uuid_v4();
    file.profile.created_at = clocks::get().now_s();
    // The profile lives in memory until a later save succeeds.
    (void)save(file, path);
    return file;
}

// Shares `parse` with `load`, so a file with any wrong-typed field yields no addresses. It never
// creates or saves a profile.
std::vector<std::string> emails(const std::filesystem::path& path) {
    try {
        if (auto bytes = read_file(path)) {
            if (auto parsed = ProfileFile::parse(*bytes)) return std::move(parsed->profile.emails);
        }
    } catch (const std::exception&) {
        // Allocation failure: no addresses, as for an unreadable file.
    }
    return {};
}

}  // namespace profile
