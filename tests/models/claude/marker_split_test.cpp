#include "claude.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* kMarker = "<<FOLLOWUPS>>";

TEST(MarkerSplit, NewSplitterHoldsNothing) {
    const claude::MarkerSplit split(kMarker);
    EXPECT_EQ(split.pending, "");
    EXPECT_EQ(split.after, std::nullopt);
    EXPECT_EQ(split.marker, kMarker);
}

TEST(MarkerSplit, ReleasesWhatCannotBeginTheMarker) {
    struct Step {
        std::string piece;
        std::string released;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::string pending;
        std::optional<std::string> after;
    };
    const Case cases[] = {
        {"plain text passes through", {{"Hello ", "Hello "}, {"world.", "world."}}, "", std::nullopt},
        {"marker across pieces, then more text",
         {{"Yes. <<FOLL", "Yes. "}, {"OWUPS>>What next?", ""}, {"\nAnd then?", ""}},
         "",
         "What next?\nAnd then?"},
        {"a single held character is released when the marker does not follow",
         {{"a <", "a "}, {"b and more", "<b and more"}},
         "",
         std::nullopt},
        {"marker inside one piece", {{"Done.<<FOLLOWUPS>>Q1\nQ2", "Done."}}, "", "Q1\nQ2"},
        {"marker at the very start", {{"<<FOLLOWUPS>>", ""}, {"Q", ""}}, "", "Q"},
        {"a false start released once the marker is found later",
         {{"x <<", "x "}, {"<FOLLOWUPS>>Q", "<"}},
         "",
         "Q"},
        {"a later marker is just text of the follow-ups",
         {{"A<<FOLLOWUPS>>B", "A"}, {"<<FOLLOWUPS>>C", ""}},
         "",
         "B<<FOLLOWUPS>>C"},
        {"an unfinished marker stays pending at the end", {{"End <<FOLLOW", "End "}, {"UP", ""}}, "<<FOLLOWUP",
         std::nullopt},
        {"text before a held ending in several characters",
         {{"caf\u00e9 \u2014 <", "caf\u00e9 \u2014 "}, {"<", ""}, {"F!", "<<F!"}},
         "",
         std::nullopt},
        {"marker spelled in other case is text", {{"<<followups>>x", "<<followups>>x"}}, "", std::nullopt},
        {"empty pieces", {{"", ""}, {"<", ""}, {"", ""}}, "<", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        claude::MarkerSplit split(kMarker);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("piece " + std::to_string(i));
            EXPECT_EQ(split.push(c.steps[i].piece), c.steps[i].released);
        }
        EXPECT_EQ(split.pending, c.pending);
        EXPECT_EQ(split.after, c.after);
    }
}

TEST(MarkerSplit, HoldsOnlyEndingsThatStartOnACharacter) {
    // A marker that begins inside a character's bytes can never match there: with "\xA9x" as the
    // marker, the last byte of "é" (C3 A9) must not be held back as a start.
    claude::MarkerSplit split("\xA9x");
    EXPECT_EQ(split.push("caf\u00e9"), "caf\u00e9");
    EXPECT_EQ(split.pending, "");
}

}  // namespace
