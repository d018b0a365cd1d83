// The sharing rules and the sharing log.
#include "privacy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <mutex>
#include <system_error>

#include "clocks.hpp"
#include "db.hpp"
#include "jsonutil.hpp"
#include "profile.hpp"
#include "unicode.hpp"

namespace privacy {
namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Serialises the log's writers in this process: an append racing a rewrite would otherwise be
// lost when the rewrite renames its copy over the log.
std::mutex& log_mutex() {
    static std::mutex mu;
    return mu;
}

error::Error last_io_error() { return error::IoFailure::from_errno(errno); }

enum class Read { Ok, Missing, Failed };

// The whole regular file at `path` when it holds at most `max_bytes`, or why not: `err` is the
// system's error (EINVAL for a FIFO, a device or a folder, which are refused without waiting;
// EFBIG for a larger file).
Read read_file(const std::filesystem::path& path, std::size_t max_bytes, std::string& out, int& err) {
    auto bytes = profile::read_regular(path, max_bytes);
    if (!bytes) {
        const error::IoFailure* io = bytes.error().io();
        err = io != nullptr ? io->code.value() : EIO;
        return err == ENOENT ? Read::Missing : Read::Failed;
    }
    out = std::move(*bytes);
    return Read::Ok;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Removes a last line that has no line feed: what a process killed during an append leaves (a
// large write can stop part-way). It can never be read as an entry, the next entry would be
// joined to it, and a character cut in half would make the whole log unreadable. False, with
// errno set, when the file cannot be read or shortened.
bool drop_cut_line(int fd) {
    off_t pos = ::lseek(fd, 0, SEEK_END);
    if (pos < 0) return false;
    const off_t end = pos;
    char buf[4096];
    while (pos > 0) {
        const off_t start = pos > static_cast<off_t>(sizeof buf) ? pos - static_cast<off_t>(sizeof buf) : 0;
        const ssize_t n = ::pread(fd, buf, static_cast<std::size_t>(pos - start), start);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        for (ssize_t i = n - 1; i >= 0; --i) {
            if (buf[i] != '\n') continue;
            const off_t keep = start + i + 1;
            return keep == end || ::ftruncate(fd, keep) == 0;
        }
        pos = start;
    }
    return end == 0 || ::ftruncate(fd, 0) == 0;
}

std::optional<SharedEntry> parse_entry(std::string_view line);

// `text` without a last line that lacks its line feed and is no entry: what an append cut short
// leaves (the next append drops it too). Cut inside a character, it would otherwise make the
// whole log unreadable.
std::string_view without_cut_line(std::string_view text) {
    if (text.empty() || text.back() == '\n') return text;
    const auto nl = text.rfind('\n');
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    const std::string_view last = text.substr(start);
    if (unicode::is_valid_utf8(last) && parse_entry(last)) return text;
    return text.substr(0, start);
}

// The lines of `text`: split at line feeds, a carriage return directly before one dropped, no
// empty line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = nl + 1;
    }
    return lines;
}

// ---- sharing rules ----

bool is_string_list(const Json& v) {
    return v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_string(); });
}

// A private chat as paths name its conversation: without a trailing "/". Written with one
// ("whatsapp/secret/"), it would only cover paths with "//" after it, which no conversation has, and
// keep nothing here. Without it, the entry covers everything the form with it covered and more,
// so no rule read this way keeps less here than before; "/" becomes "", every absolute path.
std::string as_path_prefix(std::string chat) {
    while (!chat.empty() && chat.back() == '/') chat.pop_back();
    return chat;
}

// Reads the known keys of `object` into `rules`, private chats as paths name them; false at the
// first value of the wrong type.
bool read_rules(const Json& object, SharingRules& rules, std::string& bad_key) {
    const auto fail = [&](const char* key) {
        bad_key = key;
        return false;
    };
    if (auto it = object.find("sharedSources"); it != object.end()) {
        if (!is_string_list(*it)) return fail("sharedSources");
        rules.shared_sources = it->get<std::vector<std::string>>();
    }
    if (auto it = object.find("privateChats"); it != object.end()) {
        if (!is_string_list(*it)) return fail("privateChats");
        rules.private_chats = it->get<std::vector<std::string>>();
        for (auto& chat : rules.private_chats) chat = as_path_prefix(std::move(chat));
    }
    if (auto it = object.find("confirmBeforeSending"); it != object.end()) {
        if (!it->is_boolean()) return fail("confirmBeforeSending");
        rules.confirm_before_sending = it->get<bool>();
    }
    for (const auto& [key, field] : {std::pair{"shareNotes", &SharingRules::share_notes},
                                     std::pair{"shareWhatsapp", &SharingRules::share_whatsapp}}) {
        auto it = object.find(key);
        if (it == object.end() || it->is_null()) continue;
        if (!it->is_boolean()) return fail(key);
        rules.*field = it->get<bool>();
    }
    return true;
}

// ---- sharing log ----

const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::int64_t> integer(const Json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

std::optional<SharedEntry> parse_entry(std::string_view line) {
    // Strict parsing: a key given twice makes the line unreadable rather than silently one value.
    auto parsed = jsonutil::parse_strict(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& o = *parsed;
    const Json* at = member(o, "at");
    const Json* to = member(o, "to");
    const Json* question = member(o, "question");
    const Json* passages = member(o, "passages");
    if (!at || !to || !question || !passages) return std::nullopt;
    SharedEntry entry;
    const auto seconds = integer(*at);
    if (!seconds || !to->is_string() || !question->is_string() || !passages->is_array()) return std::nullopt;
    entry.at = *seconds;
    entry.to = to->get<std::string>();
    entry.question = question->get<std::string>();
    for (const auto& p : *passages) {
        if (!p.is_object()) return std::nullopt;
        const Json* source = member(p, "source");
        const Json* heading = member(p, "heading");
        const Json* text = member(p, "text");
        if (!source || !heading || !text || !source->is_string() || !heading->is_string() || !text->is_string()) {
            return std::nullopt;
        }
        entry.passages.push_back({source->get<std::string>(), heading->get<std::string>(), text->get<std::string>()});
    }
    if (const Json* conversation = member(o, "conversation"); conversation && !conversation->is_null()) {
        if (!conversation->is_string()) return std::nullopt;
        entry.conversation = conversation->get<std::string>();
    }
    return entry;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sharing rules

SharingRules SharingRules::defaults() { return SharingRules{}; }

SharingRules SharingRules::load(const std::filesystem::path& path) {
    std::string text;
    int err = 0;
    if (read_file(path, profile::kMaxSettingsBytes, text, err) != Read::Ok) return defaults();
    auto parsed = jsonutil::parse_strict(text);
    if (!parsed || !parsed->is_object()) return defaults();
    SharingRules rules;
    std::string bad_key;
    if (!read_rules(*parsed, rules, bad_key)) return defaults();
    rules.convert_older_flags();
    return rules;
}

void SharingRules::convert_older_flags() {
    if (!share_notes && !share_whatsapp) return;
    std::vector<std::string> sources;
    if (share_notes.value_or(true)) sources.emplace_back("notes");
    if (share_whatsapp.value_or(false)) sources.emplace_back("whatsapp");
    shared_sources = std::move(sources);
    share_notes.reset();
    share_whatsapp.reset();
}

nlohmann::ordered_json SharingRules::to_json() const {
    OJson j = OJson::object();
    j["sharedSources"] = shared_sources;
    j["privateChats"] = private_chats;
    j["confirmBeforeSending"] = confirm_before_sending;
    return j;
}

Result<SharingRules> SharingRules::from_json(const nlohmann::json& value) {
    if (!value.is_object()) {
        return error::Error::other("invalid type: " + std::string(value.type_name()) + ", expected struct SharingRules");
    }
    SharingRules rules;
    std::string bad_key;
    if (!read_rules(value, rules, bad_key)) {
        return error::Error::other("invalid type for field `" + bad_key + "`, expected struct SharingRules");
    }
    return rules;
}

Status SharingRules::save(const std::filesystem::path& path) const {
    return profile::write_private(path, jsonutil::dump(to_json(), 2));
}

bool SharingRules::allows(const db::SearchHit& hit) const { return allows_path(hit.source, hit.path); }

bool SharingRules::allows_path(std::string_view source, std::string_view path) const {
    if (std::find(shared_sources.begin(), shared_sources.end(), source) == shared_sources.end()) return false;
    return std::none_of(private_chats.begin(), private_chats.end(), [&](const std::string& chat) {
        return path.size() > chat.size() && path.starts_with(chat) && path[chat.size()] == '/';
    });
}

// ---------------------------------------------------------------------------------------------
// Sharing log

SharedEntry SharedEntry::make(std::string to, std::string_view question, const std::vector<db::SearchHit>& hits) {
    SharedEntry entry;
    entry.at = clocks::get().now_s();
    entry.to = std::move(to);
    entry.question = unicode::trim(question);
    entry.passages.reserve(hits.size());
    for (const auto& h : hits) entry.passages.push_back({h.source, h.heading, h.content});
    return entry;
}

SharedEntry SharedEntry::in_conversation(const std::optional<std::string>& id) const {
    SharedEntry entry = *this;
    entry.conversation.reset();
    if (id && !id->empty()) entry.conversation = *id;
    return entry;
}

nlohmann::ordered_json SharedEntry::to_json() const {
    OJson j = OJson::object();
    j["at"] = at;
    j["to"] = to;
    j["question"] = question;
    OJson list = OJson::array();
    for (const auto& p : passages) {
        OJson o = OJson::object();
        o["source"] = p.source;
        o["heading"] = p.heading;
        o["text"] = p.text;
        list.push_back(std::move(o));
    }
    j["passages"] = std::move(list);
    if (conversation) j["conversation"] = *conversation;
    return j;
}

Status append_log(const std::filesystem::path& path, const SharedEntry& entry) {
    // One write of the whole line, so even another process appending at once cannot split it.
    const std::string line = jsonutil::dump(entry.to_json()) + "\n";
    std::lock_guard lock(log_mutex());
    // Created private from the start: the log holds the user's passages. A link planted at the
    // log's path, or a file someone else owns, would carry them elsewhere or leave them readable
    // by another user; neither is written to.
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return last_io_error();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return error::IoFailure::from_errno(err);
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return error::IoFailure::from_errno(S_ISREG(st.st_mode) ? EPERM : EINVAL);
    }
    // An older log may have been created with a wider mode; one that cannot be narrowed is not a
    // private log, so the append fails rather than reporting success.
    if (::fchmod(fd, 0600) != 0 || !drop_cut_line(fd)) {
        const int err = errno;
        ::close(fd);
        return error::IoFailure::from_errno(err);
    }
    const bool written = write_all(fd, line);
    const int write_errno = errno;
    const bool closed = ::close(fd) == 0;
    if (!written) return error::IoFailure::from_errno(write_errno);
    if (!closed) return last_io_error();
    return {};
}

std::vector<SharedEntry> read_log(const std::filesystem::path& path, std::size_t limit) {
    std::vector<SharedEntry> entries;
    if (limit == 0) return entries;
    auto tail = profile::read_regular_tail(path, kMaxLogReadBytes);
    if (!tail) return entries;
    std::string_view text = tail->bytes;
    // Read from the middle of the log: its first line may be the end of an older one.
    if (tail->offset > 0) {
        const auto nl = text.find('\n');
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
    const std::string_view whole = without_cut_line(text);
    if (!unicode::is_valid_utf8(whole)) return entries;
    const auto lines = split_lines(whole);
    for (auto it = lines.rbegin(); it != lines.rend() && entries.size() < limit; ++it) {
        if (auto entry = parse_entry(*it)) entries.push_back(std::move(*entry));
    }
    return entries;
}

Result<std::size_t> forget_conversation(const std::filesystem::path& path, std::string_view conversation) {
    std::lock_guard lock(log_mutex());
    std::string text;
    int err = 0;
    switch (read_file(path, kMaxLogReadBytes, text, err)) {
        case Read::Missing:
            return std::size_t{0};
        case Read::Failed:
            return error::IoFailure::from_errno(err);
        case Read::Ok:
            break;
    }
    // Written back, a cut line would become a whole line that the next append no longer drops.
    text.resize(without_cut_line(text).size());
    if (!unicode::is_valid_utf8(text)) {
        return error::IoFailure{std::make_error_code(std::errc::illegal_byte_sequence),
                                "stream did not contain valid UTF-8"};
    }
    std::string kept;
    kept.reserve(text.size());
    std::size_t removed = 0;
    for (const auto line : split_lines(text)) {
        if (auto entry = parse_entry(line); entry && entry->conversation == conversation) {
            ++removed;
            continue;
        }
        kept.append(line);
        kept.push_back('\n');
    }
    if (removed == 0) return removed;

    auto tmp = path;
    tmp.replace_extension("jsonl.tmp");
    // A temporary file left by an earlier failure may be readable by others or be a link pointing
    // elsewhere; writing through it would expose the log, so it goes and the file is made anew.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return last_io_error();
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return last_io_error();
    // Some file systems ignore the create mode.
    if (::fchmod(fd, 0600) != 0 || !write_all(fd, kept) || ::fsync(fd) != 0) {
        const int saved = errno;
        ::close(fd);
        return error::IoFailure::from_errno(saved);
    }
    if (::close(fd) != 0) return last_io_error();
    if (::rename(tmp.c_str(), path.c_str()) != 0) return last_io_error();
    return removed;
}

Status clear_log(const std::filesystem::path& path) {
    std::lock_guard lock(log_mutex());
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_io_error();
    return {};
}

}  // namespace privacy
