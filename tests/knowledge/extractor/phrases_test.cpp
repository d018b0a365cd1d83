// The phrase tables and the text tests the promise filters share.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "extractor/phrases.hpp"

namespace {

using extractor::Phrases;

// Checks each phrase table's size, first and last entries, and that no entry is empty or appears
// twice, so any edit to a table shows up here.
TEST(Phrases, TablesHaveTheirSizesOrdersAndNoBlankEntry) {
    struct Case {
        const char* name;
        Phrases table;
        std::size_t size;
        std::string_view first;
        std::string_view last;
    };
    const Case cases[] = {
        {"cue", extractor::cue_phrases, 69, "i'll", "ho jaye ga"},
        {"done", extractor::done_phrases, 27, "sent", "https"},
        {"hedge", extractor::hedge_phrases, 13, "try", "if i can"},
        {"on the way", extractor::on_the_way_phrases, 9, "on my way", "pohanch"},
        {"request", extractor::request_phrases, 21, "can you", "zara"},
        {"acceptance", extractor::acceptance_phrases, 22, "ok", "\U0001F44D"},
        {"delivered", extractor::delivered_phrases, 20, "sent", "https"},
        {"first person", extractor::first_person_words, 28, "i", "will"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.table.size(), c.size);
        EXPECT_EQ(c.table.front(), c.first);
        EXPECT_EQ(c.table.back(), c.last);
        for (const auto p : c.table) {
            EXPECT_FALSE(p.empty());
            // Counting each entry across its own table proves that it is the only copy.
            EXPECT_EQ(std::count(c.table.begin(), c.table.end(), p), 1) << p;
        }
    }
    // The delivered phrases are the done phrases, in their order, without seven of them.
    std::vector<std::string_view> done(extractor::done_phrases.begin(), extractor::done_phrases.end());
    for (const auto gone : {"done", "got it", "received", "ho gaya", "ho gya", "mil gaya", "mil gya"}) {
        done.erase(std::find(done.begin(), done.end(), gone));
    }
    EXPECT_EQ(done, std::vector<std::string_view>(extractor::delivered_phrases.begin(), extractor::delivered_phrases.end()));
    // These fixed positions inside the tables pin their order beyond the two ends.
    EXPECT_EQ(extractor::cue_phrases[12], "send");
    EXPECT_EQ(extractor::cue_phrases[29], "dunga");
    EXPECT_EQ(extractor::request_phrases[8], "kar do");
    EXPECT_EQ(extractor::first_person_words[18], "sure");
}

// normalize lower-cases, turns the curly apostrophe into a plain one, and replaces punctuation,
// dashes, hyphens and no-break spaces with single spaces. It also trims and drops emoji.
// Apostrophes inside words and digits of any script stay, so "it's 5pm" is unchanged.
TEST(Normalize, Cases) {
    const std::pair<const char*, const char*> cases[] = {
        {"I\u2019ll SEND it\u2014tomorrow!!", "i'll send it tomorrow"},
        {"  \t\n ", ""},
        {"", ""},
        {"\u00c9COUTE\u00a0l\u00e0-bas", "\u00e9coute l\u00e0 bas"},
        {"it's 5pm", "it's 5pm"},
        {"\U0001F44D", ""},
        {"a,b;;c", "a b c"},
        {"\u0663 \u00bd", "\u0663 \u00bd"},  // numbers of other scripts stay
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(extractor::normalize(in), out);
    }
}

// has_any matches whole words or phrases of the table in normalised text: "sent" and "sender" are
// not the cue "send", and "kar do" must be adjacent. A second pass over the raw text finds the
// thumbs-up entry, which normalising removes, even when a skin-tone modifier follows it.
TEST(HasAny, WholeWordsAndTheRawPass) {
    struct Case {
        const char* text;
        Phrases table;
        bool found;
    };
    const Case cases[] = {
        {"sent it already", extractor::cue_phrases, false},
        {"sent it already", extractor::done_phrases, true},
        {"the sender is here", extractor::cue_phrases, false},
        {"I\u2019LL do it", extractor::cue_phrases, true},
        {"kar do na", extractor::request_phrases, true},
        {"kar lo do", extractor::request_phrases, false},
        {"\U0001F44D", extractor::acceptance_phrases, true},
        {"thanks \U0001F44D", extractor::acceptance_phrases, true},
        {"\U0001F44D\U0001F3FD", extractor::acceptance_phrases, true},
        // Texts without letters or digits accept nothing.
        {"\U0001F602", extractor::acceptance_phrases, false},
        {"?", extractor::acceptance_phrases, false},
        {"", extractor::acceptance_phrases, false},
        {"OK!", extractor::acceptance_phrases, true},
        {"see https://x.io", extractor::done_phrases, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(extractor::has_any(c.text, c.table), c.found);
    }
}

// quote_in compares normalised words, so a quote found in order matches regardless of punctuation
// and case, while a single word or an empty quote never matches. Otherwise eight of ten words
// found in any order match and seven do not, even when a seven-word quote is found in full out of
// order. A repeated word counts at each occurrence.
TEST(QuoteIn, Cases) {
    const std::string window = "[10:02] Me: OK, I'll send the lease docs tomorrow morning, first thing; promise!";
    struct Case {
        const char* name;
        std::string quote;
        std::string text;
        bool in;
    };
    const Case cases[] = {
        {"other punctuation and case", "i'll SEND the lease-docs", window, true},
        {"one word", "lease", window, false},
        {"empty", "", window, false},
        {"eight of ten, scattered", "alpha beta gamma delta epsilon zeta eta theta xx yy",
         "theta eta zeta epsilon delta gamma beta alpha", true},
        {"seven of ten", "alpha beta gamma delta epsilon zeta eta xx yy zz", "eta zeta epsilon delta gamma beta alpha", false},
        {"seven words, not a run", "alpha beta gamma delta epsilon zeta eta", "eta zeta epsilon delta gamma beta alpha", false},
        {"repeated word counts each time", "alpha alpha alpha alpha alpha alpha alpha alpha xx yy", "alpha", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extractor::quote_in(c.quote, c.text), c.in);
    }
}

// overlap is the share of the first text's words present in the second. Two of the three words of
// "send the deck" gives 2/3, two of four the other way gives 0.5, and both copies of "deck" count
// for 2/3. A text with no words gives 0, and normalising first makes the last pair equal.
TEST(Overlap, ShareOfFirstTextsWords) {
    EXPECT_DOUBLE_EQ(extractor::overlap("send the deck", "the deck is ready"), 2.0 / 3.0);
    EXPECT_DOUBLE_EQ(extractor::overlap("the deck is ready", "send the deck"), 0.5);
    EXPECT_DOUBLE_EQ(extractor::overlap("deck deck x", "deck"), 2.0 / 3.0);
    EXPECT_DOUBLE_EQ(extractor::overlap("...", "anything"), 0.0);
    EXPECT_DOUBLE_EQ(extractor::overlap("Send, THE deck!", "send the deck"), 1.0);
}

// first_person holds for first-person words and romanised verb forms such as "dunga" and
// "karenge". "Will" counts at the start of the text but not after "She" or "they", and the bare
// ending "ega" does not count.
TEST(FirstPerson, Cases) {
    const std::pair<const char*, bool> cases[] = {
        {"kal bhej dunga", true},  {"well see", true},         {"they will come", false},
        {"Will send it tonight", true}, {"She will send it", false}, {"karenge", true},
        {"ega", false},            {"I\u2019m on it", true},   {"they said so", false},
        {"", false},               {"hum karegi", true},       {"Sure thing", true},
    };
    for (const auto& [text, fp] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(extractor::first_person(text), fp);
    }
}

// is_me trims whitespace and ignores case, then needs an exact match: "Myself." with its full
// stop, the doubled space in "the  user" and "Mee" all fail.
TEST(IsMe, Cases) {
    const std::pair<const char*, bool> cases[] = {
        {" Me ", true},  {"Myself.", false}, {"THE USER", true}, {"i", true},   {"user", true},
        {"the  user", false}, {"Mee", false}, {"", false},       {"\tmyself\n", true},
    };
    for (const auto& [name, me] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(extractor::is_me(name), me);
    }
}

}  // namespace
