#include "support/app_dbs.hpp"

#include <sqlite3.h>

#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace testing_support {

namespace fs = std::filesystem;

SqliteFile::SqliteFile(fs::path file) : path_(std::move(file)) {
    std::error_code ec;
    fs::create_directories(path_.parent_path(), ec);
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
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    statements_.clear();
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = nullptr;
}

void SqliteFile::exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message != nullptr ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        throw std::runtime_error("fixture: " + text + " in: " + sql);
    }
}

std::int64_t SqliteFile::run(const std::string& sql, std::initializer_list<Value> values) {
    auto it = statements_.find(sql);
    if (it == statements_.end()) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            throw std::runtime_error("fixture: " + std::string(sqlite3_errmsg(db_)) + " in: " + sql);
        }
        it = statements_.emplace(sql, stmt).first;
    }
    sqlite3_stmt* stmt = it->second;
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    int index = 1;
    for (const Value& v : values) {
        int rc = SQLITE_OK;
        if (const auto* i = std::get_if<std::int64_t>(&v)) {
            rc = sqlite3_bind_int64(stmt, index, *i);
        } else if (const auto* d = std::get_if<double>(&v)) {
            rc = sqlite3_bind_double(stmt, index, *d);
        } else if (const auto* t = std::get_if<std::string>(&v)) {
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
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::string message = sqlite3_errmsg(db_);
        sqlite3_reset(stmt);
        throw std::runtime_error("fixture: " + message + " in: " + sql);
    }
    sqlite3_reset(stmt);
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

AddressBookDb::AddressBookDb(const fs::path& file) : SqliteFile(file) {
    exec("CREATE TABLE ZABCDRECORD (Z_PK INTEGER PRIMARY KEY, ZFIRSTNAME VARCHAR, ZLASTNAME VARCHAR, "
         "ZNICKNAME VARCHAR, ZORGANIZATION VARCHAR);"
         "CREATE TABLE ZABCDPHONENUMBER (Z_PK INTEGER PRIMARY KEY, ZOWNER INTEGER, ZFULLNUMBER VARCHAR);"
         "CREATE TABLE ZABCDEMAILADDRESS (Z_PK INTEGER PRIMARY KEY, ZOWNER INTEGER, ZADDRESS VARCHAR);");
}

std::int64_t AddressBookDb::add_person(const Value& first, const Value& last, const Value& nickname,
                                       const Value& organization) {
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
    const std::int64_t id = run(
        "INSERT INTO message (text, attributedBody, handle_id, date, is_from_me, associated_message_type) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        {m.text, m.attributed_body, m.handle_id, m.date, m.is_from_me, m.associated_message_type});
    run("INSERT INTO chat_message_join (chat_id, message_id) VALUES (?1, ?2)", {chat, id});
    return id;
}

Blob MessagesDb::attributed_body(const std::string& text) {
    using namespace std::string_literals;
    std::string bytes = "\x04\x0bstreamtyped\x81\xe8\x03\x84\x01@\x84\x84\x84\x12NSAttributedString\x00\x84\x84"
                        "\x08NSObject\x00\x85\x92\x84\x84\x84\x08"s;
    bytes += "NSString";
    bytes += std::string("\x01\x94\x84\x01", 4);
    bytes += '+';
    if (text.size() < 0x80) {
        bytes += static_cast<char>(text.size());
    } else {
        bytes += '\x81';
        bytes += static_cast<char>(text.size() & 0xff);
        bytes += static_cast<char>((text.size() >> 8) & 0xff);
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

std::int64_t WhatsAppDb::add_message(const Value& chat, const Message& m) {
    return run("INSERT INTO ZWAMESSAGE (ZCHATSESSION, ZMESSAGEDATE, ZISFROMME, ZMESSAGETYPE, ZTEXT, ZGROUPMEMBER) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
               {chat, m.date, m.from_me, m.type, m.text, m.group_member});
}

// ---------------------------------------------------------------------------------------------
// Mail
// ---------------------------------------------------------------------------------------------

fs::path MailDb::folder(const fs::path& home) { return home / "Library/Mail"; }
fs::path MailDb::path_in(const fs::path& home, const std::string& version) {
    return folder(home) / version / "MailData" / "Envelope Index";
}

MailDb::MailDb(const fs::path& home, const std::string& version, bool with_summaries)
    : SqliteFile(path_in(home, version)), with_summaries_(with_summaries) {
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
    Value subject = kNull;
    if (!std::holds_alternative<std::monostate>(e.subject)) {
        subject = run("INSERT INTO subjects (subject) VALUES (?1)", {e.subject});
    }
    std::int64_t id = 0;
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
    std::int64_t position = 0;
    for (std::int64_t address : e.recipients) {
        run("INSERT INTO recipients (message, address, type, position) VALUES (?1, ?2, 0, ?3)", {id, address, position++});
    }
    return id;
}

void write_profile(const fs::path& path, const std::vector<std::string>& emails) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::string list;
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
