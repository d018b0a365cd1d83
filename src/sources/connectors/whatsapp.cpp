// WhatsApp: reading ChatStorage.sqlite into conversation windows.
#include "connectors/whatsapp.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <unordered_set>
#include <utility>

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include "clocks.hpp"
#include "home.hpp"
#include "logging.hpp"
#include "unicode.hpp"
#include "words.hpp"

namespace whatsapp {

namespace {

namespace appdb = connectors::appdb;
namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = logging::get("vantel_lib::whatsapp");
    return logger;
}

// Built once. `open` checks these tables and columns before any query runs, so a changed layout is
// reported as one message instead of a failing query in the middle of a read.
const std::vector<appdb::Required>& required_columns() {
    static const std::vector<appdb::Required> required = {
        {"ZWAMESSAGE", {"Z_PK", "ZCHATSESSION", "ZMESSAGEDATE", "ZISFROMME", "ZMESSAGETYPE", "ZTEXT", "ZGROUPMEMBER"}},
        {"ZWACHATSESSION", {"Z_PK", "ZPARTNERNAME", "ZCONTACTJID", "ZSESSIONTYPE", "ZREMOVED"}},
        {"ZWAGROUPMEMBER", {"Z_PK", "ZCONTACTNAME", "ZFIRSTNAME", "ZMEMBERJID"}},
        {"ZWAPROFILEPUSHNAME", {"ZJID", "ZPUSHNAME"}},
    };
    return required;
}

// Only the start of each text goes through the sort and reaches the reader: a text may be any
// size, and its window shows 1,600 bytes of it. The start holds far more than a window, which
// leaves room for leading white space. A text of only spaces is told by GLOB, which unlike
// trim() makes no copy of it.
const std::string kMessagesSql =
    "SELECT Z_PK, ZMESSAGEDATE, COALESCE(ZISFROMME, 0), substr(ZTEXT, 1, 65536) AS ZTEXT, ZGROUPMEMBER\n"
    "         FROM ZWAMESSAGE\n"
    "         WHERE ZCHATSESSION = ?1 AND ZMESSAGETYPE IN (0, 7)\n"
    "           AND ZTEXT IS NOT NULL AND ZTEXT GLOB '*[^ ]*'\n"
    "         ORDER BY ZMESSAGEDATE, Z_PK";

// A long line keeps its bytes up to the last character boundary at or before byte 1,597 and
// gains "…": at most 1,600 bytes.
std::string cut_line(std::string line) {
    // The limit is the window's own byte limit. Because of it, one line can never exceed what a
    // single window holds.
    if (line.size() <= WindowBuilder::max_window_bytes) return line;
    return connectors::truncate(line, WindowBuilder::max_window_bytes - 2);
}

}  // namespace

Result<fs::path> default_db_path() {
    auto home = home::dir();
    if (!home) return home.take_error();
    return *home / "Library/Group Containers/group.net.whatsapp.WhatsApp.shared/ChatStorage.sqlite";
}

Result<fs::path> db_path() {
    // A non-empty VANTEL_WHATSAPP_DB replaces the default path. An unset or empty variable falls
    // back to the home-folder location.
    if (const char* env = std::getenv("VANTEL_WHATSAPP_DB"); env != nullptr && env[0] != '\0') {
        return fs::path(env);
    }
    return default_db_path();
}

Result<appdb::Db> open(const fs::path& path) {
    struct stat info{};
    // Checked before opening so that an absent file gets an installation hint instead of an access
    // hint. Any stat failure is reported as "not found".
    if (::stat(path.c_str(), &info) != 0) {
        return error::Error::other("WhatsApp database not found at " + path.string() +
                                   words::here(" (is WhatsApp for Mac installed and signed in?)"));
    }
    auto db = appdb::open(path);
    if (!db) {
        const auto* failure = db.error().db();
        // Access is not what is missing when the file is there but holds no database.
        if (failure != nullptr && failure->code == SQLITE_NOTADB) return db.take_error();
        return error::Error::other("can't open WhatsApp database (" +
                                   (failure != nullptr ? failure->message : db.error().display()) +
                                   (words::kPlatform == words::Platform::Mac
                                        ? "); grant the app Full Disk Access"
                                        : "); check that your user account may read it"));
    }
    // Three outcomes: an error when the check itself failed, a name when a table or column is
    // missing, and nothing when everything is present.
    auto missing = appdb::first_missing(*db, required_columns());
    if (!missing) return missing.take_error();
    if (*missing) {
        return error::Error::other("WhatsApp's database layout changed (" + **missing +
                                   " is missing); the importer needs an update");
    }
    return db;
}

namespace {

// A row reader that skips the row when it cannot be read, counting it in `skipped` when given.
template <class Read>
auto skipping(appdb::SkippedRows* skipped, Read read) {
    // With a null `skipped`, failed rows are dropped without being counted. Either way the row
    // reports success, so the query goes on.
    return [skipped, read](const appdb::Stmt& row) -> Status {
        if (auto ok = read(row); !ok && skipped != nullptr) skipped->add(ok.error());
        return {};
    };
}

}  // namespace

Result<std::vector<Chat>> chats(appdb::Db& db, appdb::SkippedRows* skipped) {
    std::vector<Chat> out;
    // Keeps only session types 0 and 1 that are not removed. The name is the trimmed partner name
    // when it is not blank, else the contact JID, else "Unknown chat". Type 1 marks a group.
    QL_TRY(db.each("SELECT Z_PK, COALESCE(NULLIF(trim(ZPARTNERNAME), ''), ZCONTACTJID, 'Unknown chat'), ZSESSIONTYPE\n"
                   "         FROM ZWACHATSESSION\n"
                   "         WHERE ZSESSIONTYPE IN (0, 1) AND COALESCE(ZREMOVED, 0) = 0",
                   skipping(skipped, [&](const appdb::Stmt& row) -> Status {
                       auto id = row.int64(0);
                       QL_TRY(id);
                       auto name = row.name(1);
                       QL_TRY(name);
                       auto type = row.int64(2);
                       QL_TRY(type);
                       out.push_back(Chat{*id, std::move(*name), *type == 1});
                       return {};
                   })));
    return out;
}

Result<std::vector<std::int64_t>> chats_changed_since(appdb::Db& db, std::int64_t pk) {
    // `pk` is a cursor taken earlier from `max_message_pk`. DISTINCT lists each chat once, however
    // many new messages it has.
    auto stmt = db.prepare("SELECT DISTINCT ZCHATSESSION FROM ZWAMESSAGE WHERE Z_PK > ?1 AND ZCHATSESSION IS NOT NULL");
    if (!stmt) return stmt.take_error();
    stmt->bind(1, pk);
    std::vector<std::int64_t> out;
    for (;;) {
        auto more = stmt->step();
        if (!more) return more.take_error();
        if (!*more) return out;
        auto id = stmt->int64(0);
        if (!id) return id.take_error();
        out.push_back(*id);
    }
}

Result<std::int64_t> max_message_pk(appdb::Db& db) {
    // COALESCE turns an empty table into 0 instead of NULL, so the integer read succeeds.
    auto stmt = db.prepare("SELECT COALESCE(max(Z_PK), 0) FROM ZWAMESSAGE");
    if (!stmt) return stmt.take_error();
    auto row = stmt->step();
    if (!row) return row.take_error();
    // An aggregate always yields one row, so only a failed step is checked before the read.
    return stmt->int64(0);
}

Result<Names> Names::load(appdb::Db& db, appdb::SkippedRows* skipped) {
    Names names;
    // Push names must be loaded before the group members below, which fall back on them. Blank
    // push names are dropped, and a repeated JID keeps its last name.
    QL_TRY(db.each("SELECT ZJID, CAST(ZPUSHNAME AS TEXT) FROM ZWAPROFILEPUSHNAME WHERE ZJID IS NOT NULL",
                   skipping(skipped, [&](const appdb::Stmt& row) -> Status {
                       auto jid = row.name(0);
                       QL_TRY(jid);
                       auto push = row.optional_name(1);
                       QL_TRY(push);
                       if (*push && !unicode::trim(**push).empty()) names.push_names[*jid] = std::move(**push);
                       return {};
                   })));
    // Order for a member's name: a non-blank contact name, else the push name of the member's JID,
    // else the first name, even if blank. Without a JID the name is "Unknown"; otherwise it is the
    // JID up to its '@', so "12345@host" gives "12345". A JID without '@' is kept whole.
    QL_TRY(db.each("SELECT Z_PK, ZCONTACTNAME, ZFIRSTNAME, ZMEMBERJID FROM ZWAGROUPMEMBER",
                   skipping(skipped, [&](const appdb::Stmt& row) -> Status {
                       auto pk = row.int64(0);
                       QL_TRY(pk);
                       auto contact = row.optional_name(1);
                       QL_TRY(contact);
                       auto first = row.optional_name(2);
                       QL_TRY(first);
                       auto jid = row.optional_name(3);
                       QL_TRY(jid);
                       std::string name;
                       if (*contact && !unicode::trim(**contact).empty()) {
                           name = std::move(**contact);
                       } else if (auto push = *jid ? names.push_names.find(**jid) : names.push_names.end();
                                  push != names.push_names.end()) {
                           name = push->second;
                       } else if (*first) {
                           name = std::move(**first);
                       } else if (!*jid) {
                           name = "Unknown";
                       } else {
                           name = (*jid)->substr(0, (*jid)->find('@'));
                       }
                       names.member_names[*pk] = std::move(name);
                       return {};
                   })));
    return names;
}

std::string fmt_time(std::int64_t unix_s, std::string_view pattern) { return connectors::fmt_time(unix_s, pattern); }

std::optional<connectors::Window> WindowBuilder::push(const Chat& chat, std::int64_t pk, double apple_date,
                                                      std::int64_t unix_s, std::string_view who,
                                                      std::string_view text) {
    // A huge message costs no more than what its line can show.
    const std::string trimmed = connectors::clip_text(text, max_text_bytes);
    // Each line reads "[HH:MM] who: text", with lines separated by newlines inside the window.
    std::string line = "[" + fmt_time(unix_s, "%H:%M") + "] ";
    line += who;
    line += ": ";
    line += trimmed;
    line = cut_line(std::move(line));

    std::optional<connectors::Window> finished;
    // Dates are finite here, so the difference is a defined double (at worst an infinity).
    if (open_ && (apple_date - open_->last_date > max_gap_s || open_->text.size() + line.size() >= max_window_bytes)) {
        finished = finish(chat);
    }
    // A new window records the first message's pk for its id and starts both its first and last
    // times at this message.
    if (!open_) open_ = Open{{}, pk, unix_s, unix_s, apple_date, 0, 0};
    if (!open_->text.empty()) open_->text += '\n';
    open_->text += line;
    open_->last_s = unix_s;
    open_->last_date = apple_date;
    // Only the characters of the message text are counted, not the time or the name, so
    // `min_window_chars` measures what was written.
    open_->chars += unicode::char_count(trimmed);
    open_->messages += 1;
    return finished;
}

std::optional<connectors::Window> WindowBuilder::finish(const Chat& chat) {
    if (!open_) return std::nullopt;
    Open window = std::move(*open_);
    open_.reset();
    // A window below the minimum is discarded. `open_` is already reset, so the next message
    // starts afresh.
    if (window.chars < min_window_chars) return std::nullopt;
    const std::string start = fmt_time(window.first_s, "%Y-%m-%d %H:%M");
    // The end shows only the time when the first and last messages fall on the same calendar day,
    // and the full date and time otherwise.
    const bool same_day = fmt_time(window.first_s, "%F") == fmt_time(window.last_s, "%F");
    const std::string end = fmt_time(window.last_s, same_day ? "%H:%M" : "%Y-%m-%d %H:%M");
    // The id combines the chat id with the pk of the window's first message, so it stays the same
    // as long as that message opens the window.
    return connectors::Window{
        "whatsapp://chat/" + std::to_string(chat.id) + "/" + std::to_string(window.first_pk),
        std::string("WhatsApp ") + (chat.group ? "group" : "chat") + " with " + chat.name + " \xC2\xB7 " + start +
            "\xE2\x80\x93" + end,
        std::move(window.text),
        window.last_s,
        window.messages,
    };
}

namespace {

struct MessageRow {
    std::int64_t pk = 0;
    double date = 0;
    std::int64_t unix_s = 0;
    std::int64_t from_me = 0;
    std::string_view text;  // SQLite's bytes, valid until the next step
    std::optional<std::int64_t> member;
};

// Reads the columns in the order of `kMessagesSql`. Any column that fails rejects the whole row.
Result<MessageRow> read_message(const appdb::Stmt& row, std::int64_t now_s) {
    MessageRow m;
    auto pk = row.int64(0);
    if (!pk) return pk.take_error();
    m.pk = *pk;
    auto date = row.real(1);
    if (!date) return date.take_error();
    // A date that cannot be converted to Unix time is reported as a type failure of column 1.
    const auto unix_s = appdb::apple_time_real(*date);
    if (!unix_s) return row.type_failure(1, "an Apple time in range");
    if (!appdb::plausible_message_time(*unix_s, now_s)) {
        return error::Error::other("column 1 (ZMESSAGEDATE) holds " + connectors::fmt_time(*unix_s, "%F") +
                                   " (Unix time " + std::to_string(*unix_s) + "), which no message can have been sent at");
    }
    m.date = *date;
    m.unix_s = *unix_s;
    auto from_me = row.int64(2);
    if (!from_me) return from_me.take_error();
    m.from_me = *from_me;
    // Read in place: a text may be any size, and its window keeps 1,600 bytes of it.
    auto text = row.optional_text_view(3);
    if (!text) return text.take_error();
    // A NULL in the text column is reported as a type failure.
    if (!*text) return row.type_failure(3, "text");
    m.text = **text;
    auto member = row.optional_int64(4);
    if (!member) return member.take_error();
    // Empty when the row has no group member. A group message without one is shown as "Someone".
    m.member = *member;
    return m;
}

}  // namespace

Result<std::vector<connectors::Window>> chat_windows(appdb::Db& db, const Chat& chat, const Names& names,
                                                     appdb::SkippedRows& skipped) {
    // The cached statement is reused for every chat, and binding replaces the chat id from the
    // previous call.
    auto stmt = db.cached(kMessagesSql);
    if (!stmt) return stmt.take_error();
    stmt->bind(1, chat.id);
    // Read once per chat, so every row of the chat is checked for plausibility against the same
    // instant.
    const std::int64_t now_s = clocks::get().now_s();
    std::vector<connectors::Window> windows;
    WindowBuilder builder;
    for (;;) {
        auto more = stmt->step();
        if (!more) return more.take_error();
        if (!*more) break;
        auto message = read_message(*stmt, now_s);
        // An unreadable message is counted and skipped, and the window being built continues with
        // the next message.
        if (!message) {
            skipped.add(message.error());
            continue;
        }
        std::string who;
        // Only a value of exactly 1 means the user sent it. One-to-one chats name the other side
        // by the chat's name.
        if (message->from_me == 1) {
            who = "Me";
        } else if (chat.group) {
            auto known = message->member ? names.member_names.find(*message->member) : names.member_names.end();
            who = known != names.member_names.end() ? known->second : "Someone";
        } else {
            who = chat.name;
        }
        if (auto done = builder.push(chat, message->pk, message->date, message->unix_s, who, message->text)) {
            windows.push_back(std::move(*done));
        }
    }
    // The window still open after the last row is emitted too, provided it reaches the minimum
    // length.
    if (auto done = builder.finish(chat)) windows.push_back(std::move(*done));
    return windows;
}

// ---------------------------------------------------------------------------------------------
// The connector
// ---------------------------------------------------------------------------------------------

WhatsAppConnector::WhatsAppConnector(fs::path db_path) : db_path_(std::move(db_path)) {}

std::optional<connectors::WatchSpec> WhatsAppConnector::watch() const {
    // Watching needs both a folder and a file name. The folder is watched for changes to that one
    // file name.
    if (!db_path_.has_filename() || !db_path_.has_parent_path()) return std::nullopt;
    return connectors::WatchSpec{db_path_.parent_path(), unicode::to_valid_utf8(db_path_.filename().string())};
}

Status WhatsAppConnector::check() {
    auto db = open(db_path_);
    if (!db) return db.take_error();
    return {};
}

// The highest message pk. Passed back as `since`, it makes `collect` keep only the chats that have
// messages above it.
Result<std::int64_t> WhatsAppConnector::cursor() {
    auto db = open(db_path_);
    if (!db) return db.take_error();
    return max_message_pk(*db);
}

Result<std::vector<connectors::Group>> WhatsAppConnector::collect(std::optional<std::int64_t> since,
                                                                  const people::People& /*people*/) {
    try {
        auto db = open(db_path_);
        if (!db) return db.take_error();
        appdb::SkippedRows skipped_rows;
        auto all = chats(*db, &skipped_rows);
        if (!all) return all.take_error();
        // Without `since`, every listed chat is read. With it, chats without newer messages are
        // dropped before any message query runs.
        if (since) {
            auto changed = chats_changed_since(*db, *since);
            if (!changed) return changed.take_error();
            const std::unordered_set<std::int64_t> keep(changed->begin(), changed->end());
            std::erase_if(*all, [&](const Chat& c) { return !keep.contains(c.id); });
        }
        // Chat and name rows share one counter and messages use another, so the two warnings below
        // report them separately.
        auto names = Names::load(*db, &skipped_rows);
        if (!names) return names.take_error();
        std::vector<connectors::Group> groups;
        groups.reserve(all->size());
        appdb::SkippedRows skipped;
        for (const Chat& chat : *all) {
            auto windows = chat_windows(*db, chat, *names, skipped);
            if (!windows) return windows.take_error();
            // A chat whose messages yield no window still adds a group, with an empty list of
            // windows.
            groups.push_back(connectors::Group{"whatsapp://chat/" + std::to_string(chat.id), std::move(*windows)});
        }
        if (skipped_rows.count > 0) log()->warn("{}", skipped_rows.summary("chat or name rows"));
        if (skipped.count > 0) log()->warn("{}", skipped.summary("messages"));
        return groups;
    } catch (const std::exception& e) {
        log()->warn("collect: {}", e.what());
        return error::Error::other(std::string("WhatsApp: ") + e.what());
    }
}

}  // namespace whatsapp
