/*
 * Fits retrieved passages into a prompt's size budget, cuts an over-long passage down to an
 * excerpt around the units that best match the question, and cleans the bracketed passage numbers
 * in a model's answer. pack decides for each draft, in order, whether it goes in whole, trimmed or
 * not at all; snippet builds the trimmed text with keywords and score. finish_answer runs
 * clean_citations on the answer and valid_source_ids on the listed ids, then merges both number
 * lists without repeats. Passage numbers are 1-based and must not exceed the passage count.
 */
#include "packer.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "unicode.hpp"

namespace packer {

namespace {

// Room the prompt template needs around the passages, and the framing of each passage.
constexpr std::size_t kPromptOverhead = 96;
// kPromptOverhead is charged once per prompt, kPassageOverhead once per kept passage, whole or
// trimmed.
constexpr std::size_t kPassageOverhead = 4;

// Lower-case words removed from the keywords; every entry has at least three letters, since
// shorter words are dropped anyway.
constexpr std::array<std::string_view, 41> kStopWords = {
    "the",   "and",  "for",  "with",  "what", "when",  "where", "who",   "why",  "how", "did",
    "does",  "has",  "have", "was",   "were", "are",   "any",   "about", "from", "that", "this",
    "there", "their", "they", "you",  "your", "she",   "her",   "him",   "his",  "its", "can",
    "could", "would", "will", "say",  "said", "tell",  "our",   "still",
};

// Marks an excerpt cut at its start or its end, on a line of its own.
constexpr std::u32string_view kEllipsis = U"\u2026";

// An empty view counts as blank.
bool is_blank(std::u32string_view s) {
    return std::all_of(s.begin(), s.end(), [](char32_t c) { return unicode::is_white_space(c); });
}

std::u32string_view trim(std::u32string_view s) {
    while (!s.empty() && unicode::is_white_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && unicode::is_white_space(s.back())) s.remove_suffix(1);
    return s;
}

// The lines of `text`, split at line feeds; a carriage return before a line feed is part of the
// break, not of the line.
std::vector<std::u32string_view> split_lines(std::u32string_view text) {
    std::vector<std::u32string_view> lines;
    std::size_t start = 0;
    // Runs to text.size() inclusive so the text after the last line feed becomes a line; "a\nb\n"
    // gives "a", "b" and "". A carriage return is stripped only before a line feed, so a final
    // "\r" stays.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == U'\n') {
            std::u32string_view line = text.substr(start, i - start);
            if (i < text.size() && !line.empty() && line.back() == U'\r') line.remove_suffix(1);
            lines.push_back(line);
            start = i + 1;
        }
    }
    return lines;
}

// The pieces of `text` that end with a sentence mark (the mark included), then the rest.
std::vector<std::u32string_view> split_sentences(std::u32string_view text) {
    std::vector<std::u32string_view> pieces;
    std::size_t start = 0;
    // Every '.', '!' or '?' ends a piece: "1.5" splits after "1.", and "Hi!!" gives "Hi!", "!" and
    // an empty rest.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == U'.' || text[i] == U'!' || text[i] == U'?') {
            pieces.push_back(text.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

std::vector<std::u32string_view> without_blank(const std::vector<std::u32string_view>& pieces) {
    std::vector<std::u32string_view> kept;
    for (auto piece : pieces) {
        if (!is_blank(piece)) kept.push_back(piece);
    }
    return kept;
}

// Counts the keywords found anywhere in the unit, by substring, so "cat" matches "concatenate". A
// keyword listed twice counts twice.
std::size_t score(std::u32string_view unit, const std::vector<std::string>& words) {
    const std::string lowered = unicode::lower(unicode::encode(unit));
    // Both sides are valid UTF-8, so a byte match is a match of whole characters.
    return static_cast<std::size_t>(std::count_if(words.begin(), words.end(), [&](const std::string& w) {
        return lowered.find(w) != std::string::npos;
    }));
}

// A decimal number of ASCII digits only; nothing for an empty or overlong text or other characters.
std::optional<std::size_t> parse_decimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // from_chars rejects a leading '+' or '-' for this unsigned type, which is why
    // valid_source_ids strips '+' itself.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

bool in_range(std::size_t number, std::size_t passages) { return number >= 1 && number <= passages; }

// {3, 1} gives "[3, 1]".
std::string join_numbers(const std::vector<std::size_t>& numbers) {
    std::string out = "[";
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(numbers[i]);
    }
    out += "]";
    return out;
}

// Linear search; keeps the first-seen order.
void add_once(std::vector<std::size_t>& list, std::size_t number) {
    if (std::find(list.begin(), list.end(), number) == list.end()) list.push_back(number);
}

}  // namespace

// Greedy and in order: a draft that does not fit is dropped, but later, smaller ones may still
// fit. With context 1000, reserve 200 and fixed 300, the budget is 800 and used is 396. A draft
// with whole 500 and excerpt 100 goes trimmed (used 500); the next draft, whole 296, needs 300 and
// fits exactly.
Packing pack(std::size_t context, std::size_t reserve, std::size_t fixed, const std::vector<Draft>& drafts) {
    Packing packing;
    // A reserve larger than the context gives a budget of 0, so every draft is dropped, since each
    // needs at least kPassageOverhead.
    packing.budget = reserve > context ? 0 : context - reserve;
    packing.used = fixed + kPromptOverhead;
    for (std::size_t i = 0; i < drafts.size(); ++i) {
        const Draft& draft = drafts[i];
        const std::size_t room = packing.budget > packing.used ? packing.budget - packing.used : 0;
        if (room >= draft.whole + kPassageOverhead) {
            packing.kept.emplace_back(i, Take::Whole);
            packing.used += draft.whole + kPassageOverhead;
        } else if (draft.excerpt && room >= *draft.excerpt + kPassageOverhead) {
            packing.kept.emplace_back(i, Take::Trimmed);
            packing.used += *draft.excerpt + kPassageOverhead;
        } else {
            packing.dropped.push_back(i);
        }
    }
    return packing;
}

// Splits the lower-cased question at every non-alphanumeric character. Pieces shorter than three
// code points and stop words are dropped; repeats are kept.
std::vector<std::string> keywords(std::string_view question) {
    const std::u32string lowered = unicode::decode(unicode::lower(question));
    std::vector<std::string> words;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= lowered.size(); ++i) {
        if (i < lowered.size() && unicode::is_alphanumeric(lowered[i])) continue;
        const std::u32string_view piece = std::u32string_view(lowered).substr(start, i - start);
        start = i + 1;
        if (piece.size() < 3) continue;
        std::string word = unicode::encode(piece);
        if (std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end()) continue;
        words.push_back(std::move(word));
    }
    return words;
}

std::optional<std::string> snippet(std::string_view passage, std::string_view question, std::size_t limit_chars) {
    const std::u32string text = unicode::decode(passage);
    // Lengths are in code points; a passage that already fits gives nothing, and the caller keeps
    // it whole.
    if (text.size() <= limit_chars) return std::nullopt;

    const std::vector<std::u32string_view> lines = split_lines(text);
    const std::size_t filled_lines = without_blank(lines).size();
    // Non-blank lines are the units; with three or fewer, the text is cut into sentences instead,
    // and these may run across lines.
    std::vector<std::u32string_view> units = without_blank(lines);
    if (units.size() <= 3) units = without_blank(split_sentences(text));
    // Only white space: there is nothing to centre an excerpt on.
    if (units.empty()) return std::nullopt;

    // A line starting with '[' counts as a chat message; the text is a chat when such lines
    // outnumber half the units.
    const auto bracketed = std::count_if(lines.begin(), lines.end(),
                                         [](std::u32string_view line) { return !line.empty() && line.front() == U'['; });
    // The newest messages of a chat are at its end, so ties and misses favour the end there.
    const bool chat = 2 * static_cast<std::size_t>(bracketed) > units.size();

    const std::vector<std::string> words = keywords(question);
    // In a chat, start defaults to the last unit and moves on equal positive scores too, so the
    // last best unit wins; otherwise the first best wins. When no keyword matches, the default
    // stands.
    std::size_t start = chat ? units.size() - 1 : 0;
    std::size_t best = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const std::size_t s = score(units[i], words);
        if (s > best || (chat && s == best && s > 0)) {
            best = s;
            start = i;
        }
    }

    std::size_t first = start;
    std::size_t last = start;
    // Each unit costs its length plus one for a separator. Each round adds one unit after, then
    // one before, until neither fits.
    std::size_t size = units[start].size() + 1;
    for (bool grew = true; grew;) {
        grew = false;
        if (last + 1 < units.size() && size + units[last + 1].size() + 1 <= limit_chars) {
            size += units[++last].size() + 1;
            grew = true;
        }
        if (first > 0 && size + units[first - 1].size() + 1 <= limit_chars) {
            size += units[--first].size() + 1;
            grew = true;
        }
    }

    // Line feeds join the units when their count equals the count of non-blank lines, as it does
    // when lines were used; spaces join them otherwise.
    const char32_t separator = units.size() == filled_lines ? U'\n' : U' ';
    std::u32string joined;
    for (std::size_t i = first; i <= last; ++i) {
        if (i > first) joined += separator;
        joined += trim(units[i]);
    }
    // Cuts a lone unit that is longer than the limit; the ellipsis lines added below are not
    // counted against it.
    if (joined.size() > limit_chars) joined.resize(limit_chars);

    std::u32string excerpt;
    if (first > 0) {
        excerpt += kEllipsis;
        excerpt += U'\n';
    }
    excerpt += joined;
    if (last + 1 < units.size()) {
        excerpt += U'\n';
        excerpt += kEllipsis;
    }
    return unicode::encode(excerpt);
}

// Copies the text byte by byte. A bracket holding only digits, spaces and commas is rewritten to
// its in-range numbers, or removed along with one space before it when none is in range. With 3
// passages, "see [2, 9,1]" gives "see [2, 1]", and "x [0]" gives "x". Other brackets, and an
// unclosed '[', are copied unchanged.
CleanedCitations clean_citations(std::string_view text, std::size_t passages) {
    CleanedCitations out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '[') {
            out.text += text[i++];
            continue;
        }
        const std::size_t close = text.find(']', i + 1);
        const std::string_view inner =
            close == std::string_view::npos ? std::string_view() : text.substr(i + 1, close - i - 1);
        const bool group = !inner.empty() && inner.find_first_not_of("0123456789 ,") == std::string_view::npos;
        if (!group) {
            out.text += '[';
            ++i;
            continue;
        }

        std::vector<std::size_t> kept;
        std::size_t from = 0;
        // Runs to inner.size() inclusive so the piece after the last comma is read. Empty pieces,
        // and pieces with inner spaces such as "1 2", parse to nothing.
        while (from <= inner.size()) {
            std::size_t comma = inner.find(',', from);
            if (comma == std::string_view::npos) comma = inner.size();
            std::string_view piece = inner.substr(from, comma - from);
            piece.remove_prefix(std::min(piece.find_first_not_of(' '), piece.size()));
            // For an all-space piece, already emptied, npos + 1 wraps to 0, so nothing more is
            // removed.
            piece.remove_suffix(piece.size() - (piece.find_last_not_of(' ') + 1));
            if (const auto number = parse_decimal(piece); number && in_range(*number, passages)) {
                kept.push_back(*number);
            }
            from = comma + 1;
        }

        if (!kept.empty()) {
            out.text += join_numbers(kept);
            for (std::size_t number : kept) add_once(out.cited, number);
        } else if (!out.text.empty() && out.text.back() == ' ') {
            // "Done [7]." reads "Done." once the false citation is gone.
            out.text.pop_back();
        }
        i = close + 1;
    }
    return out;
}

// Each id is trimmed, stripped of '[' and ']' at both ends, trimmed again, and may carry one
// leading '+'; " [+2] " gives 2. An id of only brackets becomes empty and is skipped.
std::vector<std::size_t> valid_source_ids(const std::vector<std::string>& ids, std::size_t passages) {
    std::vector<std::size_t> valid;
    for (const std::string& id : ids) {
        const std::string trimmed = unicode::trim(id);
        std::string_view s = trimmed;
        const std::size_t begin = std::min(s.find_first_not_of("[]"), s.size());
        s = s.substr(begin);
        s = s.substr(0, s.find_last_not_of("[]") + 1);
        const std::string bare = unicode::trim(s);
        std::string_view digits = bare;
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        if (const auto number = parse_decimal(digits); number && in_range(*number, passages)) {
            add_once(valid, *number);
        }
    }
    return valid;
}

// The answer's own valid citations come first. The source ids are appended as a bracket only when
// the answer cited nothing valid, and are merged into numbers in every case. With 3 passages, "Yes
// [9]." and ids {"2"} give "Yes. [2]" and numbers {2}.
FinishedAnswer finish_answer(std::string_view text, const std::vector<std::string>& ids, std::size_t passages) {
    CleanedCitations cleaned = clean_citations(unicode::trim(text), passages);
    const std::vector<std::size_t> sources = valid_source_ids(ids, passages);
    FinishedAnswer out{std::move(cleaned.text), std::move(cleaned.cited)};
    if (out.numbers.empty() && !sources.empty()) out.text += " " + join_numbers(sources);
    for (std::size_t number : sources) add_once(out.numbers, number);
    return out;
}

}  // namespace packer
