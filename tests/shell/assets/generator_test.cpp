// The build's embedding script (scripts/embed-ui.mjs) run on a small export: what it writes is
// read back here (streams, paths, hashes) and served through assets::serve.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "assets.hpp"
#include "hash.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kSource = QUILLET_SOURCE_DIR;
// A small export kept with the tests, so the expected paths, hashes and stream count below are
// fixed.
const fs::path kExport = kSource / "tests/fixtures/ui-export";
const fs::path kPolicyFile = kSource / "ui/content-security-policy.txt";

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Standard base64 with '=' padding. Full 3-byte groups give four characters; a tail of one byte
// gives two and "==", and a tail of two gives three and "=". E.g. "a" (0x61): v = 0x610000,
// indices 24 and 16, giving "YQ==".
std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // i + 2 < size holds only while three whole bytes remain, so the tail cases below see zero,
    // one or two leftover bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
    }
    if (i + 1 == bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8);
        for (int shift : {18, 12, 6}) out += kAlphabet[(v >> shift) & 63];
        out += '=';
    }
    return out;
}

// The policy source admitting one inline script.
std::string script_hash(std::string_view script) {
    // sha256_hex gives hex text. Each pair of digits becomes one byte again, so base64 runs over
    // the 32 raw digest bytes, the form a CSP 'sha256-…' source uses.
    std::string hex = hash::sha256_hex(script);
    std::string digest;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        digest.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return "'sha256-" + base64(digest) + "'";
}

// A C++ string literal as the script writes it (printable ASCII and octal escapes).
std::string unquote(std::string_view literal) {
    std::string out;
    for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
        if (literal[i] == '\\') {
            out.push_back(static_cast<char>(std::stoi(std::string(literal.substr(i + 1, 3)), nullptr, 8)));
            i += 3;
        } else {
            out.push_back(literal[i]);
        }
    }
    return out;
}

// The generated file read back into the same shapes the program compiles it into.
struct Generated {
    std::map<std::string, std::vector<unsigned char>> streams;  // name → bytes
    std::vector<std::pair<std::string, std::string>> files;     // path → stream name
    std::map<std::string, std::vector<std::string>> lists;      // kPageN → hashes
    std::vector<std::pair<std::string, std::string>> pages;     // path → kPageN or "{}"
    std::string policy;

    // The text is parsed line by line as a small state machine. Inside a kStream array, lines are
    // comma-separated decimal bytes up to "};". Inside a kPage array, each line must be one quoted
    // hash. Outside both, file entries, page entries and the kPolicy line are matched, and any
    // other line is ignored.
    explicit Generated(const std::string& text) {
        std::istringstream in(text);
        std::string line;
        std::smatch m;
        const std::regex stream_begin(R"(^const unsigned char (kStream\d+)\[\] = \{$)");
        const std::regex list_begin(R"(^const std::string_view (kPage\d+)\[\] = \{$)");
        // A quoted path that may contain escapes, then the stream's name and its sizeof, as the
        // generated table lists each file.
        const std::regex file(R"(^    \{("(?:[^"\\]|\\.)*"), (kStream\d+), sizeof kStream\d+\},$)");
        // "{}" stands for a page whose hash list is empty; hashes_of turns it into an empty
        // vector.
        const std::regex page(R"(^    \{("(?:[^"\\]|\\.)*"), (kPage\d+|\{\})\},$)");
        const std::regex hash(R"(^    ("'sha256-[A-Za-z0-9+/=]+'"),$)");
        const std::regex policy_line(R"(^constexpr std::string_view kPolicy = (".*");$)");
        std::string stream, list;
        while (std::getline(in, line)) {
            if (std::regex_match(line, m, stream_begin)) {
                stream = m[1];
            } else if (!stream.empty()) {
                if (line == "};") {
                    stream.clear();
                    continue;
                }
                std::istringstream numbers(line);
                std::string number;
                // The piece after the last comma is empty or blank. Skipping it keeps stoi from
                // throwing on it.
                while (std::getline(numbers, number, ','))
                    if (number.find_first_not_of(' ') != std::string::npos)
                        streams[stream].push_back(static_cast<unsigned char>(std::stoi(number)));
            } else if (std::regex_match(line, m, list_begin)) {
                list = m[1];
            } else if (!list.empty()) {
                if (line == "};") list.clear();
                else if (std::regex_match(line, m, hash)) lists[list].push_back(unquote(m[1].str()));
                else ADD_FAILURE() << "unexpected line in a hash list: " << line;
            } else if (std::regex_match(line, m, file)) {
                files.emplace_back(unquote(m[1].str()), m[2]);
            } else if (std::regex_match(line, m, page)) {
                pages.emplace_back(unquote(m[1].str()), m[2]);
            } else if (std::regex_match(line, m, policy_line)) {
                policy = unquote(m[1].str());
            }
        }
    }

    // A page whose hash list is "{}" yields an empty vector. A path with no page entry fails the
    // test and yields empty. lists.at throws if the named list was never parsed.
    std::vector<std::string> hashes_of(const std::string& path) const {
        for (const auto& [p, name] : pages)
            if (p == path) return name == "{}" ? std::vector<std::string>{} : lists.at(name);
        ADD_FAILURE() << "no hash list for " << path;
        return {};
    }
};

// The arguments go in the order export folder, policy file, output path. The result is empty on
// success, otherwise a message, so tests can ASSERT_EQ against "" and still print the reason.
std::string run_script(const fs::path& export_dir, const fs::path& output) {
    process::Command cmd;
    cmd.argv = {"node", (kSource / "scripts/embed-ui.mjs").string(), export_dir.string(),
                kPolicyFile.string(), output.string()};
    auto result = process::system_runner().run(cmd);
    if (!result) return "could not run node";
    if (!result->success()) return result->describe();
    return {};
}

class GeneratorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid and the test's name keep concurrent runs and separate tests out of each other's
        // folders. Anything left by an earlier run is removed first.
        dir_ = fs::temp_directory_path() /
               ("quillet-embed-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(GeneratorTest, HashesEachPagesInlineScriptsInDocumentOrder) {
    ASSERT_EQ(run_script(kExport, dir_ / "out.cpp"), "");
    Generated g(read(dir_ / "out.cpp"));

    // External scripts, commented-out ones and a "data-src" attribute are told apart.
    const std::vector<std::string> index = {
        script_hash("window.a = 1;"),
        script_hash("import(\"/assets/app.js\");"),
        script_hash("window.b = \"\xC3\xA9\";"),
        script_hash("\n      window.c = \"</scripts>\";\n    "),
    };
    // The expected list follows document order, and each hash covers the text between the tags
    // exactly, including line breaks and surrounding spaces.
    EXPECT_EQ(g.hashes_of("/index.html"), index);
    EXPECT_EQ(g.hashes_of("/404.html"), std::vector<std::string>{script_hash("window.a = 1;")});
    // _not-found.html has the same bytes as 404.html (they share a stream in a later test), so its
    // hashes match too.
    EXPECT_EQ(g.hashes_of("/_not-found.html"), g.hashes_of("/404.html"));
    EXPECT_EQ(g.pages.size(), 3u);  // only HTML pages
    std::string policy = read(kPolicyFile);
    while (!policy.empty() && (policy.back() == '\n' || policy.back() == '\r')) policy.pop_back();
    EXPECT_EQ(g.policy, policy);
}

TEST_F(GeneratorTest, LineBreaksAreHashedAsTheBrowserReadsThem) {
    fs::copy(kExport, dir_ / "export", fs::copy_options::recursive);
    // \r\n and a lone \r each become \n before hashing, as HTML parsing normalizes line breaks:
    // the three breaks here hash as three LFs.
    write(dir_ / "export/crlf.html", "<script>\r\nwindow.d = 2;\r\nwindow.e = 3;\r</script>");
    ASSERT_EQ(run_script(dir_ / "export", dir_ / "out.cpp"), "");
    Generated g(read(dir_ / "out.cpp"));
    EXPECT_EQ(g.hashes_of("/crlf.html"),
              std::vector<std::string>{script_hash("\nwindow.d = 2;\nwindow.e = 3;\n")});
}

TEST_F(GeneratorTest, EveryFileServesItsBytesAndIdenticalFilesShareAStream) {
    ASSERT_EQ(run_script(kExport, dir_ / "out.cpp"), "");
    Generated g(read(dir_ / "out.cpp"));

    std::vector<std::string> expected_paths;
    for (const auto& e : fs::recursive_directory_iterator(kExport))
        if (e.is_regular_file()) expected_paths.push_back("/" + fs::relative(e.path(), kExport).generic_string());
    std::sort(expected_paths.begin(), expected_paths.end());
    std::vector<std::string> paths;
    for (const auto& [path, stream] : g.files) paths.push_back(path);
    EXPECT_EQ(paths, expected_paths);

    // Path → stream name, so aliasing can be checked by comparing names.
    std::map<std::string, std::string> stream_of(g.files.begin(), g.files.end());
    EXPECT_EQ(stream_of["/404.html"], stream_of["/_not-found.html"]);
    EXPECT_EQ(stream_of["/assets/app.js"], stream_of["/assets/copy.js"]);
    EXPECT_NE(stream_of["/assets/app.js"], stream_of["/assets/style.css"]);
    EXPECT_EQ(g.streams.size(), 4u);  // six files, two pairs alike

    // Entries point into g.streams' vectors, which outlive the table, so the script's output is
    // served as the program would compile it.
    std::vector<assets::Entry> entries;
    for (const auto& [path, name] : g.files) {
        const auto& bytes = g.streams.at(name);
        entries.push_back({path, bytes.data(), bytes.size()});
    }
    // No global hashes and no pages: only lookup and decoding are under test here.
    assets::Table table{entries, {}, {}, g.policy};
    for (const auto& [path, name] : g.files) {
        SCOPED_TRACE(path);
        auto response = assets::serve(table, path);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->path, path);
        // serve decodes each stream, so this also checks that what the script wrote decompresses
        // to the original file's bytes.
        EXPECT_EQ(response->body, read(kExport / path.substr(1)));
    }
}

TEST_F(GeneratorTest, SameExportGivesTheSameBytes) {
    ASSERT_EQ(run_script(kExport, dir_ / "first.cpp"), "");
    // A copy elsewhere, made in another order of creation: neither the folder nor the order in
    // which the file system lists it shows in the output.
    fs::create_directories(dir_ / "copy/assets");
    // The files are created in a different order than the fixture's listing, so the output must
    // not depend on the folder's path or the file system's order.
    for (const char* name : {"assets/style.css", "assets/copy.js", "index.html", "assets/app.js",
                             "_not-found.html", "404.html"})
        fs::copy_file(kExport / name, dir_ / "copy" / name);
    ASSERT_EQ(run_script(dir_ / "copy", dir_ / "second.cpp"), "");
    const std::string first = read(dir_ / "first.cpp");
    EXPECT_FALSE(first.empty());
    // Byte-identical output, not just equivalent tables.
    EXPECT_EQ(first, read(dir_ / "second.cpp"));
}

TEST_F(GeneratorTest, FailsPlainlyWithoutAnIndexPage) {
    fs::create_directories(dir_ / "empty");
    write(dir_ / "empty/a.js", "1");
    // A folder with files but no index.html must fail with a message naming the cause.
    std::string error = run_script(dir_ / "empty", dir_ / "out.cpp");
    EXPECT_NE(error.find("has no index.html"), std::string::npos) << error;
    // A failing run must leave no partial output file behind.
    EXPECT_FALSE(fs::exists(dir_ / "out.cpp"));
}

}  // namespace
