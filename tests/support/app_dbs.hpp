// Other applications' databases for tests: real SQLite files, made at the path each application
// uses under a test's home folder, with the tables and columns our readers query and the rows a
// test names. Builders throw std::runtime_error when SQLite refuses something (a test fixture
// that cannot be built is a broken test, not a case to handle).
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace testing_support {

// A blob's bytes, to tell them from text when binding.
struct Blob {
    std::string bytes;
};

// A value to store: NULL (std::monostate), an integer, a real, a text or a blob.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;
inline constexpr std::monostate kNull{};

// A SQLite file opened read-write for building a fixture; parent folders are made. Closed when
// destroyed (or by `close`). Not thread-safe.
class SqliteFile {
public:
    explicit SqliteFile(std::filesystem::path file);
    virtual ~SqliteFile();
    SqliteFile(const SqliteFile&) = delete;
    SqliteFile& operator=(const SqliteFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Runs statements without parameters.
    void exec(const std::string& sql);
    // Runs one statement with `values` bound to ?1, ?2, … and returns the last inserted row id.
    // Statements are prepared once and kept, so bulk inserts stay quick.
    std::int64_t run(const std::string& sql, std::initializer_list<Value> values);
    // Groups many inserts into one transaction.
    void begin() { exec("BEGIN"); }
    void commit() { exec("COMMIT"); }
    // Closes the connection early (e.g. before a test compares the file's bytes).
    void close();

protected:
    sqlite3* db_ = nullptr;

private:
    std::filesystem::path path_;
    std::map<std::string, sqlite3_stmt*> statements_;
};

// A Contacts database ("AddressBook-v22.abcddb") with the records, phone numbers and e-mail
// addresses tables the contacts lookup reads.
class AddressBookDb : public SqliteFile {
public:
    // The home folder's Contacts folder, "Library/Application Support/AddressBook".
    static std::filesystem::path folder(const std::filesystem::path& home);
    // The main database, and the database of the account folder `source` under "Sources".
    static std::filesystem::path main_path(const std::filesystem::path& home);
    static std::filesystem::path source_path(const std::filesystem::path& home, const std::string& source);

    explicit AddressBookDb(const std::filesystem::path& file);

    // A contact record; returns its Z_PK.
    std::int64_t add_person(const Value& first, const Value& last = kNull, const Value& nickname = kNull,
                            const Value& organization = kNull);
    void add_phone(std::int64_t owner, const Value& number);
    void add_email(std::int64_t owner, const Value& address);
};

// Messages' "chat.db" at the home folder's "Library/Messages/chat.db".
class MessagesDb : public SqliteFile {
public:
    static constexpr std::int64_t kGroupStyle = 43;
    static constexpr std::int64_t kDirectStyle = 45;

    static std::filesystem::path path_in(const std::filesystem::path& home);

    explicit MessagesDb(const std::filesystem::path& home);

    // A handle (a phone number or address); returns its ROWID.
    std::int64_t add_handle(const Value& id);
    // A chat; returns its ROWID.
    std::int64_t add_chat(const Value& identifier, const Value& display_name = kNull,
                          const Value& style = kDirectStyle);
    void add_member(std::int64_t chat, std::int64_t handle);

    struct Message {
        Value text = kNull;
        Value attributed_body = kNull;
        Value handle_id = kNull;
        Value date = std::int64_t{0};  // Apple time
        Value is_from_me = std::int64_t{0};
        Value associated_message_type = std::int64_t{0};
    };
    // A message joined to `chat`; returns its ROWID.
    std::int64_t add_message(std::int64_t chat, const Message& message);

    // An attributedBody holding `text` as the application serialises it: "NSString", a few
    // bytes, "+", the length (one byte below 0x80, else 0x81 and two bytes), then the text.
    static Blob attributed_body(const std::string& text);
};

// Apple time in seconds for a Unix time.
inline std::int64_t apple_seconds(std::int64_t unix_s) { return unix_s - 978'307'200; }

}  // namespace testing_support
