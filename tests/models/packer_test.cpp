/*
 * Table-driven checks of the packer's text functions: fitting passages into a token budget,
 * picking keywords from a question, cutting an over-long passage to a window around those
 * keywords, and tidying the numbered citations in an answer. Snippet limits are counted in
 * characters through unicode::char_count, so the helpers below build texts of exact character
 * lengths from repeated pieces. Each table loop tags its failures with the case name through
 * SCOPED_TRACE.
 */
#include "packer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "unicode.hpp"

namespace {

using packer::Take;

// U+2026, the one-character mark that snippet puts on a line of its own where it left text out
// before or after the window.
constexpr const char* kEllipsis = "\u2026";

// `count` copies of `piece`.
std::string repeat(const std::string& piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

// A text of exactly `chars` characters: `head`, then `fill` characters up to the length.
std::string padded(const std::string& head, std::size_t chars, const std::string& fill = "x") {
    // Requires head to be at most chars characters long, since the count is subtracted unsigned;
    // each repeat adds one character only because every caller passes a one-character fill.
    return head + repeat(fill, chars - unicode::char_count(head));
}

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    // The separator goes between parts only: {a, b} gives a, separator, b, and an empty list gives
    // an empty text.
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? separator : "") + parts[i];
    return out;
}

// The budget is 4096 − 600 = 3496. The expectations fit used = fixed + 96 + (tokens + 4) per kept
// passage: passage 0 brings 1000 + 96 + 2004 = 3100, passage 1 whole would need 6104 so its
// 300-token excerpt brings 3404, passage 2 would reach 3508 and is dropped, and passage 3 still
// fits at 3458 because packing goes on past a drop.
TEST(Pack, FitsWholeTrimmedOrNotAtAllAndKeepsGoing) {
    const auto packing = packer::pack(4096, 600, 1000, {{2000, std::nullopt}, {3000, 300}, {100, std::nullopt}, {50, std::nullopt}});
    EXPECT_EQ(packing.budget, 3496u);
    const std::vector<std::pair<std::size_t, Take>> kept = {{0, Take::Whole}, {1, Take::Trimmed}, {3, Take::Whole}};
    EXPECT_EQ(packing.kept, kept);
    EXPECT_EQ(packing.dropped, std::vector<std::size_t>{2});
    EXPECT_EQ(packing.used, 3458u);
}

TEST(Pack, EdgesOfTheBudget) {
    struct Case {
        const char* name;
        std::size_t context, reserve, fixed;
        std::vector<packer::Draft> drafts;
        std::vector<std::pair<std::size_t, Take>> kept;
        std::vector<std::size_t> dropped;
        std::size_t used, budget;
    };
    // The budget is context minus reserve, floored at 0 in the first case. A draft's second field
    // is its excerpt cost, tried only when the whole does not fit: 96 + 101 + 4 = 201 misses 200
    // by one, so the 100-token excerpt lands on exactly 200. With no passages, used is still fixed
    // plus 96.
    const Case cases[] = {
        {"reserve larger than the context drops everything", 100, 500, 0, {{0, 0}, {1, std::nullopt}}, {}, {0, 1}, 96, 0},
        {"fixed cost beyond the budget leaves no room", 1000, 0, 2000, {{0, 0}}, {}, {0}, 2096, 1000},
        {"a passage that fills the room exactly fits", 200, 0, 0, {{100, std::nullopt}}, {{0, Take::Whole}}, {}, 200, 200},
        {"one token too many falls back to the excerpt", 200, 0, 0, {{101, 100}}, {{0, Take::Trimmed}}, {}, 200, 200},
        {"no passages", 4096, 600, 1000, {}, {}, {}, 1096, 3496},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto packing = packer::pack(c.context, c.reserve, c.fixed, c.drafts);
        EXPECT_EQ(packing.kept, c.kept);
        EXPECT_EQ(packing.dropped, c.dropped);
        EXPECT_EQ(packing.used, c.used);
        EXPECT_EQ(packing.budget, c.budget);
    }
}

// Words are split at every character that is not a letter or digit, lower-cased, and kept only
// from three characters up and when not stop words: "ray" and "٣٤٥" stay while "x", "05", "e" and
// "東京" go, and "it", "was" or "about" go as stop words. Order and repeats survive.
TEST(Keywords, LowerCasedLongWordsWithoutStopWords) {
    struct Case {
        const char* name;
        std::string question;
        std::vector<std::string> want;
    };
    // In the last case the upper-case stop words are caught only because lowering comes first, and
    // the final capital sigma lowers to σ, not ς.
    const Case cases[] = {
        {"stop words and short words only", "What did you say about it, and was he OK?", {}},
        {"order and repeats are kept", "Invoice: when was the INVOICE from ACME paid?", {"invoice", "invoice", "acme", "paid"}},
        {"split at anything but letters and digits", "x-ray_scan 2024/05 e-mail", {"ray", "scan", "2024", "mail"}},
        {"non-ASCII letters and digits count as one character each", "Ärger über Café ٣٤٥ 東京", {"ärger", "über", "café", "٣٤٥"}},
        {"full lower-casing before the stop-word check", "THE STILL ΣΟΦΟΣ", {"σοφος"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(packer::keywords(c.question), c.want);
    }
}

// snippet gives nullopt when the passage already fits, counted in characters, so 600 two-byte or
// four-byte characters still fit, or when it holds only white space, U+3000 and CR included. One
// character over the limit, checked after the loop, yields a snippet.
TEST(Snippet, NothingWhenThePassageFitsOrHasNoText) {
    struct Case {
        const char* name;
        std::string passage;
    };
    const Case cases[] = {
        {"empty", ""},
        {"exactly the limit", padded("Alpha beta. ", 600)},
        {"exactly the limit in two-byte characters", repeat("ü", 600)},
        {"exactly the limit in four-byte characters", repeat("😀", 600)},
        {"only white space, longer than the limit", repeat(" \n\t", 300)},
        {"only non-ASCII white space, longer than the limit", repeat("\u3000\r\n", 400)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(packer::snippet(c.passage, "alpha beta", 600), std::nullopt);
    }
    EXPECT_NE(packer::snippet(padded("Alpha beta. ", 601), "alpha", 600), std::nullopt);
}

// Lines are the units here: a window of whole lines grows around the best-scoring line until the
// next would pass 600 characters, and an ellipsis line marks each side where text was left out.
TEST(Snippet, WindowOfLinesAndMessages) {
    // Five notes of 139 characters: 700 with the line feeds; four fit in 600 (4 × 140).
    std::vector<std::string> note;
    for (int i = 1; i <= 5; ++i) note.push_back(padded("Note line " + std::to_string(i) + " ", 139, "n"));
    std::vector<std::string> long_note;
    for (int i = 0; i < 9; ++i) long_note.push_back(padded(i == 4 ? "Budget line " : "Plain line ", 139, "n"));
    std::vector<std::string> chat;
    // These lines carry a "[10:MM] Ann:" stamp and the cases treat such a passage as a chat: with
    // no match the window ends at the last message, and of tied messages the last wins.
    for (int i = 0; i < 30; ++i) {
        char head[32];
        std::snprintf(head, sizeof head, "[10:%02d] Ann: message %02d ", i, i);
        chat.push_back(padded(head, 39, "m"));  // 40 with its line feed: 15 fit in 600
    }
    std::vector<std::string> wide;  // CRLF lines of 149 characters: exactly four fit in 600
    for (int i = 1; i <= 6; ++i) wide.push_back(padded("Row " + std::to_string(i) + " ", 149, "w"));
    std::vector<std::string> kana;  // three-byte characters, counted once each
    for (int i = 1; i <= 5; ++i) kana.push_back(padded("行" + std::to_string(i) + " ", 139, "あ"));
    std::vector<std::string> tied = note;
    tied[1] = padded("Note line 2 budget ", 139, "n");
    tied[3] = padded("Note line 4 budget ", 139, "n");
    // Messages 3 and 10 tie; a chat keeps the last, and growing from 10 alternately after and
    // before adds seven on each side, giving messages 3 to 17.
    std::vector<std::string> chat_tied = chat;
    chat_tied[3] = padded("[10:03] Ann: budget ", 39, "m");
    chat_tied[10] = padded("[10:10] Ann: budget ", 39, "m");

    // The only match is the first message, so the window can grow only downwards and gives the
    // first 15 messages with a trailing ellipsis alone.
    std::vector<std::string> chat_top = chat;
    chat_top[0] = padded("[10:00] Ann: zebra ", 39, "m");
    const std::vector<std::string> first15(chat_top.begin(), chat_top.begin() + 15);
    const std::vector<std::string> last15(chat.begin() + 15, chat.end());

    struct Case {
        const char* name;
        std::string passage;
        std::string question;
        std::string want;
    };
    const Case cases[] = {
        {"note without a match starts at its first line", join(note, "\n"), "weather tomorrow",
         join({note[0], note[1], note[2], note[3]}, "\n") + "\n" + kEllipsis},
        {"lines matching alike: the first wins", join(note, "\n"), "LINE 4 please",
         join({note[0], note[1], note[2], note[3]}, "\n") + "\n" + kEllipsis},
        {"window grows after the match before it grows before", join(long_note, "\n"), "budget",
         std::string(kEllipsis) + "\n" + join({long_note[3], long_note[4], long_note[5], long_note[6]}, "\n") + "\n" +
             kEllipsis},
        {"note centred on its only match", join(note, "\n") + "\n" + padded("Budget summary ", 139, "n"),
         "the budget", std::string(kEllipsis) + "\n" + join({note[2], note[3], note[4], padded("Budget summary ", 139, "n")}, "\n")},
        {"plain passage takes the first of tied lines", join(tied, "\n"), "budget",
         join({tied[0], tied[1], tied[2], tied[3]}, "\n") + "\n" + kEllipsis},
        {"chat without a match ends at its last message", join(chat, "\n"), "weather tomorrow",
         std::string(kEllipsis) + "\n" + join(last15, "\n")},
        {"stop-word question scores nothing in a chat either", join(chat, "\n"), "What did you say about it?",
         std::string(kEllipsis) + "\n" + join(last15, "\n")},
        {"chat takes the last of tied messages", join(chat_tied, "\n"), "budget",
         std::string(kEllipsis) + "\n" + join(std::vector<std::string>(chat_tied.begin() + 3, chat_tied.begin() + 18), "\n") +
             "\n" + kEllipsis},
        {"chat match at the top", join(chat_top, "\n"), "zebra?", join(first15, "\n") + "\n" + kEllipsis},
        {"carriage returns belong to the line break", join(wide, "\r\n"), "nothing",
         join({wide[0], wide[1], wide[2], wide[3]}, "\n") + "\n" + kEllipsis},
        {"characters, not bytes, are counted", join(kana, "\n"), "nothing",
         join({kana[0], kana[1], kana[2], kana[3]}, "\n") + "\n" + kEllipsis},
    };
    // In the CRLF case the carriage return belongs to the break and is dropped from the output, so
    // rows cost 150 with their break and four fill 600 exactly. The kana lines show a three-byte
    // character counting as one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = packer::snippet(c.passage, c.question, 600);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.want);
    }
}

// Passages with too few lines are cut into sentences instead, and the window is grown from those
// the same way.
TEST(Snippet, FewLinesAreCutIntoSentences) {
    // Sentences of 99 characters; each unit after the first carries its leading space or line
    // feed, so it costs 101 and five fit in 600 beside the 100-character first one.
    std::vector<std::string> s;
    for (int i = 0; i < 8; ++i) {
        const std::string head = "Sentence " + std::to_string(i) + (i == 5 ? " mentions the zebra " : " ");
        s.push_back(padded(head, 98, "s") + ".");
    }
    // s[5], the only sentence naming the zebra, lies on the second line; the expected window s[3]
    // to s[7] spans the line break yet rejoins with a space.
    const std::string two_lines = join({s[0], s[1], s[2], s[3]}, " ") + "\n" + join({s[4], s[5], s[6], s[7]}, " ");

    // Three lines of one sentence each: as many sentences as lines, so line feeds join them.
    std::vector<std::string> l;
    // Each line is one 250-character sentence ending in "!", so only two fit in 600 (501 with
    // their line feed) and they rejoin with a line feed.
    for (int i = 0; i < 3; ++i) l.push_back(padded("Line " + std::to_string(i) + " ", 249, "l") + "!");
    const std::string three_lines = join(l, "\n");

    // With no unit that fits, this 700-character sentence is cut to its first 600 characters
    // between whole two-byte characters, with no ellipsis added.
    const std::string long_sentence = repeat("é", 700);
    // The text splits after "?" into a short first sentence and a 650-emoji run too long to join
    // it, so only the first is kept.
    const std::string long_with_rest = "Short one? " + repeat("😀", 650) + " tail";

    struct Case {
        const char* name;
        std::string passage;
        std::string question;
        std::string want;
    };
    // In the last case the matching unit is cut to its first 600 characters even though its
    // keyword lies past the cut, and ellipses go on both sides.
    const Case cases[] = {
        {"two long lines: sentences joined by spaces", two_lines, "Where is the zebra?",
         std::string(kEllipsis) + "\n" + join({s[3], s[4], s[5], s[6], s[7]}, " ")},
        {"two long lines without a match start at the first sentence", two_lines, "the and for",
         join({s[0], s[1], s[2], s[3], s[4]}, " ") + "\n" + kEllipsis},
        {"sentences as many as lines are joined by line feeds", three_lines, "nothing here",
         join({l[0], l[1]}, "\n") + "\n" + kEllipsis},
        {"a single sentence longer than the limit is cut between characters", long_sentence, "",
         repeat("é", 600)},
        {"a following sentence too long to join is left out", long_with_rest, "smile",
         // no keyword matches; the first sentence fits, the emoji run is too long to join it
         "Short one?\n" + std::string(kEllipsis)},
        {"an over-long matching unit is cut to the limit", "Lead in. " + repeat("😀", 650) + " zebra. End.", "zebra",
         std::string(kEllipsis) + "\n" + repeat("😀", 600) + "\n" + kEllipsis},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = packer::snippet(c.passage, c.question, 600);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.want);
        // Coming back unchanged from to_valid_utf8 shows that no cut split a multi-byte character.
        EXPECT_EQ(unicode::to_valid_utf8(*got), *got);
        // 600 characters plus at most two ellipsis lines of two characters each, mark and line
        // feed, gives the 604 bound.
        EXPECT_LE(unicode::char_count(*got), 604u);
    }
}

// Within a bracketed group of comma-separated numbers only those from 1 to the passage count, 3
// here, stay; a group left empty goes with one preceding space, leading zeros are dropped, and
// cited lists each number once in order of first appearance. Brackets holding letters, nothing, or
// no closing bracket stay as they are, and a 20-digit number is dropped without wrapping.
TEST(Citations, KeepsOnlyNumbersOfPassagesSent) {
    struct Case {
        const char* name;
        std::string text;
        std::string want;
        std::vector<std::size_t> cited;
    };
    const Case cases[] = {
        {"adjacent groups", "Paid [1][2].", "Paid [1][2].", {1, 2}},
        {"out-of-range number inside a group", "See [2, 9].", "See [2].", {2}},
        {"group with nothing valid goes with its space", "Done [7].", "Done.", {}},
        {"repeats inside a group stay", "Both [3, 3].", "Both [3, 3].", {3}},
        {"not citation groups", "[a] and [] and [ 1", "[a] and [] and [ 1", {}},
        {"a space inside a number", "Call [1 2].", "Call.", {}},
        {"leading zeros", "[03]", "[3]", {3}},
        {"cited once, in order of first citation", "B [2]. A [1, 2]. B again [2].", "B [2]. A [1, 2]. B again [2].", {2, 1}},
        {"zero, empty pieces and an enormous number", "X [0, , 2,99999999999999999999999].", "X [2].", {2}},
        {"a bracket inside the would-be group", "[1 [2] ok", "[1 [2] ok", {2}},
        {"only one space is removed", "Done  [5]", "Done ", {}},
        {"non-ASCII text around citations", "Café ☕ [1] – ok [4]", "Café ☕ [1] – ok", {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = packer::clean_citations(c.text, 3);
        EXPECT_EQ(got.text, c.want);
        EXPECT_EQ(got.cited, c.cited);
    }
    // With zero passages no number is in range, so every group goes.
    EXPECT_EQ(packer::clean_citations("None [1].", 0).text, "None.");
}

// An id may carry surrounding white space (U+3000 included), nested brackets with inner spaces,
// and a leading plus; what remains must be a whole number from 1 to the count. Results keep
// first-appearance order without repeats, so the second "2" adds nothing, while "0", "9", "-1",
// "1.0" and "2 3" are refused.
TEST(Citations, ValidSourceIds) {
    EXPECT_EQ(packer::valid_source_ids({"[2]", " 3 ", "2", "x", "0", "9"}, 5), (std::vector<std::size_t>{2, 3}));
    EXPECT_EQ(packer::valid_source_ids({"+4", "[[ 1 ]]", "\u3000[5]\u3000", "-1", "+", "[]", "1.0", "2 3"}, 5),
              (std::vector<std::size_t>{4, 1, 5}));
    EXPECT_TRUE(packer::valid_source_ids({"1"}, 0).empty());
}

// finish_answer trims the text, U+3000 included, cleans its citations against 3 passages, and
// appends the model's valid ids as " [a, b]" only when no citation of its own remains. numbers
// lists the answer's own citations first, then the model's ids not already among them: "[1]" with
// "2" gives {1, 2} while the text stays unchanged.
TEST(Citations, FinishAnswer) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> ids;
        std::string want;
        std::vector<std::size_t> numbers;
    };
    const Case cases[] = {
        {"uncited answer gets the model's sources", "It is paid.", {"2", "1"}, "It is paid. [2, 1]", {2, 1}},
        {"own citations first, then the model's others", "It is paid [1].", {"2"}, "It is paid [1].", {1, 2}},
        {"false citation removed, nothing to add", "It is paid [9].", {}, "It is paid.", {}},
        {"answer is trimmed first", "\n  It is paid [2]. \u3000", {"[2]", "3"}, "It is paid [2].", {2, 3}},
        {"invalid model sources add nothing", "It is paid.", {"7", "x"}, "It is paid.", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = packer::finish_answer(c.text, c.ids, 3);
        EXPECT_EQ(got.text, c.want);
        EXPECT_EQ(got.numbers, c.numbers);
    }
}

}  // namespace
