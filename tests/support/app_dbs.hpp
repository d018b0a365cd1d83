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
    // bytes, "+", the length (one byte below 0x80, else 0x81 and two bytes, or 0x82 and four
    // above 65,535), then the text.
    static Blob attributed_body(const std::string& text);
};

// WhatsApp for Mac's "ChatStorage.sqlite", by default at the home folder's
// "Library/Group Containers/group.net.whatsapp.WhatsApp.shared/ChatStorage.sqlite".
class WhatsAppDb : public SqliteFile {
public:
    static std::filesystem::path path_in(const std::filesystem::path& home);
    // A file at a path of the test's choosing (as VANTEL_WHATSAPP_DB names one).
    struct File {
        std::filesystem::path path;
    };

    explicit WhatsAppDb(const std::filesystem::path& home);
    explicit WhatsAppDb(File file);

    // A chat session (type 0 one-to-one, 1 group); returns its Z_PK.
    std::int64_t add_chat(const Value& partner_name, const Value& contact_jid, const Value& session_type = std::int64_t{0},
                          const Value& removed = std::int64_t{0});
    // A group member; returns its Z_PK.
    std::int64_t add_member(const Value& contact_name, const Value& first_name, const Value& member_jid);
    void add_push_name(const Value& jid, const Value& push_name);

    struct Message {
        Value date = 0.0;  // Apple time, seconds as a real
        Value from_me = std::int64_t{0};
        Value type = std::int64_t{0};
        Value text = kNull;
        Value group_member = kNull;
    };
    // A message of `chat`; returns its Z_PK.
    std::int64_t add_message(const Value& chat, const Message& message);

private:
    void create();
};

// Mail's "Envelope Index" at the home folder's "Library/Mail/<version>/MailData/Envelope Index".
class MailDb : public SqliteFile {
public:
    static std::filesystem::path folder(const std::filesystem::path& home);  // "Library/Mail"
    static std::filesystem::path path_in(const std::filesystem::path& home, const std::string& version = "V10");

    // `with_summaries` false: an index whose messages have no summary column and which has no
    // summaries table.
    explicit MailDb(const std::filesystem::path& home, const std::string& version = "V10", bool with_summaries = true);

    std::int64_t add_mailbox(const Value& url);
    std::int64_t add_address(const Value& address, const Value& comment = kNull);

    struct Email {
        Value sender = kNull;        // an addresses ROWID
        Value subject = kNull;       // a text, stored in subjects; NULL: no subject row
        Value summary = kNull;       // a text, stored in summaries; NULL: no summary row
        Value date_received = std::int64_t{0};  // Unix seconds
        Value mailbox = kNull;
        Value deleted = std::int64_t{0};
        std::vector<std::int64_t> recipients = {};  // addresses ROWIDs, in order (ids need no address row)
    };
    std::int64_t add_email(const Email& email);

private:
    bool with_summaries_;
};

// A "profile.json" holding `emails` as the user's own addresses, at `path`.
void write_profile(const std::filesystem::path& path, const std::vector<std::string>& emails);

// Apple time in seconds for a Unix time.
inline std::int64_t apple_seconds(std::int64_t unix_s) { return unix_s - 978'307'200; }

}  // namespace testing_support

namespace testing_support {

// Which parts of Calendar's layout a fixture has; every optional table and column by default.
struct CalendarLayout {
    // Optional columns of CalendarItem.
    bool end_date = true, all_day = true, description = true, location_id = true, start_tz = true, hidden = true,
         last_modified = true;
    bool calendar_color = true;
    bool location_table = true;
    // OccurrenceCache's date column ("occurrence_start_date", "occurrence_date" or "day"); empty:
    // no OccurrenceCache table.
    std::string occurrence_date_column = "occurrence_start_date";
    bool recurrence_table = true;
    bool recurrence_interval = true, recurrence_count = true, recurrence_end_date = true;
    bool exception_table = true;
};

// Calendar's "Calendar.sqlitedb". Time columns are declared without a type, so a test can store
// integers, reals, text or blobs as they are. ROWID is declared, as Calendar does.
class CalendarDb : public SqliteFile {
public:
    // "Library/Group Containers/group.com.apple.calendar/Calendar.sqlitedb", read first, and
    // "Library/Calendars/Calendar.sqlitedb".
    static std::filesystem::path group_path(const std::filesystem::path& home);
    static std::filesystem::path calendars_path(const std::filesystem::path& home);

    explicit CalendarDb(const std::filesystem::path& file, CalendarLayout layout = {});

    // Returns the calendar's ROWID.
    std::int64_t add_calendar(const Value& title, const Value& color = kNull);
    // Returns the location's ROWID.
    std::int64_t add_location(const Value& title, const Value& address = kNull);

    struct Event {
        Value summary = std::string("Event");
        Value start = kNull;  // Apple time
        Value end = kNull;
        Value all_day = std::int64_t{0};
        Value calendar_id = std::int64_t{1};
        Value description = kNull;
        Value location_id = kNull;
        Value start_tz = kNull;
        Value hidden = std::int64_t{0};
        Value last_modified = kNull;
    };
    // Writes the columns the layout has; returns the event's ROWID.
    std::int64_t add_event(const Event& event);
    void add_occurrence(const Value& event_id, const Value& date);
    // A recurrence rule of event `owner`; columns the layout lacks are left out.
    void add_rule(const Value& owner, const Value& frequency, const Value& interval = kNull,
                  const Value& count = kNull, const Value& end_date = kNull);
    void add_exception(const Value& owner, const Value& date);

private:
    CalendarLayout layout_;
};

// Which optional columns and tables a Reminders store has; all by default.
struct RemindersLayout {
    bool notes = true, due_date = true, completion_date = true, list = true, all_day = true, flagged = true,
         priority = true, ck_identifier = true, marked_for_deletion = true, last_modified = true;
    bool base_list_table = true;
};

// One Reminders store database in the home folder's Stores folder.
class RemindersDb : public SqliteFile {
public:
    // "Library/Group Containers/group.com.apple.reminders/Container_v1/Stores".
    static std::filesystem::path folder(const std::filesystem::path& home);

    // `file_name` such as "Data-A.sqlite", inside `folder(home)`.
    RemindersDb(const std::filesystem::path& home, const std::string& file_name, RemindersLayout layout = {});

    // A list; returns its Z_PK.
    std::int64_t add_list(const Value& name);

    struct Reminder {
        Value pk = kNull;  // NULL: the next free key
        Value title = std::string("Reminder");
        Value notes = kNull;
        Value due = kNull;  // Apple time
        Value completed = std::int64_t{0};
        Value completion_date = kNull;
        Value list = kNull;
        Value all_day = kNull;
        Value flagged = kNull;
        Value priority = kNull;
        Value ck_identifier = kNull;
        Value marked_for_deletion = kNull;
        Value last_modified = kNull;
    };
    // Writes the columns the layout has; returns the reminder's Z_PK.
    std::int64_t add_reminder(const Reminder& reminder);

private:
    RemindersLayout layout_;
};

}  // namespace testing_support
