/*
 * Turns a text into a vector of `dims` floats of unit length, computed without any model. After
 * dropping one leading task prefix, it splits the text into lower-cased words and drops stop
 * words. Each word and each pair of neighbouring words is then hashed into a bucket with a sign
 * taken from the hash. Texts sharing words or word pairs add to the same buckets, so their vectors
 * tend to point alike.
 */
#include "platform/feature_hash.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <string>

namespace feature_hash {

namespace {

// The embedding model's task prefixes; a client puts one before every text.
constexpr std::string_view kTaskPrefixes[] = {
    "search_document:", "search_query:", "clustering:", "classification:"};

// Words so common that sharing them says nothing about two texts being related.
constexpr std::string_view kStopwords[] = {
    "a",  "an", "and", "are", "as", "at", "be",   "but", "by",   "for", "from", "has",  "have", "i",    "in",
    "is", "it", "its", "of",  "on", "or", "that", "the", "this", "to",  "was",  "were", "will", "with", "you",
};

// Each byte is xored in, then the value is multiplied; unsigned overflow wraps, so equal bytes
// always give equal hashes.
std::uint64_t fnv1a(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

// Bytes from 0x80 up count as word bytes, so multibyte UTF-8 letters stay inside words. Only ASCII
// is lower-cased: "Café!" gives "café".
bool word_byte(unsigned char c) { return std::isalnum(c) != 0 || c >= 0x80; }

std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (unsigned char c : text) {
        if (word_byte(c)) {
            word += (c < 0x80) ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            word.clear();
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

bool is_stopword(const std::string& w) {
    return std::find(std::begin(kStopwords), std::end(kStopwords), w) != std::end(kStopwords);
}

}  // namespace

std::vector<float> embed(std::string_view text, std::size_t dims) {
    // Only one prefix, and only at the very start, is removed; a leading space keeps it.
    for (auto prefix : kTaskPrefixes) {
        if (text.starts_with(prefix)) {
            text.remove_prefix(prefix.size());
            break;
        }
    }
    std::vector<std::string> words;
    for (auto& w : words_of(text)) {
        if (!is_stopword(w)) words.push_back(std::move(w));
    }
    // A text made only of stop words, such as "to be or", keeps them so that it still has
    // features.
    if (words.empty()) words = words_of(text);

    std::vector<double> acc(dims, 0.0);
    auto add = [&](std::string_view feature, double weight) {
        std::uint64_t h = fnv1a(feature);
        // The top bit of the hash picks the sign, so unrelated features in one bucket tend to
        // cancel rather than pile up.
        double sign = (h >> 63) != 0 ? -1.0 : 1.0;
        acc[h % dims] += sign * weight;
    };
    // A text with no word bytes gets one fixed feature; 0x1e is no word byte, so no word can
    // produce the same feature.
    if (words.empty())
        add("\x1e"
            "empty",
            1.0);
    for (std::size_t i = 0; i < words.size(); ++i) {
        add(words[i], 1.0);
        // 0x1f never occurs in a word, so "ab"+"c" and "a"+"bc" hash apart; pairs weigh half as
        // much as single words.
        if (i + 1 < words.size()) add(words[i] + "\x1f" + words[i + 1], 0.5);
    }

    double norm = 0.0;
    for (double x : acc) norm += x * x;
    norm = std::sqrt(norm);
    std::vector<float> out(dims, 0.0f);
    // The norm is zero only when every bucket cancels out, and then the vector stays all zeros.
    if (norm > 0.0) {
        for (std::size_t i = 0; i < dims; ++i) out[i] = static_cast<float>(acc[i] / norm);
    }
    return out;
}

}  // namespace feature_hash
