// The promise prompt byte for byte, and the lines of a window that the reply checks read.
#include "extractor/prompt.hpp"

#include <gtest/gtest.h>

#include "support/tz.hpp"

namespace {

using extractor::Line;

// Builds an OpenPromise with the fields the prompt lists; ts is the Unix time the promise was
// said.
graph::OpenPromise open_promise(std::int64_t id, std::string direction, std::optional<std::string> person,
                                std::string text, std::int64_t ts) {
    graph::OpenPromise p;
    p.id = id;
    p.direction = std::move(direction);
    p.person_name = std::move(person);
    p.text = std::move(text);
    p.ts = ts;
    return p;
}

// With nothing open or dismissed, the system message is exactly the 1737-byte base prompt. The
// user message heads the excerpt with the window's weekday and date, then gives the title and
// content on their own lines.
TEST(Prompt, BaseAloneWithoutOpenPromisesOrDismissedQuotes) {
    testing_support::ScopedTz tz("UTC0");
    const std::int64_t t = testing_support::local(2026, 12, 7, 10, 0);
    const auto m = extractor::messages("WhatsApp chat with Tamsin", "[10:02] Tamsin: hi", t, {}, {});
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].role, "system");
    EXPECT_EQ(m[1].role, "user");
    EXPECT_EQ(m[0].content.size(), 1737u);
    EXPECT_EQ(m[0].content, extractor::base_prompt());
    EXPECT_TRUE(m[0].content.starts_with("You read a short excerpt of the user's own messages"));
    EXPECT_TRUE(m[0].content.ends_with("use null when no date is given."));
    EXPECT_EQ(m[1].content, "Excerpt dated Monday 2026-12-07:\nWhatsApp chat with Tamsin\n[10:02] Tamsin: hi");
}

// Open promises append the 360-byte fulfilment rule after a newline. In the user message each is
// listed by id, its arrow running from Me to the person for direction me and the other way for
// them. A missing person gives a bare "Me:" for me and "They" for them, and each line ends with
// the date the promise was said.
TEST(Prompt, OpenPromisesAddTheFulfilmentRuleAndTheirLines) {
    testing_support::ScopedTz tz("UTC0");
    const std::int64_t t = testing_support::local(2026, 12, 7, 10, 0);
    const std::int64_t said = testing_support::local(2026, 12, 3, 9, 0);
    const std::vector<graph::OpenPromise> open = {
        open_promise(42, "me", "Tamsin", "send the contract", said),
        open_promise(7, "me", std::nullopt, "book a table", said),
        open_promise(8, "them", "Joren", "pay back 20", said),
        open_promise(9, "them", std::nullopt, "call the bank", said),
        // Line breaks in stored texts stay on their line.
        open_promise(10, "them", "Ana\nMaria", "bring\nthe keys", said),
    };
    const auto m = extractor::messages("T", "C", t, open, {});
    EXPECT_EQ(m[0].content.size(), 1737u + 360u);
    EXPECT_EQ(m[0].content, std::string(extractor::base_prompt()) + "\n" + std::string(extractor::fulfilled_addition()));
    EXPECT_EQ(m[1].content,
              "Excerpt dated Monday 2026-12-07:\nT\nC\n\nOpen promises from earlier in this conversation:"
              "\n#42 Me \u2192 Tamsin: send the contract (said 2026-12-03)"
              "\n#7 Me: book a table (said 2026-12-03)"
              "\n#8 Joren \u2192 Me: pay back 20 (said 2026-12-03)"
              "\n#9 They \u2192 Me: call the bank (said 2026-12-03)"
              "\n#10 Ana Maria \u2192 Me: bring the keys (said 2026-12-03)");
}

// Dismissed quotes follow the base prompt as quoted lines. A quote of up to 120 bytes stays whole,
// and a longer one keeps 119 bytes plus an ellipsis. If byte 119 falls inside a character it keeps
// fewer: "é" at bytes 118 and 119 leaves 118. Line breaks become spaces.
TEST(Prompt, DismissedQuotesAreListedAndLongOnesCut) {
    const std::string q120(120, 'a');
    const std::string q121(121, 'b');
    // "é" (2 bytes) straddles byte 119: the cut moves back before it.
    const std::string straddle = std::string(118, 'c') + "\u00e9" + "dd";
    const auto m = extractor::messages("T", "C", 0, {}, {q120, q121, straddle, "line\nbreak"});
    const std::string expected = std::string(extractor::base_prompt()) +
                                 "\nThe user said these were NOT promises; skip anything like them:" + "\n- \"" + q120 +
                                 "\"" + "\n- \"" + std::string(119, 'b') + "\u2026\"" + "\n- \"" +
                                 std::string(118, 'c') + "\u2026\"" + "\n- \"line break\"";
    EXPECT_EQ(m[0].content, expected);
}

// lines yields one Line per non-blank line, dropping carriage returns. "[time] Speaker: text"
// gives the trimmed speaker and the text after the speaker's colon, untouched. A bracket with no
// colon after it leaves the whole line as speakerless text. With a sender, mail header lines
// become empty speakerless entries and body lines go to the sender, but "From:" alone is ordinary
// text.
TEST(Lines, SpeakersHeadersAndPlainLines) {
    struct Case {
        const char* name;
        std::string content;
        std::optional<std::string> sender;
        std::vector<Line> lines;
    };
    const Case cases[] = {
        {"chat lines", "[10:02] Tamsin: can you send me the deck?\n[10:03] Me: ok will do", std::nullopt,
         {{"Tamsin", "can you send me the deck?"}, {"Me", "ok will do"}}},
        {"speaker trimmed, text untrimmed", "[10:02]  Tamsin : a: b  ", std::nullopt, {{"Tamsin", "a: b  "}}},
        {"blank lines skipped, CRLF", "\n  \r\n[1] A: x\r\n\t\n", std::nullopt, {{"A", "x"}}},
        {"mail headers and body", "From: Daniel\nTo: Me\nSubject: Re: x\n\nI will send it.", "Daniel",
         {{std::nullopt, ""}, {std::nullopt, ""}, {std::nullopt, ""}, {"Daniel", "I will send it."}}},
        {"bracket without a speaker", "[note] nothing here", std::nullopt, {{std::nullopt, "[note] nothing here"}}},
        {"a five-byte From line is text", "From:", std::nullopt, {{std::nullopt, "From:"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extractor::lines(c.content, c.sender), c.lines);
    }
}

}  // namespace
