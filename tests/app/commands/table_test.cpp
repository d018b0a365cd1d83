// The command table through the driver, as the window calls it: unknown names, strict argument
// reading (missing keys, every kind of bad number, duplicate keys, payloads that are not
// objects or not UTF-8), defaults, the reply forms, and every invocation answered once.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "commands.hpp"
#include "fakes/fake_desktop.hpp"
#include "platform/desktop.hpp"
#include "support/command_driver.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace {

using testing_support::CommandDriver;
using testing_support::CommandReply;

// Each test gets a fresh temporary home with HOME pointed at it, and a driver that sends calls the
// way the window does. Members are built in declaration order, so HOME is already changed when the
// driver is constructed, and anything the driver reads from HOME at that point sees the temporary
// directory.
class Table : public ::testing::Test {
protected:
    testing_support::TempDir home_;
    // The path is read from home_, so this member must be declared after it. Members are destroyed
    // in reverse order, so this one ends before the directory goes away.
    testing_support::ScopedEnv home_env_{"HOME", home_.path().string()};
    CommandDriver driver_;

    // Makes one call and checks both the ok flag and the exact reply text. An ASSERT inside a void
    // helper returns only from the helper, so after a timeout the calling test still goes on to
    // its next call.
    void expect_reply(const char* name, const std::string& payload, bool ok, const std::string& text) {
        // Names the command and payload on any failure, since the callers run this helper in
        // loops.
        SCOPED_TRACE(std::string(name) + " " + payload);
        const CommandReply r = driver_.call(name, payload);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.ok, ok);
        EXPECT_EQ(r.text, text);
    }
};

// Builds the expected reply for an argument failure as a JSON string, quotes included. For
// example, arg_error("k", "search", "x") gives "invalid args `k` for command `search`: x" wrapped
// in double quotes.
std::string arg_error(const std::string& key, const std::string& command, const std::string& why) {
    return nlohmann::json("invalid args `" + key + "` for command `" + command + "`: " + why).dump();
}

// The set holds each name once, so any duplicate would leave it smaller than the list.
TEST_F(Table, HoldsSeventyDistinctCommandsOfThreeTo26Characters) {
    const auto names = commands::command_names();
    EXPECT_EQ(names.size(), 70u);
    const std::set<std::string_view> distinct(names.begin(), names.end());
    EXPECT_EQ(distinct.size(), names.size());
    for (auto n : names) {
        EXPECT_GE(n.size(), 3u) << n;
        EXPECT_LE(n.size(), 26u) << n;
    }
}

TEST_F(Table, UnknownNamesAreAnsweredWithTheNameAsSent) {
    // The names differ from real ones only by case, a trailing space or a trailing underscore; one
    // is empty, and one is two bytes that are not UTF-8.
    for (const char* name : {"Ask", "ask ", "Search", "", "open_login_items_settings_", "\xff\xfe"}) {
        SCOPED_TRACE(name);
        const CommandReply r = driver_.call(name, "{}");
        ASSERT_FALSE(r.timed_out);
        EXPECT_FALSE(r.ok);
        // A name that is not UTF-8 is expected back with each of its two bytes replaced by the
        // same three-byte sequence. Every other name comes back exactly as sent, inside a JSON
        // string.
        EXPECT_EQ(r.text, nlohmann::json(std::string("Command ") + (name[0] == '\xff' ? "\xef\xbf\xbd\xef\xbf\xbd" : name) +
                                         " not found").dump());
    }
}

TEST_F(Table, ArgumentsAreReadStrictly) {
    // Each case gives the command, the raw payload, the key the error should blame, and the reason
    // text. An empty reason means only the reason's prefix is checked.
    struct Case {
        const char* name;
        const char* command;
        std::string payload;
        std::string key;
        std::string why;
    };
    // Keys are read in their declared order, and reading stops at the first failure. So "first
    // failure wins" blames the missing id and never reaches the wrongly typed enabled. A number
    // past 64 bits is read as floating point and reported in that form. A payload that is not an
    // object is blamed on the command's first key, query.
    const std::vector<Case> cases = {
        {"missing query", "search", "{}", "query", "command search missing required key query"},
        {"null for a required text", "search", R"({"query":null})", "query", "invalid type: null, expected a string"},
        {"number for a text", "search", R"({"query":5})", "query", "invalid type: integer `5`, expected a string"},
        {"negative count", "search", R"({"query":"x","k":-1})", "k", "invalid value: integer `-1`, expected u64"},
        {"fractional count", "search", R"({"query":"x","k":1.5})", "k", "invalid type: floating point `1.5`, expected u64"},
        {"whole number written with a point", "search", R"({"query":"x","k":2.0})", "k",
         "invalid type: floating point `2.0`, expected u64"},
        {"textual count", "search", R"({"query":"x","k":"5"})", "k", "invalid type: string \"5\", expected u64"},
        {"count beyond 64 bits", "search", R"({"query":"x","k":18446744073709551616})", "k",
         "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {"negative limit", "shared_log", R"({"limit":-3})", "limit", "invalid value: integer `-3`, expected u64"},
        {"negative request number", "confirm_share", R"({"request":-1,"decision":"share"})", "request",
         "invalid value: integer `-1`, expected u64"},
        {"integer beyond i64", "topic_detail", R"({"id":9223372036854775808})", "id",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"fractional integer", "calendar_range", R"({"from":1.5,"to":2})", "from",
         "invalid type: floating point `1.5`, expected i64"},
        {"boolean as text", "set_source_enabled", R"({"id":"notes","enabled":"true"})", "enabled",
         "invalid type: string \"true\", expected a boolean"},
        {"missing second argument", "set_source_enabled", R"({"id":"notes"})", "enabled",
         "command set_source_enabled missing required key enabled"},
        {"first failure wins", "set_source_enabled", R"({"enabled":1})", "id",
         "command set_source_enabled missing required key id"},
        {"argument given twice", "search", R"({"query":"a","query":"b"})", "query", "duplicate field `query`"},
        {"duplicate inside an argument", "search", R"({"query":"a","scope":{"source":"notes","source":"mail"}})",
         "scope", "duplicate field `source`"},
        {"duplicate deep inside an argument", "set_sharing_rules",
         R"({"rules":{"privateChats":[{"a":1,"a":2}]}})", "rules", "duplicate field `a`"},
        {"payload not an object", "search", R"(["query"])", "query",
         "invalid type: sequence, expected a map of arguments"},
        {"payload a string", "search", R"("query")", "query",
         "invalid type: string \"query\", expected a map of arguments"},
        {"payload not JSON", "search", "{query:", "query", ""},
        {"payload nested too deep", "search",
         R"({"query":"q","extra":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}", "query",
         "the arguments are not JSON: they nest deeper than 128 levels"},
        {"payload not UTF-8", "search", "{\"query\":\"\xc3\x28\"}", "query", "the arguments are not valid UTF-8"},
        {"list where text expected", "profile_set", R"({"name":"A","emails":["a",1]})", "emails",
         "invalid type: integer `1`, expected a string"},
        {"object argument", "prefs_set", R"({"prefs":[]})", "prefs", "invalid type: sequence, expected a map"},
        {"channel that names none", "ask", R"({"question":"q","onEvent":99})", "onEvent",
         "invalid type: integer `99`, expected a channel"},
        {"unknown engine choice", "set_ai_settings", R"({"settings":{"choice":"fast"}})", "settings",
         "invalid value: map, expected struct Settings with a choice of \"apple\", \"privateCloud\", \"local\", "
         "\"cloud\" or null and boolean autoPrivateCloud and privateCloudConsent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandReply r = driver_.call(c.command, c.payload);
        ASSERT_FALSE(r.timed_out);
        EXPECT_FALSE(r.ok);
        // The parser's own wording for malformed JSON is not pinned. rfind with position 0 is a
        // starts-with test, and the leading quote is there because the reply is a JSON string.
        if (c.why.empty()) {
            const std::string prefix = "invalid args `" + c.key + "` for command `" + c.command + "`: the arguments are not JSON: ";
            EXPECT_EQ(r.text.rfind("\"" + prefix, 0), 0u) << r.text;
        } else {
            EXPECT_EQ(r.text, arg_error(c.key, c.command, c.why));
        }
    }
    // Across every failing case above, no invocation was answered more than once.
    EXPECT_EQ(driver_.extra_replies(), 0);
}

// Duplicates are rejected only inside declared arguments: "extra" is both repeated and holds a
// repeated key, yet the call succeeds.
TEST_F(Table, DuplicatesInUndeclaredMembersAndExtraKeysAreIgnored) {
    // An undeclared member may hold anything; a blank query answers [] without any server.
    expect_reply("search", R"({"query":"  ","extra":{"a":1,"a":2},"extra":3})", true, "[]");
}

TEST_F(Table, CommandsWithoutArgumentsIgnoreTheirPayload) {
    // The payloads are empty, not JSON, an array, a byte that is not UTF-8, and an object with a
    // repeated key. None of them is parsed by a command that takes no arguments.
    for (const char* payload : {"", "garbage", "[1,2]", "\xff", R"({"a":1,"a":1})"}) {
        expect_reply("list_chats", payload, true, "[]");
        expect_reply("cancel_ask", payload, true, "null");
    }
}

TEST_F(Table, NullAndAbsentOptionalArgumentsTakeTheirDefaults) {
    // On a fresh home, the shared log is empty.
    expect_reply("shared_log", "{}", true, "[]");
    expect_reply("shared_log", R"({"limit":null})", true, "[]");
    expect_reply("search", R"({"query":"","k":null,"scope":null})", true, "[]");
    // The arguments read, the question goes as far as the embedding server, which is not there.
    const CommandReply asked =
        driver_.call("ask", R"({"question":"q","k":null,"think":null,"history":null,"scope":null,"engine":null,)"
                            R"("conversation":null,"onEvent":)" + std::to_string(driver_.open_channel()) + "}");
    // A reply starting with "network: " shows that every null optional was accepted. The failure
    // came later, from the missing server, and not from argument reading.
    EXPECT_FALSE(asked.ok);
    EXPECT_EQ(asked.text.rfind(R"("network: )", 0), 0u) << asked.text;
}

// A question asked while the embedding server is gone (on a port the interface's hint cannot
// recognise by number) says the embedding model is what is down, not the chat model.
TEST_F(Table, AQuestionWhileTheEmbeddingServerIsDownNamesIt) {
    const CommandReply asked =
        driver_.call("ask", R"({"question":"where is the key?","onEvent":)" + std::to_string(driver_.open_channel()) + "}");
    EXPECT_FALSE(asked.ok);
    EXPECT_EQ(asked.text.rfind(R"("network: )", 0), 0u) << asked.text;
    // The message must name the loopback address and the word "embedding", so the user can tell
    // which server is down.
    EXPECT_NE(asked.text.find("127.0.0.1"), std::string::npos) << asked.text;
    EXPECT_NE(asked.text.find("embedding"), std::string::npos) << asked.text;
}

TEST_F(Table, EveryRowReadsItsArgumentsBeforeAnsweringOnce) {
    // With no payload at all, each command either fails at its first required argument or runs.
    for (auto name : commands::command_names()) {
        SCOPED_TRACE(std::string(name));
        const CommandReply r = driver_.call(name, "{}");
        ASSERT_FALSE(r.timed_out);
        EXPECT_FALSE(r.text.empty());
        // Parsing with exceptions turned off marks bad input as discarded, so every reply, success
        // or failure, must be JSON text.
        EXPECT_FALSE(nlohmann::json::parse(r.text, nullptr, false).is_discarded()) << r.text;
    }
    EXPECT_EQ(driver_.extra_replies(), 0);
}

TEST_F(Table, CloudCommandsAreWiredToTheConnection) {
    // Pointing the tool path at a file that does not exist makes the status report the tool as not
    // installed.
    testing_support::ScopedEnv tool{"VANTEL_CLAUDE_BIN", "/nonexistent/claude"};
    // The status with no provider connected, reused below after the disconnect.
    const std::string none =
        R"({"provider":null,"label":null,"model":null,"models":[],"keyHint":null,"claudeCodeInstalled":false})";
    expect_reply("cloud_status", "junk", true, none);
    // The provider is changed in memory only, so the next call sees it without anything being
    // saved first.
    driver_.state().change_cloud_in_memory([](cloud::CloudSettings& s) { s.provider = cloud::Provider::Gemini; });
    // The label pairs the provider's name with the model id minus its "models/" prefix.
    expect_reply("cloud_set_model", R"({"model":"models/gemini-2.5-pro"})", true,
                 R"({"provider":"gemini","label":"Gemini · gemini-2.5-pro","model":"models/gemini-2.5-pro",)"
                 R"("models":[],"keyHint":null,"claudeCodeInstalled":false})");
    expect_reply("cloud_disconnect", "{}", true, none);
    // A key made only of spaces counts as no key. This is a refusal with ok false, not an argument
    // error.
    expect_reply("cloud_connect", R"({"provider":"openai","apiKey":"  "})", false, R"("Paste your API key first.")");
    expect_reply("cloud_connect", R"({"provider":"claude-code"})", false,
                 R"("Claude Code isn't installed on this computer.")");
    // Provider names match by exact case, so this one fails at argument reading. Only the start of
    // the message is checked.
    const CommandReply bad = driver_.call("cloud_connect", R"({"provider":"OpenAI"})");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.text.rfind("\"invalid args `provider` for command `cloud_connect`: ", 0), 0u) << bad.text;
}

// Counts the entries in /proc/self/task, one for each thread of this process. This only works on
// Linux.
std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

TEST_F(Table, CallsOneAfterAnotherReuseTheCommandThreads) {
    // A first call starts whatever threads calls use, so it is excluded from the "before" count.
    ASSERT_EQ(driver_.call("search", R"({"query":""})").text, "[]");
    const std::size_t before = thread_count();
    for (int i = 0; i < 300; ++i) ASSERT_EQ(driver_.call("search", R"({"query":""})").text, "[]");
    // If each call left a thread behind, 300 calls would far exceed the one extra thread allowed
    // here.
    EXPECT_LE(thread_count(), before + 1);
}

TEST_F(Table, ReminderDraftIsReadAsAnObjectOrAListOfThree) {
    struct Case {
        const char* name;
        std::string reminder;
        std::string why;  // empty: read
    };
    // A draft is either an object, where extra members are ignored and notes may be null, or a
    // list of exactly three values in the order title, due, notes. A two-element list fails on its
    // length.
    const std::vector<Case> cases = {
        {"object with title only", R"({"title":"Call Ana"})", ""},
        {"object with all and an extra member", R"({"title":"Call Ana","due":"2026-03-14","notes":null,"x":1})", ""},
        {"list of three", R"(["Call Ana","2026-03-14T09:30",null])", ""},
        {"list of two", R"(["Call Ana","2026-03-14"])", "invalid length 2, expected struct ReminderDraft with 3 elements"},
        {"duplicate key", R"({"title":"a","due":"2026-03-14","due":null})", "duplicate field `due`"},
        {"missing title", R"({"due":"2026-03-14"})", "missing field `title`"},
        {"title of another type", R"({"title":5})", "invalid type: integer `5`, expected a string"},
        {"not a record", R"("Call Ana")", "invalid type: string \"Call Ana\", expected struct ReminderDraft"},
    };
    // A draft that reads reaches Reminders, here the recording desktop.
    fakes::FakeDesktop desktop;
    // While this object lives, desktop calls go to the fake instead of the real desktop.
    desktop::ScopedOverride use_desktop{desktop};
    // Every desktop call gets this reply. Its "new-id" is what a successful add_reminder returns
    // as its text.
    desktop.set_default_reply({0, "new-id", "", false});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandReply r = driver_.call("add_reminder", R"({"reminder":)" + c.reminder + "}");
        ASSERT_FALSE(r.timed_out);
        // A case with an empty reason must succeed; any other case must fail with that reason
        // under the key "reminder".
        EXPECT_EQ(r.ok, c.why.empty());
        EXPECT_EQ(r.text, c.why.empty() ? std::string(R"("new-id")")
                                        : arg_error("reminder", "add_reminder", c.why));
    }
}

// Reads drafts without the command table. In the list form, fields go by position. In the object
// form, members may come in any order, and missing ones become nullopt.
TEST(ReminderDraft, ReadsItsFields) {
    auto d = commands::ReminderDraft::from_json_text(R"(["Call Ana","2026-03-14T09:30:00",null])");
    ASSERT_TRUE(d) << d.error().display();
    EXPECT_EQ(*d, (commands::ReminderDraft{"Call Ana", "2026-03-14T09:30:00", std::nullopt}));
    auto o = commands::ReminderDraft::from_json_text(R"({"notes":"n","title":"t"})");
    ASSERT_TRUE(o);
    EXPECT_EQ(*o, (commands::ReminderDraft{"t", std::nullopt, "n"}));
    auto dup = commands::ReminderDraft::from_json_text(R"({"title":"t","title":"u"})");
    ASSERT_FALSE(dup);
    // The duplicate error reports only the field, without the argument and command prefix that the
    // command table adds.
    EXPECT_EQ(dup.error().display(), "duplicate field `title`");
}

}  // namespace
