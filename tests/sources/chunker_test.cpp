/*
 * Exercises the Markdown chunker stage by stage and end to end. split_frontmatter takes off a
 * leading delimited block and its title. to_blocks turns the body into heading and paragraph
 * blocks, each carrying its heading path. split_long cuts over-long blocks into pieces. pack joins
 * blocks into chunks with a heading line, and can repeat a short closing paragraph at the start of
 * the next chunk. parse_markdown runs the chain and picks the note title. Most tests are case
 * tables run under SCOPED_TRACE. The last test generates 200 notes and checks only chunk size and
 * non-emptiness.
 */
#include "chunker.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace chunker {
// Readable failures: gtest would otherwise dump the structs' bytes.
void PrintTo(const Chunk& c, std::ostream* os) { *os << "{heading: \"" << c.heading << "\", content: \"" << c.content << "\"}"; }
// The level prints as a number or "none", so a paragraph (no level) is told apart from a heading.
// These overloads sit in namespace chunker so gtest finds them through argument-dependent lookup.
void PrintTo(const Block& b, std::ostream* os) {
    *os << "{level: " << (b.level ? std::to_string(*b.level) : "none") << ", path: [";
    for (const auto& p : b.path) *os << '"' << p << "\" ";
    *os << "], text: \"" << b.text << "\"}";
}
}  // namespace chunker

namespace {

using chunker::Block;
using chunker::Chunk;
using Path = std::vector<std::string>;

// Appends unit n times, so n of zero gives an empty string. Sizes are in bytes: rep("€", 700) is
// 2100 bytes, since the unit is three bytes.
std::string rep(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

// Puts sep only between parts, so an empty vector gives an empty string. Ten 200-byte parts joined
// by "\n\n" give 10*200 + 9*2 = 2018 bytes.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += sep;
        out += parts[i];
    }
    return out;
}

// Inserts a carriage return before every line feed and leaves any other character, including an
// existing carriage return, as it is.
std::string to_crlf(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// A paragraph has no level. The path defaults to empty, as for text before any heading.
Block para(std::string text, Path path = {}) { return Block{std::nullopt, std::move(path), std::move(text)}; }
Block heading(int level, std::string text, Path path) { return Block{level, std::move(path), std::move(text)}; }

// Each case gives a whole note with default title "notes" and checks the chosen title and the
// exact chunks. The heading line joins the title and the path entries with " > " and leaves out
// empty entries. A first entry is dropped only when it equals the title byte for byte, so "trip"
// and "Trip" both appear.
TEST(ParseMarkdown, TitlesHeadingsAndChunks) {
    const std::string intro_300 = rep("i", 300);
    const std::string intro_292 = rep("i", 292);  // "# T" + 2 + 292 + 2 = 299
    // With 293 bytes the running size is 3 + 2 + 293 + 2 = 300 when the level-2 heading arrives,
    // so that heading opens a new chunk; with 292 it is 299 and the section stays.
    const std::string intro_293 = rep("i", 293);
    struct Case {
        const char* name;
        std::string text;
        std::string expect_title;
        std::vector<Chunk> expect_chunks;
    };
    const Case cases[] = {
        {"level-1 heading is the title and is not repeated in the chunk heading",
         "# Trip\n\nWe left at dawn.", "Trip", {{"Trip", "# Trip\n\nWe left at dawn."}}},
        {"section under the title", "# Trip\n\n## Day 1\n\nHiked.", "Trip",
         {{"Trip > Day 1", "# Trip\n\n## Day 1\n\nHiked."}}},
        {"skipped level leaves no empty entry", "# Trip\n\n### Detail\n\nTent.", "Trip",
         {{"Trip > Detail", "# Trip\n\n### Detail\n\nTent."}}},
        {"title entry is dropped only when equal exactly", "---\ntitle: trip\n---\n# Trip\n\nx\n", "trip",
         {{"trip > Trip", "# Trip\n\nx"}}},
        {"front-matter title in double quotes", "---\ntitle: \"Summer\"\n---\n# Trip\n\nSwam.", "Summer",
         {{"Summer > Trip", "# Trip\n\nSwam."}}},
        {"front-matter title trimmed then stripped of quotes", "---\ndate: 1\ntitle:  'It's' \t\n---\nx", "It's",
         {{"It's", "x"}}},
        {"later title lines are ignored", "---\ntitle: A\ntitle: B\n---\nx", "A", {{"A", "x"}}},
        {"empty front-matter title falls back even with a body heading", "---\ntitle:\n---\n# Trip\n\nSwam.",
         "notes", {{"notes > Trip", "# Trip\n\nSwam."}}},
        {"front matter without title leaves the body heading as title", "---\ndate: 2024\n---\n# Trip\n\nSwam.",
         "Trip", {{"Trip", "# Trip\n\nSwam."}}},
        {"unclosed front matter is body text", "---\ntitle: A\nbody text", "notes",
         {{"notes", "---\ntitle: A\nbody text"}}},
        {"a later rule closes the front matter and hides what precedes it",
         "---\nintro para\n\n# Trip\n\nsecret\n---\nafter", "notes", {{"notes", "after"}}},
        {"rest of the closing delimiter line is dropped", "---\ntitle: A\n--- trailing\nbody", "A",
         {{"A", "body"}}},
        {"closing delimiter at the very end leaves an empty body", "---\ntitle: A\n---", "A", {}},
        {"fenced block stays whole and its heading line still names the note",
         "```\n# not a heading\n\ncode\n```\n\nafter", "not a heading",
         {{"not a heading", "```\n# not a heading\n\ncode\n```\n\nafter"}}},
        {"fenced heading lines do not change the path", "# Trip\n\n~~~\n## inside\n\n~~~\n\ntext", "Trip",
         {{"Trip", "# Trip\n\n~~~\n## inside\n\n~~~\n\ntext"}}},
        {"first body heading wins over later ones", "Intro.\n\n# Trip\n\nDay one.\n\n# Other\n\nMore.", "Trip",
         {{"Trip", "Intro.\n\n# Trip\n\nDay one.\n\n# Other\n\nMore."}}},
        {"empty first heading falls back", "#  \n\n# Late\n\nx", "notes", {{"notes", "#\n\n# Late\n\nx"}}},
        {"short introduction stays with the first section", "Intro.\n\n## Day 1\n\nHiked.", "notes",
         {{"notes", "Intro.\n\n## Day 1\n\nHiked."}}},
        {"running size 299 keeps the section", "# T\n\n" + intro_292 + "\n\n## S\n\nx", "T",
         {{"T", "# T\n\n" + intro_292 + "\n\n## S\n\nx"}}},
        {"running size 300 starts a new chunk at the section", "# T\n\n" + intro_293 + "\n\n## S\n\nx", "T",
         {{"T", "# T\n\n" + intro_293}, {"T > S", "## S\n\nx"}}},
        {"level-3 heading never starts a chunk", "# T\n\n" + intro_300 + "\n\n### S\n\nx", "T",
         {{"T", "# T\n\n" + intro_300 + "\n\n### S\n\nx"}}},
        {"only headings", "# A\n\n## B\n### C\n", "A", {}},
        {"empty note", "", "notes", {}},
        {"white space only", " \n\t\n\u00A0\n", "notes", {}},
    };
    // The trace tags both expectations with the case name, so a failure points back to its row in
    // the table.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const chunker::ParsedNote note = chunker::parse_markdown(c.text, "notes");
        EXPECT_EQ(note.title, c.expect_title);
        EXPECT_EQ(note.chunks, c.expect_chunks);
    }
}

// Each text is parsed as written and again with every line feed preceded by a carriage return, and
// the two results must be equal in title and chunks. The last two texts sit near the chunk size:
// 30 lines of 151 bytes make 4530 bytes. Any carriage return counted toward a size would therefore
// move the cuts.
TEST(ParseMarkdown, CrlfChunksLikeLf) {
    const std::vector<std::string> texts = {
        "---\ntitle: \"Summer\"\n---\n# Trip\n\n## Day 1\n\nHiked.\nSlept.\n",
        "```\ncode\n\n  more\n```\n\n# Title ##\n\n  indented\n",
        join(std::vector<std::string>(10, rep("w", 200)), "\n\n"),
        rep(rep("l", 150) + "\n", 30),
    };
    for (const std::string& lf : texts) {
        SCOPED_TRACE(lf.substr(0, 40));
        const chunker::ParsedNote a = chunker::parse_markdown(lf, "notes");
        const chunker::ParsedNote b = chunker::parse_markdown(to_crlf(lf), "notes");
        EXPECT_EQ(a, b);
        // Checked on the first parse so that an empty result on both sides cannot make the
        // equality pass on its own.
        EXPECT_FALSE(a.chunks.empty());
    }
}

// 5000 bytes with no line end can only be cut at character boundaries. That gives three full
// 1600-byte pieces and a 200-byte rest. No piece reappears in the next chunk, because each is
// longer than the 300 bytes a repeated paragraph may have.
TEST(ParseMarkdown, LongParagraphBecomesFullPiecesWithoutOverlap) {
    const chunker::ParsedNote note = chunker::parse_markdown(rep("a", 5000), "notes");
    ASSERT_EQ(note.chunks.size(), 4u);
    const std::size_t sizes[] = {1600, 1600, 1600, 200};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(note.chunks[i].heading, "notes");
        EXPECT_EQ(note.chunks[i].content, rep("a", sizes[i]));
    }
}

// Ten 200-byte paragraphs: seven joined take 7*200 + 6*2 = 1412 bytes, and an eighth would make
// 1614, past 1600, so the first chunk ends after the seventh. That seventh paragraph is short
// enough to repeat, so the second chunk runs from it through the tenth.
TEST(ParseMarkdown, FullChunkRepeatsItsShortLastParagraph) {
    std::vector<std::string> paragraphs;
    for (char c = 'a'; c < 'a' + 10; ++c) paragraphs.push_back(std::string(200, c));
    const chunker::ParsedNote note = chunker::parse_markdown(join(paragraphs, "\n\n"), "notes");
    ASSERT_EQ(note.chunks.size(), 2u);
    EXPECT_EQ(note.chunks[0].content.size(), 1412u);
    EXPECT_EQ(note.chunks[0].content, join({paragraphs.begin(), paragraphs.begin() + 7}, "\n\n"));
    EXPECT_EQ(note.chunks[1].content, join({paragraphs.begin() + 6, paragraphs.end()}, "\n\n"));
}

// Only a block whose "---" line opens the very first line counts. The title is nullopt when no
// line begins with "title:", and an empty string when the value is blank. The body is everything
// after the closing line, and any run of three or more dashes closes the block. Unclosed, too
// short or indented input comes back whole as the body.
TEST(SplitFrontmatter, RecognisesOnlyALeadingDelimitedBlock) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> expect_title;
        std::string expect_body;
    };
    const Case cases[] = {
        {"title and body", "---\ntitle: Hi\n---\nbody\n", "Hi", "body\n"},
        {"no title line", "---\ndate: 1\n---\nbody", std::nullopt, "body"},
        {"empty title", "---\ntitle:   \n---\nbody", "", "body"},
        {"title line must start the line", "---\n title: Hi\n---\nbody", std::nullopt, "body"},
        {"just the opening line", "---\n", std::nullopt, "---\n"},
        {"too short", "---", std::nullopt, "---"},
        {"not at the start", "\n---\ntitle: Hi\n---\nbody", std::nullopt, "\n---\ntitle: Hi\n---\nbody"},
        {"longer rule closes it", "---\ntitle: Hi\n-----\nbody", "Hi", "body"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const chunker::Frontmatter fm = chunker::split_frontmatter(c.text);
        EXPECT_EQ(fm.title, c.expect_title);
        EXPECT_EQ(fm.body, c.expect_body);
    }
}

// Expected blocks carry the path current at each block. A heading at level n keeps the first n-1
// entries, pads with empty strings when the path is shorter, and puts its name at position n.
// Heading and paragraph text is kept as written, apart from end trimming. A fence runs to the next
// line that starts with three grave accents or tildes, of either kind, or to the end of the body.
// Everything inside a fence stays one paragraph, blank and hash lines included.
TEST(ToBlocks, HeadingsParagraphsAndFences) {
    struct Case {
        const char* name;
        std::string body;
        std::vector<Block> expect;
    };
    const Case cases[] = {
        {"path shortens and replaces at each level", "# A\n## B\n### C\n## D\ntext",
         {heading(1, "# A", {"A"}), heading(2, "## B", {"A", "B"}), heading(3, "### C", {"A", "B", "C"}),
          heading(2, "## D", {"A", "D"}), para("text", {"A", "D"})}},
        {"path lengthens with empty entries", "### Deep\ntext",
         {heading(3, "### Deep", {"", "", "Deep"}), para("text", {"", "", "Deep"})}},
        {"heading ends the paragraph before it", "one\n# H\ntwo",
         {para("one"), heading(1, "# H", {"H"}), para("two", {"H"})}},
        {"closing hashes and spaces are not part of the name", "## Closed ##  \nx",
         {heading(2, "## Closed ##", {"", "Closed"}), para("x", {"", "Closed"})}},
        {"not headings", "#NoSpace\n####### seven\n  # indented\n#\tTab\n# #\n#",
         {para("#NoSpace\n####### seven\n  # indented\n#\tTab\n# #\n#")}},
        {"paragraph keeps inner leading spaces and trims its ends", "  a\n    b  \n\nc",
         {para("a\n    b"), para("c")}},
        {"Unicode white space makes a blank line", "a\n\u00A0\u3000\nb", {para("a"), para("b")}},
        {"Unicode white space is trimmed at paragraph ends", "\u3000a\U0001F600\u00A0\u2003", {para("a\U0001F600")}},
        {"bytes that are not UTF-8 are kept as they are", " \xff a\xe2\x82 ", {para("\xff a\xe2\x82")}},
        {"fence keeps blank and heading lines", "x\n```py\n# h\n\n\n```\ny",
         {para("x"), para("```py\n# h\n\n\n```"), para("y")}},
        {"either fence kind closes either kind", "~~~\na\n```\nb", {para("~~~\na\n```"), para("b")}},
        {"indented fence", "   ```\n  code\n  ```", {para("```\n  code\n  ```")}},
        {"unclosed fence is one block", "```\ncode\n\n# more", {para("```\ncode\n\n# more")}},
        {"two grave accents are no fence", "``\n# H", {para("``"), heading(1, "# H", {"H"})}},
        {"trailing carriage returns are removed", "# H\r\na\r\n\r\nb\r",
         {heading(1, "# H", {"H"}), para("a", {"H"}), para("b", {"H"})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chunker::to_blocks(c.body), c.expect);
    }
}

// Each text goes in as a paragraph with path {"A","B"}, followed by a short paragraph. Every piece
// must keep that path, and the following block must pass through unchanged. A cut falls at the
// last line end within 1600 bytes, or else at the last character boundary. For "€", 533 characters
// take 1599 bytes and a 534th would make 1602. After one ASCII byte, 399 four-byte characters end
// at 1597.
TEST(SplitLong, CutsAtLineEndsThenCharacterBoundaries) {
    // 199 bytes plus a line end make 200, so exactly eight lines fill a 1600-byte piece, which
    // keeps its final line end; the last two lines, 399 bytes, form the second piece.
    const std::string line_199 = std::string(199, 'x');
    const std::string ten_lines = join(std::vector<std::string>(10, line_199), "\n");
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> expect_pieces;
    };
    const Case cases[] = {
        {"at the limit is untouched", rep("a", 1600), {rep("a", 1600)}},
        {"whole lines, the piece keeps its final line end", ten_lines,
         {rep(line_199 + "\n", 8), line_199 + "\n" + line_199}},
        {"three-byte characters", rep("€", 700), {rep("€", 533), rep("€", 167)}},
        {"four-byte characters after one byte", "a" + rep("😀", 500), {"a" + rep("😀", 399), rep("😀", 101)}},
        {"two-byte characters fill exactly", rep("é", 900), {rep("é", 800), rep("é", 100)}},
        {"a line filling the piece leaves out its line end", rep("a", 1600) + "\nb", {rep("a", 1600), "b"}},
        {"trailing white space of the last piece is dropped", rep("b", 1700) + "\n \n",
         {rep("b", 1600), rep("b", 100)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The trailing short paragraph has an empty path, so the final check also shows that
        // pieces are not given its path or merged into it.
        const std::vector<Block> out = chunker::split_long({para(c.text, {"A", "B"}), para("short")});
        ASSERT_EQ(out.size(), c.expect_pieces.size() + 1);
        for (std::size_t i = 0; i < c.expect_pieces.size(); ++i) {
            EXPECT_EQ(out[i], para(c.expect_pieces[i], {"A", "B"})) << "piece " << i;
        }
        EXPECT_EQ(out.back(), para("short"));
    }
}

// pack gets the title "T", and only chunk contents are compared. A closing paragraph of at most
// 300 bytes is repeated at the start of the next chunk. It is not repeated when it is a heading,
// when the next block opens a section, or when the repeat, a two-byte separator and the next block
// would pass 1598 bytes. So 300 + 2 + 1296 = 1598 fits, and 1297 does not.
TEST(Pack, OverlapAndSectionRules) {
    struct Case {
        const char* name;
        std::vector<Block> blocks;
        std::vector<std::string> expect_contents;
    };
    const std::string p1000 = rep("a", 1000);
    const Case cases[] = {
        {"300-byte closing paragraph is repeated", {para(p1000), para(rep("b", 300)), para(rep("c", 400))},
         {p1000 + "\n\n" + rep("b", 300), rep("b", 300) + "\n\n" + rep("c", 400)}},
        {"301-byte closing paragraph is not", {para(p1000), para(rep("b", 301)), para(rep("c", 400))},
         {p1000 + "\n\n" + rep("b", 301), rep("c", 400)}},
        {"closing heading is not repeated",
         {para(p1000), heading(3, "### X", {"", "", "X"}), para(rep("c", 600), {"", "", "X"})},
         {p1000 + "\n\n### X", rep("c", 600)}},
        {"no repeat across a section boundary", {para(rep("a", 400)), para("tail"), heading(2, "## S", {"", "S"})},
         {rep("a", 400) + "\n\ntail"}},
        // A repeated passage must leave room for the block that follows it.
        {"repeat that fits beside the next block", {para(p1000), para(rep("b", 300)), para(rep("c", 1296))},
         {p1000 + "\n\n" + rep("b", 300), rep("b", 300) + "\n\n" + rep("c", 1296)}},
        {"repeat that would overfill is dropped", {para(p1000), para(rep("b", 300)), para(rep("c", 1297))},
         {p1000 + "\n\n" + rep("b", 300), rep("c", 1297)}},
        {"headings alone make no chunk", {heading(1, "# A", {"A"}), heading(2, "## B", {"A", "B"})}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> contents;
        for (const Chunk& chunk : chunker::pack(c.blocks, "T")) contents.push_back(chunk.content);
        EXPECT_EQ(contents, c.expect_contents);
    }
}

// The chunk opens with two headings but takes its heading line from the first text block's path.
// The first entry equals the title and the empty third entry is left out, giving "T > S > D".
TEST(Pack, HeadingComesFromFirstTextBlock) {
    const std::vector<Chunk> chunks = chunker::pack(
        {heading(1, "# T", {"T"}), heading(2, "## S", {"T", "S"}), para("x", {"T", "S", "", "D"})}, "T");
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].heading, "T > S > D");
}

// Whatever the note, a chunk of several blocks stays within 1,598 bytes and no chunk exceeds the
// chunk size when no line is longer than it.
TEST(ParseMarkdown, ChunksStayWithinTheSizeOnVariedNotes) {
    // A fixed seed makes the 200 notes the same on every run, so a failing note_index can be
    // reproduced.
    std::mt19937 rng(20240607);
    const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int note_index = 0; note_index < 200; ++note_index) {
        std::string text;
        const int parts = pick(1, 25);
        for (int i = 0; i < parts; ++i) {
            // Each part is one of four kinds: a heading of one to six hashes, a fenced block with
            // a blank line inside, a single line of two-byte characters up to 2800 bytes, or a run
            // of short lines. Every part is followed by a blank line.
            switch (pick(0, 4)) {
                case 0: text += std::string(static_cast<std::size_t>(pick(1, 6)), '#') + " H" + std::to_string(i); break;
                case 1: text += "```\n" + rep("c", static_cast<std::size_t>(pick(0, 900))) + "\n\n```"; break;
                case 2: text += rep("ü", static_cast<std::size_t>(pick(1, 1400))); break;
                default: {
                    const int lines = pick(1, 20);
                    for (int l = 0; l < lines; ++l) text += rep("w", static_cast<std::size_t>(pick(1, 300))) + "\n";
                }
            }
            text += "\n\n";
        }
        SCOPED_TRACE(note_index);
        // Only the size bound and non-emptiness are checked, not which bytes a chunk holds.
        for (const Chunk& chunk : chunker::parse_markdown(text, "notes").chunks) {
            EXPECT_LE(chunk.content.size(), chunker::chunk_size_bytes);
            EXPECT_FALSE(chunk.content.empty());
        }
    }
}

}  // namespace
