// The built executable as an MCP server: a temporary HOME with a store seeded through the store's
// own writer, the fake embedding server on loopback, requests on standard input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "db.hpp"
#include "e2e/mcp_child.hpp"
#include "embedder.hpp"
#include "fakes/fake_llama.hpp"
#include "mcp/seed.hpp"
#include "platform/process.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::kHang;
using testing_support::TempDir;
using mcp_e2e::alive;
using mcp_e2e::data_dir_of;
using mcp_e2e::ends;
using mcp_e2e::kQuillet;
using mcp_e2e::kTamsin;
using mcp_e2e::McpChild;
using mcp_e2e::program_of;
using mcp_e2e::read_line;
using mcp_e2e::seed_home;

// Splits on "\n" only, so a "\r" stays at the end of its line, a trailing newline adds no empty
// last element and empty text gives no elements; "a\nb\n" gives {"a", "b"}.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Each test gets a fresh fake embedding server and a fresh temporary HOME, so nothing a test seeds
// or starts carries over to the next.
class McpProcess : public ::testing::Test {
protected:
    // An assertion in SetUp stops the test body from running, so a missing build shows up as this
    // message and not as a spawn failure.
    void SetUp() override { ASSERT_TRUE(fs::exists(kQuillet)) << "build the quillet target first: " << kQuillet; }

    // argv[0] is always the built binary's path, followed by `args`; the default runs the server.
    process::Output run(const std::string& input, std::vector<std::string> args = {"--mcp"}) {
        process::Command cmd;
        cmd.argv.push_back(kQuillet.string());
        for (auto& a : args) cmd.argv.push_back(a);
        // The child sees only these three variables, so nothing from the test's own environment
        // reaches it; the embedding URL points at this fixture's fake, and TZ=UTC fixes the zone
        // that the expected "last active" times are written in.
        cmd.env = {{"HOME", home_.path().string()}, {"VANTEL_EMBED_URL", llama_.url()}, {"TZ", "UTC"}};
        cmd.stdin_data = input;
        cmd.time_limit = kHang;
        auto out = process::system_runner().run(cmd);
        EXPECT_TRUE(out.ok()) << out.error().display();
        EXPECT_FALSE(out->timed_out);
        // When the runner itself fails, the failure is already recorded above and callers get an
        // empty Output, so their own checks fail on empty strings instead of reading a missing
        // value.
        return out.ok() ? *out : process::Output{};
    }

    // One request per element; the replies parsed, one per line.
    std::vector<json> session(const std::vector<json>& requests) {
        std::string input;
        // dump() without indentation writes each request on a single line, which is the framing
        // the server reads.
        for (const auto& r : requests) input += r.dump() + "\n";
        auto out = run(input);
        // Every session must end with status 0 and an empty standard error, so a tool failure
        // counts only when it comes back as a reply.
        EXPECT_EQ(out.status.code, 0) << out.describe();
        EXPECT_EQ(out.err, "");
        std::vector<json> replies;
        // json::parse throws on a line that is not JSON, which fails the test at this point.
        for (const auto& line : lines_of(out.out)) replies.push_back(json::parse(line));
        return replies;
    }

    // One tools/call with id 1 in its own process. It returns the reply's "result", or a null JSON
    // when no reply came.
    json call(const std::string& name, const json& args) {
        auto replies = session({{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                                 {"params", {{"name", name}, {"arguments", args}}}}});
        EXPECT_EQ(replies.size(), 1u);
        // On a JSON-RPC error reply, operator[] on the non-const element yields a null "result",
        // so comparisons against text_result then fail.
        return replies.empty() ? json() : replies[0]["result"];
    }

    // Builds the exact shape a tool reply has: one text item in "content", and "isError" only when
    // asked for. Because EXPECT_EQ compares whole objects, a success must have no "isError" key at
    // all.
    static json text_result(const std::string& text, bool is_error = false) {
        json r{{"content", json::array({json{{"type", "text"}, {"text", text}}})}};
        if (is_error) r["isError"] = true;
        return r;
    }

    fakes::FakeLlama llama_;
    TempDir home_;
};

// Both cases share one HOME and run in order: the first needs the data folder empty, and the
// second then puts a folder where the store file belongs.
TEST_F(McpProcess, StartUpFailuresGoToStandardErrorWithStatusOne) {
    const fs::path store = data_dir_of(home_.path()) / "vantel.db";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string err_prefix;
    };
    const Case cases[] = {
        {"no store", [] {},
         "vantel mcp: no Quillet index at " + store.string() + "; open Quillet once first\n"},
        {"store is a folder", [&] { fs::create_directories(store); }, "vantel mcp: database: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        // A ping without "jsonrpc" is enough, because start-up fails before any request is read.
        auto out = run(std::string(R"({"id":1,"method":"ping"})") + "\n");
        EXPECT_EQ(out.status.code, 1);
        EXPECT_EQ(out.out, "");
        // Only the prefix is compared because the database's own wording follows it; the next
        // check requires the whole message to be one line.
        EXPECT_EQ(out.err.substr(0, c.err_prefix.size()), c.err_prefix) << out.err;
        EXPECT_EQ(lines_of(out.err).size(), 1u) << out.err;
    }
    fs::remove_all(store);
    EXPECT_FALSE(fs::exists(store)) << "the server never creates a store";
}

// Seeded first so that only framing is under test; empty input must end with status 0 and write
// nothing at all.
TEST_F(McpProcess, FramesRequestsAndEndsWithTheInput) {
    seed_home(home_.path());
    auto empty = run("");
    EXPECT_EQ(empty.status.code, 0);
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err, "");

    // Blank lines, including one that is only "\r\n", are skipped. Messages without an id get no
    // reply, a "\r" before the newline is accepted, and a final line with surrounding spaces and
    // no newline is still answered.
    const std::string input =
        "\r\n"
        "   \t\n"
        "{\n"
        "{\"id\":1,\"method\":\"ping\"}{\"id\":2,\"method\":\"ping\"}\n"
        "not json\n"
        "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
        "{\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"name\":\"read_note\"}}\n"
        "[{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}]\n"
        "{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"ping\"}\r\n"
        "{\"jsonrpc\":\"2.0\",\"id\":\"abc\",\"method\":\"ping\"}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":{\"z\":1,\"a\":[2]},\"method\":\"ping\"}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":7}\n"
        "  {\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"ping\"}  ";
    // Replies come in input order, one per line, and an id of any JSON type, null included, is
    // echoed back.
    auto out = run(input);
    EXPECT_EQ(out.status.code, 0);
    EXPECT_EQ(out.err, "");
    const std::string parse_error = R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})";
    // Keys come out sorted, "error" and "id" before "jsonrpc", and so do the keys inside an echoed
    // object id. A non-string method gets "method not found" with an empty name.
    EXPECT_EQ(lines_of(out.out), (std::vector<std::string>{
                                     parse_error,
                                     parse_error,
                                     parse_error,
                                     R"({"id":null,"jsonrpc":"2.0","result":{}})",
                                     R"({"id":"abc","jsonrpc":"2.0","result":{}})",
                                     R"({"id":{"a":[2],"z":1},"jsonrpc":"2.0","result":{}})",
                                     R"({"error":{"code":-32601,"message":"method not found: "},"id":4,"jsonrpc":"2.0"})",
                                     R"({"id":5,"jsonrpc":"2.0","result":{}})",
                                 }));
    // The last reply ends with a newline, although the input's last line has none.
    EXPECT_EQ(out.out.back(), '\n');
}

TEST_F(McpProcess, UnreadableInputIsFatalAfterEarlierReplies) {
    seed_home(home_.path());
    // The second line carries the byte 0xff, which is not valid UTF-8.
    auto out = run("{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"p\xff\"}\n{\"id\":3,\"method\":\"ping\"}\n");
    // The first reply is already written, then the process stops with status 1, so the third ping
    // is never answered.
    EXPECT_EQ(out.status.code, 1);
    EXPECT_EQ(out.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
    EXPECT_EQ(out.err, "vantel mcp: io: stream did not contain valid UTF-8\n");
}

// Runs the executable with `argv` (argv[0] included, as given) directly, optionally with its
// standard output's reading end already closed; returns the exit status and standard error.
struct Raw {
    // -1 is left in place when the pipes cannot be made.
    int status = -1;
    std::string out;
    std::string err;
};
// The executable is always the built binary, while `argv` is passed as given, so argv[0] can be
// anything. `env` is the whole environment, and `err_file` collects standard error.
Raw spawn_raw(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& input,
              bool close_output, const fs::path& err_file) {
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int in[2], out[2];
    // Plain pipe() leaves the descriptors open across exec, so the child closes its unused ends
    // before execve. Otherwise its own copy of the input's write end would keep standard input
    // from ever ending, and its copy of the output's read end would keep writes from failing.
    if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
    // Truncated on every call, so a test that reuses one file reads only this run's standard
    // error.
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err, 2);
        ::close(in[1]);
        ::close(out[0]);
        ::execve(kQuillet.c_str(), args.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err);
    // Closing the only reading end before any input is sent means the child's first reply goes to
    // a pipe with no reader.
    if (close_output) ::close(out[0]);
    // The test process's own write of the input must not kill it with SIGPIPE if the child has
    // already exited.
    process::ignore_sigpipe();
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    Raw raw;
    // Reading to end of file before waitpid keeps a child with a large reply from blocking on a
    // full pipe. The end comes when the child exits and its output closes.
    if (!close_output) {
        char buf[4096];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) raw.out.append(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Uses the shell convention for a signal death, 128 plus the signal number, so a SIGPIPE death
    // would read 141, not 0 or 1.
    raw.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Read only after the child has been reaped, so the file holds all of its standard error.
    std::ifstream e(err_file);
    raw.err.assign(std::istreambuf_iterator<char>(e), {});
    return raw;
}

TEST_F(McpProcess, ClosedOutputIsFatal) {
    seed_home(home_.path());
    const std::vector<std::string> env = {"HOME=" + home_.path().string(), "TZ=UTC"};
    // No embedding URL is given; a ping does not need one.
    auto raw = spawn_raw({kQuillet.string(), "--mcp"}, env, "{\"id\":1,\"method\":\"ping\"}\n", true, home_ / "err");
    // A status of 1 with a message, not 141, shows the server turns the failed write into an error
    // exit instead of dying from the signal.
    EXPECT_EQ(raw.status, 1);
    EXPECT_EQ(raw.err, "vantel mcp: io: Broken pipe\n");
}

// Only the exact argument "--mcp" selects the server; anything else starts the desktop
// application.
TEST_F(McpProcess, MatchesTheSwitchInAnyPositionExactly) {
    seed_home(home_.path());
    const std::vector<std::string> env = {"HOME=" + home_.path().string(), "TZ=UTC"};
    const std::string ping = "{\"id\":1,\"method\":\"ping\"}\n";
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        bool serves;
    };
    const Case cases[] = {
        {"first argument", {kQuillet.string(), "--mcp"}, true},
        {"after others", {kQuillet.string(), "extra", "-x", "--mcp", "more"}, true},
        {"as the program name", {"--mcp"}, true},
        {"upper case", {kQuillet.string(), "--MCP"}, false},
        {"single dash", {kQuillet.string(), "-mcp"}, false},
        {"with a value", {kQuillet.string(), "--mcp=1"}, false},
        {"none", {kQuillet.string()}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one error file, which spawn_raw truncates each time.
        auto raw = spawn_raw(c.argv, env, ping, false, home_ / "err");
        if (c.serves) {
            EXPECT_EQ(raw.status, 0);
            EXPECT_EQ(raw.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
            EXPECT_EQ(raw.err, "");
        } else {
            EXPECT_NE(raw.status, 0);
            EXPECT_EQ(raw.out, "");
            // The desktop application, which needs a display this environment does not give it.
            EXPECT_NE(raw.err.find("no display"), std::string::npos) << raw.err;
        }
    }
}

TEST_F(McpProcess, DescribesItselfAndItsTools) {
    seed_home(home_.path());
    std::vector<json> requests;
    // The last version is not one the server knows.
    const char* versions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05", "2099-01-01"};
    int id = 0;
    for (const char* v : versions) {
        requests.push_back({{"jsonrpc", "2.0"}, {"id", ++id}, {"method", "initialize"},
                            {"params", {{"protocolVersion", v}, {"capabilities", json::object()},
                                        {"clientInfo", {{"name", "test"}, {"version", "0"}}}}}});
    }
    requests.push_back({{"jsonrpc", "2.0"}, {"id", ++id}, {"method", "ping"}});
    requests.push_back({{"jsonrpc", "2.0"}, {"id", ++id}, {"method", "tools/list"}});
    requests.push_back({{"jsonrpc", "2.0"}, {"id", ++id}, {"method", "resources/list"}});
    requests.push_back({{"jsonrpc", "2.0"}, {"id", ++id}, {"method", "tools/call"}, {"params", {{"name", "read_notes"}}}});
    auto replies = session(requests);
    // Nine replies: five initialize, then ping, tools/list, resources/list and tools/call, with
    // ids 1 to 9 in that order.
    ASSERT_EQ(replies.size(), 9u);

    // Known versions are echoed back, and the unknown one is answered with "2025-06-18".
    const char* chosen[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05", "2025-06-18"};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(versions[i]);
        const json& r = replies[static_cast<std::size_t>(i)]["result"];
        EXPECT_EQ(r["protocolVersion"], chosen[i]);
        EXPECT_EQ(r["serverInfo"], (json{{"name", "vantel"}, {"title", "Quillet"}, {"version", "1.0.0"}}));
        EXPECT_EQ(r["capabilities"], (json{{"tools", json::object()}}));
        // rfind with position 0 finds a match only at the start, so comparing with 0 checks a
        // prefix.
        EXPECT_EQ(r["instructions"].get<std::string>().rfind("Quillet gives you the user's own documents", 0), 0u);
    }
    // The ping was the sixth request, so its id is 6 and its result is an empty object.
    EXPECT_EQ(replies[5], (json{{"jsonrpc", "2.0"}, {"id", 6}, {"result", json::object()}}));

    const json& list = replies[6]["result"]["tools"];
    ASSERT_EQ(list.size(), 4u);
    std::vector<std::string> names;
    for (const auto& t : list) names.push_back(t["name"]);
    // The order of the list is part of what is tested.
    EXPECT_EQ(names, (std::vector<std::string>{"search_personal_context", "list_conversations", "recent_messages", "read_note"}));
    // Whole schemas are compared, so any change to a description, bound or enum value fails here.
    const json schemas[] = {
        json::parse(R"J({"type":"object","required":["query"],"properties":{)J"
                    R"J("query":{"type":"string","description":"What to look for, in plain words, e.g. 'when is Tamsin flying back'"},)J"
                    R"J("source":{"type":"string","enum":["notes","whatsapp","imessage","mail","calendar"],"description":"Only search this source"},)J"
                    R"J("chat":{"type":"string","description":"Only search conversations with this person or group"},)J"
                    R"J("limit":{"type":"integer","minimum":1,"maximum":20,"description":"How many excerpts (default 8)"}}})J"),
        json::parse(R"J({"type":"object","properties":{)J"
                    R"J("filter":{"type":"string","description":"Only chats whose name contains this"},)J"
                    R"J("limit":{"type":"integer","minimum":1,"maximum":200}}})J"),
        json::parse(R"J({"type":"object","required":["chat"],"properties":{)J"
                    R"J("chat":{"type":"string","description":"Contact or group name"},)J"
                    R"J("limit":{"type":"integer","minimum":1,"maximum":10,"description":"How many conversation windows (default 3)"}}})J"),
        json::parse(R"J({"type":"object","required":["path"],"properties":{"path":{"type":"string"}}})J"),
    };
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(list[i]["inputSchema"], schemas[i]);
        // Every tool is marked read-only and closed-world.
        EXPECT_EQ(list[i]["annotations"], (json{{"openWorldHint", false}, {"readOnlyHint", true}}));
    }
    const json titles = json::array({"Search my notes and chats", "List conversations", "Recent messages in a chat",
                                     "Read a whole note"});
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(list[i]["title"], titles[i]);

    // An unknown method is a JSON-RPC error with code -32601, while an unknown tool is a tool
    // result with "isError", as the next check shows.
    EXPECT_EQ(replies[7]["error"], (json{{"code", -32601}, {"message", "method not found: resources/list"}}));
    EXPECT_EQ(replies[8]["result"], text_result("unknown tool read_notes", true));
}

TEST_F(McpProcess, EachToolAnswersInItsFormat) {
    seed_home(home_.path());
    // Each call is its own process against the same seeded store; the filter "team" also matches
    // "Team lunch" and "Design team", so the match ignores case and position.
    EXPECT_EQ(call("list_conversations", {{"filter", "team"}}),
              text_result("- Team lunch (whatsapp, last active 2026-09-21 14:30)\n"
                          "- Team (whatsapp, last active 2026-09-21 14:15)\n"
                          "- Design team (imessage, last active 2026-09-21 14:13)"));
    // The second name gives exactly the same result as list_conversations.
    EXPECT_EQ(call("list_whatsapp_chats", {{"filter", "team"}}), call("list_conversations", {{"filter", "team"}}));
    // With limit 2, the reply holds two windows numbered [1] and [2], separated by "\n\n---\n\n";
    // the window numbers of the chat itself follow each name.
    EXPECT_EQ(call("recent_messages", {{"chat", "Team"}, {"limit", 2}}),
              text_result("[1] Team, window 3\nSam: message number 3\n\n---\n\n[2] Team, window 4\nSam: message number 4"));
    // The note comes back whole, with its empty heading and the spaces around the last line kept.
    EXPECT_EQ(call("read_note", {{"path", "/notes/Trip.md"}}),
              text_result("# Trip\n\n## Flights\nTamsin flies back on Friday from Lisbon.\n\n\n## \n"
                          "  Hotel booked near the river.  \n"));

    const json search = call("search_personal_context", {{"query", "when is Tamsin flying back from Lisbon"}});
    ASSERT_FALSE(search.contains("isError")) << search;
    const std::string text = search["content"][0]["text"];
    // Excerpts are numbered from "[1] ".
    EXPECT_EQ(text.rfind("[1] ", 0), 0u) << text;
    EXPECT_NE(text.find("Note: Flights (path: /notes/Trip.md)\nTamsin flies back on Friday from Lisbon."),
              std::string::npos)
        << text;
    // The search must have asked the fake for at least one embedding, so this result did not come
    // from text matching alone.
    EXPECT_GE(llama_.count("/v1/embeddings"), 1u);

    struct Failure {
        const char* tool;
        json args;
        const char* text;
    };
    const Failure failures[] = {
        {"search_personal_context", {{"query", "  "}}, "query is required"},
        {"search_personal_context", {{"query", "lunch"}, {"chat", "Nobody"}},
         "No conversation with \"Nobody\". Use list_conversations to find it."},
        {"recent_messages", {{"chat", "Nobody"}}, "No conversation with \"Nobody\". Use list_conversations to find it."},
        {"read_note", {{"path", "/notes/None.md"}}, "/notes/None.md isn't in the index. Use a path from search results."},
        {"no_such_tool", json::object(), "unknown tool no_such_tool"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.text);
        EXPECT_EQ(call(f.tool, f.args), text_result(f.text, true));
    }
}

TEST_F(McpProcess, SearchWithoutAnEmbeddingServerIsAToolError) {
    seed_home(home_.path());
    // The fake is made and destroyed in its own scope, so its URL names an address whose server is
    // gone.
    std::string refused;
    {
        fakes::FakeLlama gone;
        refused = gone.url();
    }
    process::Command cmd;
    cmd.argv = {kQuillet.string(), "--mcp"};
    cmd.env = {{"HOME", home_.path().string()}, {"VANTEL_EMBED_URL", refused}, {"TZ", "UTC"}};
    cmd.stdin_data = R"({"id":1,"method":"tools/call","params":{"name":"search_personal_context","arguments":{"query":"lunch"}}})"
                     "\n";
    cmd.time_limit = kHang;
    auto out = process::system_runner().run(cmd);
    ASSERT_TRUE(out.ok());
    // An embedding server that cannot be reached leaves the exit status at 0 and standard error
    // empty; the failure comes back only as the tool's reply.
    EXPECT_EQ(out->status.code, 0);
    EXPECT_EQ(out->err, "");
    // Parsing all of standard output requires exactly one reply; the trailing newline is
    // whitespace the parser accepts.
    auto reply = json::parse(out->out);
    EXPECT_EQ(reply["result"]["isError"], true);
    EXPECT_EQ(reply["result"]["content"][0]["text"].get<std::string>().rfind("network: ", 0), 0u) << reply;
}

// With no server named in the environment, none recorded and none on the fixed port, the
// program starts the stand-in built beside it; the stand-in ends with the program.
TEST_F(McpProcess, SearchStartsTheStandInBesideTheProgramAndItEndsWithIt) {
    ASSERT_TRUE(fs::exists(kQuillet.parent_path() / embedder::kStandinProgram)) << "build the llama-standin target";
    // A healthy server there is the user's own, which the program uses instead.
    if (embedder::healthy(embedder::kFixedAddress)) GTEST_SKIP() << "a server already listens on 127.0.0.1:8081";
    seed_home(home_.path());
    // The record the program writes for a server it started; its pid and url are checked below.
    const fs::path record_file = data_dir_of(home_.path()) / "embed.json";
    const fs::path err_file = home_ / "err";

    // Forked by hand instead of through run, because the record must be read while the program is
    // still running; CLOEXEC keeps the test's own pipe ends out of the exec'd program.
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const std::string home_var = "HOME=" + home_.path().string();
    char* const argv[] = {const_cast<char*>(kQuillet.c_str()), const_cast<char*>("--mcp"), nullptr};
    char* const envp[] = {const_cast<char*>(home_var.c_str()), const_cast<char*>("TZ=UTC"), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Opened in the child after the fork, so the parent holds no descriptor for the error
        // file.
        const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err, 2);
        ::execve(kQuillet.c_str(), argv, envp);
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    ::close(in[0]);
    ::close(out[1]);
    process::ignore_sigpipe();

    const std::string request =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_personal_context",)"
        R"("arguments":{"query":"when is Tamsin flying back from Lisbon"}}})"
        "\n";
    EXPECT_EQ(::write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string pending;
    // Waits for the reply, or gives up after the hang guard.
    const auto line = read_line(out[0], pending);

    // While the program runs: its record names the stand-in it started.
    std::ifstream record_in(record_file);
    const auto record = embedder::parse_record(std::string((std::istreambuf_iterator<char>(record_in)), {}));
    const std::string running = record ? program_of(record->pid) : "";

    ::close(in[1]);
    // Closing the input is the clean way to end the program; wait_for gives its exit status.
    EXPECT_EQ(testing_support::wait_for(pid, kHang), 0);
    std::string rest;
    while (auto more = read_line(out[0], pending)) rest += *more + "\n";
    rest += pending;
    ::close(out[0]);

    ASSERT_TRUE(line.has_value());
    const json reply = json::parse(*line);
    ASSERT_FALSE(reply["result"].contains("isError")) << reply;
    const std::string text = reply["result"]["content"][0]["text"];
    EXPECT_NE(text.find("Note: Flights (path: /notes/Trip.md)\nTamsin flies back on Friday from Lisbon."),
              std::string::npos)
        << text;
    // Nothing but the reply on standard output, and nothing on standard error.
    EXPECT_EQ(rest, "");
    std::ifstream err_in(err_file);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(err_in)), {}), "");

    ASSERT_TRUE(record.has_value()) << "no record of a started server";
    EXPECT_EQ(record->url.rfind("http://127.0.0.1:", 0), 0u) << record->url;
    EXPECT_NE(record->url, embedder::kFixedAddress);
    EXPECT_EQ(running, embedder::kStandinProgram);
    const bool left_running = alive(record->pid);
    if (left_running && program_of(record->pid) == embedder::kStandinProgram) ::kill(static_cast<pid_t>(record->pid), SIGKILL);
    EXPECT_FALSE(left_running) << "the stand-in outlived the program";
    // The record is gone once the program has ended.
    EXPECT_FALSE(fs::exists(record_file));
}

// The record of the server started for `home`; a missing file gives an empty string to
// parse_record.
std::optional<embedder::Record> record_in(const fs::path& home) {
    std::ifstream in(data_dir_of(home) / "embed.json");
    return embedder::parse_record(std::string((std::istreambuf_iterator<char>(in)), {}));
}

// A program killed outright leaves nothing to stop its stand-in: the stand-in sees its last user
// gone and ends by itself, and the next start finds its record stale and starts another.
TEST_F(McpProcess, TheStandInEndsAfterItsProgramIsKilled) {
    ASSERT_TRUE(fs::exists(kQuillet.parent_path() / embedder::kStandinProgram)) << "build the llama-standin target";
    if (embedder::healthy(embedder::kFixedAddress)) GTEST_SKIP() << "a server already listens on 127.0.0.1:8081";
    seed_home(home_.path());
    const fs::path err_file = home_ / "err";

    std::optional<embedder::Record> first;
    {
        // Scoped so that the program's object is gone before the next one is made. crash() clears
        // the pid, so the destructor does not signal it again.
        McpChild program(home_.path(), err_file);
        ASSERT_TRUE(program.started());
        EXPECT_NE(program.search("when is Tamsin flying back from Lisbon").find(kTamsin), std::string::npos);
        // Read after a search, which is when the program has needed an embedding server.
        first = record_in(home_.path());
        ASSERT_TRUE(first.has_value());
        ASSERT_EQ(program_of(first->pid), embedder::kStandinProgram);
        program.crash();
    }
    const bool ended = ends(first->pid);
    // Checked by name before the kill, for the same reason as in the test above.
    if (!ended && program_of(first->pid) == embedder::kStandinProgram) ::kill(static_cast<pid_t>(first->pid), SIGKILL);
    EXPECT_TRUE(ended) << "the stand-in outlived the program that was killed";

    McpChild next(home_.path(), err_file);
    EXPECT_NE(next.search("when is Tamsin flying back from Lisbon").find(kTamsin), std::string::npos);
    const auto second = record_in(home_.path());
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->pid, first->pid);
    EXPECT_EQ(next.finish(), 0);
    // Checked right after the clean exit, with no polling: finish() has already waited for the
    // program to end.
    EXPECT_FALSE(alive(second->pid));
    // The record is gone after the clean exit.
    EXPECT_FALSE(fs::exists(data_dir_of(home_.path()) / "embed.json"));
}

// Two programs share one stand-in (the window and the MCP process do): it serves while either
// runs, whichever started it and however the other ended, and ends after the last of them.
TEST_F(McpProcess, TwoProgramsShareTheStandInWhileEitherRuns) {
    ASSERT_TRUE(fs::exists(kQuillet.parent_path() / embedder::kStandinProgram)) << "build the llama-standin target";
    if (embedder::healthy(embedder::kFixedAddress)) GTEST_SKIP() << "a server already listens on 127.0.0.1:8081";
    seed_home(home_.path());
    const fs::path err_file = home_ / "err";
    for (bool starter_crashes : {true, false}) {
        SCOPED_TRACE(starter_crashes ? "the starter is killed" : "the starter ends cleanly");
        McpChild starter(home_.path(), err_file);
        EXPECT_NE(starter.search("Tamsin Lisbon").find(kTamsin), std::string::npos);
        const auto record = record_in(home_.path());
        ASSERT_TRUE(record.has_value());
        ASSERT_EQ(program_of(record->pid), embedder::kStandinProgram);

        McpChild other(home_.path(), err_file);
        EXPECT_NE(other.search("Tamsin Lisbon").find(kTamsin), std::string::npos);
        EXPECT_EQ(record_in(home_.path())->pid, record->pid) << "the second program started a stand-in of its own";

        if (starter_crashes) {
            starter.crash();
        } else {
            EXPECT_EQ(starter.finish(), 0);
        }
        // The other program still uses it: nothing has ended.
        EXPECT_TRUE(alive(record->pid));
        EXPECT_NE(other.search("flying back from Lisbon").find(kTamsin), std::string::npos);
        EXPECT_EQ(record_in(home_.path())->pid, record->pid);

        EXPECT_EQ(other.finish(), 0);
        const bool ended = ends(record->pid);
        if (!ended && program_of(record->pid) == embedder::kStandinProgram) ::kill(static_cast<pid_t>(record->pid), SIGKILL);
        EXPECT_TRUE(ended) << "the stand-in outlived both programs";
    }
    // All four programs appended their standard error to this one file, so an empty file means
    // none of them wrote anything.
    std::ifstream err_in(err_file);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(err_in)), {}), "");
}

// Not a test of its own: prepares the store that the SDK test (tests/e2e/mcp_sdk.test.mjs) serves,
// in the home folder that it names.
TEST(McpSdkStore, SeedsTheHomeNamedByTheEnvironment) {
    // Unset in ordinary runs, so the test is skipped there and seeds nothing.
    const char* home = std::getenv("QUILLET_MCP_SEED_HOME");
    if (home == nullptr) GTEST_SKIP() << "run by the SDK test";
    seed_home(home);
}

}  // namespace
