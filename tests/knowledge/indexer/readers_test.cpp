// The Messages, WhatsApp and Mail readers on the real indexer thread: fixture databases under a
// test home folder, the fake embedding server on loopback and a real store file.
#include <chrono>
#include <filesystem>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clocks.hpp"
#include "connectors/imessage.hpp"
#include "connectors/mail.hpp"
#include "connectors/whatsapp.hpp"
#include "db/store_fixture.hpp"
#include "fakes/fake_llama.hpp"
#include "indexer.hpp"
#include "indexer/reader_sources.hpp"
#include "llm.hpp"
#include "support/app_dbs.hpp"
#include "support/env.hpp"
#include "support/tz.hpp"
#include "support/waits.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::kHang;
using indexer::Job;
using testing_support::kNull;

constexpr std::int64_t kMay1At0912 = 1714554720;  // 2024-05-01 09:12:00 UTC
const std::string kDot = " \xC2\xB7 ";
const std::string kDash = "\xE2\x80\x93";

// Every date put into the fixture databases passes through this, so one UTC constant drives both
// the stored rows and the expected 09:12 labels.
std::int64_t apple(std::int64_t unix_s) { return testing_support::apple_seconds(unix_s); }

// SetUp only writes the fixture databases. The indexer is built later by start(), so a test can
// delete a database first, as AMissingDatabaseShowsItsSentence does.
class Readers : public ::testing::Test {
protected:
    void SetUp() override {
        home_dir = dir / "home";
        fs::create_directories(home_dir);
        // HOME must point at the test folder before the fixture databases are written. The
        // Messages and Mail connectors built in start() use their default locations, and the
        // expected documents show those land on the files written here.
        home.set(home_dir.c_str());
        {
            // The contact is what turns the handle and the mail address into "Dovrin Aske". The
            // handle "+447700900123" matches the phone stored as "+44 7700 900123", as the
            // expected chat title shows.
            testing_support::AddressBookDb contacts(testing_support::AddressBookDb::main_path(home_dir));
            const auto dovrin = contacts.add_person(std::string("Dovrin"), std::string("Aske"));
            contacts.add_phone(dovrin, std::string("+44 7700 900123"));
            contacts.add_email(dovrin, std::string("dovrin@example.org"));
        }
        {
            testing_support::MessagesDb db(home_dir);
            const auto dovrin = db.add_handle(std::string("+447700900123"));
            const auto chat = db.add_chat(std::string("+447700900123"));
            db.add_member(chat, dovrin);
            db.add_message(chat, {.text = std::string("Can you send the contract by Friday?"), .handle_id = dovrin,
                                  .date = apple(kMay1At0912)});
            db.add_message(chat, {.text = std::string("Yes, I will send it Thursday."), .date = apple(kMay1At0912 + 60),
                                  .is_from_me = std::int64_t{1}});
            const auto other = db.add_chat(std::string("tamsin@example.org"));
            db.add_message(other, {.text = std::string("The keys are under the blue pot."),
                                   .date = apple(kMay1At0912 + 600)});
        }
        {
            testing_support::WhatsAppDb db(home_dir);
            const auto chat = db.add_chat(std::string("Brannoc"), std::string("4915@s.whatsapp.net"));
            db.add_message(chat, {.date = static_cast<double>(apple(kMay1At0912)),
                                  .text = std::string("Dinner at eight on Saturday works for me.")});
        }
        {
            testing_support::MailDb db(home_dir);
            const auto inbox = db.add_mailbox(std::string("imap://me@example.net/INBOX"));
            const auto me = db.add_address(std::string("me@example.net"));
            const auto dovrin = db.add_address(std::string("dovrin@example.org"), std::string("Dov"));
            // The mail time comes from the same clock the code uses, so the test does not rely on
            // a fixed date. The expected title formats this same value rather than a literal.
            mail_time = clocks::get().now_s() - 3600;
            mail_id = db.add_email({.sender = dovrin, .subject = std::string("Contract"),
                                    .summary = std::string("Draft attached, please sign."), .date_received = mail_time,
                                    .mailbox = inbox, .recipients = {me}});
        }
    }

    void TearDown() override {
        if (handle) {
            EXPECT_TRUE(handle->shutdown(kHang));
        }
    }

    // Each call makes a fresh fake server, so request counts start at zero. No status callback is
    // passed; tests read state through handle->status() instead.
    void start() {
        fake.emplace();
        auto llm = std::make_shared<llm::LlmClient>(fake->url(), fake->url());
        indexer::IndexerConfig config;
        config.connectors.push_back(std::make_unique<whatsapp::WhatsAppConnector>(whatsapp_path()));
        config.connectors.push_back(std::make_unique<imessage::MessagesConnector>(*imessage::default_db_path()));
        config.connectors.push_back(std::make_unique<mail::MailConnector>(*mail::default_folder(), std::nullopt));
        reader_sources::use_quick_timings(config);
        auto spawned = indexer::spawn(dir / "store.db", llm, nullptr, std::move(config));
        ASSERT_TRUE(spawned) << spawned.error().display();
        handle.emplace(std::move(*spawned));
    }

    fs::path whatsapp_path() const { return testing_support::WhatsAppDb::path_in(home_dir); }

    void run(Job job) { reader_sources::run(*handle, std::move(job)); }

    using Stored = reader_sources::Stored;
    std::vector<Stored> stored(const std::string& source) { return reader_sources::stored(dir / "store.db", source); }
    // This counts embedding inputs, not requests, because one request can carry several windows.
    std::size_t embedded() const {
        std::size_t n = 0;
        for (const auto& r : fake->requests()) {
            if (r.path == "/v1/embeddings") n += nlohmann::json::parse(r.body)["input"].size();
        }
        return n;
    }
    std::optional<std::string> error_of(const std::string& id) { return reader_sources::error_of(*handle, id); }

    store_test::TempDir dir;
    fs::path home_dir;
    testing_support::ScopedEnv home{"HOME"};
    testing_support::ScopedEnv whatsapp_env{"VANTEL_WHATSAPP_DB", nullptr};
    // Timestamps are formatted in local time, so pinning UTC keeps kMay1At0912 showing as 09:12.
    testing_support::ScopedTz tz{"UTC"};
    std::int64_t mail_time = 0;
    std::int64_t mail_id = 0;
    std::optional<fakes::FakeLlama> fake;
    std::optional<indexer::IndexerHandle> handle;
};

TEST_F(Readers, SourcesStoreTheirWindowsAndSyncOnlyWhatChanged) {
    start();
    run(Job::SetSourceEnabled{"imessage", true});
    run(Job::SetSourceEnabled{"whatsapp", true});
    run(Job::SetSourceEnabled{"mail", true});
    EXPECT_EQ(error_of("imessage"), std::nullopt);
    EXPECT_EQ(error_of("whatsapp"), std::nullopt);
    EXPECT_EQ(error_of("mail"), std::nullopt);

    EXPECT_EQ(stored("imessage"),
              (std::vector<Stored>{
                  {"imessage://chat/1/1", "Messages chat with Dovrin Aske" + kDot + "2024-05-01 09:12" + kDash + "09:13",
                   "[09:12] Dovrin Aske: Can you send the contract by Friday?\n[09:13] Me: Yes, I will send it Thursday."},
                  {"imessage://chat/2/3", "Messages chat with tamsin@example.org" + kDot + "2024-05-01 09:22" + kDash + "09:22",
                   "[09:22] tamsin@example.org: The keys are under the blue pot."},
              }));
    EXPECT_EQ(stored("whatsapp"),
              (std::vector<Stored>{{"whatsapp://chat/1/1",
                                    "WhatsApp chat with Brannoc" + kDot + "2024-05-01 09:12" + kDash + "09:12",
                                    "[09:12] Brannoc: Dinner at eight on Saturday works for me."}}));
    const auto mails = stored("mail");
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].path, "mail://person/dovrin@example.org/" + std::to_string(mail_id));
    EXPECT_EQ(mails[0].title, "Email with Dovrin Aske" + kDot + connectors::fmt_time(mail_time, "%Y-%m-%d %H:%M") +
                                  kDot + "Contract");
    EXPECT_EQ(mails[0].content, "From: Dovrin Aske\nTo: Me\nSubject: Contract\n\nDraft attached, please sign.");
    // Four inputs: two Messages windows, one WhatsApp window and one mail.
    EXPECT_EQ(embedded(), 4u);

    // A new message two hours later in the first chat: one new window of that chat is embedded.
    {
        testing_support::SqliteFile raw(testing_support::MessagesDb::path_in(home_dir));
        // Three message rows already exist, so this row gets id 4, which the join on the next line
        // assumes. It is 7200 s after 09:12, so it shows as [11:12] and falls outside the earlier
        // window.
        raw.run("INSERT INTO message (text, date, is_from_me) VALUES (?1, ?2, 1)",
                {std::string("Sent the contract just now, as promised."), apple(kMay1At0912 + 7200)});
        raw.run("INSERT INTO chat_message_join (chat_id, message_id) VALUES (1, 4)", {});
    }
    // Only the changed source is synced. The count rises by exactly one, so the unchanged windows
    // and the other sources are not embedded again.
    run(Job::SourceChanged{"imessage"});
    EXPECT_EQ(embedded(), 5u);
    const auto messages = stored("imessage");
    ASSERT_EQ(messages.size(), 3u);
    // Paths sort as chat/1/1, chat/1/4, chat/2/3, so the new window of chat 1 is the middle entry.
    EXPECT_EQ(messages[1].path, "imessage://chat/1/4");
    EXPECT_EQ(messages[1].content, "[11:12] Me: Sent the contract just now, as promised.");
    store_test::expect_intact(dir / "store.db");
}

TEST_F(Readers, AMissingDatabaseShowsItsSentence) {
    // Both stores are removed before start() builds the connectors. Each source then reports its
    // own sentence in the status, and the store holds no documents for it.
    fs::remove(whatsapp_path());
    fs::remove_all(home_dir / "Library/Mail");
    start();
    run(Job::SetSourceEnabled{"whatsapp", true});
    run(Job::SetSourceEnabled{"mail", true});
    EXPECT_EQ(error_of("whatsapp"), "WhatsApp database not found at " + whatsapp_path().string() +
                                        " (is WhatsApp installed and signed in?)");
    EXPECT_EQ(error_of("mail"), "Mail isn't set up on this computer.");
    EXPECT_TRUE(stored("whatsapp").empty());
    EXPECT_TRUE(stored("mail").empty());
}

}  // namespace
