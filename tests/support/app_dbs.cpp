#include "support/app_dbs.hpp"

#include <sqlite3.h>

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

}  // namespace testing_support
