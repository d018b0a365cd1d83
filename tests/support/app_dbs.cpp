/*
 * Builds SQLite files shaped like the stores of several desktop apps so tests can read them
 * without real user data. SqliteFile owns one connection, opened in its constructor and released
 * by close or the destructor; exec runs schema scripts and run executes one parameterized
 * statement, caching the prepared form by its SQL text and returning the last inserted row id.
 * Each derived fixture creates its tables in its constructor, so rows can be added only
 * afterwards, and its add_ methods return new row ids for linking child rows. The calendar and
 * reminders fixtures vary their columns by a layout, so they build each INSERT with Insert and
 * insert_row.
 */
#include "support/app_dbs.hpp"

#include <sqlite3.h>

#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace testing_support {

namespace fs = std::filesystem;

// Parent folders are created first so fixtures can sit at deep paths under a test home; a failure
// there is ignored and surfaces as an open error instead.
SqliteFile::SqliteFile(fs::path file) : path_(std::move(file)) {
    std::error_code ec;
    fs::create_directories(path_.parent_path(), ec);
    // sqlite3_open can hand back a handle even when it fails, so that handle is closed here; the
    // destructor does not run for a constructor that throws.
    if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) {
        std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("fixture " + path_.string() + ": " + message);
    }
    // Fixtures need no durability; without it a few hundred inserts take milliseconds.
    exec("PRAGMA synchronous = OFF");
}

SqliteFile::~SqliteFile() { close(); }

void SqliteFile::close() {
    // Cached statements are finalized before the connection closes, since sqlite3_close refuses to
    // close while unfinalized statements remain.
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    statements_.clear();
    if (db_ != nullptr) sqlite3_close(db_);
    // Nulling the handle makes a second close, such as the destructor's after an explicit call, do
    // nothing.
    db_ = nullptr;
}

void SqliteFile::exec(const std::string& sql) {
    char* message = nullptr;
    // sqlite3_exec runs every statement of a semicolon-separated script, which the schema
    // constructors rely on.
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        // The message sqlite3_exec allocated is preferred and freed with sqlite3_free; the
        // connection's own message is the fallback.
        std::string text = message != nullptr ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        throw std::runtime_error("fixture: " + text + " in: " + sql);
    }
}

std::int64_t SqliteFile::run(const std::string& sql, std::initializer_list<Value> values) {
    // Statements are cached by their exact SQL text, so each distinct string is prepared once per
    // connection and reused on later calls.
    auto it = statements_.find(sql);
    if (it == statements_.end()) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            throw std::runtime_error("fixture: " + std::string(sqlite3_errmsg(db_)) + " in: " + sql);
        }
        it = statements_.emplace(sql, stmt).first;
    }
    sqlite3_stmt* stmt = it->second;
    // Reset and cleared before binding so values from the previous use, including a failed one, do
    // not carry over; placeholders a shorter list leaves unbound read as NULL.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    int index = 1;
    // Values bind to placeholders 1, 2, ... in list order, so the list must follow the numbered ?N
    // in the SQL.
    for (const Value& v : values) {
        int rc = SQLITE_OK;
        // The variant's alternative picks the bind call; anything that is not an integer, real,
        // text or Blob binds NULL.
        if (const auto* i = std::get_if<std::int64_t>(&v)) {
            rc = sqlite3_bind_int64(stmt, index, *i);
        } else if (const auto* d = std::get_if<double>(&v)) {
            rc = sqlite3_bind_double(stmt, index, *d);
        } else if (const auto* t = std::get_if<std::string>(&v)) {
            // SQLITE_TRANSIENT makes SQLite copy the bytes, so the Value need not outlive the
            // call.
            rc = sqlite3_bind_text64(stmt, index, t->data(), t->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else if (const auto* b = std::get_if<Blob>(&v)) {
            rc = sqlite3_bind_blob64(stmt, index, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
        } else {
            rc = sqlite3_bind_null(stmt, index);
        }
        if (rc != SQLITE_OK) throw std::runtime_error("fixture: cannot bind in: " + sql);
        ++index;
    }
    const int rc = sqlite3_step(stmt);
    // SQLITE_ROW is accepted too, so a statement that returns rows runs only to its first row.
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::string message = sqlite3_errmsg(db_);
        sqlite3_reset(stmt);
        throw std::runtime_error("fixture: " + message + " in: " + sql);
    }
    // Reset right away so the statement holds no open read between calls.
    sqlite3_reset(stmt);
    // For a statement that inserts nothing this is the connection's previous insert id, so the
    // result is meaningful only after an INSERT.
    return sqlite3_last_insert_rowid(db_);
}

// ---------------------------------------------------------------------------------------------
// Contacts
// ---------------------------------------------------------------------------------------------

fs::path AddressBookDb::folder(const fs::path& home) { return home / "Library/Application Support/AddressBook"; }
fs::path AddressBookDb::main_path(const fs::path& home) { return folder(home) / "AddressBook-v22.abcddb"; }
fs::path AddressBookDb::source_path(const fs::path& home, const std::string& source) {
    return folder(home) / "Sources" / source / "AddressBook-v22.abcddb";
}

// Takes a full file path rather than a home folder, so a test can place it at main_path or at any
// source_path.
AddressBookDb::AddressBookDb(const fs::path& file) : SqliteFile(file) {
    exec("CREATE TABLE ZABCDRECORD (Z_PK INTEGER PRIMARY KEY, ZFIRSTNAME VARCHAR, ZLASTNAME VARCHAR, "
         "ZNICKNAME VARCHAR, ZORGANIZATION VARCHAR);"
         "CREATE TABLE ZABCDPHONENUMBER (Z_PK INTEGER PRIMARY KEY, ZOWNER INTEGER, ZFULLNUMBER VARCHAR);"
         "CREATE TABLE ZABCDEMAILADDRESS (Z_PK INTEGER PRIMARY KEY, ZOWNER INTEGER, ZADDRESS VARCHAR);");
}

std::int64_t AddressBookDb::add_person(const Value& first, const Value& last, const Value& nickname,
                                       const Value& organization) {
    // The returned id is the Z_PK that add_phone and add_email take as owner.
    return run("INSERT INTO ZABCDRECORD (ZFIRSTNAME, ZLASTNAME, ZNICKNAME, ZORGANIZATION) VALUES (?1, ?2, ?3, ?4)",
               {first, last, nickname, organization});
}

void AddressBookDb::add_phone(std::int64_t owner, const Value& number) {
    run("INSERT INTO ZABCDPHONENUMBER (ZOWNER, ZFULLNUMBER) VALUES (?1, ?2)", {owner, number});
}

void AddressBookDb::add_email(std::int64_t owner, const Value& address) {
    run("INSERT INTO ZABCDEMAILADDRESS (ZOWNER, ZADDRESS) VALUES (?1, ?2)", {owner, address});
}

// ---------------------------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------------------------

fs::path MessagesDb::path_in(const fs::path& home) { return home / "Library/Messages/chat.db"; }

// The join tables link messages and handles to chats; add_member and add_message fill them.
MessagesDb::MessagesDb(const fs::path& home) : SqliteFile(path_in(home)) {
    exec("CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT, text TEXT, "
         "attributedBody BLOB, handle_id INTEGER DEFAULT 0, date INTEGER, is_from_me INTEGER DEFAULT 0, "
         "associated_message_type INTEGER DEFAULT 0);"
         "CREATE TABLE chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT, chat_identifier TEXT, "
         "display_name TEXT, style INTEGER);"
         "CREATE TABLE chat_message_join (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE, "
         "message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE, message_date INTEGER DEFAULT 0, "
         "PRIMARY KEY (chat_id, message_id));"
         "CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, id TEXT NOT NULL, service TEXT);"
         "CREATE TABLE chat_handle_join (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE, "
         "handle_id INTEGER REFERENCES handle (ROWID) ON DELETE CASCADE, UNIQUE (chat_id, handle_id));");
}

std::int64_t MessagesDb::add_handle(const Value& id) {
    // service is fixed and guid is left NULL.
    return run("INSERT INTO handle (id, service) VALUES (?1, 'iMessage')", {id});
}

std::int64_t MessagesDb::add_chat(const Value& identifier, const Value& display_name, const Value& style) {
    return run("INSERT INTO chat (chat_identifier, display_name, style) VALUES (?1, ?2, ?3)",
               {identifier, display_name, style});
}

void MessagesDb::add_member(std::int64_t chat, std::int64_t handle) {
    run("INSERT INTO chat_handle_join (chat_id, handle_id) VALUES (?1, ?2)", {chat, handle});
}

std::int64_t MessagesDb::add_message(std::int64_t chat, const Message& m) {
    // The message row goes in first because its returned id is what the chat link below stores.
    const std::int64_t id = run(
        "INSERT INTO message (text, attributedBody, handle_id, date, is_from_me, associated_message_type) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        {m.text, m.attributed_body, m.handle_id, m.date, m.is_from_me, m.associated_message_type});
    run("INSERT INTO chat_message_join (chat_id, message_id) VALUES (?1, ?2)", {chat, id});
    return id;
}

// Builds a blob in the attributed-body layout, with the text placed between a fixed header and
// trailer; only the length prefix varies with the text.
Blob MessagesDb::attributed_body(const std::string& text) {
    using namespace std::string_literals;
    std::string bytes = "\x04\x0bstreamtyped\x81\xe8\x03\x84\x01@\x84\x84\x84\x12NSAttributedString\x00\x84\x84"
                        "\x08NSObject\x00\x85\x92\x84\x84\x84\x08"s;
    bytes += "NSString";
    bytes += std::string("\x01\x94\x84\x01", 4);
    bytes += '+';
    // Length prefix: one byte below 0x80; up to 0xffff a 0x81 marker and two little-endian bytes;
    // beyond that 0x82 and four little-endian bytes. A 300-byte text gives 0x81, 0x2C, 0x01.
    if (text.size() < 0x80) {
        bytes += static_cast<char>(text.size());
    } else if (text.size() <= 0xffff) {
        bytes += '\x81';
        bytes += static_cast<char>(text.size() & 0xff);
        bytes += static_cast<char>((text.size() >> 8) & 0xff);
    } else {
        bytes += '\x82';
        // Only the low 32 bits of the size are written.
        for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((text.size() >> shift) & 0xff);
    }
    bytes += text;
    bytes += "\x86\x84\x02iI\x01";
    return Blob{bytes};
}

// ---------------------------------------------------------------------------------------------
// WhatsApp
// ---------------------------------------------------------------------------------------------

fs::path WhatsAppDb::path_in(const fs::path& home) {
    return home / "Library/Group Containers/group.net.whatsapp.WhatsApp.shared/ChatStorage.sqlite";
}

WhatsAppDb::WhatsAppDb(const fs::path& home) : SqliteFile(path_in(home)) { create(); }
// Builds the same schema as the home-folder constructor, but at any path the File names.
WhatsAppDb::WhatsAppDb(File file) : SqliteFile(std::move(file.path)) { create(); }

void WhatsAppDb::create() {
    // Core Data's layout: Z_PK keys, TIMESTAMP dates (numeric affinity, so whole seconds are
    // stored as integers and fractions as reals).
    exec("CREATE TABLE ZWACHATSESSION (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZREMOVED INTEGER, "
         "ZSESSIONTYPE INTEGER, ZLASTMESSAGEDATE TIMESTAMP, ZCONTACTJID VARCHAR, ZPARTNERNAME VARCHAR);"
         "CREATE TABLE ZWAMESSAGE (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZCHATSESSION INTEGER, "
         "ZGROUPMEMBER INTEGER, ZISFROMME INTEGER, ZMESSAGETYPE INTEGER, ZMESSAGEDATE TIMESTAMP, ZTEXT VARCHAR);"
         "CREATE INDEX Z_WAMESSAGE_ZCHATSESSION ON ZWAMESSAGE (ZCHATSESSION);"
         "CREATE TABLE ZWAGROUPMEMBER (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZCHATSESSION INTEGER, "
         "ZCONTACTNAME VARCHAR, ZFIRSTNAME VARCHAR, ZMEMBERJID VARCHAR);"
         "CREATE TABLE ZWAPROFILEPUSHNAME (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZJID VARCHAR, "
         "ZPUSHNAME VARCHAR);");
}

std::int64_t WhatsAppDb::add_chat(const Value& partner_name, const Value& contact_jid, const Value& session_type,
                                  const Value& removed) {
    // The returned Z_PK is the chat value add_message stores in ZCHATSESSION.
    return run("INSERT INTO ZWACHATSESSION (ZPARTNERNAME, ZCONTACTJID, ZSESSIONTYPE, ZREMOVED) VALUES (?1, ?2, ?3, ?4)",
               {partner_name, contact_jid, session_type, removed});
}

std::int64_t WhatsAppDb::add_member(const Value& contact_name, const Value& first_name, const Value& member_jid) {
    return run("INSERT INTO ZWAGROUPMEMBER (ZCONTACTNAME, ZFIRSTNAME, ZMEMBERJID) VALUES (?1, ?2, ?3)",
               {contact_name, first_name, member_jid});
}

void WhatsAppDb::add_push_name(const Value& jid, const Value& push_name) {
    run("INSERT INTO ZWAPROFILEPUSHNAME (ZJID, ZPUSHNAME) VALUES (?1, ?2)", {jid, push_name});
}

// chat is bound as given, so it may be NULL or any Value alternative rather than only a row id.
std::int64_t WhatsAppDb::add_message(const Value& chat, const Message& m) {
    return run("INSERT INTO ZWAMESSAGE (ZCHATSESSION, ZMESSAGEDATE, ZISFROMME, ZMESSAGETYPE, ZTEXT, ZGROUPMEMBER) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
               {chat, m.date, m.from_me, m.type, m.text, m.group_member});
}

// ---------------------------------------------------------------------------------------------
// Mail
// ---------------------------------------------------------------------------------------------

fs::path MailDb::folder(const fs::path& home) { return home / "Library/Mail"; }
// version names the folder between Library/Mail and MailData, so fixtures for several versions can
// sit side by side in one home.
fs::path MailDb::path_in(const fs::path& home, const std::string& version) {
    return folder(home) / version / "MailData" / "Envelope Index";
}

// with_summaries_ must match the schema, since add_email writes the summary column and table only
// when it is set.
MailDb::MailDb(const fs::path& home, const std::string& version, bool with_summaries)
    : SqliteFile(path_in(home, version)), with_summaries_(with_summaries) {
    // The summary column exists only with summaries; messages.subject and messages.summary hold
    // row ids into the subjects and summaries tables.
    exec(std::string("CREATE TABLE messages (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, message_id INTEGER, "
                     "sender INTEGER, subject INTEGER, ") +
         (with_summaries ? "summary INTEGER, " : "") +
         "date_sent INTEGER, date_received INTEGER, mailbox INTEGER, deleted INTEGER DEFAULT 0, read INTEGER);"
         "CREATE INDEX date_index ON messages (date_received);"
         "CREATE TABLE subjects (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, subject TEXT);"
         "CREATE TABLE addresses (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, address TEXT, comment TEXT);"
         "CREATE TABLE recipients (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, message INTEGER, address INTEGER, "
         "type INTEGER, position INTEGER);"
         "CREATE TABLE mailboxes (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT);");
    if (with_summaries) exec("CREATE TABLE summaries (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, summary TEXT);");
}

std::int64_t MailDb::add_mailbox(const Value& url) { return run("INSERT INTO mailboxes (url) VALUES (?1)", {url}); }

std::int64_t MailDb::add_address(const Value& address, const Value& comment) {
    return run("INSERT INTO addresses (address, comment) VALUES (?1, ?2)", {address, comment});
}

std::int64_t MailDb::add_email(const Email& e) {
    // A missing subject stays NULL in messages rather than pointing to an empty subjects row.
    Value subject = kNull;
    if (!std::holds_alternative<std::monostate>(e.subject)) {
        // The new subjects row id becomes the value stored in messages.subject.
        subject = run("INSERT INTO subjects (subject) VALUES (?1)", {e.subject});
    }
    std::int64_t id = 0;
    // Two statement texts are needed because the summary column exists only in that schema.
    if (with_summaries_) {
        Value summary = kNull;
        if (!std::holds_alternative<std::monostate>(e.summary)) {
            summary = run("INSERT INTO summaries (summary) VALUES (?1)", {e.summary});
        }
        id = run("INSERT INTO messages (sender, subject, summary, date_received, mailbox, deleted) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                 {e.sender, subject, summary, e.date_received, e.mailbox, e.deleted});
    } else {
        id = run("INSERT INTO messages (sender, subject, date_received, mailbox, deleted) VALUES (?1, ?2, ?3, ?4, ?5)",
                 {e.sender, subject, e.date_received, e.mailbox, e.deleted});
    }
    // Recipients are numbered in list order from 0, each with type 0.
    std::int64_t position = 0;
    for (std::int64_t address : e.recipients) {
        run("INSERT INTO recipients (message, address, type, position) VALUES (?1, ?2, 0, ?3)", {id, address, position++});
    }
    return id;
}

// Writes a profile JSON file whose emails array holds the given addresses; every other field is
// fixed.
void write_profile(const fs::path& path, const std::vector<std::string>& emails) {
    std::error_code ec;
    // Parent folders are created first; errors there are left for fopen to report.
    fs::create_directories(path.parent_path(), ec);
    std::string list;
    // Each address is wrapped in quotes without escaping, so addresses must hold no quote or
    // backslash; two addresses give "a", "b".
    for (const auto& e : emails) list += (list.empty() ? "\"" : ", \"") + e + "\"";
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("fixture: cannot write " + path.string());
    const std::string text = "{\n  \"profile\": {\n    \"id\": \"0b7c6f7e-7d8e-4a53-9d55-1d0c2c4b5a61\",\n"
                             "    \"name\": \"\",\n    \"emails\": [" + list + "],\n    \"createdAt\": 1700000000\n  },\n"
                             "  \"prefs\": null\n}";
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

}  // namespace testing_support

namespace testing_support {

namespace {

// An INSERT of the columns whose flag is set, with their values.
struct Insert {
    // Column names and ?N placeholders are kept comma-joined, with values in the same order as the
    // placeholders.
    std::string columns;
    std::string params;
    std::vector<Value> values;

    // Absent columns are skipped entirely and each placeholder is numbered by the value count so
    // far, so numbering stays dense: adding a, skipping b and adding c gives columns "a, c" and
    // params "?1, ?2".
    void add(bool present, const char* column, const Value& value) {
        if (!present) return;
        if (!columns.empty()) {
            columns += ", ";
            params += ", ";
        }
        columns += column;
        values.push_back(value);
        params += "?" + std::to_string(values.size());
    }
};

// Runs the INSERT on `db` (prepared for this one use) and returns the new row's id.
std::int64_t insert_row(sqlite3* db, const std::string& table, const Insert& insert) {
    // The statement is built, run once and finalized here, so nothing is cached across calls.
    const std::string sql = "INSERT INTO " + table + " (" + insert.columns + ") VALUES (" + insert.params + ")";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        throw std::runtime_error("fixture: " + std::string(sqlite3_errmsg(db)) + " in: " + sql);
    }
    int index = 1;
    for (const Value& v : insert.values) {
        // Same mapping from Value alternative to bind call as in run.
        if (const auto* i = std::get_if<std::int64_t>(&v)) {
            sqlite3_bind_int64(stmt, index, *i);
        } else if (const auto* d = std::get_if<double>(&v)) {
            sqlite3_bind_double(stmt, index, *d);
        } else if (const auto* t = std::get_if<std::string>(&v)) {
            sqlite3_bind_text64(stmt, index, t->data(), t->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else if (const auto* b = std::get_if<Blob>(&v)) {
            sqlite3_bind_blob64(stmt, index, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_null(stmt, index);
        }
        ++index;
    }
    const int rc = sqlite3_step(stmt);
    // Finalized before the result is checked so the statement is released on both paths.
    sqlite3_finalize(stmt);
    // Only SQLITE_DONE counts as success, since an INSERT returns no rows.
    if (rc != SQLITE_DONE) throw std::runtime_error("fixture: " + std::string(sqlite3_errmsg(db)) + " in: " + sql);
    return sqlite3_last_insert_rowid(db);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Calendar
// ---------------------------------------------------------------------------------------------

fs::path CalendarDb::group_path(const fs::path& home) {
    // One of two places a calendar database may live; the constructor takes any path, so a test
    // picks which.
    return home / "Library/Group Containers/group.com.apple.calendar/Calendar.sqlitedb";
}
fs::path CalendarDb::calendars_path(const fs::path& home) { return home / "Library/Calendars/Calendar.sqlitedb"; }

// Each layout flag adds one column or table; summary, start_date and calendar_id are always
// present, and date columns declared without a type keep whatever a test binds.
CalendarDb::CalendarDb(const fs::path& file, CalendarLayout layout) : SqliteFile(file), layout_(std::move(layout)) {
    std::string item = "CREATE TABLE CalendarItem (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, summary TEXT, start_date";
    if (layout_.end_date) item += ", end_date";
    if (layout_.all_day) item += ", all_day INTEGER";
    item += ", calendar_id INTEGER";
    if (layout_.description) item += ", description TEXT";
    if (layout_.location_id) item += ", location_id INTEGER";
    if (layout_.start_tz) item += ", start_tz TEXT";
    if (layout_.hidden) item += ", hidden INTEGER";
    if (layout_.last_modified) item += ", last_modified";
    exec(item + ");");
    exec(std::string("CREATE TABLE Calendar (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT") +
         (layout_.calendar_color ? ", color TEXT" : "") + ");");
    if (layout_.location_table) {
        exec("CREATE TABLE Location (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT, address TEXT);");
    }
    // An empty occurrence_date_column means no OccurrenceCache table; day always exists, and when
    // the date column is named day a calendar_id column is added instead of a second day.
    if (!layout_.occurrence_date_column.empty()) {
        exec("CREATE TABLE OccurrenceCache (day, event_id INTEGER, " +
             (layout_.occurrence_date_column == "day" ? std::string("calendar_id INTEGER")
                                                      : layout_.occurrence_date_column) +
             ");");
    }
    if (layout_.recurrence_table) {
        exec(std::string("CREATE TABLE Recurrence (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, owner_id INTEGER, "
                         "frequency INTEGER") +
             (layout_.recurrence_interval ? ", interval INTEGER" : "") +
             (layout_.recurrence_count ? ", count INTEGER" : "") + (layout_.recurrence_end_date ? ", end_date" : "") +
             ");");
    }
    if (layout_.exception_table) {
        exec("CREATE TABLE ExceptionDate (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, owner_id INTEGER, date);");
    }
}

std::int64_t CalendarDb::add_calendar(const Value& title, const Value& color) {
    Insert insert;
    // title is always written; color only when the layout has that column, so its Value is
    // otherwise ignored.
    insert.add(true, "title", title);
    insert.add(layout_.calendar_color, "color", color);
    return insert_row(db_, "Calendar", insert);
}

// Needs a layout with location_table; without it the prepare fails and run throws.
std::int64_t CalendarDb::add_location(const Value& title, const Value& address) {
    return run("INSERT INTO Location (title, address) VALUES (?1, ?2)", {title, address});
}

// Columns the layout lacks are left out of the INSERT, so the matching Event fields are ignored;
// the rest bind in the order added.
std::int64_t CalendarDb::add_event(const Event& e) {
    Insert insert;
    insert.add(true, "summary", e.summary);
    insert.add(true, "start_date", e.start);
    insert.add(layout_.end_date, "end_date", e.end);
    insert.add(layout_.all_day, "all_day", e.all_day);
    insert.add(true, "calendar_id", e.calendar_id);
    insert.add(layout_.description, "description", e.description);
    insert.add(layout_.location_id, "location_id", e.location_id);
    insert.add(layout_.start_tz, "start_tz", e.start_tz);
    insert.add(layout_.hidden, "hidden", e.hidden);
    insert.add(layout_.last_modified, "last_modified", e.last_modified);
    return insert_row(db_, "CalendarItem", insert);
}

void CalendarDb::add_occurrence(const Value& event_id, const Value& date) {
    Insert insert;
    insert.add(true, "event_id", event_id);
    // The date goes into whichever column the layout names, which is day for the day-keyed layout.
    insert.add(true, layout_.occurrence_date_column.c_str(), date);
    insert_row(db_, "OccurrenceCache", insert);
}

// interval, count and end_date are written only when the layout has those columns.
void CalendarDb::add_rule(const Value& owner, const Value& frequency, const Value& interval, const Value& count,
                          const Value& end_date) {
    Insert insert;
    insert.add(true, "owner_id", owner);
    insert.add(true, "frequency", frequency);
    insert.add(layout_.recurrence_interval, "interval", interval);
    insert.add(layout_.recurrence_count, "count", count);
    insert.add(layout_.recurrence_end_date, "end_date", end_date);
    insert_row(db_, "Recurrence", insert);
}

// Needs exception_table; otherwise run throws from the failed prepare.
void CalendarDb::add_exception(const Value& owner, const Value& date) {
    run("INSERT INTO ExceptionDate (owner_id, date) VALUES (?1, ?2)", {owner, date});
}

// ---------------------------------------------------------------------------------------------
// Reminders
// ---------------------------------------------------------------------------------------------

fs::path RemindersDb::folder(const fs::path& home) {
    return home / "Library/Group Containers/group.com.apple.reminders/Container_v1/Stores";
}

// file_name picks the store file inside the shared Stores folder, so several stores can sit under
// one home.
RemindersDb::RemindersDb(const fs::path& home, const std::string& file_name, RemindersLayout layout)
    : SqliteFile(folder(home) / file_name), layout_(layout) {
    // Core Data's layout: Z_PK keys, TIMESTAMP dates declared without a type here so that a test
    // stores integers, reals, text or blobs as they are.
    std::string table = "CREATE TABLE ZREMCDREMINDER (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, ZTITLE VARCHAR, "
                        "ZCOMPLETED INTEGER";
    // Each flag adds one column; title and completed are always present.
    if (layout_.notes) table += ", ZNOTES VARCHAR";
    if (layout_.due_date) table += ", ZDUEDATE";
    if (layout_.completion_date) table += ", ZCOMPLETIONDATE";
    if (layout_.list) table += ", ZLIST INTEGER";
    if (layout_.all_day) table += ", ZALLDAY INTEGER";
    if (layout_.flagged) table += ", ZFLAGGED INTEGER";
    if (layout_.priority) table += ", ZPRIORITY INTEGER";
    if (layout_.ck_identifier) table += ", ZCKIDENTIFIER VARCHAR";
    if (layout_.marked_for_deletion) table += ", ZMARKEDFORDELETION INTEGER";
    if (layout_.last_modified) table += ", ZLASTMODIFIEDDATE";
    exec(table + ");");
    // The list table exists only with base_list_table, which add_list requires.
    if (layout_.base_list_table) exec("CREATE TABLE ZREMCDBASELIST (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, ZNAME VARCHAR);");
}

std::int64_t RemindersDb::add_list(const Value& name) {
    return run("INSERT INTO ZREMCDBASELIST (ZNAME) VALUES (?1)", {name});
}

std::int64_t RemindersDb::add_reminder(const Reminder& r) {
    Insert insert;
    // A missing pk leaves Z_PK out so SQLite assigns the next key; a given pk is stored as is, and
    // a duplicate makes insert_row throw.
    insert.add(!std::holds_alternative<std::monostate>(r.pk), "Z_PK", r.pk);
    insert.add(true, "ZTITLE", r.title);
    insert.add(true, "ZCOMPLETED", r.completed);
    insert.add(layout_.notes, "ZNOTES", r.notes);
    insert.add(layout_.due_date, "ZDUEDATE", r.due);
    insert.add(layout_.completion_date, "ZCOMPLETIONDATE", r.completion_date);
    insert.add(layout_.list, "ZLIST", r.list);
    insert.add(layout_.all_day, "ZALLDAY", r.all_day);
    insert.add(layout_.flagged, "ZFLAGGED", r.flagged);
    insert.add(layout_.priority, "ZPRIORITY", r.priority);
    insert.add(layout_.ck_identifier, "ZCKIDENTIFIER", r.ck_identifier);
    insert.add(layout_.marked_for_deletion, "ZMARKEDFORDELETION", r.marked_for_deletion);
    insert.add(layout_.last_modified, "ZLASTMODIFIEDDATE", r.last_modified);
    // The returned row id equals Z_PK, since that column is this table's INTEGER PRIMARY KEY.
    return insert_row(db_, "ZREMCDREMINDER", insert);
}

}  // namespace testing_support
