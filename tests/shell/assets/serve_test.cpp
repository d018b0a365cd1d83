// Answering the web view's requests from an asset table: a small table built here with real
// Brotli streams.
#include "assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace {

// The policy contains a script-src directive, so hashes have somewhere to go. The expected
// policies below are this text with hashes added after 'self'.
constexpr std::string_view kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'none'";

// Uses quality 11 and window 22 in generic mode. The buffer is the encoder's bound plus slack,
// then shrunk to the written size; a failure throws rather than return a partial stream.
std::vector<unsigned char> brotli(std::string_view text) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, text.size(),
                               reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()))
        throw std::runtime_error("brotli failed");
    out.resize(size);
    return out;
}

// A table over named texts; every stream is a real Brotli stream of its text.
class Fixture {
public:
    void add(std::string_view path, std::string_view text) {
        // streams_ is a deque, so emplace_back never moves earlier vectors and the data pointers
        // already in entries_ stay valid.
        const auto& stream = streams_.emplace_back(brotli(text));
        entries_.push_back({path, stream.data(), stream.size()});
    }
    // Another path for the last added file's stream, as the build stores identical files.
    void alias(std::string_view path) {
        assets::Entry last = entries_.back();
        last.path = path;
        entries_.push_back(last);
    }
    // Bytes are stored as given, not compressed, so tests can hand serve streams that fail to
    // decode.
    void add_raw(std::string_view path, std::string_view bytes) {
        const auto& stream = streams_.emplace_back(bytes.begin(), bytes.end());
        entries_.push_back({path, stream.data(), stream.size()});
    }
    // Each call builds a fresh Table whose entries point into streams_, so the Table must not
    // outlive the Fixture.
    assets::Table table() const {
        return {entries_, global_, pages_, kPolicy};
    }

    // Public, so a test can set global and per-page hashes before calling table().
    std::vector<std::string_view> global_;
    std::vector<assets::PageHashes> pages_;

private:
    std::deque<std::vector<unsigned char>> streams_;
    std::vector<assets::Entry> entries_;
};

const std::string kIndex = "<!doctype html><title>Quillet</title>";
const std::string k404 = "<!doctype html><p>404: This page could not be found.</p>";

Fixture site() {
    Fixture f;
    f.add("/index.html", kIndex);
    f.add("/404.html", k404);
    f.alias("/_not-found.html");
    f.add("/assets/app.js", "console.log(1)");
    f.add("/assets/app.css", "body{}");
    f.add("/docs/index.html", "<p>docs</p>");
    // The name ends in U+FFFD, the character that bytes which are not UTF-8 decode to in the
    // lookup cases below.
    f.add("/caf\xEF\xBF\xBD.txt", "replacement");
    f.add("/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    return f;
}

TEST(AssetsServe, FindsEachRequestByItsPathAndFallbacks) {
    struct Case {
        const char* name;
        std::string request;
        std::string path;
    };
    // Lookup order, as the debug-log test shows: the path as given, then with .html appended, then
    // with /index.html appended, then /index.html. Escapes, %2F included, are decoded first; bytes
    // that are not UTF-8 become U+FFFD. A decoded ".." or a doubled slash is only looked up as a
    // key, matches nothing and ends at the index.
    const Case cases[] = {
        {"root", "/", "/index.html"},
        {"empty", "", "/index.html"},
        {"the page itself", "/index.html", "/index.html"},
        {"trailing slash", "/index.html/", "/index.html"},
        {"percent-encoded dot", "/index%2Ehtml", "/index.html"},
        {"lower-case escape", "/index%2ehtml", "/index.html"},
        {"query and fragment ignored", "/assets/app.js?v=3#x", "/assets/app.js"},
        {"not-found page by .html", "/404", "/404.html"},
        {"the alias", "/_not-found.html", "/_not-found.html"},
        {"folder by /index.html", "/docs", "/docs/index.html"},
        {"folder with slash", "/docs/", "/docs/index.html"},
        {"unknown path", "/settings/models", "/index.html"},
        {"escape not UTF-8 becomes U+FFFD", "/caf%E9.txt", "/caf\xEF\xBF\xBD.txt"},
        {"raw byte not UTF-8 becomes U+FFFD", "/caf\xE9.txt", "/caf\xEF\xBF\xBD.txt"},
        {"escapes not UTF-8, unknown", "/%FF%FE%80", "/index.html"},
        {"broken escape kept", "/%zz%4", "/index.html"},
        {"parent folders stay table keys", "/%2e%2e/%2e%2e/etc/passwd", "/index.html"},
        {"doubled slash", "//assets/app.js", "/index.html"},
        {"encoded slash", "/assets%2Fapp.js", "/assets/app.js"},
    };
    Fixture f = site();
    const assets::Table table = f.table();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = assets::serve(table, c.request);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->path, c.path);
    }
}

TEST(AssetsServe, BodiesAreDecodedAndTypedByExtension) {
    struct Case {
        const char* request;
        std::string body;
        const char* media_type;
    };
    const Case cases[] = {
        {"/", kIndex, "text/html; charset=utf-8"},
        {"/assets/app.js", "console.log(1)", "text/javascript; charset=utf-8"},
        {"/assets/app.css", "body{}", "text/css; charset=utf-8"},
        {"/caf%EF%BF%BD.txt", "replacement", "text/plain; charset=utf-8"},
        {"/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10), "image/png"},
    };
    Fixture f = site();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        auto response = assets::serve(f.table(), c.request);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, c.body);
        EXPECT_EQ(response->media_type, c.media_type);
    }
    // The extension is matched without regard to case. Only the last path segment counts, so
    // "/a.js/noext" has none.
    EXPECT_EQ(assets::media_type("/a/b.WOFF2"), "font/woff2");
    EXPECT_EQ(assets::media_type("/a/b.unknown"), "application/octet-stream");
    EXPECT_EQ(assets::media_type("/a.js/noext"), "application/octet-stream");
}

TEST(AssetsServe, AliasesServeTheSameBytes) {
    Fixture f = site();
    auto a = assets::serve(f.table(), "/404.html");
    auto b = assets::serve(f.table(), "/_not-found.html");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->body, k404);
    EXPECT_EQ(a->body, b->body);
}

TEST(AssetsServe, PolicyOnlyOnHtmlWithThePagesHashes) {
    Fixture f = site();
    const std::string_view index_hashes[] = {"'sha256-AAA='", "'sha256-BBB='"};
    const std::string_view global[] = {"'sha256-GGG='"};
    f.pages_.push_back({"/index.html", index_hashes});
    f.global_.assign(std::begin(global), std::end(global));
    const assets::Table table = f.table();

    auto index = assets::serve(table, "/");
    ASSERT_TRUE(index && index->policy);
    // Global hashes come before the page's own, all added after 'self' inside script-src.
    EXPECT_EQ(*index->policy,
              "default-src 'self'; style-src 'self' 'unsafe-inline'; "
              "script-src 'self' 'sha256-GGG=' 'sha256-AAA=' 'sha256-BBB='; connect-src 'none'");

    // A page without its own hashes gets the global ones.
    auto not_found = assets::serve(table, "/404");
    ASSERT_TRUE(not_found && not_found->policy);
    EXPECT_EQ(*not_found->policy,
              "default-src 'self'; style-src 'self' 'unsafe-inline'; "
              "script-src 'self' 'sha256-GGG='; connect-src 'none'");

    for (const char* request : {"/assets/app.js", "/assets/app.css", "/logo.png"}) {
        SCOPED_TRACE(request);
        auto response = assets::serve(table, request);
        ASSERT_TRUE(response);
        EXPECT_FALSE(response->policy);
    }

    // Without any hashes the policy is the file's text as it is.
    Fixture plain = site();
    auto response = assets::serve(plain.table(), "/index.html");
    ASSERT_TRUE(response && response->policy);
    EXPECT_EQ(*response->policy, kPolicy);
}

// Only the first directive named exactly script-src receives the hash, not script-src-elem or a
// later duplicate. The hash goes right after that directive's last source, keeping the spacing
// around semicolons. A policy without script-src is returned unchanged.
TEST(AssetsServe, HashesGoIntoTheFirstScriptSrcOnly) {
    const std::string_view hashes[] = {"'sha256-X='"};
    struct Case {
        std::string_view policy;
        std::string expected;
    };
    const Case cases[] = {
        {"script-src 'self'", "script-src 'self' 'sha256-X='"},
        {"default-src 'self' ;  script-src 'self'  ; img-src 'self'",
         "default-src 'self' ;  script-src 'self' 'sha256-X='  ; img-src 'self'"},
        {"script-src-elem 'self'; script-src 'self'; script-src 'none'",
         "script-src-elem 'self'; script-src 'self' 'sha256-X='; script-src 'none'"},
        {"default-src 'self'", "default-src 'self'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy);
        // The hashes are global only, so any page gets them.
        assets::Table table{{}, hashes, {}, c.policy};
        EXPECT_EQ(assets::content_security_policy(table, "/index.html"), c.expected);
    }
}

TEST(AssetsServe, NothingFoundOrUndecodableIsAnErrorLogged) {
    // The capture collects the named logger's messages as "level message" lines.
    testing_support::LogCapture capture("vantel_lib::assets");
    Fixture no_index;
    no_index.add("/assets/app.js", "x");
    // With no /index.html, even the last fallback finds nothing, so serve returns empty and logs
    // an error.
    EXPECT_FALSE(assets::serve(no_index.table(), "/missing"));
    EXPECT_TRUE(capture.has("error no interface file answers /missing"));

    Fixture broken;
    broken.add_raw("/index.html", "not a brotli stream at all");
    EXPECT_FALSE(assets::serve(broken.table(), "/"));
    EXPECT_TRUE(capture.has("error the interface file /index.html does not decompress"));

    // A stream cut short does not decode to a partial file.
    Fixture cut;
    // A long run of one byte compresses well. Cutting two bytes off the end leaves a prefix that
    // may still decode part way, which serve must reject as a whole.
    std::vector<unsigned char> whole = brotli(std::string(5000, 'a') + "tail");
    cut.add_raw("/index.html", std::string_view(reinterpret_cast<const char*>(whole.data()),
                                                whole.size() - 2));
    EXPECT_FALSE(assets::serve(cut.table(), "/"));
}

}  // namespace

namespace {

TEST(AssetsServe, EachFallbackIsLoggedAtDebug) {
    testing_support::LogCapture capture("vantel_lib::assets");
    // Debug is enabled here, since the fallback messages are logged below the default level.
    logging::get("vantel_lib::assets")->set_level(spdlog::level::debug);
    Fixture f = site();
    auto response = assets::serve(f.table(), "/nowhere");
    ASSERT_TRUE(response);
    // Exactly three lines: one for each failed lookup before /index.html answers.
    EXPECT_EQ(capture.lines().size(), 3u);
    EXPECT_TRUE(capture.has("debug no interface file /nowhere, trying /nowhere.html"));
    EXPECT_TRUE(capture.has("debug no interface file /nowhere.html, trying /nowhere/index.html"));
    EXPECT_TRUE(capture.has("debug no interface file /nowhere/index.html, trying /index.html"));

    // A path found as it is logs nothing.
    ASSERT_TRUE(assets::serve(f.table(), "/assets/app.js"));
    // The count is unchanged: the path was found as given, so no fallback ran.
    EXPECT_EQ(capture.lines().size(), 3u);
}

}  // namespace
