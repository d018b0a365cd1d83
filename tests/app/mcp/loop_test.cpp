#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "jsonutil.hpp"
#include "mcp.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using testing_support::TempDir;

// A server over an empty store whose embedding server can never be had, counting the attempts.
class McpLoop : public ::testing::Test {
protected:
    void SetUp() override {
        auto conn = db::open(dir_ / "vantel.db");
        ASSERT_TRUE(conn.ok()) << conn.error().display();
        auto server = mcp::Server::create(std::make_shared<db::SharedConnection>(std::move(*conn)),
                                          [this]() -> Result<embedder::EmbedServer> {
                                              // Every call of this factory counts in `obtained_`
                                              // and fails with the same error, so the tests can
                                              // tell whether a request ever asked for the
                                              // embedding server and can expect this text as the
                                              // failure a tool reports.
                                              ++obtained_;
                                              return error::Error::other("bundled llama-server not found");
                                          });
        ASSERT_TRUE(server.ok());
        server_ = std::move(*server);
    }

    // Serves `input` from a file into another file; returns what was written.
    std::string serve(const std::string& input, Status* status = nullptr) {
        // Both files are truncated on every call, so nothing from an earlier `serve` in the same
        // test leaks into the output that is read back.
        const auto in_path = dir_ / "in", out_path = dir_ / "out";
        std::ofstream(in_path, std::ios::binary | std::ios::trunc) << input;
        const int in = ::open(in_path.c_str(), O_RDONLY);
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The loop reads from `in` until the input ends or a fatal error stops it; the descriptors
        // are closed only after it returns, and the output file is read back only after that.
        Status st = mcp::serve(*server_, in, out);
        ::close(in);
        ::close(out);
        // A caller that passes `status` checks the result itself, since some cases expect the loop
        // to fail; otherwise the loop must end without error.
        if (status != nullptr) *status = st;
        else EXPECT_TRUE(st.ok()) << st.error().display();
        std::ifstream read(out_path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(read), {});
    }

    TempDir dir_;
    std::unique_ptr<mcp::Server> server_;
    int obtained_ = 0;
};

constexpr const char* kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
// Reply keys come out sorted ("id", "jsonrpc", "result"), each reply ends in one line feed, and
// the id is echoed back.
constexpr const char* kPong = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n";
// A parse error carries a null id, since no id could be read from the line.
constexpr const char* kParseError = "{\"error\":{\"code\":-32700,\"message\":\"parse error\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n";

TEST_F(McpLoop, FramesOneReplyPerRequestLine) {
    struct Case {
        const char* name;
        std::string input;
        std::string output;
    };
    const std::string ping = kPing, pong = kPong, parse_error = kParseError;
    // Lines are split before any parsing, so a line that fails ("{" alone) gives one parse error
    // and the next line is served normally. Blank lines, notifications, batch arrays and bare
    // values give no reply. An id of any JSON type is echoed, with object keys re-sorted ("b","a"
    // becomes "a","b"). A method that is missing or not a string is reported as not found, with an
    // empty name.
    const Case cases[] = {
        {"empty input", "", ""},
        {"blank lines", "\n   \t \n\n", ""},
        {"carriage return before the line feed", ping + "\r\n" + ping + "\r\n", pong + pong},
        {"last line without a line feed", ping, pong},
        {"white space around the value", "  \t" + ping + "  \r\n", pong},
        {"unfinished value, then a good line", "{\n" + ping + "\n", parse_error + pong},
        {"two values on one line", ping + " " + ping + "\n", parse_error},
        {"not JSON", "hello\n", parse_error},
        {"id null", R"({"id":null,"method":"ping"})" "\n", "{\"id\":null,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
        {"id text", R"({"id":"abc","method":"ping"})" "\n", "{\"id\":\"abc\",\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
        {"id object", R"({"id":{"b":[1,2.5],"a":true},"method":"ping"})" "\n",
         "{\"id\":{\"a\":true,\"b\":[1,2.5]},\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
        {"negative id", R"({"id":-7,"method":"ping"})" "\n", "{\"id\":-7,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
        {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n", ""},
        {"batch array", "[" + ping + "," + ping + "]\n", ""},
        {"a bare value", "42\n", ""},
        {"method a number", R"({"id":2,"method":5})" "\n",
         "{\"error\":{\"code\":-32601,\"message\":\"method not found: \"},\"id\":2,\"jsonrpc\":\"2.0\"}\n"},
        {"no method", R"({"id":2})" "\n",
         "{\"error\":{\"code\":-32601,\"message\":\"method not found: \"},\"id\":2,\"jsonrpc\":\"2.0\"}\n"},
        {"text beyond ASCII written as UTF-8", "{\"id\":3,\"method\":\"p\\u00efng \xe2\x9c\x93\"}\n",
         "{\"error\":{\"code\":-32601,\"message\":\"method not found: pïng ✓\"},\"id\":3,\"jsonrpc\":\"2.0\"}\n"},
        {"replies in request order", R"({"id":1,"method":"ping"})" "\n" R"({"id":2,"method":"nope"})" "\n" + ping + "\n",
         pong + "{\"error\":{\"code\":-32601,\"message\":\"method not found: nope\"},\"id\":2,\"jsonrpc\":\"2.0\"}\n" + pong},
        {"params ignored by ping, jsonrpc not checked", R"({"jsonrpc":"1.0","id":1,"method":"ping","params":[1],"x":0})" "\n",
         pong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(serve(c.input), c.output);
    }
}

// Wraps `inner` in `depth` array brackets: nested(2) is "[[1]]".
std::string nested(std::size_t depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST_F(McpLoop, DeepNestingIsAParseErrorAndTheLoopGoesOn) {
    const std::string ping = kPing, pong = kPong, parse_error = kParseError;
    // With the request's own object around it, this id reaches exactly `kMaxDepth` levels, the
    // deepest that still parses.
    const std::string deep_id = nested(jsonutil::kMaxDepth - 1);
    struct Case {
        const char* name;
        std::string input;
        std::string output;
    };
    const Case cases[] = {
        {"params nested 200,000 deep",
         R"({"id":1,"method":"ping","params":)" + nested(200'000) + "}\n" + ping + "\n", parse_error + pong},
        {"id nested 100,000 deep", R"({"method":"ping","id":)" + nested(100'000) + "}\n" + ping + "\n",
         parse_error + pong},
        {"objects nested one level too deep", [] {
             std::string params;
             // With the request's own object, one level past the limit.
             for (std::size_t i = 0; i < jsonutil::kMaxDepth; ++i) params += R"({"a":)";
             params += "1" + std::string(jsonutil::kMaxDepth, '}');
             return R"({"id":1,"method":"ping","params":)" + params + "}\n" + kPing + "\n";
         }(),
         parse_error + pong},
        {"an id within the depth is copied unchanged",
         R"({"method":"ping","id":)" + deep_id + "}\n",
         "{\"id\":" + deep_id + ",\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
        {"brackets inside strings do not count",
         R"({"id":1,"method":"ping","params":")" + std::string(1000, '[') + "\"}\n", pong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(serve(c.input), c.output);
    }
}

TEST_F(McpLoop, OverlongLineIsAParseErrorAndReadingGoesOnAfterIt) {
    const std::string ping = kPing, pong = kPong, parse_error = kParseError;
    // 17 MiB of a string value, with characters of several bytes cut across every read.
    std::string long_value;
    while (long_value.size() < 17u * 1024 * 1024) long_value += "caf\u00e9 \u2713 \U0001F600 ";
    const std::string overlong = R"({"id":5,"method":"ping","params":")" + long_value + "\"}";
    EXPECT_EQ(serve(ping + "\n" + overlong + "\n" + ping + "\n"), pong + parse_error + pong);
    // The same over-long line, with no line feed after it, still yields exactly one parse error.
    EXPECT_EQ(serve(overlong), parse_error) << "an over-long last line without a line feed";

    // Invalid UTF-8 deep inside the over-long line is still fatal.
    std::string bad = overlong;
    // 0xff can never appear in UTF-8. The loop still checks the bytes of an over-long line it
    // skips, so this stops the loop: only the first ping is answered and the status carries the
    // UTF-8 error.
    bad[16u * 1024 * 1024 + 7] = '\xff';
    Status st;
    EXPECT_EQ(serve(ping + "\n" + bad + "\n" + ping + "\n", &st), pong);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().display(), "io: stream did not contain valid UTF-8");
}

TEST_F(McpLoop, NotificationsHaveNoEffect) {
    const std::string search_without_id =
        R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"search_personal_context","arguments":{"query":"x"}}})";
    // Without an id the call is a notification, so nothing is written and the embedding server is
    // never asked for.
    EXPECT_EQ(serve(search_without_id + "\n"), "");
    EXPECT_EQ(obtained_, 0);
    // With an id the same call tries to obtain the server and reports the failure as a tool error.
    const std::string with_id = R"({"id":9,"method":"tools/call","params":{"name":"search_personal_context","arguments":{"query":"x"}}})";
    // The failure to obtain the server comes back as a tool result with `isError` true and the
    // factory's message as its text, not as a JSON-RPC error.
    EXPECT_EQ(serve(with_id + "\n"),
              "{\"id\":9,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"bundled llama-server not found\","
              "\"type\":\"text\"}],\"isError\":true}}\n");
    EXPECT_EQ(obtained_, 1);
}

TEST_F(McpLoop, InvalidUtf8EndsTheLoopAfterEarlierReplies) {
    struct Case {
        const char* name;
        std::string bad_line;
    };
    const Case cases[] = {
        {"stray byte", "\xff"},
        {"inside a JSON text", "{\"id\":1,\"method\":\"p\xc3\x28ng\"}"},
        {"encoded surrogate", "{\"id\":1,\"method\":\"\xed\xa0\x80\"}"},
        {"overlong slash", "\xc0\xaf"},
        {"cut off at the end of input", std::string("{\"id\":1}\xe2\x9c")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Status st;
        // Each bad line sits between two pings. The first ping is answered, the bad line ends the
        // loop, and the last ping gets no reply.
        const std::string out = serve(std::string(kPing) + "\n" + c.bad_line + "\n" + kPing + "\n", &st);
        EXPECT_EQ(out, kPong) << "the reply before, none after";
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().display(), "io: stream did not contain valid UTF-8");
    }
}

TEST_F(McpLoop, ReadAndWriteFailuresAreInputOutputErrors) {
    // Without ignoring SIGPIPE, a write to a pipe with no reader would kill the test process. With
    // it, the write fails and the loop reports "io: Broken pipe".
    process::ignore_sigpipe();
    // Output whose reader has gone.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    const auto in_path = dir_ / "in";
    std::ofstream(in_path) << kPing << "\n";
    const int in = ::open(in_path.c_str(), O_RDONLY);
    Status st = mcp::serve(*server_, in, fds[1]);
    ::close(in);
    ::close(fds[1]);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().display(), "io: Broken pipe");

    // Input that cannot be read: a folder.
    const int folder = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
    const int out = ::open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    st = mcp::serve(*server_, folder, out);
    ::close(folder);
    ::close(out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().display().rfind("io: ", 0), 0u);
}

}  // namespace
