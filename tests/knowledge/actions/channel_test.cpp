// Finding a person's channel on a real store, with the WhatsApp and Messages files built by the
// fixture builders under the test's home folder, then handing a message over through it.
#include <gtest/gtest.h>

#include "actions.hpp"
#include "fakes/fake_desktop.hpp"
#include "graph/graph_fixture.hpp"
#include "platform/desktop.hpp"
#include "support/app_dbs.hpp"
#include "support/env.hpp"

namespace {

using fakes::FakeDesktop;
using testing_support::MessagesDb;
using testing_support::WhatsAppDb;

class ChannelFor : public graph_test::Store {
protected:
    // A lookup error fails the test and then reads as no channel, so callers see an unknown person
    // only as nullopt.
    std::optional<actions::Channel> channel(const std::string& key) {
        auto ch = actions::channel_for(*conn, key);
        EXPECT_TRUE(ch.ok()) << ch.error().display();
        return ch.ok() ? *ch : std::nullopt;
    }
    // Hands "Hi & bye" over through the person's channel; the recorded calls.
    std::vector<FakeDesktop::Call> hand_over(const actions::Channel& ch, const std::string& want_result) {
        // A fresh fake for each hand-over, so the returned calls are only this one's.
        FakeDesktop fake;
        desktop::ScopedOverride use(fake);
        auto r = actions::open_message(ch, "Hi & bye", std::nullopt);
        EXPECT_TRUE(r.ok()) << r.error().display();
        if (r.ok()) {
            EXPECT_EQ(*r, want_result);
        }
        auto calls = fake.calls();
        // Every hand-over makes exactly two desktop calls: the text is copied first, then
        // something is opened.
        EXPECT_EQ(calls.size(), 2u);
        if (!calls.empty()) {
            EXPECT_EQ(calls[0].kind, FakeDesktop::Kind::Copy);
            EXPECT_EQ(calls[0].text, "Hi & bye");
        }
        return calls;
    }
    // Clears VANTEL_WHATSAPP_DB for each test, so the WhatsApp file under the home folder is used
    // until a test sets the variable.
    testing_support::ScopedEnv wa_env{"VANTEL_WHATSAPP_DB", nullptr};
};

TEST_F(ChannelFor, WhatsAppOneToOneIsPrefilledAndAGroupIsNot) {
    WhatsAppDb wa(dir.path());
    const auto ana = wa.add_chat("Ana Li", "4915112345@s.whatsapp.net");
    const auto family = wa.add_chat("Family", "120363001@g.us", std::int64_t{1});
    wa.close();
    doc("whatsapp://chat/" + std::to_string(ana) + "/w1", "whatsapp", "Chat with Ana Li \u00b7 May", 100);
    doc("whatsapp://chat/" + std::to_string(family) + "/w1", "whatsapp", "Family group with Ana \u00b7 May", 100);
    rebuild();

    // The lowercase key finds the chat whose window title carries the capitalised name.
    auto one = channel("ana li");
    ASSERT_TRUE(one);
    // The address is the number before @s.whatsapp.net, and the prefix is the chat path without
    // its window part.
    EXPECT_EQ(one->to_json().dump(), R"({"kind":"whatsapp","prefix":"whatsapp://chat/)" + std::to_string(ana) +
                                         R"(","address":"4915112345","prefill":true,"isGroup":false})");
    auto calls = hand_over(*one, "prefilled");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].kind, FakeDesktop::Kind::Open);
    // A one-to-one chat opens a send link with the phone and the percent-encoded text: space as
    // %20 and & as %26.
    EXPECT_EQ(calls[1].target, "whatsapp://send?phone=4915112345&text=Hi%20%26%20bye");

    // The group: form of the key finds the group window; a group has no address, so the text is
    // only copied and the app opened.
    auto group = channel("group:ana");
    ASSERT_TRUE(group);
    EXPECT_EQ(group->kind, "whatsapp");
    EXPECT_TRUE(group->is_group);
    EXPECT_EQ(group->address, std::nullopt);
    EXPECT_FALSE(group->prefill);
    calls = hand_over(*group, "copied");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].kind, FakeDesktop::Kind::OpenApp);
    EXPECT_EQ(calls[1].app, "WhatsApp");
}

TEST_F(ChannelFor, WhatsAppFileFromTheEnvironmentOrNone) {
    // The database lies outside the home folder, so only the environment variable can point at it.
    WhatsAppDb wa(WhatsAppDb::File{dir / "elsewhere" / "wa.sqlite"});
    const auto bo = wa.add_chat("Bo", "4411@s.whatsapp.net");
    const auto odd = wa.add_chat("Cy", "44x1@s.whatsapp.net");
    const auto other_domain = wa.add_chat("Di", "4412@lid");
    wa.close();
    doc("whatsapp://chat/" + std::to_string(bo) + "/w1", "whatsapp", "Chat with Bo \u00b7 May", 100);
    doc("whatsapp://chat/" + std::to_string(odd) + "/w1", "whatsapp", "Chat with Cy \u00b7 May", 100);
    doc("whatsapp://chat/" + std::to_string(other_domain) + "/w1", "whatsapp", "Chat with Di \u00b7 May", 100);
    doc("whatsapp://chat/999/w1", "whatsapp", "Chat with Ed \u00b7 May", 100);
    doc("whatsapp://chat/notanumber/w1", "whatsapp", "Chat with Fay \u00b7 May", 100);
    rebuild();

    wa_env.set((dir / "elsewhere" / "wa.sqlite").c_str());
    EXPECT_EQ(channel("bo")->address, "4411");
    EXPECT_TRUE(channel("bo")->prefill);
    // Only an all-digit number at s.whatsapp.net gives an address: a letter in it, another domain,
    // an unknown chat id or a non-numeric id each still yield a channel, with no address and no
    // prefill.
    for (const char* key : {"cy", "di", "ed", "fay"}) {
        SCOPED_TRACE(key);
        auto ch = channel(key);
        ASSERT_TRUE(ch);
        EXPECT_EQ(ch->address, std::nullopt);
        EXPECT_FALSE(ch->prefill);
    }
    // No database where the variable points: still a channel, without an address.
    wa_env.set((dir / "missing.sqlite").c_str());
    auto without = channel("bo");
    ASSERT_TRUE(without);
    EXPECT_EQ(without->address, std::nullopt);
    EXPECT_FALSE(without->prefill);
}

TEST_F(ChannelFor, ConversationAddressTellsSameNamedConversationsApart) {
    WhatsAppDb wa(dir.path());
    const auto ana = wa.add_chat("Ana Li", "4915112345@s.whatsapp.net");
    const auto family = wa.add_chat("Family", "120363001@g.us", std::int64_t{1});
    wa.close();
    MessagesDb chat_db(dir.path());
    const auto h1 = chat_db.add_handle(std::string("+4412345"));
    const auto h2 = chat_db.add_handle(std::string("+4467890"));
    const auto single = chat_db.add_chat(std::string("+4412345"));
    chat_db.add_member(single, h1);
    const auto pair = chat_db.add_chat(std::string("chat9"), std::string("Two"), MessagesDb::kGroupStyle);
    chat_db.add_member(pair, h1);
    chat_db.add_member(pair, h2);
    chat_db.close();
    struct Case {
        std::string prefix;
        std::optional<std::string> address;
    };
    // Mail prefixes carry the address themselves; an empty mail address, unknown or non-numeric
    // chat ids, group chats and other sources give none.
    const std::vector<Case> cases = {
        {"whatsapp://chat/" + std::to_string(ana), "4915112345"},
        {"whatsapp://chat/" + std::to_string(family), std::nullopt},
        {"imessage://chat/" + std::to_string(single), "+4412345"},
        {"imessage://chat/" + std::to_string(pair), std::nullopt},
        {"mail://person/ana@example.org", "ana@example.org"},
        {"mail://person/", std::nullopt},
        {"whatsapp://chat/999", std::nullopt},
        {"whatsapp://chat/notanumber", std::nullopt},
        {"calendar://Home", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        EXPECT_EQ(actions::conversation_address(c.prefix), c.address);
    }
}

TEST_F(ChannelFor, MessagesChatsAndTheirHandles) {
    MessagesDb chat_db(dir.path());
    const auto h1 = chat_db.add_handle(std::string("+4412345"));
    const auto h2 = chat_db.add_handle(std::string("gil@example.org"));
    // A handle with a query part shows how the address is encoded once it is opened.
    const auto h3 = chat_db.add_handle(std::string("hal@example.org?cc=evil@example.org"));
    const auto single = chat_db.add_chat(std::string("+4412345"));
    chat_db.add_member(single, h1);
    const auto pair = chat_db.add_chat(std::string("chat123"), std::string("Gil and Ana"), MessagesDb::kGroupStyle);
    chat_db.add_member(pair, h1);
    chat_db.add_member(pair, h2);
    const auto hostile = chat_db.add_chat(std::string("hal"));
    chat_db.add_member(hostile, h3);
    chat_db.close();
    doc("imessage://chat/" + std::to_string(single) + "/w1", "imessage", "Chat with Ana Li \u00b7 May", 100);
    doc("imessage://chat/" + std::to_string(pair) + "/w1", "imessage", "Chat with Gil \u00b7 May", 100);
    doc("imessage://chat/" + std::to_string(hostile) + "/w1", "imessage", "Chat with Hal \u00b7 May", 100);
    rebuild();

    auto ana = channel("ana li");
    ASSERT_TRUE(ana);
    EXPECT_EQ(ana->kind, "imessage");
    // A single Messages chat has its handle as address but is never prefilled: the text is copied
    // and the chat opened by handle.
    EXPECT_EQ(ana->address, "+4412345");
    EXPECT_FALSE(ana->prefill);
    auto calls = hand_over(*ana, "copied");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].target, "imessage://+4412345");

    // A chat with two members has no address, so only the Messages app is opened.
    auto gil = channel("gil");
    ASSERT_TRUE(gil);
    EXPECT_EQ(gil->address, std::nullopt);
    calls = hand_over(*gil, "copied");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].kind, FakeDesktop::Kind::OpenApp);
    EXPECT_EQ(calls[1].app, "Messages");

    auto hal = channel("hal");
    ASSERT_TRUE(hal);
    calls = hand_over(*hal, "copied");
    ASSERT_EQ(calls.size(), 2u);
    // The ? and = in the handle are percent-encoded while @ stays, so the cc text remains part of
    // the address.
    EXPECT_EQ(calls[1].target, "imessage://hal@example.org%3Fcc%3Devil@example.org");

    // Without chat.db the chat has no address.
    std::filesystem::remove(MessagesDb::path_in(dir.path()));
    auto gone = channel("ana li");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->address, std::nullopt);
}

TEST_F(ChannelFor, MailAndTheNewestConversationWins) {
    doc("mail://person/ana@example.org/w1", "mail", "Mail with Ana Li \u00b7 May", 300);
    doc("whatsapp://chat/1/w1", "whatsapp", "Chat with Ana Li \u00b7 May", 200);
    // The notes window is newer than the mail window, yet the channel still comes from mail: only
    // conversation windows count.
    doc("notes/ana.md", "notes", "Ana Li", 900);
    doc("calendar://week/2025-10/w1", "calendar", "Meeting with Bo \u00b7 May", 900);
    doc("mail://person/x@y.org?bcc=z@evil.org/w1", "mail", "Mail with Cy \u00b7 May", 100);
    rebuild();

    auto ana = channel("ana li");
    ASSERT_TRUE(ana);
    EXPECT_EQ(ana->to_json().dump(),
              R"({"kind":"mail","prefix":"mail://person/ana@example.org","address":"ana@example.org","prefill":true,"isGroup":false})");
    auto calls = hand_over(*ana, "prefilled");
    ASSERT_EQ(calls.size(), 2u);
    // The mailto link has an empty subject and the percent-encoded text as body.
    EXPECT_EQ(calls[1].target, "mailto:ana@example.org?subject=&body=Hi%20%26%20bye");

    // A newer WhatsApp window makes WhatsApp the channel.
    doc("whatsapp://chat/1/w2", "whatsapp", "Chat with Ana Li \u00b7 June", 400);
    EXPECT_EQ(channel("ana li")->kind, "whatsapp");

    // Bo appears only in a calendar window and nobody nowhere, so neither has a channel.
    EXPECT_EQ(channel("bo"), std::nullopt);
    EXPECT_EQ(channel("nobody"), std::nullopt);

    auto cy = channel("cy");
    ASSERT_TRUE(cy);
    calls = hand_over(*cy, "prefilled");
    ASSERT_EQ(calls.size(), 2u);
    // The ? and = inside the mail address are encoded, so the bcc text cannot start the mailto
    // query.
    EXPECT_EQ(calls[1].target, "mailto:x@y.org%3Fbcc%3Dz@evil.org?subject=&body=Hi%20%26%20bye");
}

}  // namespace
