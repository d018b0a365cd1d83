/*
 * Tests the MCP server's JSON-RPC methods and its four read-only tools over a store seeded in a
 * temporary directory. The fixture's open() builds the store and a server whose embedding-server
 * obtain callback takes scripted addresses from next_ and counts every call in obtained_. call()
 * sends one tools/call and checks the shape of the reply before handing back its text and error
 * mark. The search tests script next_ and create fakes before searching, and they read obtained_
 * and holds_embed_server() to show when the server obtains, keeps, replaces or drops an embedding
 * server. Standalone tests cover hit formatting, date writing, chat-name lowering and how the
 * model client reports failures.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_llama.hpp"
#include "jsonutil.hpp"
#include "llm.hpp"
#include "mcp.hpp"
#include "mcp/seed.hpp"
#include "support/app_dbs.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "support/tz.hpp"

namespace {

using nlohmann::json;
using testing_support::ScopedTz;
using testing_support::TempDir;

// A server over a seeded store whose embedding servers come from a script: each obtain takes
// the next address (nothing: the obtain fails).
class McpServer : public ::testing::Test {
protected:
    // many_notes is handed to the seeder; empty skips seeding so a test can write its own rows
    // first or start from a bare schema. An ASSERT failure ends only this helper, leaving server_
    // unset.
    void open(int many_notes = 0, bool empty = false) {
        // Each test has its own TempDir, so the database starts fresh every time.
        auto conn = db::open(dir_ / "vantel.db");
        ASSERT_TRUE(conn.ok()) << conn.error().display();
        if (!empty) mcp_test::seed(*conn, many_notes);
        // The connection moves into a shared store owned jointly by the server.
        auto store = std::make_shared<db::SharedConnection>(std::move(*conn));
        auto server = mcp::Server::create(std::move(store), [this]() -> Result<embedder::EmbedServer> {
            // Counted before any outcome, so failed obtains count too; tests compare this against
            // how often a search should have asked.
            ++obtained_;
            // A script that runs out gives its own message, which tells an unexpected extra obtain
            // apart from a scripted failure.
            if (next_.empty()) return error::Error::other("no embedding server for this test");
            auto address = next_.front();
            next_.erase(next_.begin());
            // A null entry in the script makes this obtain fail with the text
            // SearchTriesAgainAfterNoServerCouldBeHad expects verbatim.
            if (!address) return error::Error::other("bundled llama-server not found");
            return embedder::EmbedServer(*address);
        });
        ASSERT_TRUE(server.ok()) << server.error().display();
        server_ = std::move(*server);
    }

    // The tool result of one call: its text, and whether it was marked as an error.
    struct ToolOutcome {
        std::string text;
        bool is_error = false;
    };
    // A JSON-RPC error is recorded as a failure and gives an empty outcome (empty text, not an
    // error), so later checks on it also fail instead of crashing.
    ToolOutcome call(const std::string& name, const json& args) {
        auto outcome = server_->handle("tools/call", json{{"name", name}, {"arguments", args}});
        const json* result = std::get_if<json>(&outcome);
        if (result == nullptr) {
            ADD_FAILURE() << "tools/call answered a JSON-RPC error";
            return {};
        }
        // Each tool result must carry exactly one content item, and it must be text.
        EXPECT_EQ((*result)["content"].size(), 1u);
        EXPECT_EQ((*result)["content"][0]["type"], "text");
        // is_error comes from the mere presence of isError; the next lines require it to be true
        // when present and forbid any member but content on success.
        ToolOutcome out{(*result)["content"][0]["text"].get<std::string>(), result->contains("isError")};
        if (out.is_error) EXPECT_EQ((*result)["isError"], true);
        else EXPECT_EQ(result->size(), 1u) << "a successful result holds only content";
        return out;
    }

    // Counts excerpts by their separator: n separators mean n + 1 excerpts, so one passage with no
    // separator, such as an error message, counts 1 and only the empty text counts 0. For example
    // "a\n\n---\n\nb" has one separator and counts 2.
    static std::size_t passages(const std::string& text) {
        std::size_t n = 0;
        // Advancing one past each match start keeps find from returning the same match again.
        for (std::size_t at = 0; (at = text.find("\n\n---\n\n", at)) != std::string::npos; ++at) ++n;
        return text.empty() ? 0 : n + 1;
    }

    // A fake embedding server; made before the server state and so destroyed after it, so that
    // no kept-alive connection holds up its shutdown.
    fakes::FakeLlama& fake(fakes::FakeLlamaConfig config = {}) {
        // Each fake is kept behind a unique_ptr, so the returned reference stays valid when the
        // vector later grows.
        fakes_.push_back(std::make_unique<fakes::FakeLlama>(std::move(config)));
        return *fakes_.back();
    }

    // Fixes the zone so the times that date() writes into expected texts do not depend on the
    // machine running the test.
    ScopedTz tz_{"UTC"};
    TempDir dir_;
    // Declared before server_, so members are destroyed in the reverse order: the server goes
    // first and the fakes after it.
    std::vector<std::unique_ptr<fakes::FakeLlama>> fakes_;
    std::unique_ptr<mcp::Server> server_;
    // Consumed from the front by each obtain; a null entry makes that obtain fail.
    std::vector<std::optional<std::string>> next_;
    // Incremented by every obtain, successful or not.
    int obtained_ = 0;
};

// ---- Methods ----

TEST_F(McpServer, InitializeChoosesTheProtocolVersion) {
    // Known protocol versions are echoed back; any other value falls back to the default: unknown
    // text, a number, no params at all, or params that are not an object.
    open(0, true);
    struct Case {
        const char* name;
        json params;
        const char* version;
    };
    const Case cases[] = {
        {"2025-11-25", {{"protocolVersion", "2025-11-25"}}, "2025-11-25"},
        {"2025-06-18", {{"protocolVersion", "2025-06-18"}}, "2025-06-18"},
        {"2025-03-26", {{"protocolVersion", "2025-03-26"}}, "2025-03-26"},
        {"2024-11-05", {{"protocolVersion", "2024-11-05"}, {"capabilities", json::object()}}, "2024-11-05"},
        {"unknown text", {{"protocolVersion", "1.0"}}, "2025-06-18"},
        {"a number", {{"protocolVersion", 20251125}}, "2025-06-18"},
        {"no params", nullptr, "2025-06-18"},
        {"params not an object", json::array({"2025-11-25"}), "2025-06-18"},
    };
    // All cases reuse one server, so initialize can be answered more than once.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = server_->handle("initialize", c.params);
        ASSERT_TRUE(std::holds_alternative<json>(outcome));
        EXPECT_EQ(std::get<json>(outcome)["protocolVersion"], c.version);
    }

    // The dumped text shows the key order: capabilities comes before instructions, and
    // protocolVersion and serverInfo come after them. If instructions were missing, find would
    // return npos, substr would keep the whole text and the equality would fail.
    auto outcome = server_->handle("initialize", nullptr);
    const std::string text = jsonutil::dump(std::get<json>(outcome));
    EXPECT_EQ(text.substr(0, text.find("\"instructions\"")),
              "{\"capabilities\":{\"tools\":{}},");
    EXPECT_NE(text.find("\"protocolVersion\":\"2025-06-18\",\"serverInfo\":{\"name\":\"vantel\",\"title\":"
                        "\"Quillet\",\"version\":\"1.0.0\"}}"),
              std::string::npos)
        << text;
    // The quotes are escaped because this searches the dumped JSON text rather than the decoded
    // string.
    EXPECT_NE(text.find("In message and email excerpts, \\\"Me\\\" is the user."), std::string::npos);
    // Other assistants are told where the user's context lives in this system's words; the
    // server's own name, which peers rely on, stays "vantel".
    const std::string instructions = std::get<json>(outcome)["instructions"].get<std::string>();
    EXPECT_NE(instructions.find("indexed privately on their computer."), std::string::npos) << instructions;
    // The instructions must not name a particular platform.
    EXPECT_EQ(instructions.find("Mac"), std::string::npos) << instructions;
}

TEST_F(McpServer, AnswersPingAndRefusesOtherMethods) {
    open(0, true);
    // ping answers an empty object whatever its params: null, an object or an array.
    for (const json& params : {json(nullptr), json{{"x", 1}}, json::array()}) {
        auto outcome = server_->handle("ping", params);
        ASSERT_TRUE(std::holds_alternative<json>(outcome));
        EXPECT_EQ(std::get<json>(outcome), json::object());
    }
    // Method names are matched exactly, so a change of case, a trailing space or an empty name all
    // give -32601 with the name echoed after the message.
    for (const char* method : {"Ping", "resources/list", "", "tools/List", "initialize "}) {
        SCOPED_TRACE(method);
        auto outcome = server_->handle(method, nullptr);
        ASSERT_TRUE(std::holds_alternative<mcp::RpcError>(outcome));
        EXPECT_EQ(std::get<mcp::RpcError>(outcome), (mcp::RpcError{-32601, std::string("method not found: ") + method}));
    }
}

TEST_F(McpServer, ListsFourReadOnlyToolsWithTheirSchemas) {
    open(0, true);
    auto outcome = server_->handle("tools/list", nullptr);
    ASSERT_TRUE(std::holds_alternative<json>(outcome));
    const json& result = std::get<json>(outcome);
    // The result has a single member, tools, and it holds exactly four tools in a fixed order.
    ASSERT_EQ(result.size(), 1u);
    const json& list = result["tools"];
    ASSERT_EQ(list.size(), 4u);
    const char* names[] = {"search_personal_context", "list_conversations", "recent_messages", "read_note"};
    // The maxima are compared as dumped text, so an integer written as a float would fail. A null
    // entry marks read_note, which has no limit.
    const char* maxima[] = {"20", "200", "10", nullptr};
    // A null entry means the schema must have no required member at all, rather than an empty one.
    const json required[] = {json::array({"query"}), json(), json::array({"chat"}), json::array({"path"})};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(names[i]);
        const json& t = list[i];
        EXPECT_EQ(t["name"], names[i]);
        EXPECT_EQ(t["annotations"], (json{{"readOnlyHint", true}, {"openWorldHint", false}}));
        EXPECT_EQ(t["inputSchema"]["type"], "object");
        if (required[i].is_null()) EXPECT_FALSE(t["inputSchema"].contains("required"));
        else EXPECT_EQ(t["inputSchema"]["required"], required[i]);
        const std::string schema = jsonutil::dump(t["inputSchema"]);
        // No schema anywhere may declare a default.
        EXPECT_EQ(schema.find("\"default\""), std::string::npos);
        if (maxima[i] != nullptr) {
            const json& limit = t["inputSchema"]["properties"]["limit"];
            EXPECT_EQ(jsonutil::dump(limit["maximum"]), maxima[i]);
            EXPECT_EQ(jsonutil::dump(limit["minimum"]), "1");
            EXPECT_EQ(limit["type"], "integer");
        }
    }
    // Members in key order; the search's enum in the listed order.
    const std::string search = jsonutil::dump(list[0]);
    // nlohmann's default object keeps its keys sorted, so annotations is dumped first and
    // openWorldHint comes before readOnlyHint.
    EXPECT_EQ(search.substr(0, 40), "{\"annotations\":{\"openWorldHint\":false,\"r");
    const json& props = list[0]["inputSchema"]["properties"];
    std::vector<std::string> keys;
    for (auto it = props.begin(); it != props.end(); ++it) keys.push_back(it.key());
    // Shows the search takes exactly these four properties.
    EXPECT_EQ(keys, (std::vector<std::string>{"chat", "limit", "query", "source"}));
    // Unlike object keys, the enum keeps the order in which it was written.
    EXPECT_EQ(props["source"]["enum"], json::array({"notes", "whatsapp", "imessage", "mail", "calendar"}));
    // Three members means type, minimum and maximum, with no description.
    EXPECT_EQ(list[1]["inputSchema"]["properties"]["limit"].size(), 3u) << "no description";
    EXPECT_EQ(list[3]["inputSchema"]["properties"]["path"], (json{{"type", "string"}}));
    // The free function gives the same list that tools/list answers with.
    EXPECT_EQ(mcp::tools(), list);
}

// Unknown tools come back as tool results marked isError rather than JSON-RPC errors. A missing or
// non-text name leaves nothing after "unknown tool ".
TEST_F(McpServer, UnknownToolsAreToolErrors) {
    open();
    struct Case {
        const char* name;
        json params;
        const char* text;
    };
    const Case cases[] = {
        {"no params", nullptr, "unknown tool "},
        {"name not a text", {{"name", 3}}, "unknown tool "},
        {"near miss", {{"name", "read_notes"}}, "unknown tool read_notes"},
        {"case matters", {{"name", "Read_Note"}, {"arguments", {{"path", "/notes/Trip.md"}}}}, "unknown tool Read_Note"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = server_->handle("tools/call", c.params);
        ASSERT_TRUE(std::holds_alternative<json>(outcome));
        EXPECT_EQ(std::get<json>(outcome),
                  (json{{"content", json::array({json{{"type", "text"}, {"text", c.text}}})}, {"isError", true}}));
    }
}

// ---- Conversations ----

TEST_F(McpServer, FindsAChatByExactNameBeforeContainment) {
    open();
    struct Case {
        const char* name;
        const char* prefix;  // nullptr: no conversation
    };
    // Each case traces the choice: the needle is trimmed and lower-cased, an equal name wins over
    // newer names that merely contain it, and otherwise the most recently active container is
    // chosen. An empty or blank needle contains in every name, so it picks the most recent
    // conversation.
    const Case cases[] = {
        {"team", "whatsapp/team"},               // equality before the more recent containment
        {" TEA ", "whatsapp/team-lunch"},         // the most recent of the names containing "tea"
        {"  Design TEAM\t", "imessage/design"},   // trimmed, lower-cased
        {"", "whatsapp/team-lunch"},              // empty needle: the most recently active
        {"   ", "whatsapp/team-lunch"},
        {"Bob", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = server_->find_chat(c.name);
        // A miss echoes the needle untrimmed in the error.
        if (c.prefix == nullptr) {
            ASSERT_FALSE(found.ok());
            EXPECT_EQ(found.error().display(),
                      std::string("No conversation with \"") + c.name + "\". Use list_conversations to find it.");
        } else {
            ASSERT_TRUE(found.ok()) << found.error().display();
            EXPECT_EQ(found->prefix, c.prefix);
        }
    }
}

TEST(McpChatNames, ComparesWithFullUnicodeLowerCasing) {
    // The third field sets each conversation's last-active time, counted from time zero.
    const std::vector<db::Conversation> chats = {
        {"whatsapp/strasse", "GROSSE STRASSE", 30, "whatsapp"},
        {"whatsapp/oe", "ÖSTERREICH Trip", 20, "whatsapp"},
        {"imessage/x", "Ünal", 0, "imessage"},
    };
    // In this zone time zero is written one hour ahead of UTC, which the expected lines show.
    ScopedTz tz("Europe/Berlin");
    // Finding the upper-case non-ASCII names through lower-case needles, and the reverse, shows
    // that the lowering covers letters outside ASCII and not just A–Z.
    EXPECT_EQ(mcp::Server::list_chats(chats, "österreich", 30), "- ÖSTERREICH Trip (whatsapp, last active 1970-01-01 01:00)");
    EXPECT_EQ(mcp::Server::list_chats(chats, "ÜNAL", 30), "- Ünal (imessage, last active 1970-01-01 01:00)");
}

TEST_F(McpServer, ListsConversationsThroughEitherName) {
    open();
    struct Case {
        const char* name;
        json args;
        std::vector<std::string> chats;  // in order
    };
    // The filter is lowered but not trimmed, so " team" matches only the name that has a space
    // before "team". A limit of 0 is raised to 1. A limit sent as text or as a float, even 1.0, is
    // ignored, as is a filter that is not text.
    const Case cases[] = {
        {"no arguments", nullptr, {"Team lunch", "Team", "Design team"}},
        {"upper-case filter", {{"filter", "TEAM"}}, {"Team lunch", "Team", "Design team"}},
        {"filter not trimmed", {{"filter", " team"}}, {"Design team"}},
        {"limit 0 reads as 1", {{"limit", 0}}, {"Team lunch"}},
        {"limit 2", {{"limit", 2}}, {"Team lunch", "Team"}},
        {"limit as text ignored", {{"limit", "1"}}, {"Team lunch", "Team", "Design team"}},
        {"limit with fraction ignored", {{"limit", 1.0}}, {"Team lunch", "Team", "Design team"}},
        {"filter not a text", {{"filter", 5}}, {"Team lunch", "Team", "Design team"}},
        {"no match", {{"filter", "zzz"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string expected;
        for (const auto& name : c.chats) {
            // Source and time for each name repeat what the seeder stores, so the lines come out
            // newest first.
            const char* source = name == "Design team" ? "imessage" : "whatsapp";
            std::int64_t t = name == "Design team" ? mcp_test::kT0 + 10
                             : name == "Team"      ? mcp_test::kT0 + 104
                                                   : mcp_test::kT0 + 1000;
            if (!expected.empty()) expected += "\n";
            expected += "- " + name + " (" + source + ", last active " + mcp::date(t) + ")";
        }
        if (expected.empty()) expected = "No matching conversations are indexed.";
        // Both tool names must give the same text, so the second is an alias of the first.
        for (const char* tool : {"list_conversations", "list_whatsapp_chats"}) {
            auto out = call(tool, c.args);
            EXPECT_FALSE(out.is_error);
            EXPECT_EQ(out.text, expected) << tool;
        }
    }
    // Pins one formatted fixture time under the fixture's UTC zone, so a change to the seed times
    // or to date() shows up here.
    EXPECT_EQ(mcp::date(mcp_test::kT0 + 1000), "2026-09-21 14:30");
}

// A contact reached at two numbers has two conversations of one name: the list tells them apart
// by number, handle or address (by the conversation's key when none is found), and their
// messages are read together rather than one chosen silently.
TEST_F(McpServer, ConversationsOfOneNameAreToldApartAndReadTogether) {
    TempDir home;
    // HOME points at a temporary directory, so the handles added to the messages database below
    // are the ones the server sees when it describes each chat.
    testing_support::ScopedEnv home_env{"HOME", home.path().string()};
    std::string first, second, unknown;
    {
        testing_support::MessagesDb messages(home.path());
        const auto one = messages.add_chat(std::string("+4412345"));
        messages.add_member(one, messages.add_handle(std::string("+4412345")));
        const auto two = messages.add_chat(std::string("+4467890"));
        messages.add_member(two, messages.add_handle(std::string("+4467890")));
        first = "imessage://chat/" + std::to_string(one);
        second = "imessage://chat/" + std::to_string(two);
        // A chat with no member handle; with nothing to show for it, the list falls back to the
        // conversation's key.
        unknown = "imessage://chat/" + std::to_string(messages.add_chat(std::string("chat-without-handles")));
    }
    {
        // Rows are written before open(0, true), which skips seeding, so these five are the only
        // conversations.
        auto conn = db::open(dir_ / "vantel.db");
        ASSERT_TRUE(conn.ok()) << conn.error().display();
        using mcp_test::kT0;
        mcp_test::put(*conn, "whatsapp/ben/w1", "whatsapp", "WhatsApp with Ben · 21 Sep", kT0 + 500,
                      {{"Ben, 21 Sep", "Ben: see you"}});
        mcp_test::put(*conn, first + "/w1", "imessage", "Messages with Ana Lima · 21 Sep", kT0 + 300,
                      {{"Ana Lima, 21 Sep", "Ana: the train is late"}});
        mcp_test::put(*conn, second + "/w1", "imessage", "Messages with Ana Lima · 20 Sep", kT0 + 200,
                      {{"Ana Lima, 20 Sep", "Ana: my new number, save it"}});
        mcp_test::put(*conn, "mail://person/ana@example.org/w1", "mail", "Mail with ana lima · Sep", kT0 + 100,
                      {{"ana lima, Sep", "Ana: the report"}});
        mcp_test::put(*conn, unknown + "/w1", "imessage", "Messages with Ana Lima · 1 Sep", kT0 + 50,
                      {{"Ana Lima, 1 Sep", "Ana: hello"}});
    }
    open(0, true);
    auto at = [](std::int64_t t) { return mcp::date(mcp_test::kT0 + t); };

    auto list = call("list_conversations", json::object());
    EXPECT_FALSE(list.is_error);
    // Newest first. Same-named conversations get a third column holding their number, handle or
    // address, or the key when none is found, while a name borne by one conversation gets none.
    EXPECT_EQ(list.text, "- Ben (whatsapp, last active " + at(500) + ")\n"
                         "- Ana Lima (imessage, +4412345, last active " + at(300) + ")\n"
                         "- Ana Lima (imessage, +4467890, last active " + at(200) + ")\n"
                         "- ana lima (mail, ana@example.org, last active " + at(100) + ")\n"
                         "- Ana Lima (imessage, " + unknown + ", last active " + at(50) + ")");
    // A filter that keeps one of them still tells it apart from the others.
    EXPECT_EQ(call("list_conversations", {{"filter", "ana"}, {"limit", 1}}).text,
              "- Ana Lima (imessage, +4412345, last active " + at(300) + ")");

    // The name is trimmed and lower-cased and so also matches the mail conversation's lower-case
    // name. Each matching conversation gets a header, is limited to its newest windows, and the
    // most recently active comes first.
    auto recent = call("recent_messages", {{"chat", " ANA LIMA "}, {"limit", 1}});
    EXPECT_FALSE(recent.is_error);
    EXPECT_EQ(recent.text,
              "4 conversations are named Ana Lima; the newest messages of each follow, the most recently active "
              "first.\n\n"
              "=== Ana Lima (imessage, +4412345) ===\n[1] Ana Lima, 21 Sep\nAna: the train is late\n\n"
              "=== Ana Lima (imessage, +4467890) ===\n[1] Ana Lima, 20 Sep\nAna: my new number, save it\n\n"
              "=== ana lima (mail, ana@example.org) ===\n[1] ana lima, Sep\nAna: the report\n\n"
              "=== Ana Lima (imessage, " + unknown + ") ===\n[1] Ana Lima, 1 Sep\nAna: hello");
    // A part of the name chooses the same conversations.
    EXPECT_EQ(call("recent_messages", {{"chat", "lima"}, {"limit", 1}}).text, recent.text);
    // A name no other conversation bears reads as before.
    EXPECT_EQ(call("recent_messages", {{"chat", "ben"}}).text, "[1] Ben, 21 Sep\nBen: see you");
}

// One of several conversations of a name is read alone by what the list shows beside it: its
// number, handle or address, or its key where there is none or another of the name has the same
// one (the SMS and the iMessage chat with one number). A search is scoped the same way.
TEST_F(McpServer, AKeyOrAnAddressFromTheListReadsOneConversation) {
    TempDir home;
    testing_support::ScopedEnv home_env{"HOME", home.path().string()};
    std::string first, second, sms, unknown;
    {
        testing_support::MessagesDb messages(home.path());
        // Adds a chat with a single member handle and returns its key.
        const auto chat = [&](const std::string& handle) {
            const auto id = messages.add_chat(handle);
            messages.add_member(id, messages.add_handle(handle));
            return "imessage://chat/" + std::to_string(id);
        };
        first = chat("+4412345");
        second = chat("+4467890");
        // Reuses the previous number, so two conversations of the same name share a handle.
        sms = chat("+4467890");
        unknown = "imessage://chat/" + std::to_string(messages.add_chat(std::string("chat-without-handles")));
    }
    {
        auto conn = db::open(dir_ / "vantel.db");
        ASSERT_TRUE(conn.ok()) << conn.error().display();
        using mcp_test::kT0;
        mcp_test::put(*conn, "whatsapp/ben/w1", "whatsapp", "WhatsApp with Ben · 21 Sep", kT0 + 500,
                      {{"Ben, 21 Sep", "Ben: see you"}});
        mcp_test::put(*conn, first + "/w1", "imessage", "Messages with Ana Lima · 21 Sep", kT0 + 300,
                      {{"Ana Lima, 21 Sep", "Ana: the train is late"}});
        mcp_test::put(*conn, second + "/w1", "imessage", "Messages with Ana Lima · 20 Sep", kT0 + 200,
                      {{"Ana Lima, 20 Sep", "Ana: my new number, save it"}});
        mcp_test::put(*conn, sms + "/w1", "imessage", "Messages with Ana Lima · 19 Sep", kT0 + 150,
                      {{"Ana Lima, 19 Sep", "Ana: sent as a text"}});
        mcp_test::put(*conn, "mail://person/ana@example.org/w1", "mail", "Mail with ana lima · Sep", kT0 + 100,
                      {{"ana lima, Sep", "Ana: the report"}});
        mcp_test::put(*conn, unknown + "/w1", "imessage", "Messages with Ana Lima · 1 Sep", kT0 + 50,
                      {{"Ana Lima, 1 Sep", "Ana: hello"}});
    }
    open(0, true);
    auto at = [](std::int64_t t) { return mcp::date(mcp_test::kT0 + t); };

    // The two chats sharing a number both show their keys, since the number alone would not tell
    // them apart.
    EXPECT_EQ(call("list_conversations", {{"filter", "ana"}}).text,
              "- Ana Lima (imessage, +4412345, last active " + at(300) + ")\n"
              "- Ana Lima (imessage, " + second + ", last active " + at(200) + ")\n"
              "- Ana Lima (imessage, " + sms + ", last active " + at(150) + ")\n"
              "- ana lima (mail, ana@example.org, last active " + at(100) + ")\n"
              "- Ana Lima (imessage, " + unknown + ", last active " + at(50) + ")");

    // What a read by the shared number gives: both conversations with headers, like a read by the
    // shared name.
    const std::string both_numbers =
        "2 conversations are named Ana Lima; the newest messages of each follow, the most recently active first.\n\n"
        "=== Ana Lima (imessage, " + second + ") ===\n[1] Ana Lima, 20 Sep\nAna: my new number, save it\n\n"
        "=== Ana Lima (imessage, " + sms + ") ===\n[1] Ana Lima, 19 Sep\nAna: sent as a text";
    struct Case {
        std::string chat;
        std::string text;
        std::string prefix;  // what a search with this chat is scoped to
    };
    // Each value the list shows reads only its own conversation, and an address matches trimmed
    // and case-insensitively.
    const Case cases[] = {
        {"+4412345", "[1] Ana Lima, 21 Sep\nAna: the train is late", first},
        {" ANA@example.org ", "[1] ana lima, Sep\nAna: the report", "mail://person/ana@example.org"},
        {second, "[1] Ana Lima, 20 Sep\nAna: my new number, save it", second},
        {sms, "[1] Ana Lima, 19 Sep\nAna: sent as a text", sms},
        {unknown, "[1] Ana Lima, 1 Sep\nAna: hello", unknown},
        {"whatsapp/ben", "[1] Ben, 21 Sep\nBen: see you", "whatsapp/ben"},
        // A number two of them share reads both, as their name does.
        {"+4467890", both_numbers, second},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chat);
        auto recent = call("recent_messages", {{"chat", c.chat}, {"limit", 1}});
        EXPECT_FALSE(recent.is_error);
        EXPECT_EQ(recent.text, c.text);
        auto found = server_->find_chat(c.chat);
        ASSERT_TRUE(found.ok()) << found.error().display();
        EXPECT_EQ(found->prefix, c.prefix);
    }
    // A number that no conversation leads to names none.
    auto missing = call("recent_messages", {{"chat", "+4499999"}});
    // A number matching no handle is a tool error that echoes the input.
    EXPECT_TRUE(missing.is_error);
    EXPECT_EQ(missing.text, "No conversation with \"+4499999\". Use list_conversations to find it.");
}

TEST_F(McpServer, ListsNothingFromAnEmptyStore) {
    open(0, true);
    // With no rows, listing is not an error, but reading a named chat is.
    EXPECT_EQ(call("list_conversations", json::object()).text, "No matching conversations are indexed.");
    auto recent = call("recent_messages", {{"chat", "Team"}});
    EXPECT_TRUE(recent.is_error);
    EXPECT_EQ(recent.text, "No conversation with \"Team\". Use list_conversations to find it.");
}

TEST_F(McpServer, ReadsTheNewestWindowsOldestFirst) {
    open();
    // The newest three windows are returned, the oldest of them first and numbered from 1, so
    // windows 2 to 4 of the four stored.
    auto three = call("recent_messages", {{"chat", "team"}, {"limit", 3}});
    EXPECT_FALSE(three.is_error);
    EXPECT_EQ(three.text, "[1] Team, window 2\nSam: message number 2\n\n---\n\n"
                          "[2] Team, window 3\nSam: message number 3\n\n---\n\n"
                          "[3] Team, window 4\nSam: message number 4");
    // A limit above what is stored returns all four; 0 is raised to 1; with no limit the default
    // is three.
    EXPECT_EQ(passages(call("recent_messages", {{"chat", "team"}, {"limit", 100}}).text), 4u);
    EXPECT_EQ(passages(call("recent_messages", {{"chat", "team"}, {"limit", 0}}).text), 1u);
    EXPECT_EQ(passages(call("recent_messages", {{"chat", "team"}}).text), 3u);

    // No chat: the most recently active conversation.
    auto latest = call("recent_messages", json::object());
    EXPECT_EQ(latest.text, "[1] Team lunch, 22 Sep\nAlex: lunch at noon on Friday?");

    auto missing = call("recent_messages", {{"chat", " Bob "}});
    EXPECT_TRUE(missing.is_error);
    // The error echoes the chat as sent, spaces included.
    EXPECT_EQ(missing.text, "No conversation with \" Bob \". Use list_conversations to find it.");
}

TEST_F(McpServer, ReadsAWholeDocument) {
    open();
    struct Case {
        const char* name;
        json args;
        std::string text;
        bool is_error;
    };
    // A whole document is its title as a heading, then each chunk under "## " plus its heading,
    // with the chunk text kept exactly, whitespace and an empty heading included. Only an exact
    // stored path matches, not a prefix of one. A missing path, or arguments that are not an
    // object, reads as the empty path in the error.
    const Case cases[] = {
        {"note, every chunk untrimmed",
         {{"path", "/notes/Trip.md"}},
         "# Trip\n\n## Flights\nTamsin flies back on Friday from Lisbon.\n\n\n## \n  Hotel booked near the river.  \n",
         false},
        {"conversation window",
         {{"path", "whatsapp/team/w2"}},
         "# WhatsApp with Team · window 2\n\n## Team, window 2\n  Sam: message number 2  \n",
         false},
        {"unknown path", {{"path", "/notes/Nope.md"}}, "/notes/Nope.md isn't in the index. Use a path from search results.",
         true},
        {"path is a folder prefix", {{"path", "whatsapp/team"}},
         "whatsapp/team isn't in the index. Use a path from search results.", true},
        {"no path", json::object(), " isn't in the index. Use a path from search results.", true},
        {"arguments not an object", json::array({"/notes/Trip.md"}),
         " isn't in the index. Use a path from search results.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = call("read_note", c.args);
        EXPECT_EQ(out.text, c.text);
        EXPECT_EQ(out.is_error, c.is_error);
    }
}

// ---- Search ----

TEST(McpFormat, NumbersPassagesAndNamesNotesByPath) {
    // Hits are numbered from 1 and joined by the separator that passages() counts. A notes hit
    // shows "Note:", its heading and its path, with its text trimmed. Other sources show only the
    // heading, and an empty heading still gets its numbered line.
    db::SearchHit note{1, "/notes/Trip.md", "notes", "Trip", "Flights", "\n  Back on Friday. \n", 0.1, std::nullopt};
    db::SearchHit chat{2, "whatsapp/team/w1", "whatsapp", "WhatsApp with Team", "Team, 21 Sep", "Sam: hi", 0.2, 5};
    db::SearchHit mail{3, "mail/x/1", "mail", "Mail", "", "Hello", 0.2, 5};
    EXPECT_EQ(mcp::format_hits({note, chat, mail}),
              "[1] Note: Flights (path: /notes/Trip.md)\nBack on Friday.\n\n---\n\n"
              "[2] Team, 21 Sep\nSam: hi\n\n---\n\n"
              "[3] \nHello");
    // No hits give empty text.
    EXPECT_EQ(mcp::format_hits({}), "");
}

TEST(McpDate, WritesLocalTimeOrNothing) {
    // In this zone time zero is written five hours behind UTC.
    ScopedTz tz("America/New_York");
    EXPECT_EQ(mcp::date(0), "1969-12-31 19:00");
    EXPECT_EQ(mcp::date(1'790'000'000), "2026-09-21 10:13");
    // Times too large or too small to convert come out as empty text rather than an error.
    EXPECT_EQ(mcp::date(INT64_MAX), "");
    EXPECT_EQ(mcp::date(INT64_MIN), "");
}

TEST_F(McpServer, SearchRefusesBadArgumentsBeforeStartingAServer) {
    open();
    struct Case {
        const char* name;
        json args;
        const char* text;
    };
    // Every case is refused before any embedding: a blank, missing or non-text query, null
    // arguments, or a chat that names no conversation, which is echoed as sent.
    const Case cases[] = {
        {"blank query", {{"query", "   "}}, "query is required"},
        {"no query", json::object(), "query is required"},
        {"query not a text", {{"query", 7}}, "query is required"},
        {"no arguments", nullptr, "query is required"},
        {"unknown chat, sent as is", {{"query", "lunch"}, {"chat", " Nobody "}},
         "No conversation with \" Nobody \". Use list_conversations to find it."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = call("search_personal_context", c.args);
        EXPECT_TRUE(out.is_error);
        EXPECT_EQ(out.text, c.text);
    }
    // No obtain happened and nothing is held, so the arguments and the chat are checked before any
    // embedding server is sought.
    EXPECT_EQ(obtained_, 0);
    EXPECT_FALSE(server_->holds_embed_server());
}

TEST_F(McpServer, SearchReturnsExcerptsWithinTheLimit) {
    // The fake is created before open(), and next_ scripts its address for the one obtain
    // expected.
    auto& llama = fake();
    open(25);
    next_ = {llama.url()};
    struct Case {
        const char* name;
        json limit;  // null: absent
        std::size_t at_most;
    };
    // Each case gives exactly the number of excerpts shown. The default is 8, 0 is raised to 1,
    // and 100 is capped at 20. A negative value, a fraction, text and 1e1 (a JSON float even
    // though it is whole) all fall back to the default.
    const Case cases[] = {
        {"default", nullptr, 8}, {"0 reads as 1", 0, 1},     {"capped", 100, 20},   {"negative", -3, 8},
        {"fraction", 2.5, 8},    {"text", "5", 8},           {"exponent", 1e1, 8},  {"five", 5, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json args{{"query", "  flight to Lisbon  "}};
        if (!c.limit.is_null()) args["limit"] = c.limit;
        auto out = call("search_personal_context", args);
        ASSERT_FALSE(out.is_error) << out.text;
        EXPECT_EQ(passages(out.text), c.at_most);
        // With 25 seeded notes the first excerpt is always a note for this query.
        EXPECT_EQ(out.text.rfind("[1] Note: ", 0), 0u) << out.text;
    }
    // One server for the life of the process; every query embedded with the query prefix.
    EXPECT_EQ(obtained_, 1);
    for (const auto& r : llama.requests()) {
        if (r.path != "/v1/embeddings") continue;
        // The query is trimmed and sent with the search_query: prefix, as the only input of each
        // embeddings request.
        EXPECT_EQ(json::parse(r.body)["input"], json::array({"search_query: flight to Lisbon"}));
    }
}

TEST_F(McpServer, SearchScopesByChatAndSource) {
    open();
    next_ = {fake().url()};
    // "TEAM" resolves by equality to the team chat, so only its four windows come back and no
    // notes or text from the similarly named chat appear.
    auto in_chat = call("search_personal_context", {{"query", "message"}, {"chat", "TEAM"}, {"limit", 20}});
    ASSERT_FALSE(in_chat.is_error) << in_chat.text;
    EXPECT_EQ(passages(in_chat.text), 4u) << in_chat.text;
    EXPECT_EQ(in_chat.text.find("Note:"), std::string::npos);
    EXPECT_EQ(in_chat.text.find("Team lunch"), std::string::npos);

    // A blank chat is no scope at all; a source is passed on unchecked.
    auto blank_chat = call("search_personal_context", {{"query", "Tamsin flies back"}, {"chat", "  "}});
    EXPECT_NE(blank_chat.text.find("Note: Flights (path: /notes/Trip.md)"), std::string::npos) << blank_chat.text;
    // An unlisted source is passed on as is and gives no error; it only filters out the notes.
    auto reminders = call("search_personal_context", {{"query", "flight"}, {"source", "reminders"}});
    EXPECT_FALSE(reminders.is_error);
    EXPECT_EQ(reminders.text.find("Note:"), std::string::npos) << reminders.text;
}

TEST_F(McpServer, SearchOfAnEmptyStoreSaysNothingMatches) {
    open(0, true);
    next_ = {fake().url()};
    // An empty store is not an error; the reply echoes the trimmed query.
    auto out = call("search_personal_context", {{"query", "  flight  "}});
    EXPECT_FALSE(out.is_error);
    EXPECT_EQ(out.text, "Nothing in the user's notes or chats matches \"flight\".");
}

TEST_F(McpServer, SearchTriesAgainAfterNoServerCouldBeHad) {
    open();
    // The null first entry makes the first obtain fail; the second entry serves the retry on the
    // next call.
    next_ = {std::nullopt, fake().url()};
    auto first = call("search_personal_context", {{"query", "lunch"}});
    EXPECT_TRUE(first.is_error);
    // The failure is the obtain's own message, and nothing is held afterwards, so the next search
    // asks again.
    EXPECT_EQ(first.text, "bundled llama-server not found");
    EXPECT_FALSE(server_->holds_embed_server());
    auto second = call("search_personal_context", {{"query", "lunch"}});
    EXPECT_FALSE(second.is_error) << second.text;
    // Two obtains, one per search, and the second left a server held.
    EXPECT_EQ(obtained_, 2);
    EXPECT_TRUE(server_->holds_embed_server());
}

TEST_F(McpServer, SearchReplacesAHeldServerThatWentAway) {
    // Kept outside fakes_ so the test can destroy it partway through.
    auto gone = std::make_unique<fakes::FakeLlama>();
    auto& replacement = fake();
    open();
    next_ = {gone->url(), replacement.url()};
    // The first search obtains and holds the fake named gone.
    EXPECT_FALSE(call("search_personal_context", {{"query", "lunch"}}).is_error);
    gone.reset();  // the held server stops: its port now refuses connections

    // The held server refuses the connection, so the server obtains once more and repeats the
    // embedding on the replacement, which sees exactly one request.
    auto out = call("search_personal_context", {{"query", "lunch"}});
    EXPECT_FALSE(out.is_error) << out.text;
    EXPECT_EQ(obtained_, 2);
    EXPECT_EQ(replacement.count("/v1/embeddings"), 1u);
}

TEST_F(McpServer, SearchFailsWhenTheReplacementIsGoneToo) {
    auto gone = std::make_unique<fakes::FakeLlama>();
    open();
    const std::string address = gone->url();
    // Three entries, but the checks below show only two are used: one retry per search, no loop.
    next_ = {address, address, address};
    EXPECT_FALSE(call("search_personal_context", {{"query", "lunch"}}).is_error);
    gone.reset();
    auto out = call("search_personal_context", {{"query", "lunch"}});
    EXPECT_TRUE(out.is_error);
    // The refusal from the replacement reaches the caller as a network error.
    EXPECT_EQ(out.text.rfind("network: ", 0), 0u) << out.text;
    EXPECT_EQ(obtained_, 2) << "obtained once more, not in a loop";
    // After the second refusal no server is held, so a later search would obtain again.
    EXPECT_FALSE(server_->holds_embed_server()) << "a refused server is not kept";
}

TEST_F(McpServer, SearchKeepsAServerThatAnsweredBadly) {
    fakes::FakeLlamaConfig broken;
    // This fake answers every embeddings request with HTTP 500.
    broken.embeddings_reply = fakes::Canned{500, R"({"error":{"code":500,"message":"boom"}})"};
    auto& llama = fake(broken);
    open();
    next_ = {llama.url(), llama.url()};
    auto out = call("search_personal_context", {{"query", "lunch"}});
    EXPECT_TRUE(out.is_error);
    // A server that answered with an error status is reported but kept. There is no second obtain
    // even though next_ has another entry.
    EXPECT_EQ(out.text.rfind("network: HTTP status 500", 0), 0u) << out.text;
    EXPECT_EQ(obtained_, 1);
    EXPECT_TRUE(server_->holds_embed_server());
}

TEST(ModelClientFailures, TellARefusedConnectionFromABadReply) {
    // Taking the fake's address and then letting it be destroyed at the end of the scope leaves an
    // address whose port refuses connections.
    std::string closed;
    {
        fakes::FakeLlama fake;
        closed = fake.url();
    }
    llm::LlmClient refused("http://127.0.0.1:0", closed);
    auto r = refused.embed({"x"});
    ASSERT_FALSE(r.ok());
    ASSERT_NE(r.error().http(), nullptr);
    // A closed port is marked as a refused connection.
    EXPECT_TRUE(r.error().http()->connection_refused);

    fakes::FakeLlamaConfig broken;
    broken.embeddings_reply = fakes::Canned{503, "{}"};
    fakes::FakeLlama fake(broken);
    llm::LlmClient answered("http://127.0.0.1:0", fake.url());
    auto a = answered.embed({"x"});
    ASSERT_FALSE(a.ok());
    ASSERT_NE(a.error().http(), nullptr);
    // A server that answered with an error status is not marked as refused; these are the two
    // failures the search tests above handle differently.
    EXPECT_FALSE(a.error().http()->connection_refused);
}

}  // namespace
