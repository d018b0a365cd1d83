// Document text extraction: kinds by extension, limits, Markdown and text bytes, word-processor
// files through the built converter, and PDFs written here by hand through the built PDF reader.
#include "extract.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "unicode.hpp"
#include "support/temp_dir.hpp"
#include "support/pdf.hpp"

namespace {

namespace fs = std::filesystem;

using testing_support::TempDir;

// Opens in binary mode so bytes such as "\xff" or "\r\n" reach the file unchanged; the stream
// closes when `out` leaves scope, so the file is complete before the caller hands its path to a
// child.
void write_file(const fs::path& file, const std::string& data) {
    std::ofstream out(file, std::ios::binary);
    out << data;
}

// Paths of the converter and PDF reader programs built with the project, formed by pasting the
// program name onto the QUILLET_BINARY_DIR string literal; tests that use them start the real
// programs.
const fs::path kTextutil = QUILLET_BINARY_DIR "/textutil";
const fs::path kPdfReader = QUILLET_BINARY_DIR "/pdftext";

using testing_support::make_pdf;

// Records the last command passed to run and answers it with `reply`, so a test can check the
// argv, time limit, output bound and standard input an Extractor builds, and choose what the child
// reported, without starting a process.
class FakeRunner final : public process::Runner {
public:
    // Each call overwrites the previous record, so assertions see only the latest command.
    Result<process::Output> run(const process::Command& cmd) override {
        argv = cmd.argv;
        command = cmd;
        return reply;
    }
    // Always returns an error, so only the blocking run path is served.
    Result<std::unique_ptr<process::Child>> spawn(const process::Command&) override {
        return error::Error::other("not used");
    }

    std::vector<std::string> argv;
    process::Command command;
    // Defaults to an Output with default fields; tests assign an Output or an error before each
    // extraction they check.
    Result<process::Output> reply = process::Output{};
};

// The rows pin the mapping: case is ignored, only the final extension counts ("archive.md.gz" has
// none of ours), and an empty stem (".md"), a trailing dot, a folder path or an extension that is
// not UTF-8 gives no kind.
TEST(ExtractKind, ByExtension) {
    using extract::Kind;
    struct Case {
        const char* name;
        std::string path;
        std::optional<Kind> expected;
    };
    const Case cases[] = {
        {"markdown", "notes/a.md", Kind::Markdown},
        {"markdown in capitals", "B.MARKDOWN", Kind::Markdown},
        {"mixed case", "c.Md", Kind::Markdown},
        {"text", "d.txt", Kind::Text},
        {"the word text is no extension of ours", "e.text", std::nullopt},
        {"word", "f.DOCX", Kind::WordProcessor},
        {"legacy word", "g.doc", Kind::WordProcessor},
        {"rtf", "h.rtf", Kind::WordProcessor},
        {"odt", "i.Odt", Kind::WordProcessor},
        {"pdf", "j.PDF", Kind::Pdf},
        {"no extension", "README", std::nullopt},
        {"dot file", "notes/.md", std::nullopt},
        {"trailing dot", "notes.", std::nullopt},
        {"last extension counts", "archive.md.gz", std::nullopt},
        {"invalid UTF-8 extension", "x.m\xff", std::nullopt},
        {"folder path", "notes/", std::nullopt},
    };
    for (const Case& c : cases) {
        // Labels any failing expectation with the row's name.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extract::kind(c.path), c.expected);
    }
}

// As the rows show, a break survives when the line before ends in '.', '?', '!' or ':' and the
// next starts with an upper-case letter (non-ASCII too), or when the next starts with a bullet,
// '-', '*' or '#' followed by a space; other lines join with one space, runs of blank lines become
// one, and spaces, tabs, carriage returns and form feeds at line ends are trimmed.
TEST(ExtractReflow, JoinsBrokenLinesAndKeepsRealBreaks) {
    struct Case {
        const char* name;
        std::string page;
        std::string expected;
    };
    const Case cases[] = {
        {"sentence halves joined, new sentence on its own line",
         "The first half of a\nsentence ends here.\nAnother one begins.",
         "The first half of a sentence ends here.\nAnother one begins."},
        {"lower case after a full stop continues", "Ends here.\nbut goes on", "Ends here. but goes on"},
        {"bullets and dashes start lines", "Items:\n\u2022 one\n- two\n* three\n# Heading",
         "Items:\n\u2022 one\n- two\n* three\n# Heading"},
        {"a bullet needs its space", "text\n\u2022one", "text \u2022one"},
        {"blank lines are paragraph breaks", "one\n\n\n  \ntwo", "one\n\ntwo"},
        {"white space and carriage returns trimmed", "  first  \r\n\tsecond\r\n", "first second"},
        {"non-ASCII upper case after a colon", "Name:\n\u00c9mile", "Name:\n\u00c9mile"},
        {"question and exclamation", "Why?\nBecause!\nYes", "Why?\nBecause!\nYes"},
        {"leading blank lines add nothing", "\n\nfirst", "first"},
        {"blank page", " \n\f\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extract::reflow_page(c.page), c.expected);
    }
}

// The first row shows the size check comes before the kind check: a 90 MiB ".mkv" is reported as
// too large, not unsupported; the second shows the limit is inclusive, since kMaxFileBytes + 1
// fails while LimitsOnSizeAndLength reads exactly kMaxFileBytes.
TEST(Extract, Failures) {
    TempDir dir;
    const fs::path junk = dir / "junk.docx";
    write_file(junk, "not a document");
    // Never written to disk: the PDF's bytes come from the extract argument, so the path needs no
    // file behind it.
    const fs::path broken_pdf = dir / "broken.pdf";

    struct Case {
        const char* name;
        extract::Extractor extractor;
        fs::path path;
        std::string bytes;
        std::size_t filler;  // when not 0, the bytes are this many 'x'
        error::Kind kind;
        std::string message;  // the display text's start
    };
    // In the last row the Extractor gets only a converter path, and its empty message prefix
    // matches any display text, so that row checks only the Io kind.
    const Case cases[] = {
        {"oversized beats unsupported", extract::Extractor(kTextutil, kPdfReader), "movie.mkv", "",
         90 * 1024 * 1024, error::Kind::Other, "file too large to index"},
        {"one byte over the limit", extract::Extractor(kTextutil, kPdfReader), "big.md", "",
         extract::kMaxFileBytes + 1, error::Kind::Other, "file too large to index"},
        {"unsupported", extract::Extractor(kTextutil, kPdfReader), "notes.text", "hello", 0, error::Kind::Other,
         "unsupported file type"},
        {"no extension", extract::Extractor(kTextutil, kPdfReader), "Makefile", "all:", 0, error::Kind::Other,
         "unsupported file type"},
        {"broken PDF", extract::Extractor(kTextutil, kPdfReader), broken_pdf, "this is not a PDF at all", 0, error::Kind::Other,
         "PDF: "},
        {"converter rejects the file", extract::Extractor(kTextutil, kPdfReader), junk, "not a document", 0, error::Kind::Other,
         "textutil: " + junk.string() + ": not a DOCX, ODT, RTF or Word document"},
        {"converter missing", extract::Extractor(dir / "no-such-textutil"), junk, "not a document", 0,
         error::Kind::Io, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Building the filler per row keeps the 90 MiB and kMaxFileBytes + 1 strings out of the
        // static table; each lives for one iteration.
        const std::string bytes = c.filler > 0 ? std::string(c.filler, 'x') : c.bytes;
        Result<chunker::ParsedNote> note = c.extractor.extract(c.path, bytes);
        ASSERT_FALSE(note.ok());
        EXPECT_EQ(note.error().kind(), c.kind) << note.error().display();
        // rfind(prefix, 0) is 0 only when the display text starts with the prefix; an empty prefix
        // always passes.
        EXPECT_EQ(note.error().display().rfind(c.message, 0), 0u) << note.error().display();
    }
}

// With an injected runner the converter is only ever asked for text: its standard output is
// decoded with bad bytes replaced, parsed as Markdown for title and chunks, and any failure turns
// into a message built from what the child reported.
TEST(Extract, ConverterCommandLineAndSilentFailure) {
    FakeRunner runner;
    // Given a converter path and a runner but no PDF reader path; only the converter is exercised
    // here.
    const extract::Extractor extractor("/opt/conv/textutil", runner);
    const fs::path file = "/notes/Report.docx";

    runner.reply = [] {
        process::Output out;
        out.status.code = 0;
        out.out = "# Quarterly\n\nNumbers went up \xff today.\n";
        return out;
    }();
    // The bytes are not what the converter reads: the argv checked below carries only the file's
    // path.
    Result<chunker::ParsedNote> note = extractor.extract(file, "bytes the converter reads itself");
    ASSERT_TRUE(note.ok()) << note.error().display();
    EXPECT_EQ(runner.argv, (std::vector<std::string>{"/opt/conv/textutil", "-convert", "txt", "-stdout",
                                                     "-encoding", "UTF-8", "/notes/Report.docx"}));
    EXPECT_EQ(note->title, "Quarterly");
    ASSERT_FALSE(note->chunks.empty());
    // The stray "\xff" in the converter's output comes back as U+FFFD.
    EXPECT_NE(note->chunks[0].content.find("up \uFFFD today"), std::string::npos);

    struct Case {
        const char* name;
        process::Output out;
        std::string message;
    };
    // A child that exits 1 with a message: the expected text is its standard error trimmed of
    // surrounding white space and newlines, decoded, and prefixed with "textutil: ".
    process::Output spoke;
    spoke.status.code = 1;
    spoke.err = "\n  file is damaged \xff\n";
    // A child ended by signal 11 with no output; the message then names the signal number and its
    // name.
    process::Output crashed;
    crashed.status.signal = 11;
    const Case cases[] = {
        {"its trimmed standard error", spoke, "textutil: file is damaged \uFFFD"},
        {"a crash without a word names how it ended", crashed, "textutil: signal 11 (SIGSEGV)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row replaces the reply before extracting again with the same extractor.
        runner.reply = c.out;
        Result<chunker::ParsedNote> failed = extractor.extract(file, "x");
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().display(), c.message);
    }
}

// ".md" and ".txt" both go through the Markdown parser; the title comes from the first heading,
// else front matter, else the file's stem, and a title of only white space, such as U+3000, counts
// as missing.
TEST(Extract, MarkdownAndTextBytes) {
    const extract::Extractor extractor(kTextutil, kPdfReader);
    struct Case {
        const char* name;
        fs::path path;
        std::string bytes;
        std::string title;
        std::string content_part;  // found in the first chunk
    };
    const Case cases[] = {
        {"invalid UTF-8 replaced", "notes/Bytes.md", "# Heading\n\nbad \xc3\x28 byte\n", "Heading",
         "bad \uFFFD( byte"},
        {"text is parsed as Markdown", "plain.TXT", "# Plain\n\njust words\n", "Plain", "just words"},
        {"file name is the fallback", "dir/My Note.md", "no heading here\n", "My Note", "no heading here"},
        {"fallback title from an invalid name", "dir/R\xe9sum\xe9.txt", "body\n", "R\uFFFDsum\uFFFD", "body"},
        {"blank title replaced by the fallback", "Blank.md", "---\ntitle: \u3000\n---\nbody text\n", "Blank",
         "body text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<chunker::ParsedNote> note = extractor.extract(c.path, c.bytes);
        ASSERT_TRUE(note.ok()) << note.error().display();
        EXPECT_EQ(note->title, c.title);
        ASSERT_FALSE(note->chunks.empty());
        EXPECT_NE(note->chunks[0].content.find(c.content_part), std::string::npos) << note->chunks[0].content;
    }

    // An empty file is no failure: the note keeps the stem as its title and has no chunks.
    Result<chunker::ParsedNote> empty = extractor.extract("Empty.md", "");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->title, "Empty");
    EXPECT_TRUE(empty->chunks.empty());
}

TEST(Extract, LimitsOnSizeAndLength) {
    const extract::Extractor extractor(kTextutil, kPdfReader);

    // Exactly the largest size is still read.
    Result<chunker::ParsedNote> largest = extractor.extract("large.txt", std::string(extract::kMaxFileBytes, 'a'));
    ASSERT_TRUE(largest.ok()) << largest.error().display();

    // 700,000 characters, some of two bytes: only the first 600,000 reach the chunker, counted
    // in characters, not bytes.
    std::string text;
    // Lines of 100 characters, the first 6,000 beginning with 'é', the rest with 'ü'.
    for (int line = 0; line < 7000; ++line) {
        text += std::string(line < 6000 ? "\u00e9" : "\u00fc") + std::string(98, 'e') + "\n";
    }
    // text returns the prepared string before chunking, so the cut can be checked directly.
    Result<std::string> cut = extractor.text("long.md", text);
    ASSERT_TRUE(cut.ok());
    EXPECT_EQ(unicode::char_count(*cut), extract::kMaxTextChars);
    // The kept text is a byte-for-byte prefix of the input.
    EXPECT_EQ(*cut, text.substr(0, cut->size()));
    EXPECT_EQ(cut->find("\u00fc"), std::string::npos);
    EXPECT_TRUE(cut->ends_with("e\n"));
}

// make_pdf takes one list of lines for each page; an empty list gives a page with no text.
TEST(Extract, PdfPagesWithHeadingsAndGaps) {
    const extract::Extractor extractor(kTextutil, kPdfReader);
    const std::string pdf = make_pdf({
        {"The first half of a", "sentence ends here.", "Another one begins."},
        {"- item one", "- item two"},
        {},
        {"Last page"},
    });
    // Each page with text becomes "## Page N\n\n", its reflowed text and "\n\n"; the blank third
    // page is left out, but the numbering keeps each page's position, so the last block is Page 4.
    Result<std::string> text = extractor.text("Paper.pdf", pdf);
    ASSERT_TRUE(text.ok()) << text.error().display();
    EXPECT_EQ(*text,
              "## Page 1\n\nThe first half of a sentence ends here.\nAnother one begins.\n\n"
              "## Page 2\n\n- item one\n- item two\n\n"
              "## Page 4\n\nLast page\n\n");

    Result<chunker::ParsedNote> note = extractor.extract("Paper.pdf", pdf);
    ASSERT_TRUE(note.ok());
    // The title is the file's stem, not one of the page headings.
    EXPECT_EQ(note->title, "Paper");
    ASSERT_FALSE(note->chunks.empty());
}

TEST(Extract, PdfReadsTheFirst400Pages) {
    const extract::Extractor extractor(kTextutil, kPdfReader);
    std::vector<std::vector<std::string>> pages;
    // 450 single-line pages, 50 past the 400 pages the reader takes.
    for (int i = 1; i <= 450; ++i) pages.push_back({"Text of page " + std::to_string(i)});
    Result<std::string> text = extractor.text("Long.pdf", make_pdf(pages));
    ASSERT_TRUE(text.ok()) << text.error().display();
    EXPECT_NE(text->find("## Page 1\n\nText of page 1\n\n"), std::string::npos);
    EXPECT_TRUE(text->ends_with("## Page 400\n\nText of page 400\n\n"));
    // Pages past 400 leave nothing, not even a heading.
    EXPECT_EQ(text->find("Page 401"), std::string::npos);
}

// A PDF whose pages carry no text reads as an empty string, not an error, and becomes a titled
// note with no chunks.
TEST(Extract, BlankPdfGivesANoteWithoutChunks) {
    const extract::Extractor extractor(kTextutil, kPdfReader);
    const std::string pdf = make_pdf({{}, {}, {}});
    Result<std::string> text = extractor.text("Scan.pdf", pdf);
    ASSERT_TRUE(text.ok()) << text.error().display();
    EXPECT_EQ(*text, "");
    Result<chunker::ParsedNote> note = extractor.extract("Scan.pdf", pdf);
    ASSERT_TRUE(note.ok());
    EXPECT_EQ(note->title, "Scan");
    EXPECT_TRUE(note->chunks.empty());
}

TEST(Extract, WordProcessorFileThroughTheBuiltConverter) {
    TempDir dir;
    const fs::path file = dir / "Letter.rtf";
    // The converter reads the path, so the RTF must exist on disk; the font table is left out of
    // the text and the hex escape \'e9 comes back as U+00E9.
    const std::string rtf = R"({\rtf1\ansi{\fonttbl{\f0 Arial;}}\f0 Dear Ana,\par the caf\'e9 opens at nine.\par})";
    write_file(file, rtf);
    Result<chunker::ParsedNote> note = extract::Extractor(kTextutil, kPdfReader).extract(file, rtf);
    ASSERT_TRUE(note.ok()) << note.error().display();
    EXPECT_EQ(note->title, "Letter");
    ASSERT_EQ(note->chunks.size(), 1u);
    EXPECT_EQ(note->chunks[0].content, "Dear Ana,\nthe caf\u00e9 opens at nine.");
}

}  // namespace

// The converter's command carries kConverterTimeLimit as its time limit and
// kMaxConverterOutputBytes as its output bound; a child stopped by either fails with a message
// naming only the file's last component, not its directory or its signal.
TEST(Extract, ConverterBoundedInTimeAndOutput) {
    FakeRunner runner;
    const extract::Extractor extractor("/opt/conv/textutil", runner);
    process::Output fine;
    fine.status.code = 0;
    fine.out = "text";
    runner.reply = fine;
    Result<std::string> ok = extractor.text("/notes/Report.docx", "x");
    ASSERT_TRUE(ok.ok());
    // The constant is compared as a count of milliseconds.
    EXPECT_EQ(runner.command.time_limit, std::chrono::milliseconds(extract::kConverterTimeLimit));
    EXPECT_EQ(runner.command.stdout_max_bytes, extract::kMaxConverterOutputBytes);

    struct Case {
        const char* name;
        process::Output out;
        std::string message;
    };
    process::Output slow;
    // Signal 9 is set as a stopped child would report it, yet the message speaks of time, not the
    // signal, so the timed_out flag decides before the exit status.
    slow.timed_out = true;
    slow.status.signal = 9;
    process::Output flood;
    flood.out_cut = true;
    flood.status.signal = 9;
    // Although 1,000 bytes arrived, output marked as cut is not used; the file fails as too large.
    flood.out = std::string(1000, 'a');
    const Case cases[] = {
        {"past the time limit", slow, "Report.docx took too long to read"},
        {"past the output bound", flood, "Report.docx is too large to read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runner.reply = c.out;
        Result<chunker::ParsedNote> failed = extractor.extract("/notes/Report.docx", "x");
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().display(), c.message);
    }
}

// A PDF is read in a child that gets the bytes on its standard input, never on its command line,
// and that is bounded like the converter: a drawing that keeps poppler busy, or a reader that
// floods its output, costs one failed file, not the indexer's afternoon.
TEST(Extract, PdfReadInABoundedChild) {
    FakeRunner runner;
    // Converter path, reader path and runner: PDFs go to the reader through the injected runner.
    const extract::Extractor extractor("/opt/conv/textutil", "/opt/conv/pdftext", runner);
    const std::string pdf = "%PDF-1.4 the file's own bytes";
    process::Output fine;
    fine.status.code = 0;
    fine.out = "## Page 1\n\nRead in a child \xff.\n\n";
    runner.reply = fine;
    Result<chunker::ParsedNote> note = extractor.extract("/notes/Plan.pdf", pdf);
    ASSERT_TRUE(note.ok()) << note.error().display();
    // The reader gets no arguments at all, neither the file's path nor an option.
    EXPECT_EQ(runner.argv, (std::vector<std::string>{"/opt/conv/pdftext"}));
    // The PDF's bytes travel unchanged as standard input.
    EXPECT_EQ(runner.command.stdin_data, std::optional<std::string>(pdf));
    EXPECT_EQ(runner.command.time_limit, std::chrono::milliseconds(extract::kConverterTimeLimit));
    EXPECT_EQ(runner.command.stdout_max_bytes, extract::kMaxConverterOutputBytes);
    ASSERT_EQ(note->chunks.size(), 1u);
    // The reader's "## Page 1" line is parsed as Markdown, so it becomes the chunk's heading; the
    // invalid byte after it is replaced like the converter's.
    EXPECT_TRUE(note->chunks[0].heading.ends_with("Page 1")) << note->chunks[0].heading;
    EXPECT_NE(note->chunks[0].content.find("Read in a child \uFFFD."), std::string::npos) << note->chunks[0].content;

    struct Case {
        const char* name;
        process::Output out;
        std::string message;
    };
    process::Output slow;
    slow.timed_out = true;
    slow.status.signal = 9;
    process::Output flood;
    flood.out_cut = true;
    flood.status.signal = 9;
    flood.out = std::string(1000, 'a');
    // A reader that exits 1: its standard error, trimmed of the newline, follows "PDF: ".
    process::Output refused;
    refused.status.code = 1;
    refused.err = "the document is protected by a password\n";
    process::Output crashed;
    crashed.status.signal = 11;
    const Case cases[] = {
        {"past the time limit", slow, "Plan.pdf took too long to read"},
        {"past the output bound", flood, "Plan.pdf is too large to read"},
        {"the reader's reason", refused, "PDF: the document is protected by a password"},
        {"a crash without a word", crashed, "PDF: signal 11 (SIGSEGV)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runner.reply = c.out;
        Result<chunker::ParsedNote> failed = extractor.extract("/notes/Plan.pdf", pdf);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().display(), c.message);
    }
}

TEST(Extract, PdfReaderThatHangsOrIsMissing) {
    TempDir dir;
    const std::string pdf = testing_support::make_pdf({{"Some text"}});
    // The reader path points into a fresh temporary folder where nothing exists, so starting the
    // child fails with the Io kind, as a missing converter does.
    Result<std::string> missing = extract::Extractor(kTextutil, dir / "no-such-pdftext").text("Plan.pdf", pdf);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), error::Kind::Io) << missing.error().display();

    // The built reader turns damaged bytes into its own sentence, once.
    Result<std::string> damaged = extract::Extractor(kTextutil, kPdfReader).text("Plan.pdf", "%PDF-1.4 garbage");
    ASSERT_FALSE(damaged.ok());
    EXPECT_EQ(damaged.error().display().rfind("PDF: the document is damaged or not a PDF", 0), 0u)
        << damaged.error().display();
}

TEST(Extract, ConverterThatNeverStopsWritingIsTooLargeToRead) {
    TempDir dir;
    const fs::path converter = dir / "textutil";
    // exec makes yes the child itself, so it writes without end until the output bound stops it;
    // the script ignores its arguments, so the file's "PK" bytes are never read.
    write_file(converter, "#!/bin/sh\nexec yes 'a line of text the converter repeats'\n");
    // Gives the owner read, write and execute permission so the script can be started.
    fs::permissions(converter, fs::perms::owner_all);
    const fs::path file = dir / "Endless.odt";
    write_file(file, "PK");
    // Built from the converter path alone, so this uses the real process runner and the default
    // bounds.
    Result<std::string> text = extract::Extractor(converter).text(file, "PK");
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().display(), "Endless.odt is too large to read");
}

TEST(Extract, OnlyTheKeptPrefixOfPlainTextIsDecoded) {
    const extract::Extractor extractor(kTextutil, kPdfReader);
    // Four-byte characters up to the bound, then bytes cut inside a character: the cut must not
    // show up as U+FFFD inside the kept text.
    const std::string emoji = "\U0001F600";
    std::string text;
    // kMaxTextChars - 1 four-byte characters plus 'a' make exactly kMaxTextChars characters; then
    // come three of an emoji's four bytes, an incomplete sequence, and 1,000 'b'.
    for (std::size_t i = 0; i + 1 < extract::kMaxTextChars; ++i) text += emoji;
    text += "a";
    text += emoji.substr(0, 3);
    text += std::string(1000, 'b');
    Result<std::string> cut = extractor.text("wide.txt", text);
    ASSERT_TRUE(cut.ok());
    EXPECT_EQ(unicode::char_count(*cut), extract::kMaxTextChars);
    EXPECT_TRUE(cut->ends_with(emoji + "a"));
}

TEST(Extract, PdfTextStopsOncePastTheKeptLength) {
    const extract::Extractor extractor(kTextutil, kPdfReader);
    // Pages of about 2,500 characters: the text is cut within the first few hundred pages, and
    // a page past the cut is never read.
    const std::string line(50, 'w');
    std::vector<std::vector<std::string>> pages;
    // Each line is 50 'w', " page " and the number, 57 to 59 characters; 40 of them joined by
    // spaces plus the heading and gap give roughly 2,400 characters a page, so 600,000 characters
    // run out near page 250.
    for (int i = 1; i <= 400; ++i) pages.push_back(std::vector<std::string>(40, line + " page " + std::to_string(i)));
    Result<std::string> text = extractor.text("Thick.pdf", make_pdf(pages));
    ASSERT_TRUE(text.ok()) << text.error().display();
    EXPECT_EQ(unicode::char_count(*text), extract::kMaxTextChars);
    EXPECT_NE(text->find("## Page 1\n\n"), std::string::npos);
    // The last page's heading is absent because the text stops before it is reached.
    EXPECT_EQ(text->find("## Page 400\n"), std::string::npos);
}
