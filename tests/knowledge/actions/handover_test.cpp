// Handing a message over: the clipboard first, then the channel's application, with links built
// from the channel; and the end of a conversation from a real store.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "actions.hpp"
#include "db.hpp"
#include "db/store_fixture.hpp"
#include "fakes/fake_desktop.hpp"
#include "platform/desktop.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "unicode.hpp"

namespace {

namespace fs = std::filesystem;
using fakes::FakeDesktop;

// Returns the text an error carries when other_text() yields one, and its display form otherwise,
// so the tests can compare the exact sentence handed back.
std::string message(const error::Error& e) { return e.other_text() ? *e.other_text() : e.display(); }

// Letters, digits and -._~ pass through unchanged, and every other byte becomes %XX in upper-case
// hex. A multi-byte character gives one escape per byte, so the two bytes of é become %C3%A9. The
// percent sign itself becomes %25, and an empty input stays empty.
TEST(Enc, PercentEncodesAllButUnreserved) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"a b&c", "a%20b%26c"},
        {"é", "%C3%A9"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"?=+/#%\n", "%3F%3D%2B%2F%23%25%0A"},
        {"", ""},
    };
    for (const auto& c : cases) {
        // Labels any failure with the input, so a failing row of the table can be found.
        SCOPED_TRACE(c.in);
        EXPECT_EQ(actions::enc(c.in), c.want);
    }
}

// dump() is compared as exact text, so the key order kind, prefix, address, prefill, isGroup is
// part of what is checked. A missing address is written as null rather than left out.
TEST(Channel, JsonKeysInOrder) {
    actions::Channel ch{"whatsapp", "whatsapp://chat/7", std::nullopt, false, true};
    EXPECT_EQ(ch.to_json().dump(),
              R"({"kind":"whatsapp","prefix":"whatsapp://chat/7","address":null,"prefill":false,"isGroup":true})");
    ch.address = "4915112345";
    ch.prefill = true;
    EXPECT_EQ(ch.to_json().dump(),
              R"({"kind":"whatsapp","prefix":"whatsapp://chat/7","address":"4915112345","prefill":true,"isGroup":true})");
}

// Each row gives a channel and what should be opened. Mail and WhatsApp channels with prefill and
// an address get a link that carries the text, and the result is "prefilled". Messages channels
// with an address get a link without the text, and the result is "copied". Channels without an
// address open an application by name, also "copied". In addresses, '@' and '+' stay as they are,
// but '?', '=' and '&' are escaped, so an address cannot start or extend the link's query. A
// missing subject still yields an empty "subject=".
TEST(OpenMessage, CopiesThenOpensTheChannelsApplication) {
    struct Case {
        const char* name;
        actions::Channel channel;
        std::optional<std::string> subject;
        FakeDesktop::Kind opened;
        std::string target;  // the link, or the application
        const char* result;
    };
    // The text holds a space, '&', '?' and a two-byte character, so every link shows how each of
    // them is escaped.
    const std::string text = "See you at 6 & bring é?";
    const Case cases[] = {
        {"mail without a subject", {"mail", "mail://person/ana@example.org", "ana@example.org", true, false},
         std::nullopt, FakeDesktop::Kind::Open,
         "mailto:ana@example.org?subject=&body=See%20you%20at%206%20%26%20bring%20%C3%A9%3F", "prefilled"},
        {"mail with a subject", {"mail", "mail://person/a.b+c_d-e@ex.org", "a.b+c_d-e@ex.org", true, false},
         "Re: plans", FakeDesktop::Kind::Open,
         "mailto:a.b+c_d-e@ex.org?subject=Re%3A%20plans&body=See%20you%20at%206%20%26%20bring%20%C3%A9%3F", "prefilled"},
        {"mail address that would add a hidden copy",
         {"mail", "mail://person/x", "x@y.org?bcc=evil@z.org&body=", true, false}, std::nullopt,
         FakeDesktop::Kind::Open,
         "mailto:x@y.org%3Fbcc%3Devil@z.org%26body%3D?subject=&body=See%20you%20at%206%20%26%20bring%20%C3%A9%3F",
         "prefilled"},
        {"whatsapp one-to-one", {"whatsapp", "whatsapp://chat/3", "4915112345", true, false}, std::nullopt,
         FakeDesktop::Kind::Open, "whatsapp://send?phone=4915112345&text=See%20you%20at%206%20%26%20bring%20%C3%A9%3F",
         "prefilled"},
        {"whatsapp group", {"whatsapp", "whatsapp://chat/4", std::nullopt, false, true}, std::nullopt,
         FakeDesktop::Kind::OpenApp, "WhatsApp", "copied"},
        {"messages one-to-one", {"imessage", "imessage://chat/9", "+4412345", false, false}, std::nullopt,
         FakeDesktop::Kind::Open, "imessage://+4412345", "copied"},
        {"messages handle with a query", {"imessage", "imessage://chat/9", "a@b.org?x=1", false, false}, std::nullopt,
         FakeDesktop::Kind::Open, "imessage://a@b.org%3Fx%3D1", "copied"},
        {"messages group", {"imessage", "imessage://chat/10", std::nullopt, false, true}, std::nullopt,
         FakeDesktop::Kind::OpenApp, "Messages", "copied"},
        {"mail without an address", {"mail", "mail://other", std::nullopt, false, false}, std::nullopt,
         FakeDesktop::Kind::OpenApp, "WhatsApp", "copied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fake for each row, so the recorded calls belong to that row alone.
        FakeDesktop fake;
        // While `use` lives, desktop calls made by open_message are recorded by the fake.
        desktop::ScopedOverride use(fake);
        auto r = actions::open_message(c.channel, text, c.subject);
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ(*r, c.result);
        const auto calls = fake.calls();
        // Exactly two calls in this order: the copy of the unchanged text, then a single open of a
        // link or an application.
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].kind, FakeDesktop::Kind::Copy);
        EXPECT_EQ(calls[0].text, text);
        EXPECT_EQ(calls[1].kind, c.opened);
        if (c.opened == FakeDesktop::Kind::Open) {
            EXPECT_EQ(calls[1].target, c.target);
        } else {
            // An application is opened by name alone, with no file passed to it.
            EXPECT_EQ(calls[1].app, c.target);
            EXPECT_EQ(calls[1].file, std::nullopt);
        }
    }
}

// A failed copy returns that error unchanged and stops there. A failed open comes back as an error
// of kind Io.
TEST(OpenMessage, Failures) {
    const actions::Channel whatsapp{"whatsapp", "whatsapp://chat/3", "4915112345", true, false};
    {
        FakeDesktop fake;
        desktop::ScopedOverride use(fake);
        fake.fail_copy(error::Error::other("clipboard"));
        auto r = actions::open_message(whatsapp, "hi", std::nullopt);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(message(r.error()), "clipboard");
        EXPECT_EQ(fake.calls().size(), 1u);  // nothing opened without the text on the clipboard
    }
    {
        FakeDesktop fake;
        desktop::ScopedOverride use(fake);
        // ENOENT from the opener, as when the program is absent, must surface with kind Io.
        fake.fail_open(error::IoFailure::from_errno(ENOENT));
        auto r = actions::open_message(whatsapp, "hi", std::nullopt);
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().is(error::Kind::Io));
    }
}

// The Linux form with a recording clipboard tool: the text is copied, WhatsApp cannot be opened.
TEST(OpenMessage, OnThisSystemWhatsAppLeavesTheMessageOnTheClipboard) {
    testing_support::TempDir dir;
    const auto tool = dir / "xclip";
    std::ofstream(tool) << "#!/bin/sh\ncat > '" << (dir / "copied").string() << "'\n";
    ::chmod(tool.c_str(), 0755);
    // With no WAYLAND_DISPLAY and with DISPLAY set, the X clipboard tool given below is the one
    // used for copying.
    testing_support::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    testing_support::ScopedEnv display("DISPLAY", ":9");
    // The opener path names a file that does not exist, so every attempt to open fails after the
    // copy has succeeded.
    desktop::LinuxDesktop linux_desktop({.xdg_open = dir / "no-opener", .xclip = tool});
    desktop::ScopedOverride use(linux_desktop);
    // Both forms must end the same way: the link form because the opener is absent, the
    // application form because WhatsApp cannot be opened here.
    for (bool prefill : {true, false}) {
        SCOPED_TRACE(prefill);
        actions::Channel ch{"whatsapp", "whatsapp://chat/3", std::nullopt, prefill, false};
        if (prefill) ch.address = "4915112345";
        // Non-ASCII letters and an emoji check that the bytes reach the clipboard unchanged.
        auto r = actions::open_message(ch, "Bis später 🙂", std::nullopt);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(message(r.error()), "WhatsApp isn't available on this system. The message is on the clipboard.");
        // Read in binary mode, so the stored bytes are compared exactly.
        std::ifstream in(dir / "copied", std::ios::binary);
        std::ostringstream got;
        got << in.rdbuf();
        EXPECT_EQ(got.str(), "Bis später 🙂");
    }
}

// A draft whose mail link is longer than the system lets one argument be: the opener cannot
// start, and the sentence says so and where the text is, without the opener's path.
TEST(OpenMessage, ADraftTooLongForTheLinkIsOnTheClipboard) {
    testing_support::TempDir dir;
    const auto tool = dir / "xclip";
    std::ofstream(tool) << "#!/bin/sh\ncat > '" << (dir / "copied").string() << "'\n";
    ::chmod(tool.c_str(), 0755);
    testing_support::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    testing_support::ScopedEnv display("DISPLAY", ":9");
    // /bin/true accepts any argument, so a failure here can only come from the size of the link.
    desktop::LinuxDesktop linux_desktop({.xdg_open = "/bin/true", .xclip = tool});
    desktop::ScopedOverride use(linux_desktop);
    const actions::Channel mail{"mail", "mail://person/ana@example.org", "ana@example.org", true, false};

    // A short draft proves the setup works, so the later failure is caused by the length alone.
    auto short_one = actions::open_message(mail, "See you at 6", "Plans");
    ASSERT_TRUE(short_one.ok()) << short_one.error().display();
    EXPECT_EQ(*short_one, "prefilled");

    // Each repeat is 22 bytes and becomes 42 characters once encoded. The loop stops after 4546
    // repeats, at 100,012 bytes, which gives about 190,900 encoded characters.
    std::string text;
    // Over 128 KiB once encoded: the most one argument may hold.
    while (text.size() < 100'000) text += "Grüße, bis später. ";
    auto long_one = actions::open_message(mail, text, "Plans");
    ASSERT_FALSE(long_one.ok());
    EXPECT_EQ(message(long_one.error()), "The draft is too long to hand to Mail; it is on the clipboard.");
    std::ifstream in(dir / "copied", std::ios::binary);
    std::ostringstream got;
    got << in.rdbuf();
    // The whole draft is still on the clipboard, even though the link could not be handed over.
    EXPECT_EQ(got.str(), text);
}

// Opens a fresh store in a temporary directory for each test. add() writes one document per path,
// with one chunk per content string. Each chunk gets a unit vector seeded from mtime*10+i, so
// windows with different times do not share vectors.
class ConversationTail : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::open(dir / "store.db");
        // A fatal failure in SetUp keeps the test body from running, so the bodies can dereference
        // conn freely.
        ASSERT_TRUE(opened) << opened.error().display();
        conn.emplace(std::move(*opened));
    }
    void add(const std::string& path, std::int64_t mtime, const std::vector<std::string>& contents) {
        std::vector<db::Chunk> chunks;
        std::vector<std::vector<float>> vectors;
        for (std::size_t i = 0; i < contents.size(); ++i) {
            chunks.push_back({"", contents[i]});
            vectors.push_back(store_test::unit_vector(mtime * 10 + i));
        }
        // The hash field is "h" followed by the path, so each window gets its own hash.
        const db::DocumentRow row{path, "whatsapp", "Chat", "h" + path, mtime, 1};
        auto done = db::replace_document(*conn, row, chunks, vectors);
        ASSERT_TRUE(done) << done.error().display();
    }
    testing_support::TempDir dir;
    std::optional<db::Connection> conn;
};

// The windows under a conversation are ordered by mtime and not by when they were written: w3 is
// added before w2. Only the two newest are kept, and they are joined oldest first with a newline.
// An empty store gives "".
TEST_F(ConversationTail, TheTwoNewestWindowsOlderFirst) {
    auto empty = actions::conversation_tail(*conn, "whatsapp://chat/1");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, "");

    add("whatsapp://chat/1/w1", 100, {"first"});
    auto one = actions::conversation_tail(*conn, "whatsapp://chat/1");
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(*one, "first");

    add("whatsapp://chat/1/w3", 300, {"third"});
    add("whatsapp://chat/1/w2", 200, {"second"});
    // A conversation whose key only begins the same way is another conversation.
    add("whatsapp://chat/10/w1", 900, {"other chat"});
    auto two = actions::conversation_tail(*conn, "whatsapp://chat/1");
    ASSERT_TRUE(two.ok());
    EXPECT_EQ(*two, "second\nthird");
}

// The joined tail is 2500 a's, a newline and 2500 bytes of é, which is 5001 bytes. Keeping the
// last 3000 bytes starts at an 'a', so the result holds 499 a's, the newline and all of `newer`.
TEST_F(ConversationTail, KeepsTheLastBytesOnACharacterBoundary) {
    std::string older(2500, 'a');
    std::string newer;
    while (newer.size() < 2499) newer += "é";  // two bytes each: 2500 bytes
    add("imessage://chat/5/w1", 100, {older});
    add("imessage://chat/5/w2", 200, {newer});
    auto tail = actions::conversation_tail(*conn, "imessage://chat/5");
    ASSERT_TRUE(tail.ok());
    EXPECT_LE(tail->size(), 3000u);
    EXPECT_GE(tail->size(), 2999u);
    EXPECT_TRUE(unicode::is_valid_utf8(*tail));
    EXPECT_TRUE(tail->ends_with(newer));
    EXPECT_TRUE(std::string_view(*tail).substr(0, 10) == std::string(10, 'a'));

    // Cut inside a two-byte character: move forward to the next boundary.
    std::string odd;
    while (odd.size() < 4000) odd += "é";
    // The window is 4002 bytes. The last 3000 start at offset 1002, which is the second byte of an
    // é, so the cut moves forward one byte and leaves 2999.
    add("imessage://chat/6/w1", 100, {"x" + odd + "z"});
    auto cut = actions::conversation_tail(*conn, "imessage://chat/6");
    ASSERT_TRUE(cut.ok());
    EXPECT_TRUE(unicode::is_valid_utf8(*cut));
    EXPECT_EQ(cut->size(), 2999u);
}

}  // namespace
