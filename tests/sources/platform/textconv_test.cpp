// The word-processor converter: DOCX and ODT archives written here with libzip, RTF text, legacy
// Word files through a fake catdoc, and the `textutil` program's command line.
#include "platform/textconv.hpp"

#include <stdlib.h>
#include <zip.h>

#include <filesystem>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <tuple>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "unicode.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

using testing_support::TempDir;

using Entries = std::vector<std::pair<std::string, std::string>>;

// Creates or truncates the archive, then adds each entry from its in-memory bytes under its UTF-8
// name, in the given order; the archive is written only by zip_close.
void write_zip(const fs::path& file, const Entries& entries) {
    int code = 0;
    zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_NE(z, nullptr) << "zip_open " << code;
    for (const auto& [name, data] : entries) {
        // libzip reads the buffer at zip_close; `entries` outlives that.
        zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
        ASSERT_NE(src, nullptr);
        ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << zip_strerror(z);
    }
    // The buffers added above are read here, so a failing write shows up only at this call.
    ASSERT_EQ(zip_close(z), 0);
}

// Binary mode keeps NUL bytes and "\r\n" exactly as given.
void write_file(const fs::path& file, const std::string& data) {
    std::ofstream out(file, std::ios::binary);
    out << data;
}

// Wraps paragraph markup in a w:document declaring the w and mc namespaces, ending the body with
// an empty sectPr, so a case supplies only its paragraphs.
std::string docx_document(const std::string& body) {
    return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
           "\n"
           R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
           R"(xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006"><w:body>)" +
           body + R"(<w:sectPr/></w:body></w:document>)";
}

// The styles entry holds a w:t whose text never shows in any expected output, showing only
// word/document.xml is read for body text.
Entries docx(const std::string& body) {
    return {{"[Content_Types].xml", R"(<?xml version="1.0"?><Types/>)"},
            {"word/document.xml", docx_document(body)},
            {"word/styles.xml", R"(<w:styles xmlns:w="x"><w:style><w:t>not body text</w:t></w:style></w:styles>)"}};
}

// The automatic-styles element's text never shows in any expected output; the case's markup goes
// inside office:text after the sequence declarations.
Entries odt(const std::string& text) {
    return {{"mimetype", "application/vnd.oasis.opendocument.text"},
            {"content.xml",
             R"(<?xml version="1.0" encoding="UTF-8"?>)"
             R"(<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
             R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0">)"
             R"(<office:automatic-styles><style:style style:name="P1">styles text</style:style></office:automatic-styles>)"
             R"(<office:body><office:text><text:sequence-decls/>)" +
                 text + R"(</office:text></office:body></office:document-content>)"}};
}

// Records the last command passed to run and answers with `reply`; the converter reaches it only
// for catdoc, so an empty argv after converting proves no child was asked for.
class FakeRunner final : public process::Runner {
public:
    Result<process::Output> run(const process::Command& cmd) override {
        argv = cmd.argv;
        command = cmd;
        return reply;
    }
    Result<std::unique_ptr<process::Child>> spawn(const process::Command&) override {
        return error::Error::other("not used");
    }

    std::vector<std::string> argv;
    process::Command command;
    Result<process::Output> reply = process::Output{};
};

// Builds the Output of a child that exited normally with the given code and streams.
process::Output exited(int code, std::string out, std::string err) {
    process::Output o;
    o.status.code = code;
    o.out = std::move(out);
    o.err = std::move(err);
    return o;
}

// Eight bytes at the start of a file make the converter hand it to catdoc, whatever follows, as
// the tests below show.
const std::string kOleMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

TEST(Textconv, ConvertsDocumentsByTheirContent) {
    struct Case {
        const char* name;
        const char* file;
        Entries zip;          // written as a zip archive when not empty
        std::string raw;      // otherwise written as is
        std::string expected;
    };
    // DOCX: runs concatenate, w:tab gives a tab, w:br a newline, each paragraph ends with one, an
    // empty paragraph gives a blank line, deleted text is dropped and inserted text kept, entities
    // including numeric ones are decoded, and tab stops in pPr give nothing. A text box in
    // AlternateContent is read from Choice only, and "boxed\n\n" is its inner paragraph's newline
    // plus the outer's.
    const Case cases[] = {
        {"docx runs, tabs, breaks and entities", "a.docx",
         docx(R"(<w:p><w:pPr><w:tabs><w:tab w:val="left" w:pos="720"/></w:tabs></w:pPr>)"
              R"(<w:r><w:t>Fish </w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve">&amp; chips</w:t></w:r>)"
              R"(<w:r><w:tab/><w:t>&lt;3 &#233;&#x20AC;</w:t></w:r></w:p>)"
              R"(<w:p/><w:p><w:r><w:t>line one</w:t><w:br/><w:t>line two</w:t></w:r></w:p>)"
              R"(<w:p><w:del><w:r><w:delText>gone</w:delText></w:r></w:del><w:ins><w:r><w:t>kept</w:t></w:r></w:ins></w:p>)"),
         "", "Fish & chips\t<3 \u00e9\u20ac\n\nline one\nline two\nkept\n"},
        {"docx text box read once, not also from its fallback", "b.docx",
         docx(R"(<w:p><w:r><mc:AlternateContent><mc:Choice><w:txbxContent><w:p><w:r><w:t>boxed</w:t></w:r></w:p>)"
              R"(</w:txbxContent></mc:Choice><mc:Fallback><w:txbxContent><w:p><w:r><w:t>boxed</w:t></w:r></w:p>)"
              R"(</w:txbxContent></mc:Fallback></mc:AlternateContent></w:r></w:p>)"),
         "", "boxed\n\n"},
        {"odt paragraphs, headings and white space", "c.odt",
         odt(R"(<text:h text:outline-level="1">Title</text:h>)"
             "<text:p>  Several\n   spaces <text:span text:style-name=\"T1\">and  a span</text:span> </text:p>"
             R"(<text:p>kept<text:s text:c="3"/>apart<text:tab/>tabbed<text:line-break/>next<text:s/>line</text:p>)"
             R"(<text:p>note<office:annotation><text:p>a comment</text:p></office:annotation> done</text:p>)"
             R"(<text:p/><text:list><text:list-item><text:p>item &amp; more</text:p></text:list-item></text:list>)"),
         "", "Title\nSeveral spaces and a span\nkept   apart\ttabbed\nnext line\nnote done\n\nitem & more\n"},
        {"rtf, whatever the name says", "really-rtf.doc", {},
         R"({\rtf1\ansi{\fonttbl{\f0 Arial;}}\f0 Hello\par World})", "Hello\nWorld"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir / c.file;
        if (!c.zip.empty()) {
            write_zip(file, c.zip);
        } else {
            write_file(file, c.raw);
        }
        FakeRunner runner;
        Result<std::string> text = textconv::convert(file, runner);
        ASSERT_TRUE(text.ok()) << text.error().display();
        EXPECT_EQ(*text, c.expected);
        // The runner recorded no command, so no child was started for these formats.
        EXPECT_TRUE(runner.argv.empty()) << "catdoc is for binary Word files only";
    }
}

// Every rejection has the Other kind and a display text of "{path}: " and the reason; a malformed
// XML reason names the damaged entry.
TEST(Textconv, RejectsWhatItCannotRead) {
    struct Case {
        const char* name;
        const char* file;
        Entries zip;
        std::string raw;
        // The missing-file row sets this false, so no file is written and opening fails with the
        // system's own wording.
        bool create = true;
        std::string message;  // expected after "{path}: "
    };
    const Case cases[] = {
        {"missing file", "missing.docx", {}, "", false, "cannot open: No such file or directory"},
        {"plain text", "plain.doc", {}, "just some text", true, "not a DOCX, ODT, RTF or Word document"},
        {"empty file", "empty.rtf", {}, "", true, "not a DOCX, ODT, RTF or Word document"},
        {"zip of something else", "other.docx", {{"readme.txt", "hello"}}, "", true,
         "a zip archive that is neither a DOCX nor an ODT document"},
        {"malformed document XML", "broken.docx", {{"word/document.xml", "<w:document><w:body><w:p"}}, "", true,
         "damaged DOCX document (malformed XML in word/document.xml)"},
        {"malformed content XML", "broken.odt", {{"content.xml", "<office:body><text:p a=b>"}}, "", true,
         "damaged ODT document (malformed XML in content.xml)"},
        {"truncated zip", "cut.docx", {}, std::string("PK\x03\x04", 4) + "not really an archive", true,
         "damaged zip archive ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir / c.file;
        if (!c.zip.empty()) {
            write_zip(file, c.zip);
        } else if (c.create) {
            write_file(file, c.raw);
        }
        FakeRunner runner;
        Result<std::string> text = textconv::convert(file, runner);
        ASSERT_FALSE(text.ok());
        ASSERT_TRUE(text.error().is(error::Kind::Other));
        EXPECT_EQ(text.error().display().rfind(file.string() + ": " + c.message, 0), 0u) << text.error().display();
    }
}

TEST(Textconv, LegacyWordFilesGoThroughCatdoc) {
    TempDir dir;
    const fs::path file = dir / "old.doc";
    // 512 bytes: the eight-byte prefix and 504 zero bytes.
    write_file(file, kOleMagic + std::string(504, '\0'));

    struct Case {
        const char* name;
        Result<process::Output> reply;
        bool ok;
        std::string expected;  // the text, or the start of the failure after "{path}: "
    };
    // catdoc's output is returned as is on success; on failure its trimmed standard error follows
    // the fixed prefix, or "exit code N" when it said nothing; exit 139 is reported as a code
    // because status.code is set, not status.signal. A runner error such as ENOENT means catdoc
    // could not be started.
    const Case cases[] = {
        {"converted", exited(0, "First paragraph\nSecond \xc3\xa9\n", ""), true, "First paragraph\nSecond \u00e9\n"},
        {"catdoc refuses", exited(1, "", "Broken OLE file.\n"), false,
         "catdoc could not read this Word document: Broken OLE file."},
        {"catdoc dies silently", exited(139, "", ""), false, "catdoc could not read this Word document: exit code 139"},
        {"catdoc missing", error::Error(error::IoFailure::from_errno(ENOENT)), false,
         "cannot run catdoc to read this Word document"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRunner runner;
        runner.reply = c.reply;
        Result<std::string> text = textconv::convert(file, runner);
        // Checked before the result so that failing rows also confirm catdoc is found by name,
        // with UTF-8 output, "-w" and the path.
        EXPECT_EQ(runner.argv, (std::vector<std::string>{"catdoc", "-d", "utf-8", "-w", file.string()}));
        ASSERT_EQ(text.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*text, c.expected);
        } else {
            EXPECT_EQ(text.error().display().rfind(file.string() + ": " + c.expected, 0), 0u)
                << text.error().display();
        }
    }
}

// Overwrites the uncompressed size the central directory declares for `entry`.
void declare_size(const fs::path& file, const std::string& entry, std::uint32_t size) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    // Reads the whole archive into memory; istreambuf_iterator reads through the stream buffer, so
    // the seek and write below work on the same stream.
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Central directory file header signature.
    const std::string header = std::string("PK\x01\x02", 4);
    // Searching again from at + 1 moves past each match, so every header is tried once.
    for (std::size_t at = data.find(header); at != std::string::npos; at = data.find(header, at + 1)) {
        // File name length, a little-endian 16-bit field at offset 28 of the header.
        const auto name_len = static_cast<std::uint8_t>(data[at + 28]) | static_cast<std::uint8_t>(data[at + 29]) << 8;
        // The name starts at offset 46; compare with name_len matches only a name of the same
        // length and bytes.
        if (data.compare(at + 46, name_len, entry) != 0) continue;
        // The uncompressed size is the 32-bit field at offset 24; only the central directory is
        // changed, the local header keeps the real size.
        f.seekp(static_cast<std::streamoff>(at + 24));
        // Little-endian order, low byte first.
        const char bytes[4] = {char(size & 0xFF), char(size >> 8 & 0xFF), char(size >> 16 & 0xFF), char(size >> 24)};
        f.write(bytes, 4);
        return;
    }
    // Reached only when no header carries the entry's name.
    FAIL() << "no central directory entry " << entry;
}

// Each row bounds the text by max_chars; the converter stops soon after passing it, and a space
// repeat is capped at kMaxSpaceRepeat whatever its count.
TEST(Textconv, HostileDocumentsCostBoundedText) {
    std::string many_paragraphs;
    for (int i = 0; i < 2000; ++i) many_paragraphs += "<w:p><w:r><w:t>paragraph text</w:t></w:r></w:p>";
    std::string many_odt;
    for (int i = 0; i < 2000; ++i) many_odt += R"(<text:p>x<text:s text:c="1000"/>y</text:p>)";
    std::string deep_rtf = "{\\rtf1 ";
    // 200,000 opening braces around "deep" and as many closing ones; the expected "deep after"
    // shows the nesting is read without loss.
    deep_rtf += std::string(200'000, '{') + "deep" + std::string(200'000, '}') + " after}";

    constexpr std::size_t kMax = 1000;
    struct Case {
        const char* name;
        const char* file;
        Entries zip;
        std::string raw;
        std::size_t max_chars;
        std::string prefix;  // the text starts so
    };
    const Case cases[] = {
        {"a billion spaces are a thousand", "spaces.odt", odt(R"(<text:p>a<text:s text:c="1000000000"/>b</text:p>)"), "",
         textconv::kMaxTextChars, "a" + std::string(textconv::kMaxSpaceRepeat, ' ') + "b\n"},
        {"docx stops past the bound", "long.docx", docx(many_paragraphs), "", kMax, "paragraph text\nparagraph"},
        {"odt stops past the bound", "long.odt", odt(many_odt), "", kMax, "x" + std::string(1000, ' ')},
        {"rtf stops past the bound", "long.rtf", {}, "{\\rtf1 " + std::string(100'000, 'r') + "}", kMax, "rrrr"},
        {"rtf nested past any document is read flat", "deep.rtf", {}, deep_rtf, textconv::kMaxTextChars,
         "deep after"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir / c.file;
        if (!c.zip.empty()) {
            write_zip(file, c.zip);
        } else {
            write_file(file, c.raw);
        }
        FakeRunner runner;
        Result<std::string> text = textconv::convert(file, runner, c.max_chars);
        ASSERT_TRUE(text.ok()) << text.error().display();
        EXPECT_EQ(text->rfind(c.prefix, 0), 0u) << text->substr(0, 80);
        // One character past the bound at most, and never more than four bytes a character.
        EXPECT_LE(text->size(), c.max_chars * 4 + 5);
        // Only the kMax rows check the exact count; the others use the default bound and are
        // checked by prefix alone.
        if (c.max_chars == kMax) {
            EXPECT_EQ(unicode::char_count(unicode::to_valid_utf8(*text)), kMax + 1);
        }
    }
}

TEST(Textconv, ZipEntryDeclaringGigabytesIsRefusedUnread) {
    for (const auto& [name, entries, entry] :
         {std::tuple{"bomb.docx", docx("<w:p><w:r><w:t>small</w:t></w:r></w:p>"), "word/document.xml"},
          std::tuple{"bomb.odt", odt("<text:p>small</text:p>"), "content.xml"}}) {
        SCOPED_TRACE(name);
        TempDir dir;
        const fs::path file = dir / name;
        write_zip(file, entries);
        // About four gigabytes declared for a small entry, so only the declared size can cause the
        // refusal.
        declare_size(file, entry, 0xFFFF'FFF0u);
        FakeRunner runner;
        Result<std::string> text = textconv::convert(file, runner);
        ASSERT_FALSE(text.ok());
        // No colon form here: the message is the path followed by " is too large to read".
        EXPECT_EQ(text.error().display(), file.string() + " is too large to read");
    }
}

// catdoc's output bound follows the character limit, and output cut at that bound is kept rather
// than failed, unlike the extractor's converter; running past the time limit still fails.
TEST(Textconv, CatdocIsBoundedInTimeAndOutput) {
    TempDir dir;
    const fs::path file = dir / "old.doc";
    write_file(file, kOleMagic + std::string(504, '\0'));
    FakeRunner runner;

    process::Output flood;
    flood.out_cut = true;
    flood.status.signal = 9;
    flood.out = std::string(5000, 'w');
    runner.reply = flood;
    Result<std::string> cut = textconv::convert(file, runner, 100);
    // Only the presence of a time limit is checked, not its length.
    ASSERT_TRUE(runner.command.time_limit.has_value());
    // For a limit of 100: 101 characters of up to four bytes each, 404 bytes.
    EXPECT_EQ(runner.command.stdout_max_bytes, 100u * 4 + 4);
    ASSERT_TRUE(cut.ok()) << cut.error().display();
    // 5,000 bytes arrived, but only the first 101 characters are kept, one past the limit of 100.
    EXPECT_EQ(*cut, std::string(101, 'w'));

    process::Output slow;
    slow.timed_out = true;
    slow.status.signal = 9;
    runner.reply = slow;
    Result<std::string> failed = textconv::convert(file, runner);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(), file.string() + " took too long to read");
}

TEST(Textconv, RtfText) {
    struct Case {
        const char* name;
        std::string rtf;
        std::string expected;
    };
    // \line gives a newline, source line ends are ignored, header tables, info, generator, header
    // and unknown starred destinations are dropped, and a field shows only its fldrslt text.
    const Case cases[] = {
        {"paragraphs and formatting groups", R"({\rtf1\ansi Plain {\b bold} text.\par Next\line line\par})",
         "Plain bold text.\nNext\nline\n"},
        {"source line ends are not text", "{\\rtf1 one\r\ntwo\\par\nthree}", "onetwo\nthree"},
        {"header tables and info left out",
         R"({\rtf1\ansi\deff0{\fonttbl{\f0\froman Times;}{\f1 Arial;}}{\colortbl;\red255\green0\blue0;})"
         R"({\stylesheet{\s0 Normal;}}{\info{\title Secret title}{\author Me}}{\*\generator Writer 1.0;})"
         R"({\header Page header\par}\pard Body\par})",
         "Body\n"},
        {"pictures and unknown starred destinations left out",
         R"({\rtf1 A{\*\shppict{\pict\pngblip 89504e470d0a}}B{\*\unknowndest hidden}C})", "ABC"},
        {"fields show their result", R"({\rtf1 See {\field{\*\fldinst HYPERLINK "http://x"}{\fldrslt the site}}.})",
         "See the site."},
        {"cp1252 hex escapes", R"({\rtf1\ansi\ansicpg1252 caf\'e9 \'80 \'93quoted\'94 \'85})",
         "caf\u00e9 \u20ac \u201cquoted\u201d \u2026"},
        {"unicode escapes skip their fallback", R"({\rtf1 na\u239?ve \u8364\'80 {\uc2\u8220 xx}end})",
         "na\u00efve \u20ac \u201cend"},
        {"negative unicode and surrogate pairs", R"({\rtf1 \u-10179?\u-8704? \u-4064?})",
         "\U0001F600 \uF020"},
        {"lone surrogate", R"({\rtf1 a\u-10179?b})", "a\uFFFDb"},
        {"escaped symbols", R"({\rtf1 \{braces\} back\\slash non\~break soft\-hyphen\tab tab\emdash dash})",
         "{braces} back\\slash non\u00a0break softhyphen\ttab\u2014dash"},
        {"binary data skipped, braces and letters included", "{\\rtf1 a\\bin5 x{}yzb}", "ab"},
        {"unbalanced braces tolerated", R"({\rtf1 open {\i group)", "open group"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(textconv::rtf_text(c.rtf), c.expected);
    }
}

// The built program, as the extractor runs it.
TEST(Textutil, CommandLine) {
    TempDir dir;
    const fs::path rtf = dir / "note.rtf";
    write_file(rtf, R"({\rtf1\ansi Hello\par World\par})");
    const fs::path junk = dir / "junk.docx";
    write_file(junk, "not a document");
    const fs::path broken_word = dir / "broken.doc";
    // Starts with the eight-byte prefix, so the real catdoc is started and fails on the rest.
    write_file(broken_word, kOleMagic + "not an OLE file after all");
    const std::string program = QUILLET_BINARY_DIR "/textutil";

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err;  // the start of standard error
    };
    // Exit 0 prints the text; exit 1 means the file could not be read, with the converter's reason
    // on standard error; exit 2 means the command line was refused. Options may come in any order,
    // "-encoding" may be left out but accepts only UTF-8, and "-stdout" is required.
    const Case cases[] = {
        {"the extractor's command line", {"-convert", "txt", "-stdout", "-encoding", "UTF-8", rtf.string()}, 0,
         "Hello\nWorld\n", ""},
        {"options in another order", {"-stdout", "-convert", "txt", rtf.string()}, 0, "Hello\nWorld\n", ""},
        {"unreadable file", {"-convert", "txt", "-stdout", "-encoding", "UTF-8", junk.string()}, 1, "",
         junk.string() + ": not a DOCX, ODT, RTF or Word document"},
        {"broken Word file, through the real catdoc", {"-convert", "txt", "-stdout", broken_word.string()}, 1, "",
         broken_word.string() + ": catdoc could not read this Word document: "},
        {"other output format", {"-convert", "html", "-stdout", rtf.string()}, 2, "", "unsupported format html"},
        {"other encoding", {"-convert", "txt", "-stdout", "-encoding", "UTF-16", rtf.string()}, 2, "",
         "unsupported encoding UTF-16"},
        {"no -stdout", {"-convert", "txt", rtf.string()}, 2, "", "only -stdout output is supported"},
        {"no file", {"-convert", "txt", "-stdout"}, 2, "", "usage: textutil"},
        {"unknown option", {"-convert", "txt", "-stdout", "-strip", rtf.string()}, 2, "", "unknown option -strip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        process::Command cmd;
        cmd.argv = {program};
        cmd.argv.insert(cmd.argv.end(), c.args.begin(), c.args.end());
        // Runs the built program as a real child process.
        Result<process::Output> out = process::system_runner().run(cmd);
        ASSERT_TRUE(out.ok()) << out.error().display();
        // The status code is optional, so it is compared as an optional; a child ended by a signal
        // would carry none and fail this check.
        EXPECT_EQ(out->status.code, std::optional<int>(c.code));
        EXPECT_EQ(out->out, c.out);
        EXPECT_EQ(out->err.rfind(c.err, 0), 0u) << out->err;
        // Every failure's standard error holds a newline.
        if (c.code != 0) {
            EXPECT_NE(out->err.find('\n'), std::string::npos);
        }
    }
}

}  // namespace
