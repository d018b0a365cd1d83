/*
 * Tests the follow-up side of the rag module: the request that asks a model to rewrite the latest
 * message as a standalone question, the cleaning and checking of that model's reply, the follow-up
 * rules and follow-up parsing, and the folding of messages into prompts for the Apple and CLI
 * paths. The reply handling is layered. clean_line takes one usable line. parse_condensed falls
 * back to the question when no line is usable, then passes either result through
 * keep_time_meaning. The fixture pins the time zone and the clock, so the dated lines in the
 * prompts are fixed. Expected prompt texts are copied here verbatim, so any change of wording in
 * rag must be made here too.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "clocks.hpp"
#include "db.hpp"
#include "llm.hpp"
#include "rag.hpp"
#include "support/tz.hpp"

namespace llm {
// Readable failure output for message comparisons.
inline void PrintTo(const ChatMessage& m, std::ostream* os) { *os << m.role << ": \"" << m.content << "\""; }
}  // namespace llm

namespace {

using Turns = std::vector<rag::Turn>;
using Messages = std::vector<llm::ChatMessage>;
using Strings = std::vector<std::string>;

using testing_support::ScopedTz;
using testing_support::local;

// The rewrite system prompt as condense_messages must produce it, byte for byte. The tests add the
// "Today is …" line after it themselves.
const std::string kRewriteRules =
    "You rewrite the user's latest message into a standalone question for searching their personal notes, "
    "messages, email and calendar.\n"
    "Replace every pronoun and vague reference (he, she, they, it, this, that, there, the same, what "
    "about\u2026) with "
    "the actual people, things, numbers and topics from the conversation.\n"
    "Keep the user's own wording and every time word (today, last, still, upcoming, next, tomorrow\u2026) "
    "exactly as "
    "written. Never replace a relative time word with a date taken from the conversation: \"any upcoming?\" "
    "stays "
    "about what is upcoming from today.\n"
    "Only if the message already names everything it refers to, return it unchanged.\n"
    "Reply with the question only: one line, no quotes, no preamble.\n"
    "\n"
    "Examples:\n"
    "Conversation: User asked what time Tamsin's flight lands; answer: 14:20 on Friday.\n"
    "Latest message: and who's picking her up? \u2192 Who is picking Tamsin up from her flight on Friday?\n"
    "Conversation: User asked what price was picked for the launch; answer: a one-time license at $39.\n"
    "Latest message: why that price? \u2192 Why did we pick a one-time $39 license price for the launch?";

// with_followup_rules and apple_prompt append this rule after a newline, so it must match their
// text exactly.
const std::string kFollowupRule =
    "After your answer, write a line containing only <<FOLLOWUPS>> and then 3 short follow-up questions the "
    "user "
    "might ask next about the same people, plans or topics, one per line, under 12 words each, written as "
    "the "
    "user would type them. No numbering.";

// Members are built in declaration order and destroyed in reverse. override_ comes after clock_,
// so the override goes before the clock it points at is destroyed.
class FollowupTest : public ::testing::Test {
protected:
    // local() is taken here as giving seconds under the zone zone_ has set, and the clock takes
    // milliseconds, hence the * 1000. The time is 14:05 on Saturday 12 December 2026 in Berlin.
    void SetUp() override { clock_.set_now_ms(local(2026, 12, 12, 14, 5) * 1000); }

    ScopedTz zone_{"Europe/Berlin"};
    clocks::FakeClock clock_;
    clocks::ScopedOverride override_{clock_};
};

// Six turns go in and only the last four (q3 to q6) come out. Questions lose their surrounding
// spaces (" q3 " becomes "q3"). Answers lose their citation markers ("a3 [3]." becomes "a3."). The
// 601-character answer is cut to 600 characters plus an ellipsis. The latest message is trimmed as
// well.
TEST_F(FollowupTest, RewriteRequestHoldsTheLastFourTurns) {
    Turns history;
    for (int i = 1; i <= 6; ++i) {
        const std::string n = std::to_string(i);
        history.push_back({" q" + n + " ", "a" + n + " [" + n + "].", false});
    }
    history[5].answer = std::string(601, 'x');
    const Messages want = {
        llm::ChatMessage::system(kRewriteRules + "\nToday is Saturday 12 December 2026."),
        llm::ChatMessage::user("Conversation:\nUser: q3\nAssistant: a3.\n\nUser: q4\nAssistant: a4.\n\n"
                               "User: q5\nAssistant: a5.\n\nUser: q6\nAssistant: " +
                               std::string(600, 'x') +
                               "\u2026\n\nLatest message: and her?\n\nStandalone question:"),
    };
    EXPECT_EQ(rag::condense_messages(history, "  and her?\n"), want);
}

TEST_F(FollowupTest, RewriteRequestWithoutTurnsAndInAnotherZone) {
    // With no turns the conversation block is empty, which leaves the bare "Conversation:" line
    // followed by two blank lines.
    EXPECT_EQ(rag::condense_messages({}, "why?")[1].content,
              "Conversation:\n\n\nLatest message: why?\n\nStandalone question:");
    // 23:30 UTC on 12 December is already 13 December in India.
    ScopedTz zone("Asia/Kolkata");
    // The inner ScopedTz replaces the fixture's zone for the rest of this test. The date line
    // follows the local day, so 05:00 on 13 December in Kolkata gives Sunday.
    clock_.set_now_ms(local(2026, 12, 13, 5, 0) * 1000);
    EXPECT_TRUE(
        rag::condense_messages({}, "why?")[0].content.ends_with("\nToday is Sunday 13 December 2026."));
}

// clean_line looks only at the first non-blank line. It strips list marks (numbers with a dot,
// dashes, bullets, "*)"), a leading "Standalone question:" or "Question:" label (case-sensitive)
// and the quotes or backticks around the text. Quotes inside the text stay. If that first line
// cleans to nothing, the result is nullopt, even when a good line follows.
TEST(CleanLine, TakesTheFirstLineWithoutMarksLabelsAndQuotes) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"numbered and quoted", "1. \"When is the dentist?\"", "When is the dentist?"},
        {"standalone label", "Standalone question: When is the dentist?", "When is the dentist?"},
        {"label and typographic quotes", "Standalone question: \u201CWho is picking Tamsin up?\u201D",
         "Who is picking Tamsin up?"},
        {"question label", "Question: `Where?`", "Where?"},
        {"a number belonging to the text is a list mark", "- 3 things I promised Corvin",
         "things I promised Corvin"},
        {"bullet character", "\u2022 Any news?", "Any news?"},
        {"mixed marks", " *) 2. - 'Quoted'  ", "Quoted"},
        {"labels are case-sensitive", "question: when?", "question: when?"},
        {"the label alone is nothing", "Standalone question:", std::nullopt},
        {"question label alone is nothing", "Question:", std::nullopt},
        {"only a list mark", "1.", std::nullopt},
        {"only quotes", "\"\u201D``", std::nullopt},
        {"first non-blank line", "\n  \r\nWho is picking Tamsin up?\nsecond", "Who is picking Tamsin up?"},
        {"a line that cleans to nothing ends the search", "1.\nWho is picking Tamsin up?", std::nullopt},
        {"carriage return before the line feed", "Any news?\r\nmore", "Any news?"},
        {"empty", "", std::nullopt},
        {"blank", " \n\t\n", std::nullopt},
        {"inner quotes kept", "What did she mean by \"soon\"?", "What did she mean by \"soon\"?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rag::clean_line(c.text), c.want);
    }
}

// keep_time_meaning guards the rewrite. If the question has "upcoming" or "latest" and the rewrite
// dropped the word, or the rewrite brings in a 20xx year the question never named, the trimmed
// question is used instead, followed by the previous question in parentheses. With no history,
// only the trimmed question is returned.
TEST(KeepTimeMeaning, PutsBackWhatTheRewriteLost) {
    const Turns trip = {{"  When is the Lisbon trip? ", "In March [1].", false}};
    const Turns whatsapp = {{"What did Tamsin say on WhatsApp about the flat?", "She likes it.", true}};
    const Turns plain = {{"What did Tamsin say about the flat?", "She likes it.", false}};
    struct Case {
        const char* name;
        std::string condensed, question;
        Turns history;
        std::string want;
    };
    // A year means four digits 20xx standing alone, so 20261 and 1999 do not count. "next" in the
    // rewrite counts as keeping "latest". In the whatsapp history cases, a rewrite with no source
    // named anywhere keeps its own wording and gets the previous question appended. A source named
    // in the question or in the rewrite leaves the rewrite alone.
    const Case cases[] = {
        {"a year from the conversation", "Any upcoming trips in March 2026?", "any upcoming?", trip,
         "any upcoming? (When is the Lisbon trip?)"},
        {"a year the question names", "Any upcoming trips in 2026?", "any upcoming trips in 2026?", trip,
         "Any upcoming trips in 2026?"},
        {"a year without latest or upcoming", "What did we pay in 2026 for the Lisbon trip?",
         "what did we pay", trip, "What did we pay in 2026 for the Lisbon trip?"},
        {"longer digit runs are no years", "Any upcoming trips, booking 20261?", "any upcoming?", trip,
         "Any upcoming trips, booking 20261?"},
        {"years outside 20xx are no years", "Anything still open from 1999?", "anything still open?", trip,
         "Anything still open from 1999?"},
        {"latest lost with history", "What is the Lisbon trip status?", "what's the latest?", trip,
         "what's the latest? (When is the Lisbon trip?)"},
        {"latest lost without history",
         "What is the Lisbon trip status?",
         " what's the latest? ",
         {},
         "what's the latest?"},
        {"latest kept as upcoming", "What is next for the Lisbon trip?", "what's the latest?", trip,
         "What is next for the Lisbon trip?"},
        {"upcoming lost without history",
         "What about the Lisbon trip?",
         "anything upcoming?",
         {},
         "anything upcoming?"},
        {"upcoming lost with history, whatever the years", "What about the Lisbon trip?",
         "anything upcoming?", trip, "anything upcoming? (When is the Lisbon trip?)"},
        {"the worked example keeps the source", "What did Tamsin say about the deposit for the flat?",
         "and what about the deposit?", whatsapp,
         "What did Tamsin say about the deposit for the flat? (What did Tamsin say on WhatsApp about the "
         "flat?)"},
        {"a question naming a source gets no previous question",
         "What did Tamsin say on WhatsApp about the deposit?", "and on WhatsApp?", plain,
         "What did Tamsin say on WhatsApp about the deposit?"},
        {"a rewrite naming a source", "What did Tamsin email about the deposit?", "and the deposit?",
         whatsapp, "What did Tamsin email about the deposit?"},
        {"no source anywhere", "What did Tamsin say about the deposit?", "and the deposit?", plain,
         "What did Tamsin say about the deposit?"},
        {"no history keeps the rewrite",
         "What did Tamsin say about the deposit?",
         "and the deposit?",
         {},
         "What did Tamsin say about the deposit?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rag::keep_time_meaning(c.condensed, c.question, c.history), c.want);
    }
}

// parse_condensed takes clean_line's result when there is one and it has at most 300 characters.
// Otherwise it takes the trimmed question. Either way the choice then passes through
// keep_time_meaning, as the last two cases show.
TEST(ParseCondensed, UsesTheCleanedReplyOrTheQuestion) {
    const Turns trip = {{"When is the Lisbon trip?", "In March.", false}};
    const Turns whatsapp = {{"What did Tamsin say on WhatsApp about the flat?", "She likes it.", true}};
    struct Case {
        const char* name;
        std::string reply, question;
        Turns history;
        std::string want;
    };
    const Case cases[] = {
        {"second line after a blank one",
         "\n   \nWho is picking Tamsin up?",
         "and who picks her up?",
         {},
         "Who is picking Tamsin up?"},
        {"a list mark alone gives no rewrite",
         "1.\nWho is picking Tamsin up?",
         "  and who picks her up? ",
         {},
         "and who picks her up?"},
        {"label and typographic quotes",
         "Standalone question: \u201CWho is picking Tamsin up?\u201D",
         "and her?",
         {},
         "Who is picking Tamsin up?"},
        {"empty reply", "", " and her? ", {}, "and her?"},
        {"300 characters are kept", std::string(300, 'w'), "and her?", {}, std::string(300, 'w')},
        {"301 characters are too long", std::string(301, 'w'), "and her?", {}, "and her?"},
        {"the fallback still goes through the time and source check", "", " and the deposit? ", whatsapp,
         "and the deposit? (What did Tamsin say on WhatsApp about the flat?)"},
        {"the rewrite goes through the time check", "Any upcoming trips in March 2026?", "any upcoming?",
         trip, "any upcoming? (When is the Lisbon trip?)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rag::parse_condensed(c.reply, c.question, c.history), c.want);
    }
    // Length is counted in characters: 300 accented letters are 600 bytes and still fit.
    std::string accented;
    for (int i = 0; i < 300; ++i) accented += "\u00E9";
    EXPECT_EQ(rag::parse_condensed(accented, "q", {}), accented);
    EXPECT_EQ(rag::parse_condensed(accented + "\u00E9", "q", {}), "q");
}

// A list with no system message comes back unchanged. Only the first system message gets "\n" plus
// the rule, wherever it sits in the list.
TEST(FollowupRules, AppendToTheFirstSystemMessageOnly) {
    const Messages none = {llm::ChatMessage::user("u"), llm::ChatMessage::assistant("a")};
    EXPECT_EQ(rag::with_followup_rules(none), none);
    EXPECT_TRUE(rag::with_followup_rules({}).empty());

    const Messages two = {llm::ChatMessage::user("u"), llm::ChatMessage::system("first"),
                          llm::ChatMessage::system("second")};
    const Messages want = {llm::ChatMessage::user("u"), llm::ChatMessage::system("first\n" + kFollowupRule),
                           llm::ChatMessage::system("second")};
    EXPECT_EQ(rag::with_followup_rules(two), want);
}

// Only the first six source titles are listed. The question and answer are trimmed, and the answer
// loses its citation markers ("On Monday [1]. " becomes "On Monday.").
TEST(FollowupMessages, ListTheFirstSixSources) {
    const Strings eight = {"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8"};
    const Messages want = {
        llm::ChatMessage::system(
            "You suggest what the user might ask next about their own notes, messages, email and calendar.\n"
            "Given their question, the answer, and the titles of the sources used, write 3 short follow-up "
            "questions.\n"
            "Each must dig deeper or sideways into the same people, plans or topics, be answerable from "
            "personal "
            "notes or chats, be under 12 words, and differ from the original question.\n"
            "Write them as the user would type them. Reply with exactly 3 lines, one question per line, no "
            "numbering."),
        llm::ChatMessage::user("Question: When is the dentist?\n\nAnswer: On Monday.\n\nSources:\n"
                               "- s1\n- s2\n- s3\n- s4\n- s5\n- s6"),
    };
    EXPECT_EQ(rag::followup_messages(" When is the dentist? ", "On Monday [1]. ", eight), want);

    // An answer of 1201 characters is cut to 1200 plus an ellipsis. An empty source list leaves
    // "Sources:\n" with nothing after it.
    const auto bare = rag::followup_messages("q", std::string(1201, 'a'), {});
    EXPECT_EQ(bare[1].content, "Question: q\n\nAnswer: " + std::string(1200, 'a') + "\u2026\n\nSources:\n");
}

// Each line is cleaned the way clean_line cleans one. parse_followups drops lines that clean to
// nothing, are longer than 120 characters, repeat a kept line exactly (case-sensitive, so "Who?"
// and "who?" both stay), or equal the trimmed question ignoring case. It stops once three
// questions are kept.
TEST(ParseFollowups, CollectsAtMostThreeCleanDistinctQuestions) {
    const std::string at_limit(120, 'q');
    struct Case {
        const char* name;
        std::string text, question;
        Strings want;
    };
    const Case cases[] = {
        {"a numbered list of four",
         "1. Who else is coming?\n2. When does it start?\n3. Where is it?\n4. Why?",
         "when is the party",
         {"Who else is coming?", "When does it start?", "Where is it?"}},
        {"the question in another case is dropped",
         "WHEN IS THE PARTY?\n- Who is coming?",
         "  When is the party? ",
         {"Who is coming?"}},
        {"121 characters dropped, 120 kept",
         std::string(121, 'q') + "\n" + at_limit + "\nOk?",
         "x",
         {at_limit, "Ok?"}},
        {"duplicates dropped", "\"Who?\"\nWho?\nwho?", "x", {"Who?", "who?"}},
        {"blank and mark-only lines skipped", "\n1.\n  \n\u2022 Next?\r\n", "x", {"Next?"}},
        {"labels removed", "Question: Where?\r\nStandalone question: Why not?", "x", {"Where?", "Why not?"}},
        {"empty text", "", "x", {}},
        {"stops after three", "a\nb\nc\nd\ne", "x", {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rag::parse_followups(c.text, c.question), c.want);
    }
}

// The fifth argument picks the reply form. false appends the structured-reply line to the system
// text. true appends the <<FOLLOWUPS>> rule. The question is trimmed first, so " what about the
// hall " matches build_conversation's output for the trimmed question.
TEST_F(FollowupTest, ApplePromptTakesTheSystemAndLastMessages) {
    const std::vector<db::SearchHit> hits = {
        {1, "Notes/plan.md", "notes", "plan", "Plan", "Paint the hall.", 0.1, std::nullopt}};
    const std::string structured_line =
        "\nReply with the answer text, the numbers of the excerpts it relies on, and three short follow-up "
        "questions the user might ask next.";
    const auto messages = rag::build_conversation("what about the hall", "what about the hall", hits, {});

    const auto structured =
        rag::apple_prompt(" what about the hall ", "what about the hall", hits, std::nullopt, false);
    EXPECT_EQ(structured.first, messages.front().content + structured_line);
    EXPECT_EQ(structured.second, messages.back().content);

    const auto plain =
        rag::apple_prompt("what about the hall", "what about the hall", hits, "Earlier: x", true);
    EXPECT_EQ(plain.first, messages.front().content + "\n" + kFollowupRule);
    // Earlier-conversation text, when given, goes before the user prompt, separated by a blank
    // line.
    EXPECT_EQ(plain.second, "Earlier: x\n\n" + messages.back().content);
}

TEST_F(FollowupTest, ApplePromptCarriesTheStandaloneQuery) {
    const std::vector<db::SearchHit> hits = {
        {1, "chat/1", "whatsapp", "Tamsin", "WhatsApp \u00B7 Tamsin", "Me: fine", 0.1, std::nullopt}};
    // The standalone query differs from the question, so it is added, trimmed, as an "(In context:
    // …)" line. Corvin appears there but in no excerpt, which produces the "Checked:" line telling
    // the model to say nothing was found.
    const auto [instructions, prompt] =
        rag::apple_prompt(" and Corvin? ", " tamsin invited Corvin? ", hits, std::nullopt, false);
    // Without earlier turns the context line is part of the question text, and its names are
    // checked too.
    EXPECT_TRUE(
        prompt.ends_with("\n\n===\n\nQuestion: and Corvin?\n(In context: tamsin invited Corvin?)"
                         "\n(Checked: no excerpt mentions Corvin. Don't answer as if one did: say you found "
                         "nothing about that.)"))
        << prompt;
    EXPECT_EQ(instructions.find("This is an ongoing conversation."), std::string::npos);
}

// as_cli_prompt joins system messages with no separator. It strips repeated "User: " labels from a
// lone user message. It gathers earlier assistant and other-role messages under "Earlier in this
// conversation:", then "---", then the last message. An unknown role such as "tool" contributes
// its text with no label.
TEST_F(FollowupTest, CliPromptFoldsTheConversationIntoOneText) {
    EXPECT_EQ(rag::as_cli_prompt({llm::ChatMessage::user("User: User: hello")}),
              std::make_pair(std::string(), std::string("hello")));
    EXPECT_EQ(rag::as_cli_prompt({llm::ChatMessage::system("a"), llm::ChatMessage::system("b")}),
              std::make_pair(std::string("ab"), std::string()));
    EXPECT_EQ(rag::as_cli_prompt({}), std::make_pair(std::string(), std::string()));
    EXPECT_EQ(rag::as_cli_prompt({llm::ChatMessage::assistant("hi"), llm::ChatMessage{"tool", "x"}}),
              std::make_pair(std::string(),
                             std::string("Earlier in this conversation:\n\nAssistant: hi\n\n---\n\nx")));

    // Through build_conversation, history answers lose their citations ("a1 [1]." becomes "a1.").
    // The final user message holds the empty excerpt block and the question.
    const Turns history = {{"q1", "a1 [1].", false}, {"q2", "a2", false}};
    const auto messages = rag::build_conversation("q3", "q3", {}, history);
    const auto [system, prompt] = rag::as_cli_prompt(messages);
    EXPECT_EQ(system, messages.front().content);
    EXPECT_EQ(
        prompt,
        "Earlier in this conversation:\n\nUser: q1\n\nAssistant: a1.\n\nUser: q2\n\nAssistant: a2\n\n---\n\n"
        "Excerpts:\n\n\n\n===\n\nQuestion: q3");
}

}  // namespace
