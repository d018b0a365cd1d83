/*
 * Checks the unicode helpers against fixed inputs: full case mapping both ways, UTF-8 decoding
 * where malformed byte runs read as U+FFFD, counting and taking scalar values, byte boundaries,
 * grapheme splitting, trimming by the White_Space property, and single-character classes. Most
 * tests are tables of named rows run in a loop under SCOPED_TRACE, so a failure names its row. The
 * invalid-input test checks decode, to_valid_utf8, encode, char_count and is_valid_utf8 against
 * one expected scalar sequence per row, so all five must split malformed input the same way.
 */
#include "unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Unicode, LowerIsFullAndLocaleFree) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"accented capitals", "ÀÉÎ", "àéî"},
        {"final sigma takes its word-final form", "ΣΑΣ", "σας"},
        {"dotted capital I keeps its dot as a combining mark", "İ", "i\u0307"},
        {"sharp s words stay as they are", "STRASSE straße", "strasse straße"},
        {"invalid byte becomes U+FFFD", "A\xFF" "B", "a\uFFFDb"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        // Adds the row's name to every failure reported in this iteration.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unicode::lower(c.in), c.want);
    }
}

// Uppercasing can lengthen the text: ß and the ﬁ ligature each become two letters, so a caller
// cannot assume the output has as many characters as the input.
TEST(Unicode, UpperIsFullAndMayLengthen) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"sharp s becomes two letters", "ß", "SS"},
        {"ligature ﬁ becomes two letters", "ﬁle", "FILE"},
        {"accented", "éa", "ÉA"},
        {"dotless i", "ı", "I"},
        {"digits and punctuation unchanged", "1-2", "1-2"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unicode::upper(c.in), c.want);
    }
}

// Each row's want is the exact scalar sequence. The rows fix the splitting: the truncated
// three-byte row gives one U+FFFD for its lead and continuation together, while the overlong and
// encoded-surrogate rows give one U+FFFD per byte.
TEST(Unicode, InvalidUtf8IsReadAsReplacementCharacters) {
    struct Case {
        const char* name;
        std::string in;
        std::u32string want;
    };
    const Case cases[] = {
        {"stray byte", "a\xFF" "b", U"a\uFFFDb"},
        {"truncated sequence at the end", "a\xC3", U"a\uFFFD"},
        {"truncated three-byte sequence is one replacement", "\xE2\x82x", U"\uFFFDx"},
        {"overlong encoding", "\xC0\xAF", U"\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
        {"lone continuation byte", "\x80", U"\uFFFD"},
        {"valid four-byte character", "\xF0\x9F\x98\x80", U"\U0001F600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unicode::decode(c.in), c.want);
        // to_valid_utf8 must equal the encoding of what decode returns, so it replaces exactly the
        // runs decode replaces.
        EXPECT_EQ(unicode::to_valid_utf8(c.in), unicode::encode(c.want));
        // Each replacement counts as one character: "a\xFF" "b" counts 3.
        EXPECT_EQ(unicode::char_count(c.in), c.want.size());
        // Only the last row is well-formed.
        EXPECT_EQ(unicode::is_valid_utf8(c.in), c.want.find(U'\uFFFD') == std::u32string::npos);
    }
    // A surrogate value cannot be encoded as UTF-8, so encode writes U+FFFD instead.
    EXPECT_EQ(unicode::encode(char32_t{0xD800}), "\uFFFD");
    EXPECT_EQ(unicode::to_valid_utf8("ok é"), "ok é");
    // A U+FFFD that is properly encoded is valid; only malformed bytes make the text invalid.
    EXPECT_TRUE(unicode::is_valid_utf8("ok é \uFFFD"));
    EXPECT_TRUE(unicode::is_valid_utf8(""));
}

TEST(Unicode, CountsAndTakesScalarValues) {
    // 12 bytes, 8 characters: é takes 2 bytes and the emoji 4.
    const std::string text = "héllo 😀!";
    EXPECT_EQ(text.size(), 12u);
    EXPECT_EQ(unicode::char_count(text), 8u);
    // take_chars counts characters, not bytes: 7 of them end just after the emoji, and a count
    // beyond the text returns the whole text.
    EXPECT_EQ(unicode::take_chars(text, 0), "");
    EXPECT_EQ(unicode::take_chars(text, 2), "hé");
    EXPECT_EQ(unicode::take_chars(text, 7), "héllo 😀");
    EXPECT_EQ(unicode::take_chars(text, 100), text);
    // A malformed byte counts as one character and comes back replaced, so the first 2 of "a\xFF"
    // "b" are "a" and U+FFFD.
    EXPECT_EQ(unicode::take_chars("a\xFF" "b", 2), "a\uFFFD");
}

TEST(Unicode, CharBoundaries) {
    const std::string text = "aé😀";  // 1 + 2 + 4 bytes
    // One entry per byte offset 0..7: true where a character starts and at offset 7, the end of
    // the text; false inside é and inside the emoji.
    const std::vector<bool> want = {true, true, false, true, false, false, false, true};
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(unicode::is_char_boundary(text, i), want[i]);
    }
    // An offset past the end is not a boundary.
    EXPECT_FALSE(unicode::is_char_boundary(text, 8));
    // A stray continuation byte is a character of its own (U+FFFD).
    EXPECT_TRUE(unicode::is_char_boundary("a\x80" "b", 1));
}

// Graphemes keep a skin-tone modifier with its emoji, two regional indicators together as one
// flag, and a combining accent with its base letter.
TEST(Unicode, GraphemesKeepModifiersAndFlagsTogether) {
    const std::vector<std::string> want = {"👍🏽", "🇫🇷", "e\u0301", "x"};
    EXPECT_EQ(unicode::graphemes("👍🏽🇫🇷e\u0301x"), want);
    EXPECT_TRUE(unicode::graphemes("").empty());
    const std::vector<std::string> replaced = {"a", "\uFFFD"};
    // A malformed byte becomes a grapheme of its own, holding U+FFFD.
    EXPECT_EQ(unicode::graphemes("a\xFF"), replaced);
}

TEST(Unicode, TrimUsesTheWhiteSpaceProperty) {
    // Trimming removes any White_Space code point from both ends, not only ASCII: ideographic
    // space, no-break space and the paragraph separator go too, while the inner space stays.
    EXPECT_EQ(unicode::trim("\u3000 \u00A0hello world\t\r\n\u2029"), "hello world");
    EXPECT_EQ(unicode::trim("\u3000 \n"), "");
    EXPECT_EQ(unicode::trim(""), "");
    // A zero-width space is not White_Space.
    EXPECT_EQ(unicode::trim("\u200Bx\u200B"), "\u200Bx\u200B");
}

// Alphabetic and letter differ: the roman numeral and the combining mark are alphabetic but not
// letters, and is_alphanumeric must equal alphabetic or numeric in every row.
TEST(Unicode, CharacterClasses) {
    struct Case {
        const char* name;
        char32_t c;
        bool alphabetic, letter, numeric, white;
    };
    const Case cases[] = {
        {"latin", U'é', true, true, false, false},
        {"han", U'中', true, true, false, false},
        {"arabic-indic digit", U'\u0663', false, false, true, false},
        {"roman numeral is alphabetic and numeric", U'\u216B', true, false, true, false},
        {"combining ypogegrammeni is alphabetic, not a letter", U'\u0345', true, false, false, false},
        {"underscore", U'_', false, false, false, false},
        {"ideographic space", U'\u3000', false, false, false, true},
        {"no-break space", U'\u00A0', false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unicode::is_alphabetic(c.c), c.alphabetic);
        EXPECT_EQ(unicode::is_letter(c.c), c.letter);
        EXPECT_EQ(unicode::is_numeric(c.c), c.numeric);
        EXPECT_EQ(unicode::is_alphanumeric(c.c), c.alphabetic || c.numeric);
        EXPECT_EQ(unicode::is_white_space(c.c), c.white);
    }
}

}  // namespace
