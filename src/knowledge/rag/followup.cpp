/*
 * Builds the texts sent to a model for rewriting a follow-up and for suggesting next questions,
 * and reads the replies back. `condense_messages` asks for a standalone question;
 * `parse_condensed` cleans the reply with `clean_line`, falls back to the typed question, and
 * passes the result to `keep_time_meaning`, which checks it against the question's `Intent`.
 * `followup_messages` and `with_followup_rules` ask for suggestions, either as a separate request
 * or after the answer, and `parse_followups` reads them line by line. `apple_prompt` reuses
 * `build_conversation` and `with_followup_rules`, so both answer paths share one set of rules.
 */
#include <algorithm>

#include "clocks.hpp"
#include "db.hpp"
#include "llm.hpp"
#include "rag.hpp"
#include "timefmt.hpp"
#include "unicode.hpp"

namespace rag {

namespace {

// The system message of `condense_messages`, which appends the local date after it so that the
// model reads relative time words against today.
constexpr std::string_view kRewriteRules =
    "You rewrite the user's latest message into a standalone question for searching their personal notes, "
    "messages, email and calendar.\n"
    "Replace every pronoun and vague reference (he, she, they, it, this, that, there, the same, what "
    "about\u2026) "
    "with the actual people, things, numbers and topics from the conversation.\n"
    "Keep the user's own wording and every time word (today, last, still, upcoming, next, tomorrow\u2026) "
    "exactly as written. Never replace a relative time word with a date taken from the conversation: \"any "
    "upcoming?\" stays about what is upcoming from today.\n"
    "Only if the message already names everything it refers to, return it unchanged.\n"
    "Reply with the question only: one line, no quotes, no preamble.\n"
    "\n"
    "Examples:\n"
    "Conversation: User asked what time Tamsin's flight lands; answer: 14:20 on Friday.\n"
    "Latest message: and who's picking her up? \u2192 Who is picking Tamsin up from her flight on Friday?\n"
    "Conversation: User asked what price was picked for the launch; answer: a one-time license at $39.\n"
    "Latest message: why that price? \u2192 Why did we pick a one-time $39 license price for the launch?";

// Appended to the first system message by `with_followup_rules`; a plain answer from
// `apple_prompt` carries its follow-ups after the marker line.
constexpr std::string_view kFollowupRule =
    "After your answer, write a line containing only <<FOLLOWUPS>> and then 3 short follow-up questions the "
    "user might ask next about the same people, plans or topics, one per line, under 12 words each, written "
    "as the user would type them. No numbering.";

constexpr std::string_view kSuggestRules =
    "You suggest what the user might ask next about their own notes, messages, email and calendar.\n"
    "Given their question, the answer, and the titles of the sources used, write 3 short follow-up "
    "questions.\n"
    "Each must dig deeper or sideways into the same people, plans or topics, be answerable from personal "
    "notes or chats, be under 12 words, and differ from the original question.\n"
    "Write them as the user would type them. Reply with exactly 3 lines, one question per line, no "
    "numbering.";

constexpr std::string_view kStructuredReply =
    "Reply with the answer text, the numbers of the excerpts it relies on, and three short follow-up "
    "questions the user might ask next.";

// The rewrite transcript shows only the last four turns, each earlier answer cut to 600
// characters; suggestions see the answer cut to 1200.
constexpr std::size_t kHistoryTurns = 4;
constexpr std::size_t kTranscriptAnswerClip = 600;
constexpr std::size_t kAnswerClip = 1200;
// A cleaned rewrite longer than 300 characters counts as unusable, and the typed question is used
// instead.
constexpr std::size_t kMaxRewriteChars = 300;
constexpr std::size_t kMaxFollowupChars = 120;
constexpr std::size_t kMaxFollowups = 3;
constexpr std::size_t kMaxSources = 6;

// Lines split at line feeds, a carriage return before a line feed dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// The maximal runs of ASCII digits that are four long and start with "20".
std::vector<std::string_view> year_mentions(std::string_view text) {
    std::vector<std::string_view> years;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] < '0' || text[i] > '9') {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        const std::string_view run = text.substr(start, i - start);
        if (run.size() == 4 && run.starts_with("20")) years.push_back(run);
    }
    return years;
}

// Each end is stripped on its own, again and again, so unmatched and nested marks both go:
// "\"'Who?'\"" becomes "Who?" and "\"Who?" becomes "Who?".
std::string_view trim_quotes(std::string_view s) {
    // Straight and typographic quotes a model wraps a question in.
    static constexpr std::string_view kQuotes[] = {"\"", "'", "`", "\u201C", "\u201D"};
    for (bool changed = true; changed && !s.empty();) {
        changed = false;
        for (auto q : kQuotes) {
            if (s.starts_with(q)) {
                s.remove_prefix(q.size());
                changed = true;
            }
            if (s.ends_with(q) && !s.empty()) {
                s.remove_suffix(q.size());
                changed = true;
            }
        }
    }
    return s;
}

}  // namespace

// With six turns of history, `first` is 2 and turns 2 to 5 are shown. Answers lose their citation
// marks before clipping. An empty history leaves the "Conversation:" header with nothing under it.
std::vector<llm::ChatMessage> condense_messages(const std::vector<Turn>& history, std::string_view question) {
    const std::int64_t now = clocks::get().now_s();
    std::string system(kRewriteRules);
    system += "\nToday is " + timefmt::format(now, "%A %-d %B %Y") + ".";

    std::string transcript;
    const std::size_t first = history.size() > kHistoryTurns ? history.size() - kHistoryTurns : 0;
    for (std::size_t i = first; i < history.size(); ++i) {
        if (i > first) transcript += "\n\n";
        transcript += "User: " + unicode::trim(history[i].question) +
                      "\nAssistant: " + clip(strip_citations(history[i].answer), kTranscriptAnswerClip);
    }
    std::string user = "Conversation:\n" + transcript + "\n\nLatest message: " + unicode::trim(question) +
                       "\n\nStandalone question:";
    return {llm::ChatMessage::system(std::move(system)), llm::ChatMessage::user(std::move(user))};
}

// A missing, blank or overlong reply gives the trimmed question, which still goes through the time
// check.
std::string parse_condensed(std::string_view reply, std::string_view question,
                            const std::vector<Turn>& history) {
    auto cleaned = clean_line(reply);
    std::string condensed = (cleaned && unicode::char_count(*cleaned) <= kMaxRewriteChars)
                                ? std::move(*cleaned)
                                : unicode::trim(question);
    return keep_time_meaning(condensed, question, history);
}

// The typed question, trimmed, is returned whenever the rewrite changed what it asks about time.
// When there is history, the previous question follows it in parentheses so that retrieval keeps
// the context.
std::string keep_time_meaning(std::string_view condensed, std::string_view question,
                              const std::vector<Turn>& history) {
    const Intent q = Intent::parse(question);
    const Intent c = Intent::parse(condensed);
    const std::string trimmed = unicode::trim(question);
    const std::string previous = history.empty() ? std::string() : unicode::trim(history.back().question);
    const auto with_previous = [&](std::string_view text) {
        return std::string(text) + " (" + previous + ")";
    };

    // A rewrite that pins a relative question to a year taken from the conversation ("any
    // upcoming?" → "… in March 2026?") has changed what it asks.
    bool year_fails = false;
    // Years are compared as exact digit runs. A year that appears in both texts passes; a rewrite
    // adding "2026" to a question that names no year fails.
    if (q.latest || q.upcoming) {
        const auto asked = year_mentions(question);
        for (auto year : year_mentions(condensed)) {
            if (std::find(asked.begin(), asked.end(), year) == asked.end()) year_fails = true;
        }
    }

    // Losing the upcoming sense wins before any other check, even when no year was added.
    if (q.upcoming && !c.upcoming) return history.empty() ? trimmed : with_previous(trimmed);

    // A latest-state question survives a rewrite that became upcoming instead of latest.
    const bool lost = year_fails || (q.latest && !c.latest && !c.upcoming);
    if (history.empty()) return lost ? trimmed : std::string(condensed);
    if (lost) return with_previous(trimmed);
    // When either text names a source, the rewrite stands; only a rewrite that names none borrows
    // the previous question's source through the parentheses.
    if (!q.sources.empty() || !c.sources.empty()) return std::string(condensed);
    // Retrieval narrows by the sources a question names; keep the earlier question's source.
    if (!Intent::parse(previous).sources.empty()) return with_previous(condensed);
    return std::string(condensed);
}

// Only the first system message is extended. Messages without one are returned unchanged, with no
// rule added.
std::vector<llm::ChatMessage> with_followup_rules(std::vector<llm::ChatMessage> messages) {
    auto it = std::find_if(messages.begin(), messages.end(),
                           [](const llm::ChatMessage& m) { return m.role == "system"; });
    if (it != messages.end()) {
        it->content += "\n";
        it->content += kFollowupRule;
    }
    return messages;
}

std::vector<llm::ChatMessage> followup_messages(std::string_view question, std::string_view answer,
                                                const std::vector<std::string>& sources) {
    std::string listed;
    // Only the first six titles are listed, one "- " line each; an empty list leaves "Sources:"
    // with nothing after it.
    for (std::size_t i = 0; i < sources.size() && i < kMaxSources; ++i) {
        if (i > 0) listed += "\n";
        listed += "- " + sources[i];
    }
    std::string user = "Question: " + unicode::trim(question) +
                       "\n\nAnswer: " + clip(strip_citations(answer), kAnswerClip) + "\n\nSources:\n" +
                       listed;
    return {llm::ChatMessage::system(std::string(kSuggestRules)), llm::ChatMessage::user(std::move(user))};
}

// The match against the question ignores case, but the check for repeats is exact, so "Who?" and
// "who?" can both be kept. Overlong or empty lines are skipped, and reading stops at the third
// kept line.
std::vector<std::string> parse_followups(std::string_view text, std::string_view question) {
    const std::string asked = unicode::lower(unicode::trim(question));
    std::vector<std::string> found;
    for (auto line : split_lines(text)) {
        auto cleaned = clean_line(line);
        if (!cleaned || unicode::char_count(*cleaned) > kMaxFollowupChars) continue;
        if (unicode::lower(*cleaned) == asked) continue;
        if (std::find(found.begin(), found.end(), *cleaned) != found.end()) continue;
        found.push_back(std::move(*cleaned));
        if (found.size() == kMaxFollowups) break;
    }
    return found;
}

std::optional<std::string> clean_line(std::string_view text) {
    std::string line;
    // Only the first line with text after trimming is used; the rest of the reply is ignored.
    for (auto candidate : split_lines(text)) {
        line = unicode::trim(candidate);
        if (!line.empty()) break;
    }
    if (line.empty()) return std::nullopt;

    std::string_view rest = line;
    static constexpr std::string_view kBullet = "\u2022";
    // List marks are stripped one character at a time, in any mix, so "12) - • Who?" becomes
    // "Who?".
    for (;;) {
        if (!rest.empty() &&
            std::string_view("0123456789 )*-.").find(rest.front()) != std::string_view::npos) {
            rest.remove_prefix(1);
        } else if (rest.starts_with(kBullet)) {
            rest.remove_prefix(kBullet.size());
        } else {
            break;
        }
    }
    static constexpr std::string_view kStandalone = "Standalone question:";
    static constexpr std::string_view kQuestion = "Question:";
    // A line that holds only the label cleans to nothing, which gives no line.
    if (rest.size() > 19 && rest.starts_with(kStandalone)) {
        rest.remove_prefix(kStandalone.size());
    } else if (rest.size() >= 9 && rest.starts_with(kQuestion)) {
        rest.remove_prefix(kQuestion.size());
    }
    // Trimming again after the quotes are removed drops spaces inside them: "\" Who? \"" gives
    // "Who?".
    std::string result = unicode::trim(trim_quotes(unicode::trim(rest)));
    if (result.empty()) return std::nullopt;
    return result;
}

std::pair<std::string, std::string> apple_prompt(std::string_view question, std::string_view query,
                                                 const std::vector<db::SearchHit>& hits,
                                                 const std::optional<std::string>& note, bool plain) {
    // The question goes out with its context appended and no history, so the sent text matches
    // what the sharing log records.
    const std::string text = question_in_context(question, query);
    auto messages = build_conversation(text, query, hits, {});
    if (plain) messages = with_followup_rules(std::move(messages));

    std::string instructions = messages.front().content;
    if (!plain) {
        instructions += "\n";
        instructions += kStructuredReply;
    }
    // The note is placed before the user message with a blank line between them; the instructions
    // are the system message alone.
    std::string prompt = note ? *note + "\n\n" + messages.back().content : messages.back().content;
    return {std::move(instructions), std::move(prompt)};
}

}  // namespace rag
