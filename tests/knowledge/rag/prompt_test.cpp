/*
 * Checks the text that `rag::build_conversation` and its helpers produce for the model. The
 * fixture pins the local zone and installs a fake clock, so every date and "today" in the expected
 * strings is fixed. The system prompt is always the base rules, then the current date line, then
 * the dated-excerpt rules. Blocks chosen from the query's wording and the history follow those.
 * The last user message holds the numbered excerpts, then the question, then any "(In context …)"
 * and "(Checked …)" notes. Other tests cover the helpers directly: excerpt headers, relative day
 * labels, missing-name detection, clipping and citation stripping.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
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

using Hits = std::vector<db::SearchHit>;
using Turns = std::vector<rag::Turn>;

using testing_support::ScopedTz;
using testing_support::local;

// Builds a search hit with only the fields the prompt reads. A missing `at` leaves the hit
// undated. The default path is used by message-like hits, whose path never shows in the prompt.
db::SearchHit hit(std::string source, std::string heading, std::string content,
                  std::optional<std::int64_t> at = std::nullopt, std::string path = "chat/1") {
    db::SearchHit h;
    h.path = std::move(path);
    h.source = std::move(source);
    h.heading = std::move(heading);
    h.content = std::move(content);
    h.timestamp = at;
    return h;
}

// The model-facing texts, typed out once here so that every byte of the prompt is checked.
const std::string kBase =
    "You are a private assistant answering questions about the user's own notes, documents, messages, email "
    "and "
    "calendar.\n"
    "Use ONLY the numbered excerpts provided. Cite the excerpts you rely on like [1] or [2].\n"
    "In message and email excerpts, \"Me\" is the user. Each of those excerpts is headed with its source, "
    "the "
    "person and the date and time.\n"
    "If the excerpts do not contain the answer, say you couldn't find it. Do not guess.\n"
    "Be concise and direct: lead with the answer. Use short paragraphs, a bullet list when there are several "
    "items, and **bold** for the key fact. No headings.";
// Comes right after the current-date line in every system prompt these tests build, whatever the
// query.
const std::string kDated =
    "\nEach dated excerpt says when its newest item is, relative to today (e.g. \"28 days ago\", \"in 3 "
    "days\").\n"
    "Compare every date with today's date. Anything dated before today is in the past: never call it "
    "upcoming, "
    "current or future.\n"
    "Only call something upcoming if its date is after today. If the user asks about upcoming things and "
    "every "
    "relevant excerpt is in the past, say there is nothing upcoming in their data, and mention the most "
    "recent "
    "past item with its date.";
// Expected when the query speaks of "tomorrow". One case shows that an upcoming question naming a
// source does not get it.
const std::string kPlans =
    "\nThis question is about plans for a coming day. Plans are made in messages, and messages are always in "
    "the "
    "past: use them, they are not \"past events\".\n"
    "Work out which day each message means from the day it was sent: \"tomorrow\" or \"kal\" in a message "
    "means "
    "the day after it was sent, \"tonight\" or \"aaj\" the day it was sent, and a weekday (\"Sunday\") the "
    "next "
    "such day after it was sent. A message from an earlier week is about that week, not this one.\n"
    "Plans change: base your answer on the most recent message about that day, say what it says and when it "
    "was "
    "sent. Older messages are history and never override a newer one.\n"
    "A newer message only changes a plan if it plainly says so about that same plan (\"no off tomorrow after "
    "all\", \"kal office jana hai\"). Don't guess that an unrelated message (\"I canceled it\", \"ok\") "
    "changed it.";
// Expected for questions about the current state, such as "still on" or "last week".
const std::string kLatest =
    "\nThis question is about the current or latest state of things.\n"
    "The message excerpts are listed newest first. Base your answer on the MOST RECENT relevant excerpt and "
    "say "
    "when it was sent (e.g. \"today at 19:40\" or \"on 3 Nov\").\n"
    "Older excerpts are history: never present something from an older excerpt as if it is happening now.\n"
    "If the most recent excerpt doesn't settle the question, say what the latest message says and when, and "
    "that you can't tell more.";
const std::string kUpcoming =
    "\nThis question is about what is still to come. Excerpts dated after today come first, soonest first. "
    "List "
    "upcoming items with their dates; do not include past ones as upcoming.";
const std::string kPromises =
    "\nThis question is about promises. A promise is something a person said in a message or email that they "
    "would do (\"I'll send it tomorrow\", \"will call you Friday\"). Say who promised what to whom, and when "
    "it "
    "was said.\n"
    "The user's own reminders and calendar entries are not promises to anyone: never list them as promises.\n"
    "If no message or email excerpt contains a promise, say you found none in their messages.";
// Appended last, only when there are earlier turns.
const std::string kOngoing =
    "\nThis is an ongoing conversation. Earlier turns are context only: the excerpts below were retrieved "
    "for the "
    "latest question, and citation numbers refer to these excerpts only.";

class PromptTest : public ::testing::Test {
protected:
    // Takes seconds, because `local()` returns seconds, and the fake clock counts milliseconds.
    void set_now(std::int64_t s) { clock_.set_now_ms(s * 1000); }
    // Saturday 12 December 2026 14:05 in Berlin.
    std::int64_t saturday_afternoon() const { return local(2026, 12, 12, 14, 5); }
    // Every test starts on the same Saturday afternoon, so the expected weekday and date strings
    // hold.
    void SetUp() override { set_now(saturday_afternoon()); }

    // Members are built in declaration order. The zone is set before the fake clock is installed,
    // and teardown runs in reverse order.
    ScopedTz zone_{"Europe/Berlin"};
    clocks::FakeClock clock_;
    clocks::ScopedOverride override_{clock_};
};

// Passes the query as both question and search text, with no hits. Only the first message, the
// system prompt, is returned.
std::string system_of(std::string_view query, const Turns& history = {}) {
    return rag::build_conversation(query, query, {}, history).front().content;
}

std::string question_of(std::string_view question, std::string_view query, const Hits& hits,
                        const Turns& history = {}) {
    const auto messages = rag::build_conversation(question, query, hits, history);
    const std::string& last = messages.back().content;
    // 17 is the length of "\n\n===\n\nQuestion: " (2 newlines, 3 '=', 2 newlines, 10 characters).
    // The result is everything after the question marker, including any appended notes.
    return last.substr(last.find("\n\n===\n\nQuestion: ") + 17);
}

TEST_F(PromptTest, SystemRulesFollowTheIntent) {
    // Every case shares this head. Only the blocks chosen from the wording and the history differ.
    const std::string head = kBase + "\nCurrent date and time: Saturday 2026-12-12 14:05." + kDated;
    const Turns one_turn = {{"What did Tamsin say?", "She is coming.", false}};
    struct Case {
        const char* name;
        std::string query;
        Turns history;
        std::string tail;
    };
    // At 14:05 on Saturday, "tomorrow" resolves to Sunday 13 Dec. The windows start on 29 Nov for
    // "last week" and on 12 Nov for "this month". Blocks appear in a fixed order: plans, tomorrow
    // clause, promises, ongoing.
    const Case cases[] = {
        {"no flags", "what about the kitchen", {}, ""},
        {"latest state", "is the meeting still on", {}, kLatest},
        {"upcoming", "what is upcoming", {}, kUpcoming},
        {"plans, tomorrow, promises and history", "what did Tamsin promise for tomorrow", one_turn,
         kPlans + "\nIn the question, \"tomorrow\" means Sunday 13 Dec 2026." + kPromises + kOngoing},
        {"upcoming with tomorrow and a source gets no plans block",
         "any calendar events tomorrow",
         {},
         kUpcoming + "\nIn the question, \"tomorrow\" means Sunday 13 Dec 2026."},
        {"latest state with a window",
         "what did we discuss last week",
         {},
         kLatest + "\nThe question covers Sun 29 Nov 2026 up to now. Only use excerpts dated in that period; "
                   "ignore "
                   "anything before it or dated in the future."},
        {"window without latest",
         "this month's email",
         {},
         "\nThe question covers Thu 12 Nov 2026 up to now. Only use excerpts dated in that period; ignore "
         "anything "
         "before it or dated in the future."},
        {"promises alone", "open commitments", {}, kPromises},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares the whole prompt, so any extra or reordered block fails.
        EXPECT_EQ(system_of(c.query, c.history), head + c.tail);
    }
}

// Before 05:00 local time, "tomorrow" means the date that has just begun. From 05:00 sharp it
// means the next date. The last case crosses into a new year: 31 Dec at noon gives Friday 1 Jan
// 2027.
TEST_F(PromptTest, TomorrowMeansTheDayJustBegunUntilFive) {
    struct Case {
        const char* name;
        std::int64_t now;
        std::string clause;
    };
    const Case cases[] = {
        {"one in the morning", local(2026, 12, 12, 1),
         "\nIn the question, it is just after midnight and the user hasn't slept yet, so \"tomorrow\" means "
         "Saturday 12 Dec 2026."},
        {"half past four", local(2026, 12, 12, 4, 30),
         "\nIn the question, it is just after midnight and the user hasn't slept yet, so \"tomorrow\" means "
         "Saturday 12 Dec 2026."},
        {"a second before five", local(2026, 12, 12, 4, 59, 59),
         "\nIn the question, it is just after midnight and the user hasn't slept yet, so \"tomorrow\" means "
         "Saturday 12 Dec 2026."},
        {"five sharp", local(2026, 12, 12, 5), "\nIn the question, \"tomorrow\" means Sunday 13 Dec 2026."},
        {"late evening", local(2026, 12, 12, 23, 59),
         "\nIn the question, \"tomorrow\" means Sunday 13 Dec 2026."},
        {"end of the year", local(2026, 12, 31, 12),
         "\nIn the question, \"tomorrow\" means Friday 1 Jan 2027."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_now(c.now);
        // Capitals in the query count: the words are lower-cased.
        const std::string system = system_of("Anything on TOMORROW?");
        // The tomorrow clause sits directly after the plans block, so both are checked together at
        // the end.
        EXPECT_TRUE(system.ends_with(kPlans + c.clause)) << system;
    }
}

// The 05:00 cut-off is local in each zone. `local()` is evaluated after the zone switch, so both
// instants are 04:59:59 and 05:00 there.
TEST_F(PromptTest, TomorrowClauseInOtherZones) {
    for (const char* tz : {"Asia/Kolkata", "America/Havana"}) {
        SCOPED_TRACE(tz);
        ScopedTz zone(tz);
        set_now(local(2026, 12, 12, 4, 59, 59));
        EXPECT_TRUE(system_of("tomorrow").ends_with("so \"tomorrow\" means Saturday 12 Dec 2026."));
        set_now(local(2026, 12, 12, 5));
        EXPECT_TRUE(
            system_of("tomorrow").ends_with("\nIn the question, \"tomorrow\" means Sunday 13 Dec 2026."));
    }
}

// Six turns go in, and only the last four come out, oldest first. Each question and answer is
// trimmed and loses its citation marks: " answer 3 [3]. " becomes "answer 3.". The 1300-character
// answer is clipped to 1200 characters plus an ellipsis. The alternating flag does not change any
// message.
TEST_F(PromptTest, EarlierTurnsAreTheLastFourOldestFirst) {
    Turns history;
    for (int i = 1; i <= 6; ++i) {
        const std::string n = std::to_string(i);
        history.push_back({"  question " + n + "\n", " answer " + n + " [" + n + "]. ", i % 2 == 0});
    }
    history[5].answer = std::string(1300, 'x') + " [2]";
    const auto messages = rag::build_conversation("and one more", "and one more", {}, history);
    // Ten messages: one system, eight turn messages (four turns of user plus assistant) and the
    // final user message.
    ASSERT_EQ(messages.size(), 10u);
    EXPECT_EQ(messages[0].role, "system");
    EXPECT_TRUE(messages[0].content.ends_with(kOngoing));
    const std::vector<llm::ChatMessage> want = {
        llm::ChatMessage::user("question 3"), llm::ChatMessage::assistant("answer 3."),
        llm::ChatMessage::user("question 4"), llm::ChatMessage::assistant("answer 4."),
        llm::ChatMessage::user("question 5"), llm::ChatMessage::assistant("answer 5."),
        llm::ChatMessage::user("question 6"), llm::ChatMessage::assistant(std::string(1200, 'x') + "\u2026"),
    };
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(messages[i + 1], want[i]);
    }
    // With no hits the excerpt list is empty, so "Excerpts:\n\n" is followed straight by the
    // "\n\n===" separator.
    EXPECT_EQ(messages[9], llm::ChatMessage::user("Excerpts:\n\n\n\n===\n\nQuestion: and one more"));
}

TEST_F(PromptTest, NoHistoryGivesTwoMessagesAndNoContextLine) {
    // The shown question is trimmed. Without history the differing query adds no context line, and
    // the system prompt has no ongoing block.
    const auto messages = rag::build_conversation("  and her? ", "What did Tamsin say?", {}, {});
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1], llm::ChatMessage::user("Excerpts:\n\n\n\n===\n\nQuestion: and her?"));
    EXPECT_EQ(messages[0].content.find(kOngoing), std::string::npos);
}

// The context line appears only with earlier turns, and only when the trimmed query differs from
// the trimmed question. In the second call they match after trimming, so the line is left out.
TEST_F(PromptTest, QuestionGetsItsContextOnlyAfterEarlierTurns) {
    const Turns history = {{"What did Tamsin say?", "She is coming [1].", false}};
    EXPECT_EQ(question_of(" and her? ", "  And did Tamsin bring it? ", {}, history),
              "and her?\n(In context: And did Tamsin bring it?)");
    EXPECT_EQ(question_of(" and her? ", "and her?", {}, history), "and her?");
    EXPECT_EQ(question_of(" and her? ", "And did Tamsin bring it?", {}, {}), "and her?");
}

// Excerpts are numbered from [1] and joined by "\n\n---\n\n". The note shows its file name. Dated
// hits show PAST or UPCOMING with a day label. The reminder dated exactly now counts as upcoming,
// "today".
TEST_F(PromptTest, FinalMessageNumbersAndDatesTheExcerpts) {
    const std::int64_t now = saturday_afternoon();
    const Hits hits = {
        hit("notes", "Kitchen plans", "Tiles arrive soon.", std::nullopt, "/Users/me/Notes/kitchen.md"),
        hit("whatsapp", "WhatsApp \u00B7 Tamsin", "Me: ok", local(2026, 12, 10, 9, 30)),
        hit("calendar", "Calendar: Tiler", "Tiler visit", local(2026, 12, 14, 8)),
        hit("reminders", "Reminder: grout", "Buy grout", now),
    };
    const auto messages =
        rag::build_conversation("what about the kitchen", "what about the kitchen", hits, {});
    EXPECT_EQ(
        messages.back(),
        llm::ChatMessage::user("Excerpts:\n\n"
                               "[1] Note: Kitchen plans (kitchen.md)\nTiles arrive soon.\n\n---\n\n"
                               "[2] WhatsApp \u00B7 Tamsin (PAST \u00B7 Thu 10 Dec 2026, 2 days ago)\nMe: ok"
                               "\n\n---\n\n"
                               "[3] Calendar: Tiler (UPCOMING \u00B7 Mon 14 Dec 2026, in 2 days)\nTiler visit"
                               "\n\n---\n\n"
                               "[4] Reminder: grout (UPCOMING \u00B7 Sat 12 Dec 2026, today)\nBuy grout"
                               "\n\n===\n\nQuestion: what about the kitchen"));
}

// `excerpt` takes a zero-based index and prints it plus one. Notes show the last path component,
// which is empty for "", "/" and a path ending in "..". A trailing separator gives the folder, and
// an invalid byte becomes U+FFFD. Notes ignore their time. Undated hits of other sources get no
// parenthesis. A time the calendar cannot show still gets the PAST marker with an empty label.
TEST_F(PromptTest, ExcerptShowsNotesByFileAndOthersByDate) {
    const std::int64_t now = saturday_afternoon();
    struct Case {
        const char* name;
        std::size_t index;
        db::SearchHit hit;
        std::string want;
    };
    const Case cases[] = {
        {"note with its file name", 0, hit("notes", "Plan", "body", std::nullopt, "Notes/Home/plan.md"),
         "[1] Note: Plan (plan.md)\nbody"},
        {"note without a file name", 0, hit("notes", "heading", "body", std::nullopt, ""),
         "[1] Note: heading ()\nbody"},
        {"note at the root", 2, hit("notes", "heading", "body", std::nullopt, "/"),
         "[3] Note: heading ()\nbody"},
        {"note path ending in a separator", 0, hit("notes", "h", "b", std::nullopt, "Notes/Home/"),
         "[1] Note: h (Home)\nb"},
        {"note path ending in ..", 0, hit("notes", "h", "b", std::nullopt, "Notes/.."), "[1] Note: h ()\nb"},
        {"note name with invalid text", 0, hit("notes", "h", "b", std::nullopt, "Notes/a\xFF.md"),
         "[1] Note: h (a\uFFFD.md)\nb"},
        {"note with a time is still a note", 0, hit("notes", "h", "b", now - 10, "n.md"),
         "[1] Note: h (n.md)\nb"},
        {"past message", 9, hit("imessage", "Messages \u00B7 Corvin", "Me: see you", now - 1),
         "[10] Messages \u00B7 Corvin (PAST \u00B7 Sat 12 Dec 2026, today)\nMe: see you"},
        {"a time equal to now is upcoming", 0, hit("calendar", "Dentist", "", now),
         "[1] Dentist (UPCOMING \u00B7 Sat 12 Dec 2026, today)\n"},
        {"undated passage of another source", 1, hit("mail", "Mail \u00B7 Dovrin", "Hello"),
         "[2] Mail \u00B7 Dovrin\nHello"},
        {"time off the calendar", 0, hit("mail", "M", "x", std::numeric_limits<std::int64_t>::min()),
         "[1] M (PAST \u00B7 )\nx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rag::excerpt(c.index, c.hit, now), c.want);
    }
}

// Days are counted between local calendar dates, not in 24-hour spans. 23 hours ahead of 14:05
// lands on the next date, so it is "tomorrow". The case across the clock change is also
// "tomorrow". When either time cannot be turned into a date, the label is empty.
TEST_F(PromptTest, WhenLabelCountsLocalDays) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    const std::int64_t now = saturday_afternoon();
    struct Case {
        const char* name;
        std::int64_t time, now;
        std::string want;
    };
    const Case cases[] = {
        {"23 hours ahead on the next date", now + 23 * 3600, now, "Sun 13 Dec 2026, tomorrow"},
        {"a minute after midnight of the day after tomorrow", local(2026, 12, 14, 0, 1), now,
         "Mon 14 Dec 2026, in 2 days"},
        {"same day", local(2026, 12, 12, 0, 0), now, "Sat 12 Dec 2026, today"},
        {"late last night", local(2026, 12, 11, 23, 59), now, "Fri 11 Dec 2026, yesterday"},
        {"two days ago", local(2026, 12, 10, 9, 30), now, "Thu 10 Dec 2026, 2 days ago"},
        {"28 days ago", local(2026, 11, 14, 12), now, "Sat 14 Nov 2026, 28 days ago"},
        {"in 3 days over the new year", local(2027, 1, 2, 9), local(2026, 12, 30, 22),
         "Sat 2 Jan 2027, in 3 days"},
        {"over a spring clock change", local(2024, 3, 31, 23, 30), local(2024, 3, 30, 12),
         "Sun 31 Mar 2024, tomorrow"},
        {"time off the calendar", kMax, now, ""},
        {"time far before the calendar", kMin, now, ""},
        {"now off the calendar", now, kMax, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rag::when_label(c.time, c.now), c.want);
    }
}

// The day count follows the dates in the zone currently set, not the UTC date.
TEST_F(PromptTest, WhenLabelUsesTheLocalDateOfOtherZones) {
    {
        // Both instants share a UTC date; in India they fall on two dates.
        ScopedTz zone("Asia/Kolkata");
        EXPECT_EQ(rag::when_label(local(2026, 12, 11, 23, 59), local(2026, 12, 12, 0, 1)),
                  "Fri 11 Dec 2026, yesterday");
    }
    {
        // Havana's 3 November 2024 has 00:00 to 00:59 twice: the first 00:30 (04:30 UTC) and the
        // second (05:30 UTC) are one local day; 23:30 the evening before is yesterday.
        ScopedTz zone("America/Havana");
        const std::int64_t second_half_past_midnight = 1730611800;
        EXPECT_EQ(rag::when_label(1730608200, second_half_past_midnight), "Sun 3 Nov 2024, today");
        EXPECT_EQ(rag::when_label(1730604600, second_half_past_midnight), "Sat 2 Nov 2024, yesterday");
    }
}

// Reports capitalised words in the question that no excerpt heading or content contains, in any
// letter case and even inside a longer word. Words opening a sentence are skipped; a sentence
// starts at the beginning, after a line feed, colon, bracket or quote. Day, month and app names
// are skipped, as are all-capital words, inner capitals, short words and inner apostrophes. A
// trailing possessive "'s" is dropped, repeatedly. Letters of any script count. Each name is
// reported once, in order of first use.
TEST_F(PromptTest, MissingNamesAreCapitalisedWordsNoExcerptMentions) {
    struct Case {
        const char* name;
        std::string question;
        Hits hits;
        std::vector<std::string> want;
    };
    const Hits tamsin = {hit("whatsapp", "WhatsApp \u00B7 Tamsin", "Me: call me")};
    const Case cases[] = {
        {"sentence openers, day names and mentioned names are not reported",
         "Did Tamsin call? What did Corvin's sister say on Monday.",
         tamsin,
         {"Corvin"}},
        {"possessive looked up without its s", "did Tamsin's sister call", tamsin, {}},
        {"repeated possessive", "ask Corvin's's dog", tamsin, {"Corvin"}},
        {"capitals inside and short words are not names", "so McKay and Al left", tamsin, {}},
        {"a name inside a longer word counts as mentioned",
         "did Ann see it",
         {hit("mail", "Mail", "The announcement went out")},
         {}},
        {"month, day and app names",
         "is May, June, Friday, September or WhatsApp or Imessage free",
         tamsin,
         {}},
        {"each name once, in order", "did Corvin or Dovrin call Corvin", tamsin, {"Corvin", "Dovrin"}},
        {"line feeds end sentences", "hello\nCorvin said no", tamsin, {}},
        {"all capitals are not a name", "did CORVIN call", tamsin, {}},
        {"an apostrophe inside is not a name", "ask O'Brien now", tamsin, {}},
        {"accented name", "ask Élodie now", tamsin, {"Élodie"}},
        {"another script", "Что сказал Борис?", tamsin, {"Борис"}},
        {"mentioned in any letter case", "ask Tamsin", {hit("mail", "TAMSIN", "")}, {}},
        {"question trimmed before the first word is dropped", "   Corvin called", tamsin, {}},
        // A question opens after the context line's colon, a bracket or a quote as well.
        {"a rewrite opening with a question word",
         "and her?\n(In context: When will Corvin sing?)",
         tamsin,
         {"Corvin"}},
        {"question words after a colon, bracket or quote",
         "the plan: Where? (Who knows) she asked \"Why now\" and \u201CHow\u201D, \u00BFQu\u00E9?",
         tamsin,
         {}},
        {"a name after them still counts", "ask: Who saw Dovrin", tamsin, {"Dovrin"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rag::missing_names(c.question, c.hits), c.want);
    }
}

// The names note is added only when there is at least one excerpt. With no hits the question comes
// back unchanged. Several names are joined with "or".
TEST_F(PromptTest, NamesNoteNeedsAtLeastOneExcerpt) {
    const std::string question = "Did Tamsin call? What did Corvin's sister say on Monday.";
    const Hits tamsin = {hit("whatsapp", "WhatsApp \u00B7 Tamsin", "Me: call me")};
    EXPECT_TRUE(
        question_of(question, question, tamsin)
            .ends_with("\n(Checked: no excerpt mentions Corvin. Don't answer as if one did: say you found "
                       "nothing about that.)"));
    EXPECT_EQ(question_of(question, question, {}), question);
    EXPECT_TRUE(
        question_of("did Corvin or Dovrin call", "did Corvin or Dovrin call", tamsin)
            .ends_with("\n(Checked: no excerpt mentions Corvin or Dovrin. Don't answer as if one did: say "
                       "you found nothing about that.)"));
}

// The note is added when no excerpt is dated at or after now. A message source, including an
// undated mail, switches it to the wording that allows plans mentioned in messages. Empty hits and
// undated notes get the plain past-only note.
TEST_F(PromptTest, UpcomingQuestionsAreToldWhenNothingLiesAhead) {
    const std::int64_t now = saturday_afternoon();
    const std::string past_only =
        "\n(Checked: none of the excerpts is dated after today, Sat 12 Dec 2026. Everything above is in the "
        "past, "
        "so there is nothing upcoming in them.)";
    const std::string with_messages =
        "\n(Checked: none of the excerpts is dated after today, Sat 12 Dec 2026, so no calendar item or "
        "reminder "
        "above is upcoming. Messages can still mention plans for later; give those with the date they were "
        "said.)";
    const auto yesterday_event = hit("calendar", "Calendar: Tiler", "Tiler", now - 86400);
    struct Case {
        const char* name;
        Hits hits;
        std::string note;
    };
    const Case cases[] = {
        {"calendar items from yesterday", {yesterday_event}, past_only},
        {"a WhatsApp message as well",
         {yesterday_event, hit("whatsapp", "W", "x", now - 100)},
         with_messages},
        {"an undated mail counts as a message", {hit("mail", "M", "x")}, with_messages},
        {"an item later today", {yesterday_event, hit("calendar", "C", "y", now + 3600)}, ""},
        {"an item exactly now", {hit("reminders", "R", "y", now)}, ""},
        {"no excerpts at all", {}, past_only},
        {"only undated notes", {hit("notes", "N", "x", std::nullopt, "n.md")}, past_only},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(question_of("what is upcoming", "what is upcoming", c.hits), "what is upcoming" + c.note);
    }
}

// Names the excerpt with the latest time before now. On equal times the later-listed one wins,
// here [3] over [2]. Hits dated now or later and undated hits are never chosen. With no candidate
// there is no note.
TEST_F(PromptTest, LatestQuestionsAreToldTheMostRecentExcerpt) {
    const std::int64_t now = saturday_afternoon();
    const std::int64_t last_night = local(2026, 12, 11, 21);
    const std::string question = "is the meeting still on";
    struct Case {
        const char* name;
        Hits hits;
        std::string note;
    };
    const Case cases[] = {
        {"the later-listed of two equal times",
         {hit("whatsapp", "W", "a", last_night - 600), hit("calendar", "C", "b", last_night),
          hit("whatsapp", "W", "c", last_night), hit("calendar", "C", "d", now + 60), hit("notes", "N", "e")},
         "\n(Checked: the most recent excerpt is [3], from Fri 11 Dec 2026, yesterday. Your first sentence "
         "must "
         "answer from [3] alone, starting with the answer itself, not with a mention of excerpts. Older "
         "excerpts "
         "are only history and must not decide the answer.)"},
        {"undated and future excerpts only", {hit("notes", "N", "e"), hit("calendar", "C", "d", now)}, ""},
        {"no excerpts", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(question_of(question, question, c.hits), question + c.note);
    }
}

// At Friday 09:00, "tomorrow" is Saturday, so messages sent on Friday or later are listed as
// current. Older ones are listed as about earlier days. Calendar items, messages dated after now
// and undated ones are not listed. Singular and plural wording follow the count of older messages.
TEST_F(PromptTest, PlansQuestionsGetThePlansNoteOnly) {
    // Friday 11 December 2026, 09:00: the reference day is Saturday, the day before it Friday.
    set_now(local(2026, 12, 11, 9));
    const std::string question = "what's planned for tomorrow";
    const Hits hits = {
        hit("whatsapp", "W", "kal?", local(2026, 12, 11, 7, 45)),
        hit("whatsapp", "W", "sunday", local(2026, 12, 10, 20)),
        hit("calendar", "C", "dinner", local(2026, 12, 10, 19)),
        hit("imessage", "M", "old", local(2026, 12, 4, 12)),
        hit("mail", "E", "later", local(2026, 12, 12, 9)),
        hit("mail", "E", "undated"),
    };
    const std::string head =
        "\n(Checked: the user is asking about Sat 12 Dec. A message sent on Fri 11 Dec that says "
        "\"tomorrow\" or "
        "\"kal\" is about Sat 12 Dec, and so is one sent on Sat 12 Dec that says \"today\" or \"aaj\".";
    const std::string tail =
        " Answer from the most recent message that plainly speaks about Sat 12 Dec; a newer message only "
        "overrides "
        "it if it is plainly about the same plan.)";
    struct Case {
        const char* name;
        Hits hits;
        std::string middle;
    };
    const Case cases[] = {
        {"the worked example", hits,
         " Sent on Fri 11 Dec or later: [1]. [2], [4] were sent before Fri 11 Dec, so they are about earlier "
         "days, "
         "even where they name the same weekday: never use them for Sat 12 Dec."},
        {"one older message",
         {hits[0], hits[1]},
         " Sent on Fri 11 Dec or later: [1]. [2] was sent before Fri 11 Dec, so it is about earlier days, "
         "even "
         "where it names the same weekday: never use it for Sat 12 Dec."},
        {"only older messages",
         {hits[3]},
         " [1] was sent before Fri 11 Dec, so it is about earlier days, even where it names the same "
         "weekday: "
         "never use it for Sat 12 Dec."},
        {"own sources and future or undated messages are not listed", {hits[2], hits[4], hits[5]}, ""},
        {"no excerpts", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(question_of(question, question, c.hits), question + head + c.middle + tail);
    }
}

// At 01:00 on Saturday, "tomorrow" means Saturday itself, so the dividing day is Friday, the same
// as at 09:00 the day before.
TEST_F(PromptTest, PlansNoteJustAfterMidnightIsAboutToday) {
    set_now(local(2026, 12, 12, 1));
    const Hits hits = {hit("whatsapp", "W", "kal", local(2026, 12, 11, 18)),
                       hit("whatsapp", "W", "x", local(2026, 12, 10, 18))};
    EXPECT_EQ(
        question_of("plans tomorrow", "plans tomorrow", hits),
        "plans tomorrow"
        "\n(Checked: the user is asking about Sat 12 Dec. A message sent on Fri 11 Dec that says "
        "\"tomorrow\" "
        "or \"kal\" is about Sat 12 Dec, and so is one sent on Sat 12 Dec that says \"today\" or \"aaj\". "
        "Sent "
        "on Fri 11 Dec or later: [1]. [2] was sent before Fri 11 Dec, so it is about earlier days, even "
        "where "
        "it names the same weekday: never use it for Sat 12 Dec. Answer from the most recent message that "
        "plainly speaks about Sat 12 Dec; a newer message only overrides it if it is plainly about the same "
        "plan.)");
}

// Notes follow a fixed order after the question: the context line, then the missing-names note,
// then the latest-excerpt note.
TEST_F(PromptTest, NotesComeInOrderAfterTheContextLine) {
    const Turns history = {{"Who is Corvin?", "A friend.", false}};
    const Hits hits = {hit("whatsapp", "W", "meeting moved", local(2026, 12, 12, 9))};
    EXPECT_EQ(
        question_of("is Dovrin still here", "is Dovrin still at the meeting", hits, history),
        "is Dovrin still here\n(In context: is Dovrin still at the meeting)"
        "\n(Checked: no excerpt mentions Dovrin. Don't answer as if one did: say you found nothing about "
        "that.)"
        "\n(Checked: the most recent excerpt is [1], from Sat 12 Dec 2026, today. Your first sentence must "
        "answer from [1] alone, starting with the answer itself, not with a mention of excerpts. Older "
        "excerpts are only history and must not decide the answer.)");
}

// `clip` trims first, then counts UTF-8 characters, not bytes. Past the limit it keeps that many
// characters and adds an ellipsis, with no trimming after the cut. A blank text gives an empty
// result. A non-empty text with limit zero gives the ellipsis alone.
TEST(Clip, TrimsAndCutsAtCharacters) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        std::string want;
    };
    const Case cases[] = {
        {"exactly the limit", "abcde", 5, "abcde"},
        {"one character more", "abcdef", 5, "abcde\u2026"},
        {"trimmed before counting", "  abcde \n", 5, "abcde"},
        {"characters, not bytes", "\u00E9\u00E9\u00E9\u00E9\u00E9", 5, "\u00E9\u00E9\u00E9\u00E9\u00E9"},
        {"cut between characters", "\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9", 2, "\u00E9\u00E9\u2026"},
        {"nothing trimmed after the cut", "ab cd", 3, "ab \u2026"},
        {"empty", "   ", 0, ""},
        {"limit zero", "a", 0, "\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rag::clip(c.text, c.limit), c.want);
    }
}

// A bracket group is removed when it holds only digits, commas and spaces but is not empty. White
// space before it goes too, unless the group is followed directly by other text, as in "a [1]b".
// Groups with letters and markdown link text stay, and a group at the very start leaves its
// following space.
TEST(StripCitations, RemovesNumberGroupsOnly) {
    struct Case {
        const char* name;
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {"before a full stop", "Paris [1].", "Paris."},
        {"a group in the middle", "It moved [2, 3] to Friday", "It moved to Friday"},
        {"letters kept, adjacent groups removed", "see [a] and [1][2]", "see [a] and"},
        {"before a comma", "Tiles [1], grout [2].", "Tiles, grout."},
        {"empty brackets kept", "a [] b", "a [] b"},
        {"spaces only removed", "a [ ] b", "a b"},
        {"no closing bracket", "a [1 b", "a [1 b"},
        {"the first closing bracket counts", "a [x [1] y]", "a [x y]"},
        {"no space before the mark", "done[1] now", "done now"},
        {"space kept before other text", "a [1]b", "a b"},
        {"at the start", "[1] Yes", " Yes"},
        {"markdown link text kept", "[link](x) and [12]", "[link](x) and"},
        {"untouched text", "caf\u00E9 \u2192 ok", "caf\u00E9 \u2192 ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rag::strip_citations(c.text), c.want);
    }
}

// The question is clipped to 200 characters and the answer to 300, after trimming and citation
// stripping, as the long case shows. No turn gives no note.
TEST(ConversationNote, QuotesTheClippedTurn) {
    EXPECT_EQ(rag::conversation_note(std::nullopt), std::nullopt);
    EXPECT_EQ(
        rag::conversation_note(rag::Turn{"  When is the dentist? ", "On Monday [1].", true}),
        "Earlier in this conversation the user asked: \"When is the dentist?\" and was told: \"On Monday.\"");
    const auto long_note =
        rag::conversation_note(rag::Turn{std::string(201, 'q'), std::string(301, 'a'), false});
    EXPECT_EQ(long_note, "Earlier in this conversation the user asked: \"" + std::string(200, 'q') +
                             "\u2026\" and was told: \"" + std::string(300, 'a') + "\u2026\"");
}

}  // namespace
