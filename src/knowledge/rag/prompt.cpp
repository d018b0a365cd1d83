/*
 * Builds the chat messages sent to the language model for one question. They are a system message
 * of rules chosen from the query's Intent, the last few earlier turns, and a final user message
 * holding the numbered excerpts followed by the question. The question is followed by "Checked"
 * notes computed from the hits: names that no excerpt contains, which messages fall on or after
 * the day before the planned day, whether anything is dated after today, and which excerpt is
 * newest. The clock is read once in build_conversation, and every date label and note uses that
 * same `now` with the local-calendar helpers. The clipping and citation-stripping helpers are also
 * applied to earlier answers.
 */
#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "clocks.hpp"
#include "db.hpp"
#include "llm.hpp"
#include "rag.hpp"
#include "rag/internal.hpp"
#include "timefmt.hpp"
#include "unicode.hpp"

namespace rag {

namespace {

// Always sent first; system_text appends the other blocks after it according to the Intent.
constexpr std::string_view kBaseRules =
    "You are a private assistant answering questions about the user's own notes, documents, messages, email "
    "and calendar.\n"
    "Use ONLY the numbered excerpts provided. Cite the excerpts you rely on like [1] or [2].\n"
    "In message and email excerpts, \"Me\" is the user. Each of those excerpts is headed with its source, "
    "the "
    "person and the date and time.\n"
    "If the excerpts do not contain the answer, say you couldn't find it. Do not guess.\n"
    "Be concise and direct: lead with the answer. Use short paragraphs, a bullet list when there are several "
    "items, and **bold** for the key fact. No headings.";

constexpr std::string_view kDatedRules =
    "Each dated excerpt says when its newest item is, relative to today (e.g. \"28 days ago\", \"in 3 "
    "days\").\n"
    "Compare every date with today's date. Anything dated before today is in the past: never call it "
    "upcoming, current or future.\n"
    "Only call something upcoming if its date is after today. If the user asks about upcoming things and "
    "every relevant excerpt is in the past, say there is nothing upcoming in their data, and mention the "
    "most recent past item with its date.";

// Used when a question is both latest and upcoming, e.g. "what's planned for tomorrow".
constexpr std::string_view kPlansBlock =
    "This question is about plans for a coming day. Plans are made in messages, and messages are always in "
    "the past: use them, they are not \"past events\".\n"
    "Work out which day each message means from the day it was sent: \"tomorrow\" or \"kal\" in a message "
    "means the day after it was sent, \"tonight\" or \"aaj\" the day it was sent, and a weekday (\"Sunday\") "
    "the next such day after it was sent. A message from an earlier week is about that week, not this one.\n"
    "Plans change: base your answer on the most recent message about that day, say what it says and when it "
    "was sent. Older messages are history and never override a newer one.\n"
    "A newer message only changes a plan if it plainly says so about that same plan (\"no off tomorrow after "
    "all\", \"kal office jana hai\"). Don't guess that an unrelated message (\"I canceled it\", \"ok\") "
    "changed "
    "it.";

// Used for latest questions that are not also upcoming.
constexpr std::string_view kLatestBlock =
    "This question is about the current or latest state of things.\n"
    "The message excerpts are listed newest first. Base your answer on the MOST RECENT relevant excerpt and "
    "say when it was sent (e.g. \"today at 19:40\" or \"on 3 Nov\").\n"
    "Older excerpts are history: never present something from an older excerpt as if it is happening now.\n"
    "If the most recent excerpt doesn't settle the question, say what the latest message says and when, and "
    "that you can't tell more.";

// Used for upcoming questions that are not also latest.
constexpr std::string_view kUpcomingBlock =
    "This question is about what is still to come. Excerpts dated after today come first, soonest first. "
    "List upcoming items with their dates; do not include past ones as upcoming.";

constexpr std::string_view kPromisesBlock =
    "This question is about promises. A promise is something a person said in a message or email that they "
    "would do (\"I'll send it tomorrow\", \"will call you Friday\"). Say who promised what to whom, and when "
    "it was said.\n"
    "The user's own reminders and calendar entries are not promises to anyone: never list them as promises.\n"
    "If no message or email excerpt contains a promise, say you found none in their messages.";

// Added only when earlier turns are sent.
constexpr std::string_view kOngoingBlock =
    "This is an ongoing conversation. Earlier turns are context only: the excerpts below were retrieved for "
    "the latest question, and citation numbers refer to these excerpts only.";

// Capitalised words missing_names never reports, compared in lower case: months, weekdays and two
// source names.
constexpr std::array<std::string_view, 21> kNotNames = {
    "may",      "june",     "july",     "march",    "april",    "monday",    "friday",
    "sunday",   "august",   "tuesday",  "january",  "october",  "thursday",  "saturday",
    "february", "november", "december", "whatsapp", "imessage", "wednesday", "september",
};

// Earlier answers are clipped to this many code points before being resent.
constexpr std::size_t kAnswerClip = 1200;
// Only this many of the most recent turns are resent.
constexpr std::size_t kHistoryTurns = 4;

// Sources the user keeps for themselves; every other source is a conversation with someone.
bool own_source(std::string_view source) {
    // Any other id, including one not listed in the source table, counts as a conversation.
    return source == "reminders" || source == "calendar" || source == "notes";
}

// The date questions about a coming day are answered for: tomorrow, unless the user is still up
// after midnight, when "tomorrow" is the day that has just begun.
std::int64_t reference_day(std::int64_t now) {
    // A `now` off the calendar falls back to day 0. At 01:30 the reference day is today; at 09:00
    // it is the next day.
    const std::int64_t today = detail::local_day(now).value_or(0);
    return detail::before_five(now) ? today : today + 1;
}

// Blocks go in a fixed order: base rules, the current time, dated rules, at most one of plans,
// latest or upcoming, then the tomorrow sentence, promises, the window and the ongoing note.
std::string system_text(const Intent& intent, bool has_history, std::int64_t now) {
    std::string text(kBaseRules);
    text += "\nCurrent date and time: " + timefmt::format(now, "%A %Y-%m-%d %H:%M") + ".";
    text += "\n";
    text += kDatedRules;
    if (intent.latest && intent.upcoming) {
        text += "\n";
        text += kPlansBlock;
    } else if (intent.latest) {
        text += "\n";
        text += kLatestBlock;
    } else if (intent.upcoming) {
        text += "\n";
        text += kUpcomingBlock;
    }
    // The tomorrow sentence depends only on the word appearing, not on which block was chosen.
    if (std::find(intent.words.begin(), intent.words.end(), "tomorrow") != intent.words.end()) {
        const std::int64_t day = reference_day(now);
        // Holds only before 05:00, when the reference day equals today; a `now` off the calendar
        // gives an empty optional, which compares unequal.
        const bool just_after_midnight = detail::local_day(now) == day;
        text += "\nIn the question, ";
        if (just_after_midnight) text += "it is just after midnight and the user hasn't slept yet, so ";
        text += "\"tomorrow\" means " + detail::format_day(day, "%A %-d %b %Y") + ".";
    }
    if (intent.promises) {
        text += "\n";
        text += kPromisesBlock;
    }
    if (intent.window) {
        std::string since;
        // The window start is printed as its local date.
        if (const auto day = detail::local_day(intent.window->since(now))) {
            since = detail::format_day(*day, "%a %-d %b %Y");
        }
        text +=
            "\nThe question covers " + since +
            " up to now. Only use excerpts dated in that period; ignore anything before it or dated in the "
            "future.";
    }
    if (has_history) {
        text += "\n";
        text += kOngoingBlock;
    }
    return text;
}

// Turns a zero-based index into the one-based citation label, e.g. 0 gives "[1]".
std::string numbered(std::size_t index) { return "[" + std::to_string(index + 1) + "]"; }

// `d` is the day being asked about and `p` the day before it. At Tue 20:00, d is Wed and p is Tue,
// so a message sent Tue 09:00 is listed as recent and one from Mon as older.
std::string plans_note(const std::vector<db::SearchHit>& hits, std::int64_t now) {
    const std::int64_t d = reference_day(now);
    const std::int64_t p = d - 1;
    const std::string day = detail::format_day(d, "%a %-d %b");
    const std::string prev = detail::format_day(p, "%a %-d %b");
    std::string recent;
    std::string older;
    std::size_t older_count = 0;
    for (std::size_t i = 0; i < hits.size(); ++i) {
        const auto& hit = hits[i];
        // Own-source hits, hits without a time and hits at or after `now` are left out of both
        // lists.
        if (own_source(hit.source) || !hit.timestamp || *hit.timestamp >= now) continue;
        // A time before the calendar is as old as it gets.
        const auto sent = detail::local_day(*hit.timestamp);
        if (sent && *sent >= p) {
            recent += (recent.empty() ? "" : ", ") + numbered(i);
        } else {
            older += (older.empty() ? "" : ", ") + numbered(i);
            ++older_count;
        }
    }
    std::string note = "\n(Checked: the user is asking about " + day + ". A message sent on " + prev +
                       " that says \"tomorrow\" or \"kal\" is about " + day + ", and so is one sent on " +
                       day + " that says \"today\" or \"aaj\".";
    if (!recent.empty()) note += " Sent on " + prev + " or later: " + recent + ".";
    if (!older.empty()) {
        // Picks singular or plural wording from the count of older messages.
        const bool one = older_count == 1;
        note += " " + older + (one ? " was" : " were") + " sent before " + prev + ", so " +
                (one ? "it is" : "they are") + " about earlier days, even where " +
                (one ? "it names" : "they name") + " the same weekday: never use " + (one ? "it" : "them") +
                " for " + day + ".";
    }
    note += " Answer from the most recent message that plainly speaks about " + day +
            "; a newer message only overrides it if it is plainly about the same plan.)";
    return note;
}

// Notes are appended in this order: missing names, then either the plans note or the
// nothing-upcoming note, then the newest-excerpt note.
std::string question_text(std::string_view question, std::string_view query, const Intent& intent,
                          const std::vector<db::SearchHit>& hits, bool has_history, std::int64_t now) {
    // With history, the question is followed by its rewrite whenever that rewrite differs.
    std::string text = has_history ? question_in_context(question, query) : unicode::trim(question);

    // The missing-name check runs only when there are excerpts to search.
    if (!hits.empty()) {
        const auto names = missing_names(question, hits);
        if (!names.empty()) {
            std::string joined;
            for (const auto& name : names) {
                if (!joined.empty()) joined += " or ";
                joined += name;
            }
            text += "\n(Checked: no excerpt mentions " + joined +
                    ". Don't answer as if one did: say you found nothing about that.)";
        }
    }

    if (intent.upcoming && intent.latest) {
        text += plans_note(hits, now);
    } else if (intent.upcoming && std::none_of(hits.begin(), hits.end(), [&](const db::SearchHit& h) {
                   return h.timestamp && *h.timestamp >= now;
               })) {
        const std::string today = detail::format_day(detail::local_day(now).value_or(0), "%a %-d %b %Y");
        // Chooses the wording that still allows plans mentioned in messages.
        const bool has_messages = std::any_of(hits.begin(), hits.end(),
                                              [](const db::SearchHit& h) { return !own_source(h.source); });
        if (has_messages) {
            text +=
                "\n(Checked: none of the excerpts is dated after today, " + today +
                ", so no calendar item or reminder above is upcoming. Messages can still mention plans for "
                "later; give those with the date they were said.)";
        } else {
            text += "\n(Checked: none of the excerpts is dated after today, " + today +
                    ". Everything above is in the past, so there is nothing upcoming in them.)";
        }
    }

    // Picks the latest time among hits dated before `now`; hits without a time or in the future
    // are ignored.
    if (intent.latest && !intent.upcoming) {
        std::optional<std::size_t> newest;
        for (std::size_t i = 0; i < hits.size(); ++i) {
            const auto& t = hits[i].timestamp;
            // ">=" so that among equal times the one listed last wins.
            if (t && *t < now && (!newest || *t >= *hits[*newest].timestamp)) newest = i;
        }
        if (newest) {
            const std::string n = numbered(*newest);
            text +=
                "\n(Checked: the most recent excerpt is " + n + ", from " +
                when_label(*hits[*newest].timestamp, now) + ". Your first sentence must answer from " + n +
                " alone, starting with the answer itself, not with a mention of excerpts. Older excerpts are "
                "only history and must not decide the answer.)";
        }
    }
    return text;
}

// The last path component, as a path library reads it: trailing separators and "." components
// do not count, and ".." names no file.
std::string file_name(std::string_view path) {
    // E.g. "a/b/./" gives "b", while "a/.." and "" give an empty name.
    std::string_view last;
    std::size_t start = 0;
    bool any = false;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") {
            last = part;
            any = true;
        }
        start = end + 1;
    }
    if (!any || last == "..") return {};
    // The kept part is converted to valid UTF-8 before it is used.
    return unicode::to_valid_utf8(last);
}

// ICU's Unicode Uppercase and Lowercase properties, not the ASCII letter ranges.
bool is_upper(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)); }
bool is_lower(char32_t c) { return u_isULowercase(static_cast<UChar32>(c)); }

// At least three code points, with an uppercase first and all the rest lowercase: "Anna" passes,
// while "NASA", "AnNa" and "Ana3" do not.
bool looks_like_name(const std::u32string& word) {
    if (word.size() < 3 || !is_upper(word.front())) return false;
    return std::all_of(word.begin() + 1, word.end(), is_lower);
}

}  // namespace

std::vector<llm::ChatMessage> build_conversation(std::string_view question, std::string_view query,
                                                 const std::vector<db::SearchHit>& hits,
                                                 const std::vector<Turn>& history) {
    const std::int64_t now = clocks::get().now_s();
    // The Intent comes from `query`, the possibly rewritten question, while the model is also
    // shown the user's own `question`.
    const Intent intent = Intent::parse(query);
    std::vector<llm::ChatMessage> messages;
    messages.push_back(llm::ChatMessage::system(system_text(intent, !history.empty(), now)));

    // Starts at max(0, size − 4), so at most kHistoryTurns turns are sent.
    const std::size_t first = history.size() > kHistoryTurns ? history.size() - kHistoryTurns : 0;
    for (std::size_t i = first; i < history.size(); ++i) {
        messages.push_back(llm::ChatMessage::user(unicode::trim(history[i].question)));
        // Earlier answers lose their citation marks, because per kOngoingBlock the numbers refer
        // only to the current excerpts.
        messages.push_back(
            llm::ChatMessage::assistant(clip(strip_citations(history[i].answer), kAnswerClip)));
    }

    std::string excerpts;
    for (std::size_t i = 0; i < hits.size(); ++i) {
        // The separator goes only between excerpts, not before the first one.
        if (i > 0) excerpts += "\n\n---\n\n";
        excerpts += excerpt(i, hits[i], now);
    }
    messages.push_back(llm::ChatMessage::user(
        "Excerpts:\n\n" + excerpts +
        "\n\n===\n\nQuestion: " + question_text(question, query, intent, hits, !history.empty(), now)));
    return messages;
}

std::string question_in_context(std::string_view question, std::string_view query) {
    std::string text = unicode::trim(question);
    const std::string trimmed_query = unicode::trim(query);
    // The context line is added only when the trimmed query differs from the trimmed question.
    if (trimmed_query != text) text += "\n(In context: " + trimmed_query + ")";
    return text;
}

// Joins every hit's heading and content into one lower-cased haystack. A candidate name is
// reported when its lowered form occurs nowhere in it. Reported names keep their written form,
// appear in first-seen order, and are deduplicated by that exact form.
std::vector<std::string> missing_names(std::string_view question, const std::vector<db::SearchHit>& hits) {
    std::string haystack;
    for (const auto& hit : hits) haystack += hit.heading + " " + hit.content + "\n";
    haystack = unicode::lower(haystack);

    std::vector<std::string> names;
    auto consider = [&](std::u32string word) {
        static constexpr std::u32string_view kPossessive = U"'s";
        while (word.size() >= kPossessive.size() && word.ends_with(kPossessive)) word.resize(word.size() - 2);
        if (!looks_like_name(word)) return;
        const std::string written = unicode::encode(word);
        const std::string lowered = unicode::lower(written);
        if (std::find(kNotNames.begin(), kNotNames.end(), lowered) != kNotNames.end()) return;
        // A substring test, so "Ann" counts as mentioned when the haystack contains "anna".
        if (haystack.find(lowered) != std::string::npos) return;
        if (std::find(names.begin(), names.end(), written) != names.end()) return;
        names.push_back(written);
    };

    // Words are read sentence by sentence so that the capital opening each sentence is not taken
    // for a name. A question also opens after a colon, a bracket or an opening quote, as the
    // rewrite does in "(In context: When will …)".
    std::u32string word;
    bool sentence_start = true;
    auto end_word = [&] {
        if (word.empty()) return;
        // The first word after a break is skipped even when it is a name: in "Did Anna call?",
        // "Did" is skipped and "Anna" is considered.
        if (!sentence_start) consider(word);
        sentence_start = false;
        word.clear();
    };
    for (char32_t c : unicode::decode(unicode::trim(question))) {
        if (c == U'.' || c == U'?' || c == U'!' || c == U'\n' || c == U':' || c == U'(' || c == U'[' ||
            c == U'"' || c == U'\u201C' || c == U'\u00AB' || c == U'\u00BF' || c == U'\u00A1') {
            end_word();
            sentence_start = true;
        } else if (unicode::is_alphanumeric(c) || c == U'\'') {
            word += c;
        } else {
            end_word();
        }
    }
    end_word();
    return names;
}

// Notes get a "Note:" line with their file name and no date. Every other source gets PAST or
// UPCOMING when it has a time, and a time equal to `now` counts as UPCOMING.
std::string excerpt(std::size_t index, const db::SearchHit& hit, std::int64_t now) {
    const std::string n = numbered(index);
    if (hit.source == "notes") {
        return n + " Note: " + hit.heading + " (" + file_name(hit.path) + ")\n" + hit.content;
    }
    std::string mark;
    if (hit.timestamp) {
        mark = std::string(" (") + (*hit.timestamp < now ? "PAST" : "UPCOMING") + " \u00B7 " +
               when_label(*hit.timestamp, now) + ")";
    }
    return n + " " + hit.heading + mark + "\n" + hit.content;
}

std::string when_label(std::int64_t time, std::int64_t now) {
    // Both the time and `now` are compared as local dates, and the label is empty when either is
    // off the calendar.
    const auto day = detail::local_day(time);
    const auto today = detail::local_day(now);
    if (!day || !today) return {};
    // E.g. a difference of −3 gives "3 days ago" and 5 gives "in 5 days", after the date printed
    // with the "%a %-d %b %Y" pattern.
    const std::int64_t d = *day - *today;
    std::string label;
    if (d == -1) {
        label = "yesterday";
    } else if (d == 0) {
        label = "today";
    } else if (d == 1) {
        label = "tomorrow";
    } else if (d < -1) {
        label = std::to_string(-d) + " days ago";
    } else {
        label = "in " + std::to_string(d) + " days";
    }
    return detail::format_day(*day, "%a %-d %b %Y") + ", " + label;
}

// The limit counts code points after trimming, and the ellipsis is added on top of it.
std::string clip(std::string_view text, std::size_t limit) {
    std::string trimmed = unicode::trim(text);
    if (unicode::char_count(trimmed) <= limit) return trimmed;
    return unicode::take_chars(trimmed, limit) + "\u2026";
}

// Removes each non-empty bracket holding only digits, commas and spaces, such as "[1, 2]". "[]"
// and "[a]" are kept as written, and an unclosed "[" is copied as is.
std::string strip_citations(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '[') {
            out += text[i++];
            continue;
        }
        const std::size_t close = text.find(']', i + 1);
        const bool citation = close != std::string_view::npos && close > i + 1 &&
                              std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                          text.begin() + static_cast<std::ptrdiff_t>(close), [](char c) {
                                              return (c >= '0' && c <= '9') || c == ',' || c == ' ';
                                          });
        if (!citation) {
            out += text[i++];
            continue;
        }
        i = close + 1;
        // "Paris [1]." must not become "Paris .".
        const bool rest_ok = i == text.size() || text[i] == ' ' || text[i] == ',' || text[i] == '.';
        // The space before a removed citation is dropped only when the text after it ends or
        // continues with a space, comma or full stop.
        if (rest_ok && !out.empty() && out.back() == ' ') out.pop_back();
    }
    return out;
}

// Summarises one earlier turn, with the question clipped to 200 code points and the answer to 300
// after its citations are removed.
std::optional<std::string> conversation_note(const std::optional<Turn>& turn) {
    if (!turn) return std::nullopt;
    return "Earlier in this conversation the user asked: \"" + clip(unicode::trim(turn->question), 200) +
           "\" and was told: \"" + clip(strip_citations(turn->answer), 300) + "\"";
}

}  // namespace rag
