// The phrase tables and text tests.
#include "extractor/phrases.hpp"

#include <algorithm>
#include <unordered_set>

#include "unicode.hpp"

namespace extractor {

const std::array<std::string_view, 69> cue_phrases = {
    "i'll",      "ill",       "i will",    "will",      "we'll",     "gonna",     "going to",  "promise",
    "remind",    "can you",   "could you", "please",    "send",      "pay",       "transfer",  "book",
    "bring",     "deadline",  "due",       "tomorrow",  "tonight",   "next week", "let you know", "get back",
    "take care of", "sort it", "on it",    "by monday", "by friday", "dunga",     "dungi",     "dena",
    "karunga",   "karungi",   "krunga",    "krungi",    "kar dunga", "kar dungi", "kr dunga",  "kr dungi",
    "bhej",      "bhejta",    "bhejti",    "de dunga",  "de dungi",  "le aunga",  "le aungi",  "aunga",
    "aungi",     "aaunga",    "aaungi",    "lunga",     "lungi",     "kal",       "parso",     "parson",
    "zaroor",    "zarur",     "pakka",     "bata dunga", "bta dunga", "kar do",   "kr do",     "kardo",
    "krdo",      "kar lunga", "kar lungi", "ho jayega", "ho jaye ga",
};

const std::array<std::string_view, 27> done_phrases = {
    "sent",      "done",     "paid",     "transferred", "booked",  "delivered", "shared",   "attached",
    "here you go", "here it is", "got it", "received",  "bhej diya", "bhej di",  "bhej dia", "kar diya",
    "kar di",    "kr diya",  "kr dia",   "de diya",     "de di",   "ho gaya",   "ho gya",   "mil gaya",
    "mil gya",   "http",     "https",
};

const std::array<std::string_view, 13> hedge_phrases = {
    "try",    "i'll try", "will try", "not sure", "maybe",   "might",  "let's see",
    "lets see", "dekhta", "dekhti",   "dekhte",   "shayad",  "if i can",
};

const std::array<std::string_view, 9> on_the_way_phrases = {
    "on my way", "be there in", "there in", "reaching", "almost there", "omw", "nikal raha", "nikal rahi", "pohanch",
};

const std::array<std::string_view, 21> request_phrases = {
    "can you", "could you", "would you", "will you", "can u",   "please",    "pls",
    "plz",     "kar do",    "kr do",     "kardo",    "krdo",    "bhej do",   "bhej dena",
    "de do",   "de dena",   "le aana",   "le ana",   "karna",   "krna",      "zara",
};

// The last entry has no letters or digits, so it normalises to nothing and is found only by the
// raw substring pass of `has_any`.
const std::array<std::string_view, 22> acceptance_phrases = {
    "ok",    "okay", "sure",  "yes",  "yeah",  "yep",   "done",  "will do", "of course", "haan", "han",
    "ji",    "jee",  "theek", "thik", "acha",  "achha", "pakka", "zaroor",  "zarur",     "bilkul",
    "\xF0\x9F\x91\x8D",  // 👍 U+1F44D
};

const std::array<std::string_view, 20> delivered_phrases = {
    "sent",     "paid",    "transferred", "booked",   "delivered", "shared",  "attached",
    "here you go", "here it is", "bhej diya", "bhej di", "bhej dia",  "kar diya", "kar di",
    "kr diya",  "kr dia",  "de diya",     "de di",    "http",      "https",
};

// "will" counts only as the first word of a text; `first_person` enforces that.
const std::array<std::string_view, 28> first_person_words = {
    "i",    "i'll", "ill",  "i'm", "im",   "i've", "we",   "we'll", "well", "we're", "let",  "main", "mein", "hum",
    "ham",  "hoon", "hun",  "hu",  "sure", "ok",   "okay", "haan",  "han",  "ji",    "pakka", "zaroor", "zarur", "will",
};

namespace {

// Phrases with any non-ASCII byte are also tried as raw substrings in `has_any`.
bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Repeated words collapse into one member, so presence tests against it ignore counts.
std::unordered_set<std::string> word_set(std::string_view text) {
    auto list = words(text);
    return {std::make_move_iterator(list.begin()), std::make_move_iterator(list.end())};
}

}  // namespace

std::string normalize(std::string_view text) {
    std::u32string out;
    bool gap = false;
    for (char32_t c : unicode::decode(unicode::lower(text))) {
        if (c == U'\u2019') c = U'\'';
        if (c == U'\'' || unicode::is_alphanumeric(c)) {
            if (gap && !out.empty()) out.push_back(U' ');
            gap = false;
            out.push_back(c);
        } else {
            gap = true;
        }
    }
    return unicode::encode(out);
}

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    const auto norm = normalize(text);
    std::size_t start = 0;
    // Normalised text has no doubled or edge spaces, so no empty words arise, and empty text gives
    // none.
    while (start < norm.size()) {
        auto end = norm.find(' ', start);
        if (end == std::string::npos) end = norm.size();
        out.push_back(norm.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool has_any(std::string_view text, Phrases table) {
    // Whole-word pass: "kal" matches "kal tak" but not "kalam".
    const std::string padded = " " + normalize(text) + " ";
    for (const auto phrase : table) {
        const auto norm = normalize(phrase);
        // A phrase without letters or digits (the emoji) would match every letterless text.
        if (norm.empty()) continue;
        if (padded.find(" " + norm + " ") != std::string::npos) return true;
    }
    for (const auto phrase : table) {
        // Raw pass for non-ASCII phrases: case-sensitive and not bound to word edges.
        if (!is_ascii(phrase) && text.find(phrase) != std::string_view::npos) return true;
    }
    return false;
}

double overlap(std::string_view a, std::string_view b) {
    const auto a_words = words(a);
    if (a_words.empty()) return 0.0;
    const auto b_words = word_set(b);
    // Asymmetric: repeats in `a` count each time, so `a` = "send the file" against `b` = "file
    // sent" gives 1/3.
    const auto hits = std::count_if(a_words.begin(), a_words.end(), [&](const auto& w) { return b_words.count(w) != 0; });
    return double(hits) / double(a_words.size());
}

bool quote_in(std::string_view quote, std::string_view text) {
    const auto q = normalize(quote);
    const auto q_words = words(q);
    if (q_words.size() < 2) return false;
    // Re-normalising `q` inside `words` changes nothing, since normalisation is idempotent.
    if (normalize(text).find(q) != std::string::npos) return true;
    if (q_words.size() < 8) return false;
    const auto t_words = word_set(text);
    const auto hits = std::count_if(q_words.begin(), q_words.end(), [&](const auto& w) { return t_words.count(w) != 0; });
    // Only quotes of 8 words or more get this looser test: at least 80% of their words must occur
    // anywhere in the text. For example, 8 hits of 10 give 80 >= 80 and pass.
    return std::size_t(hits) * 10 >= q_words.size() * 8;
}

bool first_person(std::string_view text) {
    static constexpr std::string_view endings[] = {"unga", "ungi", "onga", "ongi", "enge", "engi", "ega", "egi"};
    const auto list = words(text);
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& w = list[i];
        for (const auto fp : first_person_words) {
            if (w == fp && (fp != "will" || i == 0)) return true;
        }
        // The endings count only on words of at least 5 bytes; for example, "karunga" qualifies
        // while a bare "ega" does not.
        if (w.size() >= 5 && std::any_of(std::begin(endings), std::end(endings), [&](auto e) { return ends_with(w, e); })) {
            return true;
        }
    }
    return false;
}

bool is_me(std::string_view name) {
    // Trims before lowercasing and then needs an exact match, so "Me " counts but "me too" does
    // not.
    const auto n = unicode::lower(unicode::trim(name));
    return n == "i" || n == "me" || n == "user" || n == "myself" || n == "the user";
}

}  // namespace extractor
