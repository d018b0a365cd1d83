/*
 * Tests the Messages connector against fixture databases: decoding attributedBody blobs, naming
 * chats from Contacts, turning chats into windows, reading both date forms, the change cursor,
 * failure sentences, and limits on huge texts and names. MessagesTest points HOME at a temporary
 * folder, pins TZ to UTC, and builds a Contacts database before People::load reads it, so names
 * resolve the same way in every test. Each test writes chat.db through a MessagesDb inside a
 * block, so the writer is out of scope before the connector reads the file. Table-driven tests
 * remove Library/Messages at the start of each row so that no row sees another's data.
 */
#include "connectors/imessage.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clocks.hpp"
#include "connectors/people.hpp"
#include "connectors/reader_test_support.hpp"
#include "support/app_dbs.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/tz.hpp"
#include "unicode.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::AddressBookDb;
using testing_support::Blob;
using testing_support::kNull;
using testing_support::MessagesDb;
using testing_support::TempDir;
using testing_support::Value;
using Message = MessagesDb::Message;

// Fixed instant that message dates are built from. At UTC it reads 09:12, so expected lines start
// at [09:12].
constexpr std::int64_t kMay1At0912 = 1714554720;  // 2024-05-01 09:12:00 UTC
const std::string kDot = " \xC2\xB7 ";
const std::string kDash = "\xE2\x80\x93";
// Sentence expected when the database or its folder exists but cannot be opened or listed.
// kNotSetUp is the sentence when there is no database or folder to find.
const std::string kFda =
    "Quillet can't open the Messages database: your user account isn't allowed to read it. Check the file's "
    "permissions, then press Connect again.";
const std::string kNotSetUp = "Messages isn't set up on this computer (no message history found).";

// Converts unix seconds into the date value the Messages fixture writes, so tests can state times
// in unix seconds.
Value at(std::int64_t unix_s) { return testing_support::apple_seconds(unix_s); }

// Builds a byte string from integer values, each cast to one char, for the length bytes in
// attributedBody cases.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

// decode_attributed_body finds the first "NSString" and looks for a '+' within the 16 bytes after
// it. It then reads a length: one byte, or 0x81 and a two-byte little-endian length, or 0x82 and a
// four-byte one. For 0x81, 0x2C, 0x01 the length is 0x2C + 0x01 × 256 = 300. A length or text that
// runs past the data gives nullopt. Invalid UTF-8 in the text becomes U+FFFD.
TEST(DecodeAttributedBody, ReadsTheTextAfterNSString) {
    const std::string head = "\x04\x0bstreamtyped junk NSString";
    const std::string three_hundred(300, 'x');
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> want;
    };
    // In the first row the four bytes before '+' are skipped. The byte after '+' gives length 5,
    // so "Hello" is read and the trailing bytes are ignored.
    const Case cases[] = {
        {"one-byte length", head + bytes({1, 0x94, 0x84, 1}) + "+" + bytes({5}) + "Hello trailing", "Hello"},
        {"0x81 and two bytes", head + "+" + bytes({0x81, 0x2C, 0x01}) + three_hundred + "tail", three_hundred},
        {"0x82 and four bytes", head + "+" + bytes({0x82, 3, 0, 0, 0}) + "abcdef", "abc"},
        {"plus as the sixteenth byte", head + std::string(15, '.') + "+" + bytes({2}) + "hi", "hi"},
        {"plus as the seventeenth byte", head + std::string(16, '.') + "+" + bytes({2}) + "hi", std::nullopt},
        {"no NSString", "streamtyped +" + bytes({2}) + "hi", std::nullopt},
        {"only the first NSString counts", head + std::string(20, '.') + "NSString+" + bytes({2}) + "hi", std::nullopt},
        {"data ends after the plus", head + "+", std::nullopt},
        {"data ends within the length", head + "+" + bytes({0x82, 3, 0}), std::nullopt},
        {"four-byte length past the data", head + "+" + bytes({0x82, 0xff, 0xff, 0xff, 0xff}) + "abc", std::nullopt},
        {"text past the data", head + "+" + bytes({9}) + "short", std::nullopt},
        {"empty text", head + "+" + bytes({0}), ""},
        {"invalid UTF-8 replaced", head + "+" + bytes({3, 'a', 0xff, 'b'}), "a\xEF\xBF\xBD" "b"},
        {"the fixture builder's form", MessagesDb::attributed_body("Built by the fixture").bytes, "Built by the fixture"},
        {"the fixture builder's long form", MessagesDb::attributed_body(three_hundred).bytes, three_hundred},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(imessage::decode_attributed_body(c.body), c.want);
    }
}

// A home folder with Contacts names, TZ pinned to UTC.
class MessagesTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order, and home_env's initialiser reads home.path(),
    // so home must stay declared first.
    TempDir home;
    testing_support::ScopedEnv home_env{"HOME", home.path().c_str()};
    testing_support::ScopedTz tz{"UTC"};
    // Contacts lookup loaded in SetUp and passed to every collect and chat_name call.
    people::People people;

    // The Contacts writer sits in its own block so it is gone before People::load reads the file.
    // One person has a given name, a family name and a phone number; the other three each have one
    // name and an email address.
    void SetUp() override {
        {
            AddressBookDb contacts(AddressBookDb::main_path(home.path()));
            contacts.add_phone(contacts.add_person(std::string("Dovrin"), std::string("Aske")), std::string("+44 7700 900123"));
            contacts.add_email(contacts.add_person(std::string("Zoë")), std::string("zoe@example.org"));
            contacts.add_email(contacts.add_person(std::string("Zed")), std::string("zed@example.org"));
            contacts.add_email(contacts.add_person(std::string("Tamsin")), std::string("tamsin@example.org"));
        }
        people = people::People::load();
    }

    // Where MessagesDb puts chat.db under the temporary home. connector() builds a new connector
    // for that path on each call.
    fs::path db_file() const { return MessagesDb::path_in(home.path()); }
    imessage::MessagesConnector connector() const { return imessage::MessagesConnector(db_file()); }

    // Collects through reader_test::collect with the fixture's people. When since is given, it is
    // a cursor value, and only chats changed after it come back.
    std::vector<connectors::Group> collect(std::optional<std::int64_t> since = std::nullopt) {
        auto c = connector();
        return reader_test::collect(c, since, people);
    }
};

// chat_name prefers a trimmed, non-blank display name. Failing that, it uses the chat's members,
// named through Contacts. A one-to-one chat without members uses its identifier, looked up or
// shown trimmed. A group without members is "a group". Member names sort by bytes: up to three are
// all listed, and more give the first two and "and N others". The two-byte ë sorts after every
// ASCII letter.
TEST_F(MessagesTest, ChatNames) {
    struct Case {
        const char* name;
        std::optional<std::string> display_name;
        std::string identifier;
        std::vector<std::string> members;
        bool group;
        std::string want;
    };
    const Case cases[] = {
        {"own display name", std::string(" Book club "), "chat1", {"zed@example.org"}, true, "Book club"},
        {"blank display name falls to members", std::string("   "), "chat1", {"+447700900123"}, false, "Dovrin Aske"},
        {"one-to-one without members uses the identifier", std::nullopt, "07700 900123", {}, false, "Dovrin Aske"},
        {"unknown identifier is shown trimmed", std::nullopt, " +1 555 0100 ", {}, false, "+1 555 0100"},
        {"group without members", std::nullopt, "chat2", {}, true, "a group"},
        {"three members in byte order", std::nullopt, "chat3",
         {"zoe@example.org", "tamsin@example.org", "zed@example.org"}, true, "Tamsin, Zed, Zo\xC3\xAB"},
        {"four members: Zoë sorts after Zed", std::nullopt, "chat4",
         {"zoe@example.org", "zed@example.org", "+447700900123", "tamsin@example.org"}, true,
         "Dovrin Aske, Tamsin and 2 others"},
        {"five members", std::nullopt, "chat5", {"a@x.org", "b@x.org", "c@x.org", "d@x.org", "e@x.org"}, true,
         "a@x.org, b@x.org and 3 others"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(imessage::chat_name(c.display_name, c.identifier, c.members, c.group, people), c.want);
    }
}

// Builds three chats: a one-to-one chat, a group-style chat with one member, and a chat with no
// messages. Rows that show nothing are skipped without ending the window: a text of only U+FFFC, a
// tapback (associated_message_type 2000), and a row whose text is NULL and whose attributedBody
// has no NSString marker.
TEST_F(MessagesTest, ChatsBecomeWindowsWithSendersAndTexts) {
    std::int64_t first = 0;
    {
        MessagesDb db(home.path());
        const auto dovrin = db.add_handle(std::string("+447700900123"));
        const auto tamsin = db.add_handle(std::string("tamsin@example.org"));
        const auto stranger = db.add_handle(std::string("+1 555 0100"));

        const auto direct = db.add_chat(std::string("+447700900123"));
        db.add_member(direct, dovrin);
        first = db.add_message(direct, {.text = std::string("Are we still on for the review tomorrow?"),
                                        .handle_id = dovrin, .date = at(kMay1At0912)});
        db.add_message(direct, {.text = std::string("  Yes, 10:30.  "), .handle_id = std::int64_t{0},
                                .date = at(kMay1At0912 + 60), .is_from_me = std::int64_t{1}});
        // A text only in attributedBody, behind a blank text.
        db.add_message(direct, {.text = std::string(" \n "),
                                .attributed_body = MessagesDb::attributed_body("Bringing the printouts \xEF\xBF\xBC"),
                                .handle_id = dovrin, .date = at(kMay1At0912 + 120)});
        // An attachment alone, a tapback and an empty message never show.
        db.add_message(direct, {.text = std::string("\xEF\xBF\xBC"), .handle_id = dovrin, .date = at(kMay1At0912 + 130)});
        db.add_message(direct, {.text = std::string("Loved \xE2\x80\x9CYes, 10:30.\xE2\x80\x9D"), .handle_id = dovrin,
                                .date = at(kMay1At0912 + 140), .associated_message_type = std::int64_t{2000}});
        db.add_message(direct, {.text = kNull, .attributed_body = Blob{"no marker here"}, .handle_id = dovrin,
                                .date = at(kMay1At0912 + 150)});
        // A NULL type counts as a plain message.
        db.add_message(direct, {.text = std::string("See you there."), .handle_id = dovrin,
                                .date = at(kMay1At0912 + 180), .associated_message_type = kNull});

        // Style 43 with one member is a group: its senders are named one by one.
        const auto club = db.add_chat(std::string("chat77"), kNull, MessagesDb::kGroupStyle);
        db.add_member(club, tamsin);
        db.add_message(club, {.text = std::string("Chapter nine for next week, everyone."), .handle_id = tamsin,
                              .date = at(kMay1At0912 + 86400)});
        db.add_message(club, {.text = std::string("Who is this?"), .handle_id = stranger, .date = at(kMay1At0912 + 86460)});
        db.add_message(club, {.text = std::string("No idea."), .handle_id = std::int64_t{999},
                              .date = at(kMay1At0912 + 86470)});
        db.add_message(club, {.text = std::string("Me neither."), .handle_id = std::int64_t{999},
                              .date = at(kMay1At0912 + 86480), .is_from_me = std::int64_t{1}});

        // A chat with no messages still yields a group, with no windows.
        db.add_chat(std::string("empty-chat"));
    }

    const auto groups = collect();
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].key, "imessage://chat/1");
    ASSERT_EQ(groups[0].windows.size(), 1u);
    const auto& w = groups[0].windows[0];
    EXPECT_EQ(w.id, "imessage://chat/1/" + std::to_string(first));
    // A one-to-one chat's title and lines name the other person, and a row with is_from_me set
    // shows Me. The attributedBody text loses its trailing U+FFFC before trimming, and count is 4
    // of the 7 rows.
    EXPECT_EQ(w.title, "Messages chat with Dovrin Aske" + kDot + "2024-05-01 09:12" + kDash + "09:15");
    EXPECT_EQ(w.text,
              "[09:12] Dovrin Aske: Are we still on for the review tomorrow?\n"
              "[09:13] Me: Yes, 10:30.\n"
              "[09:14] Dovrin Aske: Bringing the printouts\n"
              "[09:15] Dovrin Aske: See you there.");
    EXPECT_EQ(w.count, 4u);
    EXPECT_EQ(w.ts, kMay1At0912 + 180);

    EXPECT_EQ(groups[1].key, "imessage://chat/2");
    ASSERT_EQ(groups[1].windows.size(), 1u);
    // A style-43 chat is titled as a group even with one member. Each line names its sender: a
    // handle missing from Contacts shows as stored, a handle id with no handle row shows Someone,
    // and is_from_me overrides the handle, showing Me.
    EXPECT_EQ(groups[1].windows[0].title, "Messages group with Tamsin" + kDot + "2024-05-02 09:12" + kDash + "09:13");
    EXPECT_EQ(groups[1].windows[0].text,
              "[09:12] Tamsin: Chapter nine for next week, everyone.\n"
              "[09:13] +1 555 0100: Who is this?\n"
              "[09:13] Someone: No idea.\n"
              "[09:13] Me: Me neither.");

    EXPECT_EQ(groups[2], (connectors::Group{"imessage://chat/3", {}}));
}

// The date column may hold seconds or nanoseconds since the reference epoch the message texts
// name. Both rows decode to 978,307,200 + 700,000,000 = 1,678,307,200 unix seconds, so they share
// one window whose ts is that time.
TEST_F(MessagesTest, BothDateFormsGiveTheSameTime) {
    {
        MessagesDb db(home.path());
        const auto chat = db.add_chat(std::string("+447700900123"));
        db.add_message(chat, {.text = std::string("seconds since 2001, twenty characters"),
                              .date = std::int64_t{700'000'000}});
        db.add_message(chat, {.text = std::string("nanoseconds since 2001, twenty characters"),
                              .date = std::int64_t{700'000'000'000'000'000}});
    }
    const auto groups = collect();
    ASSERT_EQ(groups.size(), 1u);
    ASSERT_EQ(groups[0].windows.size(), 1u);
    EXPECT_EQ(groups[0].windows[0].ts, 1'678'307'200);
    EXPECT_EQ(groups[0].windows[0].count, 2u);
}

// cursor is 0 before any message and 2 after two. collect with that value returns nothing until a
// message is added. It then returns only the chat that gained the message, rebuilt from all of its
// messages, not just the new one.
TEST_F(MessagesTest, CursorAndSinceReturnOnlyTheChangedChatWhole) {
    std::int64_t busy = 0;
    {
        MessagesDb db(home.path());
        busy = db.add_chat(std::string("+447700900123"));
        db.add_chat(std::string("tamsin@example.org"));
    }
    auto c = connector();
    EXPECT_EQ(c.cursor().value_or(-1), 0);
    const auto empty = collect();
    ASSERT_EQ(empty.size(), 2u);
    // Without since, every chat is returned, even chats with no messages.
    EXPECT_TRUE(empty[0].windows.empty());
    EXPECT_TRUE(empty[1].windows.empty());
    {
        testing_support::SqliteFile raw(db_file());
        // Raw inserts make the message ids 1 and 2 in insertion order, and the join rows then name
        // those ids directly.
        raw.run("INSERT INTO message (text, date) VALUES (?1, ?2)",
                {std::string("the first window of the busy chat"), at(kMay1At0912)});
        raw.run("INSERT INTO chat_message_join (chat_id, message_id) VALUES (?1, 1)", {busy});
        raw.run("INSERT INTO message (text, date) VALUES (?1, ?2)",
                {std::string("a quiet chat's message, long enough"), at(kMay1At0912)});
        raw.run("INSERT INTO chat_message_join (chat_id, message_id) VALUES (2, 2)", {});
    }
    const auto cursor = c.cursor().value_or(-1);
    EXPECT_EQ(cursor, 2);
    EXPECT_TRUE(collect(cursor).empty());
    {
        testing_support::SqliteFile raw(db_file());
        // Two hours after message 1, which is past the 3,600-second gap, so the rebuilt busy chat
        // has two windows.
        raw.run("INSERT INTO message (text, date) VALUES (?1, ?2)",
                {std::string("a second window two hours later"), at(kMay1At0912 + 7200)});
        raw.run("INSERT INTO chat_message_join (chat_id, message_id) VALUES (?1, 3)", {busy});
    }
    const auto changed = collect(cursor);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].key, "imessage://chat/1");
    EXPECT_EQ(changed[0].windows.size(), 2u);
}

// For each failure, check, cursor and collect must all return the same sentence. A missing file or
// folder reads as not set up. A folder that cannot be listed, or a file SQLite cannot open, reads
// as a permission problem. A dropped table is reported by the first of its columns the layout
// check names.
TEST_F(MessagesTest, FailuresHaveTheirSentences) {
    // A path longer than SQLite accepts, to a file that exists: SQLite cannot open it.
    const fs::path deep = reader_test::too_deep(home.path());
    struct Case {
        const char* name;
        std::function<fs::path()> make;
        std::string want;
    };
    const Case cases[] = {
        {"no chat.db in a listable folder",
         [&] {
             fs::create_directories(home.path() / "Library/Messages");
             return db_file();
         },
         kNotSetUp},
        {"no Messages folder at all", [&] { return db_file(); }, kNotSetUp},
        {"the folder cannot be listed (it is a file)",
         [&] {
             fs::create_directories(home.path() / "Library");
             // A plain file stands where the folder should be, so listing the folder fails.
             std::FILE* f = std::fopen((home.path() / "Library/Messages").c_str(), "w");
             std::fclose(f);
             return db_file();
         },
         kFda},
        {"a path without a folder", [&] { return fs::path("chat.db-that-is-not-here"); }, kNotSetUp},
        {"SQLite cannot open the file",
         [&] {
             { MessagesDb db(home.path()); }
             // The database is built in its usual place and then moved under the over-long path.
             fs::create_directories(deep);
             fs::rename(db_file(), deep / "chat.db");
             return deep / "chat.db";
         },
         kFda},
        {"a column is missing",
         [&] {
             MessagesDb db(home.path());
             db.exec("ALTER TABLE message DROP COLUMN associated_message_type");
             return db.path();
         },
         "Messages' database layout changed (message.associated_message_type is missing); Quillet needs an update"},
        {"a table is missing",
         [&] {
             MessagesDb db(home.path());
             db.exec("DROP TABLE chat_handle_join");
             return db.path();
         },
         "Messages' database layout changed (chat_handle_join.chat_id is missing); Quillet needs an update"},
        {"not a database",
         [&] {
             reader_test::write_not_a_database(db_file());
             return db_file();
         },
         "database: file is not a database"},
        {"an empty file",
         [&] {
             // A zero-byte file, like the link to a device below, fails before SQLite reads it,
             // each with its own reason after the path.
             fs::create_directories(db_file().parent_path());
             std::FILE* f = std::fopen(db_file().c_str(), "w");
             std::fclose(f);
             return db_file();
         },
         "database: " + db_file().string() + " is not a readable database (the file is empty)"},
        {"a link to /dev/zero",
         [&] {
             fs::create_directories(db_file().parent_path());
             fs::create_symlink("/dev/zero", db_file());
             return db_file();
         },
         "database: " + db_file().string() + " is not a readable database (not a regular file)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // The error_code overloads make a missing folder or path a no-op rather than a throw.
        fs::remove_all(home.path() / "Library/Messages", ec);
        fs::remove_all(deep, ec);
        imessage::MessagesConnector connector(c.make());
        auto checked = connector.check();
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().display(), c.want);
        auto cursor = connector.cursor();
        ASSERT_FALSE(cursor);
        EXPECT_EQ(cursor.error().display(), c.want);
        auto groups = connector.collect(std::nullopt, people);
        ASSERT_FALSE(groups);
        EXPECT_EQ(groups.error().display(), c.want);
    }
}

// One message that cannot be read, or whose date no message can have, costs that message only:
// the rest of its chat and every other chat are collected, and the skipped rows are told once.
TEST_F(MessagesTest, AnUnreadableMessageIsSkippedAndTheRestCollected) {
    // Reading the clock puts the row dated two days ahead in the future whenever the test runs.
    const std::int64_t now = clocks::get().now_s();
    struct Case {
        const char* name;
        Message message;
        const char* reason;
    };
    // Each row is one bad message, and reason is text the single skip line must contain. The date
    // rows cover wrong column types, a real far out of range, integers that as nanoseconds land in
    // later centuries, a date past now, and one before 1970.
    const Case cases[] = {
        {"NULL date", {.text = std::string("a message without a date"), .date = kNull}, "(date) holds null"},
        {"text date", {.text = std::string("a message with a text date"), .date = std::string("today")},
         "(date) holds text"},
        {"real date far out", {.text = std::string("a message dated 1e300"), .date = 1e300}, "(date) holds a real"},
        {"2^62 nanoseconds, year 2147", {.text = std::string("a message from 2147"), .date = std::int64_t{1} << 62},
         "(date) holds 2147-"},
        {"largest integer, year 2293",
         {.text = std::string("a message from 2293"), .date = std::numeric_limits<std::int64_t>::max()},
         "(date) holds 2293-"},
        {"two days ahead", {.text = std::string("a message from the day after tomorrow"), .date = at(now + 2 * 86'400)},
         "(date) holds"},
        {"before 1970", {.text = std::string("a message from 1960"), .date = at(-315'619'200)}, "(date) holds 1960-"},
        {"NULL flag", {.text = std::string("a message without a flag"), .date = at(kMay1At0912), .is_from_me = kNull},
         "(is_from_me) holds null"},
        {"text that is a blob", {.text = Blob{"a message stored as bytes"}, .date = at(kMay1At0912)},
         "(text) holds a blob"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(home.path() / "Library/Messages", ec);
        std::int64_t good = 0;
        std::int64_t bad = 0;
        {
            MessagesDb db(home.path());
            good = db.add_chat(std::string("good"));
            db.add_message(good, {.text = std::string("a fine message with a fine date"), .date = at(kMay1At0912)});
            bad = db.add_chat(std::string("bad"));
            db.add_message(bad, {.text = std::string("the message before the bad one"), .date = at(kMay1At0912 + 60)});
            db.add_message(bad, c.message);
            db.add_message(bad, {.text = std::string("and the message after the bad one"), .date = at(kMay1At0912 + 120)});
        }
        // Captures lines logged under the connector's log target while collect runs.
        testing_support::LogCapture log("vantel_lib::imessage");
        auto groups = connector().collect(std::nullopt, people);
        ASSERT_TRUE(groups) << groups.error().display();
        const auto* good_chat = reader_test::find(*groups, "imessage://chat/" + std::to_string(good));
        const auto* bad_chat = reader_test::find(*groups, "imessage://chat/" + std::to_string(bad));
        ASSERT_NE(good_chat, nullptr);
        ASSERT_NE(bad_chat, nullptr);
        ASSERT_EQ(good_chat->windows.size(), 1u);
        ASSERT_EQ(bad_chat->windows.size(), 1u);
        EXPECT_EQ(bad_chat->windows[0].count, 2u);
        EXPECT_EQ(bad_chat->windows[0].ts, kMay1At0912 + 120);
        EXPECT_NE(bad_chat->windows[0].text.find("the message before"), std::string::npos);
        EXPECT_NE(bad_chat->windows[0].text.find("the message after"), std::string::npos);

        // For every row, exactly one line reports the skip, and that line names the reason.
        int told = 0;
        for (const auto& line : log.lines()) {
            if (line.find("skipped 1 messages that could not be read") == std::string::npos) continue;
            ++told;
            EXPECT_NE(line.find(c.reason), std::string::npos) << line;
        }
        EXPECT_EQ(told, 1);
    }
}

// A message of any size is read only as far as its window can show it: the line is what the
// whole text would give, cut on a character boundary.
TEST_F(MessagesTest, AHugeMessageIsCutBeforeItIsRead) {
    // Multi-byte characters throughout, so that a cut inside one would show.
    std::string huge = "  \xE2\x80\x83 ";  // leading white space, an em space among it
    while (huge.size() < (4u << 20)) huge += "Z\xC3\xB6\xE2\x82\xAC\xF0\x9F\x99\x82 ";
    // The same 4 MiB text in the text column and in attributedBody must give the same window text:
    // the whole line cut by truncate at max_window_bytes, as valid UTF-8 and at most two bytes
    // over the limit.
    struct Case {
        const char* name;
        Message message;
    };
    const Case cases[] = {
        {"text column", {.text = huge, .date = at(kMay1At0912)}},
        {"attributedBody", {.attributed_body = MessagesDb::attributed_body(huge), .date = at(kMay1At0912)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(home.path() / "Library/Messages", ec);
        {
            MessagesDb db(home.path());
            db.add_message(db.add_chat(std::string("+44 7700 900123")), c.message);
        }
        const auto groups = collect();
        ASSERT_EQ(groups.size(), 1u);
        ASSERT_EQ(groups[0].windows.size(), 1u);
        const std::string& text = groups[0].windows[0].text;
        const std::string whole_line = "[09:12] Dovrin Aske: " + unicode::trim(huge);
        EXPECT_EQ(text, connectors::truncate(whole_line, connectors::Windower::max_window_bytes));
        EXPECT_TRUE(unicode::is_valid_utf8(text));
        EXPECT_LE(text.size(), connectors::Windower::max_window_bytes + 2);
    }
}

// A name of any length is read as far as a title or a line shows it. One-to-one lines carry the
// chat's name, so a longer one used to leave a window room for a single message: a 4 MB name
// now gives the very windows of a 300-byte name with the same beginning.
TEST_F(MessagesTest, AHugeNameIsCutAsItIsReadAndLeavesTheWindowsAsTheyAre) {
    std::string huge = "Dovrin ";
    while (huge.size() < (4u << 20)) huge += "Z\xC3\xB6\xE2\x82\xAC\xF0\x9F\x99\x82 ";
    // The name as titles and lines show it: the huge name cut by truncate at 256 bytes.
    const std::string shown = connectors::truncate(huge, 256);
    struct Case {
        const char* name;
        bool display_name;  // else the chat is named by its one member's handle
        bool group;         // the member's handle then names the sender of each line
        std::string title;
    };
    const Case cases[] = {
        {"handle of a one-to-one chat", false, false, "Messages chat with " + shown},
        {"display name", true, false, "Messages chat with " + shown},
        {"sender in a group", false, true, "Messages group with " + shown},
    };
    // The chat's windows with `name` where the case puts it.
    const auto windows_with = [&](const Case& c, const std::string& name) {
        // Each call starts from an empty Messages folder, so the two calls in a row do not mix
        // chats.
        std::error_code ec;
        fs::remove_all(home.path() / "Library/Messages", ec);
        {
            MessagesDb db(home.path());
            // All 40 inserts go into one transaction between begin and commit.
            db.begin();
            // With a display name, the handle is a fixed number and the name goes on the chat;
            // otherwise the handle itself is the name.
            const auto handle = db.add_handle(c.display_name ? std::string("+1 555 0100") : name);
            const auto chat = db.add_chat(std::string("chat1"), c.display_name ? Value(name) : kNull,
                                          c.group ? MessagesDb::kGroupStyle : MessagesDb::kDirectStyle);
            db.add_member(chat, handle);
            // Forty messages one minute apart never reach the 3,600-second gap, so every split
            // comes from the window byte limit.
            for (int i = 0; i < 40; ++i) {
                db.add_message(chat, {.text = "message " + std::to_string(i) + " about the contract and Friday",
                                      .handle_id = handle,
                                      .date = at(kMay1At0912 + 60 * i)});
            }
            db.commit();
        }
        const auto groups = collect();
        return groups.size() == 1 ? groups[0].windows : std::vector<connectors::Window>{};
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first 304 bytes already exceed 256, so truncate gives the same shown name for both
        // calls, and the windows must match exactly.
        const auto cut = windows_with(c, huge.substr(0, 304));
        const auto whole = windows_with(c, huge);
        // Having several windows, but fewer than 40, shows that the name's length does not crowd
        // messages out of a window.
        ASSERT_GT(cut.size(), 1u);
        EXPECT_LT(cut.size(), 40u) << "a window holds several messages";
        ASSERT_FALSE(whole.empty());
        EXPECT_EQ(whole, cut);
        // The title up to kDot must be the case's prefix followed by the 256-byte shown name.
        EXPECT_EQ(whole[0].title.substr(0, whole[0].title.find(kDot)), c.title);
        // The first message's line carries the shown name as sender, in both the group and the
        // one-to-one cases.
        EXPECT_NE(whole[0].text.find("] " + shown + ": message 0 "), std::string::npos);
    }
}

// watch names the folder holding chat.db and the file to watch in it. A bare file name with no
// folder part gives nothing to watch.
TEST_F(MessagesTest, WatchesTheDatabaseFolder) {
    EXPECT_EQ(connector().watch(), (connectors::WatchSpec{db_file().parent_path(), "chat.db"}));
    EXPECT_EQ(imessage::MessagesConnector("chat.db").watch(), std::nullopt);
    EXPECT_EQ(connector().id(), "imessage");
    EXPECT_EQ(connector().name(), "Messages");
}

}  // namespace
