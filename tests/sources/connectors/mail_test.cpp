/*
 * Tests the mail connector against temporary mail indexes built with MailDb or with raw SQLite
 * inserts. Each test runs under a HOME, time zone and clock that the MailTest fixture redirects. A
 * test first writes its files, then builds a MailConnector over the mail folder and profile path.
 * It then checks the chosen index, the watch spec, the grouped windows, the cursor or the failure
 * texts. Collection goes through reader_test::collect with the fixture's people, which also
 * supplies address-book names. profile::emails is tested separately, since the connector takes
 * extra own addresses from that profile file.
 */
#include "connectors/mail.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clocks.hpp"
#include "connectors/people.hpp"
#include "profile/file.hpp"
#include "connectors/reader_test_support.hpp"
#include "support/app_dbs.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/tz.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::AddressBookDb;
using testing_support::kNull;
using testing_support::MailDb;
using testing_support::TempDir;
using Email = MailDb::Email;

// Seconds since the epoch; the fake clock takes milliseconds, so the fixture multiplies this by
// 1000, and every e-mail date below is an offset from it.
constexpr std::int64_t kNow = 1714554720;  // 2024-05-01 09:12:00 UTC
// Seconds in a day; offsets by whole days keep kNow's clock time, so those windows' titles all
// show the same hour and minute.
constexpr std::int64_t kDay = 86400;
// Separator placed between the three parts of a window title: "Email with" plus the name, the date
// and time, and the subject.
const std::string kDot = " \xC2\xB7 ";
// Expected sentence both when the mail folder cannot be listed and when SQLite cannot open the
// index.
const std::string kFda =
    "Quillet can't open the Mail database: your user account isn't allowed to read it. Check the file's "
    "permissions, then press Connect again.";

// Creates an empty file and any missing parent folders; used for bare index files and for putting
// a plain file where a folder is expected.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fclose(f);
}

// A missing file, broken JSON or a field of the wrong shape must all give an empty list rather
// than an error, and reading must never create or rewrite the file.
TEST(ProfileEmails, ReadsTheAddressesWithoutWriting) {
    TempDir dir;
    const fs::path path = dir / "profile.json";
    struct Case {
        const char* name;
        std::optional<std::string> text;
        std::vector<std::string> want;
    };
    // The last case has a valid emails array but prefs of the wrong type and still expects
    // nothing, so a bad part anywhere in the file empties the result; a missing id does not.
    const Case cases[] = {
        {"missing file", std::nullopt, {}},
        {"addresses as stored", R"({"profile": {"id": "x", "emails": ["me@example.org", "me@work.example"]}})",
         {"me@example.org", "me@work.example"}},
        {"no id yet still gives the addresses", R"({"profile": {"emails": ["me@example.org"]}})", {"me@example.org"}},
        {"empty object", "{}", {}},
        {"not JSON", "{\"profile\": ", {}},
        {"emails of the wrong type", R"({"profile": {"emails": "me@example.org"}})", {}},
        {"prefs that are not an object", R"({"profile": {"emails": ["me@example.org"]}, "prefs": []})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing first keeps a file from an earlier case out of this one; fs::remove on a
        // missing file just returns false.
        fs::remove(path);
        if (c.text) {
            std::FILE* f = std::fopen(path.c_str(), "w");
            std::fputs(c.text->c_str(), f);
            std::fclose(f);
        }
        EXPECT_EQ(profile::emails(path), c.want);
        EXPECT_EQ(fs::exists(path), c.text.has_value());  // never creates a profile
    }
    // A directory at the path is treated like an unreadable file and gives an empty list.
    EXPECT_TRUE(profile::emails(dir.path()).empty());  // a folder is unreadable as a file
}

// Members are built in declaration order, so home exists before HOME points at it and the fake
// clock exists before it is installed. Each test therefore sees its own HOME, UTC for rendered
// times and a frozen now of kNow. folder() and profile_path() both derive from that HOME.
// connector() returns a new MailConnector on every call.
class MailTest : public ::testing::Test {
protected:
    TempDir home;
    testing_support::ScopedEnv home_env{"HOME", home.path().c_str()};
    testing_support::ScopedTz tz{"UTC"};
    clocks::FakeClock clock{kNow * 1000};
    clocks::ScopedOverride clock_override{clock};
    // Starts empty; a test that needs address-book names writes the book and then assigns
    // People::load().
    people::People people;

    fs::path folder() const { return MailDb::folder(home.path()); }
    fs::path profile_path() const { return home.path() / "data" / "profile.json"; }
    mail::MailConnector connector() const { return mail::MailConnector(folder(), profile_path()); }

    // With since unset every correspondent is collected; with a cursor value only those changed
    // after it come back.
    std::vector<connectors::Group> collect(std::optional<std::int64_t> since = std::nullopt) {
        auto c = connector();
        return reader_test::collect(c, since, people);
    }
};

using reader_test::find;

// The index lives in a folder named V plus a decimal number, and the highest number whose folder
// holds an index wins. Numbers are compared as numbers, a leading plus sign is accepted, and any
// other character or a value above 4294967295 disqualifies the name. watch() must name the chosen
// index's folder and file, and be empty when no index exists.
TEST_F(MailTest, TheNewestNumberedIndexIsUsed) {
    struct Case {
        const char* name;
        std::vector<std::string> with_index;
        std::vector<std::string> without_index;
        std::string want;  // a folder name, or the failure text
    };
    const Case cases[] = {
        {"numeric order, not text order", {"V9", "V10"}, {}, "V10"},
        {"a newer folder without an index is ignored", {"V9", "V10"}, {"V11"}, "V10"},
        {"names that do not qualify", {"V", "V+", "Vx", "V10x", "V-3", "V4294967296", "v12", "V2"}, {}, "V2"},
        {"a plus sign is accepted", {"V+3", "V2"}, {}, "V+3"},
        {"the largest 32-bit number qualifies", {"V4294967295", "V10"}, {}, "V4294967295"},
        {"no index anywhere", {}, {"V10"}, "Mail isn't set up on this computer (no mail index found)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // The error_code overload keeps a missing folder on the first case from throwing.
        fs::remove_all(folder(), ec);
        for (const auto& v : c.with_index) touch(MailDb::path_in(home.path(), v));
        for (const auto& v : c.without_index) fs::create_directories(folder() / v);
        auto path = mail::MailConnector::db_path(folder());
        const auto watch = connector().watch();
        // An expected value starting with V is a folder name; anything else is the failure text.
        if (c.want.rfind("V", 0) == 0) {
            ASSERT_TRUE(path) << path.error().display();
            EXPECT_EQ(*path, MailDb::path_in(home.path(), c.want));
            EXPECT_EQ(watch, (connectors::WatchSpec{path->parent_path(), "Envelope Index"}));
        } else {
            ASSERT_FALSE(path);
            EXPECT_EQ(path.error().display(), c.want);
            EXPECT_EQ(watch, std::nullopt);
        }
    }
}

// Builds one address-book contact and an index of own mail, correspondents and mail that must be
// filtered out, then checks which groups exist and what each window holds.
TEST_F(MailTest, EmailsAreGroupedByCorrespondent) {
    {
        AddressBookDb contacts(AddressBookDb::main_path(home.path()));
        contacts.add_email(contacts.add_person(std::string("Dovrin"), std::string("Aske")), std::string("dovrin@example.org"));
    }
    // Loaded after the book object is gone, so the written contact gives Dovrin the name Dovrin
    // Aske instead of the address comment Dov.
    people = people::People::load();
    testing_support::write_profile(profile_path(), {"me@work.example"});

    // Row ids of the e-mails whose windows are later matched by id.
    std::int64_t review = 0, reply = 0, via_work = 0, to_wren = 0, old_enough = 0, no_box = 0;
    {
        MailDb db(home.path());
        const auto inbox = db.add_mailbox(std::string("imap://me@imap.example.org/INBOX"));
        const auto sent = db.add_mailbox(std::string("imap://me@imap.example.org/Sent%20Messages"));
        const auto trash = db.add_mailbox(std::string("imap://me@imap.example.org/Deleted%20Items/TRASH"));
        const auto cabinet = db.add_mailbox(std::string("imap://me@imap.example.org/Cabinet"));
        const auto drafts = db.add_mailbox(std::string("local://Drafts"));
        const auto no_url = db.add_mailbox(kNull);  // a NULL url is an ordinary mailbox

        const auto me = db.add_address(std::string("Me@Example.org"), std::string("Me"));
        const auto work = db.add_address(std::string("me@work.example"));
        const auto dovrin = db.add_address(std::string("Dovrin@Example.org"), std::string("Dov"));
        const auto noreply = db.add_address(std::string("no-reply@shop.example"), std::string("Shop"));
        const auto newsletter = db.add_address(std::string("newsletter@club.example"), std::string("Club News"));
        // Outer spaces and quotes around the comment are stripped, so the shown name is Brannoc
        // Vale; the empty quoted comment two lines down falls back to the address.
        const auto brannoc = db.add_address(std::string("brannoc@example.net"), std::string(" \"Brannoc Vale\" "));
        const auto wren = db.add_address(std::string("wren@example.net"), kNull);
        const auto quoted_only = db.add_address(std::string("quotes@example.net"), std::string("\"\""));

        // Subject and summary are trimmed and inner runs of whitespace become single spaces,
        // giving Review and "Can we move the review?".
        review = db.add_email({.sender = dovrin, .subject = std::string(" Review "),
                               .summary = std::string("Can we\n  move the\treview?  "),
                               .date_received = kNow - 3 * kDay, .mailbox = inbox, .recipients = {me}});
        // A blank subject shows as (no subject) in both the title and the Subject header.
        reply = db.add_email({.sender = me, .subject = std::string("  "), .summary = std::string("Yes, Friday works."),
                              .date_received = kNow - 2 * kDay, .mailbox = sent, .recipients = {dovrin}});
        // The no-reply sender ends up with no group at all, as the checks at the end show.
        db.add_email({.sender = noreply, .subject = std::string("Your order"), .date_received = kNow - kDay,
                      .mailbox = inbox, .recipients = {me}});
        db.add_email({.sender = me, .subject = std::string("Unsubscribe"), .date_received = kNow - kDay,
                      .mailbox = sent, .recipients = {newsletter}});
        db.add_email({.sender = newsletter, .subject = std::string("May issue"), .date_received = kNow - kDay,
                      .mailbox = inbox, .recipients = {me}});
        // In the inbox but from the profile's address: outgoing, filed under the first other recipient.
        via_work = db.add_email({.sender = work, .subject = std::string("Slides"), .date_received = kNow - kDay,
                                 .mailbox = inbox, .recipients = {me, brannoc, wren}});
        // Every recipient is own, so there is no correspondent and no group.
        db.add_email({.sender = me, .subject = std::string("Note to self"), .date_received = kNow - kDay,
                      .mailbox = sent, .recipients = {me, work}});
        // A recipient id without an address row is left out.
        to_wren = db.add_email({.sender = me, .subject = std::string("Lunch"), .date_received = kNow - kDay,
                                .mailbox = sent, .recipients = {999, wren}});
        db.add_email({.sender = quoted_only, .subject = std::string("Hi"), .date_received = kNow - kDay,
                      .mailbox = inbox, .recipients = {me}});
        // Mail in the trash, a plain Cabinet folder and local drafts adds no windows; here only
        // the inbox, Sent and the NULL-url box count.
        for (const auto box : {trash, cabinet, drafts}) {
            db.add_email({.sender = dovrin, .subject = std::string("left out"), .date_received = kNow - kDay,
                          .mailbox = box, .recipients = {me}});
        }
        // The deleted flag keeps an otherwise ordinary inbox e-mail out.
        db.add_email({.sender = dovrin, .subject = std::string("deleted"), .date_received = kNow - kDay,
                      .mailbox = inbox, .deleted = std::int64_t{1}, .recipients = {me}});
        // 361 days back is outside the collected range and 359 days is inside, so the cutoff lies
        // between them.
        db.add_email({.sender = dovrin, .subject = std::string("361 days"), .date_received = kNow - 361 * kDay,
                      .mailbox = inbox, .recipients = {me}});
        old_enough = db.add_email({.sender = dovrin, .subject = std::string("359 days"),
                                   .date_received = kNow - 359 * kDay, .mailbox = inbox, .recipients = {me}});
        no_box = db.add_email({.sender = wren, .subject = std::string("No mailbox"), .date_received = kNow - 1,
                               .mailbox = no_url, .recipients = {me}});
        // An e-mail with no sender gives no group; it is part of why the total below is five.
        db.add_email({.sender = kNull, .subject = std::string("No sender"), .date_received = kNow - 1,
                      .mailbox = inbox, .recipients = {me}});
    }

    const auto groups = collect();
    const auto* dov = find(groups, "mail://person/dovrin@example.org");
    ASSERT_NE(dov, nullptr);
    // Windows run oldest first: the 359-day e-mail, then the review three days back, then the
    // reply two days back.
    ASSERT_EQ(dov->windows.size(), 3u);
    EXPECT_EQ(dov->windows[0].id, "mail://person/dovrin@example.org/" + std::to_string(old_enough));
    const auto& w = dov->windows[1];
    EXPECT_EQ(w.id, "mail://person/dovrin@example.org/" + std::to_string(review));
    EXPECT_EQ(w.title, "Email with Dovrin Aske" + kDot + "2024-04-28 09:12" + kDot + "Review");
    // Text is the From, To and Subject headers, a blank line, then the cleaned summary; own
    // addresses are shown as Me.
    EXPECT_EQ(w.text, "From: Dovrin Aske\nTo: Me\nSubject: Review\n\nCan we move the review?");
    EXPECT_EQ(w.ts, kNow - 3 * kDay);
    EXPECT_EQ(w.count, 1u);
    EXPECT_EQ(dov->windows[2].id, "mail://person/dovrin@example.org/" + std::to_string(reply));
    EXPECT_EQ(dov->windows[2].title, "Email with Dovrin Aske" + kDot + "2024-04-29 09:12" + kDot + "(no subject)");
    EXPECT_EQ(dov->windows[2].text, "From: Me\nTo: Dovrin Aske\nSubject: (no subject)\n\nYes, Friday works.");

    const auto* news = find(groups, "mail://person/newsletter@club.example");
    ASSERT_NE(news, nullptr);  // what the user sent stays; what it sent is dropped
    ASSERT_EQ(news->windows.size(), 1u);
    // No summary was stored, so the body after the blank line is empty.
    EXPECT_EQ(news->windows[0].text, "From: Me\nTo: Club News\nSubject: Unsubscribe\n\n");

    const auto* bran = find(groups, "mail://person/brannoc@example.net");
    ASSERT_NE(bran, nullptr);
    ASSERT_EQ(bran->windows.size(), 1u);
    EXPECT_EQ(bran->windows[0].id, "mail://person/brannoc@example.net/" + std::to_string(via_work));
    // The sender is own even though the e-mail is in the inbox, so it reads From: Me, and Me, the
    // first recipient, is skipped in favour of Brannoc.
    EXPECT_EQ(bran->windows[0].text, "From: Me\nTo: Brannoc Vale\nSubject: Slides\n\n");

    const auto* wren = find(groups, "mail://person/wren@example.net");
    ASSERT_NE(wren, nullptr);
    // Wren gets Lunch and the no-mailbox e-mail but not Slides, which was filed only under
    // Brannoc.
    ASSERT_EQ(wren->windows.size(), 2u);
    EXPECT_EQ(wren->windows[0].id, "mail://person/wren@example.net/" + std::to_string(to_wren));
    // Wren's address row has a NULL name, so the title shows the bare address.
    EXPECT_EQ(wren->windows[0].title, "Email with wren@example.net" + kDot + "2024-04-30 09:12" + kDot + "Lunch");
    EXPECT_EQ(wren->windows[1].id, "mail://person/wren@example.net/" + std::to_string(no_box));

    const auto* quotes = find(groups, "mail://person/quotes@example.net");
    ASSERT_NE(quotes, nullptr);
    EXPECT_EQ(quotes->windows[0].title.rfind("Email with quotes@example.net", 0), 0u);

    EXPECT_EQ(find(groups, "mail://person/no-reply@shop.example"), nullptr);
    EXPECT_EQ(find(groups, "mail://person/me@example.org"), nullptr);
    EXPECT_EQ(find(groups, "mail://person/me@work.example"), nullptr);
    // The five groups are Dovrin, the newsletter, Brannoc, Wren and the quoted-only address.
    EXPECT_EQ(groups.size(), 5u);
}

// Senders of Sent mail and the profile's list both mark addresses as own; here only the profile
// can, so its absence turns the user's own e-mail into incoming mail from that address.
TEST_F(MailTest, OwnAddressesComeFromSentMailAndTheProfile) {
    {
        MailDb db(home.path());
        const auto inbox = db.add_mailbox(std::string("imap://x/INBOX"));
        const auto me = db.add_address(std::string("me@example.org"));
        const auto other = db.add_address(std::string("other@example.org"));
        // Without the profile this is incoming from me@example.org, which nothing marks as own.
        db.add_email({.sender = me, .subject = std::string("Hello"), .date_received = kNow - 10, .mailbox = inbox,
                      .recipients = {other}});
    }
    // A std::nullopt profile path leaves the profile out entirely.
    auto without = mail::MailConnector(folder(), std::nullopt).collect(std::nullopt, people);
    ASSERT_TRUE(without);
    ASSERT_EQ(without->size(), 1u);
    EXPECT_EQ((*without)[0].key, "mail://person/me@example.org");

    testing_support::write_profile(profile_path(), {"me@example.org"});
    const auto with = collect();
    ASSERT_EQ(with.size(), 1u);
    EXPECT_EQ(with[0].key, "mail://person/other@example.org");
    // The recipient has no name, so To shows the bare address.
    EXPECT_EQ(with[0].windows[0].text, "From: Me\nTo: other@example.org\nSubject: Hello\n\n");
}

TEST_F(MailTest, BodiesAreCutAndAnIndexWithoutSummariesGivesEmptyBodies) {
    std::string long_summary;
    // Collapsed, the 800 two-byte words become 2,399 bytes, well past the body limit.
    for (int i = 0; i < 800; ++i) long_summary += "\xC3\xA9 \t\n";  // joined: "é é …", 3 bytes a word
    {
        MailDb db(home.path(), "V10");
        const auto a = db.add_address(std::string("a@example.org"));
        db.add_email({.sender = a, .subject = std::string("Long"), .summary = long_summary, .date_received = kNow - 5,
                      .recipients = {}});
    }
    const auto groups = collect();
    ASSERT_EQ(groups.size(), 1u);
    const std::string& text = groups[0].windows[0].text;
    const std::string body = text.substr(text.find("\n\n") + 2);
    // Byte 1,399 is the second byte of an é: the cut backs off to 1,398, after a space.
    EXPECT_EQ(body.size(), 1398u + 3);
    EXPECT_EQ(body.substr(body.size() - 6), "\xC3\xA9 \xE2\x80\xA6");

    // A newer version folder whose index has no summary column.
    {
        // V11 outranks V10, so collection switches to it; the third argument builds that index
        // without a summary column, which yields empty bodies rather than a failure.
        MailDb db(home.path(), "V11", false);
        const auto a = db.add_address(std::string("a@example.org"));
        db.add_email({.sender = a, .subject = std::string("Plain"), .date_received = kNow - 5, .recipients = {}});
    }
    const auto plain = collect();
    ASSERT_EQ(plain.size(), 1u);
    ASSERT_EQ(plain[0].windows.size(), 1u);
    // With no recipients the To header still reads Me.
    EXPECT_EQ(plain[0].windows[0].text, "From: a@example.org\nTo: Me\nSubject: Plain\n\n");
}

// A sender, an address and a subject of any length are read as far as a title shows them, and
// a summary as far as the body shows it; the body is what the whole summary would give.
TEST_F(MailTest, HugeSendersSubjectsAndSummariesAreCutAsTheyAreRead) {
    // Appends whole units until the string reaches at least 1 MiB.
    const auto huge = [](std::string head, const std::string& unit) {
        while (head.size() < (1u << 20)) head += unit;
        return head;
    };
    const std::string comment = huge("Ana ", "Lima Z\xC3\xB6\xE2\x82\xAC\xF0\x9F\x99\x82 ");
    const std::string subject = huge("About ", "the contract \xF0\x9F\x99\x82 ");
    const std::string summary = huge("", "Z\xC3\xB6\xE2\x82\xAC\xF0\x9F\x99\x82\t \n");
    std::string joined;  // the whole summary's words joined by single spaces
    // Each summary unit is 13 bytes, 10 of word and 3 of whitespace, and the summary grows from
    // empty by whole units, so size / 13 is exactly the word count.
    for (std::size_t i = 0; i < summary.size() / 13; ++i) joined += (i == 0 ? "" : " ") + std::string("Z\xC3\xB6\xE2\x82\xAC\xF0\x9F\x99\x82");
    const std::string address = huge("ana", "x") + "@example.org";
    {
        MailDb db(home.path());
        // All the inserts run inside one transaction that commits before the connector reads.
        db.begin();
        db.add_email({.sender = db.add_address(std::string("ana@example.org"), comment), .subject = subject,
                      .summary = summary, .date_received = kNow - 60, .recipients = {}});
        db.add_email({.sender = db.add_address(address), .subject = std::string("Hi"),
                      .date_received = kNow - 60, .recipients = {}});
        db.commit();
    }
    const auto groups = collect();
    ASSERT_EQ(groups.size(), 2u);

    const auto* ana = find(groups, "mail://person/ana@example.org");
    ASSERT_NE(ana, nullptr);
    ASSERT_EQ(ana->windows.size(), 1u);
    // The expected title parts use the same truncate the connector's output is compared with: 256
    // bytes for names, addresses and subjects, and 1400 for the body.
    const std::string name = connectors::truncate(comment, 256);
    const std::string shown_subject = connectors::truncate(subject, 256);
    // kNow - 60 renders one minute before kNow's time.
    EXPECT_EQ(ana->windows[0].title, "Email with " + name + kDot + "2024-05-01 09:11" + kDot + shown_subject);
    EXPECT_EQ(ana->windows[0].text, "From: " + name + "\nTo: Me\nSubject: " + shown_subject + "\n\n" +
                                        connectors::truncate(joined, 1400));

    const std::string shown_address = connectors::truncate(address, 256);
    // The group key carries the cut address too, not the full one.
    const auto* long_address = find(groups, "mail://person/" + shown_address);
    ASSERT_NE(long_address, nullptr);
    ASSERT_EQ(long_address->windows.size(), 1u);
    EXPECT_EQ(long_address->windows[0].title, "Email with " + shown_address + kDot + "2024-05-01 09:11" + kDot + "Hi");
}

TEST_F(MailTest, CursorAndSinceReturnOnlyChangedCorrespondentsWhole) {
    { MailDb db(home.path()); }
    auto c = connector();
    // value_or(-1) turns a failed cursor into -1, so a failure shows up as a mismatch; an index
    // with no messages gives 0.
    EXPECT_EQ(c.cursor().value_or(-1), 0);
    EXPECT_TRUE(collect().empty());
    std::int64_t a = 0, b = 0;
    {
        // Raw inserts bypass MailDb: these messages have only a sender and a date, with no
        // mailbox, subject or recipients, yet they are still collected.
        testing_support::SqliteFile raw(MailDb::path_in(home.path()));
        a = raw.run("INSERT INTO addresses (address) VALUES ('a@example.org')", {});
        b = raw.run("INSERT INTO addresses (address) VALUES ('b@example.org')", {});
        raw.run("INSERT INTO messages (sender, date_received) VALUES (?1, ?2)", {a, kNow - 100});
        raw.run("INSERT INTO messages (sender, date_received) VALUES (?1, ?2)", {b, kNow - 90});
    }
    const auto cursor = c.cursor().value_or(-1);
    // After two inserted messages the same connector reports 2.
    EXPECT_EQ(cursor, 2);
    // Nothing changed after the cursor just read, so collecting since it returns no groups.
    EXPECT_TRUE(collect(cursor).empty());
    {
        testing_support::SqliteFile raw(MailDb::path_in(home.path()));
        raw.run("INSERT INTO messages (sender, date_received) VALUES (?1, ?2)", {a, kNow - 80});
    }
    const auto changed = collect(cursor);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].key, "mail://person/a@example.org");
    // The changed correspondent comes back whole, its older e-mail included, not just the new one.
    EXPECT_EQ(changed[0].windows.size(), 2u);
}

// An e-mail that cannot be read, or that says it came after tomorrow, costs that e-mail only.
TEST_F(MailTest, AnUnreadableEmailIsSkippedAndTheRestCollected) {
    // email is the bad row without its sender, which each run sets; reason is a piece the skip
    // warning must contain.
    struct Case {
        const char* name;
        Email email;
        const char* reason;
    };
    // Dates stored as text or as a real, one far beyond the accepted years, one two days ahead,
    // and a subject stored as a blob.
    const Case cases[] = {
        {"a text date", {.subject = std::string("bad"), .date_received = std::string("today")},
         "(date_received) holds text"},
        {"a real date", {.subject = std::string("bad"), .date_received = 1714000000.5}, "(date_received) holds a real"},
        {"year 2293", {.subject = std::string("bad"), .date_received = std::int64_t{10'178'000'000}},
         "(date_received) holds 2292-"},
        {"two days ahead", {.subject = std::string("bad"), .date_received = kNow + 2 * kDay},
         "(date_received) holds 2024-05-03"},
        {"a subject that is a blob", {.subject = testing_support::Blob{"bytes"}, .date_received = kNow - kDay},
         "holds a blob"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(folder(), ec);
        {
            MailDb db(home.path());
            const auto dov = db.add_address(std::string("dovrin@example.org"), std::string("Dovrin"));
            db.add_email({.sender = dov, .subject = std::string("first"), .date_received = kNow - 2 * kDay});
            // Copied so the sender can be set while the case table stays const.
            Email bad = c.email;
            bad.sender = dov;
            db.add_email(bad);
            // Stored half a day back and after the bad row; being the second window proves
            // collection went on past the skipped e-mail.
            db.add_email({.sender = dov, .subject = std::string("last"), .date_received = kNow - kDay / 2});
        }
        // Capture starts before collecting so the warning from this run is recorded.
        testing_support::LogCapture log("vantel_lib::mail");
        const auto groups = collect();
        const auto* dov = find(groups, "mail://person/dovrin@example.org");
        ASSERT_NE(dov, nullptr);
        ASSERT_EQ(dov->windows.size(), 2u);
        EXPECT_EQ(dov->windows[1].ts, kNow - kDay / 2);
        int told = 0;
        for (const auto& line : log.lines()) {
            // Only the warning that counts one skipped e-mail is checked; it must appear exactly
            // once and name the case's reason.
            if (line.find("skipped 1 e-mails that could not be read") == std::string::npos) continue;
            ++told;
            EXPECT_NE(line.find(c.reason), std::string::npos) << line;
        }
        EXPECT_EQ(told, 1);
    }
}

// Every broken setup must give the same sentence from check(), cursor() and collect().
TEST_F(MailTest, FailuresHaveTheirSentences) {
    // A location where SQLite cannot open the index; the SQLite case moves the index there.
    const fs::path deep = reader_test::too_deep(home.path());
    struct Case {
        const char* name;
        std::function<fs::path()> make;  // the Mail folder
        std::string want;
    };
    const Case cases[] = {
        {"no Mail folder", [&] { return folder(); }, "Mail isn't set up on this computer."},
        {"the Mail folder cannot be listed (it is a file)",
         [&] {
             // Puts a plain file where the mail folder should be, so listing it fails.
             touch(folder());
             return folder();
         },
         kFda},
        {"no index", [&] {
             // The version folder and its data folder exist but hold no index file.
             fs::create_directories(folder() / "V10" / "MailData");
             return folder();
         },
         "Mail isn't set up on this computer (no mail index found)."},
        {"SQLite cannot open the index",
         [&] {
             { MailDb db(home.path()); }
             // The index built in the usual place is moved under deep, and deep itself is handed
             // to the connector as the mail folder.
             fs::create_directories(deep / "V10");
             fs::rename(folder() / "V10" / "MailData", deep / "V10" / "MailData");
             return deep;
         },
         kFda},
        {"a column is missing",
         [&] {
             MailDb db(home.path());
             // Dropping a column the connector reads; the message names it as table.column.
             db.exec("ALTER TABLE addresses DROP COLUMN comment");
             return folder();
         },
         "Mail's index layout changed (addresses.comment is missing); Quillet needs an update"},
        {"a table is missing",
         [&] {
             MailDb db(home.path());
             // A dropped table is reported through its ROWID column.
             db.exec("DROP TABLE mailboxes");
             return folder();
         },
         "Mail's index layout changed (mailboxes.ROWID is missing); Quillet needs an update"},
        {"not a database",
         [&] {
             const auto path = MailDb::path_in(home.path());
             reader_test::write_not_a_database(path);
             return folder();
         },
         "database: file is not a database"},
        {"an empty index",
         [&] {
             // An empty file is rejected with a message that includes its path.
             touch(MailDb::path_in(home.path()));
             return folder();
         },
         "database: " + MailDb::path_in(home.path()).string() + " is not a readable database (the file is empty)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Both locations are cleared before each case; the error_code ignores ones that do not
        // exist.
        fs::remove_all(folder(), ec);
        fs::remove_all(deep, ec);
        // make() runs only here, after the cleanup, and the connector gets no profile path.
        mail::MailConnector connector(c.make(), std::nullopt);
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

}  // namespace
