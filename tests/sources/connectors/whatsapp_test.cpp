/*
 * Tests the WhatsApp connector against temporary SQLite files built by a test helper. They check
 * how chats become groups and how messages are split into time windows, each with a title, one
 * line per message, a count and a timestamp. A fixture points HOME at a temporary folder, unsets
 * the override variable and pins the time zone to UTC, so the default path and the printed times
 * are predictable. Each test writes its database inside a scope that closes it before the
 * connector reads the file. Further tests cover the cursor and since filtering, choosing the path
 * from the environment, failure messages, unreadable dates, and cutting of huge texts and names.
 */
#include "connectors/whatsapp.hpp"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <filesystem>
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
using testing_support::kNull;
using testing_support::TempDir;
using testing_support::WhatsAppDb;
using Message = WhatsAppDb::Message;

constexpr std::int64_t kMay1At0912 = 1714554720;  // 2024-05-01 09:12:00 UTC
const std::string kDot = " \xC2\xB7 ";
const std::string kDash = "\xE2\x80\x93";
const std::string kEllipsis = "\xE2\x80\xA6";

// Message dates are stored as fractional seconds in the database's own epoch, so a Unix time is
// converted with apple_seconds and then given a fractional offset. For example, apple(kMay1At0912,
// 60.5) lands half a second past the next minute.
double apple(std::int64_t unix_s, double plus = 0) {
    return static_cast<double>(testing_support::apple_seconds(unix_s)) + plus;
}

// A home folder holding a WhatsApp database, with TZ pinned to UTC.
class WhatsAppTest : public ::testing::Test {
protected:
    // Each test gets a fresh home folder, which keeps databases from leaking between tests.
    TempDir home;
    // Setting HOME to the temporary folder makes the connector's default path resolve to
    // db_file().
    testing_support::ScopedEnv home_env{"HOME", home.path().c_str()};
    // Unsetting the override variable makes db_path() fall back to the default path, unless a test
    // sets the variable itself.
    testing_support::ScopedEnv override_env{"VANTEL_WHATSAPP_DB", nullptr};
    // With TZ pinned to UTC, bracketed times and title ranges match the UTC comments on the
    // constants.
    testing_support::ScopedTz tz{"UTC"};
    people::People people;

    // The helper's own layout below home, which the default path is expected to match.
    fs::path db_file() const { return WhatsAppDb::path_in(home.path()); }
    whatsapp::WhatsAppConnector connector() const { return whatsapp::WhatsAppConnector(db_file()); }

    // Builds a new connector on every call, so each collect reads the file as it is at that
    // moment. A since value passes through to limit the result to changed chats.
    std::vector<connectors::Group> collect(std::optional<std::int64_t> since = std::nullopt) {
        auto c = connector();
        return reader_test::collect(c, since, people);
    }
};

using reader_test::find;

// Covers which chats and message types are read, how lines are trimmed and labelled, and the order
// of fallbacks for a sender's name.
TEST_F(WhatsAppTest, ChatsAndGroupsBecomeWindowsWithTheirNames) {
    // The key of the chat's first message, which becomes the last segment of the window id.
    std::int64_t first_pk = 0;
    {
        WhatsAppDb db(home.path());
        // The partner name has spaces on both sides, to show it is trimmed in the title.
        const auto dovrin = db.add_chat(std::string(" Dovrin Joren "), std::string("447700900123@s.whatsapp.net"));
        first_pk = db.add_message(dovrin, {.date = apple(kMay1At0912), .from_me = std::int64_t{1},
                                           .text = std::string("Morning! Still on for the review?")});
        // The half second shows that fractional seconds are dropped when the time is printed: this
        // line reads [09:13].
        db.add_message(dovrin, {.date = apple(kMay1At0912, 60.5), .text = std::string(" Yes, 10:30 at the office. ")});
        // Only message types 0 (text) and 7 (link) are read.
        db.add_message(dovrin, {.date = apple(kMay1At0912, 70), .type = std::int64_t{1},
                                .text = std::string("a photo caption that is not read")});
        db.add_message(dovrin, {.date = apple(kMay1At0912, 80), .type = std::int64_t{6},
                                .text = std::string("Messages are end-to-end encrypted")});
        db.add_message(dovrin, {.date = apple(kMay1At0912, 90), .type = std::int64_t{7},
                                .text = std::string("https://example.org/agenda")});
        // A text of tabs passes SQL's trim: a line with an empty text, counted, no characters.
        db.add_message(dovrin, {.date = apple(kMay1At0912, 100), .from_me = std::int64_t{1},
                                .text = std::string("\t\t")});
        // Blank texts and NULL texts are left out by the query.
        db.add_message(dovrin, {.date = apple(kMay1At0912, 110), .text = std::string("   ")});
        db.add_message(dovrin, {.date = apple(kMay1At0912, 120), .text = kNull});

        // The third argument 1 marks a group chat, so the title says "group" and senders are named
        // per member.
        const auto group = db.add_chat(std::string("Book club"), std::string("1203@g.us"), std::int64_t{1});
        db.add_push_name(std::string("4911@s.whatsapp.net"), std::string("Tamsin"));
        // A push name stored as a blob is still read as text.
        db.add_push_name(std::string("4912@s.whatsapp.net"), testing_support::Blob{"Wrenna"});
        db.add_push_name(std::string("4913@s.whatsapp.net"), std::string("  "));
        // A push name without a JID can never match a member.
        db.add_push_name(testing_support::kNull, std::string("Nobody"));
        // When a member has both a full contact name and a first name, the full contact name is
        // the one shown.
        const auto contact = db.add_member(std::string("Brannoc Vale"), std::string("Bran"), std::string("4910@s.whatsapp.net"));
        // A blank contact name falls through to the push name found by the member's JID.
        const auto blank_contact = db.add_member(std::string("  "), kNull, std::string("4911@s.whatsapp.net"));
        const auto blob_push = db.add_member(kNull, kNull, std::string("4912@s.whatsapp.net"));
        // An empty first name is not treated as missing, so the line shows an empty sender before
        // the colon.
        const auto blank_push = db.add_member(kNull, std::string(""), std::string("4913@s.whatsapp.net"));
        // With no name at all, the part of the JID before the @ is shown.
        const auto jid_only = db.add_member(kNull, kNull, std::string("4914@s.whatsapp.net"));
        // A member with no JID shows as Unknown. A missing member or a key that matches no member
        // shows as Someone.
        const auto no_jid = db.add_member(kNull, kNull, kNull);
        const auto base = apple(kMay1At0912, 7200);
        const std::vector<std::pair<testing_support::Value, std::string>> lines = {
            {contact, "from a contact"}, {blank_contact, "push name behind a blank contact"},
            {blob_push, "push name stored as a blob"}, {blank_push, "empty first name"},
            {jid_only, "jid digits"}, {no_jid, "no jid at all"}, {kNull, "no member"},
            {std::int64_t{999}, "unknown member"},
        };
        // All eight lines fall within one minute two hours after the first chat, so they share a
        // single window.
        for (std::size_t i = 0; i < lines.size(); ++i) {
            db.add_message(group, {.date = base + static_cast<double>(i), .text = lines[i].second,
                                   .group_member = lines[i].first});
        }
        // A message from me is labelled Me even when it carries a group member.
        db.add_message(group, {.date = base + 20, .from_me = std::int64_t{1}, .text = std::string("and me"),
                               .group_member = contact});

        db.add_chat(std::string("   "), std::string("4915@s.whatsapp.net"));
        db.add_chat(kNull, kNull);
        // The fourth argument marks the chat as removed, and types 2 and 3 are other kinds of
        // chat. None of these three becomes a group, which leaves 4 groups.
        db.add_chat(std::string("Removed"), std::string("x@s"), std::int64_t{0}, std::int64_t{1});
        db.add_chat(std::string("Broadcast"), std::string("y@s"), std::int64_t{2});
        db.add_chat(std::string("Status"), std::string("z@s"), std::int64_t{3});
    }

    const auto groups = collect();
    ASSERT_EQ(groups.size(), 4u);
    const auto* chat = find(groups, "whatsapp://chat/1");
    ASSERT_NE(chat, nullptr);
    ASSERT_EQ(chat->windows.size(), 1u);
    const auto& w = chat->windows[0];
    // A window's id is the chat key followed by the key of its first message.
    EXPECT_EQ(w.id, "whatsapp://chat/1/" + std::to_string(first_pk));
    // The title runs from the first message's time to the last one's: 09:12:00 to 09:13:40 prints
    // as 09:12 to 09:13.
    EXPECT_EQ(w.title, "WhatsApp chat with Dovrin Joren" + kDot + "2024-05-01 09:12" + kDash + "09:13");
    EXPECT_EQ(w.text,
              "[09:12] Me: Morning! Still on for the review?\n"
              "[09:13] Dovrin Joren: Yes, 10:30 at the office.\n"
              "[09:13] Dovrin Joren: https://example.org/agenda\n"
              "[09:13] Me: ");
    // Four lines: the two texts, the link, and the line of tabs. The caption, the notice, the
    // blank text and the NULL text are not counted.
    EXPECT_EQ(w.count, 4u);
    // The window's timestamp is the last counted message, the tab line at +100 seconds, printed in
    // whole Unix seconds.
    EXPECT_EQ(w.ts, kMay1At0912 + 100);

    const auto* club = find(groups, "whatsapp://chat/2");
    ASSERT_NE(club, nullptr);
    ASSERT_EQ(club->windows.size(), 1u);
    EXPECT_EQ(club->windows[0].title, "WhatsApp group with Book club" + kDot + "2024-05-01 11:12" + kDash + "11:12");
    EXPECT_EQ(club->windows[0].text,
              "[11:12] Brannoc Vale: from a contact\n"
              "[11:12] Tamsin: push name behind a blank contact\n"
              "[11:12] Wrenna: push name stored as a blob\n"
              "[11:12] : empty first name\n"
              "[11:12] 4914: jid digits\n"
              "[11:12] Unknown: no jid at all\n"
              "[11:12] Someone: no member\n"
              "[11:12] Someone: unknown member\n"
              "[11:12] Me: and me");

    // A blank partner name falls back to the contact JID, then to "Unknown chat"; these chats
    // have no messages but still give groups.
    EXPECT_NE(find(groups, "whatsapp://chat/3"), nullptr);
    EXPECT_NE(find(groups, "whatsapp://chat/4"), nullptr);
    auto db = whatsapp::open(db_file());
    ASSERT_TRUE(db);
    auto chats = whatsapp::chats(*db);
    ASSERT_TRUE(chats);
    ASSERT_EQ(chats->size(), 4u);
    EXPECT_EQ((*chats)[2].name, "4915@s.whatsapp.net");
    EXPECT_EQ((*chats)[3].name, "Unknown chat");
    EXPECT_FALSE((*chats)[3].group);
}

// Checks where a time gap starts a new window, that a window is split when a line would push it
// past its size, the cut of an over-long line, and that a chat with too little text gives no
// windows.
TEST_F(WhatsAppTest, GapsLongLinesAndShortChats) {
    const std::string twenty = "twenty characters ok";  // 20 characters
    {
        WhatsAppDb db(home.path());
        const auto gaps = db.add_chat(std::string("Gaps"), kNull);
        db.add_message(gaps, {.date = apple(kMay1At0912), .text = twenty});
        // Exactly 3,600 seconds after the first message still stays in the same window.
        db.add_message(gaps, {.date = apple(kMay1At0912, 3600.0), .text = twenty});      // one window
        db.add_message(gaps, {.date = apple(kMay1At0912, 7200.25), .text = twenty});     // 3,600.25 later: new
        const auto long_chat = db.add_chat(std::string("Long"), kNull);
        db.add_message(long_chat, {.date = apple(kMay1At0912), .text = twenty});
        std::string long_text(1000, 'a');
        for (int i = 0; i < 500; ++i) long_text += "\xC3\xA9";  // é, two bytes
        db.add_message(long_chat, {.date = apple(kMay1At0912, 1), .text = long_text});
        const auto short_chat = db.add_chat(std::string("Short"), kNull);
        db.add_message(short_chat, {.date = apple(kMay1At0912), .text = std::string("nineteen characters")});
    }
    const auto groups = collect();
    ASSERT_EQ(groups.size(), 3u);

    const auto* gaps = find(groups, "whatsapp://chat/1");
    ASSERT_NE(gaps, nullptr);
    ASSERT_EQ(gaps->windows.size(), 2u);
    EXPECT_EQ(gaps->windows[0].count, 2u);
    // The second window starts at the third message, whose key is 3.
    EXPECT_EQ(gaps->windows[1].id, "whatsapp://chat/1/3");

    const auto* long_chat = find(groups, "whatsapp://chat/2");
    ASSERT_NE(long_chat, nullptr);
    ASSERT_EQ(long_chat->windows.size(), 2u);  // the long line does not fit beside the first
    const std::string& cut = long_chat->windows[1].text;
    // "[09:12] Long: " and 1,000 a's take 1,014 bytes; byte 1,597 is the second byte of an é, so
    // the cut backs off to 1,596.
    EXPECT_EQ(cut.size(), 1599u);
    EXPECT_EQ(cut.substr(cut.size() - 5), "\xC3\xA9" + kEllipsis);
    EXPECT_EQ(cut.rfind("[09:12] Long: aaaa", 0), 0u);

    const auto* short_chat = find(groups, "whatsapp://chat/3");
    ASSERT_NE(short_chat, nullptr);
    // A chat whose only message has 19 characters still gives a group, but no windows, while the
    // 20-character messages above do give windows.
    EXPECT_TRUE(short_chat->windows.empty());
}

// Checks that the cursor moves as message rows are added, and that a since value returns only
// chats with new rows, each one in full.
TEST_F(WhatsAppTest, CursorAndSinceReturnOnlyChangedChatsWhole) {
    std::int64_t busy = 0;
    {
        WhatsAppDb db(home.path());
        busy = db.add_chat(std::string("Busy"), kNull);
        db.add_chat(std::string("Quiet"), kNull);
    }
    auto c = connector();
    // An empty database gives a cursor of 0.
    EXPECT_EQ(c.cursor().value_or(-1), 0);
    {
        // Rows are inserted with plain SQL through a separate file handle, while the connector
        // made before the inserts is still in use.
        testing_support::SqliteFile raw(db_file());
        raw.run("INSERT INTO ZWAMESSAGE (ZCHATSESSION, ZMESSAGEDATE, ZMESSAGETYPE, ZTEXT) VALUES (?1, ?2, 0, ?3)",
                {busy, apple(kMay1At0912), std::string("the first message of the day, long enough")});
        raw.run("INSERT INTO ZWAMESSAGE (ZCHATSESSION, ZMESSAGEDATE, ZMESSAGETYPE, ZTEXT) VALUES (?1, ?2, 0, ?3)",
                {std::int64_t{2}, apple(kMay1At0912), std::string("a quiet message, long enough to keep")});
    }
    // The same connector reads the cursor again and now sees 2, so the cursor is read from the
    // file on each call.
    const auto cursor = c.cursor().value_or(-1);
    EXPECT_EQ(cursor, 2);
    // Nothing has been added since the cursor was taken, so collecting from it returns no groups
    // at all.
    EXPECT_TRUE(collect(cursor).empty());
    {
        testing_support::SqliteFile raw(db_file());
        raw.run("INSERT INTO ZWAMESSAGE (ZCHATSESSION, ZMESSAGEDATE, ZMESSAGETYPE, ZTEXT) VALUES (?1, ?2, 0, ?3)",
                {busy, apple(kMay1At0912, 7200), std::string("a second window two hours later, long enough")});
    }
    const auto changed = collect(cursor);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].key, "whatsapp://chat/1");
    // The new message is two hours after the first, so it opens a second window. Both windows come
    // back together.
    EXPECT_EQ(changed[0].windows.size(), 2u);  // the whole chat, not only the new window
}

TEST_F(WhatsAppTest, PathComesFromTheEnvironmentWhenSet) {
    // With the override unset, the chosen path and the default path are the same file under the
    // temporary home.
    EXPECT_EQ(whatsapp::db_path().value_or({}), db_file());
    EXPECT_EQ(whatsapp::default_db_path().value_or({}), db_file());

    const fs::path elsewhere = home.path() / "copies" / "Chat Storage.sqlite";
    // Once the variable is set, db_path() returns it, even though that folder differs from the
    // default layout.
    override_env.set(elsewhere.c_str());
    EXPECT_EQ(whatsapp::db_path().value_or({}), elsewhere);
    WhatsAppDb db(WhatsAppDb::File{elsewhere});
    db.add_chat(std::string("Dovrin"), kNull);
    db.close();

    whatsapp::WhatsAppConnector c(*whatsapp::db_path());
    // The watch is the database's folder plus its file name, so changes to that file can be
    // noticed.
    EXPECT_EQ(c.watch(), (connectors::WatchSpec{elsewhere.parent_path(), "Chat Storage.sqlite"}));
    EXPECT_TRUE(c.check());
    auto groups = c.collect(std::nullopt, people);
    ASSERT_TRUE(groups);
    EXPECT_EQ(groups->size(), 1u);

    // A path with no parent folder, whether empty or a bare file name, gives no watch.
    EXPECT_EQ(whatsapp::WhatsAppConnector("").watch(), std::nullopt);
    EXPECT_EQ(whatsapp::WhatsAppConnector("ChatStorage.sqlite").watch(), std::nullopt);
}

// Each way of failing must give the same message from check, cursor and collect. Layout errors
// name the first missing table and column, and SQLite's own text is kept where the file itself is
// bad.
TEST_F(WhatsAppTest, FailuresAreFinishedSentencesOrSqlitesOwn) {
    struct Case {
        const char* name;
        std::function<fs::path()> make;
        std::string want;  // empty: compare with the path-dependent text below
    };
    const fs::path missing = home.path() / "nothing" / "ChatStorage.sqlite";
    // A path longer than SQLite accepts, to a file that exists: SQLite cannot open it.
    const fs::path deep = reader_test::too_deep(home.path());
    // Each case builds its broken file lazily, so the cleanup at the top of the loop runs before
    // the file is made.
    const Case cases[] = {
        {"missing file", [&] { return missing; },
         "WhatsApp database not found at " + missing.string() + " (is WhatsApp installed and signed in?)"},
        {"SQLite cannot open it",
         [&] {
             { WhatsAppDb db(WhatsAppDb::File{home.path() / "short.sqlite"}); }
             fs::create_directories(deep);
             fs::rename(home.path() / "short.sqlite", deep / "ChatStorage.sqlite");
             return deep / "ChatStorage.sqlite";
         },
         "can't open WhatsApp database (unable to open database file); check that your user account may read it"},
        {"a column is missing",
         [&] {
             WhatsAppDb db(home.path());
             // Removing a single column is enough to report the layout as changed and to name that
             // column.
             db.exec("ALTER TABLE ZWACHATSESSION DROP COLUMN ZREMOVED");
             return db.path();
         },
         "WhatsApp's database layout changed (ZWACHATSESSION.ZREMOVED is missing); the importer needs an update"},
        {"a table is missing",
         [&] {
             WhatsAppDb db(home.path());
             // A missing table is reported by its first expected column.
             db.exec("DROP TABLE ZWAPROFILEPUSHNAME");
             return db.path();
         },
         "WhatsApp's database layout changed (ZWAPROFILEPUSHNAME.ZJID is missing); the importer needs an update"},
        {"not a database",
         [&] {
             reader_test::write_not_a_database(db_file());
             return db_file();
         },
         "database: file is not a database"},
        {"a link to /dev/zero",
         [&] {
             fs::create_directories(db_file().parent_path());
             // The path exists but points to a device, which is refused because it is not a
             // regular file.
             fs::create_symlink("/dev/zero", db_file());
             return db_file();
         },
         "database: " + db_file().string() + " is not a readable database (not a regular file)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Removes whatever an earlier case left under the home folder, so that each case starts
        // from nothing. An error from this call is ignored.
        fs::remove_all(home.path() / "Library", ec);
        const fs::path path = c.make();
        whatsapp::WhatsAppConnector connector(path);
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

// A message whose date cannot be read, or that no message can have, costs that message only.
TEST_F(WhatsAppTest, AnUnreadableDateSkipsThatMessageOnly) {
    // The clock's current time is the base for the "two days ahead" case, because future dates are
    // judged against it.
    const std::int64_t now = clocks::get().now_s();
    struct Case {
        const char* name;
        testing_support::Value date;
        const char* reason;
    };
    const Case cases[] = {
        {"NULL", kNull, "(ZMESSAGEDATE) holds null"},
        {"1e300", 1e300, "(ZMESSAGEDATE) holds a real"},
        {"-1e300", -1e300, "(ZMESSAGEDATE) holds a real"},
        {"infinity", std::numeric_limits<double>::infinity(), "(ZMESSAGEDATE) holds a real"},
        {"text", std::string("yesterday"), "(ZMESSAGEDATE) holds text"},
        {"year 2292", 9.2e9, "(ZMESSAGEDATE) holds 2292-"},
        {"two days ahead", apple(now + 2 * 86'400), "(ZMESSAGEDATE) holds"},
        {"before 1970", apple(-315'619'200), "(ZMESSAGEDATE) holds 1960-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(home.path() / "Library", ec);
        {
            WhatsAppDb db(home.path());
            const auto good = db.add_chat(std::string("Good"), kNull);
            db.add_message(good, {.date = apple(kMay1At0912), .text = std::string("a perfectly fine message here")});
            const auto bad = db.add_chat(std::string("Bad"), kNull);
            db.add_message(bad, {.date = apple(kMay1At0912), .text = std::string("the message before the bad one")});
            // Only this middle message has the bad date. The messages before and after it must
            // still be read.
            db.add_message(bad, {.date = c.date, .text = std::string("a message without a usable date")});
            db.add_message(bad, {.date = apple(kMay1At0912, 60), .text = std::string("the message after the bad one")});
        }
        // Collects the log lines of the connector's logger, so the test can count how many skip
        // reports were written.
        testing_support::LogCapture log("vantel_lib::whatsapp");
        const auto groups = collect();
        const auto* good = find(groups, "whatsapp://chat/1");
        const auto* bad = find(groups, "whatsapp://chat/2");
        ASSERT_NE(good, nullptr);
        ASSERT_NE(bad, nullptr);
        EXPECT_EQ(good->windows.size(), 1u);
        ASSERT_EQ(bad->windows.size(), 1u);
        // The bad chat keeps its two good messages in one window.
        EXPECT_EQ(bad->windows[0].count, 2u);
        // The window's timestamp comes from the later good message, not from the skipped one.
        EXPECT_EQ(bad->windows[0].ts, kMay1At0912 + 60);
        int told = 0;
        for (const auto& line : log.lines()) {
            if (line.find("skipped 1 messages that could not be read") == std::string::npos) continue;
            ++told;
            EXPECT_NE(line.find(c.reason), std::string::npos) << line;
        }
        // One summary line per collect, naming the reason it gives for the skipped value.
        EXPECT_EQ(told, 1);
    }
}

// A text of any size is read only as far as its window can show it.
TEST_F(WhatsAppTest, AHugeTextIsCutBeforeItIsRead) {
    // About 4 MiB of text with a line break and spaces at the start. The repeated piece mixes
    // characters of one to four bytes, so any cut point can fall inside a character.
    std::string huge = " \n ";
    while (huge.size() < (4u << 20)) huge += "Z\xC3\xB6\xE2\x82\xAC\xF0\x9F\x99\x82 ";
    {
        WhatsAppDb db(home.path());
        db.add_message(db.add_chat(std::string("Dovrin"), kNull), {.date = apple(kMay1At0912), .text = huge});
    }
    const auto groups = collect();
    ASSERT_EQ(groups.size(), 1u);
    ASSERT_EQ(groups[0].windows.size(), 1u);
    const std::string& text = groups[0].windows[0].text;
    // The window text equals the trimmed line cut to 1,598 bytes by the same truncate function.
    // Reading the text only in part must therefore give the same result as reading it whole.
    EXPECT_EQ(text, connectors::truncate("[09:12] Dovrin: " + unicode::trim(huge), 1598));
    EXPECT_LE(text.size(), 1600u);
}

// A name of any length is read as far as a title or a line shows it, so a chat's windows are
// those of a 300-byte name with the same beginning, not one message each.
TEST_F(WhatsAppTest, AHugeNameIsCutAsItIsReadAndLeavesTheWindowsAsTheyAre) {
    std::string huge = "Dovrin ";
    while (huge.size() < (4u << 20)) huge += "Z\xC3\xB6\xE2\x82\xAC\xF0\x9F\x99\x82 ";
    // The name as it shows in a title or a line, cut to 256 bytes.
    const std::string shown = connectors::truncate(huge, 256);
    enum class Where { Partner, ContactName, PushName };
    struct Case {
        const char* name;
        Where where;
        std::string title;
    };
    const Case cases[] = {
        {"partner name", Where::Partner, "WhatsApp chat with " + shown},
        {"member's contact name", Where::ContactName, "WhatsApp group with Book club"},
        {"member's push name", Where::PushName, "WhatsApp group with Book club"},
    };
    // Rebuilds the database with one chat of 40 messages under the given name and returns that
    // chat's windows. It returns an empty list unless exactly one group came back.
    const auto windows_with = [&](const Case& c, const std::string& name) {
        std::error_code ec;
        // The file is deleted before each rebuild, so the chat and message keys start over and the
        // windows compare equal between runs.
        fs::remove(db_file(), ec);
        {
            WhatsAppDb db(home.path());
            // One transaction around the 40 inserts.
            db.begin();
            const bool group = c.where != Where::Partner;
            const auto chat = db.add_chat(group ? std::string("Book club") : name, std::string("4910@s.whatsapp.net"),
                                          std::int64_t{group ? 1 : 0});
            testing_support::Value member = kNull;
            if (c.where == Where::ContactName) member = db.add_member(name, kNull, std::string("4911@s.whatsapp.net"));
            if (c.where == Where::PushName) {
                db.add_push_name(std::string("4912@s.whatsapp.net"), name);
                member = db.add_member(kNull, kNull, std::string("4912@s.whatsapp.net"));
            }
            for (int i = 0; i < 40; ++i) {
                db.add_message(chat, {.date = apple(kMay1At0912 + 60 * i),
                                      .text = "message " + std::to_string(i) + " about the contract and Friday",
                                      .group_member = member});
            }
            db.commit();
        }
        const auto groups = collect();
        return groups.size() == 1 ? groups[0].windows : std::vector<connectors::Window>{};
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A 304-byte prefix is already longer than the 256 bytes shown, so cutting the 4 MiB name
        // while reading it must give the same windows as this prefix.
        const auto cut = windows_with(c, huge.substr(0, 304));
        const auto whole = windows_with(c, huge);
        ASSERT_GT(cut.size(), 1u);
        EXPECT_LT(cut.size(), 40u) << "a window holds several messages";
        ASSERT_FALSE(whole.empty());
        // The windows compare equal as whole objects, including ids, titles, texts, counts and
        // timestamps.
        EXPECT_EQ(whole, cut);
        EXPECT_EQ(whole[0].title.substr(0, whole[0].title.find(kDot)), c.title);
        EXPECT_NE(whole[0].text.find("] " + shown + ": message 0 "), std::string::npos);
    }
}

}  // namespace
