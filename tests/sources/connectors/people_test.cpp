/*
 * Tests the contacts lookup. Each test builds address-book SQLite databases under a throwaway
 * HOME, calls people::People::load(), and checks how phone numbers and e-mail addresses resolve to
 * names. The TempHome must exist before any database is built, because the fixture paths and the
 * databases load() finds both sit under that HOME. The cases cover how phone keys are formed,
 * which database wins when two hold the same key, how unreadable databases and rows are skipped
 * with a single warning, how a cut name is shared, and the order of contact_dbs.
 */
#include "connectors/people.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/app_dbs.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"

namespace {

namespace fs = std::filesystem;

// A temporary HOME for one test, removed afterwards, with the old HOME put back.
class TempHome {
public:
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable
    // std::string buffer. path_ and HOME are set only after it succeeds; on failure the
    // constructor throws and HOME is left untouched.
    TempHome() {
        std::string tmpl = (fs::temp_directory_path() / "quillet-people-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
        home_.set(path_.c_str());
    }
    // The error_code overload of remove_all keeps the destructor from throwing when the folder is
    // already gone or cannot be removed.
    ~TempHome() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // Copying is deleted because two copies would each delete the same folder and each restore
    // HOME.
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    // These path helpers delegate to AddressBookDb, so the paths tests write to are the ones the
    // fixture builder uses for the same home.
    fs::path addressbook() const { return testing_support::AddressBookDb::folder(path_); }
    fs::path main_db() const { return testing_support::AddressBookDb::main_path(path_); }
    fs::path source_db(const std::string& source) const {
        return testing_support::AddressBookDb::source_path(path_, source);
    }

private:
    fs::path path_;
    // Declared after path_, so it is destroyed first, once the destructor body has removed the
    // folder; it starts bound to HOME and the constructor body sets the value.
    testing_support::ScopedEnv home_{"HOME"};
};

// Contacts databases come from the shared fixture builder.
using AddressBook = testing_support::AddressBookDb;

// The cases show how a key is formed: every character that is not an ASCII digit is dropped, the
// last nine digits are kept, and fewer than seven digits give no key. For example, "+44 7700
// 900123" leaves 447700900123, whose last nine are 700900123, and "07700 900123" gives the same
// key, so both forms find one contact.
TEST(PhoneKey, KeepsTheLastNineAsciiDigits) {
    struct Case {
        const char* name;
        const char* number;
        std::optional<std::string> key;
    };
    // "tel:55x5-1234" keeps the digits 5551234. That is seven digits, enough for a key, so all
    // seven are kept.
    const Case cases[] = {
        {"international with spaces", "+44 7700 900123", "700900123"},
        {"national with trunk 0", "07700 900123", "700900123"},
        {"punctuation dropped", "(0)77-00.900/123", "700900123"},
        {"nine digits", "770090012", "770090012"},
        {"eight digits keep all", "12345678", "12345678"},
        {"seven digits keep all", "1234567", "1234567"},
        {"six digits: short code", "123456", std::nullopt},
        {"letters dropped", "tel:55x5-1234", "5551234"},
        {"non-ASCII digits dropped", "\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6\xd9\xa7 123", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing with an optional means a wrong key fails the test, and so does a key where
        // none was expected.
        EXPECT_EQ(people::phone_key(c.number), c.key);
    }
}

TEST(People, LooksUpPhonesAndAddressesFromMainAndSources) {
    TempHome home;
    {
        AddressBook main(home.main_db());
        // Record rows are (key, first, last, a third and a fourth name field); phone and e-mail
        // rows are (key, owner record, value). The rows exercise trimming, the third field winning
        // over the fourth, a record of blanks only, a NULL value, and an owner (99) with no
        // record.
        main.exec(
            "INSERT INTO ZABCDRECORD VALUES (1, ' Dovrin ', ' Aske ', NULL, NULL);"
            "INSERT INTO ZABCDRECORD VALUES (2, 'Tamsin', NULL, NULL, NULL);"
            "INSERT INTO ZABCDRECORD VALUES (3, NULL, NULL, NULL, 'Harbour Dental');"
            "INSERT INTO ZABCDRECORD VALUES (4, '', '  ', 'Wren', 'Ignored Ltd');"
            "INSERT INTO ZABCDRECORD VALUES (5, NULL, 'Quell', NULL, NULL);"
            "INSERT INTO ZABCDRECORD VALUES (6, ' ', NULL, ' ', '  ');"
            "INSERT INTO ZABCDPHONENUMBER VALUES (1, 1, '+44 7700 900123');"
            "INSERT INTO ZABCDPHONENUMBER VALUES (2, 2, '12345678');"
            "INSERT INTO ZABCDPHONENUMBER VALUES (3, 3, '020 7946 0000');"
            "INSERT INTO ZABCDPHONENUMBER VALUES (4, 4, '555 0101 77');"
            "INSERT INTO ZABCDPHONENUMBER VALUES (5, 6, '0311 222 333');"
            "INSERT INTO ZABCDPHONENUMBER VALUES (6, 2, NULL);"
            "INSERT INTO ZABCDPHONENUMBER VALUES (7, 99, '0399 888 777');"
            "INSERT INTO ZABCDEMAILADDRESS VALUES (1, 1, 'dovrin@example.org');"
            "INSERT INTO ZABCDEMAILADDRESS VALUES (2, 5, '  Quell@Example.ORG ');"
            "INSERT INTO ZABCDEMAILADDRESS VALUES (3, 3, '0123456789@example.org');"
            "INSERT INTO ZABCDEMAILADDRESS VALUES (4, 2, NULL);");
        // Record 1 here shares both Dovrin's phone key and, ignoring case, his address with the
        // main database, so this checks which database wins.
        AddressBook source(home.source_db("4B1C-ACCOUNT"));
        source.exec(
            "INSERT INTO ZABCDRECORD VALUES (1, 'Other', 'Dovrin', NULL, NULL);"
            "INSERT INTO ZABCDRECORD VALUES (2, 'Brannoc', NULL, NULL, NULL);"
            "INSERT INTO ZABCDPHONENUMBER VALUES (1, 1, '07700 900123');"
            "INSERT INTO ZABCDPHONENUMBER VALUES (2, 2, '+1 (415) 555-0199');"
            "INSERT INTO ZABCDEMAILADDRESS VALUES (1, 1, 'DOVRIN@example.org');"
            "INSERT INTO ZABCDEMAILADDRESS VALUES (2, 2, 'brannoc@example.net');");
    }
    // Entries of Sources without a database, and a stray file, are passed over.
    fs::create_directories(home.addressbook() / "Sources" / "EMPTY");
    // A file directly inside Sources, beside the EMPTY folder that holds no database.
    std::ofstream(home.addressbook() / "Sources" / "stray.txt") << "x";

    const auto people = people::People::load();
    EXPECT_EQ(people.phone_count(), 5u);
    EXPECT_EQ(people.email_count(), 4u);

    struct Case {
        const char* name;
        const char* handle;
        std::optional<std::string> name_for;
        std::string display;
    };
    // When no name is found, display returns the trimmed handle. For example " 123456 " gives
    // "123456", and "  " gives the empty string. "9 1234 5678" yields nine digits, 912345678,
    // which is not the key 12345678.
    const Case cases[] = {
        {"international form", "+44 7700 900123", "Dovrin Aske", "Dovrin Aske"},
        {"national form shares the key; main database wins", "07700900123", "Dovrin Aske", "Dovrin Aske"},
        {"other country prefix", "0044 (7700) 900-123", "Dovrin Aske", "Dovrin Aske"},
        {"eight digits key on all eight", "1234 5678", "Tamsin", "Tamsin"},
        {"eight digits with a prefix are another key", "9 1234 5678", std::nullopt, "9 1234 5678"},
        {"organization only", "+44 20 7946 0000", "Harbour Dental", "Harbour Dental"},
        {"nickname before organization", "5550101 77", "Wren", "Wren"},
        {"last name only, no leading space", "quell@example.org", "Quell", "Quell"},
        {"record without a name contributes nothing", "0311 222 333", std::nullopt, "0311 222 333"},
        {"owner without a record", "0399 888 777", std::nullopt, "0399 888 777"},
        {"e-mail in mixed case with spaces", "  Dovrin@EXAMPLE.org  ", "Dovrin Aske", "Dovrin Aske"},
        {"e-mail is never a phone", "0123456789@example.org", "Harbour Dental", "Harbour Dental"},
        {"digits with @ are not a phone", "7700900123@x", std::nullopt, "7700900123@x"},
        {"from the Sources database", "4155550199", "Brannoc", "Brannoc"},
        {"address from the Sources database", "brannoc@example.net", "Brannoc", "Brannoc"},
        {"short code", " 123456 ", std::nullopt, "123456"},
        {"unknown address", "nobody@example.org", std::nullopt, "nobody@example.org"},
        {"empty handle", "  ", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(people.name_for(c.handle), c.name_for);
        EXPECT_EQ(people.display(c.handle), c.display);
    }
}

// "+49 30 1234 5678" and "030 1234 5678" both end in the nine digits 012345678, and the two
// addresses differ only in case. So each pair collapses to one entry, and the first row read (Ada)
// keeps it.
TEST(People, FirstContactReadKeepsASharedKey) {
    TempHome home;
    {
        AddressBook main(home.main_db());
        main.exec(
            "INSERT INTO ZABCDRECORD VALUES (1, 'Ada', NULL, NULL, NULL);"
            "INSERT INTO ZABCDRECORD VALUES (2, 'Bea', NULL, NULL, NULL);"
            "INSERT INTO ZABCDPHONENUMBER VALUES (1, 1, '+49 30 1234 5678');"
            "INSERT INTO ZABCDPHONENUMBER VALUES (2, 2, '030 1234 5678');"
            "INSERT INTO ZABCDEMAILADDRESS VALUES (1, 1, 'family@example.org');"
            "INSERT INTO ZABCDEMAILADDRESS VALUES (2, 2, 'FAMILY@example.org');");
    }
    const auto people = people::People::load();
    EXPECT_EQ(people.name_for("030 1234 5678"), "Ada");
    EXPECT_EQ(people.name_for("family@example.org"), "Ada");
    EXPECT_EQ(people.phone_count(), 1u);
    EXPECT_EQ(people.email_count(), 1u);
}

// Four source cases sit beside main: CHANGED lacks the e-mail table but its phones still load,
// GARBAGE is plain text, NO-TABLES lacks the record table, and GOOD is complete.
TEST(People, UnreadableDatabasesAreSkipped) {
    TempHome home;
    {
        // The address row without an owner costs that row only.
        AddressBook main(home.main_db());
        main.exec(
            "INSERT INTO ZABCDRECORD VALUES (1, 'Ada', NULL, NULL, NULL);"
            "INSERT INTO ZABCDPHONENUMBER VALUES (1, 1, '0700 111 222');"
            "INSERT INTO ZABCDEMAILADDRESS VALUES (1, NULL, 'orphan@example.org');"
            "INSERT INTO ZABCDEMAILADDRESS VALUES (2, 1, 'ada@example.org');");
        AddressBook changed(home.source_db("CHANGED"));
        changed.exec("DROP TABLE ZABCDEMAILADDRESS;"
                     "INSERT INTO ZABCDRECORD VALUES (1, 'Cora', NULL, NULL, NULL);"
                     "INSERT INTO ZABCDPHONENUMBER VALUES (1, 1, '0700 333 444');");
        AddressBook good(home.source_db("GOOD"));
        good.exec("INSERT INTO ZABCDRECORD VALUES (1, 'Bea', NULL, NULL, NULL);"
                  "INSERT INTO ZABCDEMAILADDRESS VALUES (1, 1, 'bea@example.org');");
    }
    // No AddressBook is built for GARBAGE, so its folder is created by hand before the text file
    // is written.
    fs::create_directories(home.source_db("GARBAGE").parent_path());
    std::ofstream(home.source_db("GARBAGE")) << "this is not a database file, only some text to read";
    AddressBook layout(home.source_db("NO-TABLES"));
    layout.exec("DROP TABLE ZABCDRECORD;");

    const auto people = people::People::load();
    // The unspaced handle "0700111222" reduces to the same key, 700111222, as the stored "0700 111
    // 222".
    EXPECT_EQ(people.name_for("0700111222"), "Ada");
    EXPECT_EQ(people.name_for("ada@example.org"), "Ada");
    EXPECT_EQ(people.name_for("0700 333 444"), "Cora");
    EXPECT_EQ(people.name_for("bea@example.org"), "Bea");
}

// Five rows are expected to be skipped: record 2 (its first name is a blob), phone 1 (NULL owner),
// phone 5 (text owner), e-mail 1 (blob address) and OTHER's e-mail 1 (NULL owner). Phone 3 belongs
// to the skipped record, so it yields no name and is not counted. That leaves two phones (Ada,
// Dot) and two addresses (Dot, Eve).
TEST(People, UnreadableRowsCostThemselvesOnlyAndAreToldOnce) {
    TempHome home;
    {
        AddressBook main(home.main_db());
        // Each bad row stands next to a good one of the same table.
        main.exec(
            "INSERT INTO ZABCDRECORD VALUES (1, 'Ada', NULL, NULL, NULL);"
            "INSERT INTO ZABCDRECORD VALUES (2, X'426561', NULL, NULL, NULL);"
            "INSERT INTO ZABCDRECORD VALUES (4, 'Dot', 'Ng', NULL, NULL);"
            "INSERT INTO ZABCDPHONENUMBER VALUES (1, NULL, '0700 000 001');"
            "INSERT INTO ZABCDPHONENUMBER VALUES (2, 1, '0700 111 222');"
            "INSERT INTO ZABCDPHONENUMBER VALUES (3, 2, '0700 222 333');"
            "INSERT INTO ZABCDPHONENUMBER VALUES (4, 4, '0700 444 555');"
            "INSERT INTO ZABCDPHONENUMBER VALUES (5, 'four', '0700 555 666');"
            "INSERT INTO ZABCDEMAILADDRESS VALUES (1, 4, X'00');"
            "INSERT INTO ZABCDEMAILADDRESS VALUES (2, 4, 'dot@example.org');");
        AddressBook other(home.source_db("OTHER"));
        other.exec("INSERT INTO ZABCDEMAILADDRESS VALUES (1, NULL, 'nobody@example.org');"
                   "INSERT INTO ZABCDRECORD VALUES (1, 'Eve', NULL, NULL, NULL);"
                   "INSERT INTO ZABCDEMAILADDRESS VALUES (2, 1, 'eve@example.org');");
    }
    // Captures the log lines written during load() so the test can count the warnings and read the
    // summary line.
    testing_support::LogCapture log("vantel_lib::people");
    const auto people = people::People::load();
    EXPECT_EQ(people.name_for("0700111222"), "Ada");
    EXPECT_EQ(people.name_for("dot@example.org"), "Dot Ng");
    EXPECT_EQ(people.name_for("eve@example.org"), "Eve");
    EXPECT_EQ(people.name_for("0700 444 555"), "Dot Ng");
    // The number of the contact whose name is a blob, and the one whose owner is text.
    EXPECT_EQ(people.name_for("0700 222 333"), std::nullopt);
    EXPECT_EQ(people.name_for("0700 555 666"), std::nullopt);
    EXPECT_EQ(people.phone_count(), 2u);
    EXPECT_EQ(people.email_count(), 2u);

    std::vector<std::string> warnings;
    for (const auto& line : log.lines()) {
        // rfind with a start position of 0 matches only at the beginning, so this is a starts-with
        // test.
        if (line.rfind("warning ", 0) == 0) warnings.push_back(line);
    }
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(log.lines());
    // Only the start of the warning is fixed. With this data the first failure it names is the
    // blob first name of record 2.
    EXPECT_EQ(warnings[0].rfind("warning contacts: skipped 5 rows that could not be read (first: database: column 1 "
                                "(COALESCE(ZFIRSTNAME, '')) holds a blob",
                                0),
              0u)
        << warnings[0];
    EXPECT_TRUE(log.has("info contacts: 2 phones, 2 emails"));
}

// The ten handles of one person must all return one cut name, not ten separate copies.
TEST(People, ANameIsCutOnceAndSharedByAllItsNumbersAndAddresses) {
    TempHome home;
    const std::string long_name(10'000, 'n');
    {
        AddressBook main(home.main_db());
        // The first name alone is far longer than kMaxNameBytes, so the cut keeps kMaxNameBytes -
        // 1 bytes of 'n' plus the ellipsis, and "Quell" never appears.
        const auto person = main.add_person(long_name, std::string("Quell"));
        const auto other = main.add_person(std::string("  Rowan "), std::string(" Vale"));
        for (int i = 0; i < 5; ++i) {
            main.add_phone(person, "0700 100 00" + std::to_string(i));
            main.add_email(person, "n" + std::to_string(i) + "@example.org");
        }
        main.add_phone(other, std::string("0700 200 000"));
    }
    const auto people = people::People::load();
    const std::string cut = std::string(people::People::kMaxNameBytes - 1, 'n') + "\xE2\x80\xA6";
    const auto first = people.shared_name_for("0700 100 000");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->str(), cut);
    for (const std::string handle : {"0700 100 004", "n0@example.org", "N4@example.org"}) {
        SCOPED_TRACE(handle);
        const auto name = people.shared_name_for(handle);
        ASSERT_TRUE(name);
        EXPECT_TRUE(name->shares(*first));
        EXPECT_EQ(people.name_for(handle), cut);
    }
    // A name of a usual length is kept as it was.
    EXPECT_EQ(people.name_for("0700 200 000"), "Rowan Vale");
}

// The temporary HOME holds no address-book folder at all, so load() yields empty tables, and
// display still trims the handle.
TEST(People, NoContactsFolderGivesAnEmptyLookup) {
    TempHome home;
    const auto people = people::People::load();
    EXPECT_EQ(people.phone_count(), 0u);
    EXPECT_EQ(people.email_count(), 0u);
    EXPECT_EQ(people.display(" +44 7700 900123 "), "+44 7700 900123");
    EXPECT_TRUE(people::contact_dbs(home.addressbook()).empty());
}

// contact_dbs lists the main database first when it exists, followed by each Sources folder that
// holds a database. Folder C holds none and is left out.
TEST(ContactDbs, MainFirstThenSourcesThatHoldADatabase) {
    TempHome home;
    AddressBook a(home.source_db("A"));
    AddressBook b(home.source_db("B"));
    fs::create_directories(home.addressbook() / "Sources" / "C");
    auto dbs = people::contact_dbs(home.addressbook());
    ASSERT_EQ(dbs.size(), 2u);  // no main database yet
    AddressBook main(home.main_db());
    dbs = people::contact_dbs(home.addressbook());
    ASSERT_EQ(dbs.size(), 3u);
    EXPECT_EQ(dbs[0], home.main_db());
    std::vector<fs::path> rest(dbs.begin() + 1, dbs.end());
    // Only the main database's position is fixed, so the source paths are sorted before they are
    // compared.
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<fs::path>{home.source_db("A"), home.source_db("B")}));
}

}  // namespace
