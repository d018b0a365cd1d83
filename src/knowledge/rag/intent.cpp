/*
 * Turns a user's question into an Intent by lower-casing it, splitting it into words and matching
 * those words against fixed word lists. The lists flag latest-state, upcoming and promise
 * questions, record the sources the question names, and pick an optional past time window.
 * Window::since turns that window into a Unix-second lower bound at a local midnight, using
 * civil-date helpers that are clamped to a calendar range so time-zone lookups stay in bounds. The
 * rest reads Scope and Turn records from either JSON objects or positional arrays. Text parsing
 * rejects a repeated key, and every error names the struct that was expected.
 */
#include <algorithm>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <span>

#include "rag.hpp"
#include "rag/internal.hpp"
#include "timefmt.hpp"
#include "unicode.hpp"

namespace rag {

namespace {

using WordList = std::span<const std::string_view>;

// Any one of these words passes the latest-state test in Intent::parse, and keyword_words drops
// them from search keywords.
constexpr std::string_view kLatestWords[] = {
    "now",     "yet",     "last",    "week",    "today",   "still",   "latest",   "recent",    "lately",
    "tonight", "current", "already", "anymore", "morning", "evening", "recently", "yesterday", "currently",
};
// These count only as the first word, so "is the shop open" passes the latest-state test but "what
// is open" does not.
constexpr std::string_view kAuxiliaries[] = {"is",   "has",  "are",  "did", "was",
                                             "have", "does", "were", "will"};
// Any of these sets Intent::upcoming, which also stops parse from choosing a past time window.
constexpr std::string_view kUpcomingWords[] = {
    "due",    "next",    "soon",     "later",    "ahead",     "future",
    "coming", "planned", "upcoming", "tomorrow", "scheduled", "remaining",
};
// Any of these sets Intent::promises, whatever else the question says.
constexpr std::string_view kPromiseWords[] = {
    "owe",      "owed",     "commit",    "agreed",    "promise",    "pledged",
    "promised", "promises", "promising", "committed", "commitment", "commitments",
};

constexpr std::string_view kRemindersWords[] = {"reminder", "reminders", "todo", "todos", "task", "tasks"};
constexpr std::string_view kCalendarWords[] = {"calendar", "meeting",     "meetings",     "event",
                                               "events",   "appointment", "appointments", "schedule"};
constexpr std::string_view kMailWords[] = {"email", "emails", "mail", "mails", "inbox", "emailed"};
constexpr std::string_view kWhatsappWords[] = {"whatsapp"};
constexpr std::string_view kImessageWords[] = {"imessage", "imessages", "sms"};
constexpr std::string_view kNotesWords[] = {"notes", "document", "documents", "pdf",
                                            "pdfs",  "doc",      "docs",      "journal"};

// One row per source: the id stored in Intent::sources and the words that name that source.
struct SourceWords {
    std::string_view id;
    WordList words;
};
// Row order fixes the order of Intent::sources, and each id is added at most once however many of
// its words appear.
constexpr SourceWords kSourceTable[] = {
    {"reminders", kRemindersWords}, {"calendar", kCalendarWords}, {"mail", kMailWords},
    {"whatsapp", kWhatsappWords},   {"imessage", kImessageWords}, {"notes", kNotesWords},
};

// Parts of a chat name that never identify the chat alone in Intent::names_chat.
constexpr std::string_view kChatNameStopWords[] = {
    "the",  "and",  "for",  "new",   "old",   "our",    "with",   "home",    "work",
    "team", "chat", "club", "group", "class", "office", "family", "friends", "official",
};

// Words keyword_words drops in addition to the latest, upcoming and auxiliary lists.
constexpr std::string_view kKeywordStopWords[] = {
    "the",       "and",      "for",    "with",    "what",     "when", "where", "who",   "whom",   "why",
    "how",       "which",    "did",    "does",    "has",      "have", "had",   "was",   "were",   "are",
    "any",       "anything", "anyone", "about",   "from",     "that", "this",  "there", "their",  "they",
    "you",       "your",     "she",    "her",     "him",      "his",  "its",   "can",   "could",  "would",
    "will",      "should",   "say",    "said",    "tell",     "told", "our",   "not",   "but",    "all",
    "get",       "got",      "been",   "into",    "than",     "then", "them",  "these", "those",  "some",
    "something", "much",     "many",   "more",    "most",     "also", "just",  "like",  "ever",   "give",
    "show",      "find",     "know",   "message", "messages", "chat", "chats", "talk",  "talked", "mention",
    "mentioned", "hai",      "hain",   "tau",     "kya",      "kab",  "kahan", "kaun",  "kis",    "nahi",
    "nahin",     "aur",      "mein",   "main",    "bhi",      "koi",
};

// Pins the length of each list, so editing a list also means updating its count here.
static_assert(std::size(kLatestWords) == 18 && std::size(kAuxiliaries) == 9 &&
              std::size(kUpcomingWords) == 12 && std::size(kPromiseWords) == 12 &&
              std::size(kChatNameStopWords) == 18 && std::size(kKeywordStopWords) == 96);

// Exact, case-sensitive comparison; every caller passes words that are already lower-cased.
bool in(WordList list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// True when at least one question word is in the list; an empty question gives false.
bool any_in(const std::vector<std::string>& words, WordList list) {
    return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return in(list, w); });
}

bool contains(const std::vector<std::string>& words, std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// The pair rules are tried in turn, each over the whole question, so "this week … last week"
// is LastWeek whatever the order of the two pairs.
std::optional<Window> window_of(const std::vector<std::string>& words) {
    // True when some adjacent pair is one of `firsts` followed by `second`, e.g. "past" then
    // "week". The `i + 1 < size` bound keeps an empty or one-word question from reading past the
    // end.
    auto pair_matches = [&](WordList firsts, std::string_view second) {
        for (std::size_t i = 0; i + 1 < words.size(); ++i) {
            if (words[i + 1] == second && in(firsts, words[i])) return true;
        }
        return false;
    };
    static constexpr std::string_view kLast[] = {"last"};
    // "the week" is read as this week.
    static constexpr std::string_view kThisWeek[] = {"this", "past", "the"};
    // "last month" maps to Month, while "last week" maps to LastWeek.
    static constexpr std::string_view kThisMonth[] = {"this", "past", "last"};
    if (pair_matches(kLast, "week")) return Window::LastWeek;
    if (pair_matches(kThisWeek, "week")) return Window::Week;
    if (pair_matches(kThisMonth, "month")) return Window::Month;
    // The single-word tests come after every pair rule, so "yesterday and this week" gives Week.
    if (contains(words, "yesterday")) return Window::Yesterday;
    if (contains(words, "today") || contains(words, "tonight")) return Window::Today;
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Calendar helpers

namespace detail {

namespace {

// Howard Hinnant's civil-date algorithms, on 64-bit day counts.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Starts the year in March so the leap day falls at the year's end; January and February count
    // with the previous year.
    y -= m <= 2;
    // Floor division into 400-year eras. Subtracting 399 makes negative years round toward minus
    // infinity.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year counted from 1 March, e.g. March 1 gives 0 and February 1 gives (153·11+2)/5
    // = 337.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Rebases the count so that 1970-01-01 is 0. Tracing it: y=1969, era=4, yoe=369, doy=306,
    // doe=135080, and 4·146097+135080 equals the constant.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Days are fixed 86 400-second blocks; leap seconds are not counted.
constexpr std::int64_t kDay = 86'400;

// The calendar spans the years -262143 to 262142; two days are kept off each end so that no
// time-zone offset can push a local date past it.
const std::int64_t kFirstTime = days_from_civil(-262143, 1, 1) * kDay + 2 * kDay;
// The last kept second is two days before 262143-01-01, so the range is inclusive at both ends.
const std::int64_t kLastTime = days_from_civil(262143, 1, 1) * kDay - 2 * kDay - 1;

}  // namespace

// Decodes to code points first so that multi-byte letters stay inside one word, and any
// non-alphanumeric character ends a word.
std::vector<std::string> split_words(std::string_view lowered) {
    std::vector<std::string> words;
    std::u32string current;
    for (char32_t c : unicode::decode(lowered)) {
        if (unicode::is_alphanumeric(c)) {
            current += c;
        } else if (!current.empty()) {
            words.push_back(unicode::encode(current));
            current.clear();
        }
    }
    // Flushes the final word when the text ends without a separator.
    if (!current.empty()) words.push_back(unicode::encode(current));
    return words;
}

bool on_calendar(std::int64_t t) { return t >= kFirstTime && t <= kLastTime; }

// The calendar check runs first, so timefmt::local_parts is only ever called for times inside the
// range.
std::optional<std::int64_t> local_day(std::int64_t t) {
    if (!on_calendar(t)) return std::nullopt;
    const auto p = timefmt::local_parts(t);
    return days_from_civil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day));
}

bool before_five(std::int64_t t) { return timefmt::local_parts(t).hour < 5; }

std::optional<std::int64_t> local_midnight(std::int64_t day) {
    // Rejects days whose wall-clock midnight would fall outside the calendar bounds, measured in
    // whole days.
    if (day > kLastTime / kDay || day < kFirstTime / kDay) return std::nullopt;
    // The wall clock read as if it were UTC; the true instant is that minus the offset then in
    // force. Trying the offsets in force around the day finds both instants of a repeated
    // midnight and none of a skipped one.
    const std::int64_t wall = day * kDay;
    std::optional<std::int64_t> earliest;
    // Five probes, one per day from two days before to two days after, collect every offset in
    // force near the day. A probe offset of +3600 gives the candidate wall − 3600.
    for (std::int64_t probe = wall - 2 * kDay; probe <= wall + 2 * kDay; probe += kDay) {
        const std::int64_t candidate = wall - timefmt::local_parts(probe).utc_offset_s;
        if (!on_calendar(candidate)) continue;
        const auto p = timefmt::local_parts(candidate);
        // A candidate counts only if it reads back as exactly 00:00:00 on the same local date,
        // which rules out offsets that do not apply at that instant.
        const bool is_midnight =
            p.hour == 0 && p.minute == 0 && p.second == 0 &&
            days_from_civil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day)) == day;
        // When a midnight repeats, the earlier instant is kept.
        if (is_midnight && (!earliest || candidate < *earliest)) earliest = candidate;
    }
    return earliest;
}

std::string format_day(std::int64_t day, std::string_view pattern) {
    // Noon UTC of the date: only the date fields of the pattern are read, so no zone matters.
    return timefmt::format_utc(day * kDay + kDay / 2, pattern);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Intent

Intent Intent::parse(std::string_view question) {
    Intent intent;
    // Lower-cases before splitting so that every word-list lookup compares lower-case text.
    intent.words = detail::split_words(unicode::lower(question));
    const auto& words = intent.words;

    // Passes on any latest word anywhere in the question, or on an auxiliary verb as the first
    // word.
    const bool latest_test =
        any_in(words, kLatestWords) || (!words.empty() && in(kAuxiliaries, words.front()));
    for (const auto& row : kSourceTable) {
        if (any_in(words, row.words)) intent.sources.emplace_back(row.id);
    }
    intent.upcoming = any_in(words, kUpcomingWords);
    // A plain question about tomorrow ("what's planned for tomorrow") is about the plans made so
    // far as much as about what is coming; once a source is named it is a listing of that source.
    if (contains(words, "tomorrow")) {
        // "tomorrow" is itself an upcoming word. "what's planned for tomorrow" names no source, so
        // it gets both latest and upcoming, which prompt.cpp answers with its plans rules.
        // "calendar tomorrow" stays upcoming only.
        intent.latest = latest_test || intent.sources.empty();
    } else {
        // Otherwise an upcoming word cancels the latest test, e.g. "is the next meeting soon" is
        // upcoming only.
        intent.latest = latest_test && !intent.upcoming;
    }
    intent.promises = any_in(words, kPromiseWords);
    // Upcoming questions never get a window, so "next week" is not read as a past period.
    if (!intent.upcoming && !words.empty()) intent.window = window_of(words);
    return intent;
}

// Splits the lower-cased chat name. The chat is named when any part of at least three code points
// that is not a stop word appears among the question words, e.g. "Riverside Runners" is named by
// "riverside".
bool Intent::names_chat(std::string_view name) const {
    const std::string lowered = unicode::lower(name);
    for (const auto& part : detail::split_words(lowered)) {
        if (unicode::char_count(part) < 3 || in(kChatNameStopWords, part)) continue;
        if (contains(words, part)) return true;
    }
    // Names made only of stop words ("Our Club") are still named by their whole phrase.
    if (lowered.find(' ') == std::string::npos) return false;
    std::string joined;
    for (const auto& w : words) {
        if (!joined.empty()) joined += ' ';
        joined += w;
    }
    // Matches the lowered name as raw text against the space-joined words, so "our club" is found
    // in "what did our club say". A name with punctuation between its words cannot match, because
    // the joined words contain none.
    return joined.find(lowered) != std::string::npos;
}

// Keeps words of at least three code points that are in none of the four lists, preserving their
// order and any duplicates.
std::vector<std::string> keyword_words(const std::vector<std::string>& words) {
    std::vector<std::string> kept;
    for (const auto& w : words) {
        if (unicode::char_count(w) < 3) continue;
        if (in(kKeywordStopWords, w) || in(kLatestWords, w) || in(kUpcomingWords, w) || in(kAuxiliaries, w)) {
            continue;
        }
        kept.push_back(w);
    }
    return kept;
}

// ---------------------------------------------------------------------------------------------
// Window

std::int64_t Window::since(std::int64_t now) const {
    // The number of days back from today's local date at which the window starts.
    std::int64_t days = 0;
    switch (v_) {
        case Today:
            days = 0;
            break;
        case Yesterday:
            days = 1;
            break;
        // Six days back plus today makes seven days; LastWeek's 13 covers two weeks and Month's 30
        // covers thirty-one days.
        case Week:
            days = 6;
            break;
        case LastWeek:
            days = 13;
            break;
        case Month:
            days = 30;
            break;
    }
    if (const auto today = detail::local_day(now)) {
        // A question about "today" asked in the small hours still covers the evening before.
        const std::int64_t back = (v_ == Today && detail::before_five(now)) ? 1 : days;
        // When that midnight is skipped or off the calendar, control falls through to the
        // fixed-span fallback.
        if (const auto midnight = detail::local_midnight(*today - back)) return *midnight;
    }
    // Fallback: subtract whole 86 400-second days from now, saturating at the int64 minimum
    // instead of overflowing.
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    const std::int64_t span = days * 86'400;
    return now < kMin + span ? kMin : now - span;
}

// ---------------------------------------------------------------------------------------------
// Reading the interface's records

namespace {

using Json = nlohmann::json;

// Error messages read "problem, expected struct Type".
error::Error json_error(std::string_view type, const std::string& problem) {
    return error::Error::other(problem + ", expected struct " + std::string(type));
}

// Null gives an empty optional; any other non-string value is a type error that names the field.
Result<std::optional<std::string>> optional_string(const Json& v, std::string_view field,
                                                   std::string_view type) {
    if (v.is_null()) return std::optional<std::string>();
    if (!v.is_string()) {
        return json_error(type, "invalid type: " + std::string(v.type_name()) + " for field `" +
                                    std::string(field) + "` (a string or null)");
    }
    return std::optional<std::string>(v.get<std::string>());
}

Result<std::string> required_string(const Json& v, std::string_view field, std::string_view type) {
    if (!v.is_string()) {
        return json_error(type, "invalid type: " + std::string(v.type_name()) + " for field `" +
                                    std::string(field) + "` (a string)");
    }
    return v.get<std::string>();
}

// Null reads as false; any other non-boolean is an error.
Result<bool> optional_bool(const Json& v, std::string_view field, std::string_view type) {
    if (v.is_null()) return false;
    if (!v.is_boolean()) {
        return json_error(type, "invalid type: " + std::string(v.type_name()) + " for field `" +
                                    std::string(field) + "` (a boolean)");
    }
    return v.get<bool>();
}

// Points into `object`, so the pointer is only valid while that value lives; a missing key gives
// nullptr.
const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Parses JSON text, refusing a key given twice in one object (nlohmann would keep the last).
Result<Json> parse_text(std::string_view text, std::string_view type) {
    // A stack with one key set per open object, mirroring the nesting, so equal keys in different
    // objects do not clash.
    std::vector<std::set<std::string>> open;
    std::string duplicate;
    try {
        // The callback returns true for every event, so nothing is filtered and the full value is
        // built.
        Json value = Json::parse(text.begin(), text.end(),
                                 [&](int, nlohmann::detail::parse_event_t event, Json& parsed) {
                                     using Event = nlohmann::detail::parse_event_t;
                                     if (event == Event::object_start) {
                                         open.emplace_back();
                                     } else if (event == Event::object_end) {
                                         if (!open.empty()) open.pop_back();
                                     } else if (event == Event::key && !open.empty() && duplicate.empty() &&
                                                !open.back().insert(parsed.get<std::string>()).second) {
                                         // Only the first duplicate key is remembered and
                                         // reported.
                                         duplicate = parsed.get<std::string>();
                                     }
                                     return true;
                                 });
        // The whole text is parsed before a duplicate is reported, so a syntax error later in the
        // text takes precedence.
        if (!duplicate.empty()) return json_error(type, "duplicate field `" + duplicate + "`");
        return value;
    } catch (const std::exception& e) {
        // Catches any std::exception that Json::parse raises, so both syntax errors and other
        // failures become an Error.
        std::string what = e.what();
        // nlohmann prefixes "[json.exception.parse_error.101] ", which means nothing to a user.
        if (auto end = what.find("] "); !what.empty() && what[0] == '[' && end != std::string::npos) {
            // Removes everything up to and including the "] " that closes the prefix.
            what.erase(0, end + 2);
        }
        return json_error(type, "invalid JSON (" + what + ")");
    }
}

}  // namespace

// Accepts an object whose keys are both optional, or a two-element array [source, chat]. Absent
// keys leave the default value, null sets an empty optional, and other object keys are ignored.
Result<Scope> Scope::from_json(const nlohmann::json& value) {
    constexpr std::string_view kType = "Scope";
    const Json* source = nullptr;
    const Json* chat = nullptr;
    if (value.is_object()) {
        source = member(value, "source");
        chat = member(value, "chat");
    } else if (value.is_array()) {
        if (value.size() != 2) {
            return json_error(kType, "invalid length " + std::to_string(value.size()) + " (2 elements)");
        }
        // Array form: position decides the field, and both elements are always read.
        source = &value[0];
        chat = &value[1];
    } else {
        return json_error(kType, "invalid type: " + std::string(value.type_name()));
    }
    Scope scope;
    if (source) {
        auto s = optional_string(*source, "source", kType);
        if (!s) return s.take_error();
        scope.source = std::move(*s);
    }
    if (chat) {
        auto c = optional_string(*chat, "chat", kType);
        if (!c) return c.take_error();
        scope.chat = std::move(*c);
    }
    return scope;
}

Result<Scope> Scope::from_json_text(std::string_view text) {
    auto value = parse_text(text, "Scope");
    if (!value) return value.take_error();
    return from_json(*value);
}

// Question and answer must be strings, given as keys or as the first two array elements. `shared`
// is optional: absent keeps the default, and null reads as false.
Result<Turn> Turn::from_json(const nlohmann::json& value) {
    constexpr std::string_view kType = "Turn";
    const Json* question = nullptr;
    const Json* answer = nullptr;
    const Json* shared = nullptr;
    if (value.is_object()) {
        question = member(value, "question");
        answer = member(value, "answer");
        shared = member(value, "shared");
        if (!question) return json_error(kType, "missing field `question`");
        if (!answer) return json_error(kType, "missing field `answer`");
    } else if (value.is_array()) {
        // The third array element, when present, is `shared`.
        if (value.size() != 2 && value.size() != 3) {
            return json_error(kType, "invalid length " + std::to_string(value.size()) + " (2 or 3 elements)");
        }
        question = &value[0];
        answer = &value[1];
        if (value.size() == 3) shared = &value[2];
    } else {
        return json_error(kType, "invalid type: " + std::string(value.type_name()));
    }
    Turn turn;
    auto q = required_string(*question, "question", kType);
    if (!q) return q.take_error();
    turn.question = std::move(*q);
    auto a = required_string(*answer, "answer", kType);
    if (!a) return a.take_error();
    turn.answer = std::move(*a);
    if (shared) {
        auto s = optional_bool(*shared, "shared", kType);
        if (!s) return s.take_error();
        turn.shared = *s;
    }
    return turn;
}

Result<Turn> Turn::from_json_text(std::string_view text) {
    auto value = parse_text(text, "Turn");
    if (!value) return value.take_error();
    return from_json(*value);
}

// Fails at the first invalid element, returning its error and no partial list.
Result<std::vector<Turn>> turns_from_json(const nlohmann::json& value) {
    if (!value.is_array()) {
        return error::Error::other("invalid type: " + std::string(value.type_name()) +
                                   ", expected a sequence of struct Turn");
    }
    std::vector<Turn> turns;
    turns.reserve(value.size());
    for (const auto& element : value) {
        auto turn = Turn::from_json(element);
        if (!turn) return turn.take_error();
        turns.push_back(std::move(*turn));
    }
    return turns;
}

Result<std::vector<Turn>> turns_from_json_text(std::string_view text) {
    // Passes "Turn" so that JSON errors in a list still name struct Turn.
    auto value = parse_text(text, "Turn");
    if (!value) return value.take_error();
    return turns_from_json(*value);
}

}  // namespace rag
