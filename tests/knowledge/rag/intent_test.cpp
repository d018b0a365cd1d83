/*
 * Tests the question parser of the rag layer, table by table. Intent::parse turns a question into
 * lower-cased words, source tags, latest/upcoming/promises flags and an optional time Window.
 * names_chat and keyword_words then work from those parsed words. Window::since is run under time
 * zones fixed by ScopedTz, including days when clocks change and instants outside what the
 * calendar can convert. The last group feeds JSON text and parsed values to the Scope and Turn
 * readers, checking the accepted shapes and that each rejection names its struct.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "rag.hpp"
#include "support/tz.hpp"

namespace {

using rag::Intent;
using rag::Window;
using Words = std::vector<std::string>;

using testing_support::ScopedTz;
using testing_support::local;

// The cases set the parser's rules by example. Words split at any character that is neither a
// letter nor a digit in any script. Each source tag appears once, in a fixed table order rather
// than question order. Among windows, "last week" beats other pairs, pairs beat single words, and
// "yesterday" beats "today". A leading auxiliary sets latest, in any case, but the same auxiliary
// later in the question does not. "tomorrow" sets latest only when no source is named or when a
// latest word such as "still" is also present.
TEST(IntentParse, ReadsWhatEachQuestionAsks) {
    struct Case {
        const char* name;
        std::string question;
        // Cases that leave this as std::nullopt test only the flags, sources and window, so their
        // exact tokenisation is not fixed by this table.
        std::optional<Words> words;  // checked only when given
        Words sources;
        bool latest, upcoming, promises;
        // std::nullopt means the question maps to no time window, and the check at the end of the
        // loop then requires parse to leave window empty as well.
        std::optional<Window> window;
    };
    const Case cases[] = {
        {"empty question", "", Words{}, {}, false, false, false, std::nullopt},
        {"only punctuation", "?! ... --", Words{}, {}, false, false, false, std::nullopt},
        {"split at every non-alphanumeric",
         "What's on Friday's e-mail?",
         Words{"what", "s", "on", "friday", "s", "e", "mail"},
         {"mail"},
         false,
         false,
         false,
         std::nullopt},
        {"a latest-state word and a source",
         "is the meeting still on",
         std::nullopt,
         {"calendar"},
         true,
         false,
         false,
         std::nullopt},
        {"leading auxiliary", "did Anselm reply", std::nullopt, {}, true, false, false, std::nullopt},
        {"auxiliary not first", "what did Anselm reply", std::nullopt, {}, false, false, false, std::nullopt},
        {"capitalised auxiliary", "WILL the team meet", std::nullopt, {}, true, false, false, std::nullopt},
        {"tomorrow with no source is latest too",
         "what's due tomorrow",
         std::nullopt,
         {},
         true,
         true,
         false,
         std::nullopt},
        {"plans for tomorrow",
         "what's planned for tomorrow",
         std::nullopt,
         {},
         true,
         true,
         false,
         std::nullopt},
        {"tomorrow with a source named",
         "any calendar events tomorrow",
         std::nullopt,
         {"calendar"},
         false,
         true,
         false,
         std::nullopt},
        {"tomorrow with a latest word and a source",
         "still any meetings tomorrow",
         std::nullopt,
         {"calendar"},
         true,
         true,
         false,
         std::nullopt},
        {"upcoming without tomorrow is never latest",
         "what is next on my calendar",
         std::nullopt,
         {"calendar"},
         false,
         true,
         false,
         std::nullopt},
        {"last week",
         "what did we discuss last week",
         std::nullopt,
         {},
         true,
         false,
         false,
         Window::LastWeek},
        {"upcoming question has no window", "next week", std::nullopt, {}, false, true, false, std::nullopt},
        {"yesterday alone", "yesterday", Words{"yesterday"}, {}, true, false, false, Window::Yesterday},
        {"this month's email",
         "this month's email",
         std::nullopt,
         {"mail"},
         false,
         false,
         false,
         Window::Month},
        {"last month", "emails from last month", std::nullopt, {"mail"}, true, false, false, Window::Month},
        {"past week", "inbox over the past week", std::nullopt, {"mail"}, true, false, false, Window::Week},
        {"the week", "what happened the week before", std::nullopt, {}, true, false, false, Window::Week},
        {"last week wins over this week wherever it stands",
         "this week or last week",
         std::nullopt,
         {},
         true,
         false,
         false,
         Window::LastWeek},
        {"pair rules come before single words",
         "yesterday and this week",
         std::nullopt,
         {},
         true,
         false,
         false,
         Window::Week},
        {"yesterday before today",
         "today or yesterday",
         std::nullopt,
         {},
         true,
         false,
         false,
         Window::Yesterday},
        {"tonight", "who is cooking tonight", std::nullopt, {}, true, false, false, Window::Today},
        {"a single word is no pair", "week", std::nullopt, {}, true, false, false, std::nullopt},
        {"month needs its pair", "the month", std::nullopt, {}, false, false, false, std::nullopt},
        {"sources in table order",
         "notes or whatsapp",
         std::nullopt,
         {"whatsapp", "notes"},
         false,
         false,
         false,
         std::nullopt},
        {"every source once",
         "SMS and imessages, todo tasks, pdf docs and my journal",
         std::nullopt,
         {"reminders", "imessage", "notes"},
         false,
         false,
         false,
         std::nullopt},
        {"promises", "have I promised Corvin anything", std::nullopt, {}, true, false, true, std::nullopt},
        {"commitments", "open commitments", std::nullopt, {}, false, false, true, std::nullopt},
        {"accented name is one word",
         "What did José say?",
         Words{"what", "did", "josé", "say"},
         {},
         false,
         false,
         false,
         std::nullopt},
        {"another script is lower-cased and kept whole",
         "Что сказал БОРИС 2024",
         Words{"что", "сказал", "борис", "2024"},
         {},
         false,
         false,
         false,
         std::nullopt},
        {"numbers of other scripts are alphanumeric",
         "room ٣ / Ⅻ",
         Words{"room", "٣", "ⅻ"},
         {},
         false,
         false,
         false,
         std::nullopt},
    };
    // Every field except words is compared for every case, so a new case must spell out all three
    // flags and the source list, even when empty.
    for (const auto& c : cases) {
        // Tags any failure in this pass with the case name, since all cases share one test body.
        SCOPED_TRACE(c.name);
        const Intent intent = Intent::parse(c.question);
        if (c.words) {
            EXPECT_EQ(intent.words, *c.words);
        }
        EXPECT_EQ(intent.sources, c.sources);
        EXPECT_EQ(intent.latest, c.latest);
        EXPECT_EQ(intent.upcoming, c.upcoming);
        EXPECT_EQ(intent.promises, c.promises);
        EXPECT_EQ(intent.window, c.window);
    }
}

TEST(IntentParse, KeepsDuplicateWordsInOrder) {
    // Words are neither deduplicated nor sorted: three spellings differing only in case and
    // trailing punctuation come back as three equal lower-cased entries in question order.
    EXPECT_EQ(Intent::parse("Dinner, DINNER; dinner!").words, (Words{"dinner", "dinner", "dinner"}));
}

// The cases show the matching rule. A title matches when one of its space-separated parts equals a
// whole question word, has at least three characters counted as characters rather than UTF-8
// bytes, and is not a stop word. A title with no such part matches only if it contains a space and
// its lower-cased words appear as a contiguous run in the question. So "Ed Li" matches "ask ed li
// now", while "Al" and the hyphenated "Work-Group" never match. An empty title matches nothing.
TEST(IntentNamesChat, MatchesNamePartsOrTheWholeName) {
    struct Case {
        const char* name;
        std::string question;
        std::string chat;
        bool named;
    };
    const Case cases[] = {
        {"one-word stop-word name is never named", "how is the family doing", "Family", false},
        {"second part of a name", "what did tamsin say", "Dovrin Tamsin", true},
        {"first part of a name, any case", "What did DOVRIN say", "Dovrin Tamsin", true},
        {"no part in the question", "what did Corvin say", "Dovrin Tamsin", false},
        {"part must be a whole word", "what did tamsins say", "Dovrin Tamsin", false},
        {"name of stop words named by its phrase", "what did our club decide", "Our Club", true},
        {"phrase must be whole", "what did the club decide", "Our Club", false},
        {"short part without a space", "what did al say", "Al", false},
        {"short parts named by the phrase", "ask ed li now", "Ed Li", true},
        {"short parts, phrase absent", "ask ed now", "Ed Li", false},
        {"only stop words without a space", "is the work group on", "Work-Group", false},
        {"empty name", "anything", "", false},
        {"three characters counted as characters", "did zoë call", "Zoë", true},
        {"two characters are too few even in three bytes", "did éa call", "Éa", false},
        {"accented part", "what did josé say", "José Álvarez", true},
        {"another script", "что сказал борис", "Борис", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // names_chat is called on the parsed intent, so the question is tokenised and lower-cased
        // by parse before any comparison with the chat title.
        EXPECT_EQ(Intent::parse(c.question).names_chat(c.chat), c.named);
    }
}

// keyword_words takes the already parsed word list, not the raw question. The cases show it drops
// stop words in more than one language, latest and upcoming cue words, auxiliaries and words under
// three characters. It keeps promise words, source words and duplicates in order. When nothing
// survives, the result is an empty list, not an error.
TEST(KeywordWords, KeepsOnlyWordsWorthSearching) {
    struct Case {
        const char* name;
        std::string question;
        Words want;
    };
    const Case cases[] = {
        {"stop and cue words go", "what is the latest on the kitchen renovation", {"kitchen", "renovation"}},
        {"promise and source words stay; Hindi stop words go",
         "did Tamsin promise the calendar invite yesterday? kya hai",
         {"tamsin", "promise", "calendar", "invite"}},
        {"upcoming and auxiliary words go",
         "will the plumber come tomorrow or next week",
         {"plumber", "come"}},
        {"duplicates kept", "kitchen KITCHEN tiles", {"kitchen", "kitchen", "tiles"}},
        {"length in characters", "zoë éa ab", {"zoë"}},
        {"nothing left", "what did she say about that", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rag::keyword_words(Intent::parse(c.question).words), c.want);
    }
}

// The five o'clock rule applies only to Today: before 05:00 local time, today still means the
// previous calendar day, so 04:59:59 and midnight on 12 December both give midnight on the 11th.
// Yesterday at 01:00 gives the 11th with no extra day. From the 14:05 base on 12 December, Week
// goes back six days to the 6th, LastWeek thirteen days to 29 November across a 30-day month, and
// Month reaches 12 November.
TEST(WindowSince, GoesBackWholeLocalDaysWithTheFiveOClockRule) {
    // An ordinary daylight-saving zone and one half an hour off the hour.
    for (const char* tz : {"Europe/Berlin", "Asia/Kolkata"}) {
        // The zone name tags the failure because every case runs once per zone with the same
        // names.
        SCOPED_TRACE(tz);
        // Sets the process time zone for this loop pass only. It must exist before local() is
        // called, so the expected values and since() read the same zone.
        ScopedTz zone(tz);
        // One shared instant makes the window lengths below directly comparable as counts of days
        // back.
        const auto afternoon = local(2026, 12, 12, 14, 5);
        struct Case {
            const char* name;
            Window window;
            std::int64_t now;
            std::int64_t want;
        };
        const Case cases[] = {
            {"today before five is the evening before", Window::Today, local(2026, 12, 12, 4, 59, 59),
             local(2026, 12, 11)},
            {"today from five", Window::Today, local(2026, 12, 12, 5, 0, 0), local(2026, 12, 12)},
            {"today at midnight", Window::Today, local(2026, 12, 12), local(2026, 12, 11)},
            {"today", Window::Today, afternoon, local(2026, 12, 12)},
            {"yesterday", Window::Yesterday, afternoon, local(2026, 12, 11)},
            {"yesterday before five has no extra day", Window::Yesterday, local(2026, 12, 12, 1),
             local(2026, 12, 11)},
            {"week", Window::Week, afternoon, local(2026, 12, 6)},
            {"last week", Window::LastWeek, afternoon, local(2026, 11, 29)},
            {"month", Window::Month, afternoon, local(2026, 11, 12)},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(c.window.since(c.now), c.want);
        }
    }
}

TEST(WindowSince, CountsCalendarDaysAcrossAClockChange) {
    ScopedTz zone("Europe/Berlin");
    // Clocks went forward on 31 March 2024: the week back is six calendar days, not 6 × 86400 s.
    const auto now = local(2024, 4, 2, 12);
    EXPECT_EQ(Window(Window::Week).since(now), local(2024, 3, 27));
    // The literal fixes the absolute result, so the check holds even if local() and since() were
    // to share the same mistake about the zone.
    EXPECT_EQ(Window(Window::Week).since(now), 1711494000);
}

TEST(WindowSince, MidnightThatRepeatsOrNeverHappens) {
    // Havana's clocks change at midnight: 10 March 2024 begins at 01:00, and 3 November 2024 has
    // 00:00 to 00:59 twice (05:00 UTC on 10 March, 04:00 then 05:00 UTC on 3 November).
    ScopedTz zone("America/Havana");
    struct Case {
        const char* name;
        Window window;
        std::int64_t now;
        std::int64_t want;
    };
    // Fixed UTC instants stand for these local times, because local() cannot name a midnight that
    // repeats or never happens.
    const std::int64_t nov3_10h = 1730646000;   // 10:00 CST
    const std::int64_t nov4_02h = 1730703600;   // 02:00 CST
    const std::int64_t mar10_10h = 1710079200;  // 10:00 CDT
    const std::int64_t mar10_03h = 1710054000;  // 03:00 CDT
    const std::int64_t mar11_02h = 1710136800;  // 02:00 CDT
    const std::int64_t mar11_10h = 1710165600;  // 10:00 CDT
    // A repeated midnight gives its earlier instant, whether reached directly, through the five
    // o'clock rule or a day back. A missing midnight gives now itself for Today, even when the
    // rule would point at that midnight, and now minus 86400 seconds for Yesterday. At 03:00 on
    // the day of the change, the rule reaches the previous day, whose midnight exists.
    const Case cases[] = {
        {"repeated midnight gives the earlier instant", Window::Today, nov3_10h, 1730606400},
        {"repeated midnight reached through the five o'clock rule", Window::Today, nov4_02h, 1730606400},
        {"repeated midnight a day back", Window::Yesterday, nov4_02h, 1730606400},
        {"missing midnight today gives now", Window::Today, mar10_10h, mar10_10h},
        {"missing midnight yesterday gives a day of seconds", Window::Yesterday, mar11_10h,
         mar11_10h - 86400},
        {"missing midnight through the five o'clock rule ignores the rule", Window::Today, mar11_02h,
         mar11_02h},
        {"early on the day of the change reaches the day before", Window::Today, mar10_03h, 1709960400},
        {"a week back over the change", Window::Week, mar11_10h, 1709614800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.window.since(c.now), c.want);
    }
}

// For instants too large or too small for calendar conversion, the expected values show since
// falling back to plain seconds. Week subtracts 6 × 86400 at the maximum, and Today subtracts
// nothing. Near the minimum the result stays at the minimum instead of wrapping, as Yesterday from
// kMin + 10 shows.
TEST(WindowSince, TimesOffTheCalendarGoBackInSeconds) {
    ScopedTz zone("Europe/Berlin");
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(Window(Window::Week).since(kMax), kMax - 6 * 86400);
    EXPECT_EQ(Window(Window::Today).since(kMax), kMax);
    EXPECT_EQ(Window(Window::Month).since(kMin), kMin);
    EXPECT_EQ(Window(Window::Yesterday).since(kMin + 10), kMin);
}

// ---------------------------------------------------------------------------------------------

TEST(ScopeFromJson, ReadsObjectsAndPairs) {
    using Opt = std::optional<std::string>;
    // Scope is read either from an object with optional source and chat keys or from a two-element
    // array [source, chat]. A JSON null counts as unset, and other keys are ignored, including
    // "Chat" in a different case.
    struct Case {
        const char* name;
        const char* json;
        Opt source, chat;
    };
    const Case cases[] = {
        {"no scope", R"({})", std::nullopt, std::nullopt},
        {"one source", R"({"source":"notes"})", "notes", std::nullopt},
        {"one conversation", R"({"chat":"whatsapp://123@g.us/"})", std::nullopt, "whatsapp://123@g.us/"},
        {"null means not set", R"({"source":null,"chat":null})", std::nullopt, std::nullopt},
        {"other keys ignored", R"({"source":"mail","extra":[1,2],"Chat":5})", "mail", std::nullopt},
        {"pair form", R"(["notes",null])", "notes", std::nullopt},
        {"pair form with chat", R"([null,"imessage://+1555/"])", std::nullopt, "imessage://+1555/"},
        {"pair of nulls", R"([null,null])", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both readers are checked: from_json_text parses the string itself, while from_json takes
        // an already parsed value. The two must agree for every case, so a change to one reader
        // has to be mirrored in the other.
        auto scope = rag::Scope::from_json_text(c.json);
        // ASSERT rather than EXPECT, because the lines below dereference the result; on failure
        // the error's display text is printed.
        ASSERT_TRUE(scope.ok()) << scope.error().display();
        EXPECT_EQ(scope->source, c.source);
        EXPECT_EQ(scope->chat, c.chat);
        auto from_value = rag::Scope::from_json(nlohmann::json::parse(c.json));
        ASSERT_TRUE(from_value.ok());
        EXPECT_EQ(*from_value, *scope);
    }
}

// Every rejected shape must put "struct Scope" into the error display. That covers a wrongly typed
// field, a key given twice even with valid values, a bare string or null, arrays of the wrong
// length or element type, and text that is not JSON.
TEST(ScopeFromJson, RejectsOtherShapesNamingTheType) {
    struct Case {
        const char* name;
        const char* json;
    };
    const Case cases[] = {
        {"source of another type", R"({"source":1})"},
        {"chat of another type", R"({"chat":{"a":1}})"},
        {"a key given twice", R"({"source":"notes","source":"mail"})"},
        {"a string", R"("notes")"},
        {"null", R"(null)"},
        {"array too short", R"(["notes"])"},
        {"array too long", R"(["notes",null,null])"},
        {"array element of another type", R"([true,null])"},
        {"not JSON", R"({"source":)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto scope = rag::Scope::from_json_text(c.json);
        ASSERT_FALSE(scope.ok());
        EXPECT_NE(scope.error().display().find("struct Scope"), std::string::npos) << scope.error().display();
    }
}

// A Turn object needs string question and answer fields, and key order does not matter. shared is
// optional, with absent or null both meaning false. The array form is [question, answer] or
// [question, answer, shared], and the answer text is kept as given, bracketed markers included.
TEST(TurnFromJson, ReadsObjectsAndArrays) {
    struct Case {
        const char* name;
        const char* json;
        rag::Turn want;
    };
    const Case cases[] = {
        {"without shared", R"({"question":"q?","answer":"a [1]"})", {"q?", "a [1]", false}},
        {"shared", R"({"question":"q","answer":"a","shared":true})", {"q", "a", true}},
        {"shared null", R"({"question":"q","answer":"a","shared":null})", {"q", "a", false}},
        {"other keys ignored", R"({"answer":"a","engine":"cloud","question":"q"})", {"q", "a", false}},
        {"pair", R"(["q","a"])", {"q", "a", false}},
        {"triple", R"(["q","a",true])", {"q", "a", true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto turn = rag::Turn::from_json_text(c.json);
        ASSERT_TRUE(turn.ok()) << turn.error().display();
        EXPECT_EQ(*turn, c.want);
    }
}

// Unlike shared, a null answer is an error rather than a default. Arrays must hold two or three
// elements, and each failure must name "struct Turn" in its display text.
TEST(TurnFromJson, RejectsOtherShapesNamingTheType) {
    struct Case {
        const char* name;
        const char* json;
    };
    const Case cases[] = {
        {"no answer", R"({"question":"q"})"},
        {"no question", R"({"answer":"a"})"},
        {"null answer", R"({"question":"q","answer":null})"},
        {"answer of another type", R"({"question":"q","answer":3})"},
        {"shared of another type", R"({"question":"q","answer":"a","shared":"yes"})"},
        {"a key given twice", R"({"question":"q","answer":"a","answer":"b"})"},
        {"array too short", R"(["q"])"},
        {"array too long", R"(["q","a",true,1])"},
        {"a number", R"(7)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto turn = rag::Turn::from_json_text(c.json);
        ASSERT_FALSE(turn.ok());
        EXPECT_NE(turn.error().display().find("struct Turn"), std::string::npos) << turn.error().display();
    }
}

TEST(TurnFromJson, ReadsAListOldestFirst) {
    // A list may mix the object and array forms in one array, and the turns come back in the given
    // order.
    auto turns = rag::turns_from_json_text(R"([{"question":"one","answer":"1"},["two","2",true]])");
    ASSERT_TRUE(turns.ok()) << turns.error().display();
    EXPECT_EQ(*turns, (std::vector<rag::Turn>{{"one", "1", false}, {"two", "2", true}}));

    // An empty array is accepted and gives an empty list, not an error.
    auto empty = rag::turns_from_json(nlohmann::json::array());
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());

    // A bare object instead of an array, or any single bad element such as a missing answer or a
    // repeated key, fails the whole list. The error still names struct Turn, not the list.
    for (const char* bad : {R"({"question":"q","answer":"a"})", R"([{"question":"q"}])",
                            R"([{"question":"q","answer":"a","question":"r"}])"}) {
        SCOPED_TRACE(bad);
        auto turns_bad = rag::turns_from_json_text(bad);
        ASSERT_FALSE(turns_bad.ok());
        EXPECT_NE(turns_bad.error().display().find("struct Turn"), std::string::npos);
    }
}

}  // namespace
