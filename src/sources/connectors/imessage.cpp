// Messages: reading chat.db into conversation windows.
#include "connectors/imessage.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <spdlog/spdlog.h>

#include "clocks.hpp"
#include "home.hpp"
#include "logging.hpp"
#include "connectors/people.hpp"
#include "unicode.hpp"
#include "words.hpp"

namespace imessage {

namespace {

// The logger is fetched on the first call and kept in a function-local static, so every later call
// returns the same shared pointer.
std::shared_ptr<spdlog::logger> log() {
    static const auto logger = logging::get("vantel_lib::imessage");
    return logger;
}

namespace appdb = connectors::appdb;
namespace fs = std::filesystem;

// Returned, wrapped by words::here, when the database path has no parent folder, or when neither
// the file nor its folder exists, or when the folder lists but the file is absent.
constexpr const char* kNotSetUp = "Messages isn't set up on this Mac (no message history found).";

// open checks these tables and columns with appdb::first_missing, so a changed layout fails up
// front with the missing name instead of failing in the middle of a collect. The list is built
// once, on the first call.
const std::vector<appdb::Required>& required_columns() {
    static const std::vector<appdb::Required> required = {
        {"message", {"ROWID", "text", "attributedBody", "handle_id", "date", "is_from_me", "associated_message_type"}},
        {"chat", {"ROWID", "chat_identifier", "display_name", "style"}},
        {"chat_message_join", {"chat_id", "message_id"}},
        {"handle", {"ROWID", "id"}},
        {"chat_handle_join", {"chat_id", "handle_id"}},
    };
    return required;
}

// Only the start of each text goes through the sort and reaches the reader: a message may be
// any size, and its window shows 1,600 bytes of it. The start holds far more than a window
// (`kReadChars`), which leaves room for leading white space and U+FFFC; the body's whole length
// tells whether its text runs past the data.
constexpr std::size_t kReadChars = 65'536;  // characters of a text, bytes of a body
// ?1 is the chat's ROWID. Rows whose associated_message_type is nonzero are left out, and NULL
// counts as 0. Column 6 is the body's full length, which attributed_body_bytes needs because
// column 4 holds at most kReadChars bytes. Ordering by date and then ROWID feeds the windower in
// time order and fixes the order of messages that share a date.
const std::string kMessagesSql =
    "SELECT m.ROWID, m.date, m.is_from_me, substr(m.text, 1, " + std::to_string(kReadChars) +
    ") AS text, substr(m.attributedBody, 1, " + std::to_string(kReadChars) +
    ") AS attributedBody,\n"
    "             m.handle_id, length(m.attributedBody)\n"
    "             FROM chat_message_join j JOIN message m ON m.ROWID = j.message_id\n"
    "             WHERE j.chat_id = ?1 AND COALESCE(m.associated_message_type, 0) = 0\n"
    "             ORDER BY m.date, m.ROWID";

// A chat whose style column equals this value is named and windowed as a group, even with one
// member or none.
constexpr std::int64_t kGroupStyle = 43;

// How much of a message's text the reader keeps for the windower: more than the windower reads
// (`Windower::max_text_bytes`), so a text cut here is still cut there and ends in "…".
constexpr std::size_t kKeptTextBytes = 2 * connectors::Windower::max_text_bytes;
// The substr in kMessagesSql must read more than clip_text keeps. This leaves room for leading
// white space and dropped U+FFFC characters, and the kept text can still reach kKeptTextBytes.
static_assert(kReadChars > kKeptTextBytes);

// The bytes of the text in an attributedBody, as they are stored; see `decode_attributed_body`.
// `body` may be the start of a longer body of `whole_size` bytes: the text's length is checked
// against the whole, and the part of it that `body` holds is returned.
std::optional<std::string_view> attributed_body_bytes(std::string_view body, std::uint64_t whole_size) {
    static constexpr std::string_view marker = "NSString";
    // Only the first "NSString" is used. A later one is never examined, even when the first has no
    // usable length after it.
    const std::size_t found = body.find(marker);
    if (found == std::string_view::npos) return std::nullopt;
    const std::string_view after = body.substr(found + marker.size());
    // The '+' must lie within the 16 bytes after the marker. A '+' found farther on counts as no
    // text.
    const std::size_t plus = after.substr(0, 16).find('+');
    if (plus == std::string_view::npos) return std::nullopt;

    std::size_t at = plus + 1;
    if (at >= after.size()) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(after[i])); };
    // A kind byte other than 0x81 or 0x82 is itself the length. For example, 0x05 means five bytes
    // of text follow at once.
    const unsigned char kind = static_cast<unsigned char>(after[at]);
    ++at;
    std::uint64_t length = kind;
    std::size_t width = 0;
    if (kind == 0x81) width = 2;
    if (kind == 0x82) width = 4;
    if (width > 0) {
        // Here at is at most after.size(), so this unsigned subtraction cannot wrap. Fewer than
        // width bytes left means the length field itself is cut off.
        if (after.size() - at < width) return std::nullopt;
        length = 0;
        // The length is little-endian. For example, 0x81 followed by 0x2C 0x01 gives 0x2C | 0x01
        // << 8 = 300.
        for (std::size_t i = 0; i < width; ++i) length |= byte(at + i) << (8 * i);
        at += width;
    }
    // body.size() - after.size() is the offset of `after` within body. whole_after is therefore
    // how many bytes of the whole body lie from `after` onward. Both callers pass a whole_size of
    // at least body.size(), so this does not wrap.
    const std::uint64_t whole_after = whole_size - (body.size() - after.size());
    // The length is checked against the whole body, not the prefix that was read. A text that runs
    // past the stored data is rejected, while one that only runs past the first kReadChars bytes
    // is kept.
    if (length > whole_after - at) return std::nullopt;
    // The view is capped at what `body` holds. For example, a length of 100,000 with 60,000 bytes
    // left returns those 60,000 bytes.
    return after.substr(at, static_cast<std::size_t>(std::min<std::uint64_t>(length, after.size() - at)));
}

// One message row as the windower takes it.
struct MessageRow {
    std::int64_t id = 0;
    std::int64_t unix_s = 0;
    // The value is kept as the raw integer. collect labels a message "Me" only when it is exactly
    // 1.
    std::int64_t from_me = 0;
    std::string text;  // U+FFFC left out, trimmed, at most about `kKeptTextBytes`
    // Empty when the row's handle_id is NULL. collect then shows a group sender as "Someone".
    std::optional<std::int64_t> handle_id;
};

// The row is read by column position as kMessagesSql lays it out. Any column of the wrong type
// fails the whole row, and collect counts it as skipped rather than stopping.
Result<MessageRow> read_message(const appdb::Stmt& row, std::int64_t now_s) {
    MessageRow m;
    auto id = row.int64(0);
    if (!id) return id.take_error();
    m.id = *id;
    const auto unix_s = row.apple_time(1);
    if (!unix_s) return row.type_failure(1, "an Apple time in range");
    // A date that plausible_message_time rejects against now_s fails the row. The error message
    // names the date both as a calendar day and as Unix seconds.
    if (!appdb::plausible_message_time(*unix_s, now_s)) {
        return error::Error::other("column 1 (date) holds " + connectors::fmt_time(*unix_s, "%F") + " (Unix time " +
                                   std::to_string(*unix_s) + "), which no message can have been sent at");
    }
    m.unix_s = *unix_s;
    auto from_me = row.int64(2);
    if (!from_me) return from_me.take_error();
    m.from_me = *from_me;
    // Both texts are read in place: a message may be any size, and its window keeps 1,600 bytes.
    auto text_column = row.optional_text_view(3);
    if (!text_column) return text_column.take_error();
    auto body = row.optional_blob_view(4);
    if (!body) return body.take_error();
    auto handle_id = row.optional_int64(5);
    if (!handle_id) return handle_id.take_error();
    m.handle_id = *handle_id;
    auto body_size = row.optional_int64(6);
    if (!body_size) return body_size.take_error();

    // The text column is used when clipping it to one byte leaves something, that is, when it has
    // a character clip_text keeps. Otherwise the attributedBody is tried.
    if (*text_column && !connectors::clip_text(**text_column, 1).empty()) {
        m.text = connectors::clip_text(**text_column, kKeptTextBytes, true);
    } else if (*body) {
        // A NULL or negative stored length counts as 0. Taking the max with the prefix size on the
        // next line keeps the whole at least body size, which the subtraction in
        // attributed_body_bytes relies on.
        const std::uint64_t whole = static_cast<std::uint64_t>(std::max<std::int64_t>(body_size->value_or(0), 0));
        // When the body yields no text, m.text stays empty and collect drops the message.
        if (auto bytes = attributed_body_bytes(**body, std::max<std::uint64_t>(whole, (*body)->size()))) {
            m.text = connectors::clip_text(*bytes, kKeptTextBytes, true);
        }
    }
    return m;
}

}  // namespace

std::string full_disk_access_message(std::string_view source, words::Platform p) {
    if (p != words::Platform::Mac) {
        return "Quillet can't open the " + std::string(source) +
               " database: your user account isn't allowed to read it. Check the file's permissions, then press "
               "Connect again.";
    }
    return "Quillet needs Full Disk Access to read " + std::string(source) +
           ". Open System Settings \xE2\x86\x92 Privacy & Security \xE2\x86\x92 Full Disk Access, turn on Quillet, "
           "then press Connect again.";
}

// Matching uses the lower-cased display text, so the three phrases match in any case. When one
// matches, the original text survives only in the log warning.
error::Error denied_or(const error::Error& failure, std::string_view source) {
    const std::string text = failure.display();
    const std::string lowered = unicode::lower(text);
    for (const char* phrase : {"authorization denied", "unable to open", "not permitted"}) {
        if (lowered.find(phrase) != std::string::npos) {
            log()->warn("{}: open failed: {}", source, text);
            return error::Error::other(full_disk_access_message(source));
        }
    }
    return failure;
}

Result<std::filesystem::path> default_db_path() {
    auto home = home::dir();
    if (!home) return home.take_error();
    return *home / "Library/Messages/chat.db";
}

// The body serves as its own whole, so a length running past the data gives nothing. Only this
// path makes the bytes valid UTF-8; read_message hands the raw bytes to clip_text.
std::optional<std::string> decode_attributed_body(std::string_view body) {
    auto bytes = attributed_body_bytes(body, body.size());
    if (!bytes) return std::nullopt;
    return unicode::to_valid_utf8(*bytes);
}

std::string chat_name(const std::optional<std::string>& display_name, std::string_view chat_identifier,
                      const std::vector<std::string>& members, bool group, const people::People& people) {
    if (display_name) {
        std::string trimmed = unicode::trim(*display_name);
        if (!trimmed.empty()) return trimmed;
    }
    // A one-to-one chat shows only its first known member. It falls back to chat_identifier when
    // the chat has no known members.
    if (!group) return people.display(members.empty() ? chat_identifier : std::string_view(members.front()));
    std::vector<std::string> names;
    names.reserve(members.size());
    for (const auto& member : members) names.push_back(people.display(member));
    // Sorting is by displayed name, not by handle, so the result does not depend on join-table
    // order. For example, members showing as "Zoe" and "Al" give "Al, Zoe".
    std::sort(names.begin(), names.end());
    if (names.empty()) return "a group";
    if (names.size() <= 3) {
        std::string joined = names[0];
        for (std::size_t i = 1; i < names.size(); ++i) joined += ", " + names[i];
        return joined;
    }
    // With five members this gives "A, B and 3 others": the count covers everyone after the first
    // two.
    return names[0] + ", " + names[1] + " and " + std::to_string(names.size() - 2) + " others";
}

// ---------------------------------------------------------------------------------------------
// The connector
// ---------------------------------------------------------------------------------------------

MessagesConnector::MessagesConnector(fs::path db_path) : db_path_(std::move(db_path)) {}

// stat runs before SQLite, so a missing file can be told apart from one that exists but cannot be
// opened.
Result<appdb::Db> MessagesConnector::open(const fs::path& db_path) {
    struct stat info{};
    if (::stat(db_path.c_str(), &info) != 0) {
        // A folder that is missing means there is no Messages data at all; only a folder that
        // exists and cannot be listed points at the permission.
        if (!db_path.has_parent_path()) return error::Error::other(words::here(kNotSetUp));
        std::error_code ec;
        fs::directory_iterator listing(db_path.parent_path(), ec);
        // A listing error other than not-found, such as a refusal, gets the Full Disk Access
        // message. A missing folder gets kNotSetUp.
        if (ec && ec != std::errc::no_such_file_or_directory) {
            return error::Error::other(full_disk_access_message("Messages"));
        }
        return error::Error::other(words::here(kNotSetUp));
    }
    auto db = appdb::open(db_path);
    if (!db) return denied_or(db.error(), "Messages");
    // The column check can be the first query to hit a refusal. Its SQLite failure therefore goes
    // through denied_or too and gets the same message as a failed open.
    auto missing = appdb::first_missing(*db, required_columns());
    if (!missing) return denied_or(missing.error(), "Messages");
    if (*missing) {
        return error::Error::other("Messages' database layout changed (" + **missing +
                                   " is missing); Quillet needs an update");
    }
    return db;
}

// The watch names the folder plus the file name. A path with no parent folder is not watched.
std::optional<connectors::WatchSpec> MessagesConnector::watch() const {
    if (!db_path_.has_parent_path()) return std::nullopt;
    return connectors::WatchSpec{db_path_.parent_path(), "chat.db"};
}

Status MessagesConnector::check() {
    auto db = open(db_path_);
    if (!db) return db.take_error();
    return {};
}

// The highest message ROWID, or 0 for an empty table. collect compares its since with message ids
// in the same terms.
Result<std::int64_t> MessagesConnector::cursor() {
    auto db = open(db_path_);
    if (!db) return db.take_error();
    auto stmt = db->prepare("SELECT COALESCE(max(ROWID), 0) FROM message");
    if (!stmt) return stmt.take_error();
    auto row = stmt->step();
    if (!row) return row.take_error();
    return stmt->int64(0);
}

Result<std::vector<connectors::Group>> MessagesConnector::collect(std::optional<std::int64_t> since,
                                                                  const people::People& people) {
    // Exceptions thrown anywhere below, row callbacks included, become an Other error prefixed
    // "Messages: " and a log warning.
    try {
        auto db = open(db_path_);
        if (!db) return db.take_error();

        // A row that cannot be read costs that row only; SQLite's own failures still end the
        // collect.
        appdb::SkippedRows skipped_rows;
        // skip records a row's failure in skipped_rows and always returns success, so db->each
        // keeps going. Only each's own failures reach QL_TRY.
        const auto skip = [&](Status read) {
            if (!read) skipped_rows.add(read.error());
            return Status();
        };

        // Maps handle ROWID to its id text. A duplicate ROWID keeps the last row read.
        std::unordered_map<std::int64_t, std::string> handles;
        QL_TRY(db->each("SELECT ROWID, id FROM handle", [&](const appdb::Stmt& row) -> Status {
            return skip([&]() -> Status {
                auto id = row.int64(0);
                QL_TRY(id);
                auto handle = row.name(1);
                QL_TRY(handle);
                handles[*id] = std::move(*handle);
                return {};
            }());
        }));

        std::unordered_map<std::int64_t, std::vector<std::string>> members;
        QL_TRY(db->each("SELECT chat_id, handle_id FROM chat_handle_join", [&](const appdb::Stmt& row) -> Status {
            return skip([&]() -> Status {
                auto chat = row.int64(0);
                QL_TRY(chat);
                auto handle = row.int64(1);
                QL_TRY(handle);
                // A handle missing from `handles`, whether unreadable or absent, is dropped
                // silently. A chat's member list can therefore be shorter than its join rows.
                if (auto known = handles.find(*handle); known != handles.end()) members[*chat].push_back(known->second);
                return {};
            }());
        }));

        // Filled only when since is set. Without since, every chat is collected.
        std::unordered_set<std::int64_t> changed;
        if (since) {
            auto stmt = db->prepare("SELECT DISTINCT chat_id FROM chat_message_join WHERE message_id > ?1");
            if (!stmt) return stmt.take_error();
            stmt->bind(1, *since);
            for (;;) {
                auto more = stmt->step();
                if (!more) return more.take_error();
                if (!*more) break;
                auto chat = stmt->int64(0);
                if (!chat) continue;  // not a chat's row id: no chat can match it
                changed.insert(*chat);
            }
        }

        struct Chat {
            std::int64_t id;
            std::string identifier;
            std::optional<std::string> display_name;
            std::int64_t style;
        };
        std::vector<Chat> chats;
        QL_TRY(db->each("SELECT ROWID, chat_identifier, display_name, style FROM chat",
                        [&](const appdb::Stmt& row) -> Status {
                            return skip([&]() -> Status {
                                auto id = row.int64(0);
                                QL_TRY(id);
                                auto identifier = row.optional_name(1);
                                QL_TRY(identifier);
                                auto display_name = row.optional_name(2);
                                QL_TRY(display_name);
                                auto style = row.int64(3);
                                QL_TRY(style);
                                // A NULL chat_identifier becomes empty, and chat_name shows that
                                // for a one-to-one chat with no known members.
                                chats.push_back(Chat{*id, identifier->value_or(""), std::move(*display_name), *style});
                                return {};
                            }());
                        }));

        auto messages = db->prepare(kMessagesSql);
        if (!messages) return messages.take_error();
        // now_s is read once, so every message in this collect is judged against the same moment.
        const std::int64_t now_s = clocks::get().now_s();
        appdb::SkippedRows skipped_messages;
        // An empty static list lets chat_members be a reference in both branches.
        static const std::vector<std::string> no_members;
        std::vector<connectors::Group> groups;
        for (const Chat& chat : chats) {
            if (since && !changed.contains(chat.id)) continue;
            const auto found = members.find(chat.id);
            const auto& chat_members = found != members.end() ? found->second : no_members;
            // Either the style or more than one known member makes a chat a group. This decides
            // the window title, the chat name and how senders are labelled.
            const bool group = chat.style == kGroupStyle || chat_members.size() > 1;
            const std::string name = chat_name(chat.display_name, chat.identifier, chat_members, group, people);
            connectors::Windower windower("imessage://chat/" + std::to_string(chat.id),
                                          std::string(group ? "Messages group" : "Messages chat") + " with " + name);

            // SQLite does not allow rebinding a statement in mid-run, so the one prepared
            // statement is reset before each chat's id is bound.
            messages->reset();
            messages->bind(1, chat.id);
            for (;;) {
                auto more = messages->step();
                if (!more) return more.take_error();
                if (!*more) break;
                // A row that read_message cannot read is counted and skipped. A failed step,
                // though, ends the whole collect.
                auto message = read_message(*messages, now_s);
                if (!message) {
                    skipped_messages.add(message.error());
                    continue;
                }
                if (message->text.empty()) continue;

                std::string who;
                // Only from_me == 1 is "Me". In a group, the sender's handle is shown through
                // people, or "Someone" when unknown. In a one-to-one chat, every incoming message
                // carries the chat's name.
                if (message->from_me == 1) {
                    who = "Me";
                } else if (group) {
                    auto handle = message->handle_id ? handles.find(*message->handle_id) : handles.end();
                    who = handle != handles.end() ? people.display(handle->second) : "Someone";
                } else {
                    who = name;
                }
                windower.push(message->id, message->unix_s, who, message->text);
            }
            // finish flushes the last open window. A chat with no windows still adds a group, so
            // each collected chat yields exactly one group.
            groups.push_back(windower.finish());
        }
        // Skipped rows are only summarised in the log and never fail the collect.
        if (skipped_rows.count > 0) log()->warn("{}", skipped_rows.summary("handle, member or chat rows"));
        if (skipped_messages.count > 0) log()->warn("{}", skipped_messages.summary("messages"));
        return groups;
    } catch (const std::exception& e) {
        log()->warn("collect: {}", e.what());
        return error::Error::other(std::string("Messages: ") + e.what());
    }
}

}  // namespace imessage
