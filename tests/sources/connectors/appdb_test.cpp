/*
 * Tests the read-only database layer used by the connectors. Fixture files are written with
 * SqliteFile and read back through appdb::open, a statement's step, and typed readers. These
 * readers report the column index and name when a value is null or of another type. Coverage
 * includes timestamp conversion, text cutting at UTF-8 boundaries, shared text buffers, statement
 * caching, odd file paths and waiting on a write lock. The last tests cover the permission-message
 * helpers, the default message database path, and whether the fixture schema declares each column
 * the reader queries.
 */
#include "connectors/appdb.hpp"
#include "connectors/imessage.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/app_dbs.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace appdb = connectors::appdb;
using testing_support::Blob;
using testing_support::SqliteFile;
using testing_support::TempDir;
using testing_support::Value;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// Added to every converted time, so a raw 700'000'000 seconds becomes 1'678'307'200.
constexpr std::int64_t kOffset = 978'307'200;

// A raw value whose magnitude is above 10'000'000'000 is taken as nanoseconds and divided by
// 1'000'000'000, truncating toward zero, before kOffset is added. The threshold itself stays
// seconds. Because the division comes first, kMin and kMax convert without overflow.
TEST(AppleTime, IntegersAreSecondsOrNanoseconds) {
    struct Case {
        const char* name;
        std::int64_t raw;
        std::int64_t want;
    };
    const Case cases[] = {
        {"seconds", 700'000'000, 1'678'307'200},
        {"nanoseconds", 700'000'000'000'000'000, 1'678'307'200},
        {"zero is the reference date", 0, kOffset},
        {"exactly the threshold is seconds", 10'000'000'000, 10'000'000'000 + kOffset},
        {"one past the threshold is nanoseconds", 10'000'000'001, 10 + kOffset},
        {"negative threshold is seconds", -10'000'000'000, -10'000'000'000 + kOffset},
        {"negative nanoseconds truncate toward zero", -10'999'999'999, -10 + kOffset},
        {"smallest 64-bit value", kMin, kMin / 1'000'000'000 + kOffset},
        {"largest 64-bit value", kMax, kMax / 1'000'000'000 + kOffset},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(appdb::apple_time_int(c.raw), c.want);
    }
}

// apple_time_real drops the fraction toward zero and never applies the nanosecond rule. It gives
// nullopt for NaN, infinities, values outside the 64-bit range and results that overflow once
// kOffset is added: 9223372036000000000 plus 978'307'200 passes the largest 64-bit value.
TEST(AppleTime, RealsTruncateAndOutOfRangeIsNoTime) {
    struct Case {
        const char* name;
        double raw;
        std::optional<std::int64_t> want;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"whole seconds", 700'000'000.0, 1'678'307'200},
        {"fraction dropped", 700'000'000.99, 1'678'307'200},
        {"negative fraction toward zero", -0.75, kOffset},
        {"reals never count nanoseconds", 20'000'000'000.0, 20'000'000'000 + kOffset},
        {"-2^63 fits after the offset", -9223372036854775808.0, kMin + kOffset},
        {"2^63 does not convert", 9223372036854775808.0, std::nullopt},
        {"fits as an integer, overflows with the offset", 9223372036000000000.0, std::nullopt},
        {"1e300", 1e300, std::nullopt},
        {"-1e300", -1e300, std::nullopt},
        {"NaN", std::nan(""), std::nullopt},
        {"infinity", inf, std::nullopt},
        {"negative infinity", -inf, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(appdb::apple_time_real(c.raw), c.want);
    }
}

// One row holding `value`, read back through a read-only connection.
class OneValue {
public:
    // Creates the file with one column of no declared type, so the stored value keeps its own
    // type. The SqliteFile is destroyed when the constructor returns, before any reader opens the
    // path.
    OneValue(const TempDir& dir, const Value& value) : path_(dir / "values.db") {
        SqliteFile file(path_);
        file.exec("CREATE TABLE t (v)");
        file.run("INSERT INTO t (v) VALUES (?1)", {value});
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The column is aliased "date" so the failure from required_apple_time can be checked for that
// name. Integers and reals convert. Null, text, blob and out-of-range reals give nullopt from
// apple_time and a database error from required_apple_time.
TEST(AppleTime, ColumnReaderTakesIntegersAndRealsOnly) {
    TempDir dir;
    struct Case {
        const char* name;
        Value value;
        std::optional<std::int64_t> want;
    };
    const Case cases[] = {
        {"integer seconds", std::int64_t{700'000'000}, 1'678'307'200},
        {"integer nanoseconds", std::int64_t{700'000'000'000'000'000}, 1'678'307'200},
        {"real", 700'000'000.5, 1'678'307'200},
        {"smallest integer", kMin, kMin / 1'000'000'000 + kOffset},
        {"largest integer", kMax, kMax / 1'000'000'000 + kOffset},
        {"huge real", 1e300, std::nullopt},
        {"infinite real", std::numeric_limits<double>::infinity(), std::nullopt},
        {"null", testing_support::kNull, std::nullopt},
        {"text", std::string("700000000"), std::nullopt},
        {"blob", Blob{"\x01\x02"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed first so that each case's OneValue creates a new table holding just its one row.
        std::filesystem::remove(dir / "values.db");
        OneValue fixture(dir, c.value);
        auto db = appdb::open(fixture.path());
        ASSERT_TRUE(db) << db.error().display();
        auto stmt = db->prepare("SELECT v AS date FROM t");
        ASSERT_TRUE(stmt);
        ASSERT_TRUE(stmt->step().value_or(false));
        EXPECT_EQ(stmt->apple_time(0), c.want);
        auto required = stmt->required_apple_time(0);
        if (c.want) {
            ASSERT_TRUE(required);
            EXPECT_EQ(*required, *c.want);
        } else {
            ASSERT_FALSE(required);
            ASSERT_NE(required.error().db(), nullptr);
            EXPECT_NE(required.error().display().find("(date)"), std::string::npos) << required.error().display();
        }
    }
}

// Row one holds a fitting value in each column. Row two holds null or a different type in each, so
// every reader's failure text can be checked for the column index and name.
TEST(AppDb, TypedReadersNameTheColumnOnNullOrAnotherType) {
    TempDir dir;
    SqliteFile file(dir / "typed.db");
    file.exec("CREATE TABLE t (n, s, b, r)");  // no affinity: values keep their types
    file.run("INSERT INTO t VALUES (?1, ?2, ?3, ?4)", {std::int64_t{7}, std::string("x"), Blob{std::string("a\0b", 3)}, 1.5});
    file.run("INSERT INTO t VALUES (?1, ?2, ?3, ?4)",
             {testing_support::kNull, std::int64_t{3}, std::string("text"), testing_support::kNull});
    file.close();

    auto db = appdb::open(dir / "typed.db");
    ASSERT_TRUE(db) << db.error().display();
    auto stmt = db->prepare("SELECT n, s, b, r FROM t ORDER BY rowid");
    ASSERT_TRUE(stmt);

    ASSERT_TRUE(stmt->step().value_or(false));
    EXPECT_EQ(stmt->int64(0).value_or(0), 7);
    EXPECT_EQ(stmt->text(1).value_or(""), "x");
    auto blob = stmt->optional_blob(2);
    ASSERT_TRUE(blob);
    EXPECT_EQ(**blob, std::string("a\0b", 3));
    EXPECT_EQ(stmt->real(3).value_or(0), 1.5);
    EXPECT_EQ(stmt->real(0).value_or(0), 7.0);  // integers read as reals

    ASSERT_TRUE(stmt->step().value_or(false));
    // A failure's display text, or "ok".
    auto shown = [](const auto& r) -> std::string { return r ? std::string("ok") : r.error().display(); };
    struct Failure {
        const char* name;
        std::string shown;
        const char* names;
    };
    const Failure failures[] = {
        {"null integer", shown(stmt->int64(0)), "database: column 0 (n) holds null, expected an integer"},
        {"integer as text", shown(stmt->text(1)), "database: column 1 (s) holds an integer, expected text"},
        {"text as a blob", shown(stmt->optional_blob(2)), "database: column 2 (b) holds text, expected a blob"},
        {"null real", shown(stmt->real(3)), "database: column 3 (r) holds null, expected a real"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(f.shown, f.names);
    }
    // optional_int64 turns a null into an empty value rather than a failure. The value_or default
    // would only appear if the read had failed.
    EXPECT_EQ(stmt->optional_int64(0).value_or(std::int64_t{1}), std::nullopt);
    // A third step finds no row and reports false without failing.
    EXPECT_FALSE(stmt->step().value_or(true));
}

// Each case is one row, read in row order. text cuts to max_bytes, or kMaxTextBytes by default,
// without splitting a character. shown_text trims white space first, then cuts with an ellipsis:
// huge text at limit 8 gives seven x's and "…". name keeps up to 256 bytes untrimmed. Beyond that
// it keeps at most 255 bytes at a character boundary and adds an ellipsis.
TEST(AppDb, TextsAreCutAsTheyAreReadAndShownTextsEndInAnEllipsis) {
    const std::string ellipsis = "\xE2\x80\xA6";
    const std::string huge(appdb::kMaxTextBytes * 3, 'x');
    // "é" is two bytes: a cut never splits it.
    const std::string accents = std::string(9, 'a') + "\xC3\xA9\xC3\xA9";
    struct Case {
        const char* name;
        std::string value;
        std::size_t max_bytes;  // 0: the reader's own default
        std::string text;       // what `text` gives
        std::size_t limit;
        std::optional<std::string> shown;  // what `shown_text` gives
        std::string as_name;               // what `name` gives
    };
    const std::string name_of_256 = std::string(252, 'a') + "\xC3\xA9\xC3\xA9";  // 256 bytes
    // name_of_256 + "b" is 257 bytes. A cut at 255 would split the second "é", which fills bytes
    // 254 and 255 counting from one, so name keeps 254 bytes before the ellipsis.
    const Case cases[] = {
        {"short text", "  Dentist ", 0, "  Dentist ", 8, "Dentist", "  Dentist "},
        {"huge text, default cut", huge, 0, std::string(appdb::kMaxTextBytes, 'x'), 8, std::string(7, 'x') + ellipsis,
         std::string(255, 'x') + ellipsis},
        {"cut before a character", accents, 10, std::string(9, 'a'), 10, std::string(9, 'a') + ellipsis, accents},
        {"cut after a character", accents, 11, std::string(9, 'a') + "\xC3\xA9", 13, accents, accents},
        {"white space then text", std::string(5000, ' ') + "Lunch", 0, std::string(5000, ' ') + "Lunch", 5, "Lunch",
         std::string(255, ' ') + ellipsis},
        {"only white space", std::string(100, ' '), 0, std::string(100, ' '), 8, "", std::string(100, ' ')},
        {"a name as long as is shown", name_of_256, 0, name_of_256, 8, std::string(7, 'a') + ellipsis, name_of_256},
        {"a name cut inside a character", name_of_256 + "b", 0, name_of_256 + "b", 8, std::string(7, 'a') + ellipsis,
         std::string(252, 'a') + "\xC3\xA9" + ellipsis},
    };
    TempDir dir;
    SqliteFile file(dir / "texts.db");
    file.exec("CREATE TABLE t (s)");
    // Rows go in case order with a null row last, matching the ORDER BY rowid read below.
    for (const auto& c : cases) file.run("INSERT INTO t VALUES (?1)", {c.value});
    file.run("INSERT INTO t VALUES (?1)", {testing_support::kNull});
    file.close();

    auto db = appdb::open(dir / "texts.db");
    ASSERT_TRUE(db) << db.error().display();
    auto stmt = db->prepare("SELECT s FROM t ORDER BY rowid");
    ASSERT_TRUE(stmt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(stmt->step().value_or(false));
        // A max_bytes of 0 picks the overload without a limit argument, which cuts at
        // kMaxTextBytes.
        const auto text = c.max_bytes == 0 ? stmt->text(0) : stmt->text(0, c.max_bytes);
        ASSERT_TRUE(text) << text.error().display();
        EXPECT_EQ(*text, c.text);
        const auto optional = c.max_bytes == 0 ? stmt->optional_text(0) : stmt->optional_text(0, c.max_bytes);
        ASSERT_TRUE(optional);
        EXPECT_EQ(*optional, c.text);
        const auto shown = stmt->shown_text(0, c.limit);
        ASSERT_TRUE(shown) << shown.error().display();
        ASSERT_TRUE(*shown);
        EXPECT_EQ((*shown)->str(), *c.shown);
        const auto name = stmt->name(0);
        ASSERT_TRUE(name) << name.error().display();
        EXPECT_EQ(*name, c.as_name);
        EXPECT_EQ(stmt->optional_name(0).value_or(std::nullopt), c.as_name);
    }
    // The last row is null: the optional readers give nullopt, while text and name fail.
    ASSERT_TRUE(stmt->step().value_or(false));
    EXPECT_EQ(stmt->optional_name(0).value_or("x"), std::nullopt);
    EXPECT_FALSE(stmt->name(0));
    EXPECT_EQ(stmt->shown_text(0, 8).value_or(appdb::SharedText("x")), std::nullopt);
    EXPECT_EQ(stmt->optional_text(0).value_or("x"), std::nullopt);
    EXPECT_FALSE(stmt->text(0));
}

// Copies of a SharedText point at one buffer, so shares is true for them. A separately built equal
// text compares equal yet shares nothing. Two default-constructed texts do not share either, and
// each equals "".
TEST(SharedText, CopiesShareOneText) {
    const appdb::SharedText name(std::string(1000, 'n'));
    const std::vector<appdb::SharedText> copies(5, name);
    for (const auto& copy : copies) {
        EXPECT_TRUE(copy.shares(name));
        EXPECT_EQ(copy, name.str());
    }
    const appdb::SharedText equal(std::string(1000, 'n'));
    EXPECT_EQ(equal, name);
    EXPECT_FALSE(equal.shares(name));
    EXPECT_FALSE(appdb::SharedText().shares(appdb::SharedText()));
    EXPECT_EQ(appdb::SharedText(), "");
}

// columns returns the declared names in table order. An unknown table gives an empty list rather
// than a failure.
TEST(AppDb, OpensReadOnlyAndListsDeclaredColumns) {
    TempDir dir;
    {
        SqliteFile file(dir / "app.db");
        file.exec("CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, text TEXT, date INTEGER);"
                  "INSERT INTO message (text, date) VALUES ('hi', 1);");
    }
    auto db = appdb::open(dir / "app.db");
    ASSERT_TRUE(db) << db.error().display();
    EXPECT_EQ(appdb::columns(*db, "message").value_or({}), (std::vector<std::string>{"ROWID", "text", "date"}));
    auto missing = appdb::columns(*db, "nothing");
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());
    // A quote in a table name is a value, not SQL.
    EXPECT_TRUE(appdb::columns(*db, "x') UNION SELECT 'y").value_or({"?"}).empty());

    // Preparing the INSERT succeeds on the read-only connection; only stepping it fails, and the
    // failure text mentions "readonly".
    auto write = db->prepare("INSERT INTO message (text, date) VALUES ('no', 2)");
    ASSERT_TRUE(write);
    auto wrote = write->step();
    ASSERT_FALSE(wrote);
    EXPECT_NE(wrote.error().display().find("readonly"), std::string::npos) << wrote.error().display();

    // Cached statements come back ready; a second use while one is out gets its own.
    {
        // a is still alive when b is requested, so b must be a separate statement. Both are bound
        // to date 1 and each returns the row.
        auto a = db->cached("SELECT text FROM message WHERE date = ?1");
        ASSERT_TRUE(a);
        a->bind(1, std::int64_t{1});
        auto b = db->cached("SELECT text FROM message WHERE date = ?1");
        ASSERT_TRUE(b);
        b->bind(1, std::int64_t{1});
        ASSERT_TRUE(a->step().value_or(false));
        ASSERT_TRUE(b->step().value_or(false));
        EXPECT_EQ(a->text(0).value_or(""), "hi");
        EXPECT_EQ(b->text(0).value_or(""), "hi");
    }
    // Once a and b are gone the cached statement comes back with its bindings cleared. Unbound, ?1
    // is null, date = null matches nothing, and step reports false.
    auto again = db->cached("SELECT text FROM message WHERE date = ?1");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->step().value_or(true));  // bindings were cleared
}

// The folder name has a space and the file name has '?', '=' and '#', so open must take the path
// exactly as given. The exists check confirms nothing was created at the part before '?'. A
// missing file fails with a database error and is not created.
TEST(AppDb, OddPathsNeedNoEscapingAndMissingFilesFail) {
    TempDir dir;
    const auto odd = dir / "Group Containers" / "Envelope Index?mode=rw#x";
    {
        SqliteFile file(odd);
        file.exec("CREATE TABLE t (v)");
    }
    auto db = appdb::open(odd);
    ASSERT_TRUE(db) << db.error().display();
    EXPECT_EQ(appdb::columns(*db, "t").value_or({}), std::vector<std::string>{"v"});
    EXPECT_FALSE(std::filesystem::exists(dir / "Group Containers" / "Envelope Index"));

    auto missing = appdb::open(dir / "missing.db");
    ASSERT_FALSE(missing);
    ASSERT_NE(missing.error().db(), nullptr);
    EXPECT_EQ(missing.error().display(), "database: unable to open database file");
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
}

// The writer holds an exclusive transaction with an uncommitted second row, which another thread
// commits after one second. The reader's step must wait for that commit instead of failing as
// busy, and then count both rows.
TEST(AppDb, WaitsOutAShortWriteLock) {
    TempDir dir;
    SqliteFile writer(dir / "locked.db");
    writer.exec("CREATE TABLE t (v); INSERT INTO t VALUES (1);");
    writer.exec("BEGIN EXCLUSIVE; INSERT INTO t VALUES (2);");
    auto release = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        writer.exec("COMMIT");
    });
    auto db = appdb::open(dir / "locked.db");
    ASSERT_TRUE(db);
    auto stmt = db->prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(stmt) << stmt.error().display();
    auto row = stmt->step();
    // Joins the releasing thread before the row is checked, so writer is no longer in use on
    // another thread by then.
    release.get();
    ASSERT_TRUE(row) << row.error().display();
    EXPECT_EQ(stmt->int64(0).value_or(0), 2);
}

// denied_or looks for a permission phrase in a database failure's message, in any letter case. A
// match gives a plain error with the permission message for the named app. Any other failure comes
// back unchanged, with its code and its "database: " text.
TEST(DeniedOr, PermissionPhrasesBecomeTheFullDiskAccessMessage) {
    const std::string fda =
        "Quillet can't open the Mail database: your user account isn't allowed to read it. Check the file's "
        "permissions, then press Connect again.";
    struct Case {
        const char* name;
        const char* message;
        bool denied;
    };
    const Case cases[] = {
        {"authorization denied", "authorization denied", true},
        {"unable to open, any case", "Unable To Open database file", true},
        {"not permitted", "open(/x/Envelope Index) - operation not permitted", true},
        {"none of the phrases", "database disk image is malformed", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const error::Error failure = error::DbFailure{14, c.message};
        const error::Error got = imessage::denied_or(failure, "Mail");
        if (c.denied) {
            ASSERT_TRUE(got.is(error::Kind::Other));
            EXPECT_EQ(got.display(), fda);
        } else {
            ASSERT_NE(got.db(), nullptr);
            EXPECT_EQ(got.db()->code, 14);
            EXPECT_EQ(got.display(), std::string("database: ") + c.message);
        }
    }
    // The single-argument form gives the same generic wording that denied_or produces.
    EXPECT_EQ(imessage::full_disk_access_message("Mail"), fda);
    // Only the Mac has a Full Disk Access setting to send the user to.
    EXPECT_EQ(imessage::full_disk_access_message("Mail", words::Platform::Mac),
              "Quillet needs Full Disk Access to read Mail. Open System Settings \xE2\x86\x92 Privacy & Security "
              "\xE2\x86\x92 Full Disk Access, turn on Quillet, then press Connect again.");
}

TEST(DefaultPaths, MessagesLivesUnderTheHomeFolder) {
    // HOME is overridden only for this test's scope, and the default path must be built beneath
    // it.
    testing_support::ScopedEnv home("HOME", "/Users/someone");
    EXPECT_EQ(imessage::default_db_path().value_or({}), std::filesystem::path("/Users/someone/Library/Messages/chat.db"));
}

}  // namespace

namespace {

// Builds a fixture database with one chat, one handle joined to it and one message between them.
// It then checks that each listed table declares every column the reader's queries use.
TEST(Fixtures, MessagesDatabaseDeclaresWhatTheReaderQueries) {
    TempDir home;
    {
        // Kept in its own block so the fixture object is destroyed before appdb::open reads the
        // file.
        testing_support::MessagesDb chat_db(home.path());
        const auto chat = chat_db.add_chat(std::string("+447700900123"));
        const auto handle = chat_db.add_handle(std::string("+447700900123"));
        chat_db.add_member(chat, handle);
        chat_db.add_message(chat, {.text = std::string("hi"), .handle_id = handle, .date = std::int64_t{1}});
    }
    auto db = appdb::open(home.path() / "Library/Messages/chat.db");
    ASSERT_TRUE(db) << db.error().display();
    const std::vector<std::pair<std::string, std::vector<std::string>>> required = {
        {"message", {"ROWID", "text", "attributedBody", "handle_id", "date", "is_from_me", "associated_message_type"}},
        {"chat", {"ROWID", "chat_identifier", "display_name", "style"}},
        {"chat_message_join", {"chat_id", "message_id"}},
        {"handle", {"ROWID", "id"}},
        {"chat_handle_join", {"chat_id", "handle_id"}},
    };
    for (const auto& [table, wanted] : required) {
        SCOPED_TRACE(table);
        // A failed columns call gives an empty list here, so every wanted column of that table is
        // reported missing.
        const auto have = appdb::columns(*db, table).value_or({});
        for (const auto& column : wanted) {
            EXPECT_NE(std::find(have.begin(), have.end(), column), have.end()) << column;
        }
    }
}

}  // namespace
