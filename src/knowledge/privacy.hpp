// What may leave this computer for a cloud model, and the record of what did.
//
// `SharingRules` is a plain value ("sharing.json"): copy it freely; its functions are pure apart
// from `load` and `save`, which touch only the file they are given. The sharing log
// ("shared-log.jsonl", one JSON entry per line, mode 0600) is written only by `append_log`,
// `forget_conversation` and `clear_log`, which share one process-wide lock, so two writers in
// this process never interleave a line or lose one; `read_log` needs no lock because a rewrite
// replaces the file by renaming. Every function is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace db {
struct SearchHit;
}  // namespace db

namespace privacy {

// ---------------------------------------------------------------------------------------------
// Sharing rules
// ---------------------------------------------------------------------------------------------

// Which source kinds may go to cloud models, which conversations never may, and whether the
// user is asked before each send. A default-constructed value is the default rules.
struct SharingRules {
    // Source ids ("notes", "whatsapp", …) compared exactly.
    std::vector<std::string> shared_sources{"notes"};
    // Conversation path prefixes; a path belongs to one when it begins with it followed by "/".
    // `load` and `from_json` drop a trailing "/" from each, the form paths give a conversation.
    std::vector<std::string> private_chats;
    bool confirm_before_sending = false;
    // The older form of the rules, read but never written; `load` turns them into
    // `shared_sources` and clears them.
    std::optional<bool> share_notes;
    std::optional<bool> share_whatsapp;

    // Only notes shared, no private chats, no confirmation.
    static SharingRules defaults();

    // The rules in "sharing.json" at `path`. A missing, unreadable or malformed file (not JSON,
    // not an object, a value of the wrong type, a key given twice; no regular file of at most
    // `profile::kMaxSettingsBytes`, opened without waiting) gives the default rules, so
    // nothing is shared that the user did not allow. An older file's flags become
    // `shared_sources`. Never writes the file; never fails.
    static SharingRules load(const std::filesystem::path& path);
    // Turns the older flags, when either is set, into `shared_sources` and clears them, as `load`
    // does: notes shared unless "shareNotes" is false, WhatsApp only when "shareWhatsapp" is true.
    void convert_older_flags();

    // Writes the three current keys, pretty-printed with two spaces and no final line feed,
    // through a sibling temporary file (mode 0600) renamed over `path`, so a crash leaves the old
    // rules or the new ones, never half a file. Fails with `Io`; the file is then unchanged.
    Status save(const std::filesystem::path& path) const;

    // Whether a passage may be sent: its source is shared and it lies in no private chat.
    bool allows(const db::SearchHit& hit) const;
    bool allows_path(std::string_view source, std::string_view path) const;

    // The compact form the interface exchanges: {"sharedSources", "privateChats",
    // "confirmBeforeSending"}.
    nlohmann::ordered_json to_json() const;
    // The same object as the interface sends it: missing keys take their defaults, the older
    // flags are kept as given but not applied. A value of the wrong type, or not an object, fails
    // with an `Other` sentence naming the key.
    static Result<SharingRules> from_json(const nlohmann::json& value);

    bool operator==(const SharingRules&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Sharing log
// ---------------------------------------------------------------------------------------------

// One passage as it was sent.
struct SharedPassage {
    std::string source;
    std::string heading;
    std::string text;

    bool operator==(const SharedPassage&) const = default;
};

// One send to a cloud model.
struct SharedEntry {
    std::int64_t at = 0;  // Unix seconds
    std::string to;       // the receiving model's label
    std::string question;
    std::vector<SharedPassage> passages;  // in the order sent
    std::optional<std::string> conversation;  // the interface's conversation id

    // An entry stamped with the current time (`clocks::get()`), the question trimmed of
    // surrounding white space, one passage per hit in order, no conversation.
    static SharedEntry make(std::string to, std::string_view question, const std::vector<db::SearchHit>& hits);

    // This entry with `conversation` as its conversation id; none or an empty id leaves it
    // without one.
    SharedEntry in_conversation(const std::optional<std::string>& conversation) const;

    // The log line's object: {"at", "to", "question", "passages", "conversation"}, the last key
    // only when there is a conversation.
    nlohmann::ordered_json to_json() const;

    bool operator==(const SharedEntry&) const = default;
};

// Appends `entry` as one compact JSON line. A new log is created with mode 0600, and an older
// one is narrowed to 0600 again. A last line without its line feed, left by a process killed
// while appending, is removed first. Fails with `Io`, writing nothing, when the path is a
// symbolic link, not a regular file, not owned by this process's user, or cannot be narrowed.
Status append_log(const std::filesystem::path& path, const SharedEntry& entry);

// How much of the sharing log is read. The log grows by a line with every send and is never
// trimmed by itself: `read_log` reads its last `kMaxLogReadBytes` (far more than the entries it is
// asked for), and `forget_conversation`, which rewrites it whole, refuses a larger log, leaving
// it as it is.
inline constexpr std::size_t kMaxLogReadBytes = 64u << 20;

// At most `limit` entries, newest (last appended) first, from the last `kMaxLogReadBytes` of the
// log. Lines that are not a valid entry are skipped without counting; a missing, unreadable or
// non-UTF-8 log, or one that is no regular file (opened without waiting, so a FIFO holds nobody),
// gives nothing. Never fails.
std::vector<SharedEntry> read_log(const std::filesystem::path& path, std::size_t limit);

// Removes the entries of `conversation` (exact comparison) and returns how many. Every other
// line stays as it was, in order. Nothing to remove leaves the file untouched; otherwise the log
// is rewritten through "<name>.jsonl.tmp" (mode 0600, flushed to disk) renamed over it. A missing
// log removes 0. Fails with `Io`, the log untouched, for a log that is no regular file (EINVAL)
// or holds more than `kMaxLogReadBytes` (EFBIG); a temporary file may remain after a failed
// rewrite.
Result<std::size_t> forget_conversation(const std::filesystem::path& path, std::string_view conversation);

// Deletes the log; a missing log counts as success. Fails with `Io`.
Status clear_log(const std::filesystem::path& path);

}  // namespace privacy
