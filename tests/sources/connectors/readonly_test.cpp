// The three chat and mail readers against files that other processes hold: nothing is written,
// a short write lock is waited out, a long one fails cleanly, and a write-ahead log's uncommitted
// changes stay unseen.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "clocks.hpp"
#include "connectors/imessage.hpp"
#include "connectors/mail.hpp"
#include "connectors/whatsapp.hpp"
#include "connectors/people.hpp"
#include "connectors/reader_test_support.hpp"
#include "support/app_dbs.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "support/tz.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::SqliteFile;
using testing_support::TempDir;

// The fake clock is set in milliseconds from this value, the first message is dated 600 seconds
// before it, and the Mail row added later is dated 720 seconds before it.
constexpr std::int64_t kNow = 1714554720;  // 2024-05-01 09:12:00 UTC

// Each entry bundles the build, construct and insert steps of one reader, so each TEST_P below
// runs once for each of the three readers.
struct Source {
    const char* name;
    // Builds the source's database under `home` with one conversation and one message; returns
    // the file.
    std::function<fs::path(const fs::path& home)> build;
    // Constructs the reader against the same home, so it points at the file or folder that build
    // created.
    std::function<std::unique_ptr<connectors::Connector>(const fs::path& home)> make;
    // SQL that adds one more message to that conversation.
    const char* add_message;
};

// The Messages insert also links the new row to chat 1 through last_insert_rowid(). Without that
// link the message belongs to no conversation, and the count of two would not be reached.
const Source kSources[] = {
    {"Messages",
     [](const fs::path& home) {
         testing_support::MessagesDb db(home);
         const auto chat = db.add_chat(std::string("+447700900123"));
         db.add_message(chat, {.text = std::string("the first message, long enough for a window"),
                               .date = testing_support::apple_seconds(kNow - 600)});
         return db.path();
     },
     [](const fs::path& home) -> std::unique_ptr<connectors::Connector> {
         return std::make_unique<imessage::MessagesConnector>(testing_support::MessagesDb::path_in(home));
     },
     "INSERT INTO message (text, date) VALUES ('a second message, long enough as well', 736247000);"
     "INSERT INTO chat_message_join (chat_id, message_id) VALUES (1, last_insert_rowid());"},
    {"WhatsApp",
     [](const fs::path& home) {
         testing_support::WhatsAppDb db(home);
         const auto chat = db.add_chat(std::string("Dovrin"), testing_support::kNull);
         db.add_message(chat, {.date = static_cast<double>(testing_support::apple_seconds(kNow - 600)),
                               .text = std::string("the first message, long enough for a window")});
         return db.path();
     },
     [](const fs::path& home) -> std::unique_ptr<connectors::Connector> {
         return std::make_unique<whatsapp::WhatsAppConnector>(testing_support::WhatsAppDb::path_in(home));
     },
     "INSERT INTO ZWAMESSAGE (ZCHATSESSION, ZMESSAGEDATE, ZMESSAGETYPE, ZTEXT) "
     "VALUES (1, 736247000.5, 0, 'a second message, long enough as well');"},
    {"Mail",
     [](const fs::path& home) {
         testing_support::MailDb db(home);
         const auto sender = db.add_address(std::string("dovrin@example.org"));
         db.add_email({.sender = sender, .subject = std::string("First"), .date_received = kNow - 600});
         return db.path();
     },
     [](const fs::path& home) -> std::unique_ptr<connectors::Connector> {
         return std::make_unique<mail::MailConnector>(testing_support::MailDb::folder(home), std::nullopt);
     },
     "INSERT INTO messages (sender, date_received) VALUES (1, 1714554000);"},
};

using reader_test::read_bytes;

// A set of file names, compared before and after a read to catch any -journal, -wal or -shm file
// the reader leaves behind.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// Opens a write transaction on `writer` that adds a message (as an app writing at that moment
// would) and ends it with `end` once `held` has passed.
std::future<void> hold_write_lock(SqliteFile& writer, const char* add_message, std::chrono::milliseconds held,
                                  std::string end) {
    // BEGIN EXCLUSIVE takes the write lock at once on the calling thread. Only the COMMIT or
    // ROLLBACK runs on the async task. writer is captured by reference, so the caller must call
    // get() on the future before writer is destroyed.
    writer.exec("BEGIN EXCLUSIVE;");
    writer.exec(add_message);
    return std::async(std::launch::async, [&writer, held, end = std::move(end)] {
        std::this_thread::sleep_for(held);
        writer.exec(end);
    });
}

// Member order matters: home must exist before home_env reads its path, and clock must exist
// before clock_override installs it. people is left empty.
class ReadOnlyTest : public ::testing::TestWithParam<Source> {
protected:
    TempDir home;
    testing_support::ScopedEnv home_env{"HOME", home.path().c_str()};
    testing_support::ScopedTz tz{"UTC"};
    clocks::FakeClock clock{kNow * 1000};
    clocks::ScopedOverride clock_override{clock};
    people::People people;
};

TEST_P(ReadOnlyTest, NothingIsWritten) {
    const fs::path file = GetParam().build(home.path());
    const std::string before = read_bytes(file);
    const auto listing = names_in(file.parent_path());
    auto connector = GetParam().make(home.path());
    ASSERT_TRUE(connector->check());
    // With the single message that build wrote, the cursor is 1.
    EXPECT_EQ(connector->cursor().value_or(-1), 1);
    auto groups = connector->collect(std::nullopt, people);
    ASSERT_TRUE(groups) << groups.error().display();
    EXPECT_EQ(groups->size(), 1u);
    EXPECT_EQ(read_bytes(file), before);
    EXPECT_EQ(names_in(file.parent_path()), listing);  // no journal or log left beside it
}

TEST_P(ReadOnlyTest, AShortWriteLockIsWaitedOut) {
    const fs::path file = GetParam().build(home.path());
    auto connector = GetParam().make(home.path());
    SqliteFile writer(file);
    // The lock is held for one second while collect waits on it.
    auto release = hold_write_lock(writer, GetParam().add_message, std::chrono::milliseconds(1000), "COMMIT");
    auto groups = connector->collect(std::nullopt, people);
    // The task is joined before any ASSERT can return early, so it never runs after writer is
    // gone.
    release.get();
    ASSERT_TRUE(groups) << groups.error().display();
    ASSERT_EQ(groups->size(), 1u);
    std::uint64_t messages = 0;
    for (const auto& w : (*groups)[0].windows) messages += w.count;
    // A count of two proves the read waited until after the commit instead of reading the older
    // state.
    EXPECT_EQ(messages, 2u);  // read after the writer committed
}

TEST_P(ReadOnlyTest, ALockHeldPastTheTimeOutFailsWithNoGroups) {
    const fs::path file = GetParam().build(home.path());
    auto connector = GetParam().make(home.path());
    SqliteFile writer(file);
    // Held until the read has given up, however long its five seconds take to pass.
    writer.exec("BEGIN EXCLUSIVE;");
    writer.exec(GetParam().add_message);
    auto groups = connector->collect(std::nullopt, people);
    // The lock is released only after collect has returned with its error.
    writer.exec("ROLLBACK");
    ASSERT_FALSE(groups);
    EXPECT_EQ(groups.error().display(), "database: database is locked");
}

// In WAL mode, BEGIN IMMEDIATE blocks other writers but not readers. The read therefore goes ahead
// and must see only the last committed state.
TEST_P(ReadOnlyTest, AWriteAheadLogIsReadAtItsLastCommit) {
    const fs::path file = GetParam().build(home.path());
    {
        // The mode is switched in its own scope, so that connection is closed before the reader
        // opens the file.
        SqliteFile wal(file);
        wal.exec("PRAGMA journal_mode = WAL;");
    }
    auto connector = GetParam().make(home.path());
    SqliteFile writer(file);
    writer.exec("BEGIN IMMEDIATE;");
    writer.exec(GetParam().add_message);

    EXPECT_EQ(connector->cursor().value_or(-1), 1);
    auto before = connector->collect(std::nullopt, people);
    ASSERT_TRUE(before) << before.error().display();
    ASSERT_EQ(before->size(), 1u);
    ASSERT_EQ((*before)[0].windows.size(), 1u);
    EXPECT_EQ((*before)[0].windows[0].count, 1u);

    writer.exec("COMMIT;");
    EXPECT_EQ(connector->cursor().value_or(-1), 2);
    // Even when reading from cursor 1, the group's windows count both messages, not only the new
    // one.
    auto after = connector->collect(1, people);
    ASSERT_TRUE(after) << after.error().display();
    ASSERT_EQ(after->size(), 1u);
    std::uint64_t messages = 0;
    for (const auto& w : (*after)[0].windows) messages += w.count;
    EXPECT_EQ(messages, 2u);
}

// Each instance is named after its reader, so a failure names the reader it came from.
INSTANTIATE_TEST_SUITE_P(Sources, ReadOnlyTest, ::testing::ValuesIn(kSources),
                         [](const ::testing::TestParamInfo<Source>& info) { return std::string(info.param.name); });

}  // namespace
